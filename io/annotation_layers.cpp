// Annotation marks to and from the layers of an image view, and drawn into
// a bitmap as layers. A view is reached through the I/O component the
// parameters belong to, so this part of the annotations sits with it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "foundation/colors.h"
#include "foundation/settings.h"
#include "foundation/upward_routes.h"
#include "io/pelmora_io.h"
#include "io/upward_routes.h"
#include "layers/layer_file.h"
#include "layers/layers.h"
#include "params/annotation_marks.h"
#include "params/annotations.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "foundation/progress.h"
#include "platform/rtl/unicode.h"

namespace bl {

using namespace annot;

namespace {

// "No border" and "no fill" in the view's colours.
constexpr TColor kNoColor = 0x1FFFFFFF;
// The mark of objects made from view layers.
constexpr uint32_t kViewMark = 1046591;
enum : int32_t { kHollowRect = 5, kFilledRect = 6, kNoteText = 10 };

// The layer list of Target, or of the view of Parent's I/O component when
// Target is nullptr; Link receives the view. Raises when there is none.
layers::TBLLayerList& ViewLayers(vcl::TObject* Target, const TIOParams* Parent, TBLViewLink*& Link) {
  if (Target == nullptr && Parent != nullptr) {
    if (TPelmoraIO* io = Parent->PelmoraIO()) Target = io->AttachedPelmora();
  }
  Link = dynamic_cast<TBLViewLink*>(Target);
  layers::TBLLayerList* list = Link != nullptr ? Link->Layers() : nullptr;
  if (list == nullptr) throw EBLException("Target not a TPelmoraView");
  return *list;
}

TColor QuadToColor(const TBLRGBQuad& Q) {
  return RGBValueToColor((uint32_t{Q.rgbRed} << 16) | (uint32_t{Q.rgbGreen} << 8) | Q.rgbBlue);
}

TBLRGBQuad ColorToQuad(TColor C) {
  const uint32_t v = ColorToRGBValue(C);
  TBLRGBQuad q;
  q.rgbRed = static_cast<uint8_t>(v >> 16);
  q.rgbGreen = static_cast<uint8_t>(v >> 8);
  q.rgbBlue = static_cast<uint8_t>(v);
  return q;
}

// Line widths and sizes of a mark record clamped to what a layer takes.
int32_t ClampSize(uint32_t V) { return static_cast<int32_t>(std::min<uint32_t>(V, 1u << 30)); }

// lrBounds ordered, its sides within Int32.
void PlaceInBounds(layers::TBLLayer& Layer, const vcl::TRect& Bounds) {
  vcl::TRect r = Bounds;
  OrderRect(r);
  Layer.SetPosX(r.Left);
  Layer.SetPosY(r.Top);
  Layer.SetWidth(ClampToInt32(static_cast<double>(int64_t{r.Right} - r.Left)));
  Layer.SetHeight(ClampToInt32(static_cast<double>(int64_t{r.Bottom} - r.Top)));
}

// A mark record's text in UTF-8: as stored when the settings say the
// blocks hold UTF-8 (and the bytes are UTF-8), else from the code page.
// Line breaks become plain line feeds.
std::string DecodeAnnotText(const std::string& Text) {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  const bool utf8 = settings == nullptr || settings->UTF8EncodeImagingAnnot();
  const std::string_view raw(Text.c_str());
  std::string out = utf8 && vcl::IsValidUtf8(raw) ? std::string(raw) : vcl::AnsiToUtf8(raw);
  std::string plain;
  plain.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i)
    if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) plain.push_back(out[i]);
  return plain;
}

// The reverse: line feeds not already after a carriage return get one.
std::string EncodeAnnotText(const std::string& Text) {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  const bool utf8 = settings == nullptr || settings->UTF8EncodeImagingAnnot();
  std::string crlf;
  crlf.reserve(Text.size() + 8);
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\n' && (i == 0 || Text[i - 1] != '\r')) crlf.push_back('\r');
    crlf.push_back(Text[i]);
  }
  return utf8 ? crlf : vcl::Utf8ToAnsi(crlf);
}

