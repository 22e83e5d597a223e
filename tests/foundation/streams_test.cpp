/*
 * Tests temporary files, file buffers, large memory blocks, a growing byte array, a read-only
 * memory stream and a hash stream that can also encrypt. The StreamsTest fixture points the global
 * TempPath at a private folder, so a test can list that folder to see what was left behind. File
 * buffers run over disk and memory stores, and over a recording store that logs the size of each
 * transfer. A region mapped for writing reaches its store only when it is unmapped, so tests unmap
 * before they look at the content. Digests and ciphers are compared with known values and with the
 * output of md5sum and openssl.
 */
#include "foundation/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/defs.h"
#include "foundation/files.h"
#include "foundation/hash_stream.h"
#include "foundation/large_blocks.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "platform/crypto/crypto.h"
#include "platform/rtl/exceptions.h"

namespace {

using namespace bl;
namespace fs = std::filesystem;

constexpr int64_t MiB = 1048576;

// Repeatable filler: the same length and seed give the same bytes, so a test can compare against
// the array it wrote.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods. The
    // unsigned multiplication may wrap; that is well defined.
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// Rewinds and reads the whole stream, which leaves the position at the end; a test that needs
// another position has to set it again.
std::vector<uint8_t> Contents(vcl::TStream& s) {
  std::vector<uint8_t> v(static_cast<size_t>(s.Size()));
  s.SetPosition(0);
  s.ReadBuffer(v.data(), static_cast<int64_t>(v.size()));
  return v;
}

// What md5sum says of a file.
std::string Md5sum(const std::string& file) {
  std::string command = "md5sum '" + file + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char line[64] = {};
  // The 32 hex digits come first on the line, before the file name, so nothing more has to be
  // read.
  size_t n = std::fread(line, 1, 32, p);
  int status = ::pclose(p);
  if (status != 0 || n != 32) return "md5sum failed";
  return std::string(line, 32);
}

// Settings with TempPath pointing at a private folder, removed afterwards.
class StreamsTest : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    std::string pattern = DefaultTempFolder() + "blstreams.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    // Keeps the closing slash, since file names are appended to the folder directly.
    fFolder = std::string(name.data()) + "/";
    BLGlobalSettings()->SetTempPath(fFolder);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw for file system errors, so the settings are
    // freed even when the folder cannot be removed.
    fs::remove_all(fFolder, ec);
    FreeGlobalSettings();
  }

  // Entries of the private folder whose names start with Prefix.
  std::vector<std::string> Entries(const std::string& Prefix) const {
    // rfind from position 0 can match only at the very start, which makes it a prefix test.
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(fFolder))
      if (e.path().filename().string().rfind(Prefix, 0) == 0) found.push_back(e.path().filename().string());
    return found;
  }

  // Folder + Prefix + "-" + 8 hex digits + Ext.
  bool IsTempName(const std::string& Name, const std::string& Prefix, const std::string& Ext) const {
    const std::string head = fFolder + Prefix + "-";
    // The length is settled first, so the subtractions below cannot wrap and the digits are
    // exactly eight.
    if (Name.size() != head.size() + 8 + Ext.size() || Name.rfind(head, 0) != 0) return false;
    if (Name.compare(Name.size() - Ext.size(), Ext.size(), Ext) != 0) return false;
    // The first character that is not a hex digit must be the one where Ext begins. This needs an
    // Ext that starts with something like a dot: in TMPS-0012AB3F.bin the search stops at the dot,
    // four characters before the end.
    return Name.find_first_not_of("0123456789ABCDEF", head.size()) == Name.size() - Ext.size();
  }

  // Empty until SetUp has made the folder; afterwards it ends in a slash.
  std::string fFolder;
};

// ---- Temporary file streams

