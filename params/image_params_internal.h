// Helpers the TIOParams sources share: settings with their built-in
// fallbacks, clamped rounding, and the few places that reach into the
// bitmap and ICC classes.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/settings.h"
#include "params/metadata.h"
#include "platform/rtl/objects.h"

namespace bl {
class TPelmoraIO;
}

namespace bl::params_internal {

// The settings' parameter defaults and values; built-in ones before
// start-up created the settings.
const TIOParamDefaults& ParamDefaults();
int32_t DefaultDpiX();
int32_t DefaultDpiY();
int32_t ThumbnailSize();

// Round (half to even) and Trunc into an Int32, clamped; NaN gives 0.
int32_t RoundToInt32(double Value);
int32_t TruncToInt32(double Value);

// Object as a bitmap, nullptr when it is none.
TBLBitmap* AttachedBitmapOf(vcl::TObject* Object);
// Object as an I/O component, nullptr when it is none; and its bitmap.
// Answered by the component's floor (io/params_io.cpp, through the upward
// routes).
TPelmoraIO* AttachedIOOf(vcl::TObject* Object);
TBLBitmap* BitmapOfIO(TPelmoraIO* IO);
void BitmapSize(TBLBitmap& Bitmap, int32_t& Width, int32_t& Height);
// The registry's name and first extension (lower-case) of FileType; False
// when no format of that number is registered. Answered by the registry
// (io/params_io.cpp, through the upward routes).
bool RegisteredFileType(int32_t FileType, std::string& FullName, std::string& Extension);

// A profile object that holds profile bytes.
bool ProfileHasData(const TBLICC* Profile);
// Dest becomes a copy of Source (made when missing), or goes when Source
// is nullptr.
void AssignProfile(TBLICCPtr& Dest, const TBLICC* Source);
// A new empty profile, or one holding the built-in sRGB profile.
TBLICCPtr NewProfile(bool BuiltInSRGB);

}  // namespace bl::params_internal
