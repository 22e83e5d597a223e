// The image view: shows one TBLBitmap zoomed and scrolled, over a solid or
// chessboard background, with or without its alpha channel, and owns the
// I/O component that loads into and saves from that bitmap.
//
// IPelmoraView is what the shell uses of a view, so the shell runs as well
// against a view that a test supplies. TPelmoraView is the Qt widget.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QAbstractScrollArea>

#include "bitmap/view_link.h"
#include "io/pelmora_io.h"
#include "layers/layers.h"
#include "platform/graphics/colors.h"

namespace bl {
class TBLBitmap;
}

namespace ui {

enum TBLBackgroundStyle : uint8_t { blbsSolid, blbsChessboard };

// What changed when the view reports OnViewChange.
enum TViewChange : uint8_t { vcZoom, vcViewOrigin };
using TViewChangeEvent = std::function<void(TViewChange Change)>;

class IPelmoraView {
public:
  virtual ~IPelmoraView() = default;
  // The view's I/O component, created on first use and attached to the view.
  virtual bl::TPelmoraIO& IO() = 0;
  virtual bool EnableAlphaChannel() const = 0;
  virtual void SetEnableAlphaChannel(bool Value) = 0;
  virtual bl::TColor Background() const = 0;
  virtual void SetBackground(bl::TColor Value) = 0;
  virtual TBLBackgroundStyle BackgroundStyle() const = 0;
  virtual void SetBackgroundStyle(TBLBackgroundStyle Value) = 0;
  // Keeps fitting the image to the window while set.
  virtual bool AutoShrink() const = 0;
  virtual void SetAutoShrink(bool Value) = 0;
  // Zooms so that the image fits the window; StretchSmall enlarges small
  // images too. Cropping (a percentage the image may overflow) is 0 here.
  virtual void Fit(bool StretchSmall, double Cropping) = 0;
  // Percent; 100 shows one image pixel per screen pixel.
  virtual double Zoom() const = 0;
  virtual void SetZoom(double Value) = 0;
  // The image pixel shown at the window's top-left corner.
  virtual void SetViewX(int32_t Value) = 0;
  virtual void SetViewY(int32_t Value) = 0;
  virtual void Update() = 0;
  // Raised after the zoom or the view origin changed.
  virtual void SetOnViewChange(TViewChangeEvent Event) = 0;
};

class TPelmoraView : public QAbstractScrollArea, public IPelmoraView {
  Q_OBJECT
public:
  explicit TPelmoraView(QWidget* Parent = nullptr);
  ~TPelmoraView() override;

  bl::TPelmoraIO& IO() override;
  bool EnableAlphaChannel() const override { return fEnableAlpha; }
  void SetEnableAlphaChannel(bool Value) override;
  bl::TColor Background() const override { return fBackground; }
  void SetBackground(bl::TColor Value) override;
  TBLBackgroundStyle BackgroundStyle() const override { return fBackgroundStyle; }
  void SetBackgroundStyle(TBLBackgroundStyle Value) override;
  bool AutoShrink() const override { return fAutoShrink; }
  void SetAutoShrink(bool Value) override;
  void Fit(bool StretchSmall, double Cropping) override;
  double Zoom() const override { return fZoom; }
  void SetZoom(double Value) override;
  int32_t ViewX() const { return fViewX; }
  int32_t ViewY() const { return fViewY; }
  void SetViewX(int32_t Value) override;
  void SetViewY(int32_t Value) override;
  void Update() override;
  void SetOnViewChange(TViewChangeEvent Event) override { fOnViewChange = std::move(Event); }

  // The bitmap of layer 0, which the I/O component loads into. With one
  // layer it is what the view shows; with more the view shows their merge.
  bl::TBLBitmap& Bitmap();
  // The view's layers, bottom first; layer 0 holds Bitmap(). After changing
  // the list call LayersChanged.
  layers::TBLLayerList& Layers() { return fLayers; }
  void LayersChanged();
  // The view's picture as it is on screen.
  QImage RenderedImage();

  // A message an I/O worker thread posted; handled here on the main thread.
  void HandleIOMessage(uint32_t Msg, uintptr_t WParam);

protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;
  void scrollContentsBy(int Dx, int Dy) override;

private:
  class TLink;
  // Zoom and origin kept inside what the image allows; reports changes.
  void ApplyView(double NewZoom, double NewViewX, double NewViewY);
  void SyncScrollBars();
  void ImageChanged();
  // Layer 0 as an image layer owned by the view, made when the list lost it.
  layers::TBLImageLayer& BaseLayer();
  // What is on screen: layer 0's bitmap, or the cached merge of all layers.
  bl::TBLBitmap& ShownBitmap();
  QSize ShownSize();
  // The fitting zoom for the current window and image.
  double FitZoom(bool StretchSmall);

  layers::TBLLayerList fLayers;
  std::unique_ptr<TLink> fLink;
  // The merge of several layers, valid while fMergedValid.
  std::unique_ptr<bl::TBLBitmap> fMerged;
  bool fMergedValid = false;
  std::unique_ptr<bl::TPelmoraIO> fIO;
  bool fEnableAlpha = false;
  bl::TColor fBackground = vcl::clBtnFace;
  TBLBackgroundStyle fBackgroundStyle = blbsSolid;
  bool fAutoShrink = false;
  bool fAutoShrinkStretch = true;
  double fZoom = 100;
  int32_t fViewX = 0;
  int32_t fViewY = 0;
  bool fSyncingScrollBars = false;
  TViewChangeEvent fOnViewChange;
};

}  // namespace ui
