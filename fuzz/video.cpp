// Video clips (AVI, MPEG, MP4, MKV, WMV) through the video layer reading
// from memory: the frame count, then frames picked by the input's last
// byte, the last frame and the first, each checked for its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/video/video.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string error;
  auto reader = video::TVideoReader::OpenBuffer(Data, Size, error);
  if (reader == nullptr) return 0;
  const int32_t count = reader->FrameCount();
  if (count < 1 || reader->Width() < 1 || reader->Height() < 1) std::abort();
  const int32_t picks[] = {Size > 0 ? Data[Size - 1] % count : 0, count - 1, 0, count};
  video::TVideoFrame frame;
  for (const int32_t i : picks) {
    if (!reader->ReadFrame(i, frame, error)) continue;
    if (i >= count) std::abort();
    if (frame.Bgr.size() != static_cast<size_t>(frame.Width) * 3 * static_cast<size_t>(frame.Height)) std::abort();
  }
  return 0;
}
