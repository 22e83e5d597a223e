/*
 * Packs a rectangle of a TBLBitmap into a global memory block holding a DIB, and turns packed DIBs
 * and raw YUV frames back into bitmap pixels. Import reads the header, masks and colour table, and
 * checks the claimed sizes against the data before it allocates. The compression field then
 * selects RLE codes, plain or bit-field rows, or a YUV layout. Packed DIB rows are padded to 32
 * bits, and a row index k counts them in stored order, so each loop maps k to a scanline by the
 * row direction. A failed DIB import frees the target image and returns 0.
 */
#include "bitmap/dib_transfer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/dib_decoding.h"
#include "foundation/bit_helpers.h"
#include "foundation/colors.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// Both the header size export writes and the smallest one import accepts; ReadHeader relies on
// that many bytes being present.
constexpr int64_t kHeaderSize = 40;
constexpr uint32_t kBI_RGB = 0;
constexpr uint32_t kBI_RLE8 = 1;
constexpr uint32_t kBI_RLE4 = 2;
constexpr uint32_t kBI_BITFIELDS = 3;

// ---- Export

// The rows Y2 - 1 .. Y1 from column X1 into the DIB rows after the table.
void WriteDIBRows(TBLBitmap& Bitmap, uint8_t* Rows, int64_t RowLen, int32_t X1, int32_t Y1, int32_t W, int32_t H) {
  // Stored row 0 is the bottom of the rectangle. With Y1 = 2 and H = 3, k = 0 reads scanline 4 and
  // k = 2 reads scanline 2, which matches the positive height in the header.
  const TBLPixelFormat format = Bitmap.PixelFormat();
  const int64_t sourceLen = Bitmap.RowLen();
  for (int32_t k = 0; k < H; ++k) {
    uint8_t* d = Rows + k * RowLen;
    // Padding bytes are zero rather than whatever the block held.
    std::memset(d, 0, static_cast<size_t>(RowLen));
    const auto* s = static_cast<const uint8_t*>(Bitmap.GetScanline(Y1 + H - 1 - k));
    // The destination row is already zeroed, so a scanline that cannot be had is exported as
    // zeros.
    if (s == nullptr) continue;
    if (format == bl1g) {
      // X1 may fall in the middle of a byte, so 1-bit rows cannot be copied with memcpy as the
      // others are.
      CopyBitRange(d, s, 0, sourceLen, W, X1);
    } else {
      // Other formats than bl24RGB here have one byte per pixel, because the exporter converts the
      // rest to 24 bits first.
      const int64_t bytes = format == bl24RGB ? 3 : 1;
      std::memcpy(d, s + X1 * bytes, static_cast<size_t>(W * bytes));
    }
  }
}

// ---- Import

struct TDIBHeader {
  // The 32-bit size is widened to a signed 64-bit value, so it cannot turn negative and can be
  // compared and added to offsets directly.
  int64_t Size = 0;
  int32_t Width = 0;
  int32_t Height = 0;  // as stored: negative for top-down rows
  uint16_t BitCount = 0;
  uint32_t Compression = 0;
  int32_t XPelsPerMeter = 0;
  int32_t YPelsPerMeter = 0;
  uint32_t ClrUsed = 0;
};

// Fields sit at fixed little-endian offsets. The last one read ends at byte 36, so the caller must
// have checked for kHeaderSize bytes first.
TDIBHeader ReadHeader(const uint8_t* p) {
  TDIBHeader h;
  h.Size = GetLE32(p);
  h.Width = static_cast<int32_t>(GetLE32(p + 4));
  h.Height = static_cast<int32_t>(GetLE32(p + 8));
  h.BitCount = GetLE16(p + 14);
  h.Compression = GetLE32(p + 16);
  h.XPelsPerMeter = static_cast<int32_t>(GetLE32(p + 24));
  h.YPelsPerMeter = static_cast<int32_t>(GetLE32(p + 28));
  h.ClrUsed = GetLE32(p + 32);
  return h;
}

// Whether Left bytes hold Rows rows of RowLen bytes; the last row may lack
// its padding.
bool RowsInData(int64_t Left, int64_t RowLen, int32_t Rows, int64_t LastRowBytes) {
  if (Left < LastRowBytes) return false;
  // Dividing the remainder avoids multiplying sizes from the header. Two 24-bit rows of width 3
  // have RowLen 12 and LastRowBytes 9: 21 bytes give (21 - 9) / 12 = 1, which is enough, while 20
  // bytes give 0.
  return (Left - LastRowBytes) / RowLen >= Rows - 1;
}

// The 256 colours an index can pick: the table, black past it.
std::vector<TRGB> IndexColors(const uint8_t* Table, int64_t Entries) {
  // The result has 256 entries however short the table is, so an 8-bit index needs no bounds check
  // in the decoders.
  std::vector<TRGB> colors(256);
  const int64_t n = std::min<int64_t>(Entries, 256);
  // Table entries are four bytes in blue, green, red order; the fourth is ignored.
  for (int64_t i = 0; i < n; ++i) colors[static_cast<size_t>(i)] = TRGB{Table[4 * i], Table[4 * i + 1], Table[4 * i + 2]};
  return colors;
}