TEST_F(StreamsTest, TemporaryFileIsPrivateAndNamelessFromTheStart) {
  // The empty folder argument stands for TempPath, as the check on the name's head shows.
  auto s = TBLTemporaryFileStream::CreateTemporary("TMPS", "", ".bin");
  EXPECT_TRUE(IsTempName(s->FileName(), "TMPS", ".bin")) << s->FileName();
  EXPECT_TRUE(s->AutoDelete());
  // Open and working, yet no longer in the folder.
  EXPECT_TRUE(Entries("TMPS").empty());
  struct stat st;
  // The open handle is asked because there is no path left to look up.
  ASSERT_EQ(::fstat(s->Handle(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link count of zero means that no directory entry refers to the file; the system frees its
  // space when the last handle closes.
  EXPECT_EQ(st.st_nlink, 0u);
  const auto data = Pattern(70000);
  s->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(Contents(*s), data);
  s.reset();
  EXPECT_TRUE(Entries("TMPS").empty());
}

TEST_F(StreamsTest, NamedTemporaryFilesAreCreatedExclusively) {
  const std::string name = fFolder + "named.tmp";
  {
    TBLTemporaryFileStream kept(name, false);
    EXPECT_EQ(kept.FileName(), name);
    kept.WriteBuffer("keep", 4);
    struct stat st;
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Not auto-deleted: the file stays; and an existing file is not taken
  // over (nor truncated), whatever the auto-delete flag.
  ASSERT_TRUE(fs::exists(name));
  // Opening must fail for either flag. With true, a careless implementation could also delete a
  // file it had not made, which the size check after the loop would reveal.
  for (bool autoDelete : {false, true}) {
    try {
      TBLTemporaryFileStream again(name, autoDelete);
      ADD_FAILURE() << "an existing file was opened";
    } catch (const vcl::EInOutError& e) {
      EXPECT_EQ(e.Message(), "Unable to create " + name);
      EXPECT_EQ(e.ErrorCode, EEXIST);
    }
  }
  EXPECT_EQ(fs::file_size(name), 4u);

  // A link is never followed, not even a dangling one.
  const std::string link = fFolder + "link.tmp";
  // The link points at a name that does not exist. Creating through it would make the target, so
  // the test looks for the target as well as for the exception.
  ASSERT_EQ(::symlink((fFolder + "target").c_str(), link.c_str()), 0);
  EXPECT_THROW(TBLTemporaryFileStream(link, true), vcl::EInOutError);
  EXPECT_FALSE(fs::exists(fFolder + "target"));

  // No folder: the message names what was to be created.
  EXPECT_THROW(TBLTemporaryFileStream(fFolder + "none/x.tmp", true), vcl::EInOutError);
  try {
    TBLTemporaryFileStream::CreateTemporary("NOPE", fFolder + "none/", "");
    ADD_FAILURE() << "created in a missing folder";
  } catch (const vcl::EInOutError& e) {
    // The message shows the pattern with its eight X characters, and the extension .tmp that
    // stands in for an empty one.
    EXPECT_EQ(e.Message(), "Unable to create " + fFolder + "none/NOPE-XXXXXXXX.tmp");
    EXPECT_EQ(e.ErrorCode, ENOENT);
  }
}

TEST_F(StreamsTest, AnAutoDeletedNameTakenAgainIsLeftAlone) {
  const std::string name = fFolder + "reused.tmp";
  auto first = std::make_unique<TBLTemporaryFileStream>(name, true);
  EXPECT_FALSE(fs::exists(name));
  // Someone else takes the free name while the stream is open.
  { std::ofstream(name) << "theirs"; }
  first->WriteBuffer("mine", 4);
  // Deletion happened when the file was opened. Deleting by name here again would remove the file
  // that has since taken the name.
  first.reset();
  ASSERT_TRUE(fs::exists(name));
  std::ifstream in(name);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "theirs");
}

TEST_F(StreamsTest, TemporaryFileSizeChanges) {
  auto s = TBLTemporaryFileStream::CreateTemporary("SIZE");
  s->WriteBuffer("abc", 3);
  s->SetSize(3 * MiB);
  EXPECT_EQ(s->Size(), 3 * MiB);
  EXPECT_EQ(s->Position(), 3);  // growth leaves the position
  struct stat st;
  ASSERT_EQ(::fstat(s->Handle(), &st), 0);
  EXPECT_EQ(st.st_size, 3 * MiB);
  // Filled with FF beforehand, so the zeros found afterwards must come from the grown part of the
  // file.
  std::vector<uint8_t> tail(16, 0xFF);
  s->SetPosition(3 * MiB - 16);
  s->ReadBuffer(tail.data(), 16);
  EXPECT_EQ(tail, std::vector<uint8_t>(16, 0));
  // The position stood at the old end; cutting the file to 2 bytes pulls it back to the new one.
  s->SetSize(2);
  EXPECT_EQ(s->Size(), 2);
  EXPECT_EQ(s->Position(), 2);
  EXPECT_THROW(s->SetSize(-1), vcl::EStreamError);
}

// A store or temporary file made by a process that is killed before it
// frees it leaves nothing behind.
TEST_F(StreamsTest, NothingRemainsAfterTheProcessIsKilled) {
  // The child makes the files and dies by a signal, while the parent waits for it and only then
  // lists the folder.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TBLFileBuffer buffer;
    auto stream = TBLTemporaryFileStream::CreateTemporary("KILLED");
    // The result travels in the signal: SIGKILL when both files were made, SIGTERM otherwise.
    // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up.
    bool ok = buffer.AllocateFile("KILLED", true, 2 * MiB) && stream != nullptr;
    // The region is left mapped on purpose, so the process dies with changes that were not written
    // back.
    void* p = buffer.Map(TBLDataAccess{bldWrite}, 4096, 0);
    if (ok && p != nullptr) std::memset(p, 7, 4096);
    ::raise(ok ? SIGKILL : SIGTERM);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the child could not make its files";
  EXPECT_TRUE(Entries("KILLED").empty());
}

// ---- File buffers

class FileBufferTest : public StreamsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FileBufferTest, MapWritesBackOnlyWhatWasMappedForWriting) {
  const bool disk = GetParam();
  TBLFileBuffer buffer;
  EXPECT_FALSE(buffer.IsAllocated());
  ASSERT_TRUE(buffer.AllocateFile("IMG", disk, 3 * MiB));
  EXPECT_TRUE(buffer.IsAllocated());
  EXPECT_EQ(buffer.SimFile()->Size(), 3 * MiB);
  EXPECT_TRUE(IsTempName(buffer.FileName(), "IMG", ".tmp")) << buffer.FileName();
  // A file store is unnamed from the start; a memory store never had a file.
  EXPECT_TRUE(Entries("IMG").empty());

  const auto row = Pattern(5000);
  // Map takes the access, the size and the position in the store. Without read access the block
  // does not hold the stored bytes, so all 5000 are filled before it is unmapped.
  auto* w = static_cast<uint8_t*>(buffer.Map(TBLDataAccess{bldWrite}, 5000, 100000));
  ASSERT_NE(w, nullptr);
  std::memcpy(w, row.data(), row.size());
  EXPECT_EQ(buffer.Mapped().size(), 1u);
  buffer.UnMap(w);
  EXPECT_TRUE(buffer.Mapped().empty());

  // Read access brings the bytes in; changes to a read-only region stay
  // in memory.
  auto* r = static_cast<uint8_t*>(buffer.Map(TBLDataAccess{bldRead}, 5000, 100000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::memcmp(r, row.data(), row.size()), 0);
  // These zeros must be dropped at UnMap; the next mapping reads the same place and still expects
  // the pattern.
  std::memset(r, 0, 5000);
  buffer.UnMap(r);
  auto* rw = static_cast<uint8_t*>(buffer.Map(TBLDataAccess{bldRead, bldWrite}, 10, 100000));
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(std::memcmp(rw, row.data(), 10), 0);
  // Inverting the byte guarantees a change. Only 10 bytes are mapped, and the 4999 after the first
  // must stay as they were.
  rw[0] = static_cast<uint8_t>(~row[0]);
  buffer.UnMap(rw);

  std::vector<uint8_t> all = Contents(*buffer.SimFile());
  EXPECT_EQ(all[100000], static_cast<uint8_t>(~row[0]));
  EXPECT_EQ(std::memcmp(all.data() + 100001, row.data() + 1, row.size() - 1), 0);
  EXPECT_EQ(all[99999], 0);

  // Without read access: below 1 MiB a heap block (uninitialised), from
  // 1 MiB on a zero-filled global block.
  auto* small = static_cast<uint8_t*>(buffer.Map(TBLDataAccess{}, MiB - 1, 100000));
  auto* large = static_cast<uint8_t*>(buffer.Map(TBLDataAccess{}, MiB, 100000));
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  // The byte just ahead of a block tells where it came from, 0 for the heap and 1 for a global
  // block, and so how it has to be freed.
  EXPECT_EQ(small[-1], 0);
  EXPECT_EQ(large[-1], 1);
  EXPECT_EQ(std::vector<uint8_t>(large, large + MiB), std::vector<uint8_t>(MiB, 0));
  EXPECT_EQ(buffer.Mapped().size(), 2u);
  // Unmapping them writes nothing back.
  buffer.UnMapAll();
  EXPECT_TRUE(buffer.Mapped().empty());
  // Both regions cover the pattern at 100000, so writing back the zero-filled one would show up
  // here.
  EXPECT_EQ(Contents(*buffer.SimFile()), all);
}

TEST_P(FileBufferTest, ReallocationReleasesTheOldStoreFirst) {
  const bool disk = GetParam();
  TBLFileBuffer buffer;
  ASSERT_TRUE(buffer.AllocateFile("IMG", disk, 1000));
  const std::string first = buffer.FileName();
  auto* p = static_cast<uint8_t*>(buffer.Map(TBLDataAccess{bldWrite}, 4, 0));
  std::memcpy(p, "abcd", 4);
  // Unmapping frees the region, so p must not be used after this call.
  buffer.ReAllocateFile(2000);
  // Regions are unmapped (and written back) before the size changes.
  EXPECT_TRUE(buffer.Mapped().empty());
  EXPECT_EQ(buffer.SimFile()->Size(), 2000);
  std::vector<uint8_t> all = Contents(*buffer.SimFile());
  EXPECT_EQ(std::memcmp(all.data(), "abcd", 4), 0);

  // Left mapped so that the next allocation has to release a region that belongs to the old store.
  buffer.Map(TBLDataAccess{bldWrite}, 4, 0);
  ASSERT_TRUE(buffer.AllocateFile("IMG", disk, 10));
  EXPECT_NE(buffer.FileName(), first);
  EXPECT_TRUE(buffer.Mapped().empty());
  EXPECT_EQ(buffer.SimFile()->Size(), 10);
  // Ten zeros show that neither the old content nor the region still mapped has leaked into the
  // new store.
  EXPECT_EQ(Contents(*buffer.SimFile()), std::vector<uint8_t>(10, 0));
  buffer.DeAllocate();
  EXPECT_FALSE(buffer.IsAllocated());
  EXPECT_TRUE(Entries("IMG").empty());
}

TEST_P(FileBufferTest, CopiesAndWritesAtPositions) {
  const bool disk = GetParam();
  TBLFileBuffer a, b;
  ASSERT_TRUE(a.AllocateFile("IMG", disk, 3 * MiB));
  // The second buffer has the opposite kind of store, so the two runs copy from disk to memory and
  // from memory to disk.
  ASSERT_TRUE(b.AllocateFile("IMG", !disk, 3 * MiB));
  // More than two steps of 1 MiB with an odd remainder, so the copy has to handle a partial last
  // step.
  const auto data = Pattern(static_cast<size_t>(2 * MiB + 12345));
  a.CopyFrom(data.data(), static_cast<int64_t>(data.size()), 1000);
  // A region mapped for writing is written back before the copy reads.
  auto* p = static_cast<uint8_t*>(a.Map(TBLDataAccess{bldWrite}, 3, 1000));
  std::memcpy(p, "XYZ", 3);
  // The position applies to both sides: bytes from 1000 on in the source land at 1000 in the
  // target.
  a.CopyTo(b, static_cast<int64_t>(data.size()), 1000);
  EXPECT_TRUE(a.Mapped().empty());
  std::vector<uint8_t> copied = Contents(*b.SimFile());
  EXPECT_EQ(std::memcmp(copied.data() + 1000, "XYZ", 3), 0);
  EXPECT_EQ(std::memcmp(copied.data() + 1003, data.data() + 3, data.size() - 3), 0);
  EXPECT_EQ(copied[999], 0);

  vcl::TMemoryStream out;
  a.CopyTo(out, 3, 1001);
  // Position 1001 is the second byte of XYZ, and position 1003 holds data[1003 - 1000], the first
  // pattern byte after them.
  EXPECT_EQ(Contents(out), (std::vector<uint8_t>{'Y', 'Z', data[3]}));
  // 0 stands for the whole store.
  vcl::TMemoryStream whole;
  // With a count of 0 the position is ignored too; otherwise the result would be 5000 bytes
  // shorter than the store.
  a.CopyTo(whole, 0, 5000);
  EXPECT_EQ(whole.Size(), 3 * MiB);
  // Past the end of the store the copy is cut to what there is.
  vcl::TMemoryStream tail;
  // Only 10 bytes lie after this position. A copy to a stream is shortened to them, while the copy
  // between buffers below treats the same shortage as an error.
  a.CopyTo(tail, 100, 3 * MiB - 10);
  EXPECT_EQ(tail.Size(), 10);
  // A copy that runs past the end of the source store raises.
  EXPECT_THROW(a.CopyTo(b, 20, 3 * MiB - 10), vcl::EReadError);
}

// Runs the parameterised tests once for each store kind and puts the kind into the test name.
INSTANTIATE_TEST_SUITE_P(DiskAndMemory, FileBufferTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Disk" : "Memory"; });

// A memory stream that records every read and write size asked of it.
class RecordingStream : public vcl::TMemoryStream {
public:
  int64_t Read(void* Buffer, int64_t Count) override {
    // Logs the size asked for, not the size delivered, since the tests check how a transfer is
    // split up.
    reads.push_back(Count);
    return vcl::TMemoryStream::Read(Buffer, Count);
  }
  int64_t Write(const void* Buffer, int64_t Count) override {
    writes.push_back(Count);
    return vcl::TMemoryStream::Write(Buffer, Count);
  }
  std::vector<int64_t> reads, writes;
};

class RecordingBuffer : public TBLFileBuffer {
public:
  // The cast holds because this class creates its store nowhere but in CreateStore. Before an
  // allocation the result is null.
  RecordingStream* Store() { return static_cast<RecordingStream*>(SimFile()); }

protected:
  // Takes the descriptor as the name and ignores the disk flag, so no temporary file is made and
  // tests using it need neither the fixture nor the settings.
  std::unique_ptr<vcl::TStream> CreateStore(std::string_view Descriptor, bool, std::string& Name) override {
    Name = std::string(Descriptor);
    return std::make_unique<RecordingStream>();
  }
};

TEST(FileBufferCopy, GoesInOneMebibyteSteps) {
  RecordingBuffer a, b;
  ASSERT_TRUE(a.AllocateFile("A", false, 3 * MiB));
  ASSERT_TRUE(b.AllocateFile("B", false, 3 * MiB));
  const auto data = Pattern(static_cast<size_t>(3 * MiB));
  a.CopyFrom(data.data(), 3 * MiB, 0);
  // Starts the log afresh, so that only the copies below are counted.
  a.Store()->reads.clear();

  // Between two buffers a count of 0 copies nothing, unlike a copy to a stream, where it means the
  // whole store.
  a.CopyTo(b, 0, 77);
  EXPECT_TRUE(a.Store()->reads.empty());
  EXPECT_TRUE(b.Store()->writes.empty());

  // 2.5 MiB split into 1 MiB, 1 MiB and 512 KiB. The steps count from the start position 77 and
  // are not aligned to it.
  a.CopyTo(b, 5 * MiB / 2, 77);
  const std::vector<int64_t> steps{MiB, MiB, MiB / 2};
  EXPECT_EQ(a.Store()->reads, steps);
  EXPECT_EQ(b.Store()->writes, steps);
  std::vector<uint8_t> copied = Contents(*b.Store());
  EXPECT_EQ(std::memcmp(copied.data() + 77, data.data() + 77, static_cast<size_t>(5 * MiB / 2)), 0);
  EXPECT_EQ(copied[76], 0);
  EXPECT_EQ(copied[77 + 5 * MiB / 2], 0);
}

TEST(FileBufferCopy, NothingWithoutBothStores) {
  RecordingBuffer a;
  TBLFileBuffer none;
  ASSERT_TRUE(a.AllocateFile("A", false, 100));
  // With a store on one side only, the copy returns quietly; not even a read may reach the other.
  a.CopyTo(none, 100, 0);
  none.CopyTo(a, 100, 0);
  EXPECT_TRUE(a.Store()->reads.empty());
  EXPECT_TRUE(a.Store()->writes.empty());
  vcl::TMemoryStream out;
  none.CopyTo(out, 0, 0);
  EXPECT_EQ(out.Size(), 0);
  none.CopyFrom("abc", 3, 0);
  EXPECT_FALSE(none.IsAllocated());
  // A region mapped without a store is plain memory; the buffer frees it.
  auto* p = static_cast<uint8_t*>(none.Map(TBLDataAccess{bldRead, bldWrite}, 64, 0));
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 64);
  EXPECT_EQ(none.Mapped().size(), 1u);
  // A negative size or position gives null and adds no region to the list.
  EXPECT_EQ(none.Map(TBLDataAccess{bldRead}, -1, 0), nullptr);
  EXPECT_EQ(none.Map(TBLDataAccess{bldRead}, 1, -1), nullptr);
  none.UnMap(nullptr);
  int other = 0;
  none.UnMap(&other);  // not a region of this buffer: ignored
  // The refused and the foreign pointers changed nothing. The one region left is freed by the
  // buffer's destructor.
  EXPECT_EQ(none.Mapped().size(), 1u);
}

TEST_F(StreamsTest, AStoreThatCannotBeMadeOrSizedIsNotAllocated) {
  TBLFileBuffer buffer;
  // No such folder.
  BLGlobalSettings()->SetTempPath(fFolder + "missing/");
  EXPECT_FALSE(buffer.AllocateFile("IMG", true, 100));
  EXPECT_FALSE(buffer.IsAllocated());
  BLGlobalSettings()->SetTempPath(fFolder);

  // More than the process may write to a file: the store goes again.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process can raise it again without special rights.
  small.rlim_cur = static_cast<rlim_t>(MiB);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Growing a file past the limit sends SIGXFSZ, which would end the process by default. While it
  // is ignored, the call fails with an error that AllocateFile can turn into false.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // A small store fits under the limit, so the failing call after it starts with a store to
  // release; the buffer must end up with none.
  ASSERT_TRUE(buffer.AllocateFile("IMG", true, 100));
  EXPECT_FALSE(buffer.AllocateFile("IMG", true, 8 * MiB));
  EXPECT_FALSE(buffer.IsAllocated());
  EXPECT_EQ(buffer.SimFile(), nullptr);
  ::signal(SIGXFSZ, oldHandler);
  // The limit holds for the whole process, so it has to go back before later tests write larger
  // files.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_TRUE(Entries("IMG").empty());

  EXPECT_FALSE(buffer.AllocateFile("IMG", false, -1));
  EXPECT_FALSE(buffer.AllocateFile("IMG", true, -1));
#if !defined(__SANITIZE_ADDRESS__)
  // Memory the process cannot hold (AddressSanitizer would abort instead
  // of refusing).
  EXPECT_FALSE(buffer.AllocateFile("IMG", false, int64_t{1} << 62));
#endif
  EXPECT_FALSE(buffer.IsAllocated());
  // An empty store is a valid one, and the buffer is usable again after the failures before it.
  EXPECT_TRUE(buffer.AllocateFile("IMG", false, 0));
}

// ---- Large blocks

TEST(LargeBlocks, WhereBlocksComeFrom) {
  struct Case {
    bool forceGlobal;
    int64_t size;
    bool global;
  };
  // From 1 MiB on, or when forced, a block is global; one byte less still comes from the heap.
  // Size 0 gives a real pointer in both ways.
  const Case cases[] = {{false, 0, false},  {false, 1, false},        {false, MiB - 1, false},
                        {false, MiB, true}, {false, 3 * MiB + 5, true}, {true, 0, true},
                        {true, 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.forceGlobal << " " << c.size);
    void* p = AllocLargeBlock(c.forceGlobal, c.size);
    ASSERT_NE(p, nullptr);
    auto* b = static_cast<uint8_t*>(p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(b[-1], c.global ? 1 : 0);
    // Zero filling is checked for global blocks only; heap blocks arrive uninitialised.
    if (c.global) {
      EXPECT_EQ(std::vector<uint8_t>(b, b + c.size), std::vector<uint8_t>(static_cast<size_t>(c.size), 0));
    }
    // The whole size belongs to the block, and a word may be read at its end.
    std::memset(b, 0xAB, static_cast<size_t>(c.size) + 3);
    // The pointer is passed by reference and set to null, so the freed address does not linger in
    // the caller.
    FreeLargeBlock(p);
    EXPECT_EQ(p, nullptr);
  }
  void* none = nullptr;
  FreeLargeBlock(none);
  EXPECT_EQ(AllocLargeBlock(false, -1), nullptr);
  EXPECT_EQ(AllocLargeBlock(true, INT64_MAX), nullptr);
  // So close to the largest value that adding room for the marker byte and the alignment would
  // overflow; the request must be refused, not wrapped to a small size.
  EXPECT_EQ(AllocLargeBlock(false, INT64_MAX - 2), nullptr);
}

// A size past 32 bits is allocated whole or refused, never cut to its low
// 32 bits (2^32 + 16 would otherwise give 16 bytes).
TEST(LargeBlocks, SizesBeyondFourGibibytesAreWholeOrRefused) {
  const int64_t size = (int64_t{1} << 32) + 16;
  for (bool forceGlobal : {false, true}) {
    void* p = AllocLargeBlock(forceGlobal, size);
    if (p == nullptr) continue;  // refused: acceptable
    auto* b = static_cast<uint8_t*>(p);
    EXPECT_EQ(b[-1], 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    b[0] = 1;
    // Touching the start, the middle and the end proves the block is whole without filling 4 GiB;
    // in a block cut to 16 bytes this write would land far outside.
    b[size / 2] = 2;
    b[size - 1] = 3;
    EXPECT_EQ(b[size - 1], 3);
    EXPECT_EQ(b[size - 2], 0);
    FreeLargeBlock(p);
  }
}

TEST(LargeBlocks, GlobalAndTryGetMem) {
  void* g = GlobalAllocZeroed(5000);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g) % 16, 0u);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(g), static_cast<uint8_t*>(g) + 5000),
            std::vector<uint8_t>(5000, 0));
  std::memset(g, 1, 5000);
  GlobalFreeAndNil(g);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(GlobalAllocZeroed(-1), nullptr);
  EXPECT_EQ(GlobalAllocZeroed(INT64_MAX), nullptr);

  // Starts from a value that is not null, since TryGetMem has to set the pointer whatever it held
  // before.
  void* m = reinterpret_cast<void*>(1);
  TryGetMem(m, 100);
  ASSERT_NE(m, nullptr);
  std::memset(m, 2, 100);
  // Memory from TryGetMem goes back through free, while global blocks need GlobalFreeAndNil.
  std::free(m);
  // Here m still holds the freed address, so the call must overwrite it with null and not look at
  // it.
  TryGetMem(m, 0);
  EXPECT_EQ(m, nullptr);
  TryGetMem(m, INT64_MAX);
  EXPECT_EQ(m, nullptr);
}

// ---- Byte array

TEST(ByteArray, ReserveFollowsTheBlockSteps) {
  TBLByteArray a(10);
  EXPECT_EQ(a.BlockSize(), 10);
  EXPECT_EQ(a.Size(), 0);
  EXPECT_EQ(a.Reserved(), 10);
  // Traced with a block of 10: size 11 exceeds the reserve of 10 and gives 11 + 10 = 21. Back at
  // 11, which equals 21 - 10, the reserve stays; at 10 it drops to 20. In the same way 99 lies
  // below 110 - 10 and gives 109.
  struct Step {
    int64_t size;
    int64_t reserved;
  };
  // Growing past the reserve: size + block; shrinking below reserve - block:
  // size + block; in between the reserve stays.
  const Step steps[] = {{10, 10}, {11, 21}, {21, 21}, {12, 21}, {11, 21}, {10, 20}, {0, 10}, {100, 110}, {99, 109}};
  for (const Step& s : steps) {
    a.SetSize(s.size);
    EXPECT_EQ(a.Size(), s.size);
    EXPECT_EQ(a.Reserved(), s.reserved) << "size " << s.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.Data()) % 16, 0u);
  }
  EXPECT_THROW(a.SetSize(-1), vcl::EListError);
  EXPECT_THROW(a.SetSize(INT64_MAX), vcl::EOutOfMemory);
  // Both refused sizes leave the array at the last valid one.
  EXPECT_EQ(a.Size(), 99);
  // A block size of 0 is raised to 1, so growth still has a step.
  EXPECT_EQ(TBLByteArray(0).BlockSize(), 1);
}

