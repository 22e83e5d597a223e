// Loads and saves queued on worker threads: what the caller is told when
// the work is queued, the retry by content on the worker, and many pieces
// of work queued back to back, on one component and on several at once.
// Every result is compared with a load of the same file on the caller's
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;
using bltest::ReadFile;
using bltest::TempDir;

// What a load left: the outcome, the size and format, the file type and a
// hash of the pixel bytes (alpha included).
struct Result {
  bool ok = false;
  int32_t w = 0, h = 0;
  int32_t format = 0;
  TIOFileType type = 0;
  uint64_t hash = 0;
  bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "{ok " << r.ok << ", " << r.w << "x" << r.h << ", format " << r.format << ", type " << r.type
            << ", hash " << r.hash << "}";
}

uint64_t HashRows(TBLBitmap& B, uint64_t h) {
  // Whole bytes of each row only: the bits after a 1-bit row's last pixel
  // are no pixel.
  const int64_t bytes = static_cast<int64_t>(B.Width()) * B.BitCount() / 8;
  for (int32_t y = 0; y < B.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
    for (int64_t i = 0; i < bytes; ++i) h = (h ^ row[i]) * 1099511628211ull;
  }
  return h;
}

Result Snapshot(TPelmoraIO& IO, bool Ok) {
  TBLBitmap& b = *IO.BLBitmap();
  Result r;
  r.ok = Ok;
  r.w = b.Width();
  r.h = b.Height();
  r.format = b.PixelFormat();
  r.type = IO.Params().FileType();
  r.hash = HashRows(b, 1469598103934665603ull);
  if (TBLBitmap* alpha = b.AlphaChannelOpt()) r.hash = HashRows(*alpha, r.hash ^ 0xA1);
  return r;
}

// A picture with something in every pixel: a colour ramp with a seed.
void Paint(TBLBitmap& B, int32_t W, int32_t H, uint8_t Seed) {
  B.Allocate(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      B.SetPixels_bl24RGB(x, y, TRGB{static_cast<uint8_t>(x * 7 + Seed), static_cast<uint8_t>(y * 11),
                                     static_cast<uint8_t>((x ^ y) * 5 + Seed)});
}

// A worker's load ends with the component's finish notification, on the
// worker: the component is then exactly as that load left it.
class Recorder {
public:
  explicit Recorder(TPelmoraIO& IO) {
    IO.SetOnFinishWork([this, &IO](vcl::TObject*) {
      if (IO.ProgressTask() != bltLoading) return;
      std::lock_guard<std::mutex> guard(fMutex);
      fResults.push_back(Snapshot(IO, !IO.Aborting()));
    });
  }
  std::vector<Result> Results() {
    std::lock_guard<std::mutex> guard(fMutex);
    return fResults;
  }

private:
  std::mutex fMutex;
  std::vector<Result> fResults;
};

// A component on a bitmap it does not own, in asynchronous mode.
struct AsyncIO {
  TBLBitmap bitmap;
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
  AsyncIO() { io->SetAsyncMode(true); }
};

class AsyncLoads : public ::testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }

  // Saves a painted picture as Type under Name, on the caller's thread.
  std::string Save(const std::string& Name, TIOFileType Type, int32_t W = 24, int32_t H = 16, uint8_t Seed = 0) {
    TPelmoraIO io;
    Paint(*io.BLBitmap(), W, H, Seed);
    const std::string path = fDir.File(Name);
    io.SaveToFile(path, Type);
    EXPECT_FALSE(io.Aborting()) << Name;
    return path;
  }

  // The load on the caller's thread (a component owning its bitmap never
  // queues) that every queued load must match.
  static Result Reference(const std::string& Name) {
    TPelmoraIO io;
    const bool ok = io.LoadFromFile(Name, true);
    return Snapshot(io, ok);
  }

  TempDir fDir;
};

