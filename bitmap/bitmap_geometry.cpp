// Region copies that write themselves back, the cached display bitmap, and
// the geometry of a bitmap: canvas size, moved regions, crops, flips,
// rotations, resampling and joins. The pixel work is done by the copy
// routines, rotate_flip, the resampler and the processing component; this
// file decides what is passed to them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "bitmap/image_proc.h"
#include "bitmap/quantizer.h"
#include "bitmap/resample.h"
#include "bitmap/resample_alpha.h"
#include "bitmap/rotate_flip.h"
#include "foundation/colors.h"
#include "foundation/geometry.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// The colour that asks for transparency instead of a fill.
constexpr TColor kTransparent = 0x1FFFFFFF;

// Rectangle sizes come in as inclusive corners; a side that does not fit
// an Integer gives 0.
int32_t InclusiveSpan(int32_t From, int32_t To) {
  const int64_t n = static_cast<int64_t>(To) - From + 1;
  return n < 1 || n > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(n);
}

// The part of the inclusive rectangle that lies on a Width x Height image;
// false when nothing does.
bool Intersect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t Width, int32_t Height, TRect& Inside) {
  Inside.Left = std::max(x1, 0);
  Inside.Top = std::max(y1, 0);
  Inside.Right = std::min(x2, Width - 1);
  Inside.Bottom = std::min(y2, Height - 1);
  return Inside.Left <= Inside.Right && Inside.Top <= Inside.Bottom;
}

