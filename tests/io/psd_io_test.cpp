// Photoshop documents through the I/O component: what it does around the
// codec with the layers (a view's, or none), the large format by name, and
// the parameters-only read.
#include <iterator>
#include <fstream>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "layers/layers.h"
#include "tests/support/psd_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using bl::TBLBitmap;
using bl::TPelmoraIO;
using bl::TRGB;
using bltest::RecordingView;
using layers::TBLImageLayer;
using layers::TBLLayerList;

// A view with layers: layer 0 holds the bitmap the component loads into.
class LayeredView : public RecordingView {
public:
  LayeredView() {
    auto base = std::make_unique<TBLImageLayer>();
    base->Bitmap().Allocate(4, 3, bl::bl24RGB, 0, 255);
    fLayers.Add(std::move(base));
  }
  bl::TBLBitmap* ViewBitmap() override { return &fLayers.ImageLayer(0)->Bitmap(); }
  TBLLayerList* Layers() override { return &fLayers; }
  int32_t LayersCount() const override { return fLayers.Count(); }
  void LayersChanged() override { ++fChanges; }

  TBLLayerList fLayers;
  int fChanges = 0;
};

// A solid layer of Width x Height at X, Y with an alpha channel of Alpha.
std::unique_ptr<TBLImageLayer> SolidLayer(int32_t X, int32_t Y, int32_t Width, int32_t Height, TRGB Colour,
                                          uint8_t Alpha, const std::string& Name) {
  auto layer = std::make_unique<TBLImageLayer>();
  layer->Bitmap().Allocate(Width, Height, bl::bl24RGB, 0, 255);
  for (int32_t y = 0; y < Height; ++y)
    for (int32_t x = 0; x < Width; ++x) {
      layer->Bitmap().SetPixels_bl24RGB(x, y, Colour);
      layer->Bitmap().SetAlpha(x, y, Alpha);
    }
  layer->SetPosX(X);
  layer->SetPosY(Y);
  layer->SetName(Name);
  return layer;
}

class PsdIO : public bltest::RegistryFixture {};

uint16_t HeaderVersion(const std::vector<uint8_t>& File) {
  return File.size() < 6 ? 0 : static_cast<uint16_t>(File[4] << 8 | File[5]);
}

TEST_F(PsdIO, LargeFormatGoesWithTheFileName) {
  testsupport::ScratchFolder dir;
  TPelmoraIO io;
  io.BLBitmap()->Allocate(5, 4, bl::bl24RGB, 0x336699, 255);
  struct Case {
    const char* Name;
    uint16_t Version;
  };
  // A PSB save first, so that the name alone must turn the flag off again.
  for (const Case& c : {Case{"picture.PSB", 2}, Case{"picture.psd", 1}, Case{"other.psb", 2}, Case{"x.PSD", 1}}) {
    io.SaveToFile(dir / c.Name, 0);
    ASSERT_FALSE(io.Aborting()) << c.Name;
    EXPECT_EQ(HeaderVersion(dir.Read(c.Name)), c.Version) << c.Name;
    TPelmoraIO back;
    ASSERT_TRUE(back.LoadFromFile(dir / c.Name, false)) << c.Name;
    EXPECT_EQ(back.BLBitmap()->Width(), 5);
    EXPECT_EQ(back.Params().FileType(), 24);
    EXPECT_EQ(back.BLBitmap()->GetPixels(2, 2), (TRGB{0x33, 0x66, 0x99}));
  }
}

