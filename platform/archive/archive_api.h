// libarchive, opened on first use instead of linked: it brings the XML,
// ICU and half a dozen compression libraries, whose loading every program
// would pay at start, though only archives need them. The headers still give
// the types and constants; the functions come from this table.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace arc {

// Each function the archive reader calls, by its name without "archive_".
#define BL_ARCHIVE_FUNCTIONS(X)  \
  X(read_new)                    \
  X(read_free)                   \
  X(read_support_filter_gzip)    \
  X(read_support_filter_bzip2)   \
  X(read_support_filter_xz)      \
  X(read_support_filter_lzma)    \
  X(read_support_format_tar)     \
  X(read_support_format_zip)     \
  X(read_support_format_7zip)    \
  X(read_add_passphrase)         \
  X(read_set_read_callback)      \
  X(read_set_seek_callback)      \
  X(read_set_skip_callback)      \
  X(read_set_callback_data)      \
  X(read_open1)                  \
  X(read_next_header)            \
  X(read_data)                   \
  X(read_data_block)             \
  X(filter_bytes)                \
  X(filter_code)                 \
  X(format)                      \
  X(error_string)                \
  X(set_error)                   \
  X(write_disk_new)              \
  X(write_disk_set_options)      \
  X(write_header)                \
  X(write_data)                  \
  X(write_finish_entry)          \
  X(write_close)                 \
  X(write_free)                  \
  X(entry_new)                   \
  X(entry_free)                  \
  X(entry_pathname)              \
  X(entry_pathname_utf8)         \
  X(entry_copy_pathname)         \
  X(entry_hardlink)              \
  X(entry_filetype)              \
  X(entry_set_filetype)          \
  X(entry_set_perm)              \
  X(entry_size)                  \
  X(entry_size_is_set)           \
  X(entry_mtime)                 \
  X(entry_mtime_nsec)            \
  X(entry_mtime_is_set)          \
  X(entry_birthtime)             \
  X(entry_birthtime_nsec)        \
  X(entry_birthtime_is_set)      \
  X(entry_is_encrypted)          \
  X(version_number)

struct TArchiveApi {
#define BL_ARCHIVE_MEMBER(Name) decltype(&::archive_##Name) Name = nullptr;
  BL_ARCHIVE_FUNCTIONS(BL_ARCHIVE_MEMBER)
#undef BL_ARCHIVE_MEMBER
};

inline constexpr const char* kArchiveLibrary = "libarchive.so.13";

// The table, loaded from kArchiveLibrary once per process. Null when the
// library or one of its functions is missing; Error (when given) then says
// what.
const TArchiveApi* ArchiveApi(std::string* Error = nullptr);

// Opens Library and fills Api; false with Error when the library does not
// load or lacks a function (it is then closed again). A library that loads
// stays open for the life of the process.
bool LoadArchiveApi(const char* Library, TArchiveApi& Api, std::string& Error);

}  // namespace arc
