// The image view's layer list: layer 0 holds the bitmap the I/O component
// loads into; with several layers the view shows their merge.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "app_test_support.h"
#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "layers/layers.h"
#include "ui/pelmora_view.h"

namespace {

TEST(ImageViewLayers, ShowsTheMergeOfLayersHandedOverThroughTheLink) {
  apptest::App();
  ui::TPelmoraView view;
  view.resize(100, 80);
  view.show();
  QApplication::processEvents();
  bl::TBLBitmap* bitmap = &view.Bitmap();
  bl::TBLViewLink* link = bitmap->Owner();
  ASSERT_NE(link, nullptr);
  ASSERT_NE(link->Layers(), nullptr);
  EXPECT_EQ(link->LayersCount(), 1);
  EXPECT_EQ(link->ViewBitmap(), bitmap);
  EXPECT_EQ(&link->Layers()->ImageLayer(0)->Bitmap(), bitmap);

  ASSERT_TRUE(bitmap->Allocate(4, 2, bl::bl24RGB, 0x0000FF, 255));  // red
  view.SetBackground(0x00FF00);
  view.SetZoom(1000);  // 40 x 20 on screen
  const QSize area = view.viewport()->size();
  const int left = (area.width() - 40) / 2, top = (area.height() - 20) / 2;
  // Image pixel (x, y) on screen.
  auto seen = [&](int X, int Y) { return view.RenderedImage().pixel(left + X * 10 + 5, top + Y * 10 + 5); };

  // A blue layer of 2 x 1 at (1, 1), and a half-transparent white one
  // hanging off the left edge.
  auto blue = std::make_unique<layers::TBLImageLayer>();
  ASSERT_TRUE(blue->Bitmap().Allocate(2, 1, bl::bl24RGB, 0xFF0000, 255));
  blue->SetPosX(1);
  blue->SetPosY(1);
  layers::TBLImageLayer* blueLayer = blue.get();
  link->Layers()->Add(std::move(blue));
  auto white = std::make_unique<layers::TBLImageLayer>();
  ASSERT_TRUE(white->Bitmap().Allocate(2, 1, bl::bl24RGB, 0xFFFFFF, 255));
  white->SetPosX(-1);
  white->SetOpacity(0.2);
  link->Layers()->Add(std::move(white));
  link->LayersChanged();

  EXPECT_EQ(link->LayersCount(), 3);
  EXPECT_EQ(&view.Bitmap(), bitmap);  // loads still land in the same bitmap
  EXPECT_EQ(seen(0, 0), qRgb(255, 51, 51));
  EXPECT_EQ(seen(1, 0), qRgb(255, 0, 0));
  EXPECT_EQ(seen(1, 1), qRgb(0, 0, 255));
  EXPECT_EQ(seen(2, 1), qRgb(0, 0, 255));
  EXPECT_EQ(seen(3, 1), qRgb(255, 0, 0));

  // Changes through the I/O component show once it reports them.
  blueLayer->Bitmap().Fill(0x00FF00);
  link->UpdateFromIO();
  EXPECT_EQ(seen(1, 1), qRgb(0, 255, 0));
  bitmap->Fill(0x000000);
  link->ImageChange();
  EXPECT_EQ(seen(3, 0), qRgb(0, 0, 0));
  EXPECT_EQ(seen(0, 0), qRgb(51, 51, 51));

  // Back to one layer: the bitmap itself is shown again.
  link->Layers()->Delete(2);
  link->Layers()->Delete(1);
  link->LayersChanged();
  EXPECT_EQ(link->LayersCount(), 1);
  EXPECT_EQ(seen(1, 1), qRgb(0, 0, 0));
}

// A list emptied by the component gets a fresh layer 0 for the next load.
TEST(ImageViewLayers, ClearedListGetsABaseLayerAgain) {
  apptest::App();
  ui::TPelmoraView view;
  bl::TBLViewLink* link = view.Bitmap().Owner();
  ASSERT_NE(link, nullptr);
  link->Layers()->Clear();
  link->LayersChanged();
  EXPECT_EQ(link->LayersCount(), 1);
  ASSERT_NE(link->Layers()->ImageLayer(0), nullptr);
  EXPECT_EQ(link->ViewBitmap(), &link->Layers()->ImageLayer(0)->Bitmap());
  EXPECT_EQ(view.Bitmap().Owner(), link);
}

}  // namespace
