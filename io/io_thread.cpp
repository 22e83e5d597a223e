/*
 * Runs a component's load, save, import or acquire call on a worker thread of its own. Each
 * factory stores one member-function pointer with its arguments in a new thread object and passes
 * it to Launch, which queues it with the owner and starts it. Execute then waits for the owner to
 * grant the turn, makes the stored call through CallMethod, and leaves the queue. Failures and
 * called-off work reach the owner only as its aborting flag. Suspension is a handshake over three
 * flags under one mutex: controlling threads set or clear the request, and the worker parks itself
 * on the condition variable.
 */
#include "io/io_thread.h"

#include "io/pelmora_io.h"

namespace bl {

// Passing false for CreateSuspended does not start the worker here: it starts in
// AfterConstruction, which Launch calls. That gap lets a factory fill in the method pointer and
// arguments before the worker can read them.
TBLIOThread::TBLIOThread(TPelmoraIO* Owner, TBLIOMethodTypes MethodType)
    : vcl::TThread(/*CreateSuspended*/ false), fOwner(Owner), fMethodType(MethodType) {}

// Execute clears fInQueue before it leaves the queue, so after a normal run this does not touch
// the owner, which may already be gone.
TBLIOThread::~TBLIOThread() {
  // Only a thread that could not start is still queued here.
  if (fInQueue) fOwner->LeaveAsyncQueue(this);
  // Done here and not left to the base class, because the mutex, condition variable and argument
  // fields the worker uses are destroyed as soon as this body ends.
  TerminateAndWait();
}

// Takes ownership so that an exception on the way destroys the thread object, and the destructor
// then undoes the queueing if it had happened. The method pointer and arguments must be set before
// this call.
void TBLIOThread::Launch(std::unique_ptr<TBLIOThread> Thread) {
  // Queued before it can run, so that the entry point it calls finds its
  // thread among the component's workers.
  Thread->fOwner->JoinAsyncQueue(Thread.get());
  // Set only after joining succeeded: if JoinAsyncQueue throws, the destructor must not try to
  // leave a queue that was never joined.
  Thread->fInQueue = true;
  // Must precede the start, since a short piece of work can finish before the next statement here
  // runs. For the same reason nothing after AfterConstruction may use the object; release() only
  // clears the local pointer.
  Thread->SetFreeOnTerminate(true);
  Thread->AfterConstruction();
  // From here on the thread owns itself.
  Thread.release();
}

void TBLIOThread::CreateLoadSaveFile(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFile Method,
                                     const std::string& in_nf) {
  // Plain new, because the constructor is private and std::make_unique could not reach it. The
  // kind given here must match the pointer field set next, as CallMethod picks the field by kind
  // alone.
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveFile));
  t->fMethod_LoadSaveFile = Method;
  // A copy, so the caller's string may go away as soon as this returns.
  t->p_nf = in_nf;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveFileFT(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFileFT Method,
                                       const std::string& in_nf, TIOFileType ImageFormat) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveFileFT));
  t->fMethod_LoadSaveFileFT = Method;
  t->p_nf = in_nf;
  t->p_fileformat = ImageFormat;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveStream(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStream Method,
                                       vcl::TStream& in_Stream) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveStream));
  t->fMethod_LoadSaveStream = Method;
  // Only the address is kept, unlike the file names. The caller must keep the stream alive, and
  // leave it alone, until the worker has finished, which may be well after this returns.
  t->p_stream = &in_Stream;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveFileRetInt(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFileRetInt Method,
                                           const std::string& in_nf) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveFileRetInt));
  t->fMethod_LoadSaveFileRetInt = Method;
  t->p_nf = in_nf;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveFileRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFileRetBool Method,
                                            const std::string& in_nf) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveFileRetBool));
  t->fMethod_LoadSaveFileRetBool = Method;
  t->p_nf = in_nf;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveFileFTRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveFileFTRetBool Method,
                                              const std::string& in_nf, TIOFileType ImageFormat) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveFileFTRetBool));
  t->fMethod_LoadSaveFileFTRetBool = Method;
  t->p_nf = in_nf;
  t->p_fileformat = ImageFormat;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveStreamRetInt(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStreamRetInt Method,
                                             vcl::TStream& in_Stream) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveStreamRetInt));
  t->fMethod_LoadSaveStreamRetInt = Method;
  t->p_stream = &in_Stream;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveStreamRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStreamRetBool Method,
                                              vcl::TStream& in_Stream) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveStreamRetBool));
  t->fMethod_LoadSaveStreamRetBool = Method;
  t->p_stream = &in_Stream;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveStreamFT(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStreamFT Method,
                                         vcl::TStream& in_Stream, TIOFileType in_fileformat) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveStreamFT));
  t->fMethod_LoadSaveStreamFT = Method;
  t->p_stream = &in_Stream;
  t->p_fileformat = in_fileformat;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveStreamFTRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveStreamFTRetBool Method,
                                                vcl::TStream& in_Stream, TIOFileType in_fileformat) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveStreamFTRetBool));
  t->fMethod_LoadSaveStreamFTRetBool = Method;
  t->p_stream = &in_Stream;
  t->p_fileformat = in_fileformat;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadSaveIndexRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadSaveIndexRetBool Method,
                                             int32_t in_index) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadSaveIndexRetBool));
  t->fMethod_LoadSaveIndexRetBool = Method;
  t->p_index = in_index;
  Launch(std::move(t));
}

