// The video layer over FFmpeg: frame counts, delays and the pixels of every
// frame of each clip against the ffmpeg tool's own decode, in an order that
// makes the reader seek back and forth; the same from memory; damaged clips;
// the Motion JPEG writer read back by ffprobe; the colour matrices and
// ranges the clips are tagged with, and the turns of their display matrices;
// streams whose packets are not their frames against ffprobe's count and the
// tool's decode; hostile clips that claim or need more than a read may spend.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <sys/resource.h>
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

// A one-frame MP4 of under 2 KB whose sample tables claim 80,000,000
// samples: the demuxer would index them all (1.9 GB, 25 s). The open fails
// with a reason instead, and the process never holds anything near that.
TEST(VideoHostile, SampleTablesClaimingMillionsOfSamplesAreNotIndexed) {
  testsupport::ScratchFolder dir;
  testsupport::RunTool("ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=10 -frames:v 1 -c:v mpeg4 '" +
                       (dir / "one.mp4") + "'");
  std::vector<uint8_t> mp4 = ReadAll(dir / "one.mp4");
  const auto box = [&](const char* Type) {
    const auto at = std::search(mp4.begin(), mp4.end(), Type, Type + 4);
    EXPECT_NE(at, mp4.end()) << Type;
    return size_t(at - mp4.begin());
  };
  const auto put32 = [&](size_t At, uint32_t Value) {
    for (int i = 0; i < 4; ++i) mp4[At + size_t(i)] = uint8_t(Value >> (24 - 8 * i));
  };
  constexpr uint32_t kClaimed = 80000000;
  const size_t stsz = box("stsz"), stts = box("stts"), stsc = box("stsc");
  // Every sample the size of the first; as many in the one time entry and
  // in the one chunk.
  std::copy(mp4.begin() + long(stsz + 16), mp4.begin() + long(stsz + 20), mp4.begin() + long(stsz + 8));
  put32(stsz + 12, kClaimed);
  put32(stts + 12, kClaimed);
  put32(stsc + 16, kClaimed);
  dir.Write("claims.mp4", mp4);

  std::string error;
  EXPECT_EQ(video::TVideoReader::OpenFile(dir / "claims.mp4", error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(video::TVideoReader::OpenBuffer(mp4.data(), mp4.size(), error), nullptr);
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 512L * 1024);  // kilobytes
}

// One key frame and 2,099 frames after it, 1024 x 1024: the frames near the
// key frame read, the last one would need 2.2 billion pixels decoded from it
// and is refused with the reason; the reader still serves the others.
TEST(VideoHostile, AFrameTooFarFromItsKeyFrameIsRefusedWithinTheBudget) {
  std::string error;
  auto reader = video::TVideoReader::OpenFile(Clip("far_from_key.mp4"), error);
  ASSERT_NE(reader, nullptr) << error;
  ASSERT_EQ(reader->FrameCount(), 2100);
  video::TVideoFrame frame;
  EXPECT_FALSE(reader->ReadFrame(2099, frame, error));
  EXPECT_NE(error.find("budget"), std::string::npos) << error;
  EXPECT_TRUE(frame.Bgr.empty());
  // The budget is each read's own: reading on from a near frame is cheap.
  EXPECT_TRUE(reader->ReadFrame(0, frame, error)) << error;
  EXPECT_EQ(frame.Width, 1024);
  EXPECT_TRUE(reader->ReadFrame(100, frame, error)) << error;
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

// Every frame of a clip made at test time as the ffmpeg tool decodes it,
// turned as the file says, one output frame per decoded frame.
std::string ToolFrames(const std::string& FileName, const std::string& Filter = "") {
  return testsupport::RunTool("ffmpeg -v error -i '" + FileName + "' " + (Filter.empty() ? "" : "-vf " + Filter + " ") +
                              "-fps_mode passthrough -f rawvideo -pix_fmt bgr24 -");
}

// Reads the reader's frames one after another, each checked against the
// tool's frames of Width x Height pixels.
void ExpectFramesLikeTheTool(const std::string& FileName, const std::string& Reference, int Width, int Height,
                             int Frames, const std::string& What, int Worst, double Mean) {
  std::string error;
  auto reader = video::TVideoReader::OpenFile(FileName, error);
  ASSERT_NE(reader, nullptr) << What << ": " << error;
  EXPECT_EQ(reader->Width(), Width) << What;
  EXPECT_EQ(reader->Height(), Height) << What;
  ASSERT_EQ(reader->FrameCount(), Frames) << What;
  const size_t frameBytes = size_t(Width) * size_t(Height) * 3;
  ASSERT_EQ(Reference.size(), size_t(Frames) * frameBytes) << What;
  video::TVideoFrame frame;
  for (int i = 0; i < Frames; ++i) {
    ASSERT_TRUE(reader->ReadFrame(i, frame, error)) << What << " frame " << i << ": " << error;
    ASSERT_EQ(frame.Width, Width) << What;
    ASSERT_EQ(frame.Height, Height) << What;
    ExpectClose(frame, Reference, size_t(i) * frameBytes, What + " frame " + std::to_string(i), Worst, Mean);
  }
}

// The encoder's arguments for the test pattern converted with Matrix into
// Range and tagged so.
std::string Tagged(const std::string& Matrix, const std::string& Tag, const std::string& Range) {
  return "-vf scale=out_color_matrix=" + Matrix + ":out_range=" + Range + " -pix_fmt yuv420p -colorspace " + Tag +
         " -color_primaries " +
         (Tag == "bt2020nc" ? "bt2020"
          : Tag == "bt709"  ? "bt709"
                            : "smpte170m") +
         " -color_range " + Range + " ";
}

// Each matrix and range a camera or an encoder tags its video with; the
// pattern's saturated bars move by up to 25 levels when a clip is read
// with another matrix or range than its own, so the bounds are tight.
TEST(VideoColour, EveryTaggedMatrixAndRangeConvertsAsTheTool) {
  testsupport::ScratchFolder dir;
  const std::pair<const char*, std::string> cases[] = {
      // No tags: FFmpeg's default, BT.601 in the limited range.
      {"untagged.mkv", "-pix_fmt yuv420p -c:v ffv1"},
      // The matrix and range in the stream itself as well as the container.
      {"bt709_tv.mp4", Tagged("bt709", "bt709", "tv") + "-color_trc bt709 -c:v libx264 -qp 0"},
      {"bt709_pc.mp4", Tagged("bt709", "bt709", "pc") + "-color_trc bt709 -c:v libx264 -qp 0"},
      {"bt709_tv.mkv", Tagged("bt709", "bt709", "tv") + "-c:v ffv1"},
      {"bt709_pc.mkv", Tagged("bt709", "bt709", "pc") + "-c:v ffv1"},
      {"bt470bg_tv.mkv", Tagged("bt601", "bt470bg", "tv") + "-c:v ffv1"},
      {"smpte170m_pc.mkv", Tagged("bt601", "smpte170m", "pc") + "-c:v ffv1"},
      {"fcc_tv.mkv", Tagged("fcc", "fcc", "tv") + "-c:v ffv1"},
      {"bt2020nc_tv.mkv", Tagged("bt2020", "bt2020nc", "tv") + "-c:v ffv1"},
      {"bt2020nc_pc.mkv", Tagged("bt2020", "bt2020nc", "pc") + "-c:v ffv1"},
      // Full range by its layout, with no range tag.
      {"yuvj_bt709.mkv",
       "-vf scale=out_color_matrix=bt709:out_range=pc -pix_fmt yuvj420p -colorspace bt709 "
       "-c:v mjpeg -q:v 2"},
  };
  for (const auto& [name, encoding] : cases) {
    const std::string file = dir / name;
    testsupport::RunTool("ffmpeg -y -v error -f lavfi -i testsrc2=size=64x48:rate=8 -frames:v 3 -an " + encoding +
                         " '" + file + "'");
    ExpectFramesLikeTheTool(file, ToolFrames(file), 64, 48, 3, name, 2, 0.25);
  }
}

// The display matrix of the track header in an MP4 file: nine big-endian
// numbers after the header's times, ids and volume.
void SetTrackMatrix(std::vector<uint8_t>& Mp4, int A, int B, int C, int D) {
  const std::string text(Mp4.begin(), Mp4.end());
  const size_t at = text.find("tkhd");
  ASSERT_NE(at, std::string::npos);
  const size_t matrix = at + 4 + 4 + (Mp4[at + 4] == 1 ? 32 : 20) + 16;
  const auto put = [&](size_t Index, int Value) {
    const uint32_t v = uint32_t(Value) << 16;
    for (int k = 0; k < 4; ++k) Mp4[matrix + Index * 4 + size_t(k)] = uint8_t(v >> (24 - 8 * k));
  };
  put(0, A);
  put(1, B);
  put(3, C);
  put(4, D);
}

// A phone held upright records its frames sideways and a display matrix
// that turns them; the frames and the size come out turned, as players
// show them.
TEST(VideoRotation, FramesAndSizeAreTurnedAsTheDisplayMatrixSays) {
  testsupport::ScratchFolder dir;
  const std::string plain = dir / "plain.mp4";
  testsupport::RunTool(
      "ffmpeg -y -v error -f lavfi -i testsrc2=size=64x48:rate=8 -frames:v 3 -an -pix_fmt yuv444p "
      "-c:v libx264 -qp 0 '" +
      plain + "'");
  for (const int turn : {0, 90, 180, 270}) {
    const std::string file = dir / ("rotate" + std::to_string(turn) + ".mp4");
    testsupport::RunTool("ffmpeg -y -v error -i '" + plain + "' -c copy -metadata:s:v rotate=" + std::to_string(turn) +
                         " '" + file + "'");
    const bool across = turn % 180 != 0;
    ExpectFramesLikeTheTool(file, ToolFrames(file), across ? 48 : 64, across ? 64 : 48, 3,
                            "rotate " + std::to_string(turn), 0, 0);
  }
  // Mirrors, which this version of the tool does not apply itself, and the
  // matrix phones write: checked against the tool's filters on the plain
  // clip.
  struct Mirror {
    const char* Name;
    int A, B, C, D;
    const char* Filter;
  };
  const std::vector<uint8_t> bytes = ReadAll(plain);
  for (const Mirror& m : {Mirror{"hflip", -1, 0, 0, 1, "hflip"}, Mirror{"vflip", 1, 0, 0, -1, "vflip"},
                          Mirror{"transpose", 0, 1, 1, 0, "transpose=cclock_flip"},
                          Mirror{"antitranspose", 0, -1, -1, 0, "transpose=clock_flip"},
                          Mirror{"phone", 0, 1, -1, 0, "transpose=clock"}}) {
    std::vector<uint8_t> mirrored = bytes;
    SetTrackMatrix(mirrored, m.A, m.B, m.C, m.D);
    const std::string file = dir / (std::string(m.Name) + ".mp4");
    dir.Write(std::string(m.Name) + ".mp4", mirrored);
    const bool across = m.A == 0;
    ExpectFramesLikeTheTool(file, ToolFrames(plain, m.Filter), across ? 48 : 64, across ? 64 : 48, 3, m.Filter, 0, 0);
  }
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

namespace {

// Streams whose packets are not their frames, made at run time by the
// ffmpeg tool: B-frames in AVI, whose packets carry no presentation times;
// an MP4 cut by stream copy, whose edit list discards its first packets; a
// program stream cut from the middle of a recording, whose first packets
// decode to nothing; open-GOP MPEG-2, bare and in a program stream, ending
// on an I-frame, whose seek runs into the end. The
// count must be ffprobe's count of decoded frames and frame i the tool's
// frame i, read in an order that seeks back and forth and starts at the end.
struct IndexCase {
  const char* Name;
  const char* Make;  // shell commands run in the scratch folder, making Name
  // Then, where given: an edit of the file es.m2v the commands made, and
  // commands run after it.
  void (*Edit)(testsupport::ScratchFolder& Dir) = nullptr;
  const char* Then = nullptr;
};

void PrintTo(const IndexCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Cuts an MPEG-2 elementary stream after its last I-frame: the B-frames
// coded after it, shown before it, are gone, and the stream ends on a key
// frame that is the last frame shown.
void EndOnTheLastIFrame(testsupport::ScratchFolder& Dir) {
  const std::vector<uint8_t> es = ReadAll(Dir / "es.m2v");
  const std::string text(es.begin(), es.end());
  const std::string picture("\0\0\1\0", 4);
  const size_t gop = text.rfind(std::string("\0\0\1\xB8", 4));
  ASSERT_NE(gop, std::string::npos);
  const size_t next = text.find(picture, text.find(picture, gop) + 4);
  ASSERT_NE(next, std::string::npos);
  Dir.Write("es.m2v", std::vector<uint8_t>(es.begin(), es.begin() + long(next)));
}

const char* const kPattern = "-f lavfi -i testsrc=size=64x48:rate=25 -an -map_metadata -1 -fflags +bitexact";

class VideoIndex : public testing::TestWithParam<IndexCase> {};

TEST_P(VideoIndex, CountAndFramesAreTheToolsDecodedFrames) {
  testsupport::ScratchFolder dir;
  std::string make = GetParam().Make;
  for (size_t at; (at = make.find("$SRC")) != std::string::npos;) make.replace(at, 4, kPattern);
  testsupport::RunTool("cd '" + dir.path + "' && " + make);
  if (GetParam().Edit != nullptr) {
    GetParam().Edit(dir);
    testsupport::RunTool("cd '" + dir.path + "' && " + GetParam().Then);
  }
  const std::string file = dir / GetParam().Name;
  const int expected =
      std::atoi(testsupport::RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                     "stream=nb_read_frames -of csv=p=0 '" +
                                     file + "'")
                    .c_str());
  ASSERT_GT(expected, 3);
  const std::string reference =
      testsupport::RunTool("ffmpeg -v error -i '" + file + "' -fps_mode passthrough -pix_fmt bgr24 -f rawvideo -");
  const size_t frameBytes = 64 * 48 * 3;
  ASSERT_EQ(reference.size(), size_t(expected) * frameBytes);

  std::string error;
  auto reader = video::TVideoReader::OpenFile(file, error);
  ASSERT_NE(reader, nullptr) << error;
  ASSERT_EQ(reader->FrameCount(), expected);
  const int last = expected - 1;
  // The last frame alone first, then the first, back and forth, and the
  // whole run in order as the every-frame load reads it.
  std::vector<int> order = {last, 0, 1, last / 2, 2, last - 1, last, 3};
  for (int i = 0; i < expected; ++i) order.push_back(i);
  video::TVideoFrame frame;
  for (const int i : order) {
    ASSERT_TRUE(reader->ReadFrame(i, frame, error)) << "frame " << i << ": " << error;
    ASSERT_EQ(frame.Width, 64);
    ASSERT_EQ(frame.Height, 48);
    ExpectClose(frame, reference, size_t(i) * frameBytes, std::string(GetParam().Name) + " frame " + std::to_string(i));
  }
  EXPECT_FALSE(reader->ReadFrame(expected, frame, error));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VideoIndex,
    testing::Values(
        IndexCase{"mpeg4_bframes.avi",
                  "ffmpeg -v error $SRC -frames:v 20 -c:v mpeg4 -bf 2 -g 8 -vtag XVID mpeg4_bframes.avi"},
        IndexCase{"h264_bframes.avi",
                  "ffmpeg -v error $SRC -frames:v 20 -c:v libx264 -bf 2 -g 8 -pix_fmt yuv420p h264_bframes.avi"},
        IndexCase{"cut.mp4",
                  "ffmpeg -v error $SRC -frames:v 20 -c:v libx264 -bf 2 -pix_fmt yuv420p in.mp4 && "
                  "ffmpeg -v error -ss 0.3 -i in.mp4 -c copy cut.mp4"},
        // Noise makes the frames span several blocks, so that seeks land
        // on key frames there.
        IndexCase{"midway.mpg",
                  "ffmpeg -v error $SRC -frames:v 60 -vf noise=alls=60:allf=t -c:v mpeg2video -q:v 2 "
                  "-g 12 -bf 2 -f vob whole.mpg && dd if=whole.mpg of=midway.mpg bs=2048 skip=7 status=none"},
        IndexCase{"ends_on_i.m2v", "ffmpeg -v error $SRC -frames:v 37 -c:v mpeg2video -g 12 -bf 2 es.m2v",
                  EndOnTheLastIFrame, "cp es.m2v ends_on_i.m2v"},
        IndexCase{"ends_on_i.mpg", "ffmpeg -v error $SRC -frames:v 37 -c:v mpeg2video -g 12 -bf 2 es.m2v",
                  EndOnTheLastIFrame, "ffmpeg -v error -i es.m2v -c copy -f vob ends_on_i.mpg"}),
    [](const testing::TestParamInfo<IndexCase>& info) {
      std::string name = info.param.Name;
      for (char& c : name)
        if (c == '.') c = '_';
      return name;
    });

}  // namespace
