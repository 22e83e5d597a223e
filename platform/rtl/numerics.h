// The run-time's rounding and scaling: Round (halves to even), Trunc
// (toward zero), Frac and MulDiv.
#pragma once

#include <cmath>
#include <cstdint>

namespace vcl {

// Nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4, -0.5 -> 0).
inline int64_t Round(double Value) { return static_cast<int64_t>(std::nearbyint(Value)); }

inline int64_t Trunc(double Value) { return static_cast<int64_t>(std::trunc(Value)); }

inline double Frac(double Value) { return Value - std::trunc(Value); }

// Number * Numerator / Denominator with a 64-bit intermediate product,
// rounded half away from zero; -1 when Denominator is 0 or the result does
// not fit in 32 bits.
int32_t MulDiv(int32_t Number, int32_t Numerator, int32_t Denominator);

}  // namespace vcl
