#include "platform/codecplugin/bllib_jpeg12.h"

#include "platform/rtl/modules.h"

#include <mutex>
#include <string>

namespace codecplugin {

namespace {

uint32_t BigEndian16(const uint8_t* P) { return uint32_t(P[0]) << 8 | P[1]; }

// The frame header, checked before the library sees the data: a 12-bit
// DCT frame of 1 or 3 components within the size limit.
bool ReadFrameHeader(const uint8_t* Data, size_t Size, TJPEG12Image& Image) {
  if (Size < 4 || Data[0] != 0xFF || Data[1] != 0xD8) return false;
  size_t at = 2;
  for (;;) {
    while (at < Size && Data[at] != 0xFF) ++at;
    while (at < Size && Data[at] == 0xFF) ++at;
    if (at >= Size) return false;
    const uint8_t code = Data[at++];
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;
    // End of image or a scan before any frame.
    if (code == 0xD9 || code == 0xDA || Size - at < 2) return false;
    const size_t length = BigEndian16(Data + at);
    if (length < 2 || length > Size - at) return false;
    const uint8_t* body = Data + at + 2;
    at += length;
    if (code < 0xC0 || code > 0xCF || code == 0xC4 || code == 0xC8 || code == 0xCC) continue;
    // Baseline, extended and progressive Huffman frames only: the library
    // has no lossless or arithmetic decoding for 12 bits.
    if (code > 0xC2 || length < 8) return false;
    const int32_t components = body[5];
    if (body[0] != 12 || (components != 1 && components != 3) || length != 8 + 3 * size_t(components)) return false;
    Image.Height = int32_t(BigEndian16(body + 1));
    Image.Width = int32_t(BigEndian16(body + 3));
    Image.Components = components;
    Image.Progressive = code == 0xC2;
    if (Image.Width < 1 || Image.Height < 1) return false;
    const uint64_t samples = uint64_t(Image.Width) * uint64_t(Image.Height) * uint64_t(components);
    // A sequential scan spends at least a bit or two on every 8 x 8 block:
    // far fewer bytes than this cannot hold the frame, and are not worth
    // allocating its samples for.
    if (!Image.Progressive && samples > 1024 * uint64_t(Size)) return false;
    return samples * 2 <= kMaxJPEG12Bytes;
  }
}

using TDecode = int (*)(const uint8_t*, uint32_t, uint16_t*, uint32_t, int32_t);

// The module's entry, opened once: from the running program's folder, else
// where the build put it. nullptr when neither loads.
TDecode ModuleDecode() {
  static TDecode decode = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef BL_JPEG12_MODULE
    const char* built = BL_JPEG12_MODULE;
#else
    const char* built = nullptr;
#endif
    void* module = vcl::OpenCodecModule("libtolvane_jpeg12.so", built);
    decode = reinterpret_cast<TDecode>(vcl::CodecModuleSymbol(module, "tolvane_jpeg12_decode"));
  });
  return decode;
}

}  // namespace

bool ReadJPEG12Header(const uint8_t* Data, size_t Size, TJPEG12Image& Image) {
  Image = TJPEG12Image{};
  return Data != nullptr && Size <= UINT32_MAX && ReadFrameHeader(Data, Size, Image);
}

bool DecompressJPEG12(const uint8_t* Data, size_t Size, TJPEG12Image& Image) {
  Image = TJPEG12Image{};
  if (Data == nullptr || Size > UINT32_MAX || !ReadFrameHeader(Data, Size, Image)) return false;
  const TDecode decode = ModuleDecode();
  if (decode == nullptr) return false;
  try {
    const size_t count = size_t(Image.Width) * size_t(Image.Height) * size_t(Image.Components);
    Image.Samples.assign(count, 0);
    if (decode(Data, uint32_t(Size), Image.Samples.data(), uint32_t(count * 2), Image.Components) != 1) {
      Image.Samples.clear();
      return false;
    }
    Image.Color = Image.Components == 1 ? TJPEG12Color::Grey : TJPEG12Color::RGB;
    return true;
  } catch (const std::bad_alloc&) {
    Image.Samples.clear();
    return false;
  }
}

}  // namespace codecplugin
