#include "params/annotations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

#include "bitmap/bitmap.h"
#include "bitmap/dib_transfer.h"
#include "foundation/colors.h"
#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "io/view_link.h"
#include "params/image_params.h"
#include "params/tiff_ifd.h"
#include "platform/graphics/global_memory.h"
#include "platform/graphics/screen.h"
#include "platform/layers/layers.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// The view has no layers yet, so nothing can be turned into them.
[[noreturn]] void RaiseNoLayers() {
  throw EBLException("Annotation layers are not available in this build");
}

// The vector-objects hook is not installed in this build.
[[noreturn]] void RaiseNoVectorHook() { throw EBLException(ErrorCodeToMessage(12, 999)); }

}  // namespace

// ---- TBLImagingObject ---------------------------------------------------

TBLImagingObject::TBLImagingObject() = default;
TBLImagingObject::~TBLImagingObject() = default;

void TBLImagingObject::Assign(const TBLImagingObject& Source) {
  if (&Source == this) return;
  attrib = Source.attrib;
  points = Source.points;
  text = Source.text;
  image = CloneBitmap(Source.image.get());
}

// ---- TBLImagingAnnot ----------------------------------------------------

TBLImagingAnnot::TBLImagingAnnot(TIOParams* Parent) : fParent(Parent) {}
TBLImagingAnnot::~TBLImagingAnnot() = default;

TBLImagingObject* TBLImagingAnnot::GetObject(int32_t Idx) const {
  if (Idx < 0 || Idx >= ObjectsCount()) return nullptr;
  return fObjects[static_cast<size_t>(Idx)].get();
}

int32_t TBLImagingAnnot::AddObject(std::unique_ptr<TBLImagingObject> Obj) {
  fObjects.push_back(std::move(Obj));
  return ObjectsCount() - 1;
}

void TBLImagingAnnot::Clear() { fObjects.clear(); }

void TBLImagingAnnot::Assign(const TBLImagingAnnot* Source) {
  if (Source == nullptr || Source == this) return;
  std::vector<std::unique_ptr<TBLImagingObject>> copies;
  copies.reserve(Source->fObjects.size());
  for (const auto& obj : Source->fObjects) {
    auto copy = std::make_unique<TBLImagingObject>();
    copy->Assign(*obj);
    copies.push_back(std::move(copy));
  }
  fObjects = std::move(copies);
}

// ---- Standard block buffer ----------------------------------------------

