// Seeing pixels or bytes through an interface instead of owning them:
//   - TBLVirtualBitmapProvider, the pixel source of a virtual bitmap;
//   - TBLVirtualClippedBitmap, a rectangle of another bitmap shown without
//     copying (the renderer resamples through one);
//   - TBLVCLStreamProvider, a stream offered to the codec plug-in library
//     through its stream interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/streams.h"

namespace bl {

// An extension point: the library has no concrete provider. Each operation
// of this base raises vcl::EAbstractError.
class TBLVirtualBitmapProvider : public vcl::TObject {
public:
  virtual void Render(TBLBitmap* Container, TBLBitmap* DestBitmap, int32_t DestWidth, int32_t DestHeight,
                      int32_t DestX1, int32_t DestY1, int32_t DestX2, int32_t DestY2, const int32_t* SrcCols,
                      const int32_t* SrcRows, int32_t Transparency, TBLRenderOperation RenderOperation,
                      double Opacity);
  // Width pixels of row Row from column Col; what it returns and for how
  // long it stays valid is the provider's business.
  virtual void* GetSegment(TBLBitmap* Container, int32_t Row, int32_t Col, int32_t Width);
  virtual void DrawTo(TBLBitmap* Dest);
};

// The inclusive rectangle Rect of Source (each corner clamped into it),
// shown as a bitmap of its own. Rows are the source's rows, offset by the
// left column; for bl1g, whose rows start on a byte, a row that does not
// start on a byte boundary is copied bit by bit into a buffer of the view
// (read it, do not write through it). The source must not be empty and
// must outlive the view unless the view owns it.
class TBLVirtualClippedBitmap : public TBLBitmap {
public:
  TBLVirtualClippedBitmap(TBLBitmap* Source, const TRect& Rect, bool FreeSourceOnDestroy);
  ~TBLVirtualClippedBitmap() override;

  TBLBitmap* Source() const { return fSource; }
  const TRect& Rect() const { return fRect; }

  void* GetScanline(int32_t Row) override;
  void* GetSegment(int32_t Row, int32_t Col, int32_t Width) override;
  void* GetRow(int32_t Row) override;
  void FreeRow(int32_t Row) override;
  TRGB* PaletteBuffer() override;
  TRGB GetPalette(int32_t Index) const override;
  int32_t PaletteLength() const override;
  int32_t PaletteUsed() const override;
  // A view of the same rectangle of the source's alpha channel (created
  // there, filled with 255, when missing).
  TBLBitmap* AlphaChannel() override;
  TBLBitmap* AlphaChannelOpt() const override { return fAlphaChannel.get(); }

private:
  // Row Row of the view from a source row address.
  void* Shift(void* SourceRow);

  TBLBitmap* fSource;
  TRect fRect;
  bool fFreeSourceOnDestroy;
  std::unique_ptr<TBLVirtualClippedBitmap> fAlphaChannel;
  std::vector<uint8_t> fBitRow;
};

// ---- The codec plug-in library's stream interface

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

// Every method returns an HRESULT (0 on success) and hands its result back
// through the last parameter. The interface has no identifier of its own.
class TZUZevareCustomStreamProvider {
public:
  virtual HRESULT QueryInterface(const void* IID, void** Obj) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual HRESULT size(int64_t& Result) = 0;
  virtual HRESULT seek(int64_t Offset, int32_t Origin) = 0;
  virtual HRESULT tell(int64_t& Result) = 0;
  virtual HRESULT silent_read(void* Buffer, int64_t Count, int64_t& Result) = 0;
  virtual HRESULT silent_write(const void* Buffer, int64_t Count, int64_t& Result) = 0;
  virtual HRESULT silent_getc(int32_t& Result) = 0;
  // -1 at the end of the stream, else 0.
  virtual HRESULT eof(int32_t& Result) = 0;

protected:
  virtual ~TZUZevareCustomStreamProvider() = default;
};

// A run-time stream (not owned) behind the plug-in's stream interface. It
// lives as long as references to it: create it with new and hand it over;
// the last Release frees it. No exception leaves a method.
class TBLVCLStreamProvider : public TZUZevareCustomStreamProvider {
public:
  explicit TBLVCLStreamProvider(vcl::TStream* Stream) : m_stream(Stream) {}

  HRESULT QueryInterface(const void* IID, void** Obj) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT size(int64_t& Result) override;
  // Origin 0 from the beginning, 1 from the position, 2 from the end; other
  // origins do nothing.
  HRESULT seek(int64_t Offset, int32_t Origin) override;
  HRESULT tell(int64_t& Result) override;
  // The low 32 bits of Count. A failing read gives 0 bytes and success (the
  // plug-in reads on and sees the end); a failing write gives 0 bytes and
  // a failure, so that a lost write is never taken for a short one.
  HRESULT silent_read(void* Buffer, int64_t Count, int64_t& Result) override;
  HRESULT silent_write(const void* Buffer, int64_t Count, int64_t& Result) override;
  HRESULT silent_getc(int32_t& Result) override;
  HRESULT eof(int32_t& Result) override;

private:
  vcl::TStream* m_stream;
  std::atomic<uint32_t> fRefCount{0};
};

}  // namespace bl
