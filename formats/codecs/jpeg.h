// JPEG images (type 3).
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/defs.h"
#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLGenericJPEG;
class TBLIPTCInfoList;
struct TProgressRec;

// Fills the bitmap (unless ParamsOnly) and the JPEG_ parameters with the
// markers, EXIF, IPTC, XMP and resolution. MaxRows -1 reads every row.
// Returns the rows read.
int32_t ReadJPEGStream(vcl::TStream& Stream, vcl::TStream* TablesStream, TBLBitmap* Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress, bool ParamsOnly, bool RawColor, bool ReadMetadata, bool InvertCMYK,
                       bool ApplyICC, bool ReadICC, int32_t MaxRows, bool NativePixelFormat);
// The same with a codec to reuse (Codec not null) or to create; with
// KeepCodec the codec stays in Codec for the next strip, otherwise it is
// destroyed and Codec becomes null.
int32_t ReadJPEGStreamWithCodec(vcl::TStream& Stream, vcl::TStream* TablesStream, TBLBitmap* Bitmap,
                                TIOParams& IOParams, TProgressRec& Progress, bool ParamsOnly, bool RawColor,
                                bool ReadMetadata, bool InvertCMYK, bool ApplyICC, bool ReadICC, int32_t MaxRows,
                                bool NativePixelFormat, std::unique_ptr<TBLGenericJPEG>& Codec, bool KeepCodec);

// Assembles the APP2 "ICC_PROFILE" chunks before the first frame into
// IOParams' input profile. The position is restored.
void ReadJPEGICCProfile(vcl::TStream& Stream, TIOParams& IOParams);

// Bytes from the position to the end of the first EOI marker. The position
// is restored.
int32_t GetJPEGStreamLength(vcl::TStream& Stream);

// Writes one JPEG datastream at the position. Failure: the aborting flag,
// or the codec's exception.
void WriteJPEGStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Replaces the APP2 markers of the marker list by the input profile's
// chunks.
void WriteJPEGICCProfile(TIOParams& IOParams);

// Copy the JPEG at InStream's position to OutStream with the IPTC (APP13)
// or EXIF (APP1) block replaced; the entropy-coded data passes unchanged.
bool InjectIPTCIntoJPEG(vcl::TStream& InStream, vcl::TStream& OutStream, TBLIPTCInfoList& IPTCInfo,
                        TProgressRec& Progress);
bool InjectEXIFIntoJPEG(vcl::TStream& InStream, vcl::TStream& OutStream, TIOParams& IOParams, TProgressRec& Progress);

// Rotates, flips or crops the JPEG at InStream's position into OutStream
// without decoding (Transform: a jt code of jpeg_codec.h; CropRect with
// inclusive right and bottom edges; CopyMarkers a jcopy option). With
// UpdateEXIF the orientation is reset (not for a crop) and the EXIF
// thumbnail rebuilt. Failure sets the aborting flag.
void JPEGLosslessTransform(vcl::TStream& InStream, vcl::TStream& OutStream, TProgressRec& Progress, int32_t Transform,
                           bool ForceGrayscale, int32_t CopyMarkers, TRect CropRect, bool UpdateEXIF);

// JPEG with 9 to 16 bits per sample and the lossless process, which only
// the codec plug-in library decodes. Rows decoded.
int32_t ReadJPEG12BitViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                               bool NativePixelFormat);
int32_t ReadLosslessJPEGViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams,
                                  TProgressRec& Progress, bool NativePixelFormat);

// Looks for FF D8 FF. Scan False: 0 when they are at the position, else
// -1. Scan True: the position where they start, trying 150 positions from
// the current one, or -1. The position is restored.
int64_t FindJPEGStart(vcl::TStream& Stream, bool Scan);

}  // namespace bl
