// The storage kinds, the roads between them, and row access on each.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap_fixture.h"
#include "../support/enum_printing.h"
#include "foundation/bit_helpers.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;
using bitmaptest::HookLog;
using testsupport::MessageOf;

uint8_t* Row(TBLBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// The bytes of stored row S of a file-backed bitmap, read from the store.
std::vector<uint8_t> StoredFileRow(const TBLBitmap& b, int32_t S) {
  vcl::TStream* store = b.MemMap().SimFile();
  std::vector<uint8_t> bytes(static_cast<size_t>(b.RowLen()));
  store->SetPosition(S * b.RowLen());
  store->ReadBuffer(bytes.data(), b.RowLen());
  return bytes;
}

// ---- Each storage kind, every pixel format, written and read back

enum TStorageKind { skMemoryBlock, skFragments, skFile, skTBitmap };

std::string KindName(TStorageKind k) {
  switch (k) {
    case skMemoryBlock: return "MemoryBlock";
    case skFragments: return "Fragments";
    case skFile: return "File";
    default: return "TBitmap";
  }
}

class StorageKindTest : public BitmapTest,
                        public ::testing::WithParamInterface<std::tuple<TStorageKind, TBLPixelFormat>> {};

TEST_P(StorageKindTest, RowsWrittenAreReadBack) {
  const auto [kind, format] = GetParam();
  TBLBitmap b;
  switch (kind) {
    case skMemoryBlock: b.SetMinFileSize(INT64_MAX); break;
    case skFragments:
      b.SetMinFileSize(INT64_MAX);
      HookLog().FailBlocks = true;
      break;
    case skFile: b.SetMinFileSize(64); break;  // far below the image
    case skTBitmap: ASSERT_TRUE(b.SetLocation(blTBitmap)); break;
  }
  const bool refused = kind == skTBitmap && (format == bl32f || format == blCMYK || format == bl48RGB ||
                                            format == blCIELab);
  ASSERT_EQ(b.Allocate(37, 23, format, blNoFill, 255), !refused);
  if (refused) {
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    return;
  }
  const TBLLocation expected = kind == skFile ? blFile : kind == skTBitmap && format != bl16g ? blTBitmap : blMemory;
  ASSERT_EQ(b.Location(), expected);
  EXPECT_EQ(b.FragmentsCount(), kind == skFragments ? 4 : 0);
  EXPECT_EQ(b.PixelFormat(), format);
  EXPECT_EQ(b.RowLen(), BitmapRowLength(37, PixelFormatBitCount(format), 32));
  bitmaptest::WriteRows(b, 5);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 5), -1);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 5, true), -1);
  // The same rows through the other row order.
  b.SetOrigin(blboTOPLEFT);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 5), -1);
  b.SetOrigin(blboBOTTOMLEFT);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 5, true), -1);
}

INSTANTIATE_TEST_SUITE_P(AllKindsAndFormats, StorageKindTest,
                         ::testing::Combine(::testing::Values(skMemoryBlock, skFragments, skFile, skTBitmap),
                                            ::testing::ValuesIn(bitmaptest::kAllFormats)),
                         [](const auto& info) {
                           return KindName(std::get<0>(info.param)) + "_" +
                                  std::to_string(int(std::get<1>(info.param)));
                         });

// ---- Memory block