TEST(ByteArray, AddClearAndKeepContent) {
  TBLByteArray a(4);
  // With a block of 4 this forces many reallocations. The cast wraps at 256, so byte 0 and byte 2
  // hold their own index.
  for (int i = 0; i < 1000; ++i) a.AddByte(static_cast<uint8_t>(i));
  ASSERT_EQ(a.Size(), 1000);
  a.SetSize(3);  // shrinking keeps the first bytes
  a.SetSize(500);
  EXPECT_EQ(a.Data()[0], 0);
  EXPECT_EQ(a.Data()[2], 2);
  a.Clear();
  EXPECT_EQ(a.Size(), 0);
  // Clearing also gives the memory back, down to a single block.
  EXPECT_EQ(a.Reserved(), 4);
  a.AddByte(9);
  EXPECT_EQ(a.Data()[0], 9);
}

TEST(ByteArray, AppendFromStream) {
  const auto data = Pattern(300000);
  TBLMemStream s(data.data(), static_cast<int64_t>(data.size()));
  TBLByteArray a(256);
  // One byte up front makes the stream data start at index 1, which shows that appending goes
  // after what is there.
  a.AddByte(0xEE);
  EXPECT_EQ(a.AppendFromStream(s, 10), 10);
  EXPECT_EQ(a.Size(), 11);
  // A count beyond the stream: what is there, nothing reserved for the rest.
  EXPECT_EQ(a.AppendFromStream(s, INT64_MAX / 2), 300000 - 10);
  EXPECT_EQ(a.Size(), 300001);
  // At most one block above the content; a reserve made from the requested count would be enormous
  // or fail.
  EXPECT_LE(a.Reserved(), 300001 + 256);
  EXPECT_EQ(a.Data()[0], 0xEE);
  EXPECT_EQ(std::memcmp(a.Data() + 1, data.data(), data.size()), 0);
  // At the end of the stream.
  EXPECT_EQ(a.AppendFromStream(s, 5), 0);
  EXPECT_EQ(a.Size(), 300001);
  EXPECT_EQ(a.AppendFromStream(s, 0), 0);
  EXPECT_EQ(a.AppendFromStream(s, -5), 0);
}

