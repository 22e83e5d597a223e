// The format converter of the imaging component. Rows are converted one at
// a time as they are asked for: each source row goes through 16 bits per
// channel, straight RGBA, into the target. The arithmetic:
//   8 -> 16 bits: v * 257; 16 -> 8 bits: (v * 255 + 32767) / 65535 (rounded).
//   grey -> colour: the value in R, G and B; colour -> grey on 16-bit
//   values: (299 R + 587 G + 114 B + 500) / 1000; BlackWhite: white from a
//   grey of 32768 up.
//   32bppPBGRA -> straight: c = min(255, (c * 255 + a / 2) / a), 0 at a = 0;
//   straight -> 32bppPBGRA: (c * a + 127) / 255 (8-bit values).
//   CMYK (the component's form: 255 - ink) -> RGB: (c * k + 127) / 255;
//   RGB -> CMYK: k = max(r, g, b), c = (r * 255 + k / 2) / k (255 at k = 0).
//   Indexed -> colour through the palette (a missing entry is opaque
//   black); 1bppIndexed -> 8bppIndexed keeps the indices and palette.
//   Alpha is dropped when the target has none; without alpha in the
//   source it is opaque. 32bppBGR's fourth byte is 255.
#include <algorithm>
#include <cstring>

#include "platform/wic/wic_component.h"

