/*
 * Checks the process-wide settings object and the helpers around it. The fixture creates the
 * global instance before each of its tests and frees it afterwards, so a change made in one test
 * does not reach the next. One large test pins the defaults; others make further instances and
 * check that reads and writes go through to the global one, also when instances are created in an
 * unusual order. The remaining tests cover gray conversion, system version lookup, locale names
 * and the vector object hooks, which must be unset again after use.
 */
#include "foundation/settings.h"

#include <gtest/gtest.h>

namespace {

using namespace bl;

// G() dereferences the global pointer, which is null once the settings are freed, so it may be
// called only between SetUp and TearDown.
class Settings : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override { FreeGlobalSettings(); }
  TBLGlobalSettings& G() { return *BLGlobalSettings(); }
};

TEST_F(Settings, EveryDefault) {
  TBLGlobalSettings& s = G();
  EXPECT_TRUE(s.Authoritative());
  struct IntCase {
    const char* name;
    int64_t value, expected;
  };
  // Numbers and enumerators share one table by widening to 64 bits, which the two memory limits
  // given as int64_t shifts also fit. The values are read while the table is built, so nothing in
  // this test may change a setting before it.
  const IntCase ints[] = {
      {"DefaultDpiX", s.DefaultDpiX(), 300},
      {"DefaultDpiY", s.DefaultDpiY(), 300},
      {"DefMinFileSize", s.DefMinFileSize(), -1},
      {"ColorReductionAlgorithm", s.ColorReductionAlgorithm(), -1},
      {"ColorReductionQuality", s.ColorReductionQuality(), -1},
      {"RedToGrayCoef", s.RedToGrayCoef(), 21},
      {"GreenToGrayCoef", s.GreenToGrayCoef(), 71},
      {"BlueToGrayCoef", s.BlueToGrayCoef(), 8},
      {"DefaultResampleFilter", s.DefaultResampleFilter(), 9},
      {"DefaultAlphaThreshold", s.DefaultAlphaThreshold(), 225},
      {"BufferedReadStreamSize", s.BufferedReadStreamSize(), 1024},
      {"EMFBackgroundColor", s.EMFBackgroundColor(), 0x1FFFFFFF},
      {"MaxImageEMFSize", s.MaxImageEMFSize(), 8000},
      {"MaxImageEMFMatrixSize", s.MaxImageEMFMatrixSize(), 64000000},
      {"ObjectsTIFFTag", s.ObjectsTIFFTag(), 40101},
      {"EXIFInteroperabilityIndexUsage", s.EXIFInteroperabilityIndexUsage(), 2},
      {"EXIFMakerNotesHandling", s.EXIFMakerNotesHandling(), 1},
      {"DICOMWindowingStrategy", s.DICOMWindowingStrategy(), 2},
      {"JPEG2000SliceMemoryThreshold", s.JPEG2000SliceMemoryThreshold(), 300000000},
      {"PDFRenderTimeLimit", s.PDFRenderTimeLimit(), 10000},
      {"PDFRenderMemoryLimit", s.PDFRenderMemoryLimit(), int64_t{512} << 20},
      {"ThumbnailSize", s.ThumbnailSize(), 250},
      {"DownloadTimeLimit", s.DownloadTimeLimit(), 600000},
      {"DownloadMemoryLimit", s.DownloadMemoryLimit(), int64_t{64} << 20},
      {"ImageProcMaxThreads", s.ImageProcMaxThreads(), 4},
      {"ImageProcThreadsMinSize", s.ImageProcThreadsMinSize(), 65536},
      {"DefaultCoresCount", s.DefaultCoresCount(), -1},
      {"MsgLanguage", s.MsgLanguage(), msSystem},
      {"OpSys", s.OpSys(), blosUnknown},
      {"FileFormatCount", s.FileFormatCount(), 0},
  };
  for (const IntCase& c : ints) EXPECT_EQ(c.value, c.expected) << c.name;

  struct BoolCase {
    const char* name;
    bool value, expected;
  };
  const BoolCase bools[] = {
      {"AutoAdjustDPI", s.AutoAdjustDPI(), false},
      {"AutoSetBitDepth", s.AutoSetBitDepth(), false},
      {"AutoOptimizeOnSave", s.AutoOptimizeOnSave(), false},
      {"UseEXIFDateTime", s.UseEXIFDateTime(), false},
      {"AutoLocateOnDisk", s.AutoLocateOnDisk(), true},
      {"AutoFragmentBitmap", s.AutoFragmentBitmap(), true},
      {"UseGDIPlus", s.UseGDIPlus(), true},
      {"UseCMYKProfile", s.UseCMYKProfile(), true},
      {"EnableCMS", s.EnableCMS(), false},
      {"ApplyColorProfileOnRendering", s.ApplyColorProfileOnRendering(), true},
      {"UseRelativeStreams", s.UseRelativeStreams(), false},
      {"UTF8EncodeImagingAnnot", s.UTF8EncodeImagingAnnot(), true},
      {"DICOMKeepMainImageTag", s.DICOMKeepMainImageTag(), false},
      {"UseDefaultFileExists", s.UseDefaultFileExists(), false},
      {"DLLLoadingLogEnabled", s.DLLLoadingLogEnabled(), false},
      {"UnicodeOS", s.UnicodeOS(), true},
  };
  for (const BoolCase& c : bools) EXPECT_EQ(c.value, c.expected) << c.name;

  for (const std::string& text : {s.WICFileTypes(), s.TempPath(), s.ProxyAddress(), s.ProxyUser(), s.ProxyPassword()})
    EXPECT_EQ(text, "");
  // Searching backwards from position 0 can match only at the very start, so this tests the prefix
  // and leaves the rest of the text open.
  EXPECT_EQ(s.AttributionStr().rfind("Created with Pelmora ", 0), 0u);
  EXPECT_EQ(s.ConvertColorFunction(), &ConvertColorRow);
  EXPECT_TRUE(s.ActivePlugIns().Empty());
  EXPECT_TRUE(s.CheckedPlugIns().Empty());
  for (TBLImagingEngine e : {s.JPEGEngine(), s.PNGEngine(), s.JPEG2000Engine(), s.CameraRawEngine(),
                             s.PDFEngine(), s.WebPEngine()})
    EXPECT_EQ(e, blenAuto);
  EXPECT_EQ(s.FileFormats(), nullptr);
  // With no formats registered, index 0 is already out of range and gives null instead of raising.
  EXPECT_EQ(s.GetFileFormat(0), nullptr);
  // The colour count and the resolution depend on the machine, so only their sign can be checked.
  EXPECT_GT(s.SystemColors(), 0);
  EXPECT_GT(s.SystemDpiX(), 0);

  const TIOParamDefaults& d = *s.IOParamDefaults();
  // All seven switches must be off: a single one that is on makes the whole expression true.
  EXPECT_FALSE(d.EnableAdjustOrientation || d.RAW_AutoAdjustColors || d.RAW_HalfSize || d.RAW_GetEmbeddedJpeg ||
               d.RAW_UseAutoWB || d.RAW_UseCameraWB || d.PSD_LoadLayers);
  EXPECT_EQ(d.RAW_EmbeddedJpegMinWidth, 800);
  EXPECT_EQ(d.RAW_EmbeddedJpegMinHeight, 800);
  EXPECT_EQ(d.RAW_EmbeddedJpegLoading, blrlDefault);
  EXPECT_EQ(d.RAW_Interpolation, blRAWInterpolationLinear);
  EXPECT_TRUE(d.RAW_QuickInterpolate);
  EXPECT_EQ(d.JPEG_DCTMethod, ioJPEG_ISLOW);
  EXPECT_EQ(d.JPEG_Quality, 80);
  EXPECT_EQ(d.JPEG_Scale, ioJPEG_FULLSIZE);
  EXPECT_EQ(d.DICOM_Range, bldrAdjust);

  const TBLSVGParams& svg = *s.SVGParams();
  EXPECT_FALSE(svg.AllowWebDownload);
  EXPECT_EQ(svg.ForceBackground, vcl::clNone);
  EXPECT_EQ(svg.MaxLayerSize, 10000);
  EXPECT_EQ(svg.MaxPointCount, 500000);
  EXPECT_EQ(svg.MaxTagCount, 2000);
  EXPECT_EQ(s.PdfViewerDefaults()->DPI, 96);
}

