// The HD Photo codec module on arbitrary files: the probe, our directory
// checks and jxrlib behind them (in the module's decode helper process,
// whose faults must come back as failures with a reason), the EXIF block,
// and the picture decoded twice into buffers of different fill (at full
// and at a reduced size), which must come out equal: every pixel written,
// nothing past the rows, nothing written by a decode that failed.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "platform/wic/wic.h"
#include "platform/wic/codec_backend.h"

namespace {

const wic::TCodecBackend* Backend() {
  static const wic::TCodecBackend& backend = blfuzz::LayerCodec(wic::GUID_ContainerFormatWmp);
  return &backend;
}

void CheckDecode(wic::TBackendFrame& Frame) {
  const wic::TFrameInfo info = Frame.Info();
  const size_t row = (size_t(info.Width) * size_t(wic::LayoutBits(info.Layout)) + 7) / 8;
  // One spare byte per row shows writes past the row.
  const size_t stride = row + 1;
  std::vector<uint8_t> a(stride * info.Height, 0x00), b(stride * info.Height, 0xFF);
  const bool okA = Frame.CopyRows(0, info.Height, a.data(), stride);
  const bool okB = Frame.CopyRows(0, info.Height, b.data(), stride);
  if (okA != okB) blfuzz::Fail("decode not repeatable");
  if (!okA && Frame.Error().empty()) blfuzz::Fail("failure without a reason");
  for (size_t y = 0; y < info.Height; ++y)
    for (size_t i = 0; i < stride; ++i) {
      const uint8_t va = a[y * stride + i], vb = b[y * stride + i];
      if (okA && i < row ? va != vb : (va != 0x00 || vb != 0xFF)) blfuzz::Fail("pixels not written or written outside");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const wic::TCodecBackend* backend = Backend();
  backend->Probe(Data, Size < 256 ? Size : 256);
  auto decoder = backend->CreateDecoder();
  if (!decoder->Open(Data, Size)) {
    if (decoder->Error().empty() || decoder->FrameCount() != 0) blfuzz::Fail("refusal without a reason");
    return 0;
  }
  auto frame = decoder->Frame(0);
  if (frame == nullptr) return 0;
  const wic::TFrameInfo info = frame->Info();
  if (info.Width == 0 || info.Height == 0 || info.Width > 65535 || info.Height > 65535) blfuzz::Fail("bad size accepted");
  const std::vector<uint8_t> exif = frame->Exif();
  if (!exif.empty() && (exif.size() < 8 || std::memcmp(exif.data(), "II*\0", 4) != 0)) blfuzz::Fail("bad EXIF block");
  // Pictures a small input claims to be huge are not worth the memory.
  if (uint64_t{info.Width} * info.Height > (uint64_t{1} << 22)) return 0;
  CheckDecode(*frame);
  uint32_t w = (info.Width + 3) / 4, h = (info.Height + 3) / 4;
  if (!frame->ClosestSize(w, h) || !frame->SetDecodeSize(w, h)) blfuzz::Fail("reduced size refused");
  CheckDecode(*frame);
  return 0;
}
