// Photoshop documents through the I/O component: the merged image into the
// bitmap, or the layers handed to an attached view with layers; the save
// of the bitmap with the view's layers.
#include <algorithm>
#include <cstring>

#include "bitmap/bitmap.h"
#include "formats/raster/psd.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "io/io_thread.h"
#include "io/pelmora_io.h"
#include "layers/layers.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

using layers::TBLImageLayer;
using layers::TBLLayer;
using layers::TBLLayerList;

// Layers handed to a canvas whose first layer is not at the top-left
// corner get a blank layer of the document's size under them, so that the
// canvas keeps the document's size.
bool NeedsBackgroundLayer(const TBLLayerList& List) {
  return !List.IsEmpty() && (List.Items(0).PosX() != 0 || List.Items(0).PosY() != 0);
}

// Draws the layers onto a transparent canvas of the document's size.
bool MergeIntoBitmap(const TBLLayerList& List, TBLBitmap& Bitmap, int32_t Width, int32_t Height) {
  if (Width <= 0 || Height <= 0) return false;
  // The alpha must be given: with four arguments the call is the colour
  // overload, which made an opaque canvas of the format's number.
  if (!Bitmap.Allocate(Width, Height, bl24RGB, blWhiteTransparent, 255)) return false;
  return layers::MergeLayers(List, Bitmap);
}

// Target takes Source's image as Assign would give it, but by handing the
// pixels over where Source lives in plain memory and Assign would put them
// in memory too (Target is no run-time bitmap, the image is within
// Target's size for memory, the allocators agree): a document's first
// layer is as large as the document, and a copy of it would be one more
// whole image at the load's peak. Target keeps its events; Source ends
// empty. Elsewhere the pixels are copied.
void TakeLayerImage(TBLBitmap& Target, TBLBitmap& Source) {
  const int64_t bytes = int64_t{Source.RowLen()} * Source.Height();
  const bool movable = Target.Location() != blTBitmap && Source.Location() == blMemory &&
                       bytes <= Target.MinFileSize() && Target.MemoryAllocator() == Source.MemoryAllocator() &&
                       !Source.ParamsEnabled() && Target.VirtualBitmapProvider() == nullptr &&
                       Source.VirtualBitmapProvider() == nullptr && !Target.OnRenderVirtualPixel() &&
                       !Source.OnRenderVirtualPixel();
  if (!movable) {
    Target.Assign(&Source);
    return;
  }
  // Swap exchanges the events and the change mark with the pixels: they
  // go back to their bitmaps.
  TBLNotifyEvent onChanged = Target.OnChanged(), sourceChanged = Source.OnChanged();
  TBLProgressEvent onProgress = Target.OnProgress(), sourceProgress = Source.OnProgress();
  Target.Swap(&Source);
  Target.SetOnChanged(std::move(onChanged));
  Target.SetOnProgress(std::move(onProgress));
  Source.SetOnChanged(std::move(sourceChanged));
  Source.SetOnProgress(std::move(sourceProgress));
  Target.SetBlackValue(Source.BlackValue());
  Target.SetWhiteValue(Source.WhiteValue());
  Source.FreeImage(true);
  Target.Changed();
}

}  // namespace

bool TPelmoraIO::EnginePSD(vcl::TStream& Stream, const std::string& FileName) {
  const bool loadLayers = Params().PSD_LoadLayers();
  const bool result = LoadEngine(Stream, FileName, 24, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    TBLViewLink* view = AttachedPelmora();
    TBLLayerList* viewLayers = view != nullptr ? view->Layers() : nullptr;
    const bool replace = Params().PSD_ReplaceLayers();
    if (loadLayers && replace && viewLayers != nullptr) {
      // Layer 0 holds the component's bitmap: it stays, the others go.
      while (viewLayers->Count() > 1) viewLayers->Delete(viewLayers->Count() - 1);
    }
    TBLLayerList list;
    const int64_t fileBytes = s.Size() - s.Position();
    ReadPSDStream(s, fBLBitmap, Params(), &list, loadLayers, progress);
    if (Aborting()) return;
    // Layers drawn onto (or placed on) a canvas of the header's size: the
    // canvas is backed by the file's bytes as a drawing's is, or a few
    // hundred bytes would make one of gigabytes.
    const bool canvasNeeded = loadLayers && viewLayers != nullptr
                                  ? NeedsBackgroundLayer(list)
                                  : !Params().PSD_HasMergedImage() && !list.IsEmpty() && !Params().GetThumbnail();
    if (canvasNeeded && !CanvasSizeBacked(Params().Width(), Params().Height(), fileBytes)) {
      FailBeyondBudget(progress, Params().Width(), Params().Height());
      return;
    }
    if (loadLayers && viewLayers != nullptr) {
      if (!list.IsEmpty()) HandLayersToView(list, *viewLayers, replace);
      view->LayersChanged();
    } else if (!Params().PSD_HasMergedImage() && !list.IsEmpty() && !Params().GetThumbnail()) {
      if (!MergeIntoBitmap(list, *fBLBitmap, Params().Width(), Params().Height())) SetAborting(true);
    }
  });
  // Loaded layers are no change of the view's.
  if (loadLayers) ClearModified(true);
  return result;
}

