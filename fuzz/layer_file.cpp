// Layer files: the header with its thumbnail, the layers into a list, and
// the component's load and parameter read of type 26. A file that loads
// saves again, and what it saves loads to the same bytes; a file that does
// not load leaves the list as it was.
#include <memory>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"
#include "layers/layer_file.h"
#include "layers/layers.h"
#include "platform/rtl/streams.h"

namespace {

std::vector<uint8_t> Save(const layers::TBLLayerList& List) {
  vcl::TMemoryStream out;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  layers::TBLLayerFileWriteOptions options;
  options.Thumbnail = false;
  if (!layers::SaveLayersToStream(out, List, options, progress)) blfuzz::Fail("a loaded list does not save");
  const auto* p = static_cast<const uint8_t*>(out.Memory());
  return std::vector<uint8_t>(p, p + out.Size());
}

bool Load(const uint8_t* Data, size_t Size, layers::TBLLayerList& List) {
  vcl::TMemoryStream stream;
  stream.Write(Data, static_cast<int64_t>(Size));
  stream.SetPosition(0);
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  return layers::LoadLayersFromStream(stream, List, false, progress);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > (1u << 22)) return 0;
  {
    vcl::TMemoryStream stream;
    stream.Write(Data, static_cast<int64_t>(Size));
    stream.SetPosition(0);
    layers::TBLLayerFileHeader header;
    bl::TBLBitmap thumbnail;
    bool read = false;
    if (layers::ReadLayerFileHeader(stream, header, &thumbnail, &read) && read && thumbnail.IsEmpty())
      blfuzz::Fail("a thumbnail read as empty");
    stream.SetPosition(0);
    (void)layers::IsLayerFileStream(stream);
    if (stream.Position() != 0) blfuzz::Fail("the probe moved the stream");
  }

  layers::TBLLayerList list;
  list.Add(std::make_unique<layers::TBLImageLayer>());
  list.Add(std::make_unique<layers::TBLTextLayer>());
  if (!Load(Data, Size, list)) {
    if (list.Count() != 2 || list.Items(1).Kind() != layers::bllkText) blfuzz::Fail("a failed load changed the list");
  } else {
    const std::vector<uint8_t> once = Save(list);
    layers::TBLLayerList again;
    if (!Load(once.data(), once.size(), again)) blfuzz::Fail("a saved list does not load");
    if (Save(again) != once) blfuzz::Fail("a saved list loads to other layers");
  }

  // The component: parameters only, then the whole load merged into its bitmap.
  blfuzz::Guarded([&] {
    bl::TPelmoraIO io;
    vcl::TMemoryStream stream;
    stream.Write(Data, static_cast<int64_t>(Size));
    stream.SetPosition(0);
    io.ParamsFromStream(stream, 26);
    stream.SetPosition(0);
    if (io.LoadFromStreamBLN(stream, false) && io.BLBitmap()->IsEmpty()) blfuzz::Fail("a load succeeded without pixels");
  });
  return 0;
}
