/*
 * Changes the pixel format of bitmaps: in place, into another bitmap of the same size, row by row,
 * or down to one bit per pixel. General conversions meet in RunConversion, which hands
 * thresholding and palette building to their own routines and gives the rest to row converters, in
 * bands on several threads where that is allowed. An in-place change fills a new bitmap first and
 * then hands its contents over, so a failed allocation shows before the old pixels are replaced.
 * Loops over whole TBLBitmap images run under TAccessScope. The last functions work on run-time
 * bitmaps directly through their scan lines.
 */
#include "bitmap/conversion.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/conversion_rows.h"
#include "bitmap/quantizer.h"
#include "bitmap/resample_internal.h"
#include "foundation/bit_helpers.h"
#include "foundation/fp_exceptions.h"
#include "foundation/system_info.h"
#include "platform/rtl/numerics.h"

namespace bl {

using convrows::TGrayCoefs;
using convrows::TGrayWindow;

namespace {

// Source rows read-only, target rows write-only (file rows are then
// neither read in nor kept beyond the row written) for one operation.
class TAccessScope {
public:
  // fSaved is read in the initialiser list, before the body changes the mode, so the destructor
  // can put the old mode back, also when an exception ends the operation.
  TAccessScope(TBLBitmap& Bitmap, TBLDataAccess Access) : fBitmap(Bitmap), fSaved(Bitmap.Access()) {
    Bitmap.SetAccess(Access);
  }
  ~TAccessScope() {
    // Rows are released while the scope's own mode is still set, and only then is the old mode
    // restored. Row pointers fetched inside the scope should not be used after it.
    fBitmap.UnmapAllRows();
    fBitmap.SetAccess(fSaved);
  }
  TAccessScope(const TAccessScope&) = delete;
  TAccessScope& operator=(const TAccessScope&) = delete;

private:
  TBLBitmap& fBitmap;
  TBLDataAccess fSaved;
};

// A copy, so writing to a palette later does not disturb a conversion under way. It is empty when
// the bitmap has no palette entries.
std::vector<TRGB> PaletteOf(const TBLBitmap& Bitmap) {
  std::vector<TRGB> palette(static_cast<size_t>(Bitmap.PaletteLength()));
  for (int32_t i = 0; i < Bitmap.PaletteLength(); ++i) palette[static_cast<size_t>(i)] = Bitmap.GetPalette(i);
  return palette;
}

// Decides in Adopt whether a run-time bitmap can stay one. Formats not listed, such as bl16g,
// bl32f and blCMYK, move the image into the converted bitmap's storage instead.
bool VclHolds(TBLPixelFormat Format) {
  return Format == bl1g || Format == bl8p || Format == bl8g || Format == bl24RGB || Format == bl32RGB;
}

// One conversion of a whole image, Source into Target (same size,
// Target allocated in its format).
struct TConversionJob {
  // Both pointers are borrowed; the job owns neither bitmap.
  TBLBitmap* Source = nullptr;
  TBLBitmap* Target = nullptr;
  // Black and white values for the target's side of the conversion. RunConversion reports whether
  // they were applied.
  TGrayWindow TargetWindow;
  TGrayWindow SourceWindow;
  TBLDitherMethod Dither = blThreshold;
  // Number of colours asked of the quantizer, clamped to 1..256 where it is used.
  int32_t PaletteUsed = 256;
  bool WhiteAbove250 = false;
};

// True means that the target's gray window was applied and the caller has to reset it; it is no
// success flag, since finished threshold and palette conversions return false. Declared ahead
// because ConvertToPalette and RunConversion call each other.
bool RunConversion(const TConversionJob& Job);

// Colours to palette indexes, with a small cache in front of the
// quantizer's search: photographs repeat colours often, and a lookup in
// the network costs more than one in this table.
void MapToPalette(TBLBitmap& Source, TBLBitmap& Target, const TBLQuantizer& Quantizer) {
  struct TEntry {
    uint32_t Key = 0;  // colour + 1; 0 is empty
    uint8_t Index = 0;
  };
  // The table is used for method 0 only; with other methods each pixel goes to the quantizer and
  // the table stays empty.
  const bool cached = Quantizer.Method() == 0;
  std::vector<TEntry> cache(cached ? 1 << 16 : 0);
  const int32_t w = Source.Width(), h = Source.Height();
  TAccessScope sourceAccess(Source, {bldRead});
  TAccessScope targetAccess(Target, {bldWrite});
  for (int32_t y = 0; y < h; ++y) {
    const auto* s = static_cast<const uint8_t*>(Source.GetScanline(y));
    auto* d = static_cast<uint8_t*>(Target.GetScanline(y));
    if (s == nullptr || d == nullptr) break;
    for (int32_t x = 0; x < w; ++x, s += 3) {
      // The row bytes come in the order B, G, R, so this initialiser depends on the order in which
      // TRGB declares its members.
      const TRGB c{s[0], s[1], s[2]};
      if (!cached) {
        d[x] = static_cast<uint8_t>(Quantizer.GetRGBIndex(c));
        continue;
      }
      // Adding 1 keeps black apart from an empty entry: black has key 1, white 0x1000000.
      const uint32_t key = ((static_cast<uint32_t>(c.r) << 16) | (c.g << 8) | c.b) + 1;
      // The product wraps at 32 bits and its top 16 bits pick one of the 65536 entries; key 1
      // lands in entry 40503. Two colours can share an entry, so the full key is compared below
      // and a mismatch overwrites the entry.
      TEntry& e = cache[(key * 2654435761u) >> 16];
      if (e.Key != key) {
        e.Key = key;
        e.Index = static_cast<uint8_t>(Quantizer.GetRGBIndex(c));
      }
      d[x] = e.Index;
    }
  }
}

// bl8p from a colour image: the quantizer builds the palette from the
// image (a bl24RGB copy for the other colour formats), then every pixel
// takes its index.
void ConvertToPalette(const TConversionJob& Job) {
  TBLBitmap& source = *Job.Source;
  TBLBitmap& target = *Job.Target;
  std::unique_ptr<TBLBitmap> copy;
  TBLBitmap* colours = &source;
  if (source.PixelFormat() != bl24RGB) {
    copy = std::make_unique<TBLBitmap>();
    if (!copy->Allocate(source.Width(), source.Height(), bl24RGB, blNoFill, 255))
      throw EBLException("Not enough memory to convert the pixel format");
    TConversionJob toColours = Job;
    toColours.Target = copy.get();
    // The window belongs to the final target, not to this intermediate bl24RGB copy.
    toColours.TargetWindow = TGrayWindow{};
    // The nested call cannot come back here, because its target is bl24RGB and this function is
    // entered for bl8p only.
    RunConversion(toColours);
    colours = copy.get();
  }
  std::array<TRGB, 256> palette{};
  // At most 256 colours, since an index has to fit in one byte of the target row.
  const TBLQuantizer quantizer(*colours, palette, std::clamp(Job.PaletteUsed, 1, 256), false);
  // The target must receive the palette in the quantizer's own order, because the indexes
  // MapToPalette writes come from the same quantizer.
  if (TRGB* entries = target.PaletteBuffer(); entries != nullptr)
    std::copy_n(palette.begin(), std::min(256, target.PaletteLength()), entries);
  MapToPalette(*colours, target, quantizer);
}

// Rows may be converted in bands on several threads when both bitmaps
// hand out rows without per-object state (no file mapping, no virtual
// provider) and no row depends on the one above: error diffusion carries
// errors down the image. CMYK goes through colour transforms whose thread
// safety is not ours to promise, so it keeps to one thread.
bool BandsAllowed(TBLBitmap& Source, TBLBitmap& Target, const TConversionJob& Job) {
  const TBLPixelFormat from = Source.PixelFormat(), to = Target.PixelFormat();
  // Thresholding has left RunConversion before this test. Ordered dither needs only the row and
  // its index, so it may still run in bands.
  if (to == bl1g && Job.Dither == blDithering) return false;
  if (from == blCMYK || to == blCMYK) return false;
  return resample::RowsSharable(&Source) && resample::RowsSharable(&Target);
}

// The order of the cases matters: thresholding and palette building look at the whole image and
// leave early, and what remains can be done one row at a time.
bool RunConversion(const TConversionJob& Job) {
  TBLBitmap& source = *Job.Source;
  TBLBitmap& target = *Job.Target;
  const TBLPixelFormat from = source.PixelFormat(), to = target.PixelFormat();
  if (from == blNull || to == blNull || from == to) return false;
  const TBLFPExceptionsDisabler fpDisabler;
  if (to == bl1g && Job.Dither == blThreshold) {
    // The threshold routine expects a progress record; this one reports nothing, and its abort
    // flag lives on the stack for the length of the call. The -1 asks for a threshold taken from
    // the mean colour.
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRecP(&aborting, true, progress);
    ConvertTo1BitThreshold(source, target, -1, progress);
    return false;
  }
  // Gray sources skip the quantizer: their palette is known beforehand and is written below.
  if (to == bl8p && from != bl1g && from != bl8g && from != bl16g && from != bl32f) {
    ConvertToPalette(Job);
    return false;
  }
  if (to == bl8p && target.PaletteBuffer() != nullptr) {
    TRGB* entries = target.PaletteBuffer();
    const int32_t n = target.PaletteLength();
    if (from == bl1g) {
      // A bl1g source needs two entries, index 0 black and index 1 white. The other gray sources
      // get a ramp in which entry i has level i, so an index is the gray level itself.
      entries[0] = TRGB{0, 0, 0};
      if (n > 1) entries[1] = TRGB{255, 255, 255};
    } else {
      for (int32_t i = 0; i < n && i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        entries[i] = TRGB{v, v, v};
      }
    }
  }
  const std::vector<TRGB> palette = PaletteOf(source);
  convrows::TConversionSetup setup;
  setup.Source = from;
  setup.Target = to;
  setup.Width = source.Width();
  setup.Coefs = convrows::ReadGrayCoefs();
  setup.SourcePalette = palette;
  setup.TargetWindow = Job.TargetWindow;
  setup.SourceWindow = Job.SourceWindow;
  setup.Dither = Job.Dither;
  setup.WhiteAbove250 = Job.WhiteAbove250;
  // Opened once around all bands, so that no band changes the access mode of the shared bitmaps
  // while another is working.
  TAccessScope sourceAccess(source, {bldRead});
  TAccessScope targetAccess(target, {bldWrite});
  const int32_t h = source.Height();
  // With one thread, RunRowBands still does the work, so both cases take the same path.
  const int32_t threads = BandsAllowed(source, target, Job) ? ImageProcThreadCount(source.Width(), h) : 1;
  // Several bands may set the flag. It only goes from false to true, so the order in which they do
  // so does not matter.
  std::atomic<bool> usedWindow{false};
  // Each band has a converter of its own (they hold scratch rows); a row's
  // result depends only on that row and its index, so the bands give the
  // rows one pass from the top would.
  resample::RunRowBands(threads, h, [&](int32_t First, int32_t Count, int32_t) {
    convrows::TRowConverter converter(setup);
    for (int32_t y = First; y < First + Count; ++y) {
      const auto* s = static_cast<const uint8_t*>(source.GetScanline(y));
      auto* d = static_cast<uint8_t*>(target.GetScanline(y));
      if (s == nullptr || d == nullptr) break;
      // y counts from the top of the image, not of the band, so that whatever depends on the row
      // number lines up across band borders.
      converter.Convert(s, d, y);
    }
    if (converter.UsedTargetWindow()) usedWindow = true;
  });
  return usedWindow;
}

// The fourth bytes of a bl32RGB image into an alpha channel of its size.
void CopyRGBAToAlpha(TBLBitmap& Source, TBLBitmap& Alpha) {
  const int32_t w = Source.Width(), h = Source.Height();
  TAccessScope sourceAccess(Source, {bldRead});
  TAccessScope alphaAccess(Alpha, {bldWrite});
  for (int32_t y = 0; y < h; ++y) {
    const auto* s = static_cast<const uint8_t*>(Source.GetScanline(y));
    auto* d = static_cast<uint8_t*>(Alpha.GetScanline(y));
    if (s == nullptr || d == nullptr) break;
    for (int32_t x = 0; x < w; ++x) d[x] = s[4 * x + 3];
  }
}

}  // namespace

// What the conversions need of a bitmap's insides: a bitmap of the same
// storage kind to convert into, and handing the converted storage over.
struct TBLConversionAccess {
  // For a run-time bitmap the size is asked of that bitmap itself; the width and height fields
  // count only for the other storage kinds.
  static bool HasPixels(const TBLBitmap& b) {
    if (b.fLocation == blTBitmap && b.fBitmap != nullptr) return b.fBitmap->Width() > 0 && b.fBitmap->Height() > 0;
    return b.fWidth > 0 && b.fHeight > 0 && b.fPixelFormat != blNull;
  }

