#include "platform/cms/cms.h"

#include <lcms2.h>

#include <new>
#include <vector>

namespace cms {

// Signatures stay plain integers, read from the header's bytes: a profile
// may carry any value, and Little CMS's enumeration types cannot hold
// values outside their enumerators.
struct TColorProfile {
  cmsHPROFILE Handle = nullptr;
  uint32_t DeviceClass = 0;
  uint32_t ColorSpace = 0;
  uint32_t ConnectionSpace = 0;
};

struct TColorTransform {
  cmsHTRANSFORM Handle = nullptr;
  uint32_t InputSpace = 0;
  uint32_t OutputSpace = 0;
  uint32_t InputChannels = 0;
  uint32_t OutputChannels = 0;
};

namespace {

constexpr uint32_t Sig(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

constexpr uint32_t kSigGray = Sig("GRAY");
constexpr uint32_t kSigRgb = Sig("RGB ");
constexpr uint32_t kSigCmyk = Sig("CMYK");
constexpr uint32_t kSigLab = Sig("Lab ");
constexpr uint32_t kSigLinkClass = Sig("link");
constexpr uint32_t kSigAbstractClass = Sig("abst");

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Channels of the colour spaces a profile may name; 0 for a value that
// names none, which no transform is made for.
uint32_t ChannelsOf(uint32_t Space) {
  switch (Space) {
    case Sig("GRAY"): return 1;
    case Sig("XYZ "):
    case Sig("Lab "):
    case Sig("Luv "):
    case Sig("YCbr"):
    case Sig("Yxy "):
    case Sig("RGB "):
    case Sig("HSV "):
    case Sig("HLS "):
    case Sig("CMY "): return 3;
    case Sig("CMYK"): return 4;
    default: break;
  }
  // "2CLR" to "FCLR": two to fifteen colours.
  if ((Space & 0x00FFFFFFu) == (Sig("0CLR") & 0x00FFFFFFu)) {
    const uint32_t digit = Space >> 24;
    if (digit >= '2' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  }
  return 0;
}

// The bytes a colour lookup table of Inputs dimensions with the given grid
// points per dimension, Outputs channels and Bytes per value takes, or
// Limit + 1 once it passes Limit (a grid of 255 points over 15 inputs
// passes any 64-bit count).
uint64_t ClutBytes(const uint8_t* Grid, uint32_t Inputs, bool OneGridForAll, uint32_t Outputs, uint32_t Bytes,
                   uint64_t Limit) {
  uint64_t n = uint64_t{Outputs} * Bytes;
  for (uint32_t i = 0; i < Inputs && n <= Limit; ++i) n *= OneGridForAll ? Grid[0] : Grid[i];
  return n <= Limit ? n : Limit + 1;
}

// Whether every lookup-table tag holds the table its header describes.
// Little CMS allocates (and clears) a table at the size the header claims
// before it reads the values, so a few hundred bytes claiming a 252-point
// grid cost a quarter of a gigabyte and seconds; such a profile is damaged
// and is refused before that.
bool LookupTablesFit(const uint8_t* b, uint32_t Size) {
  const uint32_t count = BigEndian32(b + 128);
  if (count > (Size - 132) / 12) return false;
  for (uint32_t t = 0; t < count; ++t) {
    const uint8_t* entry = b + 132 + 12 * t;
    const uint32_t offset = BigEndian32(entry + 4);
    const uint32_t length = BigEndian32(entry + 8);
    if (offset > Size || length > Size - offset || length < 12) continue;
    const uint8_t* tag = b + offset;
    const uint32_t type = BigEndian32(tag);
    const uint32_t inputs = tag[8];
    const uint32_t outputs = tag[9];
    if (type == Sig("mft1") || type == Sig("mft2")) {
      const bool wide = type == Sig("mft2");
      const uint32_t head = wide ? 52 : 48;
      if (length < head) return false;
      const uint64_t inEntries = wide ? (uint32_t{tag[48]} << 8 | tag[49]) : 256;
      const uint64_t outEntries = wide ? (uint32_t{tag[50]} << 8 | tag[51]) : 256;
      const uint32_t bytes = wide ? 2 : 1;
      const uint64_t curves = (inEntries * inputs + outEntries * outputs) * bytes;
      const uint64_t clut = ClutBytes(tag + 10, inputs, true, outputs, bytes, length);
      if (head + curves + clut > length) return false;
    } else if (type == Sig("mAB ") || type == Sig("mBA ")) {
      if (length < 32) return false;
      const uint32_t clutOffset = BigEndian32(tag + 24);
      if (clutOffset == 0) continue;
      if (clutOffset > length || length - clutOffset < 20) return false;
      const uint8_t* clut = tag + clutOffset;
      const uint32_t precision = clut[16];
      // In both directions the grid maps the tag's inputs to its outputs.
      if (inputs > 16 || (precision != 1 && precision != 2)) return false;
      if (ClutBytes(clut, inputs, false, outputs, precision, length) > length - clutOffset - 20) return false;
    }
  }
  return true;
}

thread_local uint32_t lastError = ERROR_SUCCESS;

template <typename T>
T Fail(uint32_t error, T result) {
  lastError = error;
  return result;
}

bool Fail(uint32_t error) { return Fail(error, false); }

void Succeed() { lastError = ERROR_SUCCESS; }

// Little CMS reports damaged profiles through a log callback; the failing
// call's result says all the callers need, so the messages are dropped.
void SilentLog(cmsContext, cmsUInt32Number, const char*) {}

// One context for the process, never freed: transforms and profiles held
// by static objects may be released after every other static is gone.
cmsContext Context() {
  static const cmsContext context = [] {
    cmsContext c = cmsCreateContext(nullptr, nullptr);
    cmsSetLogErrorHandlerTHR(c, SilentLog);
    return c;
  }();
  return context;
}

// The four-word record as a Little CMS pixel layout of Channels 16-bit
// samples, the rest of the record skipped as extra channels.
cmsUInt32Number RecordFormat(uint32_t Channels) {
  return COLORSPACE_SH(PT_ANY) | CHANNELS_SH(Channels) | BYTES_SH(2) | EXTRA_SH(4 - Channels);
}

bool TypeFits(COLORTYPE Type, uint32_t Space, uint32_t Channels) {
  switch (Type) {
    case COLOR_GRAY: return Space == kSigGray;
    case COLOR_RGB: return Space == kSigRgb;
    case COLOR_CMYK: return Space == kSigCmyk;
    case COLOR_Lab: return Space == kSigLab;
    case COLOR_3_CHANNEL: return Channels == 3;
    default: return false;
  }
}

}  // namespace

HPROFILE OpenColorProfileA(const PROFILE* Profile, uint32_t DesiredAccess, uint32_t, uint32_t CreationMode) {
  if (!Profile || Profile->dwType != PROFILE_MEMBUFFER || DesiredAccess != PROFILE_READ ||
      CreationMode != OPEN_EXISTING)
    return Fail(ERROR_INVALID_PARAMETER, HPROFILE{nullptr});
  // Anything shorter than the header and the tag count is no profile.
  if (!Profile->pProfileData || Profile->cbDataSize < 132) return Fail(ERROR_INVALID_PROFILE, HPROFILE{nullptr});
  // A profile whose header claims more bytes than there are was cut short.
  const auto* b = static_cast<const uint8_t*>(Profile->pProfileData);
  const uint32_t declared = BigEndian32(b);
  if (declared > Profile->cbDataSize) return Fail(ERROR_INVALID_PROFILE, HPROFILE{nullptr});
  if (!LookupTablesFit(b, Profile->cbDataSize)) return Fail(ERROR_INVALID_PROFILE, HPROFILE{nullptr});
  // Little CMS copies the bytes and checks the header, the tag count and
  // every tag's place against the size; tags are read when a transform
  // needs them, where damage makes the transform fail.
  cmsHPROFILE h = cmsOpenProfileFromMemTHR(Context(), Profile->pProfileData, Profile->cbDataSize);
  if (!h) return Fail(ERROR_INVALID_PROFILE, HPROFILE{nullptr});
  auto* p = new (std::nothrow) TColorProfile;
  if (!p) {
    cmsCloseProfile(h);
    return Fail(ERROR_NOT_ENOUGH_MEMORY, HPROFILE{nullptr});
  }
  p->Handle = h;
  p->DeviceClass = BigEndian32(b + 12);
  p->ColorSpace = BigEndian32(b + 16);
  p->ConnectionSpace = BigEndian32(b + 20);
  Succeed();
  return p;
}

bool CloseColorProfile(HPROFILE Profile) {
  if (!Profile) return Fail(ERROR_INVALID_PARAMETER);
  cmsCloseProfile(Profile->Handle);
  delete Profile;
  Succeed();
  return true;
}

HTRANSFORM CreateMultiProfileTransform(const HPROFILE* Profiles, uint32_t nProfiles, const uint32_t* Intents,
                                       uint32_t nIntents, uint32_t Flags, uint32_t) {
  // Little CMS chains at most 255 profiles.
  if (!Profiles || nProfiles == 0 || nProfiles > 255 || !Intents || (nIntents != 1 && nIntents != nProfiles))
    return Fail(ERROR_INVALID_PARAMETER, HTRANSFORM{nullptr});
  if (Flags & ENABLE_GAMUT_CHECKING) return Fail(ERROR_NOT_SUPPORTED, HTRANSFORM{nullptr});

  const bool relative = (Flags & USE_RELATIVE_COLORIMETRIC) != 0;
  std::vector<cmsHPROFILE> handles(nProfiles);
  std::vector<cmsUInt32Number> intents(nProfiles);
  std::vector<cmsBool> bpc(nProfiles, relative ? TRUE : FALSE);
  std::vector<cmsFloat64Number> adaptation(nProfiles, 1.0);
  for (uint32_t i = 0; i < nProfiles; ++i) {
    if (!Profiles[i]) return Fail(ERROR_INVALID_PARAMETER, HTRANSFORM{nullptr});
    handles[i] = Profiles[i]->Handle;
    const uint32_t intent = relative ? INTENT_RELATIVE_COLORIMETRIC : Intents[nIntents == 1 ? 0 : i];
    if (intent > INTENT_ABSOLUTE_COLORIMETRIC) return Fail(ERROR_INVALID_PARAMETER, HTRANSFORM{nullptr});
    intents[i] = intent;
  }

  const uint32_t inSpace = Profiles[0]->ColorSpace;
  const HPROFILE last = Profiles[nProfiles - 1];
  const uint32_t outSpace =
      (nProfiles == 1 || last->DeviceClass == kSigLinkClass || last->DeviceClass == kSigAbstractClass)
          ? last->ConnectionSpace
          : last->ColorSpace;
  // Every profile's spaces must be ones a transform can be made for: the
  // layouts below are built from these channel counts.
  for (uint32_t i = 0; i < nProfiles; ++i)
    if (ChannelsOf(Profiles[i]->ColorSpace) == 0 || ChannelsOf(Profiles[i]->ConnectionSpace) == 0)
      return Fail(ERROR_INVALID_COLORSPACE, HTRANSFORM{nullptr});
  const uint32_t inChannels = ChannelsOf(inSpace);
  const uint32_t outChannels = ChannelsOf(outSpace);
  if (inChannels > 4 || outChannels > 4) return Fail(ERROR_INVALID_COLORSPACE, HTRANSFORM{nullptr});

  cmsUInt32Number lcmsFlags = 0;
  switch (Flags & 0xFFFF) {
    case PROOF_MODE: lcmsFlags |= cmsFLAGS_LOWRESPRECALC; break;
    case BEST_MODE: lcmsFlags |= cmsFLAGS_HIGHRESPRECALC; break;
    default: break;
  }

  cmsHTRANSFORM xf =
      cmsCreateExtendedTransform(Context(), nProfiles, handles.data(), bpc.data(), intents.data(), adaptation.data(),
                                 nullptr, 0, RecordFormat(inChannels), RecordFormat(outChannels), lcmsFlags);
  if (!xf) return Fail(ERROR_INVALID_PROFILE, HTRANSFORM{nullptr});
  auto* t = new (std::nothrow) TColorTransform;
  if (!t) {
    cmsDeleteTransform(xf);
    return Fail(ERROR_NOT_ENOUGH_MEMORY, HTRANSFORM{nullptr});
  }
  t->Handle = xf;
  t->InputSpace = inSpace;
  t->OutputSpace = outSpace;
  t->InputChannels = inChannels;
  t->OutputChannels = outChannels;
  Succeed();
  return t;
}

bool DeleteColorTransform(HTRANSFORM Transform) {
  if (!Transform) return Fail(ERROR_INVALID_TRANSFORM);
  cmsDeleteTransform(Transform->Handle);
  delete Transform;
  Succeed();
  return true;
}

bool TranslateColors(HTRANSFORM Transform, const COLOR* Input, uint32_t nColors, COLORTYPE ctInput, COLOR* Output,
                     COLORTYPE ctOutput) {
  if (!Transform) return Fail(ERROR_INVALID_TRANSFORM);
  if ((!Input || !Output) && nColors > 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!TypeFits(ctInput, Transform->InputSpace, Transform->InputChannels) ||
      !TypeFits(ctOutput, Transform->OutputSpace, Transform->OutputChannels))
    return Fail(ERROR_COLORSPACE_MISMATCH);
  if (nColors > 0) cmsDoTransform(Transform->Handle, Input, Output, nColors);
  Succeed();
  return true;
}

uint32_t GetLastError() { return lastError; }

}  // namespace cms
