// A quicker way to the pixels for the shapes that make up most drawings:
// solid fills and thin solid outlines, anti-aliased, composed over an image
// surface. Cairo strokes a path by building its outline as a polygon and
// filling that, which costs a small shape with a one-pixel pen two thirds
// of its drawing time; a hairline needs only its coverage along its
// length. Fills go by exact cell coverage, without cairo's compositor
// set-up for every shape.
//
// Both look at the context's own state and draw only when they can do
// what cairo_fill_preserve / cairo_stroke_preserve would, up to
// anti-aliasing rounding: an image surface target (ARGB32 or RGB24) with no
// device offset or scale, the OVER operator, a solid source, an
// anti-aliased mode and a clip that is a set of whole-pixel rectangles;
// for outlines also no dashes, a pen no wider than one device pixel that
// stays round there, and no miter join that would show a spike. They
// answer false, having drawn nothing, in every other case: the caller then
// draws through cairo. The path is left as it was.
#pragma once

#include <cairo.h>

namespace vcl {

bool FastStrokePreserve(cairo_t* cr);
bool FastFillPreserve(cairo_t* cr);

}  // namespace vcl
