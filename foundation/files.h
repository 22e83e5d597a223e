// File-name and file-system helpers of the library: extensions and paths,
// URL kinds, the existence test, temporary file names, file sizes and times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/datetime.h"

namespace bl {

// The lower-cased extension (text after the last "." that follows the last
// "/"), with or without its dot.
std::string GetFileExt(std::string_view FileName, bool IncludeDot);
inline std::string GetFileExtA(std::string_view FileName, bool IncludeDot) { return GetFileExt(FileName, IncludeDot); }
inline std::string GetFileExtW(std::string_view FileName, bool IncludeDot) { return GetFileExt(FileName, IncludeDot); }
bool HasFileExt(std::string_view FileName, std::string_view Ext);
// Ext (with or without dot) against a ";"-separated mask list such as
// "*.jpg;*.jpeg". A substring test of ".ext;" in the list, so "*.*" style
// masks other than a lone "*.*" match nothing else.
bool IsExtInList(std::string_view Ext, std::string_view List);
bool IsFileExtInList(std::string_view FileName, std::string_view List);
// Path with a trailing "/"; an empty path stays empty.
std::string AppendPathDelimiter(std::string_view Path);
std::string ExtractFilePathW(std::string_view Name);
std::string ExtractFileNameW(std::string_view Name);
// 1 for "http://", 2 for "https://", 3 for "ftp://" (any case), else 0.
int32_t GetURLKind(std::string_view Name);
inline int32_t GetURLKindA(std::string_view Name) { return GetURLKind(Name); }

// A file (not a folder) exists. By default a link counts as a file even
// when it leads nowhere; with the setting UseDefaultFileExists, links are
// followed.
bool IsExistingFile(const std::string& Name);
inline bool IsExistingFileW(const std::string& Name) { return IsExistingFile(Name); }

// A name for a temporary file: Folder + Prefix + "-" + 8 hex digits + Ext,
// not in use when tested. Defaults: "~bltemp", the setting TempPath or else
// $TMPDIR or /tmp (with "/"), ".tmp". The file is not created: who creates
// it must do so exclusively (CreateTempFile), as another process may take
// the name first.
std::string MakeTempFileName(std::string_view Prefix, std::string_view Folder, std::string_view Ext);
// Creates a new temporary file exclusively (mode 0600, never through an
// existing name or link), retrying with fresh names. Returns the open
// descriptor and sets Name, or -1 with errno set.
int CreateTempFile(std::string_view Prefix, std::string_view Folder, std::string_view Ext, std::string& Name);
// The system's temporary folder, $TMPDIR or /tmp, with "/".
std::string DefaultTempFolder();
// The folder temporary files go to when the caller names none: the setting
// TempPath, else DefaultTempFolder.
std::string TempFolder();

// Size of the first entry matching Path (wildcards allowed), 0 when none.
int64_t GetFileSizeByName(const std::string& Path);
// The folder attribute of the first entry matching Path, 0 when none.
int32_t IsDirectoryByFindFirst(const std::string& Path);

// A file time: 100-nanosecond intervals since 1601-01-01 UTC.
struct TFileTime {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};
// Seconds and nanoseconds since 1970 (UTC) as a file time.
TFileTime UnixTimeToFileTime(int64_t Seconds, int64_t Nanoseconds);
// Local date and time of a file time; 0 for a zero file time or one that
// cannot be converted.
vcl::TDateTime FileTimeToDateTime(const TFileTime& FileTime);
int64_t MakeInt64(uint32_t High, uint32_t Low);

}  // namespace bl
