// Video clips through the library's entry points: the single-image dispatch
// (by extension, by content, "name::N"), the frame counts and delays it
// reports, which the parameter read and the frame counter agree with,
// damaged clips, the multi-image load of every frame and the Motion JPEG
// AVI save read back by ffprobe and by the loaders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/initializer.h"
#include "io/file_formats.h"
#include "io/format_detection.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "io_test_support.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using bltest::PhasesIO;

// Points into the shared test data, which the tests only read. A test that damages or renames a
// clip works on its own copy in the scratch folder.
std::string Clip(const std::string& Name) { return std::string(BL_TEST_DATA_DIR) + "/video/" + Name; }

// Binary mode keeps every byte, so an offset found in the string is also an offset in the file. A
// file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Frame Index as the ffmpeg tool decodes it, bgr24 rows.
std::string FfmpegFrame(const std::string& FileName, int Index) {
  // The filter receives "eq(n\,6)" for index 6: the backslash keeps the comma inside the
  // expression, where it would otherwise end the filter. n counts from zero, as "::N" does.
  return testsupport::RunTool("ffmpeg -v error -i '" + FileName + "' -vf 'select=eq(n\\," + std::to_string(Index) +
                              ")' -vsync 0 -frames:v 1 -f rawvideo -pix_fmt bgr24 -");
}

// Mean and largest difference of the bitmap's samples from Reference.
void ExpectPixels(TBLBitmap& Bitmap, const std::string& Reference, int Worst, double Mean, const std::string& What) {
  // A failed ASSERT leaves only this helper and the calling test goes on, so What has to name the
  // frame in the message.
  ASSERT_EQ(Bitmap.PixelFormat(), bl24RGB) << What;
  const size_t row = size_t(Bitmap.Width()) * 3;
  // Reference holds rows without padding, so a 64 x 48 frame is 9216 bytes. The check keeps the
  // indexing below inside the string and also catches a tool that printed nothing.
  ASSERT_EQ(Reference.size(), row * size_t(Bitmap.Height())) << What;
  int worst = 0;
  double sum = 0;
  for (int y = 0; y < Bitmap.Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    for (size_t i = 0; i < row; ++i) {
      // char may be signed, so the reference byte goes through uint8_t first. Otherwise a byte of
      // 200 would read as -56 and differ from a sample of 198 by 254 instead of 2.
      const int d = std::abs(int(p[i]) - int(uint8_t(Reference[row * size_t(y) + i])));
      worst = std::max(worst, d);
      sum += d;
    }
  }
  // The two limits catch different errors: Worst a few samples that are far off, Mean a slight
  // shift over the whole picture that no single sample would show.
  EXPECT_LE(worst, Worst) << What;
  EXPECT_LE(sum / double(Reference.size()), Mean) << What;
}

// Exact comparison for two bitmaps that both came from the loaders. The row length counts three
// bytes a pixel, so it fits 24-bit formats.
bool SamePixels(TBLBitmap& A, TBLBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat()) return false;
  const size_t row = size_t(A.Width()) * 3;
  for (int y = 0; y < A.Height(); ++y) {
    // A's row is copied before B's is asked for, so the comparison does not depend on the first
    // pointer staying valid.
    std::vector<uint8_t> a(static_cast<const uint8_t*>(A.GetScanline(y)),
                           static_cast<const uint8_t*>(A.GetScanline(y)) + row);
    if (std::memcmp(a.data(), B.GetScanline(y), row) != 0) return false;
  }
  return true;
}

// Each test gets a fresh fixture and with it its own scratch folder. The folder is a member, so it
// exists before SetUp and outlives TearDown.
class VideoIO : public testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
  testsupport::ScratchFolder dir{"tolvane-video"};
};

// The type selects which parameter fields hold the count and delay: 15 uses the AVI_ fields, the
// others the MEDIAFILE_ fields. The delay is in milliseconds per frame.
struct ClipCase {
  const char* name;
  TIOFileType type;
  double delay;
};

// A delay of 125 is 8 frames a second, 40 is 25. All five clips have 16 frames of 64 x 48 pixels,
// which the first test states as plain numbers.
const ClipCase kClips[] = {
    {"clip_mjpeg.avi", 15, 125}, {"clip_mpeg4.mp4", 23, 125}, {"clip_mpeg4.mkv", 23, 125},
    {"clip_wmv2.wmv", 22, 125},  {"clip_mpeg1.mpg", 23, 40},
};