// Walks the stored rows in order and hands Convert the source row and a zeroed bitmap row. In a
// bottom-up image of height 4, stored row 0 lands on scanline 3. A null scanline skips the
// conversion without shifting later rows, because the source offset comes from k. The caller must
// have checked that Src holds all the rows.
template <class F>
void ForEachDIBRow(TBLBitmap& Bitmap, const uint8_t* Src, int64_t RowLen, bool TopDown, F&& Convert) {
  const int32_t h = Bitmap.Height();
  const int64_t bitmapRowLen = Bitmap.RowLen();
  for (int32_t k = 0; k < h; ++k) {
    auto* d = static_cast<uint8_t*>(Bitmap.GetScanline(TopDown ? k : h - 1 - k));
    if (d == nullptr) continue;
    std::memset(d, 0, static_cast<size_t>(bitmapRowLen));
    Convert(Src + k * RowLen, d);
  }
}

// Uncompressed and bit-field rows; the data already checked to hold them.
void DecodeRGBRows(TBLBitmap& Bitmap, const TDIBHeader& H, const uint8_t* Src, int64_t RowLen, bool TopDown,
                   const uint8_t* Table, int64_t Entries, const uint32_t* Masks) {
  const int32_t w = H.Width;
  switch (H.BitCount) {
    // An unset colour count is taken as two entries, so the table has at least one here and its
    // red byte, Table[2], can be read.
    case 1: {
      // A white first entry marks the inverted table; a set bit is always
      // white here.
      const bool invert = Table[2] == 0xFF;
      const int64_t bytes = (static_cast<int64_t>(w) + 7) / 8;
      // Keeps the used high bits of the last byte. Width 10 needs 2 bytes and shifts by 6, giving
      // 0xC0; width 8 shifts by 0 and keeps all eight bits.
      const auto lastMask = static_cast<uint8_t>(0xFF << ((8 - w % 8) % 8));
      ForEachDIBRow(Bitmap, Src, RowLen, TopDown, [&](const uint8_t* s, uint8_t* d) {
        std::memcpy(d, s, static_cast<size_t>(bytes));
        if (invert)
          for (int64_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(~d[i]);
        // Inverting also flips the unused bits behind the last pixel, so they are cleared after
        // it, not before.
        d[bytes - 1] &= lastMask;
      });
      break;
    }
    case 4:
    case 8: {
      const std::vector<TRGB> colors = IndexColors(Table, Entries);
      const bool four = H.BitCount == 4;
      ForEachDIBRow(Bitmap, Src, RowLen, TopDown, [&](const uint8_t* s, uint8_t* d) {
        for (int32_t x = 0; x < w; ++x, d += 3) {
          // In 4-bit rows the high nibble is the left pixel: x = 0 takes s[0] >> 4 and x = 1 takes
          // s[0] & 0x0F.
          const uint8_t index = four ? static_cast<uint8_t>((x & 1) ? s[x >> 1] & 0x0F : s[x >> 1] >> 4) : s[x];
          const TRGB& c = colors[index];
          d[0] = c.b, d[1] = c.g, d[2] = c.r;
        }
      });
      break;
    }
    case 16: {
      // The scaling is worked out once per image. Mask 0x7C00 gives shift 10 and maximum 31, so a
      // field of 16 becomes (16 * 255 + 15) / 31 = 132.
      const TBitField r(Masks[0]), g(Masks[1]), b(Masks[2]);
      ForEachDIBRow(Bitmap, Src, RowLen, TopDown, [&](const uint8_t* s, uint8_t* d) {
        for (int32_t x = 0; x < w; ++x, s += 2, d += 3) {
          const uint32_t v = GetLE16(s);
          d[0] = b.Get(v), d[1] = g.Get(v), d[2] = r.Get(v);
        }
      });
      break;
    }
    case 24:
      ForEachDIBRow(Bitmap, Src, RowLen, TopDown,
                    [&](const uint8_t* s, uint8_t* d) { std::memcpy(d, s, static_cast<size_t>(w) * 3); });
      break;
    case 32: {
      // With these masks the bytes already lie as blue, green, red, so they are copied without
      // scaling. The fourth byte is dropped on both paths.
      const bool plain = Masks[0] == 0x00FF0000 && Masks[1] == 0x0000FF00 && Masks[2] == 0x000000FF;
      const TBitField r(Masks[0]), g(Masks[1]), b(Masks[2]);
      ForEachDIBRow(Bitmap, Src, RowLen, TopDown, [&](const uint8_t* s, uint8_t* d) {
        if (plain) {
          for (int32_t x = 0; x < w; ++x, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
          return;
        }
        for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
          const uint32_t v = GetLE32(s);
          d[0] = b.Get(v), d[1] = g.Get(v), d[2] = r.Get(v);
        }
      });
      break;
    }
    default: break;
  }
}

// Unlocks a locked global block however the call ends.
struct TGlobalLockGuard {
  // Create the guard only after GlobalLock has succeeded, since the destructor unlocks
  // unconditionally.
  gdi::HGLOBAL Handle;
  ~TGlobalLockGuard() { gdi::GlobalUnlock(Handle); }
};

// The common failure exit of the import: the target is not left with an old or half-decoded image.
// Null is accepted because the handle overload can fail before the bitmap pointer has been
// checked.
int32_t Failed(TBLBitmap* Bitmap) {
  if (Bitmap != nullptr) Bitmap->FreeImage(true);
  return 0;
}

// ---- YUV

// Limits of the integer formula's results, indexed by the result plus the
// offset; built once, on first use.
struct TYUVClampTables {
  // Each offset is the size of the most negative result, and each table ends at the largest. Red
  // runs from -56992 / 256 = -222 to 123293 / 256 = 481, which makes 704 entries. Changing a
  // coefficient means working out both again.
  static constexpr int32_t OffsetR = 222, OffsetG = 170, OffsetB = 276;
  uint8_t YUVClampR[704];
  uint8_t YUVClampG[603];
  uint8_t YUVClampB[811];
};

// call_once makes the first use from several threads fill the tables once, with the others waiting
// for it. The tables are static, so the returned reference stays valid between calls.
const TYUVClampTables& YUVClampTables() {
  static TYUVClampTables tables;
  static std::once_flag once;
  std::call_once(once, [] {
    auto fill = [](uint8_t* Table, int32_t Count, int32_t Offset) {
      // Entry i stands for the result i - Offset: in the red table, entries up to 222 hold 0 and
      // entries from 477 on hold 255.
      for (int32_t i = 0; i < Count; ++i) Table[i] = static_cast<uint8_t>(std::clamp(i - Offset, 0, 255));
    };
    fill(tables.YUVClampR, 704, TYUVClampTables::OffsetR);
    fill(tables.YUVClampG, 603, TYUVClampTables::OffsetG);
    fill(tables.YUVClampB, 811, TYUVClampTables::OffsetB);
  });
  return tables;
}

// Video-range YUV by integers: results for every Y, U, V in 0..255 fall
// inside the tables.
inline void IntegerYUVToBGR(const TYUVClampTables& T, int32_t Y, int32_t U, int32_t V, uint8_t* d) {
  // Equals 298 * (Y - 16) + 128, where the 128 rounds the later division by 256. With neutral
  // chroma, Y = 16 gives 128 / 256 = 0 and Y = 235 gives 65390 / 256 = 255.
  const int32_t c = 298 * Y - 4640;
  const int32_t e = U - 128;  // D of the formula
  const int32_t f = V - 128;  // E of the formula
  // The division must truncate toward zero. A right shift by 8 rounds down instead, so the lowest
  // red result would be -223 and its index -1.
  d[0] = T.YUVClampB[(c + 516 * e) / 256 + TYUVClampTables::OffsetB];
  d[1] = T.YUVClampG[(c - 100 * e - 208 * f) / 256 + TYUVClampTables::OffsetG];
  d[2] = T.YUVClampR[(c + 409 * f) / 256 + TYUVClampTables::OffsetR];
}

// Serves the planar layouts and the packed ones other than YUY2; YUY2 and NV12 go through the
// integer tables.
inline void FloatYUVToBGR(uint8_t Y, uint8_t U, uint8_t V, uint8_t* d) {
  TRGB c;
  YUVToRGB(Y, U, V, c);
  d[0] = c.b, d[1] = c.g, d[2] = c.r;
}

// Names byte layouts, not codes: several FourCC values can share one kind.
enum class TYUVKind { Unknown, IYU1, IYU2, UYVY, YVYU, Y41P, Y211, CLJR, YUY2, YVU9, I420, YV12 };

// The row direction is not part of the kind. 'cyuv' has the byte layout of UYVY but another row
// order, so CopyDIBToBitmap tests the raw code for that.
TYUVKind KindOf(uint32_t FourCC) {
  switch (FourCC) {
    case MakeFourCC('I', 'Y', 'U', '1'): return TYUVKind::IYU1;
    case MakeFourCC('I', 'Y', 'U', '2'): return TYUVKind::IYU2;
    case MakeFourCC('U', 'Y', 'V', 'Y'):
    case MakeFourCC('U', 'Y', 'N', 'V'):
    case MakeFourCC('c', 'y', 'u', 'v'): return TYUVKind::UYVY;
    case MakeFourCC('Y', 'V', 'Y', 'U'): return TYUVKind::YVYU;
    case MakeFourCC('Y', '4', '1', 'P'): return TYUVKind::Y41P;
    case MakeFourCC('Y', '2', '1', '1'): return TYUVKind::Y211;
    case MakeFourCC('C', 'L', 'J', 'R'): return TYUVKind::CLJR;
    case MakeFourCC('Y', 'U', 'Y', '2'):
    case MakeFourCC('Y', 'U', 'N', 'V'): return TYUVKind::YUY2;
    case MakeFourCC('Y', 'V', 'U', '9'): return TYUVKind::YVU9;
    case MakeFourCC('I', '4', '2', '0'):
    case MakeFourCC('I', 'Y', 'U', 'V'): return TYUVKind::I420;
    case MakeFourCC('Y', 'V', '1', '2'): return TYUVKind::YV12;
    default: return TYUVKind::Unknown;
  }
}

// Pixels and bytes of one group of a packed layout; 0 for planar ones.
struct TGroup {
  int32_t Pixels = 0;
  int32_t Bytes = 0;
};

// A group is the smallest run of pixels stored together; IYU1 packs 4 pixels into 6 bytes. Unknown
// also gives 0 pixels, just as planar kinds do, so callers must rule it out first, as FrameSize
// does with -1.
TGroup GroupOf(TYUVKind Kind) {
  switch (Kind) {
    case TYUVKind::IYU1: return {4, 6};
    case TYUVKind::IYU2: return {1, 3};
    case TYUVKind::UYVY:
    case TYUVKind::YVYU:
    case TYUVKind::YUY2: return {2, 4};
    case TYUVKind::Y41P: return {8, 12};
    case TYUVKind::Y211:
    case TYUVKind::CLJR: return {4, 4};
    default: return {};
  }
}

// For A of 0 or more and positive B: 5 pixels in groups of 4 need CeilDiv(5, 4) = 2 groups.
int64_t CeilDiv(int64_t A, int64_t B) { return (A + B - 1) / B; }

int64_t FrameSize(TYUVKind Kind, int32_t Width, int32_t Height) {
  if (Kind == TYUVKind::Unknown || Width < 1 || Height < 1) return -1;
  const TGroup g = GroupOf(Kind);
  if (g.Pixels > 0) {
    // Packed rows hold whole groups with no further padding: IYU1 at width 5 takes 2 groups, 12
    // bytes.
    const int64_t row = CeilDiv(Width, g.Pixels) * g.Bytes;
    // Past 64 bits no data can hold the frame.
    return row > INT64_MAX / Height ? INT64_MAX : row * Height;
  }
  const int64_t block = Kind == TYUVKind::YVU9 ? 4 : 2;
  // One full luma plane and two chroma planes rounded up to whole blocks. YV12 at 5 x 3 takes 15 +
  // 2 * 3 * 2 = 27 bytes, YVU9 takes 15 + 2 * 2 * 1 = 19. The sum fits in 64 bits for any int32_t
  // sizes.
  return static_cast<int64_t>(Width) * Height + 2 * CeilDiv(Width, block) * CeilDiv(Height, block);
}

// One packed row into d (bl24RGB), every group that starts in the row.
void DecodePackedRow(TYUVKind Kind, const uint8_t* s, int32_t w, uint8_t* d, const TYUVClampTables* T) {
  // The last group may reach past the row; its surplus pixels are dropped here, so the loops below
  // can decode whole groups.
  auto put = [&](int32_t x, uint8_t Y, uint8_t U, uint8_t V) {
    if (x < w) FloatYUVToBGR(Y, U, V, d + 3 * static_cast<int64_t>(x));
  };
  switch (Kind) {
    case TYUVKind::IYU1:
      // Bytes are U Y Y V Y Y, with one chroma pair for four pixels.
      for (int32_t x = 0; x < w; x += 4, s += 6) {
        put(x, s[1], s[0], s[3]);
        put(x + 1, s[2], s[0], s[3]);
        put(x + 2, s[4], s[0], s[3]);
        put(x + 3, s[5], s[0], s[3]);
      }
      break;
    case TYUVKind::IYU2:
      for (int32_t x = 0; x < w; ++x, s += 3) put(x, s[1], s[0], s[2]);
      break;
    case TYUVKind::UYVY:
      for (int32_t x = 0; x < w; x += 2, s += 4) {
        put(x, s[1], s[0], s[2]);
        put(x + 1, s[3], s[0], s[2]);
      }
      break;
    case TYUVKind::YVYU:
      // Same positions for luma as YUY2, but V comes before U.
      for (int32_t x = 0; x < w; x += 2, s += 4) {
        put(x, s[0], s[3], s[1]);
        put(x + 1, s[2], s[3], s[1]);
      }
      break;
    case TYUVKind::Y41P:
      // Pixels 0 to 3 use the chroma in bytes 0 and 2, pixels 4 to 7 that in bytes 4 and 6. Luma
      // alternates with chroma up to byte 7, then fills bytes 8 to 11.
      for (int32_t x = 0; x < w; x += 8, s += 12) {
        put(x, s[1], s[0], s[2]);
        put(x + 1, s[3], s[0], s[2]);
        put(x + 2, s[5], s[0], s[2]);
        put(x + 3, s[7], s[0], s[2]);
        put(x + 4, s[8], s[4], s[6]);
        put(x + 5, s[9], s[4], s[6]);
        put(x + 6, s[10], s[4], s[6]);
        put(x + 7, s[11], s[4], s[6]);
      }
      break;
    case TYUVKind::Y211:
      // Each luma byte covers two pixels and the chroma pair covers all four.
      for (int32_t x = 0; x < w; x += 4, s += 4) {
        put(x, s[0], s[1], s[3]);
        put(x + 1, s[0], s[1], s[3]);
        put(x + 2, s[2], s[1], s[3]);
        put(x + 3, s[2], s[1], s[3]);
      }
      break;
    case TYUVKind::CLJR:
      // 5 and 6-bit fields scaled to 8 bits as bit fields are.
      for (int32_t x = 0; x < w; x += 4, s += 4) {
        const uint32_t v = GetLE32(s);
        const uint8_t V = ScaleBitsTo8(v & 0x3F, 6);
        const uint8_t U = ScaleBitsTo8((v >> 6) & 0x3F, 6);
        // The four lumas take the bits above the two chroma fields, leftmost pixel lowest: pixel 0
        // is bits 12 to 16, pixel 3 bits 27 to 31.
        for (int32_t i = 0; i < 4; ++i) put(x + i, ScaleBitsTo8((v >> (12 + 5 * i)) & 0x1F, 5), U, V);
      }
      break;
    case TYUVKind::YUY2:
      for (int32_t x = 0; x < w; x += 2, s += 4) {
        // T is non-null only for this kind. The loop condition covers the first pixel of a pair,
        // but an odd width leaves the second outside the row.
        IntegerYUVToBGR(*T, s[0], s[1], s[3], d + 3 * static_cast<int64_t>(x));
        if (x + 1 < w) IntegerYUVToBGR(*T, s[2], s[1], s[3], d + 3 * static_cast<int64_t>(x) + 3);
      }
      break;
    default: break;
  }
}

}  // namespace

