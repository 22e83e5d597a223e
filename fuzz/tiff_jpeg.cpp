// TIFF images of JPEG strips and tiles, old-style JPEG and planar strips,
// and EXIF blocks with their JPEG thumbnail: the dispatcher's load (which
// must write every pixel it hands back), a native-format read with a
// request for a scaled thumbnail that the strips must ignore, and the
// input taken as an EXIF block.
#include <memory>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/tiff.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size == 0 || Size > 1 << 20) return 0;
  blfuzz::FuzzImageFormat(Data, Size, 1, true);

  const uint8_t choice = Data[Size - 1];
  vcl::TMemoryStream ms;
  ms.WriteBuffer(Data, static_cast<int64_t>(Size));
  ms.SetPosition(0);
  bl::TIOParams params;
  params.SetNativePixelFormat((choice & 1) != 0);
  params.SetJPEG_GetExifThumbnail((choice & 2) != 0);
  params.SetJPEG_Scale((choice & 4) != 0 ? bl::ioJPEG_FULLSIZE : bl::ioJPEG_EIGHTH);
  const bool exifThumb = (choice & 8) != 0;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  int32_t pages = 0;
  bl::TBLMask* mask = nullptr;
  bl::TBLBitmap bitmap;
  blfuzz::Guarded([&] {
    bl::ReadTIFFStream(&bitmap, ms, pages, params, progress, false, mask, true, false, exifThumb, exifThumb, nullptr);
  });
  const std::unique_ptr<bl::TBLMask> owned(mask);

  bl::TIOParams exif;
  blfuzz::Guarded([&] { bl::ParseEXIFBlock(Data, static_cast<int32_t>(Size), exif, false); });
  return 0;
}
