// Signatures of Windows metafiles (WMF, type 9) and enhanced metafiles
// (EMF, type 10).
#pragma once

namespace vcl {
class TStream;
}

namespace bl {

// Both restore the position; a stream too short is not recognised.
// A placeable header (D7 CD C6 9A) is skipped; then the METAHEADER must
// have type 1, header size 9 and no parameters.
bool IsWMFStream(vcl::TStream& Stream);
// An EMR_HEADER record (type 1) with " EMF" at offset 40.
bool IsEMFStream(vcl::TStream& Stream);

}  // namespace bl
