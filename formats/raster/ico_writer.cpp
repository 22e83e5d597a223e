// Icon writer: one source picture resampled into several directory
// entries, each a DIB with its AND mask or a complete PNG file; or several
// separate images, one DIB entry each at its own size.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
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
  uint8_t WidthByte = 0;
  uint8_t HeightByte = 0;
  int32_t Bits = 0;  // 1, 4, 8, 24 or 32
  uint32_t Size = 0;
  uint32_t Offset = 0;
};

// A side of 256 is stored as 0.
uint8_t SideByte(int32_t Side) { return Side > 0 && Side < 256 ? static_cast<uint8_t>(Side) : 0; }

// The directory holds no side above 256, and readers that trust it over
// the entry's own header draw a larger entry wrongly: a larger picture is
// scaled down into 256 x 256, its proportions kept.
constexpr int32_t kMaxIconSide = 256;
void FitIconSize(int32_t& Width, int32_t& Height) {
  if (Width <= kMaxIconSide && Height <= kMaxIconSide) return;
  const int64_t longest = std::max(Width, Height);
  auto scaled = [&](int32_t Side) {
    return static_cast<int32_t>(std::max<int64_t>(1, (int64_t{Side} * kMaxIconSide + longest / 2) / longest));
  };
  Width = scaled(Width);
  Height = scaled(Height);
}

constexpr std::array<TRGB, 2> kBlackWhite{TRGB{0, 0, 0}, TRGB{255, 255, 255}};

