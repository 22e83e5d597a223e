// The fax decoders on arbitrary data in every coding, then an encoder round
// trip of what was decoded. The first three bytes choose the call: coding
// (bits 0-1: modified Huffman, Group 3 one-dimensional, Group 3
// two-dimensional, Group 4), fill order (bit 2), EOL fill (bit 3); width
// (1 to 4096, two bytes); the height is 1 to 16 (bits 4-7).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/codecs/ccitt.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const int coding = Data[0] & 3;
  const int32_t fill = (Data[0] & 4) ? 2 : 1;
  const bool eolFill = (Data[0] & 8) != 0;
  const int32_t height = 1 + (Data[0] >> 4);
  const int32_t width = 1 + ((Data[1] | (Data[2] << 8)) & 4095);
  const size_t bytes = (static_cast<size_t>(width) + 7) / 8;
  // A private copy, so that any read past the data is caught.
  const std::vector<uint8_t> data(Data + 3, Data + Size);
  const int64_t len = static_cast<int64_t>(data.size());

  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t> ref(bytes, 0xFF);
  int64_t pos = 0, used = 0;
  for (int32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(bytes);
    int64_t next = 0;
    switch (coding) {
      case 0:
        next = bl::CCITTDecodeRowMH(row.data(), data.data() + used, len - used, width, fill);
        if (next < 0 || next > len - used) std::abort();
        used += next;
        break;
      case 1: next = bl::CCITTDecodeRow1D(row.data(), data.data(), len, width, pos, fill); break;
      default:
        next = bl::CCITTDecodeRow2D(row.data(), data.data(), len, width, ref.data(), pos, fill, eolFill);
        break;
    }
    if (coding != 0) {
      if (next < pos || next > len * 8) std::abort();
      pos = next;
    }
    for (auto& b : row) b = static_cast<uint8_t>(~b);  // decoded white is set, encoder black is set
    if (width % 8) row.back() = static_cast<uint8_t>(row.back() & (0xFF00 >> (width % 8)));
    rows.push_back(row);
  }

  // What was decoded encodes and decodes back unchanged.
  vcl::TMemoryStream s;
  bool aborting = false;
  uint8_t pb = 0;
  int32_t pbits = 0;
  std::vector<uint8_t> encRef;
  for (const auto& row : rows) {
    switch (coding) {
      case 0: bl::CCITTEncodeRowMH(row.data(), width, s, aborting, fill); break;
      case 1: bl::CCITTEncodeRow1D(row.data(), width, s, pb, pbits, aborting, fill, true); break;
      case 2: bl::CCITTEncodeG3Row2D(row.data(), width, s, pb, pbits, encRef, aborting, fill); break;
      default: bl::CCITTEncodeG4Row(row.data(), width, s, pb, pbits, encRef, aborting, fill); break;
    }
  }
  if (coding == 1) bl::CCITTEncodeRow1D(nullptr, 0, s, pb, pbits, aborting, fill, true);
  if (coding == 2) bl::CCITTEncodeG3Row2D(nullptr, 0, s, pb, pbits, encRef, aborting, fill);
  if (coding == 3) bl::CCITTEncodeG4Row(nullptr, 0, s, pb, pbits, encRef, aborting, fill);
  if (aborting || !encRef.empty()) std::abort();
  const std::vector<uint8_t> enc(static_cast<const uint8_t*>(s.Memory()),
                                 static_cast<const uint8_t*>(s.Memory()) + s.Size());
  const int64_t elen = static_cast<int64_t>(enc.size());
  std::fill(ref.begin(), ref.end(), 0xFF);
  pos = 0;
  used = 0;
  for (const auto& want : rows) {
    std::vector<uint8_t> row(bytes);
    switch (coding) {
      case 0: used += bl::CCITTDecodeRowMH(row.data(), enc.data() + used, elen - used, width, fill); break;
      case 1: pos = bl::CCITTDecodeRow1D(row.data(), enc.data(), elen, width, pos, fill); break;
      default:
        pos = bl::CCITTDecodeRow2D(row.data(), enc.data(), elen, width, ref.data(), pos, fill, coding == 2);
        break;
    }
    for (auto& b : row) b = static_cast<uint8_t>(~b);
    if (width % 8) row.back() = static_cast<uint8_t>(row.back() & (0xFF00 >> (width % 8)));
    if (row != want) std::abort();
  }
  return 0;
}
