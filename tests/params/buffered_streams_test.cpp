#include "params/buffered_streams.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/defs.h"
#include "params/stream_byte_order.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace {

namespace fs = std::filesystem;
using bl::TBLBufferedReadStream;
using bl::TBLBufferedWriteStream;
using vcl::soBeginning;
using vcl::soCurrent;
using vcl::soEnd;
using vcl::TStream;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
  return v;
}

// A file under $TMPDIR (or /tmp), removed with the test.
class TempFile {
public:
  TempFile() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/buffered_test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    fPath = name.data();
  }
  ~TempFile() {
    std::error_code ec;
    fs::remove(fPath, ec);
  }
  const std::string& Path() const { return fPath; }

private:
  std::string fPath;
};

enum Medium { kMemory, kFile };

// The underlying stream of a test: memory or a temporary file, holding Data.
class Underlying {
public:
  Underlying(Medium medium, const std::vector<uint8_t>& data) {
    if (medium == kMemory) {
      auto m = std::make_unique<vcl::TMemoryStream>();
      m->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
      fStream = std::move(m);
    } else {
      fFile = std::make_unique<TempFile>();
      fStream = std::make_unique<vcl::TFileStream>(fFile->Path(), vcl::fmCreate);
      fStream->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    }
    fStream->SetPosition(0);
  }
  TStream& Stream() { return *fStream; }

private:
  std::unique_ptr<TempFile> fFile;  // outlives the stream over it
  std::unique_ptr<TStream> fStream;
};

// Passes everything on to another stream and keeps a log of the calls.
class CountingStream : public TStream {
public:
  explicit CountingStream(TStream& inner) : fInner(inner) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    reads.push_back(Count);
    return fInner.Read(Buffer, Count);
  }
  int64_t Write(const void* Buffer, int64_t Count) override {
    writes.push_back(Count);
    return fInner.Write(Buffer, Count);
  }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    ++seeks;
    return fInner.Seek(Offset, Origin);
  }
  std::vector<int64_t> reads, writes;
  int seeks = 0;

private:
  TStream& fInner;
};

// ---- Reading: the stream against a model of what it must deliver

struct ReadCase {
  Medium medium;
  int32_t bufferSize;
  bool relative;
};

std::string ReadCaseName(const testing::TestParamInfo<ReadCase>& info) {
  return std::string(info.param.medium == kMemory ? "Memory" : "File") + "Buffer" +
         std::to_string(info.param.bufferSize) + (info.param.relative ? "Relative" : "Absolute");
}

class BufferedReadModel : public testing::TestWithParam<ReadCase> {};

// Random reads of every size class (single bytes, pieces across the buffer
// boundary, reads larger than the buffer) and seeks from every origin, well
// past either end, checked byte by byte against the data.
TEST_P(BufferedReadModel, DeliversWhatTheDataHolds) {
  const ReadCase c = GetParam();
  const std::vector<uint8_t> data = Pattern(20000);
  const int64_t start = 100;
  Underlying u(c.medium, data);
  u.Stream().SetPosition(start);

  const int64_t origin = c.relative ? start : 0;
  const int64_t size = static_cast<int64_t>(data.size()) - origin;
  int64_t pos = start - origin;  // the model's position, as the stream reports it
  std::mt19937 rng(1234 + c.bufferSize);
  {
    TBLBufferedReadStream s(u.Stream(), c.bufferSize, c.relative);
    ASSERT_EQ(s.Size(), size);
    ASSERT_EQ(s.Position(), pos);
    std::vector<uint8_t> got(40000);
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE("step " + std::to_string(step) + " at " + std::to_string(pos));
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 7) {
        int64_t n;
        switch (rng() % 5) {
          case 0:
          case 1: n = 1; break;
          case 2: n = rng() % 17; break;
          case 3: n = rng() % 300; break;
          default: n = rng() % 25000; break;
        }
        const int64_t expected = std::clamp<int64_t>(size - pos, 0, n);
        ASSERT_EQ(s.Read(got.data(), n), expected);
        ASSERT_EQ(s.OverPosition(), n > size - pos);
        ASSERT_EQ(0, std::memcmp(got.data(), data.data() + origin + pos, static_cast<size_t>(expected)));
        pos += expected;
      } else {
        const int64_t offset = static_cast<int64_t>(rng() % 40100) - 20050;
        int64_t target;
        vcl::TSeekOrigin from;
        switch (rng() % 3) {
          case 0: from = soBeginning; target = offset; break;
          case 1: from = soCurrent; target = pos + offset; break;
          default: from = soEnd; target = size - std::abs(offset); break;
        }
        target = std::clamp<int64_t>(target, 0, size);
        ASSERT_EQ(s.Seek(offset, from), target);
        ASSERT_EQ(s.OverPosition(), target == size);
        pos = target;
      }
    }
  }
  // Freed: the underlying stream goes on right after the last byte delivered.
  EXPECT_EQ(u.Stream().Position(), origin + pos);
}

