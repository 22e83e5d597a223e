// What the DICOM data-set reader, frame decoder, window routines, lossless
// decoders and writer share.
#pragma once

#include <cstdint>
#include <string_view>

#include "formats/raster/dicom.h"

namespace bl {

class TBLBitmap;

// ---- Data set --------------------------------------------------------------------------

// The first value of a decimal string ("40\400" gives 40); "12,5" is
// retried with a point. Default when neither reads.
double ParseDICOMDecimal(std::string_view Text, double Default);

// ---- Value windowing and range adjustment (on the context's Bitmap) --------------------

// Sample value with the sign of the stored bits applied.
int32_t SignedSample16(const TDicomReadContext& Context, uint16_t Sample);
int32_t SignedSample8(const TDicomReadContext& Context, uint8_t Sample);

// Window (from the file, the settings' strategy or the samples), then either
// remap onto the pixel format's range (bldrAdjust) or keep the values and
// set the bitmap's black and white values (bldrSetBlackWhite).
void AdjustRange16(TDicomReadContext& Context);
void AdjustRange8(TDicomReadContext& Context);
// 255 - byte on "MONOCHROME1" images, in both modes.
void InvertMonochrome1_8(TDicomReadContext& Context);
// Max - sample on "MONOCHROME1" images.
void InvertMonochrome1_16(TDicomReadContext& Context, int32_t Max);
// 32-bit float samples onto 0..1.
void NormalizeFloat32(TDicomReadContext& Context);
// 16-bit samples of the JPEG 2000 decoder onto the BitsStored range.
void ScaleToBitsStored16(TDicomReadContext& Context);
// Signed 16-bit samples shifted so that a negative minimum becomes 0.
void ShiftSignedToZero16(TDicomReadContext& Context);
// Rows exchanged top to bottom.
void FlipVertical(TBLBitmap& Bitmap);

// ---- Lossless JPEG and RLE -------------------------------------------------------------

// A lossless (process 14) JPEG frame of CompressedSize bytes read from the
// stream's position, decoded into Bitmap's rows top first, components in
// file order (interleaved for three). Bitmap is allocated by the caller:
// bl8g or bl24RGB for precisions up to 8 bits, bl16g for 9 to 16; the frame
// header must match its size and component count. False for data that
// does not decode (rows not reached stay zero).
bool DecodeDICOMLosslessJPEG(vcl::TStream& Stream, TBLBitmap& Bitmap, TProgressRec& Progress,
                             int64_t CompressedSize);

// One RLE segment from the stream's position into Buffer: at most Count bytes
// are produced, never more. Produced receives the bytes produced (fewer than
// Count when the data ends early); the result is the bytes read.
int64_t DecodeDICOMRLESegment(vcl::TStream& Stream, uint8_t* Buffer, int64_t Count, int64_t& Produced);

}  // namespace bl
