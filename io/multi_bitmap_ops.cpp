// Collection operations of TBLMultiBitmap: assignment, reordering, removal
// of blank pages and duplicates, cutting grids, transition frames and
// filling from files.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "bitmap/image_proc.h"
#include "foundation/dir_content.h"
#include "foundation/files.h"
#include "io/format_detection.h"
#include "io/multi_bitmap.h"
#include "platform/graphics/pictures.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// The lambda takes unsigned char because std::tolower has undefined behaviour for negative values,
// which a plain char above 127 can be.
std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return S;
}

// Cuts a comma list into lower-case items without surrounding blanks or one leading dot, and drops
// empty items. " .JPG, png,," gives "jpg" and "png", so callers have to lower-case whatever they
// compare with the result.
std::vector<std::string> SplitCommaList(const std::string& Text) {
  std::vector<std::string> items;
  size_t start = 0;
  const std::string lower = Lower(Text);
  // The test includes equality because a trailing comma leaves start equal to the size. substr
  // accepts that position and returns an empty item, which is then dropped.
  while (start <= lower.size()) {
    const size_t comma = lower.find(',', start);
    std::string item = lower.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Lists are written "jpg, png" as often as "jpg,png".
    item.erase(0, item.find_first_not_of(" \t"));
    // For an item that is already empty, find_last_not_of returns npos and adding 1 wraps to 0, so
    // the erase stays in range.
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty() && item[0] == '.') item.erase(0, 1);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

bool Contains(const std::vector<std::string>& List, const std::string& Item) {
  return std::find(List.begin(), List.end(), Item) != List.end();
}

}  // namespace

// ---- Construction -------------------------------------------------------------

TBLMultiBitmap::TBLMultiBitmap(int32_t ImageWidth, int32_t ImageHeight, TBLPixelFormat ImagePixelFormat,
                               int32_t PageCount) {
  for (int32_t i = 0; i < PageCount; ++i) AppendImage(ImageWidth, ImageHeight, ImagePixelFormat);
  // Appending the pages counts as a change, so the flag is reset last and a newly built object
  // starts out unmodified.
  SetModified(false);
}

TBLMultiBitmap::TBLMultiBitmap(TBLCustomMultiBitmap* MBitmap) {
  Assign(MBitmap, true);
  SetModified(false);
}

TBLMultiBitmap::TBLMultiBitmap(const std::string& FileName) { Read(FileName, nullptr, false, false); }

// ---- Assignment -----------------------------------------------------------------

void TBLMultiBitmap::Assign(vcl::TObject* Source, bool CopyParams) {
  // Self-assignment has to stop here: the branches below call Clear before they read Source, so
  // the pages would be gone before they could be copied.
  if (Source == nullptr || Source == this) return;
  const bool saved = fParamsEnabled;
  // CopyParams works through fParamsEnabled, which is switched only for the duration of this call.
  // Both the normal exit and the catch block put the earlier value back, so a failed append cannot
  // leave the setting changed.
  fParamsEnabled = CopyParams;
  try {
    // The type tests run in order and the first match wins, so a more specific class must be
    // tested before its base. Each branch clears only after its cast has succeeded, so an
    // unsupported Source throws with the existing pages still in place.
    if (auto* image = dynamic_cast<vcl::TImage*>(Source)) {
      Clear();
      AppendImage(image->Picture()->Graphic());
    } else if (auto* picture = dynamic_cast<vcl::TPicture*>(Source)) {
      Clear();
      AppendImage(picture->Graphic());
    } else if (auto* vclBitmap = dynamic_cast<vcl::TBitmap*>(Source)) {
      // Through the run-time bitmap overload, so its pixel format stays.
      Clear();
      AppendImage(vclBitmap);
    } else if (auto* graphic = dynamic_cast<vcl::TGraphic*>(Source)) {
      Clear();
      AppendImage(graphic);
    } else if (auto* bitmap = dynamic_cast<TBLBitmap*>(Source)) {
      Clear();
      AppendImage(bitmap);
    } else if (auto* multi = dynamic_cast<TBLCustomMultiBitmap*>(Source)) {
      Clear();
      AppendImage(multi);
    } else if (auto* list = dynamic_cast<vcl::TImageList*>(Source)) {
      Clear();
      for (int32_t i = 0; i < list->Count(); ++i) {
        // Each list image is wrapped in a temporary TBLBitmap that lives for one pass. The
        // const_cast is there only because the constructor takes a non-const pointer.
        TBLBitmap icon(const_cast<vcl::TBitmap*>(list->Image(i)));
        AppendImage(&icon);
      }
    } else {
      throw EBLException(ErrorCodeToMessage(2, 999));
    }
  } catch (...) {
    fParamsEnabled = saved;
    throw;
  }
  fParamsEnabled = saved;
}

