// Camera raw files through the plug-in's older converter, which takes
// command-line style argument words instead of options.
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/rotate_flip.h"
#include "formats/raster/camera_raw.h"
#include "formats/raster/camera_raw_internal.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "foundation/text_helpers.h"
#include "params/buffered_streams.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace camera_raw {

// Builds the words in a fixed order: program placeholder, options, the caller's extra words, input
// placeholder last. An option is added only where its setting differs from the value tested here,
// so untouched settings are left to the converter.
std::vector<std::string> LegacyArguments(const TIOParams& P, bool ParamsOnly) {
  // "par.000" and "par.111" stand for the program's name and its input.
  std::vector<std::string> a{"par.000"};
  // A parameter read returns early, so neither the develop options nor the extra words reach the
  // converter.
  if (ParamsOnly) {
    a.push_back("-i");
    a.push_back("par.111");
    return a;
  }
  auto real = [](double v) { return FloatToAnsiStrPoint(v); };
  if (P.NativePixelFormat()) a.push_back("-6");
  if (P.RAW_HalfSize()) a.push_back("-h");
  if (P.RAW_QuickInterpolate()) a.insert(a.end(), {"-q", "0"});
  if (P.RAW_UseAutoWB()) a.push_back("-a");
  if (P.RAW_UseCameraWB()) a.push_back("-w");
  if (P.RAW_Bright() != 1) a.insert(a.end(), {"-b", real(P.RAW_Bright())});
  if (P.RAW_Gamma() != 2.222) a.insert(a.end(), {"-g", real(P.RAW_Gamma()), "4.5"});
  // The two scales travel as a pair: red 1.2 with blue 1 still sends both numbers after -C.
  if (P.RAW_RedScale() != 1 || P.RAW_BlueScale() != 1)
    a.insert(a.end(), {"-C", real(P.RAW_RedScale()), real(P.RAW_BlueScale())});
  if (P.RAW_FourColorRGB()) a.push_back("-f");
  if (P.RAW_OutputColorSpace() != blrcsSRGB)
    a.insert(a.end(), {"-o", std::to_string(static_cast<int>(P.RAW_OutputColorSpace()))});
  // One non-zero multiplier is enough to send all four, zeros included, because -r is followed by
  // four values. With 2, 1, 1.5, 0 five words are added.
  bool multipliers = false;
  for (int32_t i = 0; i < 4; ++i) multipliers = multipliers || P.RAW_UserWhiteBalance(i) != 0;
  if (multipliers) {
    a.push_back("-r");
    for (int32_t i = 0; i < 4; ++i) a.push_back(real(P.RAW_UserWhiteBalance(i)));
  }
  if (!P.EnableAdjustOrientation()) a.insert(a.end(), {"-t", "0"});
  const std::string& extra = P.RAW_ExtraParams();
  size_t i = 0;
  // Splits at spaces; the end > i test drops the empty words that leading or doubled spaces would
  // give. For "-s  2", i goes 0, 3, 4, 6 and the words are "-s" and "2". There is no quoting, so
  // an argument cannot contain a space.
  while (i < extra.size()) {
    size_t end = extra.find(' ', i);
    if (end == std::string::npos) end = extra.size();
    if (end > i) a.push_back(extra.substr(i, end - i));
    i = end + 1;
  }
  a.push_back("par.111");
  return a;
}

}  // namespace camera_raw

namespace {

using namespace camera_raw;

int32_t BufferSize() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  int32_t size = settings != nullptr ? settings->BufferedReadStreamSize() : 0;
  // Missing settings and a zero or negative size both fall back to 1024.
  return size > 0 ? size : 1024;
}

// The converter's image into Bitmap; False when its size or rows do not
// hold.
bool CopyLegacyImage(const codecplugin::TLegacyRawResult& R, int32_t Width, int32_t Height, bool Deep,
                     TBLBitmap& Bitmap) {
  // The size is checked before allocation because it comes from the converter's output. A failure
  // in a later row returns False with Bitmap already reallocated and partly filled.
  if (!SaneSize(Width, Height)) return false;
  if (!Bitmap.Allocate(Width, Height, Deep ? bl48RGB : bl24RGB, blNoFill, 255)) return false;
  for (int32_t y = 0; y < Height; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (!R.CopyRow(y, row)) return false;
    // Only 8-bit rows have red and blue exchanged, in place; 16-bit rows stay as copied.
    if (!Deep) SwapRedBlue(row, Width);
  }
  return true;
}

}  // namespace