INSTANTIATE_TEST_SUITE_P(Buffers, BufferedReadModel,
                         testing::Values(ReadCase{kMemory, 0, false}, ReadCase{kMemory, 1, false},
                                         ReadCase{kMemory, 7, true}, ReadCase{kMemory, 64, false},
                                         ReadCase{kMemory, 64, true}, ReadCase{kMemory, 8192, false},
                                         ReadCase{kMemory, 8192, true}, ReadCase{kFile, 0, true},
                                         ReadCase{kFile, 13, false}, ReadCase{kFile, 8192, true}),
                         ReadCaseName);

// ---- Reading: the cases readers lean on

class BufferedRead : public testing::TestWithParam<Medium> {
protected:
  BufferedRead() : data(Pattern(1000)), u(GetParam(), data) {}
  std::vector<uint8_t> data;
  Underlying u;
};

TEST_P(BufferedRead, RelativeModeStartsAtTheCreationPosition) {
  for (int32_t bufferSize : {0, 64}) {
    SCOPED_TRACE(bufferSize);
    u.Stream().SetPosition(100);
    TBLBufferedReadStream s(u.Stream(), bufferSize, true);
    EXPECT_EQ(s.Size(), 900);
    EXPECT_EQ(s.Seek(0, soBeginning), 0);
    uint8_t b = 0;
    ASSERT_EQ(s.Read(&b, 1), 1);
    EXPECT_EQ(b, data[100]);
    EXPECT_EQ(s.Position(), 1);
    // Before the origin means the origin, not the underlying stream's start.
    EXPECT_EQ(s.Seek(-50, soBeginning), 0);
    EXPECT_EQ(s.Seek(-500, soCurrent), 0);
    EXPECT_EQ(s.Seek(5000, soEnd), 0);
    ASSERT_EQ(s.Read(&b, 1), 1);
    EXPECT_EQ(b, data[100]);
    EXPECT_FALSE(s.OverPosition());
  }
}

TEST_P(BufferedRead, EndOfStream) {
  TBLBufferedReadStream s(u.Stream(), 64);
  // Either sign of an offset from the end counts backwards.
  EXPECT_EQ(s.Seek(5, soEnd), 995);
  EXPECT_EQ(s.Seek(-5, soEnd), 995);
  EXPECT_FALSE(s.OverPosition());

  uint8_t buf[10];
  EXPECT_EQ(s.Read(buf, 5), 5);  // exactly what is left
  EXPECT_FALSE(s.OverPosition());
  EXPECT_EQ(s.Seek(-4, soEnd), 996);
  EXPECT_EQ(s.Read(buf, 10), 4);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(0, std::memcmp(buf, data.data() + 996, 4));

  EXPECT_EQ(s.Seek(0, soEnd), 1000);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(s.Seek(1, soBeginning), 1);
  EXPECT_FALSE(s.OverPosition());

  EXPECT_EQ(s.Seek(12345, soBeginning), 1000);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(s.Read(buf, 0), 0);
  EXPECT_FALSE(s.OverPosition());
}

TEST_P(BufferedRead, OffsetsAtTheEdgesOfTheRange) {
  // Offsets read from a crafted header may be anything.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  u.Stream().SetPosition(10);
  TBLBufferedReadStream s(u.Stream(), 64, true);
  const struct {
    int64_t offset;
    vcl::TSeekOrigin origin;
    int64_t expected;
  } cases[] = {{kMax, soBeginning, 990}, {kMin, soBeginning, 0}, {kMax, soCurrent, 990},
               {kMin, soCurrent, 0},     {kMax, soEnd, 0},          {kMin, soEnd, 0},
               {3, static_cast<vcl::TSeekOrigin>(7), 0}};
  for (const auto& c : cases) EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected) << c.offset;
}

