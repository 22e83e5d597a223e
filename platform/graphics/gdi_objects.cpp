// Pens, brushes, fonts and stock objects; selecting them into contexts;
// the plain drawing state (colours, modes) and SaveDC/RestoreDC.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/graphics/draw_surface.h"
#include "platform/graphics/gdi_internal.h"

namespace gdi {

namespace {

// Deep enough for any real file; a crafted one cannot grow memory without end.
constexpr size_t kMaxSavedStates = 1024;
// Cannot be confused with a real answer, since the setters keep only the low 24 bits of a colour.
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;
constexpr uint32_t GDI_ERROR = 0xFFFFFFFF;

struct TStock {
  std::array<TBrushObject*, 6> Brushes{};
  std::array<TPenObject*, 3> Pens{};
  TFontObject* Font = nullptr;
};

// Builds the stock objects once, on first use, and hands them to the registry. The set-up takes
// the registry lock, which is not recursive, so nobody may make the first call while holding it.
const TStock& Stock() {
  static const TStock stock = [] {
    TStock s;
    // The position in this list is the stock index itself, as StockBrush looks brushes up directly
    // by it. The last colour is never painted, because that brush gets BS_NULL.
    const COLORREF brushColors[6] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000, 0};
    for (int i = 0; i < 6; ++i) {
      s.Brushes[i] = new TBrushObject;
      s.Brushes[i]->Data.Color = brushColors[i];
      if (i == NULL_BRUSH) s.Brushes[i]->Data.Style = BS_NULL;
    }
    // White, black and null, the order StockPen expects.
    const COLORREF penColors[3] = {0xFFFFFF, 0x000000, 0};
    for (int i = 0; i < 3; ++i) {
      s.Pens[i] = new TPenObject;
      s.Pens[i]->Data.Color = penColors[i];
      if (i == 2) s.Pens[i]->Data.Style = PS_NULL;
    }
    s.Font = new TFontObject;
    s.Font->Font = DefaultLogFont();
    std::lock_guard<std::mutex> guard(RegistryLock());
    for (TGdiObject* o : s.Brushes) {
      o->Stock = true;
      RegisterObject(o);
    }
    for (TGdiObject* o : s.Pens) {
      o->Stock = true;
      RegisterObject(o);
    }
    s.Font->Stock = true;
    RegisterObject(s.Font);
    return s;
  }();
  return stock;
}

// Turns a finished object into a live handle. The unique_ptr gives up ownership, the registry
// takes it under the lock, and the raw pointer is the handle. The caller must not hold the
// registry lock.
template <typename T>
T* Register(std::unique_ptr<T> Object) {
  T* result = Object.release();
  std::lock_guard<std::mutex> guard(RegistryLock());
  RegisterObject(result);
  return result;
}

}  // namespace

LOGFONTW DefaultLogFont() {
  LOGFONTW f;
  f.lfHeight = -12;
  f.lfWeight = FW_NORMAL;
  const char16_t face[] = u"Arial";
  // The end of the array includes the terminating zero, so six characters are copied and the name
  // is closed.
  std::copy(std::begin(face), std::end(face), f.lfFaceName);
  return f;
}

TPenObject* StockPen(int Index) {
  switch (Index) {
    case WHITE_PEN: return Stock().Pens[0];
    case BLACK_PEN:
    // DC_PEN shares the black pen's object, so both indexes give the same handle.
    case DC_PEN: return Stock().Pens[1];
    case NULL_PEN: return Stock().Pens[2];
    default: return nullptr;
  }
}

TBrushObject* StockBrush(int Index) {
  // Relies on the brush indexes running without gaps from WHITE_BRUSH to NULL_BRUSH. Other indexes
  // give nullptr, which GetStockObject uses to move on to the fonts.
  if (Index >= WHITE_BRUSH && Index <= NULL_BRUSH) return Stock().Brushes[static_cast<size_t>(Index)];
  if (Index == DC_BRUSH) return Stock().Brushes[WHITE_BRUSH];
  return nullptr;
}

TFontObject* StockFont() { return Stock().Font; }

// ---- Contexts

TDeviceContext::TDeviceContext() {
  // A context keeps both the handle, to hand back on the next selection, and a copy of the
  // object's data. Fetching the stock objects may take the registry lock, so a context must not be
  // constructed under it.
  State.PenHandle = StockPen(BLACK_PEN);
  State.Pen = State.PenHandle->Data;
  State.BrushHandle = StockBrush(WHITE_BRUSH);
  State.Brush = State.BrushHandle->Data;
  State.FontHandle = StockFont();
  State.Font = State.FontHandle->Font;
  cairo_matrix_init_identity(&Base);
}

