// Element readers and drawing of the SVG reader.
#include "formats/vector/svg.h"

#include "bitmap/bitmap.h"

namespace bl {

namespace {
[[noreturn]] void NotAvailable() { throw EBLException("SVG reading is not available in this build"); }
}  // namespace

void ReadXYWH(std::string_view, double&, double&, double&, double&, double) { NotAvailable(); }
bool ReadPathTag(const TBLSVGTag&, bool, bool, const TBLSVGDefinitions*, double, double, TBLDPointArray&,
                 TBLPointFormatArray&, int32_t&, TBLSVGStroke&) {
  NotAvailable();
}
bool ReadPolylineTag(const TBLSVGTag&, bool, bool, const TBLSVGDefinitions*, double, double, TBLDPointArray&, int32_t&,
                     bool&, TBLSVGStroke&) {
  NotAvailable();
}
bool ReadLineTag(const TBLSVGTag&, bool, bool, const TBLSVGDefinitions*, double, double, TDPoint&, TDPoint&,
                 TBLSVGStroke&) {
  NotAvailable();
}
bool ReadShapeTag(const TBLSVGTag&, bool, bool, const TBLSVGDefinitions*, double, double, double&, double&, double&,
                  double&, TBLShape&, double&, TBLSVGStroke&) {
  NotAvailable();
}
bool ReadImageTag(const TBLSVGTag&, bool, bool, const TBLSVGDefinitions*, double, double, double&, double&, double&,
                  double&, double&, bool&, std::string&, double&, TBLBitmap*) {
  NotAvailable();
}
bool ReadTextTag(const TBLSVGTag&, bool, bool, const TBLSVGDefinitions*, double, double, double&, double&,
                 std::string&, TBLSVGFont&, double&) {
  NotAvailable();
}
bool DrawTag(TBLBitmap&, const TBLSVGTag&, const TBLSVGDefinitions&, double, double) { NotAvailable(); }
std::unique_ptr<TBLBitmap> CreateTargetBitmap(double, double, TColor, int32_t, int32_t, bool) { NotAvailable(); }
void FinishTargetBitmap(TBLBitmap&, bool, bool, TColor, TBLBitmap&) { NotAvailable(); }

}  // namespace bl
