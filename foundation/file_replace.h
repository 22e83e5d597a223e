// Replacing a file whole: the new content goes to a temporary file beside
// it, which is renamed over the old one only once it is complete, so a
// failure at any point leaves the old file as it was.
#pragma once

#include <cstdint>
#include <string>

namespace bl {

// Replaces FileName by the Count bytes at Data. The temporary file is made
// in the same folder (a rename does not cross file systems) and takes the
// old file's permission bits. Raises vcl::EFCreateError when the temporary
// file cannot be made or renamed and vcl::EWriteError when it cannot be
// written; the temporary file is removed then.
void ReplaceFileWith(const std::string& FileName, const void* Data, int64_t Count);

}  // namespace bl
