// The virtual image list: pixels survive the store in every format, few
// images are mapped, gaps are reused, checkouts are counted, and the stream
// form is exact and safe against damaged input.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "bitmap/virtual_image_list.h"
#include "foundation/settings.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

constexpr TBLPixelFormat kFormats[] = {bl1g, bl8p, bl8g, bl16g, bl24RGB, bl32f, blCMYK, bl48RGB, blCIELab, bl32RGB};

// Bytes of a row that carry pixels (the rest is padding).
int64_t PixelBytes(TBLBitmap& B) { return (int64_t{B.Width()} * B.BitCount() + 7) / 8; }

// A picture whose every row, format and seed differ; bl8p gets a palette
// and, when asked, an alpha channel of its own pattern that is not full.
std::unique_ptr<TBLBitmap> Pattern(int32_t W, int32_t H, TBLPixelFormat F, bool Alpha, int Seed = 0) {
  auto b = std::make_unique<TBLBitmap>(W, H, F, 0, 255);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int64_t i = 0; i < PixelBytes(*b); ++i) row[i] = static_cast<uint8_t>(y * 31 + i * 7 + F * 13 + Seed);
  }
  if (F == bl8p)
    for (int32_t i = 0; i < 256; ++i)
      b->SetPalette(i, TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i ^ Seed)});
  if (Alpha) {
    TBLBitmap* a = b->AlphaChannel();
    for (int32_t y = 0; y < H; ++y) {
      auto* row = static_cast<uint8_t*>(a->GetScanline(y));
      for (int32_t x = 0; x < W; ++x) row[x] = static_cast<uint8_t>(x * 40 + y * 3 + Seed);
    }
    a->SetFull(false);
  }
  return b;
}

// Same size, format, pixel bytes, palette and alpha.
void ExpectSamePicture(TBLBitmap& Want, TBLBitmap& Got, const std::string& What) {
  ASSERT_EQ(Got.Width(), Want.Width()) << What;
  ASSERT_EQ(Got.Height(), Want.Height()) << What;
  ASSERT_EQ(Got.PixelFormat(), Want.PixelFormat()) << What;
  for (int32_t y = 0; y < Want.Height(); ++y) {
    std::vector<uint8_t> w(static_cast<uint8_t*>(Want.GetScanline(y)),
                           static_cast<uint8_t*>(Want.GetScanline(y)) + PixelBytes(Want));
    std::vector<uint8_t> g(static_cast<uint8_t*>(Got.GetScanline(y)),
                           static_cast<uint8_t*>(Got.GetScanline(y)) + PixelBytes(Got));
    ASSERT_EQ(g, w) << What << " row " << y;
  }
  if (Want.PixelFormat() == bl8p)
    for (int32_t i = 0; i < 256; ++i) {
      ASSERT_EQ(Got.GetPalette(i).r, Want.GetPalette(i).r) << What << " palette " << i;
      ASSERT_EQ(Got.GetPalette(i).g, Want.GetPalette(i).g) << What << " palette " << i;
      ASSERT_EQ(Got.GetPalette(i).b, Want.GetPalette(i).b) << What << " palette " << i;
    }
  ASSERT_EQ(Got.HasAlphaChannel(false), Want.HasAlphaChannel(false)) << What;
  if (!Want.HasAlphaChannel(false)) return;
  TBLBitmap* wa = Want.AlphaChannel();
  TBLBitmap* ga = Got.AlphaChannel();
  EXPECT_EQ(ga->Full(), wa->Full()) << What;
  for (int32_t y = 0; y < Want.Height(); ++y)
    for (int32_t x = 0; x < Want.Width(); ++x)
      ASSERT_EQ(static_cast<uint8_t*>(ga->GetScanline(y))[x], static_cast<uint8_t*>(wa->GetScanline(y))[x])
          << What << " alpha " << x << "," << y;
}

std::vector<uint8_t> Bytes(vcl::TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return std::vector<uint8_t>(p, p + S.Size());
}

void Put32(std::vector<uint8_t>& B, size_t At, int32_t V) { std::memcpy(B.data() + At, &V, 4); }
void Put64(std::vector<uint8_t>& B, size_t At, int64_t V) { std::memcpy(B.data() + At, &V, 8); }

// A load's answer, false also for the stream's exceptions.
bool TryLoad(TBLVirtualImageList& List, vcl::TStream& In) {
  try {
    return List.LoadFromStream(In, nullptr, nullptr);
  } catch (const vcl::Exception&) {
    return false;
  }
}

// Offsets in a stream: magic 4 + 16, version 1, count 4, then records.
constexpr size_t kCountAt = 21;
constexpr size_t kRecordsAt = 25;

// Open descriptors whose target lies in Folder (deleted files included).
int OpenFilesIn(const std::string& Folder) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(Folder, 0) == 0) ++n;
  }
  return n;
}

// Settings with the temporary folder in a scratch folder of the test.
class VirtualImageListTest : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    BLGlobalSettings()->SetTempPath(fScratch.path + "/");
  }
  void TearDown() override { FreeGlobalSettings(); }

  std::unique_ptr<TBLVirtualImageList> SavedAndLoaded(TBLVirtualImageList& From) {
    vcl::TMemoryStream s;
    From.SaveToStream(s, nullptr, nullptr);
    s.SetPosition(0);
    auto to = std::make_unique<TBLVirtualImageList>("T", false);
    EXPECT_TRUE(to->LoadFromStream(s, nullptr, nullptr));
    return to;
  }

  testsupport::ScratchFolder fScratch{"vlist"};
};