TEST_F(BitmapTest, MemoryBlockIs64ByteAlignedWith128SpareBytes) {
  struct TCase {
    TBLMemoryAllocator Allocator;
    bool Heap;
    bool Forced;
  };
  for (const TCase& c : {TCase{blmaAuto, false, false}, TCase{blmaSystem, false, true}, TCase{blmaVCL, true, false}}) {
    bitmaptest::InstallRecordingHooks();
    TBLBitmap b;
    b.SetMemoryAllocator(c.Allocator);
    ASSERT_TRUE(b.Allocate(33, 7, bl24RGB, blNoFill, 255));
    ASSERT_EQ(b.Location(), blMemory);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Memory()) % 64, 0u);
    const int64_t size = 100 * 7;
    if (c.Heap) {
      EXPECT_EQ(HookLog().HeapRequests, std::vector<int64_t>{size + 128});
      EXPECT_TRUE(HookLog().BlockRequests.empty());
    } else {
      EXPECT_EQ(HookLog().BlockRequests, std::vector<int64_t>{size + 128});
      EXPECT_EQ(HookLog().BlockForced, std::vector<bool>{c.Forced});
    }
    // Every byte of the image, up to the last row's end, is usable.
    bitmaptest::WriteRows(b, 2);
    EXPECT_EQ(bitmaptest::FirstBadRow(b, 2), -1);
  }
}

TEST_F(BitmapTest, OneMemoryBlockIsStoredBottomUp) {
  TBLBitmap b(3, 2, bl8g, blNoFill, 255);
  ASSERT_EQ(b.Location(), blMemory);
  auto* memory = static_cast<uint8_t*>(b.Memory());
  EXPECT_EQ(b.GetScanline(0), memory + b.RowLen());
  EXPECT_EQ(b.GetScanline(1), memory);
  Row(b, 0)[0] = 'T';
  Row(b, 1)[0] = 'B';
  b.SetOrigin(blboTOPLEFT);
  EXPECT_EQ(b.GetScanline(0), memory);
  EXPECT_EQ(Row(b, 0)[0], 'T');
  EXPECT_EQ(Row(b, 1)[0], 'B');
  // GetSegment counts whole bytes per pixel; 1-bit rows give the row start.
  TBLBitmap rgb(5, 3, bl24RGB, blNoFill, 255);
  EXPECT_EQ(rgb.GetSegment(2, 4, 1), Row(rgb, 2) + 12);
  TBLBitmap bits(20, 3, bl1g, blNoFill, 255);
  EXPECT_EQ(bits.GetSegment(2, 4, 1), bits.GetScanline(2));
}

// ---- Fragments

TEST_F(BitmapTest, FragmentsAreStoredTopDown) {
  std::vector<std::vector<uint8_t>> blocks(3, std::vector<uint8_t>(3 * 4));
  void* fragments[3] = {blocks[0].data(), blocks[1].data(), blocks[2].data()};
  TBLBitmap b;
  b.EncapsulateFragmentedMemory(3, 3, fragments, 4, 7, bl8g, true, blboBOTTOMLEFT);
  EXPECT_EQ(b.FragmentsCount(), 3);
  EXPECT_EQ(b.Memory(), nullptr);
  EXPECT_EQ(b.GetScanline(0), blocks[0].data());
  EXPECT_EQ(b.GetScanline(2), blocks[0].data() + 8);
  EXPECT_EQ(b.GetScanline(3), blocks[1].data());
  EXPECT_EQ(b.GetScanline(6), blocks[2].data());
  b.SetOrigin(blboTOPLEFT);
  EXPECT_EQ(b.GetScanline(6), blocks[0].data());
  b.FreeImage(true);
  EXPECT_EQ(blocks[0].size(), 12u);  // the caller's, untouched by FreeImage
}

TEST_F(BitmapTest, NoContiguousBlockGivesFourFragments) {
  HookLog().FailBlocks = true;
  TBLBitmap b(10, 9, bl8g, 7, 255);
  ASSERT_EQ(b.Location(), blMemory);
  EXPECT_EQ(b.FragmentsCount(), 4);
  EXPECT_EQ(b.RowsPerFragment(), 3);  // Ceil(9 / 4)
  EXPECT_EQ(HookLog().FragmentRequests, std::vector<int64_t>(4, 3 * 12));
  EXPECT_EQ(Row(b, 8)[9], 7);
  // The fourth fragment is not used at all here; rows 0-2 share the first.
  EXPECT_EQ(Row(b, 1) - Row(b, 0), 12);
}

