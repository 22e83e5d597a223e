#include "params/dicom_dictionary.h"

#include <algorithm>
#include <iterator>

namespace bl {

namespace {

// Sorted by group, then element, as the binary search needs.
constexpr TBLDicomTagInfo kDictionary[] = {
    {0x0002, 0x0000, dvUL, 0},  // File Meta Information Group Length
    {0x0002, 0x0001, dvOB, 0},  // File Meta Information Version
    {0x0002, 0x0002, dvUI, 0},  // Media Storage SOP Class UID
    {0x0002, 0x0003, dvUI, 0},  // Media Storage SOP Instance UID
    {0x0002, 0x0010, dvUI, 0},  // Transfer Syntax UID
    {0x0002, 0x0016, dvAE, 0},  // Source Application Entity Title
    {0x0008, 0x0005, dvCS, 0},  // Specific Character Set
    {0x0008, 0x0016, dvUI, 0},  // SOP Class UID
    {0x0008, 0x0018, dvUI, 0},  // SOP Instance UID
    {0x0008, 0x0020, dvDA, 0},  // Study Date
    {0x0008, 0x0030, dvTM, 0},  // Study Time
    {0x0008, 0x0050, dvSH, 0},  // Accession Number
    {0x0008, 0x0060, dvCS, 0},  // Modality
    {0x0008, 0x0080, dvLO, 0},  // Institution Name
    {0x0008, 0x0081, dvST, 0},  // Institution Address
    {0x0008, 0x0090, dvPN, 0},  // Referring Physician's Name
    {0x0008, 0x1140, dvSQ, 0},  // Referenced Image Sequence
    {0x0008, 0x1150, dvUI, 0},  // Referenced SOP Class UID
    {0x0008, 0x1155, dvUI, 0},  // Referenced SOP Instance UID
    {0x0008, 0x2144, dvIS, 0},  // Recommended Display Frame Rate
    {0x0008, 0x9459, dvFL, 0},  // Recommended Display Frame Rate in Float
    {0x0010, 0x0010, dvPN, 0},  // Patient's Name
    {0x0010, 0x0020, dvLO, 0},  // Patient ID
    {0x0010, 0x0030, dvDA, 0},  // Patient's Birth Date
    {0x0010, 0x1010, dvAS, 0},  // Patient's Age
    {0x0010, 0x4000, dvLT, 0},  // Patient Comments
    {0x0018, 0x0040, dvIS, 0},  // Cine Rate
    {0x0018, 0x1063, dvDS, 0},  // Frame Time
    {0x0018, 0x6016, dvUL, 0},  // Region Flags
    {0x0018, 0x6020, dvSL, 0},  // Reference Pixel X0
    {0x0018, 0x9087, dvFD, 0},  // Diffusion b-value
    {0x0018, 0x9219, dvSS, 0},  // Tag Angle Second Axis
    {0x0020, 0x000D, dvUI, 0},  // Study Instance UID
    {0x0028, 0x0002, dvUS, 0},  // Samples per Pixel
    {0x0028, 0x0009, dvAT, 0},  // Frame Increment Pointer
    {0x0028, 0x0010, dvUS, 0},  // Rows
    {0x0028, 0x0011, dvUS, 0},  // Columns
    {0x0028, 0x0106, dvUSorSS, 0},  // Smallest Image Pixel Value
    {0x0028, 0x0107, dvUSorSS, 0},  // Largest Image Pixel Value
    {0x0028, 0x1050, dvDS, 0},  // Window Center
    {0x0028, 0x1201, dvOW, 0},  // Red Palette Color Lookup Table Data
    {0x0040, 0xA160, dvUT, 0},  // Text Value
    {0x5200, 0x9229, dvSQ, 0},  // Shared Functional Groups Sequence
    {0x7FE0, 0x0010, dvOW, 0},  // Pixel Data
    {0xFFFE, 0xE000, dvUnknown, 0},  // Item
};

constexpr bool Before(const TBLDicomTagInfo& a, const TBLDicomTagInfo& b) {
  return a.Group != b.Group ? a.Group < b.Group : a.Element < b.Element;
}

static_assert(std::is_sorted(std::begin(kDictionary), std::end(kDictionary), Before));

}  // namespace

const TBLDicomTagInfo* FindDICOMTagInfo(uint16_t Group, uint16_t Element) {
  const TBLDicomTagInfo key{Group, Element, dvUnknown, 0};
  const auto* it = std::lower_bound(std::begin(kDictionary), std::end(kDictionary), key, Before);
  if (it == std::end(kDictionary) || it->Group != Group || it->Element != Element) return nullptr;
  return it;
}

}  // namespace bl
