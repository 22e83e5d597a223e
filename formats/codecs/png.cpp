#include "formats/codecs/png.h"

#include "foundation/settings.h"
#include "formats/codecs/wic.h"
#include "foundation/probe_io.h"

namespace bl {

namespace {

bool HasPNGSignature(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t sig[8];
  // Eight bytes are read; the codec compares the first four.
  if (Stream.Read(sig, 8) < 4) return false;
  return sig[0] == 0x89 && sig[1] == 'P' && sig[2] == 'N' && sig[3] == 'G';
}

}  // namespace

bool IsPNGStream(vcl::TStream& Stream) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return false;
  switch (settings->ActivePNGEngine(false)) {
    case blenNative: return HasPNGSignature(Stream);
    // The plug-in's codec matches nothing while the plug-in is not loaded.
    case blenDLL: return settings->PlugInAvailable({blpiBLLib}, false) && HasPNGSignature(Stream);
    case blenWIC: return IsWICFormatStream(Stream, 8);
    default: return false;
  }
}

// The PNG codec is not part of this build.

void ReadPNGStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

void WritePNGStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

}  // namespace bl
