// Packed DIBs (a BITMAPINFOHEADER, the colour table and the pixel rows in
// one block) to and from TBLBitmap, and the YUV layouts of video frames
// that such DIBs carry under a FourCC compression code.
#pragma once

#include <cstdint>

#include "platform/graphics/global_memory.h"

namespace bl {

class TBLBitmap;

// A FourCC code: four characters read as a little-endian 32-bit value.
constexpr uint32_t MakeFourCC(char A, char B, char C, char D) {
  return static_cast<uint32_t>(static_cast<uint8_t>(A)) | (static_cast<uint32_t>(static_cast<uint8_t>(B)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(C)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(D)) << 24);
}

// A packed DIB of the rectangle X1 .. X2 - 1, Y1 .. Y2 - 1 (X2 or Y2 of 0
// stand for the width or the height), clipped to the image: a 40-byte
// header, the colour table (2 entries for bl1g, 256 for bl8p and bl8g),
// bottom-up rows aligned to 32 bits, and 4 spare bytes. bl1g, bl8p, bl8g
// and bl24RGB are written as they are, every other format through a
// bl24RGB copy (the bitmap stays as it is). The resolution is given in
// pixels per inch. The caller owns the handle; nullptr when the rectangle
// holds no pixel or the memory cannot be had.
gdi::HGLOBAL _CopyBitmaptoDIBEx(TBLBitmap* Bitmap, int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t DpiX,
                                 int32_t DpiY);

// Fills Bitmap from the packed DIB of DIBSize bytes at DIB and answers its
// bit count. Bits, when given, holds the pixels (BitsSize bytes) in place
// of what follows the header, the masks and the colour table. Decoded:
// 1-bit into bl1g (white where the first table entry is white), 4 and 8
// bits, RLE4 and RLE8 through the colour table (indices past it black),
// 16 and 32 bits with or without bit fields (fields scaled to 0..255), 24
// bits, and the YUV FourCC layouts (see DecodeYUVFrame), all but the first
// into bl24RGB; rows bottom-up or top-down by the sign of the height. With
// the bitmap's parameters enabled, the resolution is taken over. Anything
// that does not decode whole (a bad or unknown header, a colour table or
// pixels beyond the data) answers 0 and leaves Bitmap empty.
int32_t CopyDIBToBitmap(const void* DIB, int64_t DIBSize, TBLBitmap* Bitmap, const void* Bits, int64_t BitsSize);
// The same from a global memory block, locked for the call; its size
// bounds the DIB.
int32_t CopyDIBToBitmap(gdi::HGLOBAL DIB, TBLBitmap* Bitmap, const void* Bits, int64_t BitsSize);
// The resolution of a DIB header (pixels per metre; an axis of 0 or less
// is left as it is) into the bitmap's enabled parameters, which the upward
// routes reach (bitmap/bitmap_params.cpp).
void TakeOverDIBResolution(TBLBitmap& Bitmap, int32_t XPelsPerMeter, int32_t YPelsPerMeter);

// ---- YUV frames
// Packed layouts store rows one after another, each of the groups that
// start in it (the last one may reach past the width); planar layouts
// store the luma plane and then chroma planes of one sample per 2 x 2
// (4 x 4 for YVU9) block, odd sizes rounded up:
//   IYU1 (U Y0 Y1 V Y2 Y3), IYU2 (U Y V), UYVY, UYNV and cyuv (U Y0 V Y1),
//   YVYU (Y0 V Y1 U), Y41P (12 bytes for 8 pixels), Y211 (Y0 U Y2 V, each
//   Y for two pixels), CLJR (a 32-bit word of 6-bit V and U and four 5-bit
//   Y), YUY2 and YUNV (Y0 U Y1 V), YVU9 (Y, V, U), I420 and IYUV (Y, U, V),
//   YV12 (Y, V, U).
// Bytes a frame of Width x Height takes (INT64_MAX past what 64 bits
// hold); -1 for an unknown code or a size below 1.
int64_t YUVFrameSize(uint32_t FourCC, int32_t Width, int32_t Height);
// Decodes the frame into Bitmap, allocated as bl24RGB at the frame's size.
// TopDown puts the first stored row at the top, otherwise at the bottom.
// False, with nothing written, for an unknown code, another bitmap or less
// data than the frame takes.
bool DecodeYUVFrame(uint32_t FourCC, const void* Data, int64_t Size, TBLBitmap& Bitmap, bool TopDown);
// NV12: the luma plane, then rows of interleaved U and V, one pair for a
// 2 x 2 block. Stride is the length of both kinds of rows; 0 gives luma rows
// of the width and chroma rows of (Width + 1) div 2 pairs, both aligned to
// 32 bits. Converted by the integer formula, like YUY2. False, with nothing
// written, as DecodeYUVFrame, and for a stride shorter than a row.
bool DecodeNV12(const void* Data, int64_t Size, TBLBitmap& Bitmap, bool TopDown, int32_t Stride);

}  // namespace bl
