// Headerless raw pixels (type 21): rows of samples laid out by the
// BMPRAW_ parameters, into and out of a bitmap whose size and pixel format
// the caller sets up.
#pragma once

#include <cstdint>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

// Fills the existing bitmap from the stream's position: BMPRAW_HeaderSize
// bytes skipped, then rows of BitmapRowLength(width, bits, BMPRAW_RowAlign)
// bytes, interleaved or one plane per channel (bl24RGB, blCMYK, bl48RGB),
// as bytes or as decimal or hexadecimal text. Data that ends early keeps
// the rows read and sets the aborting flag; so does a bitmap without
// pixels or of a format without a raw layout (blNull, blCIELab, bl32RGB),
// an alignment that is not a positive multiple of 8 and a negative header
// size. Hexadecimal text into bl32f raises EBLException.
void ReadBMPRAWStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);
// The same layout, without a header; row padding is written as zeros. The
// bitmap is left as it was, also when the write fails.
void WriteBMPRAWStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);

}  // namespace bl
