// The pieces of the HD Photo codec that call jxrlib: a stream of ours for
// its reads and writes, the picture's header as jxrlib reads it, and the
// decode into a buffer. The module encodes with them; untrusted files are
// decoded with them only in the decode helper (helper/, the program
// tolvane_jxr_decode), a process of its own, since jxrlib can fault on
// damaged entropy-coded data and a fault there must not end the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wic/jxr_module/jxr_picture.h"

#include <JXRGlue.h>
// jxrlib's header defines these as macros.
#undef min
#undef max

namespace jxrmodule {

// A jxrlib stream whose reads stay inside the caller's buffer and whose
// writes go into a vector.
struct TStream {
  WMPStream Base;  // first: jxrlib hands us back its address
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  size_t Pos = 0;
  std::vector<uint8_t>* Out = nullptr;  // set for a stream written to
};

void InitStream(TStream& S);

// Our container checks, then jxrlib's reading of the header. False, with
// Error set, for a file the decoder would not take.
bool ReadPictureInfo(const uint8_t* Data, size_t Size, TPictureInfo& Info, std::string& Error);

// Decodes the picture at 1/Scale (a power of two up to 256; Width x Height
// its reduced size) into Buffer, whose rows are Stride bytes apart and
// which holds DecodeBufferBytes(Info) bytes; the rows come out in Info's
// layout. False, with Error set, when jxrlib reports a fault. Damage it
// does not notice may crash it: call this only in the decode helper.
bool DecodePicture(const uint8_t* Data, size_t Size, const TPictureInfo& Info, uint32_t Scale, uint32_t Width,
                   uint32_t Height, uint8_t* Buffer, size_t Stride, std::string& Error);

}  // namespace jxrmodule
