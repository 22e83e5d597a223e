// Pixel formats of the imaging component, the checks every CopyPixels
// shares, and the palette object.
#include <algorithm>
#include <cstring>

#include "platform/wic/wic_component.h"

namespace wic {

namespace {

struct TFormatRow {
  TPixelLayout Layout;
  // A pointer, not a copy: the address of a global in another file is valid even before that
  // global has its value.
  const WICPixelFormatGUID* Format;
};

// One table serves both directions, LayoutToFormat and FormatToLayout. Each layout and each format
// stands in it once, so the first match is the only one.
const TFormatRow* FormatTable(size_t& Count) {
  static const TFormatRow rows[] = {
      {TPixelLayout::BlackWhite, &GUID_WICPixelFormatBlackWhite},
      {TPixelLayout::Indexed1, &GUID_WICPixelFormat1bppIndexed},
      {TPixelLayout::Indexed8, &GUID_WICPixelFormat8bppIndexed},
      {TPixelLayout::Gray8, &GUID_WICPixelFormat8bppGray},
      {TPixelLayout::Gray16, &GUID_WICPixelFormat16bppGray},
      {TPixelLayout::BGR24, &GUID_WICPixelFormat24bppBGR},
      {TPixelLayout::BGR32, &GUID_WICPixelFormat32bppBGR},
      {TPixelLayout::BGRA32, &GUID_WICPixelFormat32bppBGRA},
      {TPixelLayout::PBGRA32, &GUID_WICPixelFormat32bppPBGRA},
      {TPixelLayout::RGBA32, &GUID_WICPixelFormat32bppRGBA},
      {TPixelLayout::RGB48, &GUID_WICPixelFormat48bppRGB},
      {TPixelLayout::RGBA64, &GUID_WICPixelFormat64bppRGBA},
      {TPixelLayout::CMYK32, &GUID_WICPixelFormat32bppCMYK},
  };
  Count = sizeof rows / sizeof rows[0];
  return rows;
}

// Colours are kept as 32-bit values with alpha in the top byte, as HasAlpha reads them. A new
// palette is empty.
class TPalette final : public TComObject<IWICPalette> {
 public:
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICPalette, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT InitializeCustom(const uint32_t* Colors, uint32_t Count) override {
    // A null Colors is accepted with a Count of 0 and empties the palette. A refused call keeps
    // the earlier colours.
    if (Count > 256 || (Colors == nullptr && Count > 0)) return E_INVALIDARG;
    fColors.assign(Colors, Colors + Count);
    return S_OK;
  }
  HRESULT GetColorCount(uint32_t* Count) override {
    if (Count == nullptr) return E_POINTER;
    *Count = static_cast<uint32_t>(fColors.size());
    return S_OK;
  }
  HRESULT GetColors(uint32_t Count, uint32_t* Colors, uint32_t* Actual) override {
    if (Actual == nullptr || (Colors == nullptr && Count > 0)) return E_POINTER;
    // Copies no more than both sides hold: asking a palette of 16 for 256 colours gives 16 and
    // S_OK, with Actual telling the number.
    const uint32_t n = std::min<uint32_t>(Count, static_cast<uint32_t>(fColors.size()));
    if (n > 0) std::memcpy(Colors, fColors.data(), n * sizeof(uint32_t));
    *Actual = n;
    return S_OK;
  }
  // One colour that is not fully opaque is enough: 0x80FF0000 counts, 0xFFFF0000 does not. An
  // empty palette has no alpha.
  HRESULT HasAlpha(BOOL* Alpha) override {
    if (Alpha == nullptr) return E_POINTER;
    *Alpha = std::any_of(fColors.begin(), fColors.end(), [](uint32_t c) { return (c >> 24) != 0xFF; }) ? 1 : 0;
    return S_OK;
  }

