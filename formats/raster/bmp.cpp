// BMP/DIB reader and the RLE4/RLE8 codecs (the writer is in bmp_writer.cpp).
#include "formats/raster/bmp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "foundation/bit_helpers.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

constexpr uint16_t kBMType = 0x4D42;  // "BM"
constexpr int32_t kCoreHeaderSize = 12;
// The smallest header beside the core one that still holds width, height,
// planes and bit count (an OS/2 2.x header may stop there).
constexpr int32_t kMinInfoHeaderSize = 16;
constexpr int32_t kInfoHeaderSize = 40;
// Longer headers are read this far; the rest is skipped.
constexpr int32_t kMaxHeaderRead = 64;
// How far the pixels may outgrow the data left before a header is refused:
// RLE runs and deltas expand a lot.
constexpr int64_t kMaxExpansion = 256;

struct TInfoHeader {
  int32_t HeaderSize = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool TopDown = false;
  uint16_t BitCount = 0;
  uint32_t Compression = 0;
  uint32_t ImageSize = 0;
  int32_t XPelsPerMeter = 0;
  int32_t YPelsPerMeter = 0;
  uint32_t ClrUsed = 0;
  bool HasMasks = false;
  uint32_t Masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
};

TIOBMPVersion VersionOfHeader(int32_t Size) {
  switch (Size) {
    case 12: return ioBMP_BMOS2V1;
    case 40: return ioBMP_BM3;
    case 56: return ioBMP_V3;
    case 64: return ioBMP_BMOS2V2;
    case 108: return ioBMP_V4;
    case 124: return ioBMP_V5;
    default: return ioBMP_BM;
  }
}

// The information header at the stream's position; the stream is left
// after the whole header. False when it is cut short or too small to hold
// the fields every header has.
bool ReadInfoHeader(vcl::TStream& Stream, TInfoHeader& H) {
  const int64_t headerStart = Stream.Position();
  uint8_t b[kMaxHeaderRead] = {};
  if (!ReadExact(Stream, b, 4)) return false;
  H.HeaderSize = static_cast<int32_t>(GetLE32(b));
  if (H.HeaderSize == kCoreHeaderSize) {
    if (!ReadExact(Stream, b + 4, 8)) return false;
    H.Width = GetLE16(b + 4);
    H.Height = GetLE16(b + 6);
    H.BitCount = GetLE16(b + 10);
    return true;
  }
  // Between the core and the information header sizes the fields past the
  // header's end are absent, not taken from the palette that follows.
  if (H.HeaderSize < kMinInfoHeaderSize) return false;
  const int32_t toRead = std::min(H.HeaderSize, kMaxHeaderRead);
  if (!ReadExact(Stream, b + 4, toRead - 4)) return false;
  H.Width = static_cast<int32_t>(GetLE32(b + 4));
  const int32_t height = static_cast<int32_t>(GetLE32(b + 8));
  H.TopDown = height < 0;
  H.Height = height < 0 ? -static_cast<int64_t>(height) : height;
  H.BitCount = GetLE16(b + 14);
  H.Compression = GetLE32(b + 16);
  H.ImageSize = GetLE32(b + 20);
  H.XPelsPerMeter = static_cast<int32_t>(GetLE32(b + 24));
  H.YPelsPerMeter = static_cast<int32_t>(GetLE32(b + 28));
  H.ClrUsed = GetLE32(b + 32);
  if (H.HeaderSize == 56 || H.HeaderSize == 108 || H.HeaderSize == 124) {
    H.HasMasks = true;
    for (int i = 0; i < 4; ++i) H.Masks[i] = GetLE32(b + 40 + 4 * i);
  }
  Stream.Seek(headerStart + H.HeaderSize, vcl::soBeginning);
  return true;
}

