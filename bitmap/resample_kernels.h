// Resampling with the eight convolution kernels (rfTriangle to rfLinear):
// a separable two-pass resampler with integer weights in units of 1/256.
// The horizontal pass writes a work image of destination width and source
// height; the vertical pass reads it and writes the destination.
//
// The scale per axis is corner-aligned: (D - 1) / (S - 1), or D / S when
// either side is 1. Source pixel (0, 0) lands on destination pixel (0, 0)
// and the last on the last.
#pragma once

#include <array>
#include <cstdint>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"

namespace bl {

using TResampleKernel = double (*)(double x);

double TriangleFilter(double x);
double HermiteFilter(double x);
double BellFilter(double x);
double BSplineFilter(double x);
double Lanczos3Filter(double x);
double MitchellFilter(double x);
double NearestFilter(double x);
double LinearFilter(double x);

struct TResampleFilterRow {
  TResampleKernel Filter;
  double Support;
};

// One row per filter from rfTriangle to rfLinear; row 0 is rfTriangle.
extern const std::array<TResampleFilterRow, 8> ResampleFilterTable;

// True for rfTriangle..rfLinear, the filters with a row in the table.
constexpr bool HasResampleKernel(TResampleFilter Filter) { return Filter >= rfTriangle && Filter <= rfLinear; }
const TResampleFilterRow& ResampleFilterRow(TResampleFilter Filter);

// One source pixel and its weight in 1/256.
struct TContributor {
  int32_t pixel;
  int32_t weight;
};

// The 24-bit member: Dest bl24RGB at the wanted size, Source bl24RGB or a
// TBLBitmap whose rows TBLRowsAs24 converts (read as that 24-bit copy).
// Destination rows are cut into ImageProcThreadCount bands (of the source
// or the destination, whichever asks for more; one for a file-backed or
// virtual bitmap), each making the work rows it needs on a thread of its
// own; the result does not depend on the thread count. Progress: from band
// 0 while it runs (its worker's thread when there are several), then the
// final value from the caller. Filters without a kernel are ignored.
void ResampleKernel24(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TResampleFilter Filter, vcl::TObject* Sender,
                      const TBLProgressEvent& OnProgress);

// bl32RGB with alpha in the fourth bytes to bl32RGB of Dest's size, every
// byte filtered as ResampleKernel24 filters colours (the fourth bytes as
// the alpha plane alone would be). With Weigh the colours are multiplied by
// alpha as each source row is read and divided by the resulting alpha as
// each destination row is written: the results of resampling a weighted
// 24-bit copy and the alpha plane apart, then DivideByAlpha. Bands and
// progress as ResampleKernel24.
void ResampleKernel32Alpha(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TResampleFilter Filter, bool Weigh,
                           vcl::TObject* Sender, const TBLProgressEvent& OnProgress);

// bl8g planes (alpha channels above all). rfBilinear and rfBicubic take the
// area resampler, rfFastLinear and the projections the fast linear gray
// route (gray planes are never projected), rfWIC* the platform scaler;
// the kernel filters run here, in bands like the 24-bit member. No progress.
void ResampleFilteredGray8(TBLBitmap* Source, TBLBitmap* Dest, TResampleFilter Filter, const TRect* UpdateRect);
// bl16g, routed like ResampleFilteredGray8.
void ResampleFilteredGray16(TBLBitmap* Source, TBLBitmap* Dest, TResampleFilter Filter);
// bl48RGB to bl48RGB at full depth: the kernel filters here, the others
// the fast linear 48-bit route.
void ResampleFiltered48RGB(TBLBitmap* Source, TBLBitmap* Dest, TResampleFilter Filter, vcl::TObject* Sender,
                           const TBLProgressEvent& OnProgress);
// A bl1g source. Dest becomes bl1g for the projections and bl24RGB (gray)
// for everything else; a set bit reads as 255.
void ResampleFilteredBW(TBLBitmap* Source, TBLBitmap* Dest, TResampleFilter Filter);

}  // namespace bl
