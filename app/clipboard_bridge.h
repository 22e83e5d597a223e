// The program's clipboard for the library: callbacks over QClipboard,
// installed at start-up and removed before the application object goes.
#pragma once

namespace tolvane {

// The extra formats travel under these MIME types; the plain image is the
// QImage of the clipboard (setImageData / imageData).
inline constexpr const char* kRawFormatMime = "application/x-pelmora-raw";
inline constexpr const char* kPNGMime = "image/png";

void InstallClipboard();
void RemoveClipboard();

}  // namespace tolvane
