/*
 * Draws a stack of image layers in a scrolling, zooming Qt widget and serves as the display end of
 * an I/O component. Zoom is a percentage and the origin is the image pixel at the window's top
 * left; scroll bars, wheel, setters and fitting go through ApplyView, which clamps both, updates
 * the scroll bars and asks for a repaint. RenderedImage draws the base bitmap or a cached merge of
 * the layers over the background. Changes of image or layers clear fMergedValid, so the merge is
 * rebuilt when next drawn. TLink passes the component's calls on to the view.
 */
#include "ui/pelmora_view.h"

#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>

#include "bitmap/bitmap.h"
#include "bitmap/render.h"
#include "foundation/settings.h"
#include "ui/application.h"

namespace ui {

namespace {

// Limits of the zoom in percent, from a thousandth of the natural size up to 1000 screen pixels
// per image pixel.
constexpr double kMinZoom = 0.1;
constexpr double kMaxZoom = 100000;
constexpr int kChessSquare = 8;

struct Rgb {
  uint8_t r, g, b;
};

Rgb ToRgb(bl::TColor Color) {
  const bl::TColor c = vcl::ColorToRGB(Color);
  return {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
          static_cast<uint8_t>((c >> 16) & 0xFF)};
}

}  // namespace

// The view as the I/O component sees it.
class TPelmoraView::TLink : public bl::TBLViewLink {
public:
  explicit TLink(TPelmoraView& View) : bl::TBLViewLink(nullptr), fView(View) {}

  bool HasParent() const override { return true; }
  bl::TBLBitmap* ViewBitmap() override { return &fView.Bitmap(); }
  int32_t LayersCount() const override { return fView.fLayers.Count(); }
  layers::TBLLayerList* Layers() override { return &fView.fLayers; }
  void LayersChanged() override { fView.LayersChanged(); }
  // The returned handle is the address of the stored handler. A std::list keeps that address valid
  // while other handlers come and go; a vector would move its elements when it grows.
  void* AddBitmapChangeEvent(bl::TBLViewBitmapChangeEvent Event) override {
    fEvents.push_back(std::move(Event));
    return &fEvents.back();
  }
  void RemoveBitmapChangeEvent(void* Handle) override {
    fEvents.remove_if([Handle](const bl::TBLViewBitmapChangeEvent& e) { return &e == Handle; });
  }
  bl::TColor Background() const override { return fView.fBackground; }
  bool IONativePixelFormat() const override { return fView.fIO && fView.fIO->Params().NativePixelFormat(); }
  void SetBackground(bl::TColor Value) override { fView.SetBackground(Value); }
  void WorkNotification(bl::TBLIOWorkType WorkType) override {
    if (WorkType == bl::blftAfterLoad) fView.ImageChanged();
  }
  void UpdateFromIO() override { fView.ImageChanged(); }
  // Lighter than UpdateFromIO: the merge is redone and the window repainted, but zoom and origin
  // are not fitted or clamped again.
  void ImageChange() override {
    fView.fMergedValid = false;
    fView.viewport()->update();
  }
  void HandleNeeded() override {}
  // Worker threads post here; the view handles the message on its own thread.
  void PostViewMessage(uint32_t Msg, uintptr_t WParam, intptr_t) override {
    // The message runs later, when the view may be gone, so the queued call checks a QPointer. Its
    // values are captured by copy because the poster does not wait.
    QPointer<TPelmoraView> view(&fView);
    QMetaObject::invokeMethod(
        &fView, [view, Msg, WParam]() {
          if (view) view->HandleIOMessage(Msg, WParam);
        },
        Qt::QueuedConnection);
  }

