// The multi-image container: records and their parameters kept in step,
// the ways to add images, checkout and release (also across a delete),
// frames loaded on demand, virtual mode, hashes and the error texts.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

// A bl24RGB picture of one colour with a pattern on row 0, so that images
// of one colour but another seed differ.
std::unique_ptr<TBLBitmap> Solid(int32_t W, int32_t H, uint8_t R, uint8_t G, uint8_t B, uint8_t Seed = 0) {
  auto bmp = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(bmp->GetScanline(y));
    for (int32_t x = 0; x < W; ++x) {
      // Each pixel is three bytes in the order blue, green, red, so pixel (1, 0) starts at byte 3
      // and its red is byte 5.
      row[x * 3] = B;
      row[x * 3 + 1] = G;
      row[x * 3 + 2] = R;
    }
  }
  // The seed replaces the blue byte of pixel (0, 0) even when it is left at 0, so Solid(2, 2, 9,
  // 9, 9) has blue 0 there. Tests that compare the full colour of such a picture must look at
  // another pixel.
  static_cast<uint8_t*>(bmp->GetScanline(0))[0] = Seed;
  return bmp;
}

// Red, green and blue of pixel (x, y) of a bl24RGB bitmap.
std::vector<int> RGBAt(TBLBitmap& B, int32_t x, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
  return {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]};
}

// ASSERT_FALSE returns from this helper only. A failed save is recorded as a fatal failure, but
// the calling test carries on.
void SaveFile(TBLBitmap& B, const std::string& Path) {
  auto io = TPelmoraIO::CreateFromBitmap(&B);
  io->SaveToFile(Path, 0);
  ASSERT_FALSE(io->Aborting()) << Path;
}