TEST_F(VirtualImageListTest, EveryFormatRoundTripsThroughEveryRoad) {
  // Budget 0 puts every image into the store, 1 MiB keeps these in memory.
  for (int64_t budget : {int64_t{0}, int64_t{1} << 20})
    for (bool useDisk : {true, false})
      for (TBLPixelFormat f : kFormats)
        for (bool alpha : {false, true}) {
          const std::string what = "format " + std::to_string(f) + (alpha ? " alpha" : "") +
                                   (useDisk ? " disk" : " mem") + " budget " + std::to_string(budget);
          auto src = Pattern(7, 5, f, alpha, 3);
          TBLVirtualImageList list("T", useDisk, budget);
          TBLVirtualImageRecord* mapped = list.AddBLBitmap(*src);
          TBLVirtualImageRecord* direct = list.AddBLBitmapNoMap(*src);
          ASSERT_NE(mapped, nullptr) << what;
          ASSERT_NE(direct, nullptr) << what;
          EXPECT_EQ(direct->InMemory, budget > 0) << what;
          EXPECT_EQ(list.MemMap().IsAllocated(), budget == 0) << what;
          EXPECT_EQ(mapped->Size, TBLVirtualImageList::ImageDataSize(7, 5, src->BitCount(), f, alpha)) << what;
          for (TBLVirtualImageRecord* rec : {mapped, direct}) {
            TBLBitmap copy;
            ASSERT_TRUE(list.CopyToBLBitmap(rec, copy)) << what;
            ExpectSamePicture(*src, copy, what + " copy");
            TBLBitmap* out = list.GetBitmap(rec);
            ASSERT_NE(out, nullptr) << what;
            ExpectSamePicture(*src, *out, what + " checkout");
            list.ReleaseBitmap(out, false);
          }
          auto loaded = SavedAndLoaded(list);
          ASSERT_EQ(loaded->GetImageCount(), 2) << what;
          TBLBitmap back;
          ASSERT_TRUE(loaded->CopyToBLBitmap(loaded->GetImageFromIndex(1), back)) << what;
          ExpectSamePicture(*src, back, what + " stream");
        }
}