// ---- Export

gdi::HGLOBAL _CopyBitmaptoDIBEx(TBLBitmap* Bitmap, int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t DpiX,
                                 int32_t DpiY) {
  WritePrintLog("_CopyBitmaptoDIBEx: begin");
  // The caller owns the returned handle, which comes back unlocked. Null means there was no
  // bitmap, nothing inside the rectangle, or a conversion or memory failure.
  if (Bitmap == nullptr) return nullptr;
  const TBLPixelFormat format = Bitmap->PixelFormat();
  if (format != bl1g && format != bl8p && format != bl8g && format != bl24RGB) {
    WritePrintLog("_CopyBitmaptoDIBEx: not supported pixel format, converting to 24bit and recurse");
    TBLBitmap copy;
    // The conversion works on a copy, so the caller's bitmap keeps its format.
    copy.AssignEx(Bitmap, false);
    if (copy.IsEmpty()) return nullptr;
    copy.SetPixelFormat(bl24RGB);
    // This check ends the recursion: the second call gets a supported format and cannot come back
    // here.
    if (copy.PixelFormat() != bl24RGB) return nullptr;
    return _CopyBitmaptoDIBEx(&copy, X1, Y1, X2, Y2, DpiX, DpiY);
  }
  // Zero stands for the right or bottom edge and has to be replaced before clamping, or it would
  // count as an empty rectangle.
  if (X2 == 0) X2 = Bitmap->Width();
  if (Y2 == 0) Y2 = Bitmap->Height();
  // A rectangle reaching outside the image gives the part inside it.
  X1 = std::max(X1, 0);
  Y1 = std::max(Y1, 0);
  X2 = std::min(X2, Bitmap->Width());
  Y2 = std::min(Y2, Bitmap->Height());
  if (X2 <= X1 || Y2 <= Y1) return nullptr;
  const int32_t w = X2 - X1, h = Y2 - Y1;
  const int32_t bitCount = format == bl1g ? 1 : format == bl24RGB ? 24 : 8;
  const int64_t rowLen = BitmapRowLength(w, bitCount, 32);
  const int64_t tableSize = format == bl1g ? 8 : format == bl24RGB ? 0 : 1024;
  // The 44 is the 40-byte header plus 4 spare bytes at the end. A 10 x 2 image of 1 bit has 4-byte
  // rows and takes 8 + 4 * 2 + 44 = 60 bytes.
  const int64_t size = tableSize + rowLen * h + 44;
  WritePrintLog("_CopyBitmaptoDIBEx: allocate " + std::to_string(size) + " bytes");
  // The block is movable, as the clipboard requires, so it has to be locked to get a pointer. Its
  // contents start undefined, which is why every part is cleared or written below.
  gdi::HGLOBAL handle = gdi::GlobalAlloc(gdi::GMEM_MOVEABLE | gdi::GMEM_DDESHARE, static_cast<uint64_t>(size));
  if (handle == nullptr) return nullptr;
  auto* p = static_cast<uint8_t*>(gdi::GlobalLock(handle));
  if (p == nullptr) {
    gdi::GlobalFree(handle);
    return nullptr;
  }
  // Fields not set afterwards stay 0: compression then means uncompressed, and a colour count of 0
  // means the full table of 2 or 256 entries, which is what tableSize provides.
  std::memset(p, 0, kHeaderSize);
  PutLE32(p, 40);
  PutLE32(p + 4, static_cast<uint32_t>(w));
  PutLE32(p + 8, static_cast<uint32_t>(h));
  PutLE16(p + 12, 1);
  PutLE16(p + 14, static_cast<uint16_t>(bitCount));
  // Dots per inch become pixels per metre, rounded down: 96 * 39.3700787 = 3779.5 is stored as
  // 3779.
  PutLE32(p + 24, static_cast<uint32_t>(static_cast<int32_t>(vcl::Trunc(DpiX * 39.3700787))));
  PutLE32(p + 28, static_cast<uint32_t>(static_cast<int32_t>(vcl::Trunc(DpiY * 39.3700787))));
  uint8_t* table = p + kHeaderSize;
  // Entries the image does not use are zero, as are the spare bytes.
  std::memset(table, 0, static_cast<size_t>(tableSize));
  std::memset(p + size - 4, 0, 4);
  if (format == bl1g) {
    WritePrintLog("_CopyBitmaptoDIBEx: bl1g");
    // Entry 0 stays black and entry 1 becomes white, so a set bit is white and the import does not
    // invert such a block.
    std::memset(table + 4, 0xFF, 4);
  } else if (format == bl24RGB) {
    WritePrintLog("_CopyBitmaptoDIBEx: bl24RGB");
  } else {
    WritePrintLog("_CopyBitmaptoDIBEx: bl8g or bl8p");
    if (format == bl8g) {
      for (int32_t i = 0; i < 256; ++i) table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = static_cast<uint8_t>(i);
    } else {
      const int32_t n = std::min(Bitmap->PaletteLength(), 256);
      for (int32_t i = 0; i < n; ++i) {
        const TRGB c = Bitmap->GetPalette(i);
        table[4 * i] = c.b, table[4 * i + 1] = c.g, table[4 * i + 2] = c.r;
      }
    }
  }
  WriteDIBRows(*Bitmap, table + tableSize, rowLen, X1, Y1, w, h);
  gdi::GlobalUnlock(handle);
  return handle;
}

