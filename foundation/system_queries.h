// A few questions to the system: read-only files, the version a file
// declares, remote sessions, processor features and the clipboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bl {

// True when the file (or folder) exists and no one may write it: none of
// the write permission bits is set. Missing files are not read-only.
bool IsFileReadOnly(const std::string& FileName);

// "major.minor.release.build" from the fixed file-version block of a
// Windows program file's version resource (its first name and language).
// Empty for a file without one: a missing file, any file that is not a
// PE program (ELF libraries included) and a broken version block.
void GetFileVersionText(const std::string& FileName, std::string& Text);
std::string GetFileVersionText(const std::string& FileName);
// The same text from the bytes of a version resource (a VS_VERSIONINFO
// block); false, with Text empty, when the block is broken or holds no
// fixed file-version part.
bool FileVersionTextFromBlock(const uint8_t* Block, size_t Size, std::string& Text);

// Linux has no remote-desktop session flag to ask; the display is treated
// as local.
bool IsRemoteDesktop();

// The processor's MMX instructions (x86 only; false elsewhere).
bool IsMMXAvailable();

// The clipboard is the one the program installs (foundation/clipboard.h).
// There is nothing to open or retry: true when it is installed and usable
// now. Without it both answer false and nothing is copied.
bool OpenClipboardRetry(bool ProcessMessages);
// Puts Text on the clipboard; OwnClipboard empties it first, otherwise the
// text joins what the clipboard holds.
bool CopyTextToClipboard(std::string_view Text, bool OwnClipboard);

}  // namespace bl
