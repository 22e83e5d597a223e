// Rendering a bitmap of any pixel format into a 24-bit bitmap: the lookup
// tables the renderer keeps between calls, and the row-buffer transfer of
// the multi-image cache. The entry points are members of TBLBitmap
// (bitmap/bitmap.h); the per-format inner loops are in render_kernels.h.
#pragma once

#include <cstdint>
#include <vector>

#include "bitmap/bitmap.h"

namespace bl {

// Source column (row) indices, one per destination column (row) of a run.
// Entry i belongs to destination column (row) Origin + i: a table keeps the
// position it was made for, so a table handed back by one call reads the
// same in the next whatever was clipped.
struct TBLRenderLUT {
  int32_t Origin = 0;
  std::vector<int32_t> Entries;

  int32_t First() const { return Origin; }
  int32_t Last() const { return Origin + static_cast<int32_t>(Entries.size()) - 1; }
};

// Direction of TransferBufferRectWithTBitmap.
enum TBLTransferDirection : uint8_t { bltdBufferToBitmap, bltdBitmapToBuffer };

// Copies Rows x Cols pixels between a row buffer (RowLength bytes a row,
// BitsPerPixel 1, 8 or 24) at (BufRow, BufCol) and a pf1bit, pf8bit or
// pf24bit run-time bitmap at (x, y). Buffer row k is bitmap row
// y + Rows - 1 - k. A pf1bit bitmap read into a 24-bit buffer gives grey
// pixels (255 set, 0 clear). Other formats, and rectangles outside either
// side, are not transferred (the rectangle is clipped to both).
void TransferBufferRectWithTBitmap(uint8_t* Buffer, int64_t BufferSize, int64_t RowLength, int32_t BitsPerPixel,
                                   TBLTransferDirection Direction, int32_t Rows, int32_t Cols, int32_t x, int32_t y,
                                   int32_t BufRow, int32_t BufCol, vcl::TBitmap* Bitmap);

}  // namespace bl
