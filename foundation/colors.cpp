#include "foundation/colors.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/graphics/colors.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/random.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

// ClampByte(Round(x)) for any double: NaN and everything below 0 give 0,
// so the conversion to an integer never leaves its range.
uint8_t RoundToByte(double x) {
  if (!(x > 0)) return 0;
  if (x >= 255) return 255;
  return static_cast<uint8_t>(vcl::Round(x));
}

// n / d rounded half to even, for d > 0.
int32_t DivRoundHalfEven(int32_t n, int32_t d) {
  int32_t q = n / d;
  int32_t r = n % d;
  if (r < 0) {  // floor division
    --q;
    r += d;
  }
  if (2 * r > d || (2 * r == d && (q & 1) != 0)) ++q;
  return q;
}

// One pair of hexadecimal digits through the run-time's integer parser, so
// that exactly what it accepts after "$" counts as a digit pair.
bool ParseHexPair(char a, char b, uint8_t& Value) {
  const char text[] = {'$', a, b};
  int32_t v = 0;
  if (!vcl::TryStrToInt(std::string_view(text, 3), v)) return false;
  Value = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

// ---- Colour values -----------------------------------------------------

TColor RGBToColor(const TRGB& c) { return MakeColor(c.r, c.g, c.b); }

TColor RGBValueToColor(uint32_t v) { return RGBToColor(RGBValueToTRGB(v)); }

TRGB RGBValueToTRGB(uint32_t v) {
  return MakeRGB(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

TRGB ColorToTRGB(TColor c) {
  const TColor rgb = vcl::ColorToRGB(c);
  return MakeRGB(static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb >> 16));
}

uint32_t ColorToRGBValue(TColor c) {
  const TRGB t = ColorToTRGB(c);
  return (static_cast<uint32_t>(t.r) << 16) | (static_cast<uint32_t>(t.g) << 8) | t.b;
}

TRGBA ColorToRGBA(TColor c) {
  const uint32_t rgb = static_cast<uint32_t>(vcl::ColorToRGB(c));
  return ColorAlphaToRGBA(c, static_cast<uint8_t>(rgb >> 24));
}

TRGBA ColorAlphaToRGBA(TColor c, uint8_t alpha) {
  const TRGB t = ColorToTRGB(c);
  return TRGBA{t.b, t.g, t.r, alpha};
}

bool SameRGB(const TRGB& a, const TRGB& b) { return a == b; }

bool SameRGBA(const TRGBA& a, const TRGBA& b) { return a == b; }

TRGB OffsetRGB(int32_t Delta, uint32_t c) {
  const TRGB t = RGBValueToTRGB(c);
  // In 64 bits, so a Delta near the integer limits cannot overflow.
  auto offset = [Delta](uint8_t v) {
    const int64_t x = static_cast<int64_t>(v) + Delta;
    return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x));
  };
  return MakeRGB(offset(t.r), offset(t.g), offset(t.b));
}

TColor RandomColor(bool Light) {
  // Separate statements: the draws must happen red, green, blue.
  uint8_t r, g, b;
  if (Light) {
    r = static_cast<uint8_t>(105 + vcl::Random(150));
    g = static_cast<uint8_t>(105 + vcl::Random(150));
    b = static_cast<uint8_t>(105 + vcl::Random(150));
  } else {
    r = static_cast<uint8_t>(vcl::Random(255));
    g = static_cast<uint8_t>(vcl::Random(255));
    b = static_cast<uint8_t>(vcl::Random(255));
  }
  return MakeColor(r, g, b);
}

uint8_t OpacityToAlpha(double Opacity) { return RoundToByte(Opacity * 255); }

// ---- Colour spaces -------------------------------------------------------

// The coefficients have at most five decimals, so the sums are computed
// exactly in integers scaled by 100000 (or 1000 for YUV). In binary floating
// point white would come out as 254.99999... and truncate to 254, and
// halves would not reliably go to even.

void RGBToYCbCr(uint32_t v, uint8_t& Y, uint8_t& Cb, uint8_t& Cr) {
  const int32_t r = static_cast<int32_t>((v >> 16) & 0xFF);
  const int32_t g = static_cast<int32_t>((v >> 8) & 0xFF);
  const int32_t b = static_cast<int32_t>(v & 0xFF);
  // Integer division truncates toward zero, as Trunc does.
  Y = ClampByte((29900 * r + 58700 * g + 11400 * b) / 100000);
  Cb = ClampByte((-16874 * r - 33126 * g + 50000 * b + 12800000) / 100000);
  Cr = ClampByte((50000 * r - 41869 * g - 8131 * b + 12800000) / 100000);
}