// 1600 rows of 128 KiB: fragments of 400, 200 and 100 rows are tried; 50
// rows would be under 10 MiB and are not.
TEST_F(BitmapTest, FragmentsDoubleUntilTheyWouldBeSmallerThanTenMiB) {
  BLGlobalSettings()->SetAutoLocateOnDisk(false);
  HookLog().FailBlocks = true;
  HookLog().FailFragmentsAbove = 0;
  TBLBitmap b;
  b.SetMinFileSize(INT64_MAX);
  EXPECT_FALSE(b.Allocate(131072, 1600, bl8g, blNoFill, 255));
  EXPECT_EQ(b.Width(), 0);
  const int64_t row = 131072;
  EXPECT_EQ(HookLog().FragmentRequests, (std::vector<int64_t>{400 * row, 200 * row, 100 * row}));

  // With 100-row fragments granted, 16 of them hold the image.
  bitmaptest::InstallRecordingHooks();
  HookLog().FailBlocks = true;
  HookLog().FailFragmentsAbove = 100 * row;
  ASSERT_TRUE(b.Allocate(131072, 1600, bl8g, blNoFill, 255));
  EXPECT_EQ(b.FragmentsCount(), 16);
  EXPECT_EQ(b.RowsPerFragment(), 100);
  for (int32_t y : {0, 99, 100, 101, 799, 800, 1599}) {
    Row(b, y)[0] = static_cast<uint8_t>(y);
    Row(b, y)[row - 1] = static_cast<uint8_t>(y >> 3);
  }
  for (int32_t y : {0, 99, 100, 101, 799, 800, 1599}) {
    EXPECT_EQ(Row(b, y)[0], static_cast<uint8_t>(y));
    EXPECT_EQ(Row(b, y)[row - 1], static_cast<uint8_t>(y >> 3));
  }
}

TEST_F(BitmapTest, FragmentsStopAtTheHeight) {
  BLGlobalSettings()->SetAutoLocateOnDisk(false);
  HookLog().FailBlocks = true;
  HookLog().FailFragmentsAbove = 0;
  TBLBitmap b;
  EXPECT_FALSE(b.Allocate(8, 6, bl8g, blNoFill, 255));
  // Four fragments are always tried; eight would be more than the rows.
  EXPECT_EQ(HookLog().FragmentRequests.size(), 1u);
  BLGlobalSettings()->SetAutoFragmentBitmap(false);
  HookLog().FragmentRequests.clear();
  EXPECT_FALSE(b.Allocate(8, 60, bl8g, blNoFill, 255));
  EXPECT_TRUE(HookLog().FragmentRequests.empty());
}

TEST_F(BitmapTest, NoMemoryAtAllGoesToTheFileOrFails) {
  HookLog().FailBlocks = true;
  HookLog().FailFragmentsAbove = 0;
  TBLBitmap b;
  b.SetMinFileSize(INT64_MAX);
  ASSERT_TRUE(b.Allocate(10, 10, bl24RGB, blNoFill, 255));
  EXPECT_EQ(b.Location(), blFile);
  bitmaptest::WriteRows(b, 9);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 9), -1);

  // And nothing at all: False, 0 x 0, no exception.
  HookLog().FailFiles = true;
  TBLBitmap c;
  c.SetMinFileSize(INT64_MAX);
  EXPECT_FALSE(c.Allocate(10, 10, bl24RGB, blNoFill, 255));
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_EQ(c.Width(), 0);
}

// ---- Size decides between memory and the file