TEST_F(VideoIO, AFrameLoadsByItsNameWithCountDelayAndTheToolsPixels) {
  for (const ClipCase& c : kClips) {
    SCOPED_TRACE(c.name);
    const std::string file = Clip(c.name);
    EXPECT_EQ(ReadFrameCount(file), 16);
    EXPECT_TRUE(IsReadableFileName(file, true));
    EXPECT_FALSE(IsReadableFileName(file, false));

    PhasesIO io;
    // Indexes start at zero, so "::6" asks for the seventh frame. The suffix must not reach the
    // stored file name, which is compared with the bare path below.
    ASSERT_TRUE(io.LoadFromFile(file + "::6", false));
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.phases, (std::vector<TBLIOWorkType>{blftBeforeLoad, blftAfterLoad}));
    TIOParams& p = io.Params();
    EXPECT_EQ(p.FileType(), c.type);
    EXPECT_EQ(p.Filename(), file);
    EXPECT_EQ(p.ImageIndex(), 6);
    EXPECT_EQ(p.Width(), 64);
    EXPECT_EQ(p.Height(), 48);
    EXPECT_EQ(p.ImageCount(), 16);
    if (c.type == 15) {
      EXPECT_EQ(p.AVI_FrameCount(), 16);
      EXPECT_DOUBLE_EQ(p.AVI_FrameDelayTime(), c.delay);
    } else {
      EXPECT_EQ(p.MEDIAFILE_FrameCount(), 16);
      EXPECT_DOUBLE_EQ(p.MEDIAFILE_FrameDelayTime(), c.delay);
    }
    // The common delay field is a whole number, while the format's own field is a double, so the
    // expected value is truncated here.
    EXPECT_EQ(p.ImageDelayTime(), static_cast<int32_t>(c.delay));
    ExpectPixels(*io.BLBitmap(), FfmpegFrame(file, 6), 12, 1.0, "frame 6");

    // Without "::N" the index stays what it was.
    ASSERT_TRUE(io.LoadFromFile(file, false));
    // The same component is used again on purpose: the index 6 comes from the load before, not
    // from this file name.
    EXPECT_EQ(io.Params().ImageIndex(), 6);
  }
}

// What ffprobe counts: the size, the frames it reads and the delay of the
// stream's frame rate.
struct ProbedClip {
  // The zeros remain when the tool's output cannot be parsed, and the caller's checks for more
  // than zero then stop the test.
  int width = 0, height = 0, frames = 0;
  double delay = 0;
};

ProbedClip ProbeClip(const std::string& FileName) {
  const std::string out = testsupport::RunTool(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=width,height,r_frame_rate,nb_read_frames -of csv=p=0 '" +
      FileName + "'");
  ProbedClip c;
  int num = 0, den = 0;
  // The fields come in the order the tool prints them, with the rate as a fraction: "8/1" gives
  // 1000 * 1 / 8 = 125 ms. A zero numerator would divide by zero, so the delay then stays 0.
  if (std::sscanf(out.c_str(), "%d,%d,%d/%d,%d", &c.width, &c.height, &num, &den, &c.frames) == 5 && num > 0)
    c.delay = 1000.0 * den / num;
  return c;
}

