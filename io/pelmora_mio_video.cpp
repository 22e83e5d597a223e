// Every frame of a video file into the container: AVI files and the media
// files (WMV, MPEG, MP4, MKV), decoded in order over platform/video, one
// frame in memory at a time; the container keeps or swaps them as it does
// every image.
#include <cstring>
#include <string>

#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "foundation/files.h"
#include "foundation/progress.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_mio.h"
#include "io/video_params.h"
#include "platform/video/video.h"

namespace bl {

bool TPelmoraMIO::LoadFromFileAVI(const std::string& FileName) { return LoadVideoFrames(FileName, iftAVI); }

bool TPelmoraMIO::LoadVideoFrames(const std::string& FileName, TIOFileType FileType) {
  fLastFilename = FileName;
  TBLCustomMultiBitmap* c = BLMBitmap();
  if (c == nullptr) return NotAvailable();
  std::string error;
  std::unique_ptr<video::TVideoReader> reader = video::TVideoReader::OpenFile(FileName, error);
  if (reader == nullptr) {
    c->SetFilename(FileName);
    FailFlag(fAborting, blfkCodecFailed, error);
    return NotAvailable();
  }
  fAborting = false;
  BeginLoadBudget();
  LockViewPaint();
  SetProgressTask(1);
  TProgressRec P;
  InitProgressRec(this, &fAborting, P, fOnProgress);
  const int32_t n = reader->FrameCount();
  const double delay = reader->FrameDelay();
  int32_t idx = InsertPosition();
  video::TVideoFrame frame;
  TBLBitmap B;
  // Every frame has the stream's size: the budget is asked before a frame
  // is decoded, so a frame it cannot hold never exists.
  const int64_t frameBytes = ((int64_t{reader->Width()} * 3 + 3) & ~int64_t{3}) * reader->Height();
  for (int32_t i = 0; i < n && !fAborting; ++i, ++idx) {
    if (!LoadBudgetAllows(frameBytes)) break;
    if (!reader->ReadFrame(i, frame, error)) {
      FailFlag(fAborting, blfkCodecFailed, "frame " + std::to_string(i) + ": " + error);
      break;
    }
    if (!B.Allocate(frame.Width, frame.Height, bl24RGB, 0, 255) || B.Width() != frame.Width ||
        B.Height() != frame.Height) {
      fAborting = true;
      break;
    }
    if (!WithinLoadBudget(B)) {
      fAborting = true;
      break;
    }
    const size_t row = static_cast<size_t>(frame.Width) * 3;
    for (int32_t y = 0; y < frame.Height; ++y)
      std::memcpy(B.GetScanline(y), frame.Bgr.data() + row * static_cast<size_t>(y), row);
    InsertFrame(idx);
    if (TIOParams* p = Params(idx)) {
      p->SetWidth(frame.Width);
      p->SetHeight(frame.Height);
      p->SetOriginalWidth(frame.Width);
      p->SetOriginalHeight(frame.Height);
      p->SetBitsPerSample(8);
      p->SetSamplesPerPixel(3);
      SetVideoFields(*p, *reader, FileType);
      p->SetImageIndex(idx);
      p->SetFileType(FileType);
      p->SetFilename(FileName);
    }
    SetFrame(idx, &B);
    if (TBLImageInfo* info = c->ImageInfo(idx)) info->DTime = delay;
    FrameLoaded(idx);
    DoProgress(P, static_cast<int32_t>(i * (100.0 / n)));
  }
  UnlockViewPaint();
  Update();
  c->SetModified(false);
  c->SetFilename(FileName);
  FinishWork();
  return !fAborting;
}

}  // namespace bl