TEST_F(BitmapTest, SizeAloneChoosesMemoryOrFile) {
  TBLBitmap b;
  b.SetMinFileSize(1000);
  ASSERT_TRUE(b.Allocate(100, 50, bl24RGB, blNoFill, 255));  // 15000 bytes
  EXPECT_EQ(b.Location(), blFile);
  EXPECT_EQ(HookLog().FileRequests, std::vector<int64_t>{15000});
  ASSERT_TRUE(b.Allocate(10, 10, bl24RGB, blNoFill, 255));  // 320 bytes
  EXPECT_EQ(b.Location(), blMemory);
  ASSERT_TRUE(b.Allocate(100, 50, bl24RGB, blNoFill, 255));
  EXPECT_EQ(b.Location(), blFile);
  // A file that cannot be made leaves the image in memory.
  HookLog().FailFiles = true;
  ASSERT_TRUE(b.Allocate(100, 51, bl24RGB, blNoFill, 255));
  EXPECT_EQ(b.Location(), blMemory);
}

// ---- What the machine can hold

// An image is asked for only where the machine can hold it: memory it
// cannot back goes to the file, a file it cannot hold to memory, and
// neither is a plain failure with nothing allocated.
TEST_F(BitmapTest, StorageStaysWithinWhatTheMachineHolds) {
  constexpr int64_t kNone = -1;
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct TCase {
    const char* Name;
    int32_t Width, Height;
    int64_t MinFileSize;  // INT64_MAX: memory first; 0: the file first
    int64_t MemoryLimit, FolderLimit;
    bool AutoLocateOnDisk;
    bool Allocated;
    TBLLocation Location;  // when allocated
  };
  // 100 x 100 bl24RGB takes 30000 bytes.
  const TCase cases[] = {
      {"huge, memory first", 200000, 200000, INT64_MAX, kGiB, kGiB, true, false, blMemory},
      {"huge, file first", 200000, 200000, 0, kGiB, kGiB, true, false, blMemory},
      {"memory too small: the file", 100, 100, INT64_MAX, 29999, kNone, true, true, blFile},
      {"memory too small, no disk", 100, 100, INT64_MAX, 29999, kNone, false, false, blMemory},
      {"folder too small: memory", 100, 100, 0, kNone, 29999, true, true, blMemory},
      {"both just hold it", 100, 100, INT64_MAX, 30000, 30000, true, true, blMemory},
      {"neither holds it", 100, 100, 0, 29999, 29999, true, false, blMemory},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    bitmaptest::InstallRecordingHooks();
    HookLog().MemoryLimit = c.MemoryLimit;
    HookLog().FolderLimit = c.FolderLimit;
    BLGlobalSettings()->SetAutoLocateOnDisk(c.AutoLocateOnDisk);
    TBLBitmap b;
    b.SetMinFileSize(c.MinFileSize);
    EXPECT_EQ(b.Allocate(c.Width, c.Height, bl24RGB, blNoFill, 255), c.Allocated);
    const int64_t size = BitmapRowLength(c.Width, 24, 32) * c.Height;
    const bool memoryHolds = c.MemoryLimit < 0 || size <= c.MemoryLimit;
    const bool folderHolds = c.FolderLimit < 0 || size <= c.FolderLimit;
    // Nothing is requested where the machine cannot hold it.
    if (!memoryHolds) {
      EXPECT_TRUE(HookLog().BlockRequests.empty());
      EXPECT_TRUE(HookLog().FragmentRequests.empty());
      EXPECT_TRUE(HookLog().HeapRequests.empty());
    }
    if (!folderHolds) {
      EXPECT_TRUE(HookLog().FileRequests.empty());
    }
    for (int64_t asked : HookLog().MemoryChecks) EXPECT_EQ(asked, size);
    for (int64_t asked : HookLog().FolderChecks) EXPECT_EQ(asked, size);
    if (c.Allocated) {
      EXPECT_EQ(b.Location(), c.Location);
      EXPECT_EQ(b.Width(), c.Width);
      bitmaptest::WriteRows(b, 4);
      EXPECT_EQ(bitmaptest::FirstBadRow(b, 4), -1);
    } else {
      EXPECT_TRUE(b.IsEmpty());
      EXPECT_EQ(b.Width(), 0);
      EXPECT_EQ(b.Height(), 0);
    }
  }
}

