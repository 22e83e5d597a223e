/*
 * Keeps each bitmap as a DIB section selected into a memory context of its own, and draws on
 * canvases in two ways. FillRect and the drawing of bitmaps write straight into the target's pixel
 * memory, while lines, shapes and text go through gdi calls. Changes of a bitmap's size or format
 * all end in Recreate, which builds the new DIB, carries pixels over and swaps it in. The canvas
 * holds pen, brush and font as plain properties; the Require methods turn them into context
 * objects just before a drawing call needs them.
 */
#include "platform/graphics/graphics.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/graphics/canvas_surface.h"
#include "platform/graphics/dib_pixels.h"
#include "platform/graphics/screen.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/unicode.h"

namespace vcl {

namespace {

constexpr const char* SScanLine = "Scan line index out of range";
constexpr const char* SInvalidPixelFormat = "Invalid pixel format";

using gdi::ReadPixel;
using gdi::WritePixel;

}  // namespace

std::vector<gdi::RGBQUAD> DefaultColorTable(int BitCount) { return gdi::DefaultDibColorTable(BitCount); }

// The context's first bitmap is remembered because Recreate must select it back before it can
// delete a DIB. No DIB exists yet: until a size is set, the colour table lives in fColorTable
// alone.
TBitmap::TBitmap() {
  fDC = gdi::CreateCompatibleDC(nullptr);
  fCanvas = std::make_unique<TCanvas>(fDC);
  fStockBitmap = gdi::GetCurrentBitmap(fDC);
  fLayout = LayoutOf(fPixelFormat);
  fColorTable = DefaultColorTable(fLayout.Bits);
  ReplacePalette(fColorTable, fLayout.Bits <= 8);
}

TBitmap::~TBitmap() {
  gdi::DeleteDC(fDC);
  if (fDib != nullptr) gdi::DeleteObject(fDib);
  if (fPalette != nullptr) gdi::DeleteObject(fPalette);
}

// Formats are told apart by bits per pixel and, at 16 bits, by whether green has six bits. pf15bit
// and pf16bit thus share a pixel size but count as different layouts, and pixels are converted
// between them. Formats without a case of their own follow the screen's depth, with 32 bits for
// any depth not listed.
TBitmap::TLayout TBitmap::LayoutOf(TPixelFormat Format) {
  switch (Format) {
    case pf1bit: return {1, false};
    case pf4bit: return {4, false};
    case pf8bit: return {8, false};
    case pf15bit: return {16, false};
    case pf16bit: return {16, true};
    case pf24bit: return {24, false};
    case pf32bit: return {32, false};
    default: {
      // As the screen has it.
      const int bits = ScreenInfo().BitsPerPixel;
      if (bits == 1 || bits == 4 || bits == 8 || bits == 24) return {bits, false};
      if (bits == 15 || bits == 16) return {16, true};
      return {32, false};
    }
  }
}

// While a DIB exists its own table counts, since it can be changed through the context without
// fColorTable hearing of it. The call returns how many entries it filled, and the table is cut to
// that number.
std::vector<gdi::RGBQUAD> TBitmap::CurrentColorTable() const {
  if (fDib == nullptr) return fColorTable;
  std::vector<gdi::RGBQUAD> table(256);
  table.resize(gdi::GetDIBColorTable(fDC, 0, 256, table.data()));
  return table;
}

// Drops the old palette first, so calling it with Indexed false or an empty table simply leaves
// the bitmap without one. The fields are copied by name because a colour table entry and a palette
// entry order red, green and blue differently.
void TBitmap::ReplacePalette(const std::vector<gdi::RGBQUAD>& Table, bool Indexed) {
  if (fPalette != nullptr) gdi::DeleteObject(fPalette);
  fPalette = nullptr;
  if (!Indexed || Table.empty()) return;
  std::vector<gdi::PALETTEENTRY> entries;
  entries.reserve(Table.size());
  for (const gdi::RGBQUAD& q : Table) entries.push_back(gdi::PALETTEENTRY{q.rgbRed, q.rgbGreen, q.rgbBlue, 0});
  fPalette = gdi::CreatePalette(entries);
}

// Gives the bitmap a new size and format, keeping the top-left part of the picture. The members
// change only after the new DIB has been made, so a failed allocation throws with the old picture
// intact. Negative sizes count as 0.
void TBitmap::Recreate(int32_t NewWidth, int32_t NewHeight, TPixelFormat NewFormat) {
  NewWidth = std::max(NewWidth, 0);
  NewHeight = std::max(NewHeight, 0);
  const TLayout layout = LayoutOf(NewFormat);
  const std::vector<gdi::RGBQUAD> oldTable = CurrentColorTable();
  const bool sameLayout = layout.Bits == fLayout.Bits && layout.Is565 == fLayout.Is565;
  // An unchanged layout keeps its colours; a changed one starts from the default table, to which
  // the pixels are matched below.
  std::vector<gdi::RGBQUAD> table = sameLayout ? oldTable : DefaultColorTable(layout.Bits);

  if (NewWidth == 0 || NewHeight == 0) {
    if (fDib != nullptr) {
      // The stock bitmap goes in first, because a bitmap cannot be deleted properly while a
      // context holds it. The colour table outlives the DIB: it is stored in fColorTable below and
      // serves again when a size is set.
      gdi::SelectObject(fDC, fStockBitmap);
      gdi::DeleteObject(fDib);
    }
    fDib = nullptr;
    fBits = nullptr;
    fRowLen = 0;
  } else {
    gdi::BITMAPINFOHEADER header;
    header.biWidth = NewWidth;
    header.biHeight = NewHeight;
    header.biBitCount = static_cast<uint16_t>(layout.Bits);
    std::vector<gdi::RGBQUAD> colors = table;
    // With BI_BITFIELDS the three channel masks stand where the colour table would. They are
    // copied over three 4-byte table entries, giving red the top 5 bits, green the middle 6 and
    // blue the low 5.
    if (layout.Is565) {
      header.biCompression = gdi::BI_BITFIELDS;
      const uint32_t masks[3] = {0xF800, 0x07E0, 0x001F};
      colors.resize(3);
      std::memcpy(colors.data(), masks, sizeof masks);
    }
    header.biClrUsed = layout.Bits <= 8 ? static_cast<uint32_t>(table.size()) : 0;
    void* bits = nullptr;
    gdi::HBITMAP dib = gdi::CreateDIBSection(fDC, header, colors, gdi::DIB_RGB_COLORS, &bits);
    if (dib == nullptr) throw EOutOfMemory(rtlconsts::SOutOfMemory);
    gdi::DIBSECTIONINFO info;
    gdi::GetDIBSectionInfo(dib, info);
    auto* newBits = static_cast<uint8_t*>(bits);
    const int64_t newRowLen = info.RowLength;

    // The top-left part both have in common; bottom-up rows on both sides.
    const int32_t rows = std::min(fHeight, NewHeight);
    const int32_t cols = std::min(fWidth, NewWidth);
    if (fDib != nullptr && cols > 0) {
      for (int32_t r = 0; r < rows; ++r) {
        // Rows are counted from the top but stored from the bottom. Growing from height 4 to 6,
        // top row 0 moves from stored row 3 to stored row 5, so the picture stays at the top.
        const uint8_t* src = fBits + (fHeight - 1 - r) * fRowLen;
        uint8_t* dst = newBits + (NewHeight - 1 - r) * newRowLen;
        if (sameLayout) {
          // Whole bytes covering the shared columns: 10 columns at 1 bit give (10 + 7) / 8 = 2
          // bytes. Pixels past the shared part in the last byte come along too.
          const int64_t used = (static_cast<int64_t>(cols) * layout.Bits + 7) / 8;
          std::memcpy(dst, src, static_cast<size_t>(std::min(used, std::min(fRowLen, newRowLen))));
        } else {
          for (int32_t x = 0; x < cols; ++x)
            WritePixel(dst, x, layout.Bits, layout.Is565, table,
                       ReadPixel(src, x, fLayout.Bits, fLayout.Is565, oldTable));
        }
      }
    }
    // The new DIB is selected before the old one is deleted, so the context has let go of the old
    // one by then.
    gdi::SelectObject(fDC, dib);
    if (fDib != nullptr) gdi::DeleteObject(fDib);
    fDib = dib;
    fBits = newBits;
    fRowLen = newRowLen;
  }
  fColorTable = table;
  // With the same layout the palette stays as it is, which matters when Assign has given it
  // entries that differ from the colour table.
  if (!sameLayout) ReplacePalette(table, layout.Bits <= 8);
  fWidth = NewWidth;
  fHeight = NewHeight;
  fPixelFormat = NewFormat;
  fLayout = layout;
}

void TBitmap::SetWidth(int32_t Value) { SetSize(Value, fHeight); }
void TBitmap::SetHeight(int32_t Value) { SetSize(fWidth, Value); }

// Negative values are compared as 0, the way Recreate stores them, so asking again for an empty
// size does no work.
void TBitmap::SetSize(int32_t AWidth, int32_t AHeight) {
  if (std::max(AWidth, 0) == fWidth && std::max(AHeight, 0) == fHeight) return;
  Recreate(AWidth, AHeight, fPixelFormat);
}

// Compares the format's name, not its layout. Going from pfDevice to pf32bit on a 32-bit screen
// still rebuilds the DIB, with rows copied byte for byte.
void TBitmap::SetPixelFormat(TPixelFormat Value) {
  if (Value == pfCustom) throw EInvalidGraphic(SInvalidPixelFormat);
  if (Value == fPixelFormat) return;
  Recreate(fWidth, fHeight, Value);
}

// One bit per pixel is not enough: entry 0 must be black and entry 1 white. A table with the two
// swapped gives false.
bool TBitmap::Monochrome() const {
  if (fLayout.Bits != 1) return false;
  const std::vector<gdi::RGBQUAD> table = CurrentColorTable();
  return table.size() >= 2 && table[0] == gdi::RGBQUAD{0, 0, 0, 0} && table[1] == gdi::RGBQUAD{255, 255, 255, 0};
}

void TBitmap::SetMonochrome(bool Value) {
  if (Value == Monochrome()) return;
  if (!Value) {
    SetPixelFormat(pfDevice);
    return;
  }
  // A 1-bit bitmap with other colours goes through 24 bits, so that each
  // pixel is matched to black or white by its colour, not by its index.
  if (fLayout.Bits == 1) Recreate(fWidth, fHeight, pf24bit);
  Recreate(fWidth, fHeight, pf1bit);
}

// Row 0 is the top line, which lies last in memory: with a height of 10 it starts 9 row lengths
// after fBits. The pointer is good until the next Recreate, which may free the memory under it.
void* TBitmap::ScanLine(int32_t Row) const {
  if (Row < 0 || Row >= fHeight || fBits == nullptr) throw EInvalidGraphic(SScanLine);
  return fBits + static_cast<int64_t>(fHeight - 1 - Row) * fRowLen;
}

// A null source empties the bitmap, and a source that is not a bitmap is left to the base class.
// Otherwise pixels, colour table and palette are all copied, so the two bitmaps share no memory or
// handles afterwards.
void TBitmap::Assign(const TPersistent* Source) {
  if (Source == nullptr) {
    SetSize(0, 0);
    return;
  }
  const auto* source = dynamic_cast<const TBitmap*>(Source);
  if (source == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  if (source == this) return;
  // A fresh copy: format first (the default table), then the size, then
  // the source's pixels and tables over it.
  Recreate(0, 0, fPixelFormat);
  // Emptied already by the call before, the bitmap has no pixels to convert when its format
  // changes here.
  Recreate(0, 0, source->fPixelFormat);
  Recreate(source->fWidth, source->fHeight, source->fPixelFormat);
  const std::vector<gdi::RGBQUAD> table = source->CurrentColorTable();
  if (fDib != nullptr) {
    // One block copy for all rows. It depends on both DIBs having the same height and row length,
    // which is why size and format were matched first.
    std::memcpy(fBits, source->fBits, static_cast<size_t>(fRowLen * fHeight));
    gdi::SetDIBColorTable(fDC, 0, static_cast<uint32_t>(table.size()), table.data());
  }
  // Also set when the source has no DIB, so the colours of an empty bitmap are carried over.
  fColorTable = table;
  if (fPalette != nullptr && source->fPalette != nullptr) {
    // The first call, with no buffer, asks for the number of entries; the second fetches them. The
    // palette is copied by itself because it need not match the colour table.
    std::vector<gdi::PALETTEENTRY> entries(gdi::GetPaletteEntries(source->fPalette, 0, 0, nullptr));
    gdi::GetPaletteEntries(source->fPalette, 0, static_cast<uint32_t>(entries.size()), entries.data());
    ReplacePalette({}, false);
    fPalette = gdi::CreatePalette(entries);
  }
  SetModified(true);
}

// ---- Drawing on a canvas

bool CanvasSurface(gdi::HDC DC, TCanvasSurface& Surface) {
  gdi::DIBSECTIONINFO info;
  if (!gdi::GetDIBSectionInfo(gdi::GetCurrentBitmap(DC), info) || info.Bits == nullptr) return false;
  if (info.BitCount != 24 && info.BitCount != 32) return false;
  Surface.Bits = static_cast<uint8_t*>(info.Bits);
  Surface.Width = info.Width;
  Surface.BottomUp = info.Height > 0;
  Surface.Height = info.Height > 0 ? info.Height : -info.Height;
  Surface.BytesPerPixel = info.BitCount / 8;
  Surface.RowLength = info.RowLength;
  return true;
}

// Cuts Rect to the surface, right and bottom edges excluded. On a surface 100 wide, a rectangle
// from -5 to 120 becomes 0 to 100. The result is false when nothing is left, which is also the
// answer for an empty or inverted Rect.
bool ClipToSurface(const TRect& Rect, const TCanvasSurface& Surface, int32_t& Left, int32_t& Top, int32_t& Right,
                   int32_t& Bottom) {
  Left = static_cast<int32_t>(std::clamp<int64_t>(Rect.Left, 0, Surface.Width));
  Top = static_cast<int32_t>(std::clamp<int64_t>(Rect.Top, 0, Surface.Height));
  Right = static_cast<int32_t>(std::clamp<int64_t>(Rect.Right, 0, Surface.Width));
  Bottom = static_cast<int32_t>(std::clamp<int64_t>(Rect.Bottom, 0, Surface.Height));
  return Left < Right && Top < Bottom;
}

void TCanvas::FillRect(const TRect& Rect) {
  TCanvasSurface surface;
  if (!CanvasSurface(fHandle, surface)) return;
  int32_t left, top, right, bottom;
  if (!ClipToSurface(Rect, surface, left, top, right, bottom)) return;
  const TColor c = ColorToRGB(fBrush.Color());
  // A TColor holds blue in its third byte and red in its lowest, while pixel memory starts with
  // blue, hence the reversed order. On 24-bit surfaces the copy stops before the fourth byte.
  const uint8_t pixel[4] = {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), 0};
  const int bpp = surface.BytesPerPixel;
  for (int32_t y = top; y < bottom; ++y) {
    uint8_t* p = surface.Row(y) + static_cast<int64_t>(left) * bpp;
    for (int32_t x = left; x < right; ++x, p += bpp) std::memcpy(p, pixel, static_cast<size_t>(bpp));
  }
}

void TCanvas::Draw(int32_t X, int32_t Y, TGraphic* Graphic) {
  if (Graphic == nullptr) return;
  // Added in 64 bits, so a position near the end of the 32-bit range cannot wrap round. A graphic
  // whose edge would pass that range is not drawn.
  const int64_t right = static_cast<int64_t>(X) + Graphic->Width();
  const int64_t bottom = static_cast<int64_t>(Y) + Graphic->Height();
  if (right > INT32_MAX || bottom > INT32_MAX) return;
  StretchDraw(vcl::Rect(X, Y, static_cast<int32_t>(right), static_cast<int32_t>(bottom)), Graphic);
}

// Empty graphics and empty or inverted rectangles stop here; the rest is up to the graphic's own
// Draw.
void TCanvas::StretchDraw(const TRect& Rect, TGraphic* Graphic) {
  if (Graphic == nullptr || Graphic->Empty() || Rect.Right <= Rect.Left || Rect.Bottom <= Rect.Top) return;
  Graphic->Draw(*this, Rect);
}

// Stretches by picking the nearest source pixel at or before each target position, without
// blending. Clipping limits the loops only: source positions are still measured from Rect's own
// corner, so a partly hidden picture is neither shifted nor rescaled.
void TBitmap::Draw(TCanvas& ACanvas, const TRect& Rect) {
  if (fDib == nullptr) return;
  // Other formats are drawn from a 32-bit copy, whose fourth bytes are 0.
  const TBitmap* source = this;
  TBitmap copy;
  if (fPixelFormat != pf32bit) {
    copy.Assign(this);
    copy.SetPixelFormat(pf32bit);
    source = &copy;
  }
  TCanvasSurface surface;
  if (!CanvasSurface(ACanvas.Handle(), surface)) return;
  int32_t left, top, right, bottom;
  if (!ClipToSurface(Rect, surface, left, top, right, bottom)) return;
  // Both are above 0 here, since an empty or inverted Rect has already failed the clipping; the
  // divisions below rely on that.
  const int64_t w = static_cast<int64_t>(Rect.Right) - Rect.Left;
  const int64_t h = static_cast<int64_t>(Rect.Bottom) - Rect.Top;
  const int bpp = surface.BytesPerPixel;
  for (int32_t y = top; y < bottom; ++y) {
    const auto sy = static_cast<int32_t>((y - static_cast<int64_t>(Rect.Top)) * fHeight / h);
    const auto* from = static_cast<const uint8_t*>(source->ScanLine(sy));
    uint8_t* to = surface.Row(y) + static_cast<int64_t>(left) * bpp;
    for (int32_t x = left; x < right; ++x, to += bpp) {
      // A source 100 wide drawn 200 wide takes column 150 * 100 / 200 = 75 for the target column
      // 150 from the left. The product is formed in 64 bits, so large sizes do not overflow.
      const auto sx = static_cast<int32_t>((x - static_cast<int64_t>(Rect.Left)) * fWidth / w);
      std::memcpy(to, from + static_cast<int64_t>(sx) * 4, static_cast<size_t>(bpp));
    }
  }
}

// Stores copies, so the caller keeps its own bitmaps and may change them afterwards. The result is
// the new image's index, or -1 for a missing or empty image or a mask of another size.
int32_t TImageList::Add(const TBitmap* Image, const TBitmap* Mask) {
  if (Image == nullptr || Image->Empty()) return -1;
  if (Mask != nullptr && (Mask->Width() != Image->Width() || Mask->Height() != Image->Height())) return -1;
  auto image = std::make_unique<TBitmap>();
  image->Assign(Image);
  std::unique_ptr<TBitmap> mask;
  if (Mask != nullptr) {
    mask = std::make_unique<TBitmap>();
    mask->Assign(Mask);
  }
  fImages.push_back(std::move(image));
  // Pushed even when null, so that an image and its mask share one index.
  fMasks.push_back(std::move(mask));
  return Count() - 1;
}

const TBitmap* TImageList::Image(int32_t Index) const {
  return Index >= 0 && Index < Count() ? fImages[static_cast<size_t>(Index)].get() : nullptr;
}

// Null either for an index out of range or for an image added without a mask. The list still owns
// the bitmap, and Clear destroys it.
const TBitmap* TImageList::Mask(int32_t Index) const {
  return Index >= 0 && Index < Count() ? fMasks[static_cast<size_t>(Index)].get() : nullptr;
}

void TImageList::Clear() {
  fImages.clear();
  fMasks.clear();
}

}  // namespace vcl

