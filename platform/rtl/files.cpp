/*
 * Cuts path strings at the last "/" without touching the disk, answers questions about files
 * through stat, and lists folders. FindFirst opens a directory stream, keeps it in the record
 * together with the pattern and the excluded bits, and lets FindNext read on to the first entry
 * that fits. Each further FindNext continues that stream, so the order is FindFirst, FindNext
 * until it returns non-zero, then FindClose.
 */
#include "platform/rtl/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace vcl {

namespace {

size_t LastDelimiter(std::string_view FileName) { return FileName.rfind(PathDelim); }

// tolower is undefined for negative values other than EOF, so a char with the high bit set must go
// through unsigned char.
char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool Match(std::string_view name, std::string_view mask) {
  // Iterative matcher with one backtrack point: linear in practice, never recursive.
  size_t n = 0, m = 0, starMask = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || Fold(mask[m]) == Fold(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string_view::npos) {
      // On a mismatch the last star takes one more byte and matching resumes behind it. For "aab"
      // against "*ab" the star first takes nothing, fails at the second "a", then takes the first
      // "a", and "ab" fits.
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

int32_t AttributesOf(const std::string& name, const struct stat& st) {
  int32_t attr = 0;
  if (S_ISDIR(st.st_mode)) attr |= faDirectory;
  // "." and ".." get this bit as well as faDirectory, so they are listed only when Attr has both.
  if (!name.empty() && name[0] == '.') attr |= faHidden;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) attr |= faSysFile;
  if ((st.st_mode & 0222) == 0) attr |= faReadOnly;
  if (attr == 0) attr = faNormal;
  return attr;
}

struct Listing {
  DIR* dir = nullptr;
  std::string folder;
  ~Listing() {
    if (dir != nullptr) closedir(dir);
  }
};

}  // namespace

std::string ExtractFilePath(std::string_view FileName) {
  size_t at = LastDelimiter(FileName);
  return at == std::string_view::npos ? std::string() : std::string(FileName.substr(0, at + 1));
}

std::string ExtractFileName(std::string_view FileName) {
  size_t at = LastDelimiter(FileName);
  return std::string(at == std::string_view::npos ? FileName : FileName.substr(at + 1));
}

std::string ExtractFileExt(std::string_view FileName) {
  size_t dot = FileName.rfind('.');
  size_t delim = LastDelimiter(FileName);
  if (dot == std::string_view::npos || (delim != std::string_view::npos && dot < delim)) return std::string();
  return std::string(FileName.substr(dot));
}

std::string ChangeFileExt(std::string_view FileName, std::string_view Extension) {
  std::string ext = ExtractFileExt(FileName);
  // The new extension must bring its own dot: "a/b.txt" with "log" gives "a/blog".
  std::string result(FileName.substr(0, FileName.size() - ext.size()));
  result.append(Extension);
  return result;
}

std::string IncludeTrailingPathDelimiter(std::string_view Path) {
  std::string result(Path);
  if (result.empty() || result.back() != PathDelim) result += PathDelim;
  return result;
}

std::string ExcludeTrailingPathDelimiter(std::string_view Path) {
  std::string result(Path);
  if (result.size() > 1 && result.back() == PathDelim) result.pop_back();
  return result;
}

bool FileExists(const std::string& FileName) {
  struct stat st;
  return !FileName.empty() && ::stat(FileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& Name) {
  struct stat st;
  return !Name.empty() && ::stat(Name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& FileName) { return ::unlink(FileName.c_str()) == 0; }

int64_t FileSizeOf(const std::string& FileName) {
  struct stat st;
  if (::stat(FileName.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool MatchesMask(std::string_view Name, std::string_view Mask) {
  // "*.*" stands for every name, with or without a dot.
  if (Mask == "*.*") return true;
  return Match(Name, Mask);
}

int FindFirst(const std::string& Path, int32_t Attr, TSearchRec& F) {
  FindClose(F);
  auto listing = std::make_shared<Listing>();
  listing->folder = ExtractFilePath(Path);
  std::string openName = listing->folder.empty() ? std::string(".") : listing->folder;
  listing->dir = ::opendir(openName.c_str());
  if (listing->dir == nullptr) return errno != 0 ? errno : ENOENT;
  F.Pattern = ExtractFileName(Path);
  // Holds the bits the caller did not ask for: Attr faDirectory (0x10) leaves 0x06, so hidden and
  // system entries are skipped. Read-only entries are never filtered.
  F.ExcludeAttr = ~Attr & (faHidden | faSysFile | faDirectory);
  F.FindHandle = listing;
  int rc = FindNext(F);
  if (rc != 0) FindClose(F);
  return rc;
}

int FindNext(TSearchRec& F) {
  auto* listing = static_cast<Listing*>(F.FindHandle.get());
  if (listing == nullptr || listing->dir == nullptr) return EBADF;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and the
    // stat calls of an earlier round may have left a value in it.
    errno = 0;
    dirent* entry = ::readdir(listing->dir);
    if (entry == nullptr) return errno != 0 ? errno : ENOENT;
    std::string name = entry->d_name;
    if (!MatchesMask(name, F.Pattern)) continue;
    struct stat st;
    std::string full = listing->folder + name;
    // stat describes a link's target; lstat steps in for a dangling link, which then counts as a
    // system file. An entry removed since readdir fails both and is skipped.
    if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
    int32_t attr = AttributesOf(name, st);
    struct stat lst;
    if (::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) attr |= faSymLink;
    if ((attr & F.ExcludeAttr) != 0) continue;
    F.Name = name;
    F.Attr = attr;
    F.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
    F.TimeSeconds = st.st_mtim.tv_sec;
    F.TimeNanoseconds = st.st_mtim.tv_nsec;
    F.CreateSeconds = st.st_ctim.tv_sec;
    F.AccessSeconds = st.st_atim.tv_sec;
    return 0;
  }
}

// Copies of the record share one stream, which closes when the last handle goes.
void FindClose(TSearchRec& F) { F.FindHandle.reset(); }

}  // namespace vcl
