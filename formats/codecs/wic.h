// The imaging-component bridge: formats that the system's codec layer
// decodes (HD Photo, DDS, HEIF, WebP and the rest of its list), its
// encoders, and the bitmap source the layer's converters work on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/defs.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "platform/wic/wic.h"

namespace vcl {
class TStream;
class TObject;
}  // namespace vcl

namespace bl {

class TBLBitmap;

// Whether the codec layer is present; asked once, then remembered.
bool IsWICAvailable();
// Tests and the program may turn the layer off or on; nullopt goes back
// to the remembered answer.
void SetWICAvailableOverride(std::optional<bool> Value);

// The codec layer has a decoder for the stream (its codecs' header
// probes): FileType 99 accepts any, another type needs the decoder's class
// to map to that type. False when the layer is not available. Restores
// the position.
bool IsWICFormatStream(vcl::TStream& Stream, TIOFileType FileType);
// Frames of the stream's decoder; 0 when none opens. The count routine of
// the WIC registry rows (the same as ProbeWICStream).
int32_t CountWICFrames(vcl::TStream& Stream);
// Frames of the decoder for FileType (0: the layer chooses); 0 when the
// layer is not available or no decoder opens.
int32_t GetWICFrameCount(vcl::TStream& Stream, TIOFileType FileType);
// GetWICFrameCount for type 0 with the stream position restored.
int32_t ProbeWICStream(vcl::TStream& Stream);

// FileType 0 lets the layer choose the decoder. Reads frame ImageIndex;
// sets Aborting when the stream cannot be decoded.
bool ReadWICStream(vcl::TStream& Stream, TIOFileType FileType, TBLBitmap* Bitmap, bool ParamsOnly,
                   TProgressRec& Progress, TIOParams& IOParams);
// Sets Aborting when no encoder opens or the encoder fails. TargetName is
// the file being written ("" for a stream): one ending in ".avif" or
// ".avifs" asks the HEIF encoder for AV1, any other for its default
// (HEVC). The file an image was loaded from has no say.
void WriteWICStream(vcl::TStream& Stream, TIOFileType FileType, TBLBitmap* Bitmap, TProgressRec& Progress,
                    TIOParams& IOParams, const std::string& TargetName = std::string());

// ---- Identifiers and pixel formats -------------------------------------------

// The file type of a decoder's class: 0 for the all-zero identifier, 99
// for one this program does not know.
TIOFileType DecoderToFileType(const wic::CLSID& Clsid);
// The container of a file type; false for types without one.
bool FileTypeToContainer(TIOFileType FileType, wic::GUID& Container);
// blNull for formats without a pixel format here; Alpha tells whether the
// format carries alpha. 8bppIndexed raises "Cannot process indexed!": its
// alpha needs the palette (see SourcePixelFormat).
TBLPixelFormat WICToPixelFormat(const wic::WICPixelFormatGUID& Format, bool& Alpha);
// The layout written for a pixel format; Alpha chooses the alpha column
// (bl24RGB and bl32RGB). Other formats raise "Unsupported pixel format".
wic::WICPixelFormatGUID PixelFormatToWIC(TBLPixelFormat PixelFormat, bool Alpha);

// ---- Reader --------------------------------------------------------------------

// What a codec says about itself.
struct TBLWICCodecDetails {
  std::string FriendlyName, Author, Version, FileExtensions;
  wic::CLSID Clsid;
};

class TBLWICReader {
public:
  TBLWICReader();
  ~TBLWICReader();
  TBLWICReader(const TBLWICReader&) = delete;
  TBLWICReader& operator=(const TBLWICReader&) = delete;

  void Close();
  bool IsAvailable() const;
  // The stream must live as long as the decoder (until Close): a stream
  // not at position 0 is copied from its position on.
  bool Open(vcl::TStream& Stream, TIOFileType FileType);
  bool Open(const std::string& FileName, TIOFileType FileType);
  int32_t FrameCount() const;
  // The size of the current frame (after GetFrame); 0 without one.
  int32_t FrameWidth() const;
  int32_t FrameHeight() const;
  // Decodes frame FrameIndex into Bitmap (nothing with ParamsOnly) and
  // fills IOParams when given. False and Aborting set on any failure.
  bool GetFrame(int32_t FrameIndex, TBLBitmap* Bitmap, bool ParamsOnly, const TBLProgressEvent& OnProgress,
                vcl::TObject* Sender, bool* Aborting, TIOParams* IOParams);
  // The raw value of a metadata query of the current frame (empty when
  // there is none).
  void QueryMetadata(const std::string& Query, wic::PROPVARIANT& Result);
  bool HasQueryReader() const { return static_cast<bool>(fQueryReader); }
  bool HasDecoder() const { return static_cast<bool>(fDecoder); }

  bool DecoderInfo(const std::string& FileName, TBLWICCodecDetails& Details);
  bool DecoderInfo(vcl::TStream& Stream, TBLWICCodecDetails& Details);
  bool DecoderInfo(TIOFileType FileType, TBLWICCodecDetails& Details);

  double DpiX() const { return fDpiX; }
  double DpiY() const { return fDpiY; }

private:
  wic::IStream* WrapStream(vcl::TStream& Stream);

