// A minimal thread pool for banded image work. There is no queue and no
// reuse: each executor made with a thread runs on its own new thread,
// started when it is added; an executor without a thread runs inside Add.
// Join is the only barrier. The result of the work therefore does not
// depend on how many threads ran it, as long as the executors write
// disjoint parts of what they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/rtl/objects.h"
#include "platform/rtl/threads.h"

namespace bl {

// The thread of an executor: it runs the executor's Execute.
class TBLExecutorThread : public vcl::TThread {
public:
  // Created suspended; the pool starts it.
  explicit TBLExecutorThread(std::function<void()> AExecute);
  ~TBLExecutorThread() override;

protected:
  void Execute() override;

private:
  std::function<void()> fExecute;
};

// One piece of work. Derive and override Execute.
//
// An executor with a thread must not be freed while the thread runs: by
// the time the base destructor waits for it, the derived part is gone.
// The pool only frees executors whose thread has ended.
class TBLExecutor : public vcl::TObject {
public:
  // With ExecInThread a suspended thread that will call Execute.
  explicit TBLExecutor(bool ExecInThread);
  TBLExecutor(const TBLExecutor&) = delete;
  TBLExecutor& operator=(const TBLExecutor&) = delete;
  // Frees the thread, which waits for it to end.
  ~TBLExecutor() override;

  virtual void Execute() = 0;
  // nullptr for an executor that runs inline.
  TBLExecutorThread* Thread() const { return fThread.get(); }

private:
  std::unique_ptr<TBLExecutorThread> fThread;
};

// Owns the executors added to it. Used only by the thread that owns it.
class TBLThreadPool : public vcl::TObject {
public:
  TBLThreadPool() = default;
  TBLThreadPool(const TBLThreadPool&) = delete;
  TBLThreadPool& operator=(const TBLThreadPool&) = delete;
  // Joins; an exception of an executor that nobody joined is dropped here.
  ~TBLThreadPool() override;

  // Takes the executor, then starts its thread, or without a thread runs
  // Execute on the calling thread before returning. An exception of an
  // inline Execute (or of starting the thread) leaves Add; the executor
  // stays in the pool either way. nullptr adds nothing.
  void Add(std::unique_ptr<TBLExecutor> Executor);
  // Waits for the thread of each executor in the order of addition; the
  // executors stay. Then raises the first executor's exception, if any.
  void WaitFor();
  // For each executor in the order of addition, waits for its thread and
  // frees it; the pool is empty after. Then raises the exception of the
  // first executor (in the order of addition) whose Execute raised: every
  // thread has ended and every executor is freed by then.
  void Join();

  int32_t Count() const { return static_cast<int32_t>(fExecutors.size()); }
  // The executor at Index; outside 0..Count-1 raises vcl::EListError.
  TBLExecutor* Threads(int32_t Index) const;

private:
  std::vector<std::unique_ptr<TBLExecutor>> fExecutors;
};

}  // namespace bl
