// GIF images (type 2).
#pragma once

#include <cstdint>
#include <string>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
struct TProgressRec;

// The frame GIF_ImageIndex; FrameCount gets the file's number of frames.
void ReadGIFStream(vcl::TStream& Stream, TBLBitmap* Bitmap, int32_t& FrameCount, bool ParamsOnly, TBLMask*& Mask,
                   bool FromParamsRead, TProgressRec& Progress, TIOParams& IOParams);
void WriteGIFStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);
int32_t InsertGIFFrameFile(const std::string& FileName, TBLBitmap* Bitmap, TIOParams& IOParams,
                           TProgressRec& Progress);
int32_t InsertGIFFrameStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);
void UpdateGIFFileHeader(const std::string& FileName, int32_t LoopCount, int32_t MinWidth, int32_t MinHeight);
// Widens the logical screen of the GIF at Start to at least MinWidth x
// MinHeight (at most 65535 each); the stream's position is kept. Nothing
// happens to a stream that holds no GIF there.
void EnlargeGIFScreen(vcl::TStream& Stream, int64_t Start, int64_t MinWidth, int64_t MinHeight);
// The file without frame Index; the number of frames kept (Index -1 and
// no Save: the frame count). 0 for a file that is not a GIF or cannot be
// read.
int32_t DeleteGIFFrame(const std::string& FileName, int32_t Index, bool Save);

}  // namespace bl