namespace {

constexpr int32_t kDefaultBlock = 2;
constexpr int32_t kMarkBlock = 5;
constexpr int32_t kMarkNamedBlock = 6;
constexpr int32_t kMarkSize = sizeof(OIAN_MARK_ATTRIBUTES);  // 164
constexpr int32_t kTextScale = 7500;
// Int32 0, Int32 1000, Int32 creation scale, Int32 text length.
constexpr int32_t kTextHead = 16;

enum : int32_t { kImageMark = 1, kStraightLine = 3, kFreehandLine = 4, kFirstText = 7, kLastText = 10 };

bool IsLineMark(int32_t Type) { return Type == kStraightLine || Type == kFreehandLine; }
bool IsTextMark(int32_t Type) { return Type >= kFirstText && Type <= kLastText; }

// Named data blocks by name; a later block of a name replaces the earlier.
using TNamedSet = std::map<std::string, std::string_view>;

// Clamped to Int32, so that a crafted scale cannot overflow the height.
int32_t ClampToInt32(double V) {
  if (!(V > -2147483648.0)) return std::numeric_limits<int32_t>::min();
  if (V >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(V);
}

int32_t Get32(const uint8_t* P) { return static_cast<int32_t>(GetLE32(P)); }

// The points of an "OiAnoDat" block of a line mark: maximum count, count N,
// N points. A count the block does not hold gives none.
bool ParsePoints(std::string_view Block, std::vector<vcl::TPoint>& Points) {
  Points.clear();
  if (Block.size() < 8) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(Block.data());
  const int32_t n = Get32(b + 4);
  if (n < 0 || static_cast<uint64_t>(n) > (Block.size() - 8) / 8) return false;
  Points.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    Points[static_cast<size_t>(i)] = vcl::TPoint{Get32(b + 8 + 8 * i), Get32(b + 12 + 8 * i)};
  return true;
}

// The mark record with its named data as an object; nullptr where the
// mark gives none.
std::unique_ptr<TBLImagingObject> MakeObject(const OIAN_MARK_ATTRIBUTES& Mark, const TNamedSet& Set) {
  if (Mark.uType < 1) return nullptr;
  auto obj = std::make_unique<TBLImagingObject>();
  obj->attrib = Mark;
  auto named = [&Set](const char* Name) -> const std::string_view* {
    auto it = Set.find(Name);
    return it == Set.end() ? nullptr : &it->second;
  };
  if (IsLineMark(Mark.uType)) {
    // A line needs two points to be drawn at all.
    const std::string_view* data = named("OiAnoDat");
    if (data == nullptr || !ParsePoints(*data, obj->points) || obj->points.size() < 2) return nullptr;
  } else if (IsTextMark(Mark.uType)) {
    const std::string_view* data = named("OiAnText");
    if (data != nullptr && data->size() >= static_cast<size_t>(kTextHead)) {
      const auto* b = reinterpret_cast<const uint8_t*>(data->data());
      int32_t scale = Get32(b + 8);
      if (scale == 0) scale = kTextScale;
      // The stated length, cut to what the block holds and to the zero.
      const size_t room = data->size() - kTextHead;
      const int32_t stated = Get32(b + 12);
      std::string_view text = data->substr(kTextHead, std::min<size_t>(room, static_cast<size_t>(std::max(stated, 0))));
      text = text.substr(0, text.find('\0'));
      obj->text.assign(text);
      // Heights were stored for the creation scale; bring them to ours
      // through whole points. The points are rounded, not cut: cut, a
      // height written at our own scale came back a point smaller.
      const int32_t a = ClampToInt32(std::nearbyint(1000.0 / scale * obj->attrib.lfFont.lfHeight));
      obj->attrib.lfFont.lfHeight = ClampToInt32(-std::trunc(kTextScale / 1000.0 * -static_cast<double>(a)));
    }
  } else if (Mark.uType == kImageMark) {
    const std::string_view* data = named("OiDIB");
    if (data != nullptr && !data->empty()) {
      auto image = TBLBitmapPtr(new TBLBitmap());
      if (CopyDIBToBitmap(data->data(), static_cast<int64_t>(data->size()), image.get(), nullptr, 0) != 0)
        obj->image = std::move(image);
    }
  }
  return obj;
}

class TBlockWriter {
public:
  void Put32(int32_t V) {
    const size_t at = fOut.size();
    fOut.resize(at + 4);
    PutLE32(fOut.data() + at, static_cast<uint32_t>(V));
  }
  void PutBytes(const void* P, size_t N) {
    const auto* b = static_cast<const uint8_t*>(P);
    fOut.insert(fOut.end(), b, b + N);
  }
  // A size word written before its data and set once the data is out.
  size_t Placeholder() {
    Put32(0);
    return fOut.size();
  }
  void SetSize(size_t After) {
    PutLE32(fOut.data() + After - 4, static_cast<uint32_t>(fOut.size() - After));
  }

  // T, 12, the name in 8 zero-padded bytes, then the size of the data.
  size_t BeginNamed(int32_t Type, const char* Name) {
    Put32(Type);
    Put32(12);
    char name[8] = {};
    std::memcpy(name, Name, std::min<size_t>(std::strlen(Name), 8));
    PutBytes(name, 8);
    return Placeholder();
  }
  void NamedText(int32_t Type, const char* Name, const std::string& Text) {
    const size_t size = BeginNamed(Type, Name);
    PutBytes(Text.c_str(), Text.size() + 1);
    SetSize(size);
  }

  std::vector<uint8_t>& Bytes() { return fOut; }

private:
  std::vector<uint8_t> fOut;
};

}  // namespace

void TBLImagingAnnot::LoadFromStandardBuffer(const void* Buffer, int32_t BufLen) {
  if (Buffer == nullptr || BufLen <= 0) return;
  const auto* b = static_cast<const uint8_t*>(Buffer);
  const size_t n = static_cast<size_t>(BufLen);
  if (n < 8) return;
  const int32_t format = Get32(b + 4);
  TNamedSet defaults, current;
  OIAN_MARK_ATTRIBUTES mark;
  auto flush = [&] {
    if (auto obj = MakeObject(mark, current)) fObjects.push_back(std::move(obj));
  };
  // Nothing past the buffer is read: a block that does not fit ends the
  // list, keeping what came before it.
  size_t p = 8;
  while (n - p >= 8) {
    const int32_t type = Get32(b + p);
    p += 8;
    if (type == kDefaultBlock || type == kMarkNamedBlock) {
      if (n - p < 12) break;
      const char* nameBytes = reinterpret_cast<const char*>(b + p);
      const std::string name(nameBytes, strnlen(nameBytes, 8));
      const int32_t size = Get32(b + p + 8);
      p += 12;
      if (format == 0) {
        if (n - p < 4) break;
        p += 4;
      }
      if (size < 0 || static_cast<size_t>(size) > n - p) break;
      TNamedSet& set = type == kDefaultBlock ? defaults : current;
      set[name] = std::string_view(reinterpret_cast<const char*>(b + p), static_cast<size_t>(size));
      p += static_cast<size_t>(size);
    } else if (type == kMarkBlock) {
      flush();
      current.clear();
      mark = OIAN_MARK_ATTRIBUTES{};
      if (n - p < static_cast<size_t>(kMarkSize)) break;
      std::memcpy(&mark, b + p, kMarkSize);
      p += kMarkSize;
    }
  }
  flush();
  fUserChanged = false;
}

std::vector<uint8_t> TBLImagingAnnot::SaveToStandardBuffer() const {
  if (fObjects.empty()) return {};
  TBlockWriter w;
  w.Put32(0);
  w.Put32(1);
  w.NamedText(kDefaultBlock, "OiGroup", "0");
  w.NamedText(kDefaultBlock, "OiIndex", "1");
  for (size_t i = 0; i < fObjects.size(); ++i) {
    const TBLImagingObject& obj = *fObjects[i];
    const int32_t type = obj.attrib.uType;
    w.Put32(kMarkBlock);
    const size_t markSize = w.Placeholder();
    w.PutBytes(&obj.attrib, kMarkSize);
    w.SetSize(markSize);
    if (type == kImageMark) {
      const vcl::TScreenInfo screen = vcl::ScreenInfo();
      size_t size = w.BeginNamed(kMarkNamedBlock, "OiAnoDat");
      for (int32_t v : {1, 1000, screen.PixelsPerInchX, screen.PixelsPerInchY, screen.PixelsPerInchX,
                        screen.PixelsPerInchY, 0, 0})
        w.Put32(v);
      const uint8_t spare[24] = {};
      w.PutBytes(spare, sizeof spare);
      w.SetSize(size);
      if (obj.image != nullptr) {
        gdi::HGLOBAL dib = _CopyBitmaptoDIBEx(obj.image.get(), 0, 0, 0, 0, 200, 200);
        if (dib != nullptr) {
          size = w.BeginNamed(kMarkNamedBlock, "OiDIB");
          w.PutBytes(gdi::GlobalLock(dib), static_cast<size_t>(gdi::GlobalSize(dib)));
          gdi::GlobalUnlock(dib);
          gdi::GlobalFree(dib);
          w.SetSize(size);
        }
      }
    } else if (IsLineMark(type)) {
      const size_t size = w.BeginNamed(kMarkNamedBlock, "OiAnoDat");
      w.Put32(obj.pointsLen());
      w.Put32(obj.pointsLen());
      for (const vcl::TPoint& pt : obj.points) {
        w.Put32(pt.X);
        w.Put32(pt.Y);
      }
      w.SetSize(size);
    } else if (IsTextMark(type)) {
      const size_t size = w.BeginNamed(kMarkNamedBlock, "OiAnText");
      const std::string text(obj.text.c_str());  // up to its zero
      for (int32_t v : {0, 1000, kTextScale, static_cast<int32_t>(text.size())}) w.Put32(v);
      w.PutBytes(text.c_str(), text.size() + 1);
      w.SetSize(size);
    }
    w.NamedText(kMarkNamedBlock, "OiGroup", "0");
    w.NamedText(kMarkNamedBlock, "OiIndex", std::to_string(i));
  }
  return std::move(w.Bytes());
}

// ---- View layers -------------------------------------------------------------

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

// The view layers of Objects, in order, onto the end of List.
void AddObjectLayers(const std::vector<std::unique_ptr<TBLImagingObject>>& Objects, layers::TBLLayerList& List) {
  for (const auto& obj : Objects)
    if (auto layer = ObjectToLayer(*obj)) List.Add(std::move(layer));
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

}  // namespace

void TBLImagingAnnot::CopyToTPelmoraView(vcl::TObject* Target) {
  TBLViewLink* link = nullptr;
  layers::TBLLayerList& list = ViewLayers(Target, fParent, link);
  AddObjectLayers(fObjects, list);
  link->LayersChanged();
}

void TBLImagingAnnot::CopyFromTPelmoraView(vcl::TObject* Target) {
  TBLViewLink* link = nullptr;
  const layers::TBLLayerList& list = ViewLayers(Target, fParent, link);
  std::vector<std::unique_ptr<TBLImagingObject>> objects;
  // Layer 0 is the image itself.
  for (int32_t i = 1; i < list.Count(); ++i)
    if (auto obj = LayerToObject(list.Items(i))) objects.push_back(std::move(obj));
  fObjects = std::move(objects);
}

void TBLImagingAnnot::DrawToBitmap(TBLBitmap& Target, bool) {
  // The objects as layers over the picture, merged into it; the picture
  // itself is the canvas, so no copy of it is needed.
  layers::TBLLayerList list;
  AddObjectLayers(fObjects, list);
  if (list.IsEmpty() || Target.IsEmpty()) return;
  const bool hadAlpha = Target.HasAlphaChannel(false);
  if (!layers::MergeLayers(list, Target)) throw EBLException("Not enough memory to draw the annotations");
  if (!hadAlpha) Target.RemoveAlphaChannel(false, 0);
  Target.Changed();
  Target.UpdateOwner(blurImageEdited);
}
void TBLImagingAnnot::CopyToTPelmoraVect(vcl::TObject*) { RaiseNoVectorHook(); }
void TBLImagingAnnot::CopyFromTPelmoraVect(vcl::TObject*) { RaiseNoVectorHook(); }

// ---- TBLPelmoraAnnot ----------------------------------------------------

TBLPelmoraAnnot::TBLPelmoraAnnot(TIOParams* Parent)
    : fParent(Parent), fData(std::make_unique<vcl::TMemoryStream>()) {}
TBLPelmoraAnnot::~TBLPelmoraAnnot() = default;

void TBLPelmoraAnnot::Clear() { fData->Clear(); }

void TBLPelmoraAnnot::Assign(const TBLPelmoraAnnot* Source) {
  if (Source == nullptr || Source == this) return;
  fData->Clear();
  if (Source->fData->Size() > 0) {
    fData->WriteBuffer(Source->fData->Memory(), Source->fData->Size());
    fData->SetPosition(0);
  }
  fHasVectorialObjects = Source->fHasVectorialObjects;
}

}  // namespace bl