TEST_F(BitmapTest, RunTimeBitmapStaysWithinMemory) {
  HookLog().MemoryLimit = 29999;
  TBLBitmap b;
  ASSERT_TRUE(b.SetLocation(blTBitmap));
  EXPECT_FALSE(b.Allocate(100, 100, bl24RGB, blNoFill, 255));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(HookLog().MemoryChecks, std::vector<int64_t>{30000});
  HookLog().MemoryLimit = 30000;
  EXPECT_TRUE(b.Allocate(100, 100, bl24RGB, blNoFill, 255));
  EXPECT_EQ(b.Location(), blTBitmap);
}

// With the machine's own limits: six terabytes are more than any machine
// running these tests backs, in memory or (here) in a file, and are refused
// at once; the system itself would grant them as address space, a fragment
// at a time. An ordinary large image still gets its storage.
TEST_F(BitmapTest, MachineLimitsRefuseWhatNoMachineHoldsAndKeepOrdinaryImages) {
  ResetBitmapMemoryHooks();
  const TBLBitmapMemoryHooks machine = BitmapMemoryHooks();
  bitmaptest::InstallRecordingHooks();
  BitmapMemoryHooks().MemoryBacks = machine.MemoryBacks;
  BitmapMemoryHooks().TempFolderHolds = machine.TempFolderHolds;
  HookLog().FailFiles = true;  // no real file of that size, whatever the disk
  for (int64_t minFileSize : {INT64_MAX, int64_t{0}}) {
    TBLBitmap huge;
    huge.SetMinFileSize(minFileSize);
    EXPECT_FALSE(huge.Allocate(1000000, 1000000, bl48RGB, blNoFill, 255));
    EXPECT_TRUE(huge.IsEmpty());
    EXPECT_TRUE(HookLog().BlockRequests.empty());
    EXPECT_TRUE(HookLog().FragmentRequests.empty());
  }

  ResetBitmapMemoryHooks();
  TBLBitmap large;
  ASSERT_TRUE(large.Allocate(8000, 8000, bl24RGB, blNoFill, 255));
  EXPECT_EQ(large.Width(), 8000);
  EXPECT_NE(large.GetScanline(7999), nullptr);
  TBLBitmap small;
  EXPECT_TRUE(small.Allocate(64, 64, bl24RGB, 0, 255));
}

// ---- File rows

class FileRowsTest : public BitmapTest {
protected:
  void SetUp() override {
    BitmapTest::SetUp();
    b.SetMinFileSize(0);
    ASSERT_TRUE(b.Allocate(8, 10, bl8g, blNoFill, 255));
    ASSERT_EQ(b.Location(), blFile);
    bitmaptest::WriteRows(b, 1);
  }
  TBLBitmap b;
};

TEST_F(FileRowsTest, GetScanlineKeepsOneRowMapped) {
  Row(b, 0);
  Row(b, 1);
  EXPECT_EQ(b.MemMap().Mapped().size(), 1u);
  EXPECT_EQ(b.MemMap().Mapped()[0].Position, 8);
  b.UnmapAllRows();
  EXPECT_TRUE(b.MemMap().Mapped().empty());
  // Stored top-down: row 3 at offset 3 x RowLen.
  EXPECT_EQ(StoredFileRow(b, 3)[0], bitmaptest::PatternByte(3, 0, 1));
}

