// Colour values and the small value helpers the whole library shares:
// building and converting colours, RGB <-> HSL, YCbCr and video YUV, HTML
// colour texts, and minimum, maximum, clamp, order and exchange helpers.
//
// Two 32-bit colour forms meet here. A TColor is $00BBGGRR (red in the low
// byte, system colours with the high byte $FF). An "RGB value" is
// $00RRGGBB (red in bits 16-23), the form pixels take between the
// conversion routines. None of these routines keeps state, except
// RandomColor, which draws from the run-time's shared generator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/defs.h"

namespace bl {

// ---- Colour values -----------------------------------------------------

constexpr TRGB MakeRGB(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }
constexpr TRGB48 MakeRGB48(uint16_t r, uint16_t g, uint16_t b) { return TRGB48{r, g, b}; }
// The bytes of a TRGBA as one value: blue in the low byte, alpha in the high.
constexpr uint32_t MakeRGBA(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return static_cast<uint32_t>(b) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(r) << 16) |
         (static_cast<uint32_t>(a) << 24);
}
constexpr TColor MakeColor(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (b << 16); }

TColor RGBToColor(const TRGB& c);
// $00RRGGBB -> $00BBGGRR; the high byte is dropped.
TColor RGBValueToColor(uint32_t v);
TRGB RGBValueToTRGB(uint32_t v);

// The next four resolve system colours through the scheme first.
TRGB ColorToTRGB(TColor c);
// $00RRGGBB, high byte 0.
uint32_t ColorToRGBValue(TColor c);
// Alpha is the high byte of the resolved value (0 for plain colours).
TRGBA ColorToRGBA(TColor c);
TRGBA ColorAlphaToRGBA(TColor c, uint8_t alpha);

bool SameRGB(const TRGB& a, const TRGB& b);
bool SameRGBA(const TRGBA& a, const TRGBA& b);

// Delta added to each channel of the RGB value c; a negative Delta stops at
// 0, a positive one at 255.
TRGB OffsetRGB(int32_t Delta, uint32_t c);

// Three draws of the run-time's generator, for red, green and blue in that
// order: 105 + Random(150) each when Light (never dark), else Random(255).
TColor RandomColor(bool Light);

// Round(Opacity * 255), at most 255. Below 0 (and NaN) give 0.
uint8_t OpacityToAlpha(double Opacity);

// ---- Colour spaces (8-bit channels) --------------------------------------

// JPEG's full-range YCbCr; channels are truncated toward zero, then clamped.
void RGBToYCbCr(uint32_t v, uint8_t& Y, uint8_t& Cb, uint8_t& Cr);
void YCbCrToRGB(TRGB& Result, uint8_t Y, uint8_t Cb, uint8_t Cr);
// Video-range YUV (Y 16..235) as video frames carry it; rounded half to even.
void YUVToRGB(uint8_t Y, uint8_t U, uint8_t V, TRGB& Result);

// Hue, saturation and lightness are in 0..1.
void RGBToHSL(double& H, double& S, double& L, uint32_t v);
// Note the order L, S, H. H is brought into 0..1 by one turn either way;
// S and L are limited to 0..1.
void HSLToRGB(TRGB& Result, double L, double S, double H);
// One channel of HSL -> RGB at hue position t between the levels p and q.
double HueToChannel(double t, double q, double p);

// ---- HTML colour texts -----------------------------------------------------

// "#RRGGBB" in upper-case hexadecimal from the low three bytes of c, as
// they stand (no system colour is resolved); "none" for clNone when
// AllowNone.
std::string ColorToHtmlHex(TColor c, bool AllowNone);
// "#rrggbb", "#rgb", "none", "transparent" or a colour name ("red",
// "AliceBlue", "btnface"), optionally in double quotes; Default for
// anything else.
TColor HtmlColorToColor(std::string_view Text, TColor Default);

// ---- Minimum, maximum, clamp and order ---------------------------------------

constexpr int32_t IntMin(int32_t a, int32_t b) { return a < b ? a : b; }
constexpr int32_t IntMax(int32_t a, int32_t b) { return a > b ? a : b; }
constexpr double MinDouble(double a, double b) { return a < b ? a : b; }
constexpr double MaxDouble(double a, double b) { return a > b ? a : b; }
constexpr int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
constexpr int64_t MaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }
constexpr uint64_t MinUInt64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Lo is tested first, so with Lo > Hi every value gives Lo.
constexpr int32_t ClampInt(int32_t v, int32_t Lo, int32_t Hi) { return v <= Lo ? Lo : (v >= Hi ? Hi : v); }
constexpr uint8_t ClampByte(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : static_cast<uint8_t>(v)); }
constexpr uint16_t ClampWord(int32_t v) { return v < 0 ? 0 : (v > 65535 ? 65535 : static_cast<uint16_t>(v)); }

// Makes X1 <= X2 and Y1 <= Y2 by exchanging.
void OrderCoords(int32_t& X1, int32_t& Y1, int32_t& X2, int32_t& Y2);
void OrderRect(TRect& R);

// ---- Exchange ------------------------------------------------------------------

inline void ExchangeInteger(int32_t& a, int32_t& b) { std::swap(a, b); }
inline void ExchangeCardinal(uint32_t& a, uint32_t& b) { std::swap(a, b); }
inline void ExchangeDouble(double& a, double& b) { std::swap(a, b); }
inline void ExchangeBoolean(bool& a, bool& b) { std::swap(a, b); }
inline void ExchangeByte(uint8_t& a, uint8_t& b) { std::swap(a, b); }
inline void ExchangeInt64(int64_t& a, int64_t& b) { std::swap(a, b); }
inline void ExchangePointer(void*& a, void*& b) { std::swap(a, b); }

}  // namespace bl
