// A few questions to the system: read-only files, the version a file
// declares, remote sessions, processor features and the clipboard.
#pragma once

#include <string>
#include <string_view>

namespace bl {

// True when the file (or folder) exists and no one may write it: none of
// the write permission bits is set. Missing files are not read-only.
bool IsFileReadOnly(const std::string& FileName);

// "major.minor.release.build" from a program file's version resource.
// There is no resource reader yet, so Text is always empty, as for a file
// that has no version resource.
void GetFileVersionText(const std::string& FileName, std::string& Text);
std::string GetFileVersionText(const std::string& FileName);

// Linux has no remote-desktop session flag to ask; the display is treated
// as local.
bool IsRemoteDesktop();

// The processor's MMX instructions (x86 only; false elsewhere).
bool IsMMXAvailable();

// The library has no clipboard of its own: both answer false, and the
// text is not copied. The GUI layer offers the clipboard where it has one.
bool OpenClipboardRetry(bool ProcessMessages);
bool CopyTextToClipboard(std::string_view Text, bool OwnClipboard);

}  // namespace bl
