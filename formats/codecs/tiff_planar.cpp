// TIFF planar-separate strips: one buffer per sample plane, interleaved
// into bitmap and mask rows.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "bitmap/mask.h"
#include "formats/codecs/tiff_codecs.h"
#include "formats/codecs/tiff_decode.h"
#include "formats/codecs/tiff_reader.h"
#include "foundation/bit_helpers.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"

namespace bl {

namespace {

// Sizes the fixed array of row pointers in DecodePlanarStrips, so the plane count has to be
// clamped to it before that array is filled.
constexpr int32_t kMaxPlanes = 10;

// A conversion function set in the global settings replaces the built-in ConvertColorRow. Either
// one is asked for BGR output, the byte order the 24-bit rows here are written in.
void ConvertRow(const void* In, TBLCMSColorSpace From, void* Out, TIOParams* Params, int32_t Width) {
  TBLConvertColorFunction convert = ConvertColorRow;
  if (TBLGlobalSettings* settings = BLGlobalSettings(); settings != nullptr && settings->ConvertColorFunction())
    convert = settings->ConvertColorFunction();
  convert(In, From, Out, Params, Width, blcmsBGR);
}

// Reads a sample in host order, so the plane row must already have been swapped where needed. The
// memcpy keeps the read valid at any byte alignment.
uint16_t Word(const uint8_t* Row, int32_t x) {
  uint16_t w;
  std::memcpy(&w, Row + 2 * static_cast<size_t>(x), 2);
  return w;
}

// The layouts this decoder turns into rows; anything else is refused.
enum class TPlanarKind { None, Palette, RGB8, RGB16, CMYK8, CMYK16, Gray8, Gray16 };

// Bit depth decides within each photometric value: RGB at 8 or 16 bits is accepted, at 12 it gives
// None. Samples beyond the colours do not matter here, except that a palette image must have
// exactly one.
TPlanarKind KindOf(const TTIFFReaderContext& C) {
  const int32_t s = C.SamplesPerPixel, b = C.BitsPerSample;
  const auto p = C.PhotometricInterpretation;
  // Integer samples only: float planes have no conversion here.
  if (C.SampleFormat == 3) return TPlanarKind::None;
  if (p == 3 && s == 1 && (b == 8 || b == 4 || b == 2)) return TPlanarKind::Palette;
  if (p == 2 && s >= 3) return b == 8 ? TPlanarKind::RGB8 : b == 16 ? TPlanarKind::RGB16 : TPlanarKind::None;
  if (p == 5 && s >= 4) return b == 8 ? TPlanarKind::CMYK8 : b == 16 ? TPlanarKind::CMYK16 : TPlanarKind::None;
  if ((p == 0 || p == 1) && s >= 1)
    return b == 8 ? TPlanarKind::Gray8 : b == 16 ? TPlanarKind::Gray16 : TPlanarKind::None;
  return TPlanarKind::None;
}

// The planes that carry colour (or grey, or indices).
int32_t ColourPlanes(TPlanarKind Kind) {
  // None also lands on 1, so a caller has to test for None itself and cannot rely on the count.
  switch (Kind) {
    case TPlanarKind::RGB8:
    case TPlanarKind::RGB16: return 3;
    case TPlanarKind::CMYK8:
    case TPlanarKind::CMYK16: return 4;
    default: return 1;
  }
}

// The plane that carries alpha, or -1.
int32_t AlphaPlane(TPlanarKind Kind) {
  // Planes count from 0, so alpha is the one straight after the colours: index 3 for RGB, 4 for
  // CMYK, 1 for grey. The index may lie past the planes actually present.
  switch (Kind) {
    case TPlanarKind::RGB8:
    case TPlanarKind::RGB16: return 3;
    case TPlanarKind::CMYK8:
    case TPlanarKind::CMYK16: return 4;
    case TPlanarKind::Gray8:
    case TPlanarKind::Gray16: return 1;
    default: return -1;
  }
}

// The target formats each layout can be given.
bool FormatFits(TPlanarKind Kind, TBLPixelFormat Format) {
  switch (Kind) {
    case TPlanarKind::Palette: return Format == bl8p || Format == bl24RGB;
    case TPlanarKind::RGB8: return Format == bl24RGB;
    case TPlanarKind::RGB16: return Format == bl24RGB || Format == bl48RGB;
    case TPlanarKind::CMYK8:
    case TPlanarKind::CMYK16: return Format == bl24RGB || Format == blCMYK;
    case TPlanarKind::Gray8: return Format == bl24RGB || Format == bl8g;
    case TPlanarKind::Gray16: return Format == bl24RGB || Format == bl16g;
    default: return false;
  }
}

}  // namespace

// Answers from the context alone, before any plane is read. It shares KindOf, FormatFits and
// ColourPlanes with DecodePlanarStrips, so a new layout has to be added to those tables and to the
// row switch together. Compression 7 is turned down here, not in DecodePlanarStrips.
bool TIFFPlanarLayoutDecodes(const TTIFFReaderContext& Context, TBLPixelFormat Target) {
  const TPlanarKind kind = KindOf(Context);
  return Context.Compression != 7 && FormatFits(kind, Target) &&
         std::min(Context.SamplesPerPixel, kMaxPlanes) >= ColourPlanes(kind);
}

// Decodes Rows rows of one strip or tile, placed at Col and Row of the bitmap. For each row it
// unpacks every plane, brings the samples to host order, merges them into the target format and
// then fills the mask. Planes and Sizes need an entry for each plane used. Problems are reported
// through Progress, and rows finished before one stay in the bitmap.
void TTIFFReaderContext::DecodePlanarStrips(TBLBitmap& Bitmap, int32_t Row, TProgressRec& Progress, int32_t Rows,
                                            int32_t Width, const int64_t* Sizes, const uint8_t* const* Planes,
                                            int32_t PlaneCount, int32_t Col) {
  const TPlanarKind kind = KindOf(*this);
  const int32_t needed = ColourPlanes(kind);
  // Surplus planes are ignored: with 12 samples and 12 buffers, 10 are decoded. Too few for the
  // colours is an error below.
  const int32_t planes = std::min({PlaneCount, SamplesPerPixel, kMaxPlanes});
  if (kind == TPlanarKind::None || planes < needed) {
    Fail(Progress, blfkNotSupported, TIFFLayoutText(*this));
    return;
  }
  if (Width <= 0 || Planes == nullptr || Sizes == nullptr) {
    Fail(Progress, blfkDamaged, "a strip or tile " + std::to_string(Width) + " pixels wide", ChunkOffset);
    return;
  }
  const TBLPixelFormat format = Bitmap.PixelFormat();
  const int32_t bytesPerSample = BitsPerSample == 16 ? 2 : 1;
  if (!FormatFits(kind, format)) {
    Fail(Progress, blfkNotSupported, TIFFLayoutText(*this));
    return;
  }
  // A column at or past the right edge would make the visible width zero or negative, and that
  // width later becomes an unsigned copy size.
  if (Col < 0 || Col >= Bitmap.Width()) {
    Fail(Progress, blfkDamaged, "a tile at column " + std::to_string(Col), ChunkOffset);
    return;
  }
  // Rows go straight into the bitmap when they fit; a tile at the right
  // edge is converted aside and cut.
  const int32_t visible = std::min(Width, Bitmap.Width() - Col);
  // The conversions write the full Width, which would run past the scanline for a clipped tile.
  // With a 100-pixel bitmap, Col 64 and Width 64, 36 pixels are visible: a 24-bit side row takes
  // 192 bytes and 108 of them are copied.
  const int32_t pixelBytes = PixelFormatBitCount(format) / 8;
  std::vector<uint8_t> side(visible < Width ? static_cast<size_t>(Width) * pixelBytes : 0);

  // Grey with a second plane takes it as alpha; colour planes beyond the
  // colours are alpha only when the file says so (associated or not).
  const int32_t alphaPlane = AlphaPlane(kind);
  const bool grey = kind == TPlanarKind::Gray8 || kind == TPlanarKind::Gray16;
  const bool alphaSaid = ExtraSamplesCount >= 1 && (ExtraSamplesVal[0] == 1 || ExtraSamplesVal[0] == 2);
  TBLMask* mask = alphaPlane >= 0 && alphaPlane < planes && !IgnoreAlpha && (grey || alphaSaid) ? AlphaChannel
                                                                                                   : nullptr;
  // A mask that is too narrow or not 8 bits deep is left out and the colours are still decoded.
  // They then stay multiplied by alpha, since the division below depends on the mask.
  if (mask != nullptr && (mask->Width() < Col + visible || mask->BitsPerPixel() != 8)) mask = nullptr;
  if (mask != nullptr) mask->SetFull(false);
  // Colours stored multiplied by alpha come back divided.
  const bool associated = mask != nullptr && ExtraSamplesVal[0] == 1 &&
                          (kind == TPlanarKind::RGB8 || kind == TPlanarKind::RGB16 || kind == TPlanarKind::Gray8 ||
                           kind == TPlanarKind::Gray16);

  // A plane row holds one sample per pixel.
  const int64_t rowBytes64 = (static_cast<int64_t>(Width) * BitsPerSample + 7) / 8;
  // Keeps twice the row size within 32 bits, so the narrowing cast that follows loses nothing.
  if (rowBytes64 > INT32_MAX / 2) {
    Fail(Progress, blfkTooLarge, "plane rows of " + std::to_string(rowBytes64) + " bytes");
    return;
  }
  const auto rowBytes = static_cast<int32_t>(rowBytes64);
  // Width is the larger term for low depths: 100 pixels of 2 bits pack into 25 bytes, yet the
  // palette code reads one byte per pixel, so the buffer gets 100 plus 16.
  const size_t bufferSize = static_cast<size_t>(std::max<int64_t>(2 * rowBytes64, Width)) + 16;
  // Each plane is its own compressed stream, so its state lives across the row loop and rows must
  // be decoded in order from the first.
  std::vector<TTIFFRowState> states(static_cast<size_t>(planes));
  std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(planes), std::vector<uint8_t>(bufferSize));
  for (int32_t j = 0; j < planes; ++j) states[j].Input = Planes[j];

