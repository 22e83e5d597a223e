// The icon the desktop shows for a file: its MIME type from the shared
// MIME database's file-name patterns ($XDG_DATA_DIRS/mime/globs2), the
// icon names that type suggests, and the 32 x 32 PNG of that name in the
// Adwaita theme, else in hicolor ($XDG_DATA_DIRS/icons). Themes that draw
// an icon only as SVG give no icon here: there is no SVG renderer yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics/gdi.h"
#include "platform/shell/shell_image.h"

namespace shell {

// $XDG_DATA_DIRS split at ":", most important first; relative entries are
// ignored, and an empty or missing value means /usr/local/share:/usr/share.
std::vector<std::string> DataDirs();

// The type the patterns give the file name Name (its last path element is
// matched): the highest weight wins, then the longest pattern, then the
// more important folder and the earlier line. Patterns are matched without
// regard to case unless flagged "cs". A type marked __NOGLOBS__ ignores
// its patterns from less important folders. "application/octet-stream"
// when nothing matches.
std::string MimeTypeOfName(const std::string& Name);
// A folder is "inode/directory" (a link counts as what it points to);
// other special files have their "inode/" types; a regular file the type
// of its name. Empty when the file does not exist.
std::string MimeTypeOfFile(const std::string& FileName);

// The icon names to try for a type, in order: the type with "/" made "-",
// its entry in mime/generic-icons, "<media>-x-generic", and
// "application-x-generic".
std::vector<std::string> MimeIconNames(const std::string& MimeType);

// The first of Names found as a Size x Size PNG in Adwaita, then in
// hicolor: the theme's folders of that size (from its index.theme, else
// <Size>x<Size>/mimetypes and <Size>x<Size>/places) in every data folder.
// False when none is.
bool FindThemeIcon(const std::vector<std::string>& Names, int32_t Size, TShellImage& Image,
                   std::string* Path = nullptr);

// The file's large (32 x 32) icon as a 32-bit icon whose alpha is the
// picture's and whose mask marks the fully transparent pixels; the caller
// frees it with gdi::DestroyIcon. nullptr for a file that does not exist
// or when no icon is found.
gdi::HICON LoadFileIcon(const std::string& FileName);

}  // namespace shell
