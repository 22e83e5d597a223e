// Imaging annotation objects as view layers and back, and drawn onto a
// bitmap: the values each object kind gives its layer, and each layer kind
// its object.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "foundation/colors.h"
#include "io/pelmora_io.h"
#include "layers/layers.h"
#include "params/annotations.h"
#include "params/image_params.h"
#include "tests/support/exceptions.h"

namespace {

using bl::OIAN_MARK_ATTRIBUTES;
using bl::TBLImagingAnnot;
using bl::TBLImagingObject;
using bl::TDPoint;
using namespace layers;

// The value the tests expect as fill or border colour where a layer has none. It also works as
// input: a shape layer given this fill comes back as a type 5 object, while one with a real fill
// comes back as type 6.
constexpr bl::TColor kNone = 0x1FFFFFFF;

// A view with a layer list, as the image view links itself to components.
class LayerView : public bl::TBLViewLink {
public:
  // The base image layer takes index 0, so layers made from annotations start at index 1 and
  // ViewBitmap() can count on finding an image layer first. EXPECT_TRUE is used because the ASSERT
  // macros return from the function, which a constructor does not allow.
  LayerView() : bl::TBLViewLink(nullptr) {
    auto base = std::make_unique<TBLImageLayer>();
    EXPECT_TRUE(base->Bitmap().Allocate(200, 150, bl::bl24RGB, vcl::clWhite, 255));
    fLayers.Add(std::move(base));
  }
  bool HasParent() const override { return false; }
  bl::TBLBitmap* ViewBitmap() override { return &fLayers.ImageLayer(0)->Bitmap(); }
  // Nothing is registered. The view's own address serves as a non-null handle, and
  // RemoveBitmapChangeEvent ignores whatever it is given.
  void* AddBitmapChangeEvent(bl::TBLViewBitmapChangeEvent) override { return this; }
  void RemoveBitmapChangeEvent(void*) override {}
  bl::TColor Background() const override { return 0; }
  void SetBackground(bl::TColor) override {}
  layers::TBLLayerList* Layers() override { return &fLayers; }
  // Counted so that a test can tell one notification for a whole copy from one per object.
  void LayersChanged() override { ++Changes; }
  void WorkNotification(bl::TBLIOWorkType) override {}
  void UpdateFromIO() override {}
  void ImageChange() override {}
  void HandleNeeded() override {}
  void PostViewMessage(uint32_t, uintptr_t, intptr_t) override {}

