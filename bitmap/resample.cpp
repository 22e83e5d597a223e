/*
 * Resizes bitmaps: it picks a scaling routine by filter and pixel format, prepares the formats
 * that routine needs, and scales the alpha channel alongside the colour. ResampleBitmapInPlace
 * allocates a temporary, has ResampleToBitmap fill it and then swaps it in. ResampleToBitmap does
 * the colour first, for most formats through ResampleFiltered, and the separate alpha channel
 * last. ResampleFiltered tries its routes in a fixed order, from single-pixel sources through the
 * area and platform scalers to a 24-bit working source. Row access goes through TAccessGuard,
 * which sets a bitmap's access for one scope and puts the old one back.
 */
#include "bitmap/resample.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "bitmap/conversion.h"
#include "bitmap/resample_alpha.h"
#include "bitmap/resample_internal.h"
#include "bitmap/resample_kernels.h"
#include "bitmap/resample_linear.h"
#include "bitmap/resample_wic.h"
#include "foundation/system_info.h"
#include "foundation/geometry.h"
#include "foundation/settings.h"
#include "platform/rtl/numerics.h"

namespace bl {

// ---- Shared helpers

namespace resample {

// Sets the access for the guard's lifetime. A null bitmap is accepted and makes the guard do
// nothing; fSaved then holds no real access and the destructor does not use it.
TAccessGuard::TAccessGuard(TBLBaseBitmap* Bitmap, TBLDataAccess Access) : fBitmap(Bitmap), fSaved{} {
  if (fBitmap != nullptr) {
    fSaved = fBitmap->Access();
    fBitmap->SetAccess(Access);
  }
}

// Runs on early returns and exceptions too, so callers can leave a row loop at any point. Only a
// TBLBitmap has rows to unmap; other bitmaps just get their access back.
TAccessGuard::~TAccessGuard() {
  if (fBitmap == nullptr) return;
  // File rows still mapped are written back under the access they were
  // mapped with.
  if (auto* b = dynamic_cast<TBLBitmap*>(fBitmap)) b->UnmapAllRows();
  fBitmap->SetAccess(fSaved);
}

// Accepts null, so callers can test a pointer and then use it without a check of their own.
// Callers also rely on it for divisions by width or height, which cannot be zero once it returns
// true.
bool HasPixels(TBLBaseBitmap* Bitmap) {
  return Bitmap != nullptr && Bitmap->Width() > 0 && Bitmap->Height() > 0 && Bitmap->PixelFormat() != blNull;
}

// Copies raw bytes without converting, so both bitmaps should share a pixel format. Differing
// sizes are cut to the shorter row and the smaller height. A row that cannot be had ends the copy
// and leaves the rows below as they were.
void CopyRows(TBLBaseBitmap* Source, TBLBaseBitmap* Dest) {
  if (Source == nullptr || Dest == nullptr || Source == Dest) return;
  const int64_t length = std::min(Source->RowLen(), Dest->RowLen());
  const int32_t rows = std::min(Source->Height(), Dest->Height());
  if (length <= 0) return;
  TAccessGuard readOnly(Source, {bldRead});
  TAccessGuard writeOnly(Dest, {bldWrite});
  for (int32_t y = 0; y < rows; ++y) {
    const void* from = Source->GetScanline(y);
    void* to = Dest->GetScanline(y);
    if (from == nullptr || to == nullptr) break;
    std::memcpy(to, from, static_cast<size_t>(length));
  }
}

// Moves Temp's image into Bitmap. The event handlers are read before the switch and set again
// after it, so Bitmap keeps its own whatever the switch brings along. Changed comes last, when the
// handler is back and the new image is in place.
void ReplaceImage(TBLBitmap& Bitmap, TBLBitmap& Temp) {
  const TBLNotifyEvent onChanged = Bitmap.OnChanged();
  const TBLProgressEvent onProgress = Bitmap.OnProgress();
  Temp.SwitchTo(&Bitmap);
  Bitmap.SetOnChanged(onChanged);
  Bitmap.SetOnProgress(onProgress);
  Bitmap.Changed();
}

// Gives the inclusive area to update. Null and {0, 0, -1, -1} both mean the whole image. Otherwise
// each edge is clamped on its own: with W = 100, Left = -5 and Right = 120 become 0 and 99. A
// reversed rectangle, such as Left = 50 and Right = 20, returns false. W and H must be at least 1
// when a rectangle is given, as std::clamp needs ordered limits.
bool UpdateBounds(const TRect* UpdateRect, int32_t W, int32_t H, TRect& R) {
  R = TRect{0, 0, W - 1, H - 1};
  if (UpdateRect != nullptr && !(*UpdateRect == TRect{0, 0, -1, -1})) {
    R.Left = std::clamp(UpdateRect->Left, 0, W - 1);
    R.Right = std::clamp(UpdateRect->Right, 0, W - 1);
    R.Top = std::clamp(UpdateRect->Top, 0, H - 1);
    R.Bottom = std::clamp(UpdateRect->Bottom, 0, H - 1);
  }
  return R.Left <= R.Right && R.Top <= R.Bottom;
}

// True means Dest now has the format. If it already had it, nothing is allocated and the old
// pixels stay until overwritten. Only a TBLBitmap can be reallocated, so any other kind with a
// different format gives false, as does a failed allocation.
bool EnsureFormat(TBLBaseBitmap* Dest, TBLPixelFormat Format) {
  if (Dest == nullptr) return false;
  if (Dest->PixelFormat() == Format) return true;
  auto* bitmap = dynamic_cast<TBLBitmap*>(Dest);
  if (bitmap == nullptr) return false;
  // The destination's pixels are about to be written: no conversion.
  return bitmap->Allocate(bitmap->Width(), bitmap->Height(), Format, blNoFill, 255);
}

}  // namespace resample

namespace {

using resample::HasPixels;
using resample::TAccessGuard;

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

// Takes 64 bits so that callers can multiply two 32-bit sizes before narrowing. Zero and negative
// sizes become 1, and sizes beyond the 32-bit range become kMaxInt.
int32_t SizeOrOne(int64_t v) { return v <= 0 ? 1 : (v > kMaxInt ? kMaxInt : static_cast<int32_t>(v)); }

// Falls back to fast linear when there is no settings object.
TResampleFilter DefaultFilter() {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->DefaultResampleFilter() : rfFastLinear;
}

bool IsProjection(TResampleFilter Filter) { return Filter == rfProjectBW || Filter == rfProjectWB; }

// A bl24RGB copy of Source, alpha channel left out, for the projections.
// Rows are converted straight into it where they can be, without a copy in
// Source's own format first.
std::unique_ptr<TBLBitmap> CopyAs24(TBLBitmap& Source) {
  // Two ways lead to the copy: row by row through TBLRowsAs24, or a full copy that is then
  // converted in place. Both throw when memory runs out, so callers never get null.
  auto copy = std::make_unique<TBLBitmap>();
  if (TBLRowsAs24::Available(Source)) {
    if (!copy->Allocate(Source.Width(), Source.Height(), bl24RGB, blNoFill, 255))
      throw vcl::EOutOfMemory("Out of memory");
    TAccessGuard readOnly(&Source, {bldRead});
    TAccessGuard writeOnly(copy.get(), {bldWrite});
    // Bands run in parallel only if both bitmaps allow their rows to be shared between threads;
    // otherwise one thread does all the rows.
    const int32_t threads = resample::RowsSharable(&Source) && resample::RowsSharable(copy.get())
                                ? ImageProcThreadCount(Source.Width(), Source.Height())
                                : 1;
    resample::RunRowBands(threads, Source.Height(), [&](int32_t First, int32_t Count, int32_t) {
      // Each band makes its own converter, so no converter is shared between threads.
      TBLRowsAs24 rows(Source);
      for (int32_t y = First; y < First + Count; ++y) {
        auto* out = static_cast<uint8_t*>(copy->GetScanline(y));
        if (out == nullptr || !rows.Row(y, out)) break;
      }
    });
    return copy;
  }
  if (!CopyBitmapImage(Source, *copy, false)) throw vcl::EOutOfMemory("Out of memory");
  copy->SetPixelFormat(bl24RGB);
  return copy;
}

// Pixel (0, 0) as a colour, for the formats that have a plain one.
bool ReadPixelRGB(TBLBaseBitmap* Source, const uint8_t* Row, TRGB& Color) {
  // Returns false and leaves Color alone for formats without a direct RGB reading here, such as
  // blCMYK, blCIELab and bl32f. Row must point to the start of row 0.
  switch (Source->PixelFormat()) {
    // The leftmost pixel is the highest bit of the first byte.
    case bl1g: {
      const uint8_t v = (Row[0] & 0x80) != 0 ? 255 : 0;
      Color = TRGB{v, v, v};
      return true;
    }
    case bl8p: Color = Source->GetPalette(Row[0]); return true;
    case bl8g: Color = TRGB{Row[0], Row[0], Row[0]}; return true;
    // Keeps the high byte of the 16-bit sample: 0xABCD becomes 0xAB.
    case bl16g: {
      uint16_t w;
      std::memcpy(&w, Row, 2);
      const auto v = static_cast<uint8_t>(w >> 8);
      Color = TRGB{v, v, v};
      return true;
    }
    case bl24RGB:
    case bl32RGB: Color = TRGB{Row[0], Row[1], Row[2]}; return true;
    // The words are stored red, green, blue, while TRGB is filled blue first, hence the reversed
    // indices.
    case bl48RGB: {
      uint16_t w[3];
      std::memcpy(w, Row, 6);
      Color = TRGB{static_cast<uint8_t>(w[2] >> 8), static_cast<uint8_t>(w[1] >> 8), static_cast<uint8_t>(w[0] >> 8)};
      return true;
    }
    default: return false;
  }
}

bool IsGrayFormat(TBLPixelFormat Format) { return Format == bl1g || Format == bl8g || Format == bl16g; }

}  // namespace

// Replaces bilinear or bicubic when the area scalers cannot take the formats. The result is always
// one that the last step of ResampleFiltered can run: a kernel filter, fast linear or a
// projection. Any other default is turned into fast linear.
TResampleFilter resample::AreaFallbackFilter() {
  const TResampleFilter filter = DefaultFilter();
  if (!HasResampleKernel(filter) && filter != rfFastLinear && !IsProjection(filter)) return rfFastLinear;
  return filter;
}

// ---- Size rules

void CalcResampleSize(int32_t& Width, int32_t& Height, int32_t SrcWidth, int32_t SrcHeight,
                      bool MaintainAspectRatio) {
  // Resolves the size codes: a positive value is taken as it is, 0 means the source's size, -1
  // follows the other side in the source's proportions, and other negative values count by their
  // magnitude, so -50 means 50. For a 400 x 200 source, Width = -1 and Height = 100 give 400 * 100
  // / 200 = 200, so 200 x 100.
  const int32_t w = Width;
  const int32_t h = Height;
  // Fitting into a box needs two explicit sizes; with a code on either side the ratio option is
  // dropped.
  if (w <= 0 || h <= 0) MaintainAspectRatio = false;
  // With both sides negative there is no side to derive the other from, so the values go back
  // unchanged.
  if (w < 0 && h < 0) return;

  int64_t width;
  if (w == -1)
    width = SrcHeight != 0 ? int64_t{SrcWidth} * h / SrcHeight : 0;
  else if (w == 0)
    width = SrcWidth;
  else if (w < 0)
    width = -int64_t{w};
  else
    width = w;
  const int32_t newWidth = SizeOrOne(width);

  // Uses the resolved newWidth, not the raw code. Width = 0 and Height = -1 for a 400 x 200 source
  // thus give 200 * 400 / 400 = 200.
  int64_t height;
  if (h == -1)
    height = SrcWidth != 0 ? int64_t{SrcHeight} * newWidth / SrcWidth : 0;
  else if (h == 0)
    height = SrcHeight;
  else if (h < 0)
    height = -int64_t{h};
  else
    height = h;
  const int32_t newHeight = SizeOrOne(height);

  Width = newWidth;
  Height = newHeight;
  if (MaintainAspectRatio) {
    int32_t fitW = 0;
    int32_t fitH = 0;
    ComputeFitSize(SrcWidth, SrcHeight, newWidth, newHeight, false, true, fitW, fitH);
    // A very narrow fit can round to 0, and a bitmap side must be at least 1.
    Width = std::max(fitW, 1);
    Height = std::max(fitH, 1);
  }
}

// ---- Entry points

void ResampleToBitmap(TBLBitmap* Source, TBLBitmap* Target, TResampleFilter Filter, vcl::TObject* Sender,
                      const TBLProgressEvent& OnProgress) {
  // Target's size sets the scale, so it must be allocated beforehand; its format may be changed on
  // the way. Empty bitmaps and a target equal to the source are silently ignored, while a failed
  // allocation here throws.
  if (!HasPixels(Source) || !HasPixels(Target) || Source == Target) return;
  // Equal sizes need no filter, so the image is copied whole.
  if (Source->Width() == Target->Width() && Source->Height() == Target->Height()) {
    if (!CopyBitmapImage(*Source, *Target, true)) throw vcl::EOutOfMemory("Out of memory");
    return;
  }
  // Alpha in the fourth bytes stays there, and any alpha channel the
  // source also holds is not what it shows.
  const bool fourth = !Source->IsAlpha() && Source->PixelFormat() == bl32RGB && Source->AlphaLocation() == iaRGBA;
  bool weighted = false;
  TResampleFilter alphaFilter = Filter;
  if (Filter == rfNone) {
    // Nearest neighbour copies pixels without converting them, so the target must take the
    // source's format first.
    if (!resample::EnsureFormat(Target, Source->PixelFormat())) throw vcl::EOutOfMemory("Out of memory");
    StretchNearest(Source, Target, Sender, OnProgress);
    if (fourth) {
      Target->RemoveAlphaChannel(false, 0);
      Target->SetAlphaLocation(iaRGBA);
      return;
    }
  } else if (Source->PixelFormat() == bl1g) {
    // This road reports no progress.
    if (!resample::EnsureFormat(Target, IsProjection(Filter) ? bl1g : bl24RGB))
      throw vcl::EOutOfMemory("Out of memory");
    // A projection passes over the bits under transparent pixels.
    if (IsProjection(Filter))
      ProjectResampleBW(Source, Target, Filter == rfProjectWB, nullptr, TBLProgressEvent(), Source->AlphaChannelOpt());
    else
      ResampleFilteredBW(Source, Target, Filter);
  } else if (fourth) {
    resample::ResampleFourthByteAlpha(Source, Target, nullptr, Sender, OnProgress, Filter);
    return;
  } else {
    TBLBitmap* alpha = Source->AlphaChannelOpt();
    // Alpha-weighted colour is tried first. Any result but None means the colour is already done
    // and ResampleFiltered must not run again. The call may also change alphaFilter, so that the
    // alpha channel below is scaled to match the colour.
    const resample::TWeighting weighting =
        alpha != nullptr
            ? resample::ResampleWeightedColour(Source, Target, alpha, nullptr, Sender, OnProgress, Filter, alphaFilter)
            : resample::TWeighting::None;
    weighted = weighting == resample::TWeighting::Premultiplied;
    // The platform scaler weights by any alpha it is given; alpha of one
    // value would change nothing but the rounding.
    if (weighting == resample::TWeighting::None)
      ResampleFiltered(Source, Target, IsWICFilter(Filter) ? nullptr : alpha, nullptr, Sender, OnProgress, Filter);
  }

  // The separate alpha channel is scaled after the colour, since the colour steps may have
  // reallocated Target.
  if (Source->HasAlphaChannel(false)) {
    TBLBitmap* alpha = Source->AlphaChannelOpt();
    TBLBitmap* target = Target->AlphaChannel();
    if (target == nullptr) return;
    if (Filter == rfNone)
      StretchNearest(alpha, target, nullptr, TBLProgressEvent());
    else
      ResampleFilteredGray8(alpha, target, weighted ? alphaFilter : Filter, nullptr);
    target->SetFull(alpha->Full());
    // Premultiplied colour has to be divided by the scaled alpha, so this must follow the alpha
    // resampling.
    if (weighted) resample::DivideByAlpha(Target, target, nullptr);
  }
}

void ResampleBitmapInPlace(TBLBitmap* Bitmap, TResampleFilter Filter, int32_t NewWidth, int32_t NewHeight,
                           vcl::TObject* Sender, const TBLProgressEvent& OnProgress) {
  // Takes final sizes only: codes such as 0 or -1 are not resolved here and leave the bitmap as it
  // is. The new image is built in a temporary and swapped in as the last step, so an exception on
  // the way does not replace the old one.
  if (!HasPixels(Bitmap) || NewWidth < 1 || NewHeight < 1) return;
  if (NewWidth == Bitmap->Width() && NewHeight == Bitmap->Height()) return;
  TBLBitmap temp;
  if (!temp.Allocate(NewWidth, NewHeight, Bitmap->PixelFormat(), blNoFill, 255))
    throw vcl::EOutOfMemory("Out of memory");
  ResampleToBitmap(Bitmap, &temp, Filter, Sender, OnProgress);
  resample::ReplaceImage(*Bitmap, temp);
}

void ResampleFiltered(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TBLBaseBitmap* SourceAlpha, const TRect* UpdateRect,
                      vcl::TObject* Sender, const TBLProgressEvent& OnProgress, TResampleFilter Filter) {
  // The order of the tests matters: each route returns, and later ones count on the earlier ones
  // having taken their cases. Combinations that no route can serve leave Dest unscaled without an
  // error.
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  // One pixel leaves nothing to interpolate, so Dest is simply filled with it.
  if (Source->Width() == 1 && Source->Height() == 1) {
    FillFromSinglePixel(Source, Dest);
    return;
  }
  const TBLPixelFormat sf = Source->PixelFormat();
  const TBLPixelFormat df = Dest->PixelFormat();

  bool platformScaler = true;
  if (Filter == rfBilinear || Filter == rfBicubic) {
    const bool bicubic = Filter == rfBicubic;
    // The area scalers work within one format, so a bl8g source with a bl24RGB destination goes to
    // the fallback filter instead.
    if ((sf == bl8g || sf == bl24RGB || sf == bl32RGB) && df == sf) {
      AreaResample8(Source, Dest, SourceAlpha, Sender, OnProgress, bicubic);
      return;
    }
    if ((sf == bl16g || sf == bl48RGB) && df == sf) {
      AreaResample16(Source, Dest, bicubic, Sender, OnProgress);
      return;
    }
    // The default filter takes over; the platform scaler is not asked
    // again.
    Filter = resample::AreaFallbackFilter();
    platformScaler = false;
  }
  if (platformScaler && IsWICFilter(Filter)) {
    WICResample(Source, Dest, SourceAlpha, Filter, Sender, OnProgress);
    return;
  }
  if (Filter == rfNone) {
    if (resample::EnsureFormat(Dest, sf)) StretchNearest(Source, Dest, Sender, OnProgress);
    return;
  }

  auto* sourceBitmap = dynamic_cast<TBLBitmap*>(Source);
  auto* destBitmap = dynamic_cast<TBLBitmap*>(Dest);
  // Matching gray formats stay gray through their own routines, projections included. A gray
  // source with a destination of another format goes on to the 24-bit route.
  if (sf == bl8g && df == bl8g) {
    if (sourceBitmap != nullptr && destBitmap != nullptr) ResampleFilteredGray8(sourceBitmap, destBitmap, Filter, UpdateRect);
    return;
  }
  if (sf == bl16g && df == bl16g) {
    if (sourceBitmap != nullptr && destBitmap != nullptr) ResampleFilteredGray16(sourceBitmap, destBitmap, Filter);
    return;
  }
  // 48-bit colour keeps its 16 bits a sample through the kernel and fast
  // linear filters.
  if (sf == bl48RGB && df == bl48RGB && !IsProjection(Filter)) {
    if (sourceBitmap != nullptr && destBitmap != nullptr)
      ResampleFiltered48RGB(sourceBitmap, destBitmap, Filter, Sender, OnProgress);
    return;
  }

  // The 24-bit working source. The kernel and fast linear filters convert
  // the rows of other formats as they read them.
  const TBLPixelFormat target = IsProjection(Filter) ? bl1g : bl24RGB;
  // work only points at the pixels to read. It is either Source or the bitmap owned by copy, which
  // is therefore declared at this level to outlive the scaling below.
  TBLBaseBitmap* work = nullptr;
  std::unique_ptr<TBLBitmap> copy;
  // A source is read directly if it is already 24-bit or if its rows can be converted while
  // reading. Projections take only a true 24-bit source, so they get a copy for every other
  // format.
  if (sf == bl24RGB || (!IsProjection(Filter) && sourceBitmap != nullptr && destBitmap != nullptr &&
                        TBLRowsAs24::Available(*sourceBitmap))) {
    work = Source;
  } else if (sourceBitmap != nullptr && destBitmap != nullptr) {
    copy = CopyAs24(*sourceBitmap);
    work = copy.get();
  } else {
    return;
  }
  if (!resample::EnsureFormat(Dest, target)) return;

  // SourceAlpha is used only by the projections here, and UpdateRect only by fast linear; a kernel
  // filter is given neither.
  switch (Filter) {
    case rfProjectBW:
    case rfProjectWB: ProjectResample(work, Dest, Filter == rfProjectWB, Sender, OnProgress, SourceAlpha); break;
    default:
      if (HasResampleKernel(Filter))
        ResampleKernel24(work, Dest, Filter, Sender, OnProgress);
      else
        FastLinearResample(work, Dest, Sender, UpdateRect, OnProgress);
      break;
  }
}

// ---- Nearest neighbour

namespace {

template <size_t Bytes>
void PickRow(const uint8_t* Src, uint8_t* Dst, const std::vector<int32_t>& Cols) {
  // Cols holds one valid source column per destination pixel. With Bytes = 3 and Cols = {0, 2},
  // source bytes 0 to 2 and 6 to 8 end up side by side.
  for (size_t i = 0; i < Cols.size(); ++i, Dst += Bytes)
    std::memcpy(Dst, Src + static_cast<size_t>(Cols[i]) * Bytes, Bytes);
}

}  // namespace

void StretchNearest(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                    const TBLProgressEvent& OnProgress) {
  // The formats must already match, as pixels are copied and never converted; on a mismatch Dest
  // stays untouched. Callers run EnsureFormat first.
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  const TBLPixelFormat format = Source->PixelFormat();
  if (Dest->PixelFormat() != format) return;
  const int32_t SW = Source->Width();
  const int32_t SH = Source->Height();
  const int32_t DW = Dest->Width();
  const int32_t DH = Dest->Height();

  const double rx = static_cast<double>(SW) / DW;
  const double ry = static_cast<double>(SH) / DH;
  // The column table is worked out once and reused for each row. Going from 10 columns to 4, rx is
  // 2.5 and the table holds 0, 2, 5, 7. The limit of SW - 1 keeps a rounded product inside the
  // row.
  std::vector<int32_t> cols(static_cast<size_t>(DW));
  for (int32_t i = 0; i < DW; ++i)
    cols[static_cast<size_t>(i)] = static_cast<int32_t>(std::min<int64_t>(vcl::Trunc(i * rx), SW - 1));

  {
    TAccessGuard readOnly(Source, {bldRead});
    TAccessGuard writeOnly(Dest, {bldWrite});
    int32_t last = -1;
    for (int32_t y = 0; y < DH; ++y) {
      const auto sy = static_cast<int32_t>(std::min<int64_t>(vcl::Trunc(y * ry), SH - 1));
      const auto* src = static_cast<const uint8_t*>(Source->GetScanline(sy));
      auto* dst = static_cast<uint8_t*>(Dest->GetScanline(y));
      if (src == nullptr || dst == nullptr) break;
      switch (format) {
        // Single bits are picked by byte and mask, highest bit first: column 10 is byte 1, mask
        // 0x20.
        case bl1g:
          for (int32_t i = 0; i < DW; ++i) {
            const int32_t c = cols[static_cast<size_t>(i)];
            const auto bit = static_cast<uint8_t>(0x80 >> (i & 7));
            if ((src[c >> 3] & (0x80 >> (c & 7))) != 0)
              dst[i >> 3] |= bit;
            else
              dst[i >> 3] &= static_cast<uint8_t>(~bit);
          }
          break;
        case bl8p:
        case bl8g: PickRow<1>(src, dst, cols); break;
        case bl16g: PickRow<2>(src, dst, cols); break;
        case bl24RGB:
        case blCIELab: PickRow<3>(src, dst, cols); break;
        case bl32f:
        case blCMYK:
        case bl32RGB: PickRow<4>(src, dst, cols); break;
        case bl48RGB: PickRow<6>(src, dst, cols); break;
        default: break;
      }
      // In doubles: y * 100 passes Int32 for images over 21 million rows tall.
      FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc(y * 100.0 / (DH + 0.5))), last, OnProgress);
    }
  }
  // The pixels copied for bl8p are palette indices and mean the same colours only with the
  // source's palette.
  if (format == bl8p) Source->CopyPaletteTo(Dest);
}