void TBLIOThread::CreateImportFileRetBool(TPelmoraIO* Owner, TBLIOMethodType_ImportFileRetBool Method,
                                          const std::string& in_nf, int32_t in_width, int32_t in_height,
                                          bool in_MaintainAR) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blImportFileRetBool));
  t->fMethod_ImportFileRetBool = Method;
  t->p_nf = in_nf;
  t->p_width = in_width;
  t->p_height = in_height;
  // This kind carries no transparency or background; a caller who needs them has to queue
  // CreateImportFileExRetBool instead.
  t->p_MaintainAR = in_MaintainAR;
  Launch(std::move(t));
}

void TBLIOThread::CreateImportFileExRetBool(TPelmoraIO* Owner, TBLIOMethodType_ImportFileExRetBool Method,
                                            const std::string& in_nf, int32_t in_width, int32_t in_height,
                                            bool in_WithAlpha, vcl::TColor in_BackgroundFill, bool in_MaintainAR) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blImportFileExRetBool));
  t->fMethod_ImportFileExRetBool = Method;
  t->p_nf = in_nf;
  t->p_width = in_width;
  t->p_height = in_height;
  t->p_WithAlpha = in_WithAlpha;
  t->p_BackgroundFill = in_BackgroundFill;
  t->p_MaintainAR = in_MaintainAR;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadFromURLRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadFromURLRetBool Method,
                                           const std::string& in_URL) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadFromURLRetBool));
  t->fMethod_LoadFromURLRetBool = Method;
  t->p_URL = in_URL;
  Launch(std::move(t));
}

void TBLIOThread::CreateAcquire(TPelmoraIO* Owner, TBLIOMethodType_Acquire Method, bool bResetParams) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blAcquire));
  t->fMethod_Acquire = Method;
  t->p_ResetParams = bResetParams;
  Launch(std::move(t));
}

void TBLIOThread::CreateLoadFileCheckRetBool(TPelmoraIO* Owner, TBLIOMethodType_LoadFileCheckRetBool Method,
                                             const std::string& in_nf, bool in_CheckUnknown) {
  std::unique_ptr<TBLIOThread> t(new TBLIOThread(Owner, blLoadFileCheckRetBool));
  t->fMethod_LoadFileCheckRetBool = Method;
  t->p_nf = in_nf;
  t->p_CheckUnknown = in_CheckUnknown;
  Launch(std::move(t));
}

// Calls through the one pointer that belongs to fMethodType; the other method fields are still
// null. A new kind needs its enum value, pointer field, factory and a case here, since the switch
// has no default and an unhandled kind would do nothing.
void TBLIOThread::CallMethod() {
  TPelmoraIO& o = *fOwner;
  // Results are dropped: the caller had its answer when the work was queued.
  switch (fMethodType) {
    case blLoadSaveFile: (o.*fMethod_LoadSaveFile)(p_nf); break;
    case blLoadSaveFileFT: (o.*fMethod_LoadSaveFileFT)(p_nf, p_fileformat); break;
    case blLoadSaveStream: (o.*fMethod_LoadSaveStream)(*p_stream); break;
    case blLoadSaveFileRetInt: (o.*fMethod_LoadSaveFileRetInt)(p_nf); break;
    case blLoadSaveFileRetBool: (o.*fMethod_LoadSaveFileRetBool)(p_nf); break;
    case blLoadSaveFileFTRetBool: (o.*fMethod_LoadSaveFileFTRetBool)(p_nf, p_fileformat); break;
    // The pointer is never null for the stream kinds, as their factories take it from a reference.
    case blLoadSaveStreamRetInt: (o.*fMethod_LoadSaveStreamRetInt)(*p_stream); break;
    case blLoadSaveStreamRetBool: (o.*fMethod_LoadSaveStreamRetBool)(*p_stream); break;
    case blLoadSaveStreamFT: (o.*fMethod_LoadSaveStreamFT)(*p_stream, p_fileformat); break;
    case blLoadSaveStreamFTRetBool: (o.*fMethod_LoadSaveStreamFTRetBool)(*p_stream, p_fileformat); break;
    case blLoadSaveIndexRetBool: (o.*fMethod_LoadSaveIndexRetBool)(p_index); break;
    case blImportFileRetBool: (o.*fMethod_ImportFileRetBool)(p_nf, p_width, p_height, p_MaintainAR); break;
    case blImportFileExRetBool:
      (o.*fMethod_ImportFileExRetBool)(p_nf, p_width, p_height, p_WithAlpha, p_BackgroundFill, p_MaintainAR);
      break;
    case blLoadFromURLRetBool: (o.*fMethod_LoadFromURLRetBool)(p_URL); break;
    case blAcquire: (o.*fMethod_Acquire)(p_ResetParams); break;
    case blLoadFileCheckRetBool: (o.*fMethod_LoadFileCheckRetBool)(p_nf, p_CheckUnknown); break;
    case blCaptureFromScreen:
      // Screen capture has no platform behind it here: nothing is queued
      // of this kind, and were it, it would have failed.
      o.SetAborting(true);
      break;
  }
}

