// The TIFF writer's own pieces: the per-call context and the metadata tag
// helpers, shared by the directory writers of the image and EXIF blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/defs.h"

#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace bl {

class TBLBitmap;
class TBLQuantizer;
class TBLTIFFIFDWriter;
struct TProgressRec;

// TIFF field types the writers use.
enum : uint16_t {
  TIFF_BYTE = 1,
  TIFF_ASCII = 2,
  TIFF_SHORT = 3,
  TIFF_LONG = 4,
  TIFF_RATIONAL = 5,
  TIFF_UNDEFINED = 7,
  TIFF_SRATIONAL = 10
};

// State of one WriteTIFFStream call. The image side (compression, samples,
// palette) is filled once pixels are written; the bitmap-less road uses
// only the parameters and the progress record.
class TTIFFWriterContext {
public:
  TTIFFWriterContext(TIOParams& Params, TProgressRec& Progress);
  ~TTIFFWriterContext();
  TTIFFWriterContext(const TTIFFWriterContext&) = delete;
  TTIFFWriterContext& operator=(const TTIFFWriterContext&) = delete;

  int32_t Compression = 1;
  int32_t T4Options = 0;
  uint32_t FillOrder = 1;
  uint8_t Photomet = 2;
  int32_t Predictor = 1;
  std::unique_ptr<TBLQuantizer> qt;
  int32_t BitsPerSample = 8;
  uint32_t jpegquality = 0;
  uint8_t jpegcolorspace = ioJPEG_RGB;
  TIOParams& RefParams;
  bool hasalpha = false;

  // A header and one directory holding only the metadata tags, written at
  // the stream's position; the directory follows the header and its
  // collected values follow the directory. The number of images (1), or
  // 0 with the aborting flag set when a write fell short.
  int32_t WriteMetadataOnly(vcl::TStream& Stream);

  // One page from Bitmap: a new file at the stream's position, or (Insert)
  // a page added to the little-endian TIFF there. The parameters are
  // reconciled with what the bitmap can give and keep the values written.
  // The number of pages the file holds afterwards; 0 with the aborting
  // flag set when the insertion is refused or a write fell short.
  int32_t WriteImage(vcl::TStream& Stream, bool Insert, TBLBitmap& Bitmap);

private:
  bool& Aborting();
  // The reconciliation of the parameters with the bitmap, the work bitmap
  // and the coder's settings; afterwards the tags follow from the rows.
  void Reconcile(TBLBitmap& Bitmap);
  void ChooseCoding();
  void MatchRowsAndTags();
  void AddImageDataTags(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream);
  void WriteStrips(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream);
  void WriteJPEG(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream);
  void FormatRow(int32_t Row, uint8_t* Out);
  void AddTrailingTags(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream);
  // The bitmap the rows are read from: the caller's or fWorkCopy.
  TBLBitmap& Work() { return fWorkCopy ? *fWorkCopy : *fBitmap; }
  void TakeCopy(std::unique_ptr<TBLBitmap> Copy);
  // The metadata rows that also stand alone: the EXIF tags, or the image
  // description and resolution.
  void AddMetadataTags(TBLTIFFIFDWriter& IFD, vcl::TStream& Data);

  TProgressRec& fProgress;
  bool fLocalAborting = false;

  TBLBitmap* fBitmap = nullptr;
  std::unique_ptr<TBLBitmap> fWorkCopy;
  // The parameters being reconciled; written back to RefParams.
  int32_t fSamples = 3;
  TIOTIFFPhotometInterpret fPhotometric = ioTIFF_RGB;
  TIOTIFFCompression fCompression = ioTIFF_UNCOMPRESSED;
  bool fInvert = false;
  // Palette of Photomet 3 (from the quantiser, a bl8p bitmap's own, or
  // the two colours of a two-colour image written at one bit).
  std::vector<TRGB> fColorMap;
  bool fTwoColours = false;
  // Samples per written pixel without the alpha one, and bytes per row.
  int32_t fRowSamples = 3;
  int64_t fRowBytes = 0;
  std::vector<uint8_t> fInks;  // a row converted to CMYK
};

// One row in PackBits: runs of four or more equal bytes as runs, the rest
// as literals of up to 128 bytes. Appends to Out.
void PackBitsEncodeRow(const uint8_t* Row, int64_t Length, std::vector<uint8_t>& Out);

// A classic TIFF offset or length. Past 4 GB no offset reaches: the save
// fails as too large (the flag set, the reason recorded) and the value
// still raises EBLException "DWord out of range", as it always has.
uint32_t ClassicTIFFOffset(int64_t Value, bool& Aborting);

// Writes the directory: entry count, the entries in ascending tag order,
// the next-directory pointer, little-endian. Returns the position after it.
int64_t WriteTIFFIFD(vcl::TStream& Stream, TBLTIFFIFDWriter& IFD, uint32_t NextIFD, bool& Aborting);

// The metadata tags of a page, each with its data at the stream's next
// even position; nothing when the container is empty.
void WriteIPTCTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting);
void WriteXMPTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting);
void WriteImagingAnnotTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting);
void WritePelmoraAnnotTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting);
void WriteICCTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting);

}  // namespace bl