TEST_F(FileRowsTest, GetRowKeepsAnyNumberMappedUntilFreed) {
  uint8_t* r0 = static_cast<uint8_t*>(b.GetRow(0));
  uint8_t* r1 = static_cast<uint8_t*>(b.GetRow(1));
  Row(b, 2);  // a scanline in between does not touch them
  uint8_t* r3 = static_cast<uint8_t*>(b.GetRow(3));
  EXPECT_EQ(b.MemMap().Mapped().size(), 3u);  // GetRow dropped the scanline's mapping
  r0[0] = 'a';
  r1[0] = 'b';
  r3[0] = 'd';
  b.FreeRow(1);
  EXPECT_EQ(b.MemMap().Mapped().size(), 2u);
  EXPECT_EQ(StoredFileRow(b, 1)[0], 'b');
  b.FreeRow(1);  // nothing left for row 1: nothing happens
  b.FreeRow(0);
  b.FreeRow(3);
  EXPECT_TRUE(b.MemMap().Mapped().empty());
  EXPECT_EQ(StoredFileRow(b, 0)[0], 'a');
  EXPECT_EQ(StoredFileRow(b, 3)[0], 'd');
}

TEST_F(FileRowsTest, WriteOnlyRowsReachTheFileAlsoTopLeft) {
  b.SetAccess({bldWrite});
  auto* r = static_cast<uint8_t*>(b.GetRow(5));
  std::memset(r, 'w', 8);
  b.FreeRow(5);
  EXPECT_EQ(StoredFileRow(b, 5)[7], 'w');
  b.SetAccess({bldRead, bldWrite});
  b.SetOrigin(blboTOPLEFT);
  b.SetAccess({bldWrite});
  r = static_cast<uint8_t*>(b.GetRow(5));
  std::memset(r, 'x', 8);
  b.FreeRow(5);
  EXPECT_EQ(StoredFileRow(b, 10 - 1 - 5)[0], 'x');
}

TEST_F(FileRowsTest, ReadOnlyRowsAreNotWrittenBack) {
  b.SetAccess({bldRead});
  Row(b, 4)[0] = 'r';
  Row(b, 5);
  EXPECT_EQ(StoredFileRow(b, 4)[0], bitmaptest::PatternByte(4, 0, 1));
  b.SetAccess({bldRead, bldWrite});
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 1), -1);
}

// ---- Run-time bitmap storage

TEST_F(BitmapTest, RunTimeBitmapRowsAreItsOwnUpright) {
  TBLBitmap b;
  vcl::TBitmap* vcl = b.VclBitmap();
  ASSERT_NE(vcl, nullptr);
  EXPECT_EQ(b.Location(), blTBitmap);
  ASSERT_TRUE(b.Allocate(5, 4, bl24RGB, blNoFill, 255));
  vcl = b.VclBitmap();
  EXPECT_EQ(vcl->PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(vcl->Width(), 5);
  for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(b.GetScanline(y), vcl->ScanLine(y));
  EXPECT_EQ(b.Memory(), vcl->ScanLine(3));
  EXPECT_EQ(b.TBitmapScanlines().size(), 4u);
  bitmaptest::WriteRows(b, 6);
  // Upside down with blboTOPLEFT, and the canvas draws on logical rows.
  b.SetOrigin(blboTOPLEFT);
  EXPECT_EQ(b.GetScanline(0), vcl->ScanLine(3));
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 6), -1);
  gdi::XFORM transform;
  ASSERT_TRUE(gdi::GetWorldTransform(vcl->Canvas()->Handle(), transform));
  EXPECT_EQ(transform, (gdi::XFORM{1, 0, 0, -1, 0, 3}));
  b.SetOrigin(blboBOTTOMLEFT);
  ASSERT_TRUE(gdi::GetWorldTransform(vcl->Canvas()->Handle(), transform));
  EXPECT_EQ(transform, gdi::XFORM{});
}

