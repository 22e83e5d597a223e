// Photoshop documents (type 24) through the dispatcher: parameters only,
// then the full load. Then the reader directly with a layer list, since
// layers take roads (masks, deleted layers, one-layer documents) the
// merged load never does; every layer must come out with a sane size.
#include <cstdlib>
#include <memory>

#include "bitmap/bitmap.h"
#include "formats/raster/psd.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/layers/layers.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::FuzzImageFormat(Data, Size, 24);

  blfuzz::Init();
  vcl::TMemoryStream stream;
  stream.Write(Data, static_cast<int64_t>(Size));
  stream.SetPosition(0);
  bl::TIOParams params;
  params.SetPSD_LoadLayers(true);
  bl::TBLBitmap bitmap;
  layers::TBLLayerList list;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  // Layers made before a failure stay in the list; only a finished read is held to this.
  if (blfuzz::Guarded([&] { bl::ReadPSDStream(stream, &bitmap, params, &list, true, progress); }) && !aborting) {
    for (int32_t i = 0; i < list.Count(); ++i) {
      auto* layer = list.ImageLayer(i);
      if (layer == nullptr) blfuzz::Fail("a layer that is not an image layer");
      if (layer->Bitmap().Width() <= 0 || layer->Bitmap().Height() <= 0) blfuzz::Fail("an empty layer kept");
    }
  }
  return 0;
}
