// The chunks behind the image data of a large PNG, which the metadata scan
// takes from a block at the end of the file: the input follows a sound head
// (signature, header, a text, 80 KB of image data), so that the scan from
// the end engages, and is read both ways, from memory and buffered.
#include <cstring>
#include <vector>

#include <zlib.h>

#include "formats/codecs/png.h"
#include "fuzz/support/fuzz_support.h"
#include "params/buffered_streams.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

void AddChunk(std::vector<uint8_t>& Out, const char* Type, const std::vector<uint8_t>& Data) {
  const auto length = static_cast<uint32_t>(Data.size());
  for (int s = 24; s >= 0; s -= 8) Out.push_back(static_cast<uint8_t>(length >> s));
  const size_t typeAt = Out.size();
  Out.insert(Out.end(), Type, Type + 4);
  Out.insert(Out.end(), Data.begin(), Data.end());
  const auto crc = static_cast<uint32_t>(crc32(0, Out.data() + typeAt, static_cast<uInt>(Data.size() + 4)));
  for (int s = 24; s >= 0; s -= 8) Out.push_back(static_cast<uint8_t>(crc >> s));
}

std::vector<uint8_t> Head() {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  AddChunk(png, "IHDR", {0, 0, 1, 0x2C, 0, 0, 0, 0xC8, 8, 2, 0, 0, 0});
  AddChunk(png, "tEXt", {'E', 'a', 'r', 'l', 'y', 0, 'x'});
  std::vector<uint8_t> data(8192);
  for (int i = 0; i < 10; ++i) {
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(j * 31 + i);
    AddChunk(png, "IDAT", data);
  }
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > 2 << 20) return 0;
  static const std::vector<uint8_t> head = Head();
  std::vector<uint8_t> file = head;
  file.insert(file.end(), Data, Data + Size);
  vcl::TCustomMemoryStream memory;
  memory.SetPointer(file.data(), static_cast<int64_t>(file.size()));
  for (bool fromTheEnd : {true, false}) {
    bl::TIOParams params;
    blfuzz::Guarded([&] { bl::ReadPNGMetadataChunks(memory, params, fromTheEnd); });
    if (memory.Position() != 0) blfuzz::Fail("the scan moved the stream");
    bl::TIOParams again;
    blfuzz::Guarded([&] {
      bl::TBLBufferedReadStream buffered(memory, 8192);
      bl::ReadPNGMetadataChunks(buffered, again, fromTheEnd);
      if (buffered.Position() != 0) blfuzz::Fail("the scan moved the buffered stream");
    });
  }
  return 0;
}
