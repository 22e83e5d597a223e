/*
 * Checks an object that masks all floating-point exceptions while it lives and restores the
 * previous mask when its scope ends, also when nested.
 */
#include "foundation/fp_exceptions.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>

namespace {

using bl::TBLFPExceptionsDisabler;

// Restores the default (everything masked) even when a check fails.
struct TrapGuard {
  explicit TrapGuard(int excepts) { feenableexcept(excepts); }
  ~TrapGuard() { fedisableexcept(FE_ALL_EXCEPT); }
};

TEST(BLFPExceptionsDisabler, MasksEverythingAndRestoresThePreviousMask) {
  TrapGuard traps(FE_DIVBYZERO | FE_INVALID);
  const uint32_t before = TBLFPExceptionsDisabler::CurrentMask();
  // A set bit means masked, so the two enabled traps show as cleared bits.
  EXPECT_EQ(before & (bl::blfpZeroDivide | bl::blfpInvalid), 0u);
  // Volatile keeps the compiler from working out the divisions in advance; they must run under the
  // mask.
  volatile double zero = 0.0;
  {
    TBLFPExceptionsDisabler outer;
    EXPECT_EQ(outer.PreviousMask(), before);
    EXPECT_EQ(TBLFPExceptionsDisabler::CurrentMask(), bl::blfpAllMasked);
    // With the traps still on, these would end the program with SIGFPE.
    volatile double inf = 1.0 / zero;
    volatile double nan = zero / zero;
    EXPECT_TRUE(std::isinf(inf));
    EXPECT_TRUE(std::isnan(nan));
    {
      TBLFPExceptionsDisabler inner;
      EXPECT_EQ(inner.PreviousMask(), bl::blfpAllMasked);
    }
    // The inner object puts back what it found, the outer one's mask, not the initial one.
    EXPECT_EQ(TBLFPExceptionsDisabler::CurrentMask(), bl::blfpAllMasked);
  }
  EXPECT_EQ(TBLFPExceptionsDisabler::CurrentMask(), before);
  EXPECT_EQ(fegetexcept() & (FE_DIVBYZERO | FE_INVALID), FE_DIVBYZERO | FE_INVALID);
}

}  // namespace
