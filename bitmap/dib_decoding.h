// Pixel decoding that BMP files and packed DIBs share: bit-field scaling
// and the RLE4/RLE8 codes.
#pragma once

#include <bit>
#include <cstdint>

#include "foundation/defs.h"

namespace bl {

class TBLBitmap;
struct TProgressRec;

// One bit field of a pixel scaled to 0..255 by its own mask: shifted down
// to the mask's lowest bit and scaled from the field's largest value to
// 255, rounded (white 5-6-5 is 255, 255, 255). A zero mask reads 0. Masks
// need not be contiguous; their value is what the bits above the lowest
// give.
struct TBitField {
  uint32_t Mask = 0;
  int32_t Shift = 0;
  uint64_t Max = 0;
  explicit TBitField(uint32_t AMask) : Mask(AMask) {
    if (Mask == 0) return;
    Shift = std::countr_zero(Mask);
    Max = Mask >> Shift;
  }
  uint8_t Get(uint32_t v) const {
    if (Max == 0) return 0;
    const uint64_t f = (v & Mask) >> Shift;
    if (Max == 255) return static_cast<uint8_t>(f);
    // Max is odd (its lowest bit is set), so there is never a tie to round.
    return static_cast<uint8_t>((f * 255 + Max / 2) / Max);
  }
};

// A value of Bits bits (1..31) scaled to 0..255 as a bit field of that
// width is.
inline uint8_t ScaleBitsTo8(uint32_t Value, int32_t Bits) {
  return TBitField((uint32_t{1} << Bits) - 1).Get(Value);
}

// Whole RLE pixel blocks into an allocated bitmap: bl8p indices, or with
// ToRGB bl24RGB colours from Palette (which ToRGB needs). FourBit reads
// RLE4, else RLE8. RowOrigin is 0 for bottom-up data and Height - 1 for
// top-down data. An index not below PaletteCount draws nothing and takes no
// place in RLE4 to colour; elsewhere the palette is indexed as it comes, so
// the caller passes 16 or 256 entries. Progress is reported at every end of
// line (per1 = 100 / height). True when the data holds the whole image: it
// ends with the end-of-bitmap code, or after the last row. Codes that run
// off the image end decoding without harm (writers that encode the padded
// row produce them); data that stops inside a code or before the last row
// is cut short.
bool DecodeRLEPixels(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                     int32_t PaletteCount, TProgressRec& Progress, int32_t RowOrigin, bool FourBit, bool ToRGB);

}  // namespace bl
