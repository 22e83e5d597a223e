// PCX reader and writer, and the DCX container of PCX pages.
#include "formats/raster/pcx.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "bitmap/quantizer.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

constexpr uint32_t kDCXMagic = 0x3ADE68B1;
constexpr int32_t kDCXMaxPages = 1024;

// The magic, then offsets until a 0 entry or 1024 of them. False when the
// magic is wrong or the table runs past the end of the data.
bool ReadDCXTable(vcl::TStream& Stream, uint32_t* Offsets, int32_t& Count) {
  Count = 0;
  uint8_t b[4];
  if (!ReadExact(Stream, b, 4) || GetLE32(b) != kDCXMagic) return false;
  while (Count < kDCXMaxPages) {
    if (!ReadExact(Stream, b, 4)) return false;
    const uint32_t offset = GetLE32(b);
    if (offset == 0) break;
    Offsets[Count++] = offset;
  }
  return true;
}

}  // namespace

bool IsDCXStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint32_t offsets[kDCXMaxPages];
  int32_t count = 0;
  if (!ReadDCXTable(Stream, offsets, count)) return false;
  const int64_t size = Stream.Size();
  for (int32_t i = 0; i < count; ++i)
    if (static_cast<int64_t>(offsets[i]) >= size) return false;
  return true;
}

int32_t ReadDCXPageCount(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint32_t offsets[kDCXMaxPages];
  int32_t count = 0;
  return ReadDCXTable(Stream, offsets, count) ? count : 0;
}

// ---- PCX

namespace {

constexpr int32_t kPCXHeaderSize = 128;
constexpr int32_t kPCXTrailerPalette = 768;
constexpr uint8_t kPCXManufacturer = 10;

struct TPCXHeader {
  uint8_t Version = 0;
  uint8_t Encoding = 0;
  uint8_t Bits = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  uint16_t DpiX = 0;
  uint16_t DpiY = 0;
  TRGB Palette16[16];
  uint8_t Planes = 0;
  int32_t BytesPerLine = 0;
};

bool ParsePCXHeader(const uint8_t* h, TPCXHeader& H) {
  if (h[0] != kPCXManufacturer || h[2] > 1 || h[3] > 8) return false;
  H.Version = h[1];
  H.Encoding = h[2];
  H.Bits = h[3];
  const int32_t xmin = GetLE16(h + 4), ymin = GetLE16(h + 6), xmax = GetLE16(h + 8), ymax = GetLE16(h + 10);
  if (xmax < xmin || ymax < ymin) return false;
  H.Width = xmax - xmin + 1;
  H.Height = ymax - ymin + 1;
  H.DpiX = GetLE16(h + 12);
  H.DpiY = GetLE16(h + 14);
  for (int i = 0; i < 16; ++i) H.Palette16[i] = TRGB{h[16 + 3 * i + 2], h[16 + 3 * i + 1], h[16 + 3 * i]};
  H.Planes = h[65];
  H.BytesPerLine = GetLE16(h + 66);
  return H.Bits > 0 && H.Planes > 0 && H.BytesPerLine > 0;
}

// Plane and bit combinations real writers make and we decode.
enum class TPCXLayout { Unsupported, Mono, Indexed1, Indexed2, Indexed4, Indexed8, Planar1, RGB, RGBA };

TPCXLayout LayoutOf(const TPCXHeader& H) {
  if (H.Planes == 1) {
    switch (H.Bits) {
      case 1: {
        // Black and white, or no usable palette (version 3 has none, and
        // many writers leave it zero): the bits as they are. Two other
        // colours are what the picture shows.
        const TRGB black{0, 0, 0}, white{255, 255, 255};
        const TRGB& c0 = H.Palette16[0];
        const TRGB& c1 = H.Palette16[1];
        const bool mono = H.Version == 3 || c0 == c1 || (c0 == black && c1 == white);
        return mono ? TPCXLayout::Mono : TPCXLayout::Indexed1;
      }
      case 2: return TPCXLayout::Indexed2;
      case 4: return TPCXLayout::Indexed4;
      case 8: return TPCXLayout::Indexed8;
      default: return TPCXLayout::Unsupported;
    }
  }
  if (H.Bits == 1 && H.Planes <= 4) return TPCXLayout::Planar1;
  if (H.Bits == 8 && H.Planes == 3) return TPCXLayout::RGB;
  if (H.Bits == 8 && H.Planes == 4) return TPCXLayout::RGBA;
  return TPCXLayout::Unsupported;
}

// Plane lines out of the image data, raw or run-length coded, read from
// the stream in pieces as they are needed: the payload is never held
// whole. A run that passes the end of a line goes on at the start of the
// next one.
class TPCXLineDecoder {
public:
  TPCXLineDecoder(vcl::TStream& Stream, int64_t Count, bool RLE)
      : fStream(Stream), fLeft(Count), fRLE(RLE), fBuffer(static_cast<size_t>(std::min<int64_t>(Count, kPiece))) {}
  // Fills Count bytes of Line; False (the rest zero) when the data ended first.
  bool Next(uint8_t* Line, int32_t Count) {
    int32_t n = 0;
    if (!fRLE) {
      while (n < Count && (fAt < fHave || Refill())) {
        const int32_t take = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(Count - n), fHave - fAt));
        std::memcpy(Line + n, fBuffer.data() + fAt, static_cast<size_t>(take));
        fAt += static_cast<size_t>(take);
        n += take;
      }
    } else {
      if (fRunLeft > 0 && Count > 0) {
        n = std::min(fRunLeft, Count);
        Fill(Line, n, fRunValue);
        fRunLeft -= n;
      }
      // Photographs code most bytes as literals and many as runs of one:
      // both stay in the inner loop, on pointers, without a call per byte.
      bool ended = false;
      while (n < Count && !ended) {
        if (fAt == fHave && !Refill()) break;
        const uint8_t* p = fBuffer.data() + fAt;
        const uint8_t* end = fBuffer.data() + fHave;
        while (n < Count) {
          if (p == end) break;
          const uint8_t b = *p++;
          if (b < 0xC0) {
            Line[n++] = b;
            continue;
          }
          if (p == end) {
            // The count ends this piece: its value begins the next one. At
            // the end of the data the count is dropped.
            if (!Refill()) {
              ended = true;
              break;
            }
            p = fBuffer.data();
            end = p + fHave;
          }
          const uint8_t v = *p++;
          const int32_t run = b & 0x3F;
          const int32_t take = std::min(run, Count - n);
          Fill(Line + n, take, v);
          n += take;
          if (take < run) {
            fRunLeft = run - take;
            fRunValue = v;
          }
        }
        if (!ended) fAt = static_cast<size_t>(p - fBuffer.data());
      }
    }
    if (n < Count) std::memset(Line + n, 0, static_cast<size_t>(Count - n));
    return n == Count;
  }

