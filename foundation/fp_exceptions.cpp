#include "foundation/fp_exceptions.h"

#include <cfenv>

namespace bl {

#if defined(__x86_64__)

namespace {

// The six mask bits sit at bits 0..5 of the x87 control word and at bits
// 7..12 of MXCSR; the C library's switches do not reach the denormal one.
constexpr uint32_t kSSEMaskShift = 7;

uint32_t GetX87() {
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

void SetX87(uint32_t Value) {
  uint16_t cw = static_cast<uint16_t>(Value);
  __asm__ volatile("fldcw %0" : : "m"(cw));
}

uint32_t GetSSE() {
  uint32_t csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}

void SetSSE(uint32_t Value) { __asm__ volatile("ldmxcsr %0" : : "m"(Value)); }

}  // namespace

uint32_t TBLFPExceptionsDisabler::CurrentMask() { return (GetSSE() >> kSSEMaskShift) & blfpAllMasked; }

TBLFPExceptionsDisabler::TBLFPExceptionsDisabler() {
  fSavedX87 = GetX87();
  fSavedSSE = GetSSE();
  fPreviousMask = (fSavedSSE >> kSSEMaskShift) & blfpAllMasked;
  // Pending status flags are left alone: only the masks change.
  SetX87(fSavedX87 | blfpAllMasked);
  SetSSE(fSavedSSE | (blfpAllMasked << kSSEMaskShift));
}

TBLFPExceptionsDisabler::~TBLFPExceptionsDisabler() {
  // The status flags raised meanwhile stay; only the mask bits go back.
  SetX87((GetX87() & ~blfpAllMasked) | (fSavedX87 & blfpAllMasked));
  const uint32_t sseMask = blfpAllMasked << kSSEMaskShift;
  SetSSE((GetSSE() & ~sseMask) | (fSavedSSE & sseMask));
}

#else

namespace {

uint32_t MaskFromEnabled(int Enabled) {
  uint32_t mask = blfpAllMasked;
  if (Enabled & FE_INVALID) mask &= ~blfpInvalid;
  if (Enabled & FE_DIVBYZERO) mask &= ~blfpZeroDivide;
  if (Enabled & FE_OVERFLOW) mask &= ~blfpOverflow;
  if (Enabled & FE_UNDERFLOW) mask &= ~blfpUnderflow;
  if (Enabled & FE_INEXACT) mask &= ~blfpPrecision;
  return mask;
}

}  // namespace

uint32_t TBLFPExceptionsDisabler::CurrentMask() { return MaskFromEnabled(fegetexcept()); }

TBLFPExceptionsDisabler::TBLFPExceptionsDisabler() {
  int enabled = fegetexcept();
  fSavedX87 = static_cast<uint32_t>(enabled < 0 ? 0 : enabled);
  fPreviousMask = MaskFromEnabled(enabled < 0 ? 0 : enabled);
  fedisableexcept(FE_ALL_EXCEPT);
}

TBLFPExceptionsDisabler::~TBLFPExceptionsDisabler() {
  fedisableexcept(FE_ALL_EXCEPT);
  if (fSavedX87) feenableexcept(static_cast<int>(fSavedX87));
}

#endif

}  // namespace bl
