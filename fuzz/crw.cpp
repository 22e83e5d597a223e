// The CRW heap walker: the metadata read and the preview load on the
// input as a file. Neither may throw; a preview reported loaded is there.
#include "bitmap/bitmap.h"
#include "formats/raster/camera_raw.h"
#include "foundation/streams.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  bl::TBLMemStream input(Data, static_cast<int64_t>(Size));
  bl::TIOParams params;
  bl::ReadCRWMetadata(input, params);
  bl::TBLBitmap preview;
  input.SetPosition(0);
  if (bl::LoadCRWEmbeddedJpeg(&preview, input) && preview.IsEmpty())
    blfuzz::Fail("a preview reported loaded is empty");
  return 0;
}
