// The TIFF reader's context: what one read learns from the image directory
// and its linked EXIF, GPS and interoperability directories. The pixel
// decoders work from the same context (strip and tile tables, JPEG tables,
// colour map), so a second reader is never needed for them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/defs.h"
#include "params/tiff_ifd.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
class TIOParams;
struct TProgressRec;
struct TTIFFHeader;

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

  // One read: header, page choice, linked directories, image tags and
  // metadata into IOParams; the pixels when a bitmap is asked for.
  void ReadStream(TBLBitmap* Bitmap, vcl::TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                  TProgressRec& Progress, bool ParamsOnly, TBLMask*& AlphaMask, bool TranslateBase, bool IgnoreAlpha,
                  bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader);

private:
  // The image directory's tags into the context; false when the bits per
  // sample of the samples differ. The strip, tile and JPEG tables only
  // with WithDecoderTables (a parameter read never needs them).
  bool ReadImageTags(bool WithDecoderTables);
  void CopyImageFields(TIOParams& Params, int32_t PageCount) const;
};

// The metadata of the image directory: IPTC, XMP, the Photoshop blocks,
// the annotations and the ICC profile.
void ReadTIFFMetadataBlocks(const TTIFFReaderContext& Context, TIOParams& Params);
// The descriptive tags of the image directory, the EXIF directory with the
// user comment and the maker note, the GPS and interoperability ones.
void ReadTIFFEXIFMetadata(const TTIFFReaderContext& Context, TIOParams& Params);

}  // namespace bl