TEST_F(Settings, FurtherInstancesForwardReadsAndWritesToTheGlobalOne) {
  // The global instance already exists, so this one does not hold the values itself but passes
  // calls on.
  auto second = std::make_unique<TBLGlobalSettings>(nullptr);
  EXPECT_FALSE(second->Authoritative());
  second->SetDefaultDpiX(72);
  EXPECT_EQ(G().DefaultDpiX(), 72);
  G().SetTempPath("/var/tmp");
  EXPECT_EQ(second->TempPath(), "/var/tmp");
  // The pointers are equal, so the grouped defaults are one shared object: a change through either
  // instance is seen by both.
  EXPECT_EQ(second->IOParamDefaults(), G().IOParamDefaults());
  second->SetJPEGEngine(blenWIC);
  EXPECT_EQ(G().JPEGEngine(), blenWIC);

  // Taken before the second instance goes, so the comparison afterwards shows that its destructor
  // neither freed nor replaced the shared object.
  TIOParamDefaults* defaults = G().IOParamDefaults();
  second.reset();
  // The holding instance and what it owns outlive the forwarding one.
  EXPECT_EQ(G().IOParamDefaults(), defaults);
  EXPECT_EQ(G().DefaultDpiX(), 72);
}

TEST(SettingsLifecycle, GlobalInstanceHoldsTheValuesEvenWhenNotTheFirst) {
  // An instance made before start-up becomes the first of the process;
  // the global one made afterwards must still hold values of its own.
  auto early = std::make_unique<TBLGlobalSettings>(nullptr);
  // Must become the holder of the values although another instance already exists. If holding
  // depended on being first in the process, the global one would not be authoritative here.
  CreateGlobalSettings();
  ASSERT_NE(BLGlobalSettings(), nullptr);
  EXPECT_TRUE(BLGlobalSettings()->Authoritative());
  EXPECT_EQ(BLGlobalSettings()->DefaultDpiX(), 300);
  BLGlobalSettings()->SetDefaultDpiY(150);
  EXPECT_EQ(BLGlobalSettings()->DefaultDpiY(), 150);
  FreeGlobalSettings();
  EXPECT_EQ(BLGlobalSettings(), nullptr);
  // A forwarding instance that outlives the global answers from its own fields.
  auto late = std::make_unique<TBLGlobalSettings>(nullptr);
  // The 150 written above went to DefaultDpiY of the freed global instance; this one is created
  // afterwards and starts from the default.
  EXPECT_EQ(late->DefaultDpiX(), 300);
  late.reset();
  early.reset();
  // The global pointer is already null here, so freeing a second time has to be accepted.
  FreeGlobalSettings();
}