private:
  static constexpr int64_t kPiece = 256 * 1024;

  static void Fill(uint8_t* Line, int32_t Count, uint8_t Value) {
    if (Count > 16) {
      std::memset(Line, Value, static_cast<size_t>(Count));
      return;
    }
    for (int32_t i = 0; i < Count; ++i) Line[i] = Value;
  }
  // The next piece of the data; False when none is left (or it cannot be read).
  bool Refill() {
    fAt = fHave = 0;
    if (fLeft <= 0) return false;
    const int64_t want = std::min<int64_t>(fLeft, static_cast<int64_t>(fBuffer.size()));
    const int64_t got = fStream.Read(fBuffer.data(), want);
    if (got <= 0) {
      fLeft = 0;
      return false;
    }
    fLeft -= got;
    fHave = static_cast<size_t>(got);
    return true;
  }

  vcl::TStream& fStream;
  int64_t fLeft;  // data bytes not yet read from the stream
  bool fRLE;
  std::vector<uint8_t> fBuffer;
  size_t fHave = 0;
  size_t fAt = 0;
  int32_t fRunLeft = 0;
  uint8_t fRunValue = 0;
};

// Run-length codes Count bytes taken at Source[Start + Stride * k]; an odd
// Count gets a 0 byte so that the decoded line has the even length the
// header states. The bytes written to Destination (at most 2 * Count + 1).
int32_t EncodePCXRLE(uint8_t* Destination, const uint8_t* Source, int32_t Count, int32_t Stride, int32_t Start) {
  int32_t o = 0;
  const uint8_t* p = Source + Start;
  int32_t i = 0;
  while (i < Count) {
    const uint8_t v = p[static_cast<int64_t>(i) * Stride];
    int32_t run = 1;
    while (i + run < Count && run < 63 && p[static_cast<int64_t>(i + run) * Stride] == v) ++run;
    if (run > 1 || v >= 0xC0) Destination[o++] = static_cast<uint8_t>(0xC0 | run);
    Destination[o++] = v;
    i += run;
  }
  if (Count & 1) Destination[o++] = 0;
  return o;
}

