/*
 * Tells a Photoshop document by its fixed 26-byte header, and maps layer blend keys to render
 * operations and back through one constant table, so both directions agree.
 */
#include "formats/raster/psd.h"

#include <cstring>

#include "formats/raster/psd_internal.h"
#include "foundation/probe_io.h"

namespace bl {

bool IsPSDStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t h[26];
  if (!ReadExact(Stream, h, 26)) return false;
  const uint16_t version = GetBE16(h + 4), channels = GetBE16(h + 12), depth = GetBE16(h + 22),
                 mode = GetBE16(h + 24);
  // Passing does not promise a picture: depth 12 is accepted here though LayoutOf has no format
  // for it, and the row and column counts at bytes 14 to 21 are left to ReadHeader.
  return h[0] == '8' && h[1] == 'B' && h[2] == 'P' && h[3] == 'S' && (version == 1 || version == 2) &&
         channels >= 1 && channels <= 24 && ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
}

namespace {

struct TBlendKey {
  // Four characters, blank-padded as in "mul ", plus the terminating zero.
  char Key[5];
  TBLRenderOperation Operation;
};

constexpr TBlendKey BlendKeys[] = {
    {"norm", bllNormal},     {"diff", bllSub},         {"fdiv", bllDiv},      {"mul ", bllMul},
    {"lite", bllMAX},        {"dark", bllMIN},         {"scrn", bllScreen},   {"smud", bllExclusion},
    {"over", bllOverlay},    {"hLit", bllHardLight},   {"sLit", bllXFader},   {"div ", bllColorEdge},
    {"idiv", bllColorBurn},  {"vLit", bllGlow},        {"pLit", bllEat},      {"lLit", bllStamp},
    {"hue ", bllHue},        {"sat ", bllSaturation},  {"colr", bllColor},    {"lum ", bllLuminosity},
};

}  // namespace

TBLRenderOperation PSDBlendKeyToOperation(const uint8_t Key[4]) {
  // Compares exactly four bytes, since a key read from a layer record has no terminator.
  for (const TBlendKey& k : BlendKeys)
    if (std::memcmp(k.Key, Key, 4) == 0) return k.Operation;
  return bllNormal;
}

// The result points into constant storage, so it stays valid and must not be freed.
const char* PSDOperationToBlendKey(TBLRenderOperation Operation) {
  for (const TBlendKey& k : BlendKeys)
    if (k.Operation == Operation) return k.Key;
  return "norm";
}

}  // namespace bl