namespace wic {

namespace {

// The meeting point of each per-pixel conversion: DecodeRow turns a source layout into these
// values and EncodeRow turns them into the target, so a new layout needs one case in each and not
// one per pair. Channels run from 0 to 65535, alpha is not multiplied into the colours, and 65535
// in A is opaque.
struct TPixel16 {
  uint16_t R, G, B, A;
};

// Multiplying by 257 repeats the byte, so 0x33 becomes 0x3333 and 255 becomes 65535. V must be at
// most 255, or the cast cuts off the high bits.
inline uint16_t Wide(uint32_t V) { return static_cast<uint16_t>(V * 257u); }
// Exact inverse of Wide: v * 257 * 255 is v * 65535, so an 8-bit value that goes through 16 bits
// comes back unchanged. The largest input gives 16744192 before the division, well inside 32 bits.
inline uint8_t Narrow(uint32_t V) { return static_cast<uint8_t>((V * 255u + 32767u) / 65535u); }
// Copies through memcpy because a row pointer need not be aligned for 16-bit access. The value is
// in the machine's own byte order, as in Put16.
inline uint16_t Get16(const uint8_t* P) {
  uint16_t v;
  std::memcpy(&v, P, 2);
  return v;
}
inline void Put16(uint8_t* P, uint16_t V) { std::memcpy(P, &V, 2); }
// The weights add up to 1000, so a pixel with equal channels keeps its exact value and grey
// sources lose nothing here. White sums to 65535500, which fits in 32 bits.
inline uint16_t Luma(const TPixel16& P) {
  return static_cast<uint16_t>((299u * P.R + 587u * P.G + 114u * P.B + 500u) / 1000u);
}

bool IsIndexed(TPixelLayout L) { return L == TPixelLayout::Indexed1 || L == TPixelLayout::Indexed8; }

// Targets of a conversion from any layout.
bool IsGeneralTarget(TPixelLayout L) {
  switch (L) {
    case TPixelLayout::BGR24:
    case TPixelLayout::BGRA32:
    case TPixelLayout::BGR32:
    case TPixelLayout::BlackWhite:
    case TPixelLayout::Gray8:
    case TPixelLayout::Gray16:
    case TPixelLayout::RGB48:
    case TPixelLayout::CMYK32:
    case TPixelLayout::PBGRA32: return true;
    default: return false;
  }
}

// Equal layouts come first, so that RGBA64 to RGBA64 passes although RGBA64 is no general target;
// CopyPixels hands such requests straight to the source. Indexed8 is reachable from Indexed1
// alone, since no colours are matched to a palette here.
bool CanConvertLayouts(TPixelLayout From, TPixelLayout To) {
  if (From == To) return true;
  if (To == TPixelLayout::Indexed8) return From == TPixelLayout::Indexed1;
  return IsGeneralTarget(To);
}

// S must begin with the first pixel wanted, which for 1-bit layouts is the top bit of its first
// byte. D needs room for Width pixels. Palette is read for the two indexed layouts and ignored
// otherwise.
void DecodeRow(TPixelLayout Layout, const uint8_t* S, uint32_t Width, const std::vector<uint32_t>& Palette,
               TPixel16* D) {
  // The bounds check matters because the palette can be shorter than the index range, or empty
  // when Initialize could not read it.
  auto fromColor = [&Palette](uint32_t Index) {
    if (Index >= Palette.size()) return TPixel16{0, 0, 0, 65535};
    const uint32_t c = Palette[Index];
    return TPixel16{Wide((c >> 16) & 0xFF), Wide((c >> 8) & 0xFF), Wide(c & 0xFF), Wide(c >> 24)};
  };
  for (uint32_t x = 0; x < Width; ++x) {
    TPixel16& p = D[x];
    switch (Layout) {
      case TPixelLayout::BlackWhite: {
        // The leftmost pixel is the highest bit: pixel 10 lies in byte 1 (10 >> 3) and is shifted
        // down by 5 (7 - 2).
        const uint16_t v = ((S[x >> 3] >> (7 - (x & 7))) & 1) ? 65535 : 0;
        p = {v, v, v, 65535};
        break;
      }
      case TPixelLayout::Indexed1: p = fromColor((S[x >> 3] >> (7 - (x & 7))) & 1u); break;
      case TPixelLayout::Indexed8: p = fromColor(S[x]); break;
      case TPixelLayout::Gray8: {
        const uint16_t v = Wide(S[x]);
        p = {v, v, v, 65535};
        break;
      }
      case TPixelLayout::Gray16: {
        const uint16_t v = Get16(S + 2 * x);
        p = {v, v, v, 65535};
        break;
      }
      case TPixelLayout::BGR24: {
        const uint8_t* s = S + 3 * size_t{x};
        p = {Wide(s[2]), Wide(s[1]), Wide(s[0]), 65535};
        break;
      }
      case TPixelLayout::BGR32: {
        const uint8_t* s = S + 4 * size_t{x};
        p = {Wide(s[2]), Wide(s[1]), Wide(s[0]), 65535};
        break;
      }
      case TPixelLayout::BGRA32: {
        const uint8_t* s = S + 4 * size_t{x};
        p = {Wide(s[2]), Wide(s[1]), Wide(s[0]), Wide(s[3])};
        break;
      }
      case TPixelLayout::PBGRA32: {
        const uint8_t* s = S + 4 * size_t{x};
        const uint32_t a = s[3];
        // Dividing by alpha needs the test for 0. With alpha 128, a stored 64 gives (16320 + 64) /
        // 128 = 128. The limit of 255 catches colours larger than their alpha: 200 at alpha 100
        // would give 510 and overflow Wide.
        auto straight = [a](uint32_t C) -> uint16_t {
          return a == 0 ? 0 : Wide(std::min<uint32_t>(255, (C * 255 + a / 2) / a));
        };
        p = {straight(s[2]), straight(s[1]), straight(s[0]), Wide(a)};
        break;
      }
      case TPixelLayout::RGBA32: {
        const uint8_t* s = S + 4 * size_t{x};
        p = {Wide(s[0]), Wide(s[1]), Wide(s[2]), Wide(s[3])};
        break;
      }
      case TPixelLayout::RGB48: {
        const uint8_t* s = S + 6 * size_t{x};
        p = {Get16(s), Get16(s + 2), Get16(s + 4), 65535};
        break;
      }
      case TPixelLayout::RGBA64: {
        const uint8_t* s = S + 8 * size_t{x};
        p = {Get16(s), Get16(s + 2), Get16(s + 4), Get16(s + 6)};
        break;
      }
      case TPixelLayout::CMYK32: {
        const uint8_t* s = S + 4 * size_t{x};
        const uint32_t k = s[3];
        auto channel = [k](uint32_t C) { return Wide((C * k + 127) / 255); };
        p = {channel(s[0]), channel(s[1]), channel(s[2]), 65535};
        break;
      }
    }
  }
}

// Writes the packed pixels of one row and leaves any stride padding behind them alone. Layout must
// be one that IsGeneralTarget accepts.
void EncodeRow(TPixelLayout Layout, const TPixel16* S, uint32_t Width, uint8_t* D) {
  // White pixels are set below by OR and black ones are skipped, so old bits in the caller's
  // buffer would show as white without this. It also zeroes the unused bits of the last byte.
  if (Layout == TPixelLayout::BlackWhite) std::memset(D, 0, (size_t{Width} + 7) / 8);
  for (uint32_t x = 0; x < Width; ++x) {
    const TPixel16& p = S[x];
    switch (Layout) {
      case TPixelLayout::BlackWhite:
        // The threshold falls between the 8-bit greys 127 (32639, black) and 128 (32896, white).
        // The mask follows the same highest-bit-first order as DecodeRow.
        if (Luma(p) >= 32768) D[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
        break;
      case TPixelLayout::Gray8: D[x] = Narrow(Luma(p)); break;
      case TPixelLayout::Gray16: Put16(D + 2 * size_t{x}, Luma(p)); break;
      case TPixelLayout::BGR24: {
        uint8_t* d = D + 3 * size_t{x};
        d[0] = Narrow(p.B);
        d[1] = Narrow(p.G);
        d[2] = Narrow(p.R);
        break;
      }
      case TPixelLayout::BGR32:
      case TPixelLayout::BGRA32: {
        uint8_t* d = D + 4 * size_t{x};
        d[0] = Narrow(p.B);
        d[1] = Narrow(p.G);
        d[2] = Narrow(p.R);
        d[3] = Layout == TPixelLayout::BGRA32 ? Narrow(p.A) : 255;
        break;
      }
      case TPixelLayout::PBGRA32: {
        uint8_t* d = D + 4 * size_t{x};
        // Alpha is narrowed first, so that the colours are multiplied by the same 8-bit alpha that
        // is stored beside them and that a reader will divide by.
        const uint32_t a = Narrow(p.A);
        d[0] = static_cast<uint8_t>((Narrow(p.B) * a + 127) / 255);
        d[1] = static_cast<uint8_t>((Narrow(p.G) * a + 127) / 255);
        d[2] = static_cast<uint8_t>((Narrow(p.R) * a + 127) / 255);
        d[3] = static_cast<uint8_t>(a);
        break;
      }
      case TPixelLayout::RGB48: {
        uint8_t* d = D + 6 * size_t{x};
        Put16(d, p.R);
        Put16(d + 2, p.G);
        Put16(d + 4, p.B);
        break;
      }
      case TPixelLayout::CMYK32: {
        uint8_t* d = D + 4 * size_t{x};
        const uint32_t r = Narrow(p.R), g = Narrow(p.G), b = Narrow(p.B);
        // Taking the largest channel as k keeps each quotient at 255 or below. For RGB 200, 100,
        // 50, k is 200 and the channels become 255, 128 and 64; DecodeRow turns these back into
        // 200, 100 and 50. Black has k = 0, where the division must be avoided.
        const uint32_t k = std::max({r, g, b});
        auto channel = [k](uint32_t C) -> uint8_t {
          return k == 0 ? 255 : static_cast<uint8_t>((C * 255 + k / 2) / k);
        };
        d[0] = channel(r);
        d[1] = channel(g);
        d[2] = channel(b);
        d[3] = static_cast<uint8_t>(k);
        break;
      }
      default: break;  // not a general target (CanConvertLayouts keeps them out)
    }
  }
}

// Holds a source and converts on demand: Initialize fixes the source and both layouts once, then
// each CopyPixels call pulls the rows it needs. No converted pixels are kept, so repeated requests
// repeat the work. A set fSource is the sign that the object is initialised.
class TFormatConverter final : public TComObject<IWICFormatConverter> {
 public:
  // The result is cleared before the lookup, so a refused interface leaves null. On success the
  // caller owns a new reference and must release it.
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapSource, this, Object) ||
        QueryOne(Iid, IID_IWICFormatConverter, this, Object))
      return S_OK;
    return E_NOINTERFACE;
  }