TEST_F(VideoIO, TheParameterReadTheCountsAndTheLoadsAgreeWithTheTool) {
  for (const ClipCase& c : kClips) {
    SCOPED_TRACE(c.name);
    const std::string file = Clip(c.name);
    const ProbedClip probed = ProbeClip(file);
    ASSERT_GT(probed.frames, 0);
    ASSERT_GT(probed.delay, 0);
    // One set of expectations for every way of reading the clip, so the roads cannot drift apart.
    // The trace tells which road failed.
    const auto expectClip = [&](TIOParams& p, const char* road) {
      SCOPED_TRACE(road);
      EXPECT_EQ(p.FileType(), c.type);
      EXPECT_EQ(p.Width(), probed.width);
      EXPECT_EQ(p.Height(), probed.height);
      EXPECT_EQ(p.ImageCount(), probed.frames);
      EXPECT_EQ(p.ImageDelayTime(), static_cast<int32_t>(probed.delay));
      EXPECT_DOUBLE_EQ(c.type == iftAVI ? p.AVI_FrameDelayTime() : p.MEDIAFILE_FrameDelayTime(), probed.delay);
    };

    EXPECT_EQ(ReadFrameCount(file), probed.frames);
    // By the name's extension and by content (the Open dialog's panel asks
    // the latter): the headers only, the bitmap is left alone.
    for (const bool byName : {true, false}) {
      TPelmoraIO io;
      // The flag runs opposite to that of LoadFromFile: true goes by the extension here, while
      // there true looks at the content.
      ASSERT_TRUE(io.ParamsFromFile(file, byName)) << byName;
      EXPECT_FALSE(io.Aborting());
      expectClip(io.Params(), byName ? "parameters by name" : "parameters by content");
      EXPECT_EQ(io.Params().Filename(), file);
      EXPECT_EQ(io.BLBitmap()->Width(), 0);
    }
    {
      TPelmoraIO io;
      vcl::TFileStream stream(file, vcl::fmOpenRead);
      // A stream has no name to go by, so the caller passes the type.
      ASSERT_TRUE(io.ParamsFromStream(stream, c.type));
      expectClip(io.Params(), "parameters from a stream");
    }
    {
      TPelmoraIO io;
      ASSERT_TRUE(io.LoadFromFile(file + "::" + std::to_string(probed.frames - 1), false));
      expectClip(io.Params(), "last frame's load");
    }
    // The multi-image load by the name, as the single-frame load takes it.
    TPelmoraMIO mio;
    ASSERT_TRUE(mio.LoadFromFile(file, false));
    ASSERT_EQ(mio.BLMBitmap()->Count(), probed.frames);
    for (const int32_t i : {0, probed.frames - 1}) {
      expectClip(*mio.Params(i), "multi-image load");
      EXPECT_EQ(mio.BLMBitmap()->ImageDelayTime(i), static_cast<int32_t>(probed.delay));
    }
  }
}

TEST_F(VideoIO, AParameterReadOfNoVideoFailsWithAReason) {
  const std::string avi = ReadAll(Clip("clip_mjpeg.avi"));
  // 200 bytes keep the start of a real AVI but not the whole file, so the content looks like a
  // video and still cannot be read.
  dir.Write("header.avi", std::vector<uint8_t>(avi.begin(), avi.begin() + 200));
  dir.Write("text.mp4", std::vector<uint8_t>(200, 'x'));
  dir.Write("empty.wmv", std::vector<uint8_t>());
  for (const std::string name : {"header.avi", "text.mp4", "empty.wmv"}) {
    SCOPED_TRACE(name);
    TPelmoraIO io;
    EXPECT_FALSE(io.ParamsFromFile(dir / name, true));
    EXPECT_TRUE(io.Aborting());
    // A failed read must leave no type behind, or a caller could take the file for a recognised
    // clip.
    EXPECT_EQ(io.Params().FileType(), 0);
    EXPECT_NE(io.LastFailure().Kind, blfkNone);
    // The loads refuse the same files.
    EXPECT_FALSE(io.LoadFromFile(dir / name, false));
  }
  // A stream that holds nothing.
  TPelmoraIO io;
  vcl::TMemoryStream empty;
  EXPECT_FALSE(io.ParamsFromStream(empty, iftMPEG));
  EXPECT_EQ(io.LastFailure().Kind, blfkCutShort);
}

TEST_F(VideoIO, AnAviNamedOtherwiseLoadsByItsContent) {
  const std::string renamed = dir / "clip.bin";
  std::filesystem::copy_file(Clip("clip_mjpeg.avi"), renamed);
  EXPECT_EQ(DetectFileType(renamed, 0), 15);
  TPelmoraIO io;
  // With false the extension decides, and ".bin" names no video format. With true, as below, the
  // content is looked at.
  EXPECT_FALSE(io.LoadFromFile(renamed, false));
  ASSERT_TRUE(io.LoadFromFile(renamed + "::3", true));
  EXPECT_EQ(io.Params().FileType(), 15);
  ExpectPixels(*io.BLBitmap(), FfmpegFrame(renamed, 3), 12, 1.0, "frame 3");
}