TEST_F(BitmapTest, RunTimeBitmapSizeAndFormatAreReadFromIt) {
  TBLBitmap b;
  ASSERT_TRUE(b.SetLocation(blTBitmap));
  ASSERT_TRUE(b.Allocate(6, 3, bl8g, blNoFill, 255));
  EXPECT_TRUE(IsGrayPalette(*b.VclBitmap()));
  EXPECT_EQ(b.PixelFormat(), bl8g);
  // Someone draws on the run-time bitmap and changes it.
  b.VclBitmap()->SetSize(9, 2);
  EXPECT_EQ(b.Width(), 9);
  EXPECT_EQ(b.Height(), 2);
  EXPECT_EQ(b.RowLen(), 12);
  EXPECT_EQ(b.GetScanline(1), b.VclBitmap()->ScanLine(1));
  b.VclBitmap()->SetPixelFormat(vcl::pf32bit);
  EXPECT_EQ(b.PixelFormat(), bl32RGB);
  // Formats without a pixel format of their own become 24-bit on reading.
  b.VclBitmap()->SetPixelFormat(vcl::pf4bit);
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
  EXPECT_EQ(b.VclBitmap()->PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(b.RowLen(), 28);
}

TEST_F(BitmapTest, RunTimeBitmapTakesPaletteImagesWithTheirPalette) {
  TBLBitmap b;
  ASSERT_TRUE(b.SetLocation(blTBitmap));
  ASSERT_TRUE(b.Allocate(4, 4, bl8p, blNoFill, 255));
  b.SetPalette(3, TRGB{30, 20, 10});
  gdi::RGBQUAD quad;
  ASSERT_EQ(gdi::GetDIBColorTable(b.VclBitmap()->Canvas()->Handle(), 3, 1, &quad), 1u);
  EXPECT_EQ(quad, (gdi::RGBQUAD{30, 20, 10, 0}));
  gdi::PALETTEENTRY entry;
  ASSERT_EQ(gdi::GetPaletteEntries(b.VclBitmap()->Palette(), 3, 1, &entry), 1u);
  EXPECT_EQ(entry, (gdi::PALETTEENTRY{10, 20, 30, 0}));
}

TEST_F(BitmapTest, RunTimeBitmapRefusesFormatsItCannotHold) {
  struct TCase {
    TBLPixelFormat Format;
    const char* Text;
  };
  const TCase cases[] = {
      {bl32f, "bl32f pixel format not allowed when BLBitmap.Location=blTBitmap"},
      {blCMYK, "blCMYK pixel format not allowed when BLBitmap.Location=blTBitmap"},
      {bl48RGB, "blRGB48 pixel format not allowed when BLBitmap.Location=blTBitmap"},
      {blCIELab, "blCIELab pixel format not allowed when BLBitmap.Location=blTBitmap"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(MessageOf([&] { VclPixelFormatFor(c.Format); }), c.Text);
    TBLBitmap b;
    ASSERT_TRUE(b.SetLocation(blTBitmap));
    EXPECT_FALSE(b.Allocate(4, 4, c.Format, blNoFill, 255));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
  }
  EXPECT_EQ(VclPixelFormatFor(bl8g), vcl::pf8bit);
  EXPECT_EQ(VclPixelFormatFor(bl1g), vcl::pf1bit);
  EXPECT_EQ(MessageOf([&] { VclPixelFormatFor(blNull); }), "Unsupported pixel format");
}

// 16-bit gray has no run-time pixel format; it keeps its 16 bits in memory
// rather than shrink to 8 behind the caller's back.
TEST_F(BitmapTest, SixteenBitGrayStaysWholeOutsideTheRunTimeBitmap) {
  TBLBitmap b;
  ASSERT_TRUE(b.SetLocation(blTBitmap));
  ASSERT_TRUE(b.Allocate(5, 3, bl16g, 65535, 255));
  EXPECT_EQ(b.PixelFormat(), bl16g);
  EXPECT_EQ(b.Location(), blMemory);
  EXPECT_EQ(b.RowLen(), 12);
  const auto* row = reinterpret_cast<const uint16_t*>(b.GetScanline(2));
  EXPECT_EQ(row[4], 65535);
  EXPECT_FALSE(b.SetLocation(blTBitmap));
  EXPECT_EQ(b.Location(), blMemory);
  EXPECT_EQ(reinterpret_cast<const uint16_t*>(b.GetScanline(2))[4], 65535);
}

TEST_F(BitmapTest, EncapsulatedRunTimeBitmapStaysTheCallers) {
  vcl::TBitmap vcl;
  vcl.SetPixelFormat(vcl::pf8bit);
  vcl.SetSize(3, 2);
  static_cast<uint8_t*>(vcl.ScanLine(0))[1] = 9;
  {
    TBLBitmap b;
    b.EncapsulateTBitmap(&vcl, true);
    EXPECT_TRUE(b.EncapsulatedFromTBitmap());
    EXPECT_EQ(b.Location(), blTBitmap);
    EXPECT_EQ(b.PixelFormat(), bl8p);
    EXPECT_EQ(b.PaletteLength(), 256);
    EXPECT_EQ(b.GetPalette(255), (TRGB{255, 255, 255}));  // from the logical palette
    EXPECT_EQ(Row(b, 0)[1], 9);
    // The same bitmap again changes nothing; reallocating reshapes it.
    b.EncapsulateTBitmap(&vcl, false);
    ASSERT_TRUE(b.Allocate(4, 4, bl24RGB, blNoFill, 255));
    EXPECT_EQ(vcl.PixelFormat(), vcl::pf24bit);
    EXPECT_EQ(vcl.Width(), 4);
  }
  EXPECT_EQ(vcl.Width(), 4);  // not freed with the bitmap
  vcl::TBitmap sixteen;
  sixteen.SetPixelFormat(vcl::pf16bit);
  sixteen.SetSize(3, 3);
  TBLBitmap c;
  c.EncapsulateTBitmap(&sixteen, true);
  EXPECT_EQ(c.PixelFormat(), bl24RGB);
  EXPECT_EQ(sixteen.PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(c.RowLen(), sixteen.RowLength());
}

// ---- Moving between storages

TEST_F(BitmapTest, SetLocationMovesThePixels) {
  TBLBitmap b(13, 6, bl24RGB, blNoFill, 77);
  b.SetOrigin(blboTOPLEFT);
  bitmaptest::WriteRows(b, 8);
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.SetLocation(blFile));
  EXPECT_EQ(b.Location(), blFile);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 8), -1);
  ASSERT_TRUE(b.SetLocation(blTBitmap));
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 8), -1);
  b.SetMinFileSize(INT64_MAX);
  ASSERT_TRUE(b.SetLocation(blMemory));
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 8), -1);
  EXPECT_EQ(b.Origin(), blboTOPLEFT);
  EXPECT_EQ(b.GetScanline(0), b.Memory());
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Row(*b.AlphaChannelOpt(), 5)[12], 77);
}

