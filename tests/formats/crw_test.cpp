// Canon CRW files: metadata, maker note and the embedded JPEGs from
// hand-built heap trees, checked against exiftool; then files that are not
// CRW and crafted trees (loops, deep nesting, huge counts, truncation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "formats/raster/camera_raw.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "params/maker_notes.h"
#include "platform/rtl/streams.h"
#include "tests/formats/crw_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using crwtest::Heap;
using crwtest::TBytes;
using crwtest::Text;
using crwtest::Writer;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// The JPEG reader asks the settings for its engine.
class CRWTest : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override { FreeGlobalSettings(); }
};

std::unique_ptr<vcl::TMemoryStream> StreamOf(const TBytes& Data) {
  auto s = std::make_unique<vcl::TMemoryStream>();
  if (!Data.empty()) s->WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
  s->SetPosition(0);
  return s;
}

// Two JPEGs of different sizes made by cjpeg: Large 64 x 48, Small 16 x 12.
struct Jpegs {
  TBytes Large, Small;
};

Jpegs MakeJpegs(const ScratchFolder& Dir) {
  auto ppm = [&](const std::string& Name, int W, int H) {
    std::string header = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    TBytes d(header.begin(), header.end());
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        d.push_back(static_cast<uint8_t>(x * 4));
        d.push_back(static_cast<uint8_t>(y * 5));
        d.push_back(static_cast<uint8_t>(128));
      }
    Dir.Write(Name, d);
  };
  ppm("large.ppm", 64, 48);
  ppm("small.ppm", 16, 12);
  RunTool("cjpeg -outfile " + Dir / "large.jpg" + " " + Dir / "large.ppm");
  RunTool("cjpeg -outfile " + Dir / "small.jpg" + " " + Dir / "small.ppm");
  return {Dir.Read("large.jpg"), Dir.Read("small.jpg")};
}

// The values the sample file holds.
constexpr uint32_t kUnixTime = 1000000000;  // 2001-09-09 01:46:40 UTC
const std::vector<uint16_t> kCameraSettings = {46, 2, 10, 5, 0, 3, 0, 5, 0, 7, 8, 0, 0};
const std::vector<uint16_t> kShotInfo = {24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// The layout of a camera's file: the preview in the root, the descriptive
// records one heap down, exposure and the maker-note records two down.
// With SwapTags the small JPEG takes the preview's record and the large
// one the thumbnail's.
TBytes SampleFile(bool LittleEndian, const Jpegs& J, bool SwapTags = false) {
  const Writer w(LittleEndian);
  Heap exif;
  exif.Add(0x1818, w.Floats({0.5f, 7.0f, 5.0f}))
      .Add(0x102A, w.U16s(kShotInfo))
      .Add(0x102D, w.U16s(kCameraSettings))
      .Add(0x501C, w.U16s({160, 0, 0, 0}))
      .Add(0x5029, w.U16s({1, 50, 0, 0}));
  Heap props;
  props.Add(0x080A, Text({"Canon", "Canon EOS D30"}))
      .AddHeap(0x300B, exif)
      .Add(0x180E, w.U32s({kUnixTime, 0, 0}))
      .Add(0x1810, w.U32s({640, 480, 0x3F800000, 0, 8, 8, 0}));
  Heap root;
  root.Add(0x2007, SwapTags ? J.Small : J.Large).AddHeap(0x300A, props).Add(0x2008, SwapTags ? J.Large : J.Small);
  return w.File(root);
}

// exiftool's values (-n) for the tags, one per line in the order asked.
std::vector<std::string> ExifToolValues(const std::string& File, const std::vector<std::string>& Tags) {
  std::string cmd = "env TZ=UTC exiftool -n -s -s -s -f";
  for (const std::string& t : Tags) cmd += " -" + t;
  std::istringstream in(RunTool(cmd + " " + File));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  out.resize(Tags.size());
  return out;
}

class CRWOracleTest : public CRWTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CRWOracleTest, MetadataMakerNoteAndJpegsAgreeWithExifTool) {
  ScratchFolder dir;
  const Jpegs jpegs = MakeJpegs(dir);
  const TBytes file = SampleFile(GetParam(), jpegs);
  dir.Write("sample.crw", file);

  auto s = StreamOf(file);
  TIOParams p;
  ReadCRWMetadata(*s, p);

