// Windows icons (type 6) and cursors (type 7).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "params/image_params.h"
#include "platform/graphics/gdi.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
struct TProgressRec;

// Entry ICO_ImageIndex; the AND mask (or the 32-bit alpha) comes back as
// Mask, used when given and else created; the caller owns it. A mask that
// is opaque everywhere is freed and Mask cleared. Flag is the mode for a
// 32-bit 256 x 256 canvas whose picture fills only its top 66 rows: 0
// reads it as it is, 1 refuses it (aborting), 2 crops it to its visible
// part (the alpha then lives in the bitmap). LastFlag ignores alpha (the
// parameter read passes True). PNG entries go through the PNG reader. The
// entry's own header, not the directory, gives its size and palette. A file
// that ends inside the pixels fails (aborting) with the rows it had decoded
// and the rest black. Raises EBLException for a native-format read of an
// unusual bit count; other reads of it fail.
void ReadICOStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, int32_t Flag, bool ParamsOnly,
                   TBLMask*& Mask, TProgressRec& Progress, bool LastFlag);
// One directory entry per size, each resampled from Bitmap (bl1g or
// bl24RGB; other formats are taken as colour) at the matching bit count:
// 1, 4, 8 (indices from a quantizer, 0 for pixels that are not opaque), 32
// with alpha, anything else 24. ICO_Format blifPNG writes PNG entries.
// An abort reported through Progress stops the entries; the directory
// then lists those written. A write the stream refuses fails the save
// through the same flag.
void WriteICOStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams,
                    const std::vector<int32_t>& BitCounts, const std::vector<TIOICOSize>& Sizes,
                    TProgressRec& Progress);
// One image of an icon file made of separate images, with the parameters
// it is saved with (nullptr: the defaults). Neither is owned.
struct TBLIconEntry {
  TBLBitmap* Bitmap = nullptr;
  TIOParams* Params = nullptr;
};
// One DIB entry per image, at the image's own size and resolution (no
// resampling, no PNG entries). Depth: bl1g gives 1 bit; colour whose alpha
// holds values between 0 and 255 gives 32 bits; otherwise the entry's
// BitsPerSample and SamplesPerPixel decide as above. Formats other than
// bl1g, bl24RGB and bl8p are taken as colour (bl24RGB). A bl8p image keeps
// its palette at 4 and 8 bits; colour at those depths fills the whole
// palette from a quantizer. Each entry's colour map is released. An empty
// list or an entry without pixels fails (aborting) before anything is
// written; an abort stops the entries as in WriteICOStream.
void WriteMultiICOStream(vcl::TStream& Stream, const std::vector<TBLIconEntry>& Entries, TProgressRec& Progress);
// Entry CUR_ImageIndex with its hot spot; Mask and LastFlag as above,
// except that an opaque mask is handed back too.
void ReadCURStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly, TBLMask*& Mask,
                   TProgressRec& Progress, bool LastFlag);

// The icon's colour and mask bitmaps, read into Bitmap as an icon file;
// the AND mask or the icon's alpha becomes the alpha channel. Mode is the
// large-canvas mode of ReadICOStream. False when the handle gives no
// readable icon (a monochrome icon has no colour bitmap to read).
bool IconHandleToBitmap(gdi::HICON Icon, TBLBitmap* Bitmap, int32_t Mode);

// Probes and counters; each restores the stream position.
// At least 23 bytes; header reserved 0, type 1, count above 0; every entry
// with reserved byte 0, a data size and an offset not before the byte
// after the entry.
bool IsICOStream(vcl::TStream& Stream);
// ReadCURImageCount finds a valid cursor directory.
bool IsCURStream(vcl::TStream& Stream);
// The count of the directory header, unchecked; 0 when it cannot be read.
int32_t ReadICOImageCount(vcl::TStream& Stream);
// The count of a valid cursor directory (type 2), -1 when invalid.
int32_t ReadCURImageCount(vcl::TStream& Stream);

// The desktop's large icon of the file (by its type, from the icon
// themes) through IconHandleToBitmap in mode 0: its alpha becomes the
// alpha channel. False when the file does not exist or no icon is found.
bool LoadShellFileIcon(const std::string& FileName, TBLBitmap* Bitmap);

}  // namespace bl
