// The TIFF LZW strip decoder on arbitrary data (new and old style, both
// fill orders), then an encoder round trip of what it decoded. The first
// three bytes choose the call: flags (bit 0 fill order 2, bit 1 chunked
// encoding), row bytes (1 to 256) and rows (1 to 64).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/codecs/tiff_codecs.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const int32_t fill = (Data[0] & 1) != 0 ? 2 : 1;
  const bool chunked = (Data[0] & 2) != 0;
  const int32_t rowBytes = Data[1] + 1, rows = Data[2] % 64 + 1;
  // The strip in a block of its own size, so that reads past it show.
  const std::vector<uint8_t> strip(Data + 3, Data + Size);
  const auto n = static_cast<int64_t>(strip.size());

  std::vector<uint8_t> decoded;
  bl::TLZWDecoderStatePtr state;
  bool failed = false;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = bl::LZWDecodeRow(strip.data(), n, rows, fill, state, rowBytes);
    if (row == nullptr) {
      failed = true;
      continue;
    }
    if (failed) std::abort();  // a failed strip stays failed
    decoded.insert(decoded.end(), row, row + rowBytes);
  }
  bl::LZWDecodeRow(nullptr, 0, 0, 1, state, rowBytes);
  if (state) std::abort();
  if (decoded.empty()) return 0;

  // Round trip: whole or row by row, the encoder's strip decodes back.
  vcl::TMemoryStream enc;
  bl::TLZWEncoderStatePtr es;
  const auto total = static_cast<int64_t>(decoded.size());
  if (chunked)
    for (int64_t at = 0; at < total; at += rowBytes) bl::LZWEncodeChunk(decoded.data() + at, rowBytes, enc, es);
  else
    bl::LZWEncodeChunk(decoded.data(), total, enc, es);
  bl::LZWEncodeChunk(nullptr, 0, enc, es);
  const auto* e = static_cast<const uint8_t*>(enc.Memory());
  const std::vector<uint8_t> code(e, e + enc.Size());
  bl::TLZWDecoderStatePtr back;
  for (int64_t at = 0; at < total; at += rowBytes) {
    const uint8_t* row = bl::LZWDecodeRow(code.data(), static_cast<int64_t>(code.size()), rows, 1, back, rowBytes);
    if (row == nullptr) std::abort();
    for (int32_t i = 0; i < rowBytes; ++i)
      if (row[i] != decoded[static_cast<size_t>(at + i)]) std::abort();
  }
  bl::LZWDecodeRow(nullptr, 0, 0, 1, back, rowBytes);
  return 0;
}
