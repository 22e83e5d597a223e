// What the multi-image I/O component needs of a multi-image view (a strip
// of thumbnails, a page list). The library has no windows: the GUI derives
// its view from TBLMViewLink, and the component reaches the view only
// through this class. The view shows a container; frames go into it through
// the view so that the view can keep its own records in step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/view_link.h"
#include "io/multi_bitmap.h"
#include "platform/rtl/datetime.h"

namespace bl {

class TBLMViewLink {
public:
  virtual ~TBLMViewLink() = default;

  // The container the view shows; never nullptr while the view lives.
  virtual TBLCustomMultiBitmap* MultiBitmap() = 0;

  // ---- Selection
  // The selected image, -1 when none.
  virtual int32_t SelectedImage() const = 0;
  // The multi-selection in the order it was made (not sorted).
  virtual std::vector<int32_t> MultiSelectedImages() const = 0;
  // The view keeps its own records (names, tags) per image: archive loads
  // store the entry index as the image's tag, and extraction reads it back.
  virtual bool KeepsImageTags() const { return true; }

  // ---- Frames (defaults act on the container)
  virtual void InsertImage(int32_t idx) { MultiBitmap()->InsertImage(idx); }
  virtual void DeleteImage(int32_t idx) { MultiBitmap()->DeleteImage(idx); }
  virtual void SetImage(int32_t idx, TBLBitmap* Bitmap) { MultiBitmap()->SetImage(idx, Bitmap); }
  virtual void CopyToBitmap(int32_t idx, TBLBitmap& Bitmap) { MultiBitmap()->CopyToBLBitmap(idx, Bitmap); }
  // Asks the view to load the pixels of image idx at once.
  virtual void ObtainImageNow(int32_t idx) { (void)idx; }

  // ---- Image records
  virtual int32_t ImageTag(int32_t idx) { return MultiBitmap()->ImageTag(idx); }
  virtual void SetImageTag(int32_t idx, int32_t Value) { MultiBitmap()->SetImageTag(idx, Value); }
  virtual void SetImageSource(int32_t idx, const std::string& FileName, int64_t FileSize, vcl::TDateTime Created,
                              vcl::TDateTime Modified) {
    if (TBLImageInfo* info = MultiBitmap()->ImageInfo(idx)) {
      info->Filename = FileName;
      info->FileSize = FileSize;
      info->CreateDate = Created;
      info->EditDate = Modified;
    }
  }

  // ---- Update hooks
  virtual void LockPaint() {}
  virtual void UnlockPaint() {}
  // Repaint after I/O (the update reason is blurIO).
  virtual void UpdateFromIO() {}
  virtual void ImageLoaded(int32_t idx) { (void)idx; }
  virtual void SetProgressTask(TBLTask Task) { (void)Task; }
};

// A view without a window: the container alone, nothing selected, nothing
// to paint. What the library uses where a view is asked for and none exists.
class TBLNullMViewLink : public TBLMViewLink {
public:
  explicit TBLNullMViewLink(TBLCustomMultiBitmap& Container) : fContainer(Container) {}
  TBLCustomMultiBitmap* MultiBitmap() override { return &fContainer; }
  int32_t SelectedImage() const override { return -1; }
  std::vector<int32_t> MultiSelectedImages() const override { return {}; }
  bool KeepsImageTags() const override { return false; }

private:
  TBLCustomMultiBitmap& fContainer;
};

}  // namespace bl
