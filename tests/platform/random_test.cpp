/*
 * Checks that integer draws stay in [0, N) and fractional ones in [0, 1), and that setting the
 * same seed again replays the same numbers.
 */
#include "platform/rtl/random.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Random, StaysInRangeAndReachesBothEnds) {
  // A fixed seed gives the same counts on every run, so the threshold below cannot fail by chance.
  vcl::SetRandSeed(7);
  std::vector<int> hits(6);
  for (int i = 0; i < 6000; ++i) {
    const int32_t v = vcl::Random(6);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 6);
    ++hits[static_cast<size_t>(v)];
  }
  for (int h : hits) EXPECT_GT(h, 800);  // about 1000 each
  for (int i = 0; i < 1000; ++i) {
    const double d = vcl::Random();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
  EXPECT_EQ(vcl::Random(0), 0);
  EXPECT_EQ(vcl::Random(-5), 0);
  EXPECT_EQ(vcl::Random(1), 0);
}

TEST(Random, TheSameSeedRepeatsTheSequence) {
  vcl::SetRandSeed(42);
  std::vector<int32_t> first;
  for (int i = 0; i < 20; ++i) first.push_back(vcl::Random(1000000));
  vcl::SetRandSeed(42);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(vcl::Random(1000000), first[static_cast<size_t>(i)]);
  vcl::Randomize();
}

}  // namespace
