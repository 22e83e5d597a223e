// Icon writer: one source picture resampled into several directory
// entries, each a DIB with its AND mask or a complete PNG file.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/quantizer.h"
#include "bitmap/resample.h"
#include "formats/codecs/png.h"
#include "formats/raster/ico.h"
#include "foundation/bit_helpers.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

constexpr int32_t kDirHeaderSize = 6;
constexpr int32_t kDirEntrySize = 16;

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v);
  Put16(b, v >> 16);
}

// What the directory records of one written entry.
struct TWrittenEntry {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Bits = 0;  // 1, 4, 8, 24 or 32
  uint32_t Size = 0;
  uint32_t Offset = 0;
};

// A side of 256 and more is stored as 0: the reader then takes it from the
// entry's own header.
uint8_t SideByte(int32_t Side) { return Side > 0 && Side < 256 ? static_cast<uint8_t>(Side) : 0; }

// The entry's bits per pixel from the requested bit count: 15 and any
// count other than 1, 4, 8 and 32 give 24; 0 takes the parameters'.
void EntrySampleFormat(int32_t BitCount, const TIOParams& Params, int32_t& BitsPerSample, int32_t& SamplesPerPixel) {
  if (BitCount == 0) {
    BitsPerSample = Params.BitsPerSample();
    SamplesPerPixel = Params.SamplesPerPixel();
    return;
  }
  BitCountToSampleFormat(BitCount == 15 ? 24 : BitCount, true, BitsPerSample, SamplesPerPixel);
}

int32_t DibBits(int32_t BitsPerSample, int32_t SamplesPerPixel) {
  if (SamplesPerPixel == 1 && (BitsPerSample == 1 || BitsPerSample == 4)) return BitsPerSample;
  if (BitsPerSample == 8 && SamplesPerPixel == 3) return 24;
  if (BitsPerSample == 8 && SamplesPerPixel == 4) return 32;
  return 8;
}

// The alpha of a pixel, 255 without an alpha channel.
class TAlphaRows {
public:
  explicit TAlphaRows(TBLBitmap& Bitmap) : fAlpha(Bitmap.HasAlphaChannel(false) ? Bitmap.AlphaChannelOpt() : nullptr) {}
  bool Present() const { return fAlpha != nullptr; }
  // Row y of the alpha, or nullptr without a channel.
  const uint8_t* Row(int32_t y) const {
    return fAlpha != nullptr ? static_cast<const uint8_t*>(fAlpha->GetScanline(y)) : nullptr;
  }

private:
  TBLBitmap* fAlpha;
};

