// Windows bitmaps (BMP/DIB/RLE, type 5). Headerless raw pixels are in
// raw_pixels.h.
#pragma once

#include <cstdint>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
struct TProgressRec;

// A whole BMP file from the stream's position, or a bitmap without its
// 14-byte file header when IOParams' IsResource or NoFileHeader is set.
// DataLength is the byte count of the bitmap from the start position; 0 or
// less means up to the stream's end (the file header's size is not
// trusted). With IgnoreAlpha False the alpha of a 16, 24 or 32-bit image
// with an alpha field, or of an embedded PNG, decoded as bl24RGB comes back
// in Mask, an 8-bit mask (Mask is used when given, else created) that the
// caller owns; alpha that says nothing (all 255, or all 0 in bit fields)
// frees it and leaves Mask nullptr. A bl32RGB image keeps its alpha in the
// fourth bytes. Bad input, a layout this reader does not decode and a file
// cut short set the progress record's aborting flag; a cut file keeps the
// rows it holds, the rest black.
void ReadBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, int64_t DataLength, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, bool NoFileHeader, TBLMask*& Mask, bool IgnoreAlpha);
// 1, 4, 8, 24 or 32 bits with a 12, 40 or 64-byte header, by BMP_Version,
// BMP_Compression, BitsPerSample and SamplesPerPixel. KeepAlpha writes an
// image with alpha as 32 bits; otherwise the alpha is blended over white.
// The colour map of IOParams becomes the palette written.
void WriteBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    bool KeepAlpha);

// Whole RLE pixel blocks into an allocated bitmap (bl8p for the index
// forms, bl24RGB for the colour forms). RowOrigin is 0 for bottom-up data
// and Height - 1 for top-down data. DecodeBMPRLE8ToRGB reads Palette with
// 256 entries; DecodeBMPRLE4ToRGB skips indices not below PaletteCount.
// Progress is reported at every end of line (per1 = 100 / height).
void DecodeBMPRLE8(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                   TProgressRec& Progress, int32_t RowOrigin);
void DecodeBMPRLE8ToRGB(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                        TProgressRec& Progress, int32_t RowOrigin);
void DecodeBMPRLE4(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                   TProgressRec& Progress, int32_t RowOrigin);
void DecodeBMPRLE4ToRGB(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                        int32_t PaletteCount, TProgressRec& Progress, int32_t RowOrigin);

// One row of Count indices (one per byte; the 4-bit form uses the low
// nibble) into Output, ending with the end-of-line escape. Output holds at
// least BMPRLEOutputSize(Count) bytes. Returns the bytes written.
int32_t EncodeBMPRLE8Row(const uint8_t* Row, int32_t Count, uint8_t* Output);
int32_t EncodeBMPRLE4Row(const uint8_t* Row, int32_t Count, uint8_t* Output);
int64_t BMPRLEOutputSize(int32_t Count);

}  // namespace bl