TEST_F(VideoIO, FramesThatCannotBeDecodedFailAndLeaveTheBitmap) {
  const std::string avi = ReadAll(Clip("clip_mjpeg.avi"));
  // The frames' chunks ("00dc") before the index at the end.
  std::vector<std::pair<size_t, size_t>> chunks;
  // Each search starts one byte after the last hit and stops at "idx1", because the index repeats
  // the "00dc" tag for each chunk and would double the count. A search without a hit gives npos,
  // which ends the loop too.
  for (size_t at = avi.find("movi"); (at = avi.find("00dc", at + 1)) < avi.find("idx1");) {
    const auto* b = reinterpret_cast<const uint8_t*>(avi.data() + at + 4);
    // A chunk is a four-byte tag, a four-byte little-endian size and the data. The pair holds the
    // data's offset and length; size bytes 10 02 00 00 (hex) give 16 + 512 = 528.
    chunks.emplace_back(at + 8, b[0] | b[1] << 8 | b[2] << 16 | size_t(b[3]) << 24);
  }
  // The tag could also turn up by chance inside picture data. Exactly 16 hits show that chunks[N]
  // is frame N.
  ASSERT_EQ(chunks.size(), 16u);
  std::string garbled = avi;
  // Only the second half of frame 3 is changed, without its last two bytes; sizes and offsets
  // stay, so frame 4 is still found. Times 7 plus 13 turns even bytes odd and odd bytes even, so
  // no byte keeps its value.
  for (size_t k = chunks[3].first + chunks[3].second / 2; k + 2 < chunks[3].first + chunks[3].second; ++k)
    garbled[k] = char(uint8_t(garbled[k]) * 7 + 13);
  dir.Write("garbled.avi", std::vector<uint8_t>(garbled.begin(), garbled.end()));
  // The file ends 100 bytes into frame 10: frames 0 to 9 are whole, frame 10 is begun, and the
  // index is gone.
  dir.Write("cut.avi", std::vector<uint8_t>(avi.begin(), avi.begin() + long(chunks[10].first + 100)));
  dir.Write("header.avi", std::vector<uint8_t>(avi.begin(), avi.begin() + 200));
  dir.Write("text.mp4", std::vector<uint8_t>(200, 'x'));

  struct Case {
    std::string name;
    bool loads;
  } cases[] = {
      {Clip("clip_mjpeg.avi") + "::16", false},  // one past the last frame
      {Clip("clip_mpeg4.mkv") + "::99", false},
      {dir / "garbled.avi::3", false},
      {dir / "garbled.avi::4", true},
      {dir / "cut.avi::10", false},
      {dir / "cut.avi::9", true},
      {dir / "header.avi", false},
      {dir / "text.mp4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhasesIO io;
    io.BLBitmap()->Allocate(5, 4, bl24RGB, 0, 255);
    // 15 bytes are one row of five pixels. The rest was filled with 0, so a 77 in row 2 proves
    // that the old picture survived, not just its size.
    std::memset(io.BLBitmap()->GetScanline(2), 77, 15);
    EXPECT_EQ(io.LoadFromFile(c.name, false), c.loads);
    EXPECT_EQ(io.Aborting(), !c.loads);
    // Every load that starts ends once.
    ASSERT_FALSE(io.phases.empty());
    // Either end phase may come, but the two together exactly once; both or neither would break a
    // caller that pairs start and end.
    EXPECT_EQ(std::count(io.phases.begin(), io.phases.end(), blftAfterLoad) +
                  std::count(io.phases.begin(), io.phases.end(), blftAborted),
              1);
    if (!c.loads) {
      // No grey picture: what the caller had stays; the reason is told.
      EXPECT_NE(io.LastFailure().Kind, blfkNone);
      EXPECT_EQ(io.BLBitmap()->Width(), 5);
      EXPECT_EQ(io.BLBitmap()->GetPixels_bl24RGB(2, 2).g, 77);
    } else {
      EXPECT_EQ(io.BLBitmap()->Width(), 64);
    }
  }
  // The ten whole frames and the begun one are counted, so a counted frame is not necessarily one
  // that loads: "::10" fails above.
  EXPECT_EQ(ReadFrameCount(dir / "cut.avi"), 11);
  EXPECT_EQ(ReadFrameCount(dir / "header.avi"), 0);
}

TEST_F(VideoIO, TheMultiImageLoadTakesEveryFrame) {
  struct Case {
    const char* name;
    TIOFileType type;
  } cases[] = {{"clip_mjpeg.avi", 15}, {"clip_mpeg4.mp4", 23}, {"clip_wmv2.wmv", 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Clip(c.name);
    TPelmoraMIO mio;
    ASSERT_TRUE(mio.LoadFromFileAuto(file));
    EXPECT_FALSE(mio.Aborting());
    TBLCustomMultiBitmap* m = mio.BLMBitmap();
    ASSERT_EQ(m->Count(), 16);
    for (const int i : {0, 7, 15}) {
      TIOParams* p = mio.Params(i);
      EXPECT_EQ(p->FileType(), c.type);
      EXPECT_EQ(p->ImageCount(), 16);
      EXPECT_EQ(m->ImageDelayTime(i), 125);
      // The same pixels as the single-frame load of that frame.
      TPelmoraIO io;
      ASSERT_TRUE(io.LoadFromFile(file + "::" + std::to_string(i), false));
      TBLBitmap frame;
      m->CopyToBLBitmap(i, frame);
      // Both pictures come from the library's own decoding, so they must match exactly, without
      // the tolerance the tool's frames need.
      EXPECT_TRUE(SamePixels(frame, *io.BLBitmap())) << i;
    }
  }
  // A damaged frame ends the load; the frames before it stay.
  const std::string avi = ReadAll(Clip("clip_mjpeg.avi"));
  // Three fifths of the file falls among the frames, so some load and some are missing.
  std::string cut(avi.begin(), avi.begin() + long(avi.size() * 3 / 5));
  dir.Write("cut.avi", std::vector<uint8_t>(cut.begin(), cut.end()));
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromFile(dir / "cut.avi", false));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_GT(mio.BLMBitmap()->Count(), 0);
  // The reason names the frame the load stopped at.
  EXPECT_NE(mio.LastFailure().Text.find("frame " + std::to_string(mio.BLMBitmap()->Count()) + ": "), std::string::npos)
      << mio.LastFailure().Text;
  EXPECT_LT(mio.BLMBitmap()->Count(), 16);
}

TEST_F(VideoIO, APhoneClipLoadsUprightInItsOwnColours) {
  // What a phone held upright records: BT.709 frames, stored sideways with
  // a display matrix that turns them a quarter clockwise.
  const std::string sideways = dir / "sideways.mp4", file = dir / "phone.mp4";
  // A quantiser of 0 makes the H.264 coding lossless, so the pixel check below can be much tighter
  // than for the lossy clips.
  testsupport::RunTool(
      "ffmpeg -y -v error -f lavfi -i testsrc2=size=64x48:rate=8 -frames:v 4 -an "
      "-vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -colorspace bt709 "
      "-color_primaries bt709 -color_trc bt709 -color_range tv -c:v libx264 -qp 0 '" +
      sideways + "'");
  std::string mp4 = ReadAll(sideways);
  // The track header's matrix: a = 0, b = 1, c = -1, d = 0.
  const size_t header = mp4.find("tkhd");
  ASSERT_EQ(mp4[header + 4], 0);  // version 0: 32-bit times
  // After the tag come 4 bytes of version and flags, 20 of times, track number and duration, and
  // 16 of layer, volume and reserved fields. Version 1 has wider times, which would move the
  // matrix; hence the check above.
  const size_t matrix = header + 4 + 4 + 20 + 16;
  // Big-endian 16.16 numbers in file order a, b, u, c, d: 00 01 00 00 is 1 and ff ff 00 00 is -1.
  // Replacing 20 bytes with 20 keeps all offsets in the file valid.
  const uint8_t turn[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0};
  mp4.replace(matrix, sizeof turn, reinterpret_cast<const char*>(turn), sizeof turn);
  dir.Write("phone.mp4", std::vector<uint8_t>(mp4.begin(), mp4.end()));

  PhasesIO io;
  ASSERT_TRUE(io.LoadFromFile(file + "::2", false));
  EXPECT_EQ(io.Params().Width(), 48);
  EXPECT_EQ(io.Params().Height(), 64);
  // The tool applies the display matrix by itself, so its frame is upright too. A sideways picture
  // has the same byte count and would pass the size check; the width, height and pixels tell them
  // apart.
  ExpectPixels(*io.BLBitmap(), FfmpegFrame(file, 2), 2, 0.25, "frame 2");

  TPelmoraMIO mio;
  ASSERT_TRUE(mio.LoadFromFileAuto(file));
  ASSERT_EQ(mio.BLMBitmap()->Count(), 4);
  TBLBitmap frame;
  mio.BLMBitmap()->CopyToBLBitmap(2, frame);
  EXPECT_EQ(mio.Params(2)->Width(), 48);
  EXPECT_TRUE(SamePixels(frame, *io.BLBitmap()));
}

// B-frames in AVI, whose packets carry no presentation times: the single
// load of the first and last frames and the load of every frame give the
// tool's frames, as many as ffprobe counts.
TEST_F(VideoIO, BFramesInAviLoadInPresentationOrder) {
  const std::string file = dir / "bframes.avi";
  testsupport::RunTool(
      "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 20 -an -c:v mpeg4 -bf 2 "
      "-vtag XVID '" +
      file + "'");
  // Confirms first that the generated clip really has 20 frames, so a wrong count below is the
  // loader's.
  ASSERT_EQ(testsupport::RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames -of csv=p=0 '" +
                                 file + "'"),
            "20\n");
  EXPECT_EQ(ReadFrameCount(file), 20);
  // The last frame matters because a decoder that reorders holds frames back until it is flushed
  // at the end of the stream.
  for (const int i : {0, 19}) {
    TPelmoraIO io;
    ASSERT_TRUE(io.LoadFromFile(file + "::" + std::to_string(i), false)) << i;
    ExpectPixels(*io.BLBitmap(), FfmpegFrame(file, i), 12, 1.0, "frame " + std::to_string(i));
  }
  TPelmoraMIO mio;
  ASSERT_TRUE(mio.LoadFromFileAuto(file));
  ASSERT_EQ(mio.BLMBitmap()->Count(), 20);
  // Frames 0 to 3 are neighbours, where frames delivered in decoding order would show up as
  // swapped.
  for (const int i : {0, 1, 2, 3, 10, 19}) {
    TBLBitmap frame;
    mio.BLMBitmap()->CopyToBLBitmap(i, frame);
    ExpectPixels(frame, FfmpegFrame(file, i), 12, 1.0, "every-frame load, frame " + std::to_string(i));
  }
}

