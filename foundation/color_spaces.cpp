/*
 * Converts sRGB bytes to L*a*b* and back, widens bytes to 16 bits and compares colours.
 * RGBToCIELab undoes the gamma, goes through XYZ and applies LabF; CIELabToRGB takes the inverse
 * steps in reverse order. All functions depend on their arguments alone.
 */
#include "foundation/color_spaces.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// Bytes 0..10 fall on the straight segment, 11 and up on the power curve.
double Linear(uint8_t c) {
  const double v = c / 255.0;
  return v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
}

double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

// Tests the cube, so the switch matches LabF's threshold; 0.13793103448 is 16 / 116.
double LabFInverse(double t) {
  const double t3 = t * t * t;
  return t3 > 0.008856 ? t3 : (t - 0.13793103448) / 7.787;
}

// Negative values from colours outside sRGB take the linear branch, so pow never sees them, and
// the clamp makes them 0.
uint8_t GammaByte(double v) {
  v = v > 0.0031308 ? 1.055 * std::pow(v, 1 / 2.4) - 0.055 : 12.92 * v;
  return static_cast<uint8_t>(vcl::Round(std::clamp(v * 255.0, 0.0, 255.0)));
}

// Clamped first, because converting an out-of-range double is undefined.
int8_t SignedByte(double v) { return static_cast<int8_t>(vcl::Trunc(std::clamp(v, -128.0, 127.0))); }

}  // namespace

void RGBToCIELab(TCIELab& Lab, int32_t Color) {
  const double r = Linear(static_cast<uint8_t>(Color >> 16));
  const double g = Linear(static_cast<uint8_t>(Color >> 8));
  const double b = Linear(static_cast<uint8_t>(Color));
  // Dividing by the white point brings white to about 1 on every axis, so its a and b become 0.
  const double x = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
  const double y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
  const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  const double L = y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * y;
  // L * 255 / 100 rather than L * 2.55: 2.55 is not exact in binary, and
  // white (L = 100) must give 255, not 254.
  Lab.l = static_cast<uint8_t>(vcl::Trunc(std::clamp(L * 255.0 / 100.0, 0.0, 255.0)));
  Lab.a = SignedByte(500.0 * (fx - fy));
  Lab.b = SignedByte(200.0 * (fy - fz));
}

void CIELabToRGB(TRGB& RGB, int32_t Lab) {
  const auto l = static_cast<uint8_t>(Lab);
  const auto a = static_cast<int8_t>(static_cast<uint8_t>(Lab >> 8));
  const auto b = static_cast<int8_t>(static_cast<uint8_t>(Lab >> 16));
  // 0.39215686275 is 100 / 255: l = 255 gives L = 100 and fy = 1.
  const double fy = (l * 0.39215686275 + 16.0) / 116.0;
  const double fx = fy + a / 500.0;
  const double fz = fy - b / 200.0;
  const double x = LabFInverse(fx) * 0.95047;
  const double y = LabFInverse(fy);
  const double z = LabFInverse(fz) * 1.08883;
  RGB.r = GammaByte(3.2406 * x - 1.5372 * y - 0.4986 * z);
  RGB.g = GammaByte(-0.9689 * x + 1.8758 * y + 0.0415 * z);
  RGB.b = GammaByte(0.0557 * x - 0.204 * y + 1.057 * z);
}

void ColorToRGB48(TRGB48& RGB48, int32_t Color) {
  // Times 257 repeats the byte in both halves: 0x80 becomes 0x8080, 255 becomes 65535.
  RGB48.r = static_cast<uint16_t>(static_cast<uint8_t>(Color >> 16) * 257);
  RGB48.g = static_cast<uint16_t>(static_cast<uint8_t>(Color >> 8) * 257);
  RGB48.b = static_cast<uint16_t>(static_cast<uint8_t>(Color) * 257);
}

// Bits 24-31 are ignored. A negative Tolerance matches nothing, not even equal colours.
bool ColorsWithinTolerance(int32_t Tolerance, int32_t A, int32_t B) {
  for (int shift : {0, 8, 16}) {
    const int32_t d = std::abs(int32_t{static_cast<uint8_t>(A >> shift)} - static_cast<uint8_t>(B >> shift));
    if (d > Tolerance) return false;
  }
  return true;
}

}  // namespace bl
