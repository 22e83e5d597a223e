// Layer files through the I/O component and the dispatchers: views and
// bare bitmaps both ways, the thumbnail road, parameter reads, detection,
// damaged files, and the annotation block in its layer form.
#include <functional>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "io/format_detection.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "layers/layer_file.h"
#include "layers/layers.h"
#include "params/annotations.h"
#include "params/image_params.h"
#include "tests/support/exceptions.h"
#include "tests/support/layer_view.h"

namespace {

using bl::TBLBitmap;
using bl::TIOFileType;
using bl::TPelmoraIO;
using bltest::PhasesIO;
using bltest::TempDir;
using layers::TBLImageLayer;
using layers::TBLLayerList;
using testsupport::TLayerView;

class LayerFileIO : public bltest::RegistryFixture {
protected:
  TempDir fDir;
};

void Paint(TBLBitmap& B, int W, int H, uint8_t Seed) {
  ASSERT_TRUE(B.Allocate(W, H, bl::bl24RGB, bl::blNoFill, 255));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      B.SetPixels_bl24RGB(x, y, bl::TRGB{static_cast<uint8_t>(x * 7 + Seed), static_cast<uint8_t>(y * 5),
                                         static_cast<uint8_t>(Seed)});
}

std::vector<uint8_t> PixelsOf(TBLBitmap& B) {
  std::vector<uint8_t> out;
  for (int y = 0; y < B.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
    out.insert(out.end(), row, row + B.Width() * 3);
  }
  return out;
}

// A view of a 40 x 30 picture with a text and a shape layer over it.
void FillView(TLayerView& View) {
  auto base = std::make_unique<TBLImageLayer>();
  Paint(base->Bitmap(), 40, 30, 9);
  base->SetName("picture");
  View.List.Add(std::move(base));
  auto text = std::make_unique<layers::TBLTextLayer>();
  text->SetText("note");
  text->SetPosX(3);
  text->SetSelected(true);
  View.List.Add(std::move(text));
  auto shape = std::make_unique<layers::TBLShapeLayer>();
  shape->SetPosX(10);
  shape->SetPosY(12);
  shape->SetWidth(8);
  shape->SetHeight(6);
  shape->SetFillColor(0x000000FF);
  View.List.Add(std::move(shape));
}

std::string Bytes(vcl::TMemoryStream& S) { return std::string(static_cast<const char*>(S.Memory()), S.Size()); }

// ---- Views and bitmaps -------------------------------------------------------------

TEST_F(LayerFileIO, ViewLayersGoThroughAFileIntoAnotherView) {
  TLayerView source;
  FillView(source);
  TPelmoraIO out;
  out.SetAttachedPelmora(&source);
  out.Params().SetBLN_Description("three layers");
  const std::string name = fDir.File("doc.lyr");
  out.SaveToFile(name, 0);  // the type from the extension
  ASSERT_FALSE(out.Aborting());
  EXPECT_EQ(out.Params().FileType(), 26);
  EXPECT_EQ(out.Params().Filename(), name);

  TLayerView target;
  target.List.Add(std::make_unique<TBLImageLayer>());
  Paint(target.List.ImageLayer(0)->Bitmap(), 5, 5, 1);
  TBLImageLayer* layer0 = target.List.ImageLayer(0);
  target.List.Add(std::make_unique<layers::TBLAngleLayer>());
  PhasesIO in;
  in.SetAttachedPelmora(&target);
  ASSERT_TRUE(in.LoadFromFile(name, false));
  ASSERT_EQ(target.List.Count(), 3);
  EXPECT_EQ(target.List.ImageLayer(0), layer0);  // the component's bitmap stays the view's
  EXPECT_EQ(in.BLBitmap(), &layer0->Bitmap());
  EXPECT_EQ(PixelsOf(layer0->Bitmap()), PixelsOf(source.List.ImageLayer(0)->Bitmap()));
  EXPECT_EQ(target.List.Items(0).Name(), "picture");
  EXPECT_EQ(target.List.Items(1).Kind(), layers::bllkText);
  EXPECT_EQ(target.List.Items(2).FillColor(), 0x000000FF);
  EXPECT_EQ(in.Params().FileType(), 26);
  EXPECT_EQ(in.Params().BLN_LayerCount(), 3);
  EXPECT_EQ(in.Params().BLN_Version(), layers::LayerFileVersion);
  EXPECT_EQ(in.Params().BLN_Description(), "three layers");
  EXPECT_EQ(in.Params().Width(), 40);
  EXPECT_EQ(in.Params().Filename(), name);
  EXPECT_EQ(in.phases, (std::vector<bl::TBLIOWorkType>{bl::blftBeforeLoad, bl::blftAfterLoad}));

  // Appended, the file's layers follow the view's; the name stays.
  in.Params().SetFilename("first");
  ASSERT_TRUE(in.LoadFromFileBLN(name, true));
  EXPECT_EQ(target.List.Count(), 6);
  EXPECT_EQ(target.List.Items(3).Name(), "picture");
  EXPECT_EQ(in.Params().Filename(), "first");

  // Only the selected layer.
  out.SaveToFileBLN(name, true);
  ASSERT_FALSE(out.Aborting());
  ASSERT_TRUE(in.LoadFromFileBLN(name, false));
  ASSERT_EQ(target.List.Count(), 2);
  EXPECT_EQ(target.List.Items(1).Kind(), layers::bllkText);
}

TEST_F(LayerFileIO, ABitmapWithoutViewIsOneLayerAndLoadsMerged) {
  TPelmoraIO out;
  Paint(*out.BLBitmap(), 17, 11, 40);
  for (int32_t compression : {-1, 6}) {
    SCOPED_TRACE(compression);
    out.Params().SetBLN_Compression(compression);
    vcl::TMemoryStream s;
    out.SaveToStream(s, 26);
    ASSERT_FALSE(out.Aborting());
    s.SetPosition(0);
    TPelmoraIO in;
    ASSERT_TRUE(in.LoadFromStream(s, 26));
    EXPECT_EQ(in.Params().FileType(), 26);
    EXPECT_EQ(in.Params().BLN_Compression(), compression);
    ASSERT_EQ(in.BLBitmap()->Width(), 17);
    ASSERT_EQ(in.BLBitmap()->Height(), 11);
    in.BLBitmap()->RemoveAlphaChannel(false, 0);
    EXPECT_EQ(PixelsOf(*in.BLBitmap()), PixelsOf(*out.BLBitmap()));
  }
  // A file without layers has nothing to show.
  TBLLayerList none;
  vcl::TMemoryStream empty;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  ASSERT_TRUE(layers::SaveLayersToStream(empty, none, layers::TBLLayerFileWriteOptions(), progress));
  empty.SetPosition(0);
  TPelmoraIO in;
  EXPECT_FALSE(in.LoadFromStreamBLN(empty, false));
  EXPECT_TRUE(in.Aborting());
}

// A few bytes of a layer file can describe a shape thousands of pixels
// across (a line's label in a huge font): drawn without a view, the file's
// shapes are held to a budget of the canvas's size, and a file past it
// fails rather than ask for hundreds of megabytes or load without them.
TEST_F(LayerFileIO, ShapesFarLargerThanTheCanvasDoNotLoad) {
  for (const int32_t fontHeight : {12, 8000}) {
    SCOPED_TRACE(fontHeight);
    TBLLayerList list;
    auto base = std::make_unique<TBLImageLayer>();
    Paint(base->Bitmap(), 40, 30, 3);
    list.Add(std::move(base));
    auto line = std::make_unique<layers::TBLLineLayer>();
    line->SetPoints(bl::TDPoint(5, 5), bl::TDPoint(30, 20));
    line->SetLabelText("W");
    line->LabelFont().SetHeight(fontHeight);
    list.Add(std::move(line));
    vcl::TMemoryStream s;
    bool aborting = false;
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    layers::TBLLayerFileWriteOptions options;
    options.Thumbnail = false;
    ASSERT_TRUE(layers::SaveLayersToStream(s, list, options, progress));
    s.SetPosition(0);
    TPelmoraIO in;
    if (fontHeight == 12) {
      ASSERT_TRUE(in.LoadFromStreamBLN(s, false));
      EXPECT_EQ(in.BLBitmap()->Width(), 40);
      EXPECT_NE(PixelsOf(*in.BLBitmap()), std::vector<uint8_t>());
    } else {
      EXPECT_FALSE(in.LoadFromStreamBLN(s, false));
      EXPECT_TRUE(in.Aborting());
    }
  }
}

// Layer files that a few bytes make costly, drawn without a view: a canvas
// grown from the layers' bounds (one pixel far out, or far down: a tall
// canvas costs its rows) is held to what the file backs, a polyline's cost
// counts its segments over the area they cross, and a line's cost the
// operations that draw it over its label's size; each beside a like file
// that loads.
TEST_F(LayerFileIO, CanvasesAndPathsBeyondWhatTheFileBacksDoNotLoad) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<layers::TBLLayer>()> make;
    bool loads;
  };
  const auto pixelAt = [](int32_t X, int32_t Y) {
    return [X, Y] {
      auto shape = std::make_unique<layers::TBLShapeLayer>();
      shape->SetPosX(X);
      shape->SetPosY(Y);
      shape->SetWidth(1);
      shape->SetHeight(1);
      return std::unique_ptr<layers::TBLLayer>(std::move(shape));
    };
  };
  // A closed, filled zigzag over 2000 x 2000.
  const auto zigzag = [](int Points) {
    return [Points] {
      auto poly = std::make_unique<layers::TBLPolylineLayer>();
      bl::TBLDPointArray pts;
      for (int i = 0; i < Points; ++i) pts.push_back({double(i * 7919 % 2000), double(i * 104729 % 2000)});
      poly->SetPoints(pts);
      poly->SetPolylineClosed(true);
      poly->SetFillColor(0x0000FF00);
      poly->SetBorderWidth(2);
      return std::unique_ptr<layers::TBLLayer>(std::move(poly));
    };
  };
  // A short line whose narrow label is drawn in a font of that height.
  const auto labelled = [](int32_t FontHeight) {
    return [FontHeight] {
      auto line = std::make_unique<layers::TBLLineLayer>();
      line->SetPoints(bl::TDPoint(5, 5), bl::TDPoint(10, 8));
      line->SetLabelText("i");
      line->LabelFont().SetHeight(FontHeight);
      return std::unique_ptr<layers::TBLLayer>(std::move(line));
    };
  };
  const Case cases[] = {
      {"a 1 x 1 shape at (40, 40)", pixelAt(40, 40), true},
      {"a 1 x 1 shape at (40000, 40000)", pixelAt(40000, 40000), false},
      {"a 1 x 1 shape at (0, 1,000,000)", pixelAt(0, 1000000), true},
      {"a 1 x 1 shape at (0, 14,000,000)", pixelAt(0, 14000000), false},
      {"a zigzag of 40 points", zigzag(40), true},
      {"a zigzag of 10,000 points", zigzag(10000), false},
      {"a line labelled in a font 300 pixels high", labelled(300), true},
      {"a line labelled in a font 8192 pixels high", labelled(8192), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TBLLayerList list;
    list.Add(c.make());
    vcl::TMemoryStream s;
    bool aborting = false;
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    layers::TBLLayerFileWriteOptions options;
    options.Thumbnail = false;
    ASSERT_TRUE(layers::SaveLayersToStream(s, list, options, progress));
    s.SetPosition(0);
    TPelmoraIO in;
    EXPECT_EQ(in.LoadFromStreamBLN(s, false), c.loads);
    if (!c.loads) {
      EXPECT_TRUE(in.Aborting());
      EXPECT_EQ(in.LastFailure().Kind, bl::blfkTooLarge) << in.LastFailure().Text;
    }
  }
}

