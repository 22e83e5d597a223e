/*
 * Builds and tests file names, creates temporary files and converts file times. The extension
 * tests go through GetFileExt, so case is ignored on both sides. TempCandidate composes a random
 * name, which MakeTempFileName merely tests and CreateTempFile claims by opening it.
 * IsExistingFile and TempFolder ask the global settings at each call and have a fallback for when
 * there are none. The random generator is the one piece of state kept here, guarded by its own
 * mutex.
 */
#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

#include "foundation/settings.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

// Seeded per process, so two processes do not walk the same names.
uint32_t RandomName() {
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  // Both bounds are inclusive, so the value fits in 31 bits and in the 8 hex digits TempCandidate
  // asks for.
  return std::uniform_int_distribution<uint32_t>(0, 0x7FFFFFFE)(generator);
}

// Folder is joined as it stands: "/tmp/" with prefix "a" gives "/tmp/a-0012ABCD.tmp", while "/tmp"
// would give "/tmpa-0012ABCD.tmp". Callers pass the trailing "/" themselves.
std::string TempCandidate(std::string_view Prefix, std::string_view Folder, std::string_view Ext) {
  std::string name = Folder.empty() ? TempFolder() : std::string(Folder);
  name.append(Prefix.empty() ? std::string_view("~bltemp") : Prefix);
  name += '-';
  name += vcl::IntToHex(RandomName(), 8);
  name.append(Ext.empty() ? std::string_view(".tmp") : Ext);
  return name;
}

}  // namespace

std::string GetFileExt(std::string_view FileName, bool IncludeDot) {
  std::string ext = vcl::LowerCase(vcl::ExtractFileExt(FileName));
  if (!IncludeDot && !ext.empty()) ext.erase(0, 1);
  return ext;
}

bool HasFileExt(std::string_view FileName, std::string_view Ext) {
  // Ext needs its dot here: "a.JPG" matches ".jpg" but not "jpg".
  return GetFileExt(FileName, true) == vcl::LowerCase(Ext);
}

bool IsExtInList(std::string_view Ext, std::string_view List) {
  std::string ext = vcl::LowerCase(Ext);
  if (!ext.empty() && ext[0] != '.') ext.insert(0, 1, '.');
  // Tested before the length check, so a name without an extension still matches "*.*".
  if (List == "*.*" || List == "*.*;") return true;
  if (ext.size() < 2) return false;
  std::string list = vcl::LowerCase(List);
  // Closes the last mask, so that it can be found like the others; the ";" in the search also
  // keeps ".jp" from matching "*.jpg".
  list += ';';
  return list.find(ext + ';') != std::string::npos;
}

bool IsFileExtInList(std::string_view FileName, std::string_view List) {
  return IsExtInList(GetFileExt(FileName, true), List);
}

std::string AppendPathDelimiter(std::string_view Path) {
  if (Path.empty()) return std::string();
  return vcl::IncludeTrailingPathDelimiter(Path);
}

std::string ExtractFilePathW(std::string_view Name) { return vcl::ExtractFilePath(Name); }

std::string ExtractFileNameW(std::string_view Name) { return vcl::ExtractFileName(Name); }

int32_t GetURLKind(std::string_view Name) {
  std::string lower = vcl::LowerCase(Name.substr(0, 8));
  if (lower.rfind("http://", 0) == 0) return 1;
  if (lower.rfind("https://", 0) == 0) return 2;
  if (lower.rfind("ftp://", 0) == 0) return 3;
  return 0;
}

bool IsExistingFile(const std::string& Name) {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings != nullptr && settings->UseDefaultFileExists()) return vcl::FileExists(Name);
  // The entry itself, not what a link leads to: a name held by a dangling
  // link is not free.
  struct stat st;
  return !Name.empty() && ::lstat(Name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string DefaultTempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return vcl::IncludeTrailingPathDelimiter(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

std::string TempFolder() {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  std::string tempPath = settings != nullptr ? settings->TempPath() : std::string();
  return tempPath.empty() ? DefaultTempFolder() : tempPath;
}

std::string MakeTempFileName(std::string_view Prefix, std::string_view Folder, std::string_view Ext) {
  for (;;) {
    std::string name = TempCandidate(Prefix, Folder, Ext);
    if (!IsExistingFile(name)) return name;
  }
}

int CreateTempFile(std::string_view Prefix, std::string_view Folder, std::string_view Ext, std::string& Name) {
  // A taken name is retried; anything else (no folder, no permission) is final.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = TempCandidate(Prefix, Folder, Ext);
    // O_EXCL makes the test and the creation one step, so of two processes trying the same name
    // one gets EEXIST. O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Name changes on success alone; the caller then owns the descriptor and must close it.
      Name = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int64_t GetFileSizeByName(const std::string& Path) {
  vcl::TSearchRec f;
  // The search is closed only after a successful FindFirst. A result of 0 can also mean an empty
  // file.
  if (vcl::FindFirst(Path, 255, f) != 0) return 0;
  int64_t size = f.Size;
  vcl::FindClose(f);
  return size;
}

int32_t IsDirectoryByFindFirst(const std::string& Path) {
  vcl::TSearchRec f;
  if (vcl::FindFirst(Path, 255, f) != 0) return 0;
  int32_t attr = f.Attr & vcl::faDirectory;
  vcl::FindClose(f);
  return attr;
}

TFileTime UnixTimeToFileTime(int64_t Seconds, int64_t Nanoseconds) {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01; earlier
  // times have no file time.
  if (Seconds < -11644473600LL || Nanoseconds < 0) return TFileTime{};
  // One tick is 100 ns, so 150 ns count as 1. Second 0 of 1970 becomes 116444736000000000 ticks.
  uint64_t ticks = static_cast<uint64_t>(Seconds + 11644473600LL) * 10000000ULL +
                   static_cast<uint64_t>(Nanoseconds / 100);
  return TFileTime{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

vcl::TDateTime FileTimeToDateTime(const TFileTime& FileTime) {
  uint64_t ticks = (static_cast<uint64_t>(FileTime.dwHighDateTime) << 32) | FileTime.dwLowDateTime;
  if (ticks == 0) return 0;
  int64_t seconds = static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
  // The remainder is the part below a second: 15000000 ticks are 1 second and 500 ms.
  uint16_t msec = static_cast<uint16_t>((ticks % 10000000ULL) / 10000ULL);
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return 0;
  vcl::TDateTime date, time;
  if (!vcl::TryEncodeDate(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                          static_cast<uint16_t>(local.tm_mday), date))
    return 0;
  // A leap second shows as the 59th.
  uint16_t sec = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  if (!vcl::TryEncodeTime(static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min), sec, msec, time))
    return 0;
  return vcl::ComposeDateTime(date, time);
}

int64_t MakeInt64(uint32_t High, uint32_t Low) {
  // Joined unsigned, then reinterpreted: High 1 and Low 2 give 4294967298, and a High with its top
  // bit set gives a negative result.
  return static_cast<int64_t>((static_cast<uint64_t>(High) << 32) | Low);
}

}  // namespace bl