// ---- Import

int32_t CopyDIBToBitmap(const void* DIB, int64_t DIBSize, TBLBitmap* Bitmap, const void* Bits, int64_t BitsSize) {
  if (Bitmap == nullptr) return 0;
  if (DIB == nullptr || DIBSize < kHeaderSize) return Failed(Bitmap);
  const auto* block = static_cast<const uint8_t*>(DIB);
  const TDIBHeader H = ReadHeader(block);
  if (H.Size < kHeaderSize || H.Size > DIBSize) return Failed(Bitmap);
  // INT32_MIN has no positive counterpart, so negating it below would overflow. A bit count of 0
  // is refused because it is also the return value, where 0 means failure.
  if (H.Width <= 0 || H.Height == 0 || H.Height == INT32_MIN || H.BitCount == 0) return Failed(Bitmap);
  const int32_t w = H.Width;
  const int32_t h = H.Height < 0 ? -H.Height : H.Height;
  const bool rowsTopDown = H.Height < 0;

  // Masks: inside a header of 52 bytes or more, else right after it.
  uint32_t masks[3] = {0, 0, 0};
  int64_t tablePos = H.Size;
  if (H.Compression == kBI_BITFIELDS) {
    const int64_t at = H.Size >= 52 ? 40 : H.Size;
    if (at + 12 > DIBSize) return Failed(Bitmap);
    for (int i = 0; i < 3; ++i) masks[i] = GetLE32(block + at + 4 * i);
    // With a 40-byte header the masks fill bytes 40 to 51 and the colour table starts at 52.
    if (H.Size < 52) tablePos += 12;
  }
  const bool rgb = H.Compression <= kBI_BITFIELDS;
  // Up to 8 bits, an unset count means the full table, for example 16 entries for 4 bits. Deeper
  // and YUV formats have only the entries they declare, which are skipped to reach the pixels.
  const int64_t entries =
      rgb && H.BitCount <= 8 ? (H.ClrUsed != 0 ? int64_t{H.ClrUsed} : int64_t{1} << std::min<int>(H.BitCount, 8))
                             : int64_t{H.ClrUsed};
  // The checks above keep tablePos within DIBSize, so the difference is not negative, and dividing
  // it avoids an overflow from a huge colour count.
  if (entries > (DIBSize - tablePos) / 4) return Failed(Bitmap);
  const uint8_t* table = block + tablePos;
  const int64_t pixelPos = tablePos + 4 * entries;
  // With separate Bits the block supplies only header, masks and table, and the row checks use
  // BitsSize instead of the rest of the block.
  const uint8_t* src = Bits != nullptr ? static_cast<const uint8_t*>(Bits) : block + pixelPos;
  const int64_t left = Bits != nullptr ? std::max<int64_t>(BitsSize, 0) : DIBSize - pixelPos;

  if (rgb) {
    const int32_t bits = H.BitCount;
    bool known = false;
    switch (H.Compression) {
      case kBI_RGB: known = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; break;
      case kBI_RLE8: known = bits == 8; break;
      case kBI_RLE4: known = bits == 4; break;
      case kBI_BITFIELDS: known = bits == 16 || bits == 32; break;
      default: break;
    }
    if (!known) return Failed(Bitmap);
    // Uncompressed 16-bit pixels carry no masks and are read as 5-5-5, with the top bit unused.
    if (H.Compression == kBI_RGB && bits == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    if (H.Compression == kBI_RGB && bits == 32) masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
    Bitmap->RemoveAlphaChannel(false, 0);
    if (H.Compression == kBI_RLE8 || H.Compression == kBI_RLE4) {
      // A run of two bytes draws up to 255 pixels; without backing a block
      // may claim 1 MiB.
      if (!ImageSizeBacked(w, h, bl24RGB, left, (255 * 24 + 15) / 16, int64_t{1} << 20)) return Failed(Bitmap);
      // Pixels the codes skip stay black.
      if (!Bitmap->Allocate(w, h, bl24RGB, 0, 255)) return Failed(Bitmap);
      const std::vector<TRGB> colors = IndexColors(table, entries);
      TProgressRec progress;
      progress.per1 = 100.0 / h;
      const bool four = H.Compression == kBI_RLE4;
      // A count of 16 means no RLE4 nibble falls outside the palette, so indices past a short
      // table draw black instead of being skipped. For one top-down row h - 1 is 0 and reads as
      // bottom-up, which is the same for a single row.
      if (!DecodeRLEPixels(*Bitmap, src, left, colors.data(), four ? 16 : 256, progress, rowsTopDown ? h - 1 : 0,
                           four, true))
        return Failed(Bitmap);
    } else {
      const int64_t rowLen = BitmapRowLength(w, bits, 32);
      // Checked before Allocate, so a header claiming more rows than the data holds does not cost
      // an allocation.
      if (!RowsInData(left, rowLen, h, (static_cast<int64_t>(w) * bits + 7) / 8)) return Failed(Bitmap);
      // 1-bit images stay bl1g and the other depths expand to 24 bits. No fill is needed because
      // ForEachDIBRow clears each row before converting it.
      if (!Bitmap->Allocate(w, h, bits == 1 ? bl1g : bl24RGB, blNoFill, 255)) return Failed(Bitmap);
      DecodeRGBRows(*Bitmap, H, src, rowLen, rowsTopDown, table, entries, masks);
    }
  } else {
    const TYUVKind kind = KindOf(H.Compression);
    const int64_t frame = FrameSize(kind, w, h);
    if (frame < 0 || left < frame) return Failed(Bitmap);
    Bitmap->RemoveAlphaChannel(false, 0);
    if (!Bitmap->Allocate(w, h, bl24RGB, blNoFill, 255)) return Failed(Bitmap);
    // Video frames of a positive height are stored top row first, except
    // these two.
    const bool bottomFirst = H.Compression == MakeFourCC('Y', '4', '1', 'P') ||
                             H.Compression == MakeFourCC('c', 'y', 'u', 'v');
    // The last argument is TopDown: YUY2 of height 480 passes true and of height -480 false; for
    // the two exceptions it is the reverse.
    if (!DecodeYUVFrame(H.Compression, src, left, *Bitmap, bottomFirst ? H.Height < 0 : H.Height > 0))
      return Failed(Bitmap);
  }

  if (Bitmap->ParamsEnabled()) TakeOverDIBResolution(*Bitmap, H.XPelsPerMeter, H.YPelsPerMeter);
  // This is the depth of the source, not of the bitmap: an 8-bit DIB answers 8 although its pixels
  // were expanded to bl24RGB.
  return H.BitCount;
}

int32_t CopyDIBToBitmap(gdi::HGLOBAL DIB, TBLBitmap* Bitmap, const void* Bits, int64_t BitsSize) {
  void* p = gdi::GlobalLock(DIB);
  if (p == nullptr) return Failed(Bitmap);
  TGlobalLockGuard guard{DIB};
  // GlobalSize can exceed the size asked for at allocation, so it bounds what may be read but does
  // not tell where the DIB ends.
  const uint64_t size = gdi::GlobalSize(DIB);
  return CopyDIBToBitmap(p, static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)), Bitmap, Bits, BitsSize);
}

