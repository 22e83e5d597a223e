// The asynchronous I/O thread: one load, save or import of a TPelmoraIO
// run on a thread of its own. The thread holds a pointer to the very entry
// point that queued it and that call's arguments; it calls the entry point
// again, and since the call now comes from one of the component's worker
// threads, the entry point does its work at once there.
//
// A thread joins its component's queue in its constructor, before it can
// run, and leaves it when its work is done; then it frees itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "io/file_formats.h"
#include "platform/graphics/colors.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/threads.h"

namespace bl {

class TPelmoraIO;

// Which kind of entry point a thread calls.
enum TBLIOMethodTypes : uint8_t {
  blLoadSaveFile, blLoadSaveFileFT, blLoadSaveStream, blLoadSaveFileRetInt, blLoadSaveFileRetBool,
  blLoadSaveFileFTRetBool, blLoadSaveStreamRetInt, blLoadSaveStreamRetBool, blLoadSaveStreamFT,
  blLoadSaveStreamFTRetBool, blCaptureFromScreen, blLoadSaveIndexRetBool, blImportFileRetBool,
  blLoadFromURLRetBool, blAcquire,
  // The metafile import with its transparency and background, which the
  // four-argument form would lose.
  blImportFileExRetBool,
  // The file load by extension with its retry by content: the whole
  // dispatch runs on the worker, so the retry sees the first try's outcome.
  blLoadFileCheckRetBool
};

// The entry points, one type per kind. Virtual entry points keep their
// dynamic dispatch through these.
using TBLIOMethodType_LoadSaveFile = void (TPelmoraIO::*)(const std::string& FileName);
using TBLIOMethodType_LoadSaveFileFT = void (TPelmoraIO::*)(const std::string& FileName, TIOFileType FileType);
using TBLIOMethodType_LoadSaveStream = void (TPelmoraIO::*)(vcl::TStream& Stream);
using TBLIOMethodType_LoadSaveFileRetInt = int32_t (TPelmoraIO::*)(const std::string& FileName);
using TBLIOMethodType_LoadSaveFileRetBool = bool (TPelmoraIO::*)(const std::string& FileName);
using TBLIOMethodType_LoadSaveFileFTRetBool = bool (TPelmoraIO::*)(const std::string& FileName, TIOFileType FileType);
using TBLIOMethodType_LoadSaveStreamRetInt = int32_t (TPelmoraIO::*)(vcl::TStream& Stream);
using TBLIOMethodType_LoadSaveStreamRetBool = bool (TPelmoraIO::*)(vcl::TStream& Stream);
using TBLIOMethodType_LoadSaveStreamFT = void (TPelmoraIO::*)(vcl::TStream& Stream, TIOFileType FileType);
using TBLIOMethodType_LoadSaveStreamFTRetBool = bool (TPelmoraIO::*)(vcl::TStream& Stream, TIOFileType FileType);
using TBLIOMethodType_LoadSaveIndexRetBool = bool (TPelmoraIO::*)(int32_t Index);
using TBLIOMethodType_ImportFileRetBool = bool (TPelmoraIO::*)(const std::string& FileName, int32_t Width,
                                                               int32_t Height, bool MaintainAR);
using TBLIOMethodType_ImportFileExRetBool = bool (TPelmoraIO::*)(const std::string& FileName, int32_t Width,
                                                                 int32_t Height, bool WithAlpha,
                                                                 vcl::TColor BackgroundFill, bool MaintainAR);
using TBLIOMethodType_LoadFileCheckRetBool = bool (TPelmoraIO::*)(const std::string& FileName, bool bCheckUnknown);
using TBLIOMethodType_LoadFromURLRetBool = bool (TPelmoraIO::*)(const std::string& URL);
using TBLIOMethodType_Acquire = bool (TPelmoraIO::*)(bool bResetParams);

class TBLIOThread : public vcl::TThread {
public:
  // Each creates the thread, joins Owner's queue and starts it; the thread
  // frees itself when its work is done, so the caller keeps no pointer.
  static void CreateLoadSaveFile(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFile Method, const std::string& in_nf);
  static void CreateLoadSaveFileFT(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFileFT Method, const std::string& in_nf,
                                   TIOFileType ImageFormat);
  static void CreateLoadSaveStream(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStream Method, vcl::TStream& in_Stream);
  static void CreateLoadSaveFileRetInt(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFileRetInt Method,
                                       const std::string& in_nf);
  static void CreateLoadSaveFileRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFileRetBool Method,
                                        const std::string& in_nf);
  static void CreateLoadSaveFileFTRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFileFTRetBool Method,
                                          const std::string& in_nf, TIOFileType ImageFormat);
  static void CreateLoadSaveStreamRetInt(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStreamRetInt Method,
                                         vcl::TStream& in_Stream);
  static void CreateLoadSaveStreamRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStreamRetBool Method,
                                          vcl::TStream& in_Stream);
  static void CreateLoadSaveStreamFT(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStreamFT Method,
                                     vcl::TStream& in_Stream, TIOFileType in_fileformat);
  static void CreateLoadSaveStreamFTRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStreamFTRetBool Method,
                                            vcl::TStream& in_Stream, TIOFileType in_fileformat);
  static void CreateLoadSaveIndexRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveIndexRetBool Method,
                                         int32_t in_index);
  static void CreateImportFileRetBool(TPelmoraIO* Owner, TBLIOMethodType_ImportFileRetBool Method,
                                      const std::string& in_nf, int32_t in_width, int32_t in_height,
                                      bool in_MaintainAR);
  static void CreateImportFileExRetBool(TPelmoraIO* Owner, TBLIOMethodType_ImportFileExRetBool Method,
                                        const std::string& in_nf, int32_t in_width, int32_t in_height,
                                        bool in_WithAlpha, vcl::TColor in_BackgroundFill, bool in_MaintainAR);
  static void CreateLoadFromURLRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadFromURLRetBool Method,
                                       const std::string& in_URL);
  static void CreateAcquire(TPelmoraIO* Owner, TBLIOMethodType_Acquire Method, bool bResetParams);
  static void CreateLoadFileCheckRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadFileCheckRetBool Method,
                                         const std::string& in_nf, bool in_CheckUnknown);

  ~TBLIOThread() override;

  TBLIOMethodTypes MethodType() const { return fMethodType; }

  // Linux cannot stop a thread from outside, so suspension is cooperative:
  // a request that the worker honours at its next progress report, where it
  // waits until it is resumed.
  void RequestSuspend();
  void Resume();
  // A suspension was asked for and not yet lifted.
  bool SuspendRequested();
  // The worker is waiting at a progress report, or for its turn.
  bool Parked();
  // Called by the worker itself: waits while a suspension is asked for.
  void ParkIfSuspended();

  // The component's queued work runs one item at a time, in queue order:
  // the worker waits in the queue (counting as suspended) until the work
  // queued before it is done. Called by the worker itself.
  void BeginWaitingForTurn();
  // Its turn came: it honours a suspension asked for meanwhile first.
  void EndWaitingForTurn();
  // Called off by WaitThreads(True): work that has not started is dropped,
  // running work stops at its next progress report.
  void CallOff() { fCalledOff.store(true); }
  bool CalledOff() const { return fCalledOff.load(); }

