// A file format's number and the kinds of metadata files of a format can
// carry: the bitmap, its parameters and the writers name formats by these
// numbers; the registry of the formats themselves is in io/file_formats.h.
#pragma once

#include <cstdint>

#include "platform/rtl/sets.h"

namespace bl {

// A format's number, fixed per format (1 TIFF, 2 GIF, 3 JPEG ...); 0 is
// no format. It is not the position of the format's row.
using TIOFileType = int32_t;

// The kinds of metadata an image can carry.
enum TBLMetaInfoItem : uint8_t {
  blrAnnotations, blrDicomTags, blrEXIF, blrICC, blrIPTC, blrJPEGMarkers, blrXMP, blrOtherTextMeta,
  blrOtherResources
};
using TBLMetaInfoItems = vcl::TSet<TBLMetaInfoItem>;
// Every kind: what an empty set stands for in ResetInfo.
inline constexpr TBLMetaInfoItems AllMetaInfoItems{blrAnnotations, blrDicomTags, blrEXIF, blrICC, blrIPTC,
                                                   blrJPEGMarkers, blrXMP, blrOtherTextMeta, blrOtherResources};
// The kinds files of a type can carry.
TBLMetaInfoItems SupportedMetaInfo(TIOFileType FileType);

}  // namespace bl
