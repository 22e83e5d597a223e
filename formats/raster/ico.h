// Windows icons (type 6) and cursors (type 7).
#pragma once

#include <cstdint>
#include <vector>

#include "io/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
struct TProgressRec;

// Entry ICO_ImageIndex; the AND mask comes back as Mask (caller owns it).
// Flag is 0 from every caller; LastFlag is True from the parameter read.
void ReadICOStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, int32_t Flag, bool ParamsOnly,
                   TBLMask*& Mask, TProgressRec& Progress, bool LastFlag);
// One directory entry per size, each resampled from Bitmap.
void WriteICOStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams,
                    const std::vector<int32_t>& BitCounts, const std::vector<TIOICOSize>& Sizes,
                    TProgressRec& Progress);
// Entry CUR_ImageIndex with its hot spot.
void ReadCURStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly, TBLMask*& Mask,
                   TProgressRec& Progress, bool LastFlag);

// Probes and counters; each restores the stream position.
// At least 23 bytes; header reserved 0, type 1, count above 0; every entry
// with reserved byte 0, a data size and an offset not before the byte
// after the entry.
bool IsICOStream(vcl::TStream& Stream);
// ReadCURImageCount finds a valid cursor directory.
bool IsCURStream(vcl::TStream& Stream);
// The count of the directory header, unchecked; 0 when it cannot be read.
int32_t ReadICOImageCount(vcl::TStream& Stream);
// The count of a valid cursor directory (type 2), -1 when invalid.
int32_t ReadCURImageCount(vcl::TStream& Stream);

}  // namespace bl