// With a memory budget, images stay in blocks of their own while their data
// fit it, with no store (no temporary file) at all; those beyond it go to a
// store made then, and every image reads back as it was stored, also after
// changes, deletions and a trip through the stream form.
TEST_F(VirtualImageListTest, ImagesWithinTheMemoryBudgetStayInMemoryTheRestSpillToTheStore) {
  for (bool useDisk : {true, false}) {
    const std::string what = useDisk ? "disk" : "mem";
    const int64_t imageBytes = TBLVirtualImageList::ImageDataSize(20, 10, 24, bl24RGB, false);
    TBLVirtualImageList list("T", useDisk, 3 * imageBytes);
    EXPECT_FALSE(list.MemMap().IsAllocated()) << what;
    EXPECT_EQ(OpenFilesIn(fScratch.path), 0) << what;
    std::vector<std::unique_ptr<TBLBitmap>> sources;
    std::vector<TBLVirtualImageRecord*> recs;
    for (int i = 0; i < 6; ++i) {
      sources.push_back(Pattern(20, 10, bl24RGB, false, i));
      recs.push_back(i % 2 == 0 ? list.AddBLBitmapNoMap(*sources.back()) : list.AddBLBitmap(*sources.back()));
      ASSERT_NE(recs.back(), nullptr) << what << " " << i;
      EXPECT_EQ(recs.back()->InMemory, i < 3) << what << " " << i;
      // The store, and with it the file, comes with the first image beyond.
      EXPECT_EQ(list.MemMap().IsAllocated(), i >= 3) << what << " " << i;
      EXPECT_EQ(OpenFilesIn(fScratch.path), useDisk && i >= 3 ? 1 : 0) << what << " " << i;
    }
    EXPECT_EQ(list.HeldImages(), 3) << what;
    EXPECT_EQ(list.HeldBytes(), 3 * imageBytes) << what;
    EXPECT_EQ(list.ImagesInMemory(), 2) << what;  // the spilled images added through a block
    for (int i = 0; i < 6; ++i) {
      TBLBitmap copy;
      ASSERT_TRUE(list.CopyToBLBitmap(recs[i], copy)) << what << " " << i;
      ExpectSamePicture(*sources[i], copy, what + " image " + std::to_string(i));
    }

    // A checkout scribbled on and handed back unchanged leaves no trace in
    // the next checkout of another image of its size, nor in its own.
    for (int k : {0, 4, 0}) {
      TBLBitmap* scribbled = list.GetBitmap(recs[static_cast<size_t>(k)]);
      ASSERT_NE(scribbled, nullptr);
      ExpectSamePicture(*sources[static_cast<size_t>(k)], *scribbled, what + " reused checkout");
      std::memset(scribbled->GetScanline(3), 0xA5, static_cast<size_t>(scribbled->RowLen()));
      scribbled->AlphaChannel()->Fill(7);
      ASSERT_TRUE(list.ReleaseBitmap(scribbled, false));
    }

    // A change stored back, in place and at another size.
    TBLBitmap* out = list.GetBitmap(recs[1]);
    ASSERT_NE(out, nullptr);
    out->Assign(sources[5].get());
    ASSERT_TRUE(list.ReleaseBitmap(out, true));
    auto wide = Pattern(30, 10, bl24RGB, true, 9);
    ASSERT_TRUE(list.CopyFromBLBitmap(recs[2], *wide));
    // The new data is placed before the old goes: the wider image does not
    // fit beside the three held ones and goes to the store.
    EXPECT_FALSE(recs[2]->InMemory) << what;
    EXPECT_EQ(list.HeldImages(), 2) << what;
    // A deleted image makes room for the next.
    list.Delete(recs[0]);
    EXPECT_EQ(list.HeldBytes(), imageBytes) << what;
    auto next = Pattern(20, 10, bl24RGB, false, 11);
    TBLVirtualImageRecord* again = list.AddBLBitmapNoMap(*next);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->InMemory) << what;

    const std::vector<TBLBitmap*> want = {sources[5].get(), wide.get(),       sources[3].get(),
                                          sources[4].get(), sources[5].get(), next.get()};
    ASSERT_EQ(list.GetImageCount(), 6);
    for (int i = 0; i < 6; ++i) {
      TBLBitmap* b = list.GetBitmap(list.GetImageFromIndex(i));
      ASSERT_NE(b, nullptr) << what << " " << i;
      ExpectSamePicture(*want[static_cast<size_t>(i)], *b, what + " after changes " + std::to_string(i));
      list.ReleaseBitmap(b, false);
    }
    // The stream form carries every image, into a list that keeps all in
    // the store and into one that holds what fits in memory.
    vcl::TMemoryStream s;
    list.SaveToStream(s, nullptr, nullptr);
    for (int64_t budget : {int64_t{0}, 2 * imageBytes}) {
      s.SetPosition(0);
      TBLVirtualImageList back("T", useDisk, budget);
      ASSERT_TRUE(back.LoadFromStream(s, nullptr, nullptr)) << what << " " << budget;
      ASSERT_EQ(back.GetImageCount(), 6);
      EXPECT_EQ(back.HeldImages(), budget > 0 ? 2 : 0) << what << " " << budget;
      for (int i = 0; i < 6; ++i) {
        TBLBitmap b;
        ASSERT_TRUE(back.CopyToBLBitmap(back.GetImageFromIndex(i), b));
        ExpectSamePicture(*want[static_cast<size_t>(i)], b, what + " stream " + std::to_string(i));
      }
    }
    // Empty again: the store and its file go.
    while (list.GetImageCount() > 0) list.Delete(list.GetImageFromIndex(0));
    EXPECT_EQ(list.HeldBytes(), 0) << what;
    EXPECT_FALSE(list.MemMap().IsAllocated()) << what;
    EXPECT_EQ(OpenFilesIn(fScratch.path), 0) << what;
  }

  // Images of a megabyte and more are held in blocks of another kind: the
  // same checks on one, changed in place and at another size.
  TBLVirtualImageList large("T", true, int64_t{16} << 20);
  auto big = Pattern(700, 500, bl24RGB, true, 5);
  TBLVirtualImageRecord* rec = large.AddBLBitmapNoMap(*big);
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(rec->InMemory);
  ASSERT_GE(rec->Size, 1 << 20);
  TBLBitmap* out = large.GetBitmap(rec);
  ASSERT_NE(out, nullptr);
  ExpectSamePicture(*big, *out, "large");
  auto other = Pattern(700, 500, bl24RGB, true, 6);
  out->Assign(other.get());
  ASSERT_TRUE(large.ReleaseBitmap(out, true));
  auto taller = Pattern(700, 900, bl24RGB, false, 7);
  TBLBitmap back;
  ASSERT_TRUE(large.CopyToBLBitmap(rec, back));
  ExpectSamePicture(*other, back, "large changed");
  ASSERT_TRUE(large.CopyFromBLBitmap(rec, *taller));
  EXPECT_TRUE(rec->InMemory);
  ASSERT_TRUE(large.CopyToBLBitmap(rec, back));
  ExpectSamePicture(*taller, back, "large resized");
  large.Delete(rec);
  EXPECT_EQ(large.HeldBytes(), 0);
}

