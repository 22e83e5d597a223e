#include "platform/rtl/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace {

using namespace std::chrono_literals;
using vcl::INFINITE;
using vcl::TEvent;
using vcl::TThread;
using vcl::wrSignaled;
using vcl::wrTimeout;

// Waits long enough for any healthy machine; only a fault takes this long.
constexpr uint32_t kGenerous = 60000;

// Runs a body; its result becomes ReturnValue.
class LambdaThread : public TThread {
public:
  using Body = std::function<int(LambdaThread& self)>;
  LambdaThread(bool CreateSuspended, Body body) : TThread(CreateSuspended), fBody(std::move(body)) {}
  // fBody is ours: the thread must be done before it goes.
  ~LambdaThread() override { TerminateAndWait(); }

protected:
  void Execute() override { SetReturnValue(fBody(*this)); }

private:
  Body fBody;
};

TEST(Thread, SuspendedThreadRunsOnceStartedAndWaitForReturnsItsValue) {
  std::atomic<bool> ran{false};
  vcl::TThreadID inside;
  auto thread = std::make_unique<LambdaThread>(true, [&](LambdaThread&) {
    ran = true;
    inside = TThread::CurrentThreadId();
    return 42;
  });
  EXPECT_TRUE(thread->Suspended());
  EXPECT_EQ(thread->ThreadID(), vcl::TThreadID());
  try {
    thread->WaitFor();                              // would never end: refused
    FAIL();
  } catch (const vcl::EThread& e) {
    EXPECT_EQ(e.Message(), "Cannot wait for a thread that was never started");
  }
  EXPECT_FALSE(ran);

  thread->Start();
  EXPECT_EQ(thread->WaitFor(), 42);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(thread->Finished());
  EXPECT_FALSE(thread->Suspended());
  EXPECT_EQ(thread->ThreadID(), inside);
  EXPECT_NE(inside, TThread::CurrentThreadId());
  EXPECT_EQ(thread->WaitFor(), 42);                 // waiting again just answers
  EXPECT_THROW(thread->Start(), vcl::EThread);      // a thread runs once
}

TEST(Thread, NewThreadStartsUnlessCreatedSuspended) {
  std::unique_ptr<LambdaThread> running(
      vcl::NewThread<LambdaThread>(false, [](LambdaThread&) { return 5; }));
  EXPECT_EQ(running->WaitFor(), 5);

  std::unique_ptr<LambdaThread> waiting(
      vcl::NewThread<LambdaThread>(true, [](LambdaThread&) { return 6; }));
  EXPECT_TRUE(waiting->Suspended());
  waiting->Start();
  EXPECT_EQ(waiting->WaitFor(), 6);
}

TEST(Thread, ExceptionFromExecuteIsRaisedAgainInTheWaiter) {
  std::vector<std::string> log;
  LambdaThread thread(true, [&](LambdaThread&) -> int {
    log.push_back("execute");
    throw vcl::EConvertError("'x' is not a valid integer value");
  });
  thread.SetOnTerminate([&](TThread* sender) {
    // On the worker, after Execute, with the exception already kept.
    log.push_back(TThread::CurrentThreadId() == sender->ThreadID() ? "terminate on worker" : "terminate elsewhere");
    log.push_back(sender->FatalException() ? "fatal kept" : "fatal missing");
  });
  thread.Start();
  for (int attempt = 0; attempt < 2; ++attempt) {   // every waiter hears of it
    try {
      thread.WaitFor();
      FAIL() << "WaitFor returned";
    } catch (const vcl::EConvertError& e) {
      EXPECT_EQ(e.Message(), "'x' is not a valid integer value");
    }
  }
  EXPECT_TRUE(thread.FatalException());
  EXPECT_EQ(log, (std::vector<std::string>{"execute", "terminate on worker", "fatal kept"}));

  // Anything thrown arrives with its own type, not only the run-time's exceptions.
  LambdaThread other(false, [](LambdaThread&) -> int { throw 7; });
  other.AfterConstruction();
  try {
    other.WaitFor();
    FAIL();
  } catch (int value) {
    EXPECT_EQ(value, 7);
  }

  // An exception from OnTerminate is kept when Execute had none.
  LambdaThread late(true, [](LambdaThread&) { return 1; });
  late.SetOnTerminate([](TThread*) { throw std::runtime_error("from OnTerminate"); });
  late.Start();
  EXPECT_THROW(late.WaitFor(), std::runtime_error);
}

TEST(Thread, WaitingForItselfIsRefused) {
  LambdaThread thread(true, [](LambdaThread& self) {
    try {
      self.WaitFor();
    } catch (const vcl::EThread&) {
      return 1;
    }
    return 0;
  });
  thread.Start();
  EXPECT_EQ(thread.WaitFor(), 1);
}

TEST(Thread, ExecuteSeesTerminate) {
  TEvent running(true, false);
  LambdaThread thread(true, [&](LambdaThread& self) {
    running.SetEvent();
    while (!self.Terminated()) std::this_thread::yield();
    return 7;
  });
  thread.Start();
  ASSERT_EQ(running.WaitFor(kGenerous), wrSignaled);
  EXPECT_FALSE(thread.Terminated());
  EXPECT_FALSE(thread.Finished());
  thread.Terminate();
  EXPECT_EQ(thread.WaitFor(), 7);
}

// Execute uses nothing of its own, so the base destructor alone may stop it.
std::atomic<bool> gSpinnerLeft{false};
TEvent* gSpinnerRunning = nullptr;

