// What the HD Photo module and its decode helper (a program of its own,
// tolvane_jxr_decode) say to each other. The module starts the helper with
// one request on its command line:
//   tolvane_jxr_decode info
//   tolvane_jxr_decode decode SCALE WIDTH HEIGHT
// Descriptor 0 holds the file's bytes (a sealed memory file the helper
// maps), descriptor 3 (decode only) the memory file the rows go into, sized
// by the module to DecodeBufferBytes of the picture; the helper writes one
// TReply to descriptor 1 and ends with status 0. Anything else (a signal, a
// short reply, another status, no reply in time) is a failed decode.
#pragma once

#include <cstdint>

namespace jxrmodule {

constexpr const char* HelperFileName = "tolvane_jxr_decode";

constexpr int HelperInputFd = 0;
constexpr int HelperReplyFd = 1;
constexpr int HelperOutputFd = 3;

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
