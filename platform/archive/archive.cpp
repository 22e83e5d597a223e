#include "platform/archive/archive.h"

#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>

#include "platform/archive/archive_api.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode.h"

namespace arc {

namespace {

constexpr size_t kBlockSize = 64 * 1024;

// The library's functions. Every road into it starts at OpenPass, which
// fails when the library did not load; past it the table is there.
const TArchiveApi& La() { return *ArchiveApi(); }

// libarchive converts entry names to and from the charset of the current
// locale; under the "C" locale every name outside ASCII fails. For as long as
// one of our calls runs, this thread uses a UTF-8 locale, so names arrive and
// leave as UTF-8 bytes. Other threads are not touched.
class TUtf8Locale {
public:
  TUtf8Locale() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) fPrevious = uselocale(utf8);
  }
  ~TUtf8Locale() {
    if (fPrevious != static_cast<locale_t>(nullptr)) uselocale(fPrevious);
  }
  TUtf8Locale(const TUtf8Locale&) = delete;
  TUtf8Locale& operator=(const TUtf8Locale&) = delete;

private:
  locale_t fPrevious = static_cast<locale_t>(nullptr);
};

// Where the archive's bytes come from: a file the reader opened itself, or a
// caller's stream. Offsets given to libarchive count from Start, the
// position the archive begins at.
struct TSource {
  std::unique_ptr<vcl::TFileStream> Owned;
  vcl::TStream* Stream = nullptr;
  int64_t Start = 0;
  std::vector<uint8_t> Buffer = std::vector<uint8_t>(kBlockSize);
  // Bytes handed to libarchive since the walk began: what the ratio rule
  // weighs the bytes that come out against.
  int64_t BytesRead = 0;
};

// libarchive calls back into our streams; an exception must not unwind
// through its C frames, so every callback turns one into a fatal result.
la_ssize_t ReadCallback(struct archive* A, void* Client, const void** Buffer) {
  auto* src = static_cast<TSource*>(Client);
  try {
    const int64_t n = src->Stream->Read(src->Buffer.data(), static_cast<int64_t>(src->Buffer.size()));
    *Buffer = src->Buffer.data();
    src->BytesRead += std::max<int64_t>(n, 0);
    return static_cast<la_ssize_t>(std::max<int64_t>(n, 0));
  } catch (const std::exception& e) {
    La().set_error(A, EIO, "%s", e.what());
  } catch (...) {
    La().set_error(A, EIO, "read failed");
  }
  return ARCHIVE_FATAL;
}

la_int64_t SeekCallback(struct archive* A, void* Client, la_int64_t Offset, int Whence) {
  auto* src = static_cast<TSource*>(Client);
  try {
    int64_t target = -1;
    switch (Whence) {
      case SEEK_SET: target = src->Start + Offset; break;
      case SEEK_CUR: target = src->Stream->Position() + Offset; break;
      case SEEK_END: target = src->Stream->Size() + Offset; break;
      default: break;
    }
    if (target >= src->Start && src->Stream->Seek(target, vcl::soBeginning) == target) return target - src->Start;
    La().set_error(A, EINVAL, "seek failed");
  } catch (const std::exception& e) {
    La().set_error(A, EIO, "%s", e.what());
  } catch (...) {
    La().set_error(A, EIO, "seek failed");
  }
  return ARCHIVE_FATAL;
}

// Skipping by seeking spares reading data that is not wanted; a stream that
// cannot seek answers 0 and libarchive reads past instead.
la_int64_t SkipCallback(struct archive*, void* Client, la_int64_t Request) {
  auto* src = static_cast<TSource*>(Client);
  try {
    const int64_t pos = src->Stream->Position();
    const int64_t size = src->Stream->Size();
    if (pos < 0 || size < pos || Request <= 0) return 0;
    const int64_t n = std::min<int64_t>(Request, size - pos);
    if (src->Stream->Seek(pos + n, vcl::soBeginning) != pos + n) return 0;
    return n;
  } catch (...) {
    return 0;
  }
}

struct TArchiveFree {
  void operator()(struct archive* A) const { La().read_free(A); }
};
using TArchivePtr = std::unique_ptr<struct archive, TArchiveFree>;

