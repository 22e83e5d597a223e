// PostScript Level 2 writing: one image per page, placed at the top-left
// corner and scaled to fit the paper, its data as ASCII85 text behind a
// RunLength, CCITT (G4 or G3 two-dimensional) or DCT decode filter.
//
// A one-page document is written by WritePSStream. A many-page document
// keeps its stream open between BeginPSDocument and EndPSDocument; each
// AddPSPage bumps the page count in the header in place (the stream must be
// readable as well as writable) and appends a page.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/progress.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TIOParams;

// Where the "%%Pages: " line starts and where the next page goes.
struct TPSDocumentHandle {
  int32_t PagesLinePos = 0;
  int32_t EndPos = 0;
};

// Writes the header; raises "Integer out of range" for positions past 2^31 - 1.
std::unique_ptr<TPSDocumentHandle> BeginPSDocument(vcl::TStream& Stream, TIOParams& IOParams);
// Bitmap is bl1g or bl24RGB (callers convert anything else first).
void AddPSPage(TPSDocumentHandle& Handle, vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams,
               TProgressRec& Progress);
// Writes the trailer and frees the handle; nothing for an empty handle.
void EndPSDocument(std::unique_ptr<TPSDocumentHandle>& Handle, vcl::TStream& Stream);
void WritePSStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);
// One page at the stream's position.
void WritePSPageBody(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     int32_t PageNumber, int32_t PaperWidth, int32_t PaperHeight);

}  // namespace bl
