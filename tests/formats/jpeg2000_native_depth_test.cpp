// Colour of more than 8 bits a channel: 16 bits a channel when the caller
// asks for the file's own depth, the top byte otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>
#include <string>

#include "tests/formats/codec_fixture.h"
#include "tests/formats/jpeg2000_test_support.h"

namespace {

using namespace bl;
using namespace j2ktest;

class J2KDepth : public codectest::TCodecTest {
protected:
  testsupport::ScratchFolder dir{"tolvane-j2k-depth"};
};

TEST_F(J2KDepth, DeepColourKeepsItsDepthOnlyWhenAskedFor) {
  for (const int32_t bits : {12, 16}) {
    SCOPED_TRACE(bits);
    const uint32_t maxval = (1u << bits) - 1;
    const TSamples src = Pattern(61, 45, 3, maxval);
    const auto data = Encode(dir, "in.raw", ToRaw(src, bits), "f.j2k", "-F 61,45,3," + std::to_string(bits) + ",u");
    for (const bool native : {true, false}) {
      TBLBitmap bmp;
      TIOParams params;
      params.SetNativePixelFormat(native);
      ASSERT_TRUE(NativeRead(data, bmp, params));
      EXPECT_EQ(params.BitsPerSample(), bits);
      ASSERT_EQ(bmp.PixelFormat(), native ? bl48RGB : bl24RGB);
      const TSamples got = SamplesOf(bmp);
      // Samples fill the word's whole range (or give the byte their top
      // bits), as grey ones do.
      for (size_t i = 0; i < src.v.size(); ++i) {
        const uint32_t want = native ? Widened(src.v[i], bits, 16) : src.v[i] >> (bits - 8);
        ASSERT_EQ(got.v[i], want) << i;
      }
    }
  }
}

// One component in a box file that calls itself sRGB: grey pixels in
// colour, every byte of them written, whatever the depth asked for.
TEST_F(J2KDepth, OneComponentUnderAColourLabelFillsWholeColourPixels) {
  const TSamples src = Pattern(61, 45, 1, 4095);
  std::vector<uint8_t> data = Encode(dir, "in.raw", ToRaw(src, 12), "f.jp2", "-F 61,45,1,12,u");
  const uint8_t colr[] = {'c', 'o', 'l', 'r', 1, 0, 0, 0, 0, 0, 17};
  auto at = std::search(data.begin(), data.end(), std::begin(colr), std::end(colr));
  ASSERT_NE(at, data.end());
  at[10] = 16;  // sRGB
  for (const bool native : {true, false}) {
    TBLBitmap bmp;
    TIOParams params;
    params.SetNativePixelFormat(native);
    ASSERT_TRUE(NativeRead(data, bmp, params));
    ASSERT_EQ(bmp.PixelFormat(), bl24RGB);
    const TSamples got = SamplesOf(bmp);
    for (size_t i = 0; i < src.v.size(); ++i)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(got.v[i * 3 + c], src.v[i] >> 4) << i;
  }
}

}  // namespace
