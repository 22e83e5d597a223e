/*
 * Exercises TBLThreadPool by handing it executors that leave evidence of when, where and whether
 * they ran. Probe objects write into a Journal owned by the test; the tests declare it before the
 * pool so that it outlives the executors the pool still holds. A test adds executors, waits
 * through Join, WaitFor or the pool's destruction, and reads the journal without its lock once no
 * worker can write. BandExecutor computes pixels, and RunBands splits one image into different
 * numbers of bands to compare the results. The failure tests check which call hands a body's
 * exception to the caller.
 */
#include "foundation/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace {

using namespace bl;
using namespace std::chrono_literals;

// What the executors of one test report; read by the test once they are joined.
struct Journal {
  std::mutex lock;
  std::vector<int> executed;  // in the order Execute ended
  std::vector<int> freed;     // in the order of destruction
  std::vector<std::thread::id> threads;
  // A probe whose body threw is not counted, so this equals the number of freed probes only in
  // tests where no body fails.
  int finishedBeforeFree = 0;

  void Executed(int id) {
    std::lock_guard<std::mutex> guard(lock);
    executed.push_back(id);
  }
};

// Runs Body, then notes that it ran; on destruction notes whether Execute
// had ended by then.
class Probe : public TBLExecutor {
public:
  Probe(bool inThread, int id, Journal& journal, std::function<void()> body = nullptr)
      : TBLExecutor(inThread), fId(id), fJournal(journal), fBody(std::move(body)) {}
  // This body runs before the destructor of TBLExecutor, and it may run on another thread than
  // Execute did, hence the lock.
  ~Probe() override {
    std::lock_guard<std::mutex> guard(fJournal.lock);
    fJournal.freed.push_back(fId);
    if (fDone.load()) ++fJournal.finishedBeforeFree;
  }

  void Execute() override {
    {
      // This lock is released before the body runs: a sleeping body would otherwise hold up the
      // other probes, and Executed locks the same mutex again.
      std::lock_guard<std::mutex> guard(fJournal.lock);
      fJournal.threads.push_back(std::this_thread::get_id());
    }
    if (fBody) fBody();
    // A throwing body skips this and the flag below, so a failed probe shows up in threads and
    // freed but not in executed.
    fJournal.Executed(fId);
    fDone = true;
  }

private:
  int fId;
  Journal& fJournal;
  std::function<void()> fBody;
  std::atomic<bool> fDone{false};
};

