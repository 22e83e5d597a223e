// Targa reader: colour-mapped, true colour and grey images, plain or
// run-length encoded, with the version 2 footer and extension area.
#include "formats/raster/tga.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "params/buffered_streams.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

TTGAClock& ClockSlot() {
  static TTGAClock clock;
  return clock;
}

vcl::TDateTime Today() {
  const TTGAClock& clock = ClockSlot();
  return clock ? clock() : vcl::Date();
}

// Types 9 to 11 are the run-length coded forms of 1 to 3 (colour-mapped, true colour, grey), each
// 8 above its plain type, so ReadTGAStream can tell them by a plain comparison with 9.
bool ValidType(uint8_t ImageType) { return (ImageType >= 1 && ImageType <= 3) || (ImageType >= 9 && ImageType <= 11); }
bool ValidDepth(uint8_t Depth) {
  return Depth == 1 || Depth == 4 || Depth == 8 || Depth == 16 || Depth == 24 || Depth == 32;
}

// Text of a fixed field: up to the first zero byte, from Windows-1252.
std::string FieldText(const uint8_t* p, size_t Size) {
  // Without a zero byte std::find returns p + Size, so a field filled to its last byte is taken
  // whole and nothing behind it is read.
  const size_t n = static_cast<size_t>(std::find(p, p + Size, uint8_t{0}) - p);
  return vcl::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Five bits per channel, scaled so that 31 is full white.
uint8_t Scale5(uint32_t v) { return static_cast<uint8_t>((v * 255 + 15) / 31); }
// Blue sits in bits 0-4, green in 5-9, red in 10-14; bit 15 is ignored. For example 0x7C00 gives
// red 31, scaled (31 * 255 + 15) / 31 = 255, with green and blue 0.
TRGB Unpack16(uint16_t v) {
  TRGB c;
  c.b = Scale5(v & 0x1F);
  c.g = Scale5((v >> 5) & 0x1F);
  c.r = Scale5((v >> 10) & 0x1F);
  return c;
}

// The footer and extension area; a damaged one only loses its fields.
void ReadExtension(vcl::TStream& In, TIOParams& IOParams) {
  // The defaults go in first, because each early return below must leave every one of these fields
  // set and not holding values of an image read before.
  IOParams.SetTGA_Author("");
  IOParams.SetTGA_ImageName("");
  IOParams.SetTGA_Date(Today());
  IOParams.SetTGA_Background(TRGB{});
  IOParams.SetTGA_AspectRatio(1.0);
  IOParams.SetTGA_Gamma(2.2);
  const int64_t size = In.Size();
  if (size < 18 + 26) return;
  uint8_t footer[26];
  In.SetPosition(size - 26);
  if (!ReadExact(In, footer, 26)) return;
  // The array counts its closing zero, so 18 bytes are compared; with the 8 bytes in front they
  // fill the 26-byte footer exactly.
  static const char kSignature[] = "TRUEVISION-XFILE.";
  if (std::memcmp(footer + 8, kSignature, sizeof kSignature) != 0) return;
  const int64_t offset = GetLE32(footer);
  // The area lies between the header and the footer, or it is not there.
  if (offset < 18 || offset + 495 > size - 26) return;
  uint8_t ext[495];
  In.SetPosition(offset);
  if (!ReadExact(In, ext, 495)) return;
  IOParams.SetTGA_Author(FieldText(ext + 2, 41));
  IOParams.SetTGA_ImageName(FieldText(ext + 379, 41));
  const uint16_t month = GetLE16(ext + 367), day = GetLE16(ext + 369), year = GetLE16(ext + 371);
  const uint16_t hour = GetLE16(ext + 373), minute = GetLE16(ext + 375), second = GetLE16(ext + 377);
  // A date with a zero or out-of-range part keeps today's date set above. The limits alone would
  // let 31 April through; TryEncodeDate turns that down.
  if (month != 0 && day != 0 && year != 0 && year < 2500 && month < 13 && day < 32 && hour < 24 && minute < 60 &&
      second < 60) {
    vcl::TDateTime date, time;
    if (vcl::TryEncodeDate(year, month, day, date) && vcl::TryEncodeTime(hour, minute, second, 0, time))
      IOParams.SetTGA_Date(vcl::ComposeDateTime(date, time));
  }
  TRGB key;
  key.r = ext[471];
  key.g = ext[472];
  key.b = ext[473];
  IOParams.SetTGA_Background(key);
  const uint16_t an = GetLE16(ext + 474), ad = GetLE16(ext + 476);
  // A zero in either half means that no ratio is stored and the default stays. The writer stores
  // 1.0 as 10000 / 10000, which comes back as 1.0.
  if (an != 0 && ad != 0) IOParams.SetTGA_AspectRatio(double(an) / ad);
  const uint16_t gn = GetLE16(ext + 478), gd = GetLE16(ext + 480);
  if (gn != 0 && gd != 0) IOParams.SetTGA_Gamma(double(gn) / gd);
}

// Pixel units of the file, row by row; a run-length packet left unfinished
// at the end of a row goes on in the next one.
class TPixelSource {
public:
  // One object must serve the whole image, row after row in file order: the open packet lives in
  // fLeft, fRepeat and fValue between the calls of Row.
  TPixelSource(vcl::TStream& In, int32_t UnitBytes, bool RLE) : fIn(In), fUnit(UnitBytes), fRLE(RLE) {}

  // Count units into Dest; False when the data ends first.
  bool Row(uint8_t* Dest, int32_t Count) {
    if (!fRLE) return ReadExact(fIn, Dest, int64_t{Count} * fUnit);
    int32_t done = 0;
    while (done < Count) {
      if (fLeft == 0) {
        uint8_t h;
        if (!ReadExact(fIn, &h, 1)) return false;
        // The low seven bits hold the count less one, the high bit marks a repeat: 0x83 is one
        // unit repeated four times, 0x03 is four units that follow as they are.
        fLeft = (h & 127) + 1;
        fRepeat = (h & 128) != 0;
        if (fRepeat && !ReadExact(fIn, fValue.data(), fUnit)) return false;
      }
      // The packet is cut at the row's end. With 10 units to a row and a packet of 12, this call
      // takes 10 and leaves fLeft at 2 for the next one.
      const int32_t n = std::min(fLeft, Count - done);
      uint8_t* d = Dest + int64_t{done} * fUnit;
      if (fRepeat) {
        // One value, then doubling copies of what is already there.
        std::memcpy(d, fValue.data(), size_t(fUnit));
        const size_t total = size_t(n) * size_t(fUnit);
        // For 5 units of 3 bytes the filled part grows 3, 6, 12, 15. A step is never longer than
        // what is already there, so source and target do not overlap, as memcpy demands.
        for (size_t have = size_t(fUnit); have < total;) {
          const size_t step = std::min(have, total - have);
          std::memcpy(d + have, d, step);
          have += step;
        }
      } else if (!ReadExact(fIn, d, int64_t{n} * fUnit)) {
        return false;
      }
      done += n;
      fLeft -= n;
    }
    return true;
  }

private:
  vcl::TStream& fIn;
  int32_t fUnit;
  bool fRLE;
  int32_t fLeft = 0;
  bool fRepeat = false;
  // Four bytes, for the largest unit ReadTGAStream asks for, a 32-bit pixel; a wider unit would
  // overrun it.
  std::array<uint8_t, 4> fValue{};
};

// Mirrors the first Width bits of a packed row.
void MirrorBits(uint8_t* Row, int32_t Width) {
  // The bits are read from a copy because the row is rewritten in place. Clearing the row first
  // lets the loop set ones only and leaves the padding bits zero. With Width 10, pixel 0 comes
  // from pixel 9, which is mask 0x40 of the second byte.
  std::vector<uint8_t> copy(Row, Row + (Width + 7) / 8);
  std::fill(Row, Row + copy.size(), uint8_t{0});
  for (int32_t x = 0; x < Width; ++x) {
    const int32_t s = Width - 1 - x;
    if (copy[size_t(s >> 3)] & (0x80 >> (s & 7))) Row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
}

}  // namespace

void SetTGAClock(TTGAClock Clock) { ClockSlot() = std::move(Clock); }

// Targa has no signature at its start, so this only tests whether the header fields are plausible;
// other data can pass by chance.
bool IsTGAStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t h[18];
  if (!ReadExact(Stream, h, 18)) return false;
  const uint8_t colorMapType = h[1], imageType = h[2], depth = h[16];
  return ValidType(imageType) && ValidDepth(depth) && colorMapType < 2 && GetLE16(h + 12) != 0 &&
         GetLE16(h + 14) != 0;
}

void ReadTGAStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TBLMask*& AlphaMask, bool FromParamsRead, TProgressRec& Progress) {
  const bool noAlpha = FromParamsRead;
  // The caller's mask is owned here from now on. Each early return, the parameter read included,
  // deletes it and leaves AlphaMask null; only a read that reaches the end hands a mask back.
  std::unique_ptr<TBLMask> mask(AlphaMask);
  AlphaMask = nullptr;
  // Positions count from where the image starts.
  TBLBufferedReadStream in(Stream, 8192, /*UseRelativePosition*/ true);
  auto fail = [&](TBLFailureKind Kind = blfkDamaged, const std::string& Text = "contradictory header") {
    Fail(Progress, Kind, Text);
  };

  ReadExtension(in, IOParams);

  // ReadExtension leaves the position wherever its last read ended, so the header needs an
  // explicit return to the start.
  in.SetPosition(0);
  uint8_t h[18];
  if (!ReadExact(in, h, 18)) return fail(blfkCutShort, "the data ends inside the header");
  IOParams.SetTGA_XPos(GetLE16(h + 8));
  IOParams.SetTGA_YPos(GetLE16(h + 10));
  const uint8_t idLength = h[0], mapType = h[1], imageType = h[2], depth = h[16], descriptor = h[17];
  const int32_t mapFirst = GetLE16(h + 3), mapLength = GetLE16(h + 5), mapEntryBits = h[7];
  const int32_t width = GetLE16(h + 12), height = GetLE16(h + 14);
  // The tests of IsTGAStream again, except for the colour-map type: any value other than 1 is
  // treated below as no map.
  if (!ValidType(imageType) || !ValidDepth(depth) || width == 0 || height == 0)
    return fail(blfkNotThisFormat, "image type " + std::to_string(imageType) + ", " + std::to_string(depth) +
                                       " bits, " + PixelSizeText(width, height));

  std::vector<uint8_t> id(idLength);
  if (!ReadExact(in, id.data(), idLength)) return fail(blfkCutShort, "the data ends inside the image ID");
  // The writer stores a closing zero and counts it in the length; dropping one here lets the text
  // come back unchanged.
  if (!id.empty() && id.back() == 0) id.pop_back();
  IOParams.SetTGA_Descriptor(vcl::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())));

  // Without a map, indices go through a colour cube.
  std::array<TRGB, 256> palette;
  std::array<uint8_t, 256> paletteAlpha;
  // Entries that bring no alpha of their own stay opaque.
  paletteAlpha.fill(255);
  // Two low bits give blue, three each green and red: index 0 is blue 60, green 28, red 28, and
  // index 255 is 252 in all three. Entries that the file's map does not set, such as those below
  // mapFirst, keep these colours.
  for (int32_t i = 0; i < 256; ++i)
    palette[size_t(i)] = TRGB{static_cast<uint8_t>(64 * (i & 3) + 60), static_cast<uint8_t>(32 * ((i >> 2) & 7) + 28),
                              static_cast<uint8_t>(32 * (i >> 5) + 28)};
  bool mapAlpha = false;
  const bool grey = imageType == 3 || imageType == 11;
  if (mapType == 1) {
    if (mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 && mapEntryBits != 32)
      return fail(blfkNotSupported, "colour map entries of " + std::to_string(mapEntryBits) + " bits");
    const int32_t entryBytes = (mapEntryBits + 7) / 8;
    // The whole map is read, whatever part of it is kept, because the pixels start right behind
    // it. Its 16-bit length bounds it to 65535 entries of 4 bytes.
    std::vector<uint8_t> map(size_t(mapLength) * size_t(entryBytes));
    if (!ReadExact(in, map.data(), int64_t(map.size()))) return fail(blfkCutShort, "the data ends inside the colour map");
    mapAlpha = mapEntryBits == 32;
    // Entries past the 256 the palette holds are read over, not stored.
    const int32_t stored = std::clamp(256 - mapFirst, 0, mapLength);
    // With mapFirst 250 and 10 entries, 6 are stored, at 250 to 255; with mapFirst 300 none are.
    for (int32_t i = 0; i < stored; ++i) {
      const uint8_t* e = map.data() + size_t(i) * size_t(entryBytes);
      const size_t k = size_t(mapFirst + i);
      if (entryBytes == 2) {
        palette[k] = Unpack16(GetLE16(e));
      } else {
        palette[k] = TRGB{e[0], e[1], e[2]};
        if (mapAlpha) paletteAlpha[k] = e[3];
      }
    }
    IOParams.InitColorMap(std::min(mapFirst + mapLength, 256), palette.data());
    IOParams.SetTGA_GrayLevel(false);
  } else {
    IOParams.FreeColorMap();
    // Without a map 8-bit pixels are grey whatever the image type says. The ramp lets them take
    // the same palette lookup as indices in the pixel loop.
    if (depth == 8) {
      for (int32_t i = 0; i < 256; ++i) palette[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      IOParams.SetTGA_GrayLevel(true);
    } else if (depth == 1) {
      palette[0] = TRGB{0, 0, 0};
      palette[1] = TRGB{255, 255, 255};
    }
  }
  const bool rle = imageType >= 9;
  IOParams.SetTGA_Compressed(rle);

  // Grey at 16 bits is a grey byte and an alpha byte, as the grey-and-alpha
  // files of other programs have it; 5-5-5 colour would make noise of them.
  const bool greyAlpha = grey && mapType != 1 && depth == 16;
  IOParams.SetWidth(width);
  IOParams.SetHeight(height);
  IOParams.SetOriginalWidth(width);
  IOParams.SetOriginalHeight(height);
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.SetImageCount(1);
  int32_t bps = 8, spp = 3;
  switch (depth) {
    case 1: bps = 1; spp = 1; break;
    case 4: bps = 4; spp = 1; break;
    case 8: bps = 8; spp = 1; break;
    case 16: bps = greyAlpha ? 8 : 5; spp = greyAlpha ? 2 : 3; break;
    case 24: bps = 8; spp = 3; break;
    default: bps = 8; spp = 4; break;
  }
  IOParams.SetBitsPerSample(bps);
  IOParams.SetSamplesPerPixel(spp);
  // The parameters are complete here. What follows concerns the pixels only, so a parameter read
  // needs no bitmap and also succeeds for a coding that is refused below.
  if (ParamsOnly) return;

  // Packed depths under 8 bits are not run-length encoded by any writer we
  // know; their packets would have no defined pixel unit.
  if (rle && depth < 8) return fail(blfkNotSupported, "run-length coding of " + std::to_string(depth) + " bits");
  if (Bitmap == nullptr) return fail();
  // Only 1-bit images keep their depth; indices, grey and 16-bit pixels are all expanded to three
  // bytes.
  const TBLPixelFormat format = depth == 1 ? bl1g : bl24RGB;
  // The factors below are the largest growth from file bytes to bitmap bytes: 128 pixels of 3
  // bytes from a 2-byte packet make 192, and two 4-bit pixels in one plain byte make 6.
  const int64_t left = in.Size() - in.Position();
  // A repeat packet of two bytes makes 128 pixels of three.
  if (!ImageSizeBacked(width, height, format, left, rle ? 192 : 6)) return FailBeyondBudget(Progress, width, height);
  if (!Bitmap->Allocate(width, height, format, blNoFill, 255)) return FailNoMemory(Progress, width, height);

  // Colour-mapped 16-bit pixels are indices; none may point past the map.
  const bool wideIndices = (imageType == 1 || imageType == 9) && depth == 16;
  // One past the last usable index, never above the palette's 256. Without a map it is 0, so the
  // first 16-bit index already ends the read and the bitmap comes out black.
  const int32_t mapEnd = mapType == 1 ? std::min(mapFirst + mapLength, 256) : 0;
  const bool withAlpha = !noAlpha && (depth == 32 || greyAlpha || (mapAlpha && (depth == 8 || wideIndices)));
  if (withAlpha) {
    if (!mask) mask = std::make_unique<TBLMask>();
    mask->AllocateBits(width, height, 8, 255, true);
    mask->SetFull(false);
  }
  // Without this bit the file starts with the bottom row: of 3 rows, k = 0 goes to y = 2. The next
  // bit says that pixels run from right to left.
  const bool topDown = (descriptor & 0x20) != 0;
  const bool mirror = (descriptor & 0x10) != 0;
  // Depths 1 and 4 count in whole bytes: 5 pixels of 4 bits are 3 units, 10 pixels of 1 bit are 2.
  const int32_t unitBytes = depth == 32 ? 4 : depth == 24 ? 3 : depth == 16 ? 2 : 1;
  // Units per row: packed depths read their bytes as they are.
  const int32_t units = depth == 1 ? (width + 7) / 8 : depth == 4 ? (width + 1) / 2 : width;
  TPixelSource source(in, unitBytes, rle);
  std::vector<uint8_t> raw(size_t(units) * size_t(unitBytes));
  std::vector<uint8_t> alpha(size_t(width), 255);
  // Rows the data never reaches (from row K of the file on) become black.
  const int64_t bitmapRow = depth == 1 ? (width + 7) / 8 : int64_t{width} * 3;
  // K counts rows in file order, so the direction must be applied here too: of 4 rows stored
  // bottom up, K = 1 clears y = 2, 1 and 0 and keeps y = 3.
  auto failFrom = [&](int32_t K) {
    for (int32_t k = K; k < height; ++k)
      std::memset(Bitmap->GetScanline(topDown ? k : height - 1 - k), 0, size_t(bitmapRow));
    fail(blfkCutShort, "the data ends after " + std::to_string(K) + " rows");
  };
  Progress.per1 = 100.0 / height;
  for (int32_t k = 0; k < height; ++k) {
    if (!source.Row(raw.data(), units)) return failFrom(k);
    const int32_t y = topDown ? k : height - 1 - k;
    auto* dst = static_cast<uint8_t*>(Bitmap->GetScanline(y));
    const uint8_t* s = raw.data();
    switch (depth) {
      case 1:
        std::memcpy(dst, s, raw.size());
        if (mirror) MirrorBits(dst, width);
        break;
      case 4:
      case 8:
        for (int32_t x = 0; x < width; ++x) {
          // The high half of the byte is the left pixel: 0xA3 gives index 10, then 3.
          const uint8_t i = depth == 8 ? s[x] : static_cast<uint8_t>((x & 1) ? s[x >> 1] & 15 : s[x >> 1] >> 4);
          std::memcpy(dst + 3 * x, &palette[i], 3);
          alpha[size_t(x)] = paletteAlpha[i];
        }
        break;
      case 16:
        for (int32_t x = 0; x < width; ++x) {
          if (greyAlpha) {
            dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = s[2 * x];
            alpha[size_t(x)] = s[2 * x + 1];
          } else if (wideIndices) {
            const uint16_t i = GetLE16(s + 2 * x);
            // The test also keeps i inside the palette arrays. Pixels of this row already written
            // are cleared again, since failFrom starts at k itself.
            if (i >= mapEnd) return failFrom(k);
            std::memcpy(dst + 3 * x, &palette[i], 3);
            alpha[size_t(x)] = paletteAlpha[i];
          } else {
            const TRGB c = Unpack16(GetLE16(s + 2 * x));
            dst[3 * x] = c.b;
            dst[3 * x + 1] = c.g;
            dst[3 * x + 2] = c.r;
          }
        }
        break;
      case 24:
        std::memcpy(dst, s, size_t(width) * 3);
        break;
      default:
        for (int32_t x = 0; x < width; ++x) {
          std::memcpy(dst + 3 * x, s + 4 * x, 3);
          alpha[size_t(x)] = s[4 * x + 3];
        }
        break;
    }
    // Alpha is turned together with the colours, before it is copied to the mask, so both stay
    // aligned. Bits were already mirrored by MirrorBits, as their rows have no 3-byte pixels to
    // swap.
    if (mirror && depth != 1) {
      for (int32_t a = 0, b = width - 1; a < b; ++a, --b) {
        std::swap_ranges(dst + 3 * a, dst + 3 * a + 3, dst + 3 * b);
        std::swap(alpha[size_t(a)], alpha[size_t(b)]);
      }
    }
    if (mask) std::memcpy(mask->GetScanline(y), alpha.data(), size_t(width));
    DoProgress(Progress, static_cast<int32_t>(int64_t{k + 1} * 100 / height));
    // Row k is already stored, so clearing starts behind it; after the last row nothing is
    // cleared, though the mask is still given up.
    if (Progress.Aborting != nullptr && *Progress.Aborting) return failFrom(k + 1);
  }
  if (mask) {
    mask->SyncRect();
    if (mask->IsEmpty()) mask.reset();
  }
  AlphaMask = mask.release();
}

}  // namespace bl
