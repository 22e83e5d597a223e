// What the HD Photo module and its decode helper (a program of its own,
// tolvane_jxr_decode) say to each other. The module starts the helper with
// one request on its command line:
//   tolvane_jxr_decode info
//   tolvane_jxr_decode decode SCALE WIDTH HEIGHT
// The descriptors are platform/subprocess/helper_process.h's: 0 holds the
// file's bytes, 3 (decode only) the memory file the rows go into, sized by
// the module to DecodeBufferBytes of the picture; the helper's one message,
// its reply, is a THelperReply.
#pragma once

#include <cstdint>

namespace jxrmodule {

constexpr const char* HelperFileName = "tolvane_jxr_decode";

constexpr uint32_t HelperReplyMagic = 0x4A585231;  // "1RXJ"

struct THelperReply {
  uint32_t Magic = HelperReplyMagic;
  uint32_t Ok = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Layout = 0;
  uint32_t SourceBits = 0;
  double DpiX = 0;
  double DpiY = 0;
  char Error[96] = {};  // ends in a zero byte
};

}  // namespace jxrmodule