TDeviceContext::~TDeviceContext() {
  // Only the scratch context is destroyed; External belongs to the caller. The destructor stands
  // here because releasing Surface needs the complete TDrawSurface, which the internal header
  // merely declares.
  if (Scratch != nullptr) cairo_destroy(Scratch);
}

HDC CreateCairoDC(cairo_t* cr, bool AntiAlias) {
  if (cr == nullptr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return nullptr;
  auto* dc = new TDeviceContext;
  dc->External = cr;
  dc->AntiAlias = AntiAlias;
  // Remembers the caller's matrix as it stands at creation.
  cairo_get_matrix(cr, &dc->Base);
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    RegisterContext(dc);
  }
  // A context made this way has no section; it still counts as a memory
  // context whose selected bitmap is the stock one.
  dc->Selected = nullptr;
  return dc;
}

// ---- Pens and brushes

HPEN CreatePen(uint32_t Style, int32_t Width, COLORREF Color) {
  auto pen = std::make_unique<TPenObject>();
  uint32_t style = Style & PS_STYLE_MASK;
  // There is no dash list in this call, so PS_USERSTYLE falls back to solid, as do style values
  // out of range.
  if (style > PS_ALTERNATE || style == PS_USERSTYLE) style = PS_SOLID;
  const int32_t width = std::max(Width, 0);
  // Wide pens of the plain kind draw dashed styles solid, as the system's do.
  if (width > 1 && style != PS_NULL && style != PS_INSIDEFRAME) style = PS_SOLID;
  pen->Data.Style = style;
  // Widths 0 and 1 make a cosmetic pen, 2 and above a geometric one. PS_DASH with width 1 stays
  // dashed, while with width 3 it has just been turned solid.
  pen->Data.Geometric = width > 1;
  pen->Data.Width = width;
  pen->Data.Color = Color & 0xFFFFFF;
  return Register(std::move(pen));
}

HPEN ExtCreatePen(uint32_t Style, uint32_t Width, uint32_t BrushStyle, COLORREF Color,
                  std::span<const uint32_t> Dashes) {
  const uint32_t style = Style & PS_STYLE_MASK;
  // Unlike CreatePen, an unknown style fails the call instead of becoming solid.
  if (style > PS_ALTERNATE) return nullptr;
  const bool geometric = (Style & PS_TYPE_MASK) == PS_GEOMETRIC;
  if (style == PS_USERSTYLE) {
    // The system takes at most 16 lengths, not all zero.
    if (Dashes.empty() || Dashes.size() > 16) return nullptr;
    if (std::all_of(Dashes.begin(), Dashes.end(), [](uint32_t d) { return d == 0; })) return nullptr;
  }
  if (style == PS_ALTERNATE && geometric) return nullptr;
  auto pen = std::make_unique<TPenObject>();
  pen->Data.Style = style;
  pen->Data.Geometric = geometric;
  // A cosmetic pen gets width 1 whatever was asked for; a geometric one is capped at a million
  // logical units.
  pen->Data.Width = geometric ? std::min<double>(Width, 1e6) : 1;
  pen->Data.Color = Color & 0xFFFFFF;
  (void)BrushStyle;
  pen->Data.EndCap = Style & PS_ENDCAP_MASK;
  pen->Data.Join = Style & PS_JOIN_MASK;
  // An undefined cap value inside the mask, such as 0x300, lies above PS_ENDCAP_FLAT and becomes
  // round rather than failing the call. Joins are treated the same way.
  if (pen->Data.EndCap > PS_ENDCAP_FLAT) pen->Data.EndCap = PS_ENDCAP_ROUND;
  if (pen->Data.Join > PS_JOIN_MITER) pen->Data.Join = PS_JOIN_ROUND;
  if (style == PS_USERSTYLE)
    for (uint32_t d : Dashes) pen->Data.Dashes.push_back(std::min<double>(d, 1e6));
  return Register(std::move(pen));
}

HBRUSH CreateSolidBrush(COLORREF Color) {
  auto brush = std::make_unique<TBrushObject>();
  brush->Data.Color = Color & 0xFFFFFF;
  return Register(std::move(brush));
}

HBRUSH CreateHatchBrush(int Hatch, COLORREF Color) {
  if (Hatch < HS_HORIZONTAL || Hatch > HS_DIAGCROSS) return nullptr;
  auto brush = std::make_unique<TBrushObject>();
  brush->Data.Style = BS_HATCHED;
  brush->Data.Hatch = Hatch;
  brush->Data.Color = Color & 0xFFFFFF;
  return Register(std::move(brush));
}