TEST_F(VideoIO, TheAviSaveIsMotionJpegThatTheToolAndTheLoadersRead) {
  TPelmoraMIO source;
  ASSERT_TRUE(source.LoadFromFileAuto(Clip("clip_mpeg4.mkv")));
  const std::string out = dir / "saved.avi";
  source.SaveToFile(out);
  ASSERT_FALSE(source.Aborting());
  // The rate 8/1 shows that the 125 ms delay of the source survived the save.
  EXPECT_EQ(testsupport::RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=codec_name,width,height,nb_read_frames,avg_frame_rate -of csv=p=0 '" +
                                 out + "'"),
            "mjpeg,64,48,8/1,16\n");
  // No side file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);

  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromFile(out + "::9", false));
  EXPECT_EQ(io.Params().FileType(), 15);
  EXPECT_DOUBLE_EQ(io.Params().AVI_FrameDelayTime(), 125);
  TBLBitmap original;
  source.BLMBitmap()->CopyToBLBitmap(9, original);
  std::string reference;
  for (int y = 0; y < original.Height(); ++y) {
    const auto* row = static_cast<const char*>(original.GetScanline(y));
    reference.append(row, size_t(original.Width()) * 3);
  }
  // The limits are wider because the frame was compressed again as JPEG; the reference is the
  // source's decoded frame, packed without row padding.
  ExpectPixels(*io.BLBitmap(), reference, 48, 4.0, "saved frame 9");

  TPelmoraMIO back;
  ASSERT_TRUE(back.LoadFromFile(out, false));
  EXPECT_EQ(back.BLMBitmap()->Count(), 16);

  // Frames of two sizes make no AVI: nothing is written.
  TPelmoraMIO mixed;
  mixed.BLMBitmap()->AppendImage(16, 16, bl24RGB);
  // The odd frame sits in the middle, so checking only the first and last sizes would miss it.
  mixed.BLMBitmap()->AppendImage(8, 16, bl24RGB);
  mixed.BLMBitmap()->AppendImage(16, 16, bl24RGB);
  mixed.SaveToFile(dir / "mixed.avi");
  EXPECT_TRUE(mixed.Aborting());
  EXPECT_FALSE(std::filesystem::exists(dir / "mixed.avi"));
  // The reason names the frame that differs, not a generic failure.
  EXPECT_EQ(mixed.LastFailure().Kind, blfkNotSupported);
  EXPECT_EQ(mixed.LastFailure().Text,
            "frame 1 is 8 x 16 pixels, the first is 16 x 16 pixels: an AVI holds frames of one size");
  // Without the odd frame the same container saves.
  mixed.BLMBitmap()->DeleteImage(1);
  // The same component saves again after its failure, so a new save has to clear the aborted
  // state.
  mixed.SaveToFile(dir / "mixed.avi");
  EXPECT_FALSE(mixed.Aborting());
  EXPECT_EQ(ReadFrameCount(dir / "mixed.avi"), 2);
}

}  // namespace