// Gives the message of a vcl::Exception thrown by F. Another exception type passes through and
// fails the test, and a call that throws nothing yields a text that matches no expected message.
std::string ThrownText(const std::function<void()>& F) {
  try {
    F();
  } catch (const vcl::Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

// A view that records what the container tells it.
class FakeView : public TBLMultiViewLink {
public:
  // The container is borrowed, not owned. A test attaches the view with SetOwnerView and must
  // detach it again before the view goes out of scope.
  explicit FakeView(TBLCustomMultiBitmap* M) : fM(M) {}
  // The request is only noted and nothing is loaded, so the image asked for stays absent from the
  // container.
  void ObtainImageNow(int32_t idx) override { obtained.push_back(idx); }
  void Update() override { ++updates; }
  bool Destroying() const override { return false; }
  void ChangedEx(TBLUpdateParamsOp Op, int32_t Idx, int32_t ParamEx) override {
    changes.push_back({Op, Idx, ParamEx});
  }
  TBLCustomMultiBitmap* MultiBitmap() override { return fM; }

  struct Change {
    TBLUpdateParamsOp op;
    int32_t idx, extra;
  };
  std::vector<int32_t> obtained;
  std::vector<Change> changes;
  int updates = 0;

private:
  TBLCustomMultiBitmap* fM;
};

// ---- Adding images ------------------------------------------------------------

// Every test runs with the library's start-up done (settings, registry).
class MultiBitmap : public ::testing::Test {
protected:
  // A derived fixture that overrides SetUp has to call this one first, before it touches the
  // library.
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
};

TEST_F(MultiBitmap, EveryWayOfAddingGivesTheImageAndItsParameters) {
  testsupport::ScratchFolder dir;
  auto green = Solid(7, 5, 0, 255, 0);
  SaveFile(*green, dir / "green.bmp");
  std::vector<uint8_t> fileBytes = dir.Read("green.bmp");

  struct Case {
    const char* what;
    std::function<int32_t(TBLMultiBitmap&)> add;
    int32_t w, h;
  };
  // The lambdas in the table hold green, other, vclBitmap and fileBytes by reference, so these
  // must stay alive until the loop over the cases is done.
  auto other = std::make_unique<TBLMultiBitmap>(false);
  other->AppendImage(Solid(3, 2, 1, 2, 3).get());
  vcl::TBitmap vclBitmap;
  vclBitmap.SetPixelFormat(vcl::pf24bit);
  vclBitmap.SetSize(4, 6);
  // The last two numbers are the width and height expected at index 1. The blank case expects 0 x
  // 0, since AppendImage() without arguments makes a record that has no image.
  const std::vector<Case> cases = {
      {"blank", [](TBLMultiBitmap& M) { return M.AppendImage(); }, 0, 0},
      {"bitmap", [&](TBLMultiBitmap& M) { return M.AppendImage(green.get()); }, 7, 5},
      {"bitmap rect", [&](TBLMultiBitmap& M) { return M.AppendImage(green.get(), TRect{1, 1, 3, 2}); }, 3, 2},
      {"container", [&](TBLMultiBitmap& M) { return M.AppendImage(other.get()); }, 3, 2},
      {"run-time bitmap", [&](TBLMultiBitmap& M) { return M.AppendImage(&vclBitmap); }, 4, 6},
      {"size", [](TBLMultiBitmap& M) { return M.AppendImage(9, 8, bl8g); }, 9, 8},
      {"file", [&](TBLMultiBitmap& M) { return M.AppendImage(dir / "green.bmp"); }, 7, 5},
      {"stream", [&](TBLMultiBitmap& M) {
         vcl::TMemoryStream s;
         s.WriteBuffer(fileBytes.data(), static_cast<int64_t>(fileBytes.size()));
         // Writing leaves the position at the end of the stream, and loading starts at the current
         // position, so without this the load would find no bytes.
         s.SetPosition(0);
         return M.AppendImage(s, 0);
       }, 7, 5},
      {"buffer", [&](TBLMultiBitmap& M) {
         return M.AppendImage(fileBytes.data(), static_cast<int32_t>(fileBytes.size()), false, 0);
       }, 7, 5},
  };
  for (const Case& c : cases) {
    TBLMultiBitmap m(false);
    // With one image already present, a correct append must return 1. An index of 0 would show
    // that the image went to the front.
    m.AppendImage(Solid(2, 2, 9, 9, 9).get());
    const int32_t idx = c.add(m);
    EXPECT_EQ(idx, 1) << c.what;
    ASSERT_EQ(m.Count(), 2) << c.what;
    EXPECT_EQ(m.ParamsList().Count(), 2) << c.what;
    EXPECT_EQ(m.ImageWidth(1), c.w) << c.what;
    EXPECT_EQ(m.ImageHeight(1), c.h) << c.what;
    EXPECT_TRUE(m.Modified()) << c.what;
  }

  // Inserting puts the image before the one at the index.
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(2, 2, 0, 0, 0).get());
  m.InsertImage(0, Solid(5, 5, 0, 0, 0).get());
  // Index 99 lies past the two images present and the image goes to the end, so the widths read 5,
  // 2, 6.
  m.InsertImage(99, Solid(6, 6, 0, 0, 0).get());
  EXPECT_EQ(m.ImageWidth(0), 5);
  EXPECT_EQ(m.ImageWidth(1), 2);
  EXPECT_EQ(m.ImageWidth(2), 6);
}

TEST_F(MultiBitmap, FailedLoadsLeaveNoRecordWhenAppendedAndTheBlankOneWhenInserted) {
  testsupport::ScratchFolder dir;
  // The file has the BM signature of a BMP but stops after five bytes, so it looks like an image
  // and still cannot be loaded.
  dir.Write("junk.bmp", {'B', 'M', 1, 2, 3});
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(2, 2, 0, 0, 0).get());

  EXPECT_EQ(m.AppendImage(dir / "junk.bmp"), -1);
  EXPECT_EQ(m.AppendImage(dir / "missing.png"), -1);
  vcl::TMemoryStream junk;
  junk.WriteBuffer("nothing", 7);
  junk.SetPosition(0);
  EXPECT_EQ(m.AppendImage(junk, 0), -1);
  EXPECT_EQ(m.AppendImage("nothing", 7, false, 0), -1);
  // Four failed appends leave both lists at the single entry they had. A record made for a failed
  // load must be taken out of the parameter list too, or the two would drift apart.
  EXPECT_EQ(m.Count(), 1);
  EXPECT_EQ(m.ParamsList().Count(), 1);

  // A failed insert reports false but keeps the record it made, so the count grows to 2 and index
  // 0 has width 0. A caller that wants no gap has to delete that record.
  EXPECT_FALSE(m.InsertImage(0, dir / "junk.bmp"));
  EXPECT_EQ(m.Count(), 2);
  EXPECT_EQ(m.ImageWidth(0), 0);
}