  // Predictor 2 leaves 16-bit samples in host order; other rows are still in
  // the file's.
  const bool differenced = Predictor == 2 && (Compression == 5 || Compression == 8 || Compression == 32946);
  const bool swapWords =
      bytesPerSample == 2 && !differenced && LittleEndian != (std::endian::native == std::endian::little);

  // Eight bytes per pixel cover the widest interleaved row built here, RGB16 at six.
  std::vector<uint8_t> work(static_cast<size_t>(Width) * 8 + 16);

  for (int32_t r = 0; r < Rows; ++r) {
    const int32_t y = Row + r;
    // Rows outside the bitmap end the loop quietly; a last strip may claim more rows than the
    // image has.
    if (y < 0 || y >= Bitmap.Height()) break;
    std::array<const uint8_t*, kMaxPlanes> rows{};
    for (int32_t j = 0; j < planes; ++j) {
      const uint8_t* decoded = nullptr;
      uint8_t* buffer = buffers[j].data();
      // All planes of a row are decoded before any pixel is written, so a failure in one plane
      // leaves this bitmap row untouched.
      if (!DecompressTIFFRow(r, decoded, buffer, states[j], rowBytes, Width, *this, Sizes[j])) {
        FailTIFFRow(Progress, *this, ChunkOffset);
        return;
      }
      // The decoder may point at data outside the buffer. The row is copied because the predictor
      // and the swap below change it in place.
      if (decoded != buffer) std::memcpy(buffer, decoded, static_cast<size_t>(rowBytes));
      // Each plane is differenced on its own samples (palette indices
      // included), after its words are put in host order.
      UndoPredictor(*this, buffer, Width, true);
      if (swapWords)
        for (int32_t i = 0; i + 1 < rowBytes; i += 2) std::swap(buffer[i], buffer[i + 1]);
      rows[j] = buffer;
    }

    auto* line = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (line == nullptr) break;
    uint8_t* out = side.empty() ? line + static_cast<int64_t>(Col) * pixelBytes : side.data();
    switch (kind) {
      case TPlanarKind::Palette: {
        const uint8_t* idx = rows[0];
        if (format == bl8p) {
          std::memcpy(out, idx, static_cast<size_t>(Width));
        } else {
          for (int32_t x = 0; x < Width; ++x) {
            // An index past the end of the colour map gives a default TRGB instead of reading
            // beyond the map.
            const TRGB c = idx[x] < ColorMap.size() ? ColorMap[idx[x]] : TRGB{};
            out[3 * x] = c.b;
            out[3 * x + 1] = c.g;
            out[3 * x + 2] = c.r;
          }
        }
        break;
      }
      case TPlanarKind::RGB8: {
        for (int32_t x = 0; x < Width; ++x) {
          work[3 * x] = rows[0][x];
          work[3 * x + 1] = rows[1][x];
          work[3 * x + 2] = rows[2][x];
          if (associated) {
            // The floor of 1/255 avoids dividing by zero. Colour 64 with alpha 128 gives 127.5,
            // cut to 127; with alpha 0 a stored 10 becomes 2550 and is capped at 255.
            const double f = std::max(rows[alphaPlane][x] / 255.0, 1.0 / 255.0);
            for (int32_t k = 0; k < 3; ++k)
              work[3 * x + k] = static_cast<uint8_t>(std::min(std::trunc(work[3 * x + k] / f), 255.0));
          }
        }
        ConvertRow(work.data(), blcmsRGB, out, RefParams, Width);
        break;
      }
      case TPlanarKind::RGB16: {
        auto* rgb = reinterpret_cast<uint16_t*>(work.data());
        for (int32_t x = 0; x < Width; ++x) {
          rgb[3 * x] = Word(rows[0], x);
          rgb[3 * x + 1] = Word(rows[1], x);
          rgb[3 * x + 2] = Word(rows[2], x);
          if (associated) {
            // Alpha 0 and 65535 leave the colour as stored. Otherwise it is divided with rounding:
            // 16384 at alpha 32768 gives 32768. The largest product plus half of alpha still fits
            // 32 unsigned bits.
            const uint32_t a = Word(rows[alphaPlane], x);
            for (int32_t k = 0; a != 0 && a != 65535 && k < 3; ++k)
              rgb[3 * x + k] = static_cast<uint16_t>(std::min<uint32_t>((rgb[3 * x + k] * 65535u + a / 2) / a, 65535));
          }
        }
        // A 48-bit target gets the words as they are, red first, with no colour conversion.
        if (format == bl48RGB) std::memcpy(out, work.data(), static_cast<size_t>(Width) * 6);
        else ConvertRow(work.data(), blcmsRGB48, out, RefParams, Width);
        break;
      }
      case TPlanarKind::CMYK8:
      case TPlanarKind::CMYK16: {
        uint8_t* cmyk = format == blCMYK ? out : work.data();
        for (int32_t x = 0; x < Width; ++x)
          for (int32_t k = 0; k < 4; ++k) {
            // CMYK is passed on inverted, and 16-bit samples keep only their high byte: 0xC000
            // becomes 192 and is stored as 63.
            const uint8_t v = kind == TPlanarKind::CMYK8 ? rows[k][x] : static_cast<uint8_t>(Word(rows[k], x) >> 8);
            cmyk[4 * x + k] = static_cast<uint8_t>(255 - v);
          }
        if (format != blCMYK) ConvertRow(work.data(), blcmsCMYK, out, RefParams, Width);
        break;
      }
      case TPlanarKind::Gray8: {
        const bool inverted = PhotometricInterpretation == 0;
        // For an 8-bit grey target this points straight at the output row, so the loop below is
        // the whole conversion.
        uint8_t* gray = format == bl8g ? out : work.data();
        for (int32_t x = 0; x < Width; ++x) {
          gray[x] = inverted ? static_cast<uint8_t>(255 - rows[0][x]) : rows[0][x];
          if (associated) gray[x] = TIFFUnpremultiply(gray[x], rows[alphaPlane][x]);
        }
        if (format == bl24RGB) {
          // Inverted grey is spread evenly over the three channels and does not go through the
          // colour conversion.
          if (inverted) {
            for (int32_t x = 0; x < Width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = gray[x];
          } else {
            ConvertRow(gray, blcmsGray8, out, RefParams, Width);
          }
        }
        break;
      }
      case TPlanarKind::Gray16: {
        const bool inverted = PhotometricInterpretation == 0;
        for (int32_t x = 0; x < Width; ++x) {
          uint16_t w = Word(rows[0], x);
          // Photometric 0 stores white as zero, so its words are complemented. Signed samples in
          // the other case move up by 32768: -32768 becomes 0 and 0 becomes 32768.
          if (inverted) w = static_cast<uint16_t>(~w);
          else if (SampleFormat == 2) w = static_cast<uint16_t>(w + 32768);
          if (associated) {
            const uint32_t a = Word(rows[alphaPlane], x);
            if (a != 0 && a != 65535) w = static_cast<uint16_t>(std::min<uint32_t>((w * 65535u + a / 2) / a, 65535));
          }
          if (format == bl16g) {
            std::memcpy(out + 2 * x, &w, 2);
          } else {
            // The 24-bit target takes the high byte directly, without ConvertRow.
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = static_cast<uint8_t>(w >> 8);
          }
        }
        break;
      }
      default: break;
    }

    // Only the visible part of the side row reaches the scanline.
    if (!side.empty())
      std::memcpy(line + static_cast<int64_t>(Col) * pixelBytes, side.data(),
                  static_cast<size_t>(visible) * pixelBytes);
    // Mask values come from the alpha plane unconverted, 16-bit ones by their high byte. The mask
    // may be shorter than the bitmap; rows below its end are skipped.
    if (mask != nullptr && y < mask->Height()) {
      uint8_t* m = mask->GetScanline(y) + Col;
      const uint8_t* a = rows[alphaPlane];
      for (int32_t x = 0; x < visible; ++x) m[x] = bytesPerSample == 2 ? static_cast<uint8_t>(Word(a, x) >> 8) : a[x];
    }

    // Progress counts finished rows, and a false answer stops the decoding with the rows so far
    // kept.
    ++Progress.val;
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(std::min(Progress.val * Progress.per1, 100.0)),
                             ProgressPercent))
      return;
  }
}

}  // namespace bl
