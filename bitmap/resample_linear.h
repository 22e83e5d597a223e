// The resamplers that use no kernel table:
//   - fast linear (rfFastLinear): linear interpolation when enlarging, box
//     averaging when shrinking, one member per sample layout;
//   - area-interpolating bilinear and bicubic (rfBilinear, rfBicubic):
//     each destination pixel is the area-weighted mean over the source
//     region it covers, sampled at interpolated positions;
//   - the projections to 1 bit per pixel (rfProjectBW, rfProjectWB);
//   - the gray averaging of 1-bit sources.
// The fast linear and area members share large images out in bands of rows
// over the pool (within ImageProcMaxThreads and ImageProcThreadsMinSize);
// the rest run on the caller's thread. Sources or destinations with a side
// of 0 are left alone. Progress goes through FireProgressIfChanged.
//
// UpdateRect: destination coordinates, inclusive; nullptr or (0, 0, -1, -1)
// means the whole destination, otherwise each bound is clamped into it and
// only the pixels inside are written.
#pragma once

#include <cstdint>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"

namespace bl {

// To bl24RGB, from bl24RGB or a TBLBitmap whose rows TBLRowsAs24 converts
// (read as that 24-bit copy). Equal sizes copy the source.
void FastLinearResample(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender, const TRect* UpdateRect,
                        const TBLProgressEvent& OnProgress);
// bl8g to bl8g.
void FastLinearResampleGray8(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                             const TRect* UpdateRect, const TBLProgressEvent& OnProgress);
// bl16g to bl16g.
void FastLinearResampleGray16(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                              const TBLProgressEvent& OnProgress);
// bl48RGB to bl48RGB.
void FastLinearResample48RGB(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                             const TBLProgressEvent& OnProgress);
// bl1g to gray bl24RGB (a set bit is 255), in 17-bit fixed point; a shrink
// in both directions averages blocks (AverageBWToGray).
void FastLinearResampleBW(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                          const TBLProgressEvent& OnProgress);
// The bl1g rectangle (X1, Y1)-(X2, Y2), inclusive, averaged into the whole
// bl24RGB destination: 255 * set bits div pixels of each block.
void AverageBWToGray(TBLBaseBitmap* Source, int32_t X1, int32_t Y1, TBLBaseBitmap* Dest, int32_t X2, int32_t Y2);

// bl24RGB to bl1g (Dest is reallocated as bl1g when it is a TBLBitmap of
// another format). Without WhiteWins a block with a dark pixel (R, G and B
// below 128) is black; with it a block with a light pixel (all above 128)
// is white. With Alpha (bl8g at Source's size) a transparent pixel (alpha
// 0) counts as neither dark nor light.
void ProjectResample(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, bool WhiteWins, vcl::TObject* Sender,
                     const TBLProgressEvent& OnProgress, TBLBaseBitmap* Alpha = nullptr);
// bl1g to bl1g: a clear bit is dark, a set bit light; Alpha as above.
void ProjectResampleBW(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, bool WhiteWins, vcl::TObject* Sender,
                       const TBLProgressEvent& OnProgress, TBLBaseBitmap* Alpha = nullptr);

// bl8g, bl24RGB or bl32RGB, Dest in the same format and allocated. With
// SourceAlpha (bl8g, the source's size) a bl24RGB bilinear sample between
// pixels of different alpha takes the colour of the last more opaque one,
// so transparent colours do not bleed. Other formats do nothing.
void AreaResample8(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TBLBaseBitmap* SourceAlpha, vcl::TObject* Sender,
                   const TBLProgressEvent& OnProgress, bool Bicubic);
// bl32RGB with alpha in the fourth bytes to bl32RGB, every byte as
// AreaResample8 resamples it. With Weigh the colours are multiplied by
// alpha as source rows are read and divided by the resulting alpha as
// destination rows are written: the results of resampling a weighted
// 24-bit copy and the alpha plane apart, then DivideByAlpha.
void AreaResample32Alpha(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, bool Weigh, vcl::TObject* Sender,
                         const TBLProgressEvent& OnProgress, bool Bicubic);
// bl16g or bl48RGB, Dest in the same format.
void AreaResample16(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, bool Bicubic, vcl::TObject* Sender,
                    const TBLProgressEvent& OnProgress);

// Cubic convolution (Keys, a = -1) of four equally spaced samples at
// fraction t past P1, clamped to Min..Max.
double CubicInterpolate(int32_t P0, int32_t P1, int32_t P2, int32_t P3, double Max, double Min, double t);

}  // namespace bl
