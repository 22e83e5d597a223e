#pragma GCC diagnostic ignored "-Wunused-parameter"
// Placeholders that answer "failed" until the real drawing code is here.
#include "platform/gdiplus/metafile_player.h"

namespace gdiplus {

bool ReadMetafileHeader(const uint8_t* Data, size_t Size, MetafileHeader& Header) { Header = MetafileHeader{}; return false; }
TPlayStatus PlayMetafile(const uint8_t* Data, size_t Size, cairo_t* cr, double X, double Y, double Width, double Height, bool AntiAlias) { return psBadData; }

}  // namespace gdiplus
