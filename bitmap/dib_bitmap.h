// A DIB section selected into its own memory device context, for drawing
// and for exchanging pixels with TBLBitmap. 1-bit and 24-bit pixels; the
// size changes only through AllocateBits.
#pragma once

#include <cstdint>

#include "bitmap/bitmap.h"
#include "platform/graphics/gdi.h"
#include "platform/graphics/graphics.h"

namespace bl {

class TBLDibbitmap : public TBLBaseBitmap {
public:
  TBLDibbitmap();
  ~TBLDibbitmap() override;
  TBLDibbitmap(const TBLDibbitmap&) = delete;
  TBLDibbitmap& operator=(const TBLDibbitmap&) = delete;

  // A new section of BmpWidth x BmpHeight pixels of BmpBitCount bits, rows
  // bottom-up and 32-bit aligned. A width or height of 0 answers False and
  // keeps the current section; any other failure answers False and leaves
  // the bitmap empty.
  bool AllocateBits(uint32_t BmpWidth, uint32_t BmpHeight, uint32_t BmpBitCount);
  void FreeBits();
  // Dest becomes a copy: pf1bit, pf24bit or pf32bit by the bit count, same
  // size, the same rows.
  void CopyToTBitmap(vcl::TBitmap* Dest);

  gdi::HDC HDC() const { return fHDC; }
  gdi::HBITMAP DIB() const { return fDIB; }
  void* Bits() const { return fBits; }
  const gdi::BITMAPINFOHEADER& InfoHeader() const { return fBitmapInfoHeader1.Header; }

  // Row 0 is the top row, stored last.
  void* GetScanline(int32_t Row) override;
  int32_t BitCount() const override { return fBitCount; }
  int32_t Height() const override { return static_cast<int32_t>(fHeight); }
  int32_t Width() const override { return static_cast<int32_t>(fWidth); }
  // Raise EBLException "Cannot resize TBLDibBitmap".
  void SetWidth(int32_t Value) override;
  void SetHeight(int32_t Value) override;
  // bl1g, bl24RGB, or blNull for other bit counts.
  TBLPixelFormat PixelFormat() const override;
  int64_t RowLen() const override { return fRowLen; }
  // No palette: nullptr, black, 0; writes are ignored.
  TRGB* PaletteBuffer() override { return nullptr; }
  TRGB GetPalette(int32_t) const override { return TRGB{}; }
  void SetPalette(int32_t, TRGB) override {}
  int32_t PaletteLength() const override { return 0; }
  int32_t PaletteUsed() const override { return 0; }
  void SetPaletteUsed(int32_t) override {}
  // bl1g and bl24RGB only (False for the others); fill and alpha unused.
  // The TColor form stays the base's.
  using TBLBaseBitmap::Allocate;
  bool Allocate(int32_t ImageWidth, int32_t ImageHeight, TBLPixelFormat ImagePixelFormat, double FillValue,
                int32_t Alpha) override;
  // From another TBLDibbitmap: its size, bit count and pixels. Other
  // sources are ignored.
  void Assign(vcl::TObject* Source) override;
  void AssignImage(TBLBaseBitmap* Source) override;
  void CopyPaletteTo(TBLBaseBitmap*) override {}

private:
  // The header and the two colour entries (black, white) of 1-bit sections.
  struct TInfo1 {
    gdi::BITMAPINFOHEADER Header;
    gdi::RGBQUAD Colors[2];
  };

  uint32_t fWidth = 0;
  uint32_t fHeight = 0;
  int32_t fBitCount = 0;
  int64_t fRowLen = 0;
  gdi::HDC fHDC = nullptr;
  gdi::HBITMAP fDIB = nullptr;
  TInfo1 fBitmapInfoHeader1;
  uint8_t* fBits = nullptr;
};

}  // namespace bl
