// A monochrome plane of 1 or 8 bits per pixel that rides beside a bitmap:
// transparency from the readers, clipping for the renderers, a work image
// for the resampler and a selection for the view. A 1-bit pixel is in or
// out; an 8-bit pixel is a weight from 0 (out) to 255 (fully in).
//
// Rows are stored bottom-up (image row y is storage row Height - 1 - y),
// each padded to 32 bits; 1-bit rows are most significant bit first. The
// storage is allocated, zero-filled, on the first pixel access, so an
// allocated mask that is never touched costs no pixel memory.
//
// The bounding box (X1, Y1, X2, Y2, inclusive) covers every pixel that was
// set. It only grows while pixels are written; SyncRect shrinks it to the
// true extent. Empty is X1 = Y1 = MaxInt, X2 = Y2 = 0.
//
// No lock: one thread at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "bitmap/fill_types.h"
#include "foundation/defs.h"
#include "platform/rtl/objects.h"

namespace bl {

class TBLBitmap;

// The pixel interface a mask shares with other single-plane selections.
class IBLMask {
public:
  virtual void SetPixel(int32_t x, int32_t y, int32_t Alpha) = 0;
  virtual int32_t GetPixel(int32_t x, int32_t y) = 0;

protected:
  ~IBLMask() = default;
};

class TBLMask : public vcl::TObject, public IBLMask {
public:
  static constexpr int32_t EmptyBound = std::numeric_limits<int32_t>::max();

  // 0 x 0, no storage, box empty, Full False.
  TBLMask();
  ~TBLMask() override;
  TBLMask(const TBLMask&) = delete;
  TBLMask& operator=(const TBLMask&) = delete;

  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  // 1 or 8; 0 after FreeBits.
  int32_t BitsPerPixel() const { return fBitsPerPixel; }
  // Changes the depth keeping the pixels (set <-> 255) and the box; other
  // values than 1 and 8 are ignored.
  void SetBitsPerPixel(int32_t Value);
  // Bytes of one row: 4 * ceil(Width * BitsPerPixel / 32).
  int64_t RowLen() const { return fRowLen; }
  // True once the storage exists (no allocation here).
  bool HasBits() const { return !fBits.empty(); }

  int32_t X1() const { return fX1; }
  int32_t Y1() const { return fY1; }
  int32_t X2() const { return fX2; }
  int32_t Y2() const { return fY2; }
  void SetX1(int32_t Value) { fX1 = Value; }
  void SetY1(int32_t Value) { fY1 = Value; }
  void SetX2(int32_t Value) { fX2 = Value; }
  void SetY2(int32_t Value) { fY2 = Value; }
  bool Full() const { return fFull; }
  void SetFull(bool Value) { fFull = Value; }

  // Frees the storage and takes the new size and depth without allocating
  // (a depth other than 1 is taken as 8). ResetSelRect empties the box and
  // clears Full; FillValue >= 0 fills.
  void AllocateBits(int32_t AWidth, int32_t AHeight, int32_t ABitsPerPixel, int32_t FillValue, bool ResetSelRect);
  // Frees the storage; the sizes go to 0, the box and Full stay.
  void FreeBits();
  // Image row Row (0 = top), the storage allocated first. The caller keeps
  // 0 <= Row < Height.
  uint8_t* GetScanline(int32_t Row);
  // The storage, allocated first (nullptr for a 0-size mask).
  uint8_t* GetBits();

  // Outside the mask: ignored, and 0 on reading. A 1-bit pixel reads as
  // its bit's value in the byte (128 for x mod 8 = 0 down to 1).
  void SetPixel(int32_t x, int32_t y, int32_t Alpha) override;
  int32_t GetPixel(int32_t x, int32_t y) override;
  bool IsPointInside(int32_t x, int32_t y);

  // Every byte becomes Alpha (a 1-bit mask needs 255 to set all pixels);
  // the box stays.
  void Fill(int32_t Alpha);
  // Clears the pixels and the box.
  void Empty();
  bool IsEmpty() const { return fX1 == EmptyBound; }
  // The box from the pixels.
  void SyncRect();
  // Full from the pixels.
  bool SyncFull();
  // Keeps the top-left overlap; new pixels are clear.
  void Resize(int32_t NewWidth, int32_t NewHeight);

