// The HEIF/AVIF codec module on arbitrary files: open, then every frame
// (up to a bound) and its thumbnail copied twice into buffers of different
// fill, which must come out equal (each pixel written, nothing past the
// rows touched), and the EXIF block, which must start with a TIFF header.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "platform/wic/wic.h"
#include "platform/wic/codec_backend.h"

namespace {

const wic::TCodecBackend* Backend() {
  static const wic::TCodecBackend& backend = blfuzz::LayerCodec(wic::GUID_ContainerFormatHeif);
  return &backend;
}

// Pictures up to this many bytes are copied; larger ones only opened.
constexpr size_t MaxCopyBytes = size_t{16} << 20;

void CheckFrame(wic::TBackendFrame& F) {
  const wic::TFrameInfo info = F.Info();
  if (info.Width == 0 || info.Height == 0 || info.Width > 65535 || info.Height > 65535 ||
      uint64_t{info.Width} * info.Height > (uint64_t{1} << 29))
    blfuzz::Fail("frame size out of range");
  const size_t row = static_cast<size_t>(info.Width) * static_cast<size_t>(wic::LayoutBits(info.Layout) / 8);
  const size_t stride = row + 8;  // spare bytes show writes past the row
  if (stride * info.Height > MaxCopyBytes) return;
  std::vector<uint8_t> a(stride * info.Height, 0x00), b(stride * info.Height, 0xFF);
  const bool okA = F.CopyRows(0, info.Height, a.data(), stride);
  const bool okB = F.CopyRows(0, info.Height, b.data(), stride);
  if (!okA || !okB) blfuzz::Fail("rows of an opened frame failed");
  for (size_t y = 0; y < info.Height; ++y)
    for (size_t i = 0; i < stride; ++i) {
      const uint8_t va = a[y * stride + i], vb = b[y * stride + i];
      if (i < row ? va != vb : (va != 0x00 || vb != 0xFF)) blfuzz::Fail("pixels not written or written outside");
    }
  if (F.CopyRows(info.Height, 1, a.data(), stride)) blfuzz::Fail("row past the end accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const wic::TCodecBackend* backend = Backend();
  backend->Probe(Data, Size < 256 ? Size : 256);
  auto decoder = backend->CreateDecoder();
  if (!decoder->Open(Data, Size)) {
    if (decoder->Error().empty()) blfuzz::Fail("refusal without a reason");
    return 0;
  }
  const uint32_t frames = decoder->FrameCount() < 8 ? decoder->FrameCount() : 8;
  for (uint32_t i = 0; i < frames; ++i) {
    auto frame = decoder->Frame(i);
    if (!frame) {
      if (decoder->Error().empty()) blfuzz::Fail("frame refused without a reason");
      continue;
    }
    CheckFrame(*frame);
    const std::vector<uint8_t> exif = frame->Exif();
    if (!exif.empty() && (exif.size() < 8 || (std::memcmp(exif.data(), "II*\0", 4) != 0 &&
                                              std::memcmp(exif.data(), "MM\0*", 4) != 0)))
      blfuzz::Fail("EXIF block without a TIFF header");
    if (auto thumb = frame->Thumbnail()) CheckFrame(*thumb);
  }
  return 0;
}
