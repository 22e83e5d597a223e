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
  // A record that is malformed or over the limits; what came before it
  // may have been drawn.
  psBadData,
  // The data ends before the end record: inside a record, or after a whole
  // one. What came before may have been drawn, but the picture is not
  // whole. A file whose header's size says it ends just there is whole
  // without the end record; one with its end record is whole whatever the
  // header's size says or follows the record.
  psCutShort
};

// Plays the records so that the picture's bounds fill (X, Y, Width,
// Height) of cr's user space; the caller's transform and clip stay in
// force and cr's state is restored afterwards. AntiAlias off draws
// aliased, as a device context does. StoppedAt, when given, receives the
// offset in Data of the record playback stopped at (where the data ends,
// for psCutShort; 0 when the header was the trouble).
TPlayStatus PlayMetafile(const uint8_t* Data, size_t Size, cairo_t* cr, double X, double Y, double Width, double Height,
                         bool AntiAlias, size_t* StoppedAt = nullptr);

// Data holds the first Size bytes (88 are enough) of data Total bytes
// long. True when a WMF or EMF header begins there but ends past Total:
// data cut inside its header (no bytes at all count too). False for bytes
// that are no metafile's start, and for a whole header.
bool MetafileHeaderCut(const uint8_t* Data, size_t Size, uint64_t Total);

// The outcome of the last time a metafile image was drawn: Played false
// when it never was (or Image is no metafile).
struct TLastPlay {
  bool Played = false;
  TPlayStatus Status = psDrawn;
  size_t StoppedAt = 0;
};
TLastPlay LastMetafilePlay(const GpImage* Image);

}  // namespace gdiplus
