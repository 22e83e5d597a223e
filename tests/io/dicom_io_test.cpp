// DICOM through the I/O components: single-image saves (pixel formats, the
// stretched copy of a black/white window, tags only), the multi-frame load
// over one data set (every frame as a single load gives it, the window
// restored per frame, the frame time) and the multi-frame save with its
// checks, and tag injection by file name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "foundation/settings.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "params/dicom_tags.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::RunTool;
using testsupport::ScratchFolder;

class DicomIO : public testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
  ScratchFolder dir{"tolvane-dicom-io"};
};

std::vector<uint8_t> ReadAll(const std::string& Name) {
  std::ifstream in(Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A 16-bit grey frame whose samples depend on the frame number.
std::unique_ptr<TBLBitmap> Grey16(int32_t W, int32_t H, int32_t Frame) {
  auto b = std::make_unique<TBLBitmap>();
  b->Allocate(W, H, bl16g, 0, 255);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint16_t*>(b->GetScanline(y));
    for (int32_t x = 0; x < W; ++x) row[x] = static_cast<uint16_t>(1000 * Frame + 37 * x + 311 * y);
  }
  return b;
}

std::unique_ptr<TBLBitmap> Rgb(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>();
  b->Allocate(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      b->SetPixels_bl24RGB(x, y, TRGB{static_cast<uint8_t>(9 * x), static_cast<uint8_t>(20 * y),
                                      static_cast<uint8_t>(x * y)});
  return b;
}

bool SameSamples(TBLBitmap& A, TBLBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat()) return false;
  for (int32_t y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.GetScanline(y), B.GetScanline(y), static_cast<size_t>(A.Width() * A.BitCount() / 8)) != 0)
      return false;
  return true;
}

// ---- Single-image saves ----------------------------------------------------------------

TEST_F(DicomIO, SavedImagesReadBackByTheToolkitAndByUs) {
  struct Case {
    const char* name;
    std::unique_ptr<TBLBitmap> bitmap;
    const char* photometric;
    const char* bits;
  };
  std::vector<Case> cases;
  cases.push_back({"rgb.dcm", Rgb(13, 7), "RGB", "8"});
  cases.push_back({"g16.dcm", Grey16(11, 6, 0), "MONOCHROME2", "16"});
  for (Case& c : cases) {
    TPelmoraIO io;
    io.BLBitmap()->Assign(c.bitmap.get());
    io.SaveToFileDICOM(dir / c.name);
    ASSERT_FALSE(io.Aborting()) << c.name;
    EXPECT_EQ(io.Params().FileType(), 28);
    const std::string dump = RunTool("dcmdump -q " + (dir / c.name), true);
    EXPECT_NE(dump.find(std::string("(0028,0004) CS [") + c.photometric), std::string::npos) << dump;
    EXPECT_NE(dump.find(std::string("(0028,0100) US ") + c.bits), std::string::npos) << dump;
    EXPECT_EQ(dump.find("W: "), std::string::npos) << dump;
    // Our reader gives the samples back (a 16-bit window over the whole
    // range keeps them; the writer's window is 32768/65535).
    TPelmoraIO back;
    ASSERT_TRUE(back.LoadFromFile(dir / c.name, TIOFileType{0})) << c.name;
    if (c.bitmap->PixelFormat() == bl24RGB) EXPECT_TRUE(SameSamples(*back.BLBitmap(), *c.bitmap)) << c.name;
    else EXPECT_EQ(back.BLBitmap()->PixelFormat(), bl16g) << c.name;
  }
}

TEST_F(DicomIO, PixelFormatsWithoutAFormInTheFileRaise) {
  TPelmoraIO io;
  io.BLBitmap()->Allocate(4, 4, bl8p, 0, 255);
  vcl::TMemoryStream out;
  try {
    io.SaveToStreamDICOM(out);
    FAIL() << "no exception";
  } catch (const EBLException& e) {
    EXPECT_STREQ(e.what(), "Unsupported pixel format");
  }
}

// A window kept in the black and white values is written as what the user
// sees, and the caller's bitmap and parameters stay as they were.
TEST_F(DicomIO, ABlackWhiteWindowIsSavedStretchedLeavingTheCallerAlone) {
  TPelmoraIO io;
  io.BLBitmap()->Allocate(8, 2, bl16g, 0, 255);
  for (int32_t x = 0; x < 8; ++x) static_cast<uint16_t*>(io.BLBitmap()->GetScanline(0))[x] = 1000 + 100 * x;
  for (int32_t x = 0; x < 8; ++x) static_cast<uint16_t*>(io.BLBitmap()->GetScanline(1))[x] = 1000;
  io.BLBitmap()->SetBlackValue(1000);
  io.BLBitmap()->SetWhiteValue(1700);
  io.Params().SetDICOM_Range(bldrSetBlackWhite);
  vcl::TMemoryStream out;
  io.SaveToStreamDICOM(out);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().DICOM_Range(), bldrSetBlackWhite);
  EXPECT_EQ(static_cast<uint16_t*>(io.BLBitmap()->GetScanline(0))[7], 1700);

  out.SetPosition(0);
  TPelmoraIO back;
  ASSERT_TRUE(back.LoadFromStream(out, TIOFileType{0}));
  ASSERT_EQ(back.BLBitmap()->PixelFormat(), bl16g);
  const auto* row0 = static_cast<const uint16_t*>(back.BLBitmap()->GetScanline(0));
  const auto* row1 = static_cast<const uint16_t*>(back.BLBitmap()->GetScanline(1));
  EXPECT_EQ(row1[0], row0[0]);
  EXPECT_LT(row0[0], row0[7]);
  EXPECT_GT(row0[7] - row0[0], 60000);  // the window stretched to the full range
}