void SetPCXParams(const TPCXHeader& H, const TRGB* Palette256, TIOParams& IOParams) {
  IOParams.SetImageCount(1);
  if (H.DpiX == H.Width || H.DpiY == H.Height)
    IOParams.UpdateDpi(dpiResetToDefault);
  else
    IOParams.UpdateDpi(H.DpiX, H.DpiY);
  IOParams.SetBitsPerSample(H.Bits);
  IOParams.SetSamplesPerPixel(H.Planes);
  IOParams.SetWidth(H.Width);
  IOParams.SetHeight(H.Height);
  IOParams.SetOriginalWidth(H.Width);
  IOParams.SetOriginalHeight(H.Height);
  IOParams.SetPCX_Version(H.Version);
  IOParams.FreeColorMap();
  if (H.Planes == 1 && H.Bits == 8) {
    if (Palette256 != nullptr) IOParams.InitColorMap(256, Palette256);
  } else if (H.Bits == 1 && H.Planes > 1 && H.Planes <= 4) {
    // Bit planes make one index per pixel into the header palette.
    IOParams.InitColorMap(1 << H.Planes, H.Palette16);
    IOParams.SetBitsPerSample(H.Planes == 2 ? 2 : 4);
    IOParams.SetSamplesPerPixel(1);
  } else if (H.Bits < 8 && H.Planes == 1) {
    // The header holds 16 entries, however many the bits could address.
    IOParams.InitColorMap(std::min(16, 1 << H.Bits), H.Palette16);
  }
}

inline void PutBGR(uint8_t* d, const TRGB& c) {
  d[0] = c.b;
  d[1] = c.g;
  d[2] = c.r;
}

}  // namespace

void ReadPCXStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress, int64_t DataLength) {
  try {
    const int64_t start = Stream.Position();
    // Never more than the stream holds, whatever the caller says.
    const int64_t size = std::min(DataLength, Stream.Size() - start);
    uint8_t h[kPCXHeaderSize];
    TPCXHeader H;
    if (size < kPCXHeaderSize || !ReadExact(Stream, h, kPCXHeaderSize)) return FailCutShort(Progress, "header");
    if (!ParsePCXHeader(h, H)) return Fail(Progress, blfkNotThisFormat, "no PCX header", start);
    const TPCXLayout layout = LayoutOf(H);
    // A 256-colour image keeps its palette in the last 768 bytes.
    const bool trailer = H.Planes == 1 && H.Bits == 8;
    TRGB palette256[256];
    int64_t dataLength = size - kPCXHeaderSize;
    if (trailer) {
      if (size < kPCXHeaderSize + kPCXTrailerPalette) return FailCutShort(Progress, "256-colour palette");
      uint8_t raw[kPCXTrailerPalette];
      Stream.SetPosition(start + size - kPCXTrailerPalette);
      if (!ReadExact(Stream, raw, kPCXTrailerPalette)) return FailCutShort(Progress, "256-colour palette");
      for (int i = 0; i < 256; ++i) palette256[i] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
      Stream.SetPosition(start + kPCXHeaderSize);
      dataLength -= kPCXTrailerPalette;
    }
    SetPCXParams(H, trailer ? palette256 : nullptr, IOParams);
    if (layout == TPCXLayout::Unsupported)
      return Fail(Progress, blfkNotSupported,
                  std::to_string(H.Bits) + " bits in " + std::to_string(H.Planes) + " planes");
    // The data must be able to hold every plane line: raw, byte for byte;
    // run-length coded, at most 63 bytes for each 2 stored.
    const int64_t lineBytes = static_cast<int64_t>(H.BytesPerLine) * H.Planes * H.Height;
    const int64_t covered = H.Encoding == 1 ? (dataLength + 1) / 2 * 63 : dataLength;
    // The bitmap may outgrow its data by what a run-length coded 1-bit
    // 4-plane file reaches (6 bitmap bytes a plane byte, 31.5 bytes a stored
    // byte); short plane lines may not make a few bytes claim a large image.
    const TBLPixelFormat format = layout == TPCXLayout::Mono ? bl1g : bl24RGB;
    constexpr int64_t kMaxExpansion = 192;
    constexpr int64_t kUnbacked = int64_t{1} << 20;
    if (dataLength <= 0) return FailCutShort(Progress, "header, before the pixels");
    if (lineBytes > covered || !ImageSizeBacked(H.Width, H.Height, format, dataLength, kMaxExpansion, kUnbacked))
      return FailBeyondBudget(Progress, H.Width, H.Height);
    if (ParamsOnly) return;

    if (Bitmap == nullptr) return SetAborting(Progress);
    if (!Bitmap->Allocate(H.Width, H.Height, format, 0, 255)) return FailNoMemory(Progress, H.Width, H.Height);
    TBLBitmap* alpha = layout == TPCXLayout::RGBA ? Bitmap->AlphaChannel() : nullptr;
    if (alpha != nullptr) alpha->Fill(255);

    TPCXLineDecoder decoder(Stream, dataLength, H.Encoding == 1);
    // Each plane line as the header stores it, followed by zeros up to what
    // the width needs, so a short bytes-per-line never reads past the line.
    const int32_t w = H.Width;
    const int32_t need = static_cast<int32_t>((static_cast<int64_t>(w) * H.Bits + 7) / 8);
    const int32_t span = std::max(need, H.BytesPerLine);
    std::vector<uint8_t> lines(static_cast<size_t>(span) * H.Planes, 0);
    auto plane = [&](int k) { return lines.data() + static_cast<size_t>(span) * k; };

    bool dummy = false;
    bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : dummy;
    Progress.per1 = 100.0 / H.Height;
    int32_t lastPercent = -1;
    for (int32_t y = 0; y < H.Height && !aborting; ++y) {
      if (!DoProgressIfChanged(Progress, static_cast<int32_t>(vcl::Trunc(y * Progress.per1)), lastPercent)) break;
      bool whole = true;
      for (int k = 0; k < H.Planes; ++k) whole = decoder.Next(plane(k), H.BytesPerLine) && whole;
      auto* d = static_cast<uint8_t*>(Bitmap->GetScanline(y));
      switch (layout) {
        case TPCXLayout::Mono: std::memcpy(d, plane(0), static_cast<size_t>(need)); break;
        case TPCXLayout::Indexed1:
          for (int32_t x = 0; x < w; ++x) PutBGR(d + 3 * x, H.Palette16[(plane(0)[x >> 3] >> (7 - (x & 7))) & 1]);
          break;
        case TPCXLayout::Indexed2:
          for (int32_t x = 0; x < w; ++x) {
            const uint8_t i = (plane(0)[x >> 2] >> (6 - 2 * (x & 3))) & 3;
            PutBGR(d + 3 * x, H.Palette16[i]);
          }
          break;
        case TPCXLayout::Indexed4:
          for (int32_t x = 0; x < w; ++x) {
            const uint8_t i = (plane(0)[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
            PutBGR(d + 3 * x, H.Palette16[i]);
          }
          break;
        case TPCXLayout::Indexed8:
          for (int32_t x = 0; x < w; ++x) PutBGR(d + 3 * x, palette256[plane(0)[x]]);
          break;
        case TPCXLayout::Planar1:
          for (int32_t x = 0; x < w; ++x) {
            uint8_t i = 0;
            for (int k = 0; k < H.Planes; ++k) i |= static_cast<uint8_t>(((plane(k)[x >> 3] >> (7 - (x & 7))) & 1) << k);
            PutBGR(d + 3 * x, H.Palette16[i]);
          }
          break;
        case TPCXLayout::RGBA: {
          auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
          std::memcpy(a, plane(3), static_cast<size_t>(w));
          [[fallthrough]];
        }
        case TPCXLayout::RGB: {
          const uint8_t* r = plane(0);
          const uint8_t* g = plane(1);
          const uint8_t* b = plane(2);
          for (int32_t x = 0; x < w; ++x) {
            d[3 * x] = b[x];
            d[3 * x + 1] = g[x];
            d[3 * x + 2] = r[x];
          }
          break;
        }
        case TPCXLayout::Unsupported: break;
      }
      // A short file keeps the rows decoded so far, but says it was short.
      if (!whole) FailCutShort(Progress, "pixels");
    }
    if (alpha != nullptr) Bitmap->HasAlphaChannel(true);
  } catch (const std::exception& e) {
    FailByException(Progress, e);
  }
}

void WritePCXStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  bool dummy = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : dummy;
  if (Bitmap == nullptr || Bitmap->Width() <= 0 || Bitmap->Height() <= 0) {
    aborting = true;
    return;
  }
  if (IOParams.SamplesPerPixel() > 3) IOParams.SetSamplesPerPixel(3);
  const int32_t total = IOParams.BitsPerSample() == 1 ? 1 : IOParams.BitsPerSample() * IOParams.SamplesPerPixel();
  const int32_t width = Bitmap->Width(), height = Bitmap->Height();
  int32_t bits = 8, planes = 1, bytesPerLine = width;
  switch (total) {
    case 1: bits = 1, bytesPerLine = (width + 7) / 8; break;
    case 4: bits = 4, bytesPerLine = (width + 1) / 2; break;
    case 8: break;
    case 24: planes = 3; break;
    default:
      // Nothing is written that could not be finished.
      aborting = true;
      return;
  }
  bytesPerLine += bytesPerLine & 1;
  // The header holds Xmax, Ymax and the line length in 16 bits.
  if (width > 65536 || height > 65536 || bytesPerLine > 0xFFFF) {
    aborting = true;
    return;
  }
  const bool rle = IOParams.PCX_Compression() != ioPCX_UNCOMPRESSED;

  std::unique_ptr<TBLBitmap> holder;
  TBLBitmap* source = Bitmap;
  TRGB palette[256] = {};
  std::unique_ptr<TBLQuantizer> quantizer;
  if (total == 1) {
    // Readers take one plane of bits as black and white whatever the
    // header palette says (some even with the bits turned round). A
    // two-colour picture that is not black and white goes as four planes
    // of bits, the sixteen-colour form whose header palette they all use,
    // with its colours in entries 0 and 1 and the other planes empty.
    TRGB c0{0, 0, 0}, c1{255, 255, 255};
    if (Bitmap->PixelFormat() != bl1g) {
      holder = TwoColorTo1Bit(*Bitmap, c0, c1);
      if (holder != nullptr && !IsBlackAndWhitePair(c0, c1)) planes = 4;
      if (holder == nullptr) {
        holder = Make1BitCopy(*Bitmap, c0, c1, false);
        c0 = TRGB{0, 0, 0}, c1 = TRGB{255, 255, 255};
      }
      source = holder.get();
    }
    palette[0] = c0;
    palette[1] = c1;
  } else {
    if (Bitmap->PixelFormat() != bl24RGB) {
      holder = ConvertedCopy(*Bitmap, bl24RGB);
      source = holder.get();
    }
    if (total != 24) {
      const int32_t colors = total == 4 ? 16 : 256;
      quantizer = std::make_unique<TBLQuantizer>(*source, std::span<TRGB>(palette, colors), colors, false);
    }
  }

  uint8_t h[kPCXHeaderSize] = {};
  h[0] = kPCXManufacturer;
  h[1] = static_cast<uint8_t>(IOParams.PCX_Version());
  h[2] = rle ? 1 : 0;
  h[3] = static_cast<uint8_t>(bits);
  PutLE16(h + 8, static_cast<uint32_t>(width - 1));
  PutLE16(h + 10, static_cast<uint32_t>(height - 1));
  PutLE16(h + 12, static_cast<uint32_t>(IOParams.DpiX()));
  PutLE16(h + 14, static_cast<uint32_t>(IOParams.DpiY()));
  if (total <= 4)
    for (int i = 0; i < 16; ++i) {
      h[16 + 3 * i] = palette[i].r;
      h[16 + 3 * i + 1] = palette[i].g;
      h[16 + 3 * i + 2] = palette[i].b;
    }
  h[65] = static_cast<uint8_t>(planes);
  PutLE16(h + 66, static_cast<uint32_t>(bytesPerLine));
  PutLE16(h + 68, total == 24 ? 0 : 1);
  SafeStreamWrite(Stream, aborting, h, kPCXHeaderSize);

  std::vector<uint8_t> line(static_cast<size_t>(bytesPerLine) * planes, 0);
  std::vector<uint8_t> out(static_cast<size_t>(2 * bytesPerLine + 2) * planes);
  // One plane line of Count bytes at Source + Start, every Stride bytes.
  auto emit = [&](const uint8_t* Source, int32_t Count, int32_t Stride, int32_t Start) {
    if (rle) {
      SafeStreamWrite(Stream, aborting, out.data(), EncodePCXRLE(out.data(), Source, Count, Stride, Start));
      return;
    }
    uint8_t* l = line.data();
    for (int32_t i = 0; i < Count; ++i) l[i] = Source[Start + static_cast<int64_t>(i) * Stride];
    std::memset(l + Count, 0, static_cast<size_t>(bytesPerLine - Count));
    SafeStreamWrite(Stream, aborting, l, bytesPerLine);
  };
  std::vector<uint8_t> indices(total == 4 || total == 8 ? static_cast<size_t>(width) + 1 : 0);
  const std::vector<uint8_t> emptyPlane(total == 1 ? static_cast<size_t>(bytesPerLine) : 0, 0);
  Progress.per1 = 100.0 / height;
  int32_t lastPercent = -1;
  for (int32_t y = 0; y < height && !aborting; ++y) {
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(vcl::Trunc(y * Progress.per1)), lastPercent)) break;
    const auto* s = static_cast<const uint8_t*>(source->GetScanline(y));
    switch (total) {
      case 1:
        emit(s, (width + 7) / 8, 1, 0);
        for (int32_t k = 1; k < planes; ++k) emit(emptyPlane.data(), (width + 7) / 8, 1, 0);
        break;
      case 4:
      case 8: {
        for (int32_t x = 0; x < width; ++x)
          indices[x] = static_cast<uint8_t>(
              std::clamp(quantizer->GetRGBIndex(TRGB{s[3 * x], s[3 * x + 1], s[3 * x + 2]}), 0, total == 4 ? 15 : 255));
        if (total == 8) {
          emit(indices.data(), width, 1, 0);
          break;
        }
        // Two pixels a byte, the first in the high nibble.
        indices[width] = 0;
        const int32_t n = (width + 1) / 2;
        for (int32_t i = 0; i < n; ++i)
          indices[i] = static_cast<uint8_t>((indices[2 * i] << 4) | (2 * i + 1 < width ? indices[2 * i + 1] : 0));
        emit(indices.data(), n, 1, 0);
        break;
      }
      default:  // 24: red, green, blue planes out of B, G, R pixels
        emit(s, width, 3, 2);
        emit(s, width, 3, 1);
        emit(s, width, 3, 0);
        break;
    }
  }
  if (total == 8 && !aborting) {
    uint8_t trailer[1 + kPCXTrailerPalette];
    trailer[0] = 12;
    for (int i = 0; i < 256; ++i) {
      trailer[1 + 3 * i] = palette[i].r;
      trailer[2 + 3 * i] = palette[i].g;
      trailer[3 + 3 * i] = palette[i].b;
    }
    SafeStreamWrite(Stream, aborting, trailer, sizeof(trailer));
  }
}

