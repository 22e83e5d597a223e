// Layer files through the I/O component: the layers go to an attached view
// with layers, or are merged into the bitmap; the view's layers (or the
// bitmap as the one layer) are saved.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>

#include "bitmap/bitmap.h"
#include "foundation/probe_io.h"
#include "foundation/save_target.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "layers/layer_file.h"
#include "layers/layers.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace pelmora_io_internal {

bool ReadLayersFileParams(vcl::TStream& Stream, TIOParams& Params, TBLBitmap* Thumbnail, bool* ThumbnailRead,
                          TBLFailure* Why) {
  layers::TBLLayerFileHeader header;
  if (!layers::ReadLayerFileHeader(Stream, header, Thumbnail, ThumbnailRead, Why)) return false;
  Params.SetBLN_Compression(header.Compression);
  Params.SetBLNInfo(header.Version, header.LayerCount);
  Params.SetBLN_Description(std::string());
  Params.SetImageCount(1);
  if (header.Version >= layers::LayerFileSizedVersion) {
    Params.SetBLN_Description(header.Description);
    Params.SetWidth(header.Width);
    Params.SetHeight(header.Height);
    Params.SetOriginalWidth(header.Width);
    Params.SetOriginalHeight(header.Height);
  }
  Params.SetFileType(iftBLN);
  return true;
}

}  // namespace pelmora_io_internal

using pelmora_io_internal::TFinishWorkGuard;

namespace {

// The layers of the attached view; nullptr without a view that has layers.
layers::TBLLayerList* ViewLayerList(TBLViewLink* View) { return View != nullptr ? View->Layers() : nullptr; }

}  // namespace

bool TPelmoraIO::ReadLayersFileParams(vcl::TStream& Stream, bool Thumbnail) {
  SetAborting(true);
  TBLFailure why;
  if (!pelmora_io_internal::ReadLayersFileParams(Stream, Params(), Thumbnail ? fBLBitmap : nullptr, nullptr, &why)) {
    Fail(why.Kind, why.Text, why.Offset);
    return false;
  }
  SetAborting(false);
  return true;
}

bool TPelmoraIO::LoadFromFileBLN(const std::string& FileName, bool Append) {
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  const bool result = LoadFromStreamBLN(file, Append);
  if (Params().Filename().empty() || !Append) Params().SetFilename(FileName);
  return result;
}

bool TPelmoraIO::LoadFromStreamBLN(vcl::TStream& Stream, bool Append) {
  SetAborting(false);
  if (fBLBitmap == nullptr) return LoadRefused(blfkNotSupported, "no bitmap to load into");
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  const int64_t start = Stream.Position();
  Params().ResetInfo({});

  if (Params().BLN_GetThumbnail()) {
    // Only a thumbnail the file really holds ends the load: without one
    // the bitmap still shows the previous image.
    bool read = false;
    if (pelmora_io_internal::ReadLayersFileParams(Stream, Params(), fBLBitmap, &read) && read &&
        fBLBitmap->Width() > 1) {
      Update();
      ClearModified(true);
      return true;
    }
    Stream.SetPosition(start);
  }

  // The header gives the parameters on every road; the layers are read from
  // the start again.
  if (!ReadLayersFileParams(Stream, false)) return false;
  Stream.SetPosition(start);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  TBLViewLink* view = AttachedPelmora();
  if (layers::TBLLayerList* viewLayers = ViewLayerList(view)) {
    const bool ok = layers::LoadLayersFromStream(Stream, *viewLayers, Append, progress);
    // The reader recorded its reason; the flag is its outcome.
    if (!ok) SetAborting(true);
    // The view shows its new layers (and, without Append, has content);
    // the component loads into whatever bitmap the view now shows.
    if (ok) {
      view->LayersChanged();
      if (TBLBitmap* bitmap = view->ViewBitmap()) fBLBitmap = bitmap;
    }
  } else {
    // Without a view the layers are merged into the bitmap; a file without
    // layers has nothing to show.
    layers::TBLLayerList list;
    bool ok = layers::LoadLayersFromStream(Stream, list, false, progress);
    if (ok && list.IsEmpty()) {
      Fail(blfkDamaged, "the file holds no layers");
      ok = false;
    }
    int32_t width = Params().Width(), height = Params().Height();
    if (ok && (width <= 0 || height <= 0)) layers::LayerListCanvas(list, width, height);
    // A canvas past 2^27 pixels is the one the layers' own bounds give and
    // is backed by the file's bytes as every reader's picture is: one 1 x 1
    // layer placed at (40000, 40000) must not make a canvas of 6 GB. Its
    // rows weigh too: each is reached on its own when the canvas is filled
    // and merged, and a canvas 6 pixels wide and 14 million rows tall took
    // as long as a square one of several hundred megapixels. Rows count at
    // least 64 pixels wide.
    constexpr int32_t kRowPixels = 64;
    int32_t ownWidth = 0, ownHeight = 0;
    layers::LayerListCanvas(list, ownWidth, ownHeight);
    const int64_t fileBytes = Stream.Size() - start;
    const int32_t weighedWidth = std::max(width, kRowPixels);
    if (ok && int64_t{weighedWidth} * height > (int64_t{1} << 27) &&
        (width != ownWidth || height != ownHeight || !CanvasSizeBacked(weighedWidth, height, fileBytes))) {
      FailBeyondBudget(progress, width, height);
      ok = false;
    }
    // The file's vector layers are drawn within a budget: a few bytes can
    // describe a line thousands of pixels wide. Room for the shapes to
    // cover the pictures the file brings many times over; a file past it
    // does not load rather than load without its shapes.
    int64_t brought = 0;
    for (int32_t i = 0; i < list.Count(); ++i)
      if (const layers::TBLImageLayer* image = list.ImageLayer(i))
        brought += std::min(int64_t{image->Bitmap().Width()} * image->Bitmap().Height(), int64_t{1} << 40);
    layers::TRasterBudget budget((int64_t{1} << 25) + 16 * std::min(brought, int64_t{1} << 40));
    if (ok && !fBLBitmap->Allocate(width, height, bl24RGB, blWhiteTransparent, 255)) {
      FailNoMemory(progress, width, height);
      ok = false;
    }
    if (ok && !layers::MergeLayers(list, *fBLBitmap)) {
      Fail(blfkDamaged, "the layers could not be merged");
      ok = false;
    }
    if (ok && budget.Exceeded()) {
      Fail(blfkTooLarge, "the vector layers ask to be drawn far larger than the pictures the file brings");
      ok = false;
    }
    if (!ok) SetAborting(true);
  }
  Update();
  if (!Aborting()) ClearModified(true);
  return !Aborting();
}

