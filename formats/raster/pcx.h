// PaintBrush images (PCX, type 4) and their multi-page container (DCX,
// type 19).
#pragma once

#include <cstdint>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

// One PCX of DataLength bytes from the stream's position.
void ReadPCXStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress, int64_t DataLength);
void WritePCXStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);
// Page ImageIndex of a DCX.
void ReadDCXStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress);
void WriteDCXStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Magic 0x3ADE68B1 and every page offset below the stream size.
bool IsDCXStream(vcl::TStream& Stream);
// The number of entries of the page table (up to its zero end, at most
// 1024); 0 when the table cannot be read. Restores the position.
int32_t ReadDCXPageCount(vcl::TStream& Stream);

}  // namespace bl
