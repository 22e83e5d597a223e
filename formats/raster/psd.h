// Photoshop documents (PSD/PSB, type 24).
#pragma once

#include "params/image_params.h"

namespace vcl {
class TStream;
}
namespace layers {
class TBLLayerList;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

// No bitmap, no layer list and LoadLayers False: parameters only.
void ReadPSDStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, layers::TBLLayerList* Layers,
                   bool LoadLayers, TProgressRec& Progress);
void WritePSDStream(vcl::TStream& Stream, TIOParams& IOParams, TProgressRec& Progress, layers::TBLLayerList* Layers,
                    TBLBitmap* Bitmap);

// "8BPS", version 1 or 2, 1-24 channels, depth 1-16 or 32, mode below 10.
bool IsPSDStream(vcl::TStream& Stream);

}  // namespace bl