  TBLLayerList fLayers;
  int Changes = 0;
};

// A view link without layers (a plain bitmap display).
class PlainView : public LayerView {
public:
  // The inherited fLayers still exists and holds its base image. Only this null answer makes the
  // view count as one without layers.
  layers::TBLLayerList* Layers() override { return nullptr; }
};

bl::TBLRGBQuad Quad(uint8_t R, uint8_t G, uint8_t B) {
  bl::TBLRGBQuad q;
  q.rgbRed = R;
  q.rgbGreen = G;
  q.rgbBlue = B;
  return q;
}

// Bounds are left, top, right, bottom. The two colours differ in every channel, so a check on a
// layer shows which of them it was built from. No points or text are set, so line and freehand
// callers must add their own points.
std::unique_ptr<TBLImagingObject> Mark(int32_t Type, vcl::TRect Bounds) {
  auto obj = std::make_unique<TBLImagingObject>();
  obj->attrib.uType = Type;
  obj->attrib.lrBounds = Bounds;
  obj->attrib.rgbColor1 = Quad(200, 10, 20);
  obj->attrib.rgbColor2 = Quad(1, 2, 3);
  obj->attrib.uLineSize = 4;
  return obj;
}

// One object of each drawable kind.
void AddEveryKind(TBLImagingAnnot& Annot) {
  auto line = Mark(3, {10, 20, 60, 50});
  // Points are offsets from the top left corner of the bounds, not picture coordinates. With the
  // corner at (10, 20), {0, 30} becomes (10, 50) and {50, 0} becomes (60, 20), a line that rises
  // to the right.
  line->points = {{0, 30}, {50, 0}};
  line->attrib.bHighlighting = 1;
  // AddObject takes over the pointer, so an object has to be filled in completely before it is
  // handed over.
  Annot.AddObject(std::move(line));
  auto free = Mark(4, {100, 100, 130, 120});
  free->points = {{0, 0}, {10, 20}, {30, 5}};
  Annot.AddObject(std::move(free));
  Annot.AddObject(Mark(5, {5, 6, 45, 36}));
  auto filled = Mark(6, {50, 60, 90, 100});
  filled->attrib.bHighlighting = 1;
  Annot.AddObject(std::move(filled));
  auto text = Mark(7, {20, 110, 180, 140});
  text->attrib.lfFont.lfHeight = 150;
  text->attrib.lfFont.lfWeight = 700;
  text->attrib.lfFont.lfItalic = 1;
  std::strcpy(text->attrib.lfFont.lfFaceName, "Courier New");
  // Objects separate lines with CR LF and text layers with LF alone, so the copy has to convert in
  // both directions.
  text->text = "two\r\nlines";
  Annot.AddObject(std::move(text));
  // Left without text on purpose, to reach the case where the layer gets a single space.
  auto note = Mark(10, {0, 0, 30, 10});
  Annot.AddObject(std::move(note));
}

TEST(AnnotationsView, ObjectsBecomeLayersPerKind) {
  LayerView view;
  TBLImagingAnnot annot(nullptr);
  AddEveryKind(annot);
  annot.CopyToTPelmoraView(&view);
  EXPECT_EQ(view.Changes, 1);
  TBLLayerList& l = view.fLayers;
  // The base image plus one layer for each of the six objects, in the order they were added. The
  // fixed indices below depend on that order.
  ASSERT_EQ(l.Count(), 7);
  const bl::TColor c1 = bl::MakeColor(200, 10, 20), c2 = bl::MakeColor(1, 2, 3);

  // A dynamic_cast to a reference throws std::bad_cast on a mismatch, so each of these casts also
  // checks that the object gave the right kind of layer.
  auto& line = dynamic_cast<TBLLineLayer&>(l.Items(1));
  EXPECT_EQ(line.StartPoint(), TDPoint(10, 50));
  EXPECT_EQ(line.EndPoint(), TDPoint(60, 20));
  EXPECT_EQ(line.LineColor(), c1);
  EXPECT_EQ(line.LineWidth(), 4);
  // Highlighting has two forms: a line gets transparency 127, while a filled shape gets opacity
  // 0.5 (checked below). The freehand object is not highlighted and stays at 255.
  EXPECT_EQ(line.Transparency(), 127);

  auto& free = dynamic_cast<TBLPolylineLayer&>(l.Items(2));
  const auto pts = free.Points();
  ASSERT_EQ(pts.size(), 3u);
  // The corner (100, 100) plus the offset {10, 20}.
  EXPECT_EQ(pts[1], TDPoint(110, 120));
  EXPECT_EQ(free.BorderColor(), c1);
  EXPECT_EQ(free.BorderWidth(), 4);
  EXPECT_EQ(free.FillColor(), kNone);
  EXPECT_EQ(free.Transparency(), 255);

  auto& hollow = dynamic_cast<TBLShapeLayer&>(l.Items(3));
  EXPECT_EQ(hollow.Shape(), bl::blsRectangle);
  EXPECT_EQ(hollow.PosX(), 5);
  EXPECT_EQ(hollow.PosY(), 6);
  // Size is the difference of the edges: 45 - 5 = 40 wide and 36 - 6 = 30 high.
  EXPECT_EQ(hollow.Width(), 40);
  EXPECT_EQ(hollow.Height(), 30);
  EXPECT_EQ(hollow.BorderColor(), c1);
  EXPECT_EQ(hollow.BorderWidth(), 4);
  EXPECT_EQ(hollow.FillColor(), kNone);
  EXPECT_EQ(hollow.Opacity(), 1);

  auto& filled = dynamic_cast<TBLShapeLayer&>(l.Items(4));
  // Both shape kinds draw with the first colour. The filled one uses it as fill and has no border,
  // the hollow one uses it as border and has no fill.
  EXPECT_EQ(filled.FillColor(), c1);
  EXPECT_EQ(filled.BorderColor(), kNone);
  EXPECT_EQ(filled.Opacity(), 0.5);

  auto& text = dynamic_cast<TBLTextLayer&>(l.Items(5));
  EXPECT_EQ(text.Text(), "two\nlines");
  EXPECT_EQ(text.Font().Color(), c1);
  EXPECT_EQ(text.FillColor(), kNone);
  EXPECT_EQ(text.BorderColor(), kNone);
  EXPECT_EQ(text.Font().Height(), -20);  // -Trunc(150 x 1000 / 7500)
  EXPECT_EQ(text.Font().Name(), "Courier New");
  EXPECT_TRUE(text.Font().Style().Contains(vcl::fsBold));
  EXPECT_TRUE(text.Font().Style().Contains(vcl::fsItalic));
  EXPECT_FALSE(text.Font().Style().Contains(vcl::fsUnderline));
  EXPECT_EQ(text.Alignment(), bl::bljLeft);
  EXPECT_EQ(text.Width(), 160);

  auto& note = dynamic_cast<TBLTextLayer&>(l.Items(6));
  EXPECT_EQ(note.Text(), " ");  // an empty note still shows
  // A note swaps the roles seen in plain text: the first colour is the background and the second
  // one colours the letters.
  EXPECT_EQ(note.Font().Color(), c2);
  EXPECT_EQ(note.FillColor(), c1);
}

TEST(AnnotationsView, LayersBecomeObjectsPerKind) {
  LayerView view;
  auto line = std::make_unique<TBLLineLayer>();
  // The line runs from right to left, so the bounds must be sorted while the points keep their
  // direction. The corner becomes (20, 10), which turns the start into {50, 0} and the end into
  // {0, 30}.
  line->SetPoints({70, 10}, {20, 40});
  line->SetLineColor(bl::MakeColor(9, 8, 7));
  line->SetLineWidth(3);
  // The object keeps only a highlight flag, not the value. A line at 150 sets the flag, and a
  // flagged line becomes a layer at 127, so the exact figure does not survive a round trip.
  line->SetTransparency(150);
  view.fLayers.Add(std::move(line));
  auto poly = std::make_unique<TBLPolylineLayer>();
  // Fractions are needed here because objects store whole numbers. The bottom edge 25.6 becomes 26
  // and the left edge 10.4 becomes 10, so the middle point ends up at {20, 16} from the corner.
  poly->SetPoints({{10.4, 10}, {30, 25.6}, {50, 12}});
  poly->SetBorderColor(bl::MakeColor(1, 2, 3));
  poly->SetBorderWidth(2);
  view.fLayers.Add(std::move(poly));
  auto hollow = std::make_unique<TBLShapeLayer>();
  hollow->SetPosX(40);
  hollow->SetPosY(30);
  hollow->SetWidth(20);
  hollow->SetHeight(10);
  hollow->SetFillColor(kNone);
  hollow->SetBorderColor(bl::MakeColor(4, 5, 6));
  hollow->SetBorderWidth(5);
  hollow->SetOpacity(0.4);
  view.fLayers.Add(std::move(hollow));
  auto filled = std::make_unique<TBLShapeLayer>();
  filled->SetFillColor(bl::MakeColor(7, 7, 7));
  filled->SetWidth(5);
  filled->SetHeight(5);
  view.fLayers.Add(std::move(filled));
  auto text = std::make_unique<TBLTextLayer>();
  text->SetText("a\nb");
  text->Font().SetHeight(-20);
  text->Font().SetColor(bl::MakeColor(10, 20, 30));
  text->Font().SetName("Liberation Serif");
  text->Font().SetStyle({vcl::fsUnderline});
  text->SetWidth(50);
  text->SetHeight(20);
  view.fLayers.Add(std::move(text));
  auto note = std::make_unique<TBLTextLayer>();
  // The fill is what separates the two text kinds: a text layer with a fill colour becomes type
  // 10, one without becomes type 7.
  note->SetFillColor(bl::MakeColor(255, 255, 0));
  note->SetText("n");
  view.fLayers.Add(std::move(note));
  view.fLayers.Add(NewLayer(bllkAngle));  // has no mark of its own

  TBLImagingAnnot annot(nullptr);
  annot.AddObject(Mark(5, {0, 0, 1, 1}));  // replaced, not kept
  annot.CopyFromTPelmoraView(&view);
  // Eight layers are in the list. The base image and the angle layer yield no object, which leaves
  // six.
  ASSERT_EQ(annot.ObjectsCount(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(annot.GetObject(i)->attrib.dwReserved4, 1046591u);
    EXPECT_EQ(annot.GetObject(i)->attrib.bVisible, 1);
  }

  const OIAN_MARK_ATTRIBUTES& l = annot.GetObject(0)->attrib;
  EXPECT_EQ(l.uType, 3);
  EXPECT_EQ(l.lrBounds, (vcl::TRect{20, 10, 70, 40}));  // ordered
  ASSERT_EQ(annot.GetObject(0)->points.size(), 2u);
  EXPECT_EQ(annot.GetObject(0)->points[0], (vcl::TPoint{50, 0}));
  EXPECT_EQ(annot.GetObject(0)->points[1], (vcl::TPoint{0, 30}));
  EXPECT_EQ(l.rgbColor1.rgbRed, 9);
  EXPECT_EQ(l.rgbColor1.rgbBlue, 7);
  EXPECT_EQ(l.uLineSize, 3u);
  EXPECT_EQ(l.bHighlighting, 1);  // transparency below 200

  const TBLImagingObject& p = *annot.GetObject(1);
  EXPECT_EQ(p.attrib.uType, 4);
  EXPECT_EQ(p.attrib.lrBounds, (vcl::TRect{10, 10, 50, 26}));
  ASSERT_EQ(p.points.size(), 3u);
  EXPECT_EQ(p.points[0], (vcl::TPoint{0, 0}));
  EXPECT_EQ(p.points[1], (vcl::TPoint{20, 16}));  // rounded
  EXPECT_EQ(p.attrib.uLineSize, 2u);
  EXPECT_EQ(p.attrib.bHighlighting, 0);

  const OIAN_MARK_ATTRIBUTES& h = annot.GetObject(2)->attrib;
  EXPECT_EQ(h.uType, 5);
  EXPECT_EQ(h.lrBounds, (vcl::TRect{40, 30, 60, 40}));
  EXPECT_EQ(h.rgbColor1.rgbRed, 4);
  EXPECT_EQ(h.uLineSize, 5u);
  EXPECT_EQ(h.bHighlighting, 1);  // opacity at most 0.5

  const OIAN_MARK_ATTRIBUTES& f = annot.GetObject(3)->attrib;
  EXPECT_EQ(f.uType, 6);
  EXPECT_EQ(f.rgbColor1.rgbGreen, 7);
  EXPECT_EQ(f.bHighlighting, 0);

  const TBLImagingObject& t = *annot.GetObject(4);
  EXPECT_EQ(t.attrib.uType, 7);
  EXPECT_EQ(t.attrib.rgbColor1.rgbRed, 10);
  // The inverse of the height conversion in the other direction: 20 x 7500 / 1000 = 150, with the
  // sign dropped.
  EXPECT_EQ(t.attrib.lfFont.lfHeight, 150);
  EXPECT_STREQ(t.attrib.lfFont.lfFaceName, "Liberation Serif");
  EXPECT_EQ(t.attrib.lfFont.lfUnderline, 1);
  // A font without bold is stored as weight 400; the bold text object in AddEveryKind carries 700.
  EXPECT_EQ(t.attrib.lfFont.lfWeight, 400);
  EXPECT_EQ(t.text, "a\r\nb");

  const OIAN_MARK_ATTRIBUTES& n = annot.GetObject(5)->attrib;
  EXPECT_EQ(n.uType, 10);
  EXPECT_EQ(n.rgbColor1.rgbGreen, 255);
  EXPECT_EQ(n.rgbColor1.rgbBlue, 0);
}

// Objects go to layers, back to objects, through the standard block and to layers again. The two
// sets of layers are compared rather than the objects, so a loss in either conversion or in the
// block format shows up as a difference.
TEST(AnnotationsView, ViewToBlockAndBackKeepsTheLayers) {
  LayerView first;
  TBLImagingAnnot annot(nullptr);
  AddEveryKind(annot);
  annot.CopyToTPelmoraView(&first);
  TBLImagingAnnot out(nullptr);
  out.CopyFromTPelmoraView(&first);
  const std::vector<uint8_t> block = out.SaveToStandardBuffer();
  TBLImagingAnnot in(nullptr);
  in.LoadFromStandardBuffer(block.data(), static_cast<int32_t>(block.size()));
  LayerView second;
  in.CopyToTPelmoraView(&second);
  ASSERT_EQ(second.fLayers.Count(), first.fLayers.Count());
  // Starts at 1 because the base image comes from each view's constructor and not from the block.
  for (int i = 1; i < first.fLayers.Count(); ++i) {
    const TBLLayer& a = first.fLayers.Items(i);
    const TBLLayer& b = second.fLayers.Items(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(a.Kind(), b.Kind());
    EXPECT_EQ(a.PosX(), b.PosX());
    EXPECT_EQ(a.PosY(), b.PosY());
    EXPECT_EQ(a.Width(), b.Width());
    EXPECT_EQ(a.Height(), b.Height());
    EXPECT_EQ(a.Transparency(), b.Transparency());
    EXPECT_EQ(a.Opacity(), b.Opacity());
    EXPECT_EQ(a.FillColor(), b.FillColor());
    EXPECT_EQ(a.BorderColor(), b.BorderColor());
    if (a.Kind() == bllkText) {
      auto& ta = static_cast<const TBLTextLayer&>(a);
      auto& tb = static_cast<const TBLTextLayer&>(b);
      EXPECT_EQ(ta.Text(), tb.Text());  // no doubled carriage returns
      EXPECT_EQ(ta.Font().Height(), tb.Font().Height());
      EXPECT_EQ(ta.Font().Name(), tb.Font().Name());
    }
  }
}

TEST(AnnotationsView, NoTargetMeansTheComponentsView) {
  LayerView view;
  bl::TPelmoraIO io(nullptr);
  io.SetAttachedPelmora(&view);
  TBLImagingAnnot* annot = io.Params().ImagingAnnot();
  ASSERT_NE(annot, nullptr);
  annot->AddObject(Mark(6, {1, 2, 3, 4}));
  // A null target stands for the view attached to the component that owns these parameters, here
  // the one set through SetAttachedPelmora.
  annot->CopyToTPelmoraView(nullptr);
  EXPECT_EQ(view.fLayers.Count(), 2);
  annot->CopyFromTPelmoraView(nullptr);
  EXPECT_EQ(annot->ObjectsCount(), 1);
  io.SetAttachedPelmora(nullptr);
}

// Three routes lead to the same message: a view whose Layers() is null, an object that is no view
// at all, and a null target with no component to supply a view.
TEST(AnnotationsView, TargetsWithoutLayersAreRefused) {
  TBLImagingAnnot annot(nullptr);
  PlainView plain;
  bl::TBLBitmap bitmap;
  const std::string message = "Target not a TPelmoraView";
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyToTPelmoraView(&plain); }), message);
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyFromTPelmoraView(&bitmap); }), message);
  // Parameters without a component have no view either.
  bl::TIOParams params;
  EXPECT_EQ(testsupport::MessageOf([&] { params.ImagingAnnot()->CopyToTPelmoraView(nullptr); }), message);
}

