// The content probe's opened processor is reused by the parameter read of
// the same bytes that follows it, and by nothing else: a changed or other
// file, another image, a full read, a new processor factory all open anew.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/camera_raw.h"
#include "foundation/defs.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "tests/formats/camera_raw_fake.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/dng_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using rawtest::TFakeRaw;
using rawtest::TFakeRawScope;
using testsupport::BuildDng;
using testsupport::DngOptions;

class CameraRawProbeReuse : public codectest::TCodecTest {
protected:
  void SetUp() override {
    TCodecTest::SetUp();
    BLGlobalSettings()->SetCameraRawEngine(blenDLL);
  }
  void TearDown() override {
    camera_raw::DropProbedFile();
    TCodecTest::TearDown();
  }

  // A parameter read (or a full one) of S from its start.
  void Read(vcl::TStream& S, bool ParamsOnly = true) {
    S.SetPosition(0);
    progress = Progress();
    ReadRAWStream(S, &bitmap, *params, ParamsOnly, progress);
  }

  int Opens(const std::vector<std::string>& Calls) const {
    int n = 0;
    for (const std::string& c : Calls) n += c == "open";
    return n;
  }

  TFakeRaw raw;
  TBLBitmap bitmap;
  TProgressRec progress;
};

// Which reads after a probe of the same stream take the probe's processor.
TEST_F(CameraRawProbeReuse, OnlyTheSameBytesForTheFirstImageParameters) {
  const std::vector<uint8_t> bytes(64, 0x5A);
  struct Case {
    const char* Name;
    int Opens;  // probe and read together
    std::function<void(vcl::TMemoryStream&, TIOParams&)> Between;
  };
  const std::vector<Case> cases = {
      {"same bytes", 1, nullptr},
      {"one byte changed", 2,
       [](vcl::TMemoryStream& S, TIOParams&) {
         S.SetPosition(40);
         const uint8_t b = 0x5B;
         S.Write(&b, 1);
       }},
      {"one byte more", 2,
       [](vcl::TMemoryStream& S, TIOParams&) {
         S.SetPosition(S.Size());
         const uint8_t b = 0x5A;
         S.Write(&b, 1);
       }},
      {"one byte less", 2, [](vcl::TMemoryStream& S, TIOParams&) { S.SetSize(63); }},
      {"second image", 2, [](vcl::TMemoryStream&, TIOParams& P) { P.SetImageIndex(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    raw = TFakeRaw();
    params = std::make_unique<TIOParams>();
    TFakeRawScope scope(raw);
    auto s = codectest::StreamOf(bytes);
    ASSERT_TRUE(IsRAWStream(*s));
    if (c.Between) c.Between(*s, *params);
    Read(*s);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(Opens(raw.calls), c.Opens);
    EXPECT_EQ(raw.processors, c.Opens);
    EXPECT_EQ(params->Width(), raw.outWidth);
    EXPECT_EQ(params->RAW_Camera(), "Maker Body Extra");
    // Taken or not, the probe's file is gone after the read.
    Read(*s);
    EXPECT_EQ(Opens(raw.calls), c.Opens + 1);
  }
}

// A full read after the probe opens with its options, and leaves nothing
// for a parameter read after it.
TEST_F(CameraRawProbeReuse, FullReadOpensAnewAndDropsTheProbedFile) {
  TFakeRawScope scope(raw);
  auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A));
  ASSERT_TRUE(IsRAWStream(*s));
  params->SetRAW_HalfSize(true);
  Read(*s, false);
  EXPECT_FALSE(aborting);
  EXPECT_TRUE(raw.Called("half 1"));
  EXPECT_TRUE(raw.Developed());
  EXPECT_EQ(Opens(raw.calls), 2);
  raw.calls.clear();
  Read(*s);
  EXPECT_EQ(Opens(raw.calls), 1);
}

// The reused processor came from the probe's factory; once another is put
// in, the read asks the new one.
TEST_F(CameraRawProbeReuse, NewFactoryOpensAnew) {
  auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A));
  TFakeRaw first;
  {
    TFakeRawScope scope(first);
    ASSERT_TRUE(IsRAWStream(*s));
  }
  TFakeRawScope scope(raw);
  raw.outWidth = 77;
  Read(*s);
  EXPECT_EQ(raw.processors, 1);
  EXPECT_EQ(params->Width(), 77);
  EXPECT_EQ(Opens(first.calls), 1);
}

// The read reports the progress the probe's opening made, and stops where
// the user stopped it, as the processor's own opening would.
TEST_F(CameraRawProbeReuse, ProgressOfTheOpeningIsReported) {
  TFakeRawScope scope(raw);
  raw.progressCallsInOpen = 3;
  auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A));
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    ASSERT_TRUE(IsRAWStream(*s));
    std::vector<int32_t> seen;
    aborting = false;
    InitProgressRec(nullptr, &aborting, progress, [&](vcl::TObject*, int32_t per) {
      seen.push_back(per);
      if (stop && per > 0) aborting = true;
    });
    const int before = raw.processors;
    ReadRAWStream(*s, &bitmap, *params, true, progress);
    EXPECT_EQ(raw.processors, before);  // the probe's processor served
    EXPECT_EQ(seen, stop ? std::vector<int32_t>({0, 6}) : std::vector<int32_t>({0, 6, 13}));
    EXPECT_EQ(aborting, stop);
  }
}

