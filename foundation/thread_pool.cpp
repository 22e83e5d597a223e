#include "foundation/thread_pool.h"

#include <exception>
#include <utility>

#include "platform/rtl/exceptions.h"

namespace bl {

namespace {

// Waits for an executor's thread if it ever started; raises what its Execute raised.
void WaitForExecutor(const TBLExecutor& Executor) {
  TBLExecutorThread* thread = Executor.Thread();
  if (thread && !thread->Suspended()) thread->WaitFor();
}

}  // namespace

// ------------------------------------------------------ TBLExecutorThread

TBLExecutorThread::TBLExecutorThread(std::function<void()> AExecute)
    : vcl::TThread(true), fExecute(std::move(AExecute)) {}

// fExecute is ours, so the thread must have ended before it goes.
TBLExecutorThread::~TBLExecutorThread() { TerminateAndWait(); }

void TBLExecutorThread::Execute() { fExecute(); }

// ------------------------------------------------------------ TBLExecutor

TBLExecutor::TBLExecutor(bool ExecInThread) {
  if (ExecInThread) fThread = std::make_unique<TBLExecutorThread>([this] { Execute(); });
}

TBLExecutor::~TBLExecutor() = default;

// ---------------------------------------------------------- TBLThreadPool

TBLThreadPool::~TBLThreadPool() {
  try {
    Join();
  } catch (...) {
    // A destructor has nobody to report to; Join has freed everything before raising.
  }
}

void TBLThreadPool::Add(std::unique_ptr<TBLExecutor> Executor) {
  if (!Executor) return;
  TBLExecutor* executor = Executor.get();
  // Owned first, so that whatever the executor raises, Join still frees it.
  fExecutors.push_back(std::move(Executor));
  if (TBLExecutorThread* thread = executor->Thread())
    thread->Start();
  else
    executor->Execute();
}

void TBLThreadPool::WaitFor() {
  std::exception_ptr first;
  for (const auto& executor : fExecutors) {
    try {
      WaitForExecutor(*executor);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void TBLThreadPool::Join() {
  // Taken out first: the pool is empty whatever happens below.
  std::vector<std::unique_ptr<TBLExecutor>> executors = std::move(fExecutors);
  fExecutors.clear();
  std::exception_ptr first;
  for (auto& executor : executors) {
    try {
      WaitForExecutor(*executor);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    // Its thread has ended (or never started), so the derived part may go.
    executor.reset();
  }
  if (first) std::rethrow_exception(first);
}

TBLExecutor* TBLThreadPool::Threads(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw vcl::EListError(vcl::FillMessage(vcl::rtlconsts::SListIndexError, Index));
  return fExecutors[static_cast<size_t>(Index)].get();
}

}  // namespace bl
