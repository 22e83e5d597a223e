// The pixels of a run-time bitmap as one packed byte block, for encoders
// that take plain rows.
#pragma once

#include <cstdint>
#include <vector>

namespace vcl {
class TBitmap;
}

namespace bl {

// pf24bit: Width x 3 bytes a row, pf32bit: Width x 4, rows from the top and
// without padding. Any other format raises EBLException "Unsupported pixel
// format".
void VclBitmapToBytes(vcl::TBitmap* Bitmap, std::vector<uint8_t>& Bytes);

}  // namespace bl
