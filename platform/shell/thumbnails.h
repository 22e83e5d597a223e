// The thumbnails file managers keep for files, read from the desktop's
// shared cache: $XDG_CACHE_HOME/thumbnails (else ~/.cache/thumbnails),
// one folder per size ("normal" 128, "large" 256, "x-large" 512,
// "xx-large" 1024), each thumbnail a PNG named by the MD5 of the file's
// URI. A thumbnail counts only while its Thumb::URI text names the file
// and its Thumb::MTime text equals the file's modification time; anything
// else is stale. Nothing is ever written to the cache and no thumbnailer
// is started here (thumbnailers.h runs them).
#pragma once

#include <cstdint>
#include <string>

#include "platform/shell/shell_image.h"

namespace vcl {
class TBitmap;
}

namespace shell {

// The cache's root folder; empty when neither $XDG_CACHE_HOME (absolute)
// nor $HOME gives one.
std::string ThumbnailCacheFolder();

// The file's URI as the cache keys it: "file://" and the absolute path
// with "." and ".." resolved and doubled slashes collapsed (symbolic links
// stay), every byte outside the letters, digits and -_.!~*'()/:@&=+$,
// written as %XX with capitals.
std::string FileUri(const std::string& FileName);
// The thumbnail's file name: the URI's MD5 in lower-case hex, ".png".
std::string ThumbnailFileName(const std::string& Uri);

// The size folders, smallest first: the thumbnail's largest side and the
// folder's name.
struct TThumbnailFolder {
  int32_t Size;
  const char* Name;
};
inline constexpr TThumbnailFolder kThumbnailFolders[] = {
    {128, "normal"}, {256, "large"}, {512, "x-large"}, {1024, "xx-large"}};

// The file's valid thumbnail, shrunk to fit Width x Height keeping its
// aspect (never enlarged). It comes from the smallest folder whose size
// covers max(Width, Height), else from the next larger one, else from
// the largest smaller one. A file reached through a symbolic link also
// finds the thumbnail made for its target. False when there is none.
bool LoadCachedThumbnail(const std::string& FileName, int32_t Width, int32_t Height, TShellImage& Image);

// The same, as a 32-bit bitmap (blue, green, red, alpha; top row first as
// ScanLine counts). Bitmap is left alone when there is no thumbnail.
bool LoadCachedThumbnail(const std::string& FileName, int32_t Width, int32_t Height, vcl::TBitmap& Bitmap);

// Image as a 32-bit bitmap of its size (blue, green, red, alpha; top row
// first as ScanLine counts).
void CopyToBitmap(const TShellImage& Image, vcl::TBitmap& Bitmap);

}  // namespace shell