TEST_F(BitmapTest, SetLocationKeepsTheImageWhereItCannotGo) {
  TBLBitmap b(7, 4, bl48RGB, blNoFill, 255);
  bitmaptest::WriteRows(b, 3);
  EXPECT_FALSE(b.SetLocation(blTBitmap));  // the format is refused
  EXPECT_EQ(b.Location(), blMemory);
  EXPECT_EQ(b.PixelFormat(), bl48RGB);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 3), -1);

  EXPECT_FALSE(b.SetLocation(blFile));  // small: the size rule keeps it in memory
  EXPECT_EQ(b.Location(), blMemory);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 3), -1);

  // No memory, fragments or file for the way back from a run-time bitmap:
  // the image stays in it.
  TBLBitmap v;
  ASSERT_TRUE(v.SetLocation(blTBitmap));
  ASSERT_TRUE(v.Allocate(7, 4, bl24RGB, blNoFill, 255));
  bitmaptest::WriteRows(v, 4);
  HookLog().FailBlocks = true;
  HookLog().FailFragmentsAbove = 0;
  HookLog().FailFiles = true;
  EXPECT_FALSE(v.SetLocation(blMemory));
  EXPECT_EQ(v.Location(), blTBitmap);
  EXPECT_EQ(bitmaptest::FirstBadRow(v, 4), -1);
}

}  // namespace
