#include "bitmap/image_proc.h"

namespace bl {

namespace {
[[noreturn]] void NotAvailable() { throw EBLException("not available"); }
}  // namespace

void TPelmoraProc::Negative() { NotAvailable(); }
void TPelmoraProc::Negative(TBLChannels) { NotAvailable(); }
void TPelmoraProc::ConvertToGray() { NotAvailable(); }
void TPelmoraProc::RotateAntialias(double, TBLAntialiasMode, TColor) { NotAvailable(); }
void TPelmoraProc::Rotate(double, TColor) { NotAvailable(); }
void TPelmoraProc::CropRotated(const TRect&, double, TBLAntialiasMode) { NotAvailable(); }
void TPelmoraProc::CropPerspective(std::span<const TDPoint>) { NotAvailable(); }
int32_t TPelmoraProc::JoinBitmaps(TBLBitmap*, TBLBitmap*, double, double, double, bool, double, bool, TColor, bool) {
  NotAvailable();
}

}  // namespace bl
