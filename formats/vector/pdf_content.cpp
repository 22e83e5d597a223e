#include "formats/vector/pdf_builder.h"

namespace bl {

namespace {
[[noreturn]] void ContentNotAvailable() { throw EBLException("PDF page content is not available in this build"); }
}  // namespace

std::string PDFStandardFontName(const std::string&, vcl::TFontStyles, bool) { ContentNotAvailable(); }

void TBLPDFBuilder::AddImage(double, double, int32_t, int32_t, TBLBitmap&, double, double, TIOParams&,
                             TProgressRec&) {
  ContentNotAvailable();
}
void TBLPDFBuilder::AddImage(double, double, int32_t, int32_t, TBLBitmap&, double, double, TIOPDFCompression) {
  ContentNotAvailable();
}
void TBLPDFBuilder::AddText(double, double, const std::string&, double, const std::string&, double, vcl::TColor,
                            double, vcl::TColor, double, TBLPDFRenderingMode, double) {
  ContentNotAvailable();
}
void TBLPDFBuilder::AddText(double, double, const std::string&, double, const vcl::TFont&, double, double) {
  ContentNotAvailable();
}
void TBLPDFBuilder::AddText(const vcl::TRect&, const std::string&, double, const vcl::TFont&, double, double) {
  ContentNotAvailable();
}
void TBLPDFBuilder::AddLinePath(const std::vector<TDPoint>&, bool, vcl::TColor, double, double, TBLPDFEndingCap,
                                bool, vcl::TColor, double) {
  ContentNotAvailable();
}
void TBLPDFBuilder::AddLinePath(const vcl::TPoint*, int32_t, bool, vcl::TColor, double, double, TBLPDFEndingCap,
                                bool, vcl::TColor, double) {
  ContentNotAvailable();
}
void TBLPDFBuilder::AddEllipse(double, double, double, double, vcl::TColor, double, double, bool, vcl::TColor,
                               double) {
  ContentNotAvailable();
}
void TBLPDFBuilder::AddShape(double, double, double, double, TBLShape, int32_t, vcl::TColor, double, double, bool,
                             vcl::TColor, double) {
  ContentNotAvailable();
}
void TBLPDFBuilder::AppendContent(const std::string&) { ContentNotAvailable(); }

}  // namespace bl
