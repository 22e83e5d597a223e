// Page deletion in TIFF files: the kept pages are rebuilt, with their
// strips, tiles, out-of-line values, embedded JPEG stream and the
// directories they point to (EXIF, GPS, interoperability, SubIFDs).
#pragma once

#include <cstdint>

#include "platform/rtl/streams.h"

namespace bl {

// Removes the pages listed in Indices (any order, repeats ignored) from the
// TIFF at the stream's position, in place, and answers the number of pages
// kept. A stream that does not start with "II" or "MM" answers 0 and stays
// as it is; a BigTIFF, or a structure that claims far more data than the
// stream holds, raises EBLException and stays as it is too.
int32_t DeleteTIFFPages(vcl::TStream& Stream, const int32_t* Indices, int32_t Count);

}  // namespace bl