// What the budgets must leave alone: a picture annotated with a few dozen
// shapes, lines with labels, notes and paths loads without a view, over its
// picture or on the canvas its layers span.
TEST_F(LayerFileIO, APictureWithDozensOfShapesLoads) {
  for (const bool withPicture : {true, false}) {
    SCOPED_TRACE(withPicture);
    TBLLayerList list;
    if (withPicture) {
      auto base = std::make_unique<TBLImageLayer>();
      Paint(base->Bitmap(), 1600, 1200, 21);
      list.Add(std::move(base));
    }
    for (int i = 0; i < 40; ++i) {
      const int32_t x = i * 37 % 1150, y = i * 53 % 900;
      switch (i % 4) {
        case 0: {
          auto shape = std::make_unique<layers::TBLShapeLayer>();
          shape->SetPosX(x);
          shape->SetPosY(y);
          shape->SetWidth(240);
          shape->SetHeight(160);
          shape->SetBorderWidth(3);
          list.Add(std::move(shape));
          break;
        }
        case 1: {
          auto line = std::make_unique<layers::TBLLineLayer>();
          line->SetPoints(bl::TDPoint(x, y), bl::TDPoint(x + 300, y + 120));
          line->SetLabelText("about 32 cm");
          line->LabelFont().SetHeight(18);
          list.Add(std::move(line));
          break;
        }
        case 2: {
          auto text = std::make_unique<layers::TBLTextLayer>();
          text->SetPosX(x);
          text->SetPosY(y);
          text->SetWidth(420);
          text->SetHeight(70);
          text->SetText("Note " + std::to_string(i) + ": look at this part again");
          text->Font().SetHeight(24);
          text->SetFillColor(0x00CCFFFF);
          list.Add(std::move(text));
          break;
        }
        default: {
          auto poly = std::make_unique<layers::TBLPolylineLayer>();
          bl::TBLDPointArray pts;
          for (int k = 0; k < 8; ++k) pts.push_back({double(x + k * 40), double(y + (k % 2) * 200)});
          poly->SetPoints(pts);
          poly->SetBorderWidth(4);
          list.Add(std::move(poly));
          break;
        }
      }
    }
    vcl::TMemoryStream s;
    bool aborting = false;
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    layers::TBLLayerFileWriteOptions options;
    options.Thumbnail = false;
    ASSERT_TRUE(layers::SaveLayersToStream(s, list, options, progress));
    s.SetPosition(0);
    TPelmoraIO in;
    ASSERT_TRUE(in.LoadFromStreamBLN(s, false)) << in.LastFailure().Text;
    if (withPicture) {
      EXPECT_EQ(in.BLBitmap()->Width(), 1600);
      EXPECT_EQ(in.BLBitmap()->Height(), 1200);
      EXPECT_NE(PixelsOf(*in.BLBitmap()), PixelsOf(list.ImageLayer(0)->Bitmap()));
    } else {
      EXPECT_GT(in.BLBitmap()->Width(), 1150);
      EXPECT_GT(in.BLBitmap()->Height(), 900);
    }
  }
}

