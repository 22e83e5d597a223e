// Collection operations of the container: moving, removing blank pages and
// duplicates, equality, cutting grids, transition frames, assignment and
// filling from folders.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/multi_bitmap.h"
#include "params/image_params.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/lists.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

// Rows hold blue, green, red in that byte order, so the loop writes B first; RGBAt reads the three
// bytes back in reverse to give red, green, blue.
std::unique_ptr<TBLBitmap> Solid(int32_t W, int32_t H, uint8_t R, uint8_t G, uint8_t B) {
  auto bmp = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(bmp->GetScanline(y));
    for (int32_t x = 0; x < W; ++x) row[x * 3] = B, row[x * 3 + 1] = G, row[x * 3 + 2] = R;
  }
  return bmp;
}

std::vector<int> RGBAt(TBLBitmap& B, int32_t x, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
  return {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]};
}

// Copies the image out of the container and works on that copy, so the conversion leaves the
// stored image alone. The conversion is needed because RGBAt steps three bytes per pixel, which
// would misread an 8-bit image.
std::vector<int> ImageRGB(TBLMultiBitmap& M, int32_t idx, int32_t x, int32_t y) {
  TBLBitmap b;
  M.CopyToBLBitmap(idx, b);
  if (b.PixelFormat() != bl24RGB) b.SetPixelFormat(bl24RGB);
  return RGBAt(b, x, y);
}

// Hands back the message so that a test can compare the exact wording. The fixed text at the end
// tells a call that raised nothing from one that raised another message; an exception not derived
// from vcl::Exception passes through and fails the test.
std::string ThrownText(const std::function<void()>& F) {
  try {
    F();
  } catch (const vcl::Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

// A white page with a dark block covering a fifth of it.
std::unique_ptr<TBLBitmap> TextPage() {
  // Two black rows of ten make 20 of 100 pixels dark, or 0.2, four times the 0.05 that the blank
  // page test passes as its limit.
  auto p = Solid(10, 10, 255, 255, 255);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 10; ++x) {
      auto* row = static_cast<uint8_t*>(p->GetScanline(y));
      row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = 0;
    }
  return p;
}

// Every test runs with the library's start-up done (settings, registry).
class MultiBitmapOps : public ::testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
};

// Images 1, 2 and 3 pixels wide stand in for names, so the list of widths shows the order. A
// target past the end, as in 0 to 99, means the last place and gives 2, 3, 1. A source outside
// 0..2 or a negative target leaves the order alone without raising.
TEST_F(MultiBitmapOps, MoveImageTable) {
  struct Case {
    int32_t from, to;
    std::vector<int32_t> order;  // widths after the move
  } cases[] = {{0, 99, {2, 3, 1}}, {2, 0, {3, 1, 2}}, {0, 1, {2, 1, 3}}, {1, 1, {1, 2, 3}},
               {-1, 0, {1, 2, 3}}, {3, 0, {1, 2, 3}}, {0, -1, {1, 2, 3}}};
  for (const Case& c : cases) {
    TBLMultiBitmap m(false);
    // The temporary bitmap dies at the end of this statement, so the container must have taken its
    // pixels by then.
    for (int w = 1; w <= 3; ++w) m.AppendImage(Solid(w, 1, 0, 0, 0).get());
    m.MoveImage(c.from, c.to);
    std::vector<int32_t> got;
    for (int32_t i = 0; i < m.Count(); ++i) got.push_back(m.ImageWidth(i));
    EXPECT_EQ(got, c.order) << c.from << "->" << c.to;
  }
  TBLMultiBitmap m(false);
  m.AppendImage();
  // Unlike MoveImage, swapping with an index outside the set raises: with one image, index 1 does
  // not exist.
  EXPECT_THROW(m.SwapImages(0, 1), vcl::Exception);
}

// The pages are blank, text, blank. Without complete the removal stops at the first page that is
// not blank, so one page goes from the end where it started; with complete the blank page behind
// the text goes too, leaving one. The set is symmetric, so both directions give the same counts.
TEST_F(MultiBitmapOps, BlankPagesGoFromTheEndsOrEverywhere) {
  struct Case {
    bool complete, leftToRight;
    int32_t removed;
    int32_t left;
  } cases[] = {{false, true, 1, 2}, {true, true, 2, 1}, {false, false, 1, 2}, {true, false, 2, 1}};
  for (const Case& c : cases) {
    TBLMultiBitmap m(false);
    m.AppendImage(Solid(10, 10, 255, 255, 255).get());
    m.AppendImage(TextPage().get());
    m.AppendImage(Solid(10, 10, 255, 255, 255).get());
    EXPECT_EQ(m.RemoveBlankPages(0.05, c.complete, c.leftToRight), c.removed);
    EXPECT_EQ(m.Count(), c.left);
  }
  // A page that could not be looked at is kept.
  TBLMultiBitmap m(false);
  // The record has a file name but no pixels, and the file cannot be opened. Even with the
  // generous limit of 0.5 it must not count as blank, or pages would be lost when their file is
  // out of reach.
  m.AppendImage();
  m.SetImageFilename(0, "/nonexistent/x.tif::0");
  EXPECT_EQ(m.RemoveBlankPages(0.5, true, true), 0);
  EXPECT_EQ(m.Count(), 1);
}

