// EXIF thumbnails (an old-style JPEG page inside the EXIF block) of JPEG
// files whose thumbnail exiftool put in: the EXIF bitmap of a normal read,
// the JPEG reader's thumbnail mode, and the fallback when there is none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/tiff_decode_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using tiffdecode::Bytes;
using tiffdecode::ParsePnm;
using tiffdecode::ReadFile;
using tiffdecode::TPnm;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// Builds JPEG files with command-line tools, reads them back through the JPEG stream reader and
// compares thumbnails with what djpeg decodes from the same data. SetUp creates the global
// settings before anything else, then leaves a plain picture, one with an embedded thumbnail and
// one with EXIF data alone in a scratch folder. The tests pass these, or altered copies, through
// one read helper that fills a bitmap and a parameter object. Options therefore have to be set on
// the parameters before that helper runs, and the EXIF bitmap is looked at afterwards.
class ExifThumbnail : public ::testing::Test {
protected:
  void SetUp() override {
    bl::CreateGlobalSettings();
    bl::ResetImagingServices();
    // A picture of 640 x 480 and a thumbnail of other colours and size,
    // put in by exiftool; the same picture with EXIF but no thumbnail.
    RunTool("convert -size 640x480 gradient:yellow-green " + (fDir / "big.ppm"));
    RunTool("cjpeg -quality 80 -outfile " + (fDir / "plain.jpg") + " " + (fDir / "big.ppm"));
    RunTool("convert -size 64x48 gradient:red-blue -fill white -draw 'rectangle 8,8 20,30' " + (fDir / "t.ppm"));
    RunTool("cjpeg -quality 90 -outfile " + (fDir / "t.jpg") + " " + (fDir / "t.ppm"));
    RunTool("cp " + (fDir / "plain.jpg") + " " + (fDir / "thumb.jpg"));
    // The C++ literal yields \<= for the shell, whose backslash keeps < from being a redirection.
    // exiftool then sees -ThumbnailImage<=file and takes the value from that file.
    RunTool("exiftool -q -overwrite_original -ThumbnailImage\\<=" + (fDir / "t.jpg") + " " + (fDir / "thumb.jpg"));
    RunTool("cp " + (fDir / "plain.jpg") + " " + (fDir / "none.jpg"));
    // Writing an Artist tag is enough to create an EXIF block, so this file separates "EXIF
    // without thumbnail" from "no EXIF".
    RunTool("exiftool -q -overwrite_original -Artist=nobody " + (fDir / "none.jpg"));
    // The reference comes from t.jpg after compression, not from t.ppm, and with the integer DCT,
    // so the tests can demand a difference of exactly 0.
    fThumb = ParsePnm(RunTool("djpeg -dct int -pnm " + (fDir / "t.jpg")));
  }
  void TearDown() override { bl::FreeGlobalSettings(); }

  struct TRead {
    bool Aborting = false;
    bl::TBLBitmap Bitmap;
    bl::TIOParams Params;
  };
  void ReadJPEG(const std::string& Name, TRead& R) {
    const Bytes f = ReadFile(fDir / Name);
    vcl::TMemoryStream ms;
    ms.WriteBuffer(f.data(), static_cast<int64_t>(f.size()));
    // Writing leaves the position at the end, so the reader would find no data without this
    // rewind.
    ms.SetPosition(0);
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(R.Aborting, true, progress);
    bl::ReadJPEGStream(ms, nullptr, &R.Bitmap, R.Params, progress, false, false, true, false, true, true, -1, false);
  }

  ScratchFolder fDir{"exif-thumbnail"};
  TPnm fThumb;
};

// Largest difference of a bl24RGB bitmap against djpeg's reading.
int MaxDifference(bl::TBLBitmap& Bitmap, const TPnm& Want) {
  // Two bytes differ by at most 255, so 1000 marks a mismatch of format, size or channels that no
  // pixel difference could produce.
  if (Bitmap.PixelFormat() != bl::bl24RGB || Bitmap.Width() != Want.Width || Bitmap.Height() != Want.Height ||
      Want.Channels != 3)
    return 1000;
  int worst = 0;
  for (int32_t y = 0; y < Want.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    // Bitmap rows hold blue, green, red and the PNM data red, green, blue, hence 2 - k. For x = 1
    // and k = 0, row[5] is compared with the red sample at index 3 of that row.
    for (int32_t x = 0; x < Want.Width; ++x)
      for (int k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(row[3 * x + 2 - k] - Want.Data[(size_t(y) * Want.Width + x) * 3 + k]));
  }
  return worst;
}

