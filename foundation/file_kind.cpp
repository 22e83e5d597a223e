/*
 * Asks stat for the file type, which follows links without opening the target.
 */
#include "foundation/file_kind.h"

#include <sys/stat.h>

namespace bl {

bool IsPipeOrDevice(const std::string& Name) {
  struct stat st {};
  if (Name.empty() || ::stat(Name.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace bl