namespace vcl {

// ---- Fonts

int32_t TFont::Size() const { return -MulDiv(fHeight, 72, fPixelsPerInch); }

// The reverse of Size: 12 points at 96 pixels per inch are stored as -(12 * 96 / 72) = -16.
void TFont::SetSize(int32_t Value) { fHeight = -MulDiv(Value, fPixelsPerInch, 72); }

gdi::LOGFONTW TFont::LogFont() const {
  gdi::LOGFONTW f;
  f.lfHeight = fHeight;
  // Both angles are in tenths of a degree, so 900 stands the text upright, reading from bottom to
  // top.
  f.lfEscapement = fOrientation;
  f.lfOrientation = fOrientation;
  f.lfWeight = fStyle.Contains(fsBold) ? gdi::FW_BOLD : gdi::FW_NORMAL;
  f.lfItalic = fStyle.Contains(fsItalic) ? 1 : 0;
  f.lfUnderline = fStyle.Contains(fsUnderline) ? 1 : 0;
  f.lfStrikeOut = fStyle.Contains(fsStrikeOut) ? 1 : 0;
  const std::u16string face = Utf8ToUtf16(fName);
  // Room is kept for the closing zero: at most 31 UTF-16 units of the name are used, and a longer
  // name is cut.
  const size_t n = std::min<size_t>(face.size(), 31);
  std::copy_n(face.begin(), n, f.lfFaceName);
  f.lfFaceName[n] = 0;
  return f;
}

// Selects the font before giving the context away, so outside callers measure and draw with it.
// Pen and brush are not brought up to date here.
gdi::HDC TCanvas::Handle() const {
  RequireFont();
  return fHandle;
}

}  // namespace vcl

