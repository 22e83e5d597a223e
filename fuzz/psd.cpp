// Photoshop documents (type 24) through the dispatcher: parameters only,
// then the full load. Then the reader directly: the merged image into the
// component's bitmap with both unwritten-pixel fills, and a read with a
// layer list, since layers take roads (masks, deleted layers, one-layer
// documents) the merged load never does. A finished layered read keeps no
// empty layer and gives the same layers whatever the fill.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/psd.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"
#include "layers/layers.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

// Reads Data into Bitmap (may be null) and Layers (may be null); answers
// whether it finished without the aborting flag or an exception.
bool Read(const uint8_t* Data, size_t Size, bl::TBLBitmap* Bitmap, layers::TBLLayerList* Layers) {
  vcl::TMemoryStream stream;
  stream.Write(Data, static_cast<int64_t>(Size));
  stream.SetPosition(0);
  bl::TIOParams params;
  params.SetPSD_LoadLayers(Layers != nullptr);
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  const bool finished = blfuzz::Guarded([&] { bl::ReadPSDStream(stream, Bitmap, params, Layers, Layers != nullptr, progress); });
  return finished && !aborting;
}

// Each layer as its place, size, mask flag and pixel bytes (small layers only).
std::vector<std::vector<uint8_t>> LayerBytes(const layers::TBLLayerList& List) {
  std::vector<std::vector<uint8_t>> out;
  for (int32_t i = 0; i < List.Count(); ++i) {
    layers::TBLImageLayer* layer = List.ImageLayer(i);
    if (layer == nullptr) blfuzz::Fail("a layer that is not an image layer");
    bl::TBLBitmap& b = layer->Bitmap();
    if (b.Width() <= 0 || b.Height() <= 0) blfuzz::Fail("an empty layer kept");
    std::string head = std::to_string(layer->PosX()) + "," + std::to_string(layer->PosY()) + "," + std::to_string(b.Width()) + "x" +
                       std::to_string(b.Height()) + "," + std::to_string(b.PixelFormat()) + (layer->IsMask() ? "m" : "");
    std::vector<uint8_t> bytes(head.begin(), head.end());
    const int64_t rowBytes = int64_t{b.Width()} * b.BitCount() / 8;
    if (rowBytes * b.Height() <= (1 << 22)) {
      for (int32_t y = 0; y < b.Height(); ++y) {
        const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
        bytes.insert(bytes.end(), row, row + rowBytes);
      }
      if (bl::TBLBitmap* alpha = b.AlphaChannelOpt(); alpha != nullptr)
        for (int32_t y = 0; y < alpha->Height(); ++y) {
          const auto* row = static_cast<const uint8_t*>(alpha->GetScanline(y));
          bytes.insert(bytes.end(), row, row + alpha->Width());
        }
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::FuzzImageFormat(Data, Size, 24);

  blfuzz::Init();
  blfuzz::CheckFullLoad([&](bl::TPelmoraIO& IO) { return Read(Data, Size, IO.BLBitmap(), nullptr); });

  std::vector<std::vector<uint8_t>> first;
  for (int32_t fill : {0x00, 0xFF}) {
    bl::SetUnwrittenPixelFill(fill);
    bl::TBLBitmap bitmap;
    layers::TBLLayerList list;
    const bool ok = Read(Data, Size, &bitmap, &list);
    bl::SetUnwrittenPixelFill(-1);
    // Layers made before a failure stay in the list; only a finished read is held to this.
    if (!ok) {
      if (fill == 0xFF) blfuzz::Fail("the layered read's success depends on the fill of unwritten pixels");
      break;
    }
    std::vector<std::vector<uint8_t>> got = LayerBytes(list);
    if (fill == 0x00)
      first = std::move(got);
    else if (got != first)
      blfuzz::Fail("a layered read left layer pixels unwritten");
  }
  return 0;
}
