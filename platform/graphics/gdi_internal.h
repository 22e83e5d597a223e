// The objects behind the handles of gdi.h and gdi_draw.h and the state a
// device context carries, shared by the files that implement the calls.
// Not for use outside platform/graphics.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/graphics/gdi.h"
#include "platform/graphics/gdi_draw.h"

namespace vcl {
class TDrawSurface;
}

namespace gdi {

class TGdiObject {
public:
  virtual ~TGdiObject() = default;
  bool Stock = false;
};

class TDibSection : public TGdiObject {
public:
  ~TDibSection() override { std::free(Bits); }
  int32_t Width = 0;
  int32_t Height = 0;
  uint16_t BitCount = 0;
  uint32_t Compression = BI_RGB;
  int64_t RowLength = 0;
  uint8_t* Bits = nullptr;
  std::vector<RGBQUAD> ColorTable;
  // Red, green and blue masks of a BI_BITFIELDS section.
  uint32_t Masks[3] = {0, 0, 0};
  TDeviceContext* SelectedInto = nullptr;
};

// Pixels decoded from a DIB: 0xAARRGGBB rows, top row first.
struct TDibImage {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint32_t> Pixels;
};

struct TPenData {
  uint32_t Style = PS_SOLID;  // PS_SOLID .. PS_ALTERNATE
  bool Geometric = false;
  double Width = 0;  // logical units; cosmetic pens draw one device pixel
  COLORREF Color = 0;
  uint32_t EndCap = PS_ENDCAP_ROUND;
  uint32_t Join = PS_JOIN_ROUND;
  std::vector<double> Dashes;  // PS_USERSTYLE lengths, logical units
};

struct TBrushData {
  uint32_t Style = BS_SOLID;  // BS_SOLID, BS_NULL, BS_HATCHED or BS_DIBPATTERNPT
  COLORREF Color = 0xFFFFFF;
  int Hatch = HS_HORIZONTAL;
  std::shared_ptr<const TDibImage> Pattern;
};

class TPenObject : public TGdiObject {
public:
  TPenData Data;
};

class TBrushObject : public TGdiObject {
public:
  TBrushData Data;
};

class TFontObject : public TGdiObject {
public:
  LOGFONTW Font;
};

// A device path (cairo coordinates of the target, pixel centres at .5),
// as cairo_copy_path gives it.
using TPathData = std::vector<cairo_path_data_t>;

// One step of the clip: drawing is limited to the inside of Path by Rule.
// The clip is the intersection of all steps; an empty list clips nothing.
struct TClipStep {
  std::shared_ptr<const TPathData> Path;
  cairo_fill_rule_t Rule = CAIRO_FILL_RULE_WINDING;
  // The step is a set of device rectangles (so a union can join it).
  std::vector<RECT> Rects;
  // The step is the outside of its path: a fixed frame comes first.
  bool Outside = false;
};

// Builds device paths on a scratch cairo context. Points come in the
// builder's space (its matrix maps them to device units), are transformed
// here and clamped to what cairo's fixed-point coordinates hold, so no
// input, however large, wraps around onto the surface.
class TBuilder {
public:
  cairo_t* Cr = nullptr;  // identity matrix throughout
  cairo_matrix_t M;
  void SetMatrix(const cairo_matrix_t& Matrix) { M = Matrix; }
  void Identity(double Dx = 0, double Dy = 0) { cairo_matrix_init_translate(&M, Dx, Dy); }
  void MoveTo(double X, double Y);
  void LineTo(double X, double Y);
  void CurveTo(double X1, double Y1, double X2, double Y2, double X3, double Y3);
  void Rectangle(double X, double Y, double W, double H);
  void Close() { cairo_close_path(Cr); }
  void NewSubPath() { cairo_new_sub_path(Cr); }
  bool HasCurrentPoint() const { return cairo_has_current_point(Cr) != 0; }
  // The elliptic arc from angle A1 to A2 (radians on the ellipse's unit
  // circle, y downwards), decreasing (counter-clockwise on screen) or
  // increasing; a line joins it to the current point.
  void Arc(double Cx, double Cy, double Rx, double Ry, double A1, double A2, bool Ccw);

private:
  void Point(double& X, double& Y) const;
};

// Everything SaveDC keeps.
struct TDCState {
  HPEN PenHandle = nullptr;
  TPenData Pen;
  HBRUSH BrushHandle = nullptr;
  TBrushData Brush;
  HFONT FontHandle = nullptr;
  LOGFONTW Font;
  COLORREF TextColor = 0;
  COLORREF BkColor = 0xFFFFFF;
  int BkMode = OPAQUE;
  uint32_t TextAlign = TA_LEFT | TA_TOP;
  int MapMode = MM_TEXT;
  POINT WindowOrg;
  SIZE WindowExt{1, 1};
  POINT ViewportOrg;
  SIZE ViewportExt{1, 1};
  int Rop2 = R2_COPYPEN;
  int PolyFillMode = ALTERNATE;
  int ArcDirection = AD_COUNTERCLOCKWISE;
  float MiterLimit = 10;
  POINT Position;
  std::vector<TClipStep> Clip;
  int StretchMode = BLACKONWHITE;
  int GraphicsMode = GM_COMPATIBLE;
  XFORM Transform;
};

class TDeviceContext {
public:
  TDeviceContext();
  ~TDeviceContext();
  TDeviceContext(const TDeviceContext&) = delete;
  TDeviceContext& operator=(const TDeviceContext&) = delete;

  TDibSection* Selected = nullptr;
  TDCState State;
  std::vector<TDCState> Saved;
  double DpiX = 96, DpiY = 96;

