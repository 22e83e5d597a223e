// The layers of an image view, reduced to what the readers, the writers and
// the view use: an ordered, owning list of layers, image layers holding a
// bitmap, and the merge that draws a list into one picture. There is no
// layer editing.
//
// Layer 0 is the bottom of the stack. A layer with IsMask set belongs to the
// layer right before it: its grey bitmap multiplies that layer's alpha
// inside the mask's rectangle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/defs.h"

namespace bl {
class TBLBitmap;
}

namespace layers {

// The kinds of layer a view may hold. Only image layers exist in this
// build; the vector kinds rasterise themselves into image layers.
enum TBLLayerKind : uint8_t { bllkImage, bllkShape, bllkLine, bllkPolyline, bllkAngle, bllkText };

class TBLImageLayer;

class TBLLayer {
public:
  TBLLayer() = default;
  TBLLayer(const TBLLayer&) = delete;
  TBLLayer& operator=(const TBLLayer&) = delete;
  virtual ~TBLLayer() = default;

  virtual TBLLayerKind Kind() const = 0;

  // Position of the layer's top-left corner on the canvas; either may be
  // negative or put the layer partly or wholly off the canvas.
  int32_t PosX() const { return fPosX; }
  void SetPosX(int32_t Value) { fPosX = Value; }
  int32_t PosY() const { return fPosY; }
  void SetPosY(int32_t Value) { fPosY = Value; }
  // The size the layer is shown at.
  virtual int32_t Width() const { return fWidth; }
  virtual void SetWidth(int32_t Value) { fWidth = Value; }
  virtual int32_t Height() const { return fHeight; }
  virtual void SetHeight(int32_t Value) { fHeight = Value; }
  // 0 (invisible) to 1 (opaque); values outside are clamped, NaN is 0.
  double Opacity() const { return fOpacity; }
  void SetOpacity(double Value) { fOpacity = !(Value > 0) ? 0 : (Value > 1 ? 1 : Value); }
  bl::TBLRenderOperation Operation() const { return fOperation; }
  void SetOperation(bl::TBLRenderOperation Value) { fOperation = Value; }
  bool Visible() const { return fVisible; }
  void SetVisible(bool Value) { fVisible = Value; }
  // The layer is cut to its own rectangle (it never reaches into others).
  bool Cropped() const { return fCropped; }
  void SetCropped(bool Value) { fCropped = Value; }
  bool IsMask() const { return fIsMask; }
  void SetIsMask(bool Value) { fIsMask = Value; }
  // UTF-8.
  const std::string& Name() const { return fName; }
  void SetName(const std::string& Value) { fName = Value; }
  // When a layer's bitmap must be brought to the layer's size: with this
  // filter when UseResampleFilter, else without filtering.
  bool UseResampleFilter() const { return fUseResampleFilter; }
  void SetUseResampleFilter(bool Value) { fUseResampleFilter = Value; }
  bl::TResampleFilter ResampleFilter() const { return fResampleFilter; }
  void SetResampleFilter(bl::TResampleFilter Value) { fResampleFilter = Value; }

  // A new image layer showing this one as pixels at its size, with its
  // position, opacity, operation, visibility, mask flag and name. An
  // image layer answers a copy of itself; a kind that cannot draw itself
  // in this build answers nullptr.
  virtual std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const = 0;

protected:
  // Copies the settings above (not the pixels) from Source.
  void AssignSettings(const TBLLayer& Source);

private:
  int32_t fPosX = 0;
  int32_t fPosY = 0;
  int32_t fWidth = 0;
  int32_t fHeight = 0;
  double fOpacity = 1;
  bl::TBLRenderOperation fOperation = bl::bllNormal;
  bool fVisible = true;
  bool fCropped = false;
  bool fIsMask = false;
  bool fUseResampleFilter = false;
  bl::TResampleFilter fResampleFilter = bl::rfNone;
  std::string fName;
};

// A layer of pixels. It owns its bitmap, which starts empty. Its shown size
// is the bitmap's size until SetWidth/SetHeight give another one.
class TBLImageLayer : public TBLLayer {
public:
  TBLImageLayer();
  ~TBLImageLayer() override;

  TBLLayerKind Kind() const override { return bllkImage; }
  bl::TBLBitmap& Bitmap() { return *fBitmap; }
  const bl::TBLBitmap& Bitmap() const { return *fBitmap; }

  int32_t Width() const override;
  void SetWidth(int32_t Value) override;
  int32_t Height() const override;
  void SetHeight(int32_t Value) override;

  std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const override;

private:
  std::unique_ptr<bl::TBLBitmap> fBitmap;
  bool fSizeSet = false;
};

// An ordered list that owns its layers.
class TBLLayerList {
public:
  TBLLayerList() = default;
  TBLLayerList(const TBLLayerList&) = delete;
  TBLLayerList& operator=(const TBLLayerList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  bool IsEmpty() const { return fItems.empty(); }
  // Index must be within 0..Count-1.
  TBLLayer& Items(int32_t Index) const { return *fItems[static_cast<size_t>(Index)]; }
  // The layer at Index when it is an image layer, else nullptr.
  TBLImageLayer* ImageLayer(int32_t Index) const;
  // Takes ownership; answers the layer.
  TBLLayer& Add(std::unique_ptr<TBLLayer> Layer);
  // Index may be Count (appends).
  TBLLayer& Insert(int32_t Index, std::unique_ptr<TBLLayer> Layer);
  void Delete(int32_t Index);
  // Takes the layer at Index out without freeing it.
  std::unique_ptr<TBLLayer> Extract(int32_t Index);
  void Clear() { fItems.clear(); }

private:
  std::vector<std::unique_ptr<TBLLayer>> fItems;
};

// A new layer of Kind with its defaults; nullptr for a kind this build
// cannot make.
std::unique_ptr<TBLLayer> NewLayer(TBLLayerKind Kind);

// Draws Layers into Target, which keeps its size; the caller allocates it
// (the canvas) and fills it with what lies under the layers. The visible
// layers that are not masks are drawn bottom to top at their positions,
// each pixel weighted by the layer's opacity times its alpha, times the
// grey value / 255 of a mask layer that follows it where that mask's
// rectangle covers the pixel, and combined through the layer's Operation.
// Target is brought to bl24RGB with an alpha channel; a transparent canvas
// stays transparent where no layer covers it. A kind that cannot draw
// itself is left out. Answers false when nothing could be drawn for lack
// of memory (Target is then unchanged).
bool MergeLayers(const TBLLayerList& Layers, bl::TBLBitmap& Target);

}  // namespace layers
