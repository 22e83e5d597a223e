// Font styles to and from a logical font, as the annotation blocks store
// their fonts.
#pragma once

#include "platform/graphics/font_styles.h"
#include "platform/graphics/gdi.h"

namespace bl {

// Weight 700 when bold, else 400; the italic, underline and strike-out bytes
// from the styles. The other fields stay as they are.
void FontStylesToLogFont(gdi::LOGFONTW& LF, vcl::TFontStyles Styles);
// Bold from a weight of 700 or more; italic, underline and strike-out when
// their bytes are not 0. Empty for nullptr.
vcl::TFontStyles LogFontToFontStyles(const gdi::LOGFONTW* LF);

}  // namespace bl