HBRUSH CreateDIBPatternBrushPt(const void* PackedDIB, size_t Size, uint32_t Usage) {
  if (PackedDIB == nullptr) return nullptr;
  TDibSource dib;
  // Header and table first; the pixels follow them in the same block.
  if (!ParseDib(PackedDIB, Size, nullptr, 0, Usage, dib)) return nullptr;
  // A pattern tile is kept whole; a huge one is no pattern anyone draws.
  if (dib.Width > 4096 || dib.Height > 4096) return nullptr;
  auto image = std::make_shared<TDibImage>();
  // The size limits equal the bitmap's own size, so the tile is decoded without any reduction.
  if (!DecodeDib(dib, 0, 0, dib.Width, dib.Height, dib.Width, dib.Height, *image)) return nullptr;
  auto brush = std::make_unique<TBrushObject>();
  brush->Data.Style = BS_DIBPATTERNPT;
  // The pixels are shared and constant, so selecting the brush or saving a context copies a
  // pointer and not the image.
  brush->Data.Pattern = std::move(image);
  return Register(std::move(brush));
}

HGDIOBJ GetStockObject(int Index) {
  // Pens, brushes and fonts share one range of index numbers; each lookup answers nullptr for an
  // index that is not its own, which lets them be tried in turn.
  if (TPenObject* pen = StockPen(Index)) return pen;
  if (TBrushObject* brush = StockBrush(Index)) return brush;
  switch (Index) {
    case OEM_FIXED_FONT:
    case ANSI_FIXED_FONT:
    case ANSI_VAR_FONT:
    case SYSTEM_FONT:
    case DEVICE_DEFAULT_FONT:
    case SYSTEM_FIXED_FONT:
    case DEFAULT_GUI_FONT: return StockFont();
    default: return nullptr;
  }
}

HPEN SelectObject(HDC DC, HPEN Pen) {
  // Makes sure the stock objects exist before the guard below is taken, since their set-up locks
  // the same mutex and would deadlock inside it. The brush and font versions do this for the same
  // reason.
  Stock();
  std::lock_guard<std::mutex> guard(RegistryLock());
  // The check and the copy of the data happen under one lock, so the object cannot leave the
  // registry between them.
  if (!IsLiveContext(DC) || !IsLiveObject(Pen)) return nullptr;
  HPEN previous = DC->State.PenHandle;
  DC->State.PenHandle = Pen;
  // The state holds a copy of the pen's data, not a reference into the object.
  DC->State.Pen = Pen->Data;
  return previous;
}

HBRUSH SelectObject(HDC DC, HBRUSH Brush) {
  Stock();
  std::lock_guard<std::mutex> guard(RegistryLock());
  if (!IsLiveContext(DC) || !IsLiveObject(Brush)) return nullptr;
  HBRUSH previous = DC->State.BrushHandle;
  DC->State.BrushHandle = Brush;
  DC->State.Brush = Brush->Data;
  return previous;
}

HFONT SelectObject(HDC DC, HFONT Font) {
  Stock();
  std::lock_guard<std::mutex> guard(RegistryLock());
  if (!IsLiveContext(DC) || !IsLiveObject(Font)) return nullptr;
  HFONT previous = DC->State.FontHandle;
  DC->State.FontHandle = Font;
  DC->State.Font = Font->Font;
  return previous;
}

// The cast selects the overload for the base handle; without it the function would call itself
// without end.
bool DeleteObject(HPEN Pen) { return DeleteObject(static_cast<HGDIOBJ>(Pen)); }
bool DeleteObject(HBRUSH Brush) { return DeleteObject(static_cast<HGDIOBJ>(Brush)); }
bool DeleteObject(HFONT Font) { return DeleteObject(static_cast<HGDIOBJ>(Font)); }

HGDIOBJ SelectAnyObject(HDC DC, HGDIOBJ Object) {
  TGdiObject* kind = nullptr;
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    if (!IsLiveObject(Object)) return nullptr;
    // The lock covers only the liveness check and is released before the dispatch, because the
    // SelectObject overloads for pens, brushes and fonts take it themselves and check the object
    // again.
    kind = Object;
  }
  if (auto* pen = dynamic_cast<TPenObject*>(kind)) return SelectObject(DC, pen);
  if (auto* brush = dynamic_cast<TBrushObject*>(kind)) return SelectObject(DC, brush);
  if (auto* font = dynamic_cast<TFontObject*>(kind)) return SelectObject(DC, font);
  // The static type is still HGDIOBJ here, so this reaches the general SelectObject overload and
  // not one of the three above.
  if (dynamic_cast<TDibSection*>(kind) != nullptr) return SelectObject(DC, Object);
  return nullptr;
}

bool DeleteAnyObject(HGDIOBJ Object) { return DeleteObject(Object); }