void TBLIOThread::Execute() {
  fThreadID = vcl::TThread::CurrentThreadId();
  // The work queued before this on the same component goes first: two
  // pieces of work at once would share one bitmap and one set of
  // parameters.
  const bool run = fOwner->AwaitAsyncTurn(this);
  // Covers the call so that no exception skips the queue exit below; otherwise this entry would
  // stay in the queue and hold up the work behind it.
  try {
    if (run)
      CallMethod();
    else
      fOwner->SetAborting(true);  // called off before it started
  } catch (...) {
    // Nobody waits for this thread's answer: the failure shows in the
    // component's flag.
    fOwner->SetAborting(true);
  }
  // The last touch of the owner: once out of the queue, a waiter may
  // destroy the component.
  fInQueue = false;
  // fInQueue is already false at this point, so the destructor, which runs when the thread frees
  // itself, does not leave the queue a second time through an owner that may no longer exist.
  fOwner->LeaveAsyncQueue(this);
}

// Returns at once, without waiting for the worker to stop. A caller who needs it at rest has to
// check Parked() afterwards.
void TBLIOThread::RequestSuspend() {
  std::lock_guard<std::mutex> lock(fSuspendMutex);
  fSuspendRequested = true;
}

void TBLIOThread::Resume() {
  std::lock_guard<std::mutex> lock(fSuspendMutex);
  fSuspendRequested = false;
  // Requests are not counted: after two calls to RequestSuspend, a single Resume lets the worker
  // go on.
  fSuspendChanged.notify_all();
}

bool TBLIOThread::SuspendRequested() {
  std::lock_guard<std::mutex> lock(fSuspendMutex);
  return fSuspendRequested;
}

// Also true for a worker still queued with no suspension asked for, because it is not touching the
// component then either. Once its turn comes this can become false, unless a request is pending.
bool TBLIOThread::Parked() {
  std::lock_guard<std::mutex> lock(fSuspendMutex);
  return fParked || fWaitingForTurn;
}

void TBLIOThread::BeginWaitingForTurn() {
  std::lock_guard<std::mutex> lock(fSuspendMutex);
  fWaitingForTurn = true;
}

void TBLIOThread::EndWaitingForTurn() {
  std::unique_lock<std::mutex> lock(fSuspendMutex);
  // In one step, so that a suspension never sees this thread running.
  fWaitingForTurn = false;
  // The lock is still held from clearing the flag above. With a request pending, fParked is set
  // before the mutex is released, so Parked() goes from true to true with no false reading
  // between.
  ParkWhileSuspended(lock);
}

void TBLIOThread::ParkIfSuspended() {
  std::unique_lock<std::mutex> lock(fSuspendMutex);
  ParkWhileSuspended(lock);
}

// Returns at once when nothing is requested. The wait releases the mutex, which lets Resume,
// SuspendRequested and Parked get in while the worker sleeps.
void TBLIOThread::ParkWhileSuspended(std::unique_lock<std::mutex>& Lock) {
  if (!fSuspendRequested) return;
  fParked = true;
  // The condition is checked again on each wake-up, so a spurious one does not end the wait. If
  // Resume is followed by a new RequestSuspend before the worker wakes, it stays parked with
  // fParked still true. CallOff does not end this wait by itself, since it neither clears the
  // request nor notifies.
  fSuspendChanged.wait(Lock, [this] { return !fSuspendRequested; });
  fParked = false;
}

}  // namespace bl
