// BMP/DIB reader and the RLE4/RLE8 codecs (the writer is in bmp_writer.cpp).
#include "formats/raster/bmp.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/dib_decoding.h"
#include "bitmap/mask.h"
#include "formats/codecs/png.h"
#include "foundation/bit_helpers.h"
#include "foundation/failure.h"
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
// Longer headers are read this far; the rest is skipped.
constexpr int32_t kMaxHeaderRead = 64;

// Compression values of the information header.
constexpr uint32_t kBI_RGB = 0;
constexpr uint32_t kBI_RLE8 = 1;
constexpr uint32_t kBI_RLE4 = 2;
constexpr uint32_t kBI_BITFIELDS = 3;  // OS/2: Huffman 1D with 1 bit
constexpr uint32_t kBI_JPEG = 4;       // OS/2: RLE24 with 24 bits
constexpr uint32_t kBI_PNG = 5;
constexpr uint32_t kBI_ALPHABITFIELDS = 6;

struct TInfoHeader {
  int32_t HeaderSize = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool TopDown = false;
  uint16_t Planes = 0;
  uint16_t BitCount = 0;
  uint32_t Compression = 0;
  uint32_t ImageSize = 0;
  int32_t XPelsPerMeter = 0;
  int32_t YPelsPerMeter = 0;
  uint32_t ClrUsed = 0;
  int32_t MaskCount = 0;             // masks held in the header: 0, 3 or 4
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

// Header sizes that writers produce: the OS/2 1.x core header, OS/2 2.x
// headers cut after any of their 16 to 64 bytes (40, 52 and 56 are also
// the Windows ones), and the Windows 108 and 124-byte headers. Any other
// size is no bitmap any program wrote, so the file is refused rather than
// guessed at.
bool KnownHeaderSize(int32_t Size) {
  return Size == kCoreHeaderSize || (Size >= kMinInfoHeaderSize && Size <= kMaxHeaderRead && Size % 2 == 0) ||
         Size == 108 || Size == 124;
}

// The information header at the stream's position; the stream is left
// after the whole header. False when it is cut short or has a size no
// writer uses.
bool ReadInfoHeader(vcl::TStream& Stream, TInfoHeader& H) {
  const int64_t headerStart = Stream.Position();
  uint8_t b[kMaxHeaderRead] = {};
  if (!ReadExact(Stream, b, 4)) return false;
  H.HeaderSize = static_cast<int32_t>(GetLE32(b));
  if (!KnownHeaderSize(H.HeaderSize)) return false;
  if (H.HeaderSize == kCoreHeaderSize) {
    if (!ReadExact(Stream, b + 4, 8)) return false;
    H.Width = GetLE16(b + 4);
    H.Height = GetLE16(b + 6);
    H.Planes = GetLE16(b + 8);
    H.BitCount = GetLE16(b + 10);
    return true;
  }
  // Between the core and the information header sizes the fields past the
  // header's end are absent, not taken from the palette that follows.
  const int32_t toRead = std::min(H.HeaderSize, kMaxHeaderRead);
  if (!ReadExact(Stream, b + 4, toRead - 4)) return false;
  H.Width = static_cast<int32_t>(GetLE32(b + 4));
  const int32_t height = static_cast<int32_t>(GetLE32(b + 8));
  H.TopDown = height < 0;
  H.Height = height < 0 ? -static_cast<int64_t>(height) : height;
  H.Planes = GetLE16(b + 12);
  H.BitCount = GetLE16(b + 14);
  H.Compression = GetLE32(b + 16);
  H.ImageSize = GetLE32(b + 20);
  H.XPelsPerMeter = static_cast<int32_t>(GetLE32(b + 24));
  H.YPelsPerMeter = static_cast<int32_t>(GetLE32(b + 28));
  H.ClrUsed = GetLE32(b + 32);
  // 52 bytes end after the colour masks, 56 and more after the alpha mask;
  // the 64-byte OS/2 header holds other fields there.
  if (H.HeaderSize == 52) H.MaskCount = 3;
  if (H.HeaderSize == 56 || H.HeaderSize == 108 || H.HeaderSize == 124) H.MaskCount = 4;
  for (int i = 0; i < H.MaskCount; ++i) H.Masks[i] = GetLE32(b + 40 + 4 * i);
  Stream.Seek(headerStart + H.HeaderSize, vcl::soBeginning);
  return true;
}

// How the pixels are stored.
enum class TLayout { Unsupported, Indexed, RLE8, RLE4, RGB24, BitFields, PNG };

TLayout LayoutOf(const TInfoHeader& H) {
  const int32_t bits = H.BitCount;
  switch (H.Compression) {
    case kBI_RGB:
      if (bits == 1 || bits == 2 || bits == 4 || bits == 8) return TLayout::Indexed;
      if (bits == 24) return TLayout::RGB24;
      if (bits == 16 || bits == 32) return TLayout::BitFields;  // with the usual masks
      // 64 bits (16-bit channels in a fixed-point form) are refused: no
      // reader we can check our pixels against decodes them.
      return TLayout::Unsupported;
    case kBI_RLE8: return bits == 8 ? TLayout::RLE8 : TLayout::Unsupported;
    case kBI_RLE4: return bits == 4 ? TLayout::RLE4 : TLayout::Unsupported;
    case kBI_BITFIELDS:
    case kBI_ALPHABITFIELDS:
      // With 1 bit, compression 3 is OS/2's Huffman 1D (fax) coding, which
      // no reader we can check against decodes either.
      return bits == 16 || bits == 24 || bits == 32 ? TLayout::BitFields : TLayout::Unsupported;
    case kBI_PNG: return TLayout::PNG;
    // kBI_JPEG: an embedded JPEG stream waits for the JPEG reader; with 24
    // bits in an OS/2 2.x header it is RLE24, which no reader we can check
    // against decodes. Both are refused until then.
    default: return TLayout::Unsupported;
  }
}

// Whether Left bytes hold Rows stored rows of RowLen bytes; the last row
// may lack its padding (some writers stop after its last pixel byte).
bool RowsBacked(int64_t Left, int64_t RowLen, int32_t Rows, int64_t LastRowBytes) {
  if (Rows <= 0) return true;
  if (Left < LastRowBytes) return false;
  return (Left - LastRowBytes) / RowLen >= Rows - 1;
}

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
  // Hands the mask over, or frees it and clears the reference. Alpha that
  // is all 0 says nothing in a bitmap (writers leave the reserved byte 0),
  // but is real transparency in an embedded PNG (ZeroMeansNone False).
  void Finish(bool ZeroMeansNone = true) {
    if ((ZeroMeansNone && !fAnyNonZero) || !fAnyPartial) {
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
  int64_t End = 0;     // stream position where the pixel data ends
  std::vector<uint8_t> Buffer;
  int32_t LastPercent = -1;

  int32_t TargetRow(int32_t k) const { return TopDown ? k : Height - 1 - k; }
  // Progress before stored row k; False when aborted.
  bool Step(int32_t k) {
    return DoProgressIfChanged(*Progress, static_cast<int32_t>(vcl::Trunc(k * Progress->per1)), LastPercent);
  }
  // Reads up to Count bytes of pixel data; the bytes read.
  int64_t Read(void* To, int64_t Count) {
    const int64_t n = std::min(Count, std::max<int64_t>(0, End - Stream->Position()));
    return n > 0 ? Stream->Read(To, n) : 0;
  }
};

// Each stored row through Convert(source row, target row); a short last
// row still counts, with the missing bytes zero.
template <typename F>
void ForEachRow(TDecodeContext& C, F&& Convert) {
  C.Buffer.assign(static_cast<size_t>(C.RowLen), 0);
  for (int32_t k = 0; k < C.Height; ++k) {
    if (!C.Step(k)) return;
    const int64_t got = C.Read(C.Buffer.data(), C.RowLen);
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
    if (C.Read(target, bytes) < bytes) return;
    k += rows;
  }
}

}  // namespace

// ---- RLE entries

void DecodeBMPRLE8(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                   TProgressRec& Progress, int32_t RowOrigin) {
  (void)DecodeRLEPixels(Bitmap, Data, Count, Palette, 256, Progress, RowOrigin, false, false);
}

void DecodeBMPRLE8ToRGB(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                        TProgressRec& Progress, int32_t RowOrigin) {
  (void)DecodeRLEPixels(Bitmap, Data, Count, Palette, 256, Progress, RowOrigin, false, true);
}

void DecodeBMPRLE4(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                   TProgressRec& Progress, int32_t RowOrigin) {
  (void)DecodeRLEPixels(Bitmap, Data, Count, Palette, 16, Progress, RowOrigin, true, false);
}

void DecodeBMPRLE4ToRGB(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                        int32_t PaletteCount, TProgressRec& Progress, int32_t RowOrigin) {
  (void)DecodeRLEPixels(Bitmap, Data, Count, Palette, PaletteCount, Progress, RowOrigin, true, true);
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

namespace {

// The PNG file that a BI_PNG bitmap holds where its pixels would be, read
// by the PNG reader from the stream's position. Its alpha goes where a
// bitmap's alpha goes: into Mask, unless alpha is ignored.
void ReadEmbeddedPNG(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     bool ParamsOnly, TBLMask*& Mask, bool IgnoreAlpha) {
  ReadPNGStream(Stream, Bitmap, IOParams, ParamsOnly, Progress);
  if (ParamsOnly || Bitmap == nullptr) return;
  TBLBitmap* alpha = Bitmap->AlphaChannelOpt();
  if (alpha == nullptr) return;
  const int32_t w = Bitmap->Width(), h = Bitmap->Height();
  if (!IgnoreAlpha && w > 0 && h > 0 && alpha->Width() == w && alpha->Height() == h) {
    TAlphaSink sink(Mask, w, h);
    for (int32_t y = 0; y < h; ++y) {
      const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
      uint8_t* d = sink.Row(y);
      if (a == nullptr || d == nullptr) continue;
      for (int32_t x = 0; x < w; ++x) {
        d[x] = a[x];
        sink.Note(a[x]);
      }
    }
    sink.Finish(false);
  }
  Bitmap->RemoveAlphaChannel(false, 0);
}

// One pixel of N bytes, little-endian.
template <int N>
uint32_t StoredPixel(const uint8_t* s) {
  if constexpr (N == 2) return GetLE16(s);
  if constexpr (N == 3) return static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
                               (static_cast<uint32_t>(s[2]) << 16);
  if constexpr (N == 4) return GetLE32(s);
  return 0;
}

// Bit-field pixels of N bytes into a bl24RGB or bl32RGB bitmap; the alpha
// field goes into the fourth bytes of bl32RGB, else into Mask unless
// IgnoreAlpha. Each field is scaled by its own mask.
template <int N>
void DecodeFields(TDecodeContext& C, const uint32_t* Masks, TBLMask*& Mask, bool IgnoreAlpha) {
  const TBitField r(Masks[0]), g(Masks[1]), b(Masks[2]), a(Masks[3]);
  const int32_t width = C.Width;
  if (C.Bitmap->PixelFormat() == bl32RGB) {
    // No alpha field means opaque, not transparent.
    const bool opaque = Masks[3] == 0;
    ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
      for (int32_t x = 0; x < width; ++x, s += N, d += 4) {
        const uint32_t v = StoredPixel<N>(s);
        d[0] = b.Get(v), d[1] = g.Get(v), d[2] = r.Get(v), d[3] = opaque ? 255 : a.Get(v);
      }
    });
    C.Bitmap->SetAlphaLocation(iaRGBA);
    return;
  }
  const bool withAlpha = !IgnoreAlpha && Masks[3] != 0;
  std::optional<TAlphaSink> alpha;
  if (withAlpha) alpha.emplace(Mask, C.Width, C.Height);
  int32_t k = 0;
  ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
    uint8_t* ad = withAlpha ? alpha->Row(C.TargetRow(k)) : nullptr;
    ++k;
    for (int32_t x = 0; x < width; ++x, s += N, d += 3) {
      const uint32_t v = StoredPixel<N>(s);
      d[0] = b.Get(v), d[1] = g.Get(v), d[2] = r.Get(v);
      if (ad != nullptr) {
        const uint8_t av = a.Get(v);
        ad[x] = av;
        alpha->Note(av);
      }
    }
  });
  if (withAlpha) alpha->Finish();
}

}  // namespace

void ReadBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, int64_t DataLength, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, bool NoFileHeader, TBLMask*& Mask, bool IgnoreAlpha) {
  try {
    const int64_t start = Stream.Position();
    const int64_t streamSize = Stream.Size();
    uint16_t type = kBMType;
    uint32_t pixelOffset = 0;
    if (!IOParams.IsResource() && !NoFileHeader) {
      uint8_t fh[14];
      if (!ReadExact(Stream, fh, sizeof fh)) return FailCutShort(Progress, "file header");
      type = GetLE16(fh);
      pixelOffset = GetLE32(fh + 10);
    }
    if (type != kBMType) return Fail(Progress, blfkNotThisFormat, "no BM signature", start);
    // The file size in the file header and the image size in the
    // information header are claims that real files get wrong either way:
    // the pixel data ends where the caller's data or the stream does.
    const int64_t dataEnd = DataLength > 0 && DataLength < streamSize - start ? start + DataLength : streamSize;

    TInfoHeader H;
    {
      uint8_t sizeBytes[4];
      if (!ReadExact(Stream, sizeBytes, 4)) return FailCutShort(Progress, "info header");
      if (static_cast<int64_t>(GetLE32(sizeBytes)) > streamSize)
        return Fail(Progress, blfkDamaged, "info header size larger than the file", Stream.Position() - 4);
      Stream.Seek(-4, vcl::soCurrent);
    }
    IOParams.FreeColorMap();
    if (!ReadInfoHeader(Stream, H)) return Fail(Progress, blfkDamaged, "unreadable info header");
    const bool core = H.HeaderSize == kCoreHeaderSize;
    // Planes other than 1 have no layout that writers and readers agree
    // on; such a count marks a damaged file, which is refused.
    if (H.Planes != 1) return Fail(Progress, blfkDamaged, "plane count " + std::to_string(H.Planes));
    // A negative width has no meaning; the largest negative height cannot
    // be turned around.
    if (H.Width < 0 || H.Width > INT32_MAX || H.Height > INT32_MAX)
      return Fail(Progress, blfkDamaged, "width or height out of range");
    const auto width = static_cast<int32_t>(H.Width);
    const auto height = static_cast<int32_t>(H.Height);
    IOParams.SetWidth(width);
    IOParams.SetHeight(height);
    IOParams.SetOriginalWidth(width);
    IOParams.SetOriginalHeight(height);
    IOParams.UpdateDpi(H.XPelsPerMeter * 2.54 / 100, H.YPelsPerMeter * 2.54 / 100);
    IOParams.SetBMP_Version(VersionOfHeader(H.HeaderSize));
    const int32_t bitCount = H.BitCount;
    // A bit count or compression that is not decoded is a failed read,
    // never pixels left as they came.
    const TLayout layout = LayoutOf(H);
    if (layout == TLayout::Unsupported)
      return Fail(Progress, blfkNotSupported,
                  std::to_string(H.BitCount) + " bits per pixel with compression " + std::to_string(H.Compression));
    const bool rle = layout == TLayout::RLE8 || layout == TLayout::RLE4;

    // Palette. Only the first 2^bitcount entries can be indexed; a longer
    // palette (the colours-used count says so) still takes its place in
    // the file.
    int32_t paletteCount = 0;
    int64_t extraEntries = 0;
    const int32_t entrySize = core ? 3 : 4;
    if (layout == TLayout::Indexed || rle) {
      const int32_t most = 1 << bitCount;
      const int64_t stored = core || H.ClrUsed == 0 ? most : static_cast<int64_t>(H.ClrUsed);
      paletteCount = static_cast<int32_t>(std::min<int64_t>(stored, most));
      extraEntries = stored - paletteCount;
    }
    std::vector<TRGB> colorMap(static_cast<size_t>(paletteCount));
    if (paletteCount > 0) {
      std::vector<uint8_t> raw(static_cast<size_t>(paletteCount) * entrySize, 0);
      // A file cut inside its palette has no pixels to show either.
      if (!ReadExact(Stream, raw.data(), static_cast<int64_t>(raw.size()))) return FailCutShort(Progress, "palette");
      for (int32_t i = 0; i < paletteCount; ++i) {
        const uint8_t* e = raw.data() + static_cast<size_t>(i) * entrySize;
        colorMap[i] = TRGB{e[0], e[1], e[2]};
      }
      // A one-entry map of a 1-bit image has no colour for the set bits:
      // black stands in for it rather than whatever lies beyond the map.
      if (bitCount == 1 && paletteCount == 1) colorMap.push_back(TRGB{});
      IOParams.InitColorMap(static_cast<int32_t>(colorMap.size()), colorMap.data());
    }

    // Bit-field masks: in the header (52 bytes: colours, 56 and more: with
    // alpha) or, for those the header lacks, right after it.
    bool force24 = false;
    uint32_t masks[4] = {0, 0, 0, 0};
    if (layout == TLayout::BitFields) {
      if (H.Compression == kBI_RGB) {
        if (bitCount == 16) {
          masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
        } else {
          masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF, masks[3] = 0xFF000000;
        }
      } else {
        std::copy(H.Masks, H.Masks + H.MaskCount, masks);
        const int32_t needed = H.Compression == kBI_ALPHABITFIELDS ? 4 : 3;
        for (int32_t i = H.MaskCount; i < needed; ++i) {
          uint8_t m[4];
          if (!ReadExact(Stream, m, sizeof m)) return FailCutShort(Progress, "colour masks");
          masks[i] = GetLE32(m);
        }
        // Three masks after the header leave the fourth byte of a 32-bit
        // pixel reserved, and writers leave anything there: no alpha.
        if (bitCount == 32 && H.Compression == kBI_BITFIELDS && H.MaskCount == 0) {
          IgnoreAlpha = true;
          force24 = true;
        }
      }
    }

    IOParams.SetImageCount(1);
    IOParams.SetBMP_Compression(rle ? ioBMP_RLE : ioBMP_UNCOMPRESSED);
    if (pixelOffset != 0) {
      Stream.Seek(start + pixelOffset, vcl::soBeginning);
    } else if (extraEntries > 0) {
      // Without a pixel offset the pixels follow the palette as long as the
      // header counts it; a palette longer than the file leaves none.
      const int64_t skip = extraEntries * entrySize;
      if (skip >= dataEnd - Stream.Position()) return FailCutShort(Progress, "palette");
      Stream.Seek(skip, vcl::soCurrent);
    }
    const int64_t position = Stream.Position();
    const int64_t left = std::max<int64_t>(0, dataEnd - position);

    if (layout == TLayout::PNG) {
      ReadEmbeddedPNG(Stream, Bitmap, IOParams, Progress, ParamsOnly, Mask, IgnoreAlpha);
      // The bitmap's own header describes the file.
      IOParams.SetBMP_Version(VersionOfHeader(H.HeaderSize));
      IOParams.SetBMP_Compression(ioBMP_UNCOMPRESSED);
      IOParams.SetImageCount(1);
      if (H.XPelsPerMeter > 0 && H.YPelsPerMeter > 0)
        IOParams.UpdateDpi(H.XPelsPerMeter * 2.54 / 100, H.YPelsPerMeter * 2.54 / 100);
      return;
    }

    int32_t bitsPerSample = 8, samplesPerPixel = 3;
    switch (bitCount) {
      case 1:
      case 2:
      case 4:
      case 8: bitsPerSample = bitCount, samplesPerPixel = 1; break;
      case 16: bitsPerSample = 5, samplesPerPixel = masks[3] != 0 ? 4 : 3; break;
      case 32: bitsPerSample = 8, samplesPerPixel = 4; break;
      default: break;
    }
    IOParams.SetBitsPerSample(bitsPerSample);
    IOParams.SetSamplesPerPixel(samplesPerPixel);
    if (ParamsOnly || Bitmap == nullptr) return;
    // A picture without pixels is no image to load (its parameters are
    // still there for a parameters-only read).
    if (width == 0 || height == 0) return Fail(Progress, blfkDamaged, "no pixels: " + PixelSizeText(width, height));
    // A file that ends before its first pixel byte holds no image.
    if (left == 0) return FailCutShort(Progress, "header, before the first pixel");

    // Pixel format
    const bool native = IOParams.NativePixelFormat();
    const bool allOnes16 = masks[0] == 0xFFFFFFFF && masks[1] == 0xFFFFFFFF && masks[2] == 0xFFFFFFFF;
    const bool anyOnes16 = masks[0] == 0xFFFFFFFF || masks[1] == 0xFFFFFFFF || masks[2] == 0xFFFFFFFF;
    // 1-bit images keep their bits for a black and white palette either way
    // round; any other palette is painted in 24 bits. Indices past the
    // palette are black.
    std::vector<TRGB> pal(256);
    std::copy(colorMap.begin(), colorMap.begin() + std::min<size_t>(colorMap.size(), 256), pal.begin());
    const TRGB black{0, 0, 0}, white{255, 255, 255};
    const bool twoEntries = colorMap.size() == 2;
    const bool whiteBlack = twoEntries && colorMap[0] == white && colorMap[1] == black;
    const bool blackWhite = twoEntries && colorMap[0] == black && colorMap[1] == white;
    TBLPixelFormat format = bl24RGB;
    if (bitCount == 1)
      format = (whiteBlack || blackWhite || native) ? bl1g : bl24RGB;
    else if (layout != TLayout::BitFields && bitCount <= 8 && native)
      format = bl8p;
    else if (bitCount == 16 && native && allOnes16)
      format = bl16g;
    else if (bitCount == 32 && native && !force24)
      format = bl32RGB;

    const int64_t rowLen = BitmapRowLength(width, bitCount, 32);
    // The bound every reader applies: stored rows grow by the bitmap's bits
    // per stored bit, and a file cut to a quarter of its rows still shows
    // them; an RLE run of two bytes draws up to 255 pixels. Without backing
    // a header may claim 1 MiB: more lets a few bytes of a tall, thin
    // picture cost seconds of rows.
    const int32_t formatBits = std::max(1, PixelFormatBitCount(format));
    const int64_t maxExpansion = rle ? (255 * formatBits + 15) / 16 : 4 * ((formatBits + bitCount - 1) / bitCount);
    constexpr int64_t kUnbacked = int64_t{1} << 20;
    if (!ImageSizeBacked(width, height, format, left, maxExpansion, kUnbacked)) return FailBeyondBudget(Progress, width, height);
    // A file cut inside its pixels fails, but keeps the rows it holds so a
    // viewer can still show them; the rest is black. RLE may leave pixels
    // unset on purpose (deltas, early ends), and those are black too.
    const bool truncated =
        !rle && !RowsBacked(left, rowLen, height, (static_cast<int64_t>(width) * bitCount + 7) / 8);
    Bitmap->RemoveAlphaChannel(false, 0);
    if (!Bitmap->Allocate(width, height, format, rle || truncated ? 0 : blNoFill, 255))
      return FailNoMemory(Progress, width, height);
    if (format == bl8p) {
      for (int32_t i = 0; i < static_cast<int32_t>(colorMap.size()) && i < Bitmap->PaletteLength(); ++i)
        Bitmap->SetPalette(i, colorMap[i]);
      Bitmap->SetPaletteUsed(1 << bitCount);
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
    C.End = dataEnd;
    const int32_t rowOrigin = H.TopDown ? height - 1 : 0;

    // The RLE block is all the data holds, whatever the header claims.
    bool rleWhole = true;
    auto decodeRLE = [&](auto&& Decode) {
      std::vector<uint8_t> block(static_cast<size_t>(left));
      const int64_t got = C.Read(block.data(), left);
      rleWhole = Decode(block.data(), std::max<int64_t>(got, 0));
    };

    switch (layout) {
      case TLayout::Indexed:
        if (bitCount == 1) {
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
        } else if (bitCount == 8) {
          if (format == bl8p) {
            CopyRows(C);
          } else {
            ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
              for (int32_t x = 0; x < width; ++x) std::memcpy(d + 3 * static_cast<int64_t>(x), &pal[s[x]], 3);
            });
          }
        } else {
          // 2 and 4 bits: the first pixel in the highest bits.
          const int32_t perByte = 8 / bitCount;
          const auto low = static_cast<uint8_t>((1 << bitCount) - 1);
          ForEachRow(C, [&](const uint8_t* s, uint8_t* d) {
            for (int32_t x = 0; x < width; ++x) {
              const int32_t shift = 8 - bitCount * (x % perByte + 1);
              const auto index = static_cast<uint8_t>((s[x / perByte] >> shift) & low);
              if (format == bl8p)
                d[x] = index;
              else
                std::memcpy(d + 3 * static_cast<int64_t>(x), &pal[index], 3);
            }
          });
        }
        break;
      case TLayout::RLE4:
        // The palette is padded to 16 black entries, so that an index past
        // it draws black as everywhere else rather than shifting the row.
        decodeRLE([&](const uint8_t* data, int64_t n) {
          return format == bl8p ? DecodeRLEPixels(*Bitmap, data, n, pal.data(), 16, Progress, rowOrigin, true, false)
                                : DecodeRLEPixels(*Bitmap, data, n, pal.data(), 16, Progress, rowOrigin, true, true);
        });
        break;
      case TLayout::RLE8:
        decodeRLE([&](const uint8_t* data, int64_t n) {
          return format == bl8p ? DecodeRLEPixels(*Bitmap, data, n, pal.data(), 256, Progress, rowOrigin, false, false)
                                : DecodeRLEPixels(*Bitmap, data, n, pal.data(), 256, Progress, rowOrigin, false, true);
        });
        break;
      case TLayout::RGB24: CopyRows(C); break;
      case TLayout::BitFields:
        if (bitCount == 16 && anyOnes16) {
          // Any all-ones colour mask marks 16-bit grey.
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
        } else if (bitCount == 16) {
          DecodeFields<2>(C, masks, Mask, IgnoreAlpha);
        } else if (bitCount == 24) {
          DecodeFields<3>(C, masks, Mask, IgnoreAlpha);
        } else {
          DecodeFields<4>(C, masks, Mask, IgnoreAlpha);
        }
        break;
      case TLayout::PNG:
      case TLayout::Unsupported: break;
    }
    if (truncated) FailCutShort(Progress, "pixels");
    if (!rleWhole) Fail(Progress, blfkDamaged, "the RLE data does not cover the picture");
  } catch (const std::exception& e) {
    // A stream or bitmap that fails under the reader ends the read as bad
    // input does.
    FailByException(Progress, e);
  }
}

}  // namespace bl