namespace vcl {

// ---- Lines, shapes and text through the context's own drawing

namespace {

// psAlternate has no case because RequirePen makes that pen by another call before coming here.
uint32_t PenStyle(TPenStyle Style) {
  switch (Style) {
    case psDash: return gdi::PS_DASH;
    case psDot: return gdi::PS_DOT;
    case psDashDot: return gdi::PS_DASHDOT;
    case psDashDotDot: return gdi::PS_DASHDOTDOT;
    case psClear: return gdi::PS_NULL;
    case psInsideFrame: return gdi::PS_INSIDEFRAME;
    default: return gdi::PS_SOLID;
  }
}

// The binary raster operation of each pen mode, in the modes' order.
constexpr int kPenModes[16] = {1, 16, 11, 6, 13, 4, 14, 5, 12, 3, 15, 2, 9, 8, 7, 10};

// A packed top-down 32-bit DIB of a bitmap's pixels, for a pattern brush.
std::vector<uint8_t> PackedDib(const TBitmap& Bitmap) {
  // Working on a 32-bit copy leaves the brush's bitmap untouched and makes each row exactly width
  // * 4 bytes, with no padding to allow for.
  TBitmap copy;
  copy.Assign(&Bitmap);
  copy.SetPixelFormat(pf32bit);
  gdi::BITMAPINFOHEADER h;
  h.biWidth = copy.Width();
  // The negative height declares the rows top-down, matching the loop that writes them from
  // ScanLine(0) onwards.
  h.biHeight = -copy.Height();
  h.biBitCount = 32;
  std::vector<uint8_t> out(sizeof h + static_cast<size_t>(copy.Width()) * copy.Height() * 4);
  std::memcpy(out.data(), &h, sizeof h);
  for (int32_t y = 0; y < copy.Height(); ++y)
    std::memcpy(out.data() + sizeof h + static_cast<size_t>(y) * copy.Width() * 4, copy.ScanLine(y),
                static_cast<size_t>(copy.Width()) * 4);
  return out;
}

std::vector<gdi::POINT> Points(std::span<const TPoint> Points) {
  std::vector<gdi::POINT> out;
  out.reserve(Points.size());
  for (const TPoint& p : Points) out.push_back(gdi::POINT{p.X, p.Y});
  return out;
}

}  // namespace

TCanvas::~TCanvas() { ReleaseObjects(); }

// The pointers are cleared at the end, so a second call deletes nothing twice and the next Require
// call starts afresh.
void TCanvas::ReleaseObjects() const {
  // Stock objects back in, so that ours can be freed.
  gdi::SelectAnyObject(fHandle, gdi::GetStockObject(gdi::BLACK_PEN));
  gdi::SelectAnyObject(fHandle, gdi::GetStockObject(gdi::WHITE_BRUSH));
  gdi::SelectAnyObject(fHandle, gdi::GetStockObject(gdi::SYSTEM_FONT));
  if (fPenObject != nullptr) gdi::DeleteObject(fPenObject);
  if (fBrushObject != nullptr) gdi::DeleteObject(fBrushObject);
  if (fFontObject != nullptr) gdi::DeleteObject(fFontObject);
  fPenObject = nullptr;
  fBrushObject = nullptr;
  fFontObject = nullptr;
}

// Makes a new pen for each drawing call, so changes to the pen's properties need no tracking. If
// none can be made, the context keeps the previous pen and raster operation. The old pen is
// deleted only after the new one has taken its place.
void TCanvas::RequirePen() const {
  const TColor color = ColorToRGB(fPen.Color());
  gdi::HPEN pen = fPen.Style() == psAlternate
                      ? gdi::ExtCreatePen(gdi::PS_ALTERNATE, 1, gdi::BS_SOLID, color, {})
                      : gdi::CreatePen(PenStyle(fPen.Style()), std::max(fPen.Width(), 0), color);
  if (pen == nullptr) return;
  gdi::SelectObject(fHandle, pen);
  if (fPenObject != nullptr) gdi::DeleteObject(fPenObject);
  fPenObject = pen;
  // The mask keeps the index within the table's 16 entries; mode 4, for instance, selects
  // operation 13.
  gdi::SetROP2(fHandle, kPenModes[fPen.Mode() & 15]);
}

// A non-empty bitmap wins over the style, and the style decides between solid, hatched and none.
// This also sets the background colour and mode, which is why the text methods call it although
// they paint no shape.
void TCanvas::RequireBrush() const {
  const TColor color = ColorToRGB(fBrush.Color());
  gdi::HBRUSH brush = nullptr;
  if (fBrush.Bitmap() != nullptr && !fBrush.Bitmap()->Empty()) {
    const std::vector<uint8_t> dib = PackedDib(*fBrush.Bitmap());
    brush = gdi::CreateDIBPatternBrushPt(dib.data(), dib.size(), gdi::DIB_RGB_COLORS);
  } else if (fBrush.Style() == bsSolid) {
    brush = gdi::CreateSolidBrush(color);
  } else if (fBrush.Style() != bsClear) {
    // Hatch numbers count from bsHorizontal, so that style gives 0 and the following ones count up
    // from there.
    brush = gdi::CreateHatchBrush(static_cast<int>(fBrush.Style()) - static_cast<int>(bsHorizontal), color);
  }
  if (brush != nullptr) {
    gdi::SelectObject(fHandle, brush);
  } else {
    // Reached for bsClear and also when a brush could not be made: shapes then get an outline but
    // no filling.
    gdi::SelectAnyObject(fHandle, gdi::GetStockObject(gdi::NULL_BRUSH));
  }
  if (fBrushObject != nullptr) gdi::DeleteObject(fBrushObject);
  fBrushObject = brush;
  // As the run-time does: a solid brush is also the text background, any
  // other style leaves the background alone.
  if (fBrush.Style() == bsSolid) {
    gdi::SetBkColor(fHandle, color);
    gdi::SetBkMode(fHandle, gdi::OPAQUE);
  } else {
    // The complement of the brush colour within its 24 bits: 0x0000FF becomes 0xFFFF00. The
    // transparent mode keeps it from being painted behind text.
    gdi::SetBkColor(fHandle, ~color & 0xFFFFFF);
    gdi::SetBkMode(fHandle, gdi::TRANSPARENT);
  }
}

void TCanvas::RequireFont() const {
  // Handle() runs this on every call: nothing to do while the context
  // already holds our font as it stands.
  const gdi::LOGFONTW wanted = fFont.LogFont();
  gdi::LOGFONTW current;
  if (fFontObject != nullptr && gdi::GetCurrentLogFont(fHandle, current) &&
      std::memcmp(&current, &wanted, sizeof wanted) == 0) {
    // The text colour is not part of a LOGFONTW, so a change of colour alone goes unseen by the
    // comparison and is set each time.
    gdi::SetTextColor(fHandle, ColorToRGB(fFont.Color()));
    return;
  }
  gdi::HFONT font = gdi::CreateFontIndirectW(wanted);
  // Without a new font the one selected before stays in use, and its object stays owned by the
  // canvas.
  if (font == nullptr) return;
  gdi::SelectObject(fHandle, font);
  if (fFontObject != nullptr) gdi::DeleteObject(fFontObject);
  fFontObject = font;
  gdi::SetTextColor(fHandle, ColorToRGB(fFont.Color()));
}

void TCanvas::MoveTo(int32_t X, int32_t Y) {
  fPenPos = TPoint{X, Y};
  gdi::MoveToEx(fHandle, X, Y, nullptr);
}

// Starts from fPenPos, not from wherever the context's position is, since drawing through the
// handle may have moved that one.
void TCanvas::LineTo(int32_t X, int32_t Y) {
  RequirePen();
  gdi::MoveToEx(fHandle, fPenPos.X, fPenPos.Y, nullptr);
  gdi::LineTo(fHandle, X, Y);
  fPenPos = TPoint{X, Y};
}

void TCanvas::Polyline(std::span<const TPoint> Pts) {
  // A line needs two points, and the upper limit keeps the count within the int that gdi takes.
  if (Pts.size() < 2 || Pts.size() > INT32_MAX) return;
  RequirePen();
  const std::vector<gdi::POINT> p = Points(Pts);
  gdi::Polyline(fHandle, p.data(), static_cast<int>(p.size()));
}

void TCanvas::Polygon(std::span<const TPoint> Pts) {
  if (Pts.size() < 2 || Pts.size() > INT32_MAX) return;
  RequirePen();
  RequireBrush();
  const std::vector<gdi::POINT> p = Points(Pts);
  gdi::Polygon(fHandle, p.data(), static_cast<int>(p.size()));
}

void TCanvas::Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  RequirePen();
  RequireBrush();
  gdi::Rectangle(fHandle, X1, Y1, X2, Y2);
}

