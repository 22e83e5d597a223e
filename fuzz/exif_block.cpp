// EXIF blocks as JPEG APP1 segments and PNG chunks carry them: with and
// without the "Exif" header check, maker notes decoded.
#include "foundation/settings.h"
#include "fuzz/support/fuzz_support.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "params/maker_notes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > 1 << 20) return 0;
  bl::BLGlobalSettings()->SetEXIFMakerNotesHandling(bl::blmhDecodeAndSaveRaw);
  for (bool checkHeader : {true, false}) {
    bl::TIOParams params;
    blfuzz::Guarded([&] { bl::ParseEXIFBlock(Data, static_cast<int32_t>(Size), params, checkHeader); });
    // What the maker note kept must be readable.
    blfuzz::Guarded([&] {
      bl::TBLTagsHandler* note = params.EXIF_MakerNote();
      for (uint16_t tag = 0; tag < 8; ++tag) {
        note->GetInteger(tag);
        note->GetString(tag);
        note->GetRawData(tag);
      }
    });
  }
  return 0;
}