// v shifted left by Shift bits (right for a negative Shift); bits shifted
// out beyond 64 are gone rather than undefined.
uint64_t ShiftBy(uint64_t v, int32_t Shift) {
  if (Shift >= 64 || Shift <= -64) return 0;
  return Shift >= 0 ? v << Shift : v >> -Shift;
}

// One bit-field channel of a 32-bit pixel scaled to 8 bits.
struct TChannel32 {
  uint32_t Mask = 0;
  int32_t Low = 0;
  int32_t Down = 0;
  int32_t Up = 0;
  explicit TChannel32(uint32_t AMask) : Mask(AMask) {
    if (Mask == 0) return;
    Low = LowestSetBitPosition(static_cast<int32_t>(Mask)) - 1;
    const int32_t w = BitFieldWidth(static_cast<int32_t>(Mask));
    Down = std::max(0, w - 8);
    Up = std::max(0, 8 - w);
  }
  uint8_t Get(uint32_t v) const {
    if (Mask == 0) return 0;
    const uint64_t c = (static_cast<uint64_t>((v & Mask) >> Low) >> Down) << Up;
    return static_cast<uint8_t>(std::min<uint64_t>(c, 255));
  }
};

// Where decoded alpha values go: an 8-bit mask beside the bitmap (the
// caller's, or one made here), kept only when it holds something other than
// all 0 or all 255.
class TAlphaSink {
public:
  TAlphaSink(TBLMask*& Mask, int32_t Width, int32_t Height) : fMask(Mask) {
    if (fMask == nullptr) {
      fOwned = std::make_unique<TBLMask>();
      fMask = fOwned.get();
    }
    fMask->AllocateBits(Width, Height, 8, 255, true);
    fMask->SetFull(false);
  }
  // Left without Finish (the read failed): a mask made here goes, and the
  // caller's reference with it.
  ~TAlphaSink() {
    if (fOwned != nullptr) fMask = nullptr;
  }
  TAlphaSink(const TAlphaSink&) = delete;
  TAlphaSink& operator=(const TAlphaSink&) = delete;
  uint8_t* Row(int32_t y) { return fMask->GetScanline(y); }
  void Note(uint8_t a) {
    fAnyNonZero |= a != 0;
    fAnyPartial |= a != 255;
  }
  // Hands the mask over, or frees it and clears the reference.
  void Finish() {
    if (!fAnyNonZero || !fAnyPartial) {
      if (fOwned == nullptr) delete fMask;  // the caller's, handed to the reader
      fOwned.reset();
      fMask = nullptr;
      return;
    }
    fMask->SyncRect();
    (void)fOwned.release();  // the caller owns it now
  }

private:
  TBLMask*& fMask;
  std::unique_ptr<TBLMask> fOwned;
  bool fAnyNonZero = false;
  bool fAnyPartial = false;
};

// ---- RLE decoding

