#include "platform/graphics/graphics.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/graphics/canvas_surface.h"
#include "platform/graphics/screen.h"
#include "platform/rtl/exceptions.h"

namespace vcl {

namespace {

constexpr const char* SScanLine = "Scan line index out of range";
constexpr const char* SInvalidPixelFormat = "Invalid pixel format";

struct TRGBA8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

gdi::RGBQUAD Quad(uint8_t r, uint8_t g, uint8_t b) { return gdi::RGBQUAD{b, g, r, 0}; }

uint8_t Expand5(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
uint8_t Expand6(unsigned v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

TRGBA8 FromTable(const std::vector<gdi::RGBQUAD>& Table, unsigned Index) {
  if (Index >= Table.size()) return {};
  const gdi::RGBQUAD& q = Table[Index];
  return TRGBA8{q.rgbRed, q.rgbGreen, q.rgbBlue, 0};
}

TRGBA8 ReadPixel(const uint8_t* Row, int32_t X, int Bits, bool Is565, const std::vector<gdi::RGBQUAD>& Table) {
  switch (Bits) {
    case 1: return FromTable(Table, (Row[X >> 3] >> (7 - (X & 7))) & 1u);
    case 4: return FromTable(Table, (X & 1) ? (Row[X >> 1] & 0x0Fu) : (Row[X >> 1] >> 4));
    case 8: return FromTable(Table, Row[X]);
    case 16: {
      const unsigned v = Row[2 * X] | (Row[2 * X + 1] << 8);
      if (Is565) return TRGBA8{Expand5(v >> 11), Expand6((v >> 5) & 63u), Expand5(v & 31u), 0};
      return TRGBA8{Expand5((v >> 10) & 31u), Expand5((v >> 5) & 31u), Expand5(v & 31u), 0};
    }
    case 24: return TRGBA8{Row[3 * X + 2], Row[3 * X + 1], Row[3 * X], 0};
    default: return TRGBA8{Row[4 * X + 2], Row[4 * X + 1], Row[4 * X], Row[4 * X + 3]};
  }
}

// The first entry of the smallest distance, as the system matches colours.
unsigned NearestIndex(const std::vector<gdi::RGBQUAD>& Table, const TRGBA8& C) {
  unsigned best = 0;
  int bestDistance = 0x7FFFFFFF;
  for (unsigned i = 0; i < Table.size(); ++i) {
    const int dr = Table[i].rgbRed - C.r, dg = Table[i].rgbGreen - C.g, db = Table[i].rgbBlue - C.b;
    const int distance = dr * dr + dg * dg + db * db;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
      if (distance == 0) break;
    }
  }
  return best;
}

void WritePixel(uint8_t* Row, int32_t X, int Bits, bool Is565, const std::vector<gdi::RGBQUAD>& Table,
                const TRGBA8& C) {
  switch (Bits) {
    case 1: {
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (X & 7));
      if (NearestIndex(Table, C) != 0)
        Row[X >> 3] |= mask;
      else
        Row[X >> 3] &= static_cast<uint8_t>(~mask);
      break;
    }
    case 4: {
      const unsigned index = NearestIndex(Table, C);
      uint8_t& b = Row[X >> 1];
      b = (X & 1) ? static_cast<uint8_t>((b & 0xF0u) | index) : static_cast<uint8_t>((b & 0x0Fu) | (index << 4));
      break;
    }
    case 8: Row[X] = static_cast<uint8_t>(NearestIndex(Table, C)); break;
    case 16: {
      const unsigned v = Is565 ? ((C.r >> 3) << 11) | ((C.g >> 2) << 5) | (C.b >> 3)
                               : ((C.r >> 3) << 10) | ((C.g >> 3) << 5) | (C.b >> 3);
      Row[2 * X] = static_cast<uint8_t>(v);
      Row[2 * X + 1] = static_cast<uint8_t>(v >> 8);
      break;
    }
    case 24:
      Row[3 * X] = C.b;
      Row[3 * X + 1] = C.g;
      Row[3 * X + 2] = C.r;
      break;
    default:
      Row[4 * X] = C.b;
      Row[4 * X + 1] = C.g;
      Row[4 * X + 2] = C.r;
      Row[4 * X + 3] = C.a;
      break;
  }
}

}  // namespace

std::vector<gdi::RGBQUAD> DefaultColorTable(int BitCount) {
  switch (BitCount) {
    case 1: return {Quad(0, 0, 0), Quad(255, 255, 255)};
    case 4:
      return {Quad(0, 0, 0),       Quad(128, 0, 0),   Quad(0, 128, 0),   Quad(128, 128, 0),
              Quad(0, 0, 128),     Quad(128, 0, 128), Quad(0, 128, 128), Quad(192, 192, 192),
              Quad(128, 128, 128), Quad(255, 0, 0),   Quad(0, 255, 0),   Quad(255, 255, 0),
              Quad(0, 0, 255),     Quad(255, 0, 255), Quad(0, 255, 255), Quad(255, 255, 255)};
    case 8: {
      std::vector<gdi::RGBQUAD> table(256);
      const std::array<gdi::RGBQUAD, 10> low{Quad(0, 0, 0),       Quad(128, 0, 0),     Quad(0, 128, 0),
                                             Quad(128, 128, 0),   Quad(0, 0, 128),     Quad(128, 0, 128),
                                             Quad(0, 128, 128),   Quad(192, 192, 192), Quad(192, 220, 192),
                                             Quad(166, 202, 240)};
      const std::array<gdi::RGBQUAD, 10> high{Quad(255, 251, 240), Quad(160, 160, 164), Quad(128, 128, 128),
                                              Quad(255, 0, 0),     Quad(0, 255, 0),     Quad(255, 255, 0),
                                              Quad(0, 0, 255),     Quad(255, 0, 255),   Quad(0, 255, 255),
                                              Quad(255, 255, 255)};
      std::copy(low.begin(), low.end(), table.begin());
      std::copy(high.begin(), high.end(), table.begin() + 246);
      return table;
    }
    default: return {};
  }
}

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

std::vector<gdi::RGBQUAD> TBitmap::CurrentColorTable() const {
  if (fDib == nullptr) return fColorTable;
  std::vector<gdi::RGBQUAD> table(256);
  table.resize(gdi::GetDIBColorTable(fDC, 0, 256, table.data()));
  return table;
}

void TBitmap::ReplacePalette(const std::vector<gdi::RGBQUAD>& Table, bool Indexed) {
  if (fPalette != nullptr) gdi::DeleteObject(fPalette);
  fPalette = nullptr;
  if (!Indexed || Table.empty()) return;
  std::vector<gdi::PALETTEENTRY> entries;
  entries.reserve(Table.size());
  for (const gdi::RGBQUAD& q : Table) entries.push_back(gdi::PALETTEENTRY{q.rgbRed, q.rgbGreen, q.rgbBlue, 0});
  fPalette = gdi::CreatePalette(entries);
}

void TBitmap::Recreate(int32_t NewWidth, int32_t NewHeight, TPixelFormat NewFormat) {
  NewWidth = std::max(NewWidth, 0);
  NewHeight = std::max(NewHeight, 0);
  const TLayout layout = LayoutOf(NewFormat);
  const std::vector<gdi::RGBQUAD> oldTable = CurrentColorTable();
  const bool sameLayout = layout.Bits == fLayout.Bits && layout.Is565 == fLayout.Is565;
  std::vector<gdi::RGBQUAD> table = sameLayout ? oldTable : DefaultColorTable(layout.Bits);

  if (NewWidth == 0 || NewHeight == 0) {
    if (fDib != nullptr) {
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
        const uint8_t* src = fBits + (fHeight - 1 - r) * fRowLen;
        uint8_t* dst = newBits + (NewHeight - 1 - r) * newRowLen;
        if (sameLayout) {
          const int64_t used = (static_cast<int64_t>(cols) * layout.Bits + 7) / 8;
          std::memcpy(dst, src, static_cast<size_t>(std::min(used, std::min(fRowLen, newRowLen))));
        } else {
          for (int32_t x = 0; x < cols; ++x)
            WritePixel(dst, x, layout.Bits, layout.Is565, table,
                       ReadPixel(src, x, fLayout.Bits, fLayout.Is565, oldTable));
        }
      }
    }
    gdi::SelectObject(fDC, dib);
    if (fDib != nullptr) gdi::DeleteObject(fDib);
    fDib = dib;
    fBits = newBits;
    fRowLen = newRowLen;
  }
  fColorTable = table;
  if (!sameLayout) ReplacePalette(table, layout.Bits <= 8);
  fWidth = NewWidth;
  fHeight = NewHeight;
  fPixelFormat = NewFormat;
  fLayout = layout;
}