  bool fOLEInitialized = false;
  wic::TComPtr<wic::IWICImagingFactory> fWICImagingFactory;
  wic::TComPtr<wic::IWICBitmapDecoder> fDecoder;
  wic::TComPtr<wic::IWICBitmapFrameDecode> fFrame;
  wic::TComPtr<wic::IWICMetadataQueryReader> fQueryReader;
  wic::TComPtr<wic::IStream> fStream;
  double fDpiX = 0, fDpiY = 0;
  std::unique_ptr<vcl::TStream> fFileStream;
  std::unique_ptr<vcl::TStream> fData;
};

// Fills the TIFF and EXIF fields of IOParams from the reader's current
// frame (nothing without the layer, a decoder or a query reader).
void ReadWICMetadata(TBLWICReader& Reader, TIOParams& IOParams);

// ---- Writer --------------------------------------------------------------------

enum TBLWICTIFFCompressionMethod : uint8_t {
  blWICTiffCompressionDontCare,
  blWICTiffCompressionNone,
  blWICTiffCompressionCCITT3,
  blWICTiffCompressionCCITT4,
  blWICTiffCompressionLZW,
  blWICTiffCompressionRLE,
  blWICTiffCompressionZIP
};

class TBLWICWriter {
public:
  TBLWICWriter();
  ~TBLWICWriter();
  TBLWICWriter(const TBLWICWriter&) = delete;
  TBLWICWriter& operator=(const TBLWICWriter&) = delete;

  bool IsAvailable() const { return static_cast<bool>(fWICImagingFactory); }
  bool EncoderInfo(TIOFileType FileType, TBLWICCodecDetails& Details);
  // The stream must live until Close.
  bool Open(vcl::TStream& Stream, TIOFileType FileType);
  // FileType 0 is taken from the name's extension; the file is created.
  bool Open(const std::string& FileName, TIOFileType FileType);
  // Commits and releases the encoder; false when the commit failed (what
  // was written is then not a whole file). True without an encoder.
  bool Close();
  // Raises "WIC Failure: ..." when a step of the encoder fails.
  void PutFrame(TBLBitmap& Bitmap, TIOParams* IOParams, const TBLProgressEvent& OnProgress, vcl::TObject* Sender);

  double DpiX = 0, DpiY = 0;
  double ImageQuality = -1;
  double CompressionQuality = -1;
  bool Lossless = false;
  bool UseCodecOptions = false;
  uint32_t Quality = 1;
  uint32_t Overlap = 1;
  uint32_t Subsampling = 3;
  uint32_t HorizontalTileSlices = 0;
  uint32_t VerticalTileSlices = 0;
  bool FrequencyOrder = true;
  TBLWICTIFFCompressionMethod TIFFCompressionMethod = blWICTiffCompressionNone;
  // HEIF frames are compressed with AV1 (an AVIF file).
  bool HeifAV1 = false;

private:
  bool fOLEInitialized = false;
  wic::TComPtr<wic::IWICImagingFactory> fWICImagingFactory;
  wic::TComPtr<wic::IWICBitmapEncoder> fEncoder;
  wic::TComPtr<wic::IStream> fStream;
  std::unique_ptr<vcl::TStream> fFileStream;
  TIOFileType fFileType = 0;
};

// ---- Bitmaps as sources ------------------------------------------------------------

// An IWICBitmapSource over Bitmap (and AlphaBitmap, bl8g at the same size,
// when given: bl24RGB then reads as 32bppBGRA, bl32RGB as 32bppBGRA).
// FourthByteAlpha: a bl32RGB bitmap holds alpha in its fourth bytes
// (32bppBGRA without an alpha bitmap). Neither bitmap is owned; both must
// outlive the object.
class TBLWICBitmapWrapper : public wic::TComObject<wic::IWICBitmapSource> {
public:
  // A new object with one reference, held by the answer.
  static wic::TComPtr<wic::IWICBitmapSource> Create(TBLBitmap* Bitmap, TBLBitmap* AlphaBitmap,
                                                    bool FourthByteAlpha = false);

  wic::HRESULT QueryInterface(wic::REFIID Iid, void** Object) override;
  wic::HRESULT GetSize(uint32_t* Width, uint32_t* Height) override;
  wic::HRESULT GetPixelFormat(wic::WICPixelFormatGUID* Format) override;
  wic::HRESULT GetResolution(double* DpiX, double* DpiY) override;
  wic::HRESULT CopyPalette(wic::IWICPalette* Palette) override;
  wic::HRESULT CopyPixels(const wic::WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) override;

private:
  TBLWICBitmapWrapper(TBLBitmap* Bitmap, TBLBitmap* AlphaBitmap, bool FourthByteAlpha)
      : fBitmap(Bitmap), fAlphaBitmap(AlphaBitmap), fFourthByteAlpha(FourthByteAlpha) {}
  TBLBitmap* fBitmap;
  TBLBitmap* fAlphaBitmap;
  bool fFourthByteAlpha;
};

// Copies Source into Bitmap in the pixel format of its own layout (no
// conversion); a 32bppBGRA source gives bl24RGB with its alpha into
// AlphaBitmap when given. Raises "WIC Failure: ..." on a failing step.
void CopyWICSourceToBitmap(wic::IWICImagingFactory* Factory, wic::IWICBitmapSource* Source, TBLBitmap* Bitmap,
                           const TBLProgressEvent& OnProgress, vcl::TObject* Sender, TBLBitmap* AlphaBitmap);

}  // namespace bl