std::unique_ptr<layers::TBLLayer> ObjectToLayer(const TBLImagingObject& Obj) {
  const OIAN_MARK_ATTRIBUTES& a = Obj.attrib;
  const vcl::TRect& b = a.lrBounds;
  const int32_t transparency = a.bHighlighting != 0 ? 127 : 255;
  switch (a.uType) {
    case kImageMark: {
      auto layer = std::make_unique<layers::TBLImageLayer>();
      if (Obj.image != nullptr) layer->Bitmap().Assign(Obj.image.get());
      PlaceInBounds(*layer, b);
      return layer;
    }
    case kStraightLine: {
      if (Obj.points.size() < 2) return nullptr;
      auto layer = std::make_unique<layers::TBLLineLayer>();
      const vcl::TPoint& p0 = Obj.points[0];
      const vcl::TPoint& p1 = Obj.points[1];
      layer->SetPoints(TDPoint(static_cast<double>(b.Left) + p0.X, static_cast<double>(b.Top) + p0.Y),
                       TDPoint(static_cast<double>(b.Left) + p1.X, static_cast<double>(b.Top) + p1.Y));
      layer->SetLineColor(QuadToColor(a.rgbColor1));
      layer->SetLineWidth(ClampSize(a.uLineSize));
      layer->SetTransparency(transparency);
      return layer;
    }
    case kFreehandLine: {
      auto layer = std::make_unique<layers::TBLPolylineLayer>();
      TBLDPointArray pts;
      pts.reserve(Obj.points.size());
      for (const vcl::TPoint& p : Obj.points)
        pts.emplace_back(static_cast<double>(b.Left) + p.X, static_cast<double>(b.Top) + p.Y);
      layer->SetPoints(pts);
      layer->SetBorderColor(QuadToColor(a.rgbColor1));
      layer->SetBorderWidth(ClampSize(a.uLineSize));
      layer->SetFillColor(kNoColor);
      layer->SetTransparency(transparency);
      return layer;
    }
    case kHollowRect:
    case kFilledRect: {
      auto layer = std::make_unique<layers::TBLShapeLayer>();
      layer->SetShape(blsRectangle);
      PlaceInBounds(*layer, b);
      if (a.uType == kHollowRect) {
        layer->SetBorderColor(QuadToColor(a.rgbColor1));
        layer->SetBorderWidth(ClampSize(a.uLineSize));
        layer->SetFillColor(kNoColor);
      } else {
        layer->SetBorderColor(kNoColor);
        layer->SetBorderWidth(0);
        layer->SetFillColor(QuadToColor(a.rgbColor1));
      }
      if (a.bHighlighting != 0) layer->SetOpacity(0.5);
      return layer;
    }
    default: break;
  }
  if (!IsTextMark(a.uType)) return nullptr;
  auto layer = std::make_unique<layers::TBLTextLayer>();
  PlaceInBounds(*layer, b);
  layer->SetBorderColor(kNoColor);
  layer->SetBorderWidth(0);
  if (a.uType == kNoteText) {
    layer->Font().SetColor(QuadToColor(a.rgbColor2));
    layer->SetFillColor(QuadToColor(a.rgbColor1));
  } else {
    layer->Font().SetColor(QuadToColor(a.rgbColor1));
    layer->SetFillColor(kNoColor);
  }
  const TBLLogFontA& f = a.lfFont;
  layer->Font().SetHeight(ClampToInt32(-std::trunc(f.lfHeight * 1000.0 / kTextScale)));
  const std::string face(f.lfFaceName, strnlen(f.lfFaceName, sizeof f.lfFaceName));
  if (!face.empty()) layer->Font().SetName(vcl::AnsiToUtf8(face));
  vcl::TFontStyles style;
  if (f.lfWeight >= 600) style.Include(vcl::fsBold);
  if (f.lfItalic != 0) style.Include(vcl::fsItalic);
  if (f.lfUnderline != 0) style.Include(vcl::fsUnderline);
  if (f.lfStrikeOut != 0) style.Include(vcl::fsStrikeOut);
  layer->Font().SetStyle(style);
  layer->SetAlignment(bljLeft);
  const std::string text = DecodeAnnotText(Obj.text);
  layer->SetText(text.empty() ? " " : text);
  return layer;
}

// The view layers of the objects of Annot, in order, onto the end of List.
void AddObjectLayers(const TBLImagingAnnot& Annot, layers::TBLLayerList& List) {
  for (int32_t i = 0; i < Annot.ObjectsCount(); ++i)
    if (auto layer = ObjectToLayer(*Annot.GetObject(i))) List.Add(std::move(layer));
}

