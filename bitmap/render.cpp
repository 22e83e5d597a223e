#include "bitmap/render.h"

#include "bitmap/icc.h"
#include "foundation/defs.h"

namespace bl {

namespace {
[[noreturn]] void NotYet() { throw EBLException("Rendering is not available"); }
}  // namespace

void TBLBitmap::TMaskDeleter::operator()(TBLMask*) const {}
void TBLBitmap::TICCDeleter::operator()(TBLICC* Profile) const { delete Profile; }
void TBLBitmap::SetAdjustmentsMask(std::unique_ptr<TBLMask>) { NotYet(); }
TBLICC* TBLBitmap::ColorProfile() { NotYet(); }
TBLICC* TBLBitmap::RenderColorProfile() { NotYet(); }
void TBLBitmap::RenderToTBLBitmap(TBLBitmap*, std::unique_ptr<TBLRenderLUT>&, std::unique_ptr<TBLRenderLUT>&,
                                  const TRect*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                  int32_t, bool, bool, int32_t, TResampleFilter, bool, TBLRenderOperation, double) {
  NotYet();
}
void TBLBitmap::RenderToTBLBitmapEx(TBLBitmap*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                    int32_t, bool, int32_t, TResampleFilter, TBLRenderOperation, double) {
  NotYet();
}
void TBLBitmap::DrawToTBLBitmap(TBLBitmap*, int32_t, int32_t) { NotYet(); }
void TBLBitmap::DrawToTBLBitmap(TBLBitmap*, int32_t, int32_t, const TBLRectangle&) { NotYet(); }
void TBLBitmap::DrawToTBLBitmap(TBLBitmap*, const TBLRectangle&, const TBLRectangle&, TResampleFilter) { NotYet(); }
void TBLBitmap::DrawToTBLBitmap(TBLBitmap*, int32_t, int32_t, int32_t, TBLRenderOperation) { NotYet(); }
void TBLBitmap::RenderToTBitmap(vcl::TBitmap*, std::unique_ptr<TBLRenderLUT>&, std::unique_ptr<TBLRenderLUT>&,
                                const TRect*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                bool, bool, int32_t, TResampleFilter, bool, TBLRenderOperation, double) {
  NotYet();
}
void TBLBitmap::RenderToTBitmapEx(vcl::TBitmap*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                  int32_t, int32_t, TResampleFilter, TBLRenderOperation, double) {
  NotYet();
}
void TBLBitmap::RenderToCanvasWithAlpha(vcl::TCanvas*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                        int32_t, int32_t, TResampleFilter, TBLRenderOperation, double) {
  NotYet();
}
void TBLBitmap::DrawToCanvasWithAlpha(vcl::TCanvas*, int32_t, int32_t, int32_t, double) { NotYet(); }
void TBLBitmap::RenderToCanvas(vcl::TCanvas*, int32_t, int32_t, int32_t, int32_t, TResampleFilter, double, TColor,
                               bool) {
  NotYet();
}
void TBLBitmap::RenderToCanvas(vcl::TCanvas*, const TRect&, TResampleFilter, double, TColor, bool) { NotYet(); }
void TBLBitmap::DrawToCanvas(vcl::TCanvas*, int32_t, int32_t) { NotYet(); }
void TBLBitmap::StretchRectTo(TBLBitmap*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                              TResampleFilter, int32_t, double) {
  NotYet();
}
void TransferBufferRectWithTBitmap(uint8_t*, int64_t, int64_t, int32_t, TBLTransferDirection, int32_t, int32_t,
                                   int32_t, int32_t, int32_t, int32_t, vcl::TBitmap*) {}

}  // namespace bl