  const std::vector<std::string> v =
      ExifToolValues(dir / "sample.crw", {"Make", "Model", "ImageWidth", "ImageHeight", "DateTimeOriginal",
                                          "ShutterSpeedValue", "ApertureValue", "FocalLength", "MacroMode",
                                          "Quality", "WhiteBalance", "SequenceNumber"});
  EXPECT_EQ(p.EXIF_Make(), v[0]);
  EXPECT_EQ(p.EXIF_Model(), v[1]);
  EXPECT_EQ(p.EXIF_ExifImageWidth(), std::stoi(v[2]));
  EXPECT_EQ(p.EXIF_ExifImageHeight(), std::stoi(v[3]));
  EXPECT_EQ(p.EXIF_DateTime(), v[4]);
  EXPECT_EQ(v[4], "2001:09:09 01:46:40");
  // exiftool gives the exposure time and the f-number; ours stay APEX.
  EXPECT_NEAR(p.EXIF_ShutterSpeedValue(), 7.0, 1e-6);
  EXPECT_NEAR(std::exp2(-p.EXIF_ShutterSpeedValue()), std::stod(v[5]), 1e-9);
  EXPECT_NEAR(p.EXIF_ApertureValue(), 5.0, 1e-6);
  EXPECT_NEAR(std::exp2(p.EXIF_ApertureValue() / 2), std::stod(v[6]), 1e-9);
  EXPECT_DOUBLE_EQ(p.EXIF_FocalLength(), std::stod(v[7]));
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), 160);

  // The maker note: tag 1 the camera settings, tag 4 the shot information,
  // one SHORT per two bytes of the record.
  TBLTagsHandler* note = p.EXIF_MakerNote();
  ASSERT_NE(note, nullptr);
  const std::vector<int64_t> settings = note->GetIntegerArray(1);
  const std::vector<int64_t> shot = note->GetIntegerArray(4);
  EXPECT_EQ(note->GetDataType(1), 3);
  EXPECT_EQ(note->GetDataType(4), 3);
  ASSERT_EQ(settings.size(), kCameraSettings.size());
  ASSERT_EQ(shot.size(), kShotInfo.size());
  for (size_t i = 0; i < settings.size(); ++i) EXPECT_EQ(settings[i], kCameraSettings[i]) << i;
  for (size_t i = 0; i < shot.size(); ++i) EXPECT_EQ(shot[i], kShotInfo[i]) << i;
  EXPECT_EQ(settings[1], std::stoi(v[8]));
  EXPECT_EQ(settings[3], std::stoi(v[9]));
  EXPECT_EQ(shot[7], std::stoi(v[10]));
  EXPECT_EQ(shot[9], std::stoi(v[11]));

  // Which JPEG is which: exiftool's thumbnail is ours, its JPEG from the
  // raw data is the preview we load.
  EXPECT_TRUE(dir.Run("exiftool -b -ThumbnailImage sample.crw > thumb.jpg"));
  EXPECT_TRUE(dir.Run("exiftool -b -JpgFromRaw sample.crw > preview.jpg"));
  EXPECT_EQ(dir.Read("thumb.jpg"), jpegs.Small);
  EXPECT_EQ(dir.Read("preview.jpg"), jpegs.Large);
  ASSERT_NE(p.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(p.EXIF_Bitmap()->Width(), 16);
  EXPECT_EQ(p.EXIF_Bitmap()->Height(), 12);

  TBLBitmap preview;
  s->SetPosition(0);
  ASSERT_TRUE(LoadCRWEmbeddedJpeg(&preview, *s));
  EXPECT_EQ(preview.Width(), 64);
  EXPECT_EQ(preview.Height(), 48);
  // Pixels as djpeg decodes them, within the rounding of another IDCT.
  RunTool("djpeg -pnm -outfile " + dir / "preview.ppm" + " " + dir / "preview.jpg");
  const TBytes ppm = dir.Read("preview.ppm");
  ASSERT_GE(ppm.size(), 64u * 48 * 3);
  const uint8_t* ref = ppm.data() + ppm.size() - 64 * 48 * 3;
  int worst = 0;
  for (int y = 0; y < 48; ++y) {
    const auto* row = static_cast<const uint8_t*>(preview.GetScanline(y));
    for (int x = 0; x < 64; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(row[3 * x + (2 - c)] - ref[3 * (y * 64 + x) + c]));
  }
  EXPECT_LE(worst, 2);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, CRWOracleTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "II" : "MM"; });

