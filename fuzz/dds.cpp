// The DDS codec on arbitrary files: the header checks, then every frame
// (up to a bound) decoded twice into buffers of different fill, which must
// come out equal (each pixel written, nothing past the rows touched; a
// refused frame leaves the buffer alone), a run of its rows decoded alone
// against them, and the top picture written and read back unchanged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "platform/wic/dds_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  wic::TDdsDecoder d;
  if (!d.Open(Data, Size)) {
    if (d.Error().empty() || d.IsOpen() || d.FrameCount() != 0) blfuzz::Fail("refusal without a reason");
    return 0;
  }
  const wic::TDdsInfo& info = d.Info();
  if (info.Width == 0 || info.Height == 0 || uint64_t{info.Width} * info.Height > wic::DdsMaxPixels ||
      info.MipCount == 0 || d.FrameCount() == 0)
    blfuzz::Fail("bad header accepted");

  const uint32_t frames = d.FrameCount() < 256 ? d.FrameCount() : 256;
  for (uint32_t f = 0; f < frames; ++f) {
    uint32_t s = 0, m = 0, z = 0;
    if (!d.FrameAt(f, s, m, z)) blfuzz::Fail("frame index lost");
    const uint32_t w = d.MipWidth(m), h = d.MipHeight(m);
    // One spare pixel per row shows writes past the row.
    const size_t stride = (static_cast<size_t>(w) + 1) * 4;
    std::vector<uint8_t> a(stride * h, 0x00), b(stride * h, 0xFF);
    const bool okA = d.Decode(s, m, z, a.data(), stride);
    const bool okB = d.Decode(s, m, z, b.data(), stride);
    if (okA != okB) blfuzz::Fail("decode not repeatable");
    if (f == 0 && !okA) blfuzz::Fail("top picture of an opened file failed");
    for (size_t y = 0; y < h; ++y) {
      const uint8_t* ra = a.data() + y * stride;
      const uint8_t* rb = b.data() + y * stride;
      for (size_t i = 0; i < stride; ++i) {
        const bool inRow = i < static_cast<size_t>(w) * 4;
        if (okA && inRow ? ra[i] != rb[i] : (ra[i] != 0x00 || rb[i] != 0xFF)) blfuzz::Fail("pixels not written or written outside");
      }
    }
    if (okA) {
      // A run of rows that cuts block rows at both ends decodes as the
      // same rows of the whole picture, into its own rows only.
      const uint32_t top = h / 3, count = h - top - (h > 5 ? 2 : 0);
      std::vector<uint8_t> run(stride * (count + 1), 0x5A);
      if (!d.DecodeRows(s, m, z, top, count, run.data(), stride)) blfuzz::Fail("run of rows refused");
      for (size_t y = 0; y < count; ++y)
        if (std::memcmp(run.data() + y * stride, a.data() + (top + y) * stride, static_cast<size_t>(w) * 4) != 0 ||
            run[y * stride + static_cast<size_t>(w) * 4] != 0x5A)
          blfuzz::Fail("run of rows differs from the picture");
      for (size_t i = count * stride; i < run.size(); ++i)
        if (run[i] != 0x5A) blfuzz::Fail("run of rows written past its end");
      if (d.DecodeRows(s, m, z, top, h - top + 1, run.data(), stride)) blfuzz::Fail("rows past the picture");
      // A slice said to have no alpha is opaque, and its three-byte rows
      // are the colours of the four-byte ones, nothing past them written.
      if (!d.SliceHasAlpha(s, m, z)) {
        for (size_t y = 0; y < h; ++y)
          for (size_t x = 0; x < w; ++x)
            if (a[y * stride + x * 4 + 3] != 255) blfuzz::Fail("alpha in a slice said to have none");
        if (d.RowGroup() == 4) {
          const size_t stride3 = static_cast<size_t>(w) * 3 + 1;
          std::vector<uint8_t> three(stride3 * h, 0x5A);
          if (!d.DecodeRows(s, m, z, 0, h, three.data(), stride3, true)) blfuzz::Fail("three-byte rows refused");
          for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x)
              if (std::memcmp(three.data() + y * stride3 + x * 3, a.data() + y * stride + x * 4, 3) != 0)
                blfuzz::Fail("three-byte rows differ");
            if (three[y * stride3 + static_cast<size_t>(w) * 3] != 0x5A) blfuzz::Fail("three-byte row overran");
          }
        }
      }
    }
    if (f == 0) {
      std::vector<uint8_t> tight(static_cast<size_t>(w) * h * 4);
      for (size_t y = 0; y < h; ++y) std::memcpy(tight.data() + y * w * 4, a.data() + y * stride, static_cast<size_t>(w) * 4);
      std::vector<uint8_t> file, back;
      wic::TDdsDecoder again;
      if (!wic::EncodeDds(w, h, tight.data(), static_cast<size_t>(w) * 4, file) || !again.Open(file.data(), file.size()) ||
          !again.DecodeTop(back) || back != tight)
        blfuzz::Fail("round trip");
    }
  }
  return 0;
}