  void Destroying() {
    for (auto& e : fEvents)
      if (e) e(this, bl::blctDestroying);
  }

private:
  TPelmoraView& fView;
  std::list<bl::TBLViewBitmapChangeEvent> fEvents;
};

TPelmoraView::TPelmoraView(QWidget* Parent)
    : QAbstractScrollArea(Parent), fLink(std::make_unique<TLink>(*this)) {
  // Relies on fLink from the initialiser list, because BaseLayer makes it the owner of the bitmap.
  // From here on layer 0 exists.
  BaseLayer();
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(false);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  horizontalScrollBar()->setSingleStep(16);
  verticalScrollBar()->setSingleStep(16);
}

TPelmoraView::~TPelmoraView() {
  // The component waits for its workers and lets go of the view first.
  fIO.reset();
  fLink->Destroying();
}

// Creates the component on first use, which is why other code here tests fIO for null.
bl::TPelmoraIO& TPelmoraView::IO() {
  if (!fIO) {
    fIO = std::make_unique<bl::TPelmoraIO>(nullptr);
    fIO->SetAttachedPelmora(fLink.get());
  }
  return *fIO;
}

layers::TBLImageLayer& TPelmoraView::BaseLayer() {
  layers::TBLImageLayer* base = fLayers.ImageLayer(0);
  if (base == nullptr) {
    base = static_cast<layers::TBLImageLayer*>(&fLayers.Insert(0, std::make_unique<layers::TBLImageLayer>()));
    fMergedValid = false;
  }
  // The bitmap tells the view of changes made through it (its own loads
  // and saves) and asks it how assignments should keep formats.
  if (base->Bitmap().Owner() != fLink.get()) base->Bitmap().SetOwner(fLink.get());
  return *base;
}

bl::TBLBitmap& TPelmoraView::Bitmap() { return BaseLayer().Bitmap(); }

bl::TBLBitmap& TPelmoraView::ShownBitmap() {
  bl::TBLBitmap& base = Bitmap();
  if (fLayers.Count() <= 1) {
    fMerged.reset();
    fMergedValid = false;
    return base;
  }
  if (!fMergedValid) {
    // A transparent canvas of layer 0's size; layer 0 is drawn into it
    // like the others, at its position.
    const layers::TBLImageLayer& layer0 = BaseLayer();
    auto merged = std::make_unique<bl::TBLBitmap>();
    if (layer0.Width() <= 0 || layer0.Height() <= 0 ||
        !merged->Allocate(layer0.Width(), layer0.Height(), bl::bl24RGB, bl::blWhiteTransparent, 255) ||
        !layers::MergeLayers(fLayers, *merged))
      merged.reset();
    fMerged = std::move(merged);
    // Also set when the merge failed: fMerged is then null, the base bitmap is shown, and the
    // costly attempt is not repeated at each paint until something clears the flag.
    fMergedValid = true;
  }
  return fMerged ? *fMerged : base;
}

QSize TPelmoraView::ShownSize() {
  // Sizes are asked for on every zoom and scroll; they never start a merge.
  const bl::TBLBitmap* shown = &Bitmap();
  if (fLayers.Count() > 1) {
    if (!fMergedValid) return {BaseLayer().Width(), BaseLayer().Height()};
    if (fMerged) shown = fMerged.get();
  }
  return {shown->Width(), shown->Height()};
}

void TPelmoraView::LayersChanged() {
  BaseLayer();
  fMergedValid = false;
  ImageChanged();
}

void TPelmoraView::HandleIOMessage(uint32_t Msg, uintptr_t WParam) {
  Guarded([&] {
    switch (Msg) {
      case bl::BLM_IOUPDATE: ImageChanged(); break;
      case bl::BLM_IOWORK: fLink->WorkNotification(static_cast<bl::TBLIOWorkType>(WParam)); break;
      case bl::BLM_IOFINISHWORK:
        if (fIO && fIO->OnFinishWork()) fIO->OnFinishWork()(fIO.get());
        break;
      case bl::BLM_IOPROGRESS:
        if (fIO && fIO->OnProgress()) fIO->OnProgress()(fIO.get(), static_cast<int32_t>(WParam));
        break;
      default: break;
    }
  });
}

void TPelmoraView::SetEnableAlphaChannel(bool Value) {
  fEnableAlpha = Value;
  viewport()->update();
}

void TPelmoraView::SetBackground(bl::TColor Value) {
  fBackground = Value;
  viewport()->update();
}

void TPelmoraView::SetBackgroundStyle(TBLBackgroundStyle Value) {
  fBackgroundStyle = Value;
  viewport()->update();
}

void TPelmoraView::SetAutoShrink(bool Value) {
  fAutoShrink = Value;
  if (Value) Fit(fAutoShrinkStretch, 0);
}

// Takes the smaller of the two ratios so that the whole image fits: 1600 by 900 in 800 by 600
// gives min(50, 66.7) = 50. Without StretchSmall a 400 by 300 image stays at 100 instead of 200.
// maximumViewportSize measures the area without scroll bars, so bars that are visible now do not
// make the fit smaller.
double TPelmoraView::FitZoom(bool StretchSmall) {
  const QSize shown = ShownSize();
  const int32_t iw = shown.width(), ih = shown.height();
  if (iw <= 0 || ih <= 0) return 100;
  const QSize area = maximumViewportSize();
  const double z = std::min(static_cast<double>(area.width()) / iw, static_cast<double>(area.height()) / ih) * 100;
  if (!StretchSmall && z > 100) return 100;
  return std::max(z, kMinZoom);
}

void TPelmoraView::Fit(bool StretchSmall, double Cropping) {
  (void)Cropping;
  fAutoShrinkStretch = StretchSmall;
  ApplyView(FitZoom(StretchSmall), 0, 0);
}

void TPelmoraView::SetZoom(double Value) { ApplyView(Value, fViewX, fViewY); }
void TPelmoraView::SetViewX(int32_t Value) { ApplyView(fZoom, Value, fViewY); }
void TPelmoraView::SetViewY(int32_t Value) { ApplyView(fZoom, fViewX, Value); }

void TPelmoraView::Update() { viewport()->update(); }

void TPelmoraView::ApplyView(double NewZoom, double NewViewX, double NewViewY) {
  // std::clamp would let a NaN through, so it is replaced first.
  if (!std::isfinite(NewZoom)) NewZoom = 100;
  // A zoom of 0 would hide the image and divide by zero below.
  NewZoom = std::clamp(NewZoom, kMinZoom, kMaxZoom);
  const double scale = NewZoom / 100;
  const QSize area = viewport()->size();
  const QSize shown = ShownSize();
  // The largest origin that still fills the window: 1000 pixels at 200 percent in a window of 600
  // show 300, so the origin may reach 700. An image that fits has 0.
  const double maxX = std::max(0.0, shown.width() - area.width() / scale);
  const double maxY = std::max(0.0, shown.height() - area.height() / scale);
  const auto x = static_cast<int32_t>(std::clamp(NewViewX, 0.0, std::floor(maxX)));
  const auto y = static_cast<int32_t>(std::clamp(NewViewY, 0.0, std::floor(maxY)));
  const bool zoomChanged = NewZoom != fZoom;
  const bool originChanged = x != fViewX || y != fViewY;
  fZoom = NewZoom;
  fViewX = x;
  fViewY = y;
  SyncScrollBars();
  viewport()->update();
  // Sends at most one notification per call, with the zoom taking precedence when both changed. It
  // comes last, so the handler finds the new zoom, origin and scroll bars in place.
  if (fOnViewChange && zoomChanged) fOnViewChange(vcZoom);
  else if (fOnViewChange && originChanged) fOnViewChange(vcViewOrigin);
}

void TPelmoraView::SyncScrollBars() {
  // Setting a scroll bar calls scrollContentsBy, and the flag keeps that from writing a rounded
  // position back: origin 3 at 50 percent gives bar value 1, which would read back as origin 2.
  fSyncingScrollBars = true;
  const double scale = fZoom / 100;
  const QSize area = viewport()->size();
  const QSize shown = ShownSize();
  const int contentW = static_cast<int>(std::min(2e9, std::ceil(shown.width() * scale)));
  const int contentH = static_cast<int>(std::min(2e9, std::ceil(shown.height() * scale)));
  horizontalScrollBar()->setRange(0, std::max(0, contentW - area.width()));
  horizontalScrollBar()->setPageStep(area.width());
  horizontalScrollBar()->setValue(static_cast<int>(fViewX * scale));
  verticalScrollBar()->setRange(0, std::max(0, contentH - area.height()));
  verticalScrollBar()->setPageStep(area.height());
  verticalScrollBar()->setValue(static_cast<int>(fViewY * scale));
  fSyncingScrollBars = false;
}

// Keeps zoom and origin unless automatic fitting is on, but still passes them through ApplyView,
// because a smaller image may put the old origin out of range.
void TPelmoraView::ImageChanged() {
  fMergedValid = false;
  if (fAutoShrink)
    Fit(fAutoShrinkStretch, 0);
  else
    ApplyView(fZoom, fViewX, fViewY);
  viewport()->update();
}

void TPelmoraView::scrollContentsBy(int, int) {
  if (fSyncingScrollBars) return;
  const double scale = fZoom / 100;
  // The bars count screen pixels and the origin counts image pixels, so the value is divided by
  // the scale: 50 at 50 percent is pixel 100.
  ApplyView(fZoom, horizontalScrollBar()->value() / scale, verticalScrollBar()->value() / scale);
}

void TPelmoraView::resizeEvent(QResizeEvent* Event) {
  QAbstractScrollArea::resizeEvent(Event);
  Guarded([&] {
    if (fAutoShrink)
      Fit(fAutoShrinkStretch, 0);
    else
      ApplyView(fZoom, fViewX, fViewY);
  });
}

void TPelmoraView::wheelEvent(QWheelEvent* Event) {
  // The wheel zooms about the pixel under the cursor; with Shift it scrolls.
  if (Event->modifiers() & Qt::ShiftModifier || ShownSize().width() <= 0) {
    QAbstractScrollArea::wheelEvent(Event);
    return;
  }
  const int steps = Event->angleDelta().y() / 120;
  if (steps == 0) {
    Event->accept();
    return;
  }
  Guarded([&] {
    const double scale = fZoom / 100;
    const QPointF pos = Event->position();
    const double imgX = fViewX + pos.x() / scale, imgY = fViewY + pos.y() / scale;
    const double newZoom = fZoom * std::pow(1.25, steps);
    // Applies the limits of ApplyView in advance; at the top zoom the origin would otherwise be
    // worked out for a scale that is not used, and the image would slide.
    const double newScale = std::clamp(newZoom, kMinZoom, kMaxZoom) / 100;
    // Solves for the origin that brings the same image point back to the cursor: at 100 percent,
    // origin 0 and cursor x 200, a step to 125 percent gives 200 - 160 = 40.
    ApplyView(newZoom, imgX - pos.x() / newScale, imgY - pos.y() / newScale);
  });
  Event->accept();
}

QImage TPelmoraView::RenderedImage() {
  const QSize area = viewport()->size();
  const int w = std::max(1, area.width()), h = std::max(1, area.height());
  QImage out;
  Guarded([&] {
    bl::TBLBitmap dest(w, h, bl::bl24RGB, -1, 255);
    // The background: solid, or a chessboard of the colour and white.
    const Rgb bg = ToRgb(fBackground);
    const Rgb light{255, 255, 255};
    for (int y = 0; y < h; ++y) {
      auto* row = static_cast<uint8_t*>(dest.GetScanline(y));
      for (int x = 0; x < w; ++x) {
        // Adding the square numbers makes the colours alternate: x 8, y 0 sums to 1 and is white,
        // x 8, y 8 sums to 2 and takes the background colour.
        const bool odd = fBackgroundStyle == blbsChessboard && ((x / kChessSquare + y / kChessSquare) & 1);
        const Rgb& c = odd ? light : bg;
        row[3 * x] = c.b;
        row[3 * x + 1] = c.g;
        row[3 * x + 2] = c.r;
      }
    }
    bl::TBLBitmap& shown = ShownBitmap();
    const int32_t iw = shown.Width(), ih = shown.Height();
    if (iw > 0 && ih > 0 && shown.PixelFormat() != bl::blNull) {
      const double scale = fZoom / 100;
      const double shownW = iw * scale, shownH = ih * scale;
      // A picture smaller than the window sits in its middle.
      const int offX = shownW < w ? static_cast<int>((w - shownW) / 2) : 0;
      const int offY = shownH < h ? static_cast<int>((h - shownH) / 2) : 0;
      // The target runs to the window's edge or the image's, whichever comes first, and the source
      // is the matching stretch of pixels, rounded up to include a partly visible one. An image
      // 300 wide at 200 percent with origin 100 in a window of 400 gives dxDst 400 and dxSrc 200.
      const int dxDst = static_cast<int>(std::min<double>(w - offX, std::ceil(shownW - fViewX * scale)));
      const int dyDst = static_cast<int>(std::min<double>(h - offY, std::ceil(shownH - fViewY * scale)));
      const int dxSrc = std::max(1, std::min(iw - fViewX, static_cast<int>(std::ceil(dxDst / scale))));
      const int dySrc = std::max(1, std::min(ih - fViewY, static_cast<int>(std::ceil(dyDst / scale))));
      if (dxDst > 0 && dyDst > 0) {
        // Shrunk views average with the library's default filter, so that
        // a fitted photograph does not alias; enlarged ones show the
        // pixels as they are.
        const bl::TBLGlobalSettings* settings = bl::BLGlobalSettings();
        const bl::TResampleFilter filter =
            scale < 1 && settings != nullptr ? settings->DefaultResampleFilter() : bl::rfNone;
        shown.RenderToTBLBitmapEx(&dest, offX, offY, dxDst, dyDst, fViewX, fViewY, dxSrc, dySrc, fEnableAlpha,
                                     255, filter, bl::bllNormal, 1.0);
      }
    }
    QImage image(w, h, QImage::Format_BGR888);
    for (int y = 0; y < h; ++y)
      std::memcpy(image.scanLine(y), dest.GetScanline(y), static_cast<size_t>(w) * 3);
    // Assigned last, so out stays null if the drawing did not finish, and paintEvent then paints
    // grey.
    out = std::move(image);
  });
  return out;
}

void TPelmoraView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const QImage image = RenderedImage();
  if (image.isNull()) {
    painter.fillRect(viewport()->rect(), Qt::gray);
    return;
  }
  painter.drawImage(0, 0, image);
}

}  // namespace ui
