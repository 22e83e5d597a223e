// The TIFF reader: header, directory chain and page choice, the image
// tags, and the metadata of the image directory and of the EXIF, GPS and
// interoperability directories.
#include "formats/codecs/tiff_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "bitmap/mask.h"
#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/tiff_codecs.h"
#include "formats/codecs/tiff_decode.h"
#include "formats/codecs/tiff_internal.h"
#include "foundation/color_rows.h"
#include "foundation/defs.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "params/metadata.h"

namespace bl {

namespace {

int32_t ClampToInt32(int64_t Value) {
  return static_cast<int32_t>(std::clamp<int64_t>(Value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Trunc of a value read from the file: NaN gives 0, the rest is clamped.
int32_t TruncToInt32(double Value) {
  if (std::isnan(Value)) return 0;
  return static_cast<int32_t>(std::clamp(std::trunc(Value), -2147483648.0, 2147483647.0));
}

// A linked directory (EXIF, GPS, interoperability) in the layout, byte
// order and base of the image directory: a BigTIFF file writes them in
// its own layout, and all offsets of one structure count from its header.
bool ReadLinkedIFD(const TBLTIFFIFDReader& Main, TBLTIFFIFDReader& Target, int64_t Offset) {
  Target.Clear();
  Target.Stream = Main.Stream;
  Target.LittleEndian = Main.LittleEndian;
  Target.IsBigTIFF = Main.IsBigTIFF;
  Target.DataPosSize = Main.DataPosSize;
  Target.StreamBase = Main.StreamBase;
  if (Offset <= 0) return false;
  int32_t count = 0;
  return Target.ReadIFD(0, Offset, count);
}

std::string OffsetText(int64_t Offset) { return "offset " + std::to_string(Offset); }

// Why the header at At is not one ReadTIFFHeader takes.
TBLFailure HeaderFailure(vcl::TStream& Stream, int64_t At, const TTIFFHeader* Provided) {
  const int64_t size = Stream.Size();
  if (Provided != nullptr) {
    if (Provided->Id != 0x4949 && Provided->Id != 0x4D4D)
      return {blfkNotThisFormat, "no TIFF byte order mark (II or MM)", -1};
    return {blfkCutShort, "the data ends before the first image directory", size};
  }
  uint8_t b[16] = {};
  int64_t got = 0;
  if (At >= 0 && At < size) {
    Stream.SetPosition(At);
    got = std::max<int64_t>(Stream.Read(b, std::min<int64_t>(16, size - At)), 0);
  }
  if (got < 2) return {blfkCutShort, "the data ends inside the TIFF header", At + got};
  const bool little = b[0] == 'I' && b[1] == 'I';
  if (!little && !(b[0] == 'M' && b[1] == 'M'))
    return {blfkNotThisFormat, "the data does not start with a TIFF byte order mark (II or MM)", At};
  const bool big = (little ? GetLE16(b + 2) : GetBE16(b + 2)) == 43;
  if (got < (big ? 16 : 8)) return {blfkCutShort, "the data ends inside the TIFF header", At + got};
  if (big && ((little ? GetLE16(b + 4) : GetBE16(b + 4)) != 8 || (little ? GetLE16(b + 6) : GetBE16(b + 6)) != 0))
    return {blfkNotSupported, "a BigTIFF header with offsets of other than 8 bytes", At + 4};
  const uint64_t first = big ? (little ? GetLE64(b + 8) : GetBE64(b + 8)) : (little ? GetLE32(b + 4) : GetBE32(b + 4));
  const int64_t linkAt = At + 4 + (big ? 4 : 0);
  if (first == 0) return {blfkDamaged, "the header points at no image directory", linkAt};
  return {blfkCutShort,
          "the data ends before the first image directory (at " +
              OffsetText(static_cast<int64_t>(std::min<uint64_t>(first, INT64_MAX))) + ")",
          size};
}

// Why the walk of the chain from First found no directory Index: the
// directory it stopped at is cut, damaged or a loop. None when the chain
// ends in order before page Index: a page past the last is the caller's
// to judge.
TBLFailure ChainFailure(const TBLTIFFIFDReader& IFD, int64_t First, int32_t Index) {
  vcl::TStream& stream = *IFD.Stream;
  const int64_t size = stream.Size(), base = IFD.StreamBase;
  bool any = false;
  TTIFFChainDirectory last;
  const int32_t counted = WalkTIFFDirectoryChain(stream, base, IFD.LittleEndian, IFD.IsBigTIFF, First,
                                                 [&](int32_t, const TTIFFChainDirectory& Directory) {
                                                   any = true;
                                                   last = Directory;
                                                   return true;
                                                 });
  if (any && counted > Index)
    return {blfkDamaged, "the image directory at " + OffsetText(last.Offset) + " cannot be read", base + last.Offset};
  const int64_t at = any ? last.Next : First;
  if (at <= 0) return {};
  const int64_t countSize = IFD.IsBigTIFF ? 8 : 2, entrySize = IFD.IsBigTIFF ? 20 : 12;
  const std::string where = "the image directory at " + OffsetText(at);
  if (at < 8) return {blfkDamaged, "a directory link points into the header (" + OffsetText(at) + ")", -1};
  const int64_t pos = at > size - base ? size : base + at;
  if (pos + countSize > size) return {blfkCutShort, "the data ends before " + where, size};
  uint8_t b[8] = {};
  stream.SetPosition(pos);
  if (stream.Read(b, countSize) != countSize) return {blfkCutShort, "the data ends before " + where, size};
  const uint64_t entries =
      IFD.IsBigTIFF ? (IFD.LittleEndian ? GetLE64(b) : GetBE64(b)) : (IFD.LittleEndian ? GetLE16(b) : GetBE16(b));
  if (entries == 0) return {blfkDamaged, where + " is empty", pos};
  if (static_cast<uint64_t>(size - pos - countSize) / static_cast<uint64_t>(entrySize) < entries)
    return {blfkCutShort, "the data ends inside " + where + " (" + std::to_string(entries) + " entries)", size};
  return {blfkDamaged, "the directory chain comes back to " + OffsetText(at), pos};
}

void FailWith(TProgressRec& Progress, const TBLFailure& Failure) {
  Fail(Progress, Failure.Kind, Failure.Text, Failure.Offset);
}

// An exception that leaves the reader still raises as it always has; the
// reason goes with it (a codec's own message as the codec's, a reason
// recorded inside first).
void FailOnTheWayOut(TProgressRec& Progress, const std::exception& E) {
  if (dynamic_cast<const ETIFFCodecFailed*>(&E) != nullptr)
    Fail(Progress, blfkCodecFailed, E.what());
  else
    FailByException(Progress, E);
}

}  // namespace

TTIFFReaderContext::TTIFFReaderContext() = default;
TTIFFReaderContext::~TTIFFReaderContext() = default;
TTIFFReaderContext::TTIFFReaderContext(TTIFFReaderContext&&) noexcept = default;

TIOTIFFCompression TIFFCompressionToParam(int32_t Compression) {
  switch (Compression) {
    case 1: return ioTIFF_UNCOMPRESSED;
    case 2: return ioTIFF_CCITT1D;
    case 3: return ioTIFF_G3FAX2D;
    case 4: return ioTIFF_G4FAX;
    case 5: return ioTIFF_LZW;
    case 6: return ioTIFF_OLDJPEG;
    case 7: return ioTIFF_JPEG;
    case 8: return ioTIFF_DEFLATE;
    case 32773: return ioTIFF_PACKBITS;
    case 32946: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
  }
}

TIOTIFFPhotometInterpret TIFFPhotometricToParam(int32_t Photometric) {
  switch (Photometric) {
    case 1: return ioTIFF_BLACKISZERO;
    case 2: return ioTIFF_RGB;
    case 3: return ioTIFF_RGBPALETTE;
    case 4: return ioTIFF_TRANSPMASK;
    case 5: return ioTIFF_CMYK;
    case 6: return ioTIFF_YCBCR;
    case 8: return ioTIFF_CIELAB;
    default: return ioTIFF_WHITEISZERO;
  }
}

bool TTIFFReaderContext::ReadImageTags(bool WithDecoderTables) {
  const TBLTIFFIFDReader& d = MainIFD;
  // Tile tags first: with one tile asked for, the tile is the image.
  TileWidth = ClampToInt32(d.ReadInteger(322, 0, -1));
  TileLength = ClampToInt32(d.ReadInteger(323, 0, -1));
  const int32_t getTile = RefParams->TIFF_GetTile();
  if (getTile == -1 || d.FindTAG(322) < 0 || d.FindTAG(323) < 0) {
    ImageWidth = ClampToInt32(d.ReadInteger(256, 0, 0));
    ImageHeight = ClampToInt32(d.ReadInteger(257, 0, 0));
  } else {
    ImageWidth = TileWidth;
    ImageHeight = TileLength;
  }

  SamplesPerPixel = ClampToInt32(d.ReadInteger(277, 0, 1));
  const int32_t bpsIndex = d.FindTAG(258);
  const int64_t bpsCount = bpsIndex >= 0 ? d.GetDataNum(bpsIndex) : 0;
  if (bpsCount <= 1) {
    BitsPerSample = ClampToInt32(d.ReadInteger(258, 0, 1));
  } else {
    // One value per sample; only equal values can be decoded. Read in one
    // piece: a damaged count would make single reads crawl.
    const std::vector<int64_t> values = d.ReadArrayIntegers(258);
    BitsPerSample = values.empty() ? 1 : ClampToInt32(values.back());
    for (int64_t v : values)
      if (v != values.back()) return false;
  }

  Compression = static_cast<uint16_t>(d.ReadInteger(259, 0, 1));
  PhotometricInterpretation = static_cast<uint16_t>(d.ReadInteger(262, 0, 2));
  FillOrder = ClampToInt32(d.ReadInteger(266, 0, 1));
  if (FillOrder != 1 && FillOrder != 2) FillOrder = 1;
  Orientation = static_cast<uint16_t>(d.ReadInteger(274, 0, 1));
  const int64_t rows = std::min<int64_t>(d.ReadInteger(278, 0, ImageHeight), ImageHeight);
  RowsPerStrip = rows == -1 || rows == 0 ? ImageHeight : ClampToInt32(rows);
  PlanarConfiguration = static_cast<uint16_t>(d.ReadInteger(284, 0, 1));
  T4Options = static_cast<uint32_t>(d.ReadInteger(292, 0, 0));
  T6Options = static_cast<uint32_t>(d.ReadInteger(293, 0, 0));
  Software = d.ReadString(305, true);
  Predictor = static_cast<uint32_t>(d.ReadInteger(317, 0, 1));
  ExtraSamples = static_cast<uint32_t>(d.ReadInteger(338, 0, 0));
  const int32_t extraIndex = d.FindTAG(338);
  ExtraSamplesCount = extraIndex >= 0 ? ClampToInt32(std::min<int64_t>(d.GetDataNum(extraIndex), 10)) : 0;
  if (ExtraSamplesCount < 0) ExtraSamplesCount = 0;
  for (int32_t i = 0; i < ExtraSamplesCount; ++i) ExtraSamplesVal[i] = ClampToInt32(d.ReadInteger(338, i, 0));
  SampleFormat = static_cast<int16_t>(d.ReadInteger(339, 0, 1));
  for (int i = 0; i < 2; ++i) {
    YCbCrSubSampling[i] = ClampToInt32(d.ReadInteger(530, i, 0));
    if (YCbCrSubSampling[i] == 0) YCbCrSubSampling[i] = 2;
  }
  JPEGProc = ClampToInt32(d.ReadInteger(512, 0, 0));
  JPEGInterchangeFormat = static_cast<uint32_t>(d.ReadInteger(513, 0, 0));
  JPEGInterchangeFormatLength = ClampToInt32(d.ReadInteger(514, 0, 0));
  JPEGRestartInterval = static_cast<uint32_t>(d.ReadInteger(515, 0, 0));

  // A bilevel image that calls itself RGB is black-is-zero for the
  // uncompressed and one-dimensional codings.
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && Compression >= 1 && Compression <= 4 &&
      PhotometricInterpretation == 2)
    PhotometricInterpretation = 0;

  // Entry i: red at i, green at i + N, blue at i + 2N; 16-bit values are
  // scaled down unless every value already fits a byte. N is what the tag
  // holds, never more than the depth can index.
  ColorMap.clear();
  if (d.FindTAG(320) >= 0 && BitsPerSample >= 1 && BitsPerSample <= 16) {
    const std::vector<int64_t> values = d.ReadArrayIntegers(320);
    const size_t n = std::min(size_t{1} << BitsPerSample, values.size() / 3);
    if (n > 0) {
      const int64_t largest = *std::max_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(3 * n));
      const int shift = largest < 256 ? 0 : 8;
      ColorMap.resize(n);
      for (size_t i = 0; i < n; ++i) {
        ColorMap[i].r = static_cast<uint8_t>(values[i] >> shift);
        ColorMap[i].g = static_cast<uint8_t>(values[i + n] >> shift);
        ColorMap[i].b = static_cast<uint8_t>(values[i + 2 * n] >> shift);
      }
    }
  }

  if (!WithDecoderTables) return true;
  StripOffsets = d.ReadArrayIntegers(273);
  StripByteCounts = d.ReadArrayIntegers(279);
  TileOffsets = d.ReadArrayIntegers(324);
  TileByteCounts = d.ReadArrayIntegers(325);
  TransferFunction.clear();
  if (d.FindTAG(301) >= 0 && BitsPerSample >= 1 && BitsPerSample <= 16) {
    const std::vector<int64_t> values = d.ReadArrayIntegers(301);
    const size_t n = std::min(size_t{1} << BitsPerSample, values.size() / 3);
    TransferFunction.resize(n);
    for (size_t i = 0; i < n; ++i)
      TransferFunction[i] = {static_cast<uint16_t>(values[3 * i]), static_cast<uint16_t>(values[3 * i + 1]),
                             static_cast<uint16_t>(values[3 * i + 2])};
  }
  JPEGTables = d.ReadRawDataAsArrayOfByte(347);
  const int32_t perSample = std::clamp(SamplesPerPixel, 0, 7);
  for (int32_t i = 0; i < perSample; ++i) {
    JPEGLosslessPredictors[i] = ClampToInt32(d.ReadInteger(517, i, 0));
    JPEGPointTransforms[i] = ClampToInt32(d.ReadInteger(518, i, 0));
    JPEGQTables[i] = ClampToInt32(d.ReadInteger(519, i, 0));
    JPEGDCTables[i] = ClampToInt32(d.ReadInteger(520, i, 0));
    JPEGACTables[i] = ClampToInt32(d.ReadInteger(521, i, 0));
  }
  return true;
}

void TTIFFReaderContext::CopyImageFields(TIOParams& P, int32_t PageCount) const {
  const TBLTIFFIFDReader& d = MainIFD;
  P.SetTIFF_NewSubfileType(ClampToInt32(d.ReadInteger(254, 0, 0)));
  P.SetWidth(ImageWidth);
  P.SetHeight(ImageHeight);
  P.SetOriginalWidth(ImageWidth);
  P.SetOriginalHeight(ImageHeight);
  P.SetBitsPerSample(BitsPerSample);
  P.SetSamplesPerPixel(SamplesPerPixel);
  TIOTIFFCompression compression = TIFFCompressionToParam(Compression);
  // Group 3 without two-dimensional coding is the one-dimensional form.
  if (compression == ioTIFF_G3FAX2D && (T4Options & 1) == 0) compression = ioTIFF_G3FAX1D;
  P.SetTIFF_Compression(compression);
  P.SetTIFF_PhotometInterpret(TIFFPhotometricToParam(PhotometricInterpretation));
  P.SetTIFF_FillOrder(FillOrder);
  P.SetTIFF_PlanarConf(PlanarConfiguration);
  P.SetTIFF_DocumentName(d.ReadString(269, true));
  P.SetTIFF_ImageDescription(d.ReadString(270, true));
  P.SetTIFF_PageName(d.ReadString(285, true));
  P.SetTIFF_Orientation(Orientation);
  P.SetEXIF_ResolutionUnit(ClampToInt32(d.ReadInteger(296, 0, 2)));
  P.SetTIFF_PageNumber(ClampToInt32(d.ReadInteger(297, 0, 0)));
  P.SetTIFF_PageCount(ClampToInt32(d.ReadInteger(297, 1, 0)));
  P.SetTIFF_BigTIFF(MainIFD.IsBigTIFF);
  P.SetTIFF_ByteOrder(LittleEndian ? ioLittleEndian : ioBigEndian);
  P.SetImageCount(PageCount);
}

void TTIFFReaderContext::ReadStream(TBLBitmap* Bitmap, vcl::TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                                    TProgressRec& Progress, bool ParamsOnly, TBLMask*& AlphaMask, bool TranslateBase,
                                    bool IgnoreAlphaArg, bool IsExifThumb, bool IsEXIFData,
                                    const TTIFFHeader* ProvidedHeader) {
  PageCount = 0;
  RefParams = &IOParams;
  AlphaChannel = AlphaMask;
  IgnoreAlpha = IgnoreAlphaArg;

  // A page past the chain's end: only the count comes back.
  int32_t count = 0;
  bool found = false;
  const int64_t headerAt = Stream.Position();
  const int32_t index = IOParams.TIFF_ImageIndex();
  if (!ReadDirectory(Stream, ProvidedHeader, TranslateBase ? headerAt : 0, index, IOParams.TIFF_SubIndex(), count,
                     found)) {
    FailWith(Progress, HeaderFailure(Stream, headerAt, ProvidedHeader));
    return;
  }
  PageCount = count;
  if (!found) {
    // A pixel read of a page that a cut or damaged chain lost fails here,
    // with the reason; a page past a whole chain only answers the count.
    if (Bitmap != nullptr && !ParamsOnly && !IsExifThumb && !IsEXIFData) {
      const TBLFailure failure =
          PageDirectory >= 0 ? ChainFailure(MainIFD, PageDirectory, 0) : ChainFailure(MainIFD, FirstDirectory, index);
      if (failure.Kind != blfkNone) FailWith(Progress, failure);
    }
    return;
  }

  // Linked directories.
  const int64_t exifOffset = MainIFD.ReadInteger(34665, 0, 0);
  if (exifOffset != 0) {
    if (ReadLinkedIFD(MainIFD, ExifIFD, exifOffset)) IOParams.SetEXIF_HasEXIFData(true);
  } else if (IsEXIFData) {
    // An EXIF block may hold its EXIF tags in its first directory.
    ExifIFD.Assign(MainIFD);
  }
  ReadLinkedIFD(MainIFD, GpsIFD, MainIFD.ReadInteger(34853, 0, 0));
  ReadLinkedIFD(MainIFD, InteropIFD, ExifIFD.NumTags > 0 ? ExifIFD.ReadInteger(40965, 0, 0) : 0);

  if (!ReadImageTags(!ParamsOnly)) {
    std::string depths;
    for (int64_t v : MainIFD.ReadArrayIntegers(258)) depths += (depths.empty() ? "" : ", ") + std::to_string(v);
    Fail(Progress, blfkNotSupported, "samples of unequal depths (" + depths + " bits)");
    return;
  }

  ReadTIFFMetadataBlocks(*this, IOParams);
  CopyImageFields(IOParams, count);
  ReadTIFFEXIFMetadata(*this, IOParams);

  IOParams.FreeColorMap();
  if (!ColorMap.empty()) IOParams.InitColorMap(static_cast<int32_t>(ColorMap.size()), ColorMap.data());

  // The parameters keep the file's resolution in its own unit; DPI takes
  // it in inches.
  const double factor = IOParams.EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
  IOParams.UpdateDpi(MainIFD.ReadRational(282, 0, 0) * factor, MainIFD.ReadRational(283, 0, 0) * factor);
  // Positions are lengths, not densities: centimetres become inches by
  // dividing.
  IOParams.SetTIFF_XPos(TruncToInt32(MainIFD.ReadRational(286, 0, 0) / factor));
  IOParams.SetTIFF_YPos(TruncToInt32(MainIFD.ReadRational(287, 0, 0) / factor));

  // An EXIF block carries no image size: only image reads need one.
  if ((IOParams.Width() == 0 || IOParams.Height() == 0) && !IsExifThumb && !IsEXIFData) {
    Fail(Progress, blfkDamaged,
         "the image directory gives a size of " + PixelSizeText(IOParams.Width(), IOParams.Height()));
    return;
  }
  if (ParamsOnly) {
    // A layout the load refuses fails here too: a file described as
    // readable must load.
    if (!IsEXIFData && !IsExifThumb && LayoutRefused()) Fail(Progress, blfkNotSupported, TIFFLayoutText(*this));
    return;
  }

  if (Bitmap == nullptr) return;
  ReadPixels(*Bitmap, Stream, Progress, AlphaMask, IsExifThumb);
  // The walk counts no directory whose link to the next is cut off: the
  // page read, but the file ends inside its directory.
  if (PageDirectory < 0 && count <= index && !IsExifThumb && !IsEXIFData)
    FailCutShort(Progress, "image directory's link to the next", Stream.Size());
}

namespace {

// The most an honest file grows from its stored bytes to the bitmap's.
int64_t MaxExpansion(const TTIFFReaderContext& C, TBLPixelFormat Target) {
  const int64_t stored = std::max<int64_t>(int64_t{C.BitsPerSample} * C.SamplesPerPixel, 1);
  const int64_t ratio = (PixelFormatBitCount(Target) + stored - 1) / stored + 1;
  switch (C.Compression) {
    case 1: return ratio;
    // A white row takes a bit, however wide; real rows stop well short of
    // 65536 pixels, and a wider claim must bring data of its own.
    case 2: case 3: case 4: return ratio * std::clamp<int64_t>(C.ImageWidth, 64, 65536);
    case 5: return ratio * 4096;
    case 8: case 32946: return ratio * 1032;
    case 32773: return ratio * 128;
    default: return ratio * 1024;  // JPEG
  }
}

}  // namespace

TBLPixelFormat TTIFFReaderContext::TargetFormat(bool Native, bool& WorkFloat) const {
  const uint16_t P = PhotometricInterpretation;
  const int32_t S = SamplesPerPixel, B = BitsPerSample;
  const bool gray = P == 0 || P == 1;
  // Half floats take the road of the 32-bit ones.
  const bool floats = SampleFormat == 3 && (B == 32 || B == 16);
  WorkFloat = false;
  if (B == 1 && S == 1 && P != 3) return bl1g;
  if (!Native) {
    if (floats && gray) {
      WorkFloat = true;
      return bl32f;
    }
    return bl24RGB;
  }
  if (B == 8 && S == 1 && P == 3) return bl8p;
  if (B == 8 && S == 1 && gray) return bl8g;
  if (floats && gray) return bl32f;
  if (B == 16 && gray) return bl16g;
  if (B == 12 && S == 1 && gray) return bl16g;
  if (B == 8 && S >= 4 && P == 5) return blCMYK;
  if (B == 16 && S == 4 && P == 5) return blCMYK;
  if (B == 16 && S == 3 && P == 2) return bl48RGB;
  if (floats && S == 3 && P == 2) return bl48RGB;
  return bl24RGB;
}

bool TTIFFReaderContext::LayoutRefused() const {
  if ((Compression == 6 || (JPEGInterchangeFormat != 0 && Compression != 5 && Compression != 7)) && JPEGProc < 2)
    return false;
  if (SamplesPerPixel < 1 || SamplesPerPixel > kMaxSamples || BitsPerSample < 1 || BitsPerSample > 32 ||
      !TIFFCompressionDecoded(Compression))
    return true;
  // Bilevel "RGB" is read as black-is-zero.
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && PhotometricInterpretation == 2) return false;
  const bool planar = PlanarConfiguration == 2 && SamplesPerPixel > 1;
  for (const bool native : {false, true}) {
    bool workFloat = false;
    const TBLPixelFormat format = TargetFormat(native, workFloat);
    if (planar ? TIFFPlanarLayoutDecodes(*this, format) : Compression == 7 || TIFFChunkyLayoutDecodes(*this, format))
      return false;
  }
  return true;
}

void TTIFFReaderContext::ReadPixels(TBLBitmap& Bitmap, vcl::TStream& Stream, TProgressRec& Progress,
                                    TBLMask*& AlphaMask, bool IsExifThumb) {
  TIOParams& P = *RefParams;
  std::unique_ptr<TBLBitmap> work;
  // The closing steps run however the read ends.
  struct TClosing {
    TTIFFReaderContext& C;
    TBLBitmap& Bitmap;
    const TBLDataAccess Access;
    ~TClosing() {
      Bitmap.SetAccess(Access);
      TBLICC* icc = C.RefParams->InputICCProfileIfAssigned();
      if (icc != nullptr && (icc->IsValid() || icc->RawLength() > 0)) {
        if (icc->IsTransforming()) icc->FreeTransform();
        else Bitmap.ColorProfile()->Assign(icc);
      }
    }
  } closing{*this, Bitmap, Bitmap.Access()};

  if (IsExifThumb && (ImageWidth > 1024 || ImageHeight > 1024)) {
    Fail(Progress, blfkTooLarge, "a thumbnail of " + PixelSizeText(ImageWidth, ImageHeight));
    return;
  }
  const bool oldJPEG =
      (Compression == 6 || (JPEGInterchangeFormat != 0 && Compression != 5 && Compression != 7)) && JPEGProc < 2;
  const bool tiled = TileWidth > 0 || TileLength > 0;
  const bool planar = PlanarConfiguration == 2 && SamplesPerPixel > 1;
  // Checked before anything is allocated: a crafted directory may claim
  // any size, depth or sample count.
  if (!oldJPEG) {
    if (ImageWidth <= 0 || ImageHeight <= 0) {
      Fail(Progress, blfkDamaged, "the image directory gives a size of " + PixelSizeText(ImageWidth, ImageHeight));
      return;
    }
    if (SamplesPerPixel < 1 || SamplesPerPixel > kMaxSamples || BitsPerSample < 1 || BitsPerSample > 32 ||
        !TIFFCompressionDecoded(Compression)) {
      Fail(Progress, blfkNotSupported, TIFFLayoutText(*this));
      return;
    }
    if (tiled && (TileWidth <= 0 || TileLength <= 0)) {
      Fail(Progress, blfkDamaged, "tiles of " + PixelSizeText(TileWidth, TileLength));
      return;
    }
    // A bilevel image that calls itself RGB is black-is-zero.
    if (SamplesPerPixel == 1 && BitsPerSample == 1 && PhotometricInterpretation == 2) {
      PhotometricInterpretation = 1;
      P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
    }
  }
  bool workFloat = false;
  const TBLPixelFormat format = TargetFormat(P.NativePixelFormat(), workFloat);
  const int64_t left = Stream.Size() - MainIFD.StreamBase;
  if (!oldJPEG) {
    const int64_t expansion = MaxExpansion(*this, format);
    const int64_t rowBytes = TIFFChunkyRowBytes(*this, tiled ? TileWidth : ImageWidth);
    const int64_t rowBacking = left > kUnbackedImageBytes / expansion ? INT64_MAX : std::max(kUnbackedImageBytes, left * expansion);
    // The image is backed by its own strips or tiles, not by the whole
    // file: the pages of a file each claim theirs.
    const int64_t data = StripDataBytes(left);
    if (!ImageSizeBacked(ImageWidth, ImageHeight, format, data, expansion) ||
        (workFloat && !ImageSizeBacked(ImageWidth, ImageHeight, bl24RGB, data, expansion)) ||
        rowBytes > std::min<int64_t>(rowBacking, std::numeric_limits<int32_t>::max() / 2)) {
      FailBeyondBudget(Progress, ImageWidth, ImageHeight);
      return;
    }
  }

  // Alpha: a mask of the image's size, opaque until the samples say
  // otherwise.
  if (!IgnoreAlpha) {
    const int32_t S = SamplesPerPixel;
    const bool wanted = (S == 4 && ExtraSamples == 2) || (S > 3 && ExtraSamplesCount >= 1) ||
                        (S == 2 && BitsPerSample == 8) ||
                        (S > 1 && ExtraSamplesCount >= 1 && ExtraSamplesVal[0] == 1) ||
                        (S == 4 && PhotometricInterpretation == 2);
    if (AlphaMask == nullptr && wanted) AlphaMask = std::make_unique<TBLMask>().release();
    if (AlphaMask != nullptr) AlphaMask->AllocateBits(ImageWidth, ImageHeight, 8, 255, true);
    else IgnoreAlpha = true;
  }
  AlphaChannel = IgnoreAlpha ? nullptr : AlphaMask;

  Bitmap.SetAccess({bldWrite});
  if (oldJPEG) {
    ExifThumb = IsExifThumb;
    ReadOldJPEG(Bitmap, Progress);
  } else {
    // Filled first: rows a short or damaged file leaves undecoded show
    // black, never what the memory held.
    TBLBitmap* target = &Bitmap;
    if (workFloat) {
      work = std::make_unique<TBLBitmap>();
      target = work.get();
    }
    // Plain strips into 24-bit RGB write every pixel of the rows they
    // cover, so the fill, a whole pass over the picture, is left to the
    // rows no strip wrote.
    // (A converter of the program's own might write less of a row.)
    const TBLGlobalSettings* settings = BLGlobalSettings();
    const bool ownConverter = settings == nullptr || settings->ConvertColorFunction() == nullptr ||
                              settings->ConvertColorFunction() == ConvertColorRow;
    const bool fillAfter = format == bl24RGB && !workFloat && !tiled && !planar && Compression != 7 &&
                           !StripOffsets.empty() && ownConverter && TIFFChunkyLayoutDecodes(*this, format);
    RowsWritten.assign(fillAfter ? static_cast<size_t>(std::max(ImageHeight, 0)) : 0, 0);
    if (!target->Allocate(ImageWidth, ImageHeight, format, fillAfter ? blNoFill : 0, 255)) {
      RowsWritten.clear();
      FailNoMemory(Progress, ImageWidth, ImageHeight);
      return;
    }
    if (format == bl8p) {
      const TRGB* map = P.ColorMap();
      for (int32_t i = 0; map != nullptr && i < P.ColorMapCount() && i < target->PaletteLength(); ++i)
        target->SetPalette(i, map[i]);
      target->SetPaletteUsed(std::min(P.ColorMapCount(), target->PaletteLength()));
    }
    if (Compression != 7 && !planar && !TIFFChunkyLayoutDecodes(*this, format)) {
      // A layout without a conversion: nothing to show for it.
      Fail(Progress, blfkNotSupported, TIFFLayoutText(*this));
    } else if (tiled) {
      if (TileOffsets.empty() && !StripOffsets.empty()) {
        TileOffsets = StripOffsets;
        TileByteCounts = StripByteCounts;
      }
      if (TileOffsets.empty()) {
        Fail(Progress, blfkDamaged, "the image directory lists no tiles");
      } else {
        ReadTiles(*target, Progress);
      }
    } else if (StripOffsets.empty()) {
      Fail(Progress, blfkDamaged, "the image directory lists no strips");
    } else {
      // Rows a short or damaged file left undecoded show black, never what
      // the memory held; written rows get their padding cleared. Also when
      // a codec raises.
      auto clearUnwritten = [&] {
        if (RowsWritten.empty()) return;
        const int64_t used = int64_t{ImageWidth} * 3;
        const int64_t rowLen = target->RowLen();
        // A row kept in a file comes back from it to have its padding
        // cleared: mapped for writing alone it would be a fresh block, and
        // writing that back would lose the row's pixels.
        target->SetAccess({bldRead, bldWrite});
        for (int32_t y = 0; y < target->Height(); ++y) {
          const int64_t from = RowsWritten[static_cast<size_t>(y)] != 0 ? used : 0;
          if (from >= rowLen) continue;
          auto* line = static_cast<uint8_t*>(target->GetScanline(y));
          if (line != nullptr) std::memset(line + from, 0, static_cast<size_t>(rowLen - from));
        }
        RowsWritten.clear();
      };
      try {
        ReadStrips(*target, Progress);
      } catch (...) {
        clearUnwritten();
        throw;
      }
      clearUnwritten();
    }
    RowsWritten.clear();
    if (work != nullptr) {
      if (P.TIFF_Normalize32fImages()) work->Normalize();
      if (!Bitmap.Allocate(ImageWidth, ImageHeight, bl24RGB, 0, 255)) {
        FailNoMemory(Progress, ImageWidth, ImageHeight);
        return;
      }
      Bitmap.CopyAndConvertFormat(*work);
    } else if (Bitmap.PixelFormat() == bl32f && P.TIFF_Normalize32fImages()) {
      Bitmap.Normalize();
    }
  }
  if (P.TIFF_EnableAdjustOrientation() && !Bitmap.IsEmpty()) {
    ApplyEXIFOrientation(Bitmap, Orientation);
    // The alpha mask turns with the picture, or it would fit no pixel.
    if (AlphaChannel != nullptr && AlphaChannel->Width() > 0 && AlphaChannel->Height() > 0 && Orientation >= 2 &&
        Orientation <= 8) {
      TBLBitmap turned;
      if (turned.Allocate(AlphaChannel->Width(), AlphaChannel->Height(), bl8g, blNoFill, 255)) {
        for (int32_t y = 0; y < turned.Height(); ++y)
          std::memcpy(turned.GetScanline(y), AlphaChannel->GetScanline(y), static_cast<size_t>(turned.Width()));
        ApplyEXIFOrientation(turned, Orientation);
        AlphaChannel->AllocateBits(turned.Width(), turned.Height(), 8, -1, true);
        for (int32_t y = 0; y < turned.Height(); ++y)
          std::memcpy(AlphaChannel->GetScanline(y), turned.GetScanline(y), static_cast<size_t>(turned.Width()));
      }
    }
    Orientation = 1;
  }
}

void TIFFReadStream(TBLBitmap* Bitmap, vcl::TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                    TProgressRec& Progress, bool ParamsOnly, TBLMask*& AlphaMask, bool TranslateBase, bool IgnoreAlpha,
                    bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader) {
  auto context = std::make_unique<TTIFFReaderContext>();
  try {
    context->ReadStream(Bitmap, Stream, PageCount, IOParams, Progress, ParamsOnly, AlphaMask, TranslateBase,
                        IgnoreAlpha, IsExifThumb, IsEXIFData, ProvidedHeader);
  } catch (const std::exception& e) {
    FailOnTheWayOut(Progress, e);
    throw;
  }
}

int64_t TTIFFReaderContext::StripDataBytes(int64_t Left) const {
  const bool tiled = TileWidth > 0 || TileLength > 0;
  // Tiles listed under the strip tags are read as tiles.
  const bool tilesAsStrips = tiled && TileOffsets.empty();
  const std::vector<int64_t>& offsets = tiled && !tilesAsStrips ? TileOffsets : StripOffsets;
  const std::vector<int64_t>& counts = tiled && !tilesAsStrips ? TileByteCounts : StripByteCounts;
  Left = std::max<int64_t>(Left, 0);
  int64_t total = 0;
  for (size_t i = 0; i < offsets.size() && total < Left; ++i) {
    const int64_t at = offsets[i];
    if (at < 0 || at >= Left) continue;
    const int64_t count = i < counts.size() && counts[i] > 0 ? std::min(counts[i], Left - at) : Left - at;
    total += std::min(count, Left - total);
  }
  return total;
}

bool TTIFFReaderContext::ReadDirectory(vcl::TStream& Stream, const TTIFFHeader* Header, int64_t Base,
                                       int32_t Index, int32_t SubIndex, int32_t& Count, bool& Found) {
  Count = 0;
  Found = false;
  MainIFD.Clear();
  MainIFD.Stream = &Stream;
  MainIFD.StreamBase = Base;
  int64_t firstIFD = 0;
  int32_t offsetSize = 4;
  bool bigTIFF = false;
  if (!ReadTIFFHeader(Stream, Header, LittleEndian, firstIFD, offsetSize, bigTIFF)) return false;
  FirstDirectory = firstIFD;
  MainIFD.LittleEndian = LittleEndian;
  MainIFD.IsBigTIFF = bigTIFF;
  MainIFD.DataPosSize = offsetSize;
  if (PageDirectory >= 0) {
    Found = MainIFD.ReadIFDAt(PageDirectory);
    Count = Found ? 1 : 0;
  } else {
    Found = MainIFD.ReadIFD(Index, firstIFD, Count);
  }
  if (Found && SubIndex >= 0) {
    const int64_t subOffset = MainIFD.ReadInteger(330, SubIndex, 0);
    if (subOffset != 0) {
      int32_t subCount = 0;
      MainIFD.ReadIFD(0, subOffset, subCount);
    }
  }
  return true;
}

bool TTIFFReaderContext::ReadPageDemand(vcl::TStream& Stream, TIOParams& Params, TTIFFPageDemand& Demand) {
  Demand = TTIFFPageDemand();
  TStreamPositionGuard guard(Stream);
  RefParams = &Params;
  int32_t count = 0;
  bool found = false;
  if (!ReadDirectory(Stream, nullptr, Stream.Position(), 0, Params.TIFF_SubIndex(), count, found) || !found)
    return false;
  if (!ReadImageTags(true)) return false;
  const bool oldJPEG =
      (Compression == 6 || (JPEGInterchangeFormat != 0 && Compression != 5 && Compression != 7)) && JPEGProc < 2;
  if (oldJPEG || ImageWidth <= 0 || ImageHeight <= 0 || SamplesPerPixel < 1 || BitsPerSample < 1) return false;
  // As the read sees it: a bilevel image that calls itself RGB is
  // black-is-zero.
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && PhotometricInterpretation == 2) PhotometricInterpretation = 1;
  bool workFloat = false;
  const TBLPixelFormat format = TargetFormat(Params.NativePixelFormat(), workFloat);
  const int64_t bits = std::max<int32_t>(1, PixelFormatBitCount(workFloat ? bl24RGB : format));
  const int64_t rowBytes = (static_cast<int64_t>(ImageWidth) * bits + 31) / 32 * 4;
  Demand.BitmapBytes = rowBytes > INT64_MAX / ImageHeight ? INT64_MAX : rowBytes * ImageHeight;
  Demand.DataBytes = StripDataBytes(Stream.Size() - MainIFD.StreamBase);
  Demand.MaxExpansion = MaxExpansion(*this, format);
  return true;
}

