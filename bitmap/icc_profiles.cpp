/*
 * Compiles the built-in profile bytes in from .inc files; the RGB ones are returned as views of
 * static arrays, the CMYK one as a fresh vector.
 */
#include "bitmap/icc_profiles.h"

#include <zlib.h>

namespace bl {

namespace {

const uint8_t kSRGB[] = {
#include "bitmap/profiles/srgb.inc"
};

const uint8_t kAdobeRGB1998[] = {
#include "bitmap/profiles/adobe_rgb_1998.inc"
};

const uint8_t kCMYKPacked[] = {
#include "bitmap/profiles/cmyk_fogra39l.inc"
};

constexpr uLongf kCMYKSize =
#include "bitmap/profiles/cmyk_fogra39l_size.inc"
    ;

}  // namespace

std::span<const uint8_t> BuiltInSRGBProfile() { return kSRGB; }

std::span<const uint8_t> BuiltInAdobeRGB1998Profile() { return kAdobeRGB1998; }

std::vector<uint8_t> BuiltInCMYKProfile() {
  std::vector<uint8_t> bytes(kCMYKSize);
  uLongf size = kCMYKSize;
  // size enters as the capacity and returns as the bytes written, so a short result is refused
  // too.
  if (uncompress(bytes.data(), &size, kCMYKPacked, sizeof kCMYKPacked) != Z_OK || size != kCMYKSize) return {};
  return bytes;
}

}  // namespace bl