// Images 2 and 4 repeat image 0 and go, while the first copy stays. Records 3 and 5 have no
// pixels, so nothing shows them to be equal, and they must survive.
TEST_F(MultiBitmapOps, OnlyDuplicatesAreRemovedNeverImagesWithoutPixels) {
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(3, 3, 1, 1, 1).get());
  m.AppendImage(Solid(3, 3, 2, 2, 2).get());
  m.AppendImage(Solid(3, 3, 1, 1, 1).get());
  m.AppendImage();
  m.SetImageFilename(3, "/nonexistent/a.tif::1");
  m.AppendImage(Solid(3, 3, 1, 1, 1).get());
  m.AppendImage();
  m.SetImageFilename(5, "/nonexistent/b.tif::1");
  EXPECT_EQ(m.RemoveDuplicates(), 2);
  ASSERT_EQ(m.Count(), 4);
  // The remaining records are the old 0, 1, 3 and 5, so the two without pixels now sit at 2 and 3.
  // ImageFilename gives the name without the "::1" that was set with it.
  EXPECT_EQ(m.ImageFilename(2), "/nonexistent/a.tif");
  EXPECT_EQ(m.ImageFilename(3), "/nonexistent/b.tif");
  EXPECT_EQ(ImageRGB(m, 1, 0, 0), (std::vector<int>{2, 2, 2}));
}

TEST_F(MultiBitmapOps, EqualsComparesCountSizesAndPixels) {
  TBLMultiBitmap a(false), b(false);
  for (auto* m : {&a, &b}) {
    m->AppendImage(Solid(3, 3, 1, 1, 1).get());
    m->AppendImage(Solid(4, 2, 5, 5, 5).get());
  }
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_TRUE(a.Equals(&a));
  // One channel differs by a single step, 5 against 6, with count and sizes unchanged, so the
  // pixels alone decide the result.
  b.SetImage(1, Solid(4, 2, 5, 5, 6).get());
  EXPECT_FALSE(a.Equals(&b));
  // Now the counts differ, 2 against 1, while the image both still share is the same.
  b.DeleteImage(1);
  EXPECT_FALSE(a.Equals(&b));
}

