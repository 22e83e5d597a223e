#include "formats/raster/camera_raw.h"

#include "foundation/defs.h"
#include "foundation/settings.h"
#include "formats/codecs/wic.h"
#include "foundation/probe_io.h"

namespace bl {

bool IsRAWStream(vcl::TStream& Stream) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return false;
  switch (settings->ActiveCameraRawEngine(false)) {
    case blenDLL:
      // The codec plug-in's identification; the plug-in has nothing
      // behind it on this system, so nothing is recognised.
      return false;
    case blenWIC: return IsWICFormatStream(Stream, 20);
    case blenNative: throw EBLException(ErrorCodeToMessage(11, 11005));
    default: return false;  // no legacy engine here
  }
}

// Camera raw decoding is not part of this build.

void ReadRAWStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