TEST_F(Settings, WritingAnEngineForgetsItsResolvedValue) {
  G().SetPNGEngine(blenNative);
  EXPECT_EQ(G().PNGEngine(), blenNative);
  // The setting itself reads blenNative, yet the active engine for index 1 is blenAuto: a write
  // does not fill in the resolved value. An index as far out as 99 gives the same answer and does
  // not raise.
  EXPECT_EQ(G().ActiveImagingEngine(1), blenAuto);
  EXPECT_EQ(G().ActiveImagingEngine(99), blenAuto);
}

TEST_F(Settings, GrayFromColour) {
  EXPECT_EQ(G().RGBToGray(0xFFFFFF), 255);
  EXPECT_EQ(G().RGBToGray(0), 0);
  // Blue is the low byte and red the high one. The weights are percentages and the result is cut,
  // not rounded: 255 * 8 / 100 = 20.4 gives 20, and for red 255 * 21 / 100 = 53.55 gives 53.
  EXPECT_EQ(G().RGBToGray(0x0000FF), 20);
  EXPECT_EQ(G().RGBToGray(0xFF0000), 53);
  int32_t r = 0, g = 0, b = 0;
  G().GetColorToGrayCoefficients(r, g, b);
  // The weights must add up to 100, or white would no longer map to 255.
  EXPECT_EQ(r + g + b, 100);
  G().SetRedToGrayCoef(100);
  G().SetGreenToGrayCoef(0);
  G().SetBlueToGrayCoef(0);
  // With all the weight on red, the gray value is the red byte itself: 0x7F is 127.
  EXPECT_EQ(G().RGBToGray(0x7F0000), 127);
}

