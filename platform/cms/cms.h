// The colour-management service the library converts pixels through: colour
// profiles opened from memory, transforms chaining two or more profiles, and
// arrays of 16-bit colour records translated by a transform. Backed by
// Little CMS 2.
//
// Only what the library asks for is here. Profiles come from memory buffers
// only (no file names, no system profile folder), are opened read-only, and
// colour records are the five kinds below, each four 16-bit words wide.
//
// Encoding of the records (all 16-bit, 0..0xFFFF):
// - COLOR_GRAY, COLOR_RGB, COLOR_3_CHANNEL: each channel over its full range.
// - COLOR_CMYK: ink amounts, 0 = no ink, 0xFFFF = full ink.
// - COLOR_Lab: L 0..100 over 0..0xFFFF; a and b -128..+127 over 0..0xFFFF,
//   so a = b = 0 is 0x8080. This is the ICC version 4 16-bit Lab encoding,
//   the one a caller gets by scaling an L byte (0..255 for 0..100) and
//   offset a and b bytes (a + 128) by 257. It is not the older version 2
//   encoding (L 100 at 0xFF00, a = 0 at 0x8000): values handed over in that
//   form come out about half a unit off in a and b.
//
// Rendering (CreateMultiProfileTransform's Flags):
// - PROOF_MODE, NORMAL_MODE, BEST_MODE choose how finely the transform is
//   precalculated: coarse, normal, fine.
// - USE_RELATIVE_COLORIMETRIC renders every step relative colorimetric
//   (media white to media white), whatever intents were asked for, with
//   black-point compensation so the darkest colour of one profile maps to
//   the darkest of the next instead of clipping shadow detail.
// - Without it the intents are used as given (the ICC numbers).
// - ENABLE_GAMUT_CHECKING is not available: asking for it fails.
//   FAST_TRANSLATE is accepted and changes nothing.
//
// Handles are plain pointers and must be live: closing or deleting one twice
// is a fault of the caller. Transforms do not need their profiles once made:
// a profile may be closed while transforms made from it are still used.
// One transform may translate from several threads at once.
#pragma once

#include <cstdint>

namespace cms {

struct TColorProfile;
struct TColorTransform;
using HPROFILE = TColorProfile*;
using HTRANSFORM = TColorTransform*;

// Where a profile comes from.
inline constexpr uint32_t PROFILE_FILENAME = 1;  // not available here
inline constexpr uint32_t PROFILE_MEMBUFFER = 2;

struct PROFILE {
  uint32_t dwType = PROFILE_MEMBUFFER;
  const void* pProfileData = nullptr;
  uint32_t cbDataSize = 0;
};

// OpenColorProfileA's access, share and creation modes.
inline constexpr uint32_t PROFILE_READ = 1;
inline constexpr uint32_t PROFILE_READWRITE = 2;  // not available here
inline constexpr uint32_t FILE_SHARE_READ = 1;
inline constexpr uint32_t FILE_SHARE_WRITE = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;

// Rendering intents, as numbered in ICC profiles.
inline constexpr uint32_t INTENT_PERCEPTUAL = 0;
inline constexpr uint32_t INTENT_RELATIVE_COLORIMETRIC = 1;
inline constexpr uint32_t INTENT_SATURATION = 2;
inline constexpr uint32_t INTENT_ABSOLUTE_COLORIMETRIC = 3;

// CreateMultiProfileTransform's flags: a mode in the low bits, options above.
inline constexpr uint32_t PROOF_MODE = 0x00000001;
inline constexpr uint32_t NORMAL_MODE = 0x00000002;
inline constexpr uint32_t BEST_MODE = 0x00000003;
inline constexpr uint32_t ENABLE_GAMUT_CHECKING = 0x00010000;
inline constexpr uint32_t USE_RELATIVE_COLORIMETRIC = 0x00020000;
inline constexpr uint32_t FAST_TRANSLATE = 0x00040000;

// The colour-management module to use; there is one, whatever is asked.
inline constexpr uint32_t INDEX_DONT_CARE = 0;

// Kinds of colour records.
using COLORTYPE = uint32_t;
inline constexpr COLORTYPE COLOR_GRAY = 1;
inline constexpr COLORTYPE COLOR_RGB = 2;
inline constexpr COLORTYPE COLOR_Lab = 5;
inline constexpr COLORTYPE COLOR_3_CHANNEL = 6;
inline constexpr COLORTYPE COLOR_CMYK = 7;

struct GRAYCOLOR {
  uint16_t gray;
};
struct RGBCOLOR {
  uint16_t red, green, blue;
};
struct CMYKCOLOR {
  uint16_t cyan, magenta, yellow, black;
};
struct LabCOLOR {
  uint16_t L, a, b;
};
struct GENERIC3CHANNEL {
  uint16_t ch1, ch2, ch3;
};

// One colour of any kind; the words a kind does not use are ignored on
// input and left as they are on output.
union COLOR {
  GRAYCOLOR gray;
  RGBCOLOR rgb;
  CMYKCOLOR cmyk;
  LabCOLOR Lab;
  GENERIC3CHANNEL gen3ch;
  uint16_t words[4];
};
static_assert(sizeof(COLOR) == 8);

// Reasons a call failed, read with GetLastError on the failing thread.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INVALID_PROFILE = 2011;
inline constexpr uint32_t ERROR_INVALID_COLORSPACE = 2017;
inline constexpr uint32_t ERROR_INVALID_TRANSFORM = 2020;
inline constexpr uint32_t ERROR_COLORSPACE_MISMATCH = 2021;

// A profile from Profile's memory buffer, which is copied: the caller may
// free it afterwards. Access must be PROFILE_READ and CreationMode
// OPEN_EXISTING; ShareMode is accepted as given. Fails (nullptr) with
// ERROR_INVALID_PROFILE when the bytes are not an ICC profile whose header
// and tag table hold together, or are fewer than the header's size field
// says. Tags that lie outside the profile are dropped; a transform that
// needs one fails.
HPROFILE OpenColorProfileA(const PROFILE* Profile, uint32_t DesiredAccess, uint32_t ShareMode, uint32_t CreationMode);
bool CloseColorProfile(HPROFILE Profile);

// A transform through nProfiles profiles in order: from the colour space of
// the first to the colour space of the last (the connection space of the
// last when it is a device link or an abstract profile; a single profile
// goes to its connection space). nIntents is 1 (for every step) or
// nProfiles. Fails (nullptr) with ERROR_INVALID_PARAMETER for bad
// arguments, ERROR_INVALID_COLORSPACE when an end has more than four
// channels, ERROR_INVALID_PROFILE when the profiles cannot be chained or
// their tables cannot be read, ERROR_NOT_SUPPORTED for gamut checking.
HTRANSFORM CreateMultiProfileTransform(const HPROFILE* Profiles, uint32_t nProfiles, const uint32_t* Intents,
                                       uint32_t nIntents, uint32_t Flags, uint32_t CMMIndex);
bool DeleteColorTransform(HTRANSFORM Transform);

// Translates nColors records from Input to Output (which may be the same
// array). A record kind must fit its end of the transform: COLOR_GRAY a gray
// space, COLOR_RGB an RGB space, COLOR_CMYK a CMYK space, COLOR_Lab a Lab
// space, COLOR_3_CHANNEL any space of three channels; otherwise the call
// fails with ERROR_COLORSPACE_MISMATCH and Output is untouched.
bool TranslateColors(HTRANSFORM Transform, const COLOR* Input, uint32_t nColors, COLORTYPE ctInput, COLOR* Output,
                     COLORTYPE ctOutput);

uint32_t GetLastError();

}  // namespace cms
