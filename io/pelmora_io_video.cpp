// Video frames through the I/O component: AVI files (type 15) and media
// files (22 WMV, 23 MPEG, MP4 and MKV) over platform/video. One frame is
// decoded into the bitmap at a time.
#include <algorithm>
#include <cstring>
#include <string>

#include "bitmap/bitmap.h"
#include "foundation/progress.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "io/video_params.h"
#include "foundation/files.h"
#include "platform/video/video.h"

namespace bl {

namespace {

bool IsAVIType(TIOFileType FileType) { return FileType == iftAVI; }

// The reader, or null with the library's reason recorded on IO.
std::unique_ptr<video::TVideoReader> OpenVideo(TPelmoraIO& IO, const std::string& FileName) {
  std::string error;
  auto reader = video::TVideoReader::OpenFile(FileName, error);
  if (reader == nullptr) IO.Fail(blfkCodecFailed, error);
  return reader;
}

}  // namespace

// Opens the file in a temporary component of its own, so no caller's bitmap or parameters are
// touched. A file that cannot be opened counts as 0 frames.
int32_t ReadMediaFileFrameCount(const std::string& FileName) {
  TPelmoraIO io;
  io.OpenMediaFile(FileName);
  const int32_t count = io.Aborting() ? 0 : io.Params().MEDIAFILE_FrameCount();
  io.CloseMediaFile();
  return count;
}

// Drops the previous reader first, so after a failed open no reader is held and a later
// LoadFromAVI is refused. The outcome is left in Aborting, which LoadVideoFile reads.
void TPelmoraIO::OpenAVIFile(const std::string& FileName) {
  CloseAVIFile();
  fAVIFile = OpenVideo(*this, FileName);
  SetAborting(fAVIFile == nullptr);
  if (fAVIFile == nullptr) return;
  fAVIFileName = FileName;
  SetVideoFields(Params(), *fAVIFile, 15);
}

void TPelmoraIO::CloseAVIFile() {
  fAVIFile.reset();
  fAVIFileName.clear();
}

bool TPelmoraIO::LoadFromAVI(int32_t FrameIndex) {
  // A null reader is passed on as it is; LoadVideoFrame refuses it.
  const bool ok = LoadVideoFrame(fAVIFile.get(), FrameIndex, 15);
  if (ok) Params().SetFilename(fAVIFileName);
  return ok;
}

void TPelmoraIO::OpenMediaFile(const std::string& FileName) {
  CloseMediaFile();
  fMediaFile = OpenVideo(*this, FileName);
  SetAborting(fMediaFile == nullptr);
  if (fMediaFile == nullptr) return;
  fMediaFileName = FileName;
  // 23 is only the type at opening; LoadFromMediaFile picks the type again from the extension for
  // each frame.
  SetVideoFields(Params(), *fMediaFile, 23);
}

void TPelmoraIO::CloseMediaFile() {
  fMediaFile.reset();
  fMediaFileName.clear();
}

bool TPelmoraIO::LoadFromMediaFile(int32_t FrameIndex) {
  // Any other name is played as the generic media type.
  const TIOFileType named = MediaTypeOfExtension(vcl::ExtractFileExt(fMediaFileName), false);
  const TIOFileType type = named == iftWMV ? iftWMV : iftMPEG;
  const bool ok = LoadVideoFrame(fMediaFile.get(), FrameIndex, type);
  if (ok) Params().SetFilename(fMediaFileName);
  return ok;
}

// Shared by the AVI and media loads: decodes one frame, then resets the parameters, reshapes the
// bitmap to 24-bit and copies the rows. The reader stays owned by the caller's field, so further
// frames can be read from it.
bool TPelmoraIO::LoadVideoFrame(video::TVideoReader* Reader, int32_t FrameIndex, TIOFileType FileType) {
  if (Reader == nullptr) return LoadRefused();
  SetAborting(false);
  if (!ValidateBitmap(false, {}, false)) return LoadRefused();
  StartWork(blftBeforeLoad);
  pelmora_io_internal::TFinishWorkGuard finish(*this, blftAfterLoad);
  // Decoded first: a frame that fails leaves the bitmap as it was.
  video::TVideoFrame frame;
  std::string error;
  if (!Reader->ReadFrame(FrameIndex, frame, error)) {
    Fail(blfkCodecFailed, "frame " + std::to_string(FrameIndex) + ": " + error);
    return false;
  }
  // Reset only once the frame is decoded, so a failed read keeps the old parameters too.
  Params().ResetInfo({});
  fBLBitmap->RemoveAlphaChannel(false, 0xFFFFFF);
  if (!fBLBitmap->Allocate(frame.Width, frame.Height, bl24RGB, 0, 255) || fBLBitmap->Width() != frame.Width ||
      fBLBitmap->Height() != frame.Height) {
    SetAborting(true);
    return false;
  }
  // The frame's rows lie packed at three bytes a pixel: with a width of 5, a row is 15 bytes and
  // row 2 starts at byte 30. The bitmap's rows are therefore addressed one by one through
  // GetScanline.
  const size_t row = static_cast<size_t>(frame.Width) * 3;
  for (int32_t y = 0; y < frame.Height; ++y)
    std::memcpy(fBLBitmap->GetScanline(y), frame.Bgr.data() + row * static_cast<size_t>(y), row);
  TIOParams& p = Params();
  p.SetWidth(frame.Width);
  p.SetHeight(frame.Height);
  p.SetOriginalWidth(frame.Width);
  p.SetOriginalHeight(frame.Height);
  p.SetBitsPerSample(8);
  p.SetSamplesPerPixel(3);
  SetVideoFields(p, *Reader, FileType);
  p.SetFileType(FileType);
  Update();
  ClearModified(false);
  // An abort raised since the flag was cleared makes the load fail even though the pixels were
  // copied.
  return !Aborting();
}

bool TPelmoraIO::LoadVideoFile(const std::string& FileName, TIOFileType FileType) {
  const bool avi = IsAVIType(FileType);
  if (avi)
    OpenAVIFile(FileName);
  else
    OpenMediaFile(FileName);
  if (Aborting()) {
    FinishWork(blftAborted);
    return false;
  }
  // Taken before the load, because LoadVideoFrame calls ResetInfo on the parameters.
  const int32_t index = Params().ImageIndex();
  const bool ok = avi ? LoadFromAVI(index) : LoadFromMediaFile(index);
  if (avi)
    CloseAVIFile();
  else
    CloseMediaFile();
  if (ok) {
    Params().SetFilename(FileName);
    // The caller's type replaces the one LoadFromMediaFile derived, which is either iftWMV or
    // iftMPEG.
    Params().SetFileType(FileType);
  }
  // The frame's own outcome, not merely that the file opened.
  return ok;
}

}  // namespace bl
