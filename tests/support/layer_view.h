// A view for tests that holds a layer list and nothing else: layer 0's
// bitmap is its bitmap, and it hears no work.
#pragma once

#include <cstdint>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "layers/layers.h"

namespace testsupport {

class TLayerView : public bl::TBLViewLink {
public:
  TLayerView() : bl::TBLViewLink(nullptr) {}
  bool HasParent() const override { return false; }
  bl::TBLBitmap* ViewBitmap() override {
    layers::TBLImageLayer* image = List.IsEmpty() ? nullptr : List.ImageLayer(0);
    return image != nullptr ? &image->Bitmap() : nullptr;
  }
  void* AddBitmapChangeEvent(bl::TBLViewBitmapChangeEvent) override { return nullptr; }
  void RemoveBitmapChangeEvent(void*) override {}
  bl::TColor Background() const override { return fBackground; }
  void SetBackground(bl::TColor Value) override { fBackground = Value; }
  int32_t LayersCount() const override { return List.Count(); }
  layers::TBLLayerList* Layers() override { return &List; }
  void WorkNotification(bl::TBLIOWorkType) override {}
  void UpdateFromIO() override {}
  void ImageChange() override {}
  void HandleNeeded() override {}
  void PostViewMessage(uint32_t, uintptr_t, intptr_t) override {}

  layers::TBLLayerList List;
  bl::TColor fBackground = vcl::clWhite;
};

}  // namespace testsupport