  // Works once per object; after a success a further call answers WINCODEC_ERR_WRONGSTATE. The
  // dither, palette, threshold and palette type arguments are ignored.
  HRESULT Initialize(IWICBitmapSource* Source, REFWICPixelFormatGUID Target, WICBitmapDitherType, IWICPalette*, double,
                     WICBitmapPaletteType) override {
    return Guarded([&]() -> HRESULT {
      if (Source == nullptr) return E_POINTER;
      if (fSource) return WINCODEC_ERR_WRONGSTATE;
      WICPixelFormatGUID from;
      HRESULT result = Source->GetPixelFormat(&from);
      if (FAILED(result)) return result;
      TPixelLayout fromLayout, toLayout;
      if (!FormatToLayout(from, fromLayout) || !FormatToLayout(Target, toLayout) ||
          !CanConvertLayouts(fromLayout, toLayout))
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
      uint32_t width = 0, height = 0;
      result = Source->GetSize(&width, &height);
      if (FAILED(result)) return result;
      std::vector<uint32_t> palette;
      if (IsIndexed(fromLayout)) {
        // Attach, because a new object already starts with a count of one; the pointer constructor
        // would add a second reference and leak the palette.
        TComPtr<IWICPalette> colors = TComPtr<IWICPalette>::Attach(CreatePaletteObject());
        uint32_t count = 0, actual = 0;
        // A source that cannot supply its palette does not fail the call: the palette stays empty
        // and the indices then decode as opaque black.
        if (SUCCEEDED(Source->CopyPalette(colors.Get())) && SUCCEEDED(colors->GetColorCount(&count))) {
          palette.resize(count);
          if (FAILED(colors->GetColors(count, palette.data(), &actual))) actual = 0;
          palette.resize(actual);
        }
      }
      // Members are set after the last step that can fail, so a failed call leaves the converter
      // unused and it may be initialised again. This constructor takes a reference of its own, and
      // the caller keeps theirs.
      fSource = TComPtr<IWICBitmapSource>(Source);
      fFrom = fromLayout;
      fTo = toLayout;
      fWidth = width;
      fHeight = height;
      fPalette = std::move(palette);
      return S_OK;
    });
  }

