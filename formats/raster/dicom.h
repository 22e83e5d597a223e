// DICOM medical images (type 28).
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

// Header and data set into DICOM_Tags, then frame ImageIndex.
void ReadDICOMStream(vcl::TStream& Stream, TIOParams& IOParams, TBLBitmap* Bitmap, bool ParamsOnly,
                     TProgressRec& Progress);

// "DICM" after a 128-byte preamble.
bool IsDICOMStream(vcl::TStream& Stream);
// Frames of the stream, from a parameters-only read; 0 on failure.
int32_t ReadDICOMImageCount(vcl::TStream& Stream);
int32_t ReadDICOMFileImageCount(const std::string& FileName);

}  // namespace bl
