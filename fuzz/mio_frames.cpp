// Every frame of a multi-page TIFF, an animated GIF or an icon through the
// multi-image component: the load ends without a fault, the TIFF page walk
// finds the pages the reader counts, and a TIFF load that succeeds holds
// every one of them.
#include <cstdint>
#include <string>

#include "formats/codecs/tiff.h"
#include "foundation/settings.h"
#include "fuzz/support/fuzz_support.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_mio.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  // A small file may unfold into many screen-sized frames.
  bl::BLGlobalSettings()->SetMultiImageLoadBudget(int64_t{64} << 20);
  vcl::TMemoryStream stream;
  stream.Write(Data, static_cast<int64_t>(Size));
  stream.SetPosition(0);
  const bool tiff = Size >= 4 && ((Data[0] == 'I' && Data[1] == 'I') || (Data[0] == 'M' && Data[1] == 'M'));
  const bool gif = Size >= 3 && Data[0] == 'G' && Data[1] == 'I' && Data[2] == 'F';
  bl::TPelmoraMIO mio;
  bool loaded = false;
  if (tiff) {
    bl::TTIFFPageChain chain;
    int32_t count = -1;
    bool walked = false;
    blfuzz::Guarded([&] { walked = bl::ReadTIFFPageChain(stream, chain); });
    stream.SetPosition(0);
    blfuzz::Guarded([&] { count = bl::GetTIFFImageCount(stream); });
    stream.SetPosition(0);
    if (walked && count >= 0 && static_cast<int64_t>(chain.Directories.size()) != count)
      blfuzz::Fail("the page walk and the reader count different pages");
    blfuzz::Guarded([&] { loaded = mio.LoadFromStreamTIFF(stream); });
    if (loaded && mio.BLMBitmap()->Count() != count) blfuzz::Fail("a load that succeeded lost pages");
  } else if (gif) {
    blfuzz::Guarded([&] { loaded = mio.LoadFromStreamGIF(stream); });
  } else {
    blfuzz::Guarded([&] { loaded = mio.LoadFromStreamICO(stream); });
  }
  if (loaded && mio.BLMBitmap()->Count() == 0) blfuzz::Fail("a load that succeeded holds no frame");
  return 0;
}
