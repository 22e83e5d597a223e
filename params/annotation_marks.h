// The mark types and text scale of annotation records, shared by the
// record reader and writer (params/annotations.cpp) and the conversion of
// marks to and from view layers (io/annotation_layers.cpp).
#pragma once

#include <cstdint>
#include <limits>

namespace bl::annot {

// Font heights are stored at this scale (thousandths of it per unit).
inline constexpr int32_t kTextScale = 7500;

enum : int32_t { kImageMark = 1, kStraightLine = 3, kFreehandLine = 4, kFirstText = 7, kLastText = 10 };

inline bool IsLineMark(int32_t Type) { return Type == kStraightLine || Type == kFreehandLine; }
inline bool IsTextMark(int32_t Type) { return Type >= kFirstText && Type <= kLastText; }

// Clamped to Int32, so that a crafted scale cannot overflow the height.
inline int32_t ClampToInt32(double V) {
  if (!(V > -2147483648.0)) return std::numeric_limits<int32_t>::min();
  if (V >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(V);
}

}  // namespace bl::annot