void TBLMultiBitmap::Assign(TBLMultiViewLink* Source, bool CopyParams) {
  if (Source == nullptr) return;
  Assign(Source->MultiBitmap(), CopyParams);
}

void TBLMultiBitmap::AssignTo(int32_t idx, vcl::TObject* Dest) {
  if (Dest == nullptr) return;
  // The page is copied into a local bitmap first. That keeps it valid even when Dest is this same
  // object, whose Assign clears all pages before appending the copy. A TBLMultiBitmap destination
  // ends up with just this one page.
  TBLBitmap bitmap;
  CopyToBLBitmap(idx, bitmap);
  if (auto* multi = dynamic_cast<TBLMultiBitmap*>(Dest)) {
    multi->Assign(&bitmap, true);
    return;
  }
  bitmap.AssignTo(Dest, 0, 0, rfNone);
}

// ---- Reordering -----------------------------------------------------------------

void TBLMultiBitmap::MoveImage(int32_t Index, int32_t Destination) {
  // Destination is the position after the page has been taken out. With pages A B C D, moving 0 to
  // 2 gives B C A D. A Destination past the end puts the page last, while a bad Index or a
  // negative Destination is ignored without an error.
  if (fIsVirtual) throw EBLException("Not available for virtual multi-bitmaps");
  if (Index < 0 || Index >= Count() || Destination < 0 || Index == Destination) return;
  // The record is moved out of its slot before the erase, so erasing destroys only an empty
  // pointer and the page itself survives.
  std::unique_ptr<TBLImageInfo> info = std::move(fImageInfo[static_cast<size_t>(Index)]);
  fImageInfo.erase(fImageInfo.begin() + Index);
  const size_t at = std::min(static_cast<size_t>(Destination), fImageInfo.size());
  fImageInfo.insert(fImageInfo.begin() + static_cast<std::ptrdiff_t>(at), std::move(info));
  UpdateParams(blpuMove, Index, Destination);
  Changed(-1);
}

void TBLMultiBitmap::SwapImages(int32_t Index, int32_t Index2) {
  // Both indexes are checked before anything is exchanged, so a bad one throws with the order
  // unchanged. Unlike MoveImage, which ignores a bad index, this raises a list error that names
  // it.
  for (const int32_t i : {Index, Index2})
    if (i < 0 || i >= Count()) throw vcl::EListError(vcl::FillMessage(vcl::rtlconsts::SListIndexError, i));
  std::swap(fImageInfo[static_cast<size_t>(Index)], fImageInfo[static_cast<size_t>(Index2)]);
  UpdateParams(blpuSwap, Index, Index2);
  Changed(-1);
}

// ---- Removal and equality ---------------------------------------------------------

int32_t TBLMultiBitmap::RemoveBlankPages(double Tolerance, bool Complete, bool LeftToRight) {
  // Deletes pages on which one colour covers nearly everything and returns how many went. With
  // Complete false the walk ends at the first page that is kept, so only a run of blank pages at
  // the starting end is removed; with Complete true the whole document is examined.
  if (fIsVirtual) throw EBLException("Unsupported operation for virtual multi-bitmap");
  int32_t removed = 0;
  int32_t i = LeftToRight ? 0 : Count() - 1;
  while (i >= 0 && i < Count()) {
    bool blank = false;
    // A page that is checked out has to be released on both the normal and the exception path, and
    // before DeleteImage can remove it. If CheckOut returns null, blank stays false.
    if (TBLBitmap* bmp = CheckOut(i, false)) {
      double share = 0;
      try {
        TPelmoraProc proc(nullptr);
        proc.SetAttachedBitmap(bmp);
        TRGB color{};
        share = proc.GetDominantColor(color);
      } catch (...) {
        fImageList->ReleaseBitmap(bmp, false);
        throw;
      }
      fImageList->ReleaseBitmap(bmp, false);
      // A page whose pixels could not be looked at is never taken as blank.
      blank = Tolerance >= 1.0 - share / 100.0;
    }
    if (blank) {
      DeleteImage(i);
      ++removed;
      // Going left to right, the next page slides into position i after the deletion, so i must
      // stay. Going right to left, the page still to be examined is at i - 1.
      if (!LeftToRight) --i;
    } else {
      if (!Complete) break;
      i += LeftToRight ? 1 : -1;
    }
  }
  return removed;
}

