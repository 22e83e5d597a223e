// The EXIF block: the EXIF data of the image parameters as a little-endian
// TIFF structure (a first directory with the tags, a second with the
// thumbnail as old-style JPEG), behind the 6-byte "Exif" header of a JPEG
// APP1 segment where asked. The TIFF codec writes and reads the structure.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/streams.h"

namespace bl {

class TIOParams;

// The parameters' EXIF data (and thumbnail) as a block; with WriteHeader
// it starts with "Exif" 0 0.
std::vector<uint8_t> BuildEXIFBlock(TIOParams& Params, bool WriteHeader);

// Reads a block into Params' EXIF group and thumbnail. With CheckHeader
// the block must start with "Exif" (else False and nothing changes).
bool ParseEXIFBlock(const void* Data, int32_t Length, TIOParams& Params, bool CheckHeader);

// The EXIF data and thumbnail of a TIFF-structured camera raw at the
// stream's position; the position is restored.
bool LoadRawEXIF(vcl::TStream& Stream, TIOParams& Params, bool ReadXMP);

}  // namespace bl