struct TWriteDiskFree {
  void operator()(struct archive* A) const { La().write_free(A); }
};
using TWriteDiskPtr = std::unique_ptr<struct archive, TWriteDiskFree>;

std::string ErrorText(struct archive* A, const char* Fallback) {
  const char* s = A != nullptr ? La().error_string(A) : nullptr;
  return s != nullptr && *s != '\0' ? std::string(s) : std::string(Fallback);
}

// Only the kinds we are asked to read: every further format or filter is
// more parser exposed to hostile files. The external-program fallbacks of
// libarchive are never wanted, so a filter that would need one is dropped.
bool EnableKinds(struct archive* A, bool TarOnly) {
  if (La().read_support_filter_gzip(A) != ARCHIVE_OK) return false;
  if (La().read_support_filter_bzip2(A) != ARCHIVE_OK) return false;
  if (La().read_support_filter_xz(A) != ARCHIVE_OK) return false;
  if (La().read_support_filter_lzma(A) != ARCHIVE_OK) return false;
  if (La().read_support_format_tar(A) != ARCHIVE_OK) return false;
  if (TarOnly) return true;
  return La().read_support_format_zip(A) == ARCHIVE_OK && La().read_support_format_7zip(A) == ARCHIVE_OK;
}

// A fresh libarchive reader on the source, positioned at the archive's
// start. libarchive reads forward only, so every walk over the entries opens
// anew.
TArchivePtr OpenPass(TSource& Src, const std::string& Password, bool TarOnly, std::string& Error) {
  if (ArchiveApi(&Error) == nullptr) return nullptr;
  TArchivePtr a(La().read_new());
  if (!a) {
    Error = "out of memory";
    return nullptr;
  }
  if (!EnableKinds(a.get(), TarOnly)) {
    Error = ErrorText(a.get(), "archive kinds unavailable");
    return nullptr;
  }
  if (!Password.empty() && La().read_add_passphrase(a.get(), Password.c_str()) != ARCHIVE_OK) {
    Error = ErrorText(a.get(), "password not accepted");
    return nullptr;
  }
  try {
    if (Src.Stream->Seek(Src.Start, vcl::soBeginning) != Src.Start) {
      Error = "cannot go back to the start of the archive";
      return nullptr;
    }
  } catch (const std::exception& e) {
    Error = e.what();
    return nullptr;
  }
  Src.BytesRead = 0;
  La().read_set_read_callback(a.get(), ReadCallback);
  La().read_set_seek_callback(a.get(), SeekCallback);
  La().read_set_skip_callback(a.get(), SkipCallback);
  La().read_set_callback_data(a.get(), &Src);
  if (La().read_open1(a.get()) != ARCHIVE_OK) {
    Error = ErrorText(a.get(), "no archive of a known kind");
    return nullptr;
  }
  return a;
}

// Whether Kept bytes, kept over a walk so far, break the ratio rule.
bool BreaksRatio(const TSource& Src, const TArchiveLimits& Limits, int64_t Kept) {
  if (Limits.ExpansionRatio <= 0 || Kept <= RatioFreeBytes) return false;
  return Kept / Limits.ExpansionRatio > std::max<int64_t>(Src.BytesRead, 1);
}

std::string RatioError(const TArchiveLimits& Limits) {
  return "the archive expands more than " + std::to_string(Limits.ExpansionRatio) + " times its size";
}

// Walks entry by entry. Where passing an entry costs decompressing its
// data (any archive inside a compressed stream; in 7z, reaching a later
// entry of a solid block), the data is drained here in blocks, so that the
// walk stops at the cap instead of inside one huge skip in libarchive.
// Listing a 7z reads its header only, so the listing does not drain there.
// What the walk decompresses is held to the listing cap and to the ratio
// rule: a few kilobytes of compressed zeros between two headers would
// otherwise cost a walk over gigabytes before the next entry is known.
class TWalker {
public:
  TWalker(struct archive* A, const TSource& Src, const TArchiveLimits& Limits, bool ToReachData)
      : fA(A), fSrc(Src), fLimits(Limits), fToReachData(ToReachData) {}