TEST_F(MultiBitmap, StructuralChangesReachTheParameterListAndTheView) {
  TBLMultiBitmap m(false);
  FakeView view(&m);
  m.SetOwnerView(&view);
  m.AppendImage(Solid(2, 2, 0, 0, 0).get());
  m.AppendImage(Solid(3, 3, 0, 0, 0).get());
  m.Params(1)->SetImageDelayTime(77);

  struct Step {
    const char* what;
    std::function<void()> run;
    TBLUpdateParamsOp op;
    int32_t idx, extra;
  };
  // The steps share one container and build on each other, so their order matters: the count goes
  // from 2 to 3 with the insert, stays 3 for the move and the swap, drops to 2 with the delete and
  // ends at 0. For move and swap the last number is the second index.
  const std::vector<Step> steps = {
      {"insert", [&] { m.InsertImage(1); }, blpuInsert, 1, 0},
      {"move", [&] { m.MoveImage(0, 2); }, blpuMove, 0, 2},
      {"swap", [&] { m.SwapImages(0, 1); }, blpuSwap, 0, 1},
      {"delete", [&] { m.DeleteImage(1); }, blpuDelete, 1, 0},
      {"clear", [&] { m.Clear(); }, blpuClear, 0, 0},
  };
  for (const Step& s : steps) {
    // Emptying the log first means that the single change checked below belongs to this step
    // alone.
    view.changes.clear();
    s.run();
    // This has to be an ASSERT, because the lines below read element 0.
    ASSERT_EQ(view.changes.size(), 1u) << s.what;
    EXPECT_EQ(view.changes[0].op, s.op) << s.what;
    EXPECT_EQ(view.changes[0].idx, s.idx) << s.what;
    EXPECT_EQ(view.changes[0].extra, s.extra) << s.what;
    EXPECT_EQ(m.ParamsList().Count(), m.Count()) << s.what;
  }
  // Locals are destroyed in reverse order, so the view goes before the container. Detaching it
  // keeps the container from holding a pointer to a dead view.
  m.SetOwnerView(nullptr);
}

TEST_F(MultiBitmap, ParametersFollowTheirImageThroughMovesAndDeletes) {
  TBLMultiBitmap m(false);
  for (int i = 0; i < 4; ++i) {
    // Image i gets width i + 1 and a delay of ten times that width, so any later mix-up of image
    // and parameters shows as a wrong ratio.
    m.AppendImage(Solid(i + 1, 1, 0, 0, 0).get());
    m.Params(i)->SetFileType(2);  // a GIF frame, which has a delay
    m.Params(i)->SetImageDelayTime(10 * (i + 1));
  }
  m.MoveImage(0, 99);  // to the end
  m.DeleteImage(0);    // the image of width 2
  // The widths start as 1 2 3 4, become 2 3 4 1 after the move, 3 4 1 after the delete and 1 4 3
  // after this swap.
  m.SwapImages(0, 2);
  for (int32_t i = 0; i < m.Count(); ++i)
    EXPECT_EQ(m.Params(i)->ImageDelayTime(), 10 * m.ImageWidth(i)) << i;
}

// ---- Pixels -----------------------------------------------------------------

TEST_F(MultiBitmap, ReleasedChangesAreStoredOnlyWhenAskedAndClearTheHash) {
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(4, 4, 10, 20, 30).get());
  const std::string before = m.ImageHash(0);
  ASSERT_EQ(before.size(), 32u);

  TBLBitmap* b = m.GetTBLBitmap(0);
  ASSERT_NE(b, nullptr);
  // Byte 0 of row 1 is the blue of pixel (0, 1), which held 30 before.
  static_cast<uint8_t*>(b->GetScanline(1))[0] = 99;
  // False drops the edit, so the stored image and its hash stay as they were.
  m.ReleaseBitmap(0, false);
  EXPECT_EQ(m.ImageHash(0), before);

  b = m.GetTBLBitmap(0);
  // The edit has to be made again, because the first release did not store it.
  static_cast<uint8_t*>(b->GetScanline(1))[0] = 99;
  m.ReleaseBitmap(0, true);
  EXPECT_NE(m.ImageHash(0), before);
  TBLBitmap copy;
  // Reading the pixel back from a copy proves that the edit itself was stored, which a changed
  // hash alone would not show.
  m.CopyToBLBitmap(0, copy);
  EXPECT_EQ(static_cast<uint8_t*>(copy.GetScanline(1))[0], 99);

  // The run-time form of the same checkout.
  vcl::TBitmap* v = m.GetBitmap(0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Width(), 4);
  // Nothing was edited this time, so storing the run-time bitmap tests the conversion there and
  // back: the 99 must survive it.
  m.ReleaseBitmap(0, true);
  m.CopyToBLBitmap(0, copy);
  EXPECT_EQ(static_cast<uint8_t*>(copy.GetScanline(1))[0], 99);
}

