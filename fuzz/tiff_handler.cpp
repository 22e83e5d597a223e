// The TIFF page and tag editor: a file loaded from bytes, its tags read and
// copied, written to memory and loaded again; what it wrote must load with
// the same number of pages.
#include "fuzz/support/fuzz_support.h"
#include "io/tiff_handler.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > 1 << 20) return 0;
  vcl::TMemoryStream ms;
  ms.WriteBuffer(Data, static_cast<int64_t>(Size));
  ms.SetPosition(0);
  blfuzz::Guarded([&] {
    bl::TBLTIFFHandler h;
    if (!h.ReadStream(ms)) return;
    bl::TBLTIFFHandler copy;
    copy.InsertPage(0);
    for (int32_t p = 0; p < h.PageCount() && p < 8; ++p) {
      for (int32_t t = 0; t < h.GetTagsCount(p); ++t) {
        h.GetValue(p, t, 0);
        h.GetValue(p, t, 1);
        h.GetString(p, t);
        h.GetTagDescription(p, t);
        if (copy.LittleEndian() == h.LittleEndian()) copy.CopyTag(p, t, h, 0);
      }
    }
    if (h.PageCount() > 1) {
      h.InsertPage(0, h, h.PageCount() - 1);
      h.DeletePage(1);
    }
    vcl::TMemoryStream out;
    h.WriteStream(out, -1);
    out.SetPosition(0);
    bl::TBLTIFFHandler again;
    if (!again.ReadStream(out) || again.PageCount() != h.PageCount()) blfuzz::Fail("written pages did not load back");
    vcl::TMemoryStream one;
    copy.WriteStream(one, 0);
  });
  return 0;
}