 private:
  std::vector<uint32_t> fColors;
};

}  // namespace

WICPixelFormatGUID LayoutToFormat(TPixelLayout Layout) {
  size_t count = 0;
  const TFormatRow* rows = FormatTable(count);
  for (size_t i = 0; i < count; ++i)
    if (rows[i].Layout == Layout) return *rows[i].Format;
  return GUID_WICPixelFormatDontCare;
}

// Layout is left untouched when the format is not in the table.
bool FormatToLayout(REFWICPixelFormatGUID Format, TPixelLayout& Layout) {
  size_t count = 0;
  const TFormatRow* rows = FormatTable(count);
  for (size_t i = 0; i < count; ++i)
    if (*rows[i].Format == Format) {
      Layout = rows[i].Layout;
      return true;
    }
  return false;
}

// Bytes of one row without padding, rounded up to a whole byte: 9 pixels of 1 bit take (9 + 7) / 8
// = 2.
uint32_t RowBytes(TPixelLayout Layout, uint32_t Width) {
  const uint64_t bytes = (uint64_t{Width} * static_cast<uint64_t>(LayoutBits(Layout)) + 7) / 8;
  // 0 stands for a row too long for 32 bits: 0x20000000 pixels of 64 bits would need 2^32 bytes.
  // CheckCopyRequest refuses it.
  return bytes > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(bytes);
}

// Copies Width pixels of one row, starting at pixel X; Source points at the row's pixel 0. Nothing
// is checked here, so the range must lie in the row, Dest must have room for it, and the two must
// not overlap.
void CopyPixelRange(TPixelLayout Layout, const uint8_t* Source, uint32_t X, uint32_t Width, uint8_t* Dest) {
  const int32_t bits = LayoutBits(Layout);
  if (bits >= 8) {
    const size_t bytes = static_cast<size_t>(bits / 8);
    std::memcpy(Dest, Source + size_t{X} * bytes, size_t{Width} * bytes);
    return;
  }
  // 1 bit per pixel, most significant first; the tail of the last byte is 0.
  std::memset(Dest, 0, (size_t{Width} + 7) / 8);
  for (uint32_t i = 0; i < Width; ++i) {
    // Source and destination bits need not line up. With X = 3 and i = 6, pixel 9 is read from bit
    // 6 of Source[1] and lands in Dest[0] as 0x02.
    const uint32_t from = X + i;
    if ((Source[from >> 3] >> (7 - (from & 7))) & 1) Dest[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
  }
}

// On S_OK, Area holds the rectangle to copy, the whole image when Rect is null. It may be empty,
// and then Buffer has not been checked and may be null.
HRESULT CheckCopyRequest(TPixelLayout Layout, uint32_t Width, uint32_t Height, const WICRect* Rect, uint32_t Stride,
                         uint32_t BufferSize, const uint8_t* Buffer, WICRect& Area) {
  if (Rect == nullptr) {
    // WICRect holds signed 32-bit sizes; a larger image would turn negative in the casts below.
    if (Width > 0x7FFFFFFFu || Height > 0x7FFFFFFFu) return E_INVALIDARG;
    Area = {0, 0, static_cast<int32_t>(Width), static_cast<int32_t>(Height)};
  } else {
    Area = *Rect;
    if (Area.X < 0 || Area.Y < 0 || Area.Width < 0 || Area.Height < 0) return E_INVALIDARG;
    // Added in 64 bits, since X = 0x7FFFFFFF with Width = 1 would overflow 32.
    if (int64_t{Area.X} + Area.Width > int64_t{Width} || int64_t{Area.Y} + Area.Height > int64_t{Height})
      return E_INVALIDARG;
  }
  // Must come before the size sum below, which relies on a Height of at least 1.
  if (Area.Width == 0 || Area.Height == 0) return S_OK;
  if (Buffer == nullptr) return E_POINTER;
  const uint32_t row = RowBytes(Layout, static_cast<uint32_t>(Area.Width));
  if (row == 0 || Stride < row) return E_INVALIDARG;
  // The last row needs only its pixels, not the full stride: 3 rows of 10 bytes at stride 16 need
  // 2 * 16 + 10 = 42.
  const uint64_t needed = uint64_t{Stride} * static_cast<uint64_t>(Area.Height - 1) + row;
  if (needed > BufferSize) return E_INVALIDARG;
  return S_OK;
}

IWICPalette* CreatePaletteObject() { return new TPalette(); }

}  // namespace wic
