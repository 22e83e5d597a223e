// The front of the resampling engine: how a requested size becomes the
// final size, the routing of a resample by filter and pixel format to the
// kernel, fast linear, area-interpolating, projection and platform
// resamplers, nearest-neighbour stretching, the fill from a one-pixel
// source and the clean-up of fully transparent pixels.
//
// Result formats: kernel filters and rfFastLinear keep bl8g and bl16g and
// give bl24RGB for every other format; the projections give bl1g (gray
// planes take the fast linear road instead); rfBilinear and rfBicubic keep
// bl8g, bl24RGB, bl32RGB, bl16g and bl48RGB and send the other formats to
// the settings' default filter; rfNone and the rfWIC* filters keep the
// format where the platform scaler can write it.
//
// No state between calls. Everything made inside a call is freed before it
// returns, also when an exception passes.
#pragma once

#include <cstdint>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"

namespace bl {

// Turns a requested size into the final size. W or H of -1 follows the
// other side's ratio, 0 keeps the source side, another negative value
// means its absolute value; results below 1 become 1. Both negative: both
// come back unchanged. With MaintainAspectRatio (and both sides positive)
// the source is fitted into the box, enlarging allowed. Products are taken
// in 64 bits, a source side of 0 divides nothing, and results beyond
// 32 bits stop at the largest Integer.
void CalcResampleSize(int32_t& Width, int32_t& Height, int32_t SrcWidth, int32_t SrcHeight,
                      bool MaintainAspectRatio);

// Resamples Source into Target, which is already allocated at the wanted
// size (its pixel format may change). Same size: Target becomes a copy.
// A source alpha channel is resampled into Target's with the same filter
// and keeps its Full flag. Nothing happens for an empty source or target.
void ResampleToBitmap(TBLBitmap* Source, TBLBitmap* Target, TResampleFilter Filter, vcl::TObject* Sender,
                      const TBLProgressEvent& OnProgress);

// Bitmap itself at NewWidth x NewHeight; nothing happens for the same size,
// an empty bitmap or a size below 1.
void ResampleBitmapInPlace(TBLBitmap* Bitmap, TResampleFilter Filter, int32_t NewWidth, int32_t NewHeight,
                           vcl::TObject* Sender, const TBLProgressEvent& OnProgress);

// The router for every filter except rfNone. UpdateRect (destination
// coordinates, inclusive; nullptr or (0, 0, -1, -1) for all) limits the
// fast linear resamplers. A 1 x 1 source fills Dest with its pixel.
void ResampleFiltered(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TBLBaseBitmap* SourceAlpha, const TRect* UpdateRect,
                      vcl::TObject* Sender, const TBLProgressEvent& OnProgress, TResampleFilter Filter);

// Plain pixel picking, every pixel format kept: column Trunc(i * SW / DW),
// row Trunc(y * SH / DH). Dest must have the source's pixel format; nothing
// happens otherwise, or when either bitmap has no pixels. A palette is
// copied to a TBLBitmap destination.
void StretchNearest(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                    const TBLProgressEvent& OnProgress);

// Every pixel of Dest becomes pixel (0, 0) of Source: copied as it is when
// both share the pixel format (a palette goes along), otherwise through
// its RGB colour for the formats that have a plain one (bl1g, bl8p, bl8g,
// bl16g, bl24RGB, bl32RGB, bl48RGB into bl8g, bl16g, bl24RGB, bl32RGB,
// bl48RGB). The destination's alpha channel is not touched.
void FillFromSinglePixel(TBLBaseBitmap* Source, TBLBaseBitmap* Dest);

// bl24RGB only: every pixel whose alpha is 0 becomes Color. A bitmap
// without alpha channel is left alone.
void ClearTransparentPixels(TBLBitmap* Bitmap, TRGB Color);

}  // namespace bl
