// What the JPEG reader's two paths share: the 8-bit path through the codec
// interface (jpeg_reader.cpp) and the path for deeper samples
// (jpeg_reader_deep.cpp).
#pragma once

#include <cstdint>

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TIOParams;
struct TProgressRec;

namespace jpegread {

bool HasProfile(const TIOParams& IOParams);

// IPTC, EXIF (with the resolution it gives when JFIF gave only an aspect
// ratio), XMP and annotations from the marker list. DpiX, DpiY: the JFIF
// resolution as stored. AdjustOrientation is set when the picture is to be
// turned upright at the end.
void ReadMetadataMarkers(TIOParams& IOParams, bool ParamsOnly, int32_t DpiX, int32_t DpiY, bool& AdjustOrientation);

// The Adobe RGB profile for an "R03" interoperability index, when the
// settings ask for it; answers whether the pixels are to be converted
// through the input profile.
bool SetUpColourManagement(TIOParams& IOParams);

// The sample precision of the first frame header from the position (kept);
// 0 when the markers end, break off or show no frame before a scan.
// Baseline: the frame is a baseline one.
int32_t FramePrecision(vcl::TStream& Stream, bool& Baseline);

// Reads a datastream whose samples are deeper than 8 bits, from the
// position; the counterpart of the codec path for what the codec cannot
// decode. Sets UseICC when rows were converted through the input profile
// and AdjustOrientation as the metadata asks. Failures set Aborting.
// Returns the rows delivered.
int32_t ReadDeepJPEG(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     bool ParamsOnly, bool ReadMetadata, int32_t MaxRows, bool NativePixelFormat, bool& Aborting,
                     bool& UseICC, bool& AdjustOrientation);

}  // namespace jpegread
}  // namespace bl
