// Windows metafiles (WMF, with or without the placeable header) and
// enhanced metafiles (EMF) played from their records onto a cairo context.
// The player reads untrusted bytes: every record's size, count, index and
// embedded bitmap is checked against what the record holds, and a record
// budget keeps any file from running without end.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>

#include "platform/gdiplus/gdiplus.h"

namespace gdiplus {

// The header a metafile reports, from its own header records: the kind
// (MetafileTypeWmf, ...Placeable, ...Emf, ...EmfPlusOnly, ...EmfPlusDual),
// the resolution, the bounds in pixels at that resolution and the copy of
// its header record. False, with Header zeroed, when Data holds neither a
// WMF nor an EMF.
bool ReadMetafileHeader(const uint8_t* Data, size_t Size, MetafileHeader& Header);

enum TPlayStatus : uint8_t {
  psDrawn,
  // An EMF+ only file: its drawing is all in records this player does not
  // draw, so it draws nothing.
  psNothingToDraw,
  // A record that is malformed, truncated or over the limits; what came
  // before it may have been drawn.
  psBadData
};

// Plays the records so that the picture's bounds fill (X, Y, Width,
// Height) of cr's user space; the caller's transform and clip stay in
// force and cr's state is restored afterwards. AntiAlias off draws
// aliased, as a device context does.
TPlayStatus PlayMetafile(const uint8_t* Data, size_t Size, cairo_t* cr, double X, double Y, double Width,
                         double Height, bool AntiAlias);

}  // namespace gdiplus