class Spinner : public TThread {
public:
  explicit Spinner(bool fail) : TThread(true), fFail(fail) {}

protected:
  void Execute() override {
    bool fail = fFail;
    gSpinnerRunning->SetEvent();
    while (!Terminated()) std::this_thread::yield();
    gSpinnerLeft = true;
    if (fail) throw std::runtime_error("nobody waits for this");
  }

private:
  bool fFail;
};

TEST(Thread, DestroyingTerminatesAndWaitsWithoutRaising) {
  TEvent running(false, false);
  gSpinnerRunning = &running;
  for (bool fail : {false, true}) {
    gSpinnerLeft = false;
    auto* thread = new Spinner(fail);
    thread->Start();
    ASSERT_EQ(running.WaitFor(kGenerous), wrSignaled);
    delete thread;                                  // must neither hang nor let the exception out
    EXPECT_TRUE(gSpinnerLeft) << fail;
  }
  gSpinnerRunning = nullptr;

  // Never started: nothing to wait for, and Execute never runs.
  auto* idle = new Spinner(false);
  delete idle;
}

// Reports its destruction: after OnTerminate, through an event.
class SelfFreeing : public TThread {
public:
  SelfFreeing(std::atomic<int>* stage, TEvent* gone) : TThread(true), fStage(stage), fGone(gone) {}
  ~SelfFreeing() override {
    fStage->store(fStage->load() == 1 ? 2 : -1);
    fGone->SetEvent();
  }

protected:
  void Execute() override {}

private:
  std::atomic<int>* fStage;
  TEvent* fGone;
};

TEST(Thread, FreeOnTerminateDeletesTheObjectAfterOnTerminate) {
  std::atomic<int> stage{0};
  TEvent gone(true, false);
  auto* thread = new SelfFreeing(&stage, &gone);
  thread->SetFreeOnTerminate(true);
  thread->SetOnTerminate([&stage](TThread*) { stage = 1; });
  thread->Start();
  thread = nullptr;                                 // not ours any more
  ASSERT_EQ(gone.WaitFor(kGenerous), wrSignaled);
  EXPECT_EQ(stage, 2);

  // Waiting for one would wait on an object that deletes itself: refused.
  std::atomic<int> unused{0};
  TEvent unusedGone(true, false);
  auto* waiting = new SelfFreeing(&unused, &unusedGone);
  waiting->SetFreeOnTerminate(true);
  EXPECT_THROW(waiting->WaitFor(), vcl::EThread);
  delete waiting;                                   // never started, so still the creator's
}

// ---------------------------------------------------------------- TEvent

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  TEvent event(false, false);
  TEvent progress(false, false);
  std::atomic<int> released{0};
  auto waiter = [&] {
    if (event.WaitFor(kGenerous) == wrSignaled) {
      ++released;
      progress.SetEvent();
    }
  };
  std::thread a(waiter), b(waiter);
  event.SetEvent();
  ASSERT_EQ(progress.WaitFor(kGenerous), wrSignaled);
  // A faulty event would let the second waiter through by now; a correct one never does.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(event.WaitFor(0), wrTimeout);           // the release reset it
  event.SetEvent();
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSet) {
  TEvent event(true, false);
  vcl::TWaitResult first = vcl::wrError, second = vcl::wrError;
  std::thread a([&] { first = event.WaitFor(INFINITE); });
  std::thread b([&] { second = event.WaitFor(kGenerous); });
  event.SetEvent();
  a.join();
  b.join();
  EXPECT_EQ(first, wrSignaled);
  EXPECT_EQ(second, wrSignaled);
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  EXPECT_EQ(event.WaitFor(INFINITE), wrSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

TEST(Event, StateWithoutWaitersAndTimeouts) {
  struct Case {
    bool manual, initial;
    bool setTwice;
    vcl::TWaitResult firstWait, secondWait;
  };
  const Case cases[] = {
      {false, true, false, wrSignaled, wrTimeout},  // auto-reset: one wait takes it
      {true, true, false, wrSignaled, wrSignaled},
      {false, false, false, wrTimeout, wrTimeout},
      {false, false, true, wrSignaled, wrTimeout},  // two sets with nobody waiting: one release
      {true, false, true, wrSignaled, wrSignaled},
  };
  for (const Case& c : cases) {
    TEvent event(c.manual, c.initial);
    if (c.setTwice) {
      event.SetEvent();
      event.SetEvent();
    }
    EXPECT_EQ(event.WaitFor(0), c.firstWait) << c.manual << c.initial << c.setTwice;
    EXPECT_EQ(event.WaitFor(0), c.secondWait) << c.manual << c.initial << c.setTwice;
  }

  for (bool manual : {false, true}) {
    TEvent event(manual, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.WaitFor(50), wrTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
}

// ---------------------------------------------------------------- TCriticalSection

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  vcl::TCriticalSection section;
  auto otherThreadGetsIn = [&] {
    bool got = false;
    std::thread other([&] {
      got = section.TryEnter();
      if (got) section.Leave();
    });
    other.join();
    return got;
  };
  section.Enter();
  section.Acquire();                                // the holder may enter again
  EXPECT_TRUE(section.TryEnter());
  EXPECT_FALSE(otherThreadGetsIn());
  section.Leave();
  section.Release();
  EXPECT_FALSE(otherThreadGetsIn());                // still held once
  section.Leave();
  EXPECT_TRUE(otherThreadGetsIn());

  int counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard<vcl::TCriticalSection> hold(section);
        ++counter;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