template <bool Four, bool ToRGB>
void DecodeRLE(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette, int32_t PaletteCount,
               TProgressRec& Progress, int32_t RowOrigin) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (w <= 0 || h <= 0 || Data == nullptr || Count <= 0) return;
  if (ToRGB && Palette == nullptr) return;
  const bool topDown = RowOrigin != 0;
  int32_t k = 0;  // storage row, 0 first in the data
  int64_t x = 0;
  uint8_t* row = nullptr;
  auto mapRow = [&] { row = static_cast<uint8_t*>(Bitmap.GetScanline(topDown ? k : h - 1 - k)); };
  mapRow();
  int32_t lastPercent = -1;
  auto put = [&](uint8_t index) {
    if constexpr (Four && ToRGB) {
      // An index outside the palette draws nothing and takes no place.
      if (index >= PaletteCount) return;
    }
    // Pixels past the row's end are dropped. Writers that encode the
    // padded row (ImageMagick does) put them there, and painting them over
    // the last pixel would change the image.
    const int64_t at = x;
    if (at >= w) return;
    ++x;
    if (row == nullptr) return;
    if constexpr (ToRGB) {
      std::memcpy(row + at * 3, &Palette[index], 3);
    } else {
      row[at] = index;
    }
  };
  // False once decoding is over (past the last row, or aborted).
  auto nextRows = [&](int32_t Rows) {
    k += Rows;
    x = 0;
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(vcl::Trunc(std::min(k, h) * Progress.per1)),
                             lastPercent))
      return false;
    if (k >= h) return false;
    mapRow();
    return true;
  };
  int64_t i = 0;
  while (i + 1 < Count) {
    const uint8_t n = Data[i], v = Data[i + 1];
    i += 2;
    if (n > 0) {
      if constexpr (Four) {
        const uint8_t hi = v >> 4, lo = v & 0x0F;
        for (int32_t j = 0; j < n; ++j) put((j & 1) ? lo : hi);
      } else {
        for (int32_t j = 0; j < n; ++j) put(v);
      }
      continue;
    }
    if (v == 0) {  // end of line
      if (!nextRows(1)) return;
    } else if (v == 1) {  // end of bitmap
      return;
    } else if (v == 2) {  // delta
      if (i + 1 >= Count) return;
      const int64_t dx = Data[i], dy = Data[i + 1];
      i += 2;
      const int64_t keepX = x + dx;
      if (dy > 0 && !nextRows(static_cast<int32_t>(dy))) return;
      x = keepX;
    } else {  // literal of v pixels
      const int64_t bytes = Four ? (v + 1) / 2 : v;
      const int64_t avail = std::min(bytes, Count - i);
      if constexpr (Four) {
        for (int64_t j = 0; j < v && j / 2 < avail; ++j) {
          const uint8_t b = Data[i + j / 2];
          put((j & 1) ? (b & 0x0F) : (b >> 4));
        }
      } else {
        for (int64_t j = 0; j < avail; ++j) put(Data[i + j]);
      }
      i += bytes + (bytes & 1);
    }
  }
}

// ---- RLE encoding

template <bool Four>
int32_t EncodeRow(const uint8_t* Row, int32_t Count, uint8_t* Out) {
  int32_t o = 0;
  auto val = [&](int32_t i) -> uint8_t { return Four ? (Row[i] & 0x0F) : Row[i]; };
  auto run = [&](int32_t len, uint8_t v) {
    Out[o++] = static_cast<uint8_t>(len);
    Out[o++] = Four ? static_cast<uint8_t>((v << 4) | v) : v;
  };
  // Pending literal pixels [From, To) in pieces of at most 255.
  auto flush = [&](int32_t From, int32_t To) {
    while (From < To) {
      const int32_t len = std::min(255, To - From);
      if (len == 1) {
        run(1, val(From));
      } else if (len == 2) {
        if constexpr (Four) {
          Out[o++] = 2;
          Out[o++] = static_cast<uint8_t>((val(From) << 4) | val(From + 1));
        } else {
          run(1, val(From));
          run(1, val(From + 1));
        }
      } else {
        Out[o++] = 0;
        Out[o++] = static_cast<uint8_t>(len);
        int32_t bytes = 0;
        if constexpr (Four) {
          for (int32_t j = 0; j < len; j += 2) {
            const uint8_t hi = val(From + j);
            const uint8_t lo = j + 1 < len ? val(From + j + 1) : 0;
            Out[o++] = static_cast<uint8_t>((hi << 4) | lo);
            ++bytes;
          }
        } else {
          for (int32_t j = 0; j < len; ++j) Out[o++] = val(From + j);
          bytes = len;
        }
        if (bytes & 1) Out[o++] = 0;
      }
      From += len;
    }
  };
  int32_t pending = 0, i = 0;
  while (i < Count) {
    if (i + 1 < Count && val(i) == val(i + 1)) {
      flush(pending, i);
      int32_t len = 2;
      while (i + len < Count && len < 255 && val(i + len) == val(i)) ++len;
      run(len, val(i));
      i += len;
      pending = i;
    } else {
      ++i;
      if (i - pending >= 256) {
        flush(pending, i);
        pending = i;
      }
    }
  }
  flush(pending, Count);
  Out[o++] = 0;
  Out[o++] = 0;
  return o;
}