TEST_F(MultiBitmap, ABitmapCheckedOutLivesThroughDeleteAndClearUntilReleased) {
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(4, 3, 1, 2, 3).get());
  m.AppendImage(Solid(5, 3, 4, 5, 6).get());

  TBLBitmap* kept = m.GetTBLBitmap(0);
  ASSERT_NE(kept, nullptr);
  // The record goes while its bitmap is still checked out. The container has to keep that bitmap
  // alive until the caller hands it back.
  m.DeleteImage(0);
  // Still the caller's picture (a sanitizer build sees any use after free).
  EXPECT_EQ(kept->Width(), 4);
  EXPECT_EQ(RGBAt(*kept, 1, 1), (std::vector<int>{1, 2, 3}));
  // The release goes by pointer, since index 0 now means the other image, the one of width 5.
  m.ReleaseBitmap(kept, false);
  EXPECT_EQ(m.Count(), 1);
  EXPECT_EQ(m.ImageWidth(0), 5);

  TBLBitmap* other = m.GetTBLBitmap(0);
  m.Clear();
  EXPECT_EQ(other->Width(), 5);
  EXPECT_EQ(RGBAt(*other, 2, 2), (std::vector<int>{4, 5, 6}));
  // True asks for the changes to be stored, but Clear has removed the record. The bitmap is taken
  // back and no image reappears.
  m.ReleaseBitmap(other, true);
  EXPECT_EQ(m.Count(), 0);
}

TEST_F(MultiBitmap, ErrorTextsAndNeutralValuesOutOfRange) {
  TBLMultiBitmap m(false);
  // This makes a record without an image. Index 0 is therefore valid but has nothing to work on,
  // while index 7 fails the range check, and the two cases give different messages.
  m.AppendImage();
  TBLBitmap b;
  EXPECT_EQ(ThrownText([&] { m.CopyToBLBitmap(7, b); }), "Index out of bounds (7)");
  EXPECT_EQ(ThrownText([&] { m.CopyToBLBitmap(0, b); }), "Bitmap is unavailable");
  EXPECT_EQ(ThrownText([&] { m.Flip(0, fdHorizontal); }), "Bitmap is unavailable");
  EXPECT_EQ(ThrownText([&] { m.Resample(0, 2.0, rfNone); }), "Bitmap is unavailable");
  testsupport::ScratchFolder dir;
  EXPECT_EQ(ThrownText([&] { m.GetImageToFile(0, dir / "x.bmp", nullptr); }), "Bitmap is unavailable");

  // Unlike the operations above, the simple getters do not throw for a bad index. They answer -1
  // for the tag, 0 for sizes and colours, and an empty text or a null pointer for the rest.
  EXPECT_EQ(m.ImageTag(-1), -1);
  EXPECT_EQ(m.ImageWidth(5), 0);
  EXPECT_EQ(m.ImageBackground(5), 0);
  EXPECT_EQ(m.ImageFilename(5), "");
  EXPECT_EQ(m.ImageDictionary(5), nullptr);
  EXPECT_EQ(m.Params(5), nullptr);
  EXPECT_EQ(m.GetTBLBitmap(5), nullptr);
  m.SetImageTag(5, 3);  // nothing happens
  EXPECT_EQ(m.ImageHash(0), "");
}

