// The processing component as far as resampling needs it: an attached
// bitmap, an undo list of whole-image copies, the progress event and the
// notifications to the view that shows the bitmap.
#pragma once

#include <cstdint>
#include <memory>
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

private:
  TBLBitmap* fBitmap = nullptr;
  bool fAutoUndo = false;
  std::vector<std::unique_ptr<TBLBitmap>> fUndo;
  TBLProgressEvent fOnProgress;
  TBLNotifyEvent fOnUpdate;
  TBLNotifyEvent fOnFinishWork;
};

}  // namespace bl