void ReadRAWViaLegacy(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                      bool ParamsOnly) {
  if (IOParams.RAW_GetExifThumbnail()) {
    if (IOParams.EXIF_Bitmap() != nullptr) IOParams.EXIF_Bitmap()->FreeImage(true);
    // Cleared before ReadRAWStream is called below, so that a nested call arriving here again does
    // not re-enter this branch.
    IOParams.SetRAW_GetExifThumbnail(false);
    // A copy, not a reference, since the parameter itself is replaced by "-e" further down.
    const std::string extra = IOParams.RAW_ExtraParams();
    auto restore = [&] {
      IOParams.SetRAW_GetExifThumbnail(true);
      IOParams.SetRAW_ExtraParams(extra);
    };
    try {
      ReadRAWStream(Stream, Bitmap, IOParams, true, Progress);
      TBLBitmap* thumb = IOParams.EXIF_Bitmap();
      if (thumb != nullptr && !thumb->IsEmpty()) {
        restore();
        if (Bitmap != nullptr) Bitmap->Assign(thumb);
        return;
      }
      // No EXIF thumbnail: the converter's embedded preview instead.
      IOParams.SetRAW_ExtraParams("-e");
      // Cleared so that the flag tested after restore() tells only about the preview attempt.
      if (Progress.Aborting != nullptr) *Progress.Aborting = false;
      ReadRAWStream(Stream, Bitmap, IOParams, false, Progress);
    } catch (...) {
      restore();
      throw;
    }
    restore();
    // A clear or absent flag ends the call here; a set flag leads on to full development, with the
    // caller's own extra words back in place.
    if (Progress.Aborting == nullptr || !*Progress.Aborting) return;
    // No preview either: the image itself, from the start.
    *Progress.Aborting = false;
    Stream.SetPosition(0);
  }

  RequireProcessor();
  TStreamPositionGuard keep(Stream);
  Stream.SetPosition(0);
  TBLBufferedReadStream buffered(Stream, BufferSize());
  ReadRawMetadata(buffered, IOParams);

  std::string error;
  buffered.SetPosition(0);
  std::unique_ptr<codecplugin::TLegacyRawResult> r =
      RunConverter(buffered, LegacyArguments(IOParams, ParamsOnly),
                   [&Progress](int32_t Percent) { return LegacyProgress(Progress, Percent); }, error);
  if (!r) {
    Fail(Progress, blfkCodecFailed, error.empty() ? std::string("the legacy RAW converter failed") : error);
    return;
  }
  const int32_t width = r->IntOutput(0), height = r->IntOutput(1);
  const bool deep = r->IntOutput(4) == 1;
  // Sizes and camera text are stored before the ParamsOnly return, so both kinds of read fill
  // them. They stay set even if copying the image then fails.
  IOParams.SetWidth(width);
  IOParams.SetHeight(height);
  IOParams.SetOriginalWidth(r->IntOutput(2));
  IOParams.SetOriginalHeight(r->IntOutput(3));
  IOParams.SetImageCount(1);
  IOParams.SetBitsPerSample(deep ? 16 : 8);
  IOParams.SetSamplesPerPixel(3);
  IOParams.SetRAW_Camera(r->TextOutput(2) + " " + r->TextOutput(3) + " " + r->TextOutput(4));
  IOParams.FreeColorMap();

  if (ParamsOnly) return;
  if (!r->HasImage() || Bitmap == nullptr || !CopyLegacyImage(*r, width, height, deep, *Bitmap)) {
    Fail(Progress, blfkCodecFailed, "the legacy RAW converter gave no image");
    return;
  }
  // Matching runs only on 8-bit images and needs a non-empty thumbnail in EXIF_Bitmap.
  if (!deep && IOParams.RAW_AutoAdjustColors() && IOParams.EXIF_Bitmap() != nullptr &&
      !IOParams.EXIF_Bitmap()->IsEmpty())
    MatchColorsToThumbnail(*IOParams.EXIF_Bitmap(), *Bitmap);
}

// Probes with the same words as a parameter read and a progress callback that never stops it. A
// null result or a zero width or height means no; the error text is dropped.
bool IsRAWViaLegacy(vcl::TStream& Stream) {
  TStreamPositionGuard keep(Stream);
  Stream.SetPosition(0);
  TBLBufferedReadStream buffered(Stream, BufferSize());
  std::string error;
  std::unique_ptr<codecplugin::TLegacyRawResult> r =
      RunConverter(buffered, {"par.000", "-i", "par.111"}, [](int32_t) { return true; }, error);
  return r && r->IntOutput(0) != 0 && r->IntOutput(1) != 0;
}

}  // namespace bl
