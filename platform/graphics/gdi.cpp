/*
 * Keeps a registry of live handles and builds bitmaps, memory contexts, icons and logical palettes
 * on top of it. A handle is a plain pointer, so public calls take the registry lock and look the
 * address up before reading the object behind it. Contexts and bitmaps point at each other through
 * Selected and SelectedInto, which keeps a bitmap in one context at a time and blocks its deletion
 * meanwhile. Transfers and read-backs then work directly on the selected or given section's
 * memory, converting between top-down and bottom-up row order.
 */
#include "platform/graphics/gdi.h"

#include "platform/graphics/dib_pixels.h"
#include "platform/graphics/gdi_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace gdi {

// An icon or cursor that owns its pixels outright. Its sections are never entered in the registry,
// so no caller can select or delete them, and they go away with the icon.
class TIconObject : public TGdiObject {
public:
  // False for a cursor, which keeps the hot spot it was given instead of the centre.
  bool Icon = true;
  uint32_t xHotspot = 0;
  uint32_t yHotspot = 0;
  // The icon's own copies; not handles anyone else holds.
  std::unique_ptr<TDibSection> Mask;
  // Null for a monochrome icon, whose Mask then holds both halves one above the other.
  std::unique_ptr<TDibSection> Color;
};

// A palette whose entry count is fixed at creation; later writes replace entries in place and
// cannot extend it.
class TLogPalette : public TGdiObject {
public:
  std::vector<PALETTEENTRY> Entries;
};

namespace {

// Live handles. Objects may be made and freed on several threads (loads
// run on workers), so every look-up goes through one lock.
struct TRegistry {
  // Not recursive: a public function that holds it must not call another one that takes it, or the
  // thread deadlocks. The helpers that only look things up therefore expect it to be held already.
  std::mutex Lock;
  // Addresses only. An entry has to be erased before its object is deleted, otherwise a stale
  // handle would still pass as live.
  std::unordered_set<TGdiObject*> Objects;
  std::unordered_set<TDeviceContext*> Contexts;
};

// Built on first use, so it is ready even when another static initialiser makes the first call.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// The 1 x 1 monochrome bitmap every new context starts with; never freed.
TDibSection* StockBitmap() {
  // A function-local static is initialised once even if several threads arrive together, so all
  // contexts share one bitmap.
  static TDibSection* stock = [] {
    auto* s = new TDibSection;
    s->Stock = true;
    s->Width = 1;
    s->Height = 1;
    s->BitCount = 1;
    // One pixel of one bit still takes a full 32-bit aligned row, hence four bytes.
    s->RowLength = 4;
    s->Bits = static_cast<uint8_t*>(std::calloc(1, 4));
    s->ColorTable = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
    return s;
  }();
  return stock;
}

// Compares the address without reading through it, so it can be asked about a freed object. The
// registry lock must be held, and must stay held while the answer is relied on.
bool LiveObject(TGdiObject* Object) { return Object != nullptr && Registry().Objects.count(Object) != 0; }
bool LiveContext(TDeviceContext* DC) { return DC != nullptr && Registry().Contexts.count(DC) != 0; }

// Matrix product for row vectors, which makes the order matter. With A scaling by 2 and B moving
// by 10 in x, eDx becomes 0 * 1 + 0 * 0 + 10 = 10, so x' = 2x + 10; swapped, eDx is 10 * 2 = 20
// and x' = 2x + 20.
XFORM Combine(const XFORM& A, const XFORM& B) {
  // A first, then B.
  XFORM r;
  r.eM11 = A.eM11 * B.eM11 + A.eM12 * B.eM21;
  r.eM12 = A.eM11 * B.eM12 + A.eM12 * B.eM22;
  r.eM21 = A.eM21 * B.eM11 + A.eM22 * B.eM21;
  r.eM22 = A.eM21 * B.eM12 + A.eM22 * B.eM22;
  r.eDx = A.eDx * B.eM11 + A.eDy * B.eM21 + B.eDx;
  r.eDy = A.eDx * B.eM12 + A.eDy * B.eM22 + B.eDy;
  return r;
}

}  // namespace