  // 1: an entry, 0: the end, -1: failure (Error set).
  int Next(struct archive_entry*& Entry, std::string& Error) {
    if (fStarted && MustDrain() && !Drain(Error)) return -1;
    fStarted = true;
    const int r = La().read_next_header(fA, &Entry);
    if (r == ARCHIVE_EOF) return 0;
    if (r < ARCHIVE_WARN) {
      Error = ErrorText(fA, "damaged archive");
      return -1;
    }
    if (OverBudget(Error)) return -1;
    return 1;
  }

private:
  bool MustDrain() const {
    if (La().filter_code(fA, 0) != ARCHIVE_FILTER_NONE) return true;
    return fToReachData && (La().format(fA) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP;
  }

  bool Drain(std::string& Error) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int r = La().read_data_block(fA, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) return true;
      if (r == ARCHIVE_FATAL) {
        Error = ErrorText(fA, "damaged archive");
        return false;
      }
      // This entry's data cannot be read (say, without its password); the
      // next header may still be reachable, libarchive skips the rest.
      if (r < ARCHIVE_WARN) return true;
      fDrained += static_cast<int64_t>(size);
      if (OverBudget(Error)) return false;
    }
  }

  // The bytes decompressed so far: those of the compression filter, or (a
  // 7z, whose blocks are no filter) those drained to pass entries.
  bool OverBudget(std::string& Error) const {
    const int64_t out = std::max<int64_t>(La().filter_bytes(fA, 0), fDrained);
    if (out > fLimits.ListingBytes) {
      Error = "the archive expands beyond the listing cap";
      return true;
    }
    if (BreaksRatio(fSrc, fLimits, out)) {
      Error = RatioError(fLimits);
      return true;
    }
    return false;
  }

  struct archive* fA;
  const TSource& fSrc;
  const TArchiveLimits& fLimits;
  bool fToReachData;
  bool fStarted = false;
  int64_t fDrained = 0;
};

// Reads the data of the entry the walk stands on into Dest, block by block;
// the caps and the ratio are checked as the bytes arrive, so a bomb stops
// within a block of the limit. Kept counts over the whole walk.
bool ReadEntryData(struct archive* A, const TSource& Src, const TArchiveLimits& Limits, int64_t& Kept,
                   std::vector<uint8_t>& Buffer, vcl::TStream& Dest, std::string& Error) {
  int64_t total = 0;
  for (;;) {
    const la_ssize_t n = La().read_data(A, Buffer.data(), Buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      Error = ErrorText(A, "the entry cannot be read");
      return false;
    }
    total += n;
    Kept += n;
    if (total > Limits.EntryBytesInMemory) {
      Error = "the entry is larger than an entry read into memory may be";
      return false;
    }
    if (BreaksRatio(Src, Limits, Kept)) {
      Error = RatioError(Limits);
      return false;
    }
    try {
      Dest.WriteBuffer(Buffer.data(), n);
    } catch (const std::exception& e) {
      Error = e.what();
      return false;
    }
  }
}

std::string EntryName(struct archive_entry* E) {
  if (const char* u = La().entry_pathname_utf8(E)) return u;
  // The name could not be converted under the current locale: keep its
  // bytes when they are UTF-8 already, else read them as the ANSI code page
  // (old zip tools stored the system's 8-bit names).
  const char* raw = La().entry_pathname(E);
  if (raw == nullptr) return std::string();
  if (vcl::IsValidUtf8(raw)) return raw;
  return vcl::AnsiToUtf8(raw);
}

vcl::TDateTime ToDateTime(time_t Seconds, long Nanoseconds) {
  return vcl::UnixToDateTime(static_cast<int64_t>(Seconds)) + static_cast<double>(Nanoseconds) / 86400e9;
}

TArchiveEntry Describe(struct archive_entry* E) {
  TArchiveEntry d;
  d.Name = EntryName(E);
  // A tar hard link carries the regular-file type; its target decides.
  if (La().entry_hardlink(E) != nullptr) {
    d.Kind = aekLink;
  } else {
    switch (La().entry_filetype(E)) {
      case AE_IFREG: d.Kind = aekFile; break;
      case AE_IFDIR: d.Kind = aekFolder; break;
      case AE_IFLNK: d.Kind = aekLink; break;
      default: d.Kind = aekOther; break;
    }
  }
  if (La().entry_size_is_set(E)) d.Size = La().entry_size(E);
  if (La().entry_mtime_is_set(E)) d.Modified = ToDateTime(La().entry_mtime(E), La().entry_mtime_nsec(E));
  d.Created = La().entry_birthtime_is_set(E)
                  ? ToDateTime(La().entry_birthtime(E), La().entry_birthtime_nsec(E))
                  : d.Modified;
  d.Encrypted = La().entry_is_encrypted(E) != 0;
  return d;
}

