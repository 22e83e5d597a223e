// Bit-mask arithmetic, row lengths and pixel-format properties, bit
// reversal and byte swapping for the bitmap model and the readers and
// writers of big-endian formats.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/defs.h"
#include "platform/graphics/pixel_format.h"

namespace bl {

// ---- Bits ------------------------------------------------------------------

// The run of set bits that starts at the lowest set bit: 0x3E0 gives 5.
int32_t BitFieldWidth(int32_t Mask);
// 1-based position of the lowest set bit (0x3E0 gives 6); 0 for no bit.
int32_t LowestSetBitPosition(int32_t Mask);
// -1 for no bit; the 0-based index of a single set bit (4 gives 2); with
// more bits, the 1-based index of the highest (6 gives 3). Callers rely on
// exactly this mixture, so it stays.
int32_t HighestSetBitPosition(int32_t Mask);

// Bytes per row of Width pixels of BitCount bits, rows padded to Alignment
// bits (32 for DIBs, 8 for packed rows): (3, 24, 32) gives 12, (3, 24, 8)
// gives 9. Computed in 64 bits; 0 for a non-positive Width, BitCount or
// Alignment.
int64_t BitmapRowLength(int32_t Width, int32_t BitCount, int32_t Alignment);

// ---- Pixel formats ----------------------------------------------------------

// From the tables in defs.h; 0 for a value outside the enumeration.
int32_t PixelFormatBitCount(TBLPixelFormat Format);
int32_t PixelFormatChannelCount(TBLPixelFormat Format);

// pf1bit 1 ... pf32bit 32; pfDevice and pfCustom have no fixed count: 0.
int32_t VclPixelFormatBitCount(vcl::TPixelFormat Format);
// pf1bit is bl1g, pf4bit and pf8bit bl8p (palette), everything else bl24RGB.
TBLPixelFormat PixelFormatFromVcl(vcl::TPixelFormat Format);
// Rows of a run-time bitmap are DWORD aligned.
// Bits per sample and samples per pixel of a pixel format as files count
// them: bl1g 1/1, bl8p and bl8g 8/1, bl16g 16/1, bl32f 32/1, bl32RGB 8/4,
// every other format 8/3.
void PixelFormatToSampleFormat(TBLPixelFormat PF, int32_t& BitsPerSample, int32_t& SamplesPerPixel);
// The same from a bit count: 1, 4 and 8 are one sample, 15 is 5/3, 32 with
// alpha 8/4, anything else 8/3.
void BitCountToSampleFormat(int32_t BitCount, bool HasAlpha, int32_t& BitsPerSample, int32_t& SamplesPerPixel);
int64_t VclBitmapRowLength(int32_t Width, vcl::TPixelFormat Format);

// ---- Bit reversal -----------------------------------------------------------

namespace detail {
constexpr std::array<uint8_t, 256> MakeBitReverseTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (i & (1 << bit)) r |= 0x80 >> bit;
    table[static_cast<size_t>(i)] = static_cast<uint8_t>(r);
  }
  return table;
}
}  // namespace detail

// Each byte with its bits in reverse order (0x01 <-> 0x80), for formats
// that store the first pixel in the lowest bit.
inline constexpr std::array<uint8_t, 256> BitReverseTable = detail::MakeBitReverseTable();

void ReverseBitsInByte(uint8_t& B);
void ReverseBits32(uint32_t& V);

// ---- Byte order -----------------------------------------------------------------

// The two bytes of the low 16 bits exchanged; the high 16 bits stay.
int32_t SwapWord(int32_t V);
int32_t SwapWordIf(int32_t V, bool Flag);
// Count 16-bit or 32-bit values in place; P need not be aligned. A Count of
// 0 or less does nothing.
void SwapWordArray(void* P, int32_t Count);
void SwapDWordArray(void* P, int32_t Count);
// All bytes of the value reversed when Flag.
uint32_t SwapDWordIf(uint32_t V, bool Flag);
int32_t SwapIntegerIf(int32_t V, bool Flag);
int64_t SwapInt64If(int64_t V, bool Flag);

}  // namespace bl