// Callers of the look-up and registration functions below take this lock themselves, since none of
// those functions locks.
std::mutex& RegistryLock() { return Registry().Lock; }
bool IsLiveObject(const TGdiObject* Object) {
  return Object != nullptr && Registry().Objects.count(const_cast<TGdiObject*>(Object)) != 0;
}
bool IsLiveContext(const TDeviceContext* DC) {
  return DC != nullptr && Registry().Contexts.count(const_cast<TDeviceContext*>(DC)) != 0;
}
void RegisterObject(TGdiObject* Object) { Registry().Objects.insert(Object); }
void RegisterContext(TDeviceContext* DC) { Registry().Contexts.insert(DC); }
// Covers pens, brushes and fonts by walking every live context. Bitmaps are not found here; they
// record their context in SelectedInto.
bool IsSelectedAnywhere(const TGdiObject* Object) {
  for (TDeviceContext* dc : Registry().Contexts)
    if (dc->State.PenHandle == Object || dc->State.BrushHandle == Object || dc->State.FontHandle == Object) return true;
  return false;
}

// Takes the lock itself and gives it up on return, so it must not be called by code that already
// holds RegistryLock().
TDeviceContext* Context(HDC DC) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  return LiveContext(DC) ? DC : nullptr;
}

// ---- Device contexts

HDC CreateCompatibleDC(HDC) {
  auto* dc = new TDeviceContext;
  TDibSection* stock = StockBitmap();
  std::lock_guard<std::mutex> guard(Registry().Lock);
  // The stock bitmap must count as live, or handing it back to SelectObject to restore a context
  // would be refused. Repeating the insert for later contexts changes nothing, as the registry is
  // a set.
  Registry().Objects.insert(stock);
  dc->Selected = stock;
  Registry().Contexts.insert(dc);
  return dc;
}

bool DeleteDC(HDC DC) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveContext(DC)) return false;
  // Without this the bitmap would keep pointing at a deleted context and could neither be deleted
  // nor selected elsewhere. The stock bitmap is shared and never records a context.
  if (DC->Selected != nullptr && !DC->Selected->Stock) DC->Selected->SelectedInto = nullptr;
  Registry().Contexts.erase(DC);
  delete DC;
  return true;
}

HGDIOBJ SelectObject(HDC DC, HGDIOBJ Object) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  // The live check has to come before the dynamic_cast, which reads the object's type information.
  if (!LiveContext(DC) || !LiveObject(Object)) return nullptr;
  auto* bitmap = dynamic_cast<TDibSection*>(Object);
  if (bitmap == nullptr) return nullptr;
  // Selecting a bitmap again into the context that already holds it is allowed; only another
  // context's claim refuses it.
  if (!bitmap->Stock && bitmap->SelectedInto != nullptr && bitmap->SelectedInto != DC) return nullptr;
  TDibSection* previous = DC->Selected;
  // The old link is cleared before the new one is set. When the same bitmap is selected again, the
  // reverse order would leave it selected but marked as free.
  if (previous != nullptr && !previous->Stock) previous->SelectedInto = nullptr;
  DC->Selected = bitmap;
  if (!bitmap->Stock) bitmap->SelectedInto = DC;
  return previous;
}

HBITMAP SelectObject(HDC DC, HBITMAP Bitmap) {
  // The cast down is sound because the other overload returns either nullptr or the previous
  // TDibSection.
  return static_cast<HBITMAP>(SelectObject(DC, static_cast<HGDIOBJ>(Bitmap)));
}

HBITMAP GetCurrentBitmap(HDC DC) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  return LiveContext(DC) ? DC->Selected : nullptr;
}

int SetStretchBltMode(HDC DC, int Mode) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  // Valid modes run from 1 to 4, so 0 can serve as the failure answer without being mistaken for a
  // previous mode.
  if (!LiveContext(DC) || Mode < BLACKONWHITE || Mode > HALFTONE) return 0;
  int previous = DC->State.StretchMode;
  DC->State.StretchMode = Mode;
  return previous;
}

int GetStretchBltMode(HDC DC) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  return LiveContext(DC) ? DC->State.StretchMode : 0;
}

int SetGraphicsMode(HDC DC, int Mode) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveContext(DC) || (Mode != GM_COMPATIBLE && Mode != GM_ADVANCED)) return 0;
  // Leaving the advanced mode needs an identity transform, as on the system.
  if (Mode == GM_COMPATIBLE && !(DC->State.Transform == XFORM{})) return 0;
  int previous = DC->State.GraphicsMode;
  DC->State.GraphicsMode = Mode;
  return previous;
}

