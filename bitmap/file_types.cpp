#include "bitmap/file_types.h"

#include <initializer_list>

namespace bl {

TBLMetaInfoItems SupportedMetaInfo(TIOFileType FileType) {
  TBLMetaInfoItems r;
  auto in = [FileType](std::initializer_list<TIOFileType> types) {
    for (TIOFileType t : types)
      if (t == FileType) return true;
    return false;
  };
  if (in({1, 3})) r.Include(blrAnnotations);
  if (in({28})) r.Include(blrDicomTags);
  if (in({1, 3, 8, 20, 24, 29})) r.Include(blrEXIF);
  if (in({1, 3, 8, 24})) r.Include(blrICC);
  if (in({1, 3})) r.Include(blrIPTC);
  if (in({3})) r.Include(blrJPEGMarkers);
  if (in({1, 3, 8, 24})) r.Include(blrXMP);
  if (in({1, 2, 8, 11, 12, 18, 26})) r.Include(blrOtherTextMeta);
  if (in({1})) r.Include(blrOtherResources);
  return r;
}

}  // namespace bl