// ---- DCX

namespace {

struct TDCXPages {
  int32_t Count = 0;
  uint32_t Offsets[kDCXMaxPages] = {};
  int64_t Sizes[kDCXMaxPages] = {};
  bool Valid[kDCXMaxPages] = {};
};

// The table of the DCX at Base; False when it is none (wrong magic, a table
// cut short, an offset at or past the end). A page is valid when it lies
// after the table, no other entry points at it, and it can hold a header.
bool ReadDCXPages(vcl::TStream& Stream, int64_t Base, TDCXPages& P) {
  Stream.SetPosition(Base);
  if (!ReadDCXTable(Stream, P.Offsets, P.Count)) return false;
  const int64_t size = Stream.Size() - Base;
  // The table takes its entries and the 0 that ends it (none when full).
  const int64_t tableEnd = 4 + 4 * static_cast<int64_t>(std::min(P.Count + 1, kDCXMaxPages));
  for (int32_t i = 0; i < P.Count; ++i)
    if (P.Offsets[i] >= size) return false;
  for (int32_t i = 0; i < P.Count; ++i) {
    int64_t next = size;
    bool duplicate = false;
    for (int32_t j = 0; j < P.Count; ++j) {
      if (j == i) continue;
      if (P.Offsets[j] == P.Offsets[i]) duplicate = true;
      if (P.Offsets[j] > P.Offsets[i]) next = std::min<int64_t>(next, P.Offsets[j]);
    }
    P.Sizes[i] = next - P.Offsets[i];
    P.Valid[i] = !duplicate && P.Offsets[i] >= tableEnd && P.Sizes[i] >= kPCXHeaderSize;
  }
  return true;
}

}  // namespace

void ReadDCXStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress) {
  try {
    const int64_t base = Stream.Position();
    auto pages = std::make_unique<TDCXPages>();
    if (!ReadDCXPages(Stream, base, *pages) || pages->Count == 0)
      return Fail(Progress, blfkDamaged, "no readable page table");
    const int32_t index = std::clamp(IOParams.ImageIndex(), 0, pages->Count - 1);
    IOParams.SetImageIndex(index);
    if (!pages->Valid[index]) {
      Fail(Progress, blfkDamaged, "page " + std::to_string(index) + " lies outside the file");
      IOParams.SetImageCount(pages->Count);
      return;
    }
    Stream.SetPosition(base + pages->Offsets[index]);
    ReadPCXStream(Stream, Bitmap, IOParams, ParamsOnly, Progress, pages->Sizes[index]);
    IOParams.SetImageCount(pages->Count);
  } catch (const std::exception& e) {
    FailByException(Progress, e);
  }
}

void WriteDCXStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  bool dummy = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : dummy;
  try {
    auto pages = std::make_unique<TDCXPages>();
    if (Stream.Size() > 0) {
      // Pages we could not tell apart would be copied wrongly, and a full
      // table has no room for another entry that readers would see.
      bool sound = ReadDCXPages(Stream, 0, *pages) && pages->Count < kDCXMaxPages;
      for (int32_t i = 0; sound && i < pages->Count; ++i) sound = pages->Valid[i];
      if (!sound) {
        aborting = true;
        return;
      }
    }
    const int32_t n = pages->Count;
    const int32_t index = std::clamp(IOParams.ImageIndex(), 0, n);
    IOParams.SetImageIndex(index);

    vcl::TMemoryStream built;
    std::vector<uint8_t> table(4 + 4 * static_cast<size_t>(n + 2), 0);
    PutLE32(table.data(), kDCXMagic);
    built.Write(table.data(), static_cast<int64_t>(table.size()));
    std::vector<uint8_t> page;
    for (int32_t p = 0, entry = 0; p <= n && !aborting; ++p) {
      if (p == index) {
        PutLE32(table.data() + 4 + 4 * entry++, static_cast<uint32_t>(built.Position()));
        WritePCXStream(built, Bitmap, IOParams, Progress);
      }
      if (p == n) break;
      PutLE32(table.data() + 4 + 4 * entry++, static_cast<uint32_t>(built.Position()));
      page.resize(static_cast<size_t>(pages->Sizes[p]));
      Stream.SetPosition(pages->Offsets[p]);
      if (!ReadExact(Stream, page.data(), pages->Sizes[p])) {
        aborting = true;
        break;
      }
      built.Write(page.data(), pages->Sizes[p]);
    }
    // A failed page leaves the old file as it was.
    if (aborting) return;
    if (built.Size() > 0xFFFFFFFFLL) {
      aborting = true;
      return;
    }
    built.SetPosition(0);
    built.Write(table.data(), static_cast<int64_t>(table.size()));
    Stream.SetSize(0);
    Stream.SetPosition(0);
    SafeStreamWrite(Stream, aborting, built.Memory(), built.Size());
  } catch (const std::exception&) {
    aborting = true;
  }
}

}  // namespace bl
