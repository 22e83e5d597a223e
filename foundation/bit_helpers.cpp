/*
 * Stateless helpers for pixel and sample data: measuring bit masks, sizing padded bitmap rows,
 * translating between pixel formats, bit depths and sample layouts, and reversing bit or byte
 * order. The row length for a VCL format is built in steps, from format to stored bits per pixel
 * to padded bytes. The array swaps work in place on the caller's buffer, while the conditional
 * swaps return their input unchanged when the flag is off.
 */
#include "foundation/bit_helpers.h"

#include <bit>
#include <cstring>
#include <utility>

namespace bl {

namespace {

inline uint32_t ByteSwap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t ByteSwap64(uint64_t v) { return __builtin_bswap64(v); }

}  // namespace

// ---- Bits ------------------------------------------------------------------

int32_t BitFieldWidth(int32_t Mask) {
  // The mask is shifted down to its lowest set bit and the run of ones from there is counted, so
  // 0x7E0 becomes 0x3F and gives 6. Bits above a gap are not counted: 0xF0F gives 4. Zero must
  // leave early, since its 32 trailing zeros would make the shift undefined.
  uint32_t m = static_cast<uint32_t>(Mask);
  if (m == 0) return 0;
  m >>= std::countr_zero(m);
  return std::countr_one(m);
}

// Counts from 1, so that 0 can mean no bit set: 0x7E0 gives 6.
int32_t LowestSetBitPosition(int32_t Mask) {
  const uint32_t m = static_cast<uint32_t>(Mask);
  return m == 0 ? 0 : std::countr_zero(m) + 1;
}

// Base-2 logarithm rounded up, with -1 for an empty mask: 0x80 gives 7, but 0xC0 gives 8.
int32_t HighestSetBitPosition(int32_t Mask) {
  const uint32_t m = static_cast<uint32_t>(Mask);
  if (m == 0) return -1;
  const int32_t highest = 31 - std::countl_zero(m);
  return std::has_single_bit(m) ? highest : highest + 1;
}

int64_t BitmapRowLength(int32_t Width, int32_t BitCount, int32_t Alignment) {
  if (Width <= 0 || BitCount <= 0 || Alignment <= 0) return 0;
  // Widened before multiplying so that a large width cannot overflow 32 bits. Alignment counts
  // bits, the result bytes: 10 pixels of 24 bits are 240 bits, rounded up to 8 units of 32 bits,
  // or 32 bytes.
  const int64_t bits = static_cast<int64_t>(Width) * BitCount;
  if (Alignment == 32) return ((bits + 31) >> 5) << 2;
  return ((bits + Alignment - 1) / Alignment) * (Alignment / 8);
}

// ---- Pixel formats ----------------------------------------------------------

int32_t PixelFormatBitCount(TBLPixelFormat Format) {
  // A format beyond the end of the table gives 0 instead of reading past it.
  return Format < PixelFormatBitCounts.size() ? PixelFormatBitCounts[Format] : 0;
}

int32_t PixelFormatChannelCount(TBLPixelFormat Format) {
  return Format < PixelFormatChannelCounts.size() ? PixelFormatChannelCounts[Format] : 0;
}

int32_t VclPixelFormatBitCount(vcl::TPixelFormat Format) {
  switch (Format) {
    case vcl::pf1bit: return 1;
    case vcl::pf4bit: return 4;
    case vcl::pf8bit: return 8;
    case vcl::pf15bit: return 15;
    case vcl::pf16bit: return 16;
    case vcl::pf24bit: return 24;
    case vcl::pf32bit: return 32;
    default: return 0;
  }
}

TBLPixelFormat PixelFormatFromVcl(vcl::TPixelFormat Format) {
  switch (Format) {
    case vcl::pf1bit: return bl1g;
    case vcl::pf4bit:
    case vcl::pf8bit: return bl8p;
    // All other formats, 15, 16 and 32 bits among them, map to 24-bit RGB, so a 32-bit source
    // loses its fourth channel here.
    default: return bl24RGB;
  }
}

void PixelFormatToSampleFormat(TBLPixelFormat PF, int32_t& BitsPerSample, int32_t& SamplesPerPixel) {
  switch (PF) {
    case bl1g: BitsPerSample = 1; SamplesPerPixel = 1; break;
    case bl8p:
    case bl8g: BitsPerSample = 8; SamplesPerPixel = 1; break;
    case bl16g: BitsPerSample = 16; SamplesPerPixel = 1; break;
    case bl32f: BitsPerSample = 32; SamplesPerPixel = 1; break;
    case bl32RGB: BitsPerSample = 8; SamplesPerPixel = 4; break;
    default: BitsPerSample = 8; SamplesPerPixel = 3; break;
  }
}

void BitCountToSampleFormat(int32_t BitCount, bool HasAlpha, int32_t& BitsPerSample, int32_t& SamplesPerPixel) {
  SamplesPerPixel = 1;
  switch (BitCount) {
    case 1: BitsPerSample = 1; break;
    case 4: BitsPerSample = 4; break;
    case 8: BitsPerSample = 8; break;
    case 15: BitsPerSample = 5; SamplesPerPixel = 3; break;
    default:
      BitsPerSample = 8;
      // HasAlpha matters only at 32 bits; without it the fourth byte is not counted as a sample.
      SamplesPerPixel = BitCount == 32 && HasAlpha ? 4 : 3;
      break;
  }
}

// A format without a fixed bit count yields 0 bits and therefore a row length of 0.
int64_t VclBitmapRowLength(int32_t Width, vcl::TPixelFormat Format) {
  // A 15-bit pixel is stored in 16 bits; counting 15 would make rows short.
  const int32_t stored = Format == vcl::pf15bit ? 16 : VclPixelFormatBitCount(Format);
  return BitmapRowLength(Width, stored, 32);
}

// ---- Bit reversal -----------------------------------------------------------

void ReverseBitsInByte(uint8_t& B) { B = BitReverseTable[B]; }

void ReverseBits32(uint32_t& V) {
  uint32_t v = V;
  // Swaps neighbouring bits, then pairs, then nibbles, which reverses each byte; the final byte
  // swap reverses the whole word. 1 becomes 2, 8, 0x80 and at last 0x80000000.
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  V = ByteSwap32(v);
}

// ---- Byte order -----------------------------------------------------------------

int32_t SwapWord(int32_t V) {
  const uint32_t v = static_cast<uint32_t>(V);
  // Only the low two bytes trade places and the upper half is kept: 0x12345678 becomes 0x12347856.
  return static_cast<int32_t>((v & 0xFFFF0000u) | ((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
}

int32_t SwapWordIf(int32_t V, bool Flag) { return Flag ? SwapWord(V) : V; }

// Count is in 16-bit elements, not bytes.
void SwapWordArray(void* P, int32_t Count) {
  auto* bytes = static_cast<uint8_t*>(P);
  for (int32_t i = 0; i < Count; ++i, bytes += 2) std::swap(bytes[0], bytes[1]);
}

void SwapDWordArray(void* P, int32_t Count) {
  auto* bytes = static_cast<uint8_t*>(P);
  for (int32_t i = 0; i < Count; ++i, bytes += 4) {
    uint32_t v;
    // Copying through a local lets P be unaligned.
    std::memcpy(&v, bytes, 4);
    v = ByteSwap32(v);
    std::memcpy(bytes, &v, 4);
  }
}

uint32_t SwapDWordIf(uint32_t V, bool Flag) { return Flag ? ByteSwap32(V) : V; }

int32_t SwapIntegerIf(int32_t V, bool Flag) {
  return Flag ? static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(V))) : V;
}

int64_t SwapInt64If(int64_t V, bool Flag) {
  return Flag ? static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(V))) : V;
}

}  // namespace bl