  // A bitmap without pixels takes the format (and, with a size, storage).
  static void TakeFormatOnly(TBLBitmap& b, TBLPixelFormat NewFormat) {
    // Only bl1g and bl24RGB reach the run-time bitmap here; for other formats just the describing
    // fields change. The bit count is set before the row length, which is computed from it, and
    // the scanline cache is rebuilt last.
    if (b.fLocation == blTBitmap && b.fBitmap != nullptr) {
      if (NewFormat == bl1g) b.fBitmap->SetPixelFormat(vcl::pf1bit);
      if (NewFormat == bl24RGB) b.fBitmap->SetPixelFormat(vcl::pf24bit);
      b.fPixelFormat = NewFormat;
      b.fBitCount = PixelFormatBitCount(NewFormat);
      b.fChannelCount = PixelFormatChannelCount(NewFormat);
      b.fRowLen = BitmapRowLength(b.fWidth, b.fBitCount, b.fBitAlignment);
      b.BuildScanlineCache();
      return;
    }
    // The present contents move into old, which releases them on return. Origin and size are
    // copied back before AllocateStorage so that the new storage gets the old dimensions, and the
    // alpha channel is taken back last.
    TBLBitmap old;
    b.SwitchTo(&old);
    b.fOrigin = old.fOrigin;
    b.fWidth = old.fWidth;
    b.fHeight = old.fHeight;
    b.fPixelFormat = NewFormat;
    b.AllocateStorage();
    b.TakeAlphaChannelFrom(old);
  }