// TIFF and GIF loads count images; the generic loads answer whether the
// work was queued, whatever road they take to the format's loader.
TEST_F(AsyncLoads, AQueuedTIFFOrGIFLoadAnswersTrueAndHoldsTheImageAfterWaitThreads) {
  const std::string tif = Save("pic.tif", 1, 20, 12, 3), gif = Save("pic.gif", 2, 20, 12, 9);
  struct Case {
    const char* road;
    std::function<bool(TPelmoraIO&, const std::string&, TIOFileType, vcl::TStream&)> load;
  } roads[] = {
      {"by extension", [](TPelmoraIO& io, const std::string& n, TIOFileType, vcl::TStream&) {
         return io.LoadFromFile(n, false);
       }},
      {"by extension, then content",
       [](TPelmoraIO& io, const std::string& n, TIOFileType, vcl::TStream&) { return io.LoadFromFile(n, true); }},
      {"by type", [](TPelmoraIO& io, const std::string& n, TIOFileType t, vcl::TStream&) {
         return io.LoadFromFile(n, t);
       }},
      {"by content", [](TPelmoraIO& io, const std::string& n, TIOFileType, vcl::TStream&) {
         return io.LoadFromFile(n, TIOFileType(0));
       }},
      {"auto", [](TPelmoraIO& io, const std::string& n, TIOFileType, vcl::TStream&) {
         return io.LoadFromFileAuto(n);
       }},
      {"format", [](TPelmoraIO& io, const std::string& n, TIOFileType t, vcl::TStream&) {
         return io.LoadFromFileFormat(n, t);
       }},
      {"stream", [](TPelmoraIO& io, const std::string&, TIOFileType t, vcl::TStream& s) {
         return io.LoadFromStream(s, t);
       }},
  };
  for (const auto& [name, type] : {std::pair{tif, TIOFileType(1)}, std::pair{gif, TIOFileType(2)}}) {
    const Result want = Reference(name);
    ASSERT_TRUE(want.ok);
    ASSERT_EQ(want.w, 20);
    for (const Case& c : roads) {
      SCOPED_TRACE(name + ", " + c.road);
      AsyncIO a;
      vcl::TFileStream s(name, vcl::fmOpenRead | vcl::fmShareDenyWrite);
      EXPECT_TRUE(c.load(*a.io, name, type, s));
      a.io->WaitThreads(false);
      EXPECT_EQ(a.io->ThreadsCount(), 0);
      EXPECT_FALSE(a.io->Aborting());
      EXPECT_EQ(Snapshot(*a.io, !a.io->Aborting()), want);
    }
  }
}

// A TIFF under a JPEG or GIF name: the load by extension fails on the
// worker and the retry by content then loads it there, on one worker.
TEST_F(AsyncLoads, ATIFFUnderAnotherNameLoadsByContentOnOneWorkerEveryTime) {
  const std::string tif = Save("pic.tif", 1, 18, 10, 5);
  const Result want = Reference(tif);
  ASSERT_TRUE(want.ok);
  for (const char* other : {"tiff.jpg", "tiff.gif"}) {
    const std::string name = fDir.File(other);
    ASSERT_EQ(std::rename(tif.c_str(), name.c_str()), 0);
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(std::string(other) + " #" + std::to_string(i));
      AsyncIO a;
      Recorder loads(*a.io);
      EXPECT_TRUE(a.io->LoadFromFile(name, true));
      EXPECT_LE(a.io->ThreadsCount(), 1);
      a.io->WaitThreads(false);
      EXPECT_FALSE(a.io->Aborting());
      EXPECT_EQ(Snapshot(*a.io, !a.io->Aborting()), want);
      // The failed try by extension, then the load by content.
      const std::vector<Result> r = loads.Results();
      ASSERT_EQ(r.size(), 2u);
      EXPECT_FALSE(r[0].ok);
      EXPECT_EQ(r[1], want);
    }
    ASSERT_EQ(std::rename(name.c_str(), tif.c_str()), 0);
  }
}

