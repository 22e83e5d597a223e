// The multi-image component's loads of the formats that hold many images:
// TIFF pages, GIF frames, icons and cursors, DCX, DICOM series and PDF
// pages, from a stream. The first byte picks the format, the rest is the
// file. The result and the aborting flag agree, and every image that
// reached the container has pixels that can be read.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_mio.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  blfuzz::Init();
  vcl::TCustomMemoryStream input;
  input.SetPointer(const_cast<uint8_t*>(Data + 1), static_cast<int64_t>(Size - 1));
  bl::TBLMultiBitmap container(false);
  auto mio = bl::TPelmoraMIO::CreateFromBLMBitmap(&container);
  bool ok = false;
  const bool finished = blfuzz::Guarded([&] {
    switch (Data[0] % 7) {
      case 0: ok = mio->LoadFromStreamTIFF(input); break;
      case 1: ok = mio->LoadFromStreamGIF(input); break;
      case 2: ok = mio->LoadFromStreamICO(input); break;
      case 3: ok = mio->LoadFromStreamCUR(input); break;
      case 4: ok = mio->LoadFromStreamDCX(input); break;
      case 5: ok = mio->LoadFromStreamDICOM(input); break;
      default: ok = mio->LoadFromStreamPDF(input, 32, 32, ""); break;
    }
  });
  blfuzz::CheckMultiImageLoad(*mio, container, finished, ok);
  return 0;
}
