// Small helpers the resampler files share: access-flag guards, rounding for
// inner loops, row copies and the contributor lists of the kernel filters.
// Not part of the library's interface.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"

namespace bl::resample {

// Read-only source and write-only destination while a resampler runs
// (file rows are then mapped one way only); restored, and file rows
// written back, when the guard goes.
class TAccessGuard {
public:
  TAccessGuard(TBLBaseBitmap* Bitmap, TBLDataAccess Access);
  ~TAccessGuard();
  TAccessGuard(const TAccessGuard&) = delete;
  TAccessGuard& operator=(const TAccessGuard&) = delete;

private:
  TBLBaseBitmap* fBitmap;
  TBLDataAccess fSaved;
};

// Round half to even for |v| < 2^51 without a library call: adding and
// taking away 1.5 * 2^52 leaves the nearest integer in the default rounding
// mode. Compilers keep the pair as long as floating point is not declared
// associative, which this project never does.
inline double RoundEven(double v) {
  constexpr double kMagic = 6755399441055744.0;
  return (v + kMagic) - kMagic;
}

inline int32_t RoundToInt(double v) { return static_cast<int32_t>(RoundEven(v)); }

// True when both bitmaps have pixels: width and height above 0 and a
// pixel format.
bool HasPixels(TBLBaseBitmap* Bitmap);

// Copies the rows of Source into Dest of the same size and format (the
// shorter row length of both).
void CopyRows(TBLBaseBitmap* Source, TBLBaseBitmap* Dest);

// Puts the image of Temp into Bitmap (Temp is left empty) and keeps
// Bitmap's own event handlers, which the move would take from Temp.
void ReplaceImage(TBLBitmap& Bitmap, TBLBitmap& Temp);

// Rows of file-backed and virtual bitmaps live in the object: one reader.
bool RowsSharable(TBLBaseBitmap* Bitmap);

// The rectangle of a W x H image to work on: all of it without UpdateRect
// or for (0, 0, -1, -1), else UpdateRect clamped into it. False when empty.
bool UpdateBounds(const TRect* UpdateRect, int32_t W, int32_t H, TRect& R);

// Splits rows 0..Count-1 into Threads bands of consecutive rows and runs
// Work(first, count, band) for each: band 0 on the calling thread, the
// others on threads of their own. Returns when every band is done (the
// first exception is raised then).
void RunRowBands(int32_t Threads, int32_t Count, const std::function<void(int32_t, int32_t, int32_t)>& Work);

// Rows 0..Count-1 in Threads bands of Count div Threads rows (the last
// takes the rest), one per thread, each worked through front to back in
// pieces by its own thread, so that consecutive rows share their work
// rows. A thread whose band is done takes half of the rows left in the
// band with the most, from its back, and works through them the same way
// (others may take from them in turn): on a shared machine one slow core
// would otherwise hold up the whole image. The first piece of a band is
// left to its own thread until that thread starts. Every row is handed out
// once.
class TBandQueue {
public:
  TBandQueue(int32_t Threads, int32_t Count);
  TBandQueue(const TBandQueue&) = delete;
  TBandQueue& operator=(const TBandQueue&) = delete;

  int32_t BandFirst(int32_t Band) const { return fBands[static_cast<size_t>(Band)].First; }
  int32_t BandCount(int32_t Band) const { return fBands[static_cast<size_t>(Band)].Count; }
  int32_t Piece() const { return fPiece; }
  // The next rows for the thread of band Band, First to First + Count - 1,
  // at most Piece rows; Own for rows of its own band (they come front to
  // back, before any others). False when no row is left to it.
  bool Next(int32_t Band, int32_t& First, int32_t& Count, bool& Own);

private:
  struct TBand {
    std::mutex Lock;
    int32_t First = 0;
    int32_t Count = 0;
    int32_t Front = 0;  // the owner's next row
    int32_t Back = 0;   // one past the last row nobody has taken
    bool Started = false;
    bool Original = true;  // still the rows the band began with
  };
  // Rows others may take now.
  int32_t Available(const TBand& B) const;

