// The row layouts the colour converters read and write, and the row
// converter the settings hold (their ConvertColorFunction). The converter
// applies the embedded profiles of the image parameters, so its work is
// done with them (params/color_rows.cpp, through foundation/upward_routes.h);
// the formulas it falls back on are
// ConvertColorRowByFormula in bitmap/icc.h.
#pragma once

#include <cstdint>

namespace bl {

class TIOParams;

// The row layouts a transform reads or writes.
enum TBLCMSColorSpace : uint8_t {
  blcmsRGB,       // R, G, B
  blcmsBGR,       // B, G, R: the bl24RGB layout
  blcmsCMYK,      // C, M, Y, K stored inverted (255 = no ink): the blCMYK layout
  blcmsCMYK6,     // C, M, Y, K not inverted, then two further bytes
  blcmsCIELab,    // L byte, a and b signed bytes
  blcmsGray8,     // one byte
  blcmsGray16,    // one 16-bit sample
  blcmsRGB48,     // R, G, B 16-bit, native order
  blcmsRGB48_SE,  // R, G, B 16-bit, bytes swapped
  blcmsYCBCR      // Y, Cb, Cr
};

using TBLConvertColorFunction = void (*)(const void* InputBuffer, TBLCMSColorSpace InputFormat, void* OutputBuffer,
                                         TIOParams* Params, int32_t ImageWidth, TBLCMSColorSpace OutputFormat);

// Converts ImageWidth pixels of InputBuffer from InputFormat to OutputFormat
// into OutputBuffer (the two must not overlap). The default of the
// settings' ConvertColorFunction.
//
// Without Params, by formula: blcmsBGR input goes to blcmsBGR (copy),
// blcmsCMYK (RGBToCMYK), blcmsCIELab (RGBToCIELab), blcmsGray8 and
// blcmsGray16 (the settings' gray coefficients); every other input goes to
// blcmsBGR only. Pairs outside these write nothing.
// With Params and the settings' EnableCMS, the file's profile (or the
// default one when the file has none) transforms the row to the output
// profile when both are valid and the transform works; otherwise the
// formulas.
void ConvertColorRow(const void* InputBuffer, TBLCMSColorSpace InputFormat, void* OutputBuffer, TIOParams* Params,
                     int32_t ImageWidth, TBLCMSColorSpace OutputFormat);

}  // namespace bl
