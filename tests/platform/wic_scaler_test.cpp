// The bitmap scaler: weights per mode, pixel picking, area means, constant
// images, opacity weighting and sample types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/wic/bitmap_scaler.h"

namespace {

using namespace wic;

// Scales Pixels (W x H, C channels of T) and returns the result.
template <typename T>
std::vector<T> Scale(const std::vector<T>& Pixels, int W, int H, int C, int DW, int DH, uint32_t Mode,
                     const std::vector<uint8_t>* Alpha = nullptr) {
  const TSampleType type = sizeof(T) == 1 ? TSampleType::UInt8 : (sizeof(T) == 2 ? TSampleType::UInt16 : TSampleType::Float32);
  TBitmapScaler scaler;
  EXPECT_TRUE(scaler.Initialize(W, H, {type, C}, DW, DH, Mode));
  std::vector<T> out(static_cast<size_t>(DW) * DH * C);
  TRowSource alpha;
  if (Alpha != nullptr) alpha = [&](int32_t Row) -> const void* { return Alpha->data() + static_cast<size_t>(Row) * W; };
  EXPECT_TRUE(scaler.Scale([&](int32_t Row) -> const void* { return Pixels.data() + static_cast<size_t>(Row) * W * C; },
                           alpha,
                           [&](int32_t Row, const void* Line) {
                             std::memcpy(out.data() + static_cast<size_t>(Row) * DW * C, Line, sizeof(T) * DW * C);
                           },
                           TScaleProgress()));
  return out;
}

TEST(WicBitmapScaler, InitializeChecksItsArguments) {
  TBitmapScaler s;
  EXPECT_FALSE(s.Initialize(0, 4, {}, 4, 4, 0));
  EXPECT_FALSE(s.Initialize(4, 4, {}, 4, -1, 0));
  EXPECT_FALSE(s.Initialize(4, 4, {TSampleType::UInt8, 5}, 4, 4, 0));
  EXPECT_FALSE(s.Initialize(4, 4, {}, 4, 4, 5));
  EXPECT_FALSE(s.Scale([](int32_t) -> const void* { return nullptr; }, {}, [](int32_t, const void*) {}, {}));
  EXPECT_TRUE(s.Initialize(4, 4, {TSampleType::UInt16, 4}, 1, 9, 4));
}

TEST(WicBitmapScaler, WeightsOfEveryModeSumToOne) {
  for (uint32_t mode = 0; mode <= 4; ++mode)
    for (auto [S, D] : {std::pair{10, 3}, std::pair{3, 10}, std::pair{7, 7}, std::pair{1, 5}, std::pair{500, 2}}) {
      const TBitmapScaler::TAxis a = TBitmapScaler::BuildAxis(S, D, mode);
      ASSERT_EQ(a.Count.size(), static_cast<size_t>(D));
      for (int i = 0; i < D; ++i) {
        double sum = 0;
        for (int k = a.Offset[static_cast<size_t>(i)]; k < a.Offset[static_cast<size_t>(i)] + a.Count[static_cast<size_t>(i)]; ++k) {
          sum += a.Weight[static_cast<size_t>(k)];
          EXPECT_GE(a.Index[static_cast<size_t>(k)], 0);
          EXPECT_LT(a.Index[static_cast<size_t>(k)], S);
        }
        EXPECT_NEAR(sum, 1.0, 1e-5) << "mode " << mode << " " << S << "->" << D << " at " << i;
      }
    }
}

TEST(WicBitmapScaler, NearestPicksTheCentrePixel) {
  std::vector<uint8_t> src(16);
  for (int i = 0; i < 16; ++i) src[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 10);
  // 4 x 4 to 2 x 2: centres (i + 0.5) * 2 fall on pixels 1 and 3.
  EXPECT_EQ(Scale(src, 4, 4, 1, 2, 2, WICBitmapInterpolationModeNearestNeighbor),
            (std::vector<uint8_t>{50, 70, 130, 150}));
  // 2 x 1 to 4 x 1 repeats each pixel twice.
  EXPECT_EQ(Scale(std::vector<uint8_t>{3, 9}, 2, 1, 1, 4, 1, 0), (std::vector<uint8_t>{3, 3, 9, 9}));
}

TEST(WicBitmapScaler, FantAveragesTheCoveredArea) {
  // 4 x 2 to 2 x 1 with RGB: each result is the mean of a 2 x 2 block.
  std::vector<uint8_t> src = {0, 10, 20, 4, 10, 20, 100, 0, 0, 100, 0, 0,  //
                              8, 10, 20, 12, 10, 20, 100, 0, 8, 100, 0, 8};
  EXPECT_EQ(Scale(src, 4, 2, 3, 2, 1, WICBitmapInterpolationModeFant), (std::vector<uint8_t>{6, 10, 20, 100, 0, 4}));
  // 3 to 2: the middle pixel is shared half and half.
  EXPECT_EQ(Scale(std::vector<uint8_t>{0, 90, 180}, 3, 1, 1, 2, 1, 3), (std::vector<uint8_t>{30, 150}));
}

TEST(WicBitmapScaler, ConstantImagesStayConstantInEveryMode) {
  for (uint32_t mode = 0; mode <= 4; ++mode) {
    const std::vector<uint16_t> src(static_cast<size_t>(9) * 7 * 3, 40000);
    for (uint16_t v : Scale(src, 9, 7, 3, 20, 4, mode)) EXPECT_EQ(v, 40000) << mode;
    const std::vector<float> f(static_cast<size_t>(9) * 7, 0.75f);
    for (float v : Scale(f, 9, 7, 1, 4, 20, mode)) EXPECT_NEAR(v, 0.75f, 1e-6) << mode;
  }
}

TEST(WicBitmapScaler, CubicOvershootIsClampedAndHighQualityAverages) {
  // A hard edge rings under the cubic modes; samples stay in range.
  std::vector<float> edge = {0, 0, 0, 0, 1, 1, 1, 1};
  for (float v : Scale(edge, 8, 1, 1, 23, 1, WICBitmapInterpolationModeCubic)) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  // Stripes of period 2 shrunk 8 times: the widened kernel averages them to
  // mid gray away from the edges (which repeat their last pixel).
  std::vector<uint8_t> stripes(64);
  for (int i = 0; i < 64; ++i) stripes[static_cast<size_t>(i)] = i % 2 == 0 ? 0 : 200;
  const std::vector<uint8_t> hq = Scale(stripes, 64, 1, 1, 8, 1, WICBitmapInterpolationModeHighQualityCubic);
  for (size_t i = 1; i + 1 < hq.size(); ++i) EXPECT_NEAR(hq[i], 100, 2) << i;
}

TEST(WicBitmapScaler, OpacityWeightsColours) {
  // Opaque white beside transparent black: enlarged, every pixel with any
  // opacity is white; without weighting the middle turns gray.
  const std::vector<uint8_t> src = {255, 0};
  const std::vector<uint8_t> alpha = {255, 0};
  const std::vector<uint8_t> weighted = Scale(src, 2, 1, 1, 8, 1, WICBitmapInterpolationModeLinear, &alpha);
  const std::vector<uint8_t> plain = Scale(src, 2, 1, 1, 8, 1, WICBitmapInterpolationModeLinear);
  const std::vector<uint8_t> opacity = Scale(alpha, 2, 1, 1, 8, 1, WICBitmapInterpolationModeLinear);
  for (size_t i = 0; i < 8; ++i) {
    if (opacity[i] > 0) {
      EXPECT_EQ(weighted[i], 255) << i;
    }
  }
  EXPECT_GT(plain[4], 0);
  EXPECT_LT(plain[4], 255);
  // A destination pixel over transparent pixels only keeps their plain colour.
  EXPECT_EQ(weighted[7], 0);
}

}  // namespace