  // An empty bitmap that allocates like b: the same storage kind (memory
  // for a run-time bitmap), size rule, alignment, allocator and row order.
  static std::unique_ptr<TBLBitmap> NewLike(const TBLBitmap& b) {
    // Width, height and pixel format are not copied. The caller has to call Allocate, after these
    // settings are in place, since they govern how the storage is made.
    auto result = std::make_unique<TBLBitmap>();
    result->fLocation = b.fLocation == blTBitmap ? blMemory : b.fLocation;
    result->fMinFileSize = b.fMinFileSize;
    result->fBitAlignment = b.fBitAlignment;
    result->fMemoryAllocator = b.fMemoryAllocator;
    result->fOrigin = b.fOrigin;
    result->fDefaultDitherMethod = b.fDefaultDitherMethod;
    return result;
  }

  // Target takes Result's pixels and palette; its alpha channel, settings
  // and events stay. A run-time bitmap that can hold the format receives
  // the rows; otherwise Result's storage itself moves over.
  static void Adopt(TBLBitmap& Target, TBLBitmap& Result) {
    if (Target.fLocation == blTBitmap && Target.fBitmap != nullptr && VclHolds(Result.fPixelFormat)) {
      // The format fields come first because the size of the requested storage follows from the
      // new row length.
      Target.fPixelFormat = Result.fPixelFormat;
      Target.fBitCount = PixelFormatBitCount(Target.fPixelFormat);
      Target.fChannelCount = PixelFormatChannelCount(Target.fPixelFormat);
      Target.fRowLen = BitmapRowLength(Target.fWidth, Target.fBitCount, Target.fBitAlignment);
      if (Target.AllocateTBitmapStorage(Target.fRowLen * Target.fHeight)) {
        Target.CopyRowsFrom(Result);
        // The palette fields are filled before the sync, so that the run-time bitmap receives the
        // new colours and not the old ones.
        Target.fRGBPalette = Result.fRGBPalette;
        Target.fPaletteUsed = Result.fPaletteUsed;
        Target.SyncTBitmapPalette();
        Target.fFull = false;
        return;
      }
      // The run-time bitmap could not be reshaped: the image lives on in
      // memory rather than be lost.
    }
    // SwitchTo puts Result's state into Target, so everything that belongs to the image's owner is
    // moved aside first and put back afterwards. Without this the alpha channel and both event
    // handlers would be lost.
    std::unique_ptr<TBLBitmap> alpha = std::move(Target.fAlphaChannel);
    const bool isAlpha = Target.fIsAlpha;
    const TBLAlphaLocation alphaLocation = Target.fAlphaLocation;
    TBLNotifyEvent onChanged = std::move(Target.fOnChanged);
    TBLProgressEvent onProgress = std::move(Target.fOnProgress);
    const TBLDitherMethod dither = Target.fDefaultDitherMethod;
    const bool modified = Target.fModified;
    Result.SwitchTo(&Target);
    Target.fAlphaChannel = std::move(alpha);
    Target.fIsAlpha = isAlpha;
    Target.fAlphaLocation = alphaLocation;
    Target.fOnChanged = std::move(onChanged);
    Target.fOnProgress = std::move(onProgress);
    Target.fDefaultDitherMethod = dither;
    Target.fModified = modified;
  }

  // Alpha in the fourth byte survives a change of format in the channel.
  static void KeepRGBAAlpha(TBLBitmap& b, TBLPixelFormat NewFormat) {
    // Nothing to do when the fourth byte stays, when there was none, when it does not hold alpha,
    // or when the bitmap is itself an alpha channel.
    if (NewFormat == bl32RGB || b.fPixelFormat != bl32RGB || b.fAlphaLocation != iaRGBA || b.fIsAlpha) return;
    TBLBitmap* alpha = b.EnsureAlphaChannel();
    if (alpha != nullptr) CopyRGBAToAlpha(b, *alpha);
  }

