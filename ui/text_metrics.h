// Text fitted to a width in a font, as a window draws it.
#pragma once

#include <string>

class QFont;

namespace ui {

// Text cut at its end with "..." (three ASCII dots) so that it fits Width
// pixels in Font; a text that fits comes back unchanged. The ellipsis stays
// even when nothing of the text fits beside it.
std::string EndEllipsis(const std::string& Text, const QFont& Font, int Width);
// The width of Text in Font, in pixels.
int TextWidth(const std::string& Text, const QFont& Font);

}  // namespace ui