int32_t TBLMultiBitmap::RemoveDuplicates() {
  if (fIsVirtual) throw EBLException("Unsupported operation for virtual multi-bitmap");
  // Holds the lower-cased hashes of the pages met so far. A page whose hash is already present is
  // deleted, so the first page of each group of equals remains and the order of the rest does not
  // change.
  std::set<std::string> seen;
  int32_t removed = 0;
  int32_t i = 0;
  while (i < Count()) {
    std::string hash;
    try {
      hash = ImageHash(i);
    } catch (...) {
      // Not knowing an image's hash says nothing about it being a
      // duplicate: it stays.
      hash.clear();
    }
    if (hash.empty()) {
      ++i;
      continue;
    }
    if (!seen.insert(Lower(hash)).second) {
      // i is not advanced here, because the following page has just moved into this position and
      // still needs checking.
      DeleteImage(i);
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

bool TBLMultiBitmap::Equals(TBLCustomMultiBitmap* MBitmap) {
  // Compares page by page in order, so the same pages in a different order are not equal. The
  // sizes are tested first, and a mismatch there spares computing the hashes.
  if (MBitmap == this) return true;
  if (MBitmap == nullptr || MBitmap->Count() != Count()) return false;
  for (int32_t i = 0; i < Count(); ++i) {
    if (ImageWidth(i) != MBitmap->ImageWidth(i) || ImageHeight(i) != MBitmap->ImageHeight(i) ||
        ImageHash(i) != MBitmap->ImageHash(i))
      return false;
  }
  return true;
}

// ---- Grids and rectangles --------------------------------------------------------

int32_t TBLMultiBitmap::AppendSplit(TBLBitmap* SourceGrid, int32_t cellWidth, int32_t cellHeight, int32_t maxCount) {
  // A cell size below 1 would never move the walk on.
  if (fIsVirtual || SourceGrid == nullptr || SourceGrid->IsEmpty() || cellWidth < 1 || cellHeight < 1) return 0;
  // Walks the grid row by row and appends one page per cell. A 100 x 50 source with 40 x 40 cells
  // gives columns at 0, 40 and 80 and rows at 0 and 40, so six pages, the last cut from (80, 40)
  // to (119, 79). A maxCount of 0 or less sets no limit.
  int32_t added = 0;
  LockUpdate();
  try {
    // The counters are 64-bit so that stepping past the far edge cannot overflow when the cell
    // size is close to the int32_t maximum.
    for (int64_t y = 0; y < SourceGrid->Height(); y += cellHeight) {
      for (int64_t x = 0; x < SourceGrid->Width(); x += cellWidth) {
        if (maxCount > 0 && added >= maxCount) break;
        const int32_t idx = AppendImage();
        const auto x1 = static_cast<int32_t>(x), y1 = static_cast<int32_t>(y);
        // The corner coordinates are inclusive, hence the - 1. The TBLBitmap overload is chosen
        // here and does not clamp to the source, so edge cells keep the full cell size.
        SetImageRect(idx, SourceGrid, x1, y1, static_cast<int32_t>(x + cellWidth - 1),
                     static_cast<int32_t>(y + cellHeight - 1));
        ++added;
      }
      // The break inside the inner loop leaves only the current row, so the limit is tested again
      // to end the walk over the rows.
      if (maxCount > 0 && added >= maxCount) break;
    }
  } catch (...) {
    // The lock must be undone on this path too, or updates would stay suspended after the
    // exception. Cells appended before the failure remain.
    UnlockUpdate();
    throw;
  }
  UnlockUpdate();
  return added;
}

void TBLMultiBitmap::SetImageRect(int32_t idx, vcl::TBitmap* srcImage, int32_t x1, int32_t y1, int32_t x2,
                                  int32_t y2) {
  if (fIsVirtual || srcImage == nullptr || !ValidIndex(idx)) return;
  const int32_t w = srcImage->Width(), h = srcImage->Height();
  if (w < 1 || h < 1) return;
  // Corners are inclusive and are pulled into the source. For a source 100 wide, x1 = -5 and x2 =
  // 200 become 0 and 99, a cut of 100 columns. The TBLBitmap overload below keeps the requested
  // size instead.
  x1 = std::clamp(x1, 0, w - 1);
  x2 = std::clamp(x2, 0, w - 1);
  y1 = std::clamp(y1, 0, h - 1);
  y2 = std::clamp(y2, 0, h - 1);
  if (x2 < x1 || y2 < y1) return;
  TBLImageInfo* info = Record(idx);
  TBLVirtualImageRecord* rec = fImageList->AddBitmapRect(srcImage, x1, y1, x2 - x1 + 1, y2 - y1 + 1);
  // The new image is stored before the old one is deleted, so when storing yields null the page
  // keeps its present image.
  if (rec == nullptr) return;
  DeleteRecordImage(*info);
  info->image = rec;
  // The original size recorded is that of the whole source, not of the rectangle cut from it.
  info->ImageOriginalWidth = w;
  info->ImageOriginalHeight = h;
  Changed(idx);
}

void TBLMultiBitmap::SetImageRect(int32_t idx, TBLBitmap* srcImage, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (fIsVirtual || srcImage == nullptr || !ValidIndex(idx) || x2 < x1 || y2 < y1) return;
  // The cut is made zero-filled first: the part of an edge cell beyond the
  // source is 0, never what memory held.
  TBLBitmap cut(srcImage, TRect{x1, y1, x2, y2});
  SetImage(idx, &cut);
}

// ---- Transition frames -----------------------------------------------------------

namespace {

// Src's region R drawn into Dest's box (bx, by, bw, bh), keeping R's
// proportion when asked (centred on Background), enlarging small regions
// only with Stretch.
void DrawRegion(TBLBitmap& Src, const TRect& R, TBLBitmap& Dest, bool KeepAspect, bool Stretch,
                TResampleFilter Filter, bool Smooth = true) {
  // R has exclusive right and bottom edges, while the rectangle given to the TBLBitmap constructor
  // is inclusive, so both lose one.
  TBLBitmap part(&Src, TRect{R.Left, R.Top, R.Right - 1, R.Bottom - 1});
  if (part.IsEmpty()) return;
  // The cross-fade in InsertTransitionFrames walks its frames at three bytes per pixel, so the
  // part is brought to 24-bit RGB before it is copied.
  if (part.PixelFormat() != bl24RGB) part.SetPixelFormat(bl24RGB);
  const int32_t dw = Dest.Width(), dh = Dest.Height();
  int32_t w = dw, h = dh;
  if (KeepAspect) {
    // The smaller ratio makes both sides fit. A 200 x 100 part in a 100 x 100 box has scale 0.5
    // and becomes 100 x 50, placed 25 rows down. The lower bound of 1 keeps a very thin part from
    // rounding to nothing.
    const double scale = std::min(double(dw) / part.Width(), double(dh) / part.Height());
    w = std::max<int32_t>(1, static_cast<int32_t>(vcl::Round(part.Width() * scale)));
    h = std::max<int32_t>(1, static_cast<int32_t>(vcl::Round(part.Height() * scale)));
  }
  // Undoes an enlargement when Stretch is off. A 50 x 25 part in a 100 x 100 box would grow to 100
  // x 50, but stays 50 x 25 and is centred at (25, 37). Parts larger than the box are still
  // reduced.
  if (!Stretch && part.Width() <= dw && part.Height() <= dh && (w > part.Width() || h > part.Height())) {
    w = part.Width();
    h = part.Height();
  }
  // rfNone asks for the nearest pixel, which only an unsmoothed region gets.
  const TResampleFilter filter = !Smooth ? rfNone : (Filter == rfNone ? rfFastLinear : Filter);
  if (w != part.Width() || h != part.Height()) part.Resample(w, h, filter, false, false);
  part.CopyRectTo(&Dest, 0, 0, (dw - part.Width()) / 2, (dh - part.Height()) / 2, part.Width(), part.Height(), false);
}

// Interpolates each edge separately, so position and size change together: t = 0 gives A, t = 1
// gives B, and an edge going from 0 to 100 is at 25 for t = 0.25.
TRect Lerp(const TRect& A, const TRect& B, double t) {
  auto mix = [t](int32_t a, int32_t b) { return static_cast<int32_t>(vcl::Round(a + (b - a) * t)); };
  return TRect{mix(A.Left, B.Left), mix(A.Top, B.Top), mix(A.Right, B.Right), mix(A.Bottom, B.Bottom)};
}

// Maps linear progress in 0..1 to eased progress, with 0 and 1 left unchanged so that the first
// and last views do not depend on Timing. For t = 0.25, ease-in gives 0.0625, ease-out 0.4375 and
// ease-in-out 0.125.
double TimedProgress(TBLTransitionTiming Timing, double t) {
  switch (Timing) {
    case bltmEaseIn:
      return t * t;
    case bltmEaseOut:
      return 1 - (1 - t) * (1 - t);
    case bltmEaseInOut:
      return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
    default:
      return t;
  }
}

// An empty or inverted rectangle stands for the whole image. Otherwise the edges are clipped:
// {-10, 20, 500, 80} on a 300 x 200 image becomes {0, 20, 300, 80}. The different limits for left
// and right keep the result at least one pixel wide, and likewise in height.
TRect WholeOrClipped(const TRect& R, int32_t W, int32_t H) {
  if (R.Right <= R.Left || R.Bottom <= R.Top) return TRect{0, 0, W, H};
  return TRect{std::clamp(R.Left, 0, W - 1), std::clamp(R.Top, 0, H - 1), std::clamp(R.Right, 1, W),
               std::clamp(R.Bottom, 1, H)};
}

}  // namespace

void TBLMultiBitmap::InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect,
                                            int32_t iWidth, int32_t iHeight, TColor BackgroundColor,
                                            TResampleFilter ResamplingFilter) {
  // The short overloads pass empty rectangles, which WholeOrClipped turns into the full page, keep
  // the proportions and do not enlarge small pages.
  InsertTransitionFrames(Idx, FrameCount, Effect, TRect{}, TRect{}, true, iWidth, iHeight, false, BackgroundColor,
                         ResamplingFilter);
}

void TBLMultiBitmap::InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect,
                                            int32_t iWidth, int32_t iHeight, TColor BackgroundColor,
                                            TResampleFilter ResamplingFilter, const TBLTransitionParams& Params) {
  InsertTransitionFrames(Idx, FrameCount, Effect, TRect{}, TRect{}, true, iWidth, iHeight, false, BackgroundColor,
                         ResamplingFilter, Params);
}

void TBLMultiBitmap::InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect,
                                            const TRect& StartRect, const TRect& EndRect,
                                            bool RectMaintainAspectRatio, int32_t iWidth, int32_t iHeight,
                                            bool bStretchSmall, TColor BackgroundColor,
                                            TResampleFilter ResamplingFilter) {
  InsertTransitionFrames(Idx, FrameCount, Effect, StartRect, EndRect, RectMaintainAspectRatio, iWidth, iHeight,
                         bStretchSmall, BackgroundColor, ResamplingFilter, true, bltmLinear);
}