// ---- One-pixel sources

void FillFromSinglePixel(TBLBaseBitmap* Source, TBLBaseBitmap* Dest) {
  // Reads pixel (0, 0), turns it into one pixel in Dest's format, repeats that into a full line
  // and copies the line to all rows. Where there is no conversion between the formats, it returns
  // before Dest is touched.
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  const TBLPixelFormat sf = Source->PixelFormat();
  const TBLPixelFormat df = Dest->PixelFormat();
  const int32_t DW = Dest->Width();

  std::vector<uint8_t> pixel;
  {
    TAccessGuard readOnly(Source, {bldRead});
    const auto* row = static_cast<const uint8_t*>(Source->GetScanline(0));
    if (row == nullptr) return;
    if (sf == df) {
      // The pixel in its own format: bytes as they are (a whole byte of the
      // bit for bl1g).
      if (sf == bl1g)
        pixel.assign(1, (row[0] & 0x80) != 0 ? 0xFF : 0x00);
      else
        pixel.assign(row, row + Source->BitCount() / 8);
    } else {
      TRGB c;
      if (!ReadPixelRGB(Source, row, c)) return;
      // Gray destinations accept only gray sources; a colour or palette pixel is not reduced to
      // gray here.
      const bool gray = IsGrayFormat(sf);
      switch (df) {
        case bl24RGB: pixel = {c.b, c.g, c.r}; break;
        case bl48RGB: {
          // Multiplying by 257 spreads 8 bits over the full 16-bit range: 0 stays 0, 128 becomes
          // 32896 and 255 becomes 65535.
          const uint16_t w[3] = {static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
                                 static_cast<uint16_t>(c.b * 257)};
          pixel.resize(6);
          std::memcpy(pixel.data(), w, 6);
          break;
        }
        case bl8g:
          if (!gray) return;
          pixel = {c.r};
          break;
        case bl16g: {
          if (!gray) return;
          uint16_t w = static_cast<uint16_t>(c.r * 257);
          if (sf == bl16g) std::memcpy(&w, row, 2);
          pixel.resize(2);
          std::memcpy(pixel.data(), &w, 2);
          break;
        }
        default: return;
      }
    }
  }
  if (pixel.empty()) return;

  // The length is a whole number of pixel units, so the last copy of the loop ends exactly at the
  // end of the line. For bl1g the width is rounded up to bytes: 10 pixels take 2.
  const int64_t length = df == bl1g ? (int64_t{DW} + 7) / 8 : int64_t{DW} * static_cast<int64_t>(pixel.size());
  std::vector<uint8_t> line(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; i += static_cast<int64_t>(pixel.size()))
    std::memcpy(line.data() + i, pixel.data(), pixel.size());
  {
    TAccessGuard writeOnly(Dest, {bldWrite});
    for (int32_t y = 0; y < Dest->Height(); ++y) {
      void* row = Dest->GetScanline(y);
      if (row == nullptr) break;
      std::memcpy(row, line.data(), line.size());
    }
  }
  if (sf == bl8p && df == bl8p) Source->CopyPaletteTo(Dest);
}

// ---- Transparent pixels

void ClearTransparentPixels(TBLBitmap* Bitmap, TRGB Color) {
  // Works only on bl24RGB bitmaps with an alpha channel, and only where the two overlap if their
  // sizes differ. Only alpha 0 counts as transparent; a pixel with alpha 1 keeps its colour.
  if (!HasPixels(Bitmap) || Bitmap->PixelFormat() != bl24RGB) return;
  TBLBitmap* alpha = Bitmap->AlphaChannelOpt();
  if (!HasPixels(alpha)) return;
  const int32_t width = std::min(Bitmap->Width(), alpha->Width());
  const int32_t height = std::min(Bitmap->Height(), alpha->Height());
  TAccessGuard readOnly(alpha, {bldRead});
  // Read access is asked for as well, because only some pixels of a row are replaced and the
  // others must keep their values.
  TAccessGuard readWrite(Bitmap, {bldRead, bldWrite});
  for (int32_t y = 0; y < height; ++y) {
    const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
    auto* p = static_cast<TRGB*>(Bitmap->GetScanline(y));
    if (a == nullptr || p == nullptr) break;
    for (int32_t x = 0; x < width; ++x)
      if (a[x] == 0) p[x] = Color;
  }
}

}  // namespace bl
