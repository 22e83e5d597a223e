// Fonts for text set with pango: the one place that turns a logical font
// into a pango font description, shared by the device contexts' text and
// the anti-aliased canvas.
#pragma once

#include <pango/pango.h>

#include "platform/graphics/gdi.h"

namespace gdi {

// The description of Font (the caller frees it with
// pango_font_description_free): its face through fontconfig ("Arial",
// "Times New Roman" and "Courier New" resolve to metric-compatible faces),
// weight, italic, and an absolute size in pixels from lfHeight: negative is
// the character height (the em), positive the cell height (ascent plus
// descent of the face), 0 a default of 12 pixels.
PangoFontDescription* NewFontDescription(const LOGFONTW& Font);

}  // namespace gdi
