// The marker copy of the EXIF and IPTC injections: the first byte chooses
// the injection and what is injected, the rest is the JPEG. A copy that
// succeeds starts with SOI; none may crash, hang or read out of bounds.
#include <string>
#include <vector>

#include "formats/codecs/jpeg.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size < 1 || Size > (1u << 20)) return 0;
  const uint8_t choice = Data[0];
  vcl::TMemoryStream in, out;
  in.WriteBuffer(Data + 1, static_cast<int64_t>(Size - 1));
  in.SetPosition(0);
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  bool ok = false;
  if (choice & 1) {
    bl::TIOParams params(nullptr);
    params.SetEXIF_HasEXIFData((choice & 2) != 0);
    params.SetEXIF_Make(std::string(static_cast<size_t>(choice >> 2), 'm'));
    ok = bl::InjectEXIFIntoJPEG(in, out, params, progress);
  } else {
    bl::TBLIPTCInfoList list;
    if (choice & 2) list.AddStringItem(2, 25, std::string(static_cast<size_t>(choice >> 2), 'k'));
    ok = bl::InjectIPTCIntoJPEG(in, out, list, progress);
  }
  const auto* written = static_cast<const uint8_t*>(out.Memory());
  if (ok && (out.Size() < 2 || written[0] != 0xFF || written[1] != 0xD8))
    blfuzz::Fail("a copy that succeeded does not start with SOI");
  return 0;
}
