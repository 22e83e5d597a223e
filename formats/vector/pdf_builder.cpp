#include "formats/vector/pdf_builder.h"

#include "formats/vector/pdf_layers.h"

namespace bl {

namespace {
[[noreturn]] void WriterNotAvailable() { throw EBLException("The PDF writer is not available in this build"); }
}  // namespace

int32_t ImagePixelsToPoints(int32_t) { WriterNotAvailable(); }

TBLPDFBuilder::TBLPDFBuilder(bool, pdf::TPdfDocument*) { WriterNotAvailable(); }
TBLPDFBuilder::~TBLPDFBuilder() = default;
void TBLPDFBuilder::SetCurrentPageIndex(int32_t) { WriterNotAvailable(); }
int32_t TBLPDFBuilder::AddPage(int32_t, int32_t, int32_t) { WriterNotAvailable(); }
int32_t TBLPDFBuilder::AddPage(TIOPDFPaperSize, TBLPageLayout, int32_t) { WriterNotAvailable(); }
int32_t TBLPDFBuilder::AddPageWithImage(TBLBitmap&, TIOParams&, int32_t) { WriterNotAvailable(); }
int32_t TBLPDFBuilder::AddPageWithImage(TBLBitmap&, TIOParams&, TProgressRec&, int32_t) { WriterNotAvailable(); }
int32_t TBLPDFBuilder::AddPageWithLayers(const layers::TBLLayerList&, TIOParams&, int32_t) { WriterNotAvailable(); }
int32_t TBLPDFBuilder::AddPageWithLayers(const layers::TBLLayerList&, TIOParams&, TProgressRec&, int32_t) {
  WriterNotAvailable();
}
int32_t TBLPDFBuilder::AddPageWithLayers(const layers::TBLLayerList&, int32_t, int32_t, int32_t, int32_t,
                                         TProgressRec&, int32_t) {
  WriterNotAvailable();
}
void TBLPDFBuilder::ApplyChanges(bool) {}
void TBLPDFBuilder::SaveToStream(vcl::TStream&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, const std::string&, vcl::TDateTime) {
  WriterNotAvailable();
}
void TBLPDFBuilder::SaveToFile(const std::string&, const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&, vcl::TDateTime) {
  WriterNotAvailable();
}
int32_t TBLPDFBuilder::Register(TBLPDFObject*) { WriterNotAvailable(); }

}  // namespace bl
