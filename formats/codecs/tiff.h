// TIFF images (type 1): reader and writer entries (declared with the
// parameters, params/tiff_stream.h), page handling and the TIFF-structured
// probes (plain TIFF, camera raw, HD Photo).
#pragma once

#include <cstdint>
#include <vector>

#include "params/image_params.h"
#include "params/tiff_stream.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
struct TProgressRec;

// Removes the pages listed in Indices (any order, repeats ignored) from the
// TIFF at the stream's position, in place, and answers the number of pages
// kept. The kept pages are rebuilt with their strips, tiles, out-of-line
// values, embedded JPEG stream and the directories they point at (EXIF,
// GPS, interoperability, SubIFDs). A stream that does not start with "II"
// or "MM" answers 0 and stays as it is; a BigTIFF, or a structure that
// claims far more data than the stream holds, raises EBLException and
// stays as it is too.
int32_t DeleteTIFFPages(vcl::TStream& Stream, const int32_t* Indices, int32_t Count);
// DeleteTIFFPages with one index.
int32_t DeleteTIFFPage(vcl::TStream& Stream, int32_t PageIndex);
// The number of pages; 0 when the stream cannot be read.
int32_t GetTIFFImageCount(vcl::TStream& Stream);

// The page directories of a TIFF, found by one walk of the chain: a
// multi-page load reads page after page from here instead of walking the
// chain again for every page.
struct TTIFFPageChain {
  bool LittleEndian = true;
  bool BigTIFF = false;
  std::vector<int64_t> Directories;  // each page's directory offset, counted from the header
};
// Walks the chain from the header at the stream's position with the walk
// the page reader counts pages with (WalkTIFFDirectoryChain): empty
// directories are passed over and not counted, and a directory whose
// entries or link lie past the end, or a link back to a directory already
// met, ends the chain. False when the header is not TIFF. The stream
// position is restored.
bool ReadTIFFPageChain(vcl::TStream& Stream, TTIFFPageChain& Chain);

// Reads the one page whose directory is at DirectoryOffset (counted from
// the header at the stream's position, as TTIFFPageChain holds it) as
// ReadTIFFStream reads a page, without walking the chain: PageCount gets 1
// when the directory is there, 0 when not.
void ReadTIFFPageAt(TBLBitmap* Bitmap, vcl::TStream& Stream, int64_t DirectoryOffset, int32_t& PageCount,
                    TIOParams& IOParams, TProgressRec& Progress, TBLMask*& AlphaMask);

// What reading the page whose directory is at DirectoryOffset asks of a
// load, from its directory alone, before a pixel is read: the bytes of the
// bitmap the reader fills for Params (its alpha mask left out), the bytes
// of the file its strips or tiles give the decoders, and the most the
// reader lets the bitmap grow from them. False when the directory gives no
// size the reader allocates from (old-style JPEG sizes come from its
// decoder). The stream position is restored.
struct TTIFFPageDemand {
  int64_t BitmapBytes = 0;
  int64_t DataBytes = 0;
  int64_t MaxExpansion = 1;
};
bool ReadTIFFPageDemand(vcl::TStream& Stream, int64_t DirectoryOffset, TIOParams& Params, TTIFFPageDemand& Demand);

// Reads the byte order, the version and the first directory's offset
// (BigTIFF: version 43, then 8 and 0, then an 8-byte offset). True when
// the order is "II" or "MM" and the offset is not 0 and below the size.
bool ReadTIFFHeader(vcl::TStream& Stream, const TTIFFHeader* ProvidedHeader, bool& LittleEndian,
                    int64_t& IFDOffset, int32_t& OffsetSize, bool& IsBigTIFF);

// The Compression and PhotometricInterpretation tag values as parameters
// (ioTIFF_UNKNOWN, ioTIFF_WHITEISZERO for values without a name).
TIOTIFFCompression TIFFCompressionToParam(int32_t Compression);
TIOTIFFPhotometInterpret TIFFPhotometricToParam(int32_t Photometric);

// Each restores the stream position.
// Longer than 20 bytes, a classic or BigTIFF header, a readable first
// directory with ImageWidth and ImageLength.
bool IsTIFFStream(vcl::TStream& Stream);
// A TIFF-structured camera raw: DNGVersion, a CFA or LinearRaw
// photometric, or SubIFDs with TIFF/EP StandardID and a main image below
// 200 by 200.
bool IsRawTIFFStream(vcl::TStream& Stream);
// "II" and a first directory with the five HD Photo tags.
bool IsHDPhotoStream(vcl::TStream& Stream);

// The bodies of ReadTIFFStream, WriteTIFFStream and ReadTIFFIFDAt, which
// the parameters' floor declares and reaches through the upward routes.
void TIFFReadStream(TBLBitmap* Bitmap, vcl::TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                    TProgressRec& Progress, bool ParamsOnly, TBLMask*& AlphaMask, bool TranslateBase,
                    bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader);
int32_t TIFFWriteStream(vcl::TStream& Stream, bool Insert, TBLBitmap* Bitmap, TProgressRec& Progress,
                        TIOParams& IOParams);
bool TIFFReadIFDAt(vcl::TStream& Stream, int32_t& Count, int32_t Index, TBLTIFFIFDReader& Reader);

}  // namespace bl
