// The run-time's thread classes over std::thread: TThread, the recursive
// TCriticalSection and the Windows-style TEvent (auto- or manual-reset).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/rtl/objects.h"

namespace vcl {

namespace rtlconsts {
inline constexpr const char* SThreadStartError = "Cannot call Start on a running or finished thread";
inline constexpr const char* SThreadNotStarted = "Cannot wait for a thread that was never started";
inline constexpr const char* SThreadWaitSelf = "A thread cannot wait for itself";
inline constexpr const char* SThreadWaitFreeOnTerminate = "Cannot wait for a thread that frees itself";
}  // namespace rtlconsts

using TThreadID = std::thread::id;

// A timeout of this many milliseconds means: wait forever.
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };

// A thread running the derived class's Execute.
//
// Starting: C++ has no hook after the most-derived constructor, and a thread
// started from the base constructor could call Execute before the derived
// object exists. So a thread created with CreateSuspended = false starts in
// AfterConstruction(), which NewThread<T>(...) calls; or create it suspended
// and call Start().
//
// Ending: Execute's exception is kept (FatalException) and WaitFor raises it
// again in the waiter. OnTerminate runs on the worker thread after Execute
// (also when Execute raised): there is no message loop here to hand it to.
//
// Destroying a running thread terminates it and waits. By then the derived
// part of the object is gone (its members, and its Execute for a thread
// only just started), so a class that may be destroyed while its thread
// runs calls TerminateAndWait() first thing in its own destructor.
class TThread : public TObject {
public:
  using TThreadNotifyEvent = std::function<void(TThread* Sender)>;

  explicit TThread(bool CreateSuspended);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  ~TThread() override;

  // Starts the thread if it was created with CreateSuspended = false.
  void AfterConstruction();
  // Starts a thread that has not run yet; once started, Start raises EThread.
  // A failure to create the thread raises EThread "Thread creation error: ...".
  void Start();
  // Only asks: Execute is expected to look at Terminated() and return.
  void Terminate() { fTerminated.store(true); }
  bool Terminated() const { return fTerminated.load(); }
  // Blocks until Execute and OnTerminate are done, then raises Execute's
  // exception if there was one, else returns ReturnValue. Raises EThread on
  // a thread never started, on the thread itself, and with FreeOnTerminate.
  int WaitFor();

  bool Suspended() const;
  // True once Execute and OnTerminate are done.
  bool Finished() const;
  int ReturnValue() const { return fReturnValue.load(); }
  // Execute's (or OnTerminate's) escaped exception, or nullptr; valid once Finished.
  std::exception_ptr FatalException() const;
  // Empty (std::thread::id()) until started.
  TThreadID ThreadID() const;
  static TThreadID CurrentThreadId() { return std::this_thread::get_id(); }

  // When True the object deletes itself after Execute and OnTerminate: from
  // Start on, its creator must not touch it again (not even to wait), and
  // an exception from Execute is dropped with it. Set before Start.
  bool FreeOnTerminate() const { return fFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool Value) { fFreeOnTerminate.store(Value); }
  // Set before Start; called on the worker thread.
  const TThreadNotifyEvent& OnTerminate() const { return fOnTerminate; }
  void SetOnTerminate(TThreadNotifyEvent Value) { fOnTerminate = std::move(Value); }

protected:
  virtual void Execute() = 0;
  void SetReturnValue(int Value) { fReturnValue.store(Value); }
  // Terminates, then waits for a started thread to end without raising
  // anything; what the destructor does. Returns at once on the worker itself.
  void TerminateAndWait() noexcept;

private:
  void Run() noexcept;
  // Not virtual: after Execute the worker makes no virtual call, as the
  // derived part of the object may be in its destructor by then.
  void DoTerminate();

  mutable std::mutex fMutex;
  std::condition_variable fFinishedChanged;
  std::thread fThread;
  TThreadID fThreadID;
  bool fCreateSuspended;
  bool fStarted = false;
  bool fFinished = false;
  std::exception_ptr fFatalException;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFreeOnTerminate{false};
  std::atomic<int> fReturnValue{0};
  TThreadNotifyEvent fOnTerminate;
};

// Creates a T (a TThread) and, unless it was created suspended, starts it:
// the construction-then-start the run-time does in one step. With
// FreeOnTerminate the result may already be gone when this returns.
template <typename T, typename... Args>
T* NewThread(Args&&... args) {
  T* thread = new T(std::forward<Args>(args)...);
  try {
    thread->AfterConstruction();
  } catch (...) {
    delete thread;
    throw;
  }
  return thread;
}

// A recursive lock: the thread holding it may enter again, and leaves as
// often as it entered.
class TCriticalSection : public TObject {
public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { fMutex.lock(); }
  void Leave() { fMutex.unlock(); }
  bool TryEnter() { return fMutex.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }

  // So that std::lock_guard and std::scoped_lock can hold one.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

private:
  std::recursive_mutex fMutex;
};

// An event as the Windows kernel has it. Auto-reset: each SetEvent releases
// one waiting thread, or when none waits the next to come; the event resets
// with that release, so two SetEvents with nobody waiting release one.
// Manual-reset: stays signalled, releasing every waiter, until ResetEvent.
// wrAbandoned and wrError cannot happen here. Nobody may still be waiting
// when the event is destroyed.
class TEvent : public TObject {
public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false)
      : fManualReset(ManualReset), fSignaled(InitialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Timeout in milliseconds; INFINITE waits forever, 0 only tests.
  TWaitResult WaitFor(uint32_t Timeout);

private:
  std::mutex fMutex;
  std::condition_variable fSignal;
  bool fManualReset;
  bool fSignaled;
  // Auto-reset: threads waiting now, and releases SetEvent granted them
  // but not yet taken (never more than the waiters).
  uint32_t fWaiters = 0;
  uint32_t fReleases = 0;
  // Manual-reset: counts SetEvent calls, so a waiter released by one is
  // released even if ResetEvent follows before it wakes.
  uint64_t fGeneration = 0;
};

}  // namespace vcl
