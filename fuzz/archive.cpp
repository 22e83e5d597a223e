// Archives from untrusted bytes: the content test keeps the position, the
// listing, every entry read into memory under a small cap (one by one and
// in a single walk), and extraction
// (with inner folders and by bare names) into a scratch folder, after which
// nothing may exist outside the destination and nothing inside may be a
// link or larger than the cap allows.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/support/fuzz_support.h"
#include "platform/archive/archive.h"
#include "platform/rtl/streams.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kEntryCap = 1 << 20;
constexpr int64_t kExtractionCap = 4 << 20;

void CheckDestination(const fs::path& Base, const fs::path& Dest) {
  std::error_code ec;
  int64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(Base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    const bool inDest = p == Dest || p.string().rfind(Dest.string() + "/", 0) == 0;
    const bool onTheWay = p == Dest.parent_path();
    if (!inDest && !onTheWay) blfuzz::Fail("extraction wrote outside the destination");
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) blfuzz::Fail("extraction made something other than files and folders");
    if ((st.st_mode & 07000) != 0) blfuzz::Fail("extraction set set-id or sticky bits");
    if (S_ISREG(st.st_mode)) total += st.st_size;
  }
  if (total > kExtractionCap) blfuzz::Fail("extraction wrote past its cap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  vcl::TCustomMemoryStream input;
  input.SetPointer(const_cast<uint8_t*>(Data), static_cast<int64_t>(Size));
  arc::IsArchiveStream(input);
  if (input.Position() != 0) blfuzz::Fail("the content test moved the stream");

  arc::TArchiveReader reader;
  arc::TArchiveLimits limits;
  limits.EntryBytesInMemory = kEntryCap;
  limits.ExtractionBytes = kExtractionCap;
  limits.ListingBytes = 16 << 20;
  reader.SetLimits(limits);
  const std::string password = Size > 0 && (Data[Size - 1] & 1) ? "secret" : "";
  if (!reader.OpenStream(input, password)) return 0;

  for (int32_t i = 0; i < reader.Count(); ++i) {
    const arc::TArchiveEntry& entry = reader.Entry(i);
    if (reader.IndexOf(entry.Name) < 0) blfuzz::Fail("an entry is not found by its own name");
    vcl::TMemoryStream memory;
    const bool read = reader.ExtractItem(i, memory);
    if (memory.Size() > kEntryCap) blfuzz::Fail("an entry grew past the in-memory cap");
    if (!read && memory.Size() != 0) blfuzz::Fail("a failed entry left bytes behind");
  }

  // The one-walk road: files only, each once and in order, under the cap.
  int32_t last = -1;
  reader.ReadFiles([&](int32_t Index, vcl::TMemoryStream& Data) {
    if (Index <= last || Index >= reader.Count()) blfuzz::Fail("the walk visited an entry out of order");
    if (reader.Entry(Index).Kind != arc::aekFile) blfuzz::Fail("the walk visited an entry that is no file");
    if (Data.Size() > kEntryCap || Data.Position() != 0) blfuzz::Fail("the walk handed over a bad entry stream");
    last = Index;
    return true;
  });

  char pattern[] = "/tmp/blfuzz-archive-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 0;
  const fs::path base(pattern);
  for (bool fullPath : {true, false}) {
    const fs::path dest = base / "in" / "dest";
    std::error_code ec;
    fs::create_directories(dest, ec);
    reader.ExtractAll(dest.string(), fullPath);
    CheckDestination(base, dest);
    fs::remove_all(base / "in", ec);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
