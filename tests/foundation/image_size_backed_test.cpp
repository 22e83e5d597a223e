// The rule every reader applies before allocating what a header claims.
#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/probe_io.h"

namespace bl {
namespace {

constexpr int64_t MiB = int64_t{1} << 20;

// The claim is width times height times pixel size, held against the data left times its
// expansion, with a fixed allowance for small pictures. 8192 x 2730 x 3 is 67092480 bytes and
// stays within 64 MiB; one more row exceeds it. 40000 x 36000 x 3 is 4.32 GB: 17 MiB at 256:1
// backs 4.56 GB and passes. A claim equal to the allowance passes too, as 256 x 256 x 4 = 256 KiB
// shows, but a size that overflows 64 bits is refused even with the largest backing.
TEST(ImageSizeBacked, SmallClaimsPassLargeOnesNeedBacking) {
  struct Case {
    const char* what;
    int32_t w, h;
    TBLPixelFormat format;
    int64_t left, expansion, unbacked;
    bool allowed;
  } cases[] = {
      {"64 MiB needs no backing", 8192, 2730, bl24RGB, 0, 1, kUnbackedImageBytes, true},
      {"just past 64 MiB without backing", 8192, 2731, bl24RGB, 0, 1, kUnbackedImageBytes, false},
      {"backed by the expansion", 10000, 10000, bl24RGB, 300 * MiB / 4096 + 1, 4096, kUnbackedImageBytes, true},
      {"1-bit rows count whole", 2, 16777248, bl1g, 195, 32, 256 << 10, false},
      {"a small allowance for small pictures", 256, 256, bl32RGB, 0, 1, 256 << 10, true},
      // 1.2 MB at 4096:1 would reach 4.9 GB; past 1 GiB the backing is 256:1.
      {"1.2 MB cannot claim 4 GB", 40000, 36000, bl24RGB, 1200000, 4096, kUnbackedImageBytes, false},
      {"1.2 MB may claim 1 GiB", 16384, 21845, bl24RGB, 1200000, 4096, kUnbackedImageBytes, true},
      {"16 MB backs 4 GB", 40000, 36000, bl24RGB, 17 * MiB, 4096, kUnbackedImageBytes, true},
      {"more bytes than 64 bits count", INT32_MAX, INT32_MAX, bl48RGB, INT64_MAX, INT64_MAX, kUnbackedImageBytes, false},
      {"unbounded backing", 100000, 100000, bl48RGB, INT64_MAX, INT64_MAX, kUnbackedImageBytes, true},
      {"huge claims on little data", INT32_MAX, INT32_MAX, bl48RGB, 1000, 1000, kUnbackedImageBytes, false},
      {"no picture", 0, 100, bl24RGB, 0, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ImageSizeBacked(c.w, c.h, c.format, c.left, c.expansion, c.unbacked), c.allowed);
  }
}

}  // namespace
}  // namespace bl