// ---- Pixel rows

struct TDecodeContext {
  vcl::TStream* Stream = nullptr;
  TBLBitmap* Bitmap = nullptr;
  TProgressRec* Progress = nullptr;
  int32_t Width = 0;
  int32_t Height = 0;
  bool TopDown = false;
  int64_t RowLen = 0;  // stored row length
  std::vector<uint8_t> Buffer;
  int32_t LastPercent = -1;

  int32_t TargetRow(int32_t k) const { return TopDown ? k : Height - 1 - k; }
  // Progress before stored row k; False when aborted.
  bool Step(int32_t k) {
    return DoProgressIfChanged(*Progress, static_cast<int32_t>(vcl::Trunc(k * Progress->per1)), LastPercent);
  }
  // Reads stored row k into Buffer; False when the data runs out.
  bool ReadRow() { return Stream->Read(Buffer.data(), RowLen) == RowLen; }
};

// Each stored row through Convert(source row, target row); a short last
// row still counts, with the missing bytes zero.
template <typename F>
void ForEachRow(TDecodeContext& C, F&& Convert) {
  C.Buffer.assign(static_cast<size_t>(C.RowLen), 0);
  for (int32_t k = 0; k < C.Height; ++k) {
    if (!C.Step(k)) return;
    const int64_t got = C.Stream->Read(C.Buffer.data(), C.RowLen);
    if (got <= 0) return;
    if (got < C.RowLen) std::fill(C.Buffer.begin() + got, C.Buffer.end(), 0);
    auto* target = static_cast<uint8_t*>(C.Bitmap->GetScanline(C.TargetRow(k)));
    if (target != nullptr) Convert(C.Buffer.data(), target);
    if (got < C.RowLen) return;
  }
}

// Rows whose stored form is the bitmap's row form (1 and 24 bits): read
// straight into the bitmap where the lengths allow.
void CopyRows(TDecodeContext& C) {
  const int64_t bitmapRowLen = C.Bitmap->RowLen();
  if (bitmapRowLen != C.RowLen) {
    const int64_t n = std::min(bitmapRowLen, C.RowLen);
    ForEachRow(C, [&](const uint8_t* s, uint8_t* d) { std::memcpy(d, s, static_cast<size_t>(n)); });
    return;
  }
  // Stored rows that follow each other in the bitmap's memory as in the
  // file go in large reads: far fewer calls into the stream. A read covers
  // at most 1% of the rows, so every percentage is still reported.
  const int32_t rowsPerRead =
      static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>((int64_t{1} << 20) / C.RowLen, C.Height / 100)));
  for (int32_t k = 0; k < C.Height;) {
    if (!C.Step(k)) return;
    auto* target = static_cast<uint8_t*>(C.Bitmap->GetScanline(C.TargetRow(k)));
    if (target == nullptr) return;
    int32_t rows = 1;
    if (C.Bitmap->Location() == blMemory && C.Bitmap->FragmentsCount() == 0) {
      const int32_t most = std::min(rowsPerRead, C.Height - k);
      // One block has evenly spaced rows: when the next stored row lies
      // just after this one, so do the rest.
      auto* next = most > 1 ? static_cast<uint8_t*>(C.Bitmap->GetScanline(C.TargetRow(k + 1))) : nullptr;
      if (next != nullptr && next - target == C.RowLen) rows = most;
    }
    const int64_t bytes = rows * C.RowLen;
    if (C.Stream->Read(target, bytes) < bytes) return;
    k += rows;
  }
}

}  // namespace

// ---- RLE entries

void DecodeBMPRLE8(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                   TProgressRec& Progress, int32_t RowOrigin) {
  DecodeRLE<false, false>(Bitmap, Data, Count, Palette, 256, Progress, RowOrigin);
}

