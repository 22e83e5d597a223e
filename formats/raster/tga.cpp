#include "formats/raster/tga.h"

#include "foundation/probe_io.h"

namespace bl {

bool IsTGAStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t h[18];
  if (!ReadExact(Stream, h, 18)) return false;
  const uint8_t colorMapType = h[1], imageType = h[2], depth = h[16];
  const bool typeOk = (imageType >= 1 && imageType <= 3) || (imageType >= 9 && imageType <= 11);
  const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  return typeOk && depthOk && colorMapType < 2 && GetLE16(h + 12) != 0 && GetLE16(h + 14) != 0;
}

// The Targa codec is not part of this build.

void ReadTGAStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TBLMask*& AlphaMask, bool, TProgressRec& Progress) {
  AlphaMask = nullptr;
  ReportNotAvailable(Progress);
}

void WriteTGAStream(vcl::TStream&, TBLBitmap*, TIOParams&, TBLMask*, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
