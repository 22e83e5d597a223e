// A guard that masks the floating-point exceptions of the calling thread
// while it lives, for colour conversions that may divide by zero or
// overflow on odd pixel values and must go on with inf or NaN.
#pragma once

#include <cstdint>

#include "platform/rtl/objects.h"

namespace bl {

// Bits of a floating-point exception mask, in the processor's order; a set
// bit means masked (no trap).
inline constexpr uint32_t blfpInvalid = 1;
inline constexpr uint32_t blfpDenormal = 2;
inline constexpr uint32_t blfpZeroDivide = 4;
inline constexpr uint32_t blfpOverflow = 8;
inline constexpr uint32_t blfpUnderflow = 16;
inline constexpr uint32_t blfpPrecision = 32;
inline constexpr uint32_t blfpAllMasked = 63;

// Masks all six exceptions on creation and restores the previous mask when
// destroyed. Only the calling thread's mask changes; destroy it on that
// thread, innermost guard first.
class TBLFPExceptionsDisabler : public vcl::TObject {
public:
  TBLFPExceptionsDisabler();
  TBLFPExceptionsDisabler(const TBLFPExceptionsDisabler&) = delete;
  TBLFPExceptionsDisabler& operator=(const TBLFPExceptionsDisabler&) = delete;
  ~TBLFPExceptionsDisabler() override;

  // The mask in force before (blfp* bits) for the unit that does double
  // arithmetic (SSE on x86-64).
  uint32_t PreviousMask() const { return fPreviousMask; }

  // The calling thread's current mask, the same way.
  static uint32_t CurrentMask();

private:
  uint32_t fPreviousMask = 0;
  // x86-64: the x87 control word and the SSE control register as they were.
  // Elsewhere: the enabled exceptions as fegetexcept gave them.
  uint32_t fSavedX87 = 0;
  uint32_t fSavedSSE = 0;
};

}  // namespace bl
