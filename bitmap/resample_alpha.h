// Resampling colour weighted by alpha. A colour sample counts in a mean as
// much as it is opaque: the colour is multiplied by its alpha in a work
// copy, that copy is resampled as the plain image would be, the alpha is
// resampled with the same filter, and each resulting colour is divided by
// its resulting alpha. Colours hidden under transparent pixels then add
// nothing, and the rim of a shape keeps the shape's colour instead of
// taking on the hidden background's.
//
// Images without alpha, or whose alpha is one value everywhere (all 255
// above all), are never copied: weighting changes nothing for them.
// Where the resulting alpha is 0, the colour is 0 (black).
//
// Used by the resampling entry points and by the bitmap's drawing of a
// resized image. Not part of the library's interface.
#pragma once

#include <cstdint>
#include <memory>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"

namespace bl::resample {

// True when Alpha (bl8g) holds more than one value.
bool AlphaVaries(TBLBaseBitmap* Alpha);

// The fourth bytes of a bl32RGB image as a bl8g plane of its size.
std::unique_ptr<TBLBitmap> FourthBytes(TBLBaseBitmap* Source);

// How ResampleWeightedColour went about it.
enum class TWeighting : uint8_t {
  None,           // not at all: the caller resamples as before
  Premultiplied,  // the caller resamples the alpha and divides by it
  ByScaler        // the platform scaler weighted the colours itself
};

// Resamples Source's colour into Dest weighted by Alpha (bl8g at Source's
// size), routed as ResampleFiltered routes Source, so that Dest gets the
// pixel format it would get unweighted. For Premultiplied the caller then
// resamples the alpha with AlphaFilter and divides Dest by it
// (DivideByAlpha). AlphaFilter is Filter, or the default filter where the
// area filters hand a format they do not take to it: the alpha must be
// resampled as the colours were to line up with them. None, with nothing
// done, where weighting does not apply or changes nothing: alpha of one
// value, nearest-neighbour picking, the projections and bl1g sources.
TWeighting ResampleWeightedColour(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TBLBaseBitmap* Alpha,
                                  const TRect* UpdateRect, vcl::TObject* Sender, const TBLProgressEvent& OnProgress,
                                  TResampleFilter Filter, TResampleFilter& AlphaFilter);

// Image's colour samples (bl8g, bl16g, bl24RGB, bl32RGB without its fourth
// byte, bl48RGB) times 255 / alpha, rounded and clamped; alpha 0 gives 0.
// Alpha is bl8g at Image's size. UpdateRect as for the resamplers
// (destination coordinates, inclusive; nullptr or (0, 0, -1, -1): all).
void DivideByAlpha(TBLBaseBitmap* Image, TBLBaseBitmap* Alpha, const TRect* UpdateRect);

// A bl32RGB source whose alpha lives in its fourth bytes, resampled into
// Dest (a TBLBitmap at the wanted size) as bl32RGB with the alpha in the
// fourth bytes again (AlphaLocation iaRGBA), colours weighted by it. The
// projections give bl1g with the alpha in an alpha channel, the one place
// a 1-bit image has for it. Dest loses any alpha channel of its own.
void ResampleFourthByteAlpha(TBLBaseBitmap* Source, TBLBitmap* Dest, const TRect* UpdateRect, vcl::TObject* Sender,
                             const TBLProgressEvent& OnProgress, TResampleFilter Filter);

}  // namespace bl::resample
