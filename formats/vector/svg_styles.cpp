// Style cascade, lengths, font sizes and colours of the SVG reader.
#include "formats/vector/svg.h"

namespace bl {

namespace {
[[noreturn]] void NotAvailable() { throw EBLException("SVG reading is not available in this build"); }
}  // namespace

void ReadStyleAttributes(std::string_view, std::string_view, std::string&, bool, TBLSVGStyleProperties&) {
  NotAvailable();
}
std::string GetStyleValue(std::string_view, std::string_view, bool) { NotAvailable(); }
std::string GetClassStyles(std::string_view, const TBLSVGDefinitions&) { NotAvailable(); }
void ResolveFillReference(std::string_view, std::string_view, const TBLSVGDefinitions&, std::string&, std::string&) {
  NotAvailable();
}
double ParseLength(std::string_view, bool, double) { NotAvailable(); }
double ParseFontSize(std::string_view, double) { NotAvailable(); }
TColor ParseColor(std::string_view, TColor) { NotAvailable(); }
TColor SVGCurrentColor() { NotAvailable(); }
void SetSVGCurrentColor(TColor) { NotAvailable(); }
TDPoint SVGPercentReference() { NotAvailable(); }
void SetSVGPercentReference(const TDPoint&) { NotAvailable(); }

}  // namespace bl
