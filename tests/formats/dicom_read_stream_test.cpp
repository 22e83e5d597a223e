// The DICOM entry points over whole streams: parameters, frame counts,
// files of elements only and deflated files through to their pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom.h"
#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "params/dicom_tags.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/dicom_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using dcmbuild::TBytes;
using dcmbuild::TWriter;

// Feeds DICOM bytes, built in memory or made with command line tools, to the stream entry points
// and checks what reaches the parameters and the bitmap. Read wraps the bytes in a memory stream,
// runs ReadDICOMStream with a silent progress record and turns the abort flag into its result.
// Successive reads in a test write to the same params, so an expectation has to stand between the
// read it concerns and the next one. The image count functions take no progress record and report
// failure as 0.
class DicomReadStream : public testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }

  // True when the read did not abort.
  bool Read(const TBytes& Data, bool ParamsOnly, TBLBitmap* Bitmap = nullptr) {
    auto s = codectest::StreamOf(Data);
    bool aborting = false;
    TProgressRec progress;
    // The outcome comes back through aborting, so the flag must outlive the read that uses
    // progress.
    InitSilentProgressRec(aborting, true, progress);
    ReadDICOMStream(*s, params, Bitmap, ParamsOnly, progress);
    return !aborting;
  }

  TIOParams params;
};

// A frame is 2 x 2 samples of 2 bytes, so 3 frames give 24 bytes. Count is separate from Frames so
// that the text can disagree with the data, as "0" does with one frame.
TBytes Frames(const char* Count, int Frames) {
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.Image({.Rows = 2, .Columns = 2, .BitsAllocated = 16, .NumberOfFrames = Count});
  w.PixelData(TBytes(static_cast<size_t>(8 * Frames), 1));
  return w.Data;
}

TEST_F(DicomReadStream, ParametersAndFrameCounts) {
  ASSERT_TRUE(Read(Frames("3", 3), true));
  EXPECT_EQ(params.ImageCount(), 3);
  EXPECT_EQ(params.Width(), 2);
  EXPECT_EQ(params.BitsPerSample(), 16);
  EXPECT_TRUE(params.DICOM_ContainsImage());
  // Element values have even length, so "3" is stored with a padding space, which GetTagString
  // keeps.
  EXPECT_EQ(params.DICOM_Tags()->GetTagString(0x0028, 0x0008), "3 ");

  // A frame count of 0 reads as one frame.
  ASSERT_TRUE(Read(Frames("0", 1), true));
  EXPECT_EQ(params.ImageCount(), 1);

  // The file begins at offset 9 here: counting starts at the current position and has to return to
  // it.
  auto s = codectest::StreamOf(Frames("3", 3), 9);
  EXPECT_EQ(ReadDICOMImageCount(*s), 3);
  EXPECT_EQ(s->Position(), 9);

  testsupport::ScratchFolder dir;
  dir.Write("f.dcm", Frames("2", 2));
  EXPECT_EQ(ReadDICOMFileImageCount(dir / "f.dcm"), 2);
}

// A structured report holds elements only: they load as parameters.
TEST_F(DicomReadStream, FileOfElementsOnly) {
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE, {}, "1.2.840.10008.5.1.4.1.1.88.11");
  w.Text(0x0008, 0x0060, "CS", "SR");
  w.BeginSequence(0x0040, 0xA730).BeginItem().Text(0x0040, 0xA010, "CS", "CONTAINS").EndItem().EndSequence();
  ASSERT_TRUE(Read(w.Data, true));
  EXPECT_FALSE(params.DICOM_ContainsImage());
  EXPECT_EQ(params.ImageCount(), 0);
  EXPECT_EQ(params.DICOM_Tags()->GetTagString(0x0008, 0x0060), "SR");
  EXPECT_NE(params.DICOM_Tags()->GetTagChildren(0x0040, 0xA730), nullptr);

  // The same elements with a value running past the end: broken.
  TWriter b;
  b.Preamble().Meta(dcmbuild::kExplicitLE);
  b.Text(0x0008, 0x0060, "CS", "SR");
  // The header promises 5000 bytes where 10 follow.
  b.WithLength(0x0040, 0xA160, "UT", 5000, TBytes(10, 'a'));
  EXPECT_FALSE(Read(b.Data, true));
  auto s = codectest::StreamOf(b.Data);
  EXPECT_EQ(ReadDICOMImageCount(*s), 0);
}

// The frames of a deflated file come from its inflated data set.
TEST_F(DicomReadStream, DeflatedFileDecodesLikeThePlainOne) {
  testsupport::ScratchFolder dir;
  testsupport::RunTool("convert -size 7x5 gradient:black-white -type TrueColor BMP3:" + dir / "in.bmp");
  testsupport::RunTool("img2dcm -i BMP " + dir / "in.bmp" + " " + dir / "plain.dcm");
  testsupport::RunTool("dcmconv +td " + dir / "plain.dcm" + " " + dir / "deflated.dcm");
  TBLBitmap plain, deflated;
  ASSERT_TRUE(Read(dir.Read("plain.dcm"), false, &plain));
  ASSERT_TRUE(Read(dir.Read("deflated.dcm"), false, &deflated));
  ASSERT_EQ(deflated.Width(), 7);
  ASSERT_EQ(deflated.Height(), 5);
  ASSERT_EQ(deflated.PixelFormat(), plain.PixelFormat());
  // The flags gather the result of all 35 pixels, so a mismatch gives one failure and not one per
  // pixel.
  bool differ = false, grey = true;
  for (int32_t y = 0; y < 5; ++y) {
    for (int32_t x = 0; x < 7; ++x) {
      const TRGB a = plain.GetPixels_bl24RGB(x, y), b = deflated.GetPixels_bl24RGB(x, y);
      differ |= a.r != b.r || a.g != b.g || a.b != b.b;
      grey &= b.r == b.g && b.g == b.b;
    }
  }
  EXPECT_FALSE(differ);
  EXPECT_TRUE(grey);
  // Two blank bitmaps would also be equal and grey. The gradient runs from top to bottom, so the
  // first and last rows must differ.
  EXPECT_NE(deflated.GetPixels_bl24RGB(0, 0).r, deflated.GetPixels_bl24RGB(0, 4).r);
}

}  // namespace
