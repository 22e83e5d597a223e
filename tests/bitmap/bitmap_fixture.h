// Shared by the bitmap tests: process-wide settings for the duration of a
// test, memory hooks that fail on request and record what was asked, and
// row patterns that tell every row and format apart.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "foundation/large_blocks.h"
#include "foundation/settings.h"
#include "io/file_formats.h"

namespace bitmaptest {

inline constexpr bl::TBLPixelFormat kAllFormats[] = {bl::bl1g,   bl::bl8p,    bl::bl8g,    bl::bl16g,
                                                     bl::bl24RGB, bl::bl32f,  bl::blCMYK,  bl::bl48RGB,
                                                     bl::blCIELab, bl::bl32RGB};

// What the hooks were asked and from which size on they refuse.
struct THookLog {
  std::vector<int64_t> BlockRequests;
  std::vector<bool> BlockForced;
  std::vector<int64_t> FragmentRequests;
  std::vector<int64_t> HeapRequests;
  std::vector<int64_t> FileRequests;
  bool FailBlocks = false;
  bool FailHeap = false;
  bool FailFiles = false;
  // Fragments larger than this are refused; -1 refuses none.
  int64_t FailFragmentsAbove = -1;
  // What the machine is said to hold in memory and in the temporary
  // folder; -1 sets no limit. Every size asked about is kept.
  int64_t MemoryLimit = -1;
  int64_t FolderLimit = -1;
  std::vector<int64_t> MemoryChecks;
  std::vector<int64_t> FolderChecks;
};

inline THookLog& HookLog() {
  static THookLog log;
  return log;
}

inline void InstallRecordingHooks() {
  HookLog() = THookLog();
  bl::TBLBitmapMemoryHooks& hooks = bl::BitmapMemoryHooks();
  hooks.AllocLargeBlock = [](bool ForceGlobal, int64_t Size) -> void* {
    HookLog().BlockRequests.push_back(Size);
    HookLog().BlockForced.push_back(ForceGlobal);
    return HookLog().FailBlocks ? nullptr : bl::AllocLargeBlock(ForceGlobal, Size);
  };
  hooks.GlobalAllocZeroed = [](int64_t Size) -> void* {
    HookLog().FragmentRequests.push_back(Size);
    const int64_t limit = HookLog().FailFragmentsAbove;
    return limit >= 0 && Size > limit ? nullptr : bl::GlobalAllocZeroed(Size);
  };
  hooks.GetMem = [](int64_t Size) -> void* {
    HookLog().HeapRequests.push_back(Size);
    void* p = nullptr;
    if (!HookLog().FailHeap) bl::TryGetMem(p, Size);
    return p;
  };
  hooks.AllocateFile = [](bl::TBLFileBuffer& Buffer, int64_t Size) {
    HookLog().FileRequests.push_back(Size);
    return !HookLog().FailFiles && Buffer.AllocateFile("IMG", true, Size);
  };
  hooks.MemoryBacks = [](int64_t Size) {
    HookLog().MemoryChecks.push_back(Size);
    return HookLog().MemoryLimit < 0 || Size <= HookLog().MemoryLimit;
  };
  hooks.TempFolderHolds = [](int64_t Size) {
    HookLog().FolderChecks.push_back(Size);
    return HookLog().FolderLimit < 0 || Size <= HookLog().FolderLimit;
  };
}

// Settings and hooks for one test; both back to their defaults afterwards.
class BitmapTest : public ::testing::Test {
protected:
  void SetUp() override {
    bl::CreateGlobalSettings();
    InstallRecordingHooks();
  }
  void TearDown() override {
    bl::ResetBitmapMemoryHooks();
    bl::FreeGlobalSettings();
  }
};

// With the file formats registered, for loads and saves.
class BitmapWithFormatsTest : public BitmapTest {
protected:
  void SetUp() override {
    BitmapTest::SetUp();
    bl::RegisterInternalFileFormats();
  }
  void TearDown() override {
    bl::FreeFileFormatRegistry();
    BitmapTest::TearDown();
  }
};

// A view that answers every question with nothing; tests override what
// they watch.
class StubViewLink : public bl::TBLViewLink {
public:
  StubViewLink() : TBLViewLink(nullptr) {}
  bool HasParent() const override { return false; }
  bl::TBLBitmap* ViewBitmap() override { return nullptr; }
  void* AddBitmapChangeEvent(bl::TBLViewBitmapChangeEvent) override { return nullptr; }
  void RemoveBitmapChangeEvent(void*) override {}
  bl::TColor Background() const override { return 0; }
  void SetBackground(bl::TColor) override {}
  void WorkNotification(bl::TBLIOWorkType) override {}
  void UpdateFromIO() override {}
  void ImageChange() override {}
  void HandleNeeded() override {}
  void PostViewMessage(uint32_t, uintptr_t, intptr_t) override {}
};

inline uint8_t PatternByte(int32_t Row, int64_t Index, int Seed) {
  return static_cast<uint8_t>(Row * 131 + Index * 7 + Seed * 29 + 1);
}

// Every byte of every row (RowLen bytes), row by row.
inline void WriteRows(bl::TBLBitmap& B, int Seed) {
  const int64_t length = B.RowLen();
  for (int32_t y = 0; y < B.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(B.GetScanline(y));
    ASSERT_NE(row, nullptr) << "row " << y;
    for (int64_t i = 0; i < length; ++i) row[i] = PatternByte(y, i, Seed);
  }
  B.UnmapAllRows();
}

// The first row (from Order's end) that does not hold what WriteRows
// wrote, or -1.
inline int32_t FirstBadRow(bl::TBLBitmap& B, int Seed, bool Backwards = false, int64_t Length = -1) {
  if (Length < 0) Length = B.RowLen();
  const int32_t h = B.Height();
  for (int32_t k = 0; k < h; ++k) {
    const int32_t y = Backwards ? h - 1 - k : k;
    const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
    if (row == nullptr) return y;
    for (int64_t i = 0; i < Length; ++i)
      if (row[i] != PatternByte(y, i, Seed)) return y;
  }
  return -1;
}

}  // namespace bitmaptest
