/*
 * Resizes the attached bitmap by way of a scratch image and keeps whole-image copies for undo. An
 * in-place resize saves its undo step (with AutoUndo), renders into a temporary, puts that in
 * place and tells the view last. OnFinishWork fires inside ResampleTo, so here it comes before the
 * attached bitmap changes.
 */
#include "bitmap/image_proc.h"

#include "bitmap/resample.h"
#include "bitmap/resample_internal.h"
#include "platform/rtl/numerics.h"

namespace bl {

TPelmoraProc::TPelmoraProc(vcl::TComponent* AOwner) : vcl::TComponent(AOwner) {}

TPelmoraProc::~TPelmoraProc() = default;

void TPelmoraProc::SaveUndo() {
  if (fBitmap == nullptr) return;
  auto copy = std::make_unique<TBLBitmap>();
  if (!CopyBitmapImage(*fBitmap, *copy, true)) throw vcl::EOutOfMemory("Out of memory");
  // The list grows only once the copy is complete; a failed copy throws with the earlier steps
  // intact.
  fUndo.push_back(std::move(copy));
}

bool TPelmoraProc::Undo() {
  if (fBitmap == nullptr || fUndo.empty()) return false;
  std::unique_ptr<TBLBitmap> copy = std::move(fUndo.back());
  // The step is used up, and the image it replaces is not saved, so an undo cannot itself be
  // undone.
  fUndo.pop_back();
  resample::ReplaceImage(*fBitmap, *copy);
  Update();
  return true;
}

void TPelmoraProc::Update() {
  if (fOnUpdate) fOnUpdate(this);
}

void TPelmoraProc::Resample(int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType, bool MaintainAspectRatio) {
  if (fBitmap == nullptr || fBitmap->IsEmpty()) return;
  if (NewWidth < 0 && NewHeight < 0) return;
  int32_t w = NewWidth;
  int32_t h = NewHeight;
  CalcResampleSize(w, h, fBitmap->Width(), fBitmap->Height(), MaintainAspectRatio);
  // Tested on the worked-out size, so a request that comes to the present size adds no undo step
  // and raises no event.
  if (w == fBitmap->Width() && h == fBitmap->Height()) return;
  if (fAutoUndo) SaveUndo();
  TBLBitmap temp;
  ResampleTo(&temp, NewWidth, NewHeight, FilterType, MaintainAspectRatio);
  if (temp.IsEmpty()) return;
  resample::ReplaceImage(*fBitmap, temp);
  Update();
}

void TPelmoraProc::Resample(double ScaleBy, TResampleFilter FilterType) {
  if (fBitmap == nullptr || fBitmap->IsEmpty() || ScaleBy == 0) return;
  const double w = ScaleBy * fBitmap->Width();
  const double h = ScaleBy * fBitmap->Height();
  // Far beyond any bitmap: leave it rather than wrap.
  if (!(w > 0 && h > 0 && w < 2147483647.0 && h < 2147483647.0)) return;
  // Halving 5 x 3 gives 2.5 and 1.5, and both round to 2. NaN and negative products failed the
  // test above, so the casts stay in range.
  Resample(static_cast<int32_t>(vcl::Round(w)), static_cast<int32_t>(vcl::Round(h)), FilterType, false);
}

void TPelmoraProc::ResampleTo(TBLBitmap* Target, int32_t TargetWidth, int32_t TargetHeight, TResampleFilter FilterType,
                              bool MaintainAspectRatio) {
  if (Target == nullptr || fBitmap == nullptr || fBitmap->Width() == 0 || fBitmap->Height() == 0) return;
  if (TargetWidth < 0 && TargetHeight < 0) return;
  int32_t w = TargetWidth;
  int32_t h = TargetHeight;
  CalcResampleSize(w, h, fBitmap->Width(), fBitmap->Height(), MaintainAspectRatio);
  // A fresh image: nothing of an earlier one (an alpha channel) stays.
  Target->FreeImage(true);
  if (!Target->Allocate(w, h, fBitmap->PixelFormat(), blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
  ResampleToBitmap(fBitmap, Target, FilterType, this, fOnProgress);
  if (fOnFinishWork) fOnFinishWork(this);
}

}  // namespace bl