TEST_P(BufferedRead, FreedStreamLeavesTheUnderlyingAfterTheLastByteDelivered) {
  for (int32_t bufferSize : {0, 1, 64, 8192}) {
    SCOPED_TRACE(bufferSize);
    u.Stream().SetPosition(3);
    {
      TBLBufferedReadStream s(u.Stream(), bufferSize);
      uint8_t buf[20];
      s.ReadBuffer(buf, 20);
      s.ReadBuffer(buf, 1);
    }
    EXPECT_EQ(u.Stream().Position(), 24);
  }
}

TEST_P(BufferedRead, WritingRaises) {
  TBLBufferedReadStream s(u.Stream(), 64);
  try {
    s.Write("x", 1);
    FAIL() << "no exception";
  } catch (const bl::EBLException& e) {
    EXPECT_EQ(e.Message(), "TBLBufferedReadStream cannot write!");
  }
}

INSTANTIATE_TEST_SUITE_P(Media, BufferedRead, testing::Values(kMemory, kFile),
                         [](const testing::TestParamInfo<Medium>& info) {
                           return std::string(info.param == kMemory ? "Memory" : "File");
                         });

// ---- Reading: what reaches the underlying stream

class BufferedReadTraffic : public testing::Test {
protected:
  BufferedReadTraffic() : data(Pattern(100000)), u(kMemory, data), counting(u.Stream()) {}
  std::vector<uint8_t> data;
  Underlying u;
  CountingStream counting;
};

TEST_F(BufferedReadTraffic, SingleBytesComeFromTheBufferOneFillAtATime) {
  TBLBufferedReadStream s(counting, 8192);
  for (size_t i = 0; i < 3 * 8192; ++i) {
    uint8_t b;
    ASSERT_EQ(s.Read(&b, 1), 1);
    ASSERT_EQ(b, data[i]);
  }
  // The fill at creation and one each time the buffer ran out.
  EXPECT_EQ(counting.reads, (std::vector<int64_t>{8192, 8192, 8192}));
}

TEST_F(BufferedReadTraffic, ReadsLargerThanTheBufferGoStraightThrough) {
  TBLBufferedReadStream s(counting, 8192);
  std::vector<uint8_t> got(50000);
  s.ReadBuffer(got.data(), 100);
  s.ReadBuffer(got.data(), 50000);
  EXPECT_EQ(0, std::memcmp(got.data(), data.data() + 100, got.size()));
  // The rest of the buffer, then one read for all the remainder.
  EXPECT_EQ(counting.reads, (std::vector<int64_t>{8192, 50000 - 8092}));

  // The buffer keeps the tail of that read: a short step back is served from it.
  counting.reads.clear();
  EXPECT_EQ(s.Seek(-8192, soCurrent), 50100 - 8192);
  s.ReadBuffer(got.data(), 8192);
  EXPECT_EQ(0, std::memcmp(got.data(), data.data() + 50100 - 8192, 8192));
  EXPECT_TRUE(counting.reads.empty());
}

TEST_F(BufferedReadTraffic, SeeksInsideTheWindowDoNotRefill) {
  TBLBufferedReadStream s(counting, 8192);
  uint8_t b;
  EXPECT_EQ(s.Seek(8191, soBeginning), 8191);
  s.ReadBuffer(&b, 1);
  EXPECT_EQ(b, data[8191]);
  EXPECT_EQ(s.Seek(-8192, soCurrent), 0);
  s.ReadBuffer(&b, 1);
  EXPECT_EQ(b, data[0]);
  EXPECT_EQ(counting.reads.size(), 1u);

  EXPECT_EQ(s.Seek(8192, soBeginning), 8192);  // just past the window
  s.ReadBuffer(&b, 1);
  EXPECT_EQ(b, data[8192]);
  EXPECT_EQ(counting.reads.size(), 2u);
}