TEST(AnnotationsView, DrawToBitmapDrawsTheObjects) {
  bl::TBLBitmap target;
  ASSERT_TRUE(target.Allocate(60, 40, bl::bl24RGB, vcl::clWhite, 255));
  TBLImagingAnnot annot(nullptr);
  auto filled = Mark(6, {10, 10, 30, 30});
  filled->attrib.rgbColor1 = Quad(255, 0, 0);
  annot.AddObject(std::move(filled));
  // Top equals bottom, so the bounds have no height. A horizontal line like this must still be
  // drawn from its points, from (0, 35) to (60, 35).
  auto line = Mark(3, {0, 35, 60, 35});
  line->points = {{0, 0}, {60, 0}};
  line->attrib.rgbColor1 = Quad(0, 0, 255);
  line->attrib.uLineSize = 3;
  annot.AddObject(std::move(line));
  annot.DrawToBitmap(target, true);
  // Drawing must hand the bitmap back in its own format, with no alpha channel left behind.
  EXPECT_EQ(target.PixelFormat(), bl::bl24RGB);
  EXPECT_FALSE(target.HasAlphaChannel(false));
  // The samples avoid edges: the middle of the red square, an untouched white spot beside it, and
  // the centre row of the blue line, 3 pixels wide.
  EXPECT_EQ(target.GetPixels_bl24RGB(20, 20), (bl::TRGB{0, 0, 255}));    // b, g, r
  EXPECT_EQ(target.GetPixels_bl24RGB(45, 20), (bl::TRGB{255, 255, 255}));
  EXPECT_EQ(target.GetPixels_bl24RGB(30, 35), (bl::TRGB{255, 0, 0}));
}