  // Works in a fixed order: fill a new bitmap from b, save alpha from the old pixels, adopt the
  // new storage, then notify.
  static void Convert(TBLBitmap& b, TBLPixelFormat NewFormat) {
    // A virtual bitmap's pixels come from its provider: only the format
    // it reports changes.
    if (b.fIsVirtual) {
      b.fPixelFormat = NewFormat;
      return;
    }
    if (NewFormat == blNull || !HasPixels(b)) {
      // Alpha cannot stay in a fourth byte that the new format lacks, so its location falls back
      // to the separate channel.
      if (NewFormat != bl32RGB) b.fAlphaLocation = iaAlphaChannel;
      TakeFormatOnly(b, NewFormat);
      return;
    }
    b.Refresh();
    const TBLPixelFormat from = b.fPixelFormat;
    std::unique_ptr<TBLBitmap> result = NewLike(b);
    if (!result->Allocate(b.fWidth, b.fHeight, NewFormat, blNoFill, 255))
      throw EBLException("Not enough memory to convert the pixel format");
    // Carried over so that the adopted image keeps the same limit on palette colours.
    result->fPaletteUsed = b.fPaletteUsed;
    TConversionJob job;
    job.Source = &b;
    job.Target = result.get();
    // The result starts without a window, so b's own values are handed over as the target's
    // window.
    job.TargetWindow = TGrayWindow{b.fBlackValue, b.fWhiteValue};
    job.Dither = b.fDefaultDitherMethod;
    job.PaletteUsed = b.fPaletteUsed;
    // Ordered dither of a 24-bit run-time bitmap keeps near-white white.
    job.WhiteAbove250 = b.fLocation == blTBitmap && from == bl24RGB && NewFormat == bl1g && job.Dither == blOrdered;
    if (RunConversion(job)) {
      // The window is now part of the pixel values; keeping it would apply it a second time when
      // the image is next converted.
      b.fBlackValue = 0;
      b.fWhiteValue = 0;
    }
    // Has to come before Adopt, which replaces the bl32RGB rows the alpha bytes are read from.
    KeepRGBAAlpha(b, NewFormat);
    Adopt(b, *result);
    if (NewFormat != bl32RGB) b.fAlphaLocation = iaAlphaChannel;
    // Sent last, when format, pixels and alpha location agree again.
    b.Changed();
  }

  // Bitmap becomes the bl1g image that Fill writes into a bitmap made
  // like it.
  template <typename TFill>
  static void ReplaceWith1Bit(TBLBitmap& Bitmap, TFill Fill) {
    // Fill reads Bitmap and writes the separate result, so if it throws, Bitmap still has its old
    // pixels. As in Convert, alpha is saved before the storage changes hands.
    std::unique_ptr<TBLBitmap> result = NewLike(Bitmap);
    if (!result->Allocate(Bitmap.Width(), Bitmap.Height(), bl1g, blNoFill, 255))
      throw EBLException("Not enough memory to convert the pixel format");
    Fill(*result);
    KeepRGBAAlpha(Bitmap, bl1g);
    Adopt(Bitmap, *result);
    Bitmap.fAlphaLocation = iaAlphaChannel;
    Bitmap.Changed();
  }

