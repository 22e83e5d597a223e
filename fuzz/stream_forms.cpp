// The small stream forms: the component stream header and the
// length-prefixed strings and string lists. The first byte picks the form.
#include "foundation/stream_strings.h"
#include "foundation/streams.h"
#include "fuzz/support/fuzz_support.h"
#include "io/component_header.h"
#include "platform/rtl/lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size == 0) return 0;
  bl::TBLMemStream stream(Data + 1, static_cast<int64_t>(Size - 1));
  blfuzz::Guarded([&] {
    switch (Data[0] % 5) {
      case 0: {
        bl::TBLComponentHeader header;
        if (bl::ReadComponentHeader(stream, header) && header.DataStart + header.Length > stream.Size())
          blfuzz::Fail("a component header announces data past the stream's end");
        break;
      }
      case 1: {
        bl::TBLComponentHeader header;
        bl::ReadComponentHeader(stream, header, /*CheckLength*/ false);
        break;
      }
      case 2: (void)bl::LoadAnsiStringFromStream(stream); break;
      case 3: (void)bl::LoadWideStringFromStream(stream); break;
      default: {
        vcl::TStringList list;
        bl::LoadStringListFromStream(stream, list);
        break;
      }
    }
  });
  return 0;
}
