// The lossless JPEG transformation: the first input bytes choose the
// transformation, grey output, the markers copied and the crop rectangle;
// the rest is the file. No exception may leave it, and what it answers as
// done must be a JPEG no larger than the picture it came from.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/types.h"

namespace {

constexpr size_t kHead = 10;

struct TSize {
  bool Ok = false;
  int32_t Width = 0, Height = 0;
};

// The frame size in the header at the stream's position, through the
// native codec.
TSize HeaderSize(vcl::TStream& Stream) {
  TSize size;
  std::unique_ptr<bl::TBLGenericJPEG> codec = bl::NativeJPEGAccess()->CreateObj();
  bool aborting = false;
  codec->Decomp_AllocDecompStruct();
  codec->CreateErrorManager(&aborting);
  codec->Decomp_SetErrorManager();
  codec->Decomp_CreateDecompress();
  codec->Decomp_SetupReadStream(&Stream, &aborting);
  try {
    codec->Decomp_ReadHeader(true);
    size.Ok = !aborting;
    size.Width = codec->Decomp_GetImageWidth();
    size.Height = codec->Decomp_GetImageHeight();
  } catch (const bl::EBLJpegException&) {
  }
  codec->Decomp_DestroyDecompress();
  codec->Decomp_CleanupReadStream();
  codec->FreeErrorManager();
  codec->Decomp_FreeDecompStruct();
  return size;
}

int16_t Int16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size < kHead || Size > (1u << 20)) return 0;
  // 0..8 are the transformations; 9 stands for a code out of range.
  const int32_t transform = Data[0] % 10;
  const bool grey = (Data[1] & 1) != 0;
  const int32_t copy = (Data[1] >> 1) % 4;  // 3: an option out of range
  const bool updateExif = (Data[1] & 0x40) != 0;
  bl::TRect crop{Int16(Data + 2), Int16(Data + 4), Int16(Data + 6), Int16(Data + 8)};

  vcl::TMemoryStream in, out;
  in.Write(Data + kHead, static_cast<int64_t>(Size - kHead));
  in.SetPosition(0);
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  try {
    bl::JPEGLosslessTransform(in, out, progress, transform, grey, copy, crop, updateExif);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    blfuzz::Fail("an exception left the transformation");
  }
  if (aborting) return 0;
  if (transform > bl::jtRotate270 || copy > bl::jcopyAll) blfuzz::Fail("a bad code was taken");

  in.SetPosition(0);
  in.SetPosition(bl::FindJPEGStart(in, true));
  const TSize source = HeaderSize(in);
  out.SetPosition(0);
  const TSize result = HeaderSize(out);
  if (!source.Ok) blfuzz::Fail("a file without a picture was transformed");
  if (!result.Ok) blfuzz::Fail("the transformation wrote no readable JPEG");
  const bool turned = transform == bl::jtTranspose || transform == bl::jtTransverse ||
                      transform == bl::jtRotate90 || transform == bl::jtRotate270;
  const int32_t width = turned ? source.Height : source.Width;
  const int32_t height = turned ? source.Width : source.Height;
  if (result.Width < 1 || result.Height < 1 || result.Width > width || result.Height > height)
    blfuzz::Fail("the result is larger than the picture");
  return 0;
}
