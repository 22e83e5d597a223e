/*
 * Checks the run time's streams against bytes whose values are known in advance. One parameterised
 * group puts the same rules for reading, seeking and resizing to a file stream and a memory stream
 * that start with equal content, so the two can't drift apart. The groups after it cover what is
 * special to files, pipes, copying between streams and memory, including the exception types and
 * texts that callers see. Tests that need files work in a temporary folder of their own and close
 * one stream before reopening the file by name where the content must be complete.
 */
#include "platform/rtl/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace {

namespace fs = std::filesystem;
using vcl::TFileStream;
using vcl::TMemoryStream;
using vcl::TStream;

// A fresh folder under $TMPDIR (or /tmp) per test, removed with everything in it.
class TempDir {
public:
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so it gets a writable,
  // null-terminated copy of the pattern.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/streams_test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    fPath = name.data();
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(fPath, ec);
  }
  // Only joins the path and creates nothing. An empty name gives the folder itself with a trailing
  // slash, which the open-failure test relies on.
  std::string File(const std::string& name) const { return (fPath / name).string(); }

private:
  fs::path fPath;
};

// The i / 251 term keeps the bytes from repeating every 256 positions: byte 0 is 1 and byte 256 is
// 2. Data that lands a whole block off is therefore noticed.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
  return v;
}

// Rewinds first and leaves the stream at its end. ReadBuffer raises if fewer bytes arrive than
// Size() promised.
std::vector<uint8_t> ReadAll(TStream& s) {
  s.SetPosition(0);
  std::vector<uint8_t> v(static_cast<size_t>(s.Size()));
  s.ReadBuffer(v.data(), static_cast<int64_t>(v.size()));
  return v;
}