namespace bl {

namespace {

constexpr size_t kSignatureSize = 12;
constexpr char kVectorSignature[] = "PELMORAANNOT";
constexpr char kLayerSignature[] = "BLNVIEWANNOT";

}  // namespace

bool TBLPelmoraAnnot::BufferContainsPelmoraAnnot(const void* Buffer, int32_t BufLen, bool& IsVUDariObjects) {
  if (Buffer == nullptr || BufLen < static_cast<int32_t>(kSignatureSize)) return false;
  if (std::memcmp(Buffer, kVectorSignature, kSignatureSize) == 0) {
    IsVUDariObjects = true;
    return true;
  }
  if (std::memcmp(Buffer, kLayerSignature, kSignatureSize) == 0) {
    IsVUDariObjects = false;
    return true;
  }
  return false;
}

bool TBLPelmoraAnnot::TIFFContainsPelmoraAnnot(vcl::TStream& Stream, int32_t ImageIndex) {
  const int64_t start = Stream.Position();
  bool result = false;
  try {
    const TBLGlobalSettings* settings = BLGlobalSettings();
    const int32_t tag = settings != nullptr ? settings->ObjectsTIFFTag() : 40101;
    std::unique_ptr<TBLTIFTagsReader> tags = TBLTIFTagsReader::CreateFromStream(Stream, ImageIndex);
    if (tag >= 0 && tag <= 0xFFFF && tags != nullptr && tags->TagExists(static_cast<uint16_t>(tag))) {
      const std::vector<uint8_t> raw = tags->GetRawData(static_cast<uint16_t>(tag));
      bool vector = false;
      result = BufferContainsPelmoraAnnot(raw.data(), static_cast<int32_t>(raw.size()), vector);
    }
  } catch (...) {
    Stream.SetPosition(start);
    throw;
  }
  Stream.SetPosition(start);
  return result;
}

bool TBLPelmoraAnnot::TIFFContainsPelmoraAnnot(const std::string& FileName, int32_t ImageIndex) {
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyNone);
  return TIFFContainsPelmoraAnnot(file, ImageIndex);
}

