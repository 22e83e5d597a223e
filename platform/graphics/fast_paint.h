// A quicker way to the pixels for the lines that make up most drawings:
// thin solid outlines, anti-aliased, composed over an image surface.
// Cairo strokes a path by building its outline as a polygon and filling
// that, which costs a small shape with a one-pixel pen two thirds of its
// drawing time; a hairline needs only its coverage along its length.
//
// It looks at the context's own state and draws only when it can do what
// cairo_stroke_preserve would, up to anti-aliasing rounding: an image
// surface target (ARGB32 or RGB24) with no device offset or scale, the
// OVER operator, a solid source, an anti-aliased mode, a clip that is a
// set of whole-pixel rectangles, no dashes, a pen no wider than one device
// pixel that stays round there, and no miter join that would show a spike.
// It answers false, having drawn nothing, in every other case: the caller
// then strokes through cairo. The path is left as it was.
#pragma once

#include <cairo.h>

namespace vcl {

bool FastStrokePreserve(cairo_t* cr);

}  // namespace vcl