int GetGraphicsMode(HDC DC) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  return LiveContext(DC) ? DC->State.GraphicsMode : 0;
}

bool SetWorldTransform(HDC DC, const XFORM& Transform) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveContext(DC) || DC->State.GraphicsMode != GM_ADVANCED) return false;
  DC->State.Transform = Transform;
  return true;
}

bool GetWorldTransform(HDC DC, XFORM& Transform) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveContext(DC)) return false;
  Transform = DC->State.Transform;
  return true;
}

// Resets or extends the current transform. The two multiply modes differ only in the argument
// order given to Combine, and a refused call leaves the transform unchanged.
bool ModifyWorldTransform(HDC DC, const XFORM* Transform, uint32_t Mode) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveContext(DC) || DC->State.GraphicsMode != GM_ADVANCED) return false;
  switch (Mode) {
    case MWT_IDENTITY: DC->State.Transform = XFORM{}; return true;
    case MWT_LEFTMULTIPLY:
      if (Transform == nullptr) return false;
      DC->State.Transform = Combine(*Transform, DC->State.Transform);
      return true;
    case MWT_RIGHTMULTIPLY:
      if (Transform == nullptr) return false;
      DC->State.Transform = Combine(DC->State.Transform, *Transform);
      return true;
    default: return false;
  }
}

// ---- Objects

bool DeleteObject(HGDIOBJ Object) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveObject(Object) || Object->Stock) return false;
  // Icons are freed through DestroyIcon only.
  if (dynamic_cast<TIconObject*>(Object) != nullptr) return false;
  // Pens, brushes and fonts stay while a context has them selected.
  if (IsSelectedAnywhere(Object)) return false;
  // A selected bitmap is refused because its context still points at it through Selected.
  if (auto* bitmap = dynamic_cast<TDibSection*>(Object); bitmap != nullptr && bitmap->SelectedInto != nullptr)
    return false;
  Registry().Objects.erase(Object);
  delete Object;
  return true;
}

// The typed overloads only convert the handle and leave locking to the general one, since taking
// the lock here as well would deadlock.
bool DeleteObject(HBITMAP Bitmap) { return DeleteObject(static_cast<HGDIOBJ>(Bitmap)); }
bool DeleteObject(HPALETTE Palette) { return DeleteObject(static_cast<HGDIOBJ>(Palette)); }

// ---- DIB sections

HBITMAP CreateDIBSection(HDC, const BITMAPINFOHEADER& Header, std::span<const RGBQUAD> Colors, uint32_t Usage,
                         void** Bits) {
  // Cleared first so that every refusal below leaves the caller with a null pixel pointer.
  if (Bits != nullptr) *Bits = nullptr;
  if (Usage != DIB_RGB_COLORS || Header.biSize < sizeof(BITMAPINFOHEADER) || Header.biPlanes != 1) return nullptr;
  // INT32_MIN has no positive counterpart in 32 bits. Refusing it here lets later code negate a
  // section's height freely.
  if (Header.biWidth <= 0 || Header.biHeight == 0 || Header.biHeight == INT32_MIN) return nullptr;
  const uint16_t bits = Header.biBitCount;
  if (Header.biCompression == BI_RGB) {
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return nullptr;
  } else if (Header.biCompression == BI_BITFIELDS) {
    if ((bits != 16 && bits != 32) || Colors.size() < 3) return nullptr;
  } else {
    return nullptr;
  }
  const int64_t height = Header.biHeight < 0 ? -static_cast<int64_t>(Header.biHeight) : Header.biHeight;
  // Rounds the row up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) >> 5 = 3
  // words, so 12 bytes.
  const int64_t rowLength = ((static_cast<int64_t>(Header.biWidth) * bits + 31) >> 5) * 4;
  // Dividing instead of multiplying tests for overflow without causing one; the size computed next
  // is known to fit.
  if (rowLength > PTRDIFF_MAX / height) return nullptr;
  const int64_t size = rowLength * height;

  auto section = std::make_unique<TDibSection>();
  section->Width = Header.biWidth;
  section->Height = Header.biHeight;
  section->BitCount = bits;
  section->Compression = Header.biCompression;
  section->RowLength = rowLength;
  // The masks arrive as the raw bytes of RGBQUAD entries, which is why fewer than three Colors
  // were refused above.
  if (Header.biCompression == BI_BITFIELDS) std::memcpy(section->Masks, Colors.data(), sizeof section->Masks);
  if (bits <= 8) {
    const uint32_t full = 1u << bits;
    if (Header.biClrUsed > full) return nullptr;
    // A count of 0 means a full table, so an 8-bit section gets 256 entries. Entries that Colors
    // does not supply stay zero, and surplus ones are ignored.
    const uint32_t entries = Header.biClrUsed != 0 ? Header.biClrUsed : full;
    section->ColorTable.assign(entries, RGBQUAD{});
    std::copy_n(Colors.begin(), std::min<size_t>(Colors.size(), entries), section->ColorTable.begin());
  }
  section->Bits = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
  if (section->Bits == nullptr) return nullptr;

  TDibSection* result = section.release();
  {
    // Registered only once fully built, so no other thread can find a half-made section.
    std::lock_guard<std::mutex> guard(Registry().Lock);
    Registry().Objects.insert(result);
  }
  if (Bits != nullptr) *Bits = result->Bits;
  return result;
}

