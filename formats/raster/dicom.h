// DICOM medical images (type 28): the data set into the parameters'
// DICOM_Tags, frames of every common transfer syntax, and the writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/progress.h"
#include "params/dicom_dictionary.h"
#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLDicomTags;

// ---- Reading ---------------------------------------------------------------------------

// Header and data set into DICOM_Tags, then frame ImageIndex.
void ReadDICOMStream(vcl::TStream& Stream, TIOParams& IOParams, TBLBitmap* Bitmap, bool ParamsOnly,
                     TProgressRec& Progress);

// "DICM" after a 128-byte preamble.
bool IsDICOMStream(vcl::TStream& Stream);
// Frames of the stream, from a parameters-only read; 0 on failure. The
// position is restored.
int32_t ReadDICOMImageCount(vcl::TStream& Stream);
int32_t ReadDICOMFileImageCount(const std::string& FileName);

// The window value that means "no window set".
inline constexpr double kDicomUnsetWindow = 10000000.0;

// The state of reading one file: create, ReadHeader, ReadTags, then GetImage
// once per frame wanted. The fields are shared by the data-set reader, the
// frame decoder and the window routines.
class TDicomReadContext {
public:
  // Reads through a buffer over Stream from its current position (relative
  // positions when the settings ask for them). Progress is copied.
  TDicomReadContext(vcl::TStream& Stream, const TProgressRec& Progress);
  ~TDicomReadContext();
  TDicomReadContext(const TDicomReadContext&) = delete;
  TDicomReadContext& operator=(const TDicomReadContext&) = delete;

  // The preamble and "DICM"; without them the data set starts at the first
  // byte and is read as implicit VR little endian.
  void ReadHeader();
  // The data set into Params.DICOM_Tags, up to the main pixel data.
  void ReadTags(TIOParams& Params);
  // The image parameters, then (unless ParamsOnly) frame Params.ImageIndex
  // into DstBitmap. With ImageStream the frame's stored bytes are copied
  // there too. Bad data sets the progress record's Aborting flag.
  void GetImage(TBLBitmap* DstBitmap, TIOParams& Params, bool ParamsOnly, vcl::TStream* ImageStream);

  double GetWindowWidth() const { return WindowWidth; }
  double GetWindowCenter() const { return WindowCenter; }
  void SetWindowWidth(double Value) { WindowWidth = Value; }
  void SetWindowCenter(double Value) { WindowCenter = Value; }

  // True when the progress record's flag is set.
  bool Aborted() const { return Progress.Aborting != nullptr && *Progress.Aborting; }

  TIOParams* IOParams = nullptr;
  TBLBitmap* Bitmap = nullptr;
  TProgressRec Progress;
  // What the data set and the frames are read from: the buffered reader
  // over the caller's stream, or the inflated data set of a deflated file.
  // Positions below (ImagePos, ThumbPos, LastTagPos) are positions of it.
  vcl::TStream* Stream = nullptr;
  int64_t StreamSize = 0;
  int64_t LastTagPos = 0;
  int32_t SamplesPerPixel = 1;
  // Trimmed and upper-cased.
  std::string PhotometricInterpretation;
  int32_t PlanarConfiguration = 0;
  int32_t FrameCount = 1;
  // 0 unsigned, 1 signed.
  int32_t PixelRepresentation = 0;
  int32_t Width = 0, Height = 0;
  int32_t BitsAllocated = 0, BitsStored = 0;
  int32_t BytesPerChannel = 0;
  // Palette colour lookup tables, PaletteEntriesCount entries each (at most
  // 65536) once the descriptors and data were read, scaled to 0..65535 (an
  // 8-bit entry e is e × 257). Entry i is the colour of the stored value
  // PaletteFirstMapped[c] + i: a value v looks up
  // map[clamp(v − first, 0, size − 1)].
  std::vector<uint16_t> RMap, GMap, BMap;
  double WindowCenter = kDicomUnsetWindow, WindowWidth = kDicomUnsetWindow;
  double RescaleIntercept = 0, RescaleSlope = 0;
  // 2147483647 when absent.
  int32_t SmallestImagePixelValue = 2147483647, LargestImagePixelValue = 2147483647;
  bool InsideSharedFunctional = false;
  // Entries of the palette tables (a descriptor's 0 reads as 65536).
  int32_t PaletteEntriesCount = 0;
  int32_t PaletteFirstMapped[3] = {0, 0, 0};
  // Bits per table entry as the descriptor gives it (8 or 16).
  int32_t PaletteDepth = 0;
  bool Implicit = false;
  bool LittleEndian = true;
  // Trimmed.
  std::string TransferSyntax;
  // Start of a pixel-data value that begins with a JPEG/JFIF signature, -1
  // when none.
  int64_t ThumbPos = -1;
  // Start of the main pixel-data value, -1 when none.
  int64_t ImagePos = -1;
  // The representation the file gives the main pixel data (OW when it
  // gives none). Big endian files store OW data as 16-bit words.
  TBLDicomTagType PixelDataVR = dvOW;

  // Owned streams behind Stream.
  std::unique_ptr<vcl::TStream> OwnedReader;
  std::unique_ptr<vcl::TStream> InflatedDataSet;
};

// ---- Writing ---------------------------------------------------------------------------

// The pixel formats a DICOM file stores: grey of 1, 8, 16 and 32 (float)
// bits and 24-bit colour.
inline bool IsDICOMWritableFormat(TBLPixelFormat Format) {
  return Format == bl1g || Format == bl8g || Format == bl16g || Format == bl24RGB || Format == bl32f;
}

struct TBLDicomWriteContext;
struct TBLDicomWriteContextDeleter {
  void operator()(TBLDicomWriteContext* Context) const;
};
using TBLDicomWriter = std::unique_ptr<TBLDicomWriteContext, TBLDicomWriteContextDeleter>;

// Writes the preamble, "DICM" and every element of Params.DICOM_Tags (after
// preparing the image-describing ones when SetImageTags), up to the pixel
// data. Raises EBLException for a layout the writer cannot store.
TBLDicomWriter BeginDICOMWrite(vcl::TStream& Stream, TIOParams& Params, int32_t ImagesCount, TProgressRec& Progress,
                               bool SetImageTags);
// One frame: RawStream's whole content when given (already in the transfer
// syntax's form), else Bitmap encoded. Calls beyond the announced count do
// nothing.
void AddDICOMImage(TBLDicomWriteContext& Context, TBLBitmap* Bitmap, vcl::TStream* RawStream);
// Completes the pixel data element and flushes. The context is freed by its
// owner afterwards.
void EndDICOMWrite(TBLDicomWriteContext& Context);

// Rewrites Source's data set as Tags (none: the source's own image
// elements only) into Dest, keeping the pixel data bytes. True unless
// aborted; raises EBLException for a source without content.
bool InjectDICOMTagsStream(vcl::TStream& Source, TBLDicomTags* Tags, vcl::TStream& Dest);

}  // namespace bl
