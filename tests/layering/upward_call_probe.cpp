// A stand-in for a bitmap-floor file that calls up into io/. The probe
// target links it like the floor link checks link a floor (whole, with the
// floors below only), and the test expects that link to fail on this call.
#include "io/file_formats.h"

namespace bl {

bool ProbeCallsUpTheFloors() { return FindFileFormatInfo(1) != nullptr; }

}  // namespace bl
