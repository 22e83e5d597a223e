// Date texts of the metadata: the EXIF form "yyyy:mm:dd hh:mm:ss", and the
// fixed-position reading the EXIF and PDF forms share.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/rtl/datetime.h"

namespace bl {

// 0 for a blank text, for "0000:00:00 00:00:00" and for anything that is
// not a date; the characters between the fields are not looked at.
vcl::TDateTime EXIFDateToDateTime(std::string_view Text);
// Empty for 0; the separators are ":" and a blank whatever the locale.
std::string DateTimeToEXIFDate(vcl::TDateTime DateTime);

// Year, month, day, hour, minute and second read from Text at the 0-based
// positions Starts (four digits for the year, two for the others). Every
// field must be all digits and the whole a valid date and time, else 0.
vcl::TDateTime DateTimeFromDigitFields(std::string_view Text, const std::array<size_t, 6>& Starts);

}  // namespace bl