TEST_F(VirtualImageListTest, DataLiesBottomUpPaddedWithPaletteFlagAndAlpha) {
  // 3 x 2 bl8p with alpha: rows of 4, 768 palette bytes, the flag, alpha rows of 4.
  EXPECT_EQ(TBLVirtualImageList::ImageDataSize(3, 2, 8, bl8p, true), 4 * 2 + 768 + 1 + 4 * 2);
  auto src = Pattern(3, 2, bl8p, true);
  TBLVirtualImageList list("T", false);
  TBLVirtualImageRecord* rec = list.AddBLBitmapNoMap(*src);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->Size, 785);
  TBLBitmapOrigin origin = blboTOPLEFT;
  const auto* bits = static_cast<const uint8_t*>(list.GetImageBits(rec, origin));
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(origin, blboBOTTOMLEFT);
  const auto* bottom = static_cast<const uint8_t*>(src->GetScanline(1));
  const auto* top = static_cast<const uint8_t*>(src->GetScanline(0));
  EXPECT_EQ(std::vector<uint8_t>(bits, bits + 4), (std::vector<uint8_t>{bottom[0], bottom[1], bottom[2], 0}));
  EXPECT_EQ(std::vector<uint8_t>(bits + 4, bits + 8), (std::vector<uint8_t>{top[0], top[1], top[2], 0}));
  const auto* pal = static_cast<const uint8_t*>(list.GetImagePalette(rec));
  ASSERT_EQ(pal, bits + 8);
  EXPECT_EQ(pal[3 * 7 + 0], src->GetPalette(7).b);
  EXPECT_EQ(pal[3 * 7 + 2], src->GetPalette(7).r);
  EXPECT_EQ(bits[8 + 768], 0);  // not full
  const auto* alpha = static_cast<const uint8_t*>(list.GetAlphaBits(rec, origin));
  ASSERT_EQ(alpha, bits + 8 + 768 + 1);
  EXPECT_EQ(alpha[1], static_cast<uint8_t*>(src->AlphaChannel()->GetScanline(1))[1]);

  // A full alpha channel shows no alpha rows.
  src->AlphaChannel()->SetFull(true);
  TBLVirtualImageRecord* full = list.AddBLBitmap(*src);
  EXPECT_EQ(list.GetAlphaBits(full, origin), nullptr);
  // Only bl8p data has a palette.
  auto rgb = Pattern(3, 2, bl24RGB, false);
  EXPECT_EQ(list.GetImagePalette(list.AddBLBitmap(*rgb)), nullptr);
}

TEST_F(VirtualImageListTest, AtMostMaxPlusOneImagesAreMappedAndEvictedPixelsSurvive) {
  TBLVirtualImageList list("T", true);
  ASSERT_EQ(list.MaxImagesInMemory(), 10);
  std::vector<std::unique_ptr<TBLBitmap>> sources;
  std::vector<TBLVirtualImageRecord*> recs;
  for (int i = 0; i < 12; ++i) {
    sources.push_back(Pattern(40, 30, bl24RGB, i % 2 == 0, i));
    recs.push_back(list.AddBLBitmap(*sources.back()));
    ASSERT_NE(recs.back(), nullptr);
    EXPECT_LE(list.ImagesInMemory(), 11);
  }
  EXPECT_EQ(list.ImagesInMemory(), 11);
  EXPECT_EQ(recs[0]->Mapped, nullptr);  // the oldest went first
  EXPECT_NE(recs[11]->Mapped, nullptr);
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 12; ++i) {
      TBLBitmap* b = list.GetBitmap(recs[i]);
      ASSERT_NE(b, nullptr);
      ExpectSamePicture(*sources[i], *b, "image " + std::to_string(i));
      list.ReleaseBitmap(b, false);
      EXPECT_LE(list.ImagesInMemory(), 11);
    }

  // Writing straight to the store maps nothing, so nothing is evicted.
  TBLVirtualImageList direct("T", false);
  for (int i = 0; i < 12; ++i) ASSERT_NE(direct.AddBLBitmapNoMap(*sources[i]), nullptr);
  EXPECT_EQ(direct.ImagesInMemory(), 0);
  TBLBitmap last;
  ASSERT_TRUE(direct.CopyToBLBitmap(direct.GetImageFromIndex(11), last));
  ExpectSamePicture(*sources[11], last, "direct");
}

TEST_F(VirtualImageListTest, GapsAreReusedFirstFitMergedAndForgottenOnGrowth) {
  TBLVirtualImageList list("T", false);
  auto add = [&](int32_t w, int32_t h) {
    auto b = Pattern(w, h, bl8g, false, w + h);
    return list.AddBLBitmapNoMap(*b);
  };
  // bl8g rows of width 4 are 4 bytes: a 4 x 4 image is 16 bytes.
  TBLVirtualImageRecord* a = add(4, 4);
  TBLVirtualImageRecord* b = add(4, 4);
  TBLVirtualImageRecord* c = add(4, 4);
  ASSERT_EQ(c->Pos, 32);
  list.Delete(a);
  list.Delete(b);
  // The two neighbouring gaps merge to take a 32-byte image at 0.
  TBLVirtualImageRecord* wide = add(8, 4);
  EXPECT_EQ(wide->Pos, 0);
  EXPECT_EQ(list.InsPos(), 48);
  // An exact fit empties a gap; a smaller image takes its front.
  list.Delete(c);
  TBLVirtualImageRecord* half = add(4, 2);
  EXPECT_EQ(half->Pos, 32);
  TBLVirtualImageRecord* half2 = add(4, 2);
  EXPECT_EQ(half2->Pos, 40);
  TBLVirtualImageRecord* tail = add(4, 2);
  EXPECT_EQ(tail->Pos, 48);

  // A gap left before the store grows is forgotten: the next image goes to the end.
  list.Delete(half);
  ASSERT_GT(1000 * 1000, list.StoreSize() - list.InsPos());
  TBLVirtualImageRecord* big = add(1000, 1000);
  ASSERT_NE(big, nullptr);
  TBLVirtualImageRecord* after = add(4, 2);
  EXPECT_EQ(after->Pos, big->Pos + big->Size);
  // Every image still reads back.
  auto w = Pattern(8, 4, bl8g, false, 12);
  TBLBitmap got;
  ASSERT_TRUE(list.CopyToBLBitmap(wide, got));
  ExpectSamePicture(*w, got, "wide");

  // The last image going resets the store.
  while (list.GetImageCount() > 0) list.Delete(list.GetImageFromIndex(0));
  EXPECT_EQ(list.InsPos(), 0);
  EXPECT_EQ(list.StoreSize(), list.AllocationBlock());
}