// ---- YUV

int64_t YUVFrameSize(uint32_t FourCC, int32_t Width, int32_t Height) {
  // Gives -1 for an unknown code or a width or height below 1.
  return FrameSize(KindOf(FourCC), Width, Height);
}

// The bitmap must already be allocated as bl24RGB in the frame's size; its dimensions decide how
// the data is read. TopDown means the first stored row goes to scanline 0. All checks come before
// the first write, so a False leaves the pixels as they were.
bool DecodeYUVFrame(uint32_t FourCC, const void* Data, int64_t Size, TBLBitmap& Bitmap, bool TopDown) {
  const TYUVKind kind = KindOf(FourCC);
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (Bitmap.PixelFormat() != bl24RGB || Bitmap.IsEmpty() || Data == nullptr) return false;
  const int64_t frame = FrameSize(kind, w, h);
  if (frame < 0 || Size < frame) return false;
  const auto* data = static_cast<const uint8_t*>(Data);
  const TYUVClampTables* tables = kind == TYUVKind::YUY2 ? &YUVClampTables() : nullptr;
  const int64_t bitmapRowLen = Bitmap.RowLen();
  auto rowOf = [&](int32_t i) {
    auto* d = static_cast<uint8_t*>(Bitmap.GetScanline(TopDown ? i : h - 1 - i));
    // Only the bytes behind the last pixel need clearing, since decoding writes each pixel: at
    // width 5 that is everything from byte 15 on.
    if (d != nullptr) std::memset(d + 3 * static_cast<int64_t>(w), 0, static_cast<size_t>(bitmapRowLen - 3 * w));
    return d;
  };
  const TGroup group = GroupOf(kind);
  if (group.Pixels > 0) {
    // Must stay the same row length as in FrameSize, whose result is what the size check above
    // relied on.
    const int64_t rowBytes = CeilDiv(w, group.Pixels) * group.Bytes;
    for (int32_t i = 0; i < h; ++i) {
      uint8_t* d = rowOf(i);
      if (d != nullptr) DecodePackedRow(kind, data + i * rowBytes, w, d, tables);
    }
  } else {
    // Planar: one chroma row serves 2 (4 for YVU9) stored luma rows.
    const int32_t block = kind == TYUVKind::YVU9 ? 4 : 2;
    const int64_t cw = CeilDiv(w, block), ch = CeilDiv(h, block);
    const uint8_t* first = data + static_cast<int64_t>(w) * h;
    const uint8_t* second = first + cw * ch;
    // I420 and IYUV hold U first; YV12 and YVU9 hold V first.
    const uint8_t* uPlane = kind == TYUVKind::I420 ? first : second;
    const uint8_t* vPlane = kind == TYUVKind::I420 ? second : first;
    for (int32_t i = 0; i < h; ++i) {
      uint8_t* d = rowOf(i);
      if (d == nullptr) continue;
      const uint8_t* y = data + static_cast<int64_t>(i) * w;
      // Rounds down to the chroma row shared by the block: for YV12 of width 6, row 5 uses chroma
      // row 2 at offset 2 * 3 = 6, and x = 5 adds 2.
      const int64_t c = (i / block) * cw;
      for (int32_t x = 0; x < w; ++x) FloatYUVToBGR(y[x], uPlane[c + x / block], vPlane[c + x / block], d + 3 * x);
    }
  }
  return true;
}

