// The I/O component end to end with real formats: BMP and PNG files made
// here or by independent tools, loaded and saved through the dispatch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bitmap/resample.h"
#include "foundation/initializer.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;
using bltest::ReadFile;
using bltest::TempDir;

// Appends the low bytes of v, lowest first, so PutLE(s, 54, 4) adds 36 00 00 00 in hex. bytes must
// not exceed 4, because shifting a 32-bit value by 32 or more is undefined.
void PutLE(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A 24-bit bottom-up BMP of 3 x 2 pixels, written by hand: the top row
// red, green, blue; the bottom row white, black, grey. 72 DPI unless asked.
std::string SmallBMP(uint32_t XPerMetre = 2835, uint32_t YPerMetre = 2835) {
  const uint32_t rowBytes = 12;  // 9 bytes of pixels, padded to 4
  std::string s = "BM";
  // The file size is 14 bytes of file header, 40 of info header and 2 rows of 12 bytes, 78 in all.
  PutLE(s, 14 + 40 + rowBytes * 2, 4);
  PutLE(s, 0, 4);
  // The pixel data starts right after the two headers, at 14 + 40 = 54. The offset counts from the
  // start of the BMP, not of whatever stream holds it.
  PutLE(s, 54, 4);
  PutLE(s, 40, 4);
  PutLE(s, 3, 4);
  // A positive height marks the rows as stored bottom-up, which is why the white row is appended
  // before the red one.
  PutLE(s, 2, 4);
  PutLE(s, 1, 2);
  PutLE(s, 24, 2);
  PutLE(s, 0, 4);
  PutLE(s, rowBytes * 2, 4);
  // BMP keeps its resolution in pixels per metre: 2835 * 0.0254 is about 72 DPI, and 5670 gives
  // 144.
  PutLE(s, XPerMetre, 4);
  PutLE(s, YPerMetre, 4);
  PutLE(s, 0, 4);
  PutLE(s, 0, 4);
  // Bottom row first, blue-green-red.
  s += std::string("\xff\xff\xff\x00\x00\x00\x80\x80\x80", 9) + std::string(3, '\0');
  // The explicit length is needed because the pixels contain zero bytes. Built from the bare
  // literal, this string would end at its first byte and be empty.
  s += std::string("\x00\x00\xff\x00\xff\x00\xff\x00\x00", 9) + std::string(3, '\0');
  return s;
}

// Samples three pixels that together expose swapped colour channels, flipped rows and wrong row
// padding. The ASSERT lines leave only this helper, not the calling test, so a test goes on after
// a failure here.
void ExpectSmallBMPPixels(TBLBitmap& b) {
  ASSERT_EQ(b.Width(), 3);
  ASSERT_EQ(b.Height(), 2);
  ASSERT_EQ(b.PixelFormat(), bl24RGB);
  const TRGB red = b.GetPixels_bl24RGB(0, 0), blue = b.GetPixels_bl24RGB(2, 0), grey = b.GetPixels_bl24RGB(2, 1);
  EXPECT_EQ(red.r, 255);
  EXPECT_EQ(red.g, 0);
  EXPECT_EQ(blue.b, 255);
  EXPECT_EQ(blue.r, 0);
  EXPECT_EQ(grey.g, 0x80);
}

// Gives each test a fresh static initialization and an empty directory of its own. As a member,
// fDir is built before SetUp and destroyed after TearDown, so its files outlast the finalization.
class Files : public ::testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
  TempDir fDir;
};

