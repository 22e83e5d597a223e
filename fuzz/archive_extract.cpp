// Extraction of an archive given as bytes, every entry, with and without
// the entries' folders. Nothing may be written outside the destination
// folder: it sits four folders deep in a scratch folder, so an entry that
// climbs out with "../" lands where the walk afterwards finds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/support/fuzz_support.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_mio.h"
#include "platform/rtl/streams.h"

namespace fs = std::filesystem;

namespace {

// A path is allowed when it is the destination, one of the folders that
// hold it, or inside it.
bool Allowed(const fs::path& Path, const fs::path& Dest) {
  const std::string p = Path.string(), d = Dest.string();
  if (p.size() <= d.size()) return d.compare(0, p.size(), p) == 0 && (p.size() == d.size() || d[p.size()] == '/');
  return p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  blfuzz::Init();
  std::string scratch = (fs::temp_directory_path() / "blfuzz-extract-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) blfuzz::Fail("no scratch folder");
  const fs::path root(scratch);
  const fs::path dest = root / "a" / "b" / "c" / "out";
  fs::create_directories(dest);

  vcl::TCustomMemoryStream input;
  input.SetPointer(const_cast<uint8_t*>(Data + 1), static_cast<int64_t>(Size - 1));
  bl::TBLMultiBitmap container(false);
  auto mio = bl::TPelmoraMIO::CreateFromBLMBitmap(&container);
  // Small caps: a few kilobytes of input may not fill the disk.
  mio->SetArchiveLimits(4 << 20, 16 << 20);
  blfuzz::Guarded([&] { mio->ExtractFromStreamZIP(input, false, dest.string(), (Data[0] & 1) != 0, ""); });

  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!Allowed(it->path(), dest)) blfuzz::Fail("an entry was written outside the destination");
    if (it->is_symlink()) blfuzz::Fail("an entry became a link");
  }
  fs::remove_all(root, ec);
  return 0;
}