// Replaces any file of that name. The stream is closed on return, so a test can open the file
// again at once.
void WriteFile(const std::string& name, const std::string& bytes) {
  TFileStream f(name, vcl::fmCreate);
  f.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// ---- Behaviour every random-access stream shares, on a file and in memory.

struct StreamKind {
  const char* name;
  // Must return a stream that holds content and stands at position 0, whatever the kind.
  std::function<std::unique_ptr<TStream>(const TempDir&, const std::string& content)> make;
};

// GoogleTest finds this by argument type and uses it to show the parameter by name in its
// messages.
void PrintTo(const StreamKind& kind, std::ostream* os) { *os << kind.name; }

class RandomAccessStream : public ::testing::TestWithParam<StreamKind> {
protected:
  // The folder belongs to the fixture and so outlives the stream, which the test body destroys
  // first.
  std::unique_ptr<TStream> Make(const std::string& content) { return GetParam().make(fDir, content); }
  TempDir fDir;
};

TEST_P(RandomAccessStream, ReadsStopShortAtTheEnd) {
  auto s = Make("0123456789");
  char buf[8] = {};
  EXPECT_EQ(s->Seek(8, vcl::soBeginning), 8);
  // Ten bytes less the eight skipped leaves two, so a request for four is cut to two and is not an
  // error.
  EXPECT_EQ(s->Read(buf, 4), 2);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(s->Position(), 10);
  EXPECT_EQ(s->Read(buf, 4), 0);
  // Past the end is a place to stand, not to read.
  EXPECT_EQ(s->Seek(5, vcl::soEnd), 15);
  EXPECT_EQ(s->Read(buf, 4), 0);
  EXPECT_EQ(s->Size(), 10);
  // No bytes for a zero or negative count, and the position stays.
  s->SetPosition(3);
  EXPECT_EQ(s->Read(buf, 0), 0);
  EXPECT_EQ(s->Read(buf, -5), 0);
  EXPECT_EQ(s->Position(), 3);
  // Before the start there is nowhere to go.
  EXPECT_EQ(s->Seek(-4, vcl::soCurrent), -1);
  EXPECT_EQ(s->Position(), 3);
  EXPECT_EQ(s->Seek(-2, vcl::soEnd), 8);
}

TEST_P(RandomAccessStream, ReadBufferRaisesOnShortReadWithTheRunTimesText) {
  auto s = Make("abcdef");
  char buf[8];
  s->SetPosition(2);
  s->ReadBuffer(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  s->SetPosition(4);
  try {
    // Only "ef" is left after position 4, so a request for three can't be met. Read would return 2
    // here, while ReadBuffer must raise.
    s->ReadBuffer(buf, 3);
    FAIL() << "no exception";
  } catch (const vcl::EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  // A negative count raises here, although plain Read answers it with 0.
  EXPECT_THROW(s->ReadBuffer(buf, -1), vcl::EReadError);
  s->ReadBuffer(buf, 0);  // nothing asked, nothing raised

  uint32_t word = 0;
  s->SetPosition(1);
  s->ReadData(word);
  EXPECT_EQ(word, 0x65646362u);  // "bcde", little-endian
  // The word took bytes 1 to 4, which leaves a single byte for another four-byte read.
  EXPECT_THROW(s->ReadData(word), vcl::EReadError);
}

TEST_P(RandomAccessStream, SetSizeTruncatesAndGrowsWithZeros) {
  auto s = Make("ABCDEFGHIJ");
  // Stands beyond the coming end on purpose, to see the position pulled back from 9 to 4.
  s->SetPosition(9);
  s->SetSize(4);
  EXPECT_EQ(s->Size(), 4);
  EXPECT_EQ(s->Position(), 4) << "a position past the new end moves to it";
  s->SetSize(12);
  EXPECT_EQ(s->Size(), 12);
  EXPECT_EQ(s->Position(), 4);
  // The old bytes beyond 4 must not come back.
  EXPECT_EQ(ReadAll(*s), (std::vector<uint8_t>{'A', 'B', 'C', 'D', 0, 0, 0, 0, 0, 0, 0, 0}));
  // A refused resize must leave the stream as it was, hence the size check after it.
  EXPECT_THROW(s->SetSize(-1), vcl::EStreamError);
  EXPECT_EQ(s->Size(), 12);
}

TEST_P(RandomAccessStream, WritePastTheEndLeavesZerosInTheGap) {
  // Stale bytes behind the end must not show through in the gap.
  auto s = Make("xyzw");
  s->SetSize(2);
  s->SetPosition(6);
  // Writing three bytes at 6 takes the size from 2 to 9. Bytes 2 to 5 were never written since the
  // cut and must read as zero, not as the old "zw".
  EXPECT_EQ(s->Write("end", 3), 3);
  EXPECT_EQ(s->Size(), 9);
  EXPECT_EQ(ReadAll(*s), (std::vector<uint8_t>{'x', 'y', 0, 0, 0, 0, 'e', 'n', 'd'}));
  s->SetPosition(1);
  // Little-endian, so 0x41 ('A') goes to position 1 and 0x42 ('B') to position 2.
  s->WriteData(int16_t{0x4241});
  EXPECT_EQ(ReadAll(*s), (std::vector<uint8_t>{'x', 'A', 'B', 0, 0, 0, 'e', 'n', 'd'}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RandomAccessStream,
    ::testing::Values(
        StreamKind{"File",
                   [](const TempDir& dir, const std::string& content) -> std::unique_ptr<TStream> {
                     // The file is written and closed first, then opened without truncation, so
                     // the stream starts at 0 with the content in place.
                     std::string name = dir.File("data.bin");
                     WriteFile(name, content);
                     return std::make_unique<TFileStream>(name, vcl::fmOpenReadWrite);
                   }},
        StreamKind{"Memory",
                   [](const TempDir&, const std::string& content) -> std::unique_ptr<TStream> {
                     auto m = std::make_unique<TMemoryStream>();
                     m->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
                     // Writing left the position at the end. Rewinding gives the same starting
                     // point as the freshly opened file.
                     m->SetPosition(0);
                     return m;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- File streams

class FileStreamTest : public ::testing::Test {
protected:
  TempDir fDir;
};

TEST_F(FileStreamTest, PositionsBeyondFourGiBOnASparseFile) {
  // 5 GiB doesn't fit in 32 bits. The cast comes before the shift, which would overflow an int.
  const int64_t at = int64_t{5} << 30;
  std::string name = fDir.File("sparse.bin");
  {
    TFileStream f(name, vcl::fmCreate);
    // Seeking past the end and then writing leaves a hole, so the file takes next to no disk space
    // despite its size.
    EXPECT_EQ(f.Seek(at, vcl::soBeginning), at);
    f.WriteBuffer("tail", 4);
    EXPECT_EQ(f.Position(), at + 4);
  }
  TFileStream f(name, vcl::fmOpenRead);
  EXPECT_EQ(f.Size(), at + 4);
  EXPECT_EQ(f.Position(), 0) << "Size() must not move the position";
  // Starts two bytes inside the hole, so the read crosses from unwritten zeros into "tail".
  f.SetPosition(at - 2);
  char buf[6];
  f.ReadBuffer(buf, 6);
  // The explicit length keeps the leading zero bytes, which would otherwise end the literal at
  // once.
  EXPECT_EQ(std::string(buf, 6), std::string("\0\0tail", 6));
  EXPECT_EQ(f.Seek(-4, vcl::soEnd), at);
}

// The stream answers position queries itself and a seek only records where
// the next transfer starts: after every kind of step the position must be
// right, and once data moves (or the end is asked for) the descriptor's own
// offset must agree with it.
TEST_F(FileStreamTest, KeptPositionFollowsTheDescriptor) {
  TFileStream f(fDir.File("kept.bin"), vcl::fmCreate);
  // Asks the system for the descriptor's offset without moving it, independently of what the
  // stream reports.
  auto offset = [&] { return static_cast<int64_t>(::lseek(f.Handle(), 0, SEEK_CUR)); };
  struct TStep {
    const char* name;
    std::function<void()> step;
    int64_t position;
    // False where the offset may still lag behind the position, as after a plain seek; then only
    // the position is checked.
    bool descriptorFollows;
  };
  // The steps build on one another, so their order can't change. The write at 2 ends at 4, the cut
  // to 3 pulls the position to 3, two back from that end is 1, and growing leaves it there.
  const std::vector<TStep> steps = {
      {"write", [&] { f.WriteBuffer("0123456789", 10); }, 10, true},
      {"seek back", [&] { f.Seek(-4, vcl::soCurrent); }, 6, false},
      {"short read", [&] {
         char b[8];
         EXPECT_EQ(f.Read(b, 8), 4);
         EXPECT_EQ(std::string(b, 4), "6789");
       }, 10, true},
      {"seek to where it stands", [&] { f.SetPosition(10); }, 10, true},
      {"seek before the start", [&] { EXPECT_EQ(f.Seek(-1, vcl::soBeginning), -1); }, 10, true},
      {"size", [&] { EXPECT_EQ(f.Size(), 10); }, 10, true},
      {"seek back, then write", [&] {
         f.SetPosition(2);
         f.WriteBuffer("ab", 2);
       }, 4, true},
      {"shrink below the position", [&] { f.SetSize(3); }, 3, true},
      {"seek from the end", [&] { f.Seek(-2, vcl::soEnd); }, 1, true},
      {"grow", [&] { f.SetSize(20); }, 1, true},
  };
  for (const TStep& s : steps) {
    s.step();
    EXPECT_EQ(f.Position(), s.position) << "after " << s.name;
    if (s.descriptorFollows) {
      EXPECT_EQ(offset(), s.position) << "after " << s.name;
    }
  }
  f.SetPosition(0);
  char b[3];
  ASSERT_EQ(f.Read(b, 3), 3);
  // "0123456789" became "01ab456789" and was then cut to three bytes.
  EXPECT_EQ(std::string(b, 3), "01a");
}

// Reads go to the kept position without moving the descriptor; reads,
// writes and jumps mixed must still see and put every byte where the
// position says, and whoever takes the handle finds its offset there.
TEST_F(FileStreamTest, MixedReadsWritesAndJumpsMeetTheRightBytes) {
  const std::string name = fDir.File("mixed.bin");
  // An in-memory twin of the file. Writes go to both, and reads are compared with it.
  std::vector<uint8_t> model = Pattern(50000);
  WriteFile(name, std::string(model.begin(), model.end()));
  TFileStream f(name, vcl::fmOpenReadWrite);
  struct TStep {
    int64_t seekTo;  // -1: stay
    int64_t read;    // bytes to read, 0 for a write
    const char* write;
  };
  // The steps aim at awkward places: 96 reads back the "WXYZ" written at 100, "tail" then goes in
  // where that read stopped (112), 8189 crosses the 8192 mark, 49990 runs over the end, and 50000
  // and 60000 lie at or past it. The last reads more than the whole file.
  const TStep steps[] = {
      {-1, 8, nullptr},     {40000, 12, nullptr}, {100, 0, "WXYZ"},     {96, 16, nullptr},
      {-1, 0, "tail"},      {8192 - 3, 9, nullptr}, {49990, 40, nullptr}, {50000, 1, nullptr},
      {60000, 4, nullptr},  {2, 0, "q"},          {0, 70000, nullptr},
  };
  int64_t pos = 0;
  for (const TStep& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.seekTo) + " read " + std::to_string(s.read));
    if (s.seekTo >= 0) {
      ASSERT_EQ(f.Seek(s.seekTo, vcl::soBeginning), s.seekTo);
      pos = s.seekTo;
    }
    if (s.write != nullptr) {
      const int64_t n = static_cast<int64_t>(std::strlen(s.write));
      f.WriteBuffer(s.write, n);
      // The twin doesn't grow, so a new write step has to end within its 50000 bytes.
      std::memcpy(model.data() + pos, s.write, static_cast<size_t>(n));
      pos += n;
    } else {
      std::vector<uint8_t> got(static_cast<size_t>(s.read));
      // What is left after pos, between nothing and the count asked for. At 49990 that is 10 of
      // 40, and at 60000 the negative remainder becomes 0.
      const int64_t expected =
          std::clamp<int64_t>(static_cast<int64_t>(model.size()) - pos, 0, s.read);
      ASSERT_EQ(f.Read(got.data(), s.read), expected);
      ASSERT_EQ(0, std::memcmp(got.data(), model.data() + pos, static_cast<size_t>(expected)));
      pos += expected;
    }
    ASSERT_EQ(f.Position(), pos);
    // Each step ends in a transfer, so the descriptor must agree here even when the read returned
    // nothing.
    ASSERT_EQ(::lseek(f.Handle(), 0, SEEK_CUR), pos);
  }
  EXPECT_EQ(f.Seek(-10, vcl::soEnd), 49990);
  // Read through a separate handle while the stream is still open, so the writes must already have
  // reached the file.
  std::ifstream in(name, std::ios::binary);
  const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(onDisk, std::string(model.begin(), model.end()));
}

// Another process cuts the file while it is open: reads come back short at
// the new end, and the size reported after a transfer is the new one.
TEST_F(FileStreamTest, AFileThatShrinksWhileOpenReadsShort) {
  const std::string name = fDir.File("shrinks.bin");
  const std::vector<uint8_t> data = Pattern(20000);
  WriteFile(name, std::string(data.begin(), data.end()));
  TFileStream f(name, vcl::fmOpenRead);
  std::vector<uint8_t> got(100);
  ASSERT_EQ(f.Read(got.data(), 100), 100);
  // Cuts the file by name, behind the stream's back, after a read has already been served from it.
  ASSERT_EQ(::truncate(name.c_str(), 5000), 0);
  EXPECT_EQ(f.Size(), 5000);
  f.SetPosition(4950);
  // The new end is at 5000, so 50 of the 100 bytes asked for are there, although the file first
  // had 20000.
  EXPECT_EQ(f.Read(got.data(), 100), 50);
  EXPECT_EQ(0, std::memcmp(got.data(), data.data() + 4950, 50));
  EXPECT_EQ(f.Position(), 5000);
  f.SetPosition(10000);
  // 10000 lay within the file when it was opened but is past the end now: no bytes, and the
  // position stays.
  EXPECT_EQ(f.Read(got.data(), 100), 0);
  EXPECT_EQ(f.Position(), 10000);
}

// A named pipe opened as a file has no positions: it reads in order all the
// same, and its size is unknown.
TEST_F(FileStreamTest, ANamedPipeOpenedByNameReadsInOrder) {
  const std::string name = fDir.File("pipe");
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  const std::vector<uint8_t> data = Pattern(100000);
  // Opening a named pipe waits for the other side, so reader and writer need a thread each or the
  // test would hang.
  std::thread writer([&] {
    const int fd = ::open(name.c_str(), O_WRONLY);
    for (size_t at = 0; fd >= 0 && at < data.size();) {
      // A write may take fewer bytes than offered, so the loop moves on by what was taken.
      const ssize_t n = ::write(fd, data.data() + at, std::min<size_t>(7000, data.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  });
  // Ten spare bytes make the second read ask for more than will come. It must gather pieces until
  // the writer closes, then return the 99990 that are left.
  std::vector<uint8_t> got(data.size() + 10);
  {
    TFileStream f(name, vcl::fmOpenRead);
    EXPECT_LT(f.Size(), 0);
    EXPECT_EQ(f.Read(got.data(), 10), 10);
    EXPECT_EQ(f.Read(got.data() + 10, static_cast<int64_t>(got.size()) - 10),
              static_cast<int64_t>(data.size()) - 10);
  }
  writer.join();
  got.resize(data.size());
  EXPECT_EQ(got, data);
}

TEST_F(FileStreamTest, OpenAndCreateFailuresCarryTheFileNameAndSystemText) {
  std::string missing = fDir.File("missing.png");
  // FAIL() leaves the test when no exception comes, and an exception of another type isn't caught
  // here, so the type is checked along with the text.
  try {
    TFileStream f(missing, vcl::fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const vcl::EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  std::string nowhere = fDir.File("no/such/folder/out.png");
  try {
    TFileStream f(nowhere, vcl::fmCreate);
    FAIL() << "created in a missing folder";
  } catch (const vcl::EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + nowhere + "\". No such file or directory");
  }
  // A folder opens at the system level; as a file it must not.
  std::string folder = fDir.File("");
  try {
    TFileStream f(folder, vcl::fmOpenRead | vcl::fmShareDenyNone);
    FAIL() << "opened a folder";
  } catch (const vcl::EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + folder + "\". Is a directory");
  }
  // The same folder through fmCreate must raise the create error, not the open error.
  EXPECT_THROW(TFileStream(folder, vcl::fmCreate), vcl::EFCreateError);
}

TEST_F(FileStreamTest, AccessModesAreEnforced) {
  std::string name = fDir.File("modes.bin");
  WriteFile(name, "original content");
  {
    TFileStream f(name, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    EXPECT_EQ(f.FileName(), name);
    // Write reports a refusal by returning 0, and WriteBuffer below turns the same refusal into an
    // exception.
    EXPECT_EQ(f.Write("x", 1), 0);
    try {
      f.WriteBuffer("x", 1);
      FAIL() << "wrote to a read-only stream";
    } catch (const vcl::EWriteError& e) {
      EXPECT_EQ(e.Message(), "Stream write error");
    }
    EXPECT_THROW(f.SetSize(0), vcl::EStreamError);
  }
  {
    // The reverse case: a write-only stream gives no bytes when read and doesn't raise.
    TFileStream f(name, vcl::fmOpenWrite | vcl::fmShareExclusive);
    char c;
    EXPECT_EQ(f.Read(&c, 1), 0);
    f.WriteBuffer("O", 1);  // in place, no truncation
  }
  {
    TFileStream f(name, vcl::fmOpenReadWrite);
    // Position 9 is the "c" of "content", after eight letters and a space.
    f.SetPosition(9);
    f.WriteBuffer("C", 1);
  }
  {
    TFileStream f(name, vcl::fmOpenRead);
    auto all = ReadAll(f);
    EXPECT_EQ(std::string(all.begin(), all.end()), "Original Content");
  }
  {
    TFileStream f(name, vcl::fmCreate);
    EXPECT_EQ(f.Size(), 0) << "fmCreate truncates an existing file";
    f.WriteBuffer("new", 3);
    f.SetPosition(0);
    char buf[3];
    f.ReadBuffer(buf, 3);  // fmCreate opens for reading too
    EXPECT_EQ(std::string(buf, 3), "new");
  }
  EXPECT_EQ(fs::file_size(name), 3u);
  // The file exists at this point, so the error comes from the mode value itself.
  EXPECT_THROW(TFileStream(name, 0x0003), vcl::EFOpenError);
}

TEST_F(FileStreamTest, DestructorClosesTheDescriptor) {
  std::string name = fDir.File("fd.bin");
  int fd;
  {
    TFileStream f(name, vcl::fmCreate);
    // The number is kept because the stream is gone when it is checked again.
    fd = f.Handle();
    ASSERT_GE(fd, 0);
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // fcntl fails on a closed descriptor. Nothing may open a file between the block and this line,
  // since the system could hand out the same number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// ---- Handle streams over a pipe: no seeking, short pieces, handle left open.

TEST(HandleStream, ReadsCollectPiecesFromAPipeAndLeaveTheHandleOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto data = Pattern(3 * 65536 + 123);  // more than a pipe holds at once
  // The data doesn't fit in the pipe, so writing it all before reading would block for good.
  // Writer and reader must run side by side.
  std::thread writer([&] {
    vcl::THandleStream out(fds[1]);
    // Small pieces, so the reader sees many short reads.
    for (size_t i = 0; i < data.size(); i += 1000)
      out.WriteBuffer(data.data() + i, static_cast<int64_t>(std::min<size_t>(1000, data.size() - i)));
  });
  std::vector<uint8_t> got(data.size());
  {
    vcl::THandleStream in(fds[0]);
    EXPECT_EQ(in.Handle(), fds[0]);
    // The write end stays open after the writer is done, so this read has to stop at the count and
    // can't wait for end of data.
    in.ReadBuffer(got.data(), static_cast<int64_t>(got.size()));
    // A pipe has no positions: a seek answers -1, while setting the size raises.
    EXPECT_EQ(in.Seek(0, vcl::soBeginning), -1);
    EXPECT_THROW(in.SetSize(0), vcl::EStreamError);
  }
  writer.join();
  EXPECT_EQ(got, data);
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1) << "THandleStream must not close the handle";
  ::close(fds[1]);
  vcl::THandleStream in(fds[0]);
  uint8_t b;
  EXPECT_EQ(in.Read(&b, 1), 0);  // writer gone: end of data
  ::close(fds[0]);
}

// ---- CopyFrom

TEST(CopyFrom, WholeSourceOrACountThroughTheBuffer) {
  const auto data = Pattern((size_t{5} << 20) / 2 + 17);  // several buffer loads
  TMemoryStream source;
  source.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));

  TMemoryStream whole;
  // The source stands at its end after being filled, so a count of 0 has to rewind it first or
  // nothing would be copied.
  EXPECT_EQ(whole.CopyFrom(&source, 0), static_cast<int64_t>(data.size())) << "0 copies all, from the start";
  EXPECT_EQ(ReadAll(whole), data);

  TMemoryStream part;
  source.SetPosition(1000);
  // A count above 0 starts at the source's position and moves it on: from 1000 by 1048581 to
  // 1049581.
  EXPECT_EQ(part.CopyFrom(&source, (int64_t{1} << 20) + 5), (int64_t{1} << 20) + 5);
  EXPECT_EQ(source.Position(), 1000 + (int64_t{1} << 20) + 5);
  EXPECT_EQ(ReadAll(part), std::vector<uint8_t>(data.begin() + 1000, data.begin() + 1000 + (1 << 20) + 5));

  // A negative count copies nothing and isn't an error.
  EXPECT_EQ(part.CopyFrom(&source, -3), 0);
  source.SetPosition(static_cast<int64_t>(data.size()) - 10);
  // Ten bytes are left and eleven asked for, so the copy raises instead of quietly coming up
  // short.
  EXPECT_THROW(part.CopyFrom(&source, 11), vcl::EReadError);
}

TEST(CopyFrom, RaisesWhenTheDestinationRefuses) {
  TempDir dir;
  std::string name = dir.File("ro.bin");
  WriteFile(name, "");
  TFileStream readOnly(name, vcl::fmOpenRead);
  TMemoryStream source;
  source.WriteBuffer("abc", 3);
  // The source has its three bytes, so the failure is the destination's and must show as a write
  // error, not a read error.
  EXPECT_THROW(readOnly.CopyFrom(&source, 0), vcl::EWriteError);
}

// ---- Memory streams

TEST(MemoryStream, GrowsAsWrittenAndClears) {
  TMemoryStream m;
  EXPECT_EQ(m.Size(), 0);
  // No memory is taken until something is written.
  EXPECT_EQ(m.Memory(), nullptr);
  const auto data = Pattern(100000);
  // 333 doesn't divide the total or the block size, so writes straddle the points where the memory
  // grows. The last piece is 100 bytes.
  for (size_t i = 0; i < data.size(); i += 333)
    m.WriteBuffer(data.data() + i, static_cast<int64_t>(std::min<size_t>(333, data.size() - i)));
  EXPECT_EQ(m.Size(), 100000);
  EXPECT_GE(m.Capacity(), m.Size());
  // Memory grows in whole blocks of 8192, so 100000 bytes need at least 13 of them, or 106496.
  EXPECT_EQ(m.Capacity() % 8192, 0);
  EXPECT_EQ(std::memcmp(m.Memory(), data.data(), data.size()), 0);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Position(), 0);
  uint8_t b;
  EXPECT_EQ(m.Read(&b, 1), 0);
}

TEST(MemoryStream, SizesBeyondWhatTheProcessCanHoldRaiseOutOfMemory) {
  TMemoryStream m;
  m.WriteBuffer("keep", 4);
  // Arithmetic overflow: caught before any allocation.
  m.SetPosition(INT64_MAX - 1);
  try {
    m.WriteBuffer("abcd", 4);
    FAIL() << "no exception";
  } catch (const vcl::EOutOfMemory& e) {
    EXPECT_EQ(e.Message(), "Out of memory");
  }
  EXPECT_THROW(m.SetSize(INT64_MAX), vcl::EOutOfMemory);
#if !defined(__SANITIZE_ADDRESS__)
  // A size that fits the arithmetic but not the address space: the
  // allocator's refusal (which AddressSanitizer would turn into an abort).
  EXPECT_THROW(m.SetSize(int64_t{1} << 62), vcl::EOutOfMemory);
#endif
  // After all the refusals the old content must still be there. Growing may not give up the old
  // memory before it has the new.
  EXPECT_EQ(m.Size(), 4);
  EXPECT_EQ(std::memcmp(m.Memory(), "keep", 4), 0);
}

TEST(MemoryStream, LoadAndSaveWholeContent) {
  TempDir dir;
  std::string name = dir.File("content.bin");
  const auto data = Pattern(20000);
  TMemoryStream m;
  m.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  m.SetPosition(5);  // saving ignores the position
  m.SaveToFile(name);
  EXPECT_EQ(fs::file_size(name), data.size());

  TMemoryStream loaded;
  // Content from before the load must be replaced, not kept in front of or behind the file's
  // bytes.
  loaded.WriteBuffer("stale content that is longer", 28);
  loaded.LoadFromFile(name);
  EXPECT_EQ(ReadAll(loaded), data);

  TFileStream f(name, vcl::fmOpenRead);
  f.SetPosition(100);  // loading reads from the start
  TMemoryStream again;
  again.LoadFromStream(f);
  // All 20000 bytes, not just the 19900 after the source's position.
  EXPECT_EQ(again.Size(), static_cast<int64_t>(data.size()));

  EXPECT_THROW(loaded.LoadFromFile(dir.File("absent.bin")), vcl::EFOpenError);
}

TEST(CustomMemoryStream, WorksInsideTheCallersMemory) {
  char memory[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  vcl::TCustomMemoryStream s;
  // Hands over six of the eight bytes. The last two stand guard and must still be "gh" after the
  // writes.
  s.SetPointer(memory, 6);
  // The stream works on the caller's own array and not on a copy, so the array has to outlive it.
  EXPECT_EQ(s.Memory(), memory);
  EXPECT_EQ(s.Size(), 6);
  char buf[8];
  s.SetPosition(4);
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  // Writes stay inside the given bytes, never beyond Size.
  s.SetPosition(4);
  // Two bytes fit between position 4 and the end at 6, so the third is dropped and the count says
  // so.
  EXPECT_EQ(s.Write("XYZ", 3), 2);
  EXPECT_EQ(std::string(memory, 8), "abcdXYgh");
  EXPECT_THROW(s.WriteBuffer("Q", 1), vcl::EWriteError);
  // The memory belongs to the caller, so the stream can't resize it, not even to make it smaller.
  EXPECT_THROW(s.SetSize(3), vcl::EStreamError);

  TMemoryStream copy;
  // The position is at the end by now, yet all six bytes are saved.
  s.SaveToStream(copy);
  EXPECT_EQ(ReadAll(copy), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'X', 'Y'}));
}

}  // namespace
