// Portable pixmaps (PBM/PGM/PPM, type 12) and wireless bitmaps (WBMP,
// type 16).
#pragma once

#include <cstdint>
#include <string>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

// One header or plain-data token: characters other than letters, digits
// and "#" are skipped, then either a run of letters and digits (the
// character that ends it is consumed, except a "#", which starts the next
// token) or a comment: "#" followed by the trimmed text up to the line
// end (CR, LF or the end of the stream). Empty at the end of the stream.
void ReadPXMToken(vcl::TStream& Stream, std::string& Token);

// With Quick, the magic "P1" to "P6" first; then up to 501 header tokens
// until width and height (and the maximum value) are read. True when both
// are above 0. Restores the position.
bool IsPXMStream(vcl::TStream& Stream, bool Quick);
// P1 to P6 from the stream's position. Bad input sets the aborting flag;
// ParamsOnly fills IOParams and leaves the bitmap alone.
void ReadPXMStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly);
// P4 for 1-bit images, P5 for 8-bit gray, P6 with maximum value 255 or
// 65535 otherwise, chosen by the bitmap and BitsPerSample/SamplesPerPixel.
// A short write sets the aborting flag.
void WritePXMStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// One multi-byte integer of at most 4 bytes; -1 when the stream ends first
// or the fourth byte still announces another one.
int32_t ReadWBMPInteger(vcl::TStream& Stream);
void ReadWBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    bool ParamsOnly);
// Images wider or higher than 255 pixels are scaled down to fit 255 x 255,
// keeping their proportions; the caller's bitmap is not changed.
void WriteWBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TProgressRec& Progress);

}  // namespace bl