// The same bytes are stored under different names, so only the name and the checkUnknown flag
// decide whether the load succeeds. "wrong.png" appears twice to show that the flag alone turns
// the failure into a success.
TEST_F(Files, ABMPLoadsByExtensionByContentAndAsAFrame) {
  const std::string bmp = SmallBMP();
  struct Case {
    const char* name;
    bool checkUnknown;
    bool loads;
  } cases[] = {
      {"right.bmp", false, true},
      {"wrong.png", false, false},
      {"wrong.png", true, true},
      {"noext", true, true},
      {"frame.bmp::0", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    // Without "::" colons is npos, and substr(0, npos) gives the whole name. For "frame.bmp::0"
    // the file written is "frame.bmp", and the suffix is put back only on the name that is loaded.
    const size_t colons = name.find("::");
    const std::string file = fDir.Write(name.substr(0, colons), bmp);
    if (colons != std::string::npos) name = file + name.substr(colons);
    else name = file;
    TPelmoraIO io;
    EXPECT_EQ(io.LoadFromFile(name, c.checkUnknown), c.loads);
    // Aborting must mirror the return value, since callers may look at either of them.
    EXPECT_EQ(io.Aborting(), !c.loads);
    if (!c.loads) continue;
    ExpectSmallBMPPixels(*io.BLBitmap());
    EXPECT_EQ(io.Params().FileType(), 5);
    // The frame suffix must not end up in the stored name: for "frame.bmp::0" the parameters hold
    // the plain file.
    EXPECT_EQ(io.Params().Filename(), file);
    EXPECT_EQ(io.Params().DpiX(), 72);  // 2835 per metre
  }
}

// A bitmap with its own parameters enabled gets what a load reads there,
// whether the component is made for it or the bitmap loads itself.
TEST_F(Files, ALoadFillsTheBitmapsOwnParameters) {
  // First the component works on a borrowed bitmap whose own parameters are enabled, then a bitmap
  // loads itself. Both must leave type, name and size in the bitmap's parameters.
  const std::string file = fDir.Write("own.bmp", SmallBMP());
  TBLBitmap bitmap;
  bitmap.SetParamsEnabled(true);
  {
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    ASSERT_TRUE(io->LoadFromFile(file, false));
    EXPECT_EQ(bitmap.Params().FileType(), 5);
    EXPECT_EQ(bitmap.Params().Filename(), file);
    EXPECT_EQ(bitmap.Params().Width(), 3);
    EXPECT_EQ(bitmap.Params().DpiX(), 72);
    // With the bitmap's parameters switched off, io->Params() gives the component's own again, so
    // the next two checks can see that the load did not write there as well.
    bitmap.SetParamsEnabled(false);
    EXPECT_EQ(io->Params().FileType(), 0);  // the component's own were left alone
    EXPECT_EQ(io->Params().Filename(), "");
  }
  TBLBitmap self;
  self.SetParamsEnabled(true);
  ASSERT_TRUE(self.LoadFromFile(file, false));
  ExpectSmallBMPPixels(self);
  EXPECT_EQ(self.Params().FileType(), 5);
  EXPECT_EQ(self.Params().Height(), 2);
}

// Equalising the resolution after a load: filtered, the image becomes
// 24-bit through the settings' filter; otherwise pixels are picked.
TEST_F(Files, FilteredDpiEqualisingUsesTheSettingsFilter) {
  // 144 DPI across, 72 down: the height doubles.
  const std::string file = fDir.Write("wide.bmp", SmallBMP(5670, 2835));
  // Loaded without any adjustment, this picture proves that 144 and 72 DPI are read correctly and
  // later serves as the source for the expected result.
  TPelmoraIO plain;
  ASSERT_TRUE(plain.LoadFromFile(file, false));
  ASSERT_EQ(plain.Params().DpiX(), 144);
  ASSERT_EQ(plain.Params().DpiY(), 72);

  for (TResampleFilter filter : {rfTriangle, rfLanczos3}) {
    SCOPED_TRACE(static_cast<int>(filter));
    // The filter comes from the process-wide settings and not from the component, so it has to be
    // set before the load.
    BLGlobalSettings()->SetDefaultResampleFilter(filter);
    TPelmoraIO io;
    io.SetAutoAdjustDPI(true);
    io.SetFilteredAdjustDPI(true);
    ASSERT_TRUE(io.LoadFromFile(file, false));
    TBLBitmap& b = *io.BLBitmap();
    ASSERT_EQ(b.Width(), 3);
    // The lower resolution is raised to the higher one: 2 rows * 144 / 72 = 4 rows, while the
    // width stays at 3. The parameters must report the new height and 144 DPI too.
    ASSERT_EQ(b.Height(), 4);
    EXPECT_EQ(b.PixelFormat(), bl24RGB);
    EXPECT_EQ(io.Params().Height(), 4);
    EXPECT_EQ(io.Params().DpiY(), 144);

    TBLBitmap expected(3, 4, bl24RGB, 0, 255);
    // The expected picture is made by resampling the unadjusted one directly with the same filter,
    // so a load that ignored the setting would differ for at least one of the two filters.
    ResampleFiltered(plain.BLBitmap(), &expected, nullptr, nullptr, nullptr, {}, filter);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 3; ++x) {
        const TRGB got = b.GetPixels_bl24RGB(x, y), want = expected.GetPixels_bl24RGB(x, y);
        EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b) << x << "," << y;
      }
    // Between the red top row and the white bottom row a filter blends.
    const TRGB blended = b.GetPixels_bl24RGB(0, 2);
    // In column 0 green is 0 in the red row and 255 in the white row, so a value strictly between
    // them can only come from mixing both.
    EXPECT_GT(blended.g, 0);
    EXPECT_LT(blended.g, 255);
  }

  TPelmoraIO picked;
  // The settings still name rfLanczos3 from the loop above. It must have no effect here, as
  // filtered adjustment was not switched on for this component.
  picked.SetAutoAdjustDPI(true);
  ASSERT_TRUE(picked.LoadFromFile(file, false));
  ASSERT_EQ(picked.BLBitmap()->Height(), 4);
  for (int32_t y = 0; y < 4; ++y) {
    const TRGB p = picked.BLBitmap()->GetPixels_bl24RGB(0, y);
    EXPECT_EQ(p.g, y < 2 ? 0 : 255) << y;  // rows repeated, nothing blended
  }
}