void TBLPelmoraAnnot::LoadFromBuffer(const void* Buffer, int32_t BufLen) {
  Clear();
  bool vector = false;
  if (!BufferContainsPelmoraAnnot(Buffer, BufLen, vector)) return;
  fHasVectorialObjects = vector;
  fData->WriteBuffer(static_cast<const uint8_t*>(Buffer) + kSignatureSize, BufLen - static_cast<int64_t>(kSignatureSize));
  fData->SetPosition(0);
}

std::vector<uint8_t> TBLPelmoraAnnot::SaveToBuffer() const {
  if (IsEmpty()) return {};
  std::vector<uint8_t> out(kSignatureSize + static_cast<size_t>(fData->Size()));
  std::memcpy(out.data(), fHasVectorialObjects ? kVectorSignature : kLayerSignature, kSignatureSize);
  std::memcpy(out.data() + kSignatureSize, fData->Memory(), static_cast<size_t>(fData->Size()));
  return out;
}

// The vector-objects form needs the hook, the layer form the view's layers;
// this build has neither.
void TBLPelmoraAnnot::CopyToTPelmoraView(vcl::TObject*) {
  if (fHasVectorialObjects) RaiseNoVectorHook();
  RaiseNoLayers();
}

void TBLPelmoraAnnot::CopyFromTPelmoraView(vcl::TObject*) { RaiseNoLayers(); }

void TBLPelmoraAnnot::DrawToBitmap(TBLBitmap&, bool) {
  if (fHasVectorialObjects) RaiseNoVectorHook();
  RaiseNoLayers();
}

void TBLPelmoraAnnot::CopyToTPelmoraVect(vcl::TObject*) { RaiseNoVectorHook(); }
void TBLPelmoraAnnot::CopyFromTPelmoraVect(vcl::TObject*) { RaiseNoVectorHook(); }

int32_t TBLPelmoraAnnot::ObjectsCount() const {
  if (fHasVectorialObjects) RaiseNoVectorHook();
  RaiseNoLayers();
}

}  // namespace bl
