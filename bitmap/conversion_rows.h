// Row kernels of the pixel-format conversions: one row of one format into
// one row of another. Used by bitmap/conversion.cpp; not meant for other
// callers, which go through CopyAndConvertFormat and its relatives.
//
// Pairs without a formula of their own go through a B, G, R row ("via
// 24-bit"): the source row becomes colours by its rule to bl24RGB, the
// colours become the target by bl24RGB's rule. Only a scratch row is
// converted, never the source bitmap.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bitmap/bitmap.h"

namespace bl::convrows {

// The settings' colour-to-gray percentages, read once per operation.
struct TGrayCoefs {
  int32_t R = 21, G = 71, B = 8;
};
TGrayCoefs ReadGrayCoefs();

// (R * CoefR + G * CoefG + B * CoefB) div 100, clamped to a byte.
inline uint8_t Gray8(int32_t r, int32_t g, int32_t b, const TGrayCoefs& c) {
  const int32_t v = (r * c.R + g * c.G + b * c.B) / 100;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}
// Fixed weights 0.212, 0.713, 0.075 on the samples widened to 16 bits.
inline uint16_t Gray16(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint16_t>((r * 257 * 212 + g * 257 * 713 + b * 257 * 75) / 1000);
}
// Luminance 0..1 of 8-bit channels.
float Luma(int32_t r, int32_t g, int32_t b);
// A float sample limited to 0..1 (NaN gives 0) and scaled.
uint8_t FloatToByte(float v);
uint16_t FloatToWord(float v);
float ClampUnit(double v);

// A display window of gray samples (BlackValue, WhiteValue); both 0 is no
// window.
struct TGrayWindow {
  double Black = 0, White = 0;
  bool Active() const { return White - Black != 0; }
};
// The window a target applies to gray samples: Floor of the position in
// the window, 0 at or below black, 255 above white.
uint8_t WindowLevel(double v, const TGrayWindow& w);
// The window of a source read through GetRow24: limits truncated to
// integers, the sample clamped to them, the position truncated.
uint8_t TruncWindowLevel(int32_t v, int32_t b, int32_t w);

struct TConversionSetup {
  TBLPixelFormat Source = blNull;
  TBLPixelFormat Target = blNull;
  int32_t Width = 0;
  TGrayCoefs Coefs;
  std::span<const TRGB> SourcePalette;
  // Direct bl8g/bl16g -> bl24RGB: the target's window first, else the
  // source's through GetRow24's rule. The source's window also shapes the
  // first step of a gray source converted via 24-bit.
  TGrayWindow TargetWindow;
  TGrayWindow SourceWindow;
  // For bl1g targets: blOrdered or blDithering (blThreshold is a pass of
  // its own over the whole image).
  TBLDitherMethod Dither = blOrdered;
  // Ordered dither of bl24RGB that makes pixels above 250 in all three
  // channels white everywhere.
  bool WhiteAbove250 = false;
};

// Converts rows of one pair. Rows are handed in from the top, one call per
// row with its index (the dither needs it). Targets bl8p from colour
// sources are the caller's (the quantizer); this covers bl8p from bl1g,
// bl8g, bl16g and bl32f and every other pair.
class TRowConverter {
public:
  explicit TRowConverter(const TConversionSetup& Setup);
  void Convert(const uint8_t* Source, uint8_t* Dest, int32_t Row);
  // True when the gray window of the target shaped the result.
  bool UsedTargetWindow() const { return fUsedTargetWindow; }

private:
  void Direct(const uint8_t* s, uint8_t* d);
  bool HasDirectRule() const;
  void To1Bit(const uint8_t* s, uint8_t* d, int32_t Row);
  void OrderedLevels(const uint8_t* s, uint8_t* levels);
  // A row of Width B, G, R pixels for the pairs that go through 24 bits,
  // made when one first needs it.
  uint8_t* Scratch();

  TConversionSetup fSetup;
  bool fUsedTargetWindow = false;
  // bl8p sources, per index: the entry as B, G, R, 255 in one word, and
  // its gray levels and luminance.
  std::array<uint32_t, 256> fPaletteWords{};
  std::array<uint8_t, 256> fPaletteGray8{};
  std::array<uint16_t, 256> fPaletteGray16{};
  std::array<float, 256> fPaletteLuma{};
  std::vector<uint8_t> fScratch;
  std::vector<uint8_t> fLevels;
  // Error diffusion: errors of the current and of the next row, one spare
  // entry at each end.
  std::vector<int32_t> fErrorCur, fErrorNext;
};

// Colours (B, G, R) of Width pixels of a row in any format, without
// windows: the rule GetMeanColor, the threshold, the dither and the
// two-colour test read pixels by.
void RowColors(TBLPixelFormat Format, std::span<const TRGB> Palette, const uint8_t* Source, uint8_t* BGR,
               int32_t Width);
// The first step of a conversion via 24-bit: the source's rule to bl24RGB
// (gray sources through the window when it is set).
void RowToBGR(TBLPixelFormat Format, std::span<const TRGB> Palette, const TGrayWindow& Window,
              const uint8_t* Source, uint8_t* BGR, int32_t Width);
// The second step: bl24RGB's rule to the target (not bl1g, not bl8p).
void RowFromBGR(TBLPixelFormat Format, const TGrayCoefs& Coefs, const uint8_t* BGR, uint8_t* Dest, int32_t Width);

}  // namespace bl::convrows
