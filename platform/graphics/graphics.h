// The run-time's graphic objects over the DIB sections of gdi.h: an
// abstract graphic, a canvas that is a handle to a memory device context,
// the bitmap whose pixels are one bottom-up DIB section with rows aligned
// to 32 bits, and a list of such bitmaps with their masks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/graphics/colors.h"
#include "platform/graphics/font_styles.h"
#include "platform/graphics/gdi.h"
#include "platform/graphics/gdi_draw.h"
#include "platform/graphics/pixel_format.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/types.h"

namespace vcl {

class TGraphic;

enum TPenStyle : uint8_t {
  psSolid,
  psDash,
  psDot,
  psDashDot,
  psDashDotDot,
  psClear,
  psInsideFrame,
  psUserStyle,
  psAlternate
};
// The raster operations of a pen, in the run-time's order; pmCopy (4) is
// the default.
enum TPenMode : uint8_t {
  pmBlack,
  pmWhite,
  pmNop,
  pmNot,
  pmCopy,
  pmNotCopy,
  pmMergePenNot,
  pmMaskPenNot,
  pmMergeNotPen,
  pmMaskNotPen,
  pmMerge,
  pmNotMerge,
  pmMask,
  pmNotMask,
  pmXor,
  pmNotXor
};
enum TBrushStyle : uint8_t { bsSolid, bsClear, bsHorizontal, bsVertical, bsFDiagonal, bsBDiagonal, bsCross, bsDiagCross };

class TBitmap;

// The brush of a canvas.
class TBrush : public TPersistent {
public:
  TColor Color() const { return fColor; }
  void SetColor(TColor Value) { fColor = Value; }
  TBrushStyle Style() const { return fStyle; }
  void SetStyle(TBrushStyle Value) { fStyle = Value; }
  // A pattern bitmap (not owned); nullptr for none.
  TBitmap* Bitmap() const { return fBitmap; }
  void SetBitmap(TBitmap* Value) { fBitmap = Value; }

private:
  TColor fColor = clWhite;
  TBrushStyle fStyle = bsSolid;
  TBitmap* fBitmap = nullptr;
};

// The pen of a canvas.
class TPen : public TPersistent {
public:
  TColor Color() const { return fColor; }
  void SetColor(TColor Value) { fColor = Value; }
  int32_t Width() const { return fWidth; }
  void SetWidth(int32_t Value) { fWidth = Value; }
  TPenStyle Style() const { return fStyle; }
  void SetStyle(TPenStyle Value) { fStyle = Value; }
  TPenMode Mode() const { return fMode; }
  void SetMode(TPenMode Value) { fMode = Value; }

private:
  TColor fColor = clBlack;
  int32_t fWidth = 1;
  TPenStyle fStyle = psSolid;
  TPenMode fMode = pmCopy;
};

// The font of a canvas. Height in pixels (negative: the character height
// without internal leading, as the system counts it) and Size in points
// are two views of one value at PixelsPerInch.
class TFont : public TPersistent {
public:
  const std::string& Name() const { return fName; }
  void SetName(const std::string& Value) { fName = Value; }
  int32_t Height() const { return fHeight; }
  void SetHeight(int32_t Value) { fHeight = Value; }
  // -Height * 72 / PixelsPerInch, rounded; setting it sets Height.
  int32_t Size() const;
  void SetSize(int32_t Value);
  TColor Color() const { return fColor; }
  void SetColor(TColor Value) { fColor = Value; }
  TFontStyles Style() const { return fStyle; }
  void SetStyle(TFontStyles Value) { fStyle = Value; }
  int32_t PixelsPerInch() const { return fPixelsPerInch; }
  void SetPixelsPerInch(int32_t Value) { fPixelsPerInch = Value; }
  // Tenths of a degree, counter-clockwise.
  int32_t Orientation() const { return fOrientation; }
  void SetOrientation(int32_t Value) { fOrientation = Value; }
  // The logical font this font describes.
  gdi::LOGFONTW LogFont() const;

private:
  std::string fName = "Arial";
  int32_t fHeight = -11;
  TColor fColor = clBlack;
  TFontStyles fStyle;
  int32_t fPixelsPerInch = 96;
  int32_t fOrientation = 0;
};

// A device context to draw on; owned by the graphic it belongs to. It
// draws on the 24 or 32-bit section selected into the context and does
// nothing on others. Lines, shapes and text are drawn aliased, as the
// system's device contexts draw them, with the pen, brush and font, in
// logical coordinates moved by the context's viewport origin. Shapes and
// text leave a 32-bit pixel's fourth byte as it was.
class TCanvas : public TPersistent {
public:
  explicit TCanvas(gdi::HDC Handle) : fHandle(Handle) {}
  ~TCanvas() override;
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;
  // The context, with the canvas's font selected into it.
  gdi::HDC Handle() const;
  // The raster operation of block copies drawn on the canvas.
  uint32_t CopyMode() const { return fCopyMode; }
  void SetCopyMode(uint32_t Value) { fCopyMode = Value; }
  TBrush* Brush() { return &fBrush; }
  TPen* Pen() { return &fPen; }
  TFont* Font() { return &fFont; }
  // ETO_ flags added to every text call (ETO_RTLREADING and friends).
  int32_t TextFlags() const { return fTextFlags; }
  void SetTextFlags(int32_t Value) { fTextFlags = Value; }

