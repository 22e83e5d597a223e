// Test parameters print the library's one-byte enumerations as numbers:
// printed as characters they put control characters into the test names
// that ctest records (and its timing file cannot hold them).
#pragma once

#include <ostream>

#include "foundation/defs.h"

namespace bl {
inline void PrintTo(TBLPixelFormat Value, std::ostream* Out) { *Out << static_cast<int>(Value); }
inline void PrintTo(TResampleFilter Value, std::ostream* Out) { *Out << static_cast<int>(Value); }
}  // namespace bl
