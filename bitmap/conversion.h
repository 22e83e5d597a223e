// Pixel-format conversion and reduction to one bit per pixel.
//
// TBLBitmap::CopyAndConvertFormat fills a bitmap of one pixel format from a
// bitmap of the same size in another, for every pair of the ten formats;
// many pairs have formulas of their own (bl48RGB -> bl16g works on the
// 16-bit samples), the rest go through B, G, R rows. Gray levels use the
// settings' colour-to-gray percentages (gray8, read once per operation) or
// the fixed 0.212 / 0.713 / 0.075 weights for 16-bit gray. bl32f samples
// are limited to 0..1 both ways. The source is never changed.
//
// Conversions to bl1g follow the target's DefaultDitherMethod: blOrdered
// compares a 0..63 level with the Bayer matrix [x mod 8][y mod 8] (white
// when strictly greater), blThreshold compares gray8 with the luminance of
// the mean colour, blDithering diffuses the error (Floyd-Steinberg).
// Conversions to bl8p reduce colours through TBLQuantizer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "bitmap/bitmap.h"
#include "foundation/progress.h"

namespace bl {

// The classic 8 x 8 Bayer matrix, indexed [x mod 8][y mod 8].
inline constexpr int32_t OrderedDitherMatrix[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

// Bit x of a 1-bit row is BitMaskTable[x mod 8] of byte x div 8.
inline constexpr uint8_t BitMaskTable[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// Entry b (24 bytes) holds the B, G, R bytes of the eight pixels of the
// 1-bit byte b, most significant bit first: 0xFF for a set bit, 0 else.
constexpr std::array<uint8_t, 256 * 24> BuildBitExpansionTable() {
  std::array<uint8_t, 256 * 24> table{};
  for (int b = 0; b < 256; ++b)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 3; ++k) table[static_cast<size_t>(24 * b + 3 * j + k)] = (b & BitMaskTable[j]) ? 0xFF : 0;
  return table;
}
// Made by the compiler: no start-up step has to fill it.
inline constexpr std::array<uint8_t, 256 * 24> BitExpansionTable = BuildBitExpansionTable();

// The work behind TBLBitmap::SetPixelFormat. The bitmap keeps its size,
// alpha channel and settings and gets its pixels converted into new
// storage, which replaces the old only when the conversion is complete.
// When the new storage cannot be had, EBLException is raised and the
// bitmap is as it was. A bitmap without pixels just takes the format.
// Pixels in a run-time bitmap stay there when the run-time bitmap can hold
// the new format (bl1g, bl8p, bl8g, bl24RGB, bl32RGB); other formats move
// the image into memory storage. Alpha kept in the fourth byte of bl32RGB
// moves into the alpha channel when the format changes.
void ConvertPixelFormatInPlace(TBLBitmap& Bitmap, TBLPixelFormat NewFormat);

// A new bitmap of Source's size in Format, filled by CopyAndConvertFormat
// (which converts nothing when the formats are equal). Raises EBLException
// when the bitmap cannot be allocated.
std::unique_ptr<TBLBitmap> ConvertedCopy(TBLBitmap& Source, TBLPixelFormat Format);

// The rows of Source as they stand in a copy of its image (CopyBitmapImage,
// which leaves the gray window behind) converted to bl24RGB, one row at a
// time and in any order: for work that reads a source of another format
// row by row and need not hold a whole converted copy. Each thread uses
// one of its own. Available for sources whose rows convert apart from each
// other on any thread: not for blCMYK (its colour transforms keep to one
// thread), bl24RGB (nothing to convert), blNull or virtual bitmaps.
class TBLRowsAs24 {
public:
  explicit TBLRowsAs24(TBLBitmap& Source);
  ~TBLRowsAs24();
  TBLRowsAs24(const TBLRowsAs24&) = delete;
  TBLRowsAs24& operator=(const TBLRowsAs24&) = delete;

  static bool Available(const TBLBitmap& Source);
  // Row Row into Out (Width * 3 bytes); false when the source hands out no
  // such row.
  bool Row(int32_t Row, uint8_t* Out);

private:
  struct TState;
  TBLBitmap& fSource;
  std::unique_ptr<TState> fState;
};

// Fills the bl1g bitmap Dest (allocated at Source's size when it is not
// such a bitmap) from Source by a threshold on gray8: white at or above
// it. Threshold -1 takes the gray of the mean colour, -2 the maximum
// entropy threshold (-2 stays when no threshold scores, all white). A
// bl1g Source is copied and gives -1. Returns the threshold used.
int32_t ConvertTo1BitThreshold(TBLBitmap& Source, TBLBitmap& Dest, int32_t Threshold, TProgressRec& Progress);
// The same, turning Bitmap itself into bl1g.
int32_t ThresholdTo1BitInPlace(TBLBitmap& Bitmap, int32_t Threshold, TProgressRec& Progress);
// Turns a bl24RGB bitmap into bl1g by ordered dither, pixels above 250 in
// all three channels white; other formats are left alone.
void DitherTo1BitOrdered(TBLBitmap& Bitmap, TProgressRec& Progress);

// Mean colour with 8-bit channels: row means, then their mean. 128 each
// for an empty bitmap or when reading fails.
void GetMeanColor(TBLBitmap& Bitmap, int32_t& R, int32_t& G, int32_t& B);
// Counts of gray levels in columns X1 .. X2 - 1 and rows Y1 .. Y2 - 1 (X2
// or Y2 of 0 mean the width or height; the rectangle is limited to the
// bitmap). bl1g counts white pixels in entry 1 and the others in entry 0.
void GetGrayHistogram(TBLBitmap& Bitmap, int32_t X1, int32_t Y1, int32_t X2, int32_t Y2,
                      std::array<int64_t, 256>& Hist);

// A new bl1g bitmap when Bitmap holds exactly two colours: the darker one
// (by gray8; on a tie the one met first) becomes Color0 and clear bits.
// nullptr for one colour or more than two; Color0 and Color1 then hold the
// first colour met and the last new colour met before the scan stopped.
std::unique_ptr<TBLBitmap> TwoColorTo1Bit(TBLBitmap& Bitmap, TRGB& Color0, TRGB& Color1);
// Always a new bl1g bitmap for a writer: TwoColorTo1Bit, or else a
// conversion following Bitmap's DefaultDitherMethod (InPlaceConversion) or
// the new bitmap's (blThreshold). Bitmap is never changed.
std::unique_ptr<TBLBitmap> Make1BitCopy(TBLBitmap& Bitmap, TRGB& Color0, TRGB& Color1, bool InPlaceConversion);
// True for the pair TwoColorTo1Bit gives a black and white image: such a
// copy needs no palette of its own.
constexpr bool IsBlackAndWhitePair(TRGB Color0, TRGB Color1) {
  return Color0 == TRGB{0, 0, 0} && Color1 == TRGB{255, 255, 255};
}
// The bits of a picture of exactly two colours that are not black and
// white, for a writer to keep them as a palette of two; nullptr for a bl1g
// bitmap and any other picture.
std::unique_ptr<TBLBitmap> TwoColourPaletteBits(TBLBitmap& Bitmap, TRGB& Color0, TRGB& Color1);

// Row Row as B, G, R bytes. bl1g, bl8p, bl8g and bl16g are written to
// Dest (gray through the bitmap's BlackValue / WhiteValue when they differ
// after truncation) and Dest is returned; bl24RGB returns the bitmap's own
// row, also copied to Dest with CopyRow. Other formats, and rows outside
// the bitmap, return Dest untouched. Dest holds Width * 3 bytes.
void* GetRow24(TBLBitmap& Bitmap, int32_t Row, void* Dest, bool CopyRow);

// ---- Run-time bitmaps

// Dest takes Source's size, pixel format, pixels and colour table (an
// empty Source leaves Dest 1 x 1 in its format).
void CopyTBitmapPixels(const vcl::TBitmap& Source, vcl::TBitmap& Dest);
std::unique_ptr<vcl::TBitmap> CloneTBitmap(const vcl::TBitmap& Source);
// A pf1bit Source expanded into Dest as pf24bit (white for set bits).
void ExpandTBitmap1To24(const vcl::TBitmap& Source, vcl::TBitmap& Dest, TProgressRec& Progress);
// A pf24bit Source as pf8bit gray8 with the gray colour table.
void TBitmap24ToGray8(const vcl::TBitmap& Source, vcl::TBitmap& Dest);

}  // namespace bl
