// PDF documents (type 18): content probe and page rendering through the
// PDF engine.
#pragma once

#include <cstdint>
#include <string>

#include "platform/graphics/colors.h"
#include "platform/pdf/pdf_engine.h"

namespace vcl {
class TStream;
class TBitmap;
}  // namespace vcl

namespace bl {

class TIOParams;

// "%PDF-" at the start of the first 10 bytes; False while the PDF engine
// is not available. Restores the position.
bool IsPDFStream(vcl::TStream& Stream);

// How far from the stream's position a document's "%PDF-" may stand:
// writers and mail gateways put junk before it, and readers look this far.
inline constexpr int32_t kPDFHeaderSearch = 1024;
// "%PDF-" within the first kPDFHeaderSearch bytes from the position, which
// is restored. Every document is asked before the engine gets it: the
// engine opens files whose header is gone, which are not PDF files.
bool HasPDFHeader(vcl::TStream& Stream);

// Renders page PageIndex of the document in Stream into Bitmap (nullptr:
// nothing is drawn) at the viewer defaults' DPI, or fitted into
// RequestedWidth x RequestedHeight when both are 1 or more. Answers the
// page count, or -1 on any failure (no PDF header, damaged data, wrong
// password, no engine). PageWidth/PageHeight are the page's size in points and DpiX/DpiY
// the resolution drawn at; all four are 0 when the page does not exist.
// PixelWidth/PixelHeight, when given, receive the size the page is drawn
// at (also without a Bitmap), 0 when the page does not exist.
// With IOParams the document's information goes into its PDF_ fields.
int32_t ReadPDFStream(vcl::TBitmap* Bitmap, TIOParams* IOParams, vcl::TStream& Stream, int32_t PageIndex,
                      int32_t RequestedWidth, int32_t RequestedHeight, const std::string& Password,
                      int32_t& PageWidth, int32_t& PageHeight, int32_t& DpiX, int32_t& DpiY, int32_t Rotation,
                      vcl::TColor PageColor, pdf::TPdfRenderOptions Options, int32_t* PixelWidth = nullptr,
                      int32_t* PixelHeight = nullptr);
// The same for a viewer's document, with the viewer's options, page colour
// and rotation.
int32_t RenderPDFViewerPage(vcl::TBitmap* Bitmap, pdf::TBLPdfViewer& Viewer, int32_t PageIndex,
                            int32_t RequestedWidth, int32_t RequestedHeight, int32_t& PageWidth,
                            int32_t& PageHeight, int32_t& DpiX, int32_t& DpiY);
// The common renderer; raises on failure. A PageIndex beyond the last page
// draws nothing and leaves the out values alone.
void RenderPDFPage(vcl::TBitmap* Bitmap, pdf::TPdfDocument& Document, int32_t PageIndex, int32_t RequestedWidth,
                   int32_t RequestedHeight, int32_t& PageWidth, int32_t& PageHeight, int32_t& DpiX, int32_t& DpiY,
                   int32_t Rotation, vcl::TColor PageColor, pdf::TPdfRenderOptions Options,
                   int32_t* PixelWidth = nullptr, int32_t* PixelHeight = nullptr);
// The document's information into Params: PDF_Title, PDF_Author,
// PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer, PDF_CreateDate,
// PDF_ModifyDate and PDF_FileVersion.
void PDFMetaDataToParams(pdf::TPdfDocument& Document, TIOParams& Params);
// Pages of the file through the active PDF engine; 0 without an engine or
// when the file cannot be read.
int32_t GetPDFPageCount(const std::string& FileName);

}  // namespace bl
