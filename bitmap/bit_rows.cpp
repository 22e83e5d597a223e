/*
 * Reads, writes and copies single pixels in 1-bit rows, exchanges red and blue in place, and sets
 * or tests alpha values and gray colour tables. The row functions work on raw memory and trust the
 * caller's counts; CopyBitRange alone takes a limit for its source. HasPartialAlpha reads a
 * bitmap's alpha channel row by row and puts its access mode back afterwards. The two palette
 * functions go through the device context of the bitmap's canvas.
 */
#include "bitmap/bit_rows.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"

namespace bl {

uint8_t GetRowBit(const void* Row, int32_t n) {
  return static_cast<const uint8_t*>(Row)[n >> 3] & static_cast<uint8_t>(0x80u >> (n & 7));
}

void SetRowBit(void* Row, int32_t n, bool Value) {
  uint8_t& b = static_cast<uint8_t*>(Row)[n >> 3];
  const auto mask = static_cast<uint8_t>(0x80u >> (n & 7));
  b = Value ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
}

void CopyBitRange(void* Dest, const void* Source, int32_t DestBit, int64_t SourceLimit, int32_t Count,
                  int32_t SourceBit) {
  if (Count < 1 || DestBit < 0 || SourceBit < 0) return;
  auto* dest = static_cast<uint8_t*>(Dest) + DestBit / 8;
  const auto* source = static_cast<const uint8_t*>(Source) + SourceBit / 8;
  const int64_t limit = SourceLimit - SourceBit / 8;
  const int d = DestBit % 8;
  const int s = SourceBit % 8;
  // Destination bytes touched, counting the d bits before the run. For DestBit 3, SourceBit 5 and
  // Count 10, d is 3, s is 5 and nd is (10 + 3 + 7) / 8 = 2; firstMask becomes 0xE0, end is 13 % 8
  // = 5 and lastMask is 0x07.
  const int64_t nd = (static_cast<int64_t>(Count) + d + 7) / 8;

  // What stays of the first and the last destination byte.
  const auto firstMask = static_cast<uint8_t>(0xFF00u >> d);  // the d bits before the run
  const uint8_t firstKeep = dest[0] & firstMask;
  const int end = static_cast<int>((static_cast<int64_t>(Count) + d) % 8);
  const auto lastMask = static_cast<uint8_t>(end == 0 ? 0 : 0xFFu >> end);  // the bits after the run
  const uint8_t lastKeep = dest[nd - 1] & lastMask;

  // The 8 spare bytes leave room for a run that spans more bytes in the destination than in the
  // source: 8 bits at s = 0, d = 1 come from one byte but fill parts of two. Working in a copy
  // also lets Dest and Source overlap.
  const int64_t bufferLength = (static_cast<int64_t>(Count) + s + 7) / 8 + 8;
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferLength), 0);
  const int64_t available = std::clamp<int64_t>(limit, 0, bufferLength);
  if (available > 0) std::memcpy(buffer.data(), source, static_cast<size_t>(available));

  if (Count % 8 != 0 || d != 0 || s != 0) {
    if (s > 0) {
      // Runs upwards, since each byte needs its right neighbour before that one is shifted.
      for (int64_t i = 0; i + 1 < bufferLength; ++i)
        buffer[i] = static_cast<uint8_t>((buffer[i] << s) | (buffer[i + 1] >> (8 - s)));
      buffer[bufferLength - 1] = static_cast<uint8_t>(buffer[bufferLength - 1] << s);
    }
    if (d > 0) {
      // Runs downwards for the same reason: the left neighbour must still be unshifted.
      for (int64_t i = bufferLength - 1; i > 0; --i)
        buffer[i] = static_cast<uint8_t>((buffer[i] >> d) | (buffer[i - 1] << (8 - d)));
      buffer[0] = static_cast<uint8_t>(buffer[0] >> d);
    }
    buffer[0] = static_cast<uint8_t>((buffer[0] & ~firstMask) | firstKeep);
    // With nd = 1 both merges hit the same byte; that works because both kept parts were read
    // before anything was written.
    buffer[nd - 1] = static_cast<uint8_t>((buffer[nd - 1] & ~lastMask) | lastKeep);
  }
  std::memcpy(dest, buffer.data(), static_cast<size_t>(nd));
}

void CopyBitsOneByOne(void* Dest, const void* Source, int32_t DestBit, int32_t Count, int32_t SourceBit) {
  for (int32_t i = 0; i < Count; ++i) SetRowBit(Dest, DestBit + i, GetRowBit(Source, SourceBit + i) != 0);
}

void CopySwapRB(void* Dest, const void* Source, int32_t n) {
  auto* d = static_cast<uint8_t*>(Dest);
  const auto* s = static_cast<const uint8_t*>(Source);
  for (int32_t i = 0; i < n; ++i, d += 3, s += 3) {
    // All three bytes are read before the first write, which is what lets SwapRB pass the same
    // pointer twice.
    const uint8_t first = s[0], second = s[1], third = s[2];
    d[0] = third;
    d[1] = second;
    d[2] = first;
  }
}

void SwapRB(void* Data, int32_t n) { CopySwapRB(Data, Data, n); }

void SwapRB48(void* Data, int32_t n) {
  auto* p = static_cast<uint8_t*>(Data);
  for (int32_t i = 0; i < n; ++i, p += 6) {
    uint8_t first[2];
    std::memcpy(first, p, 2);
    std::memcpy(p, p + 4, 2);
    std::memcpy(p + 4, first, 2);
  }
}

void SwapRBTriples(void* Data, int32_t, int32_t n) { SwapRB(Data, n); }

bool HasPartialAlpha(TBLBitmap& Bitmap) {
  if (!Bitmap.HasAlphaChannel(false)) return false;
  TBLBitmap& alpha = *Bitmap.AlphaChannelOpt();
  const TBLDataAccess saved = alpha.Access();
  alpha.SetAccess({bldRead});
  bool partial = false;
  const int32_t width = alpha.Width();
  for (int32_t y = 0, h = alpha.Height(); y < h && !partial; ++y) {
    const auto* row = static_cast<const uint8_t*>(alpha.GetScanline(y));
    // A row that cannot be had ends the search, and the answer is then false.
    if (row == nullptr) break;
    partial = std::any_of(row, row + width, [](uint8_t v) { return v != 0 && v != 255; });
  }
  alpha.SetAccess(saved);
  return partial;
}

void SetGrayPalette(vcl::TBitmap& Bitmap) {
  gdi::RGBQUAD table[256];
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<uint8_t>(i);
    table[i] = gdi::RGBQUAD{v, v, v, 0};
  }
  const gdi::HDC dc = Bitmap.Canvas()->Handle();
  gdi::SetDIBColorTable(dc, 0, 256, table);
  gdi::SetStretchBltMode(dc, gdi::COLORONCOLOR);
}

bool IsGrayPalette(const vcl::TBitmap& Bitmap) {
  gdi::RGBQUAD table[256];
  const uint32_t n = gdi::GetDIBColorTable(Bitmap.Canvas()->Handle(), 0, 256, table);
  // Only the n entries read are compared, so a black and white 1-bit table fails at entry 1, which
  // is 255 and not 1.
  for (uint32_t i = 0; i < n; ++i)
    if (table[i].rgbRed != i || table[i].rgbGreen != i || table[i].rgbBlue != i) return false;
  return true;
}

}  // namespace bl