// The picture lies between 100 bytes of filler and a trailer. Its pixel offset of 54 must
// therefore be taken from where the load starts, which is byte 154 of the stream, and the trailer
// must do no harm.
TEST_F(Files, StreamsAndBuffersAtAnOffsetLoadTheImageThere) {
  const std::string bmp = SmallBMP();
  vcl::TMemoryStream s;
  const std::string before(100, 'x');
  s.WriteBuffer(before.data(), 100);
  s.WriteBuffer(bmp.data(), static_cast<int64_t>(bmp.size()));
  s.WriteBuffer("trailing", 8);
  // Type 0 leaves the format to be found from the content, while 5 names BMP outright.
  for (TIOFileType type : {TIOFileType(0), TIOFileType(5)}) {
    SCOPED_TRACE(type);
    // The position has to be set again for each round, because writing and the previous load have
    // moved it.
    s.SetPosition(100);
    TPelmoraIO io;
    ASSERT_TRUE(io.LoadFromStream(s, type));
    ExpectSmallBMPPixels(*io.BLBitmap());
    EXPECT_EQ(io.Params().Filename(), "");
  }
  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromBuffer(bmp.data(), static_cast<int32_t>(bmp.size()), 0));
  ExpectSmallBMPPixels(*io.BLBitmap());
}