bool IsSeparator(char C) { return C == '/' || C == '\\'; }

// The entry's name as a path relative to the destination, "/" separated,
// without "." or empty parts. False for what must never be written: an
// empty name, an absolute one (also with a drive letter), or one with "..".
bool SafeRelativePath(const std::string& Name, std::string& Out) {
  Out.clear();
  if (Name.empty() || IsSeparator(Name[0])) return false;
  if (Name.size() >= 2 && Name[1] == ':' && std::isalpha(static_cast<unsigned char>(Name[0]))) return false;
  size_t i = 0;
  while (i <= Name.size()) {
    size_t j = i;
    while (j < Name.size() && !IsSeparator(Name[j])) ++j;
    const std::string_view part(Name.data() + i, j - i);
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!Out.empty()) Out += '/';
      Out.append(part);
    }
    i = j + 1;
  }
  return !Out.empty();
}

// A name made only of "." parts and separators ("." or "./").
bool IsCurrentFolder(const std::string& Name) {
  if (Name.empty() || IsSeparator(Name[0])) return false;
  return std::all_of(Name.begin(), Name.end(), [](char C) { return C == '.' || IsSeparator(C); }) &&
         Name.find("..") == std::string::npos;
}

std::string BaseName(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string RealPath(const std::string& Path) {
  char buf[PATH_MAX];
  if (realpath(Path.c_str(), buf) == nullptr) return std::string();
  return buf;
}

bool IsUnder(const std::string& Real, const std::string& Root) {
  if (Real.empty()) return false;
  if (Root == "/") return Real[0] == '/';
  return Real == Root || (Real.size() > Root.size() && Real.compare(0, Root.size(), Root) == 0 &&
                          Real[Root.size()] == '/');
}

// The nearest part of Path that exists, resolved through every link, must
// lie under Root: a folder or link already in the destination cannot lead
// the write elsewhere.
bool ExistingPartIsUnder(const std::string& Path, const std::string& Root) {
  std::string p = Path;
  struct stat st;
  while (lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    p.resize(slash);
  }
  return IsUnder(RealPath(p), Root);
}

}  // namespace

bool IsArchiveLimitError(const std::string& Error) {
  // The texts this file gives when a cap or the ratio stops a walk.
  for (const char* mark : {"the archive expands ", "is larger than ", "too many entries"})
    if (Error.find(mark) != std::string::npos) return true;
  return false;
}

// ---- The reader --------------------------------------------------------------

struct TArchiveReader::TState {
  TSource Source;
  bool Open = false;
  std::string Password;
  std::vector<TArchiveEntry> Entries;
  TArchiveLimits Limits;
  TArchiveProgress Progress;
  std::string LastError;

  bool Fail(std::string Text) {
    LastError = std::move(Text);
    return false;
  }

  bool List() {
    Entries.clear();
    std::string error;
    TArchivePtr a = OpenPass(Source, Password, false, error);
    if (!a) return Fail(error);
    TWalker walker(a.get(), Source, Limits, false);
    struct archive_entry* e = nullptr;
    for (;;) {
      const int r = walker.Next(e, error);
      if (r == 0) break;
      if (r < 0) return Fail(error);
      if (static_cast<int64_t>(Entries.size()) >= MaxArchiveEntries) return Fail("too many entries");
      Entries.push_back(Describe(e));
    }
    return true;
  }

  // A new pass positioned at entry Index, checked to be the entry the
  // listing saw there (the file may have changed since).
  TArchivePtr PassAt(int32_t Index, std::string& Error) {
    TArchivePtr a = OpenPass(Source, Password, false, Error);
    if (!a) return nullptr;
    TWalker walker(a.get(), Source, Limits, true);
    struct archive_entry* e = nullptr;
    for (int32_t i = 0; i <= Index; ++i) {
      const int r = walker.Next(e, Error);
      if (r <= 0) {
        if (r == 0) Error = "the archive changed since it was opened";
        return nullptr;
      }
    }
    if (EntryName(e) != Entries[static_cast<size_t>(Index)].Name) {
      Error = "the archive changed since it was opened";
      return nullptr;
    }
    return a;
  }