TEST_F(MultiBitmap, TransformsChangeTheStoredImage) {
  TBLMultiBitmap m(false);
  auto src = Solid(4, 2, 0, 0, 0);
  static_cast<uint8_t*>(src->GetScanline(0))[2] = 200;  // red of pixel (0, 0)
  m.AppendImage(src.get());
  m.AppendImage(Solid(6, 4, 0, 0, 0).get());
  m.Flip(0, fdHorizontal);
  TBLBitmap out;
  m.CopyToBLBitmap(0, out);
  // In a row of four pixels the flip takes x = 0 to x = 3, so the one red pixel is now the last of
  // row 0.
  EXPECT_EQ(RGBAt(out, 3, 0)[0], 200);
  // A factor of 0.5 takes the widths 4 and 6 to 2 and 3.
  m.ResampleAll(0.5, rfNone);
  EXPECT_EQ(m.ImageWidth(0), 2);
  EXPECT_EQ(m.ImageWidth(1), 3);
  // An update lock taken during the batch must be given back, or the container would stay locked
  // after the call.
  EXPECT_EQ(m.LockUpdateCount(), 0);
}

TEST_F(MultiBitmap, OneImageSavesToAFileAndAStreamThatReadBackTheSame) {
  testsupport::ScratchFolder dir;
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(9, 7, 10, 20, 30, 40).get());
  ASSERT_TRUE(m.GetImageToFile(0, dir / "one.bmp", nullptr));
  EXPECT_EQ(m.AppendImage(dir / "one.bmp"), 1);
  vcl::TMemoryStream s;
  ASSERT_TRUE(m.GetImageToStream(0, s, 5, nullptr));  // BMP
  s.SetPosition(0);
  EXPECT_EQ(m.AppendImage(s, 0), 2);
  // BMP keeps bl24RGB pixels without loss, so equal hashes show that both the file and the stream
  // brought back the same picture.
  EXPECT_EQ(m.ImageHash(1), m.ImageHash(0));
  EXPECT_EQ(m.ImageHash(2), m.ImageHash(0));
  // A folder that does not exist is a failed save (the file stream's
  // error), and the image is handed back all the same.
  EXPECT_THROW(m.GetImageToFile(0, dir / "no/such/one.bmp", nullptr), vcl::Exception);
  // The failed save had checked the image out. A count above 0 here would mean that the error path
  // skipped the release.
  EXPECT_EQ(m.ImageList().CheckoutCount(), 0);
}

// ---- Records --------------------------------------------------------------------

TEST_F(MultiBitmap, DelayTimeReadsTheParametersWhenSetAndWritesBoth) {
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(2, 2, 0, 0, 0).get());
  // No delay has been set yet, and the record answers with its default of 100.
  EXPECT_EQ(m.ImageDelayTime(0), 100.0);
  m.Params(0)->SetFileType(2);  // a GIF frame, which has a delay
  // The record keeps 250.4 while the parameters hold whole numbers and get 250. The getter prefers
  // the parameters, so it returns 250.0.
  m.SetImageDelayTime(0, 250.4);
  EXPECT_EQ(m.Params(0)->ImageDelayTime(), 250);
  EXPECT_EQ(m.ImageDelayTime(0), 250.0);
  // A delay of 0 in the parameters counts as not set, so the getter falls back to the record's own
  // 250.4.
  m.Params(0)->SetImageDelayTime(0);
  EXPECT_DOUBLE_EQ(m.ImageDelayTime(0), 250.4);
}

TEST_F(MultiBitmap, HashIsCachedSharedByEqualImagesAndFoundByIndexOf) {
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(3, 3, 1, 1, 1).get());
  m.AppendImage(Solid(3, 3, 2, 2, 2).get());
  m.AppendImage(Solid(3, 3, 1, 1, 1).get());
  EXPECT_EQ(m.ImageHash(0), m.ImageHash(2));
  EXPECT_NE(m.ImageHash(0), m.ImageHash(1));
  // Asking for the hash leaves it in the record, where it can be read without being computed
  // again.
  EXPECT_EQ(m.ImageInfo(1)->Hash, m.ImageHash(1));
  std::string upper = m.ImageHash(1);
  // The cast to unsigned char is required, as std::toupper is undefined for negative char values.
  // The upper-case text then shows that IndexOf ignores case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(m.IndexOf(upper), 1);
  // An empty text must not match a record whose hash has not been computed and is still empty.
  EXPECT_EQ(m.IndexOf(std::string()), -1);
  // The bitmap is a new one with equal pixels, so it is found by content and not by its address.
  EXPECT_EQ(m.IndexOf(Solid(3, 3, 2, 2, 2).get()), 1);
  // Changing the background drops the cached hash, so a stale value cannot be handed out later.
  m.SetImageBackground(1, 0x123456);
  EXPECT_TRUE(m.ImageInfo(1)->Hash.empty());
}