  // Fills the rectangle (clipped) with the brush colour. A system colour
  // resolves through ColorToRGB; the high byte of any other value is
  // ignored. The fourth byte of a 32-bit pixel becomes 0, as the system's
  // fills leave it.
  void FillRect(const TRect& Rect);
  // The graphic at its own size with its top-left corner at (X, Y).
  void Draw(int32_t X, int32_t Y, TGraphic* Graphic);
  // The graphic stretched over Rect; an empty or inverted rectangle draws
  // nothing.
  void StretchDraw(const TRect& Rect, TGraphic* Graphic);

  TPoint PenPos() const { return fPenPos; }
  void SetPenPos(const TPoint& Value) { fPenPos = Value; }
  void MoveTo(int32_t X, int32_t Y);
  // From the pen position to (X, Y), the end point not drawn.
  void LineTo(int32_t X, int32_t Y);
  void Polyline(std::span<const TPoint> Points);
  void Polygon(std::span<const TPoint> Points);
  // Shapes over the bounds (X1, Y1) .. (X2, Y2), right and bottom edges
  // excluded, filled with the brush and outlined with the pen.
  void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  void RoundRect(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3);
  void Ellipse(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  // Counter-clockwise from the radial through (X3, Y3) to the one through
  // (X4, Y4).
  void Arc(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3, int32_t X4, int32_t Y4);
  void Pie(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3, int32_t X4, int32_t Y4);

  // Text with its top-left corner at (X, Y) in the font colour, on the
  // brush colour unless the brush is bsClear.
  void TextOut(int32_t X, int32_t Y, const std::string& Text);
  // The same clipped to Rect.
  void TextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text);
  TSize TextExtent(const std::string& Text);
  int32_t TextWidth(const std::string& Text) { return TextExtent(Text).cx; }
  int32_t TextHeight(const std::string& Text) { return TextExtent(Text).cy; }

private:
  // Selects objects made from the pen, brush and font into the context,
  // freeing the ones they replace.
  void RequirePen() const;
  void RequireBrush() const;
  void RequireFont() const;
  void ReleaseObjects() const;

  gdi::HDC fHandle;
  mutable gdi::HPEN fPenObject = nullptr;
  mutable gdi::HBRUSH fBrushObject = nullptr;
  mutable gdi::HFONT fFontObject = nullptr;
  uint32_t fCopyMode = gdi::SRCCOPY;
  TBrush fBrush;
  TPen fPen;
  TFont fFont;
  TPoint fPenPos;
  int32_t fTextFlags = 0;
};

class TGraphic : public TPersistent {
public:
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual void SetWidth(int32_t Value) = 0;
  virtual void SetHeight(int32_t Value) = 0;
  virtual bool Empty() const { return Width() == 0 || Height() == 0; }
  bool Modified() const { return fModified; }
  void SetModified(bool Value) { fModified = Value; }

protected:
  friend class TCanvas;
  // Draws the graphic stretched over Rect (not empty) of the canvas.
  virtual void Draw(TCanvas& ACanvas, const TRect& Rect) = 0;

private:
  bool fModified = false;
};

// Pixels in one bottom-up DIB section: ScanLine(0) is the top row and the
// last row in memory. A new bitmap is 0 x 0 and pfDevice (stored as the
// screen's bit count). Changing the size keeps the top-left pixels and
// leaves new ones black; changing the pixel format converts the pixels,
// to the nearest colour of the default colour table for the palette
// formats. pf15bit is 5-5-5 and pf16bit 5-6-5 in 16-bit words.
class TBitmap : public TGraphic {
public:
  TBitmap();
  ~TBitmap() override;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int32_t Width() const override { return fWidth; }
  int32_t Height() const override { return fHeight; }
  // Values below 0 count as 0. Raise EOutOfMemory when the pixels cannot be
  // had (the bitmap is then unchanged).
  void SetWidth(int32_t Value) override;
  void SetHeight(int32_t Value) override;
  void SetSize(int32_t AWidth, int32_t AHeight);

