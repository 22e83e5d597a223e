// Thumbnails made on demand by the desktop's thumbnailers: the programs a
// desktop registers per MIME type in *.thumbnailer files ("[Thumbnailer
// Entry]" with TryExec, Exec and MimeType) under $XDG_DATA_HOME/thumbnailers
// and each $XDG_DATA_DIRS/thumbnailers. The program runs without a shell,
// writes its PNG into a private temporary folder that is removed after,
// runs under limits of memory, processor time and file size, and is
// stopped with everything it started when it runs too long. Nothing goes
// into the user's thumbnail cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell/shell_image.h"

namespace shell {

// How long a thumbnailer may run. File managers give theirs some seconds;
// one that takes longer is stuck or working on a file too large to wait for.
inline constexpr int32_t kThumbnailerTimeLimitMs = 5000;
// What a thumbnailer and everything it starts may use, as sandboxing
// desktops give theirs: address space (a 30000 x 30000 PNG of a few
// hundred kilobytes would otherwise have a decoder take gigabytes) and
// the size of any one file it writes (no thumbnail comes near it).
// Processor time is the time limit, rounded up, and one second more.
inline constexpr uint64_t kThumbnailerAddressSpace = uint64_t{1} << 30;
inline constexpr uint64_t kThumbnailerFileSize = uint64_t{64} << 20;

// One thumbnailer entry as read from its file.
struct TThumbnailer {
  std::string EntryFile;  // the .thumbnailer file it came from
  std::string TryExec;
  std::string Exec;
  std::vector<std::string> MimeTypes;
};

// The folders searched, most important first: $XDG_DATA_HOME (absolute,
// else ~/.local/share) and then each data folder, "/thumbnailers" added.
std::vector<std::string> ThumbnailerFolders();

// Reads an entry file. False when it has no "[Thumbnailer Entry]" group
// with a non-empty Exec and at least one MIME type.
bool ReadThumbnailerEntry(const std::string& Path, TThumbnailer& Entry);

// The thumbnailer for a MIME type (compared without regard to case): the
// entries of the folders in order, each folder's files by name; a file
// name taken by a more important folder hides the same name further on.
// Entries whose TryExec program is not found are passed over. False when
// none claims the type.
bool FindThumbnailer(const std::string& MimeType, TThumbnailer& Entry);

// Splits an Exec value into arguments by the desktop-entry rules: the
// value's own escapes (\s \n \t \r \\) first, then arguments separated by
// blanks, double quotes around an argument that holds blanks or quotes,
// and within them a backslash before " ` $ or \ standing for that
// character. Outside quotes a backslash keeps the next character as it is.
// False for an unterminated quote or an empty command. Plain, when given,
// tells per argument whether it was written without quotes or escapes.
bool SplitExecLine(const std::string& Exec, std::vector<std::string>& Arguments, std::vector<bool>* Plain = nullptr);

// SplitExecLine, also False for a line that would have a file's name read
// as shell text: a field code (other than %%) in an argument written with
// quotes or escapes ("sh -c \"cp %i %o\"", which the desktop-entry rules
// leave undefined), or in the command text after a shell's -c. A field
// code standing as an argument of its own, or beside plain text, becomes
// one argument that nothing re-reads.
bool SplitSafeExecLine(const std::string& Exec, std::vector<std::string>& Arguments);

// The field codes of a thumbnailer's arguments replaced: %i the file's
// path, %u its URI, %o the output path, %s the size, %% a "%". Other codes
// are dropped; an argument that was nothing but such a code goes away.
std::vector<std::string> ExpandThumbnailerArguments(const std::vector<std::string>& Arguments,
                                                    const std::string& InputPath, const std::string& InputUri,
                                                    const std::string& OutputPath, int32_t Size);

// Runs Arguments (the first is the program, looked up in $PATH when it
// holds no "/") in Folder as the working folder, stdin from /dev/null and
// its output discarded, in a process group of its own, under the limits
// above. A small keeper process between us and the program adopts
// everything the program starts (also what leaves its group or session)
// and, when the program ends or TimeLimitMs passes, kills and reaps all of
// it: nothing the program started outlives the call. True when the
// program ran to an exit status of 0 in time.
bool RunThumbnailerProgram(const std::vector<std::string>& Arguments, const std::string& Folder,
                           int32_t TimeLimitMs);

// The file's thumbnail from the thumbnailer of its MIME type (by its name),
// asked for max(Width, Height) pixels (256 when neither side is above 0)
// and shrunk to fit Width x Height keeping its aspect (never enlarged). False when the file is not a
// regular file, no thumbnailer claims its type, or the thumbnailer fails,
// runs out of time or writes no readable PNG; Image is then empty.
bool LoadThumbnailerThumbnail(const std::string& FileName, int32_t Width, int32_t Height, TShellImage& Image,
                              int32_t TimeLimitMs = kThumbnailerTimeLimitMs);

}  // namespace shell