void ReadTIFFPageAt(TBLBitmap* Bitmap, vcl::TStream& Stream, int64_t DirectoryOffset, int32_t& PageCount,
                    TIOParams& IOParams, TProgressRec& Progress, TBLMask*& AlphaMask) {
  auto context = std::make_unique<TTIFFReaderContext>();
  context->PageDirectory = std::max<int64_t>(DirectoryOffset, 0);
  try {
    context->ReadStream(Bitmap, Stream, PageCount, IOParams, Progress, false, AlphaMask, true, false, false, false,
                        nullptr);
  } catch (const std::exception& e) {
    FailOnTheWayOut(Progress, e);
    throw;
  }
}

bool ReadTIFFPageDemand(vcl::TStream& Stream, int64_t DirectoryOffset, TIOParams& Params, TTIFFPageDemand& Demand) {
  auto context = std::make_unique<TTIFFReaderContext>();
  context->PageDirectory = std::max<int64_t>(DirectoryOffset, 0);
  return context->ReadPageDemand(Stream, Params, Demand);
}

int32_t GetTIFFImageCount(vcl::TStream& Stream) {
  // A page past any chain's end makes the reader return with the count
  // before it reads a tag.
  TIOParams scratch(nullptr);
  scratch.SetImageIndex(std::numeric_limits<int32_t>::max());
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  int32_t count = 0;
  TBLMask* mask = nullptr;
  ReadTIFFStream(nullptr, Stream, count, scratch, progress, true, mask, true, true, false, false, nullptr);
  return aborting ? 0 : count;
}

}  // namespace bl