// ---- Fonts

HFONT CreateFontIndirectW(const LOGFONTW& Font) {
  auto font = std::make_unique<TFontObject>();
  font->Font = Font;
  // A face name without its terminating zero is cut at the last place.
  font->Font.lfFaceName[31] = 0;
  return Register(std::move(font));
}

bool GetCurrentLogFont(HDC DC, LOGFONTW& Font) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  Font = dc->State.Font;
  return true;
}

// ---- Plain state

uint32_t SetTextColor(HDC DC, uint32_t Color) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return CLR_INVALID;
  return std::exchange(dc->State.TextColor, Color & 0xFFFFFF);
}
uint32_t GetTextColor(HDC DC) {
  TDeviceContext* dc = Context(DC);
  return dc == nullptr ? CLR_INVALID : dc->State.TextColor;
}
uint32_t SetBkColor(HDC DC, uint32_t Color) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return CLR_INVALID;
  return std::exchange(dc->State.BkColor, Color & 0xFFFFFF);
}
uint32_t GetBkColor(HDC DC) {
  TDeviceContext* dc = Context(DC);
  return dc == nullptr ? CLR_INVALID : dc->State.BkColor;
}
int SetBkMode(HDC DC, int Mode) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || (Mode != TRANSPARENT && Mode != OPAQUE)) return 0;
  return std::exchange(dc->State.BkMode, Mode);
}
int GetBkMode(HDC DC) {
  TDeviceContext* dc = Context(DC);
  return dc == nullptr ? 0 : dc->State.BkMode;
}
uint32_t SetTextAlign(HDC DC, uint32_t Align) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return GDI_ERROR;
  // TA_CENTER and TA_BASELINE are masks of several bits that also contain TA_RIGHT and TA_BOTTOM,
  // so those survive as well. Unknown bits are dropped without an error.
  return std::exchange(dc->State.TextAlign, Align & (TA_UPDATECP | TA_CENTER | TA_BASELINE | TA_RTLREADING));
}
uint32_t GetTextAlign(HDC DC) {
  TDeviceContext* dc = Context(DC);
  return dc == nullptr ? GDI_ERROR : dc->State.TextAlign;
}

int SetROP2(HDC DC, int Mode) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Mode < R2_BLACK || Mode > R2_WHITE) return 0;
  return std::exchange(dc->State.Rop2, Mode);
}
int SetPolyFillMode(HDC DC, int Mode) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || (Mode != ALTERNATE && Mode != WINDING)) return 0;
  return std::exchange(dc->State.PolyFillMode, Mode);
}
int SetArcDirection(HDC DC, int Direction) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || (Direction != AD_COUNTERCLOCKWISE && Direction != AD_CLOCKWISE)) return 0;
  return std::exchange(dc->State.ArcDirection, Direction);
}
bool SetMiterLimit(HDC DC, float Limit, float* Old) {
  TDeviceContext* dc = Context(DC);
  // NaN, infinity and limits below 1 are refused with the old value untouched and Old not written.
  if (dc == nullptr || !std::isfinite(Limit) || Limit < 1) return false;
  if (Old != nullptr) *Old = dc->State.MiterLimit;
  // Larger limits are accepted but stored as 1000, so after setting 5000 the next call reports
  // 1000 in Old.
  dc->State.MiterLimit = std::min(Limit, 1000.0f);
  return true;
}

// ---- Saved states

int SaveDC(HDC DC) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || dc->Saved.size() >= kMaxSavedStates) return 0;
  // Copies the drawing state alone. The selected section, the recorded path and the resolution lie
  // outside State, so RestoreDC does not bring them back.
  dc->Saved.push_back(dc->State);
  // The number returned is the new depth, counted from 1, which leaves 0 free to mean failure.
  return static_cast<int>(dc->Saved.size());
}

bool RestoreDC(HDC DC, int SavedDC) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || SavedDC == 0) return false;
  const int64_t count = static_cast<int64_t>(dc->Saved.size());
  // A positive number names a saved state by its depth, a negative one counts back from the
  // newest. With three saved, 1 gives index 0, -1 gives 2 and -3 gives 0, while 4 and -4 fall
  // outside and are refused below.
  const int64_t index = SavedDC > 0 ? int64_t{SavedDC} - 1 : count + SavedDC;
  if (index < 0 || index >= count) return false;
  dc->State = std::move(dc->Saved[static_cast<size_t>(index)]);
  // Drops the entry just moved from together with all newer ones. Restoring state 2 of 3 leaves
  // one saved state, so states 2 and 3 cannot be restored again.
  dc->Saved.resize(static_cast<size_t>(index));
  return true;
}

}  // namespace gdi
