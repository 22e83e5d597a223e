// Bits of 1-bit rows, red/blue exchange in pixel rows, a test for partial
// transparency, and the gray colour table of 8-bit run-time bitmaps.
//
// 1-bit rows are packed most significant bit first: pixel n is the bit
// 0x80 shr (n mod 8) of byte n div 8.
#pragma once

#include <cstdint>

#include "platform/graphics/graphics.h"

namespace bl {

class TBLBitmap;

// The byte of pixel n masked with its bit: non-zero when the bit is set.
uint8_t GetRowBit(const void* Row, int32_t n);
void SetRowBit(void* Row, int32_t n, bool Value);

// Copies Count bits from bit SourceBit of Source to bit DestBit of Dest;
// the other bits of the destination bytes stay. SourceLimit is the number
// of bytes readable from Source: no byte at or beyond it is read (bits that
// would come from there arrive as 0). Nothing happens for Count < 1 or a
// negative bit position.
void CopyBitRange(void* Dest, const void* Source, int32_t DestBit, int64_t SourceLimit, int32_t Count,
                  int32_t SourceBit);
// The same, one bit at a time, without a source limit.
void CopyBitsOneByOne(void* Dest, const void* Source, int32_t DestBit, int32_t Count, int32_t SourceBit);

// n 3-byte pixels copied with their first and third bytes exchanged
// (B, G, R <-> R, G, B). Dest and Source may be the same.
void CopySwapRB(void* Dest, const void* Source, int32_t n);
void SwapRB(void* Data, int32_t n);
// The first and third 16-bit word of n 6-byte pixels.
void SwapRB48(void* Data, int32_t n);
// SwapRB with the count third; the second argument is not used.
void SwapRBTriples(void* Data, int32_t Ignored, int32_t n);

// True when the bitmap has an alpha channel holding a value other than 0
// and 255.
bool HasPartialAlpha(TBLBitmap& Bitmap);

// A 256-entry gray colour table (entry i is i, i, i) and the stretch mode
// COLORONCOLOR on the bitmap's canvas.
void SetGrayPalette(vcl::TBitmap& Bitmap);
// True when entry i of the colour table is i, i, i for every entry it has;
// also for a bitmap without a colour table.
bool IsGrayPalette(const vcl::TBitmap& Bitmap);

}  // namespace bl
