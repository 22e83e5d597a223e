// The run-time's file-name and file-system helpers: path parts, existence
// tests, and folder listing with FindFirst / FindNext / FindClose. Paths
// use "/"; names are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vcl {

inline constexpr char PathDelim = '/';

// The folder part up to and including the last "/", the name after it.
std::string ExtractFilePath(std::string_view FileName);
std::string ExtractFileName(std::string_view FileName);
// The extension with its dot ("" when the last "." lies before the last "/").
std::string ExtractFileExt(std::string_view FileName);
std::string ChangeFileExt(std::string_view FileName, std::string_view Extension);
std::string IncludeTrailingPathDelimiter(std::string_view Path);
std::string ExcludeTrailingPathDelimiter(std::string_view Path);

// True for an existing file that is not a folder (links followed).
bool FileExists(const std::string& FileName);
bool DirectoryExists(const std::string& Name);
bool DeleteFile(const std::string& FileName);
// Size in bytes, -1 when the file cannot be examined.
int64_t FileSizeOf(const std::string& FileName);

// Attribute bits of a found entry. A name with a leading dot counts as
// hidden; a file nobody may write counts as read-only.
inline constexpr int32_t faReadOnly = 0x01;
inline constexpr int32_t faHidden = 0x02;
inline constexpr int32_t faSysFile = 0x04;
inline constexpr int32_t faDirectory = 0x10;
inline constexpr int32_t faArchive = 0x20;
inline constexpr int32_t faNormal = 0x80;
inline constexpr int32_t faSymLink = 0x400;
inline constexpr int32_t faAnyFile = 0x1FF;

struct TSearchRec {
  std::string Name;       // the entry's name, without folder
  int64_t Size = 0;
  int32_t Attr = 0;
  int64_t TimeSeconds = 0;  // last write, seconds since 1970 (UTC)
  int64_t TimeNanoseconds = 0;
  int64_t CreateSeconds = 0;  // status change: Linux keeps no creation time everywhere
  int64_t AccessSeconds = 0;
  // The open listing; FindClose releases it.
  std::shared_ptr<void> FindHandle;
  std::string Pattern;
  int32_t ExcludeAttr = 0;
};

// Lists Path's folder for names matching its last part. Wildcards "*" and
// "?" match case-insensitively; "*.*" also matches names without a dot.
// Entries that are hidden, system files or folders are returned only when
// Attr includes those bits. Returns 0 with the first match in F, or an
// errno value (ENOENT when nothing matches).
int FindFirst(const std::string& Path, int32_t Attr, TSearchRec& F);
int FindNext(TSearchRec& F);
void FindClose(TSearchRec& F);

// The wildcard test FindFirst uses.
bool MatchesMask(std::string_view Name, std::string_view Mask);

}  // namespace vcl