bool GetDIBSectionInfo(HBITMAP Bitmap, DIBSECTIONINFO& Info) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveObject(Bitmap)) return false;
  Info.Width = Bitmap->Width;
  Info.Height = Bitmap->Height;
  Info.BitCount = Bitmap->BitCount;
  Info.Compression = Bitmap->Compression;
  Info.RowLength = Bitmap->RowLength;
  Info.Bits = Bitmap->Bits;
  return true;
}

uint32_t GetDIBColorTable(HDC DC, uint32_t Start, uint32_t Count, RGBQUAD* Colors) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveContext(DC) || DC->Selected == nullptr || Colors == nullptr) return 0;
  const auto& table = DC->Selected->ColorTable;
  if (Start >= table.size()) return 0;
  // Start is already below the table size, so the subtraction cannot wrap. With 16 entries, Start
  // 10 and Count 10 copy 6.
  const uint32_t n = std::min<uint32_t>(Count, static_cast<uint32_t>(table.size()) - Start);
  std::copy_n(table.begin() + Start, n, Colors);
  return n;
}

uint32_t SetDIBColorTable(HDC DC, uint32_t Start, uint32_t Count, const RGBQUAD* Colors) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  // The stock bitmap is refused here, though it can be read, because a change would show up in
  // every context that has it selected.
  if (!LiveContext(DC) || DC->Selected == nullptr || DC->Selected->Stock || Colors == nullptr) return 0;
  auto& table = DC->Selected->ColorTable;
  if (Start >= table.size()) return 0;
  const uint32_t n = std::min<uint32_t>(Count, static_cast<uint32_t>(table.size()) - Start);
  std::copy_n(Colors, n, table.begin() + Start);
  return n;
}

// ---- Transfers between sections

namespace {

// Address of pixel row y (counted from the top) of a section.
uint8_t* SectionRow(TDibSection* S, int32_t y) {
  const int32_t height = S->Height < 0 ? -S->Height : S->Height;
  const int32_t stored = S->Height < 0 ? y : height - 1 - y;
  return S->Bits + static_cast<int64_t>(stored) * S->RowLength;
}

int32_t SectionHeight(const TDibSection* S) { return S->Height < 0 ? -S->Height : S->Height; }

// The block transfers move blue, green and red bytes directly, so sections with a colour table or
// bit-field masks are refused.
bool DrawableSection(const TDibSection* S) {
  return S != nullptr && S->Bits != nullptr && S->Compression == BI_RGB && (S->BitCount == 24 || S->BitCount == 32);
}

}  // namespace

