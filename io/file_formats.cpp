#include "io/file_formats.h"

namespace bl {

TBLFileFormatInfo* FindFileFormatInfo(TIOFileType FileType) {
  (void)FileType;
  return nullptr;
}

bool HasVCLGraphicForFileType(TIOFileType FileType) {
  (void)FileType;
  return false;
}

}  // namespace bl
