/*
 * Scales an integer by a fraction, working on magnitudes and putting the sign back at the end.
 */
#include "platform/rtl/numerics.h"

#include <limits>

namespace vcl {

int32_t MulDiv(int32_t Number, int32_t Numerator, int32_t Denominator) {
  if (Denominator == 0) return -1;
  int64_t product = static_cast<int64_t>(Number) * Numerator;
  bool negative = (product < 0) != (Denominator < 0);
  uint64_t p = product < 0 ? 0 - static_cast<uint64_t>(product) : static_cast<uint64_t>(product);
  uint64_t d = Denominator < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(Denominator))
                               : static_cast<uint64_t>(Denominator);
  // Half the divisor is added first: 5 * 1 / 2 gives (5 + 1) / 2 = 3.
  uint64_t q = (p + d / 2) / d;
  // A negative result may be one larger in magnitude, as -2147483648 still fits.
  if (q > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + (negative ? 1u : 0u)) return -1;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(q)) : static_cast<int32_t>(q);
}

}  // namespace vcl