void TBLMultiBitmap::InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect,
                                            const TRect& StartRect, const TRect& EndRect,
                                            bool RectMaintainAspectRatio, int32_t iWidth, int32_t iHeight,
                                            bool bStretchSmall, TColor BackgroundColor,
                                            TResampleFilter ResamplingFilter, bool Smoothing,
                                            TBLTransitionTiming Timing) {
  TBLTransitionParams params;
  params.PanZoomSmoothing = Smoothing;
  params.Timing = Timing;
  // ResamplingFilter is given twice: the pan-zoom branch reads its filter from the params, while
  // the cross-fade uses the plain argument.
  params.PanZoomFilter = ResamplingFilter;
  InsertTransitionFrames(Idx, FrameCount, Effect, StartRect, EndRect, RectMaintainAspectRatio, iWidth, iHeight,
                         bStretchSmall, BackgroundColor, ResamplingFilter, params);
}

void TBLMultiBitmap::InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect,
                                            const TRect& StartRect, const TRect& EndRect,
                                            bool RectMaintainAspectRatio, int32_t iWidth, int32_t iHeight,
                                            bool bStretchSmall, TColor BackgroundColor,
                                            TResampleFilter ResamplingFilter, const TBLTransitionParams& Params) {
  // Inserts FrameCount frames before position Idx, leading from page Idx - 1 to page Idx. At
  // either end of the document, where one neighbour does not exist, a page of plain background
  // takes its place.
  if (fIsVirtual || FrameCount < 1) return;
  if (Idx < 0 || Idx > Count()) throw EBLException(ErrorCodeToMessage(4, Idx));
  const bool panZoom = Effect == blttPanZoom;
  // Pan-zoom moves across page Idx - 1, and at index 0 there is no such page.
  if (Idx == 0 && panZoom) throw EBLException("Invalid index for blttPanZoom");
  if (Count() == 0) throw EBLException(ErrorCodeToMessage(5, 999));

  // If either requested dimension is negative, both are taken from the neighbouring page named by
  // sizeFrom.
  auto blank = [&](int32_t sizeFrom) {
    int32_t w = iWidth, h = iHeight;
    if (w < 0 || h < 0) {
      w = ImageWidth(sizeFrom);
      h = ImageHeight(sizeFrom);
    }
    return std::make_unique<TBLBitmap>(std::max(w, 1), std::max(h, 1), BackgroundColor, 255);
  };
  // Both pages are copied before any frame goes in, so the index shifts caused by the insertions
  // cannot affect what is drawn.
  std::unique_ptr<TBLBitmap> from, to;
  bool with0 = false, with100 = false;
  if (Idx == 0) {
    from = blank(0);
    to = std::make_unique<TBLBitmap>();
    CopyToBLBitmap(0, *to);
    with0 = true;
  } else {
    from = std::make_unique<TBLBitmap>();
    CopyToBLBitmap(Idx - 1, *from);
    if (Idx < Count()) {
      to = std::make_unique<TBLBitmap>();
      CopyToBLBitmap(Idx, *to);
    } else {
      to = blank(Idx - 1);
      with100 = true;
    }
  }
  if (panZoom) with0 = with100 = true;

  const int32_t frameW = iWidth > 0 ? iWidth : from->Width();
  const int32_t frameH = iHeight > 0 ? iHeight : from->Height();
  // Pan-zoom of a single frame has no step; it shows the start view.
  const int32_t steps = FrameCount - int32_t{with100} - int32_t{with0} + 1;
  const double s = steps > 0 ? 100.0 / steps : 0.0;

  // For a cross-fade, both pages are scaled to the frame size once, before the loop, and every
  // frame then only mixes the two results.
  TBLBitmap fromFrame(frameW, frameH, BackgroundColor, 255), toFrame(frameW, frameH, BackgroundColor, 255);
  if (!panZoom) {
    DrawRegion(*from, TRect{0, 0, from->Width(), from->Height()}, fromFrame, RectMaintainAspectRatio, bStretchSmall,
               ResamplingFilter);
    DrawRegion(*to, TRect{0, 0, to->Width(), to->Height()}, toFrame, RectMaintainAspectRatio, bStretchSmall,
               ResamplingFilter);
  }
  const TRect startR = WholeOrClipped(StartRect, from->Width(), from->Height());
  // The end view is also clipped against from, since pan-zoom travels within that one page and
  // does not draw to.
  const TRect endR = WholeOrClipped(EndRect, from->Width(), from->Height());

  TBLBitmap work(frameW, frameH, BackgroundColor, 255);
  LockUpdate();
  try {
    for (int32_t k = 1; k <= FrameCount; ++k) {
      const double percent = (with0 ? k - 1 : k) * s;
      const double t = TimedProgress(Params.Timing, std::clamp(percent / 100.0, 0.0, 1.0));
      if (panZoom) {
        // work is reused, so it is wiped first; a region that leaves margins would otherwise show
        // remains of the previous frame there.
        work.Fill(static_cast<double>(BackgroundColor));
        DrawRegion(*from, Lerp(startR, endR, t), work, RectMaintainAspectRatio, true, Params.PanZoomFilter,
                   Params.PanZoomSmoothing);
      } else {
        // The weight runs from 0 to 256, not 255, so the shift by 8 divides exactly and wa = 256
        // reproduces b. With t = 0.25, wa is 64, and a = 200, b = 100 give (38400 + 6400 + 128) >>
        // 8 = 175.
        const auto wa = static_cast<int32_t>(vcl::Round(t * 256));
        for (int32_t y = 0; y < frameH; ++y) {
          auto* out = static_cast<uint8_t*>(work.GetScanline(y));
          const auto* a = static_cast<const uint8_t*>(fromFrame.GetScanline(y));
          const auto* b = static_cast<const uint8_t*>(toFrame.GetScanline(y));
          for (int64_t i = 0; i < int64_t{frameW} * 3; ++i)
            out[i] = static_cast<uint8_t>((a[i] * (256 - wa) + b[i] * wa + 128) >> 8);
        }
      }
      InsertImage(Idx, &work);
      // Moving on by one places the next frame behind this one; with a fixed Idx the frames would
      // end up in reverse order.
      ++Idx;
    }
  } catch (...) {
    UnlockUpdate();
    throw;
  }
  UnlockUpdate();
}