TEST(OpSysDetection, VersionTable) {
  struct Case {
    uint32_t platform, major, minor, build;
    TBLOpSys expected;
  };
  // Each row reads platform, major, minor, build, expected. The build matters for version 10:
  // 22000 still counts as blosWin10, and 22001 is the first blosWin11. A platform other than 1 or
  // 2 is unknown even with a version number that exists elsewhere in the table.
  const Case cases[] = {
      {1, 4, 0, 0, blosWin95},      {1, 4, 10, 0, blosWin98},      {1, 4, 90, 0, blosWinME},
      {1, 4, 1, 0, blosUnknown},    {1, 5, 0, 0, blosUnknown},     {2, 4, 0, 0, blosWinNT4},
      {2, 5, 0, 0, blosWin2000},    {2, 5, 1, 0, blosWinXP},       {2, 5, 2, 0, blosWin2003},
      {2, 6, 0, 0, blosWinVista},   {2, 6, 1, 0, blosWin7},        {2, 6, 2, 0, blosWin8},
      {2, 6, 3, 9600, blosUnknown}, {2, 10, 0, 22000, blosWin10},  {2, 10, 0, 22001, blosWin11},
      {0, 10, 0, 0, blosUnknown},   {3, 6, 1, 0, blosUnknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpSysFromVersion(c.platform, c.major, c.minor, c.build), c.expected)
        << c.platform << " " << c.major << "." << c.minor << " build " << c.build;
  // Detection on the running system gives blosUnknown, which agrees with the OpSys default checked
  // above.
  EXPECT_EQ(DetectOpSys(), blosUnknown);
}

TEST_F(Settings, LanguageOfTheUserInterfaceWords) {
  // An empty name and the plain C and POSIX locales count as English. Otherwise the whole language
  // part decides, so "en_GB.UTF-8" passes while "ena_XX" fails although it also begins with "en".
  for (const char* name : {"", "C", "POSIX", "C.UTF-8", "en", "en_GB.UTF-8", "en_US"})
    EXPECT_TRUE(LocaleNameIsEnglish(name)) << name;
  for (const char* name : {"de_DE.UTF-8", "fr", "eo", "ena_XX"}) EXPECT_FALSE(LocaleNameIsEnglish(name)) << name;
  // Setting the language explicitly keeps the answer independent of the locale the tests run
  // under.
  G().SetMsgLanguage(msEnglish);
  EXPECT_TRUE(G().MsgLanguage_IsEnglish());
  G().SetMsgLanguage(msGerman);
  EXPECT_FALSE(G().MsgLanguage_IsEnglish());
}

TEST(VectorObjectsHooks, UnsetHooksAnswerFalseAndZero) {
  vcl::TObject view;
  EXPECT_FALSE(IsVectorObjectsView(&view));
  EXPECT_EQ(VectorObjectsCount(&view), 0);
  // The count is given only for an object the first hook accepts. With that hook unset the object
  // counts as no view, so the answer is 0 although the second hook would return 5.
  SetVectorObjectsHooks(nullptr, [](vcl::TObject*) { return 5; });
  EXPECT_EQ(VectorObjectsCount(&view), 0);
  SetVectorObjectsHooks([](vcl::TObject*) { return true; }, [](vcl::TObject*) { return 5; });
  EXPECT_EQ(VectorObjectsCount(&view), 5);
  // The hooks are process-wide and are not reset by any fixture, so they are cleared here for the
  // tests that run later.
  SetVectorObjectsHooks(nullptr, nullptr);
}

}  // namespace
