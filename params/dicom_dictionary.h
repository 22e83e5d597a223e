// The DICOM element dictionary: the value representation of an element,
// looked up by group and element number. The DICOM data-element list asks it
// which representation a new element gets.
//
// This is the small table the element list needs until the DICOM reader
// brings the whole data dictionary; that one replaces this file and keeps
// its interface.
#pragma once

#include <cstdint>

namespace bl {

// The value representations of DICOM; ordinals matter (the element stream
// form stores them). dvUSorSS is an element that is US or SS depending on
// the pixel representation; dvUnknown one the dictionary gives none for.
enum TBLDicomTagType : uint8_t {
  dvAE, dvAS, dvAT, dvCS, dvDA, dvDS, dvDT, dvFD, dvFL, dvIS, dvLO, dvLT, dvOB, dvOF, dvOW, dvPN,
  dvSH, dvSL, dvSQ, dvSS, dvST, dvTM, dvUI, dvUL, dvUN, dvUR, dvUS, dvUT, dvUSorSS, dvUnknown
};

// One dictionary row. Classification is 1 on retired elements, else 0 or 2;
// nothing reads it.
struct TBLDicomTagInfo {
  uint16_t Group;
  uint16_t Element;
  TBLDicomTagType VR;
  uint8_t Classification;
};

// The row of (Group, Element), nullptr when the dictionary has none.
const TBLDicomTagInfo* FindDICOMTagInfo(uint16_t Group, uint16_t Element);

}  // namespace bl