TEST_F(BufferedReadTraffic, AShortFillSizeReadsLittleAndStillDeliversWhatIsAsked) {
  TBLBufferedReadStream s(counting, 8192);
  s.SetFillSize(16);
  counting.reads.clear();
  std::vector<uint8_t> got(4000);
  // A jump and a header's worth: one short read.
  s.SetPosition(30000);
  s.ReadBuffer(got.data(), 8);
  EXPECT_EQ(0, std::memcmp(got.data(), data.data() + 30000, 8));
  // Bytes past the short fill are not taken from the buffer's stale rest.
  uint8_t b;
  for (int64_t i = 30008; i < 30040; ++i) {
    s.ReadBuffer(&b, 1);
    ASSERT_EQ(b, data[static_cast<size_t>(i)]) << i;
  }
  s.SetPosition(30100);
  EXPECT_EQ(s.Position(), 30100);
  s.ReadBuffer(&b, 1);
  EXPECT_EQ(b, data[30100]);
  // A read longer than the fill size but shorter than the buffer takes the
  // short fill the seek made, then fills as much as it still needs.
  s.SetPosition(40000);
  s.ReadBuffer(got.data(), 4000);
  EXPECT_EQ(0, std::memcmp(got.data(), data.data() + 40000, 4000));
  EXPECT_EQ(counting.reads, (std::vector<int64_t>{16, 16, 16, 16, 16, 4000 - 16}));

  // Back to whole buffers, stepping back inside the last one.
  s.SetFillSize(0);
  counting.reads.clear();
  s.SetPosition(60000);
  s.ReadBuffer(&b, 1);
  s.SetPosition(60000 + 8191);
  s.ReadBuffer(&b, 1);
  EXPECT_EQ(b, data[60000 + 8191]);
  s.SetPosition(60000 - 1);
  s.ReadBuffer(&b, 1);
  EXPECT_EQ(b, data[60000 - 1]);
  EXPECT_EQ(counting.reads, (std::vector<int64_t>{8192, 8192}));
}

TEST_F(BufferedReadTraffic, SizeAndPositionQueriesLeaveTheUnderlyingAlone) {
  TBLBufferedReadStream s(counting, 64);
  std::vector<uint8_t> got(64);
  s.ReadBuffer(got.data(), 64);  // the buffer is used up
  const auto seeks = counting.seeks;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.Size(), 100000);
    EXPECT_EQ(s.Position(), 64);
  }
  EXPECT_EQ(counting.seeks, seeks);
  EXPECT_EQ(counting.reads.size(), 1u);
}

TEST(BufferedReadEdges, AStreamThatShrankReadsZerosNotOldBytes) {
  const std::vector<uint8_t> data = Pattern(100);
  vcl::TMemoryStream m;
  m.WriteBuffer(data.data(), 100);
  m.SetPosition(0);
  TBLBufferedReadStream s(m, 16);
  m.SetSize(20);
  // A refill that finds nothing.
  EXPECT_EQ(s.Seek(40, soBeginning), 40);
  uint8_t b = 0xEE;
  EXPECT_EQ(s.Read(&b, 1), 1);  // the size taken at creation holds
  EXPECT_EQ(b, 0);
  // A read past the buffer that comes back short.
  EXPECT_EQ(s.Seek(0, soBeginning), 0);
  std::vector<uint8_t> got(100, 0xEE);
  EXPECT_EQ(s.Read(got.data(), 100), 100);
  EXPECT_EQ(0, std::memcmp(got.data(), data.data(), 20));
  EXPECT_EQ(got[20], 0);
  EXPECT_EQ(got[99], 0);
}

