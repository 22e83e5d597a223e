// Pixels to and from run-time bitmaps, DIB sections, packed DIBs and image
// lists, and the run-time canvas of a bitmap.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "bitmap/dib_bitmap.h"
#include "bitmap/dib_decoding.h"
#include "bitmap/dib_transfer.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"

namespace bl {

namespace {

// Rows only read while it lives (file rows are not written back); the
// access flags come back afterwards.
class TReadOnlyRows {
public:
  // The flags are saved in the initializer list, before the body narrows the access to reading.
  explicit TReadOnlyRows(TBLBaseBitmap& Bitmap) : fBitmap(Bitmap), fSaved(Bitmap.Access()) {
    Bitmap.SetAccess({bldRead});
  }
  // Runs on every way out of the scope, an exception included, so a failed copy does not leave the
  // bitmap read-only.
  ~TReadOnlyRows() { fBitmap.SetAccess(fSaved); }
  // A copy would put the flags back a second time, when the first of the two ends.
  TReadOnlyRows(const TReadOnlyRows&) = delete;
  TReadOnlyRows& operator=(const TReadOnlyRows&) = delete;

private:
  // Held by reference: the bitmap must outlive this object, whose destructor still writes to it.
  TBLBaseBitmap& fBitmap;
  TBLDataAccess fSaved;
};

// The run-time bitmap's colour table, Count entries (black past its end).
std::vector<TRGB> ColorTableOf(vcl::TBitmap& Bitmap, int32_t Count) {
  // The vector starts zeroed, so entries the call does not fill stay black.
  std::vector<gdi::RGBQUAD> table(static_cast<size_t>(Count));
  gdi::GetDIBColorTable(Bitmap.Canvas()->Handle(), 0, static_cast<uint32_t>(Count), table.data());
  std::vector<TRGB> colors(static_cast<size_t>(Count));
  for (int32_t i = 0; i < Count; ++i) colors[i] = TRGB{table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
  return colors;
}

// Writes the colours twice, to the DIB section's own table and to the palette handle if there is
// one, so that both agree. The two structures order their bytes differently: RGBQUAD begins with
// blue, PALETTEENTRY with red.
void SetColorTable(vcl::TBitmap& Bitmap, const std::vector<TRGB>& Colors) {
  std::vector<gdi::RGBQUAD> quads(Colors.size());
  std::vector<gdi::PALETTEENTRY> entries(Colors.size());
  for (size_t i = 0; i < Colors.size(); ++i) {
    const TRGB& c = Colors[i];
    quads[i] = gdi::RGBQUAD{c.b, c.g, c.r, 0};
    entries[i] = gdi::PALETTEENTRY{c.r, c.g, c.b, 0};
  }
  const auto n = static_cast<uint32_t>(Colors.size());
  gdi::SetDIBColorTable(Bitmap.Canvas()->Handle(), 0, n, quads.data());
  if (Bitmap.Palette() != nullptr) gdi::SetPaletteEntries(Bitmap.Palette(), 0, n, entries.data());
}

// Whether the DIB section's bit count and the bitmap's format have the
// same rows.
bool SameRows(TBLBitmap& Bitmap, TBLDibbitmap& Dib) {
  // Any other pair, an 8-bit section included, gives false, and the callers then return before
  // touching a pixel.
  return (Dib.BitCount() == 1 && Bitmap.PixelFormat() == bl1g) ||
         (Dib.BitCount() == 24 && Bitmap.PixelFormat() == bl24RGB);
}

// Count pixels from column SourceX of Source to column DestX of Dest, in
// the rows' common format (1 or 24 bits).
void CopyColumns(uint8_t* Dest, int32_t DestX, const uint8_t* Source, int64_t SourceLen, int32_t SourceX,
                 int32_t Count, int32_t BitCount) {
  // A negative count must stop here: cast to size_t for memcpy it would become a huge length.
  if (Count <= 0) return;
  if (BitCount == 1) {
    CopyBitRange(Dest, Source, DestX, SourceLen, Count, SourceX);
  } else {
    // Three bytes a pixel, so column 10 starts at byte 30. The offsets are computed in 64 bits
    // because three times a large column number can exceed an int32_t.
    std::memcpy(Dest + 3 * static_cast<int64_t>(DestX), Source + 3 * static_cast<int64_t>(SourceX),
                static_cast<size_t>(Count) * 3);
  }
}

}  // namespace

// ---- Run-time bitmaps

void TBLBitmap::CopyToTBitmap(vcl::TBitmap* Dest, bool AlphaToRGBA) {
  if (Dest == nullptr) return;
  // The unsupported formats are refused before Dest is touched, so it keeps its content when this
  // throws.
  switch (PixelFormat()) {
    case blCMYK: throw EBLException("CMYK to TBitmap not supported");
    case bl48RGB: throw EBLException("RGB48 to TBitmap not supported");
    case blCIELab: throw EBLException("CIELab to TBitmap not supported");
    default: break;
  }
  if (AlphaToRGBA && PixelFormat() == bl24RGB && AlphaChannelOpt() != nullptr) SynchronizeRGBA(false, true);
  // The run-time bitmap that holds this image already is a copy of it.
  if (Dest == fBitmap) return;
  // An empty image empties Dest too, so that no earlier picture stays in it.
  if (IsEmpty()) {
    Dest->SetSize(0, 0);
    return;
  }
  // Read after the alpha step above, so that the copy follows the format that step leaves behind.
  const TBLPixelFormat format = PixelFormat();
  // The format is chosen at 1 x 1, so that nothing large is converted.
  Dest->SetSize(1, 1);
  // The 16-bit gray and float formats have no counterpart here and are reduced to 8 bits, row by
  // row, in the loop below.
  switch (format) {
    case bl1g:
      Dest->SetPixelFormat(vcl::pf1bit);
      Dest->SetMonochrome(true);
      break;
    case bl8p:
    case bl8g:
    case bl16g:
    case bl32f: Dest->SetPixelFormat(vcl::pf8bit); break;
    case bl32RGB: Dest->SetPixelFormat(vcl::pf32bit); break;
    default: Dest->SetPixelFormat(vcl::pf24bit); break;
  }
  Dest->SetSize(Width(), Height());
  if (format == bl8p) {
    std::vector<TRGB> colors(256);
    for (int32_t i = 0; i < 256; ++i) colors[i] = GetPalette(i);
    SetColorTable(*Dest, colors);
  } else if (format == bl8g || format == bl16g || format == bl32f) {
    // With a gray palette the pixel's index is its brightness, which is what the loop writes for
    // these formats.
    SetGrayPalette(*Dest);
  }
  TReadOnlyRows readOnly(*this);
  const int32_t w = Width();
  // The two bitmaps may pad their rows differently; the shorter length keeps the memcpy inside
  // both.
  const int64_t n = std::min(RowLen(), Dest->RowLength());
  for (int32_t y = 0; y < Height(); ++y) {
    const auto* s = static_cast<const uint8_t*>(GetScanline(y));
    auto* d = static_cast<uint8_t*>(Dest->ScanLine(y));
    if (s == nullptr) continue;
    if (format == bl16g) {
      for (int32_t x = 0; x < w; ++x) {
        uint16_t v;
        std::memcpy(&v, s + 2 * static_cast<int64_t>(x), 2);
        // The high byte is kept: 0x1234 becomes 0x12 and 65535 becomes 255.
        d[x] = static_cast<uint8_t>(v >> 8);
      }
    } else if (format == bl32f) {
      for (int32_t x = 0; x < w; ++x) {
        float v;
        std::memcpy(&v, s + 4 * static_cast<int64_t>(x), 4);
        // Values outside 0..1 (and NaN) are limited, not wrapped.
        const double t = std::trunc(static_cast<double>(v) * 255);
        // 0.5 gives 127.5, cut to 127; 2.0 gives 510, limited to 255. NaN fails both comparisons
        // and ends as 0, so the cast only sees values that fit a byte.
        d[x] = static_cast<uint8_t>(t >= 255 ? 255 : t > 0 ? t : 0);
      }
    } else {
      std::memcpy(d, s, static_cast<size_t>(n));
    }
  }
  // The rows are released while readOnly still lives; its destructor restores the access flags
  // after this.
  UnmapAllRows();
}

// Works in one of two ways. An image that already lives in a run-time bitmap takes Source over
// with Assign and rereads its properties; any other, a virtual one included, is allocated anew and
// filled row by row. A null Source changes nothing.
void TBLBitmap::CopyFromTBitmap(vcl::TBitmap* Source, bool SyncRGBA) {
  if (Source == nullptr) return;
  // The image's alpha comes only from Source's pixels.
  RemoveAlphaChannel(false, 0);
  if (fLocation == blTBitmap && !fIsVirtual) {
    const vcl::TPixelFormat format = Source->PixelFormat();
    // The conversion is done on Source itself, so the caller's bitmap is 24-bit afterwards. The
    // other branch converts a private copy instead.
    if (format != vcl::pf1bit && format != vcl::pf24bit && format != vcl::pf32bit) Source->SetPixelFormat(vcl::pf24bit);
    // Source may be the very bitmap this image lives in; then there is nothing to assign and only
    // the properties are reread.
    if (Source != fBitmap) {
      if (fBitmap == nullptr) {
        // fOwnedBitmap owns the object, while fBitmap is the plain pointer the other methods use.
        fOwnedBitmap = std::make_unique<vcl::TBitmap>();
        fBitmap = fOwnedBitmap.get();
      }
      fBitmap->Assign(Source);
    }
    // Must come before the test of fPixelFormat, which is to see the format of the bitmap just
    // taken over.
    UpdateFromTBitmap();
    if (fPixelFormat == bl32RGB) fAlphaLocation = iaRGBA;
  } else {
    vcl::TBitmap converted;
    vcl::TBitmap* source = Source;
    if (Source->PixelFormat() == vcl::pfDevice) {
      converted.Assign(Source);
      converted.SetPixelFormat(vcl::pf24bit);
      source = &converted;
    }
    const vcl::TPixelFormat format = source->PixelFormat();
    const int32_t w = source->Width(), h = source->Height();
    if (w <= 0 || h <= 0) {
      FreeImage(true);
    } else if (format != vcl::pfCustom) {
      TBLPixelFormat target = bl24RGB;
      std::vector<TRGB> colors;
      // Indexed sources become bl8p with their own colours: 2, 16 or 256 of them. A 1-bit source
      // stays 1-bit only when it is monochrome, because bl1g has no place for two arbitrary
      // colours.
      switch (format) {
        case vcl::pf1bit:
          if (source->Monochrome()) {
            target = bl1g;
          } else {
            target = bl8p;
            colors = ColorTableOf(*source, 2);
          }
          break;
        case vcl::pf4bit:
          target = bl8p;
          colors = ColorTableOf(*source, 16);
          break;
        case vcl::pf8bit:
          target = bl8p;
          colors = ColorTableOf(*source, 256);
          break;
        case vcl::pf32bit: target = bl32RGB; break;
        default: break;
      }
      if (Allocate(w, h, target, blNoFill, 255)) {
        for (size_t i = 0; i < colors.size(); ++i) SetPalette(static_cast<int32_t>(i), colors[i]);
        if (target == bl8p) {
          // Entries past the source's colours are set to black, so that none is left undefined; a
          // 4-bit source fills 0 to 15 and this loop starts at 16.
          for (int32_t i = static_cast<int32_t>(colors.size()); i < PaletteLength(); ++i) SetPalette(i, TRGB{});
          SetPaletteUsed(static_cast<int32_t>(colors.size()));
        }
        const int64_t n = std::min(RowLen(), source->RowLength());
        for (int32_t y = 0; y < h; ++y) {
          const auto* s = static_cast<const uint8_t*>(source->ScanLine(y));
          auto* d = static_cast<uint8_t*>(GetScanline(y));
          if (d == nullptr) continue;
          switch (format) {
            case vcl::pf1bit:
              if (target == bl1g) {
                std::memcpy(d, s, static_cast<size_t>(n));
              } else {
                // The leftmost pixel is the highest bit. For x = 10 the byte is s[1] and the shift
                // 7 - 2 = 5, which picks the third bit from the left.
                for (int32_t x = 0; x < w; ++x) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
              }
              break;
            case vcl::pf4bit:
              // Even columns sit in the high half of the byte: 0x3A gives index 3, then 10.
              for (int32_t x = 0; x < w; ++x) d[x] = (x & 1) ? s[x >> 1] & 0x0F : s[x >> 1] >> 4;
              break;
            case vcl::pf15bit:
            case vcl::pf16bit: {
              const bool six = format == vcl::pf16bit;
              for (int32_t x = 0; x < w; ++x, d += 3) {
                const uint32_t v = GetLE16(s + 2 * static_cast<int64_t>(x));
                // Pixels are stored blue first, so red goes to d[2]. In the 16-bit layout 0xF81F
                // splits into red 31, green 0 and blue 31. The 15-bit layout needs the mask on red
                // to drop the unused top bit.
                d[2] = ScaleBitsTo8(six ? v >> 11 : (v >> 10) & 0x1F, 5);
                d[1] = six ? ScaleBitsTo8((v >> 5) & 0x3F, 6) : ScaleBitsTo8((v >> 5) & 0x1F, 5);
                d[0] = ScaleBitsTo8(v & 0x1F, 5);
              }
              break;
            }
            // The 8-, 24- and 32-bit rows have the same layout on both sides and are copied as
            // bytes.
            default: std::memcpy(d, s, static_cast<size_t>(n)); break;
          }
        }
        UnmapAllRows();
        if (target == bl32RGB) fAlphaLocation = iaRGBA;
      }
    }
    fFull = false;
  }
  if (SyncRGBA && PixelFormat() == bl32RGB)
    SynchronizeRGBA(true, true);
  else
    Changed();
}

// ---- DIB sections

void TBLBitmap::CopyFromTDibBitmap(TBLDibbitmap* Source) {
  if (Source != nullptr) {
    const int32_t bits = Source->BitCount();
    // Only these three depths are taken over. With any other the pixels stay as they are, though
    // the alpha channel is already gone.
    const TBLPixelFormat format = bits == 1 ? bl1g : bits == 8 ? bl8g : bits == 24 ? bl24RGB : blNull;
    RemoveAlphaChannel(false, 0);
    if (format != blNull && Allocate(Source->Width(), Source->Height(), format, blNoFill, 255)) {
      const int64_t n = std::min(RowLen(), Source->RowLen());
      for (int32_t y = 0; y < Height(); ++y) {
        const void* s = Source->GetScanline(y);
        void* d = GetScanline(y);
        if (s != nullptr && d != nullptr) std::memcpy(d, s, static_cast<size_t>(n));
      }
      UnmapAllRows();
    }
  }
  Changed();
}

void TBLBitmap::CopyToTDibBitmap(TBLDibbitmap* Dest, int32_t source_x, int32_t source_y, int32_t sourceWidth,
                                 int32_t sourceHeight) {
  if (Dest == nullptr || !SameRows(*this, *Dest)) return;
  const int64_t w = std::min(Dest->Width(), sourceWidth);
  const int64_t n = std::min(Dest->Height(), sourceHeight);
  // Only what lies on this bitmap: section column i takes column
  // source_x + i, section row j row source_y + j.
  const int64_t i0 = std::max<int64_t>(0, -int64_t{source_x});
  // With source_x = -5, a bitmap 10 wide, a section 20 wide and sourceWidth 100, i0 is 5 and i1 is
  // min(20, 15) = 15: ten columns, starting at bitmap column 0, land on section columns 5 to 14.
  // The 64-bit sums keep extreme offsets from overflowing.
  const int64_t i1 = std::min<int64_t>(w, int64_t{Width()} - source_x);
  const int64_t j0 = std::max<int64_t>(0, -int64_t{source_y});
  const int64_t j1 = std::min<int64_t>(n, int64_t{Height()} - source_y);
  // Only the columns need this test; with no rows in common the loop below does not run.
  if (i1 <= i0) return;
  TReadOnlyRows readOnly(*this);
  for (int64_t j = j0; j < j1; ++j) {
    auto* d = static_cast<uint8_t*>(Dest->GetScanline(static_cast<int32_t>(j)));
    const auto* s = static_cast<const uint8_t*>(GetScanline(static_cast<int32_t>(source_y + j)));
    if (d != nullptr && s != nullptr)
      CopyColumns(d, static_cast<int32_t>(i0), s, RowLen(), static_cast<int32_t>(source_x + i0),
                  static_cast<int32_t>(i1 - i0), Dest->BitCount());
  }
  UnmapAllRows();
}

void TBLBitmap::MergeFromTDibBitmap(TBLDibbitmap* Source, int32_t x, int32_t y) {
  if (Source == nullptr || !SameRows(*this, *Source)) return;
  // Section column j lands on column x + j, section row i on row y + i;
  // what falls outside this bitmap is left out.
  const int64_t j0 = std::max<int64_t>(0, -int64_t{x});
  // With x = 8, a bitmap 10 wide and a section 5 wide, j1 is min(5, 2) = 2, so section columns 0
  // and 1 land on columns 8 and 9.
  const int64_t j1 = std::min<int64_t>(Source->Width(), int64_t{Width()} - x);
  const int64_t i0 = std::max<int64_t>(0, -int64_t{y});
  const int64_t i1 = std::min<int64_t>(Source->Height(), int64_t{Height()} - y);
  if (j1 > j0) {
    for (int64_t i = i0; i < i1; ++i) {
      auto* d = static_cast<uint8_t*>(GetScanline(static_cast<int32_t>(y + i)));
      const auto* s = static_cast<const uint8_t*>(Source->GetScanline(static_cast<int32_t>(i)));
      if (d != nullptr && s != nullptr)
        CopyColumns(d, static_cast<int32_t>(x + j0), s, Source->RowLen(), static_cast<int32_t>(j0),
                    static_cast<int32_t>(j1 - j0), Source->BitCount());
    }
    UnmapAllRows();
  }
  Changed();
}

// ---- Packed DIBs

void TBLBitmap::CopyFromDIB(gdi::HGLOBAL Source) {
  CopyDIBToBitmap(Source, this, nullptr, 0);
  Changed();
}

void TBLBitmap::CopyFromDIB(const void* BitmapInfo, int64_t InfoSize, const void* Pixels, int64_t PixelsSize) {
  CopyDIBToBitmap(BitmapInfo, InfoSize, this, Pixels, PixelsSize);
  Changed();
}

gdi::HGLOBAL TBLBitmap::CreateDIB() { return CreateDIB(0, 0, 0, 0); }

// ---- Image lists

void TBLBitmap::AlphaToImageListMask(int32_t Threshold) {
  // Turns the alpha channel, in place, into an image-list mask, where 0 is opaque and 255
  // transparent. The old alpha is lost, so AddToImageList runs this on a copy.
  TBLBitmap* alpha = AlphaChannelOpt();
  if (alpha == nullptr || alpha->PixelFormat() != bl8g) throw EBLException("Invalid Alpha channel");
  for (int32_t y = 0; y < alpha->Height(); ++y) {
    auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
    if (a == nullptr) continue;
    // With a threshold of 125, alpha 124 becomes 255, 125 becomes 130 and 255 becomes 0.
    for (int32_t x = 0; x < alpha->Width(); ++x) a[x] = a[x] < Threshold ? 255 : static_cast<uint8_t>(255 - a[x]);
  }
  alpha->UnmapAllRows();
  alpha->SyncFull();
}

void TBLBitmap::AddToImageList(vcl::TImageList* Dest, bool Alpha32Bit) {
  if (Dest == nullptr) return;
  if (Alpha32Bit) {
    // This works on the bitmap itself, not on a copy. CopyToTBitmap is then told not to repeat the
    // step.
    SynchronizeRGBA(false, true);
    vcl::TBitmap image;
    CopyToTBitmap(&image, false);
    Dest->Add(&image, nullptr);
    return;
  }
  const TBLBitmap* alpha = AlphaChannelOpt();
  if (alpha == nullptr || alpha->PixelFormat() != bl8g) throw EBLException("Invalid Alpha channel");
  // A copy, because making the mask overwrites the alpha channel and this image must keep its own.
  TBLBitmap copy;
  copy.AssignEx(this, false);
  copy.AlphaToImageListMask(125);
  // Both pointers come from copy, which therefore has to live until Add has returned.
  vcl::TBitmap* image = copy.VclBitmap();
  vcl::TBitmap* mask = copy.AlphaChannel()->VclBitmap();
  Dest->Add(image, mask);
}

// ---- Canvas

vcl::TCanvas* TBLBitmap::Canvas() {
  if (fLocation != blTBitmap) {
    // An image without a format yet gets 24-bit RGB before it is moved into a run-time bitmap.
    if (PixelFormat() == blNull) SetPixelFormat(bl24RGB);
    SetLocation(blTBitmap);
  }
  // Done on each call, also when the image was in a run-time bitmap already.
  AdjustCanvasOrientation();
  return fBitmap != nullptr ? fBitmap->Canvas() : nullptr;
}

// Defined here, where canvas.h supplies the complete type that delete needs.
void TBLBitmap::TCanvasDeleter::operator()(TBLCanvas* Canvas) const { delete Canvas; }

void TBLBitmap::DropBLCanvas() {
  // The remembered size and format need no reset: they are compared only while a canvas exists and
  // are set again with the next one.
  fBLCanvas.reset();
  fBLCanvasBitmap = nullptr;
  fBLCanvasSection = nullptr;
}

TBLCanvas* TBLBitmap::BLCanvas() {
  // The canvas holds the run-time canvas's context and the section in it;
  // once either is replaced it is made again.
  if (fBLCanvas != nullptr &&
      (fLocation != blTBitmap || fBitmap == nullptr || fBitmap != fBLCanvasBitmap ||
       fBitmap->Handle() != fBLCanvasSection || fBitmap->Width() != fBLCanvasWidth ||
       fBitmap->Height() != fBLCanvasHeight || fBitmap->PixelFormat() != fBLCanvasFormat))
    DropBLCanvas();
  if (fBLCanvas == nullptr) {
    // Canvas() comes first, as it may move the image into a run-time bitmap and so set fBitmap,
    // which is used below.
    vcl::TCanvas* canvas = Canvas();
    if (canvas == nullptr || fBitmap == nullptr) return nullptr;
    fBLCanvas.reset(new TBLCanvas(canvas, true, true, fBitmap));
    fBLCanvas->SetOwner(this);
    fBLCanvasBitmap = fBitmap;
    // These values are what the next call compares. The returned canvas stays owned by this
    // bitmap, so a pointer kept by a caller dangles once a changed handle, size or format makes
    // that call replace it.
    fBLCanvasSection = fBitmap->Handle();
    fBLCanvasWidth = fBitmap->Width();
    fBLCanvasHeight = fBitmap->Height();
    fBLCanvasFormat = fBitmap->PixelFormat();
  }
  return fBLCanvas.get();
}

void TBLBitmap::SetCanvasCurrentAlpha(int32_t Value) {
  // -1 means that no alpha value is current. Only when leaving that state is the image converted;
  // later values just change the pen and brush.
  if (fCanvasCurrentAlpha == -1) {
    // Gray first: every format has a gray form, and a gray image can live
    // in a run-time bitmap.
    SetPixelFormat(bl8g);
    SetLocation(blTBitmap);
    if (fBitmap != nullptr) {
      fBitmap->SetPixelFormat(vcl::pf8bit);
      SetGrayPalette(*fBitmap);
    }
  }
  if (Value != -1 && fBitmap != nullptr) {
    // The value is repeated in the three colour bytes: 128 gives 0x808080, and with the top byte
    // 0x02808080. Value has to be within 0 to 255, since a larger one would spill into the
    // neighbouring bytes.
    const auto color = static_cast<TColor>(0x02000000u | (static_cast<uint32_t>(Value) * 0x010101u));
    fBitmap->Canvas()->Pen()->SetColor(color);
    fBitmap->Canvas()->Brush()->SetColor(color);
  }
  fCanvasCurrentAlpha = Value;
  Changed();
}

}  // namespace bl
