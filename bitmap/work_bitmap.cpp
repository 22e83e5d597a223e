/*
 * Allocates, addresses and frees the pixel rows of a work bitmap. AllocateBits drops the old
 * pixels, records the new size, tries one large block and, failing that, lets AllocateFragments
 * spread the rows over several blocks of equal size. fBits and fFragments are alternatives with
 * opposite row order, so code outside goes through GetScanline row by row instead of stepping a
 * pointer from one row to the next.
 */
#include "bitmap/work_bitmap.h"

#include "bitmap/bitmap.h"
#include "foundation/bit_helpers.h"
#include "foundation/large_blocks.h"
#include "foundation/settings.h"
#include "platform/rtl/exceptions.h"

namespace bl {

namespace {
// As for TBLBitmap: fragments below 10 MiB are not worth having.
constexpr int64_t kMinFragmentSize = 0xA00000;
}  // namespace

TBLWorkBitmap::TBLWorkBitmap(int32_t BmpWidth, int32_t BmpHeight, int32_t BmpBitCount) {
  if (BmpWidth > 0 && BmpHeight > 0) AllocateBits(BmpWidth, BmpHeight, BmpBitCount);
}

TBLWorkBitmap::~TBLWorkBitmap() { FreeBits(); }

void TBLWorkBitmap::AllocateBits(int32_t BmpWidth, int32_t BmpHeight, int32_t BmpBitCount) {
  if (BmpWidth == fWidth && BmpHeight == fHeight && static_cast<uint32_t>(BmpBitCount) == fBitCount) return;
  FreeBits();
  if (BmpWidth <= 0 || BmpHeight <= 0 || BmpBitCount <= 0) return;
  // AllocateFragments reads these fields, so they are set before any memory is had. On failure
  // FreeBits zeroes them again; otherwise a repeated request would match the early return above
  // and leave a bitmap without pixels.
  fWidth = BmpWidth;
  fHeight = BmpHeight;
  fBitCount = static_cast<uint32_t>(BmpBitCount);
  fRowLen = BitmapRowLength(fWidth, BmpBitCount, 32);
  if (fRowLen <= INT64_MAX / fHeight) fBits = BitmapMemoryHooks().AllocLargeBlock(false, fRowLen * fHeight);
  if (fBits == nullptr && !AllocateFragments()) {
    FreeBits();
    throw vcl::EOutOfMemory(vcl::rtlconsts::SOutOfMemory);
  }
}

bool TBLWorkBitmap::AllocateFragments() {
  if (BLGlobalSettings() != nullptr && !BLGlobalSettings()->AutoFragmentBitmap()) return false;
  if (fRowLen > INT64_MAX / fHeight) return false;
  for (int64_t n = 4;; n *= 2) {
    // Rounded up, so the last fragments may be partly or wholly unused: height 10 over 4 fragments
    // gives 3 rows each, and the fourth holds row 9 alone.
    const int64_t rows = (fHeight + n - 1) / n;
    const int64_t fragmentSize = rows * fRowLen;
    if (fragmentSize < kMinFragmentSize && n > 4) return false;
    fFragments.assign(static_cast<size_t>(n), nullptr);
    fRowsPerFragment = static_cast<int32_t>(rows);
    bool complete = true;
    for (auto& fragment : fFragments) {
      fragment = static_cast<uint8_t*>(BitmapMemoryHooks().GlobalAllocZeroed(fragmentSize));
      if (fragment == nullptr) {
        complete = false;
        break;
      }
    }
    if (complete) return true;
    // A partial set is given back before trying twice as many fragments of about half the size.
    FreeFragments();
    if (n * 2 >= fHeight) return false;
  }
}

void TBLWorkBitmap::FreeFragments() {
  for (uint8_t* fragment : fFragments) {
    void* p = fragment;
    GlobalFreeAndNil(p);
  }
  fFragments.clear();
  fRowsPerFragment = 0;
}

void TBLWorkBitmap::FreeBits() {
  FreeLargeBlock(fBits);
  FreeFragments();
  fWidth = 0;
  fHeight = 0;
  fBitCount = 0;
  fRowLen = 0;
}

void* TBLWorkBitmap::GetScanline(int32_t Row) const {
  // With height 3, row 0 lies 2 * fRowLen into the block and row 2 at its start.
  if (fBits != nullptr) return static_cast<uint8_t*>(fBits) + fRowLen * (static_cast<int64_t>(fHeight) - Row - 1);
  if (fFragments.empty()) return nullptr;
  return fFragments[static_cast<size_t>(Row / fRowsPerFragment)] +
         static_cast<int64_t>(Row % fRowsPerFragment) * fRowLen;
}

void TBLWorkBitmap::SetBit(int32_t Row, int32_t Col, int32_t Value) {
  uint8_t* p = GetPByte(Row, Col >> 3);
  if (p == nullptr) return;
  const auto mask = static_cast<uint8_t>(0x80u >> (Col & 7));
  *p = Value != 0 ? static_cast<uint8_t>(*p | mask) : static_cast<uint8_t>(*p & ~mask);
}

}  // namespace bl