TEST_F(ExifThumbnail, ANormalReadFillsTheExifBitmap) {
  TRead r;
  ReadJPEG("thumb.jpg", r);
  EXPECT_FALSE(r.Aborting);
  EXPECT_EQ(r.Bitmap.Width(), 640);
  ASSERT_NE(r.Params.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(MaxDifference(*r.Params.EXIF_Bitmap(), fThumb), 0);

  TRead n;
  ReadJPEG("none.jpg", n);
  EXPECT_FALSE(n.Aborting);
  EXPECT_TRUE(n.Params.EXIF_HasEXIFData());
  EXPECT_TRUE(n.Params.EXIF_Bitmap() == nullptr || n.Params.EXIF_Bitmap()->IsEmpty());
}

TEST_F(ExifThumbnail, ThumbnailModeReturnsTheThumbnailOrFallsBack) {
  {
    TRead r;
    r.Params.SetJPEG_GetExifThumbnail(true);
    ReadJPEG("thumb.jpg", r);
    EXPECT_FALSE(r.Aborting);
    EXPECT_EQ(MaxDifference(r.Bitmap, fThumb), 0);
    // The request must still be set after the read, so the same parameters can serve for another
    // file.
    EXPECT_TRUE(r.Params.JPEG_GetExifThumbnail());
  }
  {
    // No thumbnail, full size asked: the picture scaled to cover 300 x 300
    // (640 x 480 halves to 320 x 240, which covers the 300 x 225 that fit).
    TRead r;
    r.Params.SetJPEG_GetExifThumbnail(true);
    r.Params.SetJPEG_Scale(bl::ioJPEG_FULLSIZE);
    ReadJPEG("none.jpg", r);
    EXPECT_FALSE(r.Aborting);
    EXPECT_EQ(r.Bitmap.Width(), 320);
    EXPECT_EQ(r.Bitmap.Height(), 240);
    // Falling back picks a reduced size for this read, yet the caller's scale setting must come
    // out unchanged.
    EXPECT_EQ(r.Params.JPEG_Scale(), bl::ioJPEG_FULLSIZE);
    EXPECT_TRUE(r.Params.JPEG_GetExifThumbnail());
  }
  {
    // No thumbnail and any other scale: the picture itself.
    TRead r;
    r.Params.SetJPEG_GetExifThumbnail(true);
    r.Params.SetJPEG_Scale(bl::ioJPEG_AUTOCALC);
    ReadJPEG("none.jpg", r);
    EXPECT_FALSE(r.Aborting);
    EXPECT_EQ(r.Bitmap.Width(), 640);
    EXPECT_EQ(r.Bitmap.Height(), 480);
    EXPECT_EQ(MaxDifference(r.Bitmap, ParsePnm(RunTool("djpeg -dct int -pnm " + (fDir / "none.jpg")))), 0);
  }
}

TEST_F(ExifThumbnail, DamagedThumbnailsLeaveTheExifBitmapEmpty) {
  const Bytes good = ReadFile(fDir / "thumb.jpg");
  const Bytes t = ReadFile(fDir / "t.jpg");
  // exiftool embeds the thumbnail file byte for byte, so searching for its whole content gives its
  // place in the EXIF block.
  const auto at = std::search(good.begin(), good.end(), t.begin(), t.end());
  ASSERT_NE(at, good.end());
  const size_t start = static_cast<size_t>(at - good.begin());
  struct TCase {
    const char* Name;
    size_t Offset;  // from the thumbnail's start
    std::vector<uint8_t> Bytes;
  };
  // The first case overwrites the two start bytes FF D8 with zeros. An empty byte list selects the
  // other branch below, which has to search for its target.
  const TCase cases[] = {
      {"no SOI", 0, {0, 0}},
      {"frame header of size 0", 0, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes f = good;
    if (c.Bytes.empty()) {
      // The thumbnail's own frame header says 0 x 0.
      for (size_t i = start; i + 9 < start + t.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xC0) {
          // After the marker FF C0 come two length bytes and one precision byte, so height and
          // width fill bytes i + 5 to i + 8. The loop bound keeps these inside the thumbnail.
          std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(i + 5), 4, 0);
          break;
        }
    } else {
      std::copy(c.Bytes.begin(), c.Bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(start + c.Offset));
    }
    fDir.Write("bad.jpg", f);
    TRead r;
    ReadJPEG("bad.jpg", r);
    // The picture itself is whole.
    EXPECT_FALSE(r.Aborting);
    EXPECT_EQ(r.Bitmap.Width(), 640);
    EXPECT_TRUE(r.Params.EXIF_Bitmap() == nullptr || r.Params.EXIF_Bitmap()->IsEmpty());
  }
}

TEST_F(ExifThumbnail, ThumbnailsPastTheLargestSideAreRefused) {
  // The two widths sit on either side of the limit: 1024 is still decoded and 1025 is not.
  for (const char* size : {"1024x8", "1025x8"}) {
    SCOPED_TRACE(size);
    RunTool(std::string("convert -size ") + size + " gradient:red-blue " + (fDir / "wide.ppm"));
    RunTool("cjpeg -quality 50 -outfile " + (fDir / "wide.jpg") + " " + (fDir / "wide.ppm"));
    RunTool("cp " + (fDir / "plain.jpg") + " " + (fDir / "w.jpg"));
    RunTool("exiftool -q -overwrite_original -ThumbnailImage\\<=" + (fDir / "wide.jpg") + " " + (fDir / "w.jpg"));
    TRead r;
    ReadJPEG("w.jpg", r);
    EXPECT_FALSE(r.Aborting);
    ASSERT_NE(r.Params.EXIF_Bitmap(), nullptr);
    // A refused thumbnail leaves a bitmap object of width 0 rather than a null pointer, which the
    // assertion above relies on.
    EXPECT_EQ(r.Params.EXIF_Bitmap()->Width(), std::string(size) == "1024x8" ? 1024 : 0);
  }
}

}  // namespace
