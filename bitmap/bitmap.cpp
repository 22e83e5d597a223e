/*
 * Manages the life of a bitmap's pixels: construction, allocation, resizing, moves between memory,
 * file and run-time bitmap storage, wrapping of foreign buffers, palette and alpha channel.
 * Operations that need new storage share one pattern: SwitchTo hands the whole image to a local
 * bitmap, Allocate builds fresh storage here, CopyRowsFrom brings the rows over, and palette and
 * alpha channel follow. The local bitmap then frees the old storage, or gives it back when a move
 * is refused. FreeImage is the common release point and relies on the encapsulation flags to leave
 * foreign memory alone. Changes are reported through Changed.
 */
#include "bitmap/bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bitmap/bit_rows.h"
#include "bitmap/conversion.h"
#include "bitmap/virtual_bitmaps.h"
#include "foundation/bit_helpers.h"
#include "foundation/large_blocks.h"
#include "foundation/settings.h"
#include "foundation/system_info.h"
#include "platform/rtl/exceptions.h"

namespace bl {

namespace {

[[noreturn]] void Abstract() { throw vcl::EAbstractError(vcl::rtlconsts::SAbstractError); }

// DefMinFileSize when the settings give one, else about 91 % of the
// machine's memory, 32 MiB when the machine does not say.
int64_t DefaultMinFileSize() {
  // A setting of 0 counts as given; only a negative one falls through to the machine's memory.
  if (BLGlobalSettings() != nullptr && BLGlobalSettings()->DefMinFileSize() >= 0)
    return BLGlobalSettings()->DefMinFileSize();
  const int64_t total = GetPhysicalMemory(false);
  if (total <= 0) return 0x2000000;
  // 11 GiB of memory, for example, gives a limit of 10 GiB.
  return static_cast<int64_t>(static_cast<double>(total) / 1.1);
}

// Where to go when a format is not allowed: the preference list of each
// format, by ordinal.
constexpr TBLPixelFormat kPreference[11][7] = {
    {blNull, blNull, blNull, blNull, blNull, blNull, blNull},            // blNull
    {bl8g, bl16g, bl32f, bl24RGB, blNull, blNull, blNull},              // bl1g
    {bl24RGB, blCMYK, bl48RGB, blCIELab, blNull, blNull, blNull},       // bl8p
    {bl16g, bl32f, bl24RGB, blCMYK, bl48RGB, blNull, blNull},           // bl8g
    {bl32f, bl8g, bl48RGB, bl24RGB, blCMYK, blNull, blNull},            // bl16g
    {blCMYK, blCIELab, bl48RGB, bl8p, bl16g, bl8g, blNull},             // bl24RGB
    {bl16g, bl8g, bl24RGB, bl48RGB, blCIELab, blNull, blNull},          // bl32f
    {bl24RGB, bl48RGB, blCIELab, bl8g, blNull, blNull, blNull},         // blCMYK
    {bl24RGB, blCMYK, blCIELab, bl16g, blNull, blNull, blNull},         // bl48RGB
    {bl24RGB, blCMYK, bl48RGB, bl8g, blNull, blNull, blNull},           // blCIELab
    {bl24RGB, blCMYK, bl48RGB, bl8g, blNull, blNull, blNull}};          // bl32RGB

}  // namespace

// ---- TBLBaseBitmap: every slot is for the bitmap classes to fill

void* TBLBaseBitmap::GetScanline(int32_t) { Abstract(); }
int32_t TBLBaseBitmap::BitCount() const { Abstract(); }
int32_t TBLBaseBitmap::Height() const { Abstract(); }
int32_t TBLBaseBitmap::Width() const { Abstract(); }
void TBLBaseBitmap::SetWidth(int32_t) { Abstract(); }
void TBLBaseBitmap::SetHeight(int32_t) { Abstract(); }
TBLPixelFormat TBLBaseBitmap::PixelFormat() const { Abstract(); }
int64_t TBLBaseBitmap::RowLen() const { Abstract(); }
TRGB* TBLBaseBitmap::PaletteBuffer() { Abstract(); }
TRGB TBLBaseBitmap::GetPalette(int32_t) const { Abstract(); }
void TBLBaseBitmap::SetPalette(int32_t, TRGB) { Abstract(); }
int32_t TBLBaseBitmap::PaletteLength() const { Abstract(); }
int32_t TBLBaseBitmap::PaletteUsed() const { Abstract(); }
void TBLBaseBitmap::SetPaletteUsed(int32_t) { Abstract(); }
bool TBLBaseBitmap::Allocate(int32_t, int32_t, TBLPixelFormat, double, int32_t) { Abstract(); }
bool TBLBaseBitmap::Allocate(int32_t, int32_t, TColor, int32_t) { Abstract(); }
void TBLBaseBitmap::Assign(vcl::TObject*) { Abstract(); }
void TBLBaseBitmap::AssignImage(TBLBaseBitmap*) { Abstract(); }
void TBLBaseBitmap::CopyPaletteTo(TBLBaseBitmap*) { Abstract(); }

// ---- Construction

TBLBitmap::TBLBitmap() : fMemMap(std::make_unique<TBLFileBuffer>()), fMinFileSize(DefaultMinFileSize()) {}

// The delegated constructor has finished before the body runs, so if Allocate throws, the
// destructor still runs and releases what was built.
TBLBitmap::TBLBitmap(int32_t ImageWidth, int32_t ImageHeight, TBLPixelFormat ImagePixelFormat, double FillValue,
                     int32_t Alpha)
    : TBLBitmap() {
  Allocate(ImageWidth, ImageHeight, ImagePixelFormat, FillValue, Alpha);
  // Allocate has ended in Changed, which sets the flag; a new bitmap starts out unmodified.
  fModified = false;
}

TBLBitmap::TBLBitmap(int32_t ImageWidth, int32_t ImageHeight, TColor FillColor, int32_t Alpha) : TBLBitmap() {
  Allocate(ImageWidth, ImageHeight, FillColor, Alpha);
  fModified = false;
}

TBLBitmap::TBLBitmap(TBLBitmap* Image) : TBLBitmap() {
  Assign(Image);
  fModified = false;
}

TBLBitmap::TBLBitmap(vcl::TBitmap* Image) : TBLBitmap() {
  Assign(Image);
  fModified = false;
}

TBLBitmap::TBLBitmap(TBLBitmap* Image, const TRect& Rect) : TBLBitmap() {
  if (Image != nullptr && Image != this) CopyRegionFrom(*Image, Rect, true);
  fModified = false;
}

TBLBitmap::TBLBitmap(vcl::TBitmap* Image, const TRect& Rect) : TBLBitmap() {
  if (Image != nullptr && !Image->Empty()) {
    const vcl::TPixelFormat format = Image->PixelFormat();
    // Formats without rows of their own would be converted in place by the
    // wrapper, so those are wrapped as a copy.
    const bool direct =
        format == vcl::pf1bit || format == vcl::pf8bit || format == vcl::pf24bit || format == vcl::pf32bit;
    vcl::TBitmap copy;
    vcl::TBitmap* shown = Image;
    if (!direct) {
      copy.Assign(Image);
      shown = &copy;
    }
    // Declared after copy, so it is destroyed first and never outlives the bitmap it wraps.
    TBLBitmap wrapped;
    wrapped.EncapsulateTBitmap(shown, true);
    CopyRegionFrom(wrapped, Rect, false);
    // The wrapper reads a gray colour table as bl8g and 32 bits as bl32RGB;
    // the copy takes the format the run-time format stands for.
    const TBLPixelFormat wanted = PixelFormatFromVcl(format);
    if (!IsEmpty() && PixelFormat() != wanted) SetPixelFormat(wanted);
  }
  fModified = false;
}

// A constructor has no answer to give: a load that fails leaves the bitmap
// empty rather than holding what the reader got to.
TBLBitmap::TBLBitmap(const std::string& FileName, TIOParams* IOParams) : TBLBitmap() {
  if (!Read(FileName, IOParams, false)) FreeImage(true);
  fModified = false;
}

TBLBitmap::TBLBitmap(const void* Buffer, int32_t BufferSize, TIOFileType Format) : TBLBitmap() {
  if (Buffer == nullptr || BufferSize <= 0 || !Read(Buffer, BufferSize, Format, nullptr)) FreeImage(true);
  fModified = false;
}

TBLBitmap::~TBLBitmap() {
  // A destructor must not throw; a write-back that fails leaves the source
  // as it was.
  try {
    CommitROI();
  } catch (...) {
  }
  UnlinkROI();
  FreeImage(true);
}

// The channel is marked as alpha before it is allocated, because EnsureAlphaChannel uses that mark
// to refuse an alpha channel of an alpha channel. A run-time bitmap location is replaced by plain
// memory. Without Opaque the pixels are not filled.
std::unique_ptr<TBLBitmap> TBLBitmap::CreateAsAlphaChannel(int32_t ImageWidth, int32_t ImageHeight,
                                                           TBLLocation ImageLocation, bool Opaque) {
  auto alpha = std::make_unique<TBLBitmap>();
  alpha->fIsAlpha = true;
  alpha->fLocation = ImageLocation == blTBitmap ? blMemory : ImageLocation;
  alpha->Allocate(ImageWidth, ImageHeight, bl8g, Opaque ? 255 : blNoFill, 255);
  return alpha;
}

// ---- Size and format

void TBLBitmap::Refresh() const {
  // A run-time bitmap can be changed through its own object, behind this one's back, so the
  // getters bring the fields up to date first. In the other locations this does nothing.
  if (fLocation == blTBitmap && fBitmap != nullptr) const_cast<TBLBitmap*>(this)->UpdateFromTBitmap();
}

int32_t TBLBitmap::BitCount() const {
  Refresh();
  return fBitCount;
}

int32_t TBLBitmap::Height() const {
  Refresh();
  return fHeight;
}

int32_t TBLBitmap::Width() const {
  Refresh();
  return fWidth;
}

TBLPixelFormat TBLBitmap::PixelFormat() const {
  Refresh();
  return fPixelFormat;
}

int64_t TBLBitmap::RowLen() const {
  Refresh();
  return fRowLen;
}

int32_t TBLBitmap::ChannelCount() const {
  Refresh();
  return fChannelCount;
}

bool TBLBitmap::IsEmpty() const {
  Refresh();
  return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0;
}

void TBLBitmap::Clear() {
  SetWidth(0);
  SetHeight(0);
}

void TBLBitmap::SetWidth(int32_t Value) {
  if (Value == Width()) return;
  // The alpha channel is resized on its own before the image. ChangeSize then only carries it
  // through the move, already at the new size.
  if (fAlphaChannel != nullptr) fAlphaChannel->SetWidth(Value);
  ChangeSize(Value, fHeight, fHeight);
}

void TBLBitmap::SetHeight(int32_t Value) {
  if (Value == Height()) return;
  if (fAlphaChannel != nullptr) fAlphaChannel->SetHeight(Value);
  ChangeSize(fWidth, Value, fWidth);
}

// One side changes; OtherSide is the one that stays.
void TBLBitmap::ChangeSize(int32_t NewWidth, int32_t NewHeight, int32_t OtherSide) {
  // A virtual bitmap has no rows to move, so the new size is all there is to record.
  if (fIsVirtual) {
    fWidth = NewWidth;
    fHeight = NewHeight;
  } else if (fLocation != blTBitmap) {
    // Setting the width of an empty bitmap to 100 and then its height to 50 passes here twice:
    // first the other side is 0 and only the fields change, then it is 100 and storage for 100 x
    // 50 is allocated, provided a pixel format is set.
    if (fPixelFormat != blNull && OtherSide > 0) {
      TBLBitmap old;
      // From here old owns the pixels and frees them when the block ends. Location, alignment and
      // allocator stay set on this side, so the new storage is made under the same settings.
      // Memory wrapped from a caller moves to old with its flag and is not freed.
      SwitchTo(&old);
      // The storage order is the caller's choice; the move must not reset it.
      fOrigin = old.fOrigin;
      if (Allocate(NewWidth, NewHeight, old.fPixelFormat, blNoFill, 255)) {
        // Row i to row i: the top-left corner stays.
        CopyRowsFrom(old);
        // The palette belongs to the pixels; it goes with them.
        fRGBPalette = old.fRGBPalette;
        fPaletteUsed = old.fPaletteUsed;
      }
      TakeAlphaChannelFrom(old);
      fFull = false;
    } else {
      // Storage comes with the first allocation.
      fWidth = NewWidth;
      fHeight = NewHeight;
    }
  } else {
    if (fBitmap == nullptr) {
      fOwnedBitmap = std::make_unique<vcl::TBitmap>();
      fBitmap = fOwnedBitmap.get();
    }
    // The stand-in keeps pixels and colour table across a resize, so no
    // round trip through a device bitmap is needed to protect the palette.
    fBitmap->SetSize(NewWidth, NewHeight);
    // The size is read back from the run-time bitmap, and the row length and row cache are rebuilt
    // from it, as pointers taken before SetSize may no longer lead to its rows.
    fWidth = fBitmap->Width();
    fHeight = fBitmap->Height();
    fRowLen = BitmapRowLength(fWidth, fBitCount, fBitAlignment);
    if (fPixelFormat == bl8g) SetGrayPalette(*fBitmap);
    BuildScanlineCache();
  }
  Changed();
}

void TBLBitmap::SetPixelFormat(TBLPixelFormat Value) {
  if (Value == fPixelFormat) return;
  if (fIsVirtual) {
    fPixelFormat = Value;
    return;
  }
  ConvertPixelFormatInPlace(*this, Value);
}

// An empty set allows every format. Otherwise the current format's preference list is tried in
// order, then all formats from the highest ordinal down. A bl8p bitmap with {bl8g, bl48RGB}
// allowed becomes bl48RGB, third in its list. A bl1g bitmap with {bl8p, blCMYK} allowed finds
// neither in its list and becomes blCMYK, which has the higher ordinal. Without AutoConvert the
// pixels are left as they are.
bool TBLBitmap::CheckFormat(TBLPixelFormats AllowedFormats, bool AutoConvert) {
  const TBLPixelFormat current = PixelFormat();
  if (AllowedFormats.Empty() || AllowedFormats.Contains(current)) return true;
  if (!AutoConvert) return false;
  for (TBLPixelFormat candidate : kPreference[current < 11 ? current : 0]) {
    if (AllowedFormats.Contains(candidate)) {
      SetPixelFormat(candidate);
      return true;
    }
  }
  for (int f = bl32RGB; f >= blNull; --f) {
    if (AllowedFormats.Contains(static_cast<TBLPixelFormat>(f))) {
      SetPixelFormat(static_cast<TBLPixelFormat>(f));
      return true;
    }
  }
  return false;
}

// ---- Storage

namespace {
std::atomic<int32_t> gUnwrittenPixelFill{-1};
}  // namespace

// -1 switches the fill off, and a value outside 0 to 255 does the same: 300 is stored as -1. The
// variable is atomic, so it may be set while other threads allocate.
void SetUnwrittenPixelFill(int32_t Value) { gUnwrittenPixelFill = Value >= 0 && Value <= 255 ? Value : -1; }
int32_t UnwrittenPixelFill() { return gUnwrittenPixelFill; }

bool TBLBitmap::Allocate(int32_t ImageWidth, int32_t ImageHeight, TBLPixelFormat ImagePixelFormat, double FillValue,
                         int32_t Alpha) {
  // Readers call Allocate again after decoding channels into the bitmap;
  // when nothing changes, what is there stays.
  Refresh();
  // fFullReallocate defeats this shortcut; SwitchTo and the location and alignment setters raise
  // it when equal size and format do not mean that the storage can stay.
  if (!fFullReallocate && ImageWidth == fWidth && ImageHeight == fHeight && ImagePixelFormat == fPixelFormat &&
      FillValue == blNoFill && Alpha == 255) {
    Changed();
    return true;
  }
  // FreeImage would let go of the wrapped run-time bitmap, so that one is kept and only the alpha
  // channel goes. FreeImage also zeroes the size fields, which is why they are set after it.
  if (fEncapsulatedFromTBitmap && fBitmap != nullptr)
    fAlphaChannel.reset();
  else
    FreeImage(true);
  fWidth = ImageWidth;
  fHeight = ImageHeight;
  fPixelFormat = ImagePixelFormat;
  const bool allocated = AllocateStorage();
  if (!allocated) {
    // A failed allocation leaves size 0, so IsEmpty answers true.
    fWidth = 0;
    fHeight = 0;
  }
  fFullReallocate = false;
  if (allocated) {
    // blWhiteTransparent and blNoFill are markers, not colours, and must be sorted out before
    // FillValue is passed to Fill.
    if (FillValue == blWhiteTransparent) {
      // White of the float format is 1.0, not the colour value.
      Fill(ImagePixelFormat == bl32f ? 1.0 : 0xFFFFFF);
      if (TBLBitmap* alpha = EnsureAlphaChannel(); alpha != nullptr) alpha->Fill(0);
    } else if (FillValue != blNoFill) {
      Fill(FillValue);
    } else if (const int32_t poison = UnwrittenPixelFill(); poison >= 0) {
      // Reached only when the caller asked for no fill: each byte of the rows gets the value from
      // SetUnwrittenPixelFill, so that pixels nobody wrote can be recognised.
      for (int32_t y = 0; y < fHeight; ++y)
        if (void* row = GetScanline(y); row != nullptr) std::memset(row, poison, static_cast<size_t>(RowLen()));
    }
    // 255 means opaque and needs no channel. This comes after the fill, so an Alpha of 128
    // replaces the 0 that blWhiteTransparent put there.
    if (Alpha < 255) {
      if (TBLBitmap* alpha = EnsureAlphaChannel(); alpha != nullptr) alpha->Fill(Alpha);
    }
  }
  Changed();
  return allocated;
}

bool TBLBitmap::Allocate(int32_t ImageWidth, int32_t ImageHeight, TColor FillColor, int32_t Alpha) {
  return Allocate(ImageWidth, ImageHeight, bl24RGB, FillColor, Alpha);
}

// Releases the storage and zeroes size and row fields, but keeps pixel format, location, origin,
// alignment and allocator for the next allocation. With FreeAlpha false the alpha channel
// survives.
void TBLBitmap::FreeImage(bool FreeAlpha) {
  if (FreeAlpha) fAlphaChannel.reset();
  fRGBPalette.clear();
  // Mapped rows belong to the file buffer and have to go before it is deallocated.
  UnmapAllRows();
  fMemMap->DeAllocate();
  // Wrapped memory belongs to the caller and is only forgotten. Own memory must go back to the
  // allocator it came from, which fRealMemoryFromHeap records.
  if (fRealMemory != nullptr && !fEncapsulatedFromMemory) {
    if (fRealMemoryFromHeap)
      std::free(fRealMemory);
    else
      FreeLargeBlock(fRealMemory);
  }
  DropBLCanvas();
  fOwnedBitmap.reset();
  fBitmap = nullptr;
  ClearScanlineCache();
  FreeFragments();
  fMemory = nullptr;
  fRealMemory = nullptr;
  fRealMemoryFromHeap = false;
  fWidth = 0;
  fHeight = 0;
  fRowLen = 0;
  fBitCount = 0;
  fChannelCount = 0;
  fFull = false;
  fEncapsulatedFromTBitmap = false;
  fEncapsulatedFromMemory = false;
  // Assigning a new vector gives the memory back, where clear() would keep the capacity.
  fVirtualBitmapRowBuffer = std::vector<uint8_t>();
}

void TBLBitmap::SetMemoryAllocator(TBLMemoryAllocator Value) {
  // The pixels are given up, not moved; the next allocation uses the new allocator.
  FreeImage(true);
  fMemoryAllocator = Value;
}

// Each row the smaller of both row lengths; file rows are mapped only as
// they need to be: read on the source side, written on this side.
void TBLBitmap::CopyRowsFrom(TBLBitmap& Source) {
  const TBLDataAccess sourceAccess = Source.fAccess;
  const TBLDataAccess access = fAccess;
  Source.fAccess = {bldRead};
  fAccess = {bldWrite};
  // Bytes are copied without conversion, so both sides must have the same pixel format. From
  // 32-byte to 60-byte rows, 32 bytes are copied and 28 set to zero.
  const int64_t length = std::min(Source.fRowLen, fRowLen);
  const int32_t rows = std::min(Source.fHeight, fHeight);
  for (int32_t i = 0; i < rows && length > 0; ++i) {
    const void* from = Source.GetScanline(i);
    void* to = GetScanline(i);
    if (from == nullptr || to == nullptr) break;
    std::memcpy(to, from, static_cast<size_t>(length));
    // A longer row gets zeros rather than whatever the mapping held.
    if (fRowLen > length) std::memset(static_cast<uint8_t*>(to) + length, 0, static_cast<size_t>(fRowLen - length));
  }
  // Both sides are unmapped before the access modes return, so no row mapped for this copy alone
  // stays in use under the caller's mode.
  UnmapAllRows();
  Source.UnmapAllRows();
  Source.fAccess = sourceAccess;
  fAccess = access;
}

void TBLBitmap::TakeAlphaChannelFrom(TBLBitmap& Source) {
  fAlphaChannel = std::move(Source.fAlphaChannel);
  fIsAlpha = Source.fIsAlpha;
  fAlphaLocation = Source.fAlphaLocation;
}

bool TBLBitmap::SetLocation(TBLLocation Value) {
  if (Value == fLocation || fIsVirtual) return true;
  fFullReallocate = true;
  TBLBitmap old;
  SwitchTo(&old);
  fOrigin = old.fOrigin;
  const TBLLocation previous = old.fLocation;
  const bool hadImage = old.fWidth > 0 && old.fHeight > 0 && old.fPixelFormat != blNull;
  fLocation = Value;
  const bool allocated = Allocate(old.fWidth, old.fHeight, old.fPixelFormat, blNoFill, 255);
  // Allocation can change fLocation by itself, so success alone does not prove that the image has
  // moved. SwitchTo in the other direction restores pixels, location, origin and alpha channel
  // together.
  if ((!allocated && hadImage) || (allocated && fLocation == previous)) {
    // The other storage refused the image, or the size rule keeps it where
    // it was: the old storage stays, untouched.
    old.SwitchTo(this);
    return false;
  }
  CopyRowsFrom(old);
  fRGBPalette = old.fRGBPalette;
  fPaletteUsed = old.fPaletteUsed;
  // Has to follow the two palette assignments, since it passes those values on to the run-time
  // bitmap.
  SyncTBitmapPalette();
  TakeAlphaChannelFrom(old);
  // Without an image the format is still kept, so that a later SetWidth and SetHeight can allocate
  // in it.
  if (!hadImage) fPixelFormat = old.fPixelFormat;
  return fLocation == Value;
}

void TBLBitmap::SetBitAlignment(int32_t Value) {
  // Alignment is in bits and must be a positive multiple of 8: 12 is ignored, 64 is taken.
  if (Value == fBitAlignment || Value <= 0 || Value % 8 != 0) return;
  // Without storage there is nothing to move; the next allocation uses it.
  if (fIsVirtual || (fLocation != blTBitmap && IsEmpty())) {
    fBitAlignment = Value;
    return;
  }
  fFullReallocate = true;
  // Only rows in memory are laid out anew. In the other locations the alignment keeps its value.
  if (fLocation == blMemory) {
    TBLBitmap old;
    SwitchTo(&old);
    fOrigin = old.fOrigin;
    fBitAlignment = Value;
    const bool hadImage = old.fWidth > 0 && old.fHeight > 0 && old.fPixelFormat != blNull;
    if (Allocate(old.fWidth, old.fHeight, old.fPixelFormat, blNoFill, 255) && fLocation == blMemory) {
      CopyRowsFrom(old);
      old.CopyPaletteTo(this);
      TakeAlphaChannelFrom(old);
    } else if (hadImage) {
      // No room for the new rows (or they would go to the file, which does
      // not take the alignment): keep the image as it was.
      const int32_t kept = old.fBitAlignment;
      old.SwitchTo(this);
      fBitAlignment = kept;
    } else {
      fPixelFormat = old.fPixelFormat;
      TakeAlphaChannelFrom(old);
    }
  }
  Changed();
}

// Moves the image into a run-time bitmap and returns it, never null. The pointer stays the
// property of this object, or of whoever supplied the wrapped bitmap, so the caller must not
// delete it. Freeing the image or moving it elsewhere ends its use here.
vcl::TBitmap* TBLBitmap::VclBitmap() {
  SetLocation(blTBitmap);
  AdjustCanvasOrientation();
  if (fBitmap == nullptr) {
    fOwnedBitmap = std::make_unique<vcl::TBitmap>();
    fBitmap = fOwnedBitmap.get();
  }
  return fBitmap;
}

// ---- Encapsulation

void TBLBitmap::EncapsulateTBitmap(vcl::TBitmap* Obj, bool DoFreeImage) {
  if (DoFreeImage) FreeImage(true);
  if (Obj == nullptr) return;
  // The same object with unchanged size and format needs no new wrapping. This can only apply with
  // DoFreeImage false, as FreeImage has otherwise cleared fBitmap.
  if (Obj == fBitmap && Obj->Width() == fWidth && Obj->Height() == fHeight &&
      PixelFormatFromVcl(Obj->PixelFormat()) == fPixelFormat)
    return;
  vcl::TPixelFormat format = Obj->PixelFormat();
  if (format != vcl::pf1bit && format != vcl::pf8bit && format != vcl::pf24bit && format != vcl::pf32bit) {
    // This converts the caller's own bitmap, not a copy.
    Obj->SetPixelFormat(vcl::pf24bit);
    format = vcl::pf24bit;
  }
  fWidth = Obj->Width();
  fHeight = Obj->Height();
  switch (format) {
    case vcl::pf1bit: fPixelFormat = bl1g; break;
    case vcl::pf8bit:
      fPixelFormat = bl8p;
      ReadTBitmapPalette(Obj, 256);
      break;
    case vcl::pf32bit: fPixelFormat = bl32RGB; break;
    default: fPixelFormat = bl24RGB; break;
  }
  // Derived after the switch because reading the palette can turn bl8p into bl8g.
  fBitCount = PixelFormatBitCount(fPixelFormat);
  fChannelCount = PixelFormatChannelCount(fPixelFormat);
  fRowLen = BitmapRowLength(fWidth, fBitCount, fBitAlignment);
  fLocation = blTBitmap;
  // When Obj is the bitmap already held, resetting fOwnedBitmap would delete the very object being
  // wrapped.
  if (Obj != fBitmap) {
    DropBLCanvas();
    fOwnedBitmap.reset();
  }
  fEncapsulatedFromTBitmap = true;
  fBitmap = Obj;
  BuildScanlineCache();
}

void TBLBitmap::EncapsulateMemory(void* Mem, int32_t BmpWidth, int32_t BmpHeight, TBLPixelFormat BmpPixelFormat,
                                  bool DoFreeImage, TBLBitmapOrigin Origin) {
  if (DoFreeImage) FreeImage(true);
  if (Mem == nullptr) return;
  fWidth = BmpWidth;
  fHeight = BmpHeight;
  fPixelFormat = BmpPixelFormat;
  fBitCount = PixelFormatBitCount(BmpPixelFormat);
  fChannelCount = PixelFormatChannelCount(BmpPixelFormat);
  // The caller's rows are taken to be laid out with the current alignment; for another spacing
  // SetRowLen must follow, as in CopyFromMemory.
  fRowLen = BitmapRowLength(fWidth, fBitCount, fBitAlignment);
  fLocation = blMemory;
  // Keeps FreeImage from freeing Mem, which stays the caller's and must outlive its use here.
  fEncapsulatedFromMemory = true;
  fMemory = static_cast<uint8_t*>(Mem);
  fRealMemory = Mem;
  fOrigin = Origin;
  // SetPalette ignores indices beyond the palette's length, so the entries must exist before the
  // caller can set colours.
  if (BmpPixelFormat == bl8p) fRGBPalette.resize(256);
  BuildScanlineCache();
}

void TBLBitmap::EncapsulateFragmentedMemory(int32_t AFragmentsCount, int32_t ARowsPerFragment, void** Fragments,
                                            int32_t BmpWidth, int32_t BmpHeight, TBLPixelFormat BmpPixelFormat,
                                            bool DoFreeImage, TBLBitmapOrigin Origin) {
  if (DoFreeImage) FreeImage(true);
  if (Fragments == nullptr) return;
  fWidth = BmpWidth;
  fHeight = BmpHeight;
  fPixelFormat = BmpPixelFormat;
  fBitCount = PixelFormatBitCount(BmpPixelFormat);
  fChannelCount = PixelFormatChannelCount(BmpPixelFormat);
  fRowLen = BitmapRowLength(fWidth, fBitCount, fBitAlignment);
  fLocation = blMemory;
  fEncapsulatedFromMemory = true;
  fOwnedFragments.reset();
  // The array of pointers itself is used, not a copy, so it must live as long as the fragments do.
  fFragments = reinterpret_cast<uint8_t**>(Fragments);
  fFragmentsCount = AFragmentsCount;
  fRowsPerFragment = ARowsPerFragment;
  fMemory = nullptr;
  fRealMemory = nullptr;
  fOrigin = Origin;
  if (BmpPixelFormat == bl8p) fRGBPalette.resize(256);
  BuildScanlineCache();
}

void TBLBitmap::CopyFromMemory(const void* SrcBuffer, int32_t SrcWidth, int32_t SrcHeight,
                               TBLPixelFormat SrcPixelFormat, TBLBitmapOrigin SrcOrigin, int64_t SrcRowLen) {
  TBLBitmap source;
  // Only read from: the buffer is never written through the wrapper.
  source.EncapsulateMemory(const_cast<void*>(SrcBuffer), SrcWidth, SrcHeight, SrcPixelFormat, false, SrcOrigin);
  source.SetRowLen(SrcRowLen);
  // On failure the bitmap is left empty; the source wrapper goes out of scope without freeing
  // SrcBuffer.
  if (!Allocate(SrcWidth, SrcHeight, SrcPixelFormat, blNoFill, 255)) return;
  CopyRowsFrom(source);
  fFull = false;
}

// ---- Palette

TRGB* TBLBitmap::PaletteBuffer() { return fRGBPalette.empty() ? nullptr : fRGBPalette.data(); }

TRGB TBLBitmap::GetPalette(int32_t Index) const {
  if (Index < 0 || Index >= PaletteLength()) return TRGB{};
  return fRGBPalette[static_cast<size_t>(Index)];
}

void TBLBitmap::SetPalette(int32_t Index, TRGB Value) {
  // An index out of range changes nothing and notifies nobody; GetPalette answers it with a
  // default TRGB.
  if (Index < 0 || Index >= PaletteLength()) return;
  fRGBPalette[static_cast<size_t>(Index)] = Value;
  SyncTBitmapPalette();
  Changed();
}

int32_t TBLBitmap::PaletteLength() const { return static_cast<int32_t>(fRGBPalette.size()); }

void TBLBitmap::CopyPaletteTo(TBLBaseBitmap* Dest) {
  // A destination of another class is passed over silently. An empty palette here empties the
  // destination's too. Changed is not called on the destination, so that is left to the caller.
  auto* dest = dynamic_cast<TBLBitmap*>(Dest);
  if (dest == nullptr || dest == this) return;
  dest->fRGBPalette.clear();
  dest->fPaletteUsed = 256;
  if (!fRGBPalette.empty()) {
    dest->fRGBPalette = fRGBPalette;
    dest->fPaletteUsed = fPaletteUsed;
    dest->SyncTBitmapPalette();
  }
}

// ---- Alpha channel

TBLBitmap* TBLBitmap::EnsureAlphaChannel() {
  // Returns null for a bitmap that is itself an alpha channel, which is why callers test the
  // result.
  if (!fIsAlpha && fAlphaChannel == nullptr) fAlphaChannel = CreateAsAlphaChannel(Width(), fHeight, fLocation);
  return fAlphaChannel.get();
}

// Asking creates the channel when there is none and makes it the place alpha is read from;
// HasAlphaChannel tests without creating one.
TBLBitmap* TBLBitmap::AlphaChannel() {
  fAlphaLocation = iaAlphaChannel;
  return EnsureAlphaChannel();
}

bool TBLBitmap::HasAlphaChannel(bool Validate) {
  // Validation removes a channel whose values are all 255, so pointers to it obtained earlier
  // become invalid. A row that cannot be read counts as not opaque and keeps the channel.
  if (Validate && fAlphaChannel != nullptr) {
    TBLBitmap& alpha = *fAlphaChannel;
    const TBLDataAccess saved = alpha.fAccess;
    alpha.fAccess = {bldRead};
    bool opaque = true;
    for (int32_t y = 0; y < alpha.fHeight && opaque; ++y) {
      const auto* row = static_cast<const uint8_t*>(alpha.GetScanline(y));
      opaque = row != nullptr && std::all_of(row, row + alpha.fWidth, [](uint8_t v) { return v == 255; });
    }
    alpha.fAccess = saved;
    if (opaque) fAlphaChannel.reset();
  }
  return fAlphaChannel != nullptr;
}

TBLAlphaLocation TBLBitmap::AlphaLocation() {
  // Alpha inside the pixels needs bl32RGB. The correction is stored, so a later return to bl32RGB
  // does not bring iaRGBA back.
  if (fAlphaLocation == iaRGBA && PixelFormat() != bl32RGB) fAlphaLocation = iaAlphaChannel;
  return fAlphaLocation;
}

// ---- Moving the image and notification

void TBLBitmap::SwitchTo(TBLBitmap* Target) {
  if (Target == nullptr || Target == this) return;
  // Whatever the target held is released first, as its raw pointers are overwritten below. The
  // whole image then changes owner without a pixel being copied. Callbacks are copied, so both
  // bitmaps keep them.
  Target->FreeImage(true);
  TBLBitmap& t = *Target;
  t.fWidth = fWidth;
  t.fHeight = fHeight;
  t.fBitCount = fBitCount;
  t.fChannelCount = fChannelCount;
  t.fRowLen = fRowLen;
  t.fPixelFormat = fPixelFormat;
  t.fRGBPalette = fRGBPalette;
  t.fPaletteUsed = fPaletteUsed;
  t.fAlphaChannel = std::move(fAlphaChannel);
  t.fIsAlpha = fIsAlpha;
  t.fAlphaLocation = fAlphaLocation;
  t.fMemory = fMemory;
  t.fRealMemory = fRealMemory;
  t.fRealMemoryFromHeap = fRealMemoryFromHeap;
  // The canvas is dropped rather than handed over, and before the run-time bitmap leaves this
  // object.
  DropBLCanvas();
  t.fOwnedBitmap = std::move(fOwnedBitmap);
  t.fBitmap = fBitmap;
  t.fBitmapScanlines = std::move(fBitmapScanlines);
  t.fLocation = fLocation;
  t.fFull = fFull;
  t.fEncapsulatedFromTBitmap = fEncapsulatedFromTBitmap;
  t.fEncapsulatedFromMemory = fEncapsulatedFromMemory;
  t.fOwnedFragments = std::move(fOwnedFragments);
  t.fFragments = fFragments;
  t.fFragmentsCount = fFragmentsCount;
  t.fRowsPerFragment = fRowsPerFragment;
  t.fOrigin = fOrigin;
  t.fWorkingMap = fWorkingMap;
  t.fDefaultDitherMethod = fDefaultDitherMethod;
  t.fBitAlignment = fBitAlignment;
  t.fMemoryAllocator = fMemoryAllocator;
  t.fOnRenderVirtualPixel = fOnRenderVirtualPixel;
  t.fVirtualBitmapProvider = std::move(fVirtualBitmapProvider);
  t.fIsVirtual = fIsVirtual;
  t.fOnChanged = fOnChanged;
  t.fOnProgress = fOnProgress;
  t.fModified = fModified;
  t.fMemMap = std::move(fMemMap);
  t.fScanlinesToUnMapPtr = std::move(fScanlinesToUnMapPtr);
  t.fScanlinesToUnMapRow = std::move(fScanlinesToUnMapRow);

  fWidth = 0;
  fHeight = 0;
  fBitCount = 0;
  fChannelCount = 0;
  fRowLen = 0;
  fPixelFormat = blNull;
  fAlphaLocation = iaAlphaChannel;
  fRGBPalette.clear();
  fIsAlpha = false;
  // The raw pointers have no owner type; left set, both bitmaps would free the same memory.
  fMemory = nullptr;
  fRealMemory = nullptr;
  fRealMemoryFromHeap = false;
  fBitmap = nullptr;
  fBitmapScanlines.clear();
  fFull = false;
  fFullReallocate = true;
  fEncapsulatedFromTBitmap = false;
  fEncapsulatedFromMemory = false;
  fFragments = nullptr;
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
  fOrigin = blboBOTTOMLEFT;
  fWorkingMap = nullptr;
  // FreeImage uses fMemMap without a null test, so the emptied side needs a buffer of its own
  // again.
  fMemMap = std::make_unique<TBLFileBuffer>();
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
  fVirtualBitmapRowBuffer = std::vector<uint8_t>();
  // The render callback was copied, so this side stays virtual if it has one; a provider was moved
  // and no longer counts.
  fIsVirtual = static_cast<bool>(fOnRenderVirtualPixel);
}

void TBLBitmap::Changed() {
  // Both flags are set before the handler runs, so it sees the new state and may clear it.
  fModified = true;
  fModified_UpdateLayer = true;
  if (fOnChanged) fOnChanged(this);
}

void TBLBitmap::SetModified(bool Value) {
  // Setting true goes through Changed and notifies; setting false is silent and leaves
  // fModified_UpdateLayer as it is.
  if (Value)
    Changed();
  else
    fModified = false;
}

}  // namespace bl