  // A path being recorded (BeginPath .. EndPath) and the closed one.
  bool InPath = false;
  bool HasPath = false;
  TPathData Path;
  // Where the recorded path's last figure stands, while it is open.
  bool FigureOpen = false;
  double FigureX = 0, FigureY = 0;
  // Adds a device path to the recorded one; a path that starts where the
  // open figure stands continues that figure.
  void Record(const TPathData& More);

  // The caller's context of CreateCairoDC (not owned) and the matrix it had.
  cairo_t* External = nullptr;
  cairo_matrix_t Base;
  bool AntiAlias = false;
  // The work surface over the selected section, made on first use.
  std::unique_ptr<vcl::TDrawSurface> Surface;
  // A context on a tiny surface where shapes are built and turned into
  // device paths.
  cairo_t* Scratch = nullptr;
  TBuilder Build;
};

// The registry of live handles (gdi.cpp). Callers lock it only to check and
// copy; drawing runs without it (a context is used by one thread at a time).
std::mutex& RegistryLock();
bool IsLiveObject(const TGdiObject* Object);
bool IsLiveContext(const TDeviceContext* DC);
// Takes ownership; the handle is live from now on.
void RegisterObject(TGdiObject* Object);
void RegisterContext(TDeviceContext* DC);
// Whether a live context has Object selected (pens, brushes, fonts).
bool IsSelectedAnywhere(const TGdiObject* Object);

// The default logical font of a new context: "Arial", 12 pixels high
// (lfHeight -12), normal weight.
LOGFONTW DefaultLogFont();
// The stock objects (gdi_objects.cpp).
TPenObject* StockPen(int Index);
TBrushObject* StockBrush(int Index);
TFontObject* StockFont();

// Decodes the Width x Height block at (X, Y) of a packed DIB (top-left
// origin, already clipped by the caller) into Out, each side reduced by
// nearest sampling to at most MaxW x MaxH. False when the header or the
// bytes do not hold what they claim.
struct TDibSource {
  BITMAPINFOHEADER Header;
  int32_t Width = 0;
  int32_t Height = 0;  // positive
  bool TopDown = false;
  std::vector<uint32_t> Palette;  // 0x00RRGGBB
  uint32_t Masks[3] = {0, 0, 0};
  uint32_t AlphaMask = 0;
  const uint8_t* Bits = nullptr;
  int64_t RowLength = 0;
};
bool ParseDib(const void* Info, size_t InfoSize, const void* Bits, size_t BitsSize, uint32_t Usage, TDibSource& Out);
bool DecodeDib(const TDibSource& Dib, int32_t X, int32_t Y, int32_t Width, int32_t Height, int32_t MaxW, int32_t MaxH,
               TDibImage& Out);

// A live context by handle, or nullptr; checked under the registry lock.
TDeviceContext* Context(HDC DC);

// ---- Mapping (gdi_mapping.cpp)
// Page-to-device scale of the map mode (isotropic adjustment applied).
void PageScale(const TDeviceContext& DC, double& Sx, double& Sy);
// Logical to device pixels (pixel centres at integers): the world transform
// in GM_ADVANCED, then the mapping. False when the result is not finite or
// singular: nothing can be drawn then.
bool LogicalMatrix(const TDeviceContext& DC, cairo_matrix_t& M);

// ---- Drawing on the context's target (gdi_render.cpp)
// One operation on a context: the target's cairo context with its state
// saved, the device matrix set (cairo device units, a pixel spanning
// [i, i + 1)), the context's clip applied and the antialiasing chosen. A
// section target loads and stores the rectangle each paint touches.
class TRender {
public:
  explicit TRender(TDeviceContext& DC);
  ~TRender();
  TRender(const TRender&) = delete;
  TRender& operator=(const TRender&) = delete;
  // nullptr when there is nothing to draw on (no section, a context in error).
  cairo_t* Cr() const { return fCr; }
  bool AntiAlias() const { return fAntiAlias; }
  // The device matrix (identity on a section, the caller's on a cairo DC).
  const cairo_matrix_t& Device() const { return fDevice; }
  // Paints the current path (kept) and stores what changed.
  void Fill();
  void Stroke();
  // Runs Paint (drawing inside the device rectangle Bounds) and stores it.
  template <typename F>
  void PaintIn(double X1, double Y1, double X2, double Y2, F Paint) {
    if (fCr == nullptr) return;
    Touch(X1, Y1, X2, Y2, true);
    Paint();
    Touch(X1, Y1, X2, Y2, false);
  }

private:
  void Touch(double X1, double Y1, double X2, double Y2, bool Load);
  TDeviceContext& fDC;
  cairo_t* fCr = nullptr;
  bool fAntiAlias = false;
  cairo_matrix_t fDevice;
};

// Appends a device path to cr (its matrix must be the device one).
void AppendPath(cairo_t* Cr, const TPathData& Path);
// The builder of DC with its path cleared and its matrix set to the
// logical one moved by (Dx, Dy) device pixels; nullptr when the mapping
// cannot be drawn with.
TBuilder* Builder(TDeviceContext& DC, double Dx, double Dy);
// The path built on the scratch context, in device coordinates, every
// coordinate finite and clamped to what cairo can hold.
bool TakePath(TDeviceContext& DC, TPathData& Path);
// Sets cr's source to the brush (solid, hatch or pattern), in device space.
// False for a null brush.
bool SetBrushSource(cairo_t* Cr, const TDCState& State);
// Colour with the binary raster operation; false when nothing is drawn.
bool SetColorSource(cairo_t* Cr, COLORREF Color, int Rop2);

}  // namespace gdi