TEST_F(LayerFileIO, WithoutBackgroundTheViewKeepsItsPicture) {
  TLayerView source;
  FillView(source);
  TPelmoraIO out;
  out.SetAttachedPelmora(&source);
  out.Params().SetBLN_StoreBackground(false);
  vcl::TMemoryStream without;
  out.SaveToStreamBLN(without, false);
  ASSERT_FALSE(out.Aborting());
  out.Params().SetBLN_StoreBackground(true);
  vcl::TMemoryStream with;
  out.SaveToStreamBLN(with, false);
  EXPECT_GT(with.Size(), without.Size() + 3000);

  TLayerView target;
  target.List.Add(std::make_unique<TBLImageLayer>());
  Paint(target.List.ImageLayer(0)->Bitmap(), 25, 25, 77);
  const std::vector<uint8_t> picture = PixelsOf(target.List.ImageLayer(0)->Bitmap());
  TPelmoraIO in;
  in.SetAttachedPelmora(&target);
  without.SetPosition(0);
  ASSERT_TRUE(in.LoadFromStreamBLN(without, false));
  ASSERT_EQ(target.List.Count(), 3);
  EXPECT_EQ(PixelsOf(target.List.ImageLayer(0)->Bitmap()), picture);
  EXPECT_EQ(target.List.Items(0).Name(), "picture");
}

