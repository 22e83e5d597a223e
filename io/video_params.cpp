#include "io/video_params.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/failure.h"
#include "foundation/progress.h"
#include "io/params_reader.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "platform/video/video.h"

namespace bl {

void SetVideoFields(TIOParams& Params, const video::TVideoReader& Reader, TIOFileType FileType) {
  if (FileType == iftAVI) {
    Params.SetAVI_FrameCount(Reader.FrameCount());
    Params.SetAVI_FrameDelayTime(Reader.FrameDelay());
  } else {
    Params.SetMEDIAFILE_FrameCount(Reader.FrameCount());
    Params.SetMEDIAFILE_FrameDelayTime(Reader.FrameDelay());
  }
}

namespace {

// The demuxer seeks over the whole clip (the frame count comes from its
// packets), so a stream is taken whole; a file is opened by its name and
// never read into memory. A stream of more than this is not taken.
constexpr int64_t kMaxStreamBytes = int64_t{1} << 30;

std::vector<uint8_t> RestOfStream(vcl::TStream& Stream) {
  std::vector<uint8_t> data;
  constexpr size_t kChunk = 1 << 20;
  for (;;) {
    const size_t had = data.size();
    data.resize(had + kChunk);
    const int64_t got = Stream.Read(data.data() + had, static_cast<int64_t>(kChunk));
    data.resize(had + static_cast<size_t>(got > 0 ? got : 0));
    if (got <= 0) break;
  }
  return data;
}

}  // namespace

void ParamsVideo(const TBLParamsReadArgs& Args) {
  std::string error;
  std::vector<uint8_t> data;
  std::unique_ptr<video::TVideoReader> reader;
  if (!Args.FileName.empty()) {
    reader = video::TVideoReader::OpenFile(Args.FileName, error);
  } else {
    const int64_t left = Args.Stream.Size() - Args.Stream.Position();
    if (left > kMaxStreamBytes) {
      Fail(Args.Progress, blfkTooLarge,
           "a video stream of " + std::to_string(left) + " bytes (a file is read by its name instead)");
      return;
    }
    data = RestOfStream(Args.Stream);
    if (data.empty()) {
      FailCutShort(Args.Progress, "video's header");
      return;
    }
    reader = video::TVideoReader::OpenBuffer(data.data(), data.size(), error);
  }
  if (reader == nullptr) {
    Fail(Args.Progress, blfkCodecFailed, error);
    return;
  }
  // The frame load fails on such a clip: its parameters are no better.
  if (reader->Width() < 1 || reader->Height() < 1 || reader->FrameCount() < 1) {
    Fail(Args.Progress, blfkDamaged, "the video holds no frames");
    return;
  }
  TIOParams& p = Args.Params;
  p.SetWidth(reader->Width());
  p.SetHeight(reader->Height());
  p.SetOriginalWidth(reader->Width());
  p.SetOriginalHeight(reader->Height());
  // What the frame loads give: 24-bit pictures.
  p.SetBitsPerSample(8);
  p.SetSamplesPerPixel(3);
  SetVideoFields(p, *reader, p.FileType());
}

}  // namespace bl
