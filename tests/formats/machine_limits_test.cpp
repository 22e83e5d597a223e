// Readers refuse an image the machine cannot hold: the bitmap's storage is
// refused before anything is allocated, and the load ends with the aborting
// flag rather than with a process the system kills when it fills the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "codec_fixture.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/png.h"
#include "formats/raster/bmp.h"
#include "foundation/large_blocks.h"
#include "params/tiff_stream.h"

namespace {

using namespace bl;

// The machine as the tests set it: storage up to Limit bytes, and the
// largest request any allocator saw.
struct TMachine {
  int64_t Limit = -1;
  int64_t LargestRequest = 0;
  int64_t Refusals = 0;
};

TMachine& Machine() {
  static TMachine machine;
  return machine;
}

void Note(int64_t Size) { Machine().LargestRequest = std::max(Machine().LargestRequest, Size); }

bool Holds(int64_t Size) {
  const bool holds = Machine().Limit < 0 || Size <= Machine().Limit;
  if (!holds) ++Machine().Refusals;
  return holds;
}

void InstallMachine(int64_t Limit) {
  Machine() = TMachine{Limit, 0, 0};
  TBLBitmapMemoryHooks& hooks = BitmapMemoryHooks();
  hooks.AllocLargeBlock = [](bool ForceGlobal, int64_t Size) {
    Note(Size);
    return AllocLargeBlock(ForceGlobal, Size);
  };
  hooks.GlobalAllocZeroed = [](int64_t Size) {
    Note(Size);
    return GlobalAllocZeroed(Size);
  };
  hooks.GetMem = [](int64_t Size) -> void* {
    Note(Size);
    void* p = nullptr;
    TryGetMem(p, Size);
    return p;
  };
  hooks.AllocateFile = [](TBLFileBuffer& Buffer, int64_t Size) {
    Note(Size);
    return Buffer.AllocateFile("IMG", true, Size);
  };
  hooks.MemoryBacks = Holds;
  hooks.TempFolderHolds = Holds;
}

struct TFormat {
  const char* Name;
  std::function<void(vcl::TStream&, TBLBitmap&, TIOParams&, TProgressRec&)> Write;
  std::function<void(vcl::TStream&, TBLBitmap&, TIOParams&, TProgressRec&)> Read;
};

const TFormat kFormats[] = {
    {"PNG", [](vcl::TStream& S, TBLBitmap& B, TIOParams& P, TProgressRec& R) { WritePNGStream(S, &B, P, R); },
     [](vcl::TStream& S, TBLBitmap& B, TIOParams& P, TProgressRec& R) { ReadPNGStream(S, &B, P, false, R); }},
    {"JPEG", [](vcl::TStream& S, TBLBitmap& B, TIOParams& P, TProgressRec& R) { WriteJPEGStream(S, &B, P, R); },
     [](vcl::TStream& S, TBLBitmap& B, TIOParams& P, TProgressRec& R) {
       ReadJPEGStream(S, nullptr, &B, P, R, false, false, true, false, true, true, -1, false);
     }},
    {"TIFF", [](vcl::TStream& S, TBLBitmap& B, TIOParams& P, TProgressRec& R) { WriteTIFFStream(S, false, &B, R, P); },
     [](vcl::TStream& S, TBLBitmap& B, TIOParams& P, TProgressRec& R) {
       int32_t pages = 0;
       TBLMask* mask = nullptr;
       ReadTIFFStream(&B, S, pages, P, R, false, mask, true, false, false, false, nullptr);
       delete mask;
     }},
    {"BMP", [](vcl::TStream& S, TBLBitmap& B, TIOParams& P, TProgressRec& R) { WriteBMPStream(S, &B, P, R, false); },
     [](vcl::TStream& S, TBLBitmap& B, TIOParams& P, TProgressRec& R) {
       TBLMask* mask = nullptr;
       ReadBMPStream(S, &B, 0, P, R, false, false, mask, false);
       delete mask;
     }},
};

class MachineLimits : public codectest::TCodecTest {
protected:
  void TearDown() override {
    ResetBitmapMemoryHooks();
    codectest::TCodecTest::TearDown();
  }
};

// A whole, honest file of 1024 x 512 RGB pixels (1.5 MiB of bitmap) on a
// machine said to hold 1 MiB: every reader stops with the aborting flag,
// the bitmap left empty, and nothing of the image's size was requested.
// The same file loads where the machine holds it.
TEST_F(MachineLimits, ReadersRefuseAnImageTheMachineCannotHold) {
  constexpr int32_t kWidth = 1024, kHeight = 512;
  constexpr int64_t kLimit = int64_t{1} << 20;
  TBLBitmap source(kWidth, kHeight, bl24RGB, blNoFill, 255);
  for (int32_t y = 0; y < kHeight; ++y) {
    auto* row = static_cast<uint8_t*>(source.GetScanline(y));
    for (int32_t i = 0; i < kWidth * 3; ++i) row[i] = static_cast<uint8_t>(i / 3 + y);
  }
  for (const TFormat& format : kFormats) {
    SCOPED_TRACE(format.Name);
    vcl::TMemoryStream file;
    {
      TIOParams p;
      p.SetBitsPerSample(8);
      p.SetSamplesPerPixel(3);
      TProgressRec progress = Progress();
      format.Write(file, source, p, progress);
      ASSERT_FALSE(aborting);
      ASSERT_GT(file.Size(), 0);
    }

    InstallMachine(kLimit);
    TBLBitmap refused;
    TIOParams p;
    file.SetPosition(0);
    TProgressRec progress = Progress();
    EXPECT_NO_THROW(format.Read(file, refused, p, progress));
    EXPECT_TRUE(aborting);
    EXPECT_TRUE(refused.IsEmpty());
    EXPECT_GT(Machine().Refusals, 0);
    EXPECT_LT(Machine().LargestRequest, kLimit);

    InstallMachine(-1);
    TBLBitmap loaded;
    TIOParams q;
    file.SetPosition(0);
    progress = Progress();
    format.Read(file, loaded, q, progress);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(loaded.Width(), kWidth);
    EXPECT_EQ(loaded.Height(), kHeight);
    ResetBitmapMemoryHooks();
  }
}

}  // namespace