protected:
  void Execute() override;

private:
  TBLIOThread(TPelmoraIO* Owner, TBLIOMethodTypes MethodType);
  // Joins the queue and starts; the thread may be gone when this returns.
  static void Launch(std::unique_ptr<TBLIOThread> Thread);
  void CallMethod();

  TPelmoraIO* fOwner;
  vcl::TThreadID fThreadID{};
  TBLIOMethodTypes fMethodType;
  // Set from joining the queue until leaving it; a thread that never ran
  // leaves it in its destructor.
  bool fInQueue = false;

  TBLIOMethodType_LoadSaveFile fMethod_LoadSaveFile = nullptr;
  TBLIOMethodType_LoadSaveFileFT fMethod_LoadSaveFileFT = nullptr;
  TBLIOMethodType_LoadSaveStream fMethod_LoadSaveStream = nullptr;
  TBLIOMethodType_LoadSaveFileRetInt fMethod_LoadSaveFileRetInt = nullptr;
  TBLIOMethodType_LoadSaveFileRetBool fMethod_LoadSaveFileRetBool = nullptr;
  TBLIOMethodType_LoadSaveFileFTRetBool fMethod_LoadSaveFileFTRetBool = nullptr;
  TBLIOMethodType_LoadSaveStreamRetInt fMethod_LoadSaveStreamRetInt = nullptr;
  TBLIOMethodType_LoadSaveStreamRetBool fMethod_LoadSaveStreamRetBool = nullptr;
  TBLIOMethodType_LoadSaveStreamFT fMethod_LoadSaveStreamFT = nullptr;
  TBLIOMethodType_LoadSaveStreamFTRetBool fMethod_LoadSaveStreamFTRetBool = nullptr;
  TBLIOMethodType_LoadSaveIndexRetBool fMethod_LoadSaveIndexRetBool = nullptr;
  TBLIOMethodType_ImportFileRetBool fMethod_ImportFileRetBool = nullptr;
  TBLIOMethodType_ImportFileExRetBool fMethod_ImportFileExRetBool = nullptr;
  TBLIOMethodType_LoadFromURLRetBool fMethod_LoadFromURLRetBool = nullptr;
  TBLIOMethodType_Acquire fMethod_Acquire = nullptr;
  TBLIOMethodType_LoadFileCheckRetBool fMethod_LoadFileCheckRetBool = nullptr;

  std::string p_nf;
  vcl::TStream* p_stream = nullptr;  // the caller's; not owned
  TIOFileType p_fileformat = 0;
  int32_t p_index = 0;
  int32_t p_width = 0, p_height = 0;
  bool p_MaintainAR = false;
  bool p_WithAlpha = false;
  vcl::TColor p_BackgroundFill = 0;
  std::string p_URL;
  bool p_ResetParams = false;
  bool p_CheckUnknown = false;

  // Waits, with fSuspendMutex held by Lock, while a suspension is asked for.
  void ParkWhileSuspended(std::unique_lock<std::mutex>& Lock);

  std::mutex fSuspendMutex;
  std::condition_variable fSuspendChanged;
  bool fSuspendRequested = false;
  bool fParked = false;
  bool fWaitingForTurn = false;
  std::atomic<bool> fCalledOff{false};
};

}  // namespace bl