// Without a view the bitmap's alpha is saved as its one layer, and comes
// back on load; a one-layer document placed off the corner puts its alpha
// there and leaves the rest of the canvas transparent.
TEST_F(PsdIO, AlphaTravelsAsTheSingleLayer) {
  testsupport::ScratchFolder dir;
  {
    TPelmoraIO io;
    TBLBitmap& b = *io.BLBitmap();
    b.Allocate(6, 4, bl::bl24RGB, 0x0000FF, 255);
    for (int32_t x = 0; x < 6; ++x) b.SetAlpha(x, 1, static_cast<uint8_t>(40 * x));
    io.SaveToFile(dir / "alpha.psd", 0);
    ASSERT_FALSE(io.Aborting());
    TPelmoraIO back;
    ASSERT_TRUE(back.LoadFromFile(dir / "alpha.psd", false));
    ASSERT_TRUE(back.BLBitmap()->HasAlphaChannel(false));
    for (int32_t x = 0; x < 6; ++x) {
      EXPECT_EQ(back.BLBitmap()->GetAlpha(x, 1), 40 * x) << x;
      EXPECT_EQ(back.BLBitmap()->GetAlpha(x, 0), 255) << x;
    }
  }
  {
    // The view's one layer sits at (-2, 1): the layer's pixels from column 2
    // on cover columns 0..3 of rows 1..3.
    LayeredView view;
    TPelmoraIO io;
    io.SetAttachedPelmora(&view);
    TBLImageLayer& base = *view.fLayers.ImageLayer(0);
    base.Bitmap().Allocate(6, 4, bl::bl24RGB, 0xFF0000, 255);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) base.Bitmap().SetAlpha(x, y, static_cast<uint8_t>(10 + x));
    base.SetPosX(-2);
    base.SetPosY(1);
    io.SaveToFile(dir / "offset.psd", 0);
    ASSERT_FALSE(io.Aborting());
    TPelmoraIO back;
    ASSERT_TRUE(back.LoadFromFile(dir / "offset.psd", false));
    TBLBitmap& b = *back.BLBitmap();
    ASSERT_EQ(b.Width(), 6);
    ASSERT_TRUE(b.HasAlphaChannel(false));
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        const int expected = (y >= 1 && x < 4) ? 10 + x + 2 : 0;
        EXPECT_EQ(b.GetAlpha(x, y), expected) << x << "," << y;
      }
  }
}

// A document without merged data loads as the merge of its layers, with a
// view or without one; with PSD_LoadLayers the layers go to the view.
TEST_F(PsdIO, LayersWithoutMergedImage) {
  testsupport::ScratchFolder dir;
  {
    LayeredView view;
    TPelmoraIO io;
    io.SetAttachedPelmora(&view);
    view.fLayers.ImageLayer(0)->Bitmap().Allocate(8, 6, bl::bl24RGB, 0x00FF00, 255);  // green, opaque
    view.fLayers.Add(SolidLayer(2, 1, 3, 2, TRGB{0, 0, 255}, 255, "red box"));        // red
    view.fLayers.Add(SolidLayer(5, 3, 4, 4, TRGB{255, 0, 0}, 128, "half blue"));     // blue, half
    io.Params().SetPSD_HasMergedImage(false);
    io.SaveToFile(dir / "layers.psd", 0);
    ASSERT_FALSE(io.Aborting());
  }
  // No view: the merge.
  TPelmoraIO plain;
  ASSERT_TRUE(plain.LoadFromFile(dir / "layers.psd", false));
  EXPECT_FALSE(plain.Params().PSD_HasMergedImage());
  TBLBitmap& m = *plain.BLBitmap();
  ASSERT_EQ(m.Width(), 8);
  ASSERT_EQ(m.Height(), 6);
  EXPECT_EQ(m.GetPixels(0, 0), (TRGB{0, 255, 0}));
  EXPECT_EQ(m.GetPixels(3, 2), (TRGB{0, 0, 255}));
  const TRGB mixed = m.GetPixels(6, 4);
  EXPECT_NEAR(mixed.b, 128, 2);
  EXPECT_NEAR(mixed.g, 127, 2);
  EXPECT_EQ(mixed.r, 0);

  // With a view and PSD_LoadLayers: the view's layers are replaced.
  LayeredView view;
  view.fLayers.Add(SolidLayer(0, 0, 1, 1, TRGB{1, 2, 3}, 255, "old"));
  TPelmoraIO io;
  io.SetAttachedPelmora(&view);
  io.Params().SetPSD_LoadLayers(true);
  ASSERT_TRUE(io.LoadFromFile(dir / "layers.psd", false));
  ASSERT_EQ(view.fLayers.Count(), 3);
  EXPECT_GE(view.fChanges, 1);
  EXPECT_EQ(view.fLayers.Items(1).Name(), "red box");
  EXPECT_EQ(view.fLayers.Items(2).Name(), "half blue");
  EXPECT_EQ(view.fLayers.Items(2).PosX(), 5);
  EXPECT_EQ(view.fLayers.Items(2).PosY(), 3);
  // Layer 0 is still the object holding the component's bitmap.
  EXPECT_EQ(io.BLBitmap(), &view.fLayers.ImageLayer(0)->Bitmap());
  EXPECT_EQ(io.BLBitmap()->Width(), 8);
  EXPECT_EQ(io.BLBitmap()->GetPixels(1, 1), (TRGB{0, 255, 0}));
}