// The same over a file that another process cuts while a reader jumps
// through it with short refills.
TEST(BufferedReadEdges, AFileThatShrankReadsZerosNotOldBytes) {
  TempFile file;
  const std::vector<uint8_t> data = Pattern(40000);
  {
    vcl::TFileStream out(file.Path(), vcl::fmCreate);
    out.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  }
  vcl::TFileStream in(file.Path(), vcl::fmOpenRead);
  TBLBufferedReadStream s(in, 8192);
  s.SetFillSize(512);
  std::vector<uint8_t> got(9000, 0xEE);
  ASSERT_EQ(s.Seek(12000, soBeginning), 12000);
  ASSERT_EQ(s.Read(got.data(), 8), 8);
  EXPECT_EQ(0, std::memcmp(got.data(), data.data() + 12000, 8));
  ASSERT_EQ(::truncate(file.Path().c_str(), 20100), 0);
  // A refill that straddles the new end, one past it, one larger than the
  // buffer: the size taken at creation holds, the lost bytes are zeros.
  for (const int64_t at : {int64_t{20000}, int64_t{30000}, int64_t{19000}}) {
    SCOPED_TRACE(at);
    std::fill(got.begin(), got.end(), 0xEE);
    const int64_t n = at == 19000 ? 9000 : 300;
    ASSERT_EQ(s.Seek(at, soBeginning), at);
    ASSERT_EQ(s.Read(got.data(), n), n);
    for (int64_t i = 0; i < n; ++i)
      ASSERT_EQ(got[static_cast<size_t>(i)], at + i < 20100 ? data[static_cast<size_t>(at + i)] : 0) << i;
  }
}

TEST(BufferedReadEdges, StreamsWithoutAUsableSizeReadAsEmpty) {
  // A memory stream positioned past its end.
  vcl::TMemoryStream m;
  m.WriteBuffer("abc", 3);
  m.SetPosition(10);
  {
    TBLBufferedReadStream s(m, 16, true);
    uint8_t b;
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Read(&b, 1), 0);
    EXPECT_TRUE(s.OverPosition());
  }
  // A pipe cannot tell its size.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  {
    vcl::THandleStream pipe(fds[0]);
    TBLBufferedReadStream s(pipe, 16);
    uint8_t b;
    EXPECT_EQ(s.Read(&b, 1), 0);
    EXPECT_TRUE(s.OverPosition());
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- Writing

// A stream that takes only the first Capacity bytes, like a full disk.
class FullStream : public vcl::TCustomMemoryStream {
public:
  explicit FullStream(int64_t Capacity) : fBytes(static_cast<size_t>(Capacity)) {
    SetPointer(fBytes.data(), Capacity);
  }

private:
  std::vector<uint8_t> fBytes;
};

TEST(BufferedWrite, FullBlocksGoOutDuringWriteAndTheRestWhenFreed) {
  const std::vector<uint8_t> data = Pattern(20000);
  vcl::TMemoryStream m;
  CountingStream counting(m);
  {
    TBLBufferedWriteStream s(counting, 8192);
    EXPECT_EQ(s.Write(data.data(), 20000), 20000);
    EXPECT_EQ(counting.writes, (std::vector<int64_t>{8192, 8192}));
  }
  EXPECT_EQ(counting.writes, (std::vector<int64_t>{8192, 8192, 3616}));
  ASSERT_EQ(m.Size(), 20000);
  EXPECT_EQ(0, std::memcmp(m.Memory(), data.data(), 20000));
}

// Pieces of every size, for buffers from none to larger than the data.
TEST(BufferedWrite, PiecesArriveWholeAndInOrder) {
  const std::vector<uint8_t> data = Pattern(30000);
  for (Medium medium : {kMemory, kFile}) {
    for (int32_t bufferSize : {0, 1, 100, 8192, 65536}) {
      SCOPED_TRACE(std::to_string(medium) + "/" + std::to_string(bufferSize));
      Underlying u(medium, {});
      std::mt19937 rng(bufferSize);
      {
        TBLBufferedWriteStream s(u.Stream(), bufferSize);
        size_t done = 0;
        while (done < data.size()) {
          size_t n = std::min<size_t>(data.size() - done, rng() % 3 == 0 ? rng() % 20000 : rng() % 9);
          ASSERT_EQ(s.Write(data.data() + done, static_cast<int64_t>(n)), static_cast<int64_t>(n));
          done += n;
          ASSERT_EQ(s.Position(), static_cast<int64_t>(done));
          ASSERT_EQ(s.Size(), static_cast<int64_t>(done));
        }
      }
      std::vector<uint8_t> back(data.size());
      u.Stream().SetPosition(0);
      ASSERT_EQ(u.Stream().Size(), static_cast<int64_t>(data.size()));
      u.Stream().ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
      EXPECT_EQ(back, data);
    }
  }
}