bool BitBlt(HDC Dest, int32_t x, int32_t y, int32_t w, int32_t h, HDC Src, int32_t xSrc, int32_t ySrc, uint32_t Rop) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (Rop != SRCCOPY || !LiveContext(Dest) || !LiveContext(Src)) return false;
  TDibSection* d = Dest->Selected;
  TDibSection* s = Src->Selected;
  if (!DrawableSection(d) || !DrawableSection(s)) return false;
  // Clip the block to both surfaces, moving both origins together.
  int64_t x0 = x, y0 = y, sx = xSrc, sy = ySrc, cw = w, ch = h;
  // A destination start of -5 with width 20 becomes x0 = 0, width 15 and a source start 5 further
  // right. The source fixes below can only raise x0 and y0, so they never undo this one. The
  // 64-bit values keep these sums from overflowing.
  if (x0 < 0) { sx -= x0; cw += x0; x0 = 0; }
  if (y0 < 0) { sy -= y0; ch += y0; y0 = 0; }
  if (sx < 0) { x0 -= sx; cw += sx; sx = 0; }
  if (sy < 0) { y0 -= sy; ch += sy; sy = 0; }
  cw = std::min({cw, int64_t{d->Width} - x0, int64_t{s->Width} - sx});
  ch = std::min({ch, int64_t{SectionHeight(d)} - y0, int64_t{SectionHeight(s)} - sy});
  // A block clipped away completely is a success with nothing to draw, not an error.
  if (cw <= 0 || ch <= 0) return true;
  const int ds = d->BitCount / 8, ss = s->BitCount / 8;
  for (int64_t r = 0; r < ch; ++r) {
    uint8_t* dr = SectionRow(d, static_cast<int32_t>(y0 + r)) + x0 * ds;
    const uint8_t* sr = SectionRow(s, static_cast<int32_t>(sy + r)) + sx * ss;
    if (ds == ss && d != s) {
      std::memmove(dr, sr, static_cast<size_t>(cw * ds));
    } else {
      // Overlapping blocks of one section are copied through a row buffer.
      std::vector<uint8_t> row(sr, sr + cw * ss);
      // Each side steps by its own pixel size while three colour bytes move, so in this branch a
      // 32-bit destination keeps its fourth byte.
      for (int64_t i = 0; i < cw; ++i) std::memcpy(dr + i * ds, row.data() + i * ss, 3);
    }
  }
  return true;
}

int StretchDIBits(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc,
                  int32_t wSrc, int32_t hSrc, const void* Bits, const BITMAPINFOHEADER& Header, uint32_t Usage,
                  uint32_t Rop) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (Rop != SRCCOPY || Usage != DIB_RGB_COLORS || Bits == nullptr || !LiveContext(DC)) return 0;
  if (Header.biBitCount != 24 || Header.biCompression != BI_RGB || Header.biWidth <= 0 || Header.biHeight == 0 ||
      Header.biHeight == INT32_MIN)
    return 0;
  TDibSection* d = DC->Selected;
  if (!DrawableSection(d) || wDst <= 0 || hDst <= 0 || wSrc <= 0 || hSrc <= 0) return 0;
  const int32_t imageHeight = Header.biHeight < 0 ? -Header.biHeight : Header.biHeight;
  const int64_t rowLength = ((static_cast<int64_t>(Header.biWidth) * 24 + 31) >> 5) * 4;
  // The block must lie in the image: nothing is read outside it.
  if (xSrc < 0 || ySrc < 0 || int64_t{xSrc} + wSrc > Header.biWidth || int64_t{ySrc} + hSrc > imageHeight) return 0;
  const auto* bits = static_cast<const uint8_t*>(Bits);
  const int ds = d->BitCount / 8;
  const int32_t dh = SectionHeight(d);
  // Only the loop range is clipped. The source position is still worked out from the unclipped
  // yDst and xDst, so a partly hidden image keeps its scale and alignment.
  const int64_t yFirst = std::max<int64_t>(yDst, 0), yLast = std::min<int64_t>(int64_t{yDst} + hDst, dh) - 1;
  const int64_t xFirst = std::max<int64_t>(xDst, 0), xLast = std::min<int64_t>(int64_t{xDst} + wDst, d->Width) - 1;
  for (int64_t y = yFirst; y <= yLast; ++y) {
    // Nearest source row by integer division: 2 rows stretched over 4 give offsets 0, 0, 1, 1. As
    // y - yDst stays below hDst, the offset stays below hSrc and inside the block checked above.
    const int64_t sy = ySrc + (y - yDst) * hSrc / hDst;
    const int64_t stored = Header.biHeight < 0 ? sy : imageHeight - 1 - sy;
    const uint8_t* sr = bits + stored * rowLength;
    uint8_t* dr = SectionRow(d, static_cast<int32_t>(y));
    for (int64_t x = xFirst; x <= xLast; ++x) {
      const int64_t sx = xSrc + (x - xDst) * wSrc / wDst;
      std::memcpy(dr + x * ds, sr + sx * 3, 3);
    }
  }
  // Reports the requested source rows, even when clipping left few or none of them visible.
  return hSrc;
}

