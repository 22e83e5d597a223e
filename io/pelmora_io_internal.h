// Helpers the parts of TPelmoraIO share: the target file of a save and the
// guard that pairs a work phase's end with its start.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "bitmap/bitmap.h"
#include "foundation/files.h"
#include "io/pelmora_io.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/threads.h"

namespace bl {
class TBLMask;
namespace pelmora_io_internal {

// The file a registry save writes. A new name is created directly; an
// existing file is replaced only at Commit, through a temporary file in the
// same folder, so that a failed save leaves the old file whole. A save
// that is not committed leaves nothing behind.
class TSaveTarget {
public:
  explicit TSaveTarget(const std::string& FileName) : fFileName(FileName) {
    struct stat st {};
    if (::stat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::string folder = vcl::ExtractFilePath(FileName);
      if (folder.empty()) folder = "./";
      const int fd = CreateTempFile(".~" + vcl::ExtractFileName(FileName), folder, ".tmp", fWorkName);
      if (fd < 0) RaiseCreateError(errno);
      ::fchmod(fd, st.st_mode & 07777);
      fHandle = fd;
      fStream = std::make_unique<vcl::THandleStream>(fd);
    } else {
      fWorkName = FileName;
      fStream = std::make_unique<vcl::TFileStream>(FileName, vcl::fmCreate);
    }
  }
  ~TSaveTarget() {
    Close();
    if (!fCommitted) vcl::DeleteFile(fWorkName);
  }
  TSaveTarget(const TSaveTarget&) = delete;
  TSaveTarget& operator=(const TSaveTarget&) = delete;

  vcl::TStream& Stream() { return *fStream; }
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
  std::unique_ptr<vcl::TStream> fStream;
  bool fCommitted = false;
};

// Runs FinishWork when a work phase ends, also by an exception.
class TFinishWorkGuard {
public:
  TFinishWorkGuard(TPelmoraIO& IO, TBLIOWorkType WorkType) : fIO(IO), fWorkType(WorkType) {}
  ~TFinishWorkGuard() noexcept(false) {
    // While an exception unwinds, the work's own exception is the one
    // that counts: one from FinishWork is dropped.
    if (std::uncaught_exceptions() > fUncaught) {
      try {
        fIO.FinishWork(fWorkType);
      } catch (...) {
      }
    } else {
      fIO.FinishWork(fWorkType);
    }
  }
  TFinishWorkGuard(const TFinishWorkGuard&) = delete;
  TFinishWorkGuard& operator=(const TFinishWorkGuard&) = delete;

private:
  TPelmoraIO& fIO;
  TBLIOWorkType fWorkType;
  int fUncaught = std::uncaught_exceptions();
};

// While it lives, the component's asynchronous rule lets work run on the
// thread that made it: for work on memory or streams that live only for
// the call.
class TSyncScope {
public:
  explicit TSyncScope(std::atomic<vcl::TThreadID>& SyncThread)
      : fSyncThread(SyncThread), fSaved(SyncThread.exchange(vcl::TThread::CurrentThreadId())) {}
  ~TSyncScope() { fSyncThread.store(fSaved); }
  TSyncScope(const TSyncScope&) = delete;
  TSyncScope& operator=(const TSyncScope&) = delete;

private:
  std::atomic<vcl::TThreadID>& fSyncThread;
  vcl::TThreadID fSaved;
};

// A reader's transparency mask becomes the bitmap's alpha channel; a mask
// of another size than the image fits no pixel and is dropped.
void CopyMaskToAlpha(TBLMask& Mask, TBLBitmap& Bitmap);

// The parameters-only read of an SVG document (pelmora_io_svg.cpp): its
// size, tag count and title into Params, nothing drawn. False when the
// document cannot be read.
bool ReadSVGParams(vcl::TStream& Stream, const std::string& FileName, TIOParams& Params, TProgressRec& Progress);

// The parameters of page Params.ImageIndex of a PDF through the PDF engine
// (pelmora_io_pdf_load.cpp): page count, page size in points, resolution,
// document information; nothing drawn. Answers the page count, -1 when the
// document cannot be read.
int32_t ReadPDFPageParams(vcl::TStream& Stream, const std::string& FileName, const std::string& Password,
                          TIOParams& Params);
// The size (both above 0) and password a registered PDF reader is asked
// for, as keys of Params' dictionary; keys not asked for are removed.
void SetPDFReaderRequest(TIOParams& Params, int32_t Width, int32_t Height, const std::string& Password);

}  // namespace pelmora_io_internal
}  // namespace bl
