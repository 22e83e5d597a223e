// Combining one source pixel into one destination pixel by one of the 45
// render operations: arithmetic and bitwise mixes, the photographic blend
// modes, channel copies, the HSL and YCbCr transfers and the stereo
// (anaglyph) merges of a left image (the destination) with a right image
// (the source).
//
// The renderer calls this once per pixel, so every mode is a small function
// of its own and a table indexed by the operation picks it: a loop can look
// the function up once with BlendProc and call it for every pixel of a span.
// The interpolation mode reads InterpolationTable (built at start-up), the
// gray stereo mode the settings' gray coefficients.
#pragma once

#include <cstdint>

#include "foundation/defs.h"

namespace bl {

// Number of operations; values from here on leave the destination unchanged.
inline constexpr int32_t RenderOperationCount = 45;

// Source and Dest may be the same pixel. Parity matters to bllStereoEven and
// bllStereoOdd only (callers pass the row or column number).
using TBLBlendProc = void (*)(const TRGB& Source, TRGB& Dest, int32_t Parity);

// The function of Operation; one that does nothing for values above the last
// operation. Never nullptr.
TBLBlendProc BlendProc(TBLRenderOperation Operation);

// Changes Dest in place.
void ApplyRenderOperation(const TRGB* Source, TRGB* Dest, TBLRenderOperation Operation, int32_t Parity);
// The same call, under the name the bitmap merges use.
void BlendPixel(const TRGB* Source, TRGB* Dest, TBLRenderOperation Operation, int32_t Parity);

}  // namespace bl
