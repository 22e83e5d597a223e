/*
 * Builds the set of metadata kinds a file type can carry by testing the type against one list per
 * kind. A type found in several lists collects several kinds (iftPNG gets blrEXIF, blrICC, blrXMP
 * and blrOtherTextMeta), and one found in none gets an empty set.
 */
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
  if (in({iftTIFF, iftJPEG})) r.Include(blrAnnotations);
  if (in({iftDICOM})) r.Include(blrDicomTags);
  if (in({iftTIFF, iftJPEG, iftPNG, iftRAW, iftPSD, iftHDP})) r.Include(blrEXIF);
  if (in({iftTIFF, iftJPEG, iftPNG, iftPSD})) r.Include(blrICC);
  if (in({iftTIFF, iftJPEG})) r.Include(blrIPTC);
  if (in({iftJPEG})) r.Include(blrJPEGMarkers);
  if (in({iftTIFF, iftJPEG, iftPNG, iftPSD})) r.Include(blrXMP);
  if (in({iftTIFF, iftGIF, iftPNG, iftTGA, iftPXM, iftPDF, iftBLN})) r.Include(blrOtherTextMeta);
  if (in({iftTIFF})) r.Include(blrOtherResources);
  return r;
}

}  // namespace bl