TEST(AnnotationsView, CraftedObjectsDrawBoundedOrNotAtAll) {
  // Values a crafted block may carry: extreme bounds, widths, heights and
  // points. The drawing must end quickly and leave the picture whole.
  const int32_t lo = INT32_MIN, hi = INT32_MAX;
  TBLImagingAnnot annot(nullptr);
  for (int32_t type : {1, 3, 4, 5, 6, 7, 10}) {
    // Left and top lie beyond right and bottom, and right minus left is -4294967295, which does
    // not fit in 32 bits.
    auto obj = Mark(type, {hi, hi, lo, lo});
    // The largest unsigned width, which turns into -1 if it is converted to a signed 32-bit
    // integer.
    obj->attrib.uLineSize = 0xFFFFFFFFu;
    // INT32_MIN has no positive counterpart in 32 bits, so simply negating the height would
    // overflow.
    obj->attrib.lfFont.lfHeight = lo;
    obj->points = {{hi, lo}, {lo, hi}, {hi, hi}};
    obj->text = std::string(1000, 'W');
    annot.AddObject(std::move(obj));
    // Ordinary bounds that start outside the picture, combined with a huge font height and one far
    // point. Such an object cannot be dismissed by its bounds alone, so text and points need
    // limits of their own.
    auto small = Mark(type, {-5, -5, 20, 20});
    small->attrib.lfFont.lfHeight = hi;
    small->points = {{0, 0}, {hi, 3}};
    annot.AddObject(std::move(small));
  }
  LayerView view;
  annot.CopyToTPelmoraView(&view);
  // The number of layers is left open, since an object may be dropped; at least one has to come
  // through.
  EXPECT_GT(view.fLayers.Count(), 1);
  bl::TBLBitmap target;
  ASSERT_TRUE(target.Allocate(40, 30, bl::bl24RGB, vcl::clWhite, 255));
  annot.DrawToBitmap(target, false);
  EXPECT_EQ(target.Width(), 40);
  EXPECT_EQ(target.Height(), 30);
  TBLImagingAnnot back(nullptr);
  back.CopyFromTPelmoraView(&view);
  // Every layer that was made must also convert back into an object. The one subtracted is the
  // base image.
  EXPECT_EQ(back.ObjectsCount(), view.fLayers.Count() - 1);
}

}  // namespace
