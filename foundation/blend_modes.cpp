/*
 * Turns an operation number into a function pointer and runs it on one source and one destination
 * pixel. BlendProc indexes kBlendProcs, whose entries share one signature; ApplyRenderOperation
 * and BlendPixel are lookup plus call. Simple mixes are integer functions on a single channel,
 * which PerChannel wraps into pixel functions, while modes that need all three channels at once
 * are written out as Op functions. No function here keeps state between pixels; the only outside
 * inputs are the interpolation table and the settings' gray coefficients.
 */
#include "foundation/blend_modes.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "foundation/colors.h"
#include "foundation/initializer.h"
#include "foundation/settings.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// ---- Per-channel operations ------------------------------------------------
// s is the source sample, d the destination sample, both 0..255; each returns
// the new destination sample in 0..255.

inline int32_t ChAdd(int32_t s, int32_t d) { return ClampByte(s + d); }
// The absolute difference, so the order of the operands does not matter and no clamp is needed: 50
// and 200 give 150 either way.
inline int32_t ChSub(int32_t s, int32_t d) { return std::abs(d - s); }
// A whole-number quotient, so results are mostly dark: 200 over 3 gives 66. A source of 0 counts
// as 1 and leaves the destination unchanged.
inline int32_t ChDiv(int32_t s, int32_t d) { return d / (s < 1 ? 1 : s); }
// The shift divides by 256, not 255, so white times white gives 65025 >> 8 = 254.
inline int32_t ChMul(int32_t s, int32_t d) { return (s * d) >> 8; }
inline int32_t ChOr(int32_t s, int32_t d) { return d | s; }
inline int32_t ChAnd(int32_t s, int32_t d) { return d & s; }
inline int32_t ChXor(int32_t s, int32_t d) { return d ^ s; }
inline int32_t ChMax(int32_t s, int32_t d) { return d > s ? d : s; }
inline int32_t ChMin(int32_t s, int32_t d) { return d < s ? d : s; }
inline int32_t ChAverage(int32_t s, int32_t d) { return (s + d) >> 1; }

inline int32_t ChScreen(int32_t s, int32_t d) {
  // A true division: only exact multiples of 255 land on whole numbers.
  return static_cast<int32_t>(255.0 - static_cast<double>((255 - d) * (255 - s)) / 255.0);
}

// Peaks at 255 where s + d is 255 and falls off on both sides: 200 and 100 sum to 300, 45 past the
// peak, and give 210.
inline int32_t ChNegation(int32_t s, int32_t d) { return 255 - std::abs(255 - s - d); }
// Stays within 2..255 for every pair; the mask keeps the byte all the same.
inline int32_t ChExclusion(int32_t s, int32_t d) { return (s + d - ((s * d) >> 7)) & 0xFF; }

// The destination picks the branch: dark values are multiplied, light ones screened. The shift by
// 7 doubles the product, and since one factor is at most 127 it stays at or below 253, so no clamp
// is needed.
inline int32_t ChOverlay(int32_t s, int32_t d) {
  return d >= 128 ? 255 - (((255 - s) * (255 - d)) >> 7) : (s * d) >> 7;
}

// ChOverlay with the roles exchanged: here the source picks the branch.
inline int32_t ChHardLight(int32_t s, int32_t d) {
  return s >= 128 ? 255 - (((255 - s) * (255 - d)) >> 7) : (s * d) >> 7;
}

// Bends the destination between two curves: s = 0 gives D squared (d = 128 becomes 64), s = 255
// gives the square root of D (d = 64 becomes 127). The cast truncates.
inline int32_t ChSoftLight(int32_t s, int32_t d) {
  const double S = s / 255.0;
  const double D = d / 255.0;
  const double X = S < 0.5 ? (1 - 2 * S) * D * D + 2 * S * D : std::sqrt(D) * (2 * S - 1) + 2 * D * (1 - S);
  return static_cast<int32_t>(X * 255);
}

// Mixes the multiplied value m and the screened value c, weighted by the destination itself. For
// 128 and 128, m is 64, c is 192 and the result 64 + 64 = 128.
inline int32_t ChXFader(int32_t s, int32_t d) {
  const int32_t m = (s * d) >> 8;
  const int32_t c = 255 - (((255 - d) * (255 - s)) >> 8);
  // c >= m for every pair, so the shift never meets a negative number.
  return (m + (((c - m) * d) >> 8)) & 0xFF;
}

