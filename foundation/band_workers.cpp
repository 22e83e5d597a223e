#include "foundation/band_workers.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/thread_pool.h"

namespace bl {

namespace {

// Work(Band) on this thread, its exception kept in its slot.
void RunHere(int32_t Band, const std::function<void(int32_t)>& Work, std::vector<std::exception_ptr>& Errors) {
  try {
    Work(Band);
  } catch (...) {
    Errors[static_cast<size_t>(Band)] = std::current_exception();
  }
}

// The bands of one call on threads started for them alone.
class TFreshBand : public TBLExecutor {
public:
  TFreshBand(int32_t Band, const std::function<void(int32_t)>& Work, std::vector<std::exception_ptr>& Errors)
      : TBLExecutor(true), fBand(Band), fWork(Work), fErrors(Errors) {}
  void Execute() override { RunHere(fBand, fWork, fErrors); }

private:
  int32_t fBand;
  const std::function<void(int32_t)>& fWork;
  std::vector<std::exception_ptr>& fErrors;
};

void RunOnFreshThreads(int32_t Count, int32_t CallerBand, const std::function<void(int32_t)>& Work,
                       std::vector<std::exception_ptr>& Errors) {
  TBLThreadPool pool;
  for (int32_t k = 0; k < Count; ++k)
    if (k != CallerBand) pool.Add(std::make_unique<TFreshBand>(k, Work, Errors));
  if (CallerBand >= 0) RunHere(CallerBand, Work, Errors);
  pool.Join();
}

// Workers wait for a call; a call hands each of them one band. One call at
// a time: Busy is held for the whole call.
class TWorkerSet {
public:
  std::mutex Busy;

  // Hands bands 0..Count-1 but CallerBand to workers. Busy is held; Wait
  // follows.
  void Start(int32_t Count, int32_t CallerBand, const std::function<void(int32_t)>& Work,
             std::vector<std::exception_ptr>& Errors) {
    std::lock_guard<std::mutex> lock(fLock);
    const int32_t handed = CallerBand >= 0 ? Count - 1 : Count;
    while (static_cast<int32_t>(fThreads.size()) < handed) fThreads.emplace_back([this] { Serve(); });
    fWork = &Work;
    fErrors = &Errors;
    fNext = 0;
    fEnd = handed;
    fSkip = CallerBand;
    fPending = handed;
    ++fCall;
    fWake.notify_all();
  }

  // Returns when every band Start handed out has returned.
  void Wait() {
    std::unique_lock<std::mutex> lock(fLock);
    fDone.wait(lock, [this] { return fPending == 0; });
    fWork = nullptr;
    fErrors = nullptr;
  }

private:
  void Serve() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(fLock);
    for (;;) {
      fWake.wait(lock, [&] { return fCall != seen && fNext < fEnd; });
      seen = fCall;
      const int32_t slot = fNext++;
      const int32_t band = fSkip >= 0 && slot >= fSkip ? slot + 1 : slot;
      const std::function<void(int32_t)>& work = *fWork;
      std::vector<std::exception_ptr>& errors = *fErrors;
      lock.unlock();
      RunHere(band, work, errors);
      lock.lock();
      if (--fPending == 0) fDone.notify_one();
    }
  }

  std::mutex fLock;
  std::condition_variable fWake;
  std::condition_variable fDone;
  std::vector<std::thread> fThreads;
  const std::function<void(int32_t)>* fWork = nullptr;
  std::vector<std::exception_ptr>* fErrors = nullptr;
  int32_t fNext = 0;
  int32_t fEnd = 0;
  int32_t fSkip = -1;
  int32_t fPending = 0;
  uint64_t fCall = 0;
};

// The process's workers. Never freed: they wait until the process ends. A
// child made by fork has none of its parent's threads, so it starts a set
// of its own (the parent's, with whatever state it was in, is left alone).
TWorkerSet& Workers() {
  static std::mutex lock;
  static TWorkerSet* set = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> guard(lock);
  const pid_t pid = getpid();
  if (set == nullptr || owner != pid) {
    set = new TWorkerSet;  // NOLINT: kept for the life of the process
    owner = pid;
  }
  return *set;
}

}  // namespace

void RunBandsOnWorkers(int32_t Count, int32_t CallerBand, const std::function<void(int32_t)>& Work) {
  if (Count < 1) return;
  if (CallerBand >= Count) CallerBand = -1;
  if (Count == 1 && CallerBand == 0) {
    Work(0);
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<size_t>(Count));
  TWorkerSet& workers = Workers();
  std::unique_lock<std::mutex> busy(workers.Busy, std::try_to_lock);
  if (!busy.owns_lock()) {
    RunOnFreshThreads(Count, CallerBand, Work, errors);
  } else {
    workers.Start(Count, CallerBand, Work, errors);
    if (CallerBand >= 0) RunHere(CallerBand, Work, errors);
    workers.Wait();
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace bl
