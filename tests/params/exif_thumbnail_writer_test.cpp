// EXIF thumbnails written: the block's second directory holds an old-style
// JPEG that exiftool extracts and djpeg decodes, both when the caller gives
// a thumbnail and when a lossless JPEG transformation makes a new one.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/types.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// Sets up global settings before each test and frees them afterwards, so no test sees values left
// by another. The services are reset once the settings exist.
class ExifThumbnailWriter : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
  }
  void TearDown() override { FreeGlobalSettings(); }
};

// Copies the whole stream from its start, whatever the current position, so no rewind is needed
// after writing.
Bytes Of(vcl::TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return Bytes(p, p + S.Size());
}

// Red rises from left to right and green from top to bottom, with blue constant. The scaling stays
// below 255: with a width of 120 the last column gives 119 * 255 / 120 = 252.
std::unique_ptr<TBLBitmap> Picture(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      b->SetPixels_bl24RGB(x, y, TRGB{static_cast<uint8_t>(x * 255 / W), static_cast<uint8_t>(y * 255 / H), 128});
  return b;
}

// A plain JPEG of the picture, by our own writer.
Bytes PlainJPEG(TBLBitmap& Picture) {
  vcl::TMemoryStream out;
  TIOParams p(nullptr);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WriteJPEGStream(out, &Picture, p, progress);
  // The write's outcome is read from aborting, which was passed in with the progress record.
  EXPECT_FALSE(aborting);
  return Of(out);
}

// Width and height of a binary PNM.
void PnmSize(const std::string& Pnm, int32_t& W, int32_t& H) {
  std::istringstream in(Pnm);
  std::string magic;
  // Zeroed first, so empty output from a failed djpeg run gives 0 x 0 and fails the size checks.
  W = H = 0;
  in >> magic >> W >> H;
}

TEST_F(ExifThumbnailWriter, GivenThumbnailIsExtractedAndDecodes) {
  ScratchFolder folder;
  auto photo = Picture(120, 80);
  const Bytes plain = PlainJPEG(*photo);
  // 33 x 17 is not a multiple of the 8-pixel JPEG block in either direction, so partly filled
  // blocks at the edges are covered too.
  for (const auto& [w, h] : {std::pair{64, 48}, std::pair{33, 17}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    TIOParams p(nullptr);
    p.ResetEXIF();
    p.SetEXIF_HasEXIFData(true);
    p.SetEXIF_Make("Tolvane Optics");
    // Ownership of the bitmap passes to the pointer handed to the parameters, hence the release.
    p.SetEXIF_Bitmap(TBLBitmapPtr(Picture(w, h).release()));
    vcl::TMemoryStream in, out;
    in.WriteBuffer(plain.data(), static_cast<int64_t>(plain.size()));
    // Writing left the position at the end, and the injection reads from the current position.
    in.SetPosition(0);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    ASSERT_TRUE(InjectEXIFIntoJPEG(in, out, p, progress));
    ASSERT_FALSE(aborting);
    folder.Write("photo.jpg", Of(out));
    // IFD1 is the second directory, the one that describes the thumbnail. With -s3 exiftool prints
    // bare values, one per line.
    EXPECT_EQ(RunTool("exiftool -s3 -Make -IFD1:Compression " + folder / "photo.jpg"),
              "Tolvane Optics\nJPEG (old-style)\n");
    const std::string thumb = RunTool("exiftool -b -ThumbnailImage " + folder / "photo.jpg");
    ASSERT_FALSE(thumb.empty());
    folder.Write("thumb.jpg", Bytes(thumb.begin(), thumb.end()));
    int32_t tw = 0, th = 0;
    PnmSize(RunTool("djpeg -pnm " + folder / "thumb.jpg"), tw, th);
    // Exact equality: the thumbnail given is stored at its own size and not scaled.
    EXPECT_EQ(tw, w);
    EXPECT_EQ(th, h);
  }
}

TEST_F(ExifThumbnailWriter, LosslessTransformWritesANewThumbnail) {
  ScratchFolder folder;
  auto photo = Picture(120, 80);
  folder.Write("plain.jpg", PlainJPEG(*photo));
  // The # makes exiftool take 6 as the raw orientation number. Only orientation and artist are
  // added, no thumbnail, so one found later was made by the transformation.
  RunTool("exiftool -q -overwrite_original -Orientation#=6 -Artist=Tolvane " + folder / "plain.jpg");
  const Bytes source = folder.Read("plain.jpg");
  vcl::TMemoryStream in, out;
  in.WriteBuffer(source.data(), static_cast<int64_t>(source.size()));
  in.SetPosition(0);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  // The rotation turns 120 x 80 into 80 x 120.
  JPEGLosslessTransform(in, out, progress, jtRotate90, false, jcopyAll, TRect{}, true);
  ASSERT_FALSE(aborting);
  folder.Write("turned.jpg", Of(out));
  // The artist was in the source, so the existing metadata has to survive the new thumbnail.
  EXPECT_EQ(RunTool("exiftool -s3 -Artist " + folder / "turned.jpg"), "Tolvane\n");
  const std::string thumb = RunTool("exiftool -b -ThumbnailImage " + folder / "turned.jpg");
  ASSERT_FALSE(thumb.empty());
  folder.Write("thumb.jpg", Bytes(thumb.begin(), thumb.end()));
  int32_t tw = 0, th = 0;
  PnmSize(RunTool("djpeg -pnm " + folder / "thumb.jpg"), tw, th);
  // The turned picture, 80 x 120, within 160 x 160.
  ASSERT_GT(tw, 0);
  EXPECT_LE(std::max(tw, th), 160);
  // 80 / 120 is about 0.667. The tolerance allows for rounding to whole pixels, while a thumbnail
  // of the unturned picture, at 1.5, would fail.
  EXPECT_NEAR(static_cast<double>(tw) / th, 80.0 / 120.0, 0.05);
}

}  // namespace
