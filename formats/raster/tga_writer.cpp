// Targa writer: 8-bit indices or grey (bits as grey or as two-colour
// indices), 24-bit and 32-bit colour, 8 and 24 bits optionally run-length
// encoded; always with the extension area and the version 2 footer.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "bitmap/mask.h"
#include "bitmap/quantizer.h"
#include "formats/raster/tga.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// One row of Width pixels of Unit bytes into packets: repeats of 2 to 128,
// literals of up to 127 (128 when they reach the row's end).
size_t EncodeRow(const uint8_t* Row, int32_t Width, int32_t Unit, uint8_t* Out) {
  auto same = [&](int32_t a, int32_t b) { return std::memcmp(Row + a * Unit, Row + b * Unit, size_t(Unit)) == 0; };
  uint8_t* o = Out;
  int32_t x = 0;
  while (x < Width) {
    int32_t run = 1;
    while (x + run < Width && run < 128 && same(x, x + run)) ++run;
    if (run >= 2) {
      *o++ = static_cast<uint8_t>(run - 1 + 128);
      std::memcpy(o, Row + x * Unit, size_t(Unit));
      o += Unit;
      x += run;
      continue;
    }
    int32_t count = 0;
    while (count < 127 && x + count < Width) {
      if (x + count + 1 < Width && same(x + count, x + count + 1)) break;
      ++count;
    }
    if (count == 0) count = 1;
    // The row's last pixel joins a full literal rather than standing alone.
    if (count == 127 && x + count + 1 == Width) ++count;
    *o++ = static_cast<uint8_t>(count - 1);
    std::memcpy(o, Row + x * Unit, size_t(count) * size_t(Unit));
    o += count * Unit;
    x += count;
  }
  return size_t(o - Out);
}

// A ratio as numerator and denominator of 16 bits: the largest denominator
// up to 10000 that keeps the numerator in 16 bits; nothing (0 / 0) for what
// cannot be stored.
void PutRatio(uint8_t* p, double Value) {
  PutLE16(p, 0);
  PutLE16(p + 2, 0);
  if (!(Value > 0) || !(Value < 65536)) return;
  const int64_t d = std::min<int64_t>(10000, vcl::Trunc(65535 / Value));
  if (d < 1) return;
  const int64_t n = std::min<int64_t>(65535, vcl::Trunc(Value * double(d)));
  if (n == 0) return;
  PutLE16(p, uint32_t(n));
  PutLE16(p + 2, uint32_t(d));
}

// Text for a fixed field: Windows-1252, at most Max bytes.
std::string AnsiField(const std::string& Text, size_t Max) {
  std::string s = vcl::Utf8ToAnsi(Text);
  if (s.size() > Max) s.resize(Max);
  return s;
}

}  // namespace

void WriteTGAStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TBLMask* AlphaMask,
                    TProgressRec& Progress) {
  bool ownAborting = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : ownAborting;
  // Nothing written is no success; sizes above 16 bits have no field.
  if (Bitmap == nullptr || Bitmap->IsEmpty() ||
      (Bitmap->PixelFormat() != bl24RGB && Bitmap->PixelFormat() != bl1g) || Bitmap->Width() > 65535 ||
      Bitmap->Height() > 65535) {
    aborting = true;
    return;
  }
  const int64_t start = Stream.Position();
  const int32_t spp = IOParams.SamplesPerPixel(), bps = IOParams.BitsPerSample();

  TBLBitmap* image = Bitmap;
  std::unique_ptr<TBLBitmap> oneBit;
  std::unique_ptr<TBLQuantizer> quantizer;
  std::array<TRGB, 256> palette{};
  int32_t depth = 24, mapEntries = 0;
  // Other programs refuse 1-bit Targa pixels: bits go out as 8-bit grey
  // levels 0 and 255, or, for a two-colour picture that is not black and
  // white, as indices into a map of its two colours.
  bool bitsAsGrey = false;
  if (spp == 1 && bps == 1) {
    depth = 8;
    if (image->PixelFormat() == bl24RGB) {
      TRGB c0, c1;
      oneBit = TwoColorTo1Bit(*image, c0, c1);
      if (oneBit != nullptr && !IsBlackAndWhitePair(c0, c1)) {
        mapEntries = 2;
        palette[0] = c0;
        palette[1] = c1;
      }
      if (oneBit == nullptr) oneBit = Make1BitCopy(*image, c0, c1, false);
      image = oneBit.get();
    }
    bitsAsGrey = mapEntries == 0;
    IOParams.SetTGA_Compressed(false);
  } else if (spp == 1 && (bps == 4 || bps == 8)) {
    // Sixteen colours go out as 8-bit indices into a 16-entry map: readers
    // of other programs refuse 4-bit pixels.
    depth = 8;
    mapEntries = bps == 4 ? 16 : 256;
    if (bps == 4) IOParams.SetTGA_Compressed(false);
    if (image->PixelFormat() == bl24RGB) {
      if (!IOParams.TGA_GrayLevel() || bps == 4)
        quantizer = std::make_unique<TBLQuantizer>(*image, std::span<TRGB>(palette.data(), size_t(mapEntries)),
                                                   mapEntries, false);
    } else {
      palette[1] = TRGB{255, 255, 255};
    }
  } else if (AlphaMask != nullptr) {
    depth = 32;
    IOParams.SetTGA_Compressed(false);
  }
  // Grey 8-bit images carry levels, not indices.
  const bool greyLevels = bitsAsGrey || (depth == 8 && bps == 8 && IOParams.TGA_GrayLevel());
  if (depth == 8 && !greyLevels) IOParams.InitColorMap(mapEntries, palette.data());
  const bool compressed = IOParams.TGA_Compressed() && (depth == 8 || depth == 24);

  const int32_t width = image->Width(), height = image->Height();
  const std::string id = AnsiField(IOParams.TGA_Descriptor(), 254);
  uint8_t h[18] = {};
  h[0] = static_cast<uint8_t>(id.size() + 1);
  if (greyLevels) {
    h[2] = compressed ? 11 : 3;
  } else if (depth == 8) {
    h[1] = 1;
    h[2] = compressed ? 9 : 1;
    PutLE16(h + 5, uint32_t(mapEntries));
    h[7] = 24;
  } else {
    h[2] = compressed ? 10 : 2;
  }
  PutLE16(h + 8, uint32_t(IOParams.TGA_XPos()));
  PutLE16(h + 10, uint32_t(IOParams.TGA_YPos()));
  PutLE16(h + 12, uint32_t(width));
  PutLE16(h + 14, uint32_t(height));
  h[16] = static_cast<uint8_t>(depth);
  h[17] = static_cast<uint8_t>(0x20 | (depth == 32 ? 8 : 0));
  SafeStreamWrite(Stream, aborting, h, 18);
  SafeStreamWrite(Stream, aborting, id.c_str(), int64_t(id.size()) + 1);
  if (h[1] == 1) {
    std::vector<uint8_t> map(size_t(mapEntries) * 3);
    for (int32_t i = 0; i < mapEntries; ++i) std::memcpy(&map[size_t(i) * 3], &palette[size_t(i)], 3);
    SafeStreamWrite(Stream, aborting, map.data(), int64_t(map.size()));
  }

  const TBLGlobalSettings* settings = BLGlobalSettings();
  const int32_t unit = depth == 32 ? 4 : depth == 24 ? 3 : 1;
  const int64_t rowBytes = int64_t{width} * unit;
  std::vector<uint8_t> row(size_t(rowBytes) + 4);
  std::vector<uint8_t> packed(compressed ? size_t(width) * size_t(unit + 1) + 2 : 0);
  // A 1-bit image saved in colour goes through black and white pixels.
  const bool bitsToColour = image->PixelFormat() == bl1g && depth >= 24;
  const std::array<TRGB, 2> blackWhite{TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  std::vector<uint8_t> colourRow(bitsToColour ? size_t(width) * 3 : 0);
  Progress.per1 = 100.0 / height;
  for (int32_t y = 0; y < height; ++y) {
    const void* src = image->GetScanline(y);
    if (bitsToColour) {
      ConvertRowBitDepth(src, colourRow.data(), 1, nullptr, blackWhite, width, 24);
      src = colourRow.data();
    }
    if (depth == 8 && image->PixelFormat() == bl1g) {
      ConvertRowBitDepth(src, row.data(), 1, nullptr, palette, width, 8);
      if (greyLevels)
        for (int32_t x = 0; x < width; ++x) row[size_t(x)] = row[size_t(x)] ? 255 : 0;
    } else if (greyLevels) {
      const auto* p = static_cast<const TRGB*>(src);
      for (int32_t x = 0; x < width; ++x) {
        const TRGB c = p[x];
        const int32_t color = (int32_t(c.r) << 16) | (int32_t(c.g) << 8) | c.b;
        row[size_t(x)] = static_cast<uint8_t>(settings != nullptr ? settings->RGBToGray(color)
                                                                  : (c.r * 299 + c.g * 587 + c.b * 114) / 1000);
      }
    } else if (depth == 8) {
      ConvertRowBitDepth(src, row.data(), 24, quantizer.get(), palette, width, 8);
    } else if (depth == 24) {
      std::memcpy(row.data(), src, size_t(rowBytes));
    } else {
      const auto* p = static_cast<const uint8_t*>(src);
      const bool maskRow = AlphaMask->BitsPerPixel() == 8 && AlphaMask->HasBits() && y < AlphaMask->Height();
      const uint8_t* a = maskRow ? AlphaMask->GetScanline(y) : nullptr;
      for (int32_t x = 0; x < width; ++x) {
        std::memcpy(&row[size_t(x) * 4], p + 3 * x, 3);
        uint8_t alpha = 255;
        if (x < AlphaMask->Width() && y < AlphaMask->Height())
          alpha = a != nullptr ? a[x] : static_cast<uint8_t>(AlphaMask->GetPixel(x, y) != 0 ? 255 : 0);
        row[size_t(x) * 4 + 3] = alpha;
      }
    }
    if (compressed) {
      const size_t n = EncodeRow(row.data(), width, unit, packed.data());
      SafeStreamWrite(Stream, aborting, packed.data(), int64_t(n));
    } else {
      SafeStreamWrite(Stream, aborting, row.data(), rowBytes);
    }
    DoProgress(Progress, static_cast<int32_t>(int64_t{y + 1} * 100 / height));
  }

  uint8_t ext[495] = {};
  PutLE16(ext, 495);
  const std::string author = AnsiField(IOParams.TGA_Author(), 40);
  std::memcpy(ext + 2, author.data(), author.size());
  uint16_t year, month, day, hour, minute, second, msec;
  vcl::DecodeDate(IOParams.TGA_Date(), year, month, day);
  vcl::DecodeTime(IOParams.TGA_Date(), hour, minute, second, msec);
  PutLE16(ext + 367, month);
  PutLE16(ext + 369, day);
  PutLE16(ext + 371, year);
  PutLE16(ext + 373, hour);
  PutLE16(ext + 375, minute);
  PutLE16(ext + 377, second);
  const std::string job = AnsiField(IOParams.TGA_ImageName(), 40);
  std::memcpy(ext + 379, job.data(), job.size());
  const TRGB key = IOParams.TGA_Background();
  ext[471] = key.r;
  ext[472] = key.g;
  ext[473] = key.b;
  PutRatio(ext + 474, IOParams.TGA_AspectRatio());
  PutRatio(ext + 478, IOParams.TGA_Gamma());
  const int64_t extOffset = Stream.Position() - start;
  SafeStreamWrite(Stream, aborting, ext, sizeof ext);

  uint8_t footer[26] = {};
  PutLE32(footer, uint32_t(extOffset));
  std::memcpy(footer + 8, "TRUEVISION-XFILE.", 18);
  SafeStreamWrite(Stream, aborting, footer, sizeof footer);
}

}  // namespace bl
