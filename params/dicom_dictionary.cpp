/*
 * Looks up the row of a DICOM element by binary search in a constant table whose order is verified
 * at compile time.
 */
#include "params/dicom_dictionary.h"

#include <algorithm>
#include <iterator>

namespace bl {

namespace {

// Sorted by group, then element, as the binary search needs.
constexpr TBLDicomTagInfo kDictionary[] = {
#include "params/dicom_dictionary_table.inc"
};

constexpr bool Before(const TBLDicomTagInfo& a, const TBLDicomTagInfo& b) {
  return a.Group != b.Group ? a.Group < b.Group : a.Element < b.Element;
}

static_assert(std::is_sorted(std::begin(kDictionary), std::end(kDictionary), Before));

}  // namespace

const TBLDicomTagInfo* FindDICOMTagInfo(uint16_t Group, uint16_t Element) {
  // Before compares the two numbers alone, so the last two fields are mere fillers.
  const TBLDicomTagInfo key{Group, Element, dvUnknown, 0};
  const auto* it = std::lower_bound(std::begin(kDictionary), std::end(kDictionary), key, Before);
  if (it == std::end(kDictionary) || it->Group != Group || it->Element != Element) return nullptr;
  return it;
}

}  // namespace bl