// ---- Reading pixels back and icons

namespace {

// Tells 5-6-5 pixels from 5-5-5 by the green mask alone: 0x07E0 has six bits set.
bool IsSection565(const TDibSection& S) {
  return S.BitCount == 16 && S.Compression == BI_BITFIELDS && S.Masks[1] == 0x07E0;
}

// A private copy: pixels, table and masks, selected nowhere.
std::unique_ptr<TDibSection> CopySection(const TDibSection& S) {
  auto copy = std::make_unique<TDibSection>();
  copy->Width = S.Width;
  copy->Height = S.Height;
  copy->BitCount = S.BitCount;
  copy->Compression = S.Compression;
  copy->RowLength = S.RowLength;
  copy->ColorTable = S.ColorTable;
  std::memcpy(copy->Masks, S.Masks, sizeof copy->Masks);
  const size_t size = static_cast<size_t>(S.RowLength * SectionHeight(&S));
  // At least one byte is asked for, because malloc may answer nullptr for zero and that would look
  // like a failure.
  copy->Bits = static_cast<uint8_t*>(std::malloc(std::max<size_t>(size, 1)));
  if (copy->Bits == nullptr) return nullptr;
  if (S.Bits != nullptr) std::memcpy(copy->Bits, S.Bits, size);
  return copy;
}

// A 1-bit black and white copy, each pixel matched to the nearer of both.
std::unique_ptr<TDibSection> MonochromeCopy(const TDibSection& S) {
  auto copy = std::make_unique<TDibSection>();
  copy->Width = S.Width;
  copy->Height = S.Height;
  copy->BitCount = 1;
  copy->RowLength = ((static_cast<int64_t>(S.Width) + 31) >> 5) * 4;
  copy->ColorTable = DefaultDibColorTable(1);
  const int32_t height = SectionHeight(&S);
  copy->Bits = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(copy->RowLength * height), 1));
  if (copy->Bits == nullptr) return nullptr;
  const bool is565 = IsSection565(S);
  for (int32_t y = 0; y < height; ++y) {
    // Rows are taken in stored order on both sides. The copy keeps the sign of the height, so no
    // flipping is needed.
    const uint8_t* src = S.Bits + static_cast<int64_t>(y) * S.RowLength;
    uint8_t* dst = copy->Bits + static_cast<int64_t>(y) * copy->RowLength;
    for (int32_t x = 0; x < S.Width; ++x)
      WritePixel(dst, x, 1, false, copy->ColorTable, ReadPixel(src, x, S.BitCount, is565, S.ColorTable));
  }
  return copy;
}

// The table counts as well as the bit depth: in a 1-bit section with its two colours swapped, the
// same bits mean the opposite, so it has to be converted by colour.
bool IsBlackWhiteMask(const TDibSection& S) {
  return S.BitCount == 1 && S.ColorTable.size() == 2 && S.ColorTable[0] == RGBQUAD{0, 0, 0, 0} &&
         S.ColorTable[1] == RGBQUAD{255, 255, 255, 0};
}

// Hands ownership from the unique_ptr to whoever receives the handle. The registry lock must be
// held.
HBITMAP Register(std::unique_ptr<TDibSection> Section) {
  TDibSection* result = Section.release();
  Registry().Objects.insert(result);
  return result;
}

// An icon handle as the registry knows objects. No conversion that would
// look at the object: a stale handle must only be compared.
TGdiObject* AsObject(HICON Icon) { return reinterpret_cast<TGdiObject*>(Icon); }

// The registry look-up comes first and stops a stale handle before the dynamic_cast reads it. The
// cast then rejects a live object of another kind.
bool LiveIcon(HICON Icon) {
  return LiveObject(AsObject(Icon)) && dynamic_cast<TIconObject*>(AsObject(Icon)) != nullptr;
}

}  // namespace

