// Free routines over a bitmap's geometry and channels: quarter turns,
// rotation by any angle, mirroring, the bounding boxes behind automatic
// cropping, the colour fit of a camera image to its embedded preview,
// channel reordering, inversion and a weighted gray level. No state.
//
// Coordinates follow GetScanline: row 0 is the top row. A positive angle
// turns anticlockwise as seen on screen. Rotations and flips carry the
// alpha channel along with the pixels.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"

namespace bl {

// Dest := Source turned a quarter clockwise (the top row becomes the right
// column) or anticlockwise (the top row becomes the left column, read
// bottom-up). Dest is allocated Height x Width in Source's pixel format;
// pixels are copied at Source's own pixel size (any format, 1-bit
// included) and a palette goes along. The alpha channel is not touched.
// The 24 and 8 names are the same routine, kept for callers that say which
// size they mean.
void Rotate90CW24(TBLBitmap& Source, TBLBitmap& Dest);
void Rotate90CW8(TBLBitmap& Source, TBLBitmap& Dest);
void Rotate90CCW24(TBLBitmap& Source, TBLBitmap& Dest);
void Rotate90CCW8(TBLBitmap& Source, TBLBitmap& Dest);

// The alpha channel a geometric change carries along, brought to the
// image's size as bl8g first; nullptr for an alpha channel itself or a
// bitmap without one.
TBLBitmap* AlphaToCarry(TBLBitmap& Bitmap);

// Mirrors the bitmap and its alpha channel in place: fdHorizontal left to
// right, fdVertical top to bottom, fdNone nothing. Size, pixel format and
// palette stay.
void FlipBitmap(TBLBitmap& Bitmap, TFlipDir Dir);

// Rotates in place by Angle degrees, truncated to 0.001 degree, taken
// modulo 360; the bitmap grows to hold the turned image.
// - Whole quarter turns are exact for every pixel format.
// - Other angles: bl24RGB by three shears (AntiAlias blends the edges)
//   over Background; bl1g by RotateBitmap1Bit (set corners when all three
//   channels of Background are non-zero); every other format is rotated
//   as a bl24RGB copy and converted back to its own format (bl8p is
//   reduced to a palette again, deeper formats keep 8 bits of precision).
// The alpha channel is rotated along, with the uncovered corners
// transparent.
void RotateBitmap(TBLBitmap& Bitmap, double Angle, bool AntiAlias, TRGB Background, const TBLProgressEvent& OnProgress,
                  vcl::TObject* Sender);
// bl1g only (other formats are left alone): exact turns for 90, -90, 270,
// 180 and -180; any other angle by inverse mapping with the cosine and
// sine cut to four decimals, nearest samples. Pixels from outside the
// source are set when SetOutside.
void RotateBitmap1Bit(TBLBitmap& Bitmap, bool SetOutside, TProgressRec& Progress, double Angle);

// Inclusive rectangle of the content that differs from Background by more
// than Tolerance in a channel; a line counts once Round(length x
// CropThreshold) of its pixels differ (at least one). An image that is all
// background gives Right = -1 and Bottom = -1 (nothing to crop to).
void FindContentBounds(TBLBitmap& Bitmap, int32_t Tolerance, double CropThreshold, TRGB Background, int32_t& Left,
                       int32_t& Top, int32_t& Right, int32_t& Bottom);
// Inclusive rectangle of the alpha values above Threshold; the whole image
// without an alpha channel; (W, H, -1, -1) when all are at or below it.
// Rect's Right and Bottom are inclusive here.
void GetAlphaBounds(TBLBitmap& Bitmap, int32_t Threshold, TRect& Rect);

// Reshapes channel Channel (0 blue, 1 green, 2 red) of a bl24RGB or
// bl48RGB image to the target histogram of TargetCount pixels.
void MatchChannelHistogram(TBLBitmap& Bitmap, int32_t Channel, const std::array<int32_t, 256>& TargetHistogram,
                           int32_t TargetCount);
// Crops the bl24RGB Preview to Image's aspect and its dark border, then
// matches Image's three channels to the preview's histograms.
void AutoAdjustColorsFromPreview(TBLBitmap& Preview, TBLBitmap& Image);
// Rebuilds blue, green and red of bl24RGB and bl48RGB pixels from the
// first three letters of Disposition ('B', 'G', 'R' or '0', any case), in
// the order blue, green, red: "RGB" swaps red and blue. A shorter or
// otherwise malformed recipe does nothing.
void ApplyChannelDisposition(TBLBitmap& Bitmap, const std::string& Disposition, vcl::TObject* Sender,
                             const TBLProgressEvent& OnProgress);

// (CoefR x red + CoefG x green + CoefB x blue) div 100 of a packed colour
// (red in bits 16-23, blue in bits 0-7).
int32_t WeightedGrayLevel(int32_t CoefR, int32_t CoefG, int32_t CoefB, uint32_t Color);
// Every byte := not byte; Count <= 0 does nothing.
void InvertBytes(void* Buffer, int32_t Count);
// Every bit of every row (RowLen bytes) inverted.
void InvertBitmapData(TBLBitmap& Bitmap);

}  // namespace bl