TEST_F(MultiBitmap, ChangingTheDiskSettingEmptiesTheContainerKeepingItDoesNot) {
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(2, 2, 0, 0, 0).get());
  // The container was made with false, so this changes nothing and the image stays.
  m.SetImageCacheUseDisk(false);
  EXPECT_EQ(m.Count(), 1);
  // A real change of the setting empties the container, so it has to be made before images are
  // added.
  m.SetImageCacheUseDisk(true);
  EXPECT_EQ(m.Count(), 0);
  EXPECT_TRUE(m.ImageList().UseDisk());
}

TEST_F(MultiBitmap, TempBitmapCacheTellsBoxesOfEqualAreaApart) {
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(40, 40, 5, 5, 5).get());
  // A square of 40 x 40 fitted into a box of 20 x 10 is limited by the height and becomes 10 x 10.
  vcl::TBitmap* wide = m.GetAsTempBitmap(0, 0, 1.0, 20, 10);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->Width(), 10);
  // This box has the same area of 200 as the one before, so a cache that compared areas only would
  // take the two requests for one.
  vcl::TBitmap* tall = m.GetAsTempBitmap(0, 0, 1.0, 10, 20);
  ASSERT_NE(tall, nullptr);
  EXPECT_EQ(tall->Width(), 10);
  EXPECT_EQ(tall->Height(), 10);
  // A smaller scale is another picture too.
  vcl::TBitmap* half = m.GetAsTempBitmap(0, 0, 0.25, 0, 0);
  // With a box of 0 x 0 only the scale counts: 40 times 0.25 is 10.
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->Width(), 10);
  vcl::TBitmap* whole = m.GetAsTempBitmap(0, 0, 1.0, 0, 0);
  EXPECT_EQ(whole->Width(), 40);
}

TEST_F(MultiBitmap, OnlyTheCacheSizeOfImagesStaysMappedAndAllComeBackWhole) {
  TBLMultiBitmap m(true);
  m.SetImageCacheSize(2);
  // Every image in the store: none is held in memory of its own.
  m.ImageList().SetMemoryBudget(0);
  EXPECT_EQ(m.ImageList().MaxImagesInMemory(), 2);
  // Image i has the colour (i, 2i, 3i), so an image that came back in the place of another is
  // noticed.
  for (uint8_t i = 0; i < 6; ++i) m.AppendImage(Solid(64, 48, i, 2 * i, 3 * i).get());
  // The second round asks again for images that had to make room during the first, so they must
  // come back from the store.
  for (int round = 0; round < 2; ++round)
    for (int32_t i = 0; i < 6; ++i) {
      TBLBitmap* b = m.GetTBLBitmap(i);
      ASSERT_NE(b, nullptr);
      // The last pixel of the last row is read, which shows that the image came back to its end.
      EXPECT_EQ(RGBAt(*b, 63, 47), (std::vector<int>{i, 2 * i, 3 * i})) << i;
      m.ReleaseBitmap(i, false);
      // The bound is one above the cache size of 2, which leaves room for one more mapped image at
      // this moment.
      EXPECT_LE(m.ImageList().ImagesInMemory(), 3) << i;
    }
  EXPECT_EQ(m.ImageList().HeldImages(), 0);
}

// ---- Frames on demand ---------------------------------------------------------------

class MultiBitmapFrames : public MultiBitmap {
protected:
  void SetUp() override {
    // The library must be started before the test files are made and used.
    MultiBitmap::SetUp();
    // Three frames of 6 x 4: red, green, blue.
    ASSERT_TRUE(dir.Run("convert -size 6x4 xc:red xc:lime xc:blue frames.tif"));
    // One pixel is the smallest picture possible and falls below the two by two that a load on
    // demand accepts. The command is ImageMagick's convert, and if it fails the ASSERT ends SetUp
    // and the test body does not run.
    ASSERT_TRUE(dir.Run("convert -size 1x1 xc:red tiny.png"));
  }
  testsupport::ScratchFolder dir;
};