int GetDIBits(HDC DC, HBITMAP Bitmap, uint32_t Start, uint32_t Lines, void* Bits, BITMAPINFOHEADER& Header,
              RGBQUAD* Colors, uint32_t Usage) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveContext(DC) || !LiveObject(Bitmap) || Usage != DIB_RGB_COLORS || Header.biSize < sizeof(BITMAPINFOHEADER))
    return 0;
  const TDibSection& s = *Bitmap;
  // The stock bitmap is exempt, since any number of contexts may have it selected at once.
  if (!s.Stock && s.SelectedInto != nullptr && s.SelectedInto != DC) return 0;
  const int32_t height = SectionHeight(&s);
  if (Bits == nullptr && Header.biBitCount == 0) {
    Header.biWidth = s.Width;
    Header.biHeight = s.Height;
    Header.biPlanes = 1;
    Header.biBitCount = s.BitCount;
    Header.biCompression = s.Compression;
    Header.biSizeImage = static_cast<uint32_t>(s.RowLength * height);
    return height;
  }
  const uint16_t bits = Header.biBitCount;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return 0;
  if (Header.biCompression != BI_RGB || Header.biWidth != s.Width || Header.biHeight == INT32_MIN ||
      (Header.biHeight < 0 ? -Header.biHeight : Header.biHeight) != height)
    return 0;
  const int64_t rowLength = ((static_cast<int64_t>(s.Width) * bits + 31) >> 5) * 4;
  // The size of the whole image, even when fewer Lines are asked for.
  Header.biSizeImage = static_cast<uint32_t>(rowLength * height);

  // A 5-6-5 section has the same bit count as the 5-5-5 output but another layout, so it goes
  // through the pixel conversion.
  const bool sameLayout = bits == s.BitCount && (bits != 16 || !IsSection565(s));
  std::vector<RGBQUAD> table;
  if (bits <= 8) {
    // The section's own table for its own indices, else the default one
    // the pixels are matched to.
    table = bits == s.BitCount ? s.ColorTable : DefaultDibColorTable(bits);
    // A section made with fewer colours has a shorter table. Padding it with black entries means
    // Colors receives the full 2^bits, and the caller's array must have room for that many.
    table.resize(size_t{1} << bits);
    if (Colors != nullptr) std::copy(table.begin(), table.end(), Colors);
  }
  if (Bits == nullptr) return height;
  if (Start >= static_cast<uint32_t>(height) || s.Bits == nullptr) return 0;
  const int32_t rows = static_cast<int32_t>(std::min<uint32_t>(Lines, static_cast<uint32_t>(height) - Start));
  const bool is565 = IsSection565(s);
  auto* out = static_cast<uint8_t*>(Bits);
  for (int32_t i = 0; i < rows; ++i) {
    // Line counted from the bottom row; sections store bottom-up for a
    // positive height.
    const int64_t line = int64_t{Start} + i;
    // With height 10, Start 2 and 3 rows, a bottom-up section reads stored rows 2, 3, 4 and a
    // top-down one 7, 6, 5.
    const int64_t stored = s.Height > 0 ? line : height - 1 - line;
    const uint8_t* src = s.Bits + stored * s.RowLength;
    // The flip is within the copied rows, not the whole image, so the output always starts at the
    // beginning of Bits: for 3 rows and a negative biHeight they land at 2, 1, 0.
    uint8_t* dst = out + (Header.biHeight > 0 ? i : rows - 1 - i) * rowLength;
    if (sameLayout) {
      std::memcpy(dst, src, static_cast<size_t>(rowLength));
      continue;
    }
    // Clears the padding after the last pixel too, so converted rows do not carry over old buffer
    // contents.
    std::memset(dst, 0, static_cast<size_t>(rowLength));
    for (int32_t x = 0; x < s.Width; ++x) {
      TDibColor c = ReadPixel(src, x, s.BitCount, is565, s.ColorTable);
      WritePixel(dst, x, bits, false, table, c);
    }
  }
  return rows;
}

