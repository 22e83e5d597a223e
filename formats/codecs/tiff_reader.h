// The TIFF reader's context: what one read learns from the image directory
// and its linked EXIF, GPS and interoperability directories. The pixel
// decoders work from the same context (strip and tile tables, JPEG tables,
// colour map), so a second reader is never needed for them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/defs.h"
#include "params/tiff_ifd.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLGenericJPEG;
class TBLMask;
class TIOParams;
struct TProgressRec;
struct TTIFFHeader;
struct TTIFFPageDemand;

class TTIFFReaderContext {
public:
  int32_t ImageWidth = 0, ImageHeight = 0;
  int32_t SamplesPerPixel = 1, BitsPerSample = 1, RowsPerStrip = 0, TileWidth = -1, TileLength = -1;
  uint16_t PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1;
  int16_t SampleFormat = 1;
  std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<TRGB> ColorMap;
  std::vector<std::array<uint16_t, 3>> TransferFunction;
  uint32_t Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  uint32_t T4Options = 0, T6Options = 0;
  int32_t FillOrder = 1;
  std::string Software;
  std::array<int32_t, 2> YCbCrSubSampling{2, 2};
  int32_t JPEGProc = 0;
  uint32_t JPEGInterchangeFormat = 0;
  int32_t JPEGInterchangeFormatLength = 0;
  uint32_t JPEGRestartInterval = 0;
  std::array<int32_t, 7> JPEGLosslessPredictors{}, JPEGPointTransforms{}, JPEGQTables{}, JPEGDCTables{},
      JPEGACTables{};
  bool LittleEndian = true;
  TIOParams* RefParams = nullptr;
  TBLMask* AlphaChannel = nullptr;
  bool IgnoreAlpha = false;
  uint32_t ExtraSamples = 0;
  int32_t ExtraSamplesCount = 0;
  std::array<int32_t, 10> ExtraSamplesVal{};
  TBLTIFFIFDReader MainIFD, ExifIFD, GpsIFD, InteropIFD;
  // The JPEG codec kept between the strips of one JPEG-compressed image,
  // so that tables loaded once stay loaded.
  std::unique_ptr<TBLGenericJPEG> jpgDecompressor;
  // The inflated Deflate strip, kept from strip to strip so that its pages
  // are not mapped and cleared again for every one. Ready: it already
  // holds the next strip's bytes, inflated ahead on other threads.
  std::vector<uint8_t> InflatedStrip;
  bool InflatedStripReady = false;
  // When not empty: one flag per bitmap row, set once the strip loop has
  // written the whole row. The bitmap was then allocated without a fill,
  // and the rows left unset are cleared after the strips.
  std::vector<uint8_t> RowsWritten;
  // The image is an EXIF thumbnail: a plain JPEG stream, decoded as such
  // rather than the way old-style JPEG pages are.
  bool ExifThumb = false;
  // Where the strip or tile being decoded starts in the stream: the offset
  // a decoder's reason gives (-1 when not known).
  int64_t ChunkOffset = -1;

  TTIFFReaderContext();
  ~TTIFFReaderContext();
  TTIFFReaderContext(TTIFFReaderContext&&) noexcept;

  // One read: header, page choice, linked directories, image tags and
  // metadata into IOParams; the pixels when a bitmap is asked for.
  void ReadStream(TBLBitmap* Bitmap, vcl::TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                  TProgressRec& Progress, bool ParamsOnly, TBLMask*& AlphaMask, bool TranslateBase, bool IgnoreAlpha,
                  bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader);

  // The page's directory when a read is of the one page whose directory
  // lies there (offset from the header): the chain is not walked. -1: the
  // page is chosen by its index.
  int64_t PageDirectory = -1;
  // The first directory's offset the header gives (from the header).
  int64_t FirstDirectory = 0;

  // The demand of the page (ReadTIFFPageDemand): its directory and image
  // tags only.
  bool ReadPageDemand(vcl::TStream& Stream, TIOParams& Params, TTIFFPageDemand& Demand);
  // The bytes the strips (or tiles) give the decoders, each cut at the
  // stream's end as the decoders read it, together never more than Left,
  // the stream's bytes after the header.
  int64_t StripDataBytes(int64_t Left) const;