TEST_F(VirtualImageListTest, CheckoutsAreCountedAndChangesStored) {
  TBLVirtualImageList list("T", true);
  auto src = Pattern(6, 4, bl24RGB, false);
  TBLVirtualImageRecord* rec = list.AddBLBitmap(*src);
  TBLBitmap* first = list.GetBitmap(rec);
  TBLBitmap* second = list.GetBitmap(rec);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(rec->InUse, 1);
  static_cast<uint8_t*>(first->GetScanline(2))[0] = 0xEE;
  EXPECT_TRUE(list.ReleaseBitmap(first, true));
  EXPECT_EQ(rec->InUse, 1);
  EXPECT_EQ(list.CheckoutCount(), 1);
  EXPECT_TRUE(list.ReleaseBitmapByImage(rec, false));
  EXPECT_EQ(rec->InUse, 0);
  EXPECT_EQ(list.CheckoutCount(), 0);
  list.ReleaseBitmap(first, false);  // unknown now: ignored
  TBLBitmap back;
  ASSERT_TRUE(list.CopyToBLBitmap(rec, back));
  EXPECT_EQ(static_cast<uint8_t*>(back.GetScanline(2))[0], 0xEE);

  // A change of size while checked out moves the image to new space.
  TBLBitmap* out = list.GetBitmap(rec);
  ASSERT_TRUE(out->Allocate(9, 3, bl24RGB, 0, 255));
  EXPECT_EQ(list.GetImageWidth(rec), 9);  // the checked-out bitmap answers
  list.ReleaseBitmap(out, true);
  EXPECT_EQ(rec->Width, 9);
  EXPECT_EQ(rec->Size, TBLVirtualImageList::ImageDataSize(9, 3, 24, bl24RGB, false));
}

TEST_F(VirtualImageListTest, DeletingACheckedOutImageKeepsTheCallersBitmapUntilRelease) {
  TBLVirtualImageList list("T", false);
  auto src = Pattern(5, 5, bl8p, true);
  TBLVirtualImageRecord* rec = list.AddBLBitmap(*src);
  TBLVirtualImageRecord* other = list.AddBLBitmap(*src);
  TBLBitmap* out = list.GetBitmap(rec);
  ASSERT_NE(out, nullptr);
  list.Delete(rec);
  EXPECT_EQ(list.GetImageCount(), 1);
  // Still the caller's: readable and writable (ASan would see a freed one).
  ExpectSamePicture(*src, *out, "after delete");
  static_cast<uint8_t*>(out->GetScanline(0))[0] = 1;
  EXPECT_EQ(list.CheckoutCount(), 1);
  list.ReleaseBitmap(out, true);  // nowhere to store: only freed
  EXPECT_EQ(list.CheckoutCount(), 0);
  TBLBitmap kept;
  ASSERT_TRUE(list.CopyToBLBitmap(other, kept));
  ExpectSamePicture(*src, kept, "other image");

  // Loading a whole new list while a bitmap is out keeps it too.
  TBLBitmap* held = list.GetBitmap(other);
  vcl::TMemoryStream s;
  list.SaveToStream(s, nullptr, nullptr);
  s.SetPosition(0);
  ASSERT_TRUE(list.LoadFromStream(s, nullptr, nullptr));
  ExpectSamePicture(*src, *held, "after reload");
  list.ReleaseBitmap(held, true);
  EXPECT_EQ(list.CheckoutCount(), 0);
}

TEST_F(VirtualImageListTest, CopyFromAnotherPixelFormatOfTheSameDepthReservesTheRightSize) {
  // bl8g and bl8p have the same size and depth; only bl8p carries 768 palette bytes.
  TBLVirtualImageList list("T", false);
  auto gray = Pattern(4, 4, bl8g, false);
  auto pal = Pattern(4, 4, bl8p, false, 9);
  TBLVirtualImageRecord* rec = list.AddBLBitmap(*gray);
  TBLVirtualImageRecord* next = list.AddBLBitmap(*gray);
  ASSERT_TRUE(list.CopyFromBLBitmap(rec, *pal));
  EXPECT_EQ(rec->PixelFormat, bl8p);
  EXPECT_EQ(rec->Size, 16 + 768);
  TBLBitmap back, neighbour;
  ASSERT_TRUE(list.CopyToBLBitmap(rec, back));
  ExpectSamePicture(*pal, back, "palette image");
  ASSERT_TRUE(list.CopyToBLBitmap(next, neighbour));
  ExpectSamePicture(*gray, neighbour, "neighbour untouched");
}

