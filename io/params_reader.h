// Reading only the parameters of an image (size, bit depth, resolution,
// page count, type, metadata) without decoding pixels: the road every
// selection change of the Open dialog takes. TPelmoraIO's ParamsFromFile,
// ParamsFromStream and ParamsFromBuffer (defined in params_reader.cpp) end
// in one engine that finds the type, reads through an 8192-byte buffered
// stream and runs the format's reader in parameters-only mode.
//
// The built-in formats are read through the table below; every other
// type through its registry row's read routine.
#pragma once

#include <functional>
#include <string>

#include "io/file_formats.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TIOParams;
struct TProgressRec;

// What one built-in type's parameter reader gets.
struct TBLParamsReadArgs {
  vcl::TStream& Stream;  // the buffered stream, at the image's start
  TBLBitmap* Bitmap;     // the component's bitmap; a parameter read leaves it alone
  TIOParams& Params;
  TProgressRec& Progress;     // silent; the reader reports bad data through its Aborting flag
  const std::string& FileName;  // "" when reading a caller's stream
  bool HeaderOnly = false;      // the caller wants no more than the header (TPelmoraIO::ParamsHeaderOnly)
};
using TBLParamsReader = std::function<void(const TBLParamsReadArgs& Args)>;

// The types the engine reads through its own table rather than the registry.
bool IsBuiltInParamsType(TIOFileType FileType);
// The reader of a built-in type: the format's reader with the arguments
// of a parameter read. Unset for the dispatcher's own readers that are not
// built yet; a read of such a type fails with Aborting set.
TBLParamsReader ParamsReaderOf(TIOFileType FileType);
// Installs Reader for a built-in type (ignored for other types). Tests and
// formats use it; change it only while no parameter read runs.
void SetParamsReader(TIOFileType FileType, TBLParamsReader Reader);
// Back to the formats' readers.
void ResetParamsReaders();

// The message a read raises when it needs a plug-in library that is
// missing; the one exception a parameter read passes on.
std::string MissingPlugInMessage();

// The size of the buffer parameter reads go through.
inline constexpr int32_t ParamsReadBufferSize = 8192;

}  // namespace bl
