// PDF documents (type 18): content probe and page reading through the
// PDF engine.
#pragma once

#include <cstdint>
#include <string>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;

// "%PDF-" at the start of the first 10 bytes; False while the PDF engine
// is not available. Restores the position.
bool IsPDFStream(vcl::TStream& Stream);
// Renders page PageIndex into Bitmap (nullptr: parameters only). Returns
// the document's page count, or -1 or 0 on failure.
int32_t ReadPDFStream(TBLBitmap* Bitmap, TIOParams& IOParams, vcl::TStream& Stream, int32_t Flag1,
                      int32_t Background, int32_t Flag2, double& DpiY, double& DpiX, int32_t& Height,
                      int32_t& Width, const std::string& Password, int32_t RequestedWidth,
                      int32_t RequestedHeight, int32_t PageIndex);
// Pages of the file through the active PDF engine; 0 without an engine or
// when the file cannot be read.
int32_t GetPDFPageCount(const std::string& FileName);

}  // namespace bl
