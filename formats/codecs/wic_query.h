// Metadata queries of the imaging component answered over a frame's EXIF
// block with the library's own directory reader: "/ifd/{ushort=N}" (IFD0),
// "/ifd/exif/{ushort=N}", "/ifd/gps/{ushort=N}" and
// "/ifd/exif/interop/{ushort=N}", each also behind "/app1".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wic/wic.h"

namespace bl {

// The tag's value as a property value: BYTE VT_UI1, ASCII VT_LPSTR, SHORT
// VT_UI2, LONG VT_UI4, RATIONAL VT_UI8 and SRATIONAL VT_I8 (numerator in
// the low, denominator in the high 32 bits), SBYTE VT_I1, SSHORT VT_I2,
// SLONG VT_I4, FLOAT VT_R4, DOUBLE VT_R8, UNDEFINED VT_BLOB; more than one
// value gives VT_VECTOR of the type. The XP text tags (40091-40095) come as
// VT_LPWSTR, and the EXIF user comment as VT_LPSTR ("ASCII" code),
// VT_LPWSTR ("UNICODE" code) or VT_BLOB. A path of another shape, a missing
// tag or a value outside the block answers WINCODEC_ERR_PROPERTYNOTFOUND.
wic::HRESULT ResolveWICMetadataQuery(const std::vector<uint8_t>& Exif, const std::string& Query,
                                     wic::PROPVARIANT* Value);

// Puts the resolver above into the imaging component (once per process;
// later calls change nothing).
void InstallWICMetadataResolver();

}  // namespace bl
