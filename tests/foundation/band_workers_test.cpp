// The process's band workers: every band once, all at the same time, the
// lowest band's exception, and calls that find the workers busy.
#include "foundation/band_workers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace bl;

// Holds every band until all Count have arrived: passes only when they run
// at the same time (a band that waited for another would time out). The
// wait is long enough for threads to start on any busy machine.
class TMeeting {
public:
  explicit TMeeting(int32_t Count) : fCount(Count) {}
  bool Arrive() {
    std::unique_lock<std::mutex> lock(fLock);
    if (++fArrived == fCount) fAll.notify_all();
    return fAll.wait_for(lock, std::chrono::seconds(60), [this] { return fArrived == fCount; });
  }

private:
  std::mutex fLock;
  std::condition_variable fAll;
  int32_t fCount;
  int32_t fArrived = 0;
};

TEST(BandWorkers, EveryBandOnceAllAtOnceOnThreadsOfTheirOwn) {
  // Several calls in a row (the workers are reused), with the caller taking
  // band 0 and without.
  for (int round = 0; round < 3; ++round) {
    for (const int32_t callerBand : {0, 1, -1}) {
      for (const int32_t count : {1, 2, 5, 8, 13}) {
        TMeeting meeting(count);
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        std::mutex lock;
        std::set<std::thread::id> threads;
        std::thread::id callers;
        std::atomic<bool> met{true};
        RunBandsOnWorkers(count, callerBand, [&](int32_t k) {
          runs[static_cast<size_t>(k)]++;
          {
            std::lock_guard<std::mutex> guard(lock);
            threads.insert(std::this_thread::get_id());
            if (k == callerBand) callers = std::this_thread::get_id();
          }
          if (!meeting.Arrive()) met = false;
        });
        for (auto& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_TRUE(met) << count;
        EXPECT_EQ(threads.size(), static_cast<size_t>(count));
        if (callerBand >= 0 && callerBand < count) {
          EXPECT_EQ(callers, std::this_thread::get_id()) << count;
        }
        EXPECT_EQ(threads.count(std::this_thread::get_id()), callerBand >= 0 && callerBand < count ? 1u : 0u);
      }
    }
  }
}

TEST(BandWorkers, TheLowestBandsExceptionAfterEveryBandHasEnded) {
  // Bands 2 and 4 raise, band 5 ends last.
  const auto expectBand2 = [](int32_t callerBand) {
    std::atomic<int> ended{0};
    try {
      RunBandsOnWorkers(6, callerBand, [&](int32_t k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(k == 5 ? 20 : 1));
        ended++;
        if (k == 2 || k == 4) throw std::runtime_error("band " + std::to_string(k));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "band 2") << callerBand;
    }
    EXPECT_EQ(ended.load(), 6) << callerBand;
  };
  for (const int32_t callerBand : {0, 4, -1}) expectBand2(callerBand);
  // The same when the workers are busy (a call from inside a band gets
  // threads of its own).
  RunBandsOnWorkers(2, 0, [&](int32_t outer) {
    if (outer == 0) expectBand2(4);
  });
  // The workers are fine afterwards.
  std::atomic<int> runs{0};
  RunBandsOnWorkers(4, -1, [&](int32_t) { runs++; });
  EXPECT_EQ(runs.load(), 4);
}

TEST(BandWorkers, CallsThatFindTheWorkersBusyGetThreadsOfTheirOwn) {
  // From inside a band (the workers are this call's), and from two threads
  // at once.
  std::atomic<int> inner{0};
  RunBandsOnWorkers(3, 0, [&](int32_t) {
    TMeeting meeting(4);
    std::atomic<bool> met{true};
    RunBandsOnWorkers(4, -1, [&](int32_t) {
      inner++;
      if (!meeting.Arrive()) met = false;
    });
    EXPECT_TRUE(met);
  });
  EXPECT_EQ(inner.load(), 12);

  std::atomic<int> runs{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) RunBandsOnWorkers(5, i % 3 - 1, [&](int32_t) { runs++; });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 4 * 50 * 5);
}

TEST(BandWorkers, AChildProcessHasWorkersOfItsOwn) {
  RunBandsOnWorkers(4, 0, [](int32_t) {});  // the parent's are running
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> runs{0};
    RunBandsOnWorkers(4, 0, [&](int32_t) { runs++; });
    _exit(runs.load() == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
