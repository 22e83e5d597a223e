// The TIFF reader and writer entries. The parameters read and write EXIF
// blocks, which are TIFF structures, and directories for the tag readers
// through them, so they are declared on this floor; the TIFF codec does
// their work (formats/codecs/tiff*.cpp), reached through the upward routes.
#pragma once

#include <cstdint>

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
class TBLTIFFIFDReader;
class TIOParams;
struct TProgressRec;

// The classic 8-byte header, as a caller may provide it.
struct TTIFFHeader {
  uint16_t Id = 0;      // 0x4949 "II" or 0x4D4D "MM"
  uint16_t Ver = 0;     // 42
  uint32_t PosIFD = 0;  // in the file's byte order
};

// Page TIFF_ImageIndex; PageCount gets the number of pages.
void ReadTIFFStream(TBLBitmap* Bitmap, vcl::TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                    TProgressRec& Progress, bool ParamsOnly, TBLMask*& AlphaMask, bool TranslateBase,
                    bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader);
// Insert False: a one-page "II" TIFF, result 1. Insert True: the page
// added to the TIFF in the stream, result the page count afterwards.
int32_t WriteTIFFStream(vcl::TStream& Stream, bool Insert, TBLBitmap* Bitmap, TProgressRec& Progress,
                        TIOParams& IOParams);
// Reads the header at the stream's position ("II" or "MM", classic or
// BigTIFF) and loads directory Index into Reader (offsets count from the
// header's position); Count gets the number of directories found. False
// when the header is not TIFF or the directory cannot be read.
bool ReadTIFFIFDAt(vcl::TStream& Stream, int32_t& Count, int32_t Index, TBLTIFFIFDReader& Reader);

}  // namespace bl