TEST_F(MultiBitmapOps, GridsSplitIntoFullCellsFilledBeyondTheEdge) {
  // Cells needed are rounded up in both directions: 100 by 50 in cells of 40 gives 3 columns and 2
  // rows, so 6. A maximum of 4 cuts that to 4, and a maximum of 0 sets no limit.
  auto grid = Solid(100, 50, 200, 200, 200);
  struct Case {
    int32_t cw, ch, max, added;
  } cases[] = {{40, 40, 0, 6}, {40, 40, 4, 4}, {50, 50, 0, 2}, {0, 40, 0, 0}, {40, -1, 0, 0}};
  // A cell size of 0 or less adds nothing; a split that looped on it would
  // be stopped by ctest's timeout.
  for (const Case& c : cases) {
    TBLMultiBitmap m(false);
    EXPECT_EQ(m.AppendSplit(grid.get(), c.cw, c.ch, c.max), c.added) << c.cw << "x" << c.ch;
    EXPECT_EQ(m.Count(), c.added);
    for (int32_t i = 0; i < m.Count(); ++i) {
      EXPECT_EQ(m.ImageWidth(i), c.cw);
      EXPECT_EQ(m.ImageHeight(i), c.ch);
    }
  }
  TBLMultiBitmap m(false);
  // Cells are added row by row, so column 2 of row 1 is image 1 * 3 + 2 = 5. Its pixel 19, 9 is
  // the last grid pixel at 99, 49; one step right lies outside and is black.
  m.AppendSplit(grid.get(), 40, 40, 0);
  // Cell 2 of row 1 covers x 80..119, y 40..79: only 20 x 10 of it is grid.
  EXPECT_EQ(ImageRGB(m, 5, 19, 9), (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(ImageRGB(m, 5, 20, 9), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(ImageRGB(m, 5, 39, 39), (std::vector<int>{0, 0, 0}));
}

// Between two images, three frames stand at 25, 50 and 75 percent: black to white gives 64, 128,
// 191. Before the first image the blank end is itself shown, at 0, 33 and 67 percent, so white to
// black gives 255, 170, 85. After the last image the frames run at 33, 67 and 100 percent and
// finish on the background.
TEST_F(MultiBitmapOps, CrossFadeFramesComeAtTheirPercentages) {
  struct Case {
    int32_t idx;
    TColor background;  // the blank end beyond either end of the set
    std::vector<int> grey;
  } cases[] = {{1, 0x000000, {64, 128, 191}}, {0, 0xFFFFFF, {255, 170, 85}}, {2, 0x000000, {170, 85, 0}}};
  for (const Case& c : cases) {
    TBLMultiBitmap m(false);
    m.AppendImage(Solid(8, 4, 0, 0, 0).get());
    m.AppendImage(Solid(8, 4, 255, 255, 255).get());
    m.InsertTransitionFrames(c.idx, 3, blttCrossDissolve, -1, -1, c.background, rfNone);
    ASSERT_EQ(m.Count(), 5) << c.idx;
    // The new frames start at the index passed in. Colours are grey, so the red channel is enough,
    // and a difference of 1 allows for rounding.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(ImageRGB(m, c.idx + k, 4, 2)[0], c.grey[k], 1) << c.idx << " frame " << k;
  }
  TBLMultiBitmap m(false);
  // With one image, index 1 would still be valid as the place after the last, so 2 is the first
  // index that is too high.
  m.AppendImage(Solid(8, 4, 0, 0, 0).get());
  EXPECT_EQ(ThrownText([&] { m.InsertTransitionFrames(2, 3, blttCrossDissolve, -1, -1, 0, rfNone); }),
            "Index out of bounds (2)");
  EXPECT_EQ(ThrownText([&] { m.InsertTransitionFrames(-1, 3, blttCrossDissolve, -1, -1, 0, rfNone); }),
            "Index out of bounds (-1)");
  // Pan and zoom takes its views from the image before the index, and nothing stands before index
  // 0.
  EXPECT_EQ(ThrownText([&] { m.InsertTransitionFrames(0, 3, blttPanZoom, -1, -1, 0, rfNone); }),
            "Invalid index for blttPanZoom");
  // Zero frames is a valid request that changes nothing.
  m.InsertTransitionFrames(0, 0, blttCrossDissolve, -1, -1, 0, rfNone);
  EXPECT_EQ(m.Count(), 1);
}

TEST_F(MultiBitmapOps, PanZoomMovesFromTheStartViewToTheEndView) {
  auto halves = Solid(20, 20, 255, 0, 0);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 10; x < 20; ++x) {
      auto* row = static_cast<uint8_t*>(halves->GetScanline(y));
      // Blue is byte 0, so this turns columns 10 to 19 blue and leaves the left half red.
      row[x * 3] = 255, row[x * 3 + 1] = 0, row[x * 3 + 2] = 0;
    }
  TBLMultiBitmap m(false);
  m.AppendImage(halves.get());
  // The frames go in at 1 and view image 0. Both views are 10 wide and 20 high, so pixel 5, 10
  // lies well inside one colour in the first and last frame.
  m.InsertTransitionFrames(1, 3, blttPanZoom, TRect{0, 0, 10, 20}, TRect{10, 0, 20, 20}, true, 10, 20, false, 0,
                           rfNone);
  ASSERT_EQ(m.Count(), 4);
  EXPECT_EQ(ImageRGB(m, 1, 5, 10), (std::vector<int>{255, 0, 0}));  // 0 %: left half
  EXPECT_EQ(ImageRGB(m, 3, 5, 10), (std::vector<int>{0, 0, 255}));  // 100 %: right half
  // One frame: the start view.
  m.InsertTransitionFrames(1, 1, blttPanZoom, TRect{0, 0, 10, 20}, TRect{10, 0, 20, 20}, true, 10, 20, false, 0,
                           rfNone);
  EXPECT_EQ(m.Count(), 5);
}

TEST_F(MultiBitmapOps, AssignTakesImagesAndContainersAndRefusesOtherSources) {
  TBLMultiBitmap src(false);
  src.AppendImage(Solid(3, 2, 1, 2, 3).get());
  src.AppendImage(Solid(4, 2, 1, 2, 3).get());
  src.Params(1)->SetFileType(2);
  src.Params(1)->SetImageDelayTime(30);

  TBLMultiBitmap m(false);
  // Copying a container brings its images along with their parameters, shown by the delay of 30.
  m.Assign(&src, true);
  EXPECT_TRUE(m.Equals(&src));
  EXPECT_EQ(m.Params(1)->ImageDelayTime(), 30);
  EXPECT_TRUE(m.ParamsEnabled());

  // Assigning a single bitmap replaces the two images instead of adding a third, and passing false
  // does not switch the container's parameters off.
  m.Assign(Solid(5, 5, 0, 0, 0).get(), false);
  EXPECT_EQ(m.Count(), 1);
  EXPECT_TRUE(m.ParamsEnabled());

  TIOParams notAnImage;
  // A parameter object is no image source; the refusal must also leave the parameters switched on.
  EXPECT_EQ(ThrownText([&] { m.Assign(&notAnImage, true); }), "Invalid Source");
  EXPECT_TRUE(m.ParamsEnabled());

  TBLMultiBitmap one(false);
  // Copies just the image at index 1, the one 4 pixels wide.
  src.AssignTo(1, &one);
  EXPECT_EQ(one.Count(), 1);
  EXPECT_EQ(one.ImageWidth(0), 4);

  TBLMultiBitmap copy(&src);
  EXPECT_TRUE(copy.Equals(&src));
  // A freshly built copy starts out unmodified, although filling it added images.
  EXPECT_FALSE(copy.Modified());
  TBLMultiBitmap pages(6, 4, bl8g, 3);
  EXPECT_EQ(pages.Count(), 3);
  EXPECT_EQ(pages.ImagePixelFormat(2), bl8g);
}

class MultiBitmapFill : public MultiBitmapOps {
protected:
  void SetUp() override {
    // The library must be started first. If a command in the chain fails, the fatal assertion
    // keeps the test body from running on a half-filled folder.
    MultiBitmapOps::SetUp();
    ASSERT_TRUE(dir.Run("convert -size 4x4 xc:red a.png && convert -size 5x5 xc:blue b.jpg && "
                        "convert -size 6x6 xc:lime c.bmp && convert -size 7x7 xc:red png:noext && "
                        "echo hello > note.txt && echo broken > bad.png"));
  }
  // Created with the fixture and destroyed after TearDown, so the folder is there for the whole
  // test.
  testsupport::ScratchFolder dir;
};

// Of the six files, a.png, b.jpg and c.bmp load by extension; bad.png has the right extension but
// no image in it. A limit of -1 means none, while 0 means no files. The exclude list ignores case
// and blanks. Looking at the content, or allowing unknown extensions, also brings in noext, a PNG
// without an extension.
TEST_F(MultiBitmapFill, DirectoryFilterTable) {
  struct Case {
    const char* what;
    int32_t limit;
    bool unknown, detect;
    const char* exclude;
    const char* mask;
    int32_t count;
  } cases[] = {
      {"all readable", -1, false, false, "", "", 3},
      {"limit 0", 0, false, false, "", "", 0},
      {"limit 2", 2, false, false, "", "", 2},
      {"mask", -1, false, false, "", "jpg,png", 2},
      {"exclude", -1, false, false, "BMP, jpg", "", 1},
      {"by content", -1, false, true, "", "", 4},
      {"unknown allowed", -1, true, false, "", "", 4},
  };
  for (const Case& c : cases) {
    TBLMultiBitmap m(false);
    m.FillFromDirectory(dir.path, c.limit, c.unknown, c.exclude, c.detect, c.mask, false);
    EXPECT_EQ(m.Count(), c.count) << c.what;
    for (int32_t i = 0; i < m.Count(); ++i) {
      EXPECT_GT(m.ImageInfo(i)->FileSize, 0) << c.what;
      // The smallest picture made in SetUp is 4 pixels wide, so each entry must have its real
      // size.
      EXPECT_GT(m.ImageWidth(i), 3) << c.what;
    }
  }
}

TEST_F(MultiBitmapFill, ListSkipsWhatDoesNotLoad) {
  TBLMultiBitmap m(false);
  std::vector<int32_t> progress;
  m.SetOnProgress([&](vcl::TObject*, int32_t p) { progress.push_back(p); });
  // Progress counts names, not loaded images: four names give 0, 25, 50, 75, with the missing and
  // the broken file included. Image 1 is therefore c.bmp, 6 pixels wide.
  m.FillFromList({"a.png", "missing.png", "bad.png", "c.bmp"}, dir.path);
  ASSERT_EQ(m.Count(), 2);
  EXPECT_EQ(m.ImageWidth(1), 6);
  EXPECT_EQ(m.ImageFilename(0), dir / "a.png");
  EXPECT_EQ(progress, (std::vector<int32_t>{0, 25, 50, 75}));

  vcl::TStringList names;
  names.Add("b.jpg");
  names.Add("note.txt");
  // The string list form adds to what is there: 2 images plus b.jpg make 3, and the text file is
  // skipped.
  m.FillFromList(names, dir.path);
  EXPECT_EQ(m.Count(), 3);
}

}  // namespace
