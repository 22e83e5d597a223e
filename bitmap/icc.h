// ICC colour management: row layouts of colour transforms and the default
// row converter that format readers reach through the settings.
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

using TBLConvertColorFunction = void (*)(const void* InputBuffer, TBLCMSColorSpace InputFormat,
                                         void* OutputBuffer, TIOParams* Params, int32_t ImageWidth,
                                         TBLCMSColorSpace OutputFormat);

// Converts ImageWidth pixels from InputFormat to OutputFormat. Colour
// management is not part of this build yet: the call raises EBLException
// "Colour conversion is not available" rather than leave the row unconverted.
void ConvertColorRow(const void* InputBuffer, TBLCMSColorSpace InputFormat, void* OutputBuffer,
                     TIOParams* Params, int32_t ImageWidth, TBLCMSColorSpace OutputFormat);

}  // namespace bl