// The thumbnail is the smallest JPEG and the preview the largest, whatever
// records hold them.
TEST_F(CRWTest, JpegSizeNotRecordDecides) {
  ScratchFolder dir;
  const Jpegs jpegs = MakeJpegs(dir);
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    auto s = StreamOf(SampleFile(true, jpegs, swap));
    TIOParams p;
    ReadCRWMetadata(*s, p);
    ASSERT_NE(p.EXIF_Bitmap(), nullptr);
    EXPECT_EQ(p.EXIF_Bitmap()->Width(), 16);
    TBLBitmap preview;
    ASSERT_TRUE(LoadCRWEmbeddedJpeg(&preview, *s));
    EXPECT_EQ(preview.Width(), 64);
  }
}

// Other data leaves both routines without effect, and without an
// exception.
TEST_F(CRWTest, NotCRWLeftAlone) {
  ScratchFolder dir;
  const Jpegs jpegs = MakeJpegs(dir);
  const Writer w(true);
  Heap root;
  root.Add(0x080A, Text({"Canon", "Model"})).Add(0x2007, jpegs.Large);
  TBytes header14 = w.File(root);
  header14.resize(14);
  TBytes rootBeyond = w.File(root);
  rootBeyond[5] = 0x10;  // the root heap starts past the end
  TBytes otherMark = w.File(root);
  otherMark[1] = 'M';
  const struct {
    const char* Name;
    TBytes Data;
  } cases[] = {
      {"empty", {}},
      {"II without the signature", w.File(root, "HEAPJPGM")},
      {"other byte order mark", otherMark},
      {"header alone", header14},
      {"root past the end", rootBeyond},
      {"a JPEG", jpegs.Large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = StreamOf(c.Data);
    TIOParams p;
    p.SetEXIF_Make("before");
    ASSERT_NO_THROW(ReadCRWMetadata(*s, p));
    EXPECT_EQ(p.EXIF_Make(), "before");
    EXPECT_EQ(p.EXIF_Bitmap(), nullptr);
    TBLBitmap b;
    EXPECT_FALSE(LoadCRWEmbeddedJpeg(&b, *s));
    EXPECT_TRUE(b.IsEmpty());
  }
}

// A directory gives at most 256 entries; data kept in the entry is read
// from the entry.
TEST_F(CRWTest, EntryLimitAndDataInEntry) {
  const Writer w(false);
  for (int at : {10, 255, 256, 300}) {
    SCOPED_TRACE(at);
    Heap root;
    for (int i = 0; i < 320; ++i) {
      if (i == at)
        root.Add(0x080A, Text({"Maker", "Model"}));
      else
        root.Add(0x0001, {1, 2});  // skipped
    }
    root.Add(0x501C, w.U16s({400, 0, 0, 0}));
    auto s = StreamOf(w.File(root));
    TIOParams p;
    ReadCRWMetadata(*s, p);
    EXPECT_EQ(p.EXIF_Make(), at < 256 ? "Maker" : "");
    EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), 0);  // entry 321: beyond the limit
  }
  Heap root;
  root.Add(0x501C, w.U16s({400, 0, 0, 0})).Add(0x4805, Text({"In entry"}));
  auto s = StreamOf(w.File(root));
  TIOParams p;
  ReadCRWMetadata(*s, p);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), 400);
  EXPECT_EQ(p.EXIF_ImageDescription(), "In entry");
}