void TBitmap::SetWidth(int32_t Value) { SetSize(Value, fHeight); }
void TBitmap::SetHeight(int32_t Value) { SetSize(fWidth, Value); }

void TBitmap::SetSize(int32_t AWidth, int32_t AHeight) {
  if (std::max(AWidth, 0) == fWidth && std::max(AHeight, 0) == fHeight) return;
  Recreate(AWidth, AHeight, fPixelFormat);
}

void TBitmap::SetPixelFormat(TPixelFormat Value) {
  if (Value == pfCustom) throw EInvalidGraphic(SInvalidPixelFormat);
  if (Value == fPixelFormat) return;
  Recreate(fWidth, fHeight, Value);
}

void* TBitmap::ScanLine(int32_t Row) const {
  if (Row < 0 || Row >= fHeight || fBits == nullptr) throw EInvalidGraphic(SScanLine);
  return fBits + static_cast<int64_t>(fHeight - 1 - Row) * fRowLen;
}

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
  Recreate(0, 0, source->fPixelFormat);
  Recreate(source->fWidth, source->fHeight, source->fPixelFormat);
  const std::vector<gdi::RGBQUAD> table = source->CurrentColorTable();
  if (fDib != nullptr) {
    std::memcpy(fBits, source->fBits, static_cast<size_t>(fRowLen * fHeight));
    gdi::SetDIBColorTable(fDC, 0, static_cast<uint32_t>(table.size()), table.data());
  }
  fColorTable = table;
  if (fPalette != nullptr && source->fPalette != nullptr) {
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
  const uint8_t pixel[4] = {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), 0};
  const int bpp = surface.BytesPerPixel;
  for (int32_t y = top; y < bottom; ++y) {
    uint8_t* p = surface.Row(y) + static_cast<int64_t>(left) * bpp;
    for (int32_t x = left; x < right; ++x, p += bpp) std::memcpy(p, pixel, static_cast<size_t>(bpp));
  }
}

