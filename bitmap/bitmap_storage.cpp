// Where a bitmap's pixels live: the memory block, the fragments, the
// temporary file and the run-time bitmap, and the choice between them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "foundation/bit_helpers.h"
#include "foundation/files.h"
#include "foundation/large_blocks.h"
#include "foundation/settings.h"
#include "foundation/system_info.h"

namespace bl {

namespace {

// A fragment set that would need fragments smaller than this is not worth
// having: the allocation gives up instead.
constexpr int64_t kMinFragmentSize = 0xA00000;
// Spare bytes after a memory block; they also cover the 64-byte rounding.
constexpr int64_t kBlockSpare = 128;
constexpr uintptr_t kBlockAlignment = 64;

void* HeapGetMem(int64_t Size) {
  void* p = nullptr;
  TryGetMem(p, Size);
  return p;
}

bool FileBufferAllocate(TBLFileBuffer& Buffer, int64_t Size) { return Buffer.AllocateFile("IMG", true, Size); }

// Smaller images are not checked against the machine: asking the system
// what it has left costs about as much as filling a few hundred kilobytes,
// and no machine that runs this is short of 64 MiB.
constexpr int64_t kCheckedSize = int64_t{64} << 20;

// Memory for the image must come from what is still free: available
// physical memory and free swap. The system grants address space far
// beyond that (large mappings are only checked one at a time, not against
// what is already mapped), and the process is killed when it is filled.
// A limit the system does not give is no limit.
bool MachineBacksMemory(int64_t Size) {
  if (Size < kCheckedSize) return true;
  const int64_t backable = GetBackableMemory();
  return backable < 0 || Size <= backable;
}

// The temporary file is sized up front, and a file system asked for more
// than it has fills to the last block before it says no; in tmpfs the
// file is memory (GetFolderFreeSpace counts that).
bool TempFolderHoldsFile(int64_t Size) {
  if (Size < kCheckedSize) return true;
  const int64_t space = GetFolderFreeSpace(TempFolder());
  return space < 0 || Size <= space;
}

constexpr TBLBitmapMemoryHooks kDefaultHooks{AllocLargeBlock,    GlobalAllocZeroed,  HeapGetMem,
                                             FileBufferAllocate, MachineBacksMemory, TempFolderHoldsFile};

bool AutoFragmentBitmap() { return BLGlobalSettings() == nullptr || BLGlobalSettings()->AutoFragmentBitmap(); }
bool AutoLocateOnDisk() { return BLGlobalSettings() == nullptr || BLGlobalSettings()->AutoLocateOnDisk(); }

}  // namespace

TBLBitmapMemoryHooks& BitmapMemoryHooks() {
  static TBLBitmapMemoryHooks hooks = kDefaultHooks;
  return hooks;
}

void ResetBitmapMemoryHooks() { BitmapMemoryHooks() = kDefaultHooks; }

vcl::TPixelFormat VclPixelFormatFor(TBLPixelFormat Format) {
  switch (Format) {
    case bl1g: return vcl::pf1bit;
    case bl8p:
    case bl8g: return vcl::pf8bit;
    case bl24RGB: return vcl::pf24bit;
    case bl32RGB: return vcl::pf32bit;
    case bl16g: throw EBLException("bl16g pixel format not allowed when BLBitmap.Location=blTBitmap");
    case bl32f: throw EBLException("bl32f pixel format not allowed when BLBitmap.Location=blTBitmap");
    case blCMYK: throw EBLException("blCMYK pixel format not allowed when BLBitmap.Location=blTBitmap");
    case bl48RGB: throw EBLException("blRGB48 pixel format not allowed when BLBitmap.Location=blTBitmap");
    case blCIELab: throw EBLException("blCIELab pixel format not allowed when BLBitmap.Location=blTBitmap");
    default: throw EBLException(ErrorCodeToMessage(10, 999));
  }
}

bool TBLBitmap::AllocateStorage() {
  if (fWidth <= 0 || fHeight <= 0 || fPixelFormat == blNull) return false;
  if (fPixelFormat == bl8p) fRGBPalette.resize(256);
  fBitCount = PixelFormatBitCount(fPixelFormat);
  fChannelCount = PixelFormatChannelCount(fPixelFormat);
  fRowLen = BitmapRowLength(fWidth, fBitCount, fBitAlignment);
  if (fIsVirtual) return true;
  if (fRowLen <= 0 || fRowLen > INT64_MAX / fHeight) return false;
  const int64_t size = fRowLen * fHeight;

  // A run-time bitmap has no 16-bit gray; rather than shrink the samples the
  // image stays in memory (or the file, by size).
  if (fLocation == blTBitmap && fPixelFormat == bl16g) {
    ReleaseVclBitmap();
    fLocation = blMemory;
  }
  if (fLocation == blFile && size <= fMinFileSize)
    fLocation = blMemory;
  else if (fLocation == blMemory && size > fMinFileSize)
    fLocation = blFile;

  if (fLocation == blFile && !AllocateFile(size)) fLocation = blMemory;
  if (fLocation == blMemory) {
    const bool backed = BitmapMemoryHooks().MemoryBacks(size);
    if (!backed || (!AllocateMemoryBlock(size) && !AllocateFragments())) {
      if (!AutoLocateOnDisk()) return false;
      fLocation = blFile;
      if (!AllocateFile(size)) return false;
    }
  } else if (fLocation == blTBitmap) {
    if (!AllocateTBitmapStorage(size)) return false;
  }
  fFull = false;
  return true;
}

bool TBLBitmap::AllocateFile(int64_t Size) {
  return BitmapMemoryHooks().TempFolderHolds(Size) && BitmapMemoryHooks().AllocateFile(*fMemMap, Size);
}

bool TBLBitmap::AllocateMemoryBlock(int64_t Size) {
  if (Size > INT64_MAX - kBlockSpare) return false;
  const int64_t request = Size + kBlockSpare;
  void* block = nullptr;
  switch (fMemoryAllocator) {
    case blmaVCL: block = BitmapMemoryHooks().GetMem(request); break;
    case blmaSystem: block = BitmapMemoryHooks().AllocLargeBlock(true, request); break;
    default: block = BitmapMemoryHooks().AllocLargeBlock(false, request); break;
  }
  if (block == nullptr) return false;
  fRealMemory = block;
  fRealMemoryFromHeap = fMemoryAllocator == blmaVCL;
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  fMemory = static_cast<uint8_t*>(block) + ((kBlockAlignment - address % kBlockAlignment) % kBlockAlignment);
  return true;
}

bool TBLBitmap::AllocateFragments() {
  FreeFragments();
  if (!AutoFragmentBitmap()) return false;
  for (int64_t n = 4;; n *= 2) {
    const int64_t rows = (fHeight + n - 1) / n;
    const int64_t fragmentSize = rows * fRowLen;
    if (fragmentSize < kMinFragmentSize && n > 4) return false;
    fOwnedFragments = std::make_unique<uint8_t*[]>(static_cast<size_t>(n));
    fFragments = fOwnedFragments.get();
    fFragmentsCount = static_cast<int32_t>(n);
    fRowsPerFragment = static_cast<int32_t>(rows);
    bool complete = true;
    for (int64_t i = 0; i < n && complete; ++i) {
      fFragments[i] = static_cast<uint8_t*>(BitmapMemoryHooks().GlobalAllocZeroed(fragmentSize));
      complete = fFragments[i] != nullptr;
    }
    if (complete) return true;
    FreeFragments();
    if (n * 2 >= fHeight) return false;
  }
}

void TBLBitmap::FreeFragments() {
  if (fFragments != nullptr && !fEncapsulatedFromMemory) {
    for (int32_t i = 0; i < fFragmentsCount; ++i) {
      void* p = fFragments[i];
      GlobalFreeAndNil(p);
    }
  }
  fOwnedFragments.reset();
  fFragments = nullptr;
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
}

bool TBLBitmap::AllocateTBitmapStorage(int64_t Size) {
  const int64_t physical = GetPhysicalMemory(false);
  // An unknown amount (0) sets no limit.
  if (physical > 0 && Size > physical) return false;
  if (!BitmapMemoryHooks().MemoryBacks(Size)) return false;
  try {
    // Refused formats are known before the caller's bitmap is touched.
    const vcl::TPixelFormat format = VclPixelFormatFor(fPixelFormat);
    if (fBitmap == nullptr) {
      fOwnedBitmap = std::make_unique<vcl::TBitmap>();
      fBitmap = fOwnedBitmap.get();
      fEncapsulatedFromTBitmap = false;
    }
    fBitmap->SetSize(1, 1);
    fBitmap->SetPixelFormat(vcl::pfDevice);
    fBitmap->SetPixelFormat(format);
    fBitmap->SetSize(fWidth, fHeight);
    if (fPixelFormat == bl8g) SetGrayPalette(*fBitmap);
    BuildScanlineCache();
  } catch (const std::exception&) {
    // Nothing half-made stays behind to be read back by UpdateFromTBitmap.
    ReleaseVclBitmap();
    return false;
  }
  return true;
}

void TBLBitmap::ReleaseVclBitmap() {
  DropBLCanvas();
  fOwnedBitmap.reset();
  fBitmap = nullptr;
  fEncapsulatedFromTBitmap = false;
  ClearScanlineCache();
}

void TBLBitmap::BuildScanlineCache() {
  ClearScanlineCache();
  if (fBitmap == nullptr) return;
  const int32_t rows = fBitmap->Height();
  fBitmapScanlines.reserve(static_cast<size_t>(std::max(rows, 0)));
  for (int32_t r = 0; r < rows; ++r) fBitmapScanlines.push_back(static_cast<uint8_t*>(fBitmap->ScanLine(r)));
}

void TBLBitmap::UpdateFromTBitmap() {
  if (fIsVirtual || fBitmap == nullptr) return;
  vcl::TPixelFormat vclFormat = fBitmap->PixelFormat();
  // Rows must have the length the pixel format says, so every format
  // without one of its own becomes 24-bit (pfDevice above all).
  if (vclFormat != vcl::pf1bit && vclFormat != vcl::pf8bit && vclFormat != vcl::pf24bit &&
      vclFormat != vcl::pf32bit) {
    fBitmap->SetPixelFormat(vcl::pf24bit);
    vclFormat = vcl::pf24bit;
  }
  TBLPixelFormat format = bl24RGB;
  switch (vclFormat) {
    case vcl::pf1bit: format = bl1g; break;
    case vcl::pf8bit: format = (fIsAlpha || IsGrayPalette(*fBitmap)) ? bl8g : bl8p; break;
    case vcl::pf32bit: format = bl32RGB; break;
    default: break;
  }
  if (fBitmap->Width() != fWidth || fBitmap->Height() != fHeight || format != fPixelFormat) {
    fWidth = fBitmap->Width();
    fHeight = fBitmap->Height();
    fPixelFormat = format;
    fBitCount = PixelFormatBitCount(format);
    fChannelCount = PixelFormatChannelCount(format);
    fRowLen = BitmapRowLength(fWidth, fBitCount, fBitAlignment);
    fAlphaLocation = iaAlphaChannel;
    if (fAlphaChannel != nullptr &&
        (fAlphaChannel->fWidth != fWidth || fAlphaChannel->fHeight != fHeight))
      fAlphaChannel->Allocate(fWidth, fHeight, bl8g, blNoFill, 255);
    BuildScanlineCache();
  }
  if (fHeight > 0 && (fBitmapScanlines.empty() || fBitmapScanlines[0] != fBitmap->ScanLine(0))) BuildScanlineCache();
  if (fPixelFormat == bl8p) ImportTBitmapColorTable();
}

void TBLBitmap::SyncTBitmapPalette() {
  if (fLocation != blTBitmap || fBitmap == nullptr || fRGBPalette.empty()) return;
  const size_t n = std::min<size_t>(fRGBPalette.size(), 256);
  std::vector<gdi::PALETTEENTRY> entries(n);
  std::vector<gdi::RGBQUAD> quads(n);
  for (size_t i = 0; i < n; ++i) {
    const TRGB& c = fRGBPalette[i];
    entries[i] = gdi::PALETTEENTRY{c.r, c.g, c.b, 0};
    quads[i] = gdi::RGBQUAD{c.b, c.g, c.r, 0};
  }
  if (fBitmap->Palette() != nullptr)
    gdi::SetPaletteEntries(fBitmap->Palette(), 0, static_cast<uint32_t>(n), entries.data());
  gdi::SetDIBColorTable(fBitmap->Canvas()->Handle(), 0, static_cast<uint32_t>(n), quads.data());
  Changed();
}

void TBLBitmap::ReadTBitmapPalette(vcl::TBitmap* Bitmap, int32_t Count) {
  fRGBPalette.resize(256);
  if (Bitmap != nullptr && Bitmap->Palette() != nullptr && Count > 0) {
    std::vector<gdi::PALETTEENTRY> entries(static_cast<size_t>(std::min(Count, 256)));
    const uint32_t n =
        gdi::GetPaletteEntries(Bitmap->Palette(), 0, static_cast<uint32_t>(entries.size()), entries.data());
    for (uint32_t i = 0; i < n; ++i) fRGBPalette[i] = TRGB{entries[i].peBlue, entries[i].peGreen, entries[i].peRed};
  }
  Changed();
}

// The run-time bitmap's colour table (up to 256 entries) becomes the palette.
void TBLBitmap::ImportTBitmapColorTable() {
  if (fBitmap == nullptr || fBitmap->PixelFormat() != vcl::pf8bit || fPixelFormat != bl8p) return;
  gdi::RGBQUAD table[256];
  const uint32_t n = gdi::GetDIBColorTable(fBitmap->Canvas()->Handle(), 0, 256, table);
  if (fRGBPalette.size() < n) fRGBPalette.resize(n);
  for (uint32_t i = 0; i < n; ++i) fRGBPalette[i] = TRGB{table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
}

}  // namespace bl