// Sub-heaps outside their parent, loops and deep trees: read what is sound,
// stop, never hang.
TEST_F(CRWTest, CraftedTrees) {
  const Writer w(true);
  const TBytes make = Text({"Maker", "Model"});

  // A chain of containers: the record at depth 5 is read, the one below
  // the depth limit is not.
  auto chain = [&](int Depth) {
    Heap h;
    h.Add(0x080A, make);
    for (int i = 0; i < Depth; ++i) {
      Heap up;
      up.AddHeap(0x300A, h);
      h = up;
    }
    return w.File(h);
  };
  {
    auto s = StreamOf(chain(5));
    TIOParams p;
    ReadCRWMetadata(*s, p);
    EXPECT_EQ(p.EXIF_Make(), "Maker");
  }
  {
    auto s = StreamOf(chain(40));
    TIOParams p;
    ReadCRWMetadata(*s, p);
    EXPECT_EQ(p.EXIF_Make(), "");
  }

  // A container whose sub-heap is the heap itself, and one that reaches
  // past its parent; the text after them is still read.
  Heap root;
  root.Add(0x300A, TBytes(8, 0)).Add(0x300B, TBytes(8, 0)).Add(0x080A, make);
  TBytes loop = w.File(root);
  const size_t heap = 26;
  const size_t dirOffset = loop[loop.size() - 4] | loop[loop.size() - 3] << 8;
  const size_t heapLength = loop.size() - heap;
  const size_t e0 = heap + dirOffset + 2, e1 = e0 + 10;
  auto put32 = [&](size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i) loop[At + i] = static_cast<uint8_t>(V >> (8 * i));
  };
  put32(e0 + 2, static_cast<uint32_t>(heapLength));  // size: the whole heap
  put32(e0 + 6, 0);                                  // at its start
  put32(e1 + 2, static_cast<uint32_t>(heapLength));  // as long as the parent
  put32(e1 + 6, 4);                                  // but 4 bytes in
  {
    auto s = StreamOf(loop);
    TIOParams p;
    ReadCRWMetadata(*s, p);
    EXPECT_EQ(p.EXIF_Make(), "Maker");
    TBLBitmap b;
    EXPECT_FALSE(LoadCRWEmbeddedJpeg(&b, *s));
  }

  // A count of 65535 with two real entries.
  Heap two;
  two.Add(0x080A, make).Add(0x0001, {});
  TBytes huge = w.File(two);
  const size_t d = 26 + (huge[huge.size() - 4] | huge[huge.size() - 3] << 8);
  huge[d] = huge[d + 1] = 0xFF;
  {
    auto s = StreamOf(huge);
    TIOParams p;
    ReadCRWMetadata(*s, p);
    EXPECT_EQ(p.EXIF_Make(), "Maker");
  }
}

// Every cut of a real layout and flipped bytes end without a crash or an
// exception; a cut file loads no preview it does not hold whole.
TEST_F(CRWTest, TruncatedAndCorrupted) {
  ScratchFolder dir;
  const Jpegs jpegs = MakeJpegs(dir);
  for (bool le : {true, false}) {
    const TBytes file = SampleFile(le, jpegs);
    for (size_t n = 0; n < file.size(); n += (n < 64 ? 1 : 7)) {
      auto s = StreamOf(TBytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)));
      TIOParams p;
      ASSERT_NO_THROW(ReadCRWMetadata(*s, p)) << n;
      TBLBitmap b;
      ASSERT_NO_THROW(LoadCRWEmbeddedJpeg(&b, *s)) << n;
    }
    uint32_t seed = 12345;
    for (int round = 0; round < 300; ++round) {
      TBytes bad = file;
      for (int k = 0; k < 4; ++k) {
        seed = seed * 1103515245 + 12345;
        // Mostly the tail, where the directories are.
        const size_t at = bad.size() - 1 - (seed >> 8) % std::min<size_t>(bad.size(), 400);
        bad[at] = static_cast<uint8_t>(seed >> 24);
      }
      auto s = StreamOf(bad);
      TIOParams p;
      ASSERT_NO_THROW(ReadCRWMetadata(*s, p)) << round;
      TBLBitmap b;
      ASSERT_NO_THROW(LoadCRWEmbeddedJpeg(&b, *s)) << round;
    }
  }
}

TEST_F(CRWTest, LoadJpegFromFileCRW) {
  ScratchFolder dir;
  const Jpegs jpegs = MakeJpegs(dir);
  dir.Write("a.crw", SampleFile(true, jpegs));
  dir.Write("b.crw", Writer(true).File(Heap{}, "HEAPJPGM"));
  TBLBitmap bitmap;
  TPelmoraIO io;
  io.SetAttachedBLBitmap(&bitmap);
  EXPECT_FALSE(io.LoadJpegFromFileCRW(""));
  ASSERT_TRUE(io.LoadJpegFromFileCRW(dir / "a.crw"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(bitmap.Width(), 64);
  EXPECT_EQ(bitmap.Height(), 48);
  EXPECT_EQ(io.Params().FileType(), 20);
  EXPECT_EQ(io.Params().Filename(), dir / "a.crw");
  EXPECT_FALSE(io.LoadJpegFromFileCRW(dir / "b.crw"));
  EXPECT_TRUE(io.Aborting());
}

}  // namespace