TEST_F(DicomIO, WithoutAnImageOnlyTheTagsAreWritten) {
  TPelmoraIO io;
  io.BLBitmap()->Allocate(4, 4, bl8g, 0, 255);
  io.Params().SetDICOM_ContainsImage(false);
  io.Params().DICOM_Tags()->SetTagString(0x0010, 0x0010, "Doe^Jane", true);
  vcl::TMemoryStream out;
  io.SaveToStreamDICOM(out);
  ASSERT_FALSE(io.Aborting());
  const std::string file = dir / "tags.dcm";
  out.SaveToFile(file);
  const std::string dump = RunTool("dcmdump -q " + file, true);
  EXPECT_NE(dump.find("Doe^Jane"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("(7fe0,0010)"), std::string::npos) << dump;
}

// ---- Multi-frame -----------------------------------------------------------------------

// Three frames saved in one file load back as three frames with the pixels
// a single load of each index gives. Without a window in the file each
// frame gets the one its own samples give: the window is restored before
// every frame rather than carried over from the one before.
TEST_F(DicomIO, FramesSaveAndLoadThroughOneDataSet) {
  const std::string file = dir / "multi.dcm";
  {
    TPelmoraMIO mio;
    TBLMultiBitmap container;
    mio.SetAttachedBLMBitmap(&container);
    for (int32_t i = 0; i < 3; ++i) container.AppendImage(Grey16(9, 5, i).get());
    container.Params(0)->DICOM_Tags()->SetTagString(0x0018, 0x1063, "40", true);  // frame time, ms
    mio.SaveToFileDICOM(file);
    ASSERT_FALSE(mio.Aborting());
  }
  EXPECT_NE(RunTool("dcmdump -q " + file, true).find("(0028,0008) IS [3]"), std::string::npos);
  ASSERT_TRUE(dir.Run("cp multi.dcm nowindow.dcm && dcmodify -nb -e '(0028,1050)' -e '(0028,1051)' nowindow.dcm"));

  for (const char* name : {"multi.dcm", "nowindow.dcm"}) {
    TPelmoraMIO mio;
    TBLMultiBitmap container;
    mio.SetAttachedBLMBitmap(&container);
    ASSERT_TRUE(mio.LoadFromFileDICOM(dir / name)) << name;
    ASSERT_EQ(container.Count(), 3);
    for (int32_t i = 0; i < 3; ++i) {
      TBLBitmap frame;
      container.CopyToBLBitmap(i, frame);
      TPelmoraIO single;
      single.Params().SetImageIndex(i);
      ASSERT_TRUE(single.LoadFromFile(dir / name, TIOFileType{28}));
      EXPECT_TRUE(SameSamples(frame, *single.BLBitmap())) << name << " frame " << i;
      EXPECT_EQ(container.ImageInfo(i)->DTime, 40) << i;
      EXPECT_EQ(container.Params(i)->FileType(), 28);
    }
  }
}

TEST_F(DicomIO, FramesOfAnotherSizeOrFormatRaise) {
  struct Case {
    std::unique_ptr<TBLBitmap> second;
    const char* message;
  };
  Case cases[] = {{Grey16(9, 6, 1), "DICOM saving: Frame sizes do not match"},
                  {Rgb(9, 5), "DICOM saving: Frame pixel formats do not match"}};
  for (Case& c : cases) {
    TPelmoraMIO mio;
    TBLMultiBitmap container;
    mio.SetAttachedBLMBitmap(&container);
    container.AppendImage(Grey16(9, 5, 0).get());
    container.AppendImage(c.second.get());
    vcl::TMemoryStream out;
    try {
      mio.SaveToStreamDICOM(out);
      ADD_FAILURE() << "no exception: " << c.message;
    } catch (const EBLException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// ---- Injection -------------------------------------------------------------------------

TEST_F(DicomIO, InjectingTagsInPlaceKeepsThePixelBytes) {
  const std::string file = dir / "inject.dcm";
  {
    TPelmoraIO io;
    io.BLBitmap()->Assign(Grey16(10, 4, 2).get());
    io.SaveToFileDICOM(file);
    ASSERT_FALSE(io.Aborting());
  }
  const std::vector<uint8_t> before = ReadAll(file);
  TPelmoraIO io;
  ASSERT_TRUE(io.ParamsFromFile(file, TIOFileType{0}));
  io.Params().DICOM_Tags()->SetTagString(0x0010, 0x0010, "Roe^Richard", true);
  ASSERT_TRUE(io.InjectDICOMTags(file));
  const std::vector<uint8_t> after = ReadAll(file);
  const std::string dump = RunTool("dcmdump -q " + file, true);
  EXPECT_NE(dump.find("Roe^Richard"), std::string::npos) << dump;
  // The pixel data element ends both files, byte for byte.
  const size_t pixels = 10 * 4 * 2 + 12;
  ASSERT_GT(before.size(), pixels);
  ASSERT_GT(after.size(), pixels);
  EXPECT_TRUE(std::equal(before.end() - pixels, before.end(), after.end() - pixels));
  for (const auto& entry : std::filesystem::directory_iterator(dir / ""))
    EXPECT_EQ(entry.path().string().find(".~bl"), std::string::npos) << entry.path();
}

}  // namespace