// With LibRaw: a file changed in place between probe and read (same
// length, another camera model) is read again, and the same file gives
// what a read without a probe gives.
TEST_F(CameraRawProbeReuse, RealProcessorNeverServesAChangedFile) {
  ASSERT_TRUE(codecplugin::RawProcessorAvailable());
  DngOptions o;
  o.Orientation = 6;
  o.Model = "TV-1";
  const std::vector<uint8_t> first = BuildDng(o);
  o.Model = "TV-2";
  const std::vector<uint8_t> second = BuildDng(o);
  ASSERT_EQ(first.size(), second.size());

  std::vector<std::string> calls;
  rawtest::TRecordingScope recording(calls);
  auto s = codectest::StreamOf(first);
  Read(*s);
  ASSERT_FALSE(aborting);
  const std::unique_ptr<TIOParams> alone = std::move(params);

  calls.clear();
  params = std::make_unique<TIOParams>();
  ASSERT_TRUE(IsRAWStream(*s));
  Read(*s);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(Opens(calls), 1);
  EXPECT_EQ(params->RAW_Camera(), alone->RAW_Camera());
  EXPECT_EQ(params->Width(), alone->Width());
  EXPECT_EQ(params->Height(), alone->Height());
  EXPECT_EQ(params->OriginalWidth(), alone->OriginalWidth());
  EXPECT_EQ(params->EXIF_Model(), alone->EXIF_Model());
  EXPECT_EQ(params->EXIF_LensModel(), alone->EXIF_LensModel());
  EXPECT_EQ(params->EXIF_ISOSpeedRatings(0), alone->EXIF_ISOSpeedRatings(0));

  calls.clear();
  params = std::make_unique<TIOParams>();
  ASSERT_TRUE(IsRAWStream(*s));
  s->SetPosition(0);
  s->Write(second.data(), static_cast<int64_t>(second.size()));
  Read(*s);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(Opens(calls), 2);
  EXPECT_NE(params->RAW_Camera().find("TV-2"), std::string::npos) << params->RAW_Camera();
}

// The Open dialog's road: a parameter read that detects by content opens
// the file once and reads what a read of the named type reads.
TEST_F(CameraRawProbeReuse, ParamsFromFileOpensOnce) {
  ASSERT_TRUE(codecplugin::RawProcessorAvailable());
  testsupport::ScratchFolder dir;
  DngOptions o;
  o.WithGps = true;
  dir.Write("cam.dng", BuildDng(o));
  std::vector<std::string> calls;
  rawtest::TRecordingScope recording(calls);
  TPelmoraIO typed, detected;
  ASSERT_TRUE(typed.ParamsFromFile(dir.File("cam.dng"), TIOFileType(20)));
  calls.clear();
  ASSERT_TRUE(detected.ParamsFromFile(dir.File("cam.dng"), false));
  EXPECT_EQ(Opens(calls), 1);
  EXPECT_EQ(detected.Params().FileType(), 20);
  EXPECT_EQ(detected.Params().Width(), typed.Params().Width());
  EXPECT_EQ(detected.Params().Height(), typed.Params().Height());
  EXPECT_EQ(detected.Params().RAW_Camera(), typed.Params().RAW_Camera());
  EXPECT_EQ(detected.Params().EXIF_Make(), typed.Params().EXIF_Make());
  EXPECT_EQ(detected.Params().EXIF_DateTimeOriginal(), typed.Params().EXIF_DateTimeOriginal());
  EXPECT_EQ(detected.Params().EXIF_GPSLatitude(), typed.Params().EXIF_GPSLatitude());
}

// The structure's IPTC records reach the parameters beside its EXIF data;
// a file without records leaves none behind.
TEST_F(CameraRawProbeReuse, IptcRecordsOfTheStructure) {
  testsupport::ScratchFolder dir;
  ASSERT_TRUE(dir.Run("convert -size 40x30 gradient:red-blue plain.tif && cp plain.tif iptc.tif && "
                      "cp plain.tif exif.tif && cp plain.tif both.tif && "
                      "exiftool -q -overwrite_original -IPTC:Keywords=alpine iptc.tif both.tif && "
                      "exiftool -q -overwrite_original -ExposureTime=0.01 -Make=Cam exif.tif both.tif"));
  TFakeRawScope scope(raw);
  struct Case {
    const char* File;
    bool Exif, Iptc;
  };
  for (const Case& c : {Case{"plain.tif", false, false}, Case{"iptc.tif", false, true}, Case{"exif.tif", true, false},
                        Case{"both.tif", true, true}}) {
    SCOPED_TRACE(c.File);
    params = std::make_unique<TIOParams>();
    params->IPTC_Info()->AddStringItem(2, 25, "left over");
    vcl::TMemoryStream s;
    s.LoadFromFile(dir.File(c.File));
    Read(s);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(params->EXIF_Make(), c.Exif ? "Cam" : "FakeMake");  // else the processor's
    std::string keywords;
    for (int32_t i = 0; i < params->IPTC_Info()->Count(); ++i)
      if (params->IPTC_Info()->GetRecordNumber(i) == 2 && params->IPTC_Info()->GetDataSet(i) == 25)
        keywords += params->IPTC_Info()->GetStrings(i) + ";";
    EXPECT_EQ(keywords, c.Iptc ? "alpine;" : "");
  }
}

}  // namespace