  // Copies size, depth, pixels, box and Full.
  void Assign(const TBLMask& Source);
  // Pixels from a bitmap: bl1g and bl8g as they are, bl24RGB as gray / 4,
  // others through a bl8g copy. AdaptSource resamples a copy to the mask's
  // size and depth first. The box becomes the whole mask.
  void Assign(TBLBitmap& Source, bool AdaptSource);
  // Nearest-neighbour copy at another size, same depth.
  std::unique_ptr<TBLMask> CreateResampledMask(int32_t NewWidth, int32_t NewHeight);
  // Moves the content of the box by (ox, oy). CutSel cuts the box to what
  // stays inside; otherwise the offsets are limited (the caller sees the
  // limited values) so the whole box stays inside.
  void TranslateBitmap(int32_t& ox, int32_t& oy, bool CutSel);
  // Copies the pixels of the box from Source into Dest. SrcOnlyMask reads
  // Source relative to the box's corner, DstOnlyMask writes Dest so. With
  // UseAlphaChannel and an alpha channel on either side, CopyBLBitmapAlpha
  // follows.
  void CopyBLBitmap(TBLBitmap& Dest, TBLBitmap& Source, bool DstOnlyMask, bool SrcOnlyMask, bool UseAlphaChannel);
  // Dest's alpha channel (created when missing) over the same region: the
  // source alpha (255 without a channel) limited by the mask.
  void CopyBLBitmapAlpha(TBLBitmap& Dest, TBLBitmap& Source, bool DstOnlyMask, bool SrcOnlyMask);

  // ---- Selection editing
  // Rect holds inclusive corners (Left, Top) .. (Right, Bottom).
  void SetRectangle(const TRect& Rect, int32_t Alpha);
  void SetRectangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t Alpha);
  void SetEllipse(int32_t CenterX, int32_t CenterY, int32_t AWidth, int32_t AHeight, int32_t Alpha);
  // Even-odd fill of one or more polygons, cut at points whose x is
  // BLPathMarker or BLPathMarkerAlt. Alphas (one per polygon) or Alpha.
  void DrawPolygon(int32_t Alpha, const int32_t* Alphas, const TPoint* Pts, int32_t PtsCount);
  // Adds the shape, drawn white through the drawing canvas, fitted to the
  // inclusive box x1..x2, y1..y2 (AdjustAspectRatio: at the shape's
  // preferred ratio, centred), turned counter-clockwise by Angle degrees.
  void SetShape(int32_t x1, int32_t y1, int32_t x2, int32_t y2, TBLShape Shape, bool AdjustAspectRatio, int32_t Angle,
                int32_t ShapeModifier, bool AntiAlias);
  // Set pixels become 0, clear ones MaxVal.
  void Negative(int32_t MaxVal);
  // Clears what lies outside x1..x2, y1..y2.
  void Intersect(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  // Limits the mask by a bl8g or bl8p alpha laid at (ox, oy).
  void CombineWithAlpha(TBLBitmap& SourceAlpha, int32_t ox, int32_t oy, bool SynchronizeBoundingRect);
  // 8-bit masks: Gaussian blur of the box grown by max(1, Trunc(5 * Radius)).
  void ApplyFeathering(double Radius);
  // Doubled with rfNone and brought back with Filter; rfNone does nothing.
  void ApplyAntiAliasing(TResampleFilter Filter);

private:
  void EnsureBits();
  uint8_t* Row(int32_t y) { return fBits.data() + static_cast<int64_t>(fHeight - 1 - y) * fRowLen; }
  // Writes Alpha over x1..x2 of row y (clipped); the count written.
  int32_t HorizSpan(int32_t Alpha, int32_t x1, int32_t y, int32_t x2);
  int32_t FillPolygon(const TPoint* Pts, int32_t Count, int32_t Alpha);
  void SetEmptyBox();
  void GrowBox(int64_t x1, int64_t y1, int64_t x2, int64_t y2);

  int32_t fWidth = 0;
  int32_t fHeight = 0;
  int32_t fBitsPerPixel = 0;
  int64_t fRowLen = 0;
  std::vector<uint8_t> fBits;
  int32_t fX1 = EmptyBound;
  int32_t fY1 = EmptyBound;
  int32_t fX2 = 0;
  int32_t fY2 = 0;
  bool fFull = false;
};

}  // namespace bl
