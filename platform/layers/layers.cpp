/*
 * Gives image layers their shown size and their copies, and manages the list that owns layers of
 * any kind. An image layer follows its bitmap's size until the first SetWidth or SetHeight, which
 * fixes both dimensions. The list stores pointers, so a reference to a layer survives insertions
 * and moves of its neighbours.
 */
#include "platform/layers/layers.h"

#include "bitmap/bitmap.h"

namespace layers {

void TBLLayer::AssignSettings(const TBLLayer& Source) {
  fPosX = Source.fPosX;
  fPosY = Source.fPosY;
  // Read through the virtual methods: an image layer that follows its bitmap has no useful value
  // in fWidth and fHeight.
  fWidth = Source.Width();
  fHeight = Source.Height();
  fOpacity = Source.fOpacity;
  fOperation = Source.fOperation;
  fVisible = Source.fVisible;
  fCropped = Source.fCropped;
  fIsMask = Source.fIsMask;
  fUseResampleFilter = Source.fUseResampleFilter;
  fResampleFilter = Source.fResampleFilter;
  fName = Source.fName;
}

TBLImageLayer::TBLImageLayer() : fBitmap(std::make_unique<bl::TBLBitmap>()) {}

TBLImageLayer::~TBLImageLayer() = default;

int32_t TBLImageLayer::Width() const { return fSizeSet ? TBLLayer::Width() : fBitmap->Width(); }

void TBLImageLayer::SetWidth(int32_t Value) {
  // Fixes the other dimension before the flag cuts the link to the bitmap. With a 100 x 50 bitmap,
  // SetWidth(200) gives 200 x 50; without this line the height would come from the unset field.
  if (!fSizeSet) TBLLayer::SetHeight(fBitmap->Height());
  fSizeSet = true;
  TBLLayer::SetWidth(Value);
}

int32_t TBLImageLayer::Height() const { return fSizeSet ? TBLLayer::Height() : fBitmap->Height(); }

void TBLImageLayer::SetHeight(int32_t Value) {
  if (!fSizeSet) TBLLayer::SetWidth(fBitmap->Width());
  fSizeSet = true;
  TBLLayer::SetHeight(Value);
}

std::unique_ptr<TBLImageLayer> TBLImageLayer::RasterizeToImageLayer() const {
  auto copy = std::make_unique<TBLImageLayer>();
  copy->Bitmap().Assign(fBitmap.get());
  copy->AssignSettings(*this);
  // AssignSettings copies the size but not this flag, without which a resized layer's copy would
  // fall back to its bitmap's size.
  copy->fSizeSet = fSizeSet;
  return copy;
}

TBLImageLayer* TBLLayerList::ImageLayer(int32_t Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return dynamic_cast<TBLImageLayer*>(fItems[static_cast<size_t>(Index)].get());
}

TBLLayer& TBLLayerList::Add(std::unique_ptr<TBLLayer> Layer) {
  fItems.push_back(std::move(Layer));
  return *fItems.back();
}

// Index must be within 0..Count; it is not checked.
TBLLayer& TBLLayerList::Insert(int32_t Index, std::unique_ptr<TBLLayer> Layer) {
  return **fItems.insert(fItems.begin() + Index, std::move(Layer));
}

void TBLLayerList::Delete(int32_t Index) { fItems.erase(fItems.begin() + Index); }

std::unique_ptr<TBLLayer> TBLLayerList::Extract(int32_t Index) {
  // The move leaves an empty slot, which the erase removes; later layers move down by one.
  std::unique_ptr<TBLLayer> layer = std::move(fItems[static_cast<size_t>(Index)]);
  fItems.erase(fItems.begin() + Index);
  return layer;
}

// The merge is not built yet.
bool MergeLayers(const TBLLayerList&, bl::TBLBitmap&) { return false; }

}  // namespace layers