TEST_F(VirtualImageListTest, WithoutAStoreNothingIsReportedStored) {
  BLGlobalSettings()->SetTempPath(fScratch.path + "/missing/");
  TBLVirtualImageList list("T", true);
  auto src = Pattern(4, 4, bl24RGB, false);
  EXPECT_EQ(list.AddBLBitmap(*src), nullptr);
  EXPECT_EQ(list.AddBLBitmapNoMap(*src), nullptr);
  EXPECT_EQ(list.AddBlankImage(4, 4, 24, bl24RGB, false, true), nullptr);
  EXPECT_EQ(list.GetImageCount(), 0);
}

TEST_F(VirtualImageListTest, IdentifiersFindTheFirstImageWithThatHash) {
  EXPECT_EQ(TBLVirtualImageList::IdentifierHash("abc"), 0x1C94221Bu);
  EXPECT_EQ(TBLVirtualImageList::IdentifierHash("abcdefgh"), 0xA70E64B7u);
  TBLVirtualImageList list("T", false);
  auto src = Pattern(2, 2, bl8g, false);
  TBLVirtualImageRecord* a = list.AddBLBitmap(*src);
  TBLVirtualImageRecord* b = list.AddBLBitmap(*src);
  TBLVirtualImageRecord* c = list.AddBLBitmap(*src);
  list.SetImageIdentifier(b, "abc");
  list.SetImageIdentifier(c, "abc");
  EXPECT_EQ(b->Identifier, 0x1C94221Bu);
  EXPECT_EQ(list.GetImageByIdentifier("abc"), b);
  EXPECT_EQ(list.GetImageByIdentifier("abd"), nullptr);
  EXPECT_EQ(a->Identifier, 0u);
  EXPECT_EQ(list.GetImageByIdentifier(""), nullptr);  // even though a has 0
  list.SetImageIdentifier(b, "");
  EXPECT_EQ(list.GetImageByIdentifier("abc"), c);
}

TEST_F(VirtualImageListTest, StreamFormOfATinyListIsExact) {
  TBLVirtualImageList list("T", false);
  TBLBitmap one(1, 1, bl8g, 0x5A, 255);
  TBLVirtualImageRecord* rec = list.AddBLBitmap(one);
  list.SetImageIdentifier(rec, "abc");
  TBLBitmap* out = list.GetBitmap(rec);  // checked out while saved
  vcl::TMemoryStream s;
  list.SaveToStream(s, nullptr, nullptr);
  list.ReleaseBitmap(out, false);
  const std::vector<uint8_t> want = {
      16, 0, 0, 0, 'V', 'I', 'R', 'T', 'U', 'A', 'L', 'I', 'M', 'A', 'G', 'E', 'L', 'I', 'S', 'T',
      1,                                   // version
      1, 0, 0, 0,                          // one image
      0, 0, 0, 0, 0, 0, 0, 0,              // Pos
      4, 0, 0, 0, 0, 0, 0, 0,              // Size
      0, 0, 0, 0,                          // pointer slot
      1, 0, 1, 0,                          // InUse, HasAlpha, Access (last mapped for reading), unused
      1, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0,  // Width, Height, BitCount
      3, 0, 0, 0,                          // bl8g
      0x1B, 0x22, 0x94, 0x1C, 0, 0, 0, 0,  // identifier of "abc"
      0x5A, 0, 0, 0};                      // the row, padded to 4
  EXPECT_EQ(Bytes(s), want);

  s.SetPosition(0);
  TBLVirtualImageList back("T", true);
  ASSERT_TRUE(back.LoadFromStream(s, nullptr, nullptr));
  ASSERT_EQ(back.GetImageCount(), 1);
  TBLVirtualImageRecord* r = back.GetImageFromIndex(0);
  EXPECT_EQ(r->InUse, 0);
  EXPECT_EQ(back.GetImageByIdentifier("abc"), r);
  TBLBitmap got;
  ASSERT_TRUE(back.CopyToBLBitmap(r, got));
  EXPECT_EQ(static_cast<uint8_t*>(got.GetScanline(0))[0], 0x5A);
  EXPECT_EQ(back.InsPos(), 4);
}

TEST_F(VirtualImageListTest, StreamPacksImagesBackToBackAndReportsProgress) {
  TBLVirtualImageList list("T", true);
  std::vector<std::unique_ptr<TBLBitmap>> src;
  for (int i = 0; i < 4; ++i) {
    src.push_back(Pattern(10 + i, 7, i % 2 ? bl8p : bl32RGB, i == 2, i));
    list.AddBLBitmapNoMap(*src.back());
  }
  list.Delete(list.GetImageFromIndex(1));  // leaves a gap
  src.erase(src.begin() + 1);
  std::vector<int32_t> percents;
  vcl::TMemoryStream s;
  list.SaveToStream(s, nullptr, [&](vcl::TObject*, int32_t p) { percents.push_back(p); });
  EXPECT_EQ(percents, (std::vector<int32_t>{0, 33, 66}));
  s.SetPosition(0);
  TBLVirtualImageList back("T", false);
  ASSERT_TRUE(back.LoadFromStream(s, nullptr, nullptr));
  ASSERT_EQ(back.GetImageCount(), 3);
  int64_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    TBLVirtualImageRecord* r = back.GetImageFromIndex(i);
    EXPECT_EQ(r->Pos, pos);
    pos += r->Size;
    TBLBitmap got;
    ASSERT_TRUE(back.CopyToBLBitmap(r, got));
    ExpectSamePicture(*src[i], got, "image " + std::to_string(i));
  }
  EXPECT_EQ(back.StoreSize(), pos + 1);
  // New images go after the loaded ones.
  EXPECT_EQ(back.AddBLBitmap(*src[0])->Pos, pos);
}

