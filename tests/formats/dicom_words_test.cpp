// Big endian files keep OW pixel data as 16-bit words: 8-bit samples come
// in swapped pairs and 32-bit samples as two words, the low one first. The
// same picture in little and big endian reads the same.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

class DicomWords : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override { FreeGlobalSettings(); }
  testsupport::ScratchFolder dir{"tolvane-dicom-words"};
};

std::unique_ptr<TBLBitmap> Load(const std::string& File, int32_t Index) {
  auto b = std::make_unique<TBLBitmap>();
  vcl::TFileStream in(File, vcl::fmOpenRead);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  TIOParams params;
  params.SetImageIndex(Index);
  params.SetDICOM_Range(bldrSetBlackWhite);
  ReadDICOMStream(in, params, b.get(), false, progress);
  EXPECT_FALSE(aborting) << File;
  return b;
}

bool Same(TBLBitmap& A, TBLBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat() || A.Width() == 0)
    return false;
  const size_t bytes = static_cast<size_t>(A.Width()) * A.BitCount() / 8;
  for (int32_t y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.GetScanline(y), B.GetScanline(y), bytes) != 0) return false;
  return true;
}

// img2dcm stores 8-bit colour as OW; in big endian its bytes are swapped
// in pairs. Odd sizes put frames and rows across word boundaries.
TEST_F(DicomWords, EightBitWordsOfBigEndianFilesReadAsTheirLittleEndianCopy) {
  ASSERT_TRUE(dir.Run("convert -size 7x5 gradient:red-blue -depth 8 BMP3:c.bmp && img2dcm -i BMP c.bmp le.dcm && "
                      "dcmconv +tb le.dcm be.dcm && dcmdump be.dcm | grep -q '(7fe0,0010) OW'"));
  auto le = Load(dir / "le.dcm", 0), be = Load(dir / "be.dcm", 0);
  EXPECT_TRUE(Same(*le, *be));
}

// Our own writer's 32-bit big endian frames, three of them, each starting
// where the one before ended.
TEST_F(DicomWords, ThirtyTwoBitBigEndianFramesReadBackAsWritten) {
  ASSERT_TRUE(dir.Run("true"));
  const std::string file = dir / "f32.dcm";
  std::vector<std::unique_ptr<TBLBitmap>> frames;
  {
    vcl::TFileStream out(file, vcl::fmCreate);
    TIOParams params;
    params.DICOM_Tags()->SetTagString(0x0002, 0x0010, "1.2.840.10008.1.2.2", true);
    params.SetWidth(5);
    params.SetHeight(3);
    params.SetBitsPerSample(32);
    params.SetSamplesPerPixel(1);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    TBLDicomWriter writer = BeginDICOMWrite(out, params, 3, progress, true);
    for (int f = 0; f < 3; ++f) {
      auto b = std::make_unique<TBLBitmap>();
      b->Allocate(5, 3, bl32f, 0, 255);
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x)
          static_cast<float*>(b->GetScanline(y))[x] = static_cast<float>((x + 5 * y + f) % 7) / 6.0f;
      AddDICOMImage(*writer, b.get(), nullptr);
      frames.push_back(std::move(b));
    }
    EndDICOMWrite(*writer);
  }
  for (int f = 0; f < 3; ++f) {
    auto b = Load(file, f);
    ASSERT_EQ(b->PixelFormat(), bl32f) << f;
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x)
        EXPECT_NEAR(static_cast<float*>(b->GetScanline(y))[x], static_cast<float*>(frames[f]->GetScanline(y))[x],
                    1e-6)
            << f << " " << x << "," << y;
  }
}

// Binary numbers of every size keep their values through a big endian
// file, read and written.
TEST_F(DicomWords, BigEndianNumbersOfEverySizeKeepTheirValues) {
  ASSERT_TRUE(dir.Run("printf '(0002,0010) UI =LittleEndianExplicit\\n(0008,0016) UI =SecondaryCaptureImageStorage\\n"
                      "(0008,9459) FL 2.25\\n(0018,9087) FD -1.5\\n(0028,0009) AT (0018,1063)\\n"
                      "(0018,6020) SL -70000\\n' > d.txt && dump2dcm d.txt le.dcm && dcmconv +tb le.dcm be.dcm"));
  auto read = [&](const std::string& File) {
    auto params = std::make_unique<TIOParams>();
    vcl::TFileStream in(File, vcl::fmOpenRead);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    ReadDICOMStream(in, *params, nullptr, true, progress);
    return params;
  };
  auto check = [](TIOParams& P, const std::string& What) {
    TBLDicomTags& tags = *P.DICOM_Tags();
    EXPECT_EQ(tags.GetTagNumeric(0x0008, 0x9459, 0), 2.25) << What;
    EXPECT_EQ(tags.GetTagNumeric(0x0018, 0x9087, 0), -1.5) << What;
    EXPECT_EQ(tags.GetTagNumeric(0x0018, 0x6020, 0), -70000) << What;
    const TBLDicomTag* at = tags.GetTag(0x0028, 0x0009);
    ASSERT_NE(at, nullptr) << What;
    ASSERT_EQ(at->DataLen, 4) << What;
    EXPECT_EQ(at->Data[0] | at->Data[1] << 8, 0x0018) << What;
    EXPECT_EQ(at->Data[2] | at->Data[3] << 8, 0x1063) << What;
  };
  auto be = read(dir / "be.dcm");
  check(*be, "read from big endian");
  {
    // Written big endian again by us, then read by the toolkit and by us.
    vcl::TFileStream out(dir / "ours.dcm", vcl::fmCreate);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    TBLDicomWriter writer = BeginDICOMWrite(out, *be, 0, progress, false);
    EndDICOMWrite(*writer);
  }
  check(*read(dir / "ours.dcm"), "written big endian");
  std::string dump;
  ASSERT_TRUE(dir.Run("dcmdump ours.dcm", &dump));
  EXPECT_NE(dump.find("FL 2.25"), std::string::npos) << dump;
  EXPECT_NE(dump.find("FD -1.5"), std::string::npos) << dump;
  EXPECT_NE(dump.find("AT (0018,1063)"), std::string::npos) << dump;
}

}  // namespace