HICON CreateIconIndirect(const ICONINFO& Info) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveObject(Info.hbmMask) || (Info.hbmColor != nullptr && !LiveObject(Info.hbmColor))) return nullptr;
  const TDibSection& mask = *Info.hbmMask;
  if (mask.Bits == nullptr) return nullptr;
  const int32_t maskHeight = SectionHeight(&mask);
  int32_t iconHeight = maskHeight;
  if (Info.hbmColor != nullptr) {
    const TDibSection& color = *Info.hbmColor;
    if (color.Bits == nullptr || color.Width != mask.Width || SectionHeight(&color) != maskHeight) return nullptr;
  } else {
    // AND rows over XOR rows.
    if (maskHeight < 2 || maskHeight % 2 != 0) return nullptr;
    // Only half of a monochrome mask is the icon's height; a 32 x 64 mask gives a 32 x 32 icon
    // with its hot spot at (16, 16).
    iconHeight = maskHeight / 2;
  }
  auto icon = std::make_unique<TIconObject>();
  icon->Icon = Info.fIcon;
  // Either branch yields a black and white 1-bit mask, which lets the icon's mask be read by bit
  // value alone.
  icon->Mask = IsBlackWhiteMask(mask) ? CopySection(mask) : MonochromeCopy(mask);
  if (icon->Mask == nullptr) return nullptr;
  if (Info.hbmColor != nullptr) {
    icon->Color = CopySection(*Info.hbmColor);
    if (icon->Color == nullptr) return nullptr;
  }
  icon->xHotspot = Info.fIcon ? static_cast<uint32_t>(mask.Width / 2) : Info.xHotspot;
  icon->yHotspot = Info.fIcon ? static_cast<uint32_t>(iconHeight / 2) : Info.yHotspot;
  TIconObject* result = icon.release();
  Registry().Objects.insert(result);
  return result;
}

bool GetIconInfo(HICON Icon, ICONINFO& Info) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveIcon(Icon)) return false;
  auto mask = CopySection(*Icon->Mask);
  std::unique_ptr<TDibSection> color;
  if (Icon->Color != nullptr) color = CopySection(*Icon->Color);
  // Both copies must exist before either is registered. On failure the unique_ptrs free what was
  // made, and Info is left untouched.
  if (mask == nullptr || (Icon->Color != nullptr && color == nullptr)) return false;
  Info.fIcon = Icon->Icon;
  Info.xHotspot = Icon->xHotspot;
  Info.yHotspot = Icon->yHotspot;
  Info.hbmMask = Register(std::move(mask));
  Info.hbmColor = color != nullptr ? Register(std::move(color)) : nullptr;
  return true;
}

bool DestroyIcon(HICON Icon) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveIcon(Icon)) return false;
  // Erased before the delete and under the same lock, so no other thread can find the icon while
  // it is being freed.
  Registry().Objects.erase(AsObject(Icon));
  delete Icon;
  return true;
}

// ---- Logical palettes

HPALETTE CreatePalette(std::span<const PALETTEENTRY> Entries) {
  if (Entries.empty() || Entries.size() > 1024) return nullptr;
  auto* palette = new TLogPalette;
  palette->Entries.assign(Entries.begin(), Entries.end());
  std::lock_guard<std::mutex> guard(Registry().Lock);
  Registry().Objects.insert(palette);
  return palette;
}

uint32_t GetPaletteEntries(HPALETTE Palette, uint32_t Start, uint32_t Count, PALETTEENTRY* Entries) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveObject(Palette)) return 0;
  const auto& entries = Palette->Entries;
  // Start and Count are ignored in this form, so a caller can ask for the size before allocating
  // its array.
  if (Entries == nullptr) return static_cast<uint32_t>(entries.size());
  if (Start >= entries.size()) return 0;
  const uint32_t n = std::min<uint32_t>(Count, static_cast<uint32_t>(entries.size()) - Start);
  std::copy_n(entries.begin() + Start, n, Entries);
  return n;
}

uint32_t SetPaletteEntries(HPALETTE Palette, uint32_t Start, uint32_t Count, const PALETTEENTRY* Entries) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  if (!LiveObject(Palette) || Entries == nullptr) return 0;
  auto& entries = Palette->Entries;
  if (Start >= entries.size()) return 0;
  // Entries past the end are dropped: with 256 entries, Start 250 and Count 10 write 6 and return
  // 6.
  const uint32_t n = std::min<uint32_t>(Count, static_cast<uint32_t>(entries.size()) - Start);
  std::copy_n(Entries, n, entries.begin() + Start);
  return n;
}

}  // namespace gdi