TEST_F(MultiBitmapFrames, NamedFrameLoadsWhenFirstNeededAndKeepsTheBareName) {
  TBLMultiBitmap m(false);
  m.AppendImage();
  // Frames count from 0, so the suffix 2 names the third one, the blue. Setting the name only
  // marks the record, and the store stays empty.
  m.SetImageFilename(0, dir / "frames.tif::2");
  EXPECT_TRUE(m.ImageInfo(0)->OnDemand);
  EXPECT_EQ(m.ImageList().GetImageCount(), 0);
  // Asking for the width is what triggers the load, after which the suffix is gone from the file
  // name.
  EXPECT_EQ(m.ImageWidth(0), 6);
  EXPECT_EQ(m.ImageFilename(0), dir / "frames.tif");
  TBLBitmap got;
  m.CopyToBLBitmap(0, got);
  // The frame arrives in whatever pixel format the file gave it, while RGBAt expects three bytes
  // per pixel.
  got.SetPixelFormat(bl24RGB);
  EXPECT_EQ(RGBAt(got, 3, 2), (std::vector<int>{0, 0, 255}));

  // Appending a frame by number loads it at once.
  EXPECT_EQ(m.AppendImage(dir / "frames.tif", 1), 1);
  TBLBitmap second;
  m.CopyToBLBitmap(1, second);
  second.SetPixelFormat(bl24RGB);
  EXPECT_EQ(RGBAt(second, 0, 0), (std::vector<int>{0, 255, 0}));
}

TEST_F(MultiBitmapFrames, ReadOnDemandMakesOneRecordPerFrameWithoutPixels) {
  TBLMultiBitmap m(false);
  EXPECT_TRUE(m.Read(dir / "frames.tif", nullptr, true, false));
  ASSERT_EQ(m.Count(), 3);
  // The records keep the suffix for as long as their frame is not loaded, since it tells which
  // frame to fetch.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(m.ImageFilename(i), dir / "frames.tif" + "::" + std::to_string(i));
  EXPECT_EQ(m.ImageList().GetImageCount(), 0);
  // Only the frame asked for is loaded, so the store goes from 0 images to 1 and not to 3.
  EXPECT_EQ(m.ImageHeight(1), 4);
  EXPECT_EQ(m.ImageList().GetImageCount(), 1);
}

TEST_F(MultiBitmapFrames, ResultsBelowTwoByTwoAndMissingFilesStayWithoutImage) {
  TBLMultiBitmap m(false);
  m.AppendImage();
  m.AppendImage();
  m.SetImageFilename(0, dir / "tiny.png::0");
  m.SetImageFilename(1, dir / "gone.tif::1");
  // Both failures stay quiet: the 1 x 1 picture is refused and the missing file does not raise,
  // and each record keeps answering as one without an image.
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m.ImageWidth(i), 0) << i;
    EXPECT_EQ(m.ImageHash(i), "") << i;
    EXPECT_EQ(m.GetTBLBitmap(i), nullptr) << i;
  }
}

TEST_F(MultiBitmapFrames, AViewObtainsTheImageItself) {
  TBLMultiBitmap m(false);
  FakeView view(&m);
  m.SetOwnerView(&view);
  m.AppendImage();
  m.SetImageFilename(0, dir / "frames.tif::1");
  // With a view attached, the container asks it for the frame and does not load the file itself.
  // FakeView supplies nothing, so the width stays 0 although the file exists.
  EXPECT_EQ(m.ImageWidth(0), 0);
  EXPECT_EQ(view.obtained, std::vector<int32_t>{0});
  m.SetOwnerView(nullptr);
}

TEST_F(MultiBitmap, WholeFileLoadsAndSavesGoThroughTheMultiImageComponent) {
  testsupport::ScratchFolder dir;
  TBLMultiBitmap m(false);
  m.AppendImage(Solid(2, 2, 0, 0, 0).get());
  m.AppendImage(Solid(3, 2, 255, 0, 0).get());
  EXPECT_TRUE(m.SaveToFile(dir / "all.tif", 0));
  TBLMultiBitmap back(false);
  EXPECT_TRUE(back.LoadFromFile(dir / "all.tif", false, false));
  EXPECT_EQ(back.Count(), 2);
  // Width 3 at index 1 shows that the images came back in the order they were saved.
  EXPECT_EQ(back.ImageWidth(1), 3);
  // A file that cannot be opened raises, as a single-image load does.
  EXPECT_ANY_THROW(back.LoadFromFile(dir / "missing.tif", false, false));
}