// Nothing to load by extension nor by content: refused at once, as on the
// caller's thread, and nothing is queued.
TEST_F(AsyncLoads, AFileOfNoKnownTypeIsRefusedWithoutQueueing) {
  const std::string name = fDir.Write("notes.xyz", "just some text, no picture");
  AsyncIO a;
  EXPECT_FALSE(a.io->LoadFromFile(name, true));
  EXPECT_FALSE(a.io->LoadFromFile(name, false));
  EXPECT_EQ(a.io->ThreadsCount(), 0);
  EXPECT_TRUE(a.io->Aborting());
}

// One file of every format the library reads, each written by the
// library's own writer (the cursor is an icon with the cursor's type).
struct Fixture {
  std::string name;
  Result want;
};

class QueuedBackToBack : public AsyncLoads {
protected:
  void SetUp() override {
    AsyncLoads::SetUp();
    struct Format {
      const char* name;
      TIOFileType type;
    } formats[] = {{"a.tif", 1}, {"a.gif", 2},  {"a.jpg", 3},  {"a.pcx", 4},  {"a.bmp", 5},   {"a.ico", 6},
                   {"a.png", 8}, {"a.tga", 11}, {"a.ppm", 12}, {"a.jp2", 13}, {"a.j2k", 14},  {"a.wbmp", 16},
                   {"a.dcx", 19}, {"a.psd", 24}, {"a.dcm", 28}, {"a.svg", 31}, {"a.webp", 34}, {"a.pdf", 18}};
    uint8_t seed = 0;
    for (const Format& f : formats) files.push_back({Save(f.name, f.type, 24, 16, seed += 17), {}});
    if (FindFileFormatInfo(32) != nullptr) files.push_back({Save("a.dds", 32, 24, 16, 99), {}});
    // A cursor is an icon with another type in its header.
    std::string cur = ReadFile(files[5].name);
    ASSERT_GT(cur.size(), 6u);
    cur[2] = 2;
    files.push_back({fDir.Write("a.cur", cur), {}});
    // A large picture first: the loads after it used to tear it apart.
    files.insert(files.begin(), {Save("large.jpg", 3, 1200, 800, 1), {}});
    for (Fixture& f : files) {
      f.want = Reference(f.name);
      ASSERT_TRUE(f.want.ok) << f.name;
      ASSERT_GT(f.want.w, 0) << f.name;
    }
  }

  // Queues the load of file I by one of three roads.
  void Queue(TPelmoraIO& IO, size_t I, std::vector<std::unique_ptr<vcl::TStream>>& Streams) {
    const std::string& name = files[I].name;
    bool queued = false;
    switch (I % 3) {
      case 0: queued = IO.LoadFromFile(name, true); break;
      case 1: queued = IO.LoadFromFile(name, TIOFileType(0)); break;
      case 2:
        // The stream stays the caller's until the queue is empty.
        Streams.push_back(std::make_unique<vcl::TFileStream>(name, vcl::fmOpenRead | vcl::fmShareDenyWrite));
        queued = IO.LoadFromStream(*Streams.back(), 0);
        break;
    }
    EXPECT_TRUE(queued) << name;
  }

  std::vector<Fixture> files;
};

