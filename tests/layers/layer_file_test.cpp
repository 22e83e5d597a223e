// The layer file: every kind of layer and every pixel format comes back
// exactly, the save options choose what is kept, and damaged files are
// refused without touching the caller's list.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "layers/layer_file.h"
#include "layers/layers.h"
#include "platform/rtl/streams.h"

namespace {

using bl::TBLBitmap;
using bl::TDPoint;
using namespace layers;

using Bytes = std::vector<uint8_t>;

// Deterministic bytes in every row (padding included) and in an alpha
// channel when asked for.
void Fill(TBLBitmap& B, int W, int H, bl::TBLPixelFormat Format, bool Alpha, uint32_t Seed) {
  // A fatal gtest assertion returns from this helper only, so the calling test goes on after a
  // failed allocation, with the failure recorded.
  ASSERT_TRUE(B.Allocate(W, H, Format, bl::blNoFill, 255));
  uint32_t s = Seed;
  auto next = [&s] {
    // One step of a linear congruential generator, wrapping modulo 2^32 through uint32_t.
    // Multiplier and increment are odd, so the lowest bit merely flips from step to step; that is
    // why the next line takes the top byte.
    s = s * 1664525u + 1013904223u;
    return static_cast<uint8_t>(s >> 24);
  };
  for (int y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(B.GetScanline(y));
    for (int64_t i = 0; i < B.RowLen(); ++i) row[i] = next();
  }
  if (Alpha) {
    TBLBitmap* a = B.AlphaChannel();
    ASSERT_NE(a, nullptr);
    for (int y = 0; y < H; ++y) {
      auto* row = static_cast<uint8_t*>(a->GetScanline(y));
      for (int x = 0; x < W; ++x) row[x] = next();
    }
    // The alpha bytes went straight into the rows, so the flag is cleared by hand to match bytes
    // that are not uniformly 255.
    a->SetFull(false);
  }
}

// The raw form of a bitmap: what pixels, palette, alpha and display
// settings it holds.
Bytes RawOf(TBLBitmap& B) {
  // An empty bitmap gives no bytes, so two empty image layers compare equal; layer 10 of
  // BuildEveryKind depends on this.
  if (B.IsEmpty()) return {};
  Bytes out(static_cast<size_t>(B.CalcRawSize()));
  // The count returned must equal the size CalcRawSize announced. A shorter write would leave
  // zeros at the end of the buffer, and two such buffers could still compare equal.
  EXPECT_EQ(B.SaveRawToBufferOrStream(out.data(), static_cast<int64_t>(out.size()), nullptr, false),
            static_cast<int64_t>(out.size()));
  return out;
}

// Writes the list to memory and returns a copy of the bytes. The default options include a
// thumbnail; tests that compare sizes or patch fixed offsets pass NoThumbnail() instead.
Bytes Save(const TBLLayerList& List, TBLLayerFileWriteOptions Options = {}) {
  vcl::TMemoryStream s;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  EXPECT_TRUE(SaveLayersToStream(s, List, Options, progress));
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  // The bytes are copied out here because the stream's memory goes away with the stream on return.
  return Bytes(p, p + s.Size());
}

// Why, when given, receives the reason a failed load recorded.
bool Load(const Bytes& File, TBLLayerList& List, bool Append = false, bl::TBLFailure* Why = nullptr) {
  vcl::TMemoryStream s;
  // An empty vector's data() may be null, so nothing is written for it; the truncation test starts
  // with a file of zero bytes.
  if (!File.empty()) s.WriteBuffer(File.data(), static_cast<int64_t>(File.size()));
  s.SetPosition(0);
  bool aborting = false;
  bl::TBLFailureRecord record;
  // The failure record is tied to the address of the abort flag, so the flag attached here must be
  // the one given to the progress record, and it must be attached before the load starts.
  bl::AttachFailureRecord(&aborting, &record);
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  const bool ok = LoadLayersFromStream(s, List, Append, progress);
  // Detached before the flag and the record go out of scope, so that no entry is left pointing at
  // dead stack memory. The record itself is a local and can still be read afterwards.
  bl::DetachFailureRecord(&aborting);
  if (Why != nullptr) *Why = record.Get();
  return ok;
}

// Reads the header alone, without loading layers into a list. Thumbnail and Read may stay null;
// Read receives whether a thumbnail was put into the bitmap.
bool Header(const Bytes& File, TBLLayerFileHeader& H, TBLBitmap* Thumbnail = nullptr, bool* Read = nullptr) {
  vcl::TMemoryStream s;
  s.WriteBuffer(File.data(), static_cast<int64_t>(File.size()));
  s.SetPosition(0);
  return ReadLayerFileHeader(s, H, Thumbnail, Read);
}

// Without a thumbnail or description the first layer record follows the 36-byte header directly,
// which the tests with fixed offsets need.
TBLLayerFileWriteOptions NoThumbnail() {
  TBLLayerFileWriteOptions o;
  o.Thumbnail = false;
  return o;
}

// Every common property away from its default.
void SetCommon(TBLLayer& L, int N) {
  // Most values depend on N so that layers mixed up with each other would be noticed. N = 0 gives
  // -3, which covers a negative position.
  L.SetPosX(-3 + N);
  L.SetPosY(7 * N);
  // N runs from 0 to 15 in BuildEveryKind, giving opacities from 0.25 to 0.40.
  L.SetOpacity(0.25 + N / 100.0);
  L.SetOperation(static_cast<bl::TBLRenderOperation>(N % 40));
  L.SetVisible(N % 2 == 0);
  L.SetCropped(true);
  L.SetUseResampleFilter(true);
  L.SetResampleFilter(bl::rfLanczos3);
  L.SetSelected(N % 3 == 0);
  L.SetTransparency(100 + N);
  L.SetRotate(12.5 * N);
  L.SetHint("hint " + std::to_string(N));
  L.SetURL("https://example.org/" + std::to_string(N));
  // The escapes are the two UTF-8 bytes of a non-ASCII letter. The space after them also ends the
  // hex escape, which would otherwise take in any hex digits that follow.
  L.SetName("Ebene \xC3\xBC " + std::to_string(N));
  L.SetBorderColor(0x00102030 + N);
  L.SetBorderWidth(2 + N);
  L.SetFillColor(0x00405060 + N);
}

// Moves the font's properties to unusual values; N changes only the height, so N = 1 gives -21 and
// N = 3 gives -23.
void SetFont(vcl::TFont& F, int N) {
  F.SetName("Liberation Serif");
  F.SetHeight(-20 - N);
  F.SetColor(0x00ABCDEF);
  F.SetStyle(vcl::TFontStyles{vcl::fsBold, vcl::fsStrikeOut});
  F.SetPixelsPerInch(120);
  F.SetOrientation(450);
}

// A list of every kind: image layers of each pixel format (one with alpha,
// one sized apart from its bitmap, one empty) and the vector kinds moved and
// resized after their points were set.
void BuildEveryKind(TBLLayerList& List) {
  // The order matters. bl24RGB comes first, so layer 0 is 13 x 5, as the header test expects. The
  // ten formats take indices 0 to 9, the empty image 10, the shape 11, and line, polyline, angle
  // and text 12 to 15. The round trip test casts by these indices, so a format added here shifts
  // them.
  const bl::TBLPixelFormat formats[] = {bl::bl24RGB, bl::bl1g,   bl::bl8p,     bl::bl8g,     bl::bl16g,
                                        bl::bl32f,   bl::blCMYK, bl::bl48RGB, bl::blCIELab, bl::bl32RGB};
  int n = 0;
  for (bl::TBLPixelFormat f : formats) {
    auto image = std::make_unique<TBLImageLayer>();
    // Sizes grow from 13 x 5 to 22 x 14 so that rows of different lengths are covered. Two formats
    // get an alpha channel, bl24RGB and bl8g, and each image has its own seed.
    Fill(image->Bitmap(), 13 + n, 5 + n, f, f == bl::bl24RGB || f == bl::bl8g, 77u + static_cast<uint32_t>(n));
    SetCommon(*image, n);
    // This image has n = 4, so its bitmap is 17 x 9 while the layer becomes 40 x 9. The layer's
    // size therefore has to be stored apart from the bitmap's.
    if (f == bl::bl16g) {
      image->SetWidth(40);
      image->SetHeight(9);
    }
    List.Add(std::move(image));
    ++n;
  }
  auto empty = std::make_unique<TBLImageLayer>();
  SetCommon(*empty, n++);
  List.Add(std::move(empty));

  auto shape = std::make_unique<TBLShapeLayer>();
  SetCommon(*shape, n++);
  shape->SetWidth(31);
  shape->SetHeight(17);
  shape->SetShape(bl::blsEllipseSegment);
  shape->SetShapeModifier(33);
  List.Add(std::move(shape));

  auto line = std::make_unique<TBLLineLayer>();
  // The end points are set before SetCommon moves the layer to (9, 84) and before its width
  // changes, so the file has to carry both the points and the later geometry.
  line->SetPoints(TDPoint(1.5, 2.25), TDPoint(40.75, 30));
  line->SetLineWidth(3);
  line->SetLineColor(0x000000FF);
  line->SetStartShape(bl::blesArrow);
  line->SetEndShape(bl::blesDecorative);
  line->SetLabelPosition(bl::bllpAutoBelow);
  line->SetLabelText("label");
  SetFont(line->LabelFont(), 1);
  line->SetLabelFillColor(0x00112233);
  line->SetLabelBorderColor(0x00332211);
  line->SetLabelBorderWidth(4);
  line->SetLabelShape(bl::blsRoundRect);
  line->SetLabelAlignment(bl::bljRight);
  line->SetRulerMode(blrmLabel);
  SetCommon(*line, n++);
  line->SetWidth(77);  // moved and stretched after the points were set
  List.Add(std::move(line));

  auto poly = std::make_unique<TBLPolylineLayer>();
  // One format for each of the three points. The first stays at its defaults, the second sets only
  // two of its curve values, and the third leaves ArcSweepCW alone, so untouched fields are
  // covered as well.
  bl::TBLPointFormatArray formatsOfPoints(3);
  formatsOfPoints[1].Action = bl::blpaBezierCurveTo;
  formatsOfPoints[1].CurveX1 = 4.5;
  formatsOfPoints[1].CurveY2 = 8.25;
  formatsOfPoints[2].Action = bl::blpaArcTo;
  formatsOfPoints[2].ArcLarge = true;
  formatsOfPoints[2].ClosePath = true;
  poly->SetPoints({TDPoint(0, 0), TDPoint(10.5, 3), TDPoint(6, 22)}, formatsOfPoints);
  poly->SetPolylineClosed(true);
  poly->SetAspectRatioLocked(true);
  SetCommon(*poly, n++);
  // As with the line, the size changes after the points were set, so the points read back depend
  // on the stored geometry too.
  poly->SetHeight(50);
  List.Add(std::move(poly));

  auto angle = std::make_unique<TBLAngleLayer>();
  angle->SetAnglePoints({TDPoint(0, 10), TDPoint(10, 10), TDPoint(10, 0)});
  angle->SetLineWidth(2);
  angle->SetLineColor(0x0000FF00);
  angle->SetLabelText("%s deg");
  angle->SetLabelDecimalPlaces(3);
  SetFont(angle->LabelFont(), 2);
  SetCommon(*angle, n++);
  List.Add(std::move(angle));

  auto text = std::make_unique<TBLTextLayer>();
  SetCommon(*text, n++);
  text->SetWidth(120);
  text->SetHeight(40);
  // Holds a line break and a three-byte UTF-8 character, both of which must come back unchanged.
  text->SetText("two\nlines \xE2\x82\xAC");
  SetFont(text->Font(), 3);
  text->SetLayout(bl::bllCenter);
  text->SetAlignment(bl::bljJustify);
  text->SetBorderShape(bl::blsEllipse);
  text->SetBorderRotate(15);
  text->SetEnableFormatting(true);
  List.Add(std::move(text));
}

// ---- Round trips ----------------------------------------------------------------

TEST(LayerFile, EveryKindAndPixelFormatComesBackExactly) {
  TBLLayerList source;
  BuildEveryKind(source);
  // -1 is what a file carries when no compression is asked for; 1 and 9 are a low and a high
  // level. The value 10 is refused in the test of false values below.
  for (int32_t compression : {-1, 1, 9}) {
    SCOPED_TRACE(compression);
    TBLLayerFileWriteOptions options = NoThumbnail();
    options.Compression = compression;
    const Bytes file = Save(source, options);
    TBLLayerList loaded;
    ASSERT_TRUE(Load(file, loaded));
    // Fatal, because the loop below indexes both lists by the source's count.
    ASSERT_EQ(loaded.Count(), source.Count());
    // Every stored property and pixel: saving what was read gives the
    // same bytes.
    EXPECT_EQ(Save(loaded, options), file);
    // Equal bytes alone would not reveal a property the writer leaves out, since it would be
    // missing from both files. Reading the properties of both lists catches that.
    for (int32_t i = 0; i < source.Count(); ++i) {
      SCOPED_TRACE(i);
      TBLLayer& a = source.Items(i);
      TBLLayer& b = loaded.Items(i);
      // Fatal, because the loaded layer's ImageLayer(i) is dereferenced below on the strength of
      // the source's kind, and the casts after the loop rely on the kinds too.
      ASSERT_EQ(a.Kind(), b.Kind());
      EXPECT_EQ(a.PosX(), b.PosX());
      EXPECT_EQ(a.PosY(), b.PosY());
      EXPECT_EQ(a.Width(), b.Width());
      EXPECT_EQ(a.Height(), b.Height());
      EXPECT_EQ(a.Opacity(), b.Opacity());
      EXPECT_EQ(a.Operation(), b.Operation());
      EXPECT_EQ(a.Visible(), b.Visible());
      EXPECT_EQ(a.Selected(), b.Selected());
      EXPECT_EQ(a.Rotate(), b.Rotate());
      EXPECT_EQ(a.Name(), b.Name());
      EXPECT_EQ(a.URL(), b.URL());
      EXPECT_EQ(a.FillColor(), b.FillColor());
      if (auto* image = source.ImageLayer(i)) {
        EXPECT_EQ(RawOf(image->Bitmap()), RawOf(loaded.ImageLayer(i)->Bitmap()));
      }
    }
    // What the vector kinds show depends on their kept geometry.
    auto& line = static_cast<TBLLineLayer&>(loaded.Items(12));
    const auto& line0 = static_cast<TBLLineLayer&>(source.Items(12));
    EXPECT_EQ(line.StartPoint(), line0.StartPoint());
    EXPECT_EQ(line.EndPoint(), line0.EndPoint());
    EXPECT_EQ(line.LabelFont().Name(), "Liberation Serif");
    EXPECT_EQ(line.LabelFont().Orientation(), 450);
    EXPECT_EQ(line.RulerMode(), blrmLabel);
    auto& poly = static_cast<TBLPolylineLayer&>(loaded.Items(13));
    const auto& poly0 = static_cast<TBLPolylineLayer&>(source.Items(13));
    EXPECT_EQ(poly.Points(), poly0.Points());
    bl::TBLPointFormatArray f1 = poly.PointFormats(), f0 = poly0.PointFormats();
    // Fatal, because the next lines index elements 1 and 2.
    ASSERT_EQ(f1.size(), 3u);
    EXPECT_EQ(f1[1].CurveX1, f0[1].CurveX1);
    // ArcSweepCW was not set when the list was built, so it must come back false beside the two
    // flags that were set; this catches flags stored in each other's place.
    EXPECT_TRUE(f1[2].ArcLarge && f1[2].ClosePath && !f1[2].ArcSweepCW);
    auto& angle = static_cast<TBLAngleLayer&>(loaded.Items(14));
    EXPECT_EQ(angle.AnglePoints(), static_cast<TBLAngleLayer&>(source.Items(14)).AnglePoints());
    EXPECT_EQ(angle.LabelDecimalPlaces(), 3);
    auto& text = static_cast<TBLTextLayer&>(loaded.Items(15));
    EXPECT_EQ(text.Text(), "two\nlines \xE2\x82\xAC");
    EXPECT_EQ(text.Font().Style(), (vcl::TFontStyles{vcl::fsBold, vcl::fsStrikeOut}));
    EXPECT_TRUE(text.EnableFormatting());
  }
}

TEST(LayerFile, CompressionShrinksPlainPixels) {
  TBLLayerList list;
  auto image = std::make_unique<TBLImageLayer>();
  // One colour throughout, 300 x 200 x 3 = 180,000 bytes of pixels.
  ASSERT_TRUE(image->Bitmap().Allocate(300, 200, bl::bl24RGB, 0x00336699, 255));
  list.Add(std::move(image));
  TBLLayerFileWriteOptions packed = NoThumbnail();
  packed.Compression = 6;
  const Bytes small = Save(list, packed), plain = Save(list, NoThumbnail());
  // The packed file must be smaller than a twentieth of the plain one, so roughly 9,000 bytes
  // against 180,000.
  EXPECT_LT(small.size() * 20, plain.size());
  TBLLayerFileHeader h;
  ASSERT_TRUE(Header(small, h));
  EXPECT_EQ(h.Compression, 6);
  ASSERT_TRUE(Header(plain, h));
  EXPECT_EQ(h.Compression, -1);
}

// ---- Header ---------------------------------------------------------------------

TEST(LayerFile, HeaderTellsVersionCountSizeDescriptionAndThumbnail) {
  TBLLayerList list;
  BuildEveryKind(list);
  struct Case {
    int32_t version, expectedVersion;
    bool sized;
  };
  // A requested version above 13600 is written as 13600. Version 6500 stands for the older header,
  // which has neither canvas size nor description; these read back as 0 and empty, while thumbnail
  // and layers still come through.
  const Case cases[] = {{13600, 13600, true}, {9010, 9010, true}, {20000, 13600, true}, {6500, 6500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TBLLayerFileWriteOptions o;
    o.Version = c.version;
    o.Description = "A description";
    const Bytes file = Save(list, o);
    TBLLayerFileHeader h;
    TBLBitmap thumb;
    bool read = false;
    ASSERT_TRUE(Header(file, h, &thumb, &read));
    EXPECT_EQ(h.Version, c.expectedVersion);
    EXPECT_EQ(h.LayerCount, list.Count());
    EXPECT_TRUE(h.HasBackground);
    EXPECT_EQ(h.Width, c.sized ? 13 : 0);  // layer 0's size
    EXPECT_EQ(h.Height, c.sized ? 5 : 0);
    EXPECT_EQ(h.Description, c.sized ? "A description" : "");
    EXPECT_TRUE(read);
    EXPECT_EQ(thumb.Width(), 13);  // never larger than the canvas
    TBLLayerList back;
    EXPECT_TRUE(Load(file, back));
    EXPECT_EQ(back.Count(), list.Count());
  }
  // A canvas larger than the thumbnail size is fitted into it.
  TBLLayerList big;
  auto image = std::make_unique<TBLImageLayer>();
  ASSERT_TRUE(image->Bitmap().Allocate(600, 300, bl::bl24RGB, vcl::clRed, 255));
  big.Add(std::move(image));
  TBLLayerFileHeader h;
  TBLBitmap thumb;
  bool read = false;
  ASSERT_TRUE(Header(Save(big), h, &thumb, &read));
  EXPECT_TRUE(read);
  // 600 x 300 is scaled by 128/600, so the height becomes 300 * 128 / 600 = 64 and the proportions
  // are kept.
  EXPECT_EQ(thumb.Width(), 128);
  EXPECT_EQ(thumb.Height(), 64);
  // Without a thumbnail the bitmap stays as it was.
  TBLBitmap kept(3, 2, bl::bl24RGB, 0, 255);
  // The variable is still true from the header read above, so the check below proves that the call
  // itself sets it to false.
  ASSERT_TRUE(Header(Save(big, NoThumbnail()), h, &kept, &read));
  EXPECT_FALSE(read);
  EXPECT_FALSE(h.HasThumbnail);
  EXPECT_EQ(kept.Width(), 3);
}

// ---- Save options ----------------------------------------------------------------

TEST(LayerFile, SelectedOnlyKeepsTheSelectedLayers) {
  TBLLayerList list;
  for (int i = 0; i < 4; ++i) {
    auto image = std::make_unique<TBLImageLayer>();
    Fill(image->Bitmap(), 4, 4, bl::bl24RGB, false, static_cast<uint32_t>(i));
    image->SetName("L" + std::to_string(i));
    // Layers 1 and 3 are selected and layer 0 is not, so the file has two layers and no
    // background.
    image->SetSelected(i == 1 || i == 3);
    list.Add(std::move(image));
  }
  TBLLayerFileWriteOptions o = NoThumbnail();
  o.SelectedOnly = true;
  const Bytes file = Save(list, o);
  TBLLayerFileHeader h;
  ASSERT_TRUE(Header(file, h));
  EXPECT_EQ(h.LayerCount, 2);
  EXPECT_FALSE(h.HasBackground);
  // Without a background the file's layers go above the target's layer 0.
  TBLLayerList target;
  target.Add(std::make_unique<TBLImageLayer>());
  target.Items(0).SetName("base");
  target.Add(std::make_unique<TBLTextLayer>());
  // Loading without Append replaces the target's text layer but leaves its layer 0: one kept plus
  // two loaded makes three.
  ASSERT_TRUE(Load(file, target));
  ASSERT_EQ(target.Count(), 3);
  EXPECT_EQ(target.Items(0).Name(), "base");
  EXPECT_EQ(target.Items(1).Name(), "L1");
  EXPECT_EQ(target.Items(2).Name(), "L3");
  // With layer 0 selected too, it is the background again.
  list.Items(0).SetSelected(true);
  ASSERT_TRUE(Header(Save(list, o), h));
  EXPECT_EQ(h.LayerCount, 3);
  EXPECT_TRUE(h.HasBackground);
}

TEST(LayerFile, BackgroundWithoutPixelsKeepsTheTargetsPixels) {
  TBLLayerList list;
  auto base = std::make_unique<TBLImageLayer>();
  Fill(base->Bitmap(), 20, 10, bl::bl24RGB, false, 5);
  base->SetName("saved base");
  base->SetOpacity(0.5);
  list.Add(std::move(base));
  auto text = std::make_unique<TBLTextLayer>();
  text->SetText("over");
  list.Add(std::move(text));
  TBLLayerFileWriteOptions o = NoThumbnail();
  o.SkipBackgroundPixels = true;
  const Bytes without = Save(list, o);
  // The pixels left out are 20 x 10 x 3 = 600 bytes. Asking for a difference of more than 500
  // leaves some room for other differences between the two files.
  EXPECT_LT(without.size() + 500, Save(list, NoThumbnail()).size());

  // A target with a picture keeps it and takes the saved settings; its
  // layer object stays the same.
  TBLLayerList target;
  auto picture = std::make_unique<TBLImageLayer>();
  Fill(picture->Bitmap(), 30, 30, bl::bl8g, false, 9);
  const Bytes pixels = RawOf(picture->Bitmap());
  // The address is taken from the layer as it sits in the list, since the unique_ptr is empty
  // after the move. It is compared after the load to show that layer 0 was updated in place.
  TBLLayer* object = &target.Add(std::move(picture));
  // These two shapes must give way to the file's single text layer, which is why the count drops
  // from three to two.
  target.Add(std::make_unique<TBLShapeLayer>());
  target.Add(std::make_unique<TBLShapeLayer>());
  ASSERT_TRUE(Load(without, target));
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(&target.Items(0), object);
  EXPECT_EQ(RawOf(target.ImageLayer(0)->Bitmap()), pixels);
  EXPECT_EQ(target.Items(0).Name(), "saved base");
  EXPECT_EQ(target.Items(0).Opacity(), 0.5);
  // The width is that of the target's own 30 x 30 picture, not the 20 saved in the file.
  EXPECT_EQ(target.Items(0).Width(), 30);
  EXPECT_EQ(target.Items(1).Kind(), bllkText);

  // An empty target gets a white, transparent background of the saved size.
  TBLLayerList fresh;
  ASSERT_TRUE(Load(without, fresh));
  ASSERT_EQ(fresh.Count(), 2);
  TBLBitmap& b = fresh.ImageLayer(0)->Bitmap();
  ASSERT_EQ(b.Width(), 20);
  ASSERT_EQ(b.Height(), 10);
  EXPECT_EQ(b.GetPixels_bl24RGB(7, 3).r, 255);
  EXPECT_EQ(b.GetAlpha(7, 3), 0);

  // A background left out is made from its size alone: a size no canvas
  // may take is refused, not allocated.
  TBLLayerList huge;
  auto hugeBase = std::make_unique<TBLImageLayer>();
  Fill(hugeBase->Bitmap(), 2, 2, bl::bl24RGB, false, 5);
  // The layer's size is set apart from its 2 x 2 bitmap, so the file claims 20000 x 20000, or 400
  // million pixels, without the test having to allocate them.
  hugeBase->SetWidth(20000);
  hugeBase->SetHeight(20000);
  huge.Add(std::move(hugeBase));
  TBLLayerList none;
  none.Add(std::make_unique<TBLTextLayer>());
  // The refusal must also leave the caller's list alone: its one text layer is checked below.
  EXPECT_FALSE(Load(Save(huge, o), none));
  ASSERT_EQ(none.Count(), 1);
  EXPECT_EQ(none.Items(0).Kind(), bllkText);

  // Appended, a background without pixels has nothing to add.
  TBLLayerList more;
  more.Add(std::make_unique<TBLImageLayer>());
  // The file holds two layers, but only the text is added to the one already there, giving two.
  ASSERT_TRUE(Load(without, more, true));
  ASSERT_EQ(more.Count(), 2);
  EXPECT_EQ(more.Items(1).Kind(), bllkText);
}

TEST(LayerFile, AppendAddsAfterTheListsLayers) {
  TBLLayerList list;
  BuildEveryKind(list);
  const Bytes file = Save(list, NoThumbnail());
  TBLLayerList target;
  target.Add(std::make_unique<TBLImageLayer>());
  target.Add(std::make_unique<TBLTextLayer>());
  ASSERT_TRUE(Load(file, target, true));
  // This background was saved with its pixels, so when appended it counts as an ordinary layer: 2
  // + 16 = 18, with the file's layer 0 at index 2.
  ASSERT_EQ(target.Count(), 2 + list.Count());
  EXPECT_EQ(target.Items(1).Kind(), bllkText);
  EXPECT_EQ(target.Items(2).Name(), list.Items(0).Name());
  EXPECT_EQ(RawOf(target.ImageLayer(2)->Bitmap()), RawOf(list.ImageLayer(0)->Bitmap()));
}

// ---- Damaged files ---------------------------------------------------------------

TEST(LayerFile, TruncatedAndCorruptedFilesAreRefusedWithoutTouchingTheList) {
  TBLLayerList list;
  BuildEveryKind(list);
  for (int32_t compression : {-1, 6}) {
    // The thumbnail stays on here, so that cuts and changed bytes also fall inside it.
    TBLLayerFileWriteOptions o;
    o.Compression = compression;
    const Bytes file = Save(list, o);
    // Every cut, coarsely over the pixels and finely around the ends.
    for (size_t n = 0; n < file.size(); n += (n < 400 || n + 400 > file.size()) ? 1 : 97) {
      // The cut lengths run from 0 up to, but not including, the full size, so each of these files
      // lacks at least its last byte.
      Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
      TBLLayerList target;
      target.Add(std::make_unique<TBLTextLayer>());
      ASSERT_FALSE(Load(cut, target)) << n;
      ASSERT_EQ(target.Count(), 1);
      TBLLayerFileHeader h;
      // Below 40 bytes the header read must fail as well. For longer cuts its result is left
      // unchecked, because the header can be complete while the layers behind it are not.
      if (n < 40) {
        EXPECT_FALSE(Header(cut, h)) << n;
      }
    }
    // Changed bytes load or fail; they never crash or reach past the data.
    for (size_t n = 0; n < file.size(); n += (n < 600 ? 1 : 61)) {
      // The three values clear a byte, set its every bit, or set the top bit alone, which turns
      // counts and lengths into zero, huge or negative numbers depending on the byte hit.
      for (uint8_t v : {uint8_t{0}, uint8_t{0xFF}, uint8_t{0x80}}) {
        Bytes bad = file;
        bad[n] = v;
        TBLLayerList target;
        target.Add(std::make_unique<TBLTextLayer>());
        // Success is allowed, since the byte may already hold the value or belong to a pixel. A
        // failure, however, must leave the list as it was.
        if (!Load(bad, target)) {
          EXPECT_EQ(target.Count(), 1);
        }
      }
    }
  }
}

TEST(LayerFile, LiesInCountsAndValuesAreRefused) {
  TBLLayerList list;
  auto shape = std::make_unique<TBLShapeLayer>();
  list.Add(std::move(shape));
  const Bytes file = Save(list, NoThumbnail());
  // Header: magic 0, version 8, count 12, compression 16, flags 20,
  // width 24, height 28, description length 32; record length 36, kind 40.
  // Each is refused with its reason: a length past the data reads as a
  // file cut short, a value the format does not have as damage.
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
    bl::TBLFailureKind kind;
  };
  // Numbers are little-endian: {0, 0, 1, 0} is 65536 and {0x30, 0x75, 0, 0} is 30000. The record's
  // fields start at 41, after the four-byte length at 36 and the kind byte at 40; the shown width
  // and height lie 8 and 12 bytes further on, the blend mode 24.
  const Case cases[] = {
      {"magic", 0, {'X'}, bl::blfkNotThisFormat},
      {"version above the newest", 8, {0xFF, 0xFF, 0, 0}, bl::blfkNotSupported},
      {"negative count", 12, {0xFF, 0xFF, 0xFF, 0xFF}, bl::blfkDamaged},
      {"count beyond the data", 12, {0, 0, 1, 0}, bl::blfkCutShort},
      {"unknown compression", 16, {10, 0, 0, 0}, bl::blfkDamaged},
      {"unknown flag", 20, {8, 0, 0, 0}, bl::blfkDamaged},
      {"description longer than the file", 32, {0, 0, 1, 0}, bl::blfkCutShort},
      {"record longer than the file", 36, {0, 0, 1, 0}, bl::blfkCutShort},
      {"record too short", 36, {4, 0, 0, 0}, bl::blfkDamaged},
      {"unknown kind", 40, {9}, bl::blfkDamaged},
      {"unknown blend mode", 41 + 24, {200}, bl::blfkDamaged},
      // 30000 x 30000 pixels to draw from a record of a few bytes.
      {"shown far larger than it brings", 41 + 8, {0x30, 0x75, 0, 0, 0x30, 0x75, 0, 0}, bl::blfkTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that every file carries just one false value and the reason
    // can only come from that one.
    Bytes bad = file;
    // Overwrites in place without changing the file's length. The offset plus the number of bytes
    // must stay inside the file, since memcpy does not check it.
    std::memcpy(bad.data() + c.at, c.bytes.data(), c.bytes.size());
    TBLLayerList target;
    bl::TBLFailure why;
    EXPECT_FALSE(Load(bad, target, false, &why));
    EXPECT_TRUE(target.IsEmpty());
    EXPECT_EQ(why.Kind, c.kind) << bl::FailureText(why);
  }
  // A file cut inside its one record says where the record starts.
  {
    const Bytes cut(file.begin(), file.end() - 3);
    TBLLayerList target;
    bl::TBLFailure why;
    EXPECT_FALSE(Load(cut, target, false, &why));
    EXPECT_EQ(why.Kind, bl::blfkCutShort) << bl::FailureText(why);
    // The offset is that of the record's length field, right behind the 36-byte header, and not
    // the place where the data ends.
    EXPECT_EQ(why.Offset, 36);
  }
  // The unchanged file loads, which shows that the refusals above come from the changed bytes and
  // not from the file itself.
  TBLLayerList ok;
  EXPECT_TRUE(Load(file, ok));
}

TEST(LayerFile, ProbeRestoresThePosition) {
  TBLLayerList list;
  list.Add(std::make_unique<TBLTextLayer>());
  const Bytes file = Save(list);
  vcl::TMemoryStream s;
  // Three foreign bytes in front make the file start at position 3, so the probe and the load must
  // work from the stream's current position rather than from 0.
  s.WriteBuffer("abc", 3);
  s.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  s.SetPosition(3);
  EXPECT_TRUE(IsLayerFileStream(s));
  EXPECT_EQ(s.Position(), 3);
  s.SetPosition(0);
  EXPECT_FALSE(IsLayerFileStream(s));
  EXPECT_EQ(s.Position(), 0);
  // A load leaves the stream just after the file.
  s.Seek(0, vcl::soEnd);
  s.WriteBuffer("tail", 4);
  s.SetPosition(3);
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  TBLLayerList back;
  ASSERT_TRUE(LoadLayersFromStream(s, back, false, progress));
  // The four tail bytes stay unread, so a caller can store data of its own behind a layer file and
  // continue from here.
  EXPECT_EQ(s.Position(), 3 + static_cast<int64_t>(file.size()));
}

}  // namespace
