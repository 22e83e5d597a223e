// Row access: every caller sees row 0 as the top row, whatever the
// storage keeps first.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/virtual_bitmaps.h"

namespace bl {

// Made on first use and then kept, so its size is that of fRowLen at that time; callers limit
// their pixel count to what it holds. The rows share it: the next virtual row overwrites the last.
uint8_t* TBLBitmap::VirtualRowBuffer() {
  if (fVirtualBitmapRowBuffer.empty())
    fVirtualBitmapRowBuffer.assign(static_cast<size_t>(std::max<int64_t>(fRowLen, 1)), 0);
  return fVirtualBitmapRowBuffer.data();
}

// s is the stored row: with a height of 10, Row 0 is s = 9 under blboTOPLEFT and s = 0 otherwise.
// A single memory block holds row s at (Height - 1 - s) * RowLen, so Row 0 lies at offset 0 in the
// first case and 9 rows in for the second.
void* TBLBitmap::GetScanline(int32_t Row) {
  const int32_t s = fOrigin == blboTOPLEFT ? fHeight - 1 - Row : Row;
  if (fIsVirtual) {
    if (fVirtualBitmapProvider != nullptr) return fVirtualBitmapProvider->GetSegment(this, s, 0, fWidth);
    if (!fOnRenderVirtualPixel) return nullptr;
    uint8_t* buffer = VirtualRowBuffer();
    const int32_t step = fBitCount / 8;
    const int64_t capacity = step > 0 ? static_cast<int64_t>(fVirtualBitmapRowBuffer.size()) / step : fWidth;
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(fWidth, capacity));
    for (int32_t c = 0; c < count; ++c) fOnRenderVirtualPixel(this, c, s, buffer + static_cast<int64_t>(c) * step);
    return buffer;
  }
  switch (fLocation) {
    case blMemory:
      if (fMemory != nullptr) return fMemory + static_cast<int64_t>(fHeight - 1 - s) * fRowLen;
      if (fFragments != nullptr)
        return fFragments[s / fRowsPerFragment] + static_cast<int64_t>(s % fRowsPerFragment) * fRowLen;
      return nullptr;
    case blFile:
      // A single working map serves all calls, so a pointer to a file row holds only until the
      // next call; GetRow keeps several open.
      if (fWorkingMap != nullptr) fMemMap->UnMap(fWorkingMap);
      fWorkingMap = nullptr;
      // No store, no rows (the buffer would hand out blocks standing for nothing).
      if (!fMemMap->IsAllocated()) return nullptr;
      fWorkingMap = fMemMap->Map(fAccess, fRowLen, static_cast<int64_t>(s) * fRowLen);
      return fWorkingMap;
    case blTBitmap:
      // The cast turns a negative s into a huge number, so one comparison covers both ends.
      return static_cast<size_t>(s) < fBitmapScanlines.size() ? fBitmapScanlines[static_cast<size_t>(s)] : nullptr;
  }
  return nullptr;
}

void* TBLBitmap::GetSegment(int32_t Row, int32_t Col, int32_t Width) {
  if (fIsVirtual) {
    if (fVirtualBitmapProvider != nullptr) return fVirtualBitmapProvider->GetSegment(this, Row, Col, Width);
    if (!fOnRenderVirtualPixel) return nullptr;
    uint8_t* buffer = VirtualRowBuffer();
    const int32_t step = fBitCount / 8;
    // No more pixels than the row buffer holds.
    const int64_t capacity = step > 0 ? static_cast<int64_t>(fVirtualBitmapRowBuffer.size()) / step : Width;
    const int32_t count = static_cast<int32_t>(std::clamp<int64_t>(Width, 0, capacity));
    for (int32_t c = 0; c < count; ++c)
      fOnRenderVirtualPixel(this, Col + c, Row, buffer + static_cast<int64_t>(c) * step);
    return buffer;
  }
  auto* row = static_cast<uint8_t*>(GetScanline(Row));
  return row == nullptr ? nullptr : row + static_cast<int64_t>(fBitCount / 8) * Col;
}

// File rows are mapped independently and noted until FreeRow or UnmapAllRows. The two lists are
// parallel: entry i of one belongs to entry i of the other. For other storage this is plain
// GetScanline, and FreeRow does nothing.
void* TBLBitmap::GetRow(int32_t Row) {
  if (fIsVirtual || fLocation != blFile) return GetScanline(Row);
  const int32_t s = fOrigin == blboTOPLEFT ? fHeight - 1 - Row : Row;
  if (fWorkingMap != nullptr) {
    fMemMap->UnMap(fWorkingMap);
    fWorkingMap = nullptr;
  }
  if (!fMemMap->IsAllocated()) return nullptr;
  void* mapped = fMemMap->Map(fAccess, fRowLen, static_cast<int64_t>(s) * fRowLen);
  if (mapped != nullptr) {
    fScanlinesToUnMapPtr.push_back(mapped);
    fScanlinesToUnMapRow.push_back(s);
  }
  return mapped;
}

