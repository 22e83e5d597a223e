// What the TIFF reader and writer share: the EXIF, GPS and interoperability
// directories (read into and written from the parameters) and the offset
// relocation of directories written apart from their data.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/streams.h"

namespace bl {

class TIOParams;
class TBLTagsHandler;
class TBLTIFFIFDWriter;

// GPSVersionID bytes as "2.2.0.0" (an empty value counts as 2, 2, 0, 0).
std::string GPSVersionToString(const std::string& Bytes);
// "2.2" as the 4 bytes 2, 2, 0, 0.
std::string GPSVersionFromString(const std::string& Text);

// Moves by Delta every offset of the directory at IFDPosition in IFDStream:
// values longer than 4 bytes, the maker note (and the offsets inside it)
// and the EXIF, GPS and interoperability sub-directories (recursively,
// inside DataStream, where their old offsets point).
void RelocateIFDOffsets(vcl::TStream& IFDStream, vcl::TStream& DataStream, bool LittleEndian, int64_t Delta,
                        int64_t IFDPosition);

// The EXIF-related tags of the first directory, and the EXIF, GPS and
// interoperability sub-directories written into Stream.
void WriteEXIFTags(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, TIOParams& Params, bool& Aborting);
void WriteGPSIFD(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, TIOParams& Params, bool& Aborting);
void WriteInteropIFD(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, TIOParams& Params, bool& Aborting);
void WriteUserCommentTag(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, const std::string& Code,
                         const std::string& Text, bool& Aborting);
void WriteMakerNoteTag(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, uint16_t Tag, TBLTagsHandler& Handler,
                       bool& Aborting);

}  // namespace bl
