// The imaging-component bridge: formats that the system's codec layer
// decodes (HD Photo, DDS, HEIF, WebP and the rest of its list).
#pragma once

#include <cstdint>
#include <optional>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

// Whether the codec layer is present; asked once, then remembered.
bool IsWICAvailable();
// Tests and the program may turn the layer off or on; nullopt goes back
// to the remembered answer.
void SetWICAvailableOverride(std::optional<bool> Value);

// The codec layer has a decoder for the stream: FileType 99 accepts any,
// another type needs the decoder's container to be that type. False when
// the layer is not available. Restores the position.
bool IsWICFormatStream(vcl::TStream& Stream, TIOFileType FileType);
// The type of the decoder the layer picks for the stream, 0 for none.
// Restores the position.
TIOFileType WICContainerFileType(vcl::TStream& Stream);
// Frames of the stream's decoder; 0 when none opens. The count routine of
// the WIC registry rows.
int32_t CountWICFrames(vcl::TStream& Stream);

// FileType 0 lets the layer choose the decoder. Reads frame ImageIndex;
// sets Aborting when the stream cannot be decoded.
bool ReadWICStream(vcl::TStream& Stream, TIOFileType FileType, TBLBitmap* Bitmap, bool ParamsOnly,
                   TProgressRec& Progress, TIOParams& IOParams);
// Sets Aborting when no encoder opens.
void WriteWICStream(vcl::TStream& Stream, TIOFileType FileType, TBLBitmap* Bitmap, TProgressRec& Progress,
                    TIOParams& IOParams);

}  // namespace bl
