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
  // Each does nothing without a bitmap or for an empty one, saves an undo
  // step with AutoUndo, reports through OnProgress (Sender this component)
  // and tells the view when done.
  // Inverts every channel, or the given channels of the colour formats.
  void Negative();
  void Negative(TBLChannels Ch);
  // Gray levels by the settings' gray coefficients; the pixel format stays.
  void ConvertToGray();
  // Rotation about the centre by Angle degrees (counter-clockwise), the
  // canvas grown to hold the whole turned image, the uncovered area
  // BackgroundColor. The anti-aliased one takes bl24RGB and bl8g (alpha
  // channels) and resamples by AntialiasMode; the general one takes every
  // pixel format and picks the nearest pixel.
  void RotateAntialias(double Angle, TBLAntialiasMode AntialiasMode, TColor BackgroundColor);
  void Rotate(double Angle, TColor BackgroundColor);
  // The bitmap becomes the content of Rect turned by Rotation degrees about
  // Rect's centre (bilinear, or nearest for blrNone).
  void CropRotated(const TRect& Rect, double Rotation, TBLAntialiasMode AntialiasMode);
  // The bitmap becomes the quadrilateral (top-left, top-right,
  // bottom-right, bottom-left) mapped by perspective onto a rectangle
  // (bilinear).
  void CropPerspective(std::span<const TDPoint> Quadrilater);
  // Joins Source1 and Source2 side by side (or one above the other) into
  // the attached bitmap, the rest BGColor. With StripOverlap the overlap
  // of MinOverlap .. MaxOverlap (a share of the joined side) whose pixels
  // match best, at least MinEquality (0..1, over Coverage of the pixels,
  // every offset tried with Exhaustive), is removed. Returns the overlap
  // removed, in pixels.
  int32_t JoinBitmaps(TBLBitmap* Source1, TBLBitmap* Source2, double Coverage, double MaxOverlap,
                      double MinOverlap, bool Exhaustive, double MinEquality, bool StripOverlap, TColor BGColor,
                      bool JoinVertically);

private:
  TBLBitmap* fBitmap = nullptr;
  bool fAutoUndo = false;
  std::vector<std::unique_ptr<TBLBitmap>> fUndo;
  TBLProgressEvent fOnProgress;
  TBLNotifyEvent fOnUpdate;
  TBLNotifyEvent fOnFinishWork;
};

}  // namespace bl
