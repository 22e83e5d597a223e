// BMP writer: 1, 4, 8, 24 or 32 bits behind a 12, 40 or 64-byte header,
// 4 and 8 bits optionally RLE-compressed.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "bitmap/quantizer.h"
#include "foundation/bit_helpers.h"
#include "foundation/probe_io.h"
#include "foundation/defs.h"
#include "foundation/progress.h"
#include "formats/raster/bmp.h"
#include "platform/graphics/colors.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// Puts the bitmap's saved state back however the writer leaves.
class TRestoreStateGuard {
public:
  // Runs on every way out, exceptions included, but does nothing unless Arm was called, so a
  // bitmap whose state was never saved is left alone.
  ~TRestoreStateGuard() {
    if (fBitmap != nullptr) fBitmap->RestoreState();
  }
  void Arm(TBLBitmap* Bitmap) { fBitmap = Bitmap; }

private:
  TBLBitmap* fBitmap = nullptr;
};

// Stops at the first pixel at or above Limit. A row without a scanline is skipped, so false does
// not prove that every row could be read.
bool AnyIndexFrom(TBLBitmap& Bitmap, uint8_t Limit) {
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    if (row == nullptr) continue;
    if (std::any_of(row, row + Bitmap.Width(), [Limit](uint8_t v) { return v >= Limit; })) return true;
  }
  return false;
}

}  // namespace

void WriteBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    bool KeepAlpha) {
  bool ownAborting = false;
  // One flag serves the whole write: the caller's when there is one, else a local that lets the
  // same checks work without it.
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : ownAborting;
  if (Bitmap == nullptr || Bitmap->IsEmpty()) {
    aborting = true;
    return;
  }
  TRestoreStateGuard restore;
  const bool rgbaAlpha = Bitmap->PixelFormat() == bl32RGB && Bitmap->AlphaLocation() == iaRGBA;
  bool hasAlpha = Bitmap->HasAlphaChannel(false) || rgbaAlpha;
  if (hasAlpha && !KeepAlpha) {
    // The blend changes the caller's own bitmap, so its state is saved first. The guard is armed
    // only after SaveState, so that a throw from it is not followed by a restore.
    Bitmap->SaveState();
    restore.Arm(Bitmap);
    if (rgbaAlpha) Bitmap->SynchronizeRGBA(true, true);
    Bitmap->RemoveAlphaChannel(true, vcl::clWhite);
    hasAlpha = false;
  }
  TBLBitmap& image = *Bitmap;
  const int32_t width = image.Width(), height = image.Height();

  const int32_t bps = IOParams.BitsPerSample();
  // Depths 1 and 4 win over SamplesPerPixel. 32 needs alpha that is still there, and hasAlpha was
  // cleared above when KeepAlpha is off, so three samples without kept alpha end as 24.
  int32_t bitCount = 24;
  if (bps == 1 || bps == 4)
    bitCount = bps;
  else if (IOParams.SamplesPerPixel() == 1)
    bitCount = 8;
  else if (hasAlpha)
    bitCount = 32;

  const bool core = IOParams.BMP_Version() == ioBMP_BMOS2V1;
  const int32_t headerSize = core ? 12 : (IOParams.BMP_Version() == ioBMP_BMOS2V2 ? 64 : 40);
  // The 12-byte header has no compression field, so it rules RLE out whatever the parameters ask
  // for.
  const bool rle = !core && IOParams.BMP_Compression() == ioBMP_RLE && (bitCount == 4 || bitCount == 8);
  // Sizes the headers cannot hold would make a file that reads as another image.
  if (core && (width > 0xFFFF || height > 0xFFFF))
    throw EBLException("The image is too large for an OS/2 1.x bitmap header");
  // File rows are padded to 32 bits: 5 pixels at 24 bits are 15 bytes and take 16.
  const int64_t rowLen = BitmapRowLength(width, bitCount, 32);
  const int32_t colors = bitCount <= 8 ? 1 << bitCount : 0;
  // The file header holds sizes in 32 bits. Four bytes per palette entry is the larger of the two
  // entry sizes, so the sum never comes out too low. RLE length is unknown before encoding and is
  // checked after the rows.
  if (!rle && 14 + headerSize + 4 * colors + rowLen * height > 0xFFFFFFFFLL)
    throw EBLException("The image is too large for a BMP file");

  // ---- Pixel source and colour map
  std::unique_ptr<TBLBitmap> holder;
  // Points at the caller's image or at a converted copy that holder owns, so holder has to outlive
  // the row loop.
  TBLBitmap* source = &image;
  std::unique_ptr<TBLQuantizer> quantizer;
  bool directIndices = false;  // bl8p / bl8g bytes are the indices
  if (bitCount == 1) {
    TRGB c0{0, 0, 0}, c1{255, 255, 255};
    if (image.PixelFormat() != bl1g) {
      holder = TwoColorTo1Bit(image, c0, c1);
      if (holder == nullptr) {
        holder = Make1BitCopy(image, c0, c1, false);
        // The fallback copy goes with a black and white map, whatever the first attempt left in c0
        // and c1.
        c0 = TRGB{0, 0, 0}, c1 = TRGB{255, 255, 255};
      }
      source = holder.get();
    }
    const TRGB map[2] = {c0, c1};
    IOParams.InitColorMap(2, map);
  } else if (bitCount == 4 || bitCount == 8) {
    const TBLPixelFormat pf = image.PixelFormat();
    // bl8p indices of 16 and more do not fit a nibble: such an image is
    // reduced to 16 colours like any colour image.
    const bool paletteFits = pf == bl8p && (bitCount == 8 || !AnyIndexFrom(image, 16));
    if (pf == bl8p && !paletteFits) {
      holder = ConvertedCopy(image, bl24RGB);
    } else if (pf != bl8p && pf != bl8g && pf != bl24RGB) {
      holder = ConvertedCopy(image, bl24RGB);
    }
    if (holder != nullptr) source = holder.get();
    IOParams.InitColorMap(colors, nullptr);
    // The quantizer gets a view of the colour map in IOParams, so InitColorMap has to run first.
    // The palette is later written from that same map.
    quantizer = std::make_unique<TBLQuantizer>(*source, std::span<TRGB>(IOParams.ColorMap(), colors), colors, false);
    // A bl8p source at 4 bits gets here only with indices below 16. Gray bytes go up to 255 and do
    // not fit a nibble, so bl8g at 4 bits goes through the quantizer.
    directIndices = source->PixelFormat() == bl8p || (source->PixelFormat() == bl8g && bitCount == 8);
  } else if (image.PixelFormat() != bl24RGB && !(bitCount == 32 && image.PixelFormat() == bl32RGB)) {
    holder = ConvertedCopy(image, bl24RGB);
    source = holder.get();
  }

  // ---- Headers and palette
  const int64_t start = Stream.Position();
  std::array<uint8_t, 14> fileHeader{};
  fileHeader[0] = 'B';
  fileHeader[1] = 'M';
  // The first pass only reserves the room: file size, pixel offset and bit count are still 0 and
  // are filled in when the headers are written again at the end.
  std::vector<uint8_t> info(static_cast<size_t>(headerSize), 0);
  PutLE32(info.data(), static_cast<uint32_t>(headerSize));
  if (core) {
    PutLE16(info.data() + 4, static_cast<uint32_t>(width));
    PutLE16(info.data() + 6, static_cast<uint32_t>(height));
    PutLE16(info.data() + 8, 1);
  } else {
    PutLE32(info.data() + 4, static_cast<uint32_t>(width));
    // A positive height means bottom-up rows, which is the order the row loop writes.
    PutLE32(info.data() + 8, static_cast<uint32_t>(height));
    PutLE16(info.data() + 12, 1);
    PutLE32(info.data() + 16, rle ? (bitCount == 4 ? 2 : 1) : 0);
    // Dots per inch to pixels per metre: 96 / 2.54 * 100 = 3779.5, stored as 3780.
    auto ppm = [](int32_t dpi) { return static_cast<uint32_t>(static_cast<int32_t>(vcl::Round(dpi / 2.54 * 100))); };
    PutLE32(info.data() + 24, ppm(IOParams.DpiX()));
    PutLE32(info.data() + 28, ppm(IOParams.DpiY()));
    PutLE32(info.data() + 32, static_cast<uint32_t>(colors));
    // 32 bits are kept out of the shift, because shifting a 32-bit value by 32 is undefined.
    PutLE32(info.data() + 36, bitCount <= 24 ? 1u << bitCount : 1u);
  }
  SafeStreamWrite(Stream, aborting, fileHeader.data(), 14);
  SafeStreamWrite(Stream, aborting, info.data(), headerSize);
  if (colors > 0 && !aborting) {
    const int32_t entry = core ? 3 : 4;
    std::vector<uint8_t> palette(static_cast<size_t>(colors) * entry, 0);
    const TRGB* map = IOParams.ColorMap();
    // Entries beyond the map's count stay black, so the palette keeps its full length. Entries are
    // blue first, and the fourth byte, where there is one, stays 0.
    for (int32_t i = 0; i < colors && i < IOParams.ColorMapCount(); ++i) {
      uint8_t* e = palette.data() + static_cast<size_t>(i) * entry;
      e[0] = map[i].b, e[1] = map[i].g, e[2] = map[i].r;
    }
    SafeStreamWrite(Stream, aborting, palette.data(), static_cast<int64_t>(palette.size()));
  }
  const int64_t pixelStart = Stream.Position();

  // ---- Rows, bottom-up
  std::vector<uint8_t> row(static_cast<size_t>(rowLen), 0);
  std::vector<uint8_t> indices(bitCount == 4 || bitCount == 8 ? static_cast<size_t>(width) : 0);
  std::vector<uint8_t> rleOut(rle ? static_cast<size_t>(BMPRLEOutputSize(width)) : 0);
  TBLBitmap* alpha = bitCount == 32 && KeepAlpha ? image.AlphaChannelOpt() : nullptr;
  // The mask is read in step with the image, one byte per pixel, so one of another size or format
  // is dropped.
  if (alpha != nullptr && (alpha->Width() != width || alpha->Height() != height || alpha->PixelFormat() != bl8g))
    alpha = nullptr;
  const int32_t maxIndex = colors - 1;
  // The indices of row y, one per byte.
  auto fillIndices = [&](int32_t y) {
    const auto* s = static_cast<const uint8_t*>(source->GetScanline(y));
    if (s == nullptr) return;
    if (directIndices) {
      std::memcpy(indices.data(), s, static_cast<size_t>(width));
      return;
    }
    const bool gray = source->PixelFormat() == bl8g;
    for (int32_t x = 0; x < width; ++x) {
      const TRGB c = gray ? TRGB{s[x], s[x], s[x]} : TRGB{s[3 * x], s[3 * x + 1], s[3 * x + 2]};
      // The clamp keeps the index inside the palette, 0 to 15 for 16 colours.
      indices[x] = static_cast<uint8_t>(std::clamp(quantizer->GetRGBIndex(c), 0, maxIndex));
    }
  };
  Progress.per1 = 100.0 / height;
  int32_t lastPercent = -1;
  for (int32_t k = 0; k < height && !aborting; ++k) {
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(vcl::Trunc(k * Progress.per1)), lastPercent)) break;
    const int32_t y = height - 1 - k;
    // Encoded rows vary in length and carry their own end-of-line escape, so they skip the
    // fixed-length, padded write below.
    if (rle) {
      fillIndices(y);
      const int32_t n = bitCount == 4 ? EncodeBMPRLE4Row(indices.data(), width, rleOut.data())
                                      : EncodeBMPRLE8Row(indices.data(), width, rleOut.data());
      SafeStreamWrite(Stream, aborting, rleOut.data(), n);
      continue;
    }
    const auto* s = static_cast<const uint8_t*>(source->GetScanline(y));
    if (s == nullptr) {
      aborting = true;
      break;
    }
    switch (bitCount) {
      case 1:
      // These rows are already in file layout. The smaller length keeps the copy inside both
      // buffers.
      case 24: std::memcpy(row.data(), s, static_cast<size_t>(std::min(rowLen, source->RowLen()))); break;
      case 8:
        fillIndices(y);
        std::memcpy(row.data(), indices.data(), static_cast<size_t>(width));
        break;
      case 4:
        fillIndices(y);
        // The left pixel takes the high nibble, and an odd width leaves the last low nibble 0:
        // indices 1, 2, 3 become the bytes 0x12, 0x30.
        for (int32_t x = 0; x < width; x += 2) {
          const uint8_t hi = indices[x] & 0x0F;
          const uint8_t lo = x + 1 < width ? indices[x + 1] & 0x0F : 0;
          row[x / 2] = static_cast<uint8_t>((hi << 4) | lo);
        }
        break;
      case 32: {
        const auto* a = alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
        const bool rgba = source->PixelFormat() == bl32RGB;
        for (int32_t x = 0; x < width; ++x) {
          uint8_t* d = row.data() + 4 * static_cast<int64_t>(x);
          const uint8_t* p = s + (rgba ? 4 : 3) * static_cast<int64_t>(x);
          d[0] = p[0], d[1] = p[1], d[2] = p[2];
          // Alpha comes from the pixel's own fourth byte when the bitmap keeps it there, else from
          // the mask, else it is opaque.
          d[3] = !KeepAlpha ? 255 : rgba && rgbaAlpha ? p[3] : a != nullptr ? a[x] : 255;
        }
        break;
      }
      default: break;
    }
    SafeStreamWrite(Stream, aborting, row.data(), rowLen);
  }
  if (rle && !aborting) {
    // This escape ends the RLE data, after the end-of-line escape of the last row.
    const uint8_t endOfBitmap[2] = {0, 1};
    SafeStreamWrite(Stream, aborting, endOfBitmap, 2);
  }
  if (aborting) return;

  // ---- Sizes, now that they are known
  const int64_t end = Stream.Position();
  // For RLE this is the first point where the real length is known.
  if (end - start > 0xFFFFFFFFLL) {
    aborting = true;
    return;
  }
  PutLE32(fileHeader.data() + 2, static_cast<uint32_t>(end - start));
  // With a 40-byte header and 256 colours this is 14 + 40 + 1024 = 1078.
  PutLE32(fileHeader.data() + 10, static_cast<uint32_t>(pixelStart - start));
  if (core) {
    PutLE16(info.data() + 10, static_cast<uint32_t>(bitCount));
  } else {
    PutLE16(info.data() + 14, static_cast<uint32_t>(bitCount));
    PutLE32(info.data() + 20, static_cast<uint32_t>(end - pixelStart));
  }
  // Writing the headers again needs a stream that can seek back. The last seek leaves the position
  // just past the bitmap, so that whatever the caller writes next follows it.
  Stream.Seek(start, vcl::soBeginning);
  SafeStreamWrite(Stream, aborting, fileHeader.data(), 14);
  SafeStreamWrite(Stream, aborting, info.data(), headerSize);
  Stream.Seek(end, vcl::soBeginning);
}

}  // namespace bl