void TCanvas::RoundRect(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3) {
  RequirePen();
  RequireBrush();
  gdi::RoundRect(fHandle, X1, Y1, X2, Y2, X3, Y3);
}

void TCanvas::Ellipse(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  RequirePen();
  RequireBrush();
  gdi::Ellipse(fHandle, X1, Y1, X2, Y2);
}

// Needs no brush, since an arc is an open line with nothing to fill; Pie closes the shape and so
// asks for both.
void TCanvas::Arc(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3, int32_t X4, int32_t Y4) {
  RequirePen();
  gdi::Arc(fHandle, X1, Y1, X2, Y2, X3, Y3, X4, Y4);
}

void TCanvas::Pie(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3, int32_t X4, int32_t Y4) {
  RequirePen();
  RequireBrush();
  gdi::Pie(fHandle, X1, Y1, X2, Y2, X3, Y3, X4, Y4);
}

// Draws with the brush as background, then moves the pen position to the text's right end. Text 40
// wide written at X = 10 leaves it at 50, so a following LineTo starts there.
void TCanvas::TextOut(int32_t X, int32_t Y, const std::string& Text) {
  RequireFont();
  RequireBrush();
  gdi::ExtTextOutW(fHandle, X, Y, static_cast<uint32_t>(fTextFlags), nullptr, Text, nullptr);
  fPenPos = TPoint{X + TextWidth(Text), Y};
  gdi::MoveToEx(fHandle, fPenPos.X, fPenPos.Y, nullptr);
}

void TCanvas::TextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text) {
  RequireFont();
  RequireBrush();
  uint32_t options = gdi::ETO_CLIPPED | static_cast<uint32_t>(fTextFlags);
  // The whole rectangle is filled with the background colour before the text, unless the brush is
  // clear. Unlike TextOut, this method leaves the pen position alone.
  if (fBrush.Style() != bsClear) options |= gdi::ETO_OPAQUE;
  const gdi::RECT r{Rect.Left, Rect.Top, Rect.Right, Rect.Bottom};
  gdi::ExtTextOutW(fHandle, X, Y, options, &r, Text, nullptr);
}

// The font is selected first, so the measure fits the canvas's present font even if nothing has
// been drawn with it. A failed measurement gives a default TSize.
TSize TCanvas::TextExtent(const std::string& Text) {
  RequireFont();
  gdi::SIZE size;
  if (!gdi::GetTextExtentPoint32W(fHandle, Text, &size)) return TSize{};
  return TSize{size.cx, size.cy};
}

}  // namespace vcl
