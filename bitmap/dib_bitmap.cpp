/*
 * Keeps an image in a GDI device-independent section that is selected into a memory device
 * context, so drawing through the context and access through GetScanline reach the same pixels.
 * AllocateBits builds the context and the section, and both Allocate and Assign go through it;
 * FreeBits releases them and resets the size. Rows are stored bottom-up, which GetScanline hides
 * from its callers.
 */
#include "bitmap/dib_bitmap.h"

#include <algorithm>
#include <cstring>

#include "foundation/bit_helpers.h"

namespace bl {

TBLDibbitmap::TBLDibbitmap() {
  fBitmapInfoHeader1 = TInfo1{};
  fBitmapInfoHeader1.Header.biSize = sizeof(gdi::BITMAPINFOHEADER);
  fBitmapInfoHeader1.Header.biPlanes = 1;
  fBitmapInfoHeader1.Header.biCompression = gdi::BI_RGB;
  // The colour table serves 1-bit images: bit 0 is black, bit 1 white.
  fBitmapInfoHeader1.Colors[0] = gdi::RGBQUAD{0, 0, 0, 0};
  fBitmapInfoHeader1.Colors[1] = gdi::RGBQUAD{255, 255, 255, 0};
}

TBLDibbitmap::~TBLDibbitmap() { FreeBits(); }

// A zero size is refused before FreeBits, so the present image survives it; any later failure
// leaves the object empty.
bool TBLDibbitmap::AllocateBits(uint32_t BmpWidth, uint32_t BmpHeight, uint32_t BmpBitCount) {
  if (BmpWidth == 0 || BmpHeight == 0) return false;
  FreeBits();
  if (BmpWidth > INT32_MAX || BmpHeight > INT32_MAX || BmpBitCount > 32) return false;
  fWidth = BmpWidth;
  fHeight = BmpHeight;
  fBitCount = static_cast<int32_t>(BmpBitCount);
  // Rows are padded to 32 bits, as GDI expects: five 24-bit pixels take 15 bytes and occupy 16.
  fRowLen = BitmapRowLength(static_cast<int32_t>(fWidth), fBitCount, 32);
  fHDC = gdi::CreateCompatibleDC(nullptr);
  if (fHDC == nullptr) {
    FreeBits();
    return false;
  }
  gdi::BITMAPINFOHEADER& h = fBitmapInfoHeader1.Header;
  h.biBitCount = static_cast<uint16_t>(fBitCount);
  h.biWidth = static_cast<int32_t>(fWidth);
  // A positive height makes the section bottom-up; GetScanline relies on this.
  h.biHeight = static_cast<int32_t>(fHeight);
  // The header's field holds 32 bits; 0 is allowed for uncompressed rows.
  const int64_t size = fRowLen > INT64_MAX / fHeight ? -1 : fRowLen * fHeight;
  h.biSizeImage = size >= 0 && size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
  void* bits = nullptr;
  fDIB = gdi::CreateDIBSection(fHDC, h, fBitmapInfoHeader1.Colors, gdi::DIB_RGB_COLORS, &bits);
  if (fDIB == nullptr) {
    // Nothing of the failed size stays behind.
    FreeBits();
    return false;
  }
  fBits = static_cast<uint8_t*>(bits);
  gdi::SelectObject(fHDC, fDIB);
  return true;
}

void TBLDibbitmap::FreeBits() {
  // The context first: a section still selected into one cannot be deleted.
  if (fHDC != nullptr) gdi::DeleteDC(fHDC);
  if (fDIB != nullptr) gdi::DeleteObject(fDIB);
  // Clearing the handles makes a repeated call harmless, such as the destructor's after a failed
  // allocation.
  fHDC = nullptr;
  fDIB = nullptr;
  fBits = nullptr;
  fWidth = 0;
  fHeight = 0;
  fBitCount = 0;
  fRowLen = 0;
}

void TBLDibbitmap::CopyToTBitmap(vcl::TBitmap* Dest) {
  if (Dest == nullptr) return;
  // The format is set while the bitmap has a single pixel, before it grows to its real size.
  Dest->SetSize(1, 1);
  switch (fBitCount) {
    case 1: Dest->SetPixelFormat(vcl::pf1bit); break;
    case 4: Dest->SetPixelFormat(vcl::pf4bit); break;
    case 8: Dest->SetPixelFormat(vcl::pf8bit); break;
    // Uncompressed 16-bit DIB pixels hold five bits per channel, hence the 15-bit format.
    case 16: Dest->SetPixelFormat(vcl::pf15bit); break;
    case 24: Dest->SetPixelFormat(vcl::pf24bit); break;
    case 32: Dest->SetPixelFormat(vcl::pf32bit); break;
    default: break;
  }
  Dest->SetSize(Width(), Height());
  // The shorter row length keeps the copy inside both buffers.
  const int64_t length = std::min(fRowLen, Dest->RowLength());
  for (int32_t r = 0; r < Height() && length > 0; ++r)
    std::memcpy(Dest->ScanLine(r), GetScanline(r), static_cast<size_t>(length));
}

void* TBLDibbitmap::GetScanline(int32_t Row) {
  if (fBits == nullptr) return nullptr;
  // In an image 10 rows high, row 0 starts 9 row lengths into the memory.
  return fBits + (static_cast<int64_t>(fHeight) - Row - 1) * fRowLen;
}

void TBLDibbitmap::SetWidth(int32_t) { throw EBLException("Cannot resize TBLDibBitmap"); }
void TBLDibbitmap::SetHeight(int32_t) { throw EBLException("Cannot resize TBLDibBitmap"); }

TBLPixelFormat TBLDibbitmap::PixelFormat() const {
  switch (fBitCount) {
    case 1: return bl1g;
    case 24: return bl24RGB;
    default: return blNull;
  }
}

bool TBLDibbitmap::Allocate(int32_t ImageWidth, int32_t ImageHeight, TBLPixelFormat ImagePixelFormat, double,
                            int32_t) {
  // Checked before the casts, which would turn -1 into a huge unsigned size.
  if (ImageWidth < 0 || ImageHeight < 0) return false;
  switch (ImagePixelFormat) {
    case bl1g: return AllocateBits(static_cast<uint32_t>(ImageWidth), static_cast<uint32_t>(ImageHeight), 1);
    case bl24RGB: return AllocateBits(static_cast<uint32_t>(ImageWidth), static_cast<uint32_t>(ImageHeight), 24);
    default: return false;
  }
}

void TBLDibbitmap::Assign(vcl::TObject* Source) {
  auto* source = dynamic_cast<TBLDibbitmap*>(Source);
  // Assigning to itself has to stop here, because AllocateBits would free the pixels about to be
  // copied.
  if (source == nullptr || source == this) return;
  if (!AllocateBits(source->fWidth, source->fHeight, static_cast<uint32_t>(source->fBitCount))) return;
  // Equal size and depth give equal row lengths, so one block copy covers all rows.
  std::memcpy(fBits, source->fBits, static_cast<size_t>(fRowLen * fHeight));
}

void TBLDibbitmap::AssignImage(TBLBaseBitmap* Source) { Assign(Source); }

}  // namespace bl