// Brightens d by dividing by the inverted source: d = 50, s = 155 gives 12800 / 100 = 128. The
// early return keeps the divisor at 1 or more.
inline int32_t ChColorEdge(int32_t s, int32_t d) {
  if (s == 255) return 255;
  const int32_t v = (d * 256) / (255 - s);
  return v < 255 ? v : 255;
}

// Darkens d by dividing its inverse by the source: d = 200, s = 128 gives 255 - 110 = 145. A
// source of 0 must return first, since it is the divisor.
inline int32_t ChColorBurn(int32_t s, int32_t d) {
  if (s == 0) return 0;
  const int32_t v = 255 - (256 * (255 - d)) / s;
  return v > 0 ? v : 0;
}

// Swapping the arguments also moves the zero-divisor guard, which now tests d instead of s.
inline int32_t ChInverseColorDodge(int32_t s, int32_t d) { return ChColorEdge(d, s); }
inline int32_t ChInverseColorBurn(int32_t s, int32_t d) { return ChColorBurn(d, s); }

// Two halves that meet near 128: sums above 255 give 128..255, the others 0..128. For d = 100, s =
// 200 gives 255 - 70 = 185 and s = 100 gives 12800 / 155 = 82.
inline int32_t ChSoftDodge(int32_t s, int32_t d) {
  if (s + d > 255) {
    // d >= 1 here, since s <= 255.
    const int32_t v = 255 - (128 * (255 - s)) / d;
    return v > 0 ? v : 0;
  }
  // Reached only with d = 0, because s + d is at most 255 here; without it the next line would
  // divide by zero.
  if (s == 255) return 255;
  const int32_t v = (d * 128) / (255 - s);
  return v < 255 ? v : 255;
}

inline int32_t ChSoftBurn(int32_t s, int32_t d) { return ChSoftDodge(d, s); }

// Like ChColorEdge but with d squared, so dark values brighten less: d = 100, s = 155 gives 10000
// / 100 = 100.
inline int32_t ChReflect(int32_t s, int32_t d) {
  if (s == 255) return 255;
  const int32_t v = (d * d) / (255 - s);
  return v < 255 ? v : 255;
}

inline int32_t ChGlow(int32_t s, int32_t d) { return ChReflect(d, s); }

// The counterpart of ChReflect on inverted values: d = 200, s = 100 gives 255 - 3025 / 100 = 225.
inline int32_t ChFreeze(int32_t s, int32_t d) {
  if (s == 0) return 0;
  const int32_t v = 255 - ((255 - d) * (255 - d)) / s;
  return v > 0 ? v : 0;
}

inline int32_t ChEat(int32_t s, int32_t d) { return ChFreeze(d, s); }
inline int32_t ChSubtractive(int32_t s, int32_t d) { return ClampByte(s + d - 256); }

// Only the upper end is limited, so table entries must not be negative.
inline int32_t ChInterpolation(int32_t s, int32_t d) {
  const std::array<int32_t, 256>& t = InterpolationTable();
  const int32_t v = t[static_cast<size_t>(s)] + t[static_cast<size_t>(d)];
  return v < 255 ? v : 255;
}

// Sums up to 255 become 0, 256..511 map to 0..255, anything higher is 255: s = 100, d = 100 gives
// 300 - 256 = 44.
inline int32_t ChStamp(int32_t s, int32_t d) {
  const int32_t v = d + 2 * s;
  if (v <= 255) return 0;
  return v < 512 ? v - 256 : 255;
}

// F is a template argument, so each operation becomes a separate function with the signature the
// table needs. The casts keep just the low byte, so F has to return 0..255.
template <int32_t (*F)(int32_t, int32_t)>
void PerChannel(const TRGB& S, TRGB& D, int32_t) {
  // Each channel reads its own source sample before writing, so Source and
  // Dest may be one pixel.
  D.r = static_cast<uint8_t>(F(S.r, D.r));
  D.g = static_cast<uint8_t>(F(S.g, D.g));
  D.b = static_cast<uint8_t>(F(S.b, D.b));
}

// ---- Whole-pixel operations -------------------------------------------------

