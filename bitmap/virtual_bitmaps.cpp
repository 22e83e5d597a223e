/*
 * Gives access to pixels and bytes that belong to another object. The clipped bitmap turns each
 * row request into one on its source, adding the rectangle's top to the row and its left edge to
 * the column, and takes palette calls straight to the source. The stream provider maps the codec
 * interface's calls onto a run-time stream and catches the exceptions that stream raises. The
 * provider base only raises, leaving the work to derived classes.
 */
#include "bitmap/virtual_bitmaps.h"

#include <algorithm>

#include "bitmap/bit_rows.h"
#include "foundation/colors.h"
#include "platform/rtl/exceptions.h"

namespace bl {

// ---- Provider base

void TBLVirtualBitmapProvider::Render(TBLBitmap*, TBLBitmap*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                      const int32_t*, const int32_t*, int32_t, TBLRenderOperation, double) {
  throw vcl::EAbstractError(vcl::rtlconsts::SAbstractError);
}

void* TBLVirtualBitmapProvider::GetSegment(TBLBitmap*, int32_t, int32_t, int32_t) {
  throw vcl::EAbstractError(vcl::rtlconsts::SAbstractError);
}

void TBLVirtualBitmapProvider::DrawTo(TBLBitmap*) { throw vcl::EAbstractError(vcl::rtlconsts::SAbstractError); }

// ---- Clipped bitmap

TBLVirtualClippedBitmap::TBLVirtualClippedBitmap(TBLBitmap* Source, const TRect& Rect, bool FreeSourceOnDestroy)
    : fSource(Source), fFreeSourceOnDestroy(FreeSourceOnDestroy) {
  // A pixel event that does nothing makes the bitmap virtual, so that it
  // never gets storage of its own.
  SetOnRenderVirtualPixel([](vcl::TObject*, int32_t, int32_t, void*) {});
  // The clamps need a source of at least one pixel: for a width of 100 the columns -5 and 120
  // become 0 and 99, but a width of 0 would give the range 0 to -1.
  const int32_t w = Source->Width(), h = Source->Height();
  fRect.Left = ClampInt(Rect.Left, 0, w - 1);
  fRect.Right = ClampInt(Rect.Right, 0, w - 1);
  fRect.Top = ClampInt(Rect.Top, 0, h - 1);
  fRect.Bottom = ClampInt(Rect.Bottom, 0, h - 1);
  SetBitAlignment(Source->BitAlignment());
  if (w > 0 && h > 0 && fRect.Right >= fRect.Left && fRect.Bottom >= fRect.Top)
    Allocate(fRect.Right - fRect.Left + 1, fRect.Bottom - fRect.Top + 1, Source->PixelFormat(), blNoFill, 255);
  SetIsAlpha(Source->IsAlpha());
  SetContrast(Source->Contrast());
  for (TBLChannel ch : {blcRed, blcGreen, blcBlue}) SetChannelOffset(ch, Source->GetChannelOffset(ch));
  SetBlackValue(Source->BlackValue());
  SetWhiteValue(Source->WhiteValue());
  // The settings copied above are part of making the view, not edits, so it starts out unmodified.
  SetModified(false);
}

TBLVirtualClippedBitmap::~TBLVirtualClippedBitmap() {
  if (fFreeSourceOnDestroy) delete fSource;
  fAlphaChannel.reset();
}

void* TBLVirtualClippedBitmap::Shift(void* SourceRow) {
  if (SourceRow == nullptr) return nullptr;
  auto* row = static_cast<uint8_t*>(SourceRow);
  const int32_t bits = BitCount();
  // With 24 bits a pixel and a left edge of 10 the row begins 30 bytes further on.
  if (bits >= 8) return row + static_cast<int64_t>(bits / 8) * fRect.Left;
  // Sub-byte pixels: a row that starts inside a byte is moved to bit 0 in
  // a buffer of the view.
  const int64_t first = static_cast<int64_t>(fRect.Left) * bits;
  // At 1 bit a pixel a left edge of 16 is 2 whole bytes and needs no copy; a left edge of 10
  // starts at bit 2 of byte 1 and goes through the buffer.
  if (first % 8 == 0) return row + first / 8;
  // There is one buffer for the whole view, so a shifted row is valid only until the next row is
  // asked for.
  fBitRow.assign(static_cast<size_t>(std::max<int64_t>(RowLen(), 1)), 0);
  CopyBitRange(fBitRow.data(), row, 0, fSource->RowLen(), Width() * bits, static_cast<int32_t>(first));
  return fBitRow.data();
}

void* TBLVirtualClippedBitmap::GetScanline(int32_t Row) { return Shift(fSource->GetScanline(Row + fRect.Top)); }

void* TBLVirtualClippedBitmap::GetSegment(int32_t Row, int32_t Col, int32_t Width) {
  if (BitCount() < 8) {
    // A 1-bit segment is its row start; the row is shifted like a scanline.
    return GetScanline(Row);
  }
  return fSource->GetSegment(Row + fRect.Top, Col + fRect.Left, Width);
}

void* TBLVirtualClippedBitmap::GetRow(int32_t Row) { return Shift(fSource->GetRow(Row + fRect.Top)); }

void TBLVirtualClippedBitmap::FreeRow(int32_t Row) { fSource->FreeRow(Row + fRect.Top); }

TRGB* TBLVirtualClippedBitmap::PaletteBuffer() { return fSource->PaletteBuffer(); }
TRGB TBLVirtualClippedBitmap::GetPalette(int32_t Index) const { return fSource->GetPalette(Index); }
int32_t TBLVirtualClippedBitmap::PaletteLength() const { return fSource->PaletteLength(); }
int32_t TBLVirtualClippedBitmap::PaletteUsed() const { return fSource->PaletteUsed(); }

TBLBitmap* TBLVirtualClippedBitmap::AlphaChannel() {
  // Made on first use and kept; it clips the source's alpha channel to the same rectangle and does
  // not own it.
  if (!fAlphaChannel) fAlphaChannel = std::make_unique<TBLVirtualClippedBitmap>(fSource->AlphaChannel(), fRect, false);
  return fAlphaChannel.get();
}

// ---- Stream provider

HRESULT TBLVCLStreamProvider::QueryInterface(const void*, void** Obj) {
  if (Obj != nullptr) *Obj = nullptr;
  return E_NOINTERFACE;
}

uint32_t TBLVCLStreamProvider::AddRef() { return ++fRefCount; }

uint32_t TBLVCLStreamProvider::Release() {
  // The count starts at 0, so a holder must call AddRef before its Release. The new count is kept
  // in a local because the object is gone after the delete.
  const uint32_t left = --fRefCount;
  if (left == 0) delete this;
  return left;
}

HRESULT TBLVCLStreamProvider::size(int64_t& Result) {
  try {
    Result = m_stream->Size();
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT TBLVCLStreamProvider::seek(int64_t Offset, int32_t Origin) {
  try {
    switch (Origin) {
      case 0: m_stream->Seek(Offset, vcl::soBeginning); break;
      case 1: m_stream->Seek(Offset, vcl::soCurrent); break;
      case 2: m_stream->Seek(Offset, vcl::soEnd); break;
      default: break;
    }
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT TBLVCLStreamProvider::tell(int64_t& Result) {
  try {
    Result = m_stream->Position();
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT TBLVCLStreamProvider::silent_read(void* Buffer, int64_t Count, int64_t& Result) {
  Result = 0;
  try {
    Result = static_cast<int32_t>(m_stream->Read(Buffer, static_cast<int32_t>(static_cast<uint32_t>(Count))));
  } catch (...) {
    Result = 0;
  }
  return S_OK;
}

HRESULT TBLVCLStreamProvider::silent_write(const void* Buffer, int64_t Count, int64_t& Result) {
  Result = 0;
  try {
    Result = static_cast<int32_t>(m_stream->Write(Buffer, static_cast<int32_t>(static_cast<uint32_t>(Count))));
    return S_OK;
  } catch (...) {
    Result = 0;
    return E_FAIL;
  }
}

HRESULT TBLVCLStreamProvider::silent_getc(int32_t& Result) {
  // -1 stands for both the end of the stream and a failed read; a byte that was read gives 0 to
  // 255.
  Result = -1;
  try {
    uint8_t b = 0;
    if (m_stream->Read(&b, 1) == 1) Result = b;
  } catch (...) {
    Result = -1;
  }
  return S_OK;
}

HRESULT TBLVCLStreamProvider::eof(int32_t& Result) {
  try {
    Result = m_stream->Position() == m_stream->Size() ? -1 : 0;
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace bl
