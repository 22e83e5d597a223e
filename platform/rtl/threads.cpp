#include "platform/rtl/threads.h"

#include <chrono>
#include <system_error>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"

namespace vcl {

// ---------------------------------------------------------------- TThread

TThread::TThread(bool CreateSuspended) : fCreateSuspended(CreateSuspended) {}

TThread::~TThread() { TerminateAndWait(); }

void TThread::AfterConstruction() {
  if (!fCreateSuspended) Start();
}

void TThread::Start() {
  std::lock_guard<std::mutex> lock(fMutex);
  if (fStarted) throw EThread(rtlconsts::SThreadStartError);
  try {
    fThread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    throw EThread(FillMessage(rtlconsts::SThreadCreateError, SysErrorMessage(e.code().value())));
  }
  fThreadID = fThread.get_id();
  fStarted = true;
}

void TThread::Run() noexcept {
  // Start holds the lock until fThread and fThreadID are stored; Execute may read them.
  { std::lock_guard<std::mutex> lock(fMutex); }
  std::exception_ptr fatal;
  try {
    Execute();
  } catch (...) {
    fatal = std::current_exception();
  }
  {
    // Stored before OnTerminate, which may want to look at it.
    std::lock_guard<std::mutex> lock(fMutex);
    fFatalException = fatal;
  }
  try {
    DoTerminate();
  } catch (...) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fFatalException) fFatalException = std::current_exception();
  }
  if (fFreeOnTerminate.load()) {
    {
      // Detached first: the std::thread goes with the object, and a joinable one may not.
      std::lock_guard<std::mutex> lock(fMutex);
      fThread.detach();
      fFinished = true;
    }
    delete this;
    return;
  }
  std::lock_guard<std::mutex> lock(fMutex);
  fFinished = true;
  // Under the lock: once it is released the waiter may destroy us.
  fFinishedChanged.notify_all();
}

void TThread::DoTerminate() {
  if (fOnTerminate) fOnTerminate(this);
}

int TThread::WaitFor() {
  if (fFreeOnTerminate.load()) throw EThread(rtlconsts::SThreadWaitFreeOnTerminate);
  std::unique_lock<std::mutex> lock(fMutex);
  if (!fStarted) throw EThread(rtlconsts::SThreadNotStarted);
  if (fThreadID == std::this_thread::get_id()) throw EThread(rtlconsts::SThreadWaitSelf);
  fFinishedChanged.wait(lock, [this] { return fFinished; });
  // The worker takes the lock no more once finished, so joining under it is safe,
  // and it keeps two waiters from joining at once.
  if (fThread.joinable()) fThread.join();
  std::exception_ptr fatal = fFatalException;
  lock.unlock();
  if (fatal) std::rethrow_exception(fatal);
  return fReturnValue.load();
}

void TThread::TerminateAndWait() noexcept {
  Terminate();
  try {
    std::unique_lock<std::mutex> lock(fMutex);
    // Never started: nothing to wait for. On the worker (FreeOnTerminate): it is ending.
    if (!fStarted || fThreadID == std::this_thread::get_id()) return;
    fFinishedChanged.wait(lock, [this] { return fFinished; });
    if (fThread.joinable()) fThread.join();
  } catch (...) {
    // A destructor has nobody to report to; Execute's exception stays in FatalException.
  }
}

bool TThread::Suspended() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return !fStarted;
}

bool TThread::Finished() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fFinished;
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fFatalException;
}

TThreadID TThread::ThreadID() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fThreadID;
}

// ---------------------------------------------------------------- TEvent

void TEvent::SetEvent() {
  std::lock_guard<std::mutex> lock(fMutex);
  // Notified under the lock: a released waiter may destroy the event right after.
  if (fManualReset) {
    fSignaled = true;
    ++fGeneration;
    fSignal.notify_all();
  } else if (fReleases < fWaiters) {
    ++fReleases;
    fSignal.notify_one();
  } else {
    fSignaled = true;
  }
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(fMutex);
  fSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> lock(fMutex);
  if (fManualReset) {
    uint64_t generation = fGeneration;
    auto released = [&] { return fSignaled || fGeneration != generation; };
    if (Timeout == INFINITE)
      fSignal.wait(lock, released);
    else if (!fSignal.wait_for(lock, std::chrono::milliseconds(Timeout), released))
      return wrTimeout;
    return wrSignaled;
  }
  if (fSignaled) {
    fSignaled = false;
    return wrSignaled;
  }
  ++fWaiters;
  auto released = [this] { return fReleases > 0; };
  bool got = true;
  if (Timeout == INFINITE)
    fSignal.wait(lock, released);
  else
    got = fSignal.wait_for(lock, std::chrono::milliseconds(Timeout), released);
  --fWaiters;
  if (!got) return wrTimeout;
  --fReleases;
  return wrSignaled;
}

}  // namespace vcl
