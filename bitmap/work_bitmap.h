// A plain pixel buffer for intermediate passes (the resampler's): any bit
// count, no palette, alpha or storage choice. Like TBLBitmap it falls back
// to fragments when no contiguous block can be had.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/defs.h"
#include "platform/rtl/objects.h"

namespace bl {

class TBLWorkBitmap : public vcl::TObject {
public:
  // Allocates at once when both sizes are above 0.
  TBLWorkBitmap(int32_t BmpWidth, int32_t BmpHeight, int32_t BmpBitCount);
  ~TBLWorkBitmap() override;
  TBLWorkBitmap(const TBLWorkBitmap&) = delete;
  TBLWorkBitmap& operator=(const TBLWorkBitmap&) = delete;

  // Nothing happens for the same size and bit count, so the pixels stay.
  // Otherwise RowLen x Height bytes (rows 32-bit aligned): one block, else
  // zero-filled fragments; vcl::EOutOfMemory when neither can be had (the
  // bitmap is then empty). Sizes or a bit count of 0 or less allocate nothing.
  void AllocateBits(int32_t BmpWidth, int32_t BmpHeight, int32_t BmpBitCount);
  void FreeBits();

  // One block: bottom-up, row 0 stored last. Fragments: top-down.
  // nullptr without pixels. Callers keep 0 <= row < Height.
  void* GetScanline(int32_t Row) const;
  uint8_t* GetPByte(int32_t Row, int32_t Col) const { return Pixel<uint8_t>(Row, Col, 1); }
  uint16_t* GetPWord(int32_t Row, int32_t Col) const { return Pixel<uint16_t>(Row, Col, 2); }
  TRGB* GetPRGB(int32_t Row, int32_t Col) const { return Pixel<TRGB>(Row, Col, 3); }
  float* GetPSingle(int32_t Row, int32_t Col) const { return Pixel<float>(Row, Col, 4); }
  int32_t* GetPInteger(int32_t Row, int32_t Col) const { return Pixel<int32_t>(Row, Col, 4); }
  double* GetPDouble(int32_t Row, int32_t Col) const { return Pixel<double>(Row, Col, 8); }
  // Sets (Value <> 0) or clears bit Col of the row, most significant first.
  void SetBit(int32_t Row, int32_t Col, int32_t Value);

  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  uint32_t BitCount() const { return fBitCount; }
  // The contiguous block; nullptr when fragmented.
  void* Bits() const { return fBits; }
  int64_t RowLen() const { return fRowLen; }
  int32_t FragmentsCount() const { return static_cast<int32_t>(fFragments.size()); }
  int32_t RowsPerFragment() const { return fRowsPerFragment; }

private:
  template <typename T>
  T* Pixel(int32_t Row, int32_t Col, int64_t Size) const {
    auto* row = static_cast<uint8_t*>(GetScanline(Row));
    return row == nullptr ? nullptr : reinterpret_cast<T*>(row + Size * Col);
  }
  bool AllocateFragments();
  void FreeFragments();

  int32_t fWidth = 0;
  int32_t fHeight = 0;
  uint32_t fBitCount = 0;
  int64_t fRowLen = 0;
  void* fBits = nullptr;
  int32_t fRowsPerFragment = 0;
  std::vector<uint8_t*> fFragments;
};

}  // namespace bl
