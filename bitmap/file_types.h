// The kinds of metadata files of a format can carry; the numbers of the
// formats are in foundation/file_type_numbers.h, the registry of the
// formats themselves in io/file_formats.h.
#pragma once

#include <cstdint>

#include "foundation/file_type_numbers.h"
#include "platform/rtl/sets.h"

namespace bl {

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
