// Number lists, path data and transform lists of the SVG reader.
#include "formats/vector/svg.h"

namespace bl {

namespace {
[[noreturn]] void NotAvailable() { throw EBLException("SVG reading is not available in this build"); }
}  // namespace

double SVGFloat(std::string_view, double) { NotAvailable(); }
int32_t ParseNumberList(std::array<std::string, 8>&, std::string_view, size_t&, int32_t) { NotAvailable(); }
bool ParsePathData(std::string_view, TBLDPointArray&, TBLPointFormatArray&, int32_t&) { NotAvailable(); }
void ApplyTransform(std::string_view, std::string_view, TBLSVGTransformState&) { NotAvailable(); }
void ApplyTransformList(std::string_view, TBLSVGTransformState&) { NotAvailable(); }
void TransformGeometry(std::string_view, std::string_view, double&, double&, double&, double&, double&, bool, double,
                       double) {
  NotAvailable();
}
void TransformBox(std::string_view, std::string_view, double&, double&, double&, double&, double&, double, double) {
  NotAvailable();
}
TDPoint TransformPoint(std::string_view, std::string_view, const TDPoint&, double, double) { NotAvailable(); }
TDPoint GetTransformScale(std::string_view, std::string_view, double&, double, double) { NotAvailable(); }
double GetAverageScale(std::string_view, std::string_view, double&, double, double) { NotAvailable(); }
void TransformPointList(std::string_view, std::string_view, TBLDPointArray&, int32_t, bool, TBLPointFormatArray&,
                        double, double) {
  NotAvailable();
}

}  // namespace bl