void DecodeBMPRLE8ToRGB(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                        TProgressRec& Progress, int32_t RowOrigin) {
  DecodeRLE<false, true>(Bitmap, Data, Count, Palette, 256, Progress, RowOrigin);
}

void DecodeBMPRLE4(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                   TProgressRec& Progress, int32_t RowOrigin) {
  DecodeRLE<true, false>(Bitmap, Data, Count, Palette, 16, Progress, RowOrigin);
}

void DecodeBMPRLE4ToRGB(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                        int32_t PaletteCount, TProgressRec& Progress, int32_t RowOrigin) {
  DecodeRLE<true, true>(Bitmap, Data, Count, Palette, PaletteCount, Progress, RowOrigin);
}

int32_t EncodeBMPRLE8Row(const uint8_t* Row, int32_t Count, uint8_t* Output) {
  return EncodeRow<false>(Row, Count, Output);
}

int32_t EncodeBMPRLE4Row(const uint8_t* Row, int32_t Count, uint8_t* Output) {
  return EncodeRow<true>(Row, Count, Output);
}

// At most two bytes a pixel (a single pixel as a run of one, or a literal
// of three with its pad byte) plus the end of line.
int64_t BMPRLEOutputSize(int32_t Count) { return 2 * static_cast<int64_t>(std::max(Count, 0)) + 8; }

// ---- Reader

void ReadBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, int64_t DataLength, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, bool NoFileHeader, TBLMask*& Mask, bool IgnoreAlpha) {
  try {
    const int64_t start = Stream.Position();
    const int64_t streamSize = Stream.Size();
    uint16_t type = kBMType;
    int64_t fileSize = streamSize;
    uint32_t pixelOffset = 0;
    if (!IOParams.IsResource() && !NoFileHeader) {
      uint8_t fh[14];
      if (!ReadExact(Stream, fh, sizeof fh)) return SetAborting(Progress);
      type = GetLE16(fh);
      fileSize = GetLE32(fh + 2);
      pixelOffset = GetLE32(fh + 10);
    }
    if (DataLength <= 0 && fileSize > 0) DataLength = fileSize;
    if (type != kBMType) return SetAborting(Progress);

    TInfoHeader H;
    {
      uint8_t sizeBytes[4];
      if (!ReadExact(Stream, sizeBytes, 4)) return SetAborting(Progress);
      if (static_cast<int64_t>(GetLE32(sizeBytes)) > streamSize) return SetAborting(Progress);
      Stream.Seek(-4, vcl::soCurrent);
    }
    IOParams.FreeColorMap();
    if (!ReadInfoHeader(Stream, H)) return SetAborting(Progress);
    const bool core = H.HeaderSize == kCoreHeaderSize;
    // A negative width has no meaning; the largest negative height cannot
    // be turned around.
    if (H.Width < 0 || H.Width > INT32_MAX || H.Height > INT32_MAX) return SetAborting(Progress);
    const auto width = static_cast<int32_t>(H.Width);
    const auto height = static_cast<int32_t>(H.Height);
    IOParams.SetWidth(width);
    IOParams.SetHeight(height);
    IOParams.SetOriginalWidth(width);
    IOParams.SetOriginalHeight(height);
    IOParams.UpdateDpi(H.XPelsPerMeter * 2.54 / 100, H.YPelsPerMeter * 2.54 / 100);
    IOParams.SetBMP_Version(VersionOfHeader(H.HeaderSize));
    const int32_t bitCount = H.BitCount;

    // Palette
    int32_t paletteCount = 0;
    int32_t entrySize = 4;
    if (core) {
      if (bitCount <= 8) paletteCount = 1 << bitCount;
      entrySize = 3;
    } else {
      paletteCount = H.ClrUsed > 256 ? 0 : static_cast<int32_t>(H.ClrUsed);
      if (paletteCount == 0 && bitCount <= 8) paletteCount = 1 << bitCount;
      if (bitCount > 8) paletteCount = 0;
    }
    std::vector<TRGB> colorMap(static_cast<size_t>(paletteCount));
    if (paletteCount > 0) {
      std::vector<uint8_t> raw(static_cast<size_t>(paletteCount) * entrySize, 0);
      // A file cut inside its palette has no pixels to show either.
      if (!ReadExact(Stream, raw.data(), static_cast<int64_t>(raw.size()))) return SetAborting(Progress);
      for (int32_t i = 0; i < paletteCount; ++i) {
        const uint8_t* e = raw.data() + static_cast<size_t>(i) * entrySize;
        colorMap[i] = TRGB{e[0], e[1], e[2]};
      }
      // A one-entry map of a 1-bit image has no colour for the set bits:
      // black stands in for it rather than whatever lies beyond the map.
      if (bitCount == 1 && paletteCount == 1) colorMap.push_back(TRGB{});
      IOParams.InitColorMap(static_cast<int32_t>(colorMap.size()), colorMap.data());
    }

    // Bit-field masks
    bool force24 = false;
    uint32_t masks[4] = {0, 0, 0, 0};
    if (H.Compression == 3) {
      if (H.HasMasks) {
        std::copy(H.Masks, H.Masks + 4, masks);
      } else if (bitCount == 16 || bitCount == 32) {
        uint8_t m[12] = {};
        if (!ReadExact(Stream, m, sizeof m)) return SetAborting(Progress);
        for (int i = 0; i < 3; ++i) masks[i] = GetLE32(m + 4 * i);
        if (bitCount == 32) {
          masks[3] = 0;
          IgnoreAlpha = true;
          force24 = true;
        }
      }
    }
    if (bitCount >= 33) return SetAborting(Progress);

    IOParams.SetImageCount(1);
    IOParams.SetBMP_Compression(H.Compression == 1 || H.Compression == 2 ? ioBMP_RLE : ioBMP_UNCOMPRESSED);
    if (pixelOffset != 0) Stream.Seek(start + pixelOffset, vcl::soBeginning);
    const int64_t position = Stream.Position();
    int64_t compressedSize = DataLength > 0 ? DataLength - (position - start) : static_cast<int64_t>(H.ImageSize);
    // Sizes from the header are only claims: never more than the stream holds.
    const int64_t left = std::max<int64_t>(0, streamSize - position);
    compressedSize = std::clamp<int64_t>(compressedSize, 0, left);

    int32_t bitsPerSample = 8, samplesPerPixel = 3;
    switch (bitCount) {
      case 1: bitsPerSample = 1, samplesPerPixel = 1; break;
      case 4: bitsPerSample = 4, samplesPerPixel = 1; break;
      case 8: bitsPerSample = 8, samplesPerPixel = 1; break;
      case 16: bitsPerSample = 5, samplesPerPixel = 3; break;
      case 32: bitsPerSample = 8, samplesPerPixel = 4; break;
      default: break;
    }
    IOParams.SetBitsPerSample(bitsPerSample);
    IOParams.SetSamplesPerPixel(samplesPerPixel);
    if (ParamsOnly || Bitmap == nullptr || width == 0 || height == 0) return;
    // Rows cut short still load what they hold, but a file that ends
    // before its first pixel byte holds no image.
    if (left == 0) return SetAborting(Progress);

    // Pixel format
    const bool native = IOParams.NativePixelFormat();
    // Without bit fields the masks are the usual ones.
    if (H.Compression != 3) {
      if (bitCount == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
      } else if (bitCount == 32) {
        masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF, masks[3] = 0xFF000000;
      }
    }
    const bool allOnes16 = masks[0] == 0xFFFFFFFF && masks[1] == 0xFFFFFFFF && masks[2] == 0xFFFFFFFF;
    const bool anyOnes16 = masks[0] == 0xFFFFFFFF || masks[1] == 0xFFFFFFFF || masks[2] == 0xFFFFFFFF;
    // 1-bit images keep their bits for a black and white palette either way
    // round; any other palette is painted in 24 bits.
    std::vector<TRGB> pal(256);
    std::copy(colorMap.begin(), colorMap.begin() + std::min<size_t>(colorMap.size(), 256), pal.begin());
    const TRGB black{0, 0, 0}, white{255, 255, 255};
    const bool twoEntries = colorMap.size() == 2;
    const bool whiteBlack = twoEntries && colorMap[0] == white && colorMap[1] == black;
    const bool blackWhite = twoEntries && colorMap[0] == black && colorMap[1] == white;
    TBLPixelFormat format = bl24RGB;
    if (bitCount == 1)
      format = (whiteBlack || blackWhite || native) ? bl1g : bl24RGB;
    else if ((bitCount == 4 || bitCount == 8) && native)
      format = bl8p;
    else if (bitCount == 16 && native && allOnes16)
      format = bl16g;
    else if (bitCount == 32 && native && !force24)
      format = bl32RGB;

    const int64_t rowLen = BitmapRowLength(width, bitCount, 32);
    const bool rle = (bitCount == 4 && H.Compression == 2) || (bitCount == 8 && H.Compression == 1);
    if (!ImageSizeBacked(width, height, format, left, kMaxExpansion)) return SetAborting(Progress);
    // Pixels the data does not reach are black rather than left over.
    const bool shortData = rle || rowLen * height > left;
    Bitmap->RemoveAlphaChannel(false, 0);
    if (!Bitmap->Allocate(width, height, format, shortData ? 0 : blNoFill, 255)) return SetAborting(Progress);
    if (format == bl8p) {
      for (int32_t i = 0; i < static_cast<int32_t>(colorMap.size()) && i < Bitmap->PaletteLength(); ++i)
        Bitmap->SetPalette(i, colorMap[i]);
      Bitmap->SetPaletteUsed(bitCount == 4 ? 16 : 256);
    }
    Progress.per1 = 100.0 / height;

    TDecodeContext C;
    C.Stream = &Stream;
    C.Bitmap = Bitmap;
    C.Progress = &Progress;
    C.Width = width;
    C.Height = height;
    C.TopDown = H.TopDown;
    C.RowLen = rowLen;
    const int32_t rowOrigin = H.TopDown ? height - 1 : 0;

    auto decodeRLE = [&](auto&& Decode) {
      std::vector<uint8_t> block(static_cast<size_t>(compressedSize));
      const int64_t got = Stream.Read(block.data(), compressedSize);
      Decode(block.data(), std::max<int64_t>(got, 0));
    };

    switch (bitCount) {
      case 1:
        if (H.Compression != 0 && H.Compression != 3) break;
        if (format == bl1g && !whiteBlack) {
          CopyRows(C);
        } else if (format == bl1g) {
          // White, black: inverted so that a clear bit is black.
          const int64_t n = std::min(Bitmap->RowLen(), rowLen);
          ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
            for (int64_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(~s[i]);
          });
        } else {
          const TRGB c0 = pal[0], c1 = pal[1];
          ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
            for (int32_t x = 0; x < width; ++x, d += 3) {
              const TRGB& c = (s[x >> 3] & (0x80 >> (x & 7))) ? c1 : c0;
              d[0] = c.b, d[1] = c.g, d[2] = c.r;
            }
          });
        }
        break;
      case 4:
        if (H.Compression == 0) {
          ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
            for (int32_t x = 0; x < width; ++x) {
              const uint8_t index = (x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4);
              if (format == bl8p) {
                d[x] = index;
              } else {
                std::memcpy(d + 3 * static_cast<int64_t>(x), &pal[index], 3);
              }
            }
          });
        } else if (H.Compression == 2) {
          decodeRLE([&](const uint8_t* data, int64_t n) {
            if (format == bl8p)
              DecodeBMPRLE4(*Bitmap, data, n, pal.data(), Progress, rowOrigin);
            else
              DecodeBMPRLE4ToRGB(*Bitmap, data, n, pal.data(), static_cast<int32_t>(colorMap.size()), Progress,
                                 rowOrigin);
          });
        }
        break;
      case 8:
        if (H.Compression == 0) {
          if (format == bl8p) {
            CopyRows(C);
          } else {
            ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
              for (int32_t x = 0; x < width; ++x) std::memcpy(d + 3 * static_cast<int64_t>(x), &pal[s[x]], 3);
            });
          }
        } else if (H.Compression == 1) {
          decodeRLE([&](const uint8_t* data, int64_t n) {
            if (format == bl8p)
              DecodeBMPRLE8(*Bitmap, data, n, pal.data(), Progress, rowOrigin);
            else
              DecodeBMPRLE8ToRGB(*Bitmap, data, n, pal.data(), Progress, rowOrigin);
          });
        }
        break;
      case 16: {
        if (anyOnes16) {
          ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
            for (int32_t x = 0; x < width; ++x) {
              const uint16_t v = GetLE16(s + 2 * static_cast<int64_t>(x));
              if (format == bl16g) {
                std::memcpy(d + 2 * static_cast<int64_t>(x), &v, 2);
              } else {
                const auto g = static_cast<uint8_t>(v >> 8);
                d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = g;
              }
            }
          });
          break;
        }
        const int32_t wR = BitFieldWidth(static_cast<int32_t>(masks[0]));
        const int32_t wG = BitFieldWidth(static_cast<int32_t>(masks[1]));
        const int32_t wB = BitFieldWidth(static_cast<int32_t>(masks[2]));
        const int32_t shiftR = -(wR + wG + wB - 8), shiftG = -(wG + wB - 8), shiftB = 8 - wB;
        ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
          for (int32_t x = 0; x < width; ++x, d += 3) {
            const uint32_t v = GetLE16(s + 2 * static_cast<int64_t>(x));
            d[2] = static_cast<uint8_t>(ShiftBy(v & masks[0], shiftR));
            d[1] = static_cast<uint8_t>(ShiftBy(v & masks[1], shiftG));
            d[0] = static_cast<uint8_t>(ShiftBy(v & masks[2], shiftB));
          }
        });
        break;
      }
      case 24: CopyRows(C); break;
      case 32: {
        const TChannel32 r(masks[0]), g(masks[1]), b(masks[2]), a(masks[3]);
        if (format == bl32RGB) {
          ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
            for (int32_t x = 0; x < width; ++x, s += 4, d += 4) {
              const uint32_t v = GetLE32(s);
              d[0] = b.Get(v), d[1] = g.Get(v), d[2] = r.Get(v), d[3] = a.Get(v);
            }
          });
          Bitmap->SetAlphaLocation(iaRGBA);
          break;
        }
        const bool withAlpha = !IgnoreAlpha && masks[3] != 0;
        std::optional<TAlphaSink> alpha;
        if (withAlpha) alpha.emplace(Mask, width, height);
        int32_t k = 0;
        ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
          uint8_t* ad = withAlpha ? alpha->Row(C.TargetRow(k)) : nullptr;
          ++k;
          for (int32_t x = 0; x < width; ++x, s += 4, d += 3) {
            const uint32_t v = GetLE32(s);
            d[0] = b.Get(v), d[1] = g.Get(v), d[2] = r.Get(v);
            if (ad != nullptr) {
              const uint8_t av = a.Get(v);
              ad[x] = av;
              alpha->Note(av);
            }
          }
        });
        if (withAlpha) alpha->Finish();
        break;
      }
      default: break;
    }
  } catch (const std::exception&) {
    // A stream or bitmap that fails under the reader ends the read as bad
    // input does.
    SetAborting(Progress);
  }
}

// ---- Headerless raw pixels: not part of this build yet.

void ReadBMPRAWStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

void WriteBMPRAWStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