TEST_F(QueuedBackToBack, OnOneComponentEachLoadRunsWholeInTurn) {
  AsyncIO a;
  Recorder loads(*a.io);
  std::vector<std::unique_ptr<vcl::TStream>> streams;
  // Saves queued between the loads save what the load before them left.
  const std::string afterLarge = fDir.File("after-large.png"), afterGif = fDir.File("after-gif.png");
  for (size_t i = 0; i < files.size(); ++i) {
    Queue(*a.io, i, streams);
    if (i == 0) a.io->SaveToFile(afterLarge, 8);
    if (files[i].name == fDir.File("a.gif")) a.io->SaveToFile(afterGif, 8);
  }
  a.io->WaitThreads(false);
  EXPECT_EQ(a.io->ThreadsCount(), 0);
  const std::vector<Result> got = loads.Results();
  ASSERT_EQ(got.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(got[i], files[i].want) << files[i].name;
  EXPECT_EQ(Snapshot(*a.io, !a.io->Aborting()), files.back().want);

  // Each save holds the pixels of the load queued before it.
  for (const auto& [saved, loaded] : {std::pair{afterLarge, files[0].name}, std::pair{afterGif, fDir.File("a.gif")}}) {
    SCOPED_TRACE(saved);
    TPelmoraIO back, original;
    ASSERT_TRUE(back.LoadFromFile(saved, false));
    ASSERT_TRUE(original.LoadFromFile(loaded, false));
    TBLBitmap &b = *back.BLBitmap(), &o = *original.BLBitmap();
    ASSERT_EQ(b.Width(), o.Width());
    ASSERT_EQ(b.Height(), o.Height());
    int differ = 0;
    for (int32_t y = 0; y < o.Height(); ++y)
      for (int32_t x = 0; x < o.Width(); ++x) {
        const TRGB p = b.GetPixels(x, y), q = o.GetPixels(x, y);
        differ += p.r != q.r || p.g != q.g || p.b != q.b;
      }
    EXPECT_EQ(differ, 0);
  }
}

TEST_F(QueuedBackToBack, OnSeveralComponentsAtOnceEachKeepsItsOwnOrder) {
  constexpr size_t kComponents = 4;
  std::vector<std::unique_ptr<AsyncIO>> components;
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::vector<std::unique_ptr<vcl::TStream>> streams;
  for (size_t c = 0; c < kComponents; ++c) {
    components.push_back(std::make_unique<AsyncIO>());
    recorders.push_back(std::make_unique<Recorder>(*components.back()->io));
  }
  // Each component starts at another file, so that different formats
  // load at the same time.
  for (size_t i = 0; i < files.size(); ++i)
    for (size_t c = 0; c < kComponents; ++c) Queue(*components[c]->io, (i + c * 5) % files.size(), streams);
  for (auto& c : components) c->io->WaitThreads(false);
  for (size_t c = 0; c < kComponents; ++c) {
    SCOPED_TRACE("component " + std::to_string(c));
    EXPECT_EQ(components[c]->io->ThreadsCount(), 0);
    const std::vector<Result> got = recorders[c]->Results();
    ASSERT_EQ(got.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const Fixture& f = files[(i + c * 5) % files.size()];
      EXPECT_EQ(got[i], f.want) << f.name;
    }
  }
}

// A component destroyed with work still queued finishes that work first.
TEST_F(QueuedBackToBack, DestroyingAComponentWaitsForItsQueuedWork) {
  TBLBitmap bitmap;
  std::vector<std::unique_ptr<vcl::TStream>> streams;
  std::vector<Result> got;
  {
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    io->SetAsyncMode(true);
    Recorder loads(*io);
    for (size_t i = 0; i < 4; ++i) Queue(*io, i, streams);
    io.reset();
    got = loads.Results();
  }
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], files[i].want) << files[i].name;
}

// Aborting the queue stops the running load and calls off the ones not
// yet started, which never start; work queued afterwards runs as usual.
TEST_F(QueuedBackToBack, WaitThreadsWithAbortCallsOffTheQueuedWork) {
  AsyncIO a;
  Recorder loads(*a.io);
  // The first load holds at its first progress report until the abort
  // is asked for, so that the others are still waiting then.
  std::atomic<bool> gate{true}, holding{false};
  a.io->SetOnProgress([&](vcl::TObject*, int32_t) {
    holding = true;
    while (gate.load() && !a.io->Aborting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::vector<std::unique_ptr<vcl::TStream>> streams;
  for (size_t i = 0; i < files.size(); ++i) Queue(*a.io, i, streams);
  // The abort comes once the first load runs: asked for before the worker
  // took it up, it would call off every load, the first one too.
  while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  a.io->WaitThreads(true);
  gate = false;
  EXPECT_EQ(a.io->ThreadsCount(), 0);
  EXPECT_TRUE(a.io->Aborting());
  const std::vector<Result> stopped = loads.Results();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_FALSE(stopped[0].ok);

  Queue(*a.io, 1, streams);
  a.io->WaitThreads(false);
  EXPECT_FALSE(a.io->Aborting());
  ASSERT_EQ(loads.Results().size(), 2u);
  EXPECT_EQ(loads.Results().back(), files[1].want);
}

}  // namespace
