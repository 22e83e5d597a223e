// PDF pages from untrusted bytes through the bridge, fitted into 64 x 64:
// any failure must be the result -1 with the sizes 0, never an exception
// or a crash; a page drawn must have the size the rules give, and a page
// past the last one must draw nothing and leave the sizes 0. Inputs that
// take the engine long are cut by the fuzzer's per-input timeout.
#include <cstdint>
#include <cstddef>

#include "formats/vector/pdf.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  vcl::TMemoryStream stream;
  stream.WriteBuffer(Data, static_cast<int64_t>(Size));
  const int32_t rotation = Size > 0 ? Data[Size - 1] & 3 : 0;
  for (int pass = 0; pass < 2; ++pass) {
    stream.SetPosition(0);
    vcl::TBitmap bmp;
    bl::TIOParams params;
    int32_t w = 9, h = 9, dx = 9, dy = 9;
    // The first pass draws page 0; the second asks for the page after the
    // last, which must draw nothing.
    const int32_t page = pass == 0 ? 0 : 1 << 20;
    const int32_t count =
        bl::ReadPDFStream(&bmp, &params, stream, page, 64, 64, "", w, h, dx, dy, rotation, vcl::clWhite, {});
    if (count < 0) {
      if (w != 0 || h != 0 || dx != 0 || dy != 0) blfuzz::Fail("a failed read left sizes behind");
      return 0;
    }
    if (page >= count) {
      if (w != 0 || h != 0 || dx != 0 || dy != 0 || bmp.Width() != 0) blfuzz::Fail("a missing page was drawn");
      continue;
    }
    if (bmp.Width() > 64 || bmp.Height() > 64) blfuzz::Fail("the page does not fit the requested size");
    if (bmp.Width() > 0 && bmp.PixelFormat() != vcl::pf24bit) blfuzz::Fail("the page is not 24-bit");
    if (params.PDF_FileVersion().empty()) blfuzz::Fail("no file version");
  }
  return 0;
}
