/*
 * Recognises DICOM streams, loads one frame and counts frames; counting runs the same loader in
 * parameters-only mode without a bitmap, so both follow one path through the read context.
 */
#include "formats/raster/dicom.h"

#include <exception>
#include <memory>

#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace bl {

bool IsDICOMStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t h[132];
  // Fewer than 132 bytes means no; so does a data set without the preamble, though ReadHeader
  // accepts one.
  if (!ReadExact(Stream, h, 132)) return false;
  return h[128] == 'D' && h[129] == 'I' && h[130] == 'C' && h[131] == 'M';
}

void ReadDICOMStream(vcl::TStream& Stream, TIOParams& IOParams, TBLBitmap* Bitmap, bool ParamsOnly,
                     TProgressRec& Progress) {
  try {
    // The copied record keeps the caller's Aborting pointer, so failures inside reach the caller.
    TDicomReadContext context(Stream, Progress);
    context.IOParams = &IOParams;
    context.Bitmap = Bitmap;
    context.ReadHeader();
    context.ReadTags(IOParams);
    // A broken data set without pixel data has already failed.
    if (context.Aborted()) return;
    // GetImage clamps ImageIndex: index 9 of 4 frames loads frame 3.
    context.GetImage(Bitmap, IOParams, ParamsOnly, nullptr);
  } catch (const std::exception& e) {
    FailByException(Progress, e);
  }
}

int32_t ReadDICOMImageCount(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  try {
    TIOParams params;
    ReadDICOMStream(Stream, params, nullptr, true, progress);
    // ReadDICOMStream catches standard exceptions itself, so the flag must be checked here.
    // Without pixel data the count is also 0.
    return aborting ? 0 : params.ImageCount();
  } catch (const std::exception&) {
    return 0;
  }
}

int32_t ReadDICOMFileImageCount(const std::string& FileName) {
  try {
    vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    return ReadDICOMImageCount(file);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace bl
