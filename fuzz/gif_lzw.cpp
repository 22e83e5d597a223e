// The GIF LZW decoder in both modes on arbitrary data, then an encoder round
// trip of what it decoded. The first four bytes choose the call: flags
// (bit 0 TIFF mode, bit 1 interlaced, bit 2 interlaced re-encoding), width
// and height (1 to 256), bits per pixel for the round trip (0 to 8).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/streams.h"
#include "formats/raster/gif_lzw.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4) return 0;
  const bool tiff = (Data[0] & 1) != 0;
  const bool interlaced = !tiff && (Data[0] & 2) != 0;
  const bool reinterlace = (Data[0] & 4) != 0;
  const int32_t w = Data[1] + 1, h = Data[2] + 1;
  const int bits = Data[3] % 9;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);

  // Decoded twice into differently filled buffers: the decoder writes the
  // same pixels both times and touches nothing else.
  std::vector<uint8_t> a(n, 0x00), b(n, 0xFF);
  bl::TBLMemStream sa(Data + 4, static_cast<int64_t>(Size - 4)), sb(Data + 4, static_cast<int64_t>(Size - 4));
  bl::DecodeGIFLZW(sa, h, w, interlaced, a.data(), tiff);
  bl::DecodeGIFLZW(sb, h, w, interlaced, b.data(), tiff);
  if (sa.Position() != sb.Position() || sa.Position() < 0 || sa.Position() > sa.Size()) std::abort();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i] && !(a[i] == 0x00 && b[i] == 0xFF)) std::abort();

  // Round trip: the decoded indices, cut to the code size, come back whole.
  const int minCodeSize = bits < 2 ? 2 : bits;
  for (auto& p : a) p = static_cast<uint8_t>(p & ((1u << minCodeSize) - 1));
  vcl::TMemoryStream enc;
  bl::EncodeGIFLZW(enc, h, w, bits, a.data(), reinterlace);
  const auto* e = static_cast<const uint8_t*>(enc.Memory());
  if (enc.Size() < 3 || e[0] != minCodeSize || e[enc.Size() - 1] != 0) std::abort();
  std::vector<uint8_t> c(n, 0x5A);
  enc.SetPosition(0);
  bl::DecodeGIFLZW(enc, h, w, reinterlace, c.data(), false);
  if (enc.Position() != enc.Size() || c != a) std::abort();
  return 0;
}