void TCanvas::Draw(int32_t X, int32_t Y, TGraphic* Graphic) {
  if (Graphic == nullptr) return;
  const int64_t right = static_cast<int64_t>(X) + Graphic->Width();
  const int64_t bottom = static_cast<int64_t>(Y) + Graphic->Height();
  if (right > INT32_MAX || bottom > INT32_MAX) return;
  StretchDraw(vcl::Rect(X, Y, static_cast<int32_t>(right), static_cast<int32_t>(bottom)), Graphic);
}

void TCanvas::StretchDraw(const TRect& Rect, TGraphic* Graphic) {
  if (Graphic == nullptr || Graphic->Empty() || Rect.Right <= Rect.Left || Rect.Bottom <= Rect.Top) return;
  Graphic->Draw(*this, Rect);
}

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
  const int64_t w = static_cast<int64_t>(Rect.Right) - Rect.Left;
  const int64_t h = static_cast<int64_t>(Rect.Bottom) - Rect.Top;
  const int bpp = surface.BytesPerPixel;
  for (int32_t y = top; y < bottom; ++y) {
    const auto sy = static_cast<int32_t>((y - static_cast<int64_t>(Rect.Top)) * fHeight / h);
    const auto* from = static_cast<const uint8_t*>(source->ScanLine(sy));
    uint8_t* to = surface.Row(y) + static_cast<int64_t>(left) * bpp;
    for (int32_t x = left; x < right; ++x, to += bpp) {
      const auto sx = static_cast<int32_t>((x - static_cast<int64_t>(Rect.Left)) * fWidth / w);
      std::memcpy(to, from + static_cast<int64_t>(sx) * 4, static_cast<size_t>(bpp));
    }
  }
}

}  // namespace vcl