  // Strips and tiles: read the compressed bytes of every strip (or tile)
  // from the stream and decode them into the allocated bitmap (and the
  // alpha mask). Failures set the progress record's aborting flag.
  void ReadStrips(TBLBitmap& Bitmap, TProgressRec& Progress);
  void ReadTiles(TBLBitmap& Bitmap, TProgressRec& Progress);
  // Rows rows of Width pixels of one chunky strip or tile, StripSize bytes
  // at Data, into the bitmap from (Col, Row).
  void DecodeStrips(TBLBitmap& Bitmap, int32_t Row, TProgressRec& Progress, int32_t Rows, int32_t Width,
                    int64_t StripSize, const uint8_t* Data, int32_t Col);
  // The same for planar-separate data: PlaneCount (at most 10) plane
  // buffers of Sizes[i] bytes each, written from column Col (a tile at the
  // right edge is cut at the bitmap's width).
  void DecodePlanarStrips(TBLBitmap& Bitmap, int32_t Row, TProgressRec& Progress, int32_t Rows, int32_t Width,
                          const int64_t* Sizes, const uint8_t* const* Planes, int32_t PlaneCount, int32_t Col = 0);

  // JPEG in TIFF. One JPEG-compressed (new-style) strip or tile, called by
  // DecodeStrips.
  void DecodeJPEGStrip(TBLBitmap& Bitmap, int32_t Row, TProgressRec& Progress, int32_t Rows, int32_t Width,
                       int64_t StripSize, const uint8_t* Data, int32_t Col);
  // A whole old-style JPEG image; Bitmap is allocated here or by the JPEG
  // reader.
  void ReadOldJPEG(TBLBitmap& Bitmap, TProgressRec& Progress);
  // A complete baseline JPEG stream from the separate table tags and the
  // first tile.
  void BuildOldJPEGStream(vcl::TStream& Stream);

private:
  // Samples per pixel a read accepts.
  static constexpr int32_t kMaxSamples = 32;
  // The bitmap format a read fills (table of formats by layout); WorkFloat:
  // a float work bitmap is decoded and converted to bl24RGB at the end.
  TBLPixelFormat TargetFormat(bool Native, bool& WorkFloat) const;
  // True when the image directory alone shows a layout that no load
  // decodes (in the native formats or not); old-style JPEG is judged only
  // by its decoder.
  bool LayoutRefused() const;
  // The last percent reported while decoding.
  int32_t ProgressPercent = -1;

  // The header (Header when given, else read from Stream) and the
  // directory of page Index (or at PageDirectory), or of its sub-image
  // SubIndex when that is 0 or more, into MainIFD; offsets count from Base.
  // False when the header is not a TIFF header; Found false when the page
  // is not there. Count is the number of pages the chain holds (1 for a
  // page read at PageDirectory).
  bool ReadDirectory(vcl::TStream& Stream, const TTIFFHeader* Header, int64_t Base, int32_t Index, int32_t SubIndex,
                     int32_t& Count, bool& Found);
  // The image directory's tags into the context; false when the bits per
  // sample of the samples differ. The strip, tile and JPEG tables only
  // with WithDecoderTables (a parameter read never needs them).
  bool ReadImageTags(bool WithDecoderTables);
  // The pixel side of a read: checks, alpha mask, target allocation, the
  // decoders, then normalisation, orientation and the colour profile.
  void ReadPixels(TBLBitmap& Bitmap, vcl::TStream& Stream, TProgressRec& Progress, TBLMask*& AlphaMask,
                  bool IsExifThumb);
  void CopyImageFields(TIOParams& Params, int32_t PageCount) const;
};

// 0xFF and Marker; with Length 1 or more, Length + 2 as a big-endian word
// and the Length bytes of Data.
void WriteJPEGSegment(vcl::TStream& Stream, uint8_t Marker, int32_t Length, const uint8_t* Data);
// The symbol count of a Huffman table: the sum of its 16 count bytes.
int32_t HuffmanSymbolCount(const uint8_t* Counts);

// The metadata of the image directory: IPTC, XMP, the Photoshop blocks,
// the annotations and the ICC profile.
void ReadTIFFMetadataBlocks(const TTIFFReaderContext& Context, TIOParams& Params);
// The descriptive tags of the image directory, the EXIF directory with the
// user comment and the maker note, the GPS and interoperability ones.
void ReadTIFFEXIFMetadata(const TTIFFReaderContext& Context, TIOParams& Params);

}  // namespace bl
