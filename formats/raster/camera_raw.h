// Camera raw images (type 20), read through the active camera-raw engine.
#pragma once

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

void ReadRAWStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress);
// The active camera-raw engine recognises the data; False when none does.
bool IsRAWStream(vcl::TStream& Stream);
// CRW files (camera_raw_crw.cpp); other data is left alone.
// Make, model, dates, exposure and sizes into the EXIF fields, the smallest
// embedded JPEG into EXIF_Bitmap, the shot and camera records into the
// maker note.
void ReadCRWMetadata(vcl::TStream& Stream, TIOParams& IOParams);
// The largest embedded JPEG; False when there is none.
bool LoadCRWEmbeddedJpeg(TBLBitmap* Bitmap, vcl::TStream& FileStream);

}  // namespace bl