std::unique_ptr<TBLImagingObject> LayerToObject(layers::TBLLayer& Layer) {
  auto obj = std::make_unique<TBLImagingObject>();
  OIAN_MARK_ATTRIBUTES& a = obj->attrib;
  a.dwReserved4 = kViewMark;
  a.bVisible = 1;
  a.lrBounds = vcl::TRect{Layer.PosX(), Layer.PosY(), ClampToInt32(static_cast<double>(Layer.PosX()) + Layer.Width()),
                          ClampToInt32(static_cast<double>(Layer.PosY()) + Layer.Height())};
  const bool highlighted = Layer.Transparency() < 200;
  switch (Layer.Kind()) {
    case layers::bllkImage: {
      auto& image = static_cast<layers::TBLImageLayer&>(Layer);
      a.uType = kImageMark;
      obj->image = CloneBitmap(&image.Bitmap());
      break;
    }
    case layers::bllkShape: {
      if (Layer.FillColor() != kNoColor) {
        a.uType = kFilledRect;
        a.rgbColor1 = ColorToQuad(Layer.FillColor());
      } else {
        a.uType = kHollowRect;
        a.rgbColor1 = ColorToQuad(Layer.BorderColor());
        a.uLineSize = static_cast<uint32_t>(Layer.BorderWidth());
      }
      a.bHighlighting = Layer.Opacity() <= 0.5 ? 1 : 0;
      break;
    }
    case layers::bllkLine: {
      const auto& line = static_cast<const layers::TBLLineLayer&>(Layer);
      const TPoint p0 = line.StartPoint().ToPoint(), p1 = line.EndPoint().ToPoint();
      a.lrBounds = vcl::TRect{p0.X, p0.Y, p1.X, p1.Y};
      OrderRect(a.lrBounds);
      a.uType = kStraightLine;
      obj->points = {vcl::TPoint{p0.X - a.lrBounds.Left, p0.Y - a.lrBounds.Top},
                     vcl::TPoint{p1.X - a.lrBounds.Left, p1.Y - a.lrBounds.Top}};
      a.rgbColor1 = ColorToQuad(line.LineColor());
      a.uLineSize = static_cast<uint32_t>(line.LineWidth());
      a.bHighlighting = highlighted ? 1 : 0;
      return obj;
    }
    case layers::bllkPolyline: {
      const auto& poly = static_cast<const layers::TBLPolylineLayer&>(Layer);
      OrderRect(a.lrBounds);
      a.uType = kFreehandLine;
      for (const TDPoint& p : poly.Points()) {
        const TPoint q = p.ToPoint();
        obj->points.push_back(vcl::TPoint{ClampToInt32(static_cast<double>(q.X) - a.lrBounds.Left),
                                          ClampToInt32(static_cast<double>(q.Y) - a.lrBounds.Top)});
      }
      a.rgbColor1 = ColorToQuad(Layer.BorderColor());
      a.uLineSize = static_cast<uint32_t>(Layer.BorderWidth());
      a.bHighlighting = highlighted ? 1 : 0;
      return obj;
    }
    case layers::bllkText: {
      const auto& text = static_cast<const layers::TBLTextLayer&>(Layer);
      if (Layer.FillColor() != kNoColor) {
        a.uType = kNoteText;
        a.rgbColor1 = ColorToQuad(Layer.FillColor());
        a.rgbColor2 = ColorToQuad(text.Font().Color());
      } else {
        a.uType = kFirstText;
        a.rgbColor1 = ColorToQuad(text.Font().Color());
      }
      TBLLogFontA& f = a.lfFont;
      f.lfHeight = ClampToInt32(-std::trunc(kTextScale / 1000.0 * text.Font().Height()));
      const vcl::TFontStyles style = text.Font().Style();
      f.lfWeight = style.Contains(vcl::fsBold) ? 700 : 400;
      f.lfItalic = style.Contains(vcl::fsItalic) ? 1 : 0;
      f.lfUnderline = style.Contains(vcl::fsUnderline) ? 1 : 0;
      f.lfStrikeOut = style.Contains(vcl::fsStrikeOut) ? 1 : 0;
      // The face name is 31 code-page bytes and a zero.
      const std::string face = vcl::Utf8ToAnsi(text.Font().Name()).substr(0, sizeof f.lfFaceName - 1);
      std::memcpy(f.lfFaceName, face.data(), face.size());
      obj->text = EncodeAnnotText(text.Text());
      break;
    }
    default:
      // Angle layers have no mark of their own.
      return nullptr;
  }
  OrderRect(a.lrBounds);
  return obj;
}

// The bodies of the TBLImagingAnnot members of the same names, which
// params/annotations.cpp reaches through the upward routes.
void ImagingAnnotToView(TBLImagingAnnot& Annot, vcl::TObject* Target) {
  TBLViewLink* link = nullptr;
  layers::TBLLayerList& list = ViewLayers(Target, Annot.Parent(), link);
  AddObjectLayers(Annot, list);
  link->LayersChanged();
}

void ImagingAnnotFromView(TBLImagingAnnot& Annot, vcl::TObject* Target) {
  TBLViewLink* link = nullptr;
  const layers::TBLLayerList& list = ViewLayers(Target, Annot.Parent(), link);
  std::vector<std::unique_ptr<TBLImagingObject>> objects;
  // Layer 0 is the image itself.
  for (int32_t i = 1; i < list.Count(); ++i)
    if (auto obj = LayerToObject(list.Items(i))) objects.push_back(std::move(obj));
  Annot.Clear();
  for (auto& obj : objects) Annot.AddObject(std::move(obj));
}

