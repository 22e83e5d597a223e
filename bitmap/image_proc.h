// The processing component as far as resampling needs it: an attached
// bitmap, an undo list of whole-image copies, the progress event and the
// notifications to the view that shows the bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"
#include "platform/rtl/objects.h"

namespace bl {

class TPelmoraProc : public vcl::TComponent {
public:
  explicit TPelmoraProc(vcl::TComponent* AOwner);
  ~TPelmoraProc() override;

  // The bitmap the component works on; not owned.
  TBLBitmap* AttachedBitmap() const { return fBitmap; }
  void SetAttachedBitmap(TBLBitmap* Value) { fBitmap = Value; }

  // Save an undo step before each change of the attached bitmap.
  bool AutoUndo() const { return fAutoUndo; }
  void SetAutoUndo(bool Value) { fAutoUndo = Value; }
  // Copies the attached bitmap (with its alpha channel) onto the undo list.
  void SaveUndo();
  // Puts the last saved copy back; False when there is none.
  bool Undo();
  int32_t UndoCount() const { return static_cast<int32_t>(fUndo.size()); }
  void ClearUndo() { fUndo.clear(); }

  const TBLProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TBLProgressEvent Value) { fOnProgress = std::move(Value); }
  // The view that shows the attached bitmap: told after an in-place change.
  const TBLNotifyEvent& OnUpdate() const { return fOnUpdate; }
  void SetOnUpdate(TBLNotifyEvent Value) { fOnUpdate = std::move(Value); }
  // Told when an operation that writes elsewhere (ResampleTo) has finished.
  const TBLNotifyEvent& OnFinishWork() const { return fOnFinishWork; }
  void SetOnFinishWork(TBLNotifyEvent Value) { fOnFinishWork = std::move(Value); }

  // The attached bitmap at the size CalcResampleSize makes of the request.
  // Nothing happens without a bitmap, for an empty one or for an unchanged
  // size.
  void Resample(int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType = rfNone,
                bool MaintainAspectRatio = false);
  // Both sides times ScaleBy, rounded half to even; nothing for 0.
  void Resample(double ScaleBy, TResampleFilter FilterType = rfNone);
  // A resampled copy in Target; the attached bitmap stays. Nothing happens
  // without a bitmap, for an empty one, or for a request with both sides
  // negative (which keeps its sizes and so names no size).
  void ResampleTo(TBLBitmap* Target, int32_t TargetWidth, int32_t TargetHeight, TResampleFilter FilterType = rfNone,
                  bool MaintainAspectRatio = false);

  // Tells the view.
  void Update();