  static void SyncPalette(TBLBitmap& b) { b.SyncTBitmapPalette(); }
};

void ConvertPixelFormatInPlace(TBLBitmap& Bitmap, TBLPixelFormat NewFormat) {
  TBLConversionAccess::Convert(Bitmap, NewFormat);
}

// The copy is new, so its own default dither method applies and not Source's. Source's gray window
// still counts, because CopyAndConvertFormat passes it on.
std::unique_ptr<TBLBitmap> ConvertedCopy(TBLBitmap& Source, TBLPixelFormat Format) {
  auto copy = std::make_unique<TBLBitmap>();
  if (!copy->Allocate(Source.Width(), Source.Height(), Format, blNoFill, 255))
    throw EBLException("Not enough memory to convert the pixel format");
  copy->CopyAndConvertFormat(Source);
  return copy;
}

struct TBLRowsAs24::TState {
  // Declared before Converter and therefore destroyed after it: the converter's setup was given
  // this palette.
  std::vector<TRGB> Palette;
  std::unique_ptr<convrows::TRowConverter> Converter;
};

// The constructor does not test this itself, so it is for the caller to ask first.
bool TBLRowsAs24::Available(const TBLBitmap& Source) {
  const TBLPixelFormat f = Source.PixelFormat();
  return f != blNull && f != bl24RGB && f != blCMYK && !Source.IsVirtual() && Source.Width() > 0;
}

// Source is held by reference and must outlive this object. Format, width and palette are taken
// once, here, so a later change of the bitmap calls for a new object.
TBLRowsAs24::TBLRowsAs24(TBLBitmap& Source) : fSource(Source), fState(std::make_unique<TState>()) {
  // The setup ConvertPixelFormatInPlace gives a copy of the image: the
  // copy has no gray window of its own.
  fState->Palette = PaletteOf(Source);
  convrows::TConversionSetup setup;
  setup.Source = Source.PixelFormat();
  setup.Target = bl24RGB;
  setup.Width = Source.Width();
  setup.Coefs = convrows::ReadGrayCoefs();
  setup.SourcePalette = fState->Palette;
  setup.Dither = Source.DefaultDitherMethod();
  fState->Converter = std::make_unique<convrows::TRowConverter>(setup);
}

// Defined here, where TState is complete, because the unique_ptr needs the full type to delete it.
TBLRowsAs24::~TBLRowsAs24() = default;

// Out needs room for three bytes per pixel and stays untouched when the result is false. The
// converter holds scratch rows, so one object should not serve two threads at the same time.
bool TBLRowsAs24::Row(int32_t Row, uint8_t* Out) {
  if (Row < 0 || Row >= fSource.Height()) return false;
  const auto* s = static_cast<const uint8_t*>(fSource.GetScanline(Row));
  if (s == nullptr) return false;
  const TBLFPExceptionsDisabler fpDisabler;
  fState->Converter->Convert(s, Out, Row);
  return true;
}

// The pixel format comes from this bitmap, which must already be allocated in it. A different
// size, or the bitmap itself as Source, leaves everything as it is and sends no notification.
void TBLBitmap::CopyAndConvertFormat(TBLBitmap& Source) {
  if (&Source == this || Source.Width() != Width() || Source.Height() != Height()) return;
  TConversionJob job;
  job.Source = &Source;
  job.Target = this;
  job.TargetWindow = TGrayWindow{fBlackValue, fWhiteValue};
  // Unlike the in-place conversion, two bitmaps with windows of their own are involved here, so
  // both are passed.
  job.SourceWindow = TGrayWindow{Source.fBlackValue, Source.fWhiteValue};
  job.Dither = fDefaultDitherMethod;
  job.PaletteUsed = fPaletteUsed;
  if (RunConversion(job)) {
    fBlackValue = 0;
    fWhiteValue = 0;
  }
  // Source's separate channel goes before alpha in the fourth byte. A bitmap that is itself an
  // alpha channel gets none.
  if (!fIsAlpha) {
    if (Source.fAlphaChannel != nullptr) {
      if (TBLBitmap* alpha = AlphaChannel(); alpha != nullptr) alpha->CopyRowsFrom(*Source.fAlphaChannel);
    } else if (Source.PixelFormat() == bl32RGB && Source.AlphaLocation() == iaRGBA && PixelFormat() != bl32RGB) {
      if (TBLBitmap* alpha = AlphaChannel(); alpha != nullptr) CopyRGBAToAlpha(Source, *alpha);
    }
  }
  // The conversion may have written new palette entries, which a run-time bitmap has to be told
  // about.
  if (fPixelFormat == bl8p) SyncTBitmapPalette();
  Changed();
}

// ---- Reductions to one bit per pixel

void GetMeanColor(TBLBitmap& Bitmap, int32_t& R, int32_t& G, int32_t& B) {
  R = G = B = 0;
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  // An image without pixels counts as mid gray, the same answer the handler below gives when
  // reading fails.
  if (w <= 0 || h <= 0 || Bitmap.PixelFormat() == blNull) {
    R = G = B = 128;
    return;
  }
  try {
    const std::vector<TRGB> palette = PaletteOf(Bitmap);
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * 3);
    TAccessScope access(Bitmap, {bldRead});
    int64_t sr = 0, sg = 0, sb = 0;
    for (int32_t y = 0; y < h; ++y) {
      const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
      if (row == nullptr) throw EBLException(ErrorCodeToMessage(0, 999));
      convrows::RowColors(Bitmap.PixelFormat(), palette, row, bgr.data(), w);
      int64_t rr = 0, rg = 0, rb = 0;
      for (int32_t x = 0; x < w; ++x) {
        rb += bgr[3 * x];
        rg += bgr[3 * x + 1];
        rr += bgr[3 * x + 2];
      }
      // Averages are cut to whole numbers for the row and again for the image, so the result can
      // lie below the true mean: rows 10, 11 and 11, 11 give 10 and 11, then 21 / 2 = 10, where
      // the true mean is 10.75.
      sr += rr / w;
      sg += rg / w;
      sb += rb / w;
    }
    R = static_cast<int32_t>(sr / h);
    G = static_cast<int32_t>(sg / h);
    B = static_cast<int32_t>(sb / h);
  } catch (const std::exception&) {
    R = G = B = 128;
  }
}

void GetGrayHistogram(TBLBitmap& Bitmap, int32_t X1, int32_t Y1, int32_t X2, int32_t Y2,
                      std::array<int64_t, 256>& Hist) {
  Hist.fill(0);
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  // X2 and Y2 are exclusive, and 0 stands for the full width or height. The clamps then keep the
  // area inside the image: with width 100, X1 -5 and X2 200 become 0 and 100, while X2 below X1
  // gives an empty area and an all-zero histogram.
  if (X2 == 0) X2 = w;
  if (Y2 == 0) Y2 = h;
  X1 = std::clamp(X1, 0, w);
  X2 = std::clamp(X2, X1, w);
  Y1 = std::clamp(Y1, 0, h);
  Y2 = std::clamp(Y2, Y1, h);
  if (X1 >= X2 || Y1 >= Y2) return;
  const TBLPixelFormat format = Bitmap.PixelFormat();
  const TGrayCoefs c = convrows::ReadGrayCoefs();
  const std::vector<TRGB> palette = PaletteOf(Bitmap);
  std::vector<uint8_t> bgr(static_cast<size_t>(w) * 3);
  TAccessScope access(Bitmap, {bldRead});
  for (int32_t y = Y1; y < Y2; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    if (row == nullptr) break;
    switch (format) {
      case bl1g: {
        // Pixels up to the first byte border and after the last are tested singly, whole bytes by
        // popcount. For X1 5 and X2 20 that is bits 5 to 7, byte 1, then bits 16 to 19, 15 pixels
        // in all. The counts go to levels 0 and 1, not 0 and 255.
        int64_t white = 0;
        int32_t x = X1;
        for (; x < X2 && (x & 7) != 0; ++x) white += GetRowBit(row, x) != 0;
        for (; x + 8 <= X2; x += 8) white += std::popcount(row[x >> 3]);
        for (; x < X2; ++x) white += GetRowBit(row, x) != 0;
        Hist[1] += white;
        Hist[0] += (X2 - X1) - white;
        break;
      }
      case bl8g:
        for (int32_t x = X1; x < X2; ++x) ++Hist[row[x]];
        break;
      case bl16g:
        // The second byte is the high one of a little-endian 16-bit value, so 0x1234 counts as
        // level 18.
        for (int32_t x = X1; x < X2; ++x) ++Hist[row[2 * x + 1]];
        break;
      case bl32f:
        for (int32_t x = X1; x < X2; ++x) {
          float v;
          // memcpy reads the float without asking for aligned row data.
          std::memcpy(&v, row + 4 * static_cast<int64_t>(x), 4);
          ++Hist[convrows::FloatToByte(v)];
        }
        break;
      default:
        // The whole row is converted even for a narrow area, so that x indexes bgr as it does the
        // image.
        convrows::RowColors(format, palette, row, bgr.data(), w);
        for (int32_t x = X1; x < X2; ++x) ++Hist[convrows::Gray8(bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x], c)];
        break;
    }
  }
}