// Reads a full luma plane followed by rows of interleaved U and V at half height. Stride applies
// to both planes, and 0 means rows padded to 32 bits. Like DecodeYUVFrame, it needs an allocated
// bl24RGB bitmap and checks everything before writing.
bool DecodeNV12(const void* Data, int64_t Size, TBLBitmap& Bitmap, bool TopDown, int32_t Stride) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (Bitmap.PixelFormat() != bl24RGB || Bitmap.IsEmpty() || Data == nullptr || Stride < 0) return false;
  const int64_t pairs = CeilDiv(w, 2);
  const int64_t lumaStride = Stride != 0 ? Stride : BitmapRowLength(w, 8, 32);
  const int64_t chromaStride = Stride != 0 ? Stride : BitmapRowLength(static_cast<int32_t>(pairs), 16, 32);
  // An odd width still needs a whole chroma pair: width 5 has 3 pairs, 6 bytes, so a stride of 5
  // is refused although the luma would fit.
  if (lumaStride < w || chromaStride < 2 * pairs) return false;
  // The last chroma row need not hold its padding.
  const int64_t chromaRows = CeilDiv(h, 2);
  // For 5 x 3 with stride 0 both strides are 8, so 3 * 8 + 1 * 8 + 6 = 38 bytes are needed.
  const int64_t needed = h * lumaStride + (chromaRows - 1) * chromaStride + 2 * pairs;
  if (Size < needed) return false;
  const auto* data = static_cast<const uint8_t*>(Data);
  const TYUVClampTables& tables = YUVClampTables();
  const int64_t bitmapRowLen = Bitmap.RowLen();
  for (int32_t i = 0; i < h; ++i) {
    auto* d = static_cast<uint8_t*>(Bitmap.GetScanline(TopDown ? i : h - 1 - i));
    if (d == nullptr) continue;
    std::memset(d + 3 * static_cast<int64_t>(w), 0, static_cast<size_t>(bitmapRowLen - 3 * w));
    const uint8_t* y = data + i * lumaStride;
    const uint8_t* uv = data + h * lumaStride + (i / 2) * chromaStride;
    // x / 2 * 2 rounds down to the start of the pair: x = 3 reads U at byte 2 and V at byte 3, as
    // x = 2 does.
    for (int32_t x = 0; x < w; ++x) IntegerYUVToBGR(tables, y[x], uv[x / 2 * 2], uv[x / 2 * 2 + 1], d + 3 * x);
  }
  return true;
}

}  // namespace bl
