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

// The file's bytes in a sealed memory file the helpers map; the module
// reads the file from its read-only view.
using TDecodeInput = subprocess::TSealedFile;

// Decoded rows: the memory file the helper wrote them into. Rows are read
// out of it, not mapped, and the pages of rows a caller has taken in order
// are given back as it goes (Release), so that the rows and the caller's
// copy of them are never held whole at once.
class TDecodedRows {
public:
  TDecodedRows() = default;
  ~TDecodedRows() { Reset(); }
  TDecodedRows(const TDecodedRows&) = delete;
  TDecodedRows& operator=(const TDecodedRows&) = delete;
  void Reset();
  bool Empty() const { return fd < 0; }
  size_t Size() const { return size; }
  // Takes the memory file of Size bytes holding rows Stride bytes apart.
  void Adopt(int Fd, size_t Size, size_t Stride);
  // Bytes Count of row Y from its start into Dest; false when the row was
  // given back or the read fails.
  bool ReadRow(uint32_t Y, uint8_t* Dest, size_t Count) const;
  // Rows before this one were given back.
  uint32_t FirstKept() const { return firstKept; }
  // Gives back the whole pages of rows before End.
  void Release(uint32_t End);

private:
  int fd = -1;
  size_t size = 0;
  size_t stride = 0;
  size_t releasedBytes = 0;
  uint32_t firstKept = 0;
};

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
