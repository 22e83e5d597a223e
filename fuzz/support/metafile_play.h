// The body of the metafile playback harnesses: one input played onto a
// 64 x 64 surface after its header is read, anti-aliased and aliased. A
// crafted file may fail; it may not crash, hang, or touch memory outside
// its buffers, and the caller's context comes back unharmed. Included by
// exactly one harness per program.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <cstdlib>

#include "platform/gdiplus/metafile_player.h"

// Fonts are loaded into fontconfig's and pango's caches for the life of
// the process; the leak check would take each new font for a leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n";
}

inline int PlayMetafileInput(const uint8_t* Data, size_t Size) {
  gdiplus::MetafileHeader header;
  gdiplus::ReadMetafileHeader(Data, Size, header);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(surface);
  for (bool antiAlias : {true, false}) {
    gdiplus::PlayMetafile(Data, Size, cr, 2, 3, 60, 58, antiAlias);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) std::abort();
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return 0;
}
