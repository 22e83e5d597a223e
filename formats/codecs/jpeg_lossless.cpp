// Lossless transformation of a JPEG datastream: rotations, flips and crops
// move DCT coefficient blocks through the codec, never decoding pixels.
#include <cstdint>
#include <memory>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

std::unique_ptr<TBLGenericJPEG> CreateTransformCodec() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  const TBLImagingEngine engine = settings != nullptr ? settings->ActiveJPEGEngine(false) : blenNative;
  return CreateJPEGCodecForEngine(engine, TBLJPEGCodecUse::Transform);
}

// The records of one transformation, released on every path (also after
// an exception of the set-up); the library is torn down before the error
// manager it reports to.
struct TTransformCodec {
  std::unique_ptr<TBLGenericJPEG> Codec;

  ~TTransformCodec() { Release(); }

  void Release() {
    if (Codec == nullptr) return;
    auto quietly = [](auto&& Call) {
      try {
        Call();
      } catch (...) {
      }
    };
    quietly([&] { Codec->FreeTransformOption(); });
    quietly([&] { Codec->Comp_DestroyCompress(); });
    quietly([&] { Codec->Decomp_DestroyDecompress(); });
    quietly([&] { Codec->Decomp_CleanupReadStream(); });
    quietly([&] { Codec->Comp_CleanupWriteStream(); });
    quietly([&] { Codec->Decomp_FreeDecompStruct(); });
    quietly([&] { Codec->Comp_FreeCompStruct(); });
    quietly([&] { Codec->FreeErrorManager(); });
    Codec.reset();
  }
};

// Whether the header of the JPEG in Data (as the compressor wrote it) holds
// an APP0 or APP1 segment, after which the EXIF injection places its block.
bool HasApp0OrApp1(const uint8_t* Data, int64_t Size) {
  int64_t p = 2;
  while (p + 4 <= Size && Data[p] == 0xFF) {
    const uint8_t code = Data[p + 1];
    if (code == 0xE0 || code == 0xE1) return true;
    if (code == 0xDA || code == 0xD9) return false;
    p += 2 + ((Data[p + 2] << 8) | Data[p + 3]);
  }
  return false;
}

// Reads the transformed JPEG in Jpeg back small, resets its orientation
// (not for a crop, which keeps the picture's orientation), makes a new
// thumbnail from it and copies it to Out with that EXIF block. False when
// any of it fails.
bool RewriteEXIF(vcl::TMemoryStream& Jpeg, vcl::TStream& Out, int32_t Transform) {
  TBLBitmap scratch;
  TIOParams params(&scratch);
  params.OptimizeLoadingParams(160, 160, false);
  bool failed = false;
  TProgressRec progress;
  InitSilentProgressRec(failed, true, progress);
  Jpeg.SetPosition(0);
  ReadJPEGStream(Jpeg, nullptr, &scratch, params, progress, false, false, true, false, true, true, -1, false);
  if (failed || scratch.IsEmpty()) return false;
  if (Transform != jtCrop) params.SetEXIF_Orientation(1);
  // The EXIF block drops a thumbnail it cannot encode: no stale one stays.
  params.UpdateEXIFThumbnail(160, 160, rfTriangle, true);

  Jpeg.SetPosition(0);
  // A header without APP0 or APP1 (RGB and CMYK files carry only the
  // Adobe marker) has no EXIF block to bring up to date.
  if (!HasApp0OrApp1(static_cast<const uint8_t*>(Jpeg.Memory()), Jpeg.Size()))
    return Out.CopyFrom(&Jpeg, Jpeg.Size()) == Jpeg.Size();
  return InjectEXIFIntoJPEG(Jpeg, Out, params, progress) && !failed;
}

}  // namespace

void JPEGLosslessTransform(vcl::TStream& InStream, vcl::TStream& OutStream, TProgressRec& Progress, int32_t Transform,
                           bool ForceGrayscale, int32_t CopyMarkers, TRect CropRect, bool UpdateEXIF) {
  // The codec reports to a flag of its own, so that one set before the call
  // does not read as this call's failure.
  bool failed = false;
  auto finish = [&] {
    if (failed) SetAborting(Progress);
  };
  if (Transform < jtNone || Transform > jtRotate270 || CopyMarkers < jcopyNone || CopyMarkers > jcopyAll) {
    failed = true;
    return finish();
  }
  // Right and bottom are inclusive; 64 bits so that no edge wraps. An
  // empty or negative rectangle is refused by the codec once it knows the
  // image; here it is only kept from wrapping.
  const int64_t cropWidth = static_cast<int64_t>(CropRect.Right) - CropRect.Left + 1;
  const int64_t cropHeight = static_cast<int64_t>(CropRect.Bottom) - CropRect.Top + 1;
  auto toInt = [](int64_t v) { return static_cast<int32_t>(v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : v); };
  if (Transform == jtCrop && (cropWidth < 1 || cropHeight < 1 || CropRect.Left < 0 || CropRect.Top < 0)) {
    failed = true;
    return finish();
  }

  const int64_t start = FindJPEGStart(InStream, true);
  if (start < 0) {
    failed = true;
    return finish();
  }
  InStream.SetPosition(start);

  // The plug-in codec raises here when its library is missing.
  TTransformCodec t;
  t.Codec = CreateTransformCodec();
  TBLGenericJPEG& codec = *t.Codec;
  std::unique_ptr<vcl::TMemoryStream> memory;
  if (UpdateEXIF) memory = std::make_unique<vcl::TMemoryStream>();
  vcl::TStream& target = memory != nullptr ? static_cast<vcl::TStream&>(*memory) : OutStream;

  codec.Decomp_AllocDecompStruct();
  codec.Comp_AllocCompStruct();
  codec.CreateErrorManager(&failed);
  codec.Decomp_SetErrorManager();
  codec.Comp_SetErrorManager();
  codec.Decomp_CreateDecompress();
  codec.Decomp_SetupReadStream(&InStream, &failed);
  codec.Comp_CreateCompress();
  codec.CreateTransformOption(Transform, true, ForceGrayscale, CropRect.Left, CropRect.Top, toInt(cropWidth),
                              toInt(cropHeight));
  codec.Comp_SetupWriteStream(&target, &failed);
  if (failed) return finish();

  try {
    codec.JCopyMarkersSetup(CopyMarkers);
    codec.Decomp_ReadHeader(true);
    // A file that ends before its first scan's data holds no picture: it
    // is not turned into one made of nothing.
    if (failed) return finish();
    codec.JTransformRequestWorkspace();
    void* source = codec.ReadCoefficients();
    codec.CopyCritialParameters();
    void* destination = codec.JTransformAdjustParameters(source);
    codec.WriteCoefficients(destination);
    codec.JCopyMarkersExecute(CopyMarkers);
    codec.JTransformExecuteTransformation(source);
    codec.Comp_FinishCompress();
    codec.Comp_DestroyCompress();
    codec.Decomp_FinishDecompress();
    codec.Decomp_DestroyDecompress();
  } catch (...) {
    failed = true;
  }
  t.Release();
  if (failed) return finish();

  if (memory != nullptr) {
    try {
      failed = !RewriteEXIF(*memory, OutStream, Transform);
    } catch (...) {
      failed = true;
    }
  }
  finish();
}

}  // namespace bl