namespace {

// The maximum-entropy threshold of the gray histogram, or -2 when no
// threshold scores above 0.
int32_t EntropyThreshold(TBLBitmap& Bitmap) {
  std::array<int64_t, 256> hist;
  GetGrayHistogram(Bitmap, 0, 0, 0, 0, hist);
  const double total = static_cast<double>(Bitmap.Width()) * Bitmap.Height();
  if (total <= 0) return -2;
  std::array<double, 256> p;
  double ht = 0;
  for (int i = 0; i < 256; ++i) {
    p[i] = hist[i] / total;
    // Empty levels are skipped because log(0) is not finite; they add nothing to the entropy.
    if (p[i] > 0) ht -= p[i] * std::log(p[i]);
  }
  double best = 0, sum = 0, hb = 0;
  int32_t threshold = -2;
  for (int t = 1; t < 256; ++t) {
    // sum is the share of pixels below level t and hb their part of the entropy sum, both carried
    // along so that the search needs a single pass.
    sum += p[t - 1];
    if (p[t - 1] > 0) hb -= p[t - 1] * std::log(p[t - 1]);
    // Both sides must hold pixels, or the logarithm and the divisions would meet a zero.
    if (sum > 0 && sum < 1) {
      // The score adds the entropies of the dark and the light side. With a quarter of the pixels
      // at each of levels 0 to 3, ht is 1.386; t = 1 and t = 3 score about 1.10 and t = 2 about
      // 1.39, so the threshold is 2.
      const double score = std::log(sum - sum * sum) + hb / sum + (ht - hb) / (1 - sum);
      // The comparison is strict, so among equal scores the lowest level wins.
      if (score > best) {
        best = score;
        threshold = t;
      }
    }
  }
  return threshold;
}

}  // namespace

// Threshold -2 asks for the maximum-entropy level and -1 for the gray of the mean colour; other
// values are used as given. The result is the level applied, or -1 when Source already had one bit
// per pixel and its rows were just copied.
int32_t ConvertTo1BitThreshold(TBLBitmap& Source, TBLBitmap& Dest, int32_t Threshold, TProgressRec& Progress) {
  const int32_t w = Source.Width(), h = Source.Height();
  if (&Source == &Dest) return Threshold;
  if (Dest.PixelFormat() != bl1g || Dest.Width() != w || Dest.Height() != h) {
    if (!Dest.Allocate(w, h, bl1g, blNoFill, 255)) throw EBLException("Not enough memory to convert the pixel format");
  }
  if (Source.PixelFormat() == bl1g) {
    Dest.CopyRowsFrom(Source);
    Dest.Changed();
    return -1;
  }
  const TGrayCoefs c = convrows::ReadGrayCoefs();
  // The extra 0.5 avoids a division by zero for height 0 and keeps the last row below 100: with
  // 100 rows it reports 99.
  const double per1 = 100 / (h + 0.5);
  // Both searches read the image under an access scope of their own, which releases the rows when
  // it ends, so they run before the scopes below are opened.
  if (Threshold == -2) Threshold = EntropyThreshold(Source);
  if (Threshold == -1) {
    int32_t r, g, b;
    GetMeanColor(Source, r, g, b);
    // The coefficients are percentages. Weights of 30, 59 and 11 would turn the mean 200, 100, 50
    // into 12450 / 100 = 124.
    Threshold = (r * c.R + g * c.G + b * c.B) / 100;
  }
  const std::vector<TRGB> palette = PaletteOf(Source);
  std::vector<uint8_t> bgr(static_cast<size_t>(std::max(w, 0)) * 3);
  {
    // The block ends both scopes before Changed is sent, so listeners find the normal access modes
    // restored.
    TAccessScope sourceAccess(Source, {bldRead});
    TAccessScope destAccess(Dest, {bldWrite});
    for (int32_t y = 0; y < h; ++y) {
      const auto* s = static_cast<const uint8_t*>(Source.GetScanline(y));
      auto* d = static_cast<uint8_t*>(Dest.GetScanline(y));
      if (s == nullptr || d == nullptr) break;
      convrows::RowColors(Source.PixelFormat(), palette, s, bgr.data(), w);
      // Bits are only ever set below, so the row has to start at zero. Ten pixels take (10 + 7) /
      // 8 = 2 bytes, and the unused bits of the last one stay clear.
      std::memset(d, 0, static_cast<size_t>((w + 7) / 8));
      for (int32_t x = 0; x < w; ++x)
        if (convrows::Gray8(bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x], c) >= Threshold)
          d[x >> 3] |= BitMaskTable[x & 7];
      DoProgress(Progress, static_cast<int32_t>(vcl::Trunc((y + 1) * per1)));
    }
  }
  Dest.Changed();
  return Threshold;
}

// The level found inside the callback comes back through used, which is captured by reference. A
// virtual bitmap is left alone and Threshold returned unchanged.
int32_t ThresholdTo1BitInPlace(TBLBitmap& Bitmap, int32_t Threshold, TProgressRec& Progress) {
  int32_t used = Threshold;
  if (Bitmap.IsVirtual()) return used;
  TBLConversionAccess::ReplaceWith1Bit(
      Bitmap, [&](TBLBitmap& Result) { used = ConvertTo1BitThreshold(Bitmap, Result, Threshold, Progress); });
  return used;
}