// ---- Thumbnails, parameters and detection ------------------------------------------

TEST_F(LayerFileIO, ThumbnailRoadAndItsFallback) {
  TPelmoraIO out;
  Paint(*out.BLBitmap(), 400, 200, 3);
  const std::string name = fDir.File("big.bln");
  out.SaveToFileBLN(name, false);
  ASSERT_FALSE(out.Aborting());

  TPelmoraIO in;
  in.Params().SetBLN_GetThumbnail(true);
  ASSERT_TRUE(in.LoadFromFile(name, false));
  EXPECT_EQ(in.BLBitmap()->Width(), 128);
  EXPECT_EQ(in.BLBitmap()->Height(), 64);
  EXPECT_EQ(in.Params().Width(), 400);

  // A file without a thumbnail is loaded whole from the same position,
  // even over a bitmap that already shows something.
  TBLLayerList list;
  auto layer = std::make_unique<TBLImageLayer>();
  Paint(layer->Bitmap(), 50, 20, 8);
  list.Add(std::move(layer));
  layers::TBLLayerFileWriteOptions options;
  options.Thumbnail = false;
  vcl::TMemoryStream s;
  s.WriteBuffer("lead", 4);
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  ASSERT_TRUE(layers::SaveLayersToStream(s, list, options, progress));
  s.SetPosition(4);
  ASSERT_TRUE(in.LoadFromStreamBLN(s, false));
  EXPECT_EQ(in.BLBitmap()->Width(), 50);
  EXPECT_EQ(in.BLBitmap()->Height(), 20);
}