// Layers without a composite are drawn onto a canvas of the header's size:
// a file of a few hundred bytes that claims 20000 x 20000 is refused as too
// large for what it holds.
TEST_F(PsdIO, ACanvasTheFileDoesNotBackIsRefused) {
  testsupport::ScratchFolder dir;
  {
    LayeredView view;
    TPelmoraIO io;
    io.SetAttachedPelmora(&view);
    view.fLayers.ImageLayer(0)->Bitmap().Allocate(8, 6, bl::bl24RGB, 0x00FF00, 255);
    view.fLayers.Add(SolidLayer(2, 1, 3, 2, TRGB{0, 0, 255}, 255, "red box"));
    io.Params().SetPSD_HasMergedImage(false);
    io.SaveToFile(dir / "small.psd", 0);
    ASSERT_FALSE(io.Aborting());
  }
  std::vector<uint8_t> file;
  {
    std::ifstream in(dir / "small.psd", std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(file.size(), 26u);
  for (const size_t at : {14, 18}) {  // rows, columns
    file[at] = 0;
    file[at + 1] = 0;
    file[at + 2] = 0x4E;  // 20000
    file[at + 3] = 0x20;
  }
  dir.Write("claims.psd", file);
  TPelmoraIO io;
  EXPECT_TRUE(io.LoadFromFile(dir / "small.psd", false));
  EXPECT_FALSE(io.LoadFromFile(dir / "claims.psd", false));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.LastFailure().Kind, bl::blfkTooLarge) << io.LastFailure().Text;
}

// Replacing the view's layers hands the first layer's pixels to layer 0's
// bitmap without a copy; the bitmap still ends as a copy would leave it:
// the layer's pixels and alpha, and its own change event, which hears of
// the new image.
TEST_F(PsdIO, FirstLayerGoesIntoLayerZeroWithItsAlpha) {
  testsupport::ScratchFolder dir;
  {
    LayeredView view;
    TPelmoraIO io;
    io.SetAttachedPelmora(&view);
    view.fLayers.ImageLayer(0)->Bitmap().Allocate(7, 5, bl::bl24RGB, 0x404040, 255);
    TBLBitmap& base = view.fLayers.ImageLayer(0)->Bitmap();
    for (int32_t x = 0; x < 7; ++x) base.SetAlpha(x, 2, static_cast<uint8_t>(x * 40));
    view.fLayers.ImageLayer(0)->SetName("base");
    view.fLayers.Add(SolidLayer(1, 1, 2, 2, TRGB{9, 8, 7}, 255, "dot"));
    io.SaveToFile(dir / "alpha.psd", 0);
    ASSERT_FALSE(io.Aborting());
  }
  LayeredView view;
  TBLBitmap& zero = view.fLayers.ImageLayer(0)->Bitmap();
  int changes = 0;
  zero.SetOnChanged([&](vcl::TObject* Sender) { changes += Sender == &zero ? 1 : 100; });
  TPelmoraIO io;
  io.SetAttachedPelmora(&view);
  io.Params().SetPSD_LoadLayers(true);
  ASSERT_TRUE(io.LoadFromFile(dir / "alpha.psd", false));
  ASSERT_EQ(view.fLayers.Count(), 2);
  EXPECT_EQ(&view.fLayers.ImageLayer(0)->Bitmap(), &zero);
  EXPECT_EQ(view.fLayers.Items(0).Name(), "base");
  ASSERT_EQ(zero.Width(), 7);
  ASSERT_EQ(zero.Height(), 5);
  EXPECT_EQ(zero.GetPixels(3, 0), (TRGB{64, 64, 64}));
  ASSERT_TRUE(zero.HasAlphaChannel(false));
  for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(zero.GetAlpha(x, 2), x * 40) << x;
  EXPECT_EQ(zero.GetAlpha(0, 0), 255);
  EXPECT_GE(changes, 1);
  EXPECT_LT(changes, 100);
  const int before = changes;
  zero.Changed();
  EXPECT_EQ(changes, before + 1);
  EXPECT_EQ(view.fLayers.Items(1).Name(), "dot");
}

// A 16-bit document saved without its composite keeps its layers in an
// "Lr16" block after the global mask: the load draws them onto a
// transparent canvas, as for 8-bit documents, where it once gave the blank
// white composite; layers that do not decode fail the load with a reason.
TEST_F(PsdIO, DeepLayersWithoutMergedImageAreDrawn) {
  testsupport::ScratchFolder dir;
  for (const bool undecodable : {false, true}) {
    SCOPED_TRACE(undecodable);
    // Layers at rows 0..1 of a 4 x 3 canvas: red-ish with alpha, and blue.
    psdbuild::TDocument layered;
    layered.Depth = 16;
    layered.Columns = 4;
    layered.Rows = 3;
    const uint32_t colours[2][3] = {{0xC000, 0x1000, 0x2000}, {0x0000, 0x0000, 0xFFFF}};
    for (int n = 0; n < 2; ++n)
      layered.Layers.push_back(psdbuild::MakeLayer(
          "layer " + std::to_string(n), 2 * n, 0, 2, 2, 16, {-1, 0, 1, 2},
          [&](int, int, int k) { return k == 0 ? 0xFFFFu : colours[n][k - 1]; }, 0));
    if (undecodable)
      for (psdbuild::TLayer& l : layered.Layers)
        for (psdbuild::TChannel& c : l.Channels) c.Compression = 9;
    const psdbuild::TBuilt built = layered.Build();
    psdbuild::TBytes block = {'8', 'B', 'I', 'M', 'L', 'r', '1', '6'};
    psdbuild::TBytes info(built.Data.begin() + static_cast<long>(built.Offset("layerinfo")),
                          built.Data.begin() + static_cast<long>(built.Offset("globalmask")));
    while (info.size() % 4 != 0) info.push_back(0);
    psdbuild::PutU32(block, static_cast<uint32_t>(info.size()));
    psdbuild::PutBytes(block, info);

    psdbuild::TDocument doc = psdbuild::Flat(
        3, 16, 4, 3, 3, [](int, int, int) { return 0xFFFFu; }, 0);
    doc.Resources.push_back(psdbuild::VersionInfo(false));
    doc.ForceLayerInfo = true;
    doc.LayerSectionTail = block;
    const psdbuild::TBytes file = doc.Build().Data;
    dir.Write("deep.psd", std::vector<uint8_t>(file.begin(), file.end()));

    TPelmoraIO io;
    const bool loaded = io.LoadFromFile(dir / "deep.psd", false);
    if (undecodable) {
      EXPECT_FALSE(loaded);
      EXPECT_NE(io.LastFailure().Kind, bl::blfkNone);
      continue;
    }
    ASSERT_TRUE(loaded);
    TBLBitmap& m = *io.BLBitmap();
    ASSERT_EQ(m.Width(), 4);
    ASSERT_EQ(m.Height(), 3);
    EXPECT_EQ(m.GetPixels(1, 1), (TRGB{0x20, 0x10, 0xC0}));
    EXPECT_EQ(m.GetPixels(3, 0), (TRGB{0xFF, 0, 0}));
    EXPECT_EQ(m.GetAlpha(0, 0), 255);
    // Below the layers the canvas shows through.
    EXPECT_EQ(m.GetAlpha(2, 2), 0);
  }
}

// Without PSD_ReplaceLayers the file's layers follow the view's; a first
// layer off the corner gets a blank canvas layer of the document's size
// under it.
TEST_F(PsdIO, LayersAppendedOverACanvas) {
  testsupport::ScratchFolder dir;
  {
    LayeredView view;
    TPelmoraIO io;
    io.SetAttachedPelmora(&view);
    TBLImageLayer& base = *view.fLayers.ImageLayer(0);
    base.Bitmap().Allocate(3, 2, bl::bl24RGB, 0x0000FF, 255);
    base.SetPosX(2);
    base.SetPosY(1);
    view.fLayers.Add(SolidLayer(0, 0, 6, 5, TRGB{0, 255, 0}, 100, "top"));
    io.SaveToFile(dir / "offset.psd", 0);
    ASSERT_FALSE(io.Aborting());
  }
  LayeredView view;
  TPelmoraIO io;
  io.SetAttachedPelmora(&view);
  io.Params().SetPSD_LoadLayers(true);
  io.Params().SetPSD_ReplaceLayers(false);
  ASSERT_TRUE(io.LoadFromFile(dir / "offset.psd", false));
  ASSERT_EQ(view.fLayers.Count(), 4);
  EXPECT_EQ(view.fLayers.ImageLayer(0)->Bitmap().Width(), 4);  // the view's own layer stays
  const TBLImageLayer* canvas = view.fLayers.ImageLayer(1);
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->Bitmap().Width(), io.Params().Width());
  EXPECT_EQ(canvas->Bitmap().Height(), io.Params().Height());
  EXPECT_EQ(view.fLayers.Items(2).PosX(), 2);
  EXPECT_EQ(view.fLayers.Items(2).PosY(), 1);
  EXPECT_EQ(view.fLayers.Items(3).Name(), "top");
}