TEST_F(Files, ASaveOverAnExistingFileReplacesItWholeAndKeepsItsMode) {
  // The old content is plain text, so any remainder of it would spoil the result, and the unusual
  // mode 0640 shows whether the replaced file keeps its permissions.
  const std::string name = fDir.Write("pic.bmp", "an older picture");
  ::chmod(name.c_str(), 0640);
  TPelmoraIO io;
  // Each SmallBMP() call makes a temporary that lives until the end of the full expression, so the
  // data pointer stays valid during the load.
  ASSERT_TRUE(io.LoadFromBuffer(SmallBMP().data(), static_cast<int32_t>(SmallBMP().size()), 5));
  io.SaveToFile(name, 0);
  ASSERT_FALSE(io.Aborting());
  // A single entry in the directory means that the save left no temporary or backup file behind.
  EXPECT_EQ(fDir.Count(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(io.Params().Filename(), name);

  TPelmoraIO back;
  ASSERT_TRUE(back.LoadFromFile(name, false));
  ExpectSmallBMPPixels(*back.BLBitmap());
  // An independent reader agrees.
  const std::string ppm = fDir.File("check.ppm");
  ASSERT_EQ(std::system(("/usr/bin/convert '" + name + "' -depth 8 -compress none ppm:'" + ppm + "'").c_str()), 0)
      << "ImageMagick (/usr/bin/convert) is needed";
  // The comparison is exact, including the space that ends each row of the converter's text. The
  // top row comes first, and grey 0x80 reads as 128.
  EXPECT_EQ(ReadFile(ppm), "P3\n3 2\n255\n255 0 0 0 255 0 0 0 255 \n255 255 255 0 0 0 128 128 128 \n");
}

TEST_F(Files, APNGSavedUnderAJPEGNameLoadsOnlyByContent) {
  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromBuffer(SmallBMP().data(), static_cast<int32_t>(SmallBMP().size()), 5));
  const std::string png = fDir.File("pic.png");
  io.SaveToFile(png, 0);
  ASSERT_FALSE(io.Aborting());
  // An outside checker confirms that the file is a valid PNG, so that the failure below can only
  // be due to its new name.
  ASSERT_EQ(std::system(("pngcheck -q '" + png + "' > /dev/null").c_str()), 0) << "pngcheck is needed";
  const std::string jpg = fDir.File("pic.jpg");
  ASSERT_EQ(std::rename(png.c_str(), jpg.c_str()), 0);

  TPelmoraIO back;
  // Without the content check the extension decides, and a PNG is refused under a JPEG name. With
  // it the load reports type 8, the true format.
  EXPECT_FALSE(back.LoadFromFile(jpg, false));
  ASSERT_TRUE(back.LoadFromFile(jpg, true));
  EXPECT_EQ(back.Params().FileType(), 8);
  ExpectSmallBMPPixels(*back.BLBitmap());
}

TEST_F(Files, StreamSavesRoundTripAfterOtherData) {
  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromBuffer(SmallBMP().data(), static_cast<int32_t>(SmallBMP().size()), 5));
  for (TIOFileType type : {TIOFileType(5), TIOFileType(8)}) {
    SCOPED_TRACE(type);
    vcl::TMemoryStream s;
    s.WriteBuffer("header..", 8);
    // The save starts at the current position, 8, and must not go back to overwrite the header.
    io.SaveToStream(s, type);
    ASSERT_FALSE(io.Aborting());
    s.SetPosition(8);
    TPelmoraIO back;
    // Loading with type 0 makes the reader recognise the format itself, so the type check below
    // tests what was really written.
    ASSERT_TRUE(back.LoadFromStream(s, 0));
    EXPECT_EQ(back.Params().FileType(), type);
    ExpectSmallBMPPixels(*back.BLBitmap());
  }
}

TEST_F(Files, AnAsynchronousLoadHoldsTheImageAfterWaitThreads) {
  const std::string name = fDir.Write("pic.bmp", SmallBMP());
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->SetAsyncMode(true);
  EXPECT_TRUE(io->LoadFromFileBMP(name));
  // Only after this wait may the bitmap and Aborting be read. The true returned by an asynchronous
  // load does not yet show that the picture arrived.
  io->WaitThreads(false);
  EXPECT_EQ(io->ThreadsCount(), 0);
  EXPECT_FALSE(io->Aborting());
  ExpectSmallBMPPixels(bitmap);

  TBLBitmap other;
  // The component is pointed at another bitmap only once its queue is empty, so the first load can
  // no longer be writing.
  io->SetAttachedBLBitmap(&other);
  EXPECT_TRUE(io->LoadFromFile(name, true));
  io->WaitThreads(false);
  ExpectSmallBMPPixels(other);
}