inline uint32_t RGBValue(const TRGB& c) {
  return (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | c.b;
}

void OpNone(const TRGB&, TRGB&, int32_t) {}
void OpNormal(const TRGB& S, TRGB& D, int32_t) { D = S; }
void OpRed(const TRGB& S, TRGB& D, int32_t) { D.r = S.r; }
void OpGreen(const TRGB& S, TRGB& D, int32_t) { D.g = S.g; }
void OpBlue(const TRGB& S, TRGB& D, int32_t) { D.b = S.b; }

// Hue as a fraction of a full turn, saturation and lightness, each in 0..1.
struct THSL {
  double H, S, L;
};

inline THSL ToHSL(const TRGB& c) {
  THSL v{};
  RGBToHSL(v.H, v.S, v.L, RGBValue(c));
  return v;
}

// Both pixels are converted before Dest is written, as in the three functions below. HSLToRGB
// takes L, S, H, the reverse of RGBToHSL. A gray source has hue 0, so it turns a coloured
// destination red.
void OpHue(const TRGB& S, TRGB& D, int32_t) {
  const THSL s = ToHSL(S), d = ToHSL(D);
  HSLToRGB(D, d.L, d.S, s.H);
}

// A gray destination has hue 0, so a saturated source tints it red.
void OpSaturation(const TRGB& S, TRGB& D, int32_t) {
  const THSL s = ToHSL(S), d = ToHSL(D);
  HSLToRGB(D, d.L, s.S, d.H);
}

void OpColor(const TRGB& S, TRGB& D, int32_t) {
  const THSL s = ToHSL(S), d = ToHSL(D);
  HSLToRGB(D, d.L, s.S, s.H);
}

void OpLuminosity(const TRGB& S, TRGB& D, int32_t) {
  const THSL s = ToHSL(S), d = ToHSL(D);
  HSLToRGB(D, s.L, d.S, d.H);
}

void OpStereoBW(const TRGB& S, TRGB& D, int32_t) {
  // Without settings (before start-up) the settings' own defaults apply.
  int32_t cr = 21, cg = 71, cb = 8;
  if (const TBLGlobalSettings* settings = BLGlobalSettings()) settings->GetColorToGrayCoefficients(cr, cg, cb);
  // 64-bit sums and a clamp: the coefficients are settable and need not add
  // up to 100.
  const auto gray = [cr, cg, cb](const TRGB& c) {
    return ClampByte(static_cast<int32_t>((int64_t{c.r} * cr + int64_t{c.g} * cg + int64_t{c.b} * cb) / 100));
  };
  // Both grays are computed before the first write, because the left one needs all three channels
  // of D.
  const uint8_t left = gray(D);
  const uint8_t right = gray(S);
  D.r = left;
  D.g = right;
  D.b = right;
}

void OpStereoColor(const TRGB& S, TRGB& D, int32_t) {
  D.g = S.g;
  D.b = S.b;
}

// The weighted sums can leave the byte range: a black left and a white right pixel give about -34
// for red, which becomes 0.
inline uint8_t RoundClamp(double v) { return ClampByte(static_cast<int32_t>(vcl::Round(v))); }

void OpStereoColorDubois(const TRGB& S, TRGB& D, int32_t) {
  // Copies, because the green and blue sums still need the old red after D.r is overwritten. The
  // weights of each sum add up to about 1, so a gray shared by both images is kept.
  const double dR = D.r, dG = D.g, dB = D.b;
  const double sR = S.r, sG = S.g, sB = S.b;
  D.r = RoundClamp(0.4561 * dR + 0.500484 * dG + 0.176381 * dB - 0.0434706 * sR - 0.0879388 * sG -
                   0.00155529 * sB);
  D.g = RoundClamp(-0.0400822 * dR - 0.0378246 * dG - 0.0157589 * dB + 0.378476 * sR + 0.73364 * sG -
                   0.0184503 * sB);
  D.b = RoundClamp(-0.0152161 * dR - 0.0205971 * dG - 0.00546856 * dB - 0.0721527 * sR - 0.112961 * sG +
                   1.2264 * sB);
}

// Parity & 1 also reads negative numbers right (-3 is odd).
void OpStereoEven(const TRGB& S, TRGB& D, int32_t Parity) {
  if ((Parity & 1) == 0) D = S;
}

void OpStereoOdd(const TRGB& S, TRGB& D, int32_t Parity) {
  if ((Parity & 1) != 0) D = S;
}

// Unlike OpLuminosity this transfers weighted brightness: pure green has Y = 149, while its HSL
// lightness is one half, the same as pure blue.
void OpLuminosity2(const TRGB& S, TRGB& D, int32_t) {
  uint8_t sy, scb, scr, dy, dcb, dcr;
  RGBToYCbCr(RGBValue(S), sy, scb, scr);
  RGBToYCbCr(RGBValue(D), dy, dcb, dcr);
  YCbCrToRGB(D, sy, dcb, dcr);
}

// Red stays from the left image, green comes from the right, and blue is cleared because neither
// image uses it.
void OpStereoRedGreen(const TRGB& S, TRGB& D, int32_t) {
  D.g = S.g;
  D.b = 0;
}

// In the order of TBLRenderOperation, plus the do-nothing entry at the end
// that every value past the last operation maps to.
constexpr std::array<TBLBlendProc, RenderOperationCount + 1> kBlendProcs{
    OpNormal,                           // bllNormal
    PerChannel<ChAdd>,                  // bllAdd
    PerChannel<ChSub>,                  // bllSub
    PerChannel<ChDiv>,                  // bllDiv
    PerChannel<ChMul>,                  // bllMul
    PerChannel<ChOr>,                   // bllOR
    PerChannel<ChAnd>,                  // bllAND
    PerChannel<ChXor>,                  // bllXOR
    PerChannel<ChMax>,                  // bllMAX
    PerChannel<ChMin>,                  // bllMIN
    PerChannel<ChAverage>,              // bllAverage
    PerChannel<ChScreen>,               // bllScreen
    PerChannel<ChNegation>,             // bllNegation
    PerChannel<ChExclusion>,            // bllExclusion
    PerChannel<ChOverlay>,              // bllOverlay
    PerChannel<ChHardLight>,            // bllHardLight
    PerChannel<ChSoftLight>,            // bllSoftLight
    PerChannel<ChXFader>,               // bllXFader
    PerChannel<ChColorEdge>,            // bllColorEdge
    PerChannel<ChColorBurn>,            // bllColorBurn
    PerChannel<ChInverseColorDodge>,    // bllInverseColorDodge
    PerChannel<ChInverseColorBurn>,     // bllInverseColorBurn
    PerChannel<ChSoftDodge>,            // bllSoftDodge
    PerChannel<ChSoftBurn>,             // bllSoftBurn
    PerChannel<ChReflect>,              // bllReflect
    PerChannel<ChGlow>,                 // bllGlow
    PerChannel<ChFreeze>,               // bllFreeze
    PerChannel<ChEat>,                  // bllEat
    PerChannel<ChSubtractive>,          // bllSubtractive
    PerChannel<ChInterpolation>,        // bllInterpolation
    PerChannel<ChStamp>,                // bllStamp
    OpRed,                              // bllRed
    OpGreen,                            // bllGreen
    OpBlue,                             // bllBlue
    OpHue,                              // bllHue
    OpSaturation,                       // bllSaturation
    OpColor,                            // bllColor
    OpLuminosity,                       // bllLuminosity
    OpStereoBW,                         // bllStereoBW
    OpStereoColor,                      // bllStereoColor
    OpStereoColorDubois,                // bllStereoColorDubois
    OpStereoEven,                       // bllStereoEven
    OpStereoOdd,                        // bllStereoOdd
    OpLuminosity2,                      // bllLuminosity2
    OpStereoRedGreen,                   // bllStereoRedGreen
    OpNone,                             // past the last operation
};
// Ties the count to the last enumerator. The order of the table is not checked, and a list that is
// too short would still compile, with null pointers at its end.
static_assert(bllStereoRedGreen + 1 == RenderOperationCount);

}  // namespace

// Values of 45 and above all land on the last entry, OpNone, so the result can be called without a
// test.
TBLBlendProc BlendProc(TBLRenderOperation Operation) {
  const size_t i = Operation < RenderOperationCount ? Operation : RenderOperationCount;
  return kBlendProcs[i];
}

// Both pointers are dereferenced even for operations that do nothing, so neither may be null.
void ApplyRenderOperation(const TRGB* Source, TRGB* Dest, TBLRenderOperation Operation, int32_t Parity) {
  BlendProc(Operation)(*Source, *Dest, Parity);
}

void BlendPixel(const TRGB* Source, TRGB* Dest, TBLRenderOperation Operation, int32_t Parity) {
  ApplyRenderOperation(Source, Dest, Operation, Parity);
}

}  // namespace bl