  // Needs no Initialize. A format without a layout is answered with 0 and S_OK, not with a
  // failure.
  HRESULT CanConvert(REFWICPixelFormatGUID From, REFWICPixelFormatGUID To, BOOL* Can) override {
    if (Can == nullptr) return E_POINTER;
    TPixelLayout from, to;
    *Can = FormatToLayout(From, from) && FormatToLayout(To, to) && CanConvertLayouts(from, to) ? 1 : 0;
    return S_OK;
  }

  HRESULT GetSize(uint32_t* Width, uint32_t* Height) override {
    if (Width == nullptr || Height == nullptr) return E_POINTER;
    if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
    *Width = fWidth;
    *Height = fHeight;
    return S_OK;
  }
  HRESULT GetPixelFormat(WICPixelFormatGUID* Format) override {
    if (Format == nullptr) return E_POINTER;
    if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
    *Format = LayoutToFormat(fTo);
    return S_OK;
  }
  HRESULT GetResolution(double* DpiX, double* DpiY) override {
    if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
    return fSource->GetResolution(DpiX, DpiY);
  }
  HRESULT CopyPalette(IWICPalette* Palette) override {
    if (Palette == nullptr) return E_POINTER;
    if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
    // An indexed target comes from an indexed source, so the palette saved by Initialize is still
    // the right one for the converted indices.
    if (!IsIndexed(fTo)) return WINCODEC_ERR_PALETTEUNAVAILABLE;
    return Palette->InitializeCustom(fPalette.data(), static_cast<uint32_t>(fPalette.size()));
  }