// The DIB form of one entry: information header, palette, colour rows
// bottom-up, AND mask rows bottom-up. A write the stream refuses sets
// Aborting and ends the entry.
void WriteDibEntry(vcl::TStream& Stream, TBLBitmap& Copy, int32_t Bits, const TIOParams& Params, bool& Aborting) {
  const int32_t w = Copy.Width(), h = Copy.Height();
  const int64_t rowLen = BitmapRowLength(w, Bits, 32);
  const int64_t maskRowLen = BitmapRowLength(w, 1, 32);
  const TAlphaRows alpha(Copy);

  std::vector<uint8_t> header;
  Put32(header, 40);
  Put32(header, static_cast<uint32_t>(w));
  Put32(header, static_cast<uint32_t>(2 * h));
  Put16(header, 1);
  Put16(header, static_cast<uint32_t>(Bits));
  Put32(header, 0);
  // Colour and mask rows, for the depths that have a palette.
  Put32(header, Bits <= 8 ? static_cast<uint32_t>((rowLen + maskRowLen) * h) : 0);
  Put32(header, static_cast<uint32_t>(vcl::Round(Params.DpiX() / 2.54 * 100)));
  Put32(header, static_cast<uint32_t>(vcl::Round(Params.DpiY() / 2.54 * 100)));
  Put32(header, 0);
  Put32(header, 0);

  // Palette and the index of each pixel for 4 and 8 bits: entry 0 is black
  // and stands for every pixel that is not fully opaque.
  std::array<TRGB, 256> palette{};
  std::unique_ptr<TBLQuantizer> quantizer;
  int32_t paletteCount = 0;
  if (Bits == 1) {
    paletteCount = 2;
    palette[1] = TRGB{255, 255, 255};
  } else if (Bits <= 8) {
    paletteCount = 1 << Bits;
    quantizer = std::make_unique<TBLQuantizer>(Copy, std::span<TRGB>(palette.data() + 1, paletteCount - 1),
                                               paletteCount - 1, false);
  }
  for (int32_t i = 0; i < paletteCount; ++i) header.insert(header.end(), {palette[i].b, palette[i].g, palette[i].r, 0});
  SafeStreamWrite(Stream, Aborting, header.data(), static_cast<int64_t>(header.size()));

  std::vector<uint8_t> row(static_cast<size_t>(rowLen));
  for (int32_t k = 0; k < h && !Aborting; ++k) {
    const int32_t y = h - 1 - k;
    const auto* s = static_cast<const uint8_t*>(Copy.GetScanline(y));
    const uint8_t* a = alpha.Row(y);
    std::fill(row.begin(), row.end(), 0);
    switch (Bits) {
      case 1: std::memcpy(row.data(), s, static_cast<size_t>(std::min<int64_t>(rowLen, (w + 7) / 8))); break;
      case 24: std::memcpy(row.data(), s, static_cast<size_t>(3 * static_cast<int64_t>(w))); break;
      case 32:
        for (int32_t x = 0; x < w; ++x) {
          std::memcpy(&row[4 * static_cast<size_t>(x)], s + 3 * static_cast<int64_t>(x), 3);
          row[4 * static_cast<size_t>(x) + 3] = a != nullptr ? a[x] : 255;
        }
        break;
      default:
        for (int32_t x = 0; x < w; ++x) {
          int32_t index = 0;
          if (a == nullptr || a[x] == 255) {
            const TRGB c{s[3 * x], s[3 * x + 1], s[3 * x + 2]};
            int32_t q = quantizer->GetRGBIndex(c);
            if (q < 0 || q >= paletteCount - 1) {
              const uint32_t value = (static_cast<uint32_t>(c.r) << 16) | (c.g << 8) | c.b;
              q = NearestPaletteIndex(std::span<const TRGB>(palette.data() + 1, paletteCount - 1), paletteCount - 1,
                                      value);
            }
            index = q + 1;
          }
          if (Bits == 8)
            row[x] = static_cast<uint8_t>(index);
          else
            row[x / 2] |= static_cast<uint8_t>(x % 2 ? index : index << 4);
        }
        break;
    }
    SafeStreamWrite(Stream, Aborting, row.data(), rowLen);
  }

  std::vector<uint8_t> mask(static_cast<size_t>(maskRowLen));
  for (int32_t k = 0; k < h && !Aborting; ++k) {
    const uint8_t* a = alpha.Row(h - 1 - k);
    std::fill(mask.begin(), mask.end(), 0);
    if (a != nullptr)
      for (int32_t x = 0; x < w; ++x)
        if (a[x] != 255) mask[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    SafeStreamWrite(Stream, Aborting, mask.data(), maskRowLen);
  }
}

}  // namespace

void WriteICOStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, const std::vector<int32_t>& BitCounts,
                    const std::vector<TIOICOSize>& Sizes, TProgressRec& Progress) {
  bool ownFlag = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : ownFlag;
  const size_t n = std::min(BitCounts.size(), Sizes.size());
  if (Bitmap == nullptr || Bitmap->Width() < 1 || Bitmap->Height() < 1 || n == 0 || n > 0xFFFF) {
    aborting = true;
    return;
  }
  const int64_t start = Stream.Position();
  std::vector<uint8_t> head;
  Put16(head, 0);
  Put16(head, 1);
  Put16(head, static_cast<uint32_t>(n));
  head.resize(head.size() + n * kDirEntrySize, 0);
  // A stream that takes less than it is given fails the save through
  // Aborting, as the other writers do; nothing is thrown.
  bool refused = false;
  SafeStreamWrite(Stream, refused, head.data(), static_cast<int64_t>(head.size()));
  if (refused) {
    aborting = true;
    return;
  }
  const double step = 100.0 / static_cast<double>(n);
  IOParams.FreeColorMap();
  const TBLPixelFormat sourceFormat = Bitmap->PixelFormat();
  if (sourceFormat != bl24RGB) {
    IOParams.SetBitsPerSample(1);
    IOParams.SetSamplesPerPixel(1);
  }
  const TBLGlobalSettings* settings = BLGlobalSettings();
  const TResampleFilter filter =
      sourceFormat == bl1g ? rfNone : (settings != nullptr ? settings->DefaultResampleFilter() : rfFastLinear);

  std::vector<TWrittenEntry> written;
  for (size_t i = 0; i < n; ++i) {
    if (!DoProgress(Progress, static_cast<int32_t>(static_cast<double>(i) * step))) break;
    const int32_t w = std::max(1, Sizes[i].cx), h = std::max(1, Sizes[i].cy);
    int32_t bitsPerSample = 8, samplesPerPixel = 3;
    EntrySampleFormat(BitCounts[i], IOParams, bitsPerSample, samplesPerPixel);
    const bool png = IOParams.ICO_Format() == blifPNG;
    const int32_t bits = DibBits(bitsPerSample, samplesPerPixel);

    // The entry's copy, in the pixel format its rows are made from: bits
    // for 1-bit entries, colour for every other.
    TBLBitmap copy;
    if (!copy.Allocate(w, h, sourceFormat == bl1g ? bl1g : bl24RGB, 0, 255)) throw vcl::EOutOfMemory("Out of memory");
    if (sourceFormat == bl1g || sourceFormat == bl24RGB) {
      ResampleToBitmap(Bitmap, &copy, filter, nullptr, TBLProgressEvent());
    } else {
      TBLBitmap colour;
      colour.Assign(Bitmap);
      colour.SetPixelFormat(bl24RGB);
      ResampleToBitmap(&colour, &copy, filter, nullptr, TBLProgressEvent());
    }
    const TBLPixelFormat wanted = !png && bits == 1 ? bl1g : png && sourceFormat == bl1g ? bl1g : bl24RGB;
    if (copy.PixelFormat() != wanted) copy.SetPixelFormat(wanted);

    TWrittenEntry e;
    e.Width = w;
    e.Height = h;
    const int64_t entryStart = Stream.Position();
    if (png) {
      TIOParams pngParams;
      pngParams.SetBitsPerSample(bitsPerSample);
      pngParams.SetSamplesPerPixel(samplesPerPixel);
      pngParams.SetDpiX(IOParams.DpiX());
      pngParams.SetDpiY(IOParams.DpiY());
      WritePNGStream(Stream, &copy, pngParams, Progress);
      e.Bits = std::clamp(pngParams.BitsPerSample() * pngParams.SamplesPerPixel(), 1, 32);
    } else {
      WriteDibEntry(Stream, copy, bits, IOParams, aborting);
      e.Bits = bits;
    }
    // An entry whose writer failed is left out of the directory.
    if (aborting) break;
    e.Offset = static_cast<uint32_t>(entryStart - start);
    e.Size = static_cast<uint32_t>(Stream.Position() - entryStart);
    written.push_back(e);
  }

  // The directory: only the entries that were written whole.
  const int64_t end = Stream.Position();
  std::vector<uint8_t> dir;
  Put16(dir, 0);
  Put16(dir, 1);
  Put16(dir, static_cast<uint32_t>(written.size()));
  for (const TWrittenEntry& e : written) {
    dir.push_back(SideByte(e.Width));
    dir.push_back(SideByte(e.Height));
    const bool paletted = e.Bits <= 8;
    dir.push_back(paletted ? static_cast<uint8_t>(std::min(1 << e.Bits, 255)) : 0);
    dir.push_back(0);
    Put16(dir, paletted ? 0 : 1);
    Put16(dir, paletted ? 0 : static_cast<uint32_t>(e.Bits));
    Put32(dir, e.Size);
    Put32(dir, e.Offset);
  }
  Stream.SetPosition(start);
  SafeStreamWrite(Stream, aborting, dir.data(), static_cast<int64_t>(dir.size()));
  Stream.SetPosition(end);
}

}  // namespace bl
