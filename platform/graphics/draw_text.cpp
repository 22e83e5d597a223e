#pragma GCC diagnostic ignored "-Wunused-parameter"
// Placeholders that answer "failed" until the real drawing code is here.
#include "platform/graphics/draw_text.h"

namespace gdi {

PangoFontDescription* NewFontDescription(const LOGFONTW& Font) { return {}; }

}  // namespace gdi