// ---- Read-only memory stream

TEST(MemStream, ReadsAndSeeksButNeverWrites) {
  const char text[] = "0123456789";
  // Passes 10 although the array has an eleventh byte, its terminator, which must stay outside the
  // stream.
  TBLMemStream s(text, 10);
  EXPECT_EQ(s.Size(), 10);
  char b[4] = {};
  EXPECT_EQ(s.Seek(-3, vcl::soEnd), 7);
  // Four bytes are asked for at position 7 of 10, so the read is cut to the three that remain.
  EXPECT_EQ(s.Read(b, 4), 3);
  EXPECT_EQ(std::string(b, 3), "789");
  s.SetPosition(0);
  EXPECT_EQ(s.Write("xx", 2), 0);
  EXPECT_EQ(s.Position(), 0);
  // Write reports 0 bytes and raises nothing; WriteBuffer turns that shortfall into an exception.
  EXPECT_THROW(s.WriteBuffer("x", 1), vcl::EWriteError);
  // Both size changes are ignored, with no exception.
  s.SetSize(100);
  s.SetSize(0);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_STREQ(text, "0123456789");
  // The stream works on the caller's memory without copying it, so that memory has to outlive the
  // stream.
  EXPECT_EQ(s.Memory(), text);
  // A null pointer counts as no data, whatever size comes with it.
  TBLMemStream empty(nullptr, 5);
  EXPECT_EQ(empty.Size(), 0);
}