TEST(BLThreadPool, InlineExecutorHasRunBeforeAddReturns) {
  Journal journal;
  TBLThreadPool pool;
  auto probe = std::make_unique<Probe>(false, 1, journal);
  EXPECT_EQ(probe->Thread(), nullptr);
  pool.Add(std::move(probe));
  EXPECT_EQ(journal.executed, (std::vector<int>{1}));
  EXPECT_EQ(journal.threads, (std::vector<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_TRUE(journal.freed.empty());  // owned by the pool until joined
  pool.Join();
  EXPECT_EQ(journal.freed, (std::vector<int>{1}));
}

TEST(BLThreadPool, JoinWaitsInOrderOfAdditionAndFreesEachExecutor) {
  Journal journal;
  {
    TBLThreadPool pool;
    // Earlier executors take longer, so they end last.
    for (int id = 0; id < 4; ++id)
      pool.Add(std::make_unique<Probe>(true, id, journal, [id] { std::this_thread::sleep_for((4 - id) * 15ms); }));
    // A null executor is accepted and dropped: the count stays 4 and the valid indices 0 to 3.
    pool.Add(nullptr);
    EXPECT_EQ(pool.Count(), 4);
    EXPECT_NE(pool.Threads(0)->Thread(), nullptr);
    EXPECT_THROW(pool.Threads(4), vcl::EListError);
    pool.Join();
    EXPECT_EQ(pool.Count(), 0);
    // The bodies sleep 60, 45, 30 and 15 ms, so the order 0 to 3 reflects addition, where freeing
    // on completion would tend to give the reverse.
    EXPECT_EQ(journal.freed, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(journal.finishedBeforeFree, 4);
    // One new thread for each executor, none of them the caller's.
    std::set<std::thread::id> distinct(journal.threads.begin(), journal.threads.end());
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);

    pool.Add(std::make_unique<Probe>(true, 9, journal));  // usable again after Join
  }
  // Destroying the pool joined the last one.
  EXPECT_EQ(journal.freed.back(), 9);
  EXPECT_EQ(journal.finishedBeforeFree, 5);
}

TEST(BLThreadPool, WaitForKeepsTheExecutors) {
  Journal journal;
  TBLThreadPool pool;
  for (int id = 0; id < 3; ++id) pool.Add(std::make_unique<Probe>(true, id, journal));
  pool.WaitFor();
  EXPECT_EQ(journal.executed.size(), 3u);
  EXPECT_TRUE(journal.freed.empty());
  EXPECT_EQ(pool.Count(), 3);
  EXPECT_TRUE(pool.Threads(2)->Thread()->Finished());
  pool.Join();
  EXPECT_EQ(journal.freed.size(), 3u);
}

// ---------------------------------------------------------------- banded work

// Each band computes its rows of Dest from the rows of Source around them,
// as the resampler's bands do: they share the source, write disjoint rows.
class BandExecutor : public TBLExecutor {
public:
  BandExecutor(bool inThread, const std::vector<uint32_t>& source, std::vector<uint32_t>& dest, int width,
               int height, int startY, int rowCount)
      : TBLExecutor(inThread), fSource(source), fDest(dest), fWidth(width), fHeight(height), fStartY(startY),
        fRowCount(rowCount) {}

  // Reads a window of five by five pixels around each one and writes fDest only within the band's
  // own rows, so bands can run at once without a lock.
  void Execute() override {
    for (int y = fStartY; y < fStartY + fRowCount; ++y) {
      for (int x = 0; x < fWidth; ++x) {
        uint32_t sum = 0;
        for (int dy = -2; dy <= 2; ++dy) {
          // Rows outside the image repeat the edge: in a height of 37, y = 36 with dy = 2 gives
          // 38, which becomes 36.
          int sy = std::clamp(y + dy, 0, fHeight - 1);
          for (int dx = -2; dx <= 2; ++dx) {
            int sx = std::clamp(x + dx, 0, fWidth - 1);
            // The multiplication makes the order of the samples count, so a wrong neighbour alters
            // the sum; unsigned overflow simply wraps.
            sum = sum * 31 + fSource[static_cast<size_t>(sy) * fWidth + sx];
          }
        }
        fDest[static_cast<size_t>(y) * fWidth + x] = sum;
      }
    }
  }

private:
  const std::vector<uint32_t>& fSource;
  std::vector<uint32_t>& fDest;
  int fWidth, fHeight, fStartY, fRowCount;
};

std::vector<uint32_t> RunBands(const std::vector<uint32_t>& source, int width, int height, int bands,
                               bool threads) {
  std::vector<uint32_t> dest(source.size(), 0xDEADBEEF);
  TBLThreadPool pool;
  // Rounds down, and the last band takes the remainder: 37 rows in 8 bands give seven bands of 4
  // and a last one of 9. bands must not be 0.
  const int rowsPerBand = height / bands;
  for (int k = 0; k < bands; ++k) {
    int startY = k * rowsPerBand;
    int rows = (k == bands - 1) ? height - startY : rowsPerBand;
    pool.Add(std::make_unique<BandExecutor>(threads, source, dest, width, height, startY, rows));
  }
  pool.Join();
  return dest;
}

TEST(BLThreadPool, TheNumberOfExecutorsDoesNotChangeTheResult) {
  const int width = 61;
  const int height = 37;  // not a multiple of any band count below
  std::vector<uint32_t> source(static_cast<size_t>(width) * height);
  uint32_t seed = 12345;
  for (auto& v : source) v = seed = seed * 1103515245u + 12345u;

  const std::vector<uint32_t> reference = RunBands(source, width, height, 1, false);
  EXPECT_EQ(std::count(reference.begin(), reference.end(), 0xDEADBEEFu), 0);
  struct {
    int bands;
    bool threads;
  } runs[] = {{1, true}, {2, true}, {8, true}, {8, false}, {37, true}};
  for (const auto& run : runs) {
    EXPECT_EQ(RunBands(source, width, height, run.bands, run.threads), reference)
        << run.bands << " bands, threads " << run.threads;
  }
}

// ---------------------------------------------------------------- failures

std::string MessageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(BLThreadPool, JoinRaisesTheFirstFailureInOrderOfAdditionAfterFreeingAll) {
  Journal journal;
  TBLThreadPool pool;
  pool.Add(std::make_unique<Probe>(true, 0, journal));
  // Executor 1 fails late, executor 2 at once: 1 is first in the order of addition.
  pool.Add(std::make_unique<Probe>(true, 1, journal, [] {
    std::this_thread::sleep_for(40ms);
    throw std::runtime_error("band 1 failed");
  }));
  pool.Add(std::make_unique<Probe>(true, 2, journal, [] { throw vcl::EListError("band 2 failed"); }));
  pool.Add(std::make_unique<Probe>(true, 3, journal, [] { std::this_thread::sleep_for(80ms); }));

  // Executor 2 throws well before executor 1, yet its message is dropped; the 80 ms sleep of
  // executor 3 shows that Join waits for the rest before raising.
  EXPECT_EQ(MessageOf([&] { pool.Join(); }), "band 1 failed");
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(journal.freed, (std::vector<int>{0, 1, 2, 3}));
  std::sort(journal.executed.begin(), journal.executed.end());
  EXPECT_EQ(journal.executed, (std::vector<int>{0, 3}));  // 1 and 2 never got past their body
  EXPECT_NO_THROW(pool.Join());                          // nothing left to report
}

TEST(BLThreadPool, WaitForReportsAFailureAndJoinStillFreesEverything) {
  Journal journal;
  TBLThreadPool pool;
  pool.Add(std::make_unique<Probe>(true, 0, journal, [] { throw std::runtime_error("late"); }));
  pool.Add(std::make_unique<Probe>(true, 1, journal));
  EXPECT_EQ(MessageOf([&] { pool.WaitFor(); }), "late");
  EXPECT_EQ(pool.Count(), 2);
  EXPECT_EQ(journal.executed, (std::vector<int>{1}));
  // WaitFor left the failure in place, so Join raises it again, after freeing both.
  EXPECT_EQ(MessageOf([&] { pool.Join(); }), "late");
  EXPECT_EQ(journal.freed.size(), 2u);
}

TEST(BLThreadPool, AnInlineFailureLeavesAddAndTheExecutorStaysOwned) {
  Journal journal;
  TBLThreadPool pool;
  pool.Add(std::make_unique<Probe>(true, 0, journal, [] { std::this_thread::sleep_for(20ms); }));
  // The inline body runs inside Add, so its exception surfaces there, with the pool already the
  // owner: Count is 2 below.
  EXPECT_EQ(MessageOf([&] {
              pool.Add(std::make_unique<Probe>(false, 1, journal, [] { throw std::runtime_error("inline"); }));
            }),
            "inline");
  EXPECT_EQ(pool.Count(), 2);
  // It reached the caller already; Join does not raise it a second time.
  EXPECT_NO_THROW(pool.Join());
  EXPECT_EQ(journal.freed, (std::vector<int>{0, 1}));
}

TEST(BLThreadPool, DestroyingThePoolWithFailedWorkersNeitherLeaksNorTerminates) {
  Journal journal;
  {
    TBLThreadPool pool;
    for (int id = 0; id < 3; ++id)
      pool.Add(std::make_unique<Probe>(true, id, journal, [] { throw std::runtime_error("dropped"); }));
  }
  // Leaving the scope must swallow the three exceptions, since one escaping the destructor would
  // end the program.
  EXPECT_EQ(journal.freed, (std::vector<int>{0, 1, 2}));
}

TEST(BLExecutor, AnExecutorNeverAddedFreesItsUnstartedThread) {
  Journal journal;
  { Probe probe(true, 0, journal); }
  // The thread made for the probe was not started, so Execute did not run; destruction must still
  // return.
  EXPECT_TRUE(journal.executed.empty());
  EXPECT_EQ(journal.freed, (std::vector<int>{0}));
}

}  // namespace
