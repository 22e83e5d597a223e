// The bytes of the built-in colour profiles (bitmap/profiles/SOURCES.md says
// where each came from). TBLICC's Assign_sRGBProfile, Assign_AdobeRGB1998
// and Assign_CMYKProfile load them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bl {

std::span<const uint8_t> BuiltInSRGBProfile();
std::span<const uint8_t> BuiltInAdobeRGB1998Profile();
// The CMYK press profile is kept zlib-compressed; this inflates it.
// Empty when the stored bytes do not inflate to the expected size.
std::vector<uint8_t> BuiltInCMYKProfile();

}  // namespace bl
