// Copying one image into another (Assign and its relatives), exchanging
// images between two bitmap objects and the stack of saved states.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "bitmap/bitmap.h"
#include "bitmap/resample.h"
#include "foundation/bit_helpers.h"
#include "foundation/geometry.h"
#include "platform/graphics/pictures.h"

namespace bl {

// ---- Assignment

void TBLBitmap::Assign(vcl::TObject* Source) { AssignEx(Source, true); }

// Makes this bitmap a copy of Source. Run-time library graphics go to helpers that build a
// temporary TBLBitmap and come back here, so the part below the type tests does the real copying:
// storage, rows, alpha channel, then attributes. AssignParams decides whether the image parameters
// come along. A null Source changes no pixels.
void TBLBitmap::AssignEx(vcl::TObject* Source, bool AssignParams) {
  fFullReallocate = true;
  if (Source == nullptr) return;
  auto* source = dynamic_cast<TBLBitmap*>(Source);
  if (source == nullptr) {
    // The order of the tests matters: TBitmap and TIcon are themselves TGraphic descendants, and
    // the general branch at the end would draw them instead of reading their pixels directly.
    if (auto* vclBitmap = dynamic_cast<vcl::TBitmap*>(Source)) {
      AssignFromTBitmap(*vclBitmap);
    } else if (auto* icon = dynamic_cast<vcl::TIcon*>(Source)) {
      // An icon that cannot be read as an icon file (a monochrome one has
      // no colour bitmap) is drawn like any other graphic.
      if (icon->Empty() || !AssignIconImage(*icon))
        AssignGraphic(icon);
      else
        Changed();
    } else if (auto* image = dynamic_cast<vcl::TImage*>(Source)) {
      AssignGraphic(image->Picture()->Graphic());
    } else if (auto* picture = dynamic_cast<vcl::TPicture*>(Source)) {
      AssignGraphic(picture->Graphic());
    } else if (auto* graphic = dynamic_cast<vcl::TGraphic*>(Source)) {
      AssignGraphic(graphic);
    } else {
      throw EBLException(ErrorCodeToMessage(2, 0));
    }
    return;
  }
  if (source == this) return;

  if (fLocation == blTBitmap) {
    // The run-time bitmap (also a caller's) is reshaped, not replaced.
    if (source->IsEmpty()) return;
    // AllocateStorage takes no arguments, so size, format, alignment and origin have to be in the
    // fields before it is called.
    fWidth = source->Width();
    fHeight = source->Height();
    fPixelFormat = source->PixelFormat();
    fBitAlignment = source->fBitAlignment;
    fOrigin = source->fOrigin;
  } else {
    FreeImage(true);
    fWidth = source->Width();
    fHeight = source->Height();
    fPixelFormat = source->PixelFormat();
    fBitAlignment = source->fBitAlignment;
    fOrigin = source->fOrigin;
  }
  fAlphaLocation = source->fAlphaLocation;
  // A failed allocation leaves a consistent empty image of size 0 x 0, and listeners are still
  // told that the old one is gone.
  if (!AllocateStorage()) {
    FreeImage(true);
    fWidth = 0;
    fHeight = 0;
    Changed();
    return;
  }
  fFullReallocate = false;
  CopyRowsFrom(*source);
  fFull = source->fFull;

  // An alpha channel has no alpha channel of its own, which also ends the recursion below after
  // one level.
  if (!fIsAlpha) {
    if (source->fAlphaChannel != nullptr) {
      if (fAlphaChannel == nullptr) {
        fAlphaChannel = std::make_unique<TBLBitmap>();
        fAlphaChannel->fIsAlpha = true;
        // A new channel is stored where the image is, except that the channel of a run-time bitmap
        // goes to plain memory.
        fAlphaChannel->fLocation = fLocation == blTBitmap ? blMemory : fLocation;
      }
      fAlphaChannel->AssignEx(source->fAlphaChannel.get(), false);
    } else {
      // Without this, the channel of the previous image would be left attached to the new pixels.
      RemoveAlphaChannel(false, 0);
    }
  }
  CopyAttributesFrom(*source, AssignParams);
  Changed();
}

// The part of a copy that is not pixels, shared by AssignEx and AssignRect. Parameters are copied
// only when the caller asks for them and the source has them enabled.
void TBLBitmap::CopyAttributesFrom(TBLBitmap& Source, bool AssignParams) {
  Source.CopyPaletteTo(this);
  fDefaultDitherMethod = Source.fDefaultDitherMethod;
  fBlackValue = Source.fBlackValue;
  fWhiteValue = Source.fWhiteValue;
  if (AssignParams && Source.ParamsEnabled()) AssignParamsFrom(Source);
}

// A null graphic gives size 0 x 0, which CopyTGraphicToBitmap turns into an empty image.
void TBLBitmap::AssignGraphic(vcl::TGraphic* Graphic) {
  const int32_t w = Graphic != nullptr ? Graphic->Width() : 0;
  const int32_t h = Graphic != nullptr ? Graphic->Height() : 0;
  CopyTGraphicToBitmap(Graphic, this, w, NativeForAssign(), h);
}

// Draws a graphic onto a 32-bit run-time bitmap and copies the result into Bitmap, as 32-bit
// pixels when KeepNative is set, otherwise split into colour and alpha channel. A Width or Height
// of 0 or less is replaced by the graphic's own, each side separately: a 64 x 32 graphic with
// Width 100 and Height 0 is stretched to 100 x 32.
void CopyTGraphicToBitmap(vcl::TGraphic* Graphic, TBLBitmap* Bitmap, int32_t Width, bool KeepNative,
                          int32_t Height) {
  if (Bitmap == nullptr) return;
  if (Graphic != nullptr) {
    if (Width <= 0) Width = Graphic->Width();
    if (Height <= 0) Height = Graphic->Height();
  }
  if (Graphic == nullptr || Graphic->Empty() || Width <= 0 || Height <= 0) {
    Bitmap->FreeImage(true);
    Bitmap->Changed();
    return;
  }
  vcl::TBitmap drawn;
  drawn.SetPixelFormat(vcl::pf32bit);
  drawn.SetSize(Width, Height);
  // clNone paints white and leaves the fourth bytes 0: only a graphic
  // that draws with alpha leaves any coverage there.
  drawn.Canvas()->Brush()->SetColor(vcl::clNone);
  drawn.Canvas()->FillRect(vcl::Rect(0, 0, Width, Height));
  drawn.Canvas()->StretchDraw(vcl::Rect(0, 0, Width, Height), Graphic);
  // Only a wrapper around drawn, so it must be declared after it and be destroyed first. AssignEx
  // then makes the real copy.
  TBLBitmap shown;
  shown.EncapsulateTBitmap(&drawn, true);
  Bitmap->AssignEx(&shown, false);
  Bitmap->SetAlphaLocation(iaRGBA);
  if (!KeepNative) {
    // Moves the fourth bytes into the alpha channel and converts the image to 24 bits.
    Bitmap->SynchronizeRGBA(true, true);
    TBLBitmap* alpha = Bitmap->AlphaChannelOpt();
    // A blank channel means that the graphic drew no coverage; keeping it would make an opaque
    // picture look fully transparent.
    if (alpha != nullptr && alpha->IsBlank()) {
      Bitmap->RemoveAlphaChannel(false, 0);
      Bitmap->SetPixelFormat(bl24RGB);
    }
  }
  Bitmap->Changed();
}

// The run-time bitmap is shown through a temporary bitmap and copied from
// there. Formats without rows of their own (pfDevice and the like) are
// first copied, so the caller's bitmap is never converted.
void TBLBitmap::AssignFromTBitmap(vcl::TBitmap& Source) {
  const vcl::TPixelFormat format = Source.PixelFormat();
  const bool direct =
      format == vcl::pf1bit || format == vcl::pf8bit || format == vcl::pf24bit || format == vcl::pf32bit;
  vcl::TBitmap copy;
  vcl::TBitmap* shown = &Source;
  if (!direct) {
    copy.Assign(&Source);
    shown = &copy;
  }
  TBLBitmap temp;
  // An empty run-time bitmap is not wrapped. temp then stays empty and the test below clears this
  // image.
  if (!shown->Empty()) temp.EncapsulateTBitmap(shown, true);
  if (temp.IsEmpty()) {
    FreeImage(true);
    Changed();
    return;
  }
  AssignEx(&temp, false);
  // A 32-bit run-time bitmap keeps its format only for native loading.
  if (PixelFormat() == bl32RGB && !NativeForAssign()) SetPixelFormat(bl24RGB);
}

// Copies pixels and palette only. Unlike AssignEx it does not take over the source's alpha
// channel, black and white values or parameters, and an empty source leaves this image as it was.
void TBLBitmap::AssignImage(TBLBaseBitmap* Source) {
  auto* source = dynamic_cast<TBLBitmap*>(Source);
  // A null Source ends here too, because dynamic_cast of a null pointer gives null.
  if (source == nullptr) throw vcl::EInvalidCast("Invalid class typecast");
  if (source == this || source->IsEmpty()) return;
  fAlphaLocation = iaAlphaChannel;
  fFullReallocate = true;
  if (fLocation != blTBitmap) FreeImage(false);
  fWidth = source->Width();
  fHeight = source->Height();
  fPixelFormat = source->PixelFormat();
  fFull = false;
  if (!AllocateStorage()) {
    FreeImage(false);
    fWidth = 0;
    fHeight = 0;
    Changed();
    return;
  }
  fFull = false;
  fFullReallocate = false;
  CopyRowsFrom(*source);
  source->CopyPaletteTo(this);
  Changed();
}

namespace {

// Columns X .. X + Count - 1 of a row, bit by bit for the 1-bit format.
void CopyPixels(const uint8_t* From, int32_t X, uint8_t* To, int32_t ToX, int32_t Count, int32_t BitCount) {
  if (Count <= 0) return;
  // Formats of whole bytes are copied in one block, so the two rows must not overlap.
  if (BitCount % 8 == 0) {
    const int32_t bytes = BitCount / 8;
    std::memcpy(To + static_cast<int64_t>(ToX) * bytes, From + static_cast<int64_t>(X) * bytes,
                static_cast<size_t>(Count) * static_cast<size_t>(bytes));
    return;
  }
  for (int32_t i = 0; i < Count; ++i) {
    const int32_t s = X + i;
    const int32_t d = ToX + i;
    // The leftmost pixel is the highest bit: column 10 is in byte 1 under mask 0x80 >> 2 = 0x20.
    // Target bits outside the copied columns keep their values.
    const bool bit = (From[s >> 3] & (0x80 >> (s & 7))) != 0;
    if (bit)
      To[d >> 3] = static_cast<uint8_t>(To[d >> 3] | (0x80 >> (d & 7)));
    else
      To[d >> 3] = static_cast<uint8_t>(To[d >> 3] & ~(0x80 >> (d & 7)));
  }
}

}  // namespace

// Copies a rectangle of the source, with Right and Bottom included, so 0..9 is ten columns. This
// image always gets the full size of the rectangle, even where it reaches beyond the source.
void TBLBitmap::AssignRect(vcl::TObject* Source, const TRect& SourceRect, bool AssignParams) {
  if (SourceRect.Right < SourceRect.Left || SourceRect.Bottom < SourceRect.Top || Source == nullptr) return;
  auto* source = dynamic_cast<TBLBitmap*>(Source);
  if (source == nullptr) {
    auto* vclBitmap = dynamic_cast<vcl::TBitmap*>(Source);
    if (vclBitmap == nullptr) return;
    // A run-time bitmap is converted to a temporary first, and the rectangle is then taken from
    // that.
    TBLBitmap temp;
    temp.AssignFromTBitmap(*vclBitmap);
    AssignRect(&temp, SourceRect, false);
    return;
  }
  if (source == this) return;
  // Computed in 64 bits because the distance between two extreme 32-bit edges does not fit in 32.
  const int64_t w64 = static_cast<int64_t>(SourceRect.Right) - SourceRect.Left + 1;
  const int64_t h64 = static_cast<int64_t>(SourceRect.Bottom) - SourceRect.Top + 1;
  if (w64 > INT32_MAX || h64 > INT32_MAX) return;
  const auto w = static_cast<int32_t>(w64);
  const auto h = static_cast<int32_t>(h64);
  // The part of the rectangle that lies on the source; the rest is 0.
  const int32_t left = std::max(SourceRect.Left, 0);
  // Example for columns: a rectangle -2..7 on a source 5 wide gives a target 10 wide, left 0 and
  // right 4. Five pixels go to columns 2..6, and columns 0, 1 and 7..9 stay zero.
  const int32_t top = std::max(SourceRect.Top, 0);
  const int32_t right = std::min(SourceRect.Right, source->Width() - 1);
  const int32_t bottom = std::min(SourceRect.Bottom, source->Height() - 1);
  const bool whole = left == SourceRect.Left && top == SourceRect.Top && right == SourceRect.Right &&
                     bottom == SourceRect.Bottom;
  const TBLPixelFormat format = source->PixelFormat();
  // Allocated without a fill, so the loop below has to write each row completely, by clearing it,
  // by a full copy or by both.
  if (!Allocate(w, h, format, blNoFill, 255)) return;
  const int32_t bits = BitCount();
  {
    const TBLDataAccess sourceAccess = source->fAccess;
    const TBLDataAccess access = fAccess;
    source->fAccess = {bldRead};
    fAccess = {bldRead, bldWrite};
    // A private copy of the source row. It stays valid when fetching the target row replaces a
    // mapping of file-stored rows.
    std::vector<uint8_t> row(static_cast<size_t>(source->RowLen()));
    for (int32_t y = 0; y < h; ++y) {
      auto* to = static_cast<uint8_t*>(GetScanline(y));
      // Pixels outside the source are zero bytes.
      if (!whole) std::memset(to, 0, static_cast<size_t>(fRowLen));
      const int64_t sy = static_cast<int64_t>(y) + SourceRect.Top;
      // Rows above or below the source, or a rectangle entirely beside it, keep the zeros just
      // written.
      if (sy < top || sy > bottom || left > right) continue;
      std::memcpy(row.data(), source->GetScanline(static_cast<int32_t>(sy)), row.size());
      // Fetched again because reading the source row may have replaced the mapping behind the
      // earlier pointer.
      to = static_cast<uint8_t*>(GetScanline(y));
      CopyPixels(row.data(), left, to, left - SourceRect.Left, right - left + 1, bits);
    }
    UnmapAllRows();
    source->UnmapAllRows();
    source->fAccess = sourceAccess;
    fAccess = access;
  }
  if (!fIsAlpha) {
    if (source->fAlphaChannel != nullptr) {
      // The channel is cut with the same rectangle so that it stays aligned with the pixels.
      if (TBLBitmap* alpha = EnsureAlphaChannel(); alpha != nullptr)
        alpha->AssignRect(source->fAlphaChannel.get(), SourceRect, false);
    } else {
      RemoveAlphaChannel(false, 0);
    }
  }
  CopyAttributesFrom(*source, AssignParams);
  Changed();
}

// Copies the image to another object, resized on request. Two negative limits give the exact size,
// so -200 and -100 mean 200 x 100; two positive ones are a box to fit into; other combinations
// keep the image's own size.
void TBLBitmap::AssignTo(vcl::TObject* Dest, int32_t MaxW, int32_t MaxH, TResampleFilter Filter) {
  if (Dest == nullptr) return;
  if (auto* image = dynamic_cast<vcl::TImage*>(Dest)) {
    AssignTo(image->Picture()->Bitmap(), 0, 0, rfNone);
    return;
  }
  if (auto* picture = dynamic_cast<vcl::TPicture*>(Dest)) {
    AssignTo(picture->Bitmap(), 0, 0, rfNone);
    return;
  }
  auto* blDest = dynamic_cast<TBLBitmap*>(Dest);
  auto* vclDest = dynamic_cast<vcl::TBitmap*>(Dest);
  if (blDest == nullptr && vclDest == nullptr) throw EBLException(ErrorCodeToMessage(3, 0));
  if (blDest == this) return;
  int32_t w = Width();
  int32_t h = Height();
  if (MaxW < 0 && MaxH < 0) {
    w = -MaxW;
    h = -MaxH;
  } else if (MaxW >= 1 && MaxH >= 1 && w > 0 && h > 0) {
    // Fitted into the box, never enlarged.
    ComputeFitSize(Width(), Height(), MaxW, MaxH, false, false, w, h);
  }
  const bool sameSize = w == Width() && h == Height();
  if (blDest != nullptr) {
    // At equal size nothing needs resampling and AssignEx makes a full copy, parameters included.
    // Otherwise the target is allocated at the new size in this image's format, or 24 bits if it
    // has none.
    if (sameSize) {
      blDest->AssignEx(this, true);
    } else if (blDest->Allocate(w, h, PixelFormat() == blNull ? bl24RGB : PixelFormat(), blNoFill, 255) &&
               !IsEmpty()) {
      ResampleToBitmap(this, blDest, Filter, this, fOnProgress);
    }
    return;
  }
  // A run-time bitmap gets 24-bit pixels; the alpha channel is left out.
  vclDest->SetSize(w, h);
  vclDest->SetPixelFormat(vcl::pf24bit);
  if (w > 0 && h > 0 && !IsEmpty()) {
    // Collects the pixels in memory first, so that this image's own format is never converted.
    TBLBitmap rgb;
    rgb.SetLocation(blMemory);
    if (sameSize) {
      rgb.AssignImage(this);
    } else if (rgb.Allocate(w, h, bl24RGB, blNoFill, 255)) {
      ResampleToBitmap(this, &rgb, Filter, this, fOnProgress);
    }
    // AssignImage keeps the source format. The row copy below moves three bytes per pixel and
    // would be wrong for any other layout.
    if (rgb.PixelFormat() != bl24RGB) rgb.SetPixelFormat(bl24RGB);
    const size_t length = static_cast<size_t>(w) * 3;
    // The second limit keeps the loop from reading rows that the temporary does not have.
    for (int32_t y = 0; y < h && y < rgb.Height(); ++y) std::memcpy(vclDest->ScanLine(y), rgb.GetScanline(y), length);
  }
  vclDest->SetModified(true);
}

// The rounded sizes are passed as negative limits, which the other overload reads as an exact
// size. An image of 101 x 50 at scale 0.5 becomes 51 x 25, as lround takes 50.5 away from zero.
void TBLBitmap::AssignTo(vcl::TObject* Dest, double Scale, TResampleFilter Filter) {
  const auto w = static_cast<int32_t>(std::lround(Width() * Scale));
  const auto h = static_cast<int32_t>(std::lround(Height() * Scale));
  AssignTo(Dest, -w, -h, Filter);
}

// ---- State

void TBLBitmap::Swap(TBLBitmap* Target) {
  // Exchanges the images by swapping fields, without copying pixels. Fields describing the storage
  // must change hands together, so a new one has to be added to this list. The owner, the saved
  // states and display settings such as contrast stay with their objects.
  if (Target == nullptr || Target == this) return;
  TBLBitmap& t = *Target;
  using std::swap;
  swap(fWidth, t.fWidth);
  swap(fHeight, t.fHeight);
  swap(fBitCount, t.fBitCount);
  swap(fChannelCount, t.fChannelCount);
  swap(fWorkingMap, t.fWorkingMap);
  swap(fRowLen, t.fRowLen);
  swap(fPixelFormat, t.fPixelFormat);
  swap(fRGBPalette, t.fRGBPalette);
  swap(fPaletteUsed, t.fPaletteUsed);
  swap(fAlphaChannel, t.fAlphaChannel);
  swap(fIsAlpha, t.fIsAlpha);
  swap(fMemory, t.fMemory);
  swap(fRealMemory, t.fRealMemory);
  swap(fRealMemoryFromHeap, t.fRealMemoryFromHeap);
  // Both canvases are dropped before fBitmap is exchanged, so neither object keeps a canvas made
  // for the bitmap it gives away.
  DropBLCanvas();
  t.DropBLCanvas();
  swap(fBitmap, t.fBitmap);
  swap(fOwnedBitmap, t.fOwnedBitmap);
  swap(fLocation, t.fLocation);
  swap(fAlphaLocation, t.fAlphaLocation);
  swap(fFull, t.fFull);
  swap(fEncapsulatedFromTBitmap, t.fEncapsulatedFromTBitmap);
  swap(fEncapsulatedFromMemory, t.fEncapsulatedFromMemory);
  swap(fBitmapScanlines, t.fBitmapScanlines);
  swap(fFragmentsCount, t.fFragmentsCount);
  swap(fFragments, t.fFragments);
  swap(fOwnedFragments, t.fOwnedFragments);
  swap(fRowsPerFragment, t.fRowsPerFragment);
  swap(fOrigin, t.fOrigin);
  swap(fMemMap, t.fMemMap);
  swap(fScanlinesToUnMapPtr, t.fScanlinesToUnMapPtr);
  swap(fScanlinesToUnMapRow, t.fScanlinesToUnMapRow);
  swap(fDefaultDitherMethod, t.fDefaultDitherMethod);
  swap(fBitAlignment, t.fBitAlignment);
  swap(fMemoryAllocator, t.fMemoryAllocator);
  swap(fOnRenderVirtualPixel, t.fOnRenderVirtualPixel);
  swap(fVirtualBitmapProvider, t.fVirtualBitmapProvider);
  swap(fVirtualBitmapRowBuffer, t.fVirtualBitmapRowBuffer);
  swap(fIsVirtual, t.fIsVirtual);
  swap(fOnChanged, t.fOnChanged);
  swap(fOnProgress, t.fOnProgress);
  swap(fModified, t.fModified);
}

// Hands the current image to a new object, then copies it back and pushes that object on the
// stack. Each saved state therefore costs a complete second image.
void TBLBitmap::SaveState() {
  auto saved = std::make_unique<TBLBitmap>();
  SwitchTo(saved.get());
  Assign(saved.get());
  fSavedBitmaps.push_back(std::move(saved));
}

// Takes back the most recently saved state and removes it from the stack, so nested saves are
// undone in reverse order. Without a saved state nothing happens.
void TBLBitmap::RestoreState() {
  if (fSavedBitmaps.empty()) return;
  fSavedBitmaps.back()->SwitchTo(this);
  fSavedBitmaps.pop_back();
}

// ---- Copies made by other parts of the library

bool CopyBitmapImage(TBLBitmap& Source, TBLBitmap& Target, bool WithAlpha) {
  if (&Source == &Target) return true;
  // Handled here because AssignImage ignores an empty source and would leave the old image in
  // Target.
  if (Source.IsEmpty()) {
    Target.FreeImage(true);
    Target.Changed();
    return true;
  }
  if (!WithAlpha) Target.RemoveAlphaChannel(false, 0);
  if (WithAlpha)
    Target.AssignEx(&Source, false);
  else
    Target.AssignImage(&Source);
  // AssignImage resets the full flag, so the source's value is carried over by hand.
  if (!WithAlpha) Target.SetFull(Source.Full());
  // An image was expected at this point, so an empty Target means that its storage could not be
  // allocated.
  return !Target.IsEmpty();
}

}  // namespace bl