TEST(BufferedWrite, SeekWritesTheHeldBytesFirst) {
  vcl::TMemoryStream m;
  CountingStream counting(m);
  TBLBufferedWriteStream s(counting, 64);
  s.WriteBuffer("0123456789", 10);
  EXPECT_EQ(s.Position(), 10);  // answered without writing anything
  EXPECT_TRUE(counting.writes.empty());
  EXPECT_EQ(s.Seek(2, soBeginning), 2);
  EXPECT_EQ(counting.writes, (std::vector<int64_t>{10}));
  s.WriteBuffer("ab", 2);
  EXPECT_EQ(s.Seek(0, soEnd), 10);
  s.WriteBuffer("Z", 1);
  s.Flush();
  EXPECT_EQ(std::string(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size())), "01ab456789Z");
}

TEST(BufferedWrite, FailuresRaiseFromFlushButNotFromTheDestructor) {
  FullStream full(10);
  {
    TBLBufferedWriteStream s(full, 64);
    EXPECT_EQ(s.Write(Pattern(20).data(), 20), 20);  // only held so far
    EXPECT_THROW(s.Flush(), vcl::EWriteError);
    s.Flush();  // the refused bytes are not offered again
  }
  {
    TBLBufferedWriteStream s(full, 4);
    EXPECT_THROW(s.Write(Pattern(20).data(), 20), vcl::EWriteError);  // a full block fails
  }
  {
    full.SetPosition(0);
    TBLBufferedWriteStream s(full, 64);
    s.Write(Pattern(20).data(), 20);
  }  // freed with bytes the stream cannot take: swallowed
  SUCCEED();
}

TEST(BufferedWrite, ReadingRaises) {
  vcl::TMemoryStream m;
  TBLBufferedWriteStream s(m, 64);
  uint8_t b;
  try {
    s.Read(&b, 1);
    FAIL() << "no exception";
  } catch (const bl::EBLException& e) {
    EXPECT_EQ(e.Message(), "TBLBufferedWriteStream cannot read!");
  }
}

// ---- Byte-order and line helpers

TEST(StreamByteOrder, IntegersInEitherOrder) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  vcl::TMemoryStream m;
  m.WriteBuffer(bytes, 8);
  m.SetPosition(0);
  TBLBufferedReadStream s(m, 4);
  EXPECT_EQ(bl::StreamReadWord(s, false), 0x0201);
  EXPECT_EQ(bl::StreamReadWord(s, true), 0x0304);
  s.SetPosition(0);
  EXPECT_EQ(bl::StreamReadDWord(s, false), 0x04030201u);
  EXPECT_EQ(bl::StreamReadDWord(s, true), 0x05060708u);
  s.SetPosition(0);
  EXPECT_EQ(bl::StreamReadQWord(s, false), 0x0807060504030201u);
  s.SetPosition(0);
  EXPECT_EQ(bl::StreamReadQWord(s, true), 0x0102030405060708u);
  EXPECT_FALSE(s.OverPosition());

  // Running short: the missing bytes are zeros and the stream says so.
  s.SetPosition(6);
  EXPECT_EQ(bl::StreamReadDWord(s, true), 0x07080000u);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(bl::StreamReadWord(s, false), 0);
}

TEST(StreamByteOrder, AlignWordPadsOnlyOddPositions) {
  vcl::TMemoryStream m;
  EXPECT_EQ(bl::StreamAlignWord(m), 0);
  m.WriteBuffer("ab", 2);
  EXPECT_EQ(bl::StreamAlignWord(m), 2);
  EXPECT_EQ(m.Size(), 2);
  m.WriteBuffer("c", 1);
  EXPECT_EQ(bl::StreamAlignWord(m), 4);
  ASSERT_EQ(m.Size(), 4);
  EXPECT_EQ(static_cast<const uint8_t*>(m.Memory())[3], 0);
}

TEST(StreamByteOrder, WriteLineEndsWithCRLF) {
  vcl::TMemoryStream m;
  TBLBufferedWriteStream s(m, 8);
  bl::StreamWriteLine(s, "P6 width");
  bl::StreamWriteLine(s, "");
  s.Flush();
  EXPECT_EQ(std::string(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size())), "P6 width\r\n\r\n");
}

}  // namespace