// Saving a view of several layers writes their merge as the merged image.
TEST_F(PsdIO, SeveralLayersSaveTheirMerge) {
  testsupport::ScratchFolder dir;
  LayeredView view;
  TPelmoraIO io;
  io.SetAttachedPelmora(&view);
  view.fLayers.ImageLayer(0)->Bitmap().Allocate(5, 5, bl::bl24RGB, 0xFFFFFF, 255);
  view.fLayers.Add(SolidLayer(1, 1, 2, 2, TRGB{10, 20, 30}, 255, "dot"));
  io.SaveToFile(dir / "two.psd", 0);
  ASSERT_FALSE(io.Aborting());
  TPelmoraIO back;
  ASSERT_TRUE(back.LoadFromFile(dir / "two.psd", false));
  EXPECT_TRUE(back.Params().PSD_HasMergedImage());
  EXPECT_EQ(back.BLBitmap()->GetPixels(2, 2), (TRGB{10, 20, 30}));
  EXPECT_EQ(back.BLBitmap()->GetPixels(4, 4), (TRGB{255, 255, 255}));
  // ImageMagick sees the same composite.
  const std::string composite = testsupport::RunTool("convert '" + (dir / "two.psd") + "[0]' -format '%[pixel:p{2,2}]' info:");
  EXPECT_NE(composite.find("(30,20,10)"), std::string::npos) << composite;
}

// The parameters come from the header and resources alone.
TEST_F(PsdIO, ParamsFromFile) {
  testsupport::ScratchFolder dir;
  ASSERT_TRUE(dir.Run("convert -size 7x5 xc:'rgb(1,2,3)' -depth 8 -density 150 -units PixelsPerInch p.psd"));
  TPelmoraIO io;
  ASSERT_TRUE(io.ParamsFromFile(dir / "p.psd", 0));
  EXPECT_EQ(io.Params().FileType(), 24);
  EXPECT_EQ(io.Params().Width(), 7);
  EXPECT_EQ(io.Params().Height(), 5);
  EXPECT_EQ(io.Params().BitsPerSample(), 8);
  EXPECT_EQ(io.Params().DpiX(), 150);
}

}  // namespace
