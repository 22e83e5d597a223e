#include "formats/codecs/jpeg.h"
#include "io/pelmora_io.h"

namespace bl {

bool TPelmoraIO::InjectJpegIPTC(const std::string&, const std::string&) { return false; }
bool TPelmoraIO::InjectJpegIPTC(const std::string&) { return false; }
bool TPelmoraIO::InjectJpegIPTC(vcl::TStream&, vcl::TStream&) { return false; }
bool TPelmoraIO::InjectJpegEXIF(const std::string&, const std::string&) { return false; }
bool TPelmoraIO::InjectJpegEXIF(const std::string&) { return false; }
bool TPelmoraIO::InjectJpegEXIF(vcl::TStream&, vcl::TStream&) { return false; }
bool TPelmoraIO::InjectTIFFEXIF(const std::string&, int32_t) { return false; }
bool TPelmoraIO::InjectTIFFEXIF(const std::string&, const std::string&, int32_t) { return false; }
bool TPelmoraIO::InjectTIFFEXIF(vcl::TStream&, vcl::TStream&, int32_t) { return false; }
bool TPelmoraIO::InjectDICOMTags(const std::string&) { return false; }
bool TPelmoraIO::InjectDICOMTags(const std::string&, const std::string&) { return false; }
bool TPelmoraIO::InjectDICOMTags(vcl::TStream&, vcl::TStream&) { return false; }

bool JpegLosslessTransformStream(vcl::TStream&, vcl::TStream&, int32_t, bool, int32_t, TRect, bool) { return false; }
bool JpegLosslessTransformFile(const std::string&, const std::string&, int32_t, bool, int32_t, TRect, bool) {
  return false;
}
bool JpegLosslessTransformInPlace(const std::string&, int32_t, bool, int32_t, TRect, bool, bool) { return false; }

}  // namespace bl