  std::vector<TBand> fBands;
  int32_t fPiece = 4;
};

// What the area filters (rfBilinear, rfBicubic) become for the formats
// they do not take: the settings' default filter, or rfFastLinear where
// the default leads nowhere from there (rfNone, the area filters, the
// platform filters).
TResampleFilter AreaFallbackFilter();

// Dest with Format at its current size; only a TBLBitmap can change.
// False when Dest cannot be that format.
bool EnsureFormat(TBLBaseBitmap* Dest, TBLPixelFormat Format);

// The contributor lists of one axis of the kernel filters, in a dense form
// for the inner loops: destination sample i takes Taps[i] consecutive
// weights from source positions First[i], First[i] + 1, ... (positions
// outside 0..S-1 are mirrored at the edges, see SourceIndex). Zero weights
// inside a list stay in it: they add nothing to sum or total.
struct TAxisContributors {
  int32_t SourceCount = 0;
  int32_t DestCount = 0;
  // How far the lists reach before position 0 and after position S - 1.
  int32_t PadBefore = 0;
  int32_t PadAfter = 0;
  std::vector<int32_t> First;
  std::vector<int32_t> Taps;
  std::vector<int32_t> Offset;
  std::vector<int16_t> Weights;
  std::vector<int32_t> Total;
  // 1 / Total in float where the float division is exact for 8-bit samples
  // (see Build), else 0.
  std::vector<float> Inverse;
  // Every list has a float inverse.
  bool FloatDivision = true;
  // The largest sum of |weight| of a list: sums of samples up to Max stay
  // within 32 bits when LargestAbsSum * Max < 2^31.
  int64_t LargestAbsSum = 0;

  // The lists for S source and D destination samples with the kernel of
  // Filter (rfTriangle..rfLinear). A list whose weights add up to 0 (a
  // shrink by 512 or more rounds every weight to 0) becomes a box: weight 1
  // for each source position within half a destination step of its centre.
  // Up to Threads threads share the work on long axes; the lists are the
  // same whatever the count.
  void Build(int32_t S, int32_t D, TResampleFilter Filter, int32_t Threads = 1);
  // Mirrored at the edges (-j before 0, 2S - 1 - j after S - 1), then
  // clamped into 0..S - 1.
  int32_t SourceIndex(int32_t j) const;
  bool Fits32(int64_t Max) const { return LargestAbsSum * Max < (int64_t{1} << 31); }
};

// The lists of both axes (Build for each), made in one set of bands.
void BuildContributors(TAxisContributors& H, int32_t SW, int32_t DW, TAxisContributors& V, int32_t SH, int32_t DH,
                       TResampleFilter Filter, int32_t Threads);

// The kernel filters take 256-bit vector routes where the processor has
// them; tests turn them off to check the narrower routes give the same
// rows. Returns the previous setting (false where there are none).
bool AllowAvx2(bool Allowed);

// The colour of Width bl32RGB pixels whose alpha is their fourth bytes,
// multiplied by it (c * a / 255, rounded) from From into To; the fourth
// bytes are copied as they are.
void PremultiplyRow32(const uint8_t* From, uint8_t* To, int32_t Width);
// The reverse on Width such pixels in place: each colour sample times
// 255 / alpha, rounded and clamped; alpha 0 gives 0. The same values as
// DivideByAlpha.
void DivideRow32(uint8_t* Row, int32_t Width);

// sum / total truncated and clamped to 0..Max; 0 for a total of 0.
inline int32_t CombineExact(int64_t Sum, int64_t Total, int32_t Max) {
  const int64_t q = Total != 0 ? Sum / Total : Sum / 256;
  return q < 0 ? 0 : (q > Max ? Max : static_cast<int32_t>(q));
}

}  // namespace bl::resample
