// Writing PNG through the codec interface: bit depth and colour type from
// the parameters, palette reduction, transparency, resolution, filters and
// text chunks.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "bitmap/quantizer.h"
#include "formats/codecs/png.h"
#include "formats/codecs/png_codec.h"
#include "formats/codecs/wic.h"
#include "foundation/failure.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// The encoder's I/O pointer.
struct TPNGWriteIO {
  // Borrowed, like Aborting: both point at objects that belong to WritePNGStream or its caller, so
  // they must outlive the last write the encoder makes.
  vcl::TStream* Stream = nullptr;
  bool* Aborting = nullptr;
};

// Runs inside the encoder whenever it has bytes to store. A short write is reported through
// FailFlag on the flag that WritePNGStream calls aborting, which ends the remaining passes and
// skips Comp_writeEnd. Aborting is dereferenced without a test, so whoever sets Stream must set it
// too.
void PNGWriteCallback(void* Codec, uint8_t* Data, size_t Length) {
  auto* io = static_cast<TPNGWriteIO*>(PngIOPtrW(Codec));
  if (io == nullptr || io->Stream == nullptr) return;
  if (io->Stream->Write(Data, static_cast<int64_t>(Length)) < static_cast<int64_t>(Length))
    FailFlag(*io->Aborting, blfkIOError, "the stream takes no more data");
}

// Nothing to do: PNGWriteCallback hands each block straight to the stream and keeps no buffer of
// its own.
void PNGFlushCallback(void*) {}

// Turns an encoder error into an exception that leaves WritePNGStream; unwinding then runs
// textGuard and releases the codec. The encoder's own message is dropped.
void PNGWriterErrorCallback(void*, const char*) { throw vcl::EInvalidGraphic("Error on creating PNG"); }

void PNGWriterWarningCallback(void*, const char*) {}

// Filter flags per TIOPNGFilter, in the enumeration's order.
constexpr std::array<int32_t, 6> kFilterFlags{0x08, 0x10, 0x80, 0x20, 0x40, 0xF8};

// Reads one byte per pixel, so the caller must have made sure of an 8-bit format first. It stops
// at the first row that holds a value other than 255.
bool AlphaIsFull(TBLBitmap& Alpha) {
  for (int32_t y = 0; y < Alpha.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Alpha.GetScanline(y));
    if (!std::all_of(row, row + Alpha.Width(), [](uint8_t v) { return v == 255; })) return false;
  }
  return true;
}

// The palette entry nearest to entry 0 among the others, by squared
// distance; 0 when none is nearer than 100000.
uint8_t NearestToEntry0(const std::array<TRGB, 256>& Palette, int32_t Length) {
  // Black to white is 3 * 255 * 255 = 195075, beyond this limit, so a palette of just those two
  // gives 0. The strict comparison below keeps the lowest index on a tie.
  int32_t best = 100000;
  uint8_t index = 0;
  const TRGB c0 = Palette[0];
  for (int32_t i = 1; i < Length && i < 256; ++i) {
    const int32_t dr = Palette[i].r - c0.r, dg = Palette[i].g - c0.g, db = Palette[i].b - c0.b;
    const int32_t d = dr * dr + dg * dg + db * db;
    if (d < best) {
      best = d;
      index = static_cast<uint8_t>(i);
    }
  }
  return index;
}

// Pixel points at three bytes in blue, green, red order, as the 24-bit rows hold them. The clamp
// keeps the index from wrapping when it is narrowed to a byte.
uint8_t QuantIndex(const TBLQuantizer& Quantizer, const uint8_t* Pixel) {
  TRGB c;
  c.b = Pixel[0];
  c.g = Pixel[1];
  c.r = Pixel[2];
  return static_cast<uint8_t>(std::clamp(Quantizer.GetRGBIndex(c), 0, 255));
}

}  // namespace

