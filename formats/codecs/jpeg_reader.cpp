#include "formats/codecs/jpeg.h"

#include "formats/codecs/jpeg_codec.h"
#include "foundation/probe_io.h"

namespace bl {

int32_t ReadJPEGStream(vcl::TStream& Stream, vcl::TStream* TablesStream, TBLBitmap* Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress, bool ParamsOnly, bool RawColor, bool ReadMetadata, bool InvertCMYK,
                       bool ApplyICC, bool ReadICC, int32_t MaxRows, bool NativePixelFormat) {
  std::unique_ptr<TBLGenericJPEG> codec;
  return ReadJPEGStreamWithCodec(Stream, TablesStream, Bitmap, IOParams, Progress, ParamsOnly, RawColor, ReadMetadata,
                                 InvertCMYK, ApplyICC, ReadICC, MaxRows, NativePixelFormat, codec, false);
}

int32_t ReadJPEGStreamWithCodec(vcl::TStream&, vcl::TStream*, TBLBitmap*, TIOParams&, TProgressRec& Progress, bool,
                                bool, bool, bool, bool, bool, int32_t, bool, std::unique_ptr<TBLGenericJPEG>& Codec,
                                bool) {
  Codec.reset();
  ReportNotAvailable(Progress);
  return 0;
}

void ReadJPEGICCProfile(vcl::TStream&, TIOParams&) {}

int32_t GetJPEGStreamLength(vcl::TStream&) { return 0; }

}  // namespace bl