TEST_F(VirtualImageListTest, AnotherMagicOrNoImagesLeavesTheListAlone) {
  TBLVirtualImageList list("T", false);
  auto src = Pattern(3, 3, bl24RGB, false);
  list.AddBLBitmap(*src);
  vcl::TMemoryStream s;
  list.SaveToStream(s, nullptr, nullptr);
  std::vector<uint8_t> bytes = Bytes(s);

  std::vector<uint8_t> wrongMagic = bytes;
  wrongMagic[4] = 'X';
  std::vector<uint8_t> wrongLength = bytes;
  Put32(wrongLength, 0, 0x7FFFFFFF);  // never read as a length
  std::vector<uint8_t> none = bytes;
  Put32(none, kCountAt, 0);
  std::vector<uint8_t> negative = bytes;
  Put32(negative, kCountAt, -3);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool result;
  } cases[] = {{"magic", wrongMagic, false}, {"length", wrongLength, false}, {"zero", none, true},
               {"negative", negative, true}};
  for (const Case& c : cases) {
    TBLMemStream in(c.data.data(), static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(list.LoadFromStream(in, nullptr, nullptr), c.result) << c.name;
    ASSERT_EQ(list.GetImageCount(), 1) << c.name;
    TBLBitmap got;
    ASSERT_TRUE(list.CopyToBLBitmap(list.GetImageFromIndex(0), got)) << c.name;
    ExpectSamePicture(*src, got, c.name);
  }
}

TEST_F(VirtualImageListTest, DamagedStreamsFailWithAnEmptyList) {
  TBLVirtualImageList list("T", false);
  auto a = Pattern(5, 3, bl8p, true);
  auto b = Pattern(4, 4, bl48RGB, false);
  list.AddBLBitmap(*a);
  list.AddBLBitmap(*b);
  vcl::TMemoryStream s;
  list.SaveToStream(s, nullptr, nullptr);
  const std::vector<uint8_t> good = Bytes(s);
  const size_t second = kRecordsAt + 48;

  auto with = [&](const std::function<void(std::vector<uint8_t>&)>& change) {
    std::vector<uint8_t> d = good;
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"size one too large", with([&](auto& d) { Put64(d, second + 8, 4 * 6 * 4 + 1); })},
      {"size one too small", with([&](auto& d) { Put64(d, kRecordsAt + 8, TBLVirtualImageList::ImageDataSize(5, 3, 8, bl8p, true) - 1); })},
      {"palette claimed by bl8g", with([&](auto& d) { d[kRecordsAt + 36] = bl8g; })},
      {"alpha flag cleared", with([&](auto& d) { d[kRecordsAt + 21] = 0; })},
      {"negative width", with([&](auto& d) { Put32(d, second + 24, -4); })},
      {"unknown pixel format", with([&](auto& d) { d[second + 36] = 200; })},
      {"a million empty rows", with([&](auto& d) {
         Put32(d, second + 24, 0);
         Put32(d, second + 28, 1 << 30);
         Put64(d, second + 8, 0);
       })},
      {"bit count not the format's", with([&](auto& d) {
         Put32(d, second + 32, 8);
         Put64(d, second + 8, TBLVirtualImageList::ImageDataSize(4, 4, 8, bl48RGB, false));
       })},
      {"huge image, tiny stream", with([&](auto& d) {
         Put32(d, second + 24, 60000);
         Put32(d, second + 28, 60000);
         Put64(d, second + 8, TBLVirtualImageList::ImageDataSize(60000, 60000, 48, bl48RGB, false));
       })},
      {"overflowing size", with([&](auto& d) {
         Put32(d, second + 24, 0x7FFFFFFF);
         Put32(d, second + 28, 0x7FFFFFFF);
         Put32(d, second + 32, 0x7FFFFFFF);
       })},
      {"count beyond the records", with([&](auto& d) { Put32(d, kCountAt, 0x7FFFFFFF); })},
  };
  for (const Case& c : cases) {
    TBLMemStream in(c.data.data(), static_cast<int64_t>(c.data.size()));
    EXPECT_FALSE(TryLoad(list, in)) << c.name;
    EXPECT_EQ(list.GetImageCount(), 0) << c.name;
    EXPECT_LE(list.StoreSize(), list.AllocationBlock()) << c.name;
  }

  // Every cut of the stream fails (past the count) or is refused, never crashes.
  for (size_t n = 0; n < good.size(); ++n) {
    TBLMemStream in(good.data(), static_cast<int64_t>(n));
    const bool ok = TryLoad(list, in);
    EXPECT_FALSE(ok && list.GetImageCount() == 2) << "cut at " << n;
  }
  TBLMemStream whole(good.data(), static_cast<int64_t>(good.size()));
  ASSERT_TRUE(list.LoadFromStream(whole, nullptr, nullptr));
  TBLBitmap got;
  ASSERT_TRUE(list.CopyToBLBitmap(list.GetImageFromIndex(0), got));
  ExpectSamePicture(*a, got, "whole stream");
}

