// Camera RAW picks its plug-in engine on the raw processor alone; the
// codec plug-in keeps deciding for JPEG, PNG and JPEG 2000.
#include <gtest/gtest.h>

#include "foundation/imaging_engines.h"
#include "foundation/settings.h"

namespace bl {
namespace {

class CameraRawEngine : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override {
    ResetImagingServices();
    FreeGlobalSettings();
  }

  // Fresh settings and services: the codec plug-in and the raw processor
  // answer as given; no native codecs.
  void Install(bool CodecPlugIn, bool RawProcessor) {
    FreeGlobalSettings();
    CreateGlobalSettings();
    TBLImagingServices s;
    s.Loaders[blpiBLLib].Load = [CodecPlugIn](bool, bool) {
      if (CodecPlugIn) BLGlobalSettings()->IncludeActivePlugIn(blpiBLLib);
      return CodecPlugIn;
    };
    s.RawProcessorAvailable = [RawProcessor] { return RawProcessor; };
    SetImagingServices(std::move(s));
  }

  TBLGlobalSettings& G() { return *BLGlobalSettings(); }
};

TEST_F(CameraRawEngine, ResolvesOnTheRawProcessorOnly) {
  struct Case {
    bool codecPlugIn, rawProcessor;
    TBLImagingEngine requested, raw, jpeg, png, j2k;
  };
  const Case cases[] = {
      // The processor alone moves camera RAW to the plug-in engine ...
      {false, true, blenAuto, blenDLL, blenWIC, blenWIC, blenDLL},
      {false, true, blenNative, blenDLL, blenWIC, blenWIC, blenDLL},
      // ... and the codec plug-in alone does not.
      {true, false, blenAuto, blenWIC, blenDLL, blenDLL, blenDLL},
      {true, false, blenNative, blenWIC, blenDLL, blenDLL, blenDLL},
      {false, false, blenAuto, blenWIC, blenWIC, blenWIC, blenDLL},
      // Explicit choices stay, available or not.
      {false, false, blenDLL, blenDLL, blenDLL, blenDLL, blenDLL},
      {false, true, blenWIC, blenWIC, blenWIC, blenWIC, blenDLL},
      {false, true, blenLegacy, blenLegacy, blenWIC, blenWIC, blenDLL},
      {false, true, blenNone, blenNone, blenNone, blenNone, blenNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "plug-in " << c.codecPlugIn << " processor " << c.rawProcessor
                                      << " requested " << int(c.requested));
    Install(c.codecPlugIn, c.rawProcessor);
    G().SetImagingEngines(c.requested);
    EXPECT_EQ(G().ActiveCameraRawEngine(true), c.raw);
    EXPECT_EQ(G().ActiveJPEGEngine(true), c.jpeg);
    EXPECT_EQ(G().ActivePNGEngine(true), c.png);
    EXPECT_EQ(G().ActiveJPEG2000Engine(true), c.j2k);
  }
}

TEST_F(CameraRawEngine, StatusLineListsTheProcessor) {
  Install(false, true);
  EXPECT_EQ(G().GetDebugStr(10), "Raw Engines: [DLL], WIC");
  EXPECT_EQ(G().GetDebugStr(7), "JPEG Engines: [WIC]");
  Install(true, false);
  EXPECT_EQ(G().GetDebugStr(10), "Raw Engines: [WIC]");
}

// This build asks the processor module itself; the codec plug-in still
// answers False.
TEST_F(CameraRawEngine, ThisBuildAsksTheProcessorModule) {
  ResetImagingServices();
  ASSERT_TRUE(static_cast<bool>(ImagingServices().RawProcessorAvailable));
  EXPECT_FALSE(BLLibAvailable(false, false));
  bool processor = ImagingServices().RawProcessorAvailable();
  EXPECT_EQ(G().ActiveCameraRawEngine(true), processor ? blenDLL : blenWIC);
}

}  // namespace
}  // namespace bl