// How the DIB form differs between the resampled entries and the entries
// of separate images.
struct TDibLayout {
  // Palette entry 0 is black and stands for every pixel that is not fully
  // opaque; otherwise the quantizer fills the whole palette.
  bool ReservedBlack = true;
  // 24-bit headers record the size of their colour rows (else 0).
  bool Size24 = false;
};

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
// bottom-up, AND mask rows bottom-up. Copy is bl1g for 1 bit (its clear
// and set bits in the two colours OneBitColours), bl24RGB or bl8p for 4
// and 8 bits (bl8p writes its own palette and indices) and bl24RGB above.
// A write the stream refuses sets Aborting and ends the entry.
void WriteDibEntry(vcl::TStream& Stream, TBLBitmap& Copy, int32_t Bits, const TIOParams& Params,
                   const TDibLayout& Layout, bool& Aborting,
                   const std::array<TRGB, 2>& OneBitColours = kBlackWhite) {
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
  Put32(header, Bits <= 8                       ? static_cast<uint32_t>((rowLen + maskRowLen) * h)
                : Bits == 24 && Layout.Size24 ? static_cast<uint32_t>(rowLen * h)
                                              : 0);
  Put32(header, static_cast<uint32_t>(vcl::Round(Params.DpiX() / 2.54 * 100)));
  Put32(header, static_cast<uint32_t>(vcl::Round(Params.DpiY() / 2.54 * 100)));
  Put32(header, 0);
  Put32(header, 0);

  // Palette and the index of each pixel for 4 and 8 bits. With a reserved
  // entry, entry 0 is black and stands for every pixel that is not fully
  // opaque. A bl8p copy keeps its own palette and indices; at 4 bits an
  // index beyond the 16 written entries takes the nearest of them, so no
  // pixel points past the palette.
  std::array<TRGB, 256> palette{};
  std::unique_ptr<TBLQuantizer> quantizer;
  std::array<uint8_t, 256> ownIndex{};
  const bool indexed = Bits > 1 && Bits <= 8 && Copy.PixelFormat() == bl8p;
  const int32_t reserved = Layout.ReservedBlack ? 1 : 0;
  int32_t paletteCount = 0;
  if (Bits == 1) {
    paletteCount = 2;
    palette[0] = OneBitColours[0];
    palette[1] = OneBitColours[1];
  } else if (indexed) {
    paletteCount = 1 << Bits;
    for (int32_t i = 0; i < paletteCount; ++i) palette[i] = Copy.GetPalette(i);
    for (int32_t i = 0; i < 256; ++i) {
      if (i < paletteCount) {
        ownIndex[i] = static_cast<uint8_t>(i);
        continue;
      }
      const TRGB c = Copy.GetPalette(i);
      const uint32_t value = (static_cast<uint32_t>(c.r) << 16) | (c.g << 8) | c.b;
      ownIndex[i] = static_cast<uint8_t>(
          std::clamp(NearestPaletteIndex(std::span<const TRGB>(palette.data(), paletteCount), paletteCount, value), 0,
                     paletteCount - 1));
    }
  } else if (Bits <= 8) {
    paletteCount = 1 << Bits;
    quantizer = std::make_unique<TBLQuantizer>(
        Copy, std::span<TRGB>(palette.data() + reserved, paletteCount - reserved), paletteCount - reserved, false);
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
          if (indexed) {
            index = ownIndex[s[x]];
          } else if (!Layout.ReservedBlack || a == nullptr || a[x] == 255) {
            const int32_t count = paletteCount - reserved;
            const TRGB c{s[3 * x], s[3 * x + 1], s[3 * x + 2]};
            int32_t q = quantizer->GetRGBIndex(c);
            if (q < 0 || q >= count) {
              const uint32_t value = (static_cast<uint32_t>(c.r) << 16) | (c.g << 8) | c.b;
              q = NearestPaletteIndex(std::span<const TRGB>(palette.data() + reserved, count), count, value);
            }
            index = q + reserved;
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

// The directory over the space left for it at Start: only the entries
// that were written whole. The stream ends up at its end again.
void WriteDirectory(vcl::TStream& Stream, int64_t Start, const std::vector<TWrittenEntry>& Written, bool& Aborting) {
  const int64_t end = Stream.Position();
  std::vector<uint8_t> dir;
  Put16(dir, 0);
  Put16(dir, 1);
  Put16(dir, static_cast<uint32_t>(Written.size()));
  for (const TWrittenEntry& e : Written) {
    dir.push_back(e.WidthByte);
    dir.push_back(e.HeightByte);
    const bool paletted = e.Bits <= 8;
    dir.push_back(paletted ? static_cast<uint8_t>(std::min(1 << e.Bits, 255)) : 0);
    dir.push_back(0);
    Put16(dir, paletted ? 0 : 1);
    Put16(dir, paletted ? 0 : static_cast<uint32_t>(e.Bits));
    Put32(dir, e.Size);
    Put32(dir, e.Offset);
  }
  Stream.SetPosition(Start);
  SafeStreamWrite(Stream, Aborting, dir.data(), static_cast<int64_t>(dir.size()));
  Stream.SetPosition(end);
}

// The directory header with room for Count entries. False when the stream
// refuses it.
bool WriteDirectorySpace(vcl::TStream& Stream, size_t Count) {
  std::vector<uint8_t> head;
  Put16(head, 0);
  Put16(head, 1);
  Put16(head, static_cast<uint32_t>(Count));
  head.resize(head.size() + Count * kDirEntrySize, 0);
  // A stream that takes less than it is given fails the save through
  // Aborting, as the other writers do; nothing is thrown.
  bool refused = false;
  SafeStreamWrite(Stream, refused, head.data(), static_cast<int64_t>(head.size()));
  return !refused;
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
  if (!WriteDirectorySpace(Stream, n)) {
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
  // 1-bit entries of a two-colour picture are made from its bits, scaled
  // pixel by pixel, and keep its two colours.
  std::array<TRGB, 2> twoColours = kBlackWhite;
  std::unique_ptr<TBLBitmap> twoColourBits;
  bool twoColoursLooked = false;

  std::vector<TWrittenEntry> written;
  for (size_t i = 0; i < n; ++i) {
    if (!DoProgress(Progress, static_cast<int32_t>(static_cast<double>(i) * step))) break;
    int32_t w = std::max(1, Sizes[i].cx), h = std::max(1, Sizes[i].cy);
    FitIconSize(w, h);
    int32_t bitsPerSample = 8, samplesPerPixel = 3;
    EntrySampleFormat(BitCounts[i], IOParams, bitsPerSample, samplesPerPixel);
    const bool png = IOParams.ICO_Format() == blifPNG;
    const int32_t bits = DibBits(bitsPerSample, samplesPerPixel);

    const bool oneBit = !png && bits == 1;
    if (oneBit && !twoColoursLooked) {
      twoColoursLooked = true;
      twoColourBits = TwoColourPaletteBits(*Bitmap, twoColours[0], twoColours[1]);
    }
    const bool fromTwoColours = oneBit && twoColourBits != nullptr;

    // The entry's copy, in the pixel format its rows are made from: bits
    // for 1-bit entries, colour for every other.
    TBLBitmap copy;
    if (!copy.Allocate(w, h, sourceFormat == bl1g || fromTwoColours ? bl1g : bl24RGB, 0, 255))
      throw vcl::EOutOfMemory("Out of memory");
    if (fromTwoColours) {
      ResampleToBitmap(twoColourBits.get(), &copy, rfNone, nullptr, TBLProgressEvent());
    } else if (sourceFormat == bl1g || sourceFormat == bl24RGB) {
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
    e.WidthByte = SideByte(w);
    e.HeightByte = SideByte(h);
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
      WriteDibEntry(Stream, copy, bits, IOParams, TDibLayout{}, aborting,
                    fromTwoColours ? twoColours : kBlackWhite);
      e.Bits = bits;
    }
    // An entry whose writer failed is left out of the directory.
    if (aborting) break;
    e.Offset = static_cast<uint32_t>(entryStart - start);
    e.Size = static_cast<uint32_t>(Stream.Position() - entryStart);
    written.push_back(e);
  }

  WriteDirectory(Stream, start, written, aborting);
}

namespace {

// The colour form of an entry's image: bl24RGB (with the alpha in its
// channel) for everything that is not bl1g, bl24RGB or bl8p. Keeps the
// source when it is already fit; Scratch holds a converted copy.
TBLBitmap& EntryImage(TBLBitmap& Source, TBLBitmap& Scratch) {
  const TBLPixelFormat f = Source.PixelFormat();
  if (f == bl1g || f == bl24RGB || f == bl8p) return Source;
  Scratch.Assign(&Source);
  if (Scratch.PixelFormat() == bl32RGB && Scratch.AlphaLocation() == iaRGBA) Scratch.SynchronizeRGBA(true, true);
  if (Scratch.PixelFormat() != bl24RGB) Scratch.SetPixelFormat(bl24RGB);
  return Scratch;
}

// The entry's depth: 1 bit for bits, 32 for colour with alpha between 0
// and 255, else what its parameters ask for.
int32_t EntryBits(TBLBitmap& Image, const TIOParams& Params) {
  if (Image.PixelFormat() == bl1g) return 1;
  if (Image.PixelFormat() == bl24RGB && HasPartialAlpha(Image)) return 32;
  return DibBits(Params.BitsPerSample(), Params.SamplesPerPixel());
}

}  // namespace

void WriteMultiICOStream(vcl::TStream& Stream, const std::vector<TBLIconEntry>& Entries, TProgressRec& Progress) {
  bool ownFlag = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : ownFlag;
  const size_t n = Entries.size();
  const bool usable = std::all_of(Entries.begin(), Entries.end(), [](const TBLIconEntry& e) {
    return e.Bitmap != nullptr && e.Bitmap->Width() >= 1 && e.Bitmap->Height() >= 1;
  });
  if (n == 0 || n > 0xFFFF || !usable) {
    aborting = true;
    return;
  }
  const int64_t start = Stream.Position();
  if (!WriteDirectorySpace(Stream, n)) {
    aborting = true;
    return;
  }
  const double step = 100.0 / static_cast<double>(n);
  const TDibLayout layout{.ReservedBlack = false, .Size24 = true};
  const TBLGlobalSettings* settings = BLGlobalSettings();
  const TResampleFilter defaultFilter = settings != nullptr ? settings->DefaultResampleFilter() : rfFastLinear;

  std::vector<TWrittenEntry> written;
  for (size_t i = 0; i < n; ++i) {
    if (!DoProgress(Progress, static_cast<int32_t>(static_cast<double>(i) * step))) break;
    TIOParams defaults;
    TIOParams& params = Entries[i].Params != nullptr ? *Entries[i].Params : defaults;
    params.FreeColorMap();

    TBLBitmap scratch;
    TBLBitmap* image = &EntryImage(*Entries[i].Bitmap, scratch);
    int32_t w = image->Width(), h = image->Height();
    FitIconSize(w, h);
    std::unique_ptr<TBLBitmap> sized;
    if (w != image->Width() || h != image->Height()) {
      const bool bilevel = image->PixelFormat() == bl1g;
      sized = std::make_unique<TBLBitmap>();
      if (!sized->Allocate(w, h, bilevel ? bl1g : bl24RGB, 0, 255)) throw vcl::EOutOfMemory("Out of memory");
      ResampleToBitmap(image, sized.get(), bilevel ? rfNone : defaultFilter, nullptr, TBLProgressEvent());
      image = sized.get();
    }
    const int32_t bits = EntryBits(*image, params);
    std::array<TRGB, 2> twoColours = kBlackWhite;
    std::unique_ptr<TBLBitmap> twoColourBits;
    if (bits == 1) twoColourBits = TwoColourPaletteBits(*image, twoColours[0], twoColours[1]);
    if (twoColourBits != nullptr) image = twoColourBits.get();
    // The rows the depth is made from: bits for 1 bit, the palette image
    // itself or colour for 4 and 8, colour above. The caller's bitmap is
    // never changed.
    const TBLPixelFormat wanted = bits == 1                                     ? bl1g
                                  : bits <= 8 && image->PixelFormat() == bl8p ? bl8p
                                                                              : bl24RGB;
    if (image->PixelFormat() != wanted) {
      if (image != &scratch) {
        scratch.Assign(image);
        image = &scratch;
      }
      scratch.SetPixelFormat(wanted);
    }

    TWrittenEntry e;
    e.WidthByte = SideByte(image->Width());
    e.HeightByte = SideByte(image->Height());
    e.Bits = bits;
    const int64_t entryStart = Stream.Position();
    WriteDibEntry(Stream, *image, bits, params, layout, aborting, twoColours);
    if (aborting) break;
    const int64_t entryEnd = Stream.Position();
    // Offsets and sizes are 32-bit: an entry beyond them cannot be listed.
    if (entryEnd - start > static_cast<int64_t>(UINT32_MAX)) {
      aborting = true;
      break;
    }
    e.Offset = static_cast<uint32_t>(entryStart - start);
    e.Size = static_cast<uint32_t>(entryEnd - entryStart);
    written.push_back(e);
  }
  WriteDirectory(Stream, start, written, aborting);
}

}  // namespace bl