  HRESULT CopyPixels(const WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) override {
    return Guarded([&]() -> HRESULT {
      if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
      WICRect area;
      HRESULT result = CheckCopyRequest(fTo, fWidth, fHeight, Rect, Stride, BufferSize, Buffer, area);
      // An empty area ends here with the result of the check, before any buffer is allocated or
      // the source is asked.
      if (FAILED(result) || area.Width == 0 || area.Height == 0) return result;
      // With equal layouts the source writes straight into the caller's buffer, which avoids
      // rounding and also serves the layouts that EncodeRow cannot write.
      if (fFrom == fTo) return fSource->CopyPixels(&area, Stride, BufferSize, Buffer);
      const uint32_t width = static_cast<uint32_t>(area.Width);
      const uint32_t sourceRow = RowBytes(fFrom, width);
      std::vector<uint8_t> row(sourceRow);
      // The step to Indexed8 copies indices and does not use these pixels, so none are allocated
      // for it.
      std::vector<TPixel16> wide(fTo == TPixelLayout::Indexed8 ? 0 : width);
      for (int32_t y = 0; y < area.Height; ++y) {
        const WICRect line{area.X, area.Y + y, area.Width, 1};
        result = fSource->CopyPixels(&line, sourceRow, sourceRow, row.data());
        // Rows converted before the failure stay in the caller's buffer.
        if (FAILED(result)) return result;
        uint8_t* dest = Buffer + size_t{Stride} * static_cast<size_t>(y);
        if (DropsFourthByte()) {
          // The common case of 32-bit frames decoded to 24 bits: no
          // arithmetic, the same bytes.
          for (uint32_t x = 0; x < width; ++x) {
            dest[3 * size_t{x}] = row[4 * size_t{x}];
            dest[3 * size_t{x} + 1] = row[4 * size_t{x} + 1];
            dest[3 * size_t{x} + 2] = row[4 * size_t{x} + 2];
          }
          continue;
        }
        if (fTo == TPixelLayout::Indexed8) {
          // From 1bppIndexed: one index per byte, same palette.
          for (uint32_t x = 0; x < width; ++x) dest[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
          continue;
        }
        DecodeRow(fFrom, row.data(), width, fPalette, wide.data());
        EncodeRow(fTo, wide.data(), width, dest);
      }
      return S_OK;
    });
  }

 private:
  // Limited to sources that store B, G, R in the target's order with straight colours, where the
  // general path would give the same bytes. RGBA32 has another order and PBGRA32 must first be
  // divided by alpha, so both go through DecodeRow.
  bool DropsFourthByte() const {
    return fTo == TPixelLayout::BGR24 && (fFrom == TPixelLayout::BGR32 || fFrom == TPixelLayout::BGRA32);
  }

  TComPtr<IWICBitmapSource> fSource;
  // These defaults carry no meaning until fSource is set.
  TPixelLayout fFrom = TPixelLayout::BGR24, fTo = TPixelLayout::BGR24;
  uint32_t fWidth = 0, fHeight = 0;
  std::vector<uint32_t> fPalette;
};

}  // namespace

// The caller receives the object's first reference and should adopt it with TComPtr::Attach or
// release it.
IWICFormatConverter* CreateFormatConverterObject() { return new TFormatConverter(); }

}  // namespace wic