// ---- Hash stream

TEST(HashStream, UnbufferedHashesAtOnce) {
  TBLHashStream h(crypto::CALG_MD5, false);
  EXPECT_FALSE(h.Buffered());
  EXPECT_EQ(h.MemStream(), nullptr);
  EXPECT_EQ(h.Algorithm(), 32771);
  EXPECT_EQ(h.Write("abc", 3), 3);
  EXPECT_EQ(h.Write("", 0), 0);
  EXPECT_EQ(h.GetHash(), "900150983cd24fb0d6963f7d28e17f72");
  // Finished: no more data.
  try {
    h.Write("d", 1);
    ADD_FAILURE() << "data added to a finished hash";
  } catch (const EBLException& e) {
    EXPECT_EQ(e.Message(), "Unable to add hash data");
  }
  // An unbuffered stream gives its finished digest again on request; a buffered one raises on the
  // second call, as DigestsAgreeWithMd5sum shows.
  EXPECT_EQ(h.GetHash(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HashStream, UnbufferedStreamsCannotReadSeekSaveOrLoad) {
  TBLHashStream h(crypto::CALG_SHA1, false);
  const std::string tail = " - Hash stream not buffered. Create a buffered stream!";
  vcl::TMemoryStream m;
  char b[4];
  struct Case {
    std::string message;
    std::function<void()> call;
  };
  // One entry per operation that needs the buffered copy. The paths lie in a folder that does not
  // exist, yet the message about buffering must come, not one about the file.
  const Case cases[] = {
      {"Read error", [&] { h.Read(b, 4); }},
      {"Seek error", [&] { h.Seek(0, vcl::soBeginning); }},
      {"Seek error", [&] { h.Size(); }},
      {"Save error", [&] { h.SaveToStream(m); }},
      {"Save error", [&] { h.SaveToFile("/nonexistent/never"); }},
      {"Load error", [&] { h.LoadFromStream(m); }},
      {"Load error", [&] { h.LoadFromFile("/nonexistent/never"); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message << ": no exception";
    } catch (const EBLException& e) {
      EXPECT_EQ(e.Message(), c.message + tail);
    }
  }
  // Resizing raises the general stream error, not the buffering message.
  EXPECT_THROW(h.SetSize(0), vcl::EStreamError);
}

TEST(HashStream, UnavailableAlgorithmsRaise) {
  // The constructor itself raises, so no stream exists that could fail later on its first write.
  for (uint16_t alg : {uint16_t{0}, uint16_t{0x6801}, uint16_t{0xFFFF}}) {
    try {
      TBLHashStream h(alg, true);
      ADD_FAILURE() << alg << ": made";
    } catch (const EBLException& e) {
      EXPECT_EQ(e.Message(), "Unable to create Crypto Hash");
    }
  }
}

TEST_F(StreamsTest, DigestsAgreeWithMd5sum) {
  const auto data = Pattern(static_cast<size_t>(3 * MiB + 333), 7);
  const std::string file = fFolder + "data.bin";
  {
    // The inner block closes the file before md5sum opens it.
    vcl::TFileStream f(file, vcl::fmCreate);
    f.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  }
  const std::string expected = Md5sum(file);
  ASSERT_EQ(expected.size(), 32u) << expected;

  // Unbuffered, in uneven pieces.
  TBLHashStream direct(crypto::CALG_MD5, false);
  size_t done = 0;
  // Pieces of 1, 8, 43, 218 bytes and so on, the last one cut to what is left, so they do not line
  // up with the hash's own blocks.
  for (size_t n = 1; done < data.size(); n = n * 5 + 3) {
    const size_t take = std::min(n, data.size() - done);
    direct.WriteBuffer(data.data() + done, static_cast<int64_t>(take));
    done += take;
  }
  EXPECT_EQ(direct.GetHash(), expected);

  // Buffered: the whole copy is hashed, wherever its position is.
  TBLHashStream buffered(crypto::CALG_MD5, true);
  buffered.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  // Moves the position away from both ends; the digest and the saved file must still cover the
  // whole copy.
  buffered.SetPosition(10);
  uint8_t b[5];
  buffered.ReadBuffer(b, 5);
  EXPECT_EQ(std::memcmp(b, data.data() + 10, 5), 0);
  const std::string saved = fFolder + "saved.bin";
  buffered.SaveToFile(saved);
  EXPECT_EQ(Md5sum(saved), expected);
  EXPECT_EQ(buffered.GetHash(), expected);
  EXPECT_THROW(buffered.GetHash(), EBLException);  // finished

  TBLHashStream loaded(crypto::CALG_MD5, true);
  // This must vanish when the file is loaded; if it stayed, the size and the digest would both
  // differ.
  loaded.WriteBuffer("junk", 4);
  loaded.LoadFromFile(file);  // replaces the copy
  EXPECT_EQ(loaded.MemStream()->Size(), static_cast<int64_t>(data.size()));
  vcl::TMemoryStream out;
  loaded.SaveToStream(out);
  EXPECT_EQ(out.Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(loaded.GetHash(), expected);
}

TEST(HashStream, OtherAlgorithmsByIdentifier) {
  struct Case {
    uint16_t alg;
    const char* abc;
  };
  // Known digests of abc. Their 40, 64 and 96 hex digits stand for 20, 32 and 48 bytes, so digests
  // of different lengths are covered.
  const Case cases[] = {
      {0x8004, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {0x800C, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {0x800D, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
  };
  for (const Case& c : cases) {
    TBLHashStream h(c.alg, true);
    h.WriteBuffer("abc", 3);
    EXPECT_EQ(h.GetHash(), c.abc);
  }
}

// RC4 with a key made from the password's digest under the stream's
// algorithm (its first 16 bytes): the same bytes as the openssl program
// gives for that key, the digest taken by the openssl program too.
TEST_F(StreamsTest, EncryptionAgreesWithOpenssl) {
  const auto data = Pattern(70000, 11);
  const std::string plainFile = fFolder + "plain.bin";
  {
    vcl::TFileStream f(plainFile, vcl::fmCreate);
    f.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  }
  // Returns what the command printed, or an error text; an empty result from the silent enc call
  // below therefore means success.
  auto run = [](const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::string("popen failed");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return "failed: " + command;
    return out;
  };
  auto fileBytes = [](const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  struct Case {
    uint16_t alg;
    const char* digest;
    const char* password;
  };
  // Includes an empty password and one with quotes, a dollar sign and a two-byte character, so the
  // key must come from the raw bytes.
  const Case cases[] = {
      {crypto::CALG_MD5, "md5", "Open sesame"},
      {crypto::CALG_SHA_256, "sha256", ""},
      {crypto::CALG_SHA1, "sha1", "caf\xC3\xA9 \"quoted\" $HOME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    // The password goes through a file because the shell would expand or strip parts of it on a
    // command line. No line break is written, since it would change the digest.
    const std::string passwordFile = fFolder + "password";
    {
      std::ofstream f(passwordFile, std::ios::binary);
      f << c.password;
    }
    std::string digest = run(std::string("openssl dgst -") + c.digest + " -r < '" + passwordFile + "'");
    ASSERT_GE(digest.size(), 32u) << digest;
    // 32 hex digits are the 16 key bytes; the longer SHA-1 and SHA-256 digests are cut to the same
    // length.
    const std::string keyHex = digest.substr(0, 32);
    ASSERT_EQ(keyHex.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    const std::string cipherFile = fFolder + "cipher.bin";
    // RC4 sits in OpenSSL's legacy provider. Naming a provider turns off the automatic loading of
    // the default one, so both are named.
    ASSERT_EQ(run("openssl enc -rc4 -K " + keyHex + " -nosalt -provider legacy -provider default -in '" + plainFile +
                  "' -out '" + cipherFile + "'"),
              "");
    const std::vector<uint8_t> expected = fileBytes(cipherFile);
    ASSERT_EQ(expected.size(), data.size());

    TBLHashStream h(c.alg, false);
    std::vector<uint8_t> buffer = data;
    h.Encrypt(c.password, buffer.data(), static_cast<int64_t>(buffer.size()));
    EXPECT_EQ(buffer, expected);
    // RC4 combines the data with a key stream by XOR, so the same key started afresh restores the
    // text in place.
    h.Decrypt(c.password, buffer.data(), static_cast<int64_t>(buffer.size()));
    EXPECT_EQ(buffer, data);

    const std::string text(reinterpret_cast<const char*>(data.data()), 300);
    const std::string sealed = h.EncryptString(c.password, text);
    // The key stream starts anew with each call, so the first 300 bytes match the start of the
    // long cipher text.
    EXPECT_EQ(sealed, std::string(reinterpret_cast<const char*>(expected.data()), 300));
    EXPECT_EQ(h.DecryptString(c.password, sealed), text);
    EXPECT_EQ(h.EncryptString(c.password, ""), "");

    // The stream's own hash goes on untouched.
    h.WriteBuffer("abc", 3);
    if (c.alg == crypto::CALG_MD5) {
      EXPECT_EQ(h.GetHash(), "900150983cd24fb0d6963f7d28e17f72");
    }
  }
}

// Without OpenSSL's legacy provider there is no RC4: the call says so and
// leaves the data as it was. Run in a child process whose module folder is
// empty, since the provider is loaded once per process.
TEST(HashStreamDeathTest, NoRc4WithoutTheLegacyProvider) {
  // This style runs the test program anew for the child, so a provider loaded by an earlier test
  // is not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("OPENSSL_MODULES", "/nonexistent-tolvane-modules", 1);
        TBLHashStream h(crypto::CALG_MD5, false);
        std::string data = "plain text";
        try {
          h.Encrypt("password", data.data(), static_cast<int64_t>(data.size()));
        } catch (const EBLException& e) {
          // Exit code 3 means the right message and unchanged data, 4 that one of them was wrong,
          // and 5, further down, that no exception came.
          const bool told = e.Message().find("RC4 is not available") != std::string::npos;
          std::_Exit(told && data == "plain text" ? 3 : 4);
        }
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(3), "");
}

// A copy from a hash stream takes the count as given: its size says
// nothing of what it can deliver.
TEST(HashStream, CopiesFromItAreNotCutToItsSize) {
  TBLHashStream h(crypto::CALG_MD5, true);
  h.WriteBuffer("0123456789", 10);
  h.SetPosition(0);
  EXPECT_TRUE(CopyCountIsUnbounded(h));
  vcl::TMemoryStream dest;
  // Twenty bytes are asked for and ten are there. As the count is not cut for a hash stream, the
  // shortage surfaces as a read error.
  EXPECT_THROW(CopyStreamWithProgress(dest, h, nullptr, nullptr, 20), vcl::EReadError);

  vcl::TMemoryStream plain;
  plain.WriteBuffer("0123456789", 10);
  plain.SetPosition(0);
  EXPECT_FALSE(CopyCountIsUnbounded(plain));
  // For an ordinary stream the same request is cut to the ten bytes available, and the copy
  // succeeds.
  EXPECT_EQ(CopyStreamWithProgress(dest, plain, nullptr, nullptr, 20), 10);
}

}  // namespace