int32_t ClampToInteger(int64_t Value) {
  return static_cast<int32_t>(std::clamp<int64_t>(Value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A processing component on Bitmap whose progress reaches OnProgress with
// the caller's Sender.
std::unique_ptr<TPelmoraProc> ProcFor(TBLBitmap* Bitmap, const TBLProgressEvent& OnProgress, vcl::TObject* Sender) {
  auto proc = std::make_unique<TPelmoraProc>(nullptr);
  proc->SetAttachedBitmap(Bitmap);
  if (OnProgress)
    proc->SetOnProgress([OnProgress, Sender](vcl::TObject*, int32_t Per) { OnProgress(Sender, Per); });
  return proc;
}

// A whole multiple of 90 degrees: an integer angle that 90 divides.
bool IsQuarterTurn(double Angle) { return Angle == std::trunc(Angle) && std::fmod(Angle, 90.0) == 0.0; }

}  // namespace

// ---- Region copies

void TBLBitmap::CopyRegionFrom(TBLBitmap& Source, const TRect& Rect, bool WithAlpha) {
  const int32_t w = InclusiveSpan(Rect.Left, Rect.Right);
  const int32_t h = InclusiveSpan(Rect.Top, Rect.Bottom);
  if (w == 0 || h == 0 || Source.IsEmpty()) return;
  TRect inside;
  const bool any = Intersect(Rect.Left, Rect.Top, Rect.Right, Rect.Bottom, Source.Width(), Source.Height(), inside);
  const bool whole = any && inside == Rect;
  const bool alpha = WithAlpha && Source.AlphaChannelOpt() != nullptr;
  // The copy writes only what lies on the source; the rest starts at 0,
  // transparent where the source has alpha.
  if (!Allocate(w, h, Source.PixelFormat(), whole ? blNoFill : 0, alpha && !whole ? 0 : 255)) return;
  Source.CopyPaletteTo(this);
  if (any)
    Source.CopyRectTo(this, inside.Left, inside.Top, inside.Left - Rect.Left, inside.Top - Rect.Top,
                      inside.Right - inside.Left + 1, inside.Bottom - inside.Top + 1, alpha);
}

std::unique_ptr<TBLBitmap> TBLBitmap::CreateROIBitmap(const TRect& Rect, TBLPixelFormat ROIPixelFormat,
                                                      bool PerformAlphaCompositing) {
  TRect r = Rect;
  OrderRect(r);
  std::unique_ptr<TBLBitmap> roi;
  if (PerformAlphaCompositing) {
    roi = std::make_unique<TBLBitmap>();
    const int32_t w = InclusiveSpan(r.Left, r.Right);
    const int32_t h = InclusiveSpan(r.Top, r.Bottom);
    // All bytes 0: transparent until drawn on.
    if (w > 0 && h > 0) roi->Allocate(w, h, bl32RGB, 0, 255);
    // What is blended back is the fourth byte; alpha reads and writes on
    // the copy go there too.
    roi->fAlphaLocation = iaRGBA;
  } else {
    roi = std::make_unique<TBLBitmap>(this, r);
    if (ROIPixelFormat != blNull && !roi->IsEmpty()) roi->SetPixelFormat(ROIPixelFormat);
  }
  roi->fROIOriginalBitmap = this;
  roi->fROIOriginalRect = r;
  roi->fROIAlphaCompositing = PerformAlphaCompositing;
  roi->fModified = false;
  fROICopies.push_back(roi.get());
  return roi;
}

std::unique_ptr<TBLCanvas> TBLBitmap::CreateROICanvas(const TRect& Rect, bool AntiAlias, bool UseGDIPlus,
                                                      bool PerformAlphaCompositing) {
  TRect r = Rect;
  OrderRect(r);
  std::unique_ptr<TBLBitmap> roi = CreateROIBitmap(r, bl24RGB, PerformAlphaCompositing);
  // No canvas over nothing: an empty image or rectangle.
  vcl::TCanvas* vclCanvas = roi->IsEmpty() ? nullptr : roi->Canvas();
  if (vclCanvas == nullptr) throw EBLException("Invalid size");
  // The composited copy's fourth byte is the alpha the drawing makes;
  // otherwise the copy is plain RGB.
  auto canvas =
      std::make_unique<TBLCanvas>(vclCanvas, AntiAlias, UseGDIPlus, PerformAlphaCompositing ? roi->VclBitmap() : nullptr);
  TBLBitmap* copy = roi.get();
  canvas->SetOwner(copy);
  // The copy goes with the canvas, after the handler ran and the canvas let
  // go of the copy's context; freeing it writes it back.
  canvas->SetROIBitmap(std::move(roi));
  canvas->OnDestroy = [copy](TBLCanvas* Canvas) { copy->ROICanvasDestroyed(Canvas); };
  canvas->Translate(-r.Left, -r.Top);
  if (PerformAlphaCompositing)
    canvas->SetCompositingMode(blCompositingModeSourceCopy, blCompositingQualityHighQuality);
  return canvas;
}

std::unique_ptr<TBLCanvas> TBLBitmap::CreateROICanvas(bool AntiAlias, bool UseGDIPlus, bool PerformAlphaCompositing) {
  return CreateROICanvas(TRect{0, 0, Width() - 1, Height() - 1}, AntiAlias, UseGDIPlus, PerformAlphaCompositing);
}

// Run on the region copy as its canvas is destroyed: the copy itself is
// freed (and written back) by the canvas right after.
void TBLBitmap::ROICanvasDestroyed(TBLCanvas* Canvas) {
  if (Canvas == nullptr || !Canvas->UseGDIPlus()) return;
  // Runs inside the canvas's destructor: nothing may escape.
  try {
    Canvas->ResetTransform();
  } catch (...) {
  }
}

namespace {

// Copy in Target's pixel format. A palette image gets the nearest colours
// of Target's own palette: indices of a palette made for the copy would
// mean other colours there.
void MatchFormat(TBLBitmap& Copy, TBLBitmap& Target) {
  const TBLPixelFormat format = Target.PixelFormat();
  if (Copy.PixelFormat() == format) return;
  if (format != bl8p) {
    Copy.SetPixelFormat(format);
    return;
  }
  const int32_t w = Copy.Width();
  const int32_t h = Copy.Height();
  TBLBitmap mapped(w, h, bl8p, blNoFill, 255);
  if (mapped.IsEmpty()) return;
  Target.CopyPaletteTo(&mapped);
  const std::span<const TRGB> palette(mapped.PaletteBuffer(), static_cast<size_t>(mapped.PaletteLength()));
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const TRGB c = Copy.GetPixels(x, y);
      const uint32_t packed = (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b;
      mapped.SetPixels_bl8(x, y, static_cast<uint8_t>(NearestPaletteIndex(palette, Target.PaletteUsed(), packed)));
    }
  }
  // The copy's alpha channel stays.
  Copy.AssignImage(&mapped);
}

// Copy (at the rectangle's size) written over Target at the corner, alpha
// included.
void WriteBack(TBLBitmap& Copy, TBLBitmap& Target, const TRect& Rect) {
  MatchFormat(Copy, Target);
  Copy.CopyRectTo(&Target, 0, 0, Rect.Left, Rect.Top, Copy.Width(), Copy.Height(), true);
}

}  // namespace

void TBLBitmap::CommitROI() {
  TBLBitmap* target = fROIOriginalBitmap;
  if (target == nullptr || IsEmpty() || target->IsEmpty()) return;
  const TRect r = fROIOriginalRect;
  if (!fROIAlphaCompositing) {
    WriteBack(*this, *target, r);
    return;
  }
  const bool hadAlpha = target->AlphaChannelOpt() != nullptr;
  const TBLPixelFormat format = target->PixelFormat();
  if (format == bl24RGB || format == bl32RGB) {
    target->MergeWithAlpha(this, r.Left, r.Top, -1, -1, 255, rfNone, bllNormal, false, 0, 0, 1.0);
  } else {
    // The blend works on colour pixels: the area is blended in a colour
    // copy and written back in the source's format.
    TBLBitmap under(target, r);
    if (under.IsEmpty()) return;
    under.SetPixelFormat(bl24RGB);
    under.MergeWithAlpha(this, 0, 0, -1, -1, 255, rfNone, bllNormal, false, 0, 0, 1.0);
    WriteBack(under, *target, r);
  }
  if (!hadAlpha && target->AlphaChannelOpt() != nullptr) target->RemoveAlphaChannel(false, 0);
}

void TBLBitmap::UnlinkROI() {
  if (fROIOriginalBitmap != nullptr) {
    std::vector<TBLBitmap*>& copies = fROIOriginalBitmap->fROICopies;
    copies.erase(std::remove(copies.begin(), copies.end(), this), copies.end());
    fROIOriginalBitmap = nullptr;
  }
  // Copies that outlive this bitmap have nothing left to write into.
  for (TBLBitmap* copy : fROICopies) copy->fROIOriginalBitmap = nullptr;
  fROICopies.clear();
}

// ---- Cached display bitmap

vcl::TBitmap* TBLBitmap::GetAsTempBitmap(int32_t ID, int32_t MaxW, int32_t MaxH, double Scale) {
  if (fTempBitmap != nullptr && fTempBitmapID != ID) fTempBitmap.reset();
  const int32_t width = Width();
  const int32_t height = Height();
  int32_t fitW = width;
  int32_t fitH = height;
  // The box limits the scaled size; it may be larger than the image.
  if (MaxW > 0 && MaxH > 0) ComputeFitSize(width, height, MaxW, MaxH, false, true, fitW, fitH);
  int32_t w = ClampToInteger(vcl::Round(width * Scale));
  int32_t h = ClampToInteger(vcl::Round(height * Scale));
  if (w >= fitW) {
    w = fitW;
    h = fitH;
  }
  // Kept only at the size asked for now.
  if (fTempBitmap != nullptr && (fTempBitmap->Width() != w || fTempBitmap->Height() != h)) fTempBitmap.reset();
  if (fTempBitmap == nullptr) {
    auto bitmap = std::make_unique<vcl::TBitmap>();
    AssignTo(bitmap.get(), -w, -h, rfNone);
    if (bitmap->PixelFormat() != vcl::pf24bit && bitmap->PixelFormat() != vcl::pf32bit)
      bitmap->SetPixelFormat(vcl::pf24bit);
    fTempBitmap = std::move(bitmap);
    fTempBitmapID = ID;
  }
  return fTempBitmap.get();
}

// ---- Canvas size and regions

void TBLBitmap::Resize(int32_t NewWidth, int32_t NewHeight, double BackgroundValue, int32_t FillAlpha,
                       TBLHAlign HorizAlign, TBLVAlign VertAlign) {
  if (NewWidth < 0 || NewHeight < 0) throw EBLException("Invalid size");
  if (BackgroundValue == blWhiteTransparent) FillAlpha = 0;
  const int32_t oldWidth = Width();
  const int32_t oldHeight = Height();
  if (!fIsAlpha && !fIsVirtual && AlphaLocation() == iaRGBA && !IsEmpty() &&
      (NewWidth != oldWidth || NewHeight != oldHeight)) {
    // Alpha in the fourth bytes: the canvas is changed with the alpha in
    // the channel, which knows how to align and fill it, and the alpha
    // goes back into the fourth bytes afterwards.
    const bool hadChannel = AlphaChannelOpt() != nullptr;
    SetAlphaLocation(iaAlphaChannel);
    Resize(NewWidth, NewHeight, BackgroundValue, FillAlpha, HorizAlign, VertAlign);
    if (PixelFormat() == bl32RGB && !IsEmpty()) {
      SynchronizeRGBA(false, false);
      if (!hadChannel) RemoveAlphaChannel(false, 0);
      fAlphaLocation = iaRGBA;
    }
    return;
  }
  const bool alphaFilled = (NewWidth > oldWidth || NewHeight > oldHeight) && FillAlpha < 255;
  if (alphaFilled) AlphaChannel();
  TBLBitmap* alpha = AlphaChannelOpt();
  const bool wasFull = alpha != nullptr && alpha->Full();
  if (fIsVirtual) {
    SetWidth(NewWidth);
    SetHeight(NewHeight);
    return;
  }
  if (NewWidth == oldWidth && NewHeight == oldHeight) return;
  AlignBeforeShrink(NewWidth, NewHeight, VertAlign, HorizAlign, BackgroundValue);
  if (alpha != nullptr) alpha->AlignBeforeShrink(NewWidth, NewHeight, VertAlign, HorizAlign, FillAlpha);
  SetWidth(NewWidth);
  SetHeight(NewHeight);
  AlignAfterGrow(oldWidth, oldHeight, VertAlign, HorizAlign, BackgroundValue);
  alpha = AlphaChannelOpt();
  if (alpha != nullptr) {
    alpha->AlignAfterGrow(oldWidth, oldHeight, VertAlign, HorizAlign, FillAlpha);
    alpha->SetFull(wasFull && !alphaFilled);
  }
}

void TBLBitmap::Resize(int32_t AddLeft, int32_t AddTop, int32_t AddRight, int32_t AddBottom, double BackgroundValue,
                       int32_t FillAlpha) {
  if (BackgroundValue == blWhiteTransparent) FillAlpha = 0;
  const int64_t width = Width();
  const int64_t height = Height();
  // Every size is checked before anything changes, so that a refused
  // request leaves the image as it was.
  auto checked = [](int64_t Value) {
    if (Value < 0 || Value > std::numeric_limits<int32_t>::max()) throw EBLException("Invalid size");
    return static_cast<int32_t>(Value);
  };
  const int32_t totalWidth = checked(width + AddLeft + AddRight);
  const int32_t totalHeight = checked(height + AddTop + AddBottom);
  const bool keepsSome = -static_cast<int64_t>(AddLeft) < width && -static_cast<int64_t>(AddTop) < height;
  if (keepsSome) {
    checked(width + AddLeft);
    checked(height + AddTop);
  }
  // Alpha in the fourth bytes stays there (the sized Resize sees to it).
  if (FillAlpha < 255 && !(!fIsAlpha && AlphaLocation() == iaRGBA)) AlphaChannel();
  if (keepsSome) {
    if (AddLeft != 0 || AddTop != 0)
      Resize(static_cast<int32_t>(width + AddLeft), static_cast<int32_t>(height + AddTop), BackgroundValue,
             FillAlpha, blhRight, blvBottom);
    if (AddRight != 0 || AddBottom != 0)
      Resize(totalWidth, totalHeight, BackgroundValue, FillAlpha, blhLeft, blvTop);
  } else {
    // Everything is cut away: only new area remains.
    Clear();
    Resize(totalWidth, totalHeight, BackgroundValue, FillAlpha, blhLeft, blvTop);
  }
}

void TBLBitmap::AlignBeforeShrink(int32_t NewWidth, int32_t NewHeight, TBLVAlign VertAlign, TBLHAlign HorizAlign,
                                  double Background) {
  const int32_t width = Width();
  const int32_t height = Height();
  // The part to keep goes to the top-left corner before the size is cut.
  if (NewWidth < width) {
    const int32_t d = (width - NewWidth) / 2;
    if (HorizAlign == blhCenter)
      MoveRegion(d, 0, d + NewWidth - 1, height - 1, 0, 0, Background, true);
    else if (HorizAlign == blhRight)
      MoveRegion(width - NewWidth, 0, width - 1, height - 1, 0, 0, Background, true);
  }
  if (NewHeight < height) {
    const int32_t d = (height - NewHeight) / 2;
    if (VertAlign == blvCenter)
      MoveRegion(0, d, width - 1, d + NewHeight - 1, 0, 0, Background, true);
    else if (VertAlign == blvBottom)
      MoveRegion(0, height - NewHeight, width - 1, height - 1, 0, 0, Background, true);
  }
}

void TBLBitmap::AlignAfterGrow(int32_t OldWidth, int32_t OldHeight, TBLVAlign VertAlign, TBLHAlign HorizAlign,
                               double Background) {
  const int32_t width = Width();
  const int32_t height = Height();
  if (OldWidth < width) {
    FillRect(OldWidth, 0, width - 1, height - 1, Background);
    if (HorizAlign == blhCenter)
      MoveRegion(0, 0, OldWidth - 1, OldHeight - 1, (width - OldWidth) / 2, 0, Background, true);
    else if (HorizAlign == blhRight)
      MoveRegion(0, 0, OldWidth - 1, OldHeight - 1, width - OldWidth, 0, Background, true);
  }
  if (OldHeight < height) {
    FillRect(0, OldHeight, width - 1, height - 1, Background);
    if (VertAlign == blvCenter)
      MoveRegion(0, 0, width - 1, OldHeight - 1, 0, (height - OldHeight) / 2, Background, true);
    else if (VertAlign == blvBottom)
      MoveRegion(0, 0, width - 1, OldHeight - 1, 0, height - OldHeight, Background, true);
  }
}

void TBLBitmap::MoveRegion(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t DstX, int32_t DstY,
                           double BackgroundValue, bool FillSource) {
  if (IsEmpty()) return;
  // Only the part on the image moves (the rest has no pixels to carry), and
  // the destination moves with its corner.
  TRect inside;
  if (!Intersect(x1, y1, x2, y2, Width(), Height(), inside)) return;
  const int32_t dstX = ClampToInteger(static_cast<int64_t>(DstX) + inside.Left - x1);
  const int32_t dstY = ClampToInteger(static_cast<int64_t>(DstY) + inside.Top - y1);
  const int32_t w = inside.Right - inside.Left + 1;
  const int32_t h = inside.Bottom - inside.Top + 1;
  TBLBitmap region;
  if (!region.Allocate(w, h, PixelFormat(), blNoFill, 255)) return;
  CopyRectTo(&region, inside.Left, inside.Top, 0, 0, w, h, false);
  if (FillSource) FillRect(inside.Left, inside.Top, inside.Right, inside.Bottom, BackgroundValue);
  region.CopyRectTo(this, 0, 0, dstX, dstY, w, h, false);
}

// ---- Flip, rotation, resampling

void TBLBitmap::Flip(TFlipDir Dir) {
  if (Dir == fdNone) return;
  FlipBitmap(*this, Dir);
  Changed();
}

void TBLBitmap::Rotate(double Angle, TBLAntialiasMode AntiAliasMode, TColor BackgroundColor) {
  RotateEx(Angle, AntiAliasMode, BackgroundColor, fOnProgress, this);
}

void TBLBitmap::RotateEx(double Angle, TBLAntialiasMode AntialiasMode, TColor BackgroundColor,
                         const TBLProgressEvent& OnProgress, vcl::TObject* Sender) {
  if (Angle == 0 || !std::isfinite(Angle)) return;
  // The alpha is turned as an image of its own with a transparent
  // background, so that the uncovered area becomes transparent.
  // Alpha in the fourth bytes turns with the pixels, and the uncovered
  // area gets alpha 0 there.
  std::unique_ptr<TBLBitmap> alpha;
  const bool rgbaAlpha = !fIsAlpha && AlphaLocation() == iaRGBA;
  if (!rgbaAlpha && (AlphaChannelOpt() != nullptr || BackgroundColor == kTransparent))
    alpha = std::make_unique<TBLBitmap>(AlphaChannel());
  const TBLProgressEvent none;
  const TBLPixelFormat format = PixelFormat();
  const bool smooth = AntialiasMode != blrNone;
  // The shears blend colours without regard to alpha; where the alpha
  // varies the resampling rotation, which weights colours by it, takes
  // the fast mode too, lest colours hidden under transparent pixels show
  // at the edges.
  const bool weighted = alpha != nullptr && resample::AlphaVaries(alpha.get());
  if (smooth && format == bl24RGB && !IsQuarterTurn(Angle) && (AntialiasMode != blrFast || weighted)) {
    ProcFor(this, OnProgress, Sender)->RotateAntialias(Angle, AntialiasMode, BackgroundColor);
    if (alpha != nullptr) ProcFor(alpha.get(), none, Sender)->RotateAntialias(Angle, AntialiasMode, 0);
  } else if (smooth && (format == bl24RGB || format == bl1g)) {
    RotateBitmap(*this, Angle, true, ColorToTRGB(BackgroundColor), OnProgress, Sender);
    if (alpha != nullptr) {
      if (format == bl1g)
        ProcFor(alpha.get(), none, Sender)->Rotate(Angle, 0);
      else
        ProcFor(alpha.get(), OnProgress, Sender)->RotateAntialias(Angle, AntialiasMode, 0);
    }
  } else {
    ProcFor(this, OnProgress, Sender)->Rotate(Angle, BackgroundColor);
    if (alpha != nullptr) ProcFor(alpha.get(), none, Sender)->Rotate(Angle, 0);
  }
  if (alpha != nullptr) {
    AlphaChannel()->AssignEx(alpha.get(), false);
    // Two rotations may round the grown size apart; the channel always
    // has the image's size.
    TBLBitmap* channel = AlphaChannelOpt();
    if (channel != nullptr && (channel->Width() != Width() || channel->Height() != Height()))
      SyncAlphaChannel(true, false);
  }
  Changed();
}

void TBLBitmap::Resample(int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType, bool MaintainAspectRatio,
                         bool ShrinkOnly) {
  const int32_t width = Width();
  const int32_t height = Height();
  if (IsEmpty() || (NewWidth == width && NewHeight == height)) return;
  int32_t w = NewWidth;
  int32_t h = NewHeight;
  CalcResampleSize(w, h, width, height, MaintainAspectRatio);
  if (!ShrinkOnly || (w < width && h < height)) ResampleBitmapInPlace(this, FilterType, w, h, this, fOnProgress);
  Changed();
}

void TBLBitmap::Resample(double ScaleBy, TResampleFilter FilterType) {
  if (IsEmpty() || ScaleBy == 0) return;
  Resample(ClampToInteger(vcl::Round(Width() * ScaleBy)), ClampToInteger(vcl::Round(Height() * ScaleBy)),
           FilterType, false, false);
}

// ---- Crops and joins

void TBLBitmap::Crop(int32_t x1, int32_t y1, int32_t x2, int32_t y2, TColor FillColor) {
  if (x2 < x1 || y2 < y1 || IsEmpty()) return;
  const int32_t width = Width();
  const int32_t height = Height();
  if (x1 == 0 && y1 == 0 && x2 == width - 1 && y2 == height - 1) return;
  const int32_t w = InclusiveSpan(x1, x2);
  const int32_t h = InclusiveSpan(y1, y2);
  if (w == 0 || h == 0) return;
  TRect inside;
  const bool any = Intersect(x1, y1, x2, y2, width, height, inside);
  const bool outside = !any || inside != TRect{x1, y1, x2, y2};
  // 0x1FFFFFFF asks for a transparent outside: zeros under alpha 0 (never
  // memory as it comes).
  const bool transparent = FillColor == kTransparent;
  const int32_t iw = any ? inside.Right - inside.Left + 1 : 0;
  const int32_t ih = any ? inside.Bottom - inside.Top + 1 : 0;
  const int32_t dx = inside.Left - x1;
  const int32_t dy = inside.Top - y1;

  TBLBitmap result;
  const double fill = !outside ? blNoFill : transparent ? 0 : FillColor;
  if (!result.Allocate(w, h, PixelFormat(), fill, 255)) return;
  const bool rgbaAlpha = !fIsAlpha && AlphaLocation() == iaRGBA;
  if (rgbaAlpha && outside && !transparent) {
    // Alpha in the fourth bytes: opaque outside the image, as a channel is.
    for (int32_t y = 0; y < h; ++y)
      if (auto* row = static_cast<uint8_t*>(result.GetScanline(y)))
        for (int32_t x = 0; x < w; ++x) row[int64_t{x} * 4 + 3] = 255;
  }
  if (any) CopyRectTo(&result, inside.Left, inside.Top, dx, dy, iw, ih, false);
  if (PixelFormat() == bl8p) CopyPaletteTo(&result);

  // The alpha of the result, made before the image changes size: the same
  // part of the old channel, 255 outside (0 for a transparent fill).
  TBLBitmap* oldAlpha = AlphaChannelOpt();
  std::unique_ptr<TBLBitmap> newAlpha;
  if (oldAlpha != nullptr || (transparent && outside && !rgbaAlpha)) {
    newAlpha = std::make_unique<TBLBitmap>(w, h, bl8g, transparent && outside ? 0 : 255, 255);
    if (any) {
      if (oldAlpha != nullptr)
        oldAlpha->CopyRectTo(newAlpha.get(), inside.Left, inside.Top, dx, dy, iw, ih, false);
      else
        newAlpha->FillRect(dx, dy, dx + iw - 1, dy + ih - 1, 255);
    }
  }
  AssignImage(&result);
  if (newAlpha != nullptr) {
    // With the alpha in the fourth bytes a channel of its own is only
    // kept at the new size; asking for AlphaChannel would move the alpha.
    TBLBitmap* channel = rgbaAlpha ? AlphaChannelOpt() : AlphaChannel();
    if (channel != nullptr) channel->AssignImage(newAlpha.get());
  }
  // AssignImage leaves the alpha in the channel; it stays in the fourth
  // bytes it was copied with.
  if (rgbaAlpha && PixelFormat() == bl32RGB) fAlphaLocation = iaRGBA;
  Changed();
}

void TBLBitmap::Crop(const TRect& Rect, TColor FillColor) { Crop(Rect.Left, Rect.Top, Rect.Right, Rect.Bottom, FillColor); }

void TBLBitmap::Crop(const TRect& Rect, double Rotation, TBLAntialiasMode AntialiasMode) {
  ProcFor(this, fOnProgress, this)->CropRotated(Rect, Rotation, AntialiasMode);
  Changed();
}

void TBLBitmap::Crop(std::span<const TDPoint> Quadrilater) {
  // Four corners or nothing.
  if (Quadrilater.size() < 4) return;
  ProcFor(this, fOnProgress, this)->CropPerspective(Quadrilater.first(4));
  Changed();
}

bool TBLBitmap::CropAlpha(TRect& CropRect, int32_t MaxAlpha) {
  GetAlphaBounds(*this, MaxAlpha, CropRect);
  if (CropRect.Right < 0 || CropRect.Bottom < 0) return false;
  Crop(CropRect, kTransparent);
  return true;
}

bool TBLBitmap::CropAlpha(int32_t MaxAlpha) {
  TRect rect;
  return CropAlpha(rect, MaxAlpha);
}

TRect TBLBitmap::AutoCrop(int32_t Tolerance, TColor Background, double CropThreshold) {
  TRect rect;
  if (Background == kTransparent)
    GetAlphaBounds(*this, Tolerance, rect);
  else
    FindContentBounds(*this, Tolerance, CropThreshold, ColorToTRGB(Background), rect.Left, rect.Top, rect.Right,
                      rect.Bottom);
  if (rect.Right >= 0 && rect.Bottom >= 0) Crop(rect, kTransparent);
  return rect;
}

int32_t TBLBitmap::JoinBitmaps(TBLBitmap* Source1, TBLBitmap* Source2, bool JoinVertically, TColor BGColor,
                               bool StripOverlap, double MinEquality, bool Exhaustive, double Coverage) {
  std::unique_ptr<TPelmoraProc> proc = ProcFor(this, fOnProgress, this);
  int32_t result = 0;
  if (Source1 == nullptr || Source1 == this || Source2 == nullptr || Source2 == this || StripOverlap) {
    // The join writes into this bitmap, so it must not read from it.
    TBLBitmap first(Source1 != nullptr ? Source1 : this);
    TBLBitmap second(Source2 != nullptr ? Source2 : this);
    result = proc->JoinBitmaps(&first, &second, Coverage, 0.5, 0, Exhaustive, MinEquality, StripOverlap, BGColor,
                               JoinVertically);
  } else {
    result = proc->JoinBitmaps(Source1, Source2, 1.0, 0.5, 0, false, 0.99, false, BGColor, JoinVertically);
  }
  Changed();
  UpdateOwner(blurImageEdited);
  return result;
}

}  // namespace bl