// ---- Virtual mode -----------------------------------------------------------------

TEST_F(MultiBitmap, VirtualModeAsksTheEventAndStoresNothing) {
  TBLMultiBitmap m(false);
  int asked = 0;
  // The container passes a null Image or P when it does not want that part, so the handler has to
  // test both before use. Image idx is 10 + idx wide.
  m.SetOnGetVirtual([&](vcl::TObject*, int32_t idx, int32_t& W, int32_t& H, TBLBitmap* Image, TIOParams* P) {
    ++asked;
    W = 10 + idx;
    H = 5;
    if (Image != nullptr) Image->Allocate(W, H, bl24RGB, 0x00FF00, 255);
    if (P != nullptr) {
      // The type is set before the delay because a GIF frame is a kind that has one.
      P->SetFileType(2);
      P->SetImageDelayTime(idx * 30);
    }
  });
  m.SetVirtualCount(4);
  m.SetIsVirtual(true);
  EXPECT_EQ(m.Count(), 4);
  EXPECT_EQ(m.ImageWidth(2), 12);
  // No image is stored in virtual mode, so the bit count and the hash have nothing to come from
  // and stay neutral.
  EXPECT_EQ(m.ImageBitCount(2), 0);
  EXPECT_EQ(m.ImageHash(2), "");
  EXPECT_EQ(m.Params(3)->ImageDelayTime(), 90);
  TBLBitmap* b = m.GetTBLBitmap(1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Width(), 11);
  EXPECT_EQ(RGBAt(*b, 0, 0), (std::vector<int>{0, 255, 0}));
  m.ReleaseBitmap(1, false);
  EXPECT_GT(asked, 0);

  m.AppendImage(Solid(2, 2, 0, 0, 0).get());  // ignored
  EXPECT_EQ(m.Count(), 4);
  // Insert and delete only adjust the virtual count, here from 4 to 5 and back to 4.
  m.InsertImage(0);
  EXPECT_EQ(m.VirtualCount(), 5);
  m.DeleteImage(0);
  EXPECT_EQ(m.Count(), 4);
  EXPECT_EQ(m.ImageList().GetImageCount(), 0);
  // Operations that need stored records raise an error instead of being ignored as the append was.
  EXPECT_EQ(ThrownText([&] { m.Read("x.tif", nullptr, false, false); }),
            "Unsupported operation for virtual multi-bitmap");
  EXPECT_EQ(ThrownText([&] { m.MoveImage(0, 1); }), "Not available for virtual multi-bitmaps");
  EXPECT_EQ(ThrownText([&] { m.RemoveDuplicates(); }), "Unsupported operation for virtual multi-bitmap");
  EXPECT_EQ(ThrownText([&] { m.RemoveBlankPages(0, true, true); }),
            "Unsupported operation for virtual multi-bitmap");

  vcl::TMemoryStream snapshot;
  // The snapshot comes from an empty container and is valid in itself, so the refusal is due to
  // the virtual mode. It is reported as false and not as an exception.
  TBLMultiBitmap().SaveSnapshot(snapshot, {});
  snapshot.SetPosition(0);
  EXPECT_FALSE(m.LoadSnapshot(snapshot));
  EXPECT_EQ(m.Count(), 4);

  // Leaving virtual mode starts from an empty container that stores images again.
  m.SetIsVirtual(false);
  EXPECT_EQ(m.Count(), 0);
  m.AppendImage(Solid(2, 2, 0, 0, 0).get());
  EXPECT_EQ(m.Count(), 1);
}

TEST_F(MultiBitmap, SplitFileNameAndIndexTakesTheFirstSeparator) {
  // In a::1::2 the split is at the first separator, and the rest, 1::2, is no number, so the index
  // falls back to 0 just as it does for x.
  struct Case {
    const char* text;
    const char* name;
    int32_t index;
  } cases[] = {{"a.tif::3", "a.tif", 3}, {"a.tif", "a.tif", 0}, {"a.tif::x", "a.tif", 0}, {"a::1::2", "a", 0}};
  for (const Case& c : cases) {
    std::string name;
    // The odd start value shows that the index is written even when the text has no suffix.
    int32_t index = -9;
    SplitFileNameAndIndex(c.text, name, index);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(index, c.index) << c.text;
  }
}

}  // namespace