// A stream that cannot seek or tell its size, like a decompressor (asked
// for its end it raises); it calls back when its bytes run out.
class OneWayStream : public vcl::TStream {
public:
  OneWayStream(std::vector<uint8_t> Data, std::function<void()> OnEnd) : fData(std::move(Data)), fOnEnd(std::move(OnEnd)) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(fData.size()) - fPos);
    if (n > 0) std::memcpy(Buffer, fData.data() + fPos, static_cast<size_t>(n));
    fPos += std::max<int64_t>(n, 0);
    if (n < Count && fOnEnd) fOnEnd();
    return std::max<int64_t>(n, 0);
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    if (Origin == vcl::soCurrent && Offset == 0) return fPos;
    throw vcl::EStreamError("cannot seek");
  }

private:
  std::vector<uint8_t> fData;
  std::function<void()> fOnEnd;
  int64_t fPos = 0;
};

TEST_F(VirtualImageListTest, AStreamWithoutSizeGrowsTheStoreOnlyAsBytesArrive) {
  TBLVirtualImageList list("T", true);
  TBLBitmap one(1, 1, bl8g, 0x11, 255);
  list.AddBLBitmap(one);
  vcl::TMemoryStream s;
  list.SaveToStream(s, nullptr, nullptr);
  std::vector<uint8_t> d = Bytes(s);
  // Claims 6000 x 6000 x 3 bytes (108 MB), brings 3 MB.
  Put32(d, kRecordsAt + 24, 6000);
  Put32(d, kRecordsAt + 28, 6000);
  Put32(d, kRecordsAt + 32, 24);
  d[kRecordsAt + 36] = bl24RGB;
  Put64(d, kRecordsAt + 8, TBLVirtualImageList::ImageDataSize(6000, 6000, 24, bl24RGB, false));
  d.resize(kRecordsAt + 48);
  d.resize(d.size() + 3 * 1024 * 1024, 0x77);
  int64_t storeAtEnd = -1;
  OneWayStream in(d, [&] { storeAtEnd = list.MemMap().SimFile()->Size(); });
  EXPECT_THROW(list.LoadFromStream(in, nullptr, nullptr), vcl::EReadError);
  EXPECT_GT(storeAtEnd, 0);
  EXPECT_LE(storeAtEnd, 5 * 1024 * 1024);
  EXPECT_EQ(list.GetImageCount(), 0);

  // The same stream whole loads.
  OneWayStream good(Bytes(s), nullptr);
  ASSERT_TRUE(list.LoadFromStream(good, nullptr, nullptr));
  EXPECT_EQ(list.GetImageCount(), 1);
}

TEST_F(VirtualImageListTest, TheTemporaryFileHasNoNameAndIsClosedOnEveryPath) {
  const std::string folder = fScratch.path + "/";
  auto entries = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(fScratch.path)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  const int before = OpenFilesIn(folder);
  {
    TBLVirtualImageList list("ILIST", true);
    auto src = Pattern(30, 20, bl24RGB, true);
    for (int i = 0; i < 3; ++i) list.AddBLBitmap(*src);
    EXPECT_EQ(OpenFilesIn(folder), before + 1);
    EXPECT_EQ(entries(), 0);
    vcl::TMemoryStream s;
    list.SaveToStream(s, nullptr, nullptr);
    std::vector<uint8_t> cut = Bytes(s);
    cut.resize(cut.size() - 10);
    TBLMemStream in(cut.data(), static_cast<int64_t>(cut.size()));
    EXPECT_FALSE(TryLoad(list, in));
    // The failed load's store is gone; one fresh store is left.
    EXPECT_EQ(OpenFilesIn(folder), before + 1);
    EXPECT_EQ(entries(), 0);
  }
  EXPECT_EQ(OpenFilesIn(folder), before);
  EXPECT_EQ(entries(), 0);
}

TEST_F(VirtualImageListTest, SavingWhileAnotherThreadMapsImagesGivesWholeStreams) {
  TBLVirtualImageList list("T", false);
  list.SetMaxImagesInMemory(2);
  std::vector<std::unique_ptr<TBLBitmap>> src;
  std::vector<TBLVirtualImageRecord*> recs;
  for (int i = 0; i < 8; ++i) {
    src.push_back(Pattern(16, 16, bl24RGB, false, i));
    recs.push_back(list.AddBLBitmap(*src.back()));
  }
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int n = 0; !stop && n < 100000; ++n) {
      TBLVirtualImageRecord* r = recs[static_cast<size_t>(n) % recs.size()];
      TBLBitmap* b = list.GetBitmap(r);
      if (b != nullptr) list.ReleaseBitmap(b, true);
      list.SetImageIdentifier(r, n % 2 ? "x" : "y");
    }
  });
  for (int round = 0; round < 30; ++round) {
    vcl::TMemoryStream s;
    list.SaveToStream(s, nullptr, nullptr);
    s.SetPosition(0);
    TBLVirtualImageList back("T", false);
    ASSERT_TRUE(back.LoadFromStream(s, nullptr, nullptr));
    ASSERT_EQ(back.GetImageCount(), 8);
    TBLBitmap got;
    ASSERT_TRUE(back.CopyToBLBitmap(back.GetImageFromIndex(round % 8), got));
    ExpectSamePicture(*src[static_cast<size_t>(round % 8)], got, "round " + std::to_string(round));
  }
  stop = true;
  worker.join();
}

}  // namespace