// ---- Filling from files ----------------------------------------------------------

void TBLMultiBitmap::FillFromList(const std::vector<std::string>& Files, const std::string& Directory) {
  // With an empty Directory the names are used as given, so the list may also hold complete paths.
  const std::string folder = Directory.empty() ? std::string() : AppendPathDelimiter(Directory);
  LockUpdate();
  try {
    const auto n = static_cast<int32_t>(Files.size());
    for (int32_t i = 0; i < n; ++i) {
      // Progress is reported before each file: 0, 25, 50 and 75 for four files, so this loop does
      // not report 100. The 64-bit product keeps long lists from overflowing.
      if (fOnProgress) fOnProgress(this, static_cast<int32_t>(int64_t{i} * 100 / n));
      AppendImage(folder + Files[static_cast<size_t>(i)]);
    }
  } catch (...) {
    UnlockUpdate();
    throw;
  }
  UnlockUpdate();
}

void TBLMultiBitmap::FillFromList(const vcl::TStringList& ssFiles, const std::string& Directory) {
  std::vector<std::string> files;
  files.reserve(static_cast<size_t>(ssFiles.Count()));
  for (int i = 0; i < ssFiles.Count(); ++i) files.push_back(ssFiles.Strings(i));
  FillFromList(files, Directory);
}

