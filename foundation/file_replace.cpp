/*
 * Writes the new content to a temporary file, flushes and closes it, then renames it over the
 * target. TTempFile owns the descriptor and the name from creation on, so a throw at any later
 * step closes and unlinks the file. Keep comes last, once the rename has succeeded.
 */
#include "foundation/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/files.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

[[noreturn]] void RaiseCreateError(const std::string& FileName, int Error) {
  throw vcl::EFCreateError(vcl::Format(vcl::rtlconsts::SFCreateErrorEx, {FileName, vcl::SysErrorMessage(Error)}));
}

// Closes and removes the temporary file unless it was put in place.
class TTempFile {
public:
  TTempFile(int Handle, std::string Name) : fHandle(Handle), fName(std::move(Name)) {}
  ~TTempFile() {
    Close();
    if (!fKept) ::unlink(fName.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  int Handle() const { return fHandle; }
  const std::string& Name() const { return fName; }
  // False when the data did not reach the disk (a full disk may show only
  // at close).
  bool Close() {
    // A second call must not close again: the descriptor number may already belong to another
    // file.
    if (fHandle < 0) return true;
    const int rc = ::close(fHandle);
    fHandle = -1;
    return rc == 0;
  }
  void Keep() { fKept = true; }

private:
  int fHandle;
  std::string fName;
  bool fKept = false;
};

}  // namespace

void ReplaceFileWith(const std::string& FileName, const void* Data, int64_t Count) {
  std::string folder = vcl::ExtractFilePath(FileName);
  // A bare name such as "a.jpg" has no folder part; "./" puts the temporary file beside it.
  if (folder.empty()) folder = "./";
  std::string name;
  const int fd = CreateTempFile(".~" + vcl::ExtractFileName(FileName), folder, ".tmp", name);
  if (fd < 0) RaiseCreateError(FileName, errno);
  TTempFile temp(fd, name);
  struct stat st {};
  // With no old file stat fails, and the temporary file keeps the mode it was created with.
  if (::stat(FileName.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);

  const auto* p = static_cast<const uint8_t*>(Data);
  int64_t done = 0;
  while (done < Count) {
    const ssize_t n = ::write(fd, p + done, static_cast<size_t>(std::min<int64_t>(Count - done, int64_t{1} << 30)));
    // An interrupted write is simply repeated; a partial one advances done by what was written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw vcl::EWriteError(vcl::rtlconsts::SWriteError);
    done += n;
  }
  // Must precede the rename, or a crash could leave the final name on content that never reached
  // the disk.
  if (::fsync(fd) != 0 || !temp.Close()) throw vcl::EWriteError(vcl::rtlconsts::SWriteError);
  if (std::rename(temp.Name().c_str(), FileName.c_str()) != 0) RaiseCreateError(FileName, errno);
  temp.Keep();
}

}  // namespace bl