void YCbCrToRGB(TRGB& Result, uint8_t Y, uint8_t Cb, uint8_t Cr) {
  const int32_t y = 100000 * Y;
  const int32_t cb = Cb - 128;
  const int32_t cr = Cr - 128;
  Result.r = ClampByte((y + 140200 * cr) / 100000);
  Result.g = ClampByte((y - 34414 * cb - 71414 * cr) / 100000);
  Result.b = ClampByte((y + 177200 * cb) / 100000);
}

void YUVToRGB(uint8_t Y, uint8_t U, uint8_t V, TRGB& Result) {
  const int32_t c = 1164 * (Y - 16);
  const int32_t u = U - 128;
  const int32_t v = V - 128;
  Result.b = ClampByte(DivRoundHalfEven(c + 2018 * u, 1000));
  Result.g = ClampByte(DivRoundHalfEven(c - 813 * v - 391 * u, 1000));
  Result.r = ClampByte(DivRoundHalfEven(c + 1596 * v, 1000));
}

void RGBToHSL(double& H, double& S, double& L, uint32_t v) {
  const double r = ((v >> 16) & 0xFF) / 255.0;
  const double g = ((v >> 8) & 0xFF) / 255.0;
  const double b = (v & 0xFF) / 255.0;
  const double mx = std::max({r, g, b});
  const double mn = std::min({r, g, b});
  L = (mx + mn) / 2;
  if (mx == mn) {
    H = 0;
    S = 0;
    return;
  }
  const double d = mx - mn;
  S = L < 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
  if (r == mx)
    H = (g - b) / d;
  else if (g == mx)
    H = (b - r) / d + 2;
  else
    H = (r - g) / d + 4;
  H /= 6;
  if (H < 0) H += 1;
}

double HueToChannel(double t, double q, double p) {
  if (t < 0)
    t += 1;
  else if (t > 1)
    t -= 1;
  if (6 * t < 1) return p + (q - p) * 6 * t;
  if (2 * t < 1) return q;
  if (3 * t < 2) return p + (q - p) * (2.0 / 3.0 - t) * 6;
  return p;
}

void HSLToRGB(TRGB& Result, double L, double S, double H) {
  if (H < 0)
    H += 1;
  else if (H > 1)
    H -= 1;
  S = std::clamp(S, 0.0, 1.0);
  L = std::clamp(L, 0.0, 1.0);
  if (S == 0) {
    const uint8_t v = RoundToByte(L * 255);
    Result = MakeRGB(v, v, v);
    return;
  }
  const double q = L <= 0.5 ? L * (1 + S) : L + S - L * S;
  const double p = 2 * L - q;
  Result.r = RoundToByte(HueToChannel(H + 1.0 / 3.0, q, p) * 255);
  Result.g = RoundToByte(HueToChannel(H, q, p) * 255);
  Result.b = RoundToByte(HueToChannel(H - 1.0 / 3.0, q, p) * 255);
}

// ---- HTML colour texts -----------------------------------------------------

std::string ColorToHtmlHex(TColor c, bool AllowNone) {
  if (AllowNone && c == vcl::clNone) return "none";
  const uint32_t v = static_cast<uint32_t>(c);
  return "#" + vcl::IntToHex(v & 0xFF, 2) + vcl::IntToHex((v >> 8) & 0xFF, 2) + vcl::IntToHex((v >> 16) & 0xFF, 2);
}

TColor HtmlColorToColor(std::string_view Text, TColor Default) {
  if (Text.size() <= 1) return Default;
  std::string_view s = Text;
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  if (vcl::SameText(s, "none") || vcl::SameText(s, "transparent")) return vcl::clNone;

  uint8_t r = 0, g = 0, b = 0;
  if (s.size() == 7 && s[0] == '#') {
    if (ParseHexPair(s[1], s[2], r) && ParseHexPair(s[3], s[4], g) && ParseHexPair(s[5], s[6], b))
      return MakeColor(r, g, b);
  } else if (s.size() == 4 && s[0] == '#') {
    if (ParseHexPair(s[1], s[1], r) && ParseHexPair(s[2], s[2], g) && ParseHexPair(s[3], s[3], b))
      return MakeColor(r, g, b);
  }
  // A name: the web colour first, then the run-time's own. The sixteen basic
  // colours are the same in both, but the run-time's clSkyBlue is another
  // blue than CSS skyblue, and a CSS name must give the CSS colour.
  TColor named = Default;
  if (vcl::IdentToColor("clWeb" + std::string(s), named)) return named;
  if (vcl::IdentToColor("cl" + std::string(s), named)) return named;
  return Default;
}

// ---- Order ---------------------------------------------------------------------

void OrderCoords(int32_t& X1, int32_t& Y1, int32_t& X2, int32_t& Y2) {
  if (X2 < X1) std::swap(X1, X2);
  if (Y2 < Y1) std::swap(Y1, Y2);
}

void OrderRect(TRect& R) { OrderCoords(R.Left, R.Top, R.Right, R.Bottom); }

}  // namespace bl