  // ---- Operations on the attached bitmap (bitmap/image_proc_ops.cpp).
  // Each does nothing without a bitmap or for an empty one (JoinBitmaps:
  // without a bitmap or a source), saves an undo step with AutoUndo,
  // reports through OnProgress (Sender this component), calls the bitmap's
  // Changed and tells the view when done. An alpha channel goes along with
  // the geometric ones; what they uncover is transparent (0) there.
  // Inverts every channel (bl8p: the palette; bl32f: 1 - v; blCIELab:
  // lightness turned over, a and b negated; bl32RGB: not the fourth byte),
  // or the given channels of bl24RGB, bl32RGB, bl48RGB and bl8p. The other
  // formats have no colour channel of their own: all three channels invert
  // them whole, fewer leave them alone.
  void Negative();
  void Negative(TBLChannels Ch);
  // Gray levels by the settings' gray coefficients; the pixel format stays
  // (bl8p: the palette; blCMYK: black ink alone; blCIELab through its
  // colours). The gray formats are left alone.
  void ConvertToGray();
  // Rotation about the centre by Angle degrees (counter-clockwise), the
  // canvas grown to hold the whole turned image (GetRotatedSize), the
  // uncovered area BackgroundColor (bl32RGB with its alpha in the pixels:
  // fourth byte 0). The anti-aliased one takes bl24RGB and bl8g (alpha
  // channels) and samples bilinear (blrFast, blrBilinear) or bicubic
  // (blrBicubic), blending the edges into the background; blrNone and the
  // other formats take the general one, which takes every pixel format and
  // picks the nearest pixel. Whole quarter turns move pixels exactly, and
  // an odd-sized image keeps its centre pixel in place.
  void RotateAntialias(double Angle, TBLAntialiasMode AntialiasMode, TColor BackgroundColor);
  void Rotate(double Angle, TColor BackgroundColor);
  // The bitmap becomes the content of Rect (inclusive corners, as Crop's)
  // turned by Rotation degrees (counter-clockwise) about Rect's centre:
  // (Right - Left + 1) x (Bottom - Top + 1) pixels, bilinear (nearest for
  // blrNone; always nearest for bl1g and bl8p). An inverted Rect does
  // nothing; what lies outside the image is 0 (black).
  void CropRotated(const TRect& Rect, double Rotation, TBLAntialiasMode AntialiasMode);
  // The bitmap becomes the quadrilateral (top-left, top-right,
  // bottom-right, bottom-left) mapped by perspective onto a rectangle
  // (bilinear; nearest for bl1g and bl8p). The corners are pixel
  // positions and land on the corner pixels, so the rectangle is
  // Round(longer of the opposite edges) + 1 wide and high. Fewer than four
  // points, or a quadrilateral that folds or has no area, do nothing.
  void CropPerspective(std::span<const TDPoint> Quadrilater);
  // Joins Source1 and Source2 side by side (Source2 right of Source1, top
  // edges level) or, JoinVertically, one above the other (left edges
  // level) into the attached bitmap; the rest is BGColor. The result has
  // the sources' pixel format when they share it (and, for bl8p, the
  // palette), else bl24RGB; an alpha channel when either source has one
  // (opaque where that source has none and over the background). Either
  // source may be the attached bitmap; an empty one joins nothing.
  // With StripOverlap Source2 moves back over Source1 by the overlap K
  // that matches best, and K is returned (0 without StripOverlap or
  // without a match):
  //   - K runs over Ceil(MinOverlap x S) (at least 1) .. Floor(MaxOverlap x
  //     S), S the smaller of the two joined sides, the shares limited to
  //     0..1;
  //   - a K compares the last K columns (rows) of Source1 with the first K
  //     of Source2 over their common height (width): the similarity is
  //     1 - mean channel difference / 255 (16-bit and float samples
  //     scaled to that range; bits and palette indices differ by 0 or
  //     255);
  //   - Coverage (0..1; outside that range 1) compares every
  //     Round(1 / Coverage)-th line along the seam only;
  //   - a K matches when its similarity is at least MinEquality. K is
  //     tried from the largest down: without Exhaustive the first match
  //     wins, with it the best match (the larger K on a tie).
  int32_t JoinBitmaps(TBLBitmap* Source1, TBLBitmap* Source2, double Coverage, double MaxOverlap,
                      double MinOverlap, bool Exhaustive, double MinEquality, bool StripOverlap, TColor BGColor,
                      bool JoinVertically);

  // The attached bitmap's most frequent colour (as it shows: palette
  // entries and gray levels as colours, alpha left out) in Color, and the
  // share of pixels that have it, in percent. Of equally frequent colours
  // the one of the lowest value (red, green, blue) wins. Changes nothing;
  // without a bitmap or for an empty one, black and 0.
  double GetDominantColor(TRGB& Color);

private:
  TBLBitmap* fBitmap = nullptr;
  bool fAutoUndo = false;
  std::vector<std::unique_ptr<TBLBitmap>> fUndo;
  TBLProgressEvent fOnProgress;
  TBLNotifyEvent fOnUpdate;
  TBLNotifyEvent fOnFinishWork;
};

}  // namespace bl
