// Decoding HD Photo in a process of its own. jxrlib can fault on damaged
// entropy-coded data, and no check of ours before it covers every fault of
// a decoder that large; so the module reads no untrusted byte with jxrlib
// itself but starts the decode helper (jxr_helper_protocol.h, run by
// platform/subprocess) for the header and for the rows. A helper that
// faults, hangs past its time or answers nonsense makes the read fail;
// nothing it wrote is used then.
// Safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/subprocess/helper_process.h"
#include "platform/wic/jxr_module/jxr_picture.h"

namespace jxrmodule {

// The file's bytes in a sealed memory file the helpers map.
using TDecodeInput = subprocess::TSealedFile;
// Decoded rows, mapped read-only from the helper's output.
using TDecodedRows = subprocess::TMappedBytes;

// The picture's header as the helper reads it. False, with Error set, when
// the helper refuses the file, fails or is missing.
bool RemoteReadInfo(const TDecodeInput& Input, TPictureInfo& Info, std::string& Error);

// The picture decoded by the helper at 1/Scale (Width x Height) into a
// buffer of DecodeBufferBytes(Info), rows DecodeRowBytes(Info) apart.
bool RemoteDecode(const TDecodeInput& Input, const TPictureInfo& Info, uint32_t Scale, uint32_t Width, uint32_t Height,
                  TDecodedRows& Rows, std::string& Error);

// Where the helper program is, empty when it is nowhere to be found: next
// to the running program, else next to this module, else where the build
// put it.
const std::string& HelperPath();

}  // namespace jxrmodule
