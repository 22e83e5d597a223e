// Content detection: the file type of a stream from its first bytes, and of
// a file from its content and its extension together.
#pragma once

#include <cstdint>
#include <string>

#include "io/file_formats.h"

namespace vcl {
class TStream;
}

namespace bl {

// The type of the stream's content, 0 when no probe matches. The probes
// run in a fixed order, the first match wins; the position is restored
// after every probe and no exception leaves.
TIOFileType DetectStreamFileType(vcl::TStream& Stream);
// Content and extension reconciled. Mode 0: content only; mode 1: the
// content must agree with the extension (else 0); mode 2: content, else
// the extension. A plug-in's row, and camera-raw extensions over TIFF
// content, win in every mode. Empty or missing names give 0.
TIOFileType DetectFileType(const std::string& FileName, int32_t Mode);
// The same for a file the caller has opened already: the content from
// Stream (its position restored), the extension from FileName.
TIOFileType DetectFileType(const std::string& FileName, vcl::TStream& Stream, int32_t Mode);

// Probes of the detector itself; each restores the stream position.
// "RIFF" with "AVI " at offset 8.
bool IsAVIStream(vcl::TStream& Stream);
// "RIFF" with "WEBP" at offset 8.
bool IsWebPStream(vcl::TStream& Stream);
// "<svg" (case-sensitive) within the first 500 bytes.
bool IsSVGStream(vcl::TStream& Stream);
// Camera-raw signatures in the first 16 bytes of a stream longer than 16.
bool IsCameraRaw(vcl::TStream& Stream);
// False unless the vector-objects hook is installed.
bool IsVectorObjectsStream(vcl::TStream& Stream);
bool IsVectorAdvancedStream(vcl::TStream& Stream);

}  // namespace bl