void ImagingAnnotDraw(TBLImagingAnnot& Annot, TBLBitmap& Target) {
  // The objects as layers over the picture, merged into it; the picture
  // itself is the canvas, so no copy of it is needed.
  layers::TBLLayerList list;
  AddObjectLayers(Annot, list);
  if (list.IsEmpty() || Target.IsEmpty()) return;
  const bool hadAlpha = Target.HasAlphaChannel(false);
  if (!layers::MergeLayers(list, Target)) throw EBLException("Not enough memory to draw the annotations");
  if (!hadAlpha) Target.RemoveAlphaChannel(false, 0);
  Target.Changed();
  Target.UpdateOwner(blurImageEdited);
}
// ---- The own annotation block in its layer form ---------------------------------


// The block holds at most this many bytes.
constexpr int64_t kMaxLayerBlock = 65536;

[[noreturn]] void RaiseNoVectorHookForView() { throw EBLException(ErrorCodeToMessage(12, 999)); }

// The block's layers read into List (in place of its layers after layer 0).
bool ReadBlockLayers(vcl::TMemoryStream& Data, layers::TBLLayerList& List) {
  Data.SetPosition(0);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  return layers::LoadLayersFromStream(Data, List, false, progress);
}

// The bodies of the TBLPelmoraAnnot members of the same names, which
// params/annotations.cpp reaches through the upward routes.
void PelmoraAnnotToView(TBLPelmoraAnnot& Annot, vcl::TObject* Target) {
  TBLViewLink* link = nullptr;
  layers::TBLLayerList& list = ViewLayers(Target, Annot.Parent(), link);
  if (Annot.HasVectorialObjects()) RaiseNoVectorHookForView();
  if (!ReadBlockLayers(*Annot.Data(), list)) throw EBLException("Annotation block holds no layers");
  link->LayersChanged();
}

void PelmoraAnnotFromView(TBLPelmoraAnnot& Annot, vcl::TObject* Target) {
  TBLViewLink* link = nullptr;
  const layers::TBLLayerList& list = ViewLayers(Target, Annot.Parent(), link);
  Annot.Clear();
  Annot.SetHasVectorialObjects(false);
  // The picture itself stays with the image: the block keeps what lies
  // over it.
  layers::TBLLayerFileWriteOptions options;
  options.Version = layers::LayerFileVersion;
  options.Thumbnail = false;
  options.SkipBackgroundPixels = true;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  vcl::TMemoryStream& data = *Annot.Data();
  if (!layers::SaveLayersToStream(data, list, options, progress)) {
    Annot.Clear();
    throw EBLException("Not enough memory to keep the annotations");
  }
  if (data.Size() >= kMaxLayerBlock) {
    Annot.Clear();
    throw EBLException("Annotation block too large");
  }
  data.SetPosition(0);
}

void PelmoraAnnotDraw(TBLPelmoraAnnot& Annot, TBLBitmap& Target) {
  if (Annot.HasVectorialObjects()) RaiseNoVectorHookForView();
  // The block's background stands for Target itself: the layers above it
  // are drawn onto Target, which is the canvas.
  layers::TBLLayerList list;
  list.Add(std::make_unique<layers::TBLImageLayer>());
  if (!ReadBlockLayers(*Annot.Data(), list)) throw EBLException("Annotation block holds no layers");
  list.Delete(0);
  if (!list.IsEmpty() && !Target.IsEmpty()) {
    const bool hadAlpha = Target.HasAlphaChannel(false);
    if (!layers::MergeLayers(list, Target)) throw EBLException("Not enough memory to draw the annotations");
    if (!hadAlpha) Target.RemoveAlphaChannel(false, 0);
    Target.Changed();
  }
  Target.UpdateOwner(blurImageEdited);
}

int32_t PelmoraAnnotObjectsCount(const TBLPelmoraAnnot& Annot) {
  if (Annot.HasVectorialObjects()) RaiseNoVectorHookForView();
  vcl::TMemoryStream& data = *Annot.Data();
  const int64_t position = data.Position();
  data.SetPosition(0);
  layers::TBLLayerFileHeader header;
  const bool isLayers = layers::ReadLayerFileHeader(data, header, nullptr);
  data.SetPosition(position);
  return isLayers ? header.LayerCount : 0;
}

}  // namespace

void FillAnnotationRoutes(TBLUpwardRoutes& Routes) {
  Routes.ImagingAnnotToView = ImagingAnnotToView;
  Routes.ImagingAnnotFromView = ImagingAnnotFromView;
  Routes.ImagingAnnotDraw = ImagingAnnotDraw;
  Routes.PelmoraAnnotToView = PelmoraAnnotToView;
  Routes.PelmoraAnnotFromView = PelmoraAnnotFromView;
  Routes.PelmoraAnnotDraw = PelmoraAnnotDraw;
  Routes.PelmoraAnnotObjectsCount = PelmoraAnnotObjectsCount;
}

}  // namespace bl