  bool ExtractEntries(const std::string& DestFolder, const std::vector<bool>& Wanted, bool UseFullPath);
};

TArchiveReader::TArchiveReader() : fState(std::make_unique<TState>()) {}
TArchiveReader::~TArchiveReader() = default;

bool TArchiveReader::ListOpened(const std::string& Password) {
  fState->Password = Password;
  if (!fState->List()) {
    const std::string error = fState->LastError;
    Close();
    return fState->Fail(error);
  }
  fState->Open = true;
  fState->LastError.clear();
  return true;
}

bool TArchiveReader::OpenFile(const std::string& FileName, const std::string& Password) {
  TUtf8Locale utf8;
  Close();
  try {
    fState->Source.Owned = std::make_unique<vcl::TFileStream>(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  } catch (const std::exception& e) {
    return fState->Fail(e.what());
  }
  fState->Source.Stream = fState->Source.Owned.get();
  fState->Source.Start = 0;
  return ListOpened(Password);
}

bool TArchiveReader::OpenStream(vcl::TStream& Stream, const std::string& Password) {
  TUtf8Locale utf8;
  Close();
  try {
    fState->Source.Start = Stream.Position();
  } catch (const std::exception& e) {
    return fState->Fail(e.what());
  }
  if (fState->Source.Start < 0) return fState->Fail("the stream has no position");
  fState->Source.Stream = &Stream;
  return ListOpened(Password);
}

void TArchiveReader::Close() {
  fState->Open = false;
  fState->Entries.clear();
  fState->Source.Owned.reset();
  fState->Source.Stream = nullptr;
  fState->Source.Start = 0;
  fState->Password.clear();
}

bool TArchiveReader::IsOpen() const { return fState->Open; }

int32_t TArchiveReader::Count() const { return static_cast<int32_t>(fState->Entries.size()); }

const TArchiveEntry& TArchiveReader::Entry(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw vcl::EListError(vcl::FillMessage(vcl::rtlconsts::SListIndexError, Index));
  return fState->Entries[static_cast<size_t>(Index)];
}

int32_t TArchiveReader::IndexOf(const std::string& Name) const {
  auto normal = [](const std::string& S) {
    std::string r = S;
    std::replace(r.begin(), r.end(), '\\', '/');
    size_t from = 0;
    while (true) {
      if (r.compare(from, 2, "./") == 0) from += 2;
      else if (from < r.size() && r[from] == '/') from += 1;
      else break;
    }
    // A folder is found with or without its closing "/".
    size_t to = r.size();
    while (to > from && r[to - 1] == '/') --to;
    return r.substr(from, to - from);
  };
  const std::string want = normal(Name);
  for (int32_t i = 0; i < Count(); ++i)
    if (normal(fState->Entries[static_cast<size_t>(i)].Name) == want) return i;
  return -1;
}

bool TArchiveReader::ExtractItem(int32_t Index, vcl::TStream& Dest) {
  TUtf8Locale utf8;
  TState& s = *fState;
  if (!s.Open) return s.Fail("no archive is open");
  if (Index < 0 || Index >= Count()) return s.Fail("entry index out of range");
  if (s.Entries[static_cast<size_t>(Index)].Kind != aekFile) return s.Fail("the entry is not a file");

  int64_t start = 0;
  int64_t oldSize = 0;
  try {
    start = Dest.Position();
    oldSize = Dest.Size();
  } catch (const std::exception& e) {
    return s.Fail(e.what());
  }
  auto cutBack = [&] {
    try {
      if (Dest.Size() > oldSize) Dest.SetSize(std::max(oldSize, start));
      Dest.SetPosition(start);
    } catch (...) {
    }
  };

  std::string error;
  TArchivePtr a = s.PassAt(Index, error);
  if (!a) return s.Fail(error);
  std::vector<uint8_t> buf(kBlockSize);
  int64_t kept = 0;
  if (!ReadEntryData(a.get(), s.Source, s.Limits, kept, buf, Dest, error)) {
    cutBack();
    return s.Fail(error);
  }
  s.LastError.clear();
  return true;
}

bool TArchiveReader::ReadFiles(const TEntryVisitor& Visit) {
  TState& s = *fState;
  if (!s.Open) return s.Fail("no archive is open");
  std::string error;
  TArchivePtr a;
  {
    TUtf8Locale utf8;
    a = OpenPass(s.Source, s.Password, false, error);
  }
  if (!a) return s.Fail(error);
  TWalker walker(a.get(), s.Source, s.Limits, true);
  std::vector<uint8_t> buf(kBlockSize);
  vcl::TMemoryStream data;
  int64_t kept = 0;
  for (size_t i = 0; i < s.Entries.size(); ++i) {
    {
      // Only while libarchive runs: the visitor's readers keep the
      // thread's own locale.
      TUtf8Locale utf8;
      struct archive_entry* e = nullptr;
      const int r = walker.Next(e, error);
      if (r <= 0) return s.Fail(r == 0 ? "the archive changed since it was opened" : error);
      if (EntryName(e) != s.Entries[i].Name) return s.Fail("the archive changed since it was opened");
      if (s.Entries[i].Kind != aekFile) continue;
      data.Clear();
      if (!ReadEntryData(a.get(), s.Source, s.Limits, kept, buf, data, error)) return s.Fail(error);
    }
    data.SetPosition(0);
    if (!Visit(static_cast<int32_t>(i), data)) break;
  }
  s.LastError.clear();
  return true;
}

bool TArchiveReader::ExtractAll(const std::string& DestFolder, bool UseFullPath) {
  if (!fState->Open) return fState->Fail("no archive is open");
  return fState->ExtractEntries(DestFolder, std::vector<bool>(fState->Entries.size(), true), UseFullPath);
}

bool TArchiveReader::Extract(const std::string& DestFolder, std::span<const uint32_t> Indexes, bool UseFullPath) {
  if (!fState->Open) return fState->Fail("no archive is open");
  std::vector<bool> wanted(fState->Entries.size(), false);
  for (uint32_t i : Indexes) {
    if (i >= wanted.size()) return fState->Fail("entry index out of range");
    wanted[i] = true;
  }
  return fState->ExtractEntries(DestFolder, wanted, UseFullPath);
}

bool TArchiveReader::TState::ExtractEntries(const std::string& DestFolder, const std::vector<bool>& Wanted,
                                            bool UseFullPath) {
  TUtf8Locale utf8;
  // A destination that is not there yet is made, with its parents; what
  // lies inside it is still checked entry by entry below.
  if (!DestFolder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(DestFolder, ignored);
  }
  const std::string root = RealPath(DestFolder);
  struct stat st;
  if (root.empty() || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail("the destination is no folder");
  const std::string base = root == "/" ? std::string() : root;

  int64_t declared = 0;
  size_t last = 0;
  bool any = false;
  for (size_t i = 0; i < Entries.size(); ++i) {
    if (!Wanted[i]) continue;
    any = true;
    last = i;
    if (Entries[i].Kind == aekFile && Entries[i].Size > 0 && declared < MaxExtractionBytes)
      declared += std::min(Entries[i].Size, MaxExtractionBytes);
  }
  if (!any) {
    LastError.clear();
    return true;
  }
  // The total is for the progress display only; the cap counts real bytes.
  if (Progress && declared > 0 && Progress(true, declared)) return Fail("stopped");

  TWriteDiskPtr disk(La().write_disk_new());
  if (!disk) return Fail("out of memory");
  // No owner, permission, time, ACL or attribute restoring: the files get
  // plain modes under the user's umask. The secure flags refuse ".." and
  // symbolic links on the way; the entry names were checked before.
  La().write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  std::string error;
  TArchivePtr a = OpenPass(Source, Password, false, error);
  if (!a) return Fail(error);
  TWalker walker(a.get(), Source, Limits, true);
  std::string refused;
  int64_t written = 0;
  std::vector<uint8_t> buf(kBlockSize);
  struct archive_entry* e = nullptr;

  for (size_t i = 0; i <= last; ++i) {
    const int r = walker.Next(e, error);
    if (r <= 0) return Fail(r == 0 ? "the archive changed since it was opened" : error);
    if (!Wanted[i]) continue;
    const TArchiveEntry& entry = Entries[i];
    if (EntryName(e) != entry.Name) return Fail("the archive changed since it was opened");

    if (entry.Kind == aekFolder && !UseFullPath) continue;
    std::string rel;
    // "./", the folder an archive was made from, is the destination itself.
    if (entry.Kind == aekFolder && !SafeRelativePath(entry.Name, rel) && IsCurrentFolder(entry.Name)) continue;
    if ((entry.Kind != aekFile && entry.Kind != aekFolder) || !SafeRelativePath(entry.Name, rel)) {
      if (refused.empty()) refused = entry.Name;
      continue;
    }
    if (!UseFullPath) rel = BaseName(rel);
    const std::string target = base + "/" + rel;
    if (!ExistingPartIsUnder(target, root)) {
      if (refused.empty()) refused = entry.Name;
      continue;
    }

    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> clean(La().entry_new(),
                                                                                 La().entry_free);
    if (!clean) return Fail("out of memory");
    La().entry_copy_pathname(clean.get(), target.c_str());
    La().entry_set_filetype(clean.get(), entry.Kind == aekFolder ? AE_IFDIR : AE_IFREG);
    La().entry_set_perm(clean.get(), entry.Kind == aekFolder ? 0755 : 0644);
    const int header = La().write_header(disk.get(), clean.get());
    if (header == ARCHIVE_FATAL) return Fail(ErrorText(disk.get(), "cannot write") + ": " + target);
    if (header < ARCHIVE_WARN) {
      // libarchive's own checks found a link or ".." on the way.
      if (refused.empty()) refused = entry.Name;
      continue;
    }
    struct stat made;
    const bool isRegular = lstat(target.c_str(), &made) == 0 && S_ISREG(made.st_mode);
    if (!IsUnder(RealPath(target), root) || (entry.Kind == aekFile && !isRegular)) {
      disk.reset();
      return Fail("the entry resolves outside the destination: " + entry.Name);
    }
    if (entry.Kind == aekFolder) {
      La().write_finish_entry(disk.get());
      continue;
    }

    // Only what arrives counts, never the size the archive declares.
    auto abandon = [&](std::string Text) {
      disk.reset();  // closes the file before it goes
      unlink(target.c_str());
      return Fail(std::move(Text));
    };
    for (;;) {
      const la_ssize_t n = La().read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return abandon(ErrorText(a.get(), "the entry cannot be read") + ": " + entry.Name);
      written += n;
      if (written > Limits.ExtractionBytes) return abandon("the extraction is larger than an extraction may be");
      if (BreaksRatio(Source, Limits, written)) return abandon(RatioError(Limits));
      if (La().write_data(disk.get(), buf.data(), static_cast<size_t>(n)) != n)
        return abandon(ErrorText(disk.get(), "cannot write") + ": " + target);
      if (Progress && Progress(false, written)) return abandon("stopped");
    }
    if (La().write_finish_entry(disk.get()) < ARCHIVE_WARN)
      return abandon(ErrorText(disk.get(), "cannot write") + ": " + target);
  }
  if (La().write_close(disk.get()) < ARCHIVE_WARN) return Fail(ErrorText(disk.get(), "cannot write"));
  if (!refused.empty()) return Fail("refused to extract: " + refused);
  LastError.clear();
  return true;
}

void TArchiveReader::SetProgress(TArchiveProgress Callback) { fState->Progress = std::move(Callback); }

void TArchiveReader::SetLimits(const TArchiveLimits& Limits) {
  fState->Limits.EntryBytesInMemory = std::clamp<int64_t>(Limits.EntryBytesInMemory, 0, MaxEntryBytesInMemory);
  fState->Limits.ExtractionBytes = std::clamp<int64_t>(Limits.ExtractionBytes, 0, MaxExtractionBytes);
  fState->Limits.ListingBytes = std::clamp<int64_t>(Limits.ListingBytes, 0, MaxExtractionBytes);
  fState->Limits.ExpansionRatio = std::max<int32_t>(Limits.ExpansionRatio, 0);
}

const TArchiveLimits& TArchiveReader::Limits() const { return fState->Limits; }

const std::string& TArchiveReader::LastError() const { return fState->LastError; }

// ---- Probes and paths --------------------------------------------------------

bool IsArchiveStream(vcl::TStream& Stream) {
  TUtf8Locale utf8;
  int64_t start = 0;
  try {
    start = Stream.Position();
  } catch (...) {
    return false;
  }
  bool result = false;
  try {
    uint8_t head[265] = {};
    const int64_t got = Stream.Read(head, sizeof head);
    auto starts = [&](const char* Magic, size_t Length) {
      return got >= static_cast<int64_t>(Length) && std::memcmp(head, Magic, Length) == 0;
    };
    if (starts("PK\x03\x04", 4) || starts("PK\x05\x06", 4) || starts("7z\xBC\xAF\x27\x1C", 6)) {
      result = true;
    } else if (got >= 262 && std::memcmp(head + 257, "ustar", 5) == 0) {
      result = true;
    } else if (starts("\x1F\x8B", 2) || starts("BZh", 3) || starts("\xFD" "7zXZ\x00", 6)) {
      // A compressed stream is an archive only when a tar lies inside.
      TSource src;
      src.Stream = &Stream;
      src.Start = start;
      std::string error;
      TArchivePtr a = OpenPass(src, "", true, error);
      struct archive_entry* e = nullptr;
      result = a && La().read_next_header(a.get(), &e) >= ARCHIVE_WARN;
    }
  } catch (...) {
    result = false;
  }
  try {
    Stream.Seek(start, vcl::soBeginning);
  } catch (...) {
  }
  return result;
}

bool ArchiveLibraryReads7z(std::string* Version, std::string* Error) {
  std::string error;
  if (ArchiveApi(&error) == nullptr) {
    if (Error != nullptr) *Error = error;
    return false;
  }
  TArchivePtr a(La().read_new());
  // A build without 7z support answers ARCHIVE_WARN or ARCHIVE_FATAL here.
  const bool reads = a && La().read_support_format_7zip(a.get()) == ARCHIVE_OK;
  if (!reads && Error != nullptr) *Error = ErrorText(a.get(), "no 7z support in the archive library");
  if (reads && Version != nullptr) {
    const int v = La().version_number();
    *Version = std::to_string(v / 1000000) + "." + std::to_string(v / 1000 % 1000) + "." + std::to_string(v % 1000);
  }
  return reads;
}

int32_t ArchiveEntryCount(const std::string& FileName) {
  try {
    TArchiveReader reader;
    return reader.OpenFile(FileName) ? reader.Count() : 0;
  } catch (...) {
    return 0;
  }
}

namespace {

constexpr std::string_view kArchiveExtensions[] = {".zip", ".zipx", ".epub", ".7z",  ".bzip2", ".bz2",
                                                   ".gzip", ".cab", ".rar",  ".tar", ".iso",   ".chm",
                                                   ".lzh", ".tgz", ".txz",  ".tar.gz", ".tar.xz"};

std::string Lower(std::string_view S) {
  std::string lower(S);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

std::span<const std::string_view> ArchiveExtensions() { return kArchiveExtensions; }

bool HasArchiveExtension(std::string_view Name) {
  const std::string lower = Lower(Name);
  return std::any_of(std::begin(kArchiveExtensions), std::end(kArchiveExtensions),
                     [&](std::string_view Ext) { return lower.ends_with(Ext); });
}

void SplitArchivePath(const std::string& Name, std::string& ArchiveFile, std::string& InnerPath) {
  const std::string lower = Lower(Name);
  for (size_t at = 0; at < lower.size(); ++at) {
    if (lower[at] != '.') continue;
    for (std::string_view ext : kArchiveExtensions) {
      const size_t len = ext.size();
      if (lower.compare(at, len, ext) != 0) continue;
      const size_t end = at + len;
      if (end != lower.size() && !IsSeparator(lower[end])) continue;
      const std::string candidate = Name.substr(0, end);
      struct stat st;
      if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      ArchiveFile = candidate;
      size_t from = end;
      while (from < Name.size() && IsSeparator(Name[from])) ++from;
      InnerPath = Name.substr(from);
      return;
    }
  }
  ArchiveFile = Name;
  InnerPath.clear();
}

bool IsArchiveEntryPath(const std::string& Name) {
  std::string file;
  std::string inner;
  SplitArchivePath(Name, file, inner);
  return !inner.empty();
}

}  // namespace arc