TEST_F(LayerFileIO, ParametersAreReadWithoutPixelsAndTheContentIsDetected) {
  TLayerView source;
  FillView(source);
  TPelmoraIO out;
  out.SetAttachedPelmora(&source);
  out.Params().SetBLN_SaveAsVersion(9500);
  const std::string name = fDir.File("layers.pelmora");
  out.SaveToFileBLN(name, false);
  ASSERT_FALSE(out.Aborting());

  TPelmoraIO in;
  Paint(*in.BLBitmap(), 3, 3, 1);
  const std::vector<uint8_t> before = PixelsOf(*in.BLBitmap());
  ASSERT_TRUE(in.ParamsFromFile(name, TIOFileType(0)));
  EXPECT_EQ(in.Params().FileType(), 26);
  EXPECT_EQ(in.Params().BLN_Version(), 9500);
  EXPECT_EQ(in.Params().BLN_LayerCount(), 3);
  EXPECT_EQ(in.Params().Width(), 40);
  EXPECT_EQ(in.Params().Height(), 30);
  EXPECT_EQ(in.Params().ImageCount(), 1);
  EXPECT_EQ(PixelsOf(*in.BLBitmap()), before);

  // Detection asks the layer file's own probe, as the library installs it.
  bl::TBLRegistryPlatform platform;
  platform.IsLayerStream = layers::IsLayerFileStream;
  bl::SetRegistryPlatform(platform);
  EXPECT_EQ(bl::DetectFileType(name, 0), 26);
  const std::string renamed = fDir.Write("layers.dat", bltest::ReadFile(name));
  ASSERT_TRUE(in.LoadFromFileAuto(renamed));
  EXPECT_EQ(in.BLBitmap()->Width(), 40);
}

TEST_F(LayerFileIO, DamagedFilesEndWithAborting) {
  TLayerView source;
  FillView(source);
  TPelmoraIO out;
  out.SetAttachedPelmora(&source);
  vcl::TMemoryStream s;
  out.SaveToStreamBLN(s, false);
  ASSERT_FALSE(out.Aborting());
  const std::string file = Bytes(s);
  for (size_t n : {size_t{0}, size_t{7}, size_t{30}, file.size() / 2, file.size() - 1}) {
    SCOPED_TRACE(n);
    for (bool withView : {false, true}) {
      TLayerView target;
      target.List.Add(std::make_unique<TBLImageLayer>());
      Paint(target.List.ImageLayer(0)->Bitmap(), 4, 4, 2);
      PhasesIO in;
      if (withView) in.SetAttachedPelmora(&target);
      vcl::TMemoryStream cut;
      cut.WriteBuffer(file.data(), static_cast<int64_t>(n));
      cut.SetPosition(0);
      EXPECT_FALSE(in.LoadFromStreamBLN(cut, false));
      EXPECT_TRUE(in.Aborting());
      EXPECT_EQ(target.List.Count(), 1);
      ASSERT_FALSE(in.phases.empty());
      EXPECT_EQ(in.phases.back(), bl::blftAfterLoad);
      if (n < 40) {
        cut.SetPosition(0);
        EXPECT_FALSE(in.ParamsFromStream(cut, 26));
      }
    }
  }
  // A save into a stream that takes nothing reports it through Aborting.
  TPelmoraIO failing;
  failing.SetAttachedPelmora(&source);
  struct Refusing : vcl::TMemoryStream {
    int64_t Write(const void*, int64_t) override { return 0; }
  } refusing;
  failing.SaveToStreamBLN(refusing, false);
  EXPECT_TRUE(failing.Aborting());
  // A failed file save leaves an existing file whole.
  const std::string name = fDir.Write("keep.bln", "old");
  TPelmoraIO none;
  none.SetBLBitmap(nullptr);
  none.SaveToFileBLN(name, false);
  EXPECT_EQ(bltest::ReadFile(name), "old");
}

