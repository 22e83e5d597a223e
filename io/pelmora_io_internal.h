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
#include "foundation/defs.h"
#include "foundation/files.h"
#include "foundation/save_target.h"
#include "io/pelmora_io.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/threads.h"

namespace bl {
class TBLMask;
namespace pelmora_io_internal {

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
// of another size than the image fits no pixel and is dropped. The mask is
// read for the last time: its rows go back to the system as they are
// copied, so that the mask and the channel are never both whole in memory.
void CopyMaskToAlpha(TBLMask& Mask, TBLBitmap& Bitmap);

// Runs Write, a save's writing step. A stream that takes no more (a full
// disk), or then cannot give back what the writer reads of its own output,
// fails the save as every writer reports a failure: Aborting set, nothing
// raised; whatever was written is not committed. A file that cannot be
// created at all still raises, before this step.
template <class F>
void WriteOrAbort(TPelmoraIO& IO, F&& Write) {
  try {
    Write();
  } catch (const vcl::EFilerError& e) {
    IO.Fail(blfkIOError, e.Message());
  }
}

// A load through the imaging component (Load) as the dispatchers run it: a
// file it gives no picture of is a failed load, False with Aborting set,
// like a file any other reader refuses. Other exceptions pass.
template <class F>
bool NoPictureFails(TPelmoraIO& IO, F&& Load) {
  try {
    return Load();
  } catch (const EBLException& e) {
    if (e.Message() != ErrorCodeToMessage(0, 0)) throw;
    // The load has finished (its reason sealed) when the error arrives
    // here: a reason the reader gave, such as a file cut short, stays.
    if (IO.Aborting() && IO.LastFailure().Kind != blfkNone) return false;
    IO.Fail(blfkCodecFailed, "the imaging codec gave no picture (" + e.Message() + ")");
    return false;
  }
}

// The parameters-only read of an SVG document (pelmora_io_svg.cpp): its
// size, tag count and title into Params, nothing drawn. False when the
// document cannot be read.
bool ReadSVGParams(vcl::TStream& Stream, const std::string& FileName, TIOParams& Params, TProgressRec& Progress);

// The parameters of page Params.ImageIndex of a PDF through the PDF engine
// (pelmora_io_pdf_load.cpp): page count, the size a load renders the page
// at (fitted into Width x Height when both are above 0, else at the viewer
// defaults' resolution), the paper size in points, resolution, document
// information; nothing drawn. Answers the page count, -1 when the document
// cannot be read.
int32_t ReadPDFPageParams(vcl::TStream& Stream, const std::string& FileName, const std::string& Password,
                          TIOParams& Params, int32_t Width, int32_t Height);
// The size (both above 0) and password a registered PDF reader is asked
// for, as keys of Params' dictionary; keys not asked for are removed.
void SetPDFReaderRequest(TIOParams& Params, int32_t Width, int32_t Height, const std::string& Password);

// The header of a layer file into Params (pelmora_io_layers.cpp); with a
// Thumbnail bitmap the file's thumbnail, when it has one, into it
// (ThumbnailRead tells). False when the header does not read; Why, when
// given, then tells what was wrong.
bool ReadLayersFileParams(vcl::TStream& Stream, TIOParams& Params, TBLBitmap* Thumbnail, bool* ThumbnailRead,
                          TBLFailure* Why = nullptr);

}  // namespace pelmora_io_internal
}  // namespace bl
