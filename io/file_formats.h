// The format registry's look-ups that other modules call before the
// registry itself is built.
#pragma once

#include <cstdint>

#include "foundation/settings.h"

namespace bl {

// A format's number, fixed per format (1 TIFF, 2 GIF, 3 JPEG ...); 0 is
// no format.
using TIOFileType = int32_t;

// The first registry row of FileType; nullptr for 0 or when there is none.
// The registry has no rows yet, so the answer is always nullptr.
TBLFileFormatInfo* FindFileFormatInfo(TIOFileType FileType);

// For 31 (".svg") and 34 (".webp"): a graphic class of the host toolkit is
// registered for the extension. None is registered yet: False.
bool HasVCLGraphicForFileType(TIOFileType FileType);

}  // namespace bl
