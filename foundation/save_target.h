// The target file of a save: an existing file is replaced only when the
// save is complete, so a failed save leaves it whole.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/failure.h"
#include "foundation/files.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

// The stream of a save target. A write the file system refuses says why at
// once, in the words of its error (the disk is full, no permission): the
// writer only sees a short count, and its own reason would say less.
class TSaveTargetStream : public vcl::THandleStream {
public:
  using vcl::THandleStream::THandleStream;
  // The flag whose failure record gets the reason; nullptr: none.
  bool* Aborting = nullptr;

  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t done = vcl::THandleStream::Write(Buffer, Count);
    const int error = errno;
    if (done < Count && Aborting != nullptr) FailFlag(*Aborting, blfkIOError, WriteErrorText(error));
    return done;
  }

  static std::string WriteErrorText(int Error) {
    switch (Error) {
      case ENOSPC:
      case EDQUOT: return "the disk is full";
      case EFBIG: return "the file is larger than the file system allows";
      case EROFS: return "the disk is read-only";
      case EACCES:
      case EPERM: return "no permission to write the file";
      default: return vcl::SysErrorMessage(Error);
    }
  }
};

// The file a save writes. A new name is created directly; an
// existing file is replaced only at Commit, through a temporary file in the
// same folder, so that a failed save leaves the old file whole. A save
// that is not committed leaves nothing behind.
class TSaveTarget {
public:
  explicit TSaveTarget(const std::string& FileName) : fFileName(FileName) {
    struct stat st {};
    int fd = -1;
    if (::stat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::string folder = vcl::ExtractFilePath(FileName);
      if (folder.empty()) folder = "./";
      fd = CreateTempFile(".~" + vcl::ExtractFileName(FileName), folder, ".tmp", fWorkName);
      if (fd < 0) RaiseCreateError(errno);
      ::fchmod(fd, st.st_mode & 07777);
    } else {
      // Created as a file stream creates it (0644 before the umask), but
      // held here so that Commit sees the errors of closing it too.
      fWorkName = FileName;
      do {
        fd = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) RaiseCreateError(errno);
    }
    fHandle = fd;
    fStream = std::make_unique<TSaveTargetStream>(fd);
  }
  ~TSaveTarget() {
    Close();
    if (!fCommitted) vcl::DeleteFile(fWorkName);
  }
  TSaveTarget(const TSaveTarget&) = delete;
  TSaveTarget& operator=(const TSaveTarget&) = delete;

  vcl::TStream& Stream() { return *fStream; }
  // A refused write records its reason with Aborting's failure record (and
  // sets the flag).
  void ReportWriteFailuresTo(bool* Aborting) {
    if (fStream) fStream->Aborting = Aborting;
  }
  // The file being written: the temporary one until Commit.
  const std::string& WorkName() const { return fWorkName; }
  // Ends writing through Stream, for work that goes on by the name.
  void Close() {
    fStream.reset();
    if (fHandle >= 0) ::close(fHandle);
    fHandle = -1;
  }

  // Puts the written file in place; raises EFCreateError when the rename
  // fails (the temporary file then goes).
  void Commit() {
    // Late write errors of the file system show when the file is closed
    // (a new file's as well as a replacement's).
    if (fHandle >= 0) {
      fStream.reset();
      const int closed = ::close(fHandle);
      fHandle = -1;
      if (closed != 0) throw vcl::EWriteError(vcl::rtlconsts::SWriteError);
    }
    Close();
    if (fWorkName != fFileName && std::rename(fWorkName.c_str(), fFileName.c_str()) != 0)
      RaiseCreateError(errno);
    fCommitted = true;
  }

private:
  [[noreturn]] void RaiseCreateError(int Error) {
    throw vcl::EFCreateError(vcl::Format(vcl::rtlconsts::SFCreateErrorEx, {fFileName, vcl::SysErrorMessage(Error)}));
  }

  std::string fFileName;
  std::string fWorkName;
  int fHandle = -1;
  std::unique_ptr<TSaveTargetStream> fStream;
  bool fCommitted = false;
};

}  // namespace bl