// Releases the first mapping noted for the row; a row taken twice needs two calls, and one not
// noted is ignored.
void TBLBitmap::FreeRow(int32_t Row) {
  if (fIsVirtual || fLocation != blFile) return;
  const int32_t s = fOrigin == blboTOPLEFT ? fHeight - 1 - Row : Row;
  const auto at = std::find(fScanlinesToUnMapRow.begin(), fScanlinesToUnMapRow.end(), s);
  if (at == fScanlinesToUnMapRow.end()) return;
  const auto index = at - fScanlinesToUnMapRow.begin();
  fMemMap->UnMap(fScanlinesToUnMapPtr[static_cast<size_t>(index)]);
  fScanlinesToUnMapPtr.erase(fScanlinesToUnMapPtr.begin() + index);
  fScanlinesToUnMapRow.erase(at);
}

void TBLBitmap::UnmapAllRows() {
  if (fWorkingMap != nullptr) fMemMap->UnMap(fWorkingMap);
  for (auto p = fScanlinesToUnMapPtr.rbegin(); p != fScanlinesToUnMapPtr.rend(); ++p) fMemMap->UnMap(*p);
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
  fWorkingMap = nullptr;
}

void* TBLBitmap::Memory() const {
  if (fLocation == blTBitmap) return fBitmapScanlines.empty() ? nullptr : fBitmapScanlines.back();
  return fMemory;
}

// Stored row i changes place with stored row Height - 1 - i; file rows are
// mapped in pairs, read and written back.
void TBLBitmap::FlipStoredRows() {
  if (fIsVirtual || fRowLen <= 0) return;
  const TBLDataAccess saved = fAccess;
  // Map is given fAccess, and swapping in place both reads and writes the mapped rows.
  fAccess = {bldRead, bldWrite};
  std::vector<uint8_t> spare(static_cast<size_t>(fRowLen));
  // With 5 rows, 0 and 4, then 1 and 3 change places, and row 2 stays. GetRow is used because both
  // rows of a pair must be mapped at once.
  for (int32_t i = 0, j = fHeight - 1; i < j; ++i, --j) {
    auto* a = static_cast<uint8_t*>(GetRow(i));
    auto* b = static_cast<uint8_t*>(GetRow(j));
    if (a != nullptr && b != nullptr) {
      std::memcpy(spare.data(), a, spare.size());
      std::memcpy(a, b, spare.size());
      std::memcpy(b, spare.data(), spare.size());
    }
    FreeRow(i);
    FreeRow(j);
  }
  fAccess = saved;
}

void TBLBitmap::SetOrigin(TBLBitmapOrigin Value) {
  if (Value == fOrigin) return;
  // Reversing the stored rows together with the origin leaves each Row showing the same pixels: of
  // 10 rows, the top one moves from s = 9 to s = 0 when blboTOPLEFT is given up.
  FlipStoredRows();
  if (fAlphaChannel != nullptr) {
    fAlphaChannel->FlipStoredRows();
    fAlphaChannel->fOrigin = Value;
  }
  // The canvas follows the new order, so it is stored first.
  fOrigin = Value;
  AdjustCanvasOrientation();
  Changed();
}

void TBLBitmap::AdjustCanvasOrientation() {
  if (fBitmap == nullptr) return;
  const gdi::HDC dc = fBitmap->Canvas()->Handle();
  if (fOrigin == blboTOPLEFT) {
    gdi::SetGraphicsMode(dc, gdi::GM_ADVANCED);
    gdi::SetWorldTransform(dc, gdi::XFORM{1, 0, 0, -1, 0, static_cast<float>(fHeight - 1)});
  } else if (gdi::GetGraphicsMode(dc) == gdi::GM_ADVANCED) {
    gdi::ModifyWorldTransform(dc, nullptr, gdi::MWT_IDENTITY);
  }
  Changed();
}

void TBLBitmap::SetOnRenderVirtualPixel(TBLRenderVirtualPixelEvent Value) {
  fOnRenderVirtualPixel = std::move(Value);
  // Either source makes the bitmap virtual, so clearing one leaves it virtual while the other is
  // set; the row functions ask the provider first.
  fIsVirtual = static_cast<bool>(fOnRenderVirtualPixel) || fVirtualBitmapProvider != nullptr;
}

void TBLBitmap::SetVirtualBitmapProvider(std::unique_ptr<TBLVirtualBitmapProvider> Value) {
  fVirtualBitmapProvider = std::move(Value);
  fIsVirtual = static_cast<bool>(fOnRenderVirtualPixel) || fVirtualBitmapProvider != nullptr;
}

}  // namespace bl
