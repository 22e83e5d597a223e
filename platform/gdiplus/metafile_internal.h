// What the header reader and the two players share: the layout of a WMF
// or EMF as its header records give it, and the players themselves.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>

#include "platform/gdiplus/metafile_player.h"

namespace gdiplus::metafile {

struct TWmfLayout {
  bool Placeable = false;
  int16_t BoxLeft = 0, BoxTop = 0, BoxRight = 0, BoxBottom = 0;
  uint16_t Inch = 0;
  size_t HeaderOffset = 0;   // of the METAHEADER
  size_t RecordsOffset = 0;  // of the first record
  uint16_t Version = 0;
  uint32_t SizeWords = 0;
  uint16_t Objects = 0;
  bool HasWindowOrg = false, HasWindowExt = false;
  int16_t WindowOrgX = 0, WindowOrgY = 0, WindowExtX = 0, WindowExtY = 0;
};

struct TEmfLayout {
  uint32_t HeaderSize = 0;
  int32_t Bounds[4] = {};  // inclusive device pixels
  int32_t Frame[4] = {};   // inclusive 0.01 mm
  uint32_t Version = 0;
  uint32_t Bytes = 0;
  uint16_t Handles = 0;
  double DevicePixelsPerMmX = 96 / 25.4, DevicePixelsPerMmY = 96 / 25.4;
  bool EmfPlus = false, EmfPlusDual = false;
  uint32_t EmfPlusVersion = 0, EmfPlusFlags = 0, LogicalDpiX = 0, LogicalDpiY = 0;
};

bool FindWmfLayout(const uint8_t* Data, size_t Size, TWmfLayout& Layout);
bool FindEmfLayout(const uint8_t* Data, size_t Size, TEmfLayout& Layout);
void EmfPictureRect(const TEmfLayout& Layout, double& X, double& Y, double& W, double& H);

// Limits that keep a crafted file from running long or deep.
inline constexpr uint64_t kRecordBudget = 2'000'000;
// Points, characters and bitmap rows drawn, summed over the whole file.
inline constexpr uint64_t kWorkBudget = 32'000'000;
// Target pixels the drawings may cover, summed: a few hundred fills of the
// largest import, some seconds of work.
inline constexpr double kPixelBudget = 2e10;
// Target pixels beyond the target's edges from where a drawing counts as
// far outside it.
inline constexpr double kFarPixels = 65536;
// The largest glyphs drawn, in target pixels.
inline constexpr double kMaxGlyphPixels = 4096;
inline constexpr int kMaxSaveDepth = 1024;
inline constexpr uint32_t kMaxObjects = 65535;

// Play onto cr, whose user space is already the picture's own device
// space (WMF: the logical window is mapped by the caller's viewport; EMF:
// reference-device pixels). StoppedAt receives the offset of the record
// playback stopped at.
TPlayStatus PlayWmf(const uint8_t* Data, size_t Size, const TWmfLayout& Layout, cairo_t* cr, bool AntiAlias,
                    double ViewportW, double ViewportH, size_t& StoppedAt);
// Metafiles carried inside comment records (for printers and other
// programs) are not played: no nesting to bound.
TPlayStatus PlayEmf(const uint8_t* Data, size_t Size, const TEmfLayout& Layout, cairo_t* cr, bool AntiAlias,
                    size_t& StoppedAt);

}  // namespace gdiplus::metafile