// Works in three stages: settle source format, colour type and bit depth; hand the encoder
// everything that precedes the image data; then build and write the rows. The row branches rely on
// the choices made in the first stage, so a change to colorType, bitDepth, hasAlpha or the palette
// layout must be matched there. IOParams is modified where the requested depth can't be used.
void WritePNGStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  if (Bitmap == nullptr || Bitmap->Width() < 1 || Bitmap->Height() < 1) throw vcl::EInvalidGraphic("Invalid bitmap");
  bool ownFlag = false;
  // One flag serves the write callback and the row loop; the local one stands in when the caller
  // supplies none.
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : ownFlag;

  TBLGlobalSettings* settings = BLGlobalSettings();
  const TBLImagingEngine engine = settings != nullptr ? settings->ActivePNGEngine(false) : blenNone;
  if (engine == blenWIC) {
    WriteWICStream(Stream, 8, Bitmap, Progress, IOParams);
    return;
  }
  if (engine == blenNone) {
    FailFlag(aborting, blfkNotSupported, "no PNG codec is available");
    return;
  }
  std::unique_ptr<TBLGenericPngW> codec =
      engine == blenNative ? NativePngAccess()->CreateObjW() : CreateLibPngW();
  if (!codec->Comp_create(nullptr, PNGWriterErrorCallback, PNGWriterWarningCallback))
    throw vcl::EInvalidGraphic("Error on creating PNG");
  // The encoder gets the address of this local, so it has to stay in scope until the last row and
  // the end of the file are written.
  TPNGWriteIO io{&Stream, &aborting};
  codec->Comp_setWriteFunction(&io, PNGWriteCallback, PNGFlushCallback);

  // Bit depth, reconciled with the samples; the caller sees the result.
  if (IOParams.BitsPerSample() > 8) IOParams.SetBitsPerSample(16);
  const int32_t spp = IOParams.SamplesPerPixel();
  // One-sample images are left with 1, 8 or 16 bits: a request for 4 becomes 8, while 12 has
  // already become 16 above.
  if (spp == 1 && IOParams.BitsPerSample() != 1 && IOParams.BitsPerSample() != 8 && IOParams.BitsPerSample() != 16)
    IOParams.SetBitsPerSample(8);
  const int32_t bps = IOParams.BitsPerSample();

  // The source, in a format whose rows the row building below covers: a
  // 1-bit image, a palette or grey image for one sample, else 24-bit RGB.
  std::unique_ptr<TBLBitmap> converted;
  TBLBitmap* source = Bitmap;
  const TBLPixelFormat original = Bitmap->PixelFormat();
  // The two colours of a two-colour image that is not black and white go
  // into a palette of two.
  TRGB twoColours[2];
  bool keepTwoColours = false;
  if (spp == 1 && bps == 1) {
    if (original != bl1g) {
      TRGB& c0 = twoColours[0];
      TRGB& c1 = twoColours[1];
      // A null result means no two-colour pair was obtained. The fallback copy leaves
      // keepTwoColours false, so it is written as plain 1-bit grey.
      converted = TwoColorTo1Bit(*Bitmap, c0, c1);
      keepTwoColours = converted != nullptr && !IsBlackAndWhitePair(c0, c1);
      if (converted == nullptr) converted = Make1BitCopy(*Bitmap, c0, c1, false);
      source = converted.get();
    }
  } else if (spp == 1) {
    // These formats are read directly by the row code. 16-bit grey with alpha is not among them,
    // because the indexed rows with transparency take one byte per pixel; it is reduced to 8-bit
    // grey.
    const bool kept = original == bl8p || original == bl8g || original == bl24RGB ||
                      (original == bl16g && !Bitmap->HasAlphaChannel(false));
    if (original == bl16g && !kept) {
      converted = ConvertedCopy(*Bitmap, bl8g);
      source = converted.get();
    } else if (!kept) {
      converted = ConvertedCopy(*Bitmap, bl24RGB);
      source = converted.get();
    }
  } else if (original != bl24RGB && !(original == bl48RGB && bps == 16)) {
    // 48-bit colour asked for at 16 bits keeps its samples.
    converted = ConvertedCopy(*Bitmap, bl24RGB);
    source = converted.get();
  }
  // From here on the pixels are described by source, not Bitmap, since a conversion may have
  // changed the format.
  const TBLPixelFormat format = source->PixelFormat();
  const int32_t width = source->Width();
  const int32_t height = source->Height();

  const int32_t interlace = IOParams.PNG_Interlaced() ? 1 : 0;
  const bool wideColour = format == bl48RGB;
  // PNG colour types: 0 is grey, 2 is RGB, 3 is palette and 6 is RGB with alpha.
  int32_t colorType = 2;
  int32_t bitDepth = wideColour ? 16 : 8;
  if (spp == 1 && format == bl1g) {
    colorType = keepTwoColours ? 3 : 0;
    bitDepth = 1;
  } else if (spp == 1) {
    // Provisional: without alpha, an image found to be grey goes back to type 0 below, and only
    // there can a depth of 16 survive.
    colorType = 3;
    bitDepth = bps;
  }

  TBLBitmap* alpha = nullptr;
  if (format != bl1g && source->HasAlphaChannel(false)) {
    alpha = source->AlphaChannelOpt();
    // The format and size tests must come before AlphaIsFull, which trusts both. A fully opaque
    // channel is dropped, so such an image is written without transparency.
    if (alpha != nullptr && (alpha->PixelFormat() != bl8g || alpha->Width() != width || alpha->Height() != height ||
                             AlphaIsFull(*alpha)))
      alpha = nullptr;
  }
  const bool hasAlpha = alpha != nullptr;
  // Only RGB output carries graded alpha. Palette output has a single transparent entry instead,
  // chosen per pixel by the threshold.
  if (hasAlpha && colorType == 2) colorType = 6;

  std::array<TRGB, 256> palette{};
  int32_t paletteLength = 0;
  std::unique_ptr<TBLQuantizer> quantizer;
  bool grayPalette8p = false;  // a bl8p source written as grey: its entries' grey values
  if (keepTwoColours) {
    palette[0] = twoColours[0];
    palette[1] = twoColours[1];
    paletteLength = 2;
  } else if (colorType == 3) {
    if (!hasAlpha) {
      if (format == bl8g || format == bl16g) {
        colorType = 0;
      } else {
        quantizer = std::make_unique<TBLQuantizer>(*source, std::span<TRGB>(palette), 256, false);
        if (quantizer->GrayScale()) {
          colorType = 0;
          grayPalette8p = format == bl8p;
          // The rows of a bl8p source hold its own indices, so the quantizer's colours are
          // replaced by the source palette for grayOf to look up. paletteLength stays 0, and no
          // palette is written.
          if (format == bl8p)
            for (int32_t i = 0; i < 256; ++i) palette[static_cast<size_t>(i)] = source->GetPalette(i);
        } else {
          paletteLength = 256;
          // PNG palette indices have at most 8 bits, so a request for 16 ends here.
          bitDepth = std::min(bitDepth, 8);
        }
      }
    } else {
      // With alpha even a grey image becomes an 8-bit palette image, as entry 0 is needed for the
      // transparent pixels.
      bitDepth = 8;
      if (format == bl8p) {
        for (int32_t i = 0; i < 256; ++i) palette[static_cast<size_t>(i)] = source->GetPalette(i);
      } else if (format == bl8g) {
        // Grey values index their own entry; only 0 moves to 1.
        for (int32_t i = 1; i < 256; ++i)
          palette[static_cast<size_t>(i)] = TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
      } else {
        // Only 255 colours are asked for, which leaves entry 0 free. Quantizer index n is
        // therefore file entry n + 1, a shift the background index and the rows must repeat.
        std::array<TRGB, 255> reduced{};
        quantizer = std::make_unique<TBLQuantizer>(*source, std::span<TRGB>(reduced), 255, false);
        std::copy(reduced.begin(), reduced.end(), palette.begin() + 1);
      }
      // A decoder that ignores transparency shows the background colour in those places. A bl8p
      // source keeps its own entry 0.
      if (format != bl8p) palette[0] = IOParams.PNG_Background();
      paletteLength = 256;
    }
  }

  if (paletteLength > 0) {
    std::vector<uint8_t> triples(static_cast<size_t>(paletteLength) * 3);
    for (int32_t i = 0; i < paletteLength; ++i) {
      triples[3 * i] = palette[static_cast<size_t>(i)].r;
      triples[3 * i + 1] = palette[static_cast<size_t>(i)].g;
      triples[3 * i + 2] = palette[static_cast<size_t>(i)].b;
    }
    codec->setPalette(triples.data(), paletteLength);
    if (hasAlpha) {
      // A single transparency value covers entry 0; PNG treats the palette entries after it as
      // opaque.
      const uint8_t transparent = 0;
      codec->setTRNS(&transparent, 1);
    }
  }

  codec->setIHDR(static_cast<uint32_t>(width), static_cast<uint32_t>(height), bitDepth, colorType, interlace, 0, 0);
  // Dots per inch become pixels per metre, the meaning of unit 1: 96 * 100 / 2.54 rounds to 3780.
  // Negative results are raised to 0 before the unsigned cast.
  codec->setPHYS(static_cast<uint32_t>(std::max<int64_t>(0, vcl::Round(IOParams.DpiX() * 100 / 2.54))),
                 static_cast<uint32_t>(std::max<int64_t>(0, vcl::Round(IOParams.DpiY() * 100 / 2.54))), 1);
  const int32_t filter = static_cast<int32_t>(IOParams.PNG_Filter());
  if (filter >= 0 && filter < static_cast<int32_t>(kFilterFlags.size()))
    codec->setFilter(0, kFilterFlags[static_cast<size_t>(filter)]);

  if (quantizer != nullptr) {
    int32_t index = std::clamp(quantizer->GetRGBIndex(IOParams.PNG_Background()), 0, 255);
    // The reduced colours start at entry 1 when entry 0 is the transparent one.
    if (hasAlpha) index = std::min(index + 1, 255);
    codec->setBackground(TRGB{}, static_cast<uint8_t>(index));
  } else {
    codec->setBackground(IOParams.PNG_Background(), 0);
  }
  codec->setCompressionLevel(IOParams.PNG_Compression());
  // Rows are handed over blue first, which lets 24-bit scanlines go to the encoder without a copy.
  codec->setBGR();

  struct TTextListGuard {
    TBLGenericPngW& c;
    ~TTextListGuard() { c.destroyTextList(); }
  } textGuard{*codec};
  // Keys and values are paired by position; the surplus of the longer list is left out.
  const int32_t textCount = std::min(IOParams.PNG_TextKeys()->Count(), IOParams.PNG_TextValues()->Count());
  codec->createTextList(textCount);
  for (int32_t i = 0; i < textCount; ++i)
    codec->textListSet(i, -1, IOParams.PNG_TextKeys()->Strings(i), IOParams.PNG_TextValues()->Strings(i));
  codec->Comp_setText();
  codec->Comp_writeInfo();

  // Interlacing needs several passes, and the loop below submits every row again in each of them.
  const int32_t passes = std::max(1, codec->Comp_setInterlaceHandling());
  const size_t rowBytes = static_cast<size_t>(width) * (wideColour            ? (colorType == 6 ? 8 : 6)
                                                       : colorType == 6 ? 4
                                                                        : std::max(1, bitDepth / 8));
  // Left empty where the source scanline itself is written: 1-bit images and 8-bit RGB without
  // alpha. Those branches must point out at src.
  std::vector<uint8_t> row((colorType == 2 && !wideColour) || bitDepth == 1 ? 0 : rowBytes);
  Progress.val = 0;
  Progress.per1 = 100.0 / (static_cast<double>(height) * passes);
  int32_t lastPercent = -1;
  const int32_t threshold = settings != nullptr ? settings->DefaultAlphaThreshold() : 225;
  const uint8_t index0Replacement = format == bl8p && hasAlpha ? NearestToEntry0(palette, source->PaletteLength()) : 0;

  bool stopped = false;
  for (int32_t pass = 0; pass < passes && !stopped; ++pass) {
    for (int32_t y = 0; y < height; ++y) {
      auto* src = static_cast<uint8_t*>(source->GetScanline(y));
      const uint8_t* a = hasAlpha ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
      uint8_t* out = row.data();
      if (bitDepth == 1) {
        // Packed bits, black and white or the two palette entries.
        out = src;
      } else if (wideColour) {
        // Red, green, blue in memory; blue first here, as the encoder
        // turns the order like that of the 8-bit rows. Samples go most
        // significant byte first, the 8-bit alpha widened by 257.
        const int32_t step = colorType == 6 ? 8 : 6;
        for (int32_t x = 0; x < width; ++x) {
          uint16_t rgb[3];
          std::memcpy(rgb, src + 6 * static_cast<size_t>(x), sizeof rgb);
          uint8_t* o = out + static_cast<size_t>(step) * x;
          for (int32_t k = 0; k < 3; ++k) {
            o[2 * k] = static_cast<uint8_t>(rgb[2 - k] >> 8);
            o[2 * k + 1] = static_cast<uint8_t>(rgb[2 - k]);
          }
          // The same byte in both halves is the widening: 128 becomes 0x8080, or 128 * 257.
          if (colorType == 6) o[6] = o[7] = a[x];
        }
      } else if (colorType == 3 && hasAlpha) {
        for (int32_t x = 0; x < width; ++x) {
          // With a threshold of 225, alpha 224 becomes transparent and 225 is fully opaque.
          if (a[x] < threshold) {
            out[x] = 0;
          } else if (format == bl24RGB) {
            // The cap at 255 keeps the shifted index from wrapping to 0, the transparent entry.
            out[x] = static_cast<uint8_t>(std::min(QuantIndex(*quantizer, src + 3 * x) + 1, 255));
          } else if (format == bl8p) {
            // An opaque pixel that uses entry 0 would vanish, so it moves to the nearest other
            // colour.
            out[x] = src[x] == 0 ? index0Replacement : src[x];
          } else {
            out[x] = src[x] == 0 ? 1 : src[x];
          }
        }
      } else if (colorType == 3) {
        if (format == bl8p) std::memcpy(out, src, static_cast<size_t>(width));
        else
          for (int32_t x = 0; x < width; ++x) out[x] = QuantIndex(*quantizer, src + 3 * x);
      } else if (colorType == 2) {
        out = src;
      } else if (colorType == 6) {
        for (int32_t x = 0; x < width; ++x) {
          out[4 * x] = src[3 * x];
          out[4 * x + 1] = src[3 * x + 1];
          out[4 * x + 2] = src[3 * x + 2];
          out[4 * x + 3] = a[x];
        }
      } else {
        // Grey, 8 or 16 bits; 16-bit samples go most significant byte first,
        // 8-bit values widened by 257 so that white stays white.
        auto grayOf = [&](int32_t x) -> uint32_t {
          // Every case yields a 16-bit value, so both depths share it: grey 200 gives 51400, whose
          // high byte is 200 again. The default case relies on the quantizer's index being the
          // grey level.
          switch (format) {
            case bl16g: return reinterpret_cast<const uint16_t*>(src)[x];
            case bl8g: return src[x] * 257u;
            case bl8p: return (grayPalette8p ? palette[src[x]].r : src[x]) * 257u;
            default: return QuantIndex(*quantizer, src + 3 * x) * 257u;
          }
        };
        if (bitDepth == 16) {
          for (int32_t x = 0; x < width; ++x) {
            const uint32_t v = grayOf(x);
            out[2 * x] = static_cast<uint8_t>(v >> 8);
            out[2 * x + 1] = static_cast<uint8_t>(v);
          }
        } else {
          for (int32_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(grayOf(x) >> 8);
        }
      }
      codec->Comp_writeRows(out, 1);
      ++Progress.val;
      if (!DoProgressIfChanged(Progress, static_cast<int32_t>(Progress.val * Progress.per1), lastPercent)) {
        stopped = true;
        break;
      }
    }
    if (aborting) break;
  }
  // After an abort the closing part of the file is not written.
  if (!aborting) codec->Comp_writeEnd();
  codec->Comp_destroy();
}

}  // namespace bl