// Accepts bl24RGB only and leaves other formats and virtual bitmaps untouched. A single converter
// takes the rows from the top, which lets progress be reported in order.
void DitherTo1BitOrdered(TBLBitmap& Bitmap, TProgressRec& Progress) {
  if (Bitmap.PixelFormat() != bl24RGB || Bitmap.IsVirtual()) return;
  TBLConversionAccess::ReplaceWith1Bit(Bitmap, [&](TBLBitmap& Result) {
    convrows::TConversionSetup setup;
    setup.Source = bl24RGB;
    setup.Target = bl1g;
    setup.Width = Bitmap.Width();
    setup.Coefs = convrows::ReadGrayCoefs();
    setup.Dither = blOrdered;
    setup.WhiteAbove250 = true;
    convrows::TRowConverter converter(setup);
    const int32_t h = Bitmap.Height();
    const double per1 = 100 / (h + 0.5);
    // Lives outside the loop to carry the last reported percentage from row to row; -1 differs
    // from a first value of 0.
    int32_t last = -1;
    TAccessScope sourceAccess(Bitmap, {bldRead});
    TAccessScope resultAccess(Result, {bldWrite});
    for (int32_t y = 0; y < h; ++y) {
      const auto* s = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
      auto* d = static_cast<uint8_t*>(Result.GetScanline(y));
      if (s == nullptr || d == nullptr) break;
      converter.Convert(s, d, y);
      DoProgressIfChanged(Progress, static_cast<int32_t>(vcl::Trunc((y + 1) * per1)), last);
    }
  });
}

// Gives null unless the image has exactly two colours, so a plain one-colour image is refused as
// well. Color0 and Color1 may have been overwritten even then.
std::unique_ptr<TBLBitmap> TwoColorTo1Bit(TBLBitmap& Bitmap, TRGB& Color0, TRGB& Color1) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  const TGrayCoefs c = convrows::ReadGrayCoefs();
  auto result = std::make_unique<TBLBitmap>();
  if (!result->Allocate(w, h, bl1g, blNoFill, 255)) return nullptr;
  std::unordered_set<uint32_t> colours;
  const std::vector<TRGB> palette = PaletteOf(Bitmap);
  std::vector<uint8_t> bgr(static_cast<size_t>(std::max(w, 0)) * 3);
  {
    TAccessScope sourceAccess(Bitmap, {bldRead});
    TAccessScope resultAccess(*result, {bldWrite});
    // The colour count is tested between rows, so the row in which a third colour turns up is
    // finished and the scan then stops.
    for (int32_t y = 0; y < h && colours.size() <= 2; ++y) {
      const auto* s = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
      auto* d = static_cast<uint8_t*>(result->GetScanline(y));
      if (s == nullptr || d == nullptr) break;
      convrows::RowColors(Bitmap.PixelFormat(), palette, s, bgr.data(), w);
      std::memset(d, 0, static_cast<size_t>((w + 7) / 8));
      for (int32_t x = 0; x < w; ++x) {
        const TRGB px{bgr[3 * x], bgr[3 * x + 1], bgr[3 * x + 2]};
        // insert reports true only for a colour not met before: the first one goes to Color0,
        // later ones to Color1.
        if (colours.insert((static_cast<uint32_t>(px.r) << 16) | (px.g << 8) | px.b).second) {
          if (colours.size() == 1)
            Color0 = px;
          else
            Color1 = px;
        }
        // Color0 is known from the first pixel on, so one pass is enough: bit 0 for the first
        // colour, 1 for the rest.
        if (!(px == Color0)) d[x >> 3] |= BitMaskTable[x & 7];
      }
    }
  }
  if (colours.size() != 2) return nullptr;
  auto level = [&](const TRGB& k) {
    return static_cast<uint8_t>(vcl::Round((k.r * c.R + k.g * c.G + k.b * c.B) / 100.0));
  };
  // Bit 0 must stand for the darker colour. If white was met first, the bits are inverted and the
  // colours swapped, and both have to happen together to keep the image the same. Equal levels
  // stay in order of appearance.
  if (level(Color1) < level(Color0)) {
    TAccessScope access(*result, {bldRead, bldWrite});
    const int64_t bytes = (static_cast<int64_t>(w) + 7) / 8;
    for (int32_t y = 0; y < h; ++y) {
      auto* d = static_cast<uint8_t*>(result->GetScanline(y));
      if (d == nullptr) break;
      // The inversion also sets the spare bits of the last byte. For width 10 the mask is 0xFF00
      // >> 2, whose low byte 0xC0 keeps just the two real pixels.
      for (int64_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(~d[i]);
      // Bits beyond the last pixel stay clear.
      if (w % 8 != 0) d[bytes - 1] &= static_cast<uint8_t>(0xFF00 >> (w % 8));
    }
    std::swap(Color0, Color1);
  }
  // Filling a new image does not count as a modification of it.
  result->SetModified(false);
  return result;
}

// Null stands for several cases: the image has one bit already, does not have two colours, or has
// a pair that counts as black and white. The colour arguments may be changed in the last two.
std::unique_ptr<TBLBitmap> TwoColourPaletteBits(TBLBitmap& Bitmap, TRGB& Color0, TRGB& Color1) {
  if (Bitmap.PixelFormat() == bl1g) return nullptr;
  std::unique_ptr<TBLBitmap> bits = TwoColorTo1Bit(Bitmap, Color0, Color1);
  if (bits != nullptr && IsBlackAndWhitePair(Color0, Color1)) bits.reset();
  return bits;
}

std::unique_ptr<TBLBitmap> Make1BitCopy(TBLBitmap& Bitmap, TRGB& Color0, TRGB& Color1, bool InPlaceConversion) {
  // Tried first because it loses nothing: two colours fit one bit without threshold or dither.
  if (auto two = TwoColorTo1Bit(Bitmap, Color0, Color1)) return two;
  // The conversion reads Bitmap and writes only the new bitmap, so the
  // caller's image stays as it is whichever way is asked for.
  auto result = std::make_unique<TBLBitmap>();
  // Set before the conversion, which takes its dither method from the bitmap being written.
  // Otherwise the new bitmap's own default applies.
  if (InPlaceConversion) result->SetDefaultDitherMethod(Bitmap.DefaultDitherMethod());
  if (!result->Allocate(Bitmap.Width(), Bitmap.Height(), bl1g, blNoFill, 255))
    throw EBLException("Not enough memory to convert the pixel format");
  result->CopyAndConvertFormat(Bitmap);
  return result;
}