// ---- The annotation block in its layer form ----------------------------------------

TEST_F(LayerFileIO, AnnotationBlockCarriesTheLayersAboveThePicture) {
  TLayerView source;
  FillView(source);
  bl::TIOParams params;
  bl::TBLPelmoraAnnot& block = *params.PelmoraAnnot();
  block.CopyFromTPelmoraView(&source);
  EXPECT_FALSE(block.HasVectorialObjects());
  EXPECT_EQ(block.ObjectsCount(), 3);
  EXPECT_LT(block.Data()->Size(), 4000);  // the picture itself is not kept

  // Through the parameter stream and back into a view of another picture.
  vcl::TMemoryStream s;
  block.SaveToStream(s);
  s.SetPosition(0);
  bl::TBLPelmoraAnnot loaded(nullptr);
  loaded.LoadFromStream(s);
  TLayerView target;
  target.List.Add(std::make_unique<TBLImageLayer>());
  Paint(target.List.ImageLayer(0)->Bitmap(), 40, 30, 200);
  const std::vector<uint8_t> picture = PixelsOf(target.List.ImageLayer(0)->Bitmap());
  loaded.CopyToTPelmoraView(&target);
  ASSERT_EQ(target.List.Count(), 3);
  EXPECT_EQ(PixelsOf(target.List.ImageLayer(0)->Bitmap()), picture);
  EXPECT_EQ(static_cast<layers::TBLTextLayer&>(target.List.Items(1)).Text(), "note");

  // Drawn: the shape's red lands on the picture, the rest stays.
  TBLBitmap drawn;
  drawn.Assign(&target.List.ImageLayer(0)->Bitmap());
  loaded.DrawToBitmap(drawn, false);
  EXPECT_EQ(drawn.GetPixels_bl24RGB(12, 14), (bl::TRGB{0, 0, 255}));
  EXPECT_EQ(drawn.GetPixels_bl24RGB(39, 29), target.List.ImageLayer(0)->Bitmap().GetPixels_bl24RGB(39, 29));
  EXPECT_FALSE(drawn.HasAlphaChannel(false));
}

TEST_F(LayerFileIO, AnnotationBlockRefusalsAndCounts) {
  bl::TBLPelmoraAnnot block(nullptr);
  block.SetHasVectorialObjects(false);
  // No data, or data that is no layer file: no layers, no exception.
  EXPECT_EQ(block.ObjectsCount(), 0);
  block.Data()->WriteBuffer("not layers at all", 17);
  EXPECT_EQ(block.ObjectsCount(), 0);
  TLayerView view;
  view.List.Add(std::make_unique<TBLImageLayer>());
  EXPECT_EQ(testsupport::MessageOf([&] { block.CopyToTPelmoraView(&view); }), "Annotation block holds no layers");
  EXPECT_EQ(view.List.Count(), 1);
  EXPECT_EQ(testsupport::MessageOf([&] { block.CopyToTPelmoraView(nullptr); }), "Target not a TPelmoraView");
  // A block that would pass 64 KiB is refused and left empty.
  TLayerView big;
  FillView(big);
  auto image = std::make_unique<TBLImageLayer>();
  Paint(image->Bitmap(), 200, 200, 5);
  big.List.Add(std::move(image));
  EXPECT_EQ(testsupport::MessageOf([&] { block.CopyFromTPelmoraView(&big); }), "Annotation block too large");
  EXPECT_TRUE(block.IsEmpty());
}

}  // namespace
