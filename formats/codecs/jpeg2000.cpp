/*
 * Recognises JPEG 2000 data by its first bytes and routes reads and writes to one engine's codec.
 * ReadJ2000Stream and WriteJ2000Stream take the active engine from the settings and pass it to the
 * WithEngine pair, which switch to the plug-in or the registered native access. An engine with no
 * codec here is reported through Progress, while an incomplete native access throws.
 */
#include "formats/codecs/jpeg2000.h"

#include "formats/codecs/jpeg2000_native.h"
#include "formats/codecs/jpeg2000_plugin.h"
#include "foundation/failure.h"
#include "foundation/imaging_engines.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"

namespace bl {

bool IsJP2Stream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t b[12];
  if (!ReadExact(Stream, b, 12)) return false;
  // The words are read big-endian, so the length bytes 00 00 00 0C give 12.
  return GetBE32(b) == 12 && GetBE32(b + 4) == 0x6A502020 && GetBE32(b + 8) == 0x0D0A870A;
}

// Only the four bytes at the position count, so a code stream wrapped in a JP2 file does not
// match.
bool IsJ2KStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t b[4];
  if (!ReadExact(Stream, b, 4)) return false;
  return GetBE16(b) == 0xFF4F && GetBE16(b + 2) == 0xFF51;
}

namespace {

TBLImagingEngine ActiveEngine() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  // Without a settings object the engine is blenNone, which ends in the default branches below.
  return settings != nullptr ? settings->ActiveJPEG2000Engine(false) : blenNone;
}

const TBLNativeJ2KAccess& RegisteredNative() {
  const TBLNativeJ2KAccess* access = NativeJ2KAccess();
  // Both pointers are checked whichever one is wanted, so neither direction can call through null.
  if (access == nullptr || access->ReadStream == nullptr || access->WriteStream == nullptr)
    throw EBLException("Unexpected state");
  return *access;
}

}  // namespace

void ReadJ2000StreamWithEngine(TBLImagingEngine Engine, vcl::TStream& Stream, TBLBitmap* Bitmap,
                               TIOParams& IOParams, bool ParamsOnly, TProgressRec& Progress) {
  switch (Engine) {
    case blenDLL:
      BLLibAvailable(false, true);
      ReadJ2000StreamViaPlugIn(Stream, Bitmap, IOParams, Progress, ParamsOnly);
      return;
    case blenNative: RegisteredNative().ReadStream(Stream, Bitmap, IOParams, Progress, ParamsOnly); return;
    default:
      // No engine, or one this format has none of: a failure, never a
      // silent success.
      Fail(Progress, blfkNotSupported, "no JPEG 2000 codec is available");
      return;
  }
}

void WriteJ2000StreamWithEngine(TBLImagingEngine Engine, vcl::TStream& Stream, TBLBitmap* Bitmap,
                                TIOParams& IOParams, int32_t Format, TProgressRec& Progress) {
  switch (Engine) {
    case blenDLL:
      BLLibAvailable(false, true);
      WriteJ2000StreamViaPlugIn(Stream, Bitmap, IOParams, Progress, Format);
      return;
    case blenNative: RegisteredNative().WriteStream(Stream, Bitmap, IOParams, Progress, Format); return;
    // Nothing is thrown here, so the caller learns of it only from the aborting flag.
    default: SetAborting(Progress); return;
  }
}

void ReadJ2000Stream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                     TProgressRec& Progress) {
  ReadJ2000StreamWithEngine(ActiveEngine(), Stream, Bitmap, IOParams, ParamsOnly, Progress);
}

void WriteJ2000Stream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, int32_t Format,
                      TProgressRec& Progress) {
  WriteJ2000StreamWithEngine(ActiveEngine(), Stream, Bitmap, IOParams, Format, Progress);
}

}  // namespace bl
