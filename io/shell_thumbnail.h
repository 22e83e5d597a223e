// The desktop's thumbnail of a file: the one a file manager keeps in the
// shared cache while it still matches the file, else the one the desktop's
// thumbnailer for the file's type makes now (videos included, where the
// desktop has one), else, for a type the library reads, its own reading
// of the first image. Nothing is written to the cache.
#pragma once

#include <cstdint>
#include <string>

namespace vcl {
class TBitmap;
}

namespace bl {

class TBLBitmap;

// The thumbnail fitted into Width x Height (keeping its aspect, never
// enlarged) as a 32-bit bitmap, or 24-bit without KeepAlpha. False, with
// Bitmap untouched, when no road gives one; never raises.
bool ExtractShellThumbnail(const std::string& FileName, vcl::TBitmap* Bitmap, int32_t Width, int32_t Height,
                           bool KeepAlpha);

// Bitmap is cleared, then receives the thumbnail fitted into
// max(12, Width) x max(12, Height), rows upright at every size; with
// KeepAlpha the thumbnail's alpha becomes the alpha channel. True when a
// thumbnail came and is more than 10 pixels wide.
bool LoadShellThumbnail(const std::string& FileName, TBLBitmap* Bitmap, int32_t Width, int32_t Height,
                        bool KeepAlpha);

}  // namespace bl