// Callers must read from the returned pointer, not from Dest. For bl24RGB it points into the
// bitmap's own row, and Dest is filled only with CopyRow; for the other supported formats it is
// Dest, which needs three bytes per pixel. A bad row number or an unsupported format returns Dest
// unwritten.
void* GetRow24(TBLBitmap& Bitmap, int32_t Row, void* Dest, bool CopyRow) {
  const TBLPixelFormat format = Bitmap.PixelFormat();
  const int32_t w = Bitmap.Width();
  if (Row < 0 || Row >= Bitmap.Height() || Dest == nullptr) return Dest;
  if (format != bl1g && format != bl8p && format != bl8g && format != bl16g && format != bl24RGB) return Dest;
  const auto* s = static_cast<const uint8_t*>(Bitmap.GetScanline(Row));
  if (s == nullptr) return Dest;
  auto* d = static_cast<uint8_t*>(Dest);
  if (format == bl24RGB) {
    if (CopyRow) std::memcpy(d, s, static_cast<size_t>(w) * 3);
    return const_cast<uint8_t*>(s);
  }
  const auto b = static_cast<int32_t>(std::clamp<int64_t>(vcl::Trunc(Bitmap.BlackValue()), INT32_MIN, INT32_MAX));
  const auto wv = static_cast<int32_t>(std::clamp<int64_t>(vcl::Trunc(Bitmap.WhiteValue()), INT32_MIN, INT32_MAX));
  // Equal black and white values mean that no window is set. The difference is taken in 64 bits
  // because the clamped values can lie at both ends of the int32_t range.
  if ((format == bl8g || format == bl16g) && static_cast<int64_t>(wv) - b != 0) {
    for (int32_t x = 0; x < w; ++x, d += 3) {
      int32_t v = s[x];
      if (format == bl16g) {
        uint16_t word;
        std::memcpy(&word, s + 2 * x, 2);
        v = word;
      }
      d[0] = d[1] = d[2] = convrows::TruncWindowLevel(v, b, wv);
    }
    return Dest;
  }
  // Reached without a window, or for bl1g and bl8p, to which the window does not apply.
  const std::vector<TRGB> palette = PaletteOf(Bitmap);
  convrows::RowColors(format, palette, s, d, w);
  return Dest;
}

// ---- Run-time bitmaps

namespace {

void ShapeLike(vcl::TBitmap& Dest, vcl::TPixelFormat Format, int32_t Width, int32_t Height) {
  // Shrinking to one pixel first means the format change has no large image to work on. The old
  // contents of Dest are lost.
  Dest.SetSize(1, 1);
  Dest.SetPixelFormat(Format);
  Dest.SetSize(Width, Height);
}

}  // namespace

void CopyTBitmapPixels(const vcl::TBitmap& Source, vcl::TBitmap& Dest) {
  const int32_t w = Source.Width(), h = Source.Height();
  if (&Source == &Dest) return;
  // An empty source leaves Dest as a single pixel in the source's format, not as an empty bitmap.
  if (w <= 0 || h <= 0) {
    Dest.SetSize(1, 1);
    Dest.SetPixelFormat(Source.PixelFormat());
    return;
  }
  if (Dest.Width() != w || Dest.Height() != h || Dest.PixelFormat() != Source.PixelFormat())
    ShapeLike(Dest, Source.PixelFormat(), w, h);
  const int64_t bytes = std::min(Source.RowLength(), Dest.RowLength()) * h;
  // Run-time bitmaps may be stored bottom-up, with row 0 at the highest address. The lower of the
  // first and last row addresses is the start of the pixel block in either order, so one memcpy
  // covers all rows.
  const void* from = std::min(Source.ScanLine(0), Source.ScanLine(h - 1));
  void* to = std::min(Dest.ScanLine(0), Dest.ScanLine(h - 1));
  std::memcpy(to, from, static_cast<size_t>(bytes));
  // A clone of a palette bitmap needs its colours as well.
  gdi::RGBQUAD table[256];
  // A count of 0 means that there is no colour table, and Dest's is then left alone.
  const uint32_t n = gdi::GetDIBColorTable(Source.Canvas()->Handle(), 0, 256, table);
  if (n > 0) gdi::SetDIBColorTable(Dest.Canvas()->Handle(), 0, n, table);
}

std::unique_ptr<vcl::TBitmap> CloneTBitmap(const vcl::TBitmap& Source) {
  auto clone = std::make_unique<vcl::TBitmap>();
  CopyTBitmapPixels(Source, *clone);
  return clone;
}

void ExpandTBitmap1To24(const vcl::TBitmap& Source, vcl::TBitmap& Dest, TProgressRec& Progress) {
  const int32_t w = Source.Width(), h = Source.Height();
  // Dest is reshaped before Source is checked, so it has the right size and format even when no
  // pixels are written. It must not be Source itself, whose pixels would be gone by then.
  ShapeLike(Dest, vcl::pf24bit, w, h);
  if (Source.PixelFormat() != vcl::pf1bit || w <= 0 || h <= 0) return;
  const double per1 = 100 / (h + 0.5);
  for (int32_t y = 0; y < h; ++y) {
    const auto* s = static_cast<const uint8_t*>(Source.ScanLine(y));
    auto* d = static_cast<uint8_t*>(Dest.ScanLine(y));
    // No palette is passed, so the pixels take the default colours of bl1g and not those of
    // Source's colour table.
    convrows::RowColors(bl1g, {}, s, d, w);
    DoProgress(Progress, static_cast<int32_t>(vcl::Trunc(per1 * (y + 1))));
  }
}

void TBitmap24ToGray8(const vcl::TBitmap& Source, vcl::TBitmap& Dest) {
  const int32_t w = Source.Width(), h = Source.Height();
  ShapeLike(Dest, vcl::pf8bit, w, h);
  // Set after the format, since only then is there a palette to fill. With it an index equals its
  // gray level, which is what the rows written below contain.
  SetGrayPalette(Dest);
  if (Source.PixelFormat() != vcl::pf24bit || w <= 0 || h <= 0) return;
  const TGrayCoefs c = convrows::ReadGrayCoefs();
  for (int32_t y = 0; y < h; ++y)
    convrows::RowFromBGR(bl8g, c, static_cast<const uint8_t*>(Source.ScanLine(y)),
                         static_cast<uint8_t*>(Dest.ScanLine(y)), w);
}

}  // namespace bl