TEST_F(Files, TheAlphaOfA32BitBMPBecomesTheAlphaChannel) {
  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromBuffer(SmallBMP().data(), static_cast<int32_t>(SmallBMP().size()), 5));
  // AlphaChannel() supplies a channel although this picture was loaded without one.
  // AlphaChannelOpt() gives null in that case, which the last check relies on.
  TBLBitmap* alpha = io.BLBitmap()->AlphaChannel();
  alpha->SetPixels_bl8(0, 0, 0);
  alpha->SetPixels_bl8(1, 0, 100);
  // This flag asks the BMP writer to store the alpha values. The load sets it in its own
  // parameters when it finds them.
  io.Params().SetBMP_HandleTransparency(true);
  const std::string name = fDir.File("alpha.bmp");
  io.SaveToFileBMP(name);
  ASSERT_FALSE(io.Aborting());

  TPelmoraIO back;
  ASSERT_TRUE(back.LoadFromFile(name, false));
  ASSERT_NE(back.BLBitmap()->AlphaChannelOpt(), nullptr);
  EXPECT_EQ(back.BLBitmap()->AlphaChannelOpt()->GetPixels_bl8(0, 0), 0);
  EXPECT_EQ(back.BLBitmap()->AlphaChannelOpt()->GetPixels_bl8(1, 0), 100);
  // A pixel that was never touched must come back opaque, at 255.
  EXPECT_EQ(back.BLBitmap()->AlphaChannelOpt()->GetPixels_bl8(2, 1), 255);
  EXPECT_TRUE(back.Params().BMP_HandleTransparency());
  // The next load starts without the old channel.
  ASSERT_TRUE(back.LoadFromBuffer(SmallBMP().data(), static_cast<int32_t>(SmallBMP().size()), 5));
  EXPECT_EQ(back.BLBitmap()->AlphaChannelOpt(), nullptr);
}

TEST_F(Files, PixmapsAndWirelessBitmapsGoBothWays) {
  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromBuffer(SmallBMP().data(), static_cast<int32_t>(SmallBMP().size()), 5));
  const std::string ppm = fDir.File("pic.ppm");
  io.SaveToFile(ppm, 0);
  ASSERT_FALSE(io.Aborting());
  const std::string check = fDir.File("check.ppm");
  ASSERT_EQ(std::system(("/usr/bin/convert '" + ppm + "' -depth 8 -compress none ppm:'" + check + "'").c_str()), 0)
      << "ImageMagick (/usr/bin/convert) is needed";
  EXPECT_EQ(ReadFile(check), "P3\n3 2\n255\n255 0 0 0 255 0 0 0 255 \n255 255 255 0 0 0 128 128 128 \n");
  // Misnamed, it is found by its content.
  const std::string misnamed = fDir.File("pic.tga");
  ASSERT_EQ(std::rename(ppm.c_str(), misnamed.c_str()), 0);
  TPelmoraIO back;
  ASSERT_TRUE(back.LoadFromFile(misnamed, true));
  EXPECT_EQ(back.Params().FileType(), 12);
  ExpectSmallBMPPixels(*back.BLBitmap());

  // A 1-bit image as WBMP, through a stream.
  TPelmoraIO bw;
  // A width of 9 makes each row spill into a second byte. Pixel 8 is the first bit there and pixel
  // 7 the last bit of the first byte, so a wrong row length or bit order shows in the checks
  // below.
  bw.BLBitmap()->Allocate(9, 2, bl1g, 0, 255);
  bw.BLBitmap()->SetPixels_bl1g(8, 1, true);
  vcl::TMemoryStream s;
  bw.SaveToStream(s, 16);
  ASSERT_FALSE(bw.Aborting());
  s.SetPosition(0);
  TPelmoraIO wb;
  // The type is given outright, since WBMP has no signature by which its content could be
  // recognised.
  ASSERT_TRUE(wb.LoadFromStream(s, 16));
  ASSERT_EQ(wb.BLBitmap()->Width(), 9);
  EXPECT_TRUE(wb.BLBitmap()->GetPixels_bl1g(8, 1));
  EXPECT_FALSE(wb.BLBitmap()->GetPixels_bl1g(7, 1));
}

// The cuts leave only the two letters "BM", the file header alone, 16 bytes of the info header,
// and all but the last header byte. None may load, even with the content check on.
TEST_F(Files, ATruncatedFileFailsCleanly) {
  const std::string bmp = SmallBMP();
  // Cuts inside the headers; what a cut in the pixels gives is the reader's call.
  for (size_t cut : {size_t(2), size_t(14), size_t(30), size_t(53)}) {
    SCOPED_TRACE(cut);
    const std::string name = fDir.Write("cut.bmp", bmp.substr(0, cut));
    TPelmoraIO io;
    EXPECT_FALSE(io.LoadFromFile(name, true));
    EXPECT_TRUE(io.Aborting());
  }
}

}  // namespace