void TPelmoraIO::SaveToStreamBLN(vcl::TStream& Stream, bool SelectedOnly) {
  SetAborting(true);
  try {
    layers::TBLLayerList* list = ViewLayerList(AttachedPelmora());
    // Without a view the bitmap is the one layer, as a new view holds it.
    layers::TBLLayerList single;
    if (list == nullptr) {
      if (fBLBitmap == nullptr) return;
      auto layer = std::make_unique<layers::TBLImageLayer>();
      layer->Bitmap().Assign(fBLBitmap);
      layer->SetSelected(true);
      single.Add(std::move(layer));
      list = &single;
    }
    StartWork(blftBeforeSave);
    TFinishWorkGuard finish(*this, blftAfterSave);
    TProgressRec progress;
    SetAborting(false);
    InitProgressRec(this, &fAborting, progress, fOnIntProgress);
    layers::TBLLayerFileWriteOptions options;
    options.Compression = Params().BLN_Compression();
    options.Version = Params().BLN_SaveAsVersion() > 9009 ? Params().BLN_SaveAsVersion() : layers::LayerFileVersion;
    options.Description = Params().BLN_Description();
    options.Thumbnail = true;
    options.SkipBackgroundPixels = !Params().BLN_StoreBackground();
    options.SelectedOnly = SelectedOnly;
    const bool ok = layers::SaveLayersToStream(Stream, *list, options, progress);
    SetAborting(!ok || Aborting());
  } catch (const vcl::EStreamError& e) {
    // A layer-file save reports every failure through Aborting and its
    // reason: a stream that takes no more bytes raises EWriteError.
    Fail(blfkIOError, e.Message());
  } catch (const std::bad_alloc&) {
    Fail(blfkTooLarge, "out of memory");
  } catch (const std::exception& e) {
    Fail(blfkCodecFailed, e.what());
  } catch (...) {
    SetAborting(true);
  }
}

void TPelmoraIO::SaveToFileBLN(const std::string& FileName, bool SelectedOnly) {
  SetAborting(true);
  {
    TSaveTarget target(FileName);
    SaveToStreamBLN(target.Stream(), SelectedOnly);
    if (!Aborting()) {
      try {
        target.Commit();
      } catch (const std::exception& e) {
        Fail(blfkIOError, e.what());
      }
    }
  }
  Params().SetFilename(FileName);
  Params().SetFileType(iftBLN);
}

}  // namespace bl