void TBLMultiBitmap::FillFromDirectory(const std::string& Directory, int32_t Limit, bool AllowUnknownFormats,
                                       const std::string& ExcludeExtensions, bool DetectFileFormat,
                                       const std::string& FilterMask, bool bGetHiddenFiles) {
  const std::vector<std::string> excluded = SplitCommaList(ExcludeExtensions);
  const std::vector<std::string> mask = SplitCommaList(FilterMask);
  const std::string folder = AppendPathDelimiter(Directory);
  LockUpdate();
  try {
    TBLDirContent dir(folder + "*.*", false);
    std::string name;
    int32_t added = 0;
    // A negative Limit means no limit, and 0 adds nothing. The limit is tested before GetItem, so
    // no further entry is fetched once it is reached, and only files really appended count towards
    // it.
    while (!(Limit >= 0 && added >= Limit) && dir.GetItem(name, true, bGetHiddenFiles, false)) {
      const std::string path = folder + name;
      const std::string ext = Lower(GetFileExt(name, false));
      // The tests go from left to right and stop at the first success, so the file type is
      // detected only when DetectFileFormat is set and unknown formats are not already allowed.
      // Otherwise the name decides.
      const bool known = AllowUnknownFormats || (DetectFileFormat && DetectFileType(path, 0) != 0) ||
                         IsReadableFileName(path, false);
      // Exclusion wins over the mask: an extension on both lists is skipped. An empty mask lets
      // every extension through.
      if (!known || Contains(excluded, ext) || (!mask.empty() && !Contains(mask, ext))) continue;
      const int32_t idx = AppendImage(path);
      if (idx < 0) continue;
      TBLImageInfo* info = Record(idx);
      // dir describes the entry fetched last, so its size and dates have to be stored before the
      // next GetItem call.
      info->FileSize = dir.FileSizeBytes;
      info->CreateDate = dir.CreateDate;
      info->EditDate = dir.EditDate;
      ++added;
    }
  } catch (...) {
    UnlockUpdate();
    throw;
  }
  UnlockUpdate();
}

}  // namespace bl