  TPixelFormat PixelFormat() const { return fPixelFormat; }
  // pfCustom cannot be chosen: EInvalidGraphic.
  void SetPixelFormat(TPixelFormat Value);
  // 1 bit a pixel with black at index 0 and white at index 1.
  bool Monochrome() const;
  // True makes the bitmap monochrome, each pixel black or white by the
  // nearer colour; False turns a monochrome bitmap into the screen's format
  // (pfDevice) and leaves any other alone.
  void SetMonochrome(bool Value);

  // Row Row counted from the top; EInvalidGraphic "Scan line index out of
  // range" outside 0 .. Height - 1.
  void* ScanLine(int32_t Row) const;
  // Bytes per stored row (32-bit aligned), 0 when empty.
  int64_t RowLength() const { return fRowLen; }

  TCanvas* Canvas() const { return fCanvas.get(); }
  // The DIB section; nullptr while the bitmap is empty.
  gdi::HBITMAP Handle() const { return fDib; }
  // The logical palette of the palette formats (1, 4 and 8 bits); nullptr
  // for the others. Its entries and the section's colour table are set
  // apart from each other, as on the system.
  gdi::HPALETTE Palette() const { return fPalette; }

  // A TBitmap source is copied whole (pixels, colour table, palette);
  // nullptr empties this one; other sources raise EConvertError.
  void Assign(const TPersistent* Source) override;

protected:
  // Nearest-pixel stretch. The four bytes of a 32-bit bitmap are copied as
  // they are (a plain block copy keeps the fourth byte); other formats
  // draw their colours with the fourth byte 0.
  void Draw(TCanvas& ACanvas, const TRect& Rect) override;

private:
  struct TLayout {
    int Bits = 0;
    bool Is565 = false;
  };
  static TLayout LayoutOf(TPixelFormat Format);
  std::vector<gdi::RGBQUAD> CurrentColorTable() const;
  void Recreate(int32_t NewWidth, int32_t NewHeight, TPixelFormat NewFormat);
  void ReplacePalette(const std::vector<gdi::RGBQUAD>& Table, bool Indexed);

  int32_t fWidth = 0;
  int32_t fHeight = 0;
  TPixelFormat fPixelFormat = pfDevice;
  TLayout fLayout;
  gdi::HDC fDC = nullptr;
  // What the context held before the first section; selected back when
  // the bitmap becomes empty, so the section can be freed.
  gdi::HBITMAP fStockBitmap = nullptr;
  std::unique_ptr<TCanvas> fCanvas;
  gdi::HBITMAP fDib = nullptr;
  uint8_t* fBits = nullptr;
  int64_t fRowLen = 0;
  // The colour table while there is no section to hold it.
  std::vector<gdi::RGBQUAD> fColorTable;
  gdi::HPALETTE fPalette = nullptr;
};

// A list of small images, each with an optional mask, as the system's image
// lists keep them for menus and views: what adding a bitmap needs.
class TImageList : public TPersistent {
public:
  // Adds copies of Image and Mask (nullptr: none; where a mask bit or
  // value is set the image is transparent). The index of the new entry, or
  // -1 for a missing or empty image or a mask of another size.
  int32_t Add(const TBitmap* Image, const TBitmap* Mask);
  int32_t Count() const { return static_cast<int32_t>(fImages.size()); }
  // The entry's copies; nullptr outside the list (and for a missing mask).
  const TBitmap* Image(int32_t Index) const;
  const TBitmap* Mask(int32_t Index) const;
  void Clear();

private:
  std::vector<std::unique_ptr<TBitmap>> fImages;
  std::vector<std::unique_ptr<TBitmap>> fMasks;
};

// The colour table a new palette bitmap of BitCount bits (1, 4 or 8)
// starts with: black and white; the 16 VGA colours; the 20 static system
// colours at 0..9 and 246..255 with black between.
std::vector<gdi::RGBQUAD> DefaultColorTable(int BitCount);

}  // namespace vcl