void TPelmoraIO::HandLayersToView(TBLLayerList& List, TBLLayerList& ViewLayers, bool Replace) {
  if (NeedsBackgroundLayer(List)) {
    // The canvas: a blank layer of the document's size.
    auto canvas = std::make_unique<TBLImageLayer>();
    canvas->Bitmap().Allocate(Params().Width(), Params().Height(), bl24RGB, blWhiteTransparent, 255);
    List.Insert(0, std::move(canvas));
  }
  int32_t first = 0;
  TBLImageLayer* target = ViewLayers.ImageLayer(0);
  if (Replace && target != nullptr) {
    // The view's layer 0 keeps its object (the component's bitmap is its
    // bitmap) and takes the first layer's pixels and settings.
    TBLImageLayer* source = List.ImageLayer(0);
    if (source != nullptr) {
      TakeLayerImage(target->Bitmap(), source->Bitmap());
      target->SetPosX(source->PosX());
      target->SetPosY(source->PosY());
      target->SetOpacity(source->Opacity());
      target->SetOperation(source->Operation());
      target->SetVisible(source->Visible());
      target->SetName(source->Name());
      first = 1;
    }
  }
  while (List.Count() > first) ViewLayers.Add(List.Extract(first));
}

// ---- Save ---------------------------------------------------------------------------

void TPelmoraIO::WritePSDWithLayers(vcl::TStream& Stream, TProgressRec& Progress) {
  TBLViewLink* view = AttachedPelmora();
  TBLLayerList* viewLayers = view != nullptr ? view->Layers() : nullptr;
  if (viewLayers != nullptr && viewLayers->Count() > 1) {
    // The merged image: every layer drawn onto a canvas of layer 0's size,
    // in layer 0's pixel format.
    TBLImageLayer* base = viewLayers->ImageLayer(0);
    TBLBitmap merged;
    const int32_t width = base != nullptr ? base->Bitmap().Width() : fBLBitmap->Width();
    const int32_t height = base != nullptr ? base->Bitmap().Height() : fBLBitmap->Height();
    if (!MergeIntoBitmap(*viewLayers, merged, width, height)) {
      SetAborting(true);
      return;
    }
    merged.RemoveAlphaChannel(false, 0xFFFFFF);
    if (base != nullptr && base->Bitmap().PixelFormat() != blNull) merged.SetPixelFormat(base->Bitmap().PixelFormat());
    WritePSDStream(Stream, Params(), Progress, viewLayers, &merged);
    return;
  }
  if (fBLBitmap->HasAlphaChannel(false)) {
    if (viewLayers != nullptr) {
      // The merged image, transparency and all, is what readers show: a
      // layer moved off the corner shows where it lies on the canvas.
      const TBLImageLayer* only = viewLayers->Count() == 1 ? viewLayers->ImageLayer(0) : nullptr;
      if (only != nullptr && (only->PosX() != 0 || only->PosY() != 0)) {
        TBLBitmap merged;
        if (!MergeIntoBitmap(*viewLayers, merged, fBLBitmap->Width(), fBLBitmap->Height())) {
          SetAborting(true);
          return;
        }
        WritePSDStream(Stream, Params(), Progress, viewLayers, &merged);
        return;
      }
      WritePSDStream(Stream, Params(), Progress, viewLayers, fBLBitmap);
      return;
    }
    // Without a view the bitmap's own alpha travels as its one layer, as
    // a view's would; an empty list would lose it.
    TBLLayerList single;
    auto layer = std::make_unique<TBLImageLayer>();
    layer->Bitmap().Assign(fBLBitmap);
    single.Add(std::move(layer));
    WritePSDStream(Stream, Params(), Progress, &single, fBLBitmap);
    return;
  }
  TBLLayerList none;
  WritePSDStream(Stream, Params(), Progress, &none, fBLBitmap);
}

void TPelmoraIO::SaveToFilePSD(const std::string& FileName) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFile(this, &TPelmoraIO::SaveToFilePSD, FileName);
    return;
  }
  // The large document format goes with the name.
  Params().SetPSD_LargeDocumentFormat(vcl::SameText(vcl::ExtractFileExt(FileName), ".psb"));
  SaveEngine(nullptr, FileName, TSaveFormat{iftPSD, true, {}, {}},
             [&](vcl::TStream& s, TProgressRec& progress) { WritePSDWithLayers(s, progress); });
}

void TPelmoraIO::SaveToStreamPSD(vcl::TStream& Stream) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStream(this, &TPelmoraIO::SaveToStreamPSD, Stream);
    return;
  }
  SaveEngine(&Stream, std::string(), TSaveFormat{iftPSD, true, {}, {}},
             [&](vcl::TStream& s, TProgressRec& progress) { WritePSDWithLayers(s, progress); });
}

}  // namespace bl
