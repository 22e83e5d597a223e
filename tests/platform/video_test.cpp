// The video layer over FFmpeg: frame counts, delays and the pixels of every
// frame of each clip against the ffmpeg tool's own decode, in an order that
// makes the reader seek back and forth; the same from memory; damaged clips;
// the Motion JPEG writer read back by ffprobe.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/video/video.h"
#include "tests/support/scratch_folder.h"

namespace {

std::string Clip(const std::string& Name) { return std::string(BL_TEST_DATA_DIR) + "/video/" + Name; }

std::vector<uint8_t> ReadAll(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every frame as the ffmpeg tool decodes it: bgr24 rows, frame after frame.
std::string FfmpegFrames(const std::string& FileName) {
  return testsupport::RunTool("ffmpeg -v error -i '" + FileName + "' -f rawvideo -pix_fmt bgr24 -");
}

// Largest difference of one sample, and the mean difference.
void ExpectClose(const video::TVideoFrame& Frame, const std::string& Reference, size_t Offset,
                 const std::string& What, int Worst = 12, double Mean = 1.0) {
  ASSERT_LE(Offset + Frame.Bgr.size(), Reference.size()) << What;
  int worst = 0;
  int64_t sum = 0;
  for (size_t i = 0; i < Frame.Bgr.size(); ++i) {
    const int d = std::abs(int(Frame.Bgr[i]) - int(static_cast<uint8_t>(Reference[Offset + i])));
    worst = std::max(worst, d);
    sum += d;
  }
  EXPECT_LE(worst, Worst) << What;
  EXPECT_LE(double(sum) / double(Frame.Bgr.size()), Mean) << What;
}

struct ClipCase {
  const char* Name;
  double Delay;
};

class VideoClips : public testing::TestWithParam<ClipCase> {};

TEST_P(VideoClips, EveryFrameInAnyOrderMatchesTheToolsDecode) {
  const std::string file = Clip(GetParam().Name);
  std::string error;
  auto reader = video::TVideoReader::OpenFile(file, error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(reader->Width(), 64);
  EXPECT_EQ(reader->Height(), 48);
  EXPECT_EQ(reader->FrameCount(), 16);
  EXPECT_NEAR(reader->FrameDelay(), GetParam().Delay, 1e-6);

  const std::string reference = FfmpegFrames(file);
  const size_t frameBytes = 64 * 48 * 3;
  ASSERT_EQ(reference.size(), 16 * frameBytes);
  // Forward, back to a key frame, runs on, jumps back again: every frame once.
  const int order[] = {0, 1, 2, 9, 10, 5, 15, 3, 4, 14, 6, 7, 8, 11, 12, 13};
  video::TVideoFrame frame;
  for (const int i : order) {
    ASSERT_TRUE(reader->ReadFrame(i, frame, error)) << "frame " << i << ": " << error;
    ASSERT_EQ(frame.Width, 64);
    ASSERT_EQ(frame.Height, 48);
    ExpectClose(frame, reference, size_t(i) * frameBytes, std::string(GetParam().Name) + " frame " + std::to_string(i));
  }
  for (const int bad : {-1, 16}) EXPECT_FALSE(reader->ReadFrame(bad, frame, error)) << bad;
}

TEST_P(VideoClips, ReadsFromMemoryAsFromTheFile) {
  const std::string file = Clip(GetParam().Name);
  const std::vector<uint8_t> bytes = ReadAll(file);
  std::string error;
  auto fromFile = video::TVideoReader::OpenFile(file, error);
  auto fromMemory = video::TVideoReader::OpenBuffer(bytes.data(), bytes.size(), error);
  ASSERT_NE(fromFile, nullptr);
  ASSERT_NE(fromMemory, nullptr) << error;
  EXPECT_EQ(fromMemory->FrameCount(), fromFile->FrameCount());
  video::TVideoFrame a, b;
  for (const int i : {12, 3}) {
    ASSERT_TRUE(fromFile->ReadFrame(i, a, error));
    ASSERT_TRUE(fromMemory->ReadFrame(i, b, error)) << error;
    EXPECT_EQ(a.Bgr, b.Bgr) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, VideoClips,
                         testing::Values(ClipCase{"clip_mjpeg.avi", 125}, ClipCase{"clip_mpeg4.mp4", 125},
                                         ClipCase{"clip_mpeg4.mkv", 125}, ClipCase{"clip_wmv2.wmv", 125},
                                         ClipCase{"clip_mpeg1.mpg", 40}),
                         [](const testing::TestParamInfo<ClipCase>& info) {
                           std::string name = info.param.Name;
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

// The chunks of the AVI clip's frames: offset of the data and its length.
std::vector<std::pair<size_t, size_t>> FrameChunks(const std::vector<uint8_t>& Avi) {
  std::vector<std::pair<size_t, size_t>> out;
  const std::string text(Avi.begin(), Avi.end());
  size_t at = text.find("movi");
  const size_t index = text.find("idx1");
  while ((at = text.find("00dc", at + 1)) != std::string::npos && at < index) {
    const size_t size = Avi[at + 4] | Avi[at + 5] << 8 | Avi[at + 6] << 16 | size_t(Avi[at + 7]) << 24;
    out.emplace_back(at + 8, size);
  }
  return out;
}

TEST(VideoDamage, DamagedOrMissingFramesFailAndTheOthersStillDecode) {
  testsupport::ScratchFolder dir;
  const std::vector<uint8_t> avi = ReadAll(Clip("clip_mjpeg.avi"));
  const auto chunks = FrameChunks(avi);
  ASSERT_EQ(chunks.size(), 16u);

  // Frame 3's coded data garbled after its headers.
  std::vector<uint8_t> garbled = avi;
  for (size_t k = chunks[3].first + chunks[3].second / 2; k < chunks[3].first + chunks[3].second - 2; ++k)
    garbled[k] = static_cast<uint8_t>(garbled[k] * 7 + 13);
  dir.Write("garbled.avi", garbled);
  // The file cut in the middle of frame 10.
  dir.Write("cut.avi", std::vector<uint8_t>(avi.begin(), avi.begin() + long(chunks[10].first + chunks[10].second / 2)));

  std::string error;
  video::TVideoFrame frame;
  auto g = video::TVideoReader::OpenFile(dir / "garbled.avi", error);
  ASSERT_NE(g, nullptr) << error;
  EXPECT_FALSE(g->ReadFrame(3, frame, error));
  EXPECT_TRUE(g->ReadFrame(4, frame, error)) << error;
  EXPECT_TRUE(g->ReadFrame(2, frame, error)) << error;

  auto c = video::TVideoReader::OpenFile(dir / "cut.avi", error);
  ASSERT_NE(c, nullptr) << error;
  EXPECT_EQ(c->FrameCount(), 11);  // ten whole frames and the cut one
  EXPECT_FALSE(c->ReadFrame(10, frame, error));
  EXPECT_TRUE(c->ReadFrame(9, frame, error)) << error;

  // Files that never become a video: a cut header, an MP4 without its index
  // (it comes last), text.
  const std::vector<uint8_t> mp4 = ReadAll(Clip("clip_mpeg4.mp4"));
  const std::vector<std::vector<uint8_t>> nothing = {
      std::vector<uint8_t>(avi.begin(), avi.begin() + 100),
      std::vector<uint8_t>(mp4.begin(), mp4.begin() + long(mp4.size() / 2)),
      std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'},
  };
  for (size_t i = 0; i < nothing.size(); ++i) {
    EXPECT_EQ(video::TVideoReader::OpenBuffer(nothing[i].data(), nothing[i].size(), error), nullptr) << i;
    dir.Write("x" + std::to_string(i), nothing[i]);
    EXPECT_EQ(video::TVideoReader::OpenFile(dir / ("x" + std::to_string(i)), error), nullptr) << i;
  }
  EXPECT_EQ(video::TVideoReader::OpenFile(dir / "missing.avi", error), nullptr);
}

TEST(VideoWriter, MotionJpegInAviReadByTheToolAndByTheReader) {
  testsupport::ScratchFolder dir;
  const int w = 40, h = 30, frames = 5;
  std::string error;
  auto writer = video::TVideoWriter::Create(dir / "out.avi", w, h, 200, error);
  ASSERT_NE(writer, nullptr) << error;
  std::vector<std::vector<uint8_t>> written;
  for (int f = 0; f < frames; ++f) {
    // Smooth gradients that change per frame: JPEG keeps them well.
    std::vector<uint8_t> rows(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &rows[(size_t(y) * w + x) * 3];
        p[0] = uint8_t(x * 6);
        p[1] = uint8_t(y * 8);
        p[2] = uint8_t(40 * f + 20);
      }
    ASSERT_TRUE(writer->WriteFrame(rows.data(), w * 3, error)) << error;
    written.push_back(rows);
  }
  ASSERT_TRUE(writer->Finish(error)) << error;
  writer.reset();

  const std::string probe = testsupport::RunTool(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames,avg_frame_rate -of csv=p=0 '" + dir / "out.avi" + "'");
  EXPECT_EQ(probe, "mjpeg,40,30,5/1,5\n");

  auto reader = video::TVideoReader::OpenFile(dir / "out.avi", error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(reader->FrameCount(), frames);
  EXPECT_NEAR(reader->FrameDelay(), 200, 1e-6);
  video::TVideoFrame frame;
  for (int f = frames - 1; f >= 0; --f) {
    ASSERT_TRUE(reader->ReadFrame(f, frame, error)) << error;
    ExpectClose(frame, std::string(written[size_t(f)].begin(), written[size_t(f)].end()), 0,
                "written frame " + std::to_string(f), 32, 4.0);
  }
  EXPECT_EQ(video::TVideoWriter::Create(dir / "none.avi", 0, 10, 100, error), nullptr);
}

}  // namespace

namespace {

TEST(VideoNames, ANameIsALocalFileWhateverItsPrefix) {
  // "concat:" would make the libraries read the files listed after it (here
  // one that does not exist); the name must mean the file of that name.
  testsupport::ScratchFolder dir;
  dir.Write("concat:missing.avi", ReadAll(Clip("clip_mjpeg.avi")));
  char* old = getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  std::string error;
  auto reader = video::TVideoReader::OpenFile("concat:missing.avi", error);
  EXPECT_EQ(chdir(old), 0);
  free(old);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(reader->FrameCount(), 16);
}

}  // namespace
