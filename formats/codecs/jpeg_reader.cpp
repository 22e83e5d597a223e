// Reading JPEG: the reader driven through the codec interface, the ICC
// chunk pre-scan and the measure of a datastream's length.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/jpeg_markers.h"
#include "formats/codecs/jpeg_reader_internal.h"
#include "formats/codecs/wic.h"
#include "foundation/failure.h"
#include "foundation/geometry.h"
#include "foundation/imaging_engines.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "params/annotations.h"
#include "params/buffered_streams.h"
#include "params/exif_block.h"
#include "params/metadata.h"

namespace bl {

namespace {

using namespace jpegmarker;
constexpr int32_t kBufferSize = 65536;
// The size the EXIF-thumbnail mode decodes to when the file has no
// thumbnail.
constexpr int32_t kThumbnailFallbackSize = 300;

// How far the bitmap may outgrow the data behind the start of the file. A
// flat picture costs a Huffman-coded file two bits per 8 x 8 block at the
// least; a grey block widened to 24-bit pixels makes 192 bitmap bytes of
// those two bits (768 per byte), colour files less. Arithmetic coding goes
// lower still; such files decode up to the unbacked floor.
constexpr int64_t kMaxExpansion = 4096;

TBLImagingEngine CurrentJPEGEngine() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->ActiveJPEGEngine(false) : blenNone;
}

// A read that an exception stopped: the library's own text when the
// codec gave up, else what the exception says.
void FailByCodecException(TProgressRec& Progress, TBLGenericJPEG* Codec, const std::exception& E) {
  const std::string library = Codec != nullptr && dynamic_cast<const EBLJpegException*>(&E) != nullptr
                                  ? Codec->ErrorMessage()
                                  : std::string();
  if (!library.empty())
    Fail(Progress, Codec->DataEnded() ? blfkCutShort : blfkCodecFailed, "libjpeg: " + library);
  else
    FailByException(Progress, E);
}

// Runs Step; an exception of the codec (or any other) fails the read: bad
// data never raises out of the reader. Running out of memory is no verdict
// on the data and passes on (every size was checked before).
template <class F>
bool Guarded(TProgressRec& Progress, TBLGenericJPEG* Codec, F&& Step) {
  try {
    Step();
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    FailByCodecException(Progress, Codec, e);
    return false;
  }
}

// Output pixel format of the bitmap.
TBLPixelFormat BitmapFormat(BLJ_COLOR_SPACE Out, bool NativePixelFormat) {
  if (!NativePixelFormat) return bl24RGB;
  switch (Out) {
    case BLJCS_GRAYSCALE: return bl8g;
    case BLJCS_CMYK: return blCMYK;
    default: return bl24RGB;
  }
}

// Scaled size as the library computes it: the ceiling of size / Denominator.
int32_t ScaledSize(int32_t Size, int32_t Denominator) {
  return static_cast<int32_t>((static_cast<int64_t>(Size) + Denominator - 1) / Denominator);
}

}  // namespace

namespace jpegread {

using namespace jpegmarker;

bool HasProfile(const TIOParams& IOParams) {
  const TBLICC* icc = IOParams.InputICCProfileIfAssigned();
  return icc != nullptr && (icc->IsValid() || icc->RawLength() > 0);
}

bool SetUpColourManagement(TIOParams& IOParams) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (IOParams.EXIF_InteropIndex() == "R03" && !HasProfile(IOParams) && settings != nullptr &&
      (settings->EXIFInteroperabilityIndexUsage() == bliiApplyOnly ||
       settings->EXIFInteroperabilityIndexUsage() == bliiApplyAndReset))
    IOParams.InputICCProfile()->Assign_AdobeRGB1998();
  return HasProfile(IOParams) && settings != nullptr && settings->EnableCMS();
}

int32_t FramePrecision(vcl::TStream& Stream, bool& Baseline) {
  Baseline = false;
  TStreamPositionGuard guard(Stream);
  uint8_t b[4];
  if (!ReadExact(Stream, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return 0;
  for (int32_t n = 0; n < 4096; ++n) {
    if (!ReadExact(Stream, b, 2) || b[0] != 0xFF) return 0;
    // FF bytes before a code are fill.
    while (b[1] == 0xFF)
      if (!ReadExact(Stream, b + 1, 1)) return 0;
    const uint8_t code = b[1];
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    if (code == 0xD8 || code == 0xD9 || code == 0xDA) return 0;
    if (!ReadExact(Stream, b, 2)) return 0;
    const int32_t length = GetBE16(b);
    if (length < 2) return 0;
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (length < 3 || !ReadExact(Stream, b, 1)) return 0;
      Baseline = code == 0xC0;
      return b[0];
    }
    Stream.Seek(length - 2, vcl::soCurrent);
  }
  return 0;
}

// DpiX, DpiY: the resolution the JFIF header gave, before the setters'
// fallback for values below 2.
void ReadMetadataMarkers(TIOParams& IOParams, bool ParamsOnly, int32_t DpiX, int32_t DpiY, bool& AdjustOrientation) {
  TBLMarkerList& list = *IOParams.JPEG_MarkerList();
  const int32_t count = list.Count();
  for (int32_t i = 0; i < count; ++i) {
    if (list.GetMarkerType(i) != kAPP13) continue;
    if (IOParams.IPTC_Info()->LoadFromStandardBuffer(list.GetMarkerData(i), list.GetMarkerLength(i))) break;
  }

  const int32_t dpiX = DpiX, dpiY = DpiY;
  for (int32_t i = 0; i < count; ++i) {
    if (list.GetMarkerType(i) != kAPP1) continue;
    if (!ParseEXIFBlock(list.GetMarkerData(i), list.GetMarkerLength(i), IOParams, true)) continue;
    if (dpiX == 1 && dpiY == 1) {
      // The JFIF header gave only an aspect ratio: EXIF tells the resolution.
      const double factor = IOParams.EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
      IOParams.SetDpiX(static_cast<int32_t>(IOParams.EXIF_XResolution() * factor));
      IOParams.SetDpiY(static_cast<int32_t>(IOParams.EXIF_YResolution() * factor));
    } else {
      IOParams.SetDpiX(dpiX);
      IOParams.SetDpiY(dpiY);
    }
    if (IOParams.JPEG_EnableAdjustOrientation() && !ParamsOnly) AdjustOrientation = true;
    break;
  }

  for (int32_t i = 0; i < count; ++i) {
    if (list.GetMarkerType(i) != kAPP1) continue;
    if (FindXMPPacket(list.GetMarkerData(i), list.GetMarkerLength(i)) == nullptr) continue;
    ReadXMPPacket(list.GetMarkerData(i), list.GetMarkerLength(i), IOParams);
    break;
  }

  for (int32_t i = 0; i < count; ++i) {
    if (list.GetMarkerType(i) != kAPP1) continue;
    bool vudari = false;
    if (!TBLPelmoraAnnot::BufferContainsPelmoraAnnot(list.GetMarkerData(i), list.GetMarkerLength(i), vudari))
      continue;
    IOParams.PelmoraAnnot()->LoadFromBuffer(list.GetMarkerData(i), list.GetMarkerLength(i));
    break;
  }
}

}  // namespace jpegread

namespace {

using jpegread::HasProfile;

// What the row decoding needs of the call.
struct TDecodeArgs {
  TBLGenericJPEG* Codec;
  TBLBitmap* Bitmap;
  TIOParams* IOParams;
  TProgressRec* Progress;
  BLJ_COLOR_SPACE File, Out;
  bool RawColor, InvertCMYK, UseICC, NativeEngine, NativePixelFormat;
  int32_t MaxRows;
  int64_t Backing;
};

// Decodes the rows after the header; returns the rows delivered. Codec
// failures set Aborting; rows never reached are cleared.
int32_t DecodeRows(const TDecodeArgs& a, bool& Aborting) {
  TBLGenericJPEG& codec = *a.Codec;
  TBLBitmap& bitmap = *a.Bitmap;
  TProgressRec& progress = *a.Progress;
  if (a.Out == BLJCS_UNKNOWN) {
    // Components the library cannot name give no picture: a load that
    // decodes nothing never succeeds.
    Fail(progress, blfkNotSupported, "a colour space libjpeg cannot convert");
    return 0;
  }
  const TBLPixelFormat format = BitmapFormat(a.Out, a.NativePixelFormat);
  const int32_t fileW = codec.Decomp_GetImageWidth(), fileH = codec.Decomp_GetImageHeight();
  const int32_t denominator = a.IOParams->JPEG_Scale_Used();
  // Refused before the library or the bitmap allocates anything.
  if (!ImageSizeBacked(ScaledSize(fileW, denominator), ScaledSize(fileH, denominator), format, a.Backing,
                       kMaxExpansion)) {
    Fail(progress, blfkTooLarge,
         std::to_string(fileW) + " x " + std::to_string(fileH) + " pixels is beyond the size budget for the file's data");
    return 0;
  }
  if (!Guarded(progress, &codec, [&] { codec.Decomp_StartDecompress(); }) || Aborting) return 0;

  const int32_t width = codec.Decomp_GetOutputWidth(), height = codec.Decomp_GetOutputHeight();
  a.IOParams->SetWidth(width);
  a.IOParams->SetHeight(height);
  // An alpha channel left from an earlier image would survive the
  // allocation; a JPEG brings none.
  if (bitmap.AlphaChannelOpt() != nullptr) bitmap.RemoveAlphaChannel(false, 0);
  if (!ImageSizeBacked(width, height, format, a.Backing, kMaxExpansion) ||
      !bitmap.Allocate(width, height, format, blNoFill, 255)) {
    Fail(progress, blfkTooLarge, "no memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    return 0;
  }
  std::vector<uint8_t> work(static_cast<size_t>(width) * 4);
  int32_t maxRows = a.MaxRows < 0 ? bitmap.Height() : a.MaxRows;

  progress.per1 = height > 0 ? 100.0 / height : 0;
  progress.val = 0;
  int32_t lastPercent = -1;
  TBLConvertColorFunction convert = ConvertColorRow;
  if (TBLGlobalSettings* settings = BLGlobalSettings(); settings != nullptr && settings->ConvertColorFunction())
    convert = settings->ConvertColorFunction();
  const bool swap = a.File == BLJCS_RGB && (a.RawColor || a.NativeEngine);

  int32_t rows = 0;
  try {
    while (codec.Decomp_GetOutputScanline() < height && rows < maxRows) {
      auto* row = static_cast<uint8_t*>(bitmap.GetScanline(rows));
      if (row == nullptr) break;
      uint8_t* target = row;
      int32_t got = 0;
      switch (a.Out) {
        case BLJCS_GRAYSCALE:
          if (format == bl8g) {
            got = codec.Decomp_ReadScanlines(&target, 1);
          } else {
            target = work.data();
            got = codec.Decomp_ReadScanlines(&target, 1);
            for (int32_t x = 0; x < width && got > 0; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = work[x];
          }
          break;
        case BLJCS_RGB:
          if (a.UseICC) {
            target = work.data();
            got = codec.Decomp_ReadScanlines(&target, 1);
            if (got > 0)
              convert(work.data(), a.File == BLJCS_RGB ? blcmsRGB : blcmsBGR, row, a.IOParams, width, blcmsBGR);
          } else {
            got = codec.Decomp_ReadScanlines(&target, 1);
            if (swap && got > 0) SwapRB(row, width);
          }
          break;
        case BLJCS_YCbCr: got = codec.Decomp_ReadScanlines(&target, 1); break;
        case BLJCS_CMYK:
          if (format == bl24RGB) {
            target = work.data();
            got = codec.Decomp_ReadScanlines(&target, 1);
            if (Aborting) break;
            if (got > 0) {
              if (a.InvertCMYK)
                for (size_t i = 0; i < static_cast<size_t>(width) * 4; ++i) work[i] = static_cast<uint8_t>(255 - work[i]);
              convert(work.data(), blcmsCMYK, row, a.IOParams, width, blcmsBGR);
            }
          } else {
            got = codec.Decomp_ReadScanlines(&target, 1);
          }
          break;
        default: got = 1; break;
      }
      if (Aborting) break;
      // The library delivers nothing only when it cannot go on.
      if (got <= 0) break;
      rows += got;
      progress.val += got;
      if (!DoProgressIfChanged(progress, static_cast<int32_t>(progress.val * progress.per1), lastPercent)) break;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    FailByCodecException(progress, &codec, e);
  }
  // Rows the decoding never reached are black, never left as they came.
  const size_t rowBytes = static_cast<size_t>(bitmap.RowLen());
  for (int32_t y = rows; y < bitmap.Height(); ++y) {
    void* line = bitmap.GetScanline(y);
    if (line != nullptr) std::memset(line, 0, rowBytes);
  }
  if (rows < maxRows) Fail(progress, blfkCutShort, "the data ends after " + std::to_string(rows) + " rows");
  return rows;
}

}  // namespace

int32_t ReadJPEGStream(vcl::TStream& Stream, vcl::TStream* TablesStream, TBLBitmap* Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress, bool ParamsOnly, bool RawColor, bool ReadMetadata, bool InvertCMYK,
                       bool ApplyICC, bool ReadICC, int32_t MaxRows, bool NativePixelFormat) {
  std::unique_ptr<TBLGenericJPEG> codec;
  return ReadJPEGStreamWithCodec(Stream, TablesStream, Bitmap, IOParams, Progress, ParamsOnly, RawColor, ReadMetadata,
                                 InvertCMYK, ApplyICC, ReadICC, MaxRows, NativePixelFormat, codec, false);
}

int32_t ReadJPEGStreamWithCodec(vcl::TStream& Stream, vcl::TStream* TablesStream, TBLBitmap* Bitmap,
                                TIOParams& IOParams, TProgressRec& Progress, bool ParamsOnly, bool RawColor,
                                bool ReadMetadata, bool InvertCMYK, bool ApplyICC, bool ReadICC, int32_t MaxRows,
                                bool NativePixelFormat, std::unique_ptr<TBLGenericJPEG>& Codec, bool KeepCodec) {
  bool ownFlag = false;
  if (Progress.Aborting == nullptr) Progress.Aborting = &ownFlag;
  struct TRestoreFlag {
    TProgressRec& p;
    bool* own;
    ~TRestoreFlag() {
      if (p.Aborting == own) p.Aborting = nullptr;
    }
  } restoreFlag{Progress, &ownFlag};
  bool& aborting = *Progress.Aborting;

  const TBLImagingEngine engine = CurrentJPEGEngine();
  if (engine == blenWIC) {
    IOParams.SetImageIndex(0);
    ReadWICStream(Stream, 3, Bitmap, ParamsOnly, Progress, IOParams);
    return 0;
  }
  if (engine == blenNone) {
    Fail(Progress, blfkNotSupported, "no JPEG codec is available");
    return 0;
  }

  // The EXIF thumbnail in place of the image, or the image scaled down when
  // there is none. A parameters-only read has no bitmap to fill.
  if (IOParams.JPEG_GetExifThumbnail() && !ParamsOnly && Bitmap != nullptr) {
    const int64_t entry = Stream.Position();
    if (IOParams.EXIF_Bitmap() != nullptr) IOParams.EXIF_Bitmap()->FreeImage(true);
    IOParams.SetJPEG_GetExifThumbnail(false);
    const int32_t width = IOParams.Width(), height = IOParams.Height();
    ReadJPEGStream(Stream, TablesStream, Bitmap, IOParams, Progress, true, RawColor, true, InvertCMYK, ApplyICC, false,
                   -1, IOParams.NativePixelFormat());
    // Back to where this datastream starts (a container may hold it at an
    // offset), not to the stream's start.
    Stream.SetPosition(entry);
    IOParams.SetJPEG_GetExifThumbnail(true);
    if (IOParams.EXIF_Bitmap() != nullptr && !IOParams.EXIF_Bitmap()->IsEmpty()) {
      Bitmap->AssignEx(IOParams.EXIF_Bitmap(), false);
      return 0;
    }
    if (IOParams.JPEG_Scale() == ioJPEG_FULLSIZE) {
      IOParams.SetLoadToWidth(kThumbnailFallbackSize);
      IOParams.SetLoadToHeight(kThumbnailFallbackSize);
      IOParams.SetJPEG_Scale(ioJPEG_AUTOCALC);
      IOParams.SetJPEG_GetExifThumbnail(false);
      ReadJPEGStream(Stream, TablesStream, Bitmap, IOParams, Progress, false, RawColor, true, InvertCMYK, ApplyICC,
                     false, -1, IOParams.NativePixelFormat());
      IOParams.SetJPEG_Scale(ioJPEG_FULLSIZE);
      IOParams.SetWidth(width);
      IOParams.SetHeight(height);
      IOParams.SetJPEG_GetExifThumbnail(true);
      return 0;
    }
    Stream.SetPosition(entry);
    IOParams.SetWidth(width);
    IOParams.SetHeight(height);
    IOParams.SetOriginalWidth(width);
    IOParams.SetOriginalHeight(height);
  }

  IOParams.SetJPEG_WarningTot(0);
  IOParams.SetJPEG_WarningCode(0);
  const int64_t start = FindJPEGStart(Stream, true);
  if (start < 0) {
    Fail(Progress, blfkNotThisFormat, "no start-of-image marker");
    return 0;
  }
  Stream.SetPosition(start);
  if (ReadICC) ReadJPEGICCProfile(Stream, IOParams);

  // Steps that close the call however it ended, on either path.
  auto closeProfile = [&](bool UseICC) {
    if (ApplyICC && UseICC) {
      TBLICC* icc = IOParams.InputICCProfileIfAssigned();
      if (icc != nullptr && icc->IsTransforming()) icc->FreeTransform();
      // The pixels now carry the converted colours.
      IOParams.JPEG_MarkerList()->DeleteMarkerInstances(kAPP2);
      TBLGlobalSettings* settings = BLGlobalSettings();
      if (settings != nullptr && settings->EXIFInteroperabilityIndexUsage() == bliiApplyAndReset) {
        IOParams.SetEXIF_InteropIndex("");
        IOParams.SetEXIF_InteropVersion("");
      }
    } else if (HasProfile(IOParams) && Bitmap != nullptr) {
      Bitmap->ColorProfile()->Assign(IOParams.InputICCProfileIfAssigned());
    }
  };
  auto turnUpright = [&](bool AdjustOrientation) {
    if (!AdjustOrientation || Bitmap == nullptr) return;
    try {
      ApplyEXIFOrientation(*Bitmap, IOParams.EXIF_Orientation());
    } catch (const std::exception& e) {
      Fail(Progress, blfkDamaged, std::string("the picture could not be turned upright: ") + e.what());
    }
    IOParams.SetEXIF_Orientation(1);
  };

  // Samples deeper than 8 bits: the codec has no decoder for them, the
  // 12-bit library has. Only a datastream read whole and on its own goes
  // there; strips that share a codec or tables stay with the codec.
  if (engine == blenNative && Codec == nullptr && !KeepCodec && TablesStream == nullptr) {
    bool baseline = false;
    const int32_t precision = jpegread::FramePrecision(Stream, baseline);
    // A baseline frame has 8-bit samples by definition: one that claims
    // more is damaged, and stays with the codec, which refuses it.
    if (precision != 0 && precision != 8 && !baseline) {
      bool deepICC = false, deepUpright = false;
      int32_t deepRows = 0;
      try {
        deepRows = jpegread::ReadDeepJPEG(Stream, Bitmap, IOParams, Progress, ParamsOnly, ReadMetadata, MaxRows,
                                          NativePixelFormat, aborting, deepICC, deepUpright);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        FailByException(Progress, e);
      }
      closeProfile(deepICC);
      turnUpright(deepUpright);
      return ParamsOnly ? 0 : deepRows;
    }
  }

  // Creating the codec is the one failure that leaves the reader (the
  // plug-in's missing library among them).
  const bool reused = Codec != nullptr;
  if (!reused) {
    Codec = CreateJPEGCodecForEngine(engine, TBLJPEGCodecUse::Read);
    Codec->Decomp_AllocDecompStruct();
    Codec->CreateErrorManager(&aborting);
    Codec->Decomp_SetErrorManager();
    Codec->Decomp_CreateDecompress();
  }
  TBLGenericJPEG& codec = *Codec;
  const bool nativeEngine = engine == blenNative;

  bool useICC = false;
  bool adjustOrientation = false;
  int32_t rows = 0;

  // Everything between creation and release; an early return is an end of
  // the call, after which the closing steps still run.
  auto body = [&] {
    if (aborting) return;
    if (!reused && TablesStream != nullptr && TablesStream != &Stream && !ParamsOnly) {
      // Tables come from the file as much as the image does.
      if (!Guarded(Progress, &codec, [&] {
            codec.Decomp_SetupReadStream(TablesStream, &aborting);
            codec.Decomp_ReadHeader(false);
          }))
        return;
    }
    codec.Decomp_SetupReadStream(&Stream, &aborting);
    if (aborting) return;
    if (!Guarded(Progress, &codec, [&] {
          codec.Decomp_SaveMarkers(kCOM, 0xFFFF);
          for (int32_t code = kAPP0; code <= 0xEF; ++code) codec.Decomp_SaveMarkers(code, 0xFFFF);
          codec.Decomp_ReadHeader(true);
        }))
      return;

    // The JFIF resolution as stored; the setters turn values below 2 (an
    // aspect ratio) into the default, so EXIF is asked by these.
    int32_t jfifX = IOParams.DpiX(), jfifY = IOParams.DpiY();
    switch (codec.Decomp_GetDensityUnit()) {
      case 0:
      case 1:
        jfifX = codec.Decomp_GetXDensity();
        jfifY = codec.Decomp_GetYDensity();
        break;
      case 2:
        jfifX = static_cast<int32_t>(codec.Decomp_GetXDensity() * 2.54);
        jfifY = static_cast<int32_t>(codec.Decomp_GetYDensity() * 2.54);
        break;
      default: break;
    }
    IOParams.SetDpiX(jfifX);
    IOParams.SetDpiY(jfifY);

    TBLMarkerList& markers = *IOParams.JPEG_MarkerList();
    markers.Clear();
    bool jfifSkipped = false;
    for (codec.Decomp_GetMarkerList(); codec.HasMarkers(); codec.GetMarkerNext()) {
      const uint8_t id = codec.GetMarkerID();
      // The JFIF header is the codec's to write; later APP0 markers stay.
      if (id == kAPP0 && !jfifSkipped) {
        jfifSkipped = true;
        continue;
      }
      const int32_t length = std::clamp<int32_t>(codec.GetMarkerLength(), 0, 0xFFFF);
      markers.AddMarker(id, codec.GetMarkerData(), static_cast<uint16_t>(length));
    }

    if (ReadMetadata && IOParams.GetMetaData())
      jpegread::ReadMetadataMarkers(IOParams, ParamsOnly, jfifX, jfifY, adjustOrientation);
    useICC = jpegread::SetUpColourManagement(IOParams);

    if (aborting) return;
    IOParams.SetImageCount(1);
    IOParams.SetBitsPerSample(8);
    const BLJ_COLOR_SPACE file = codec.Decomp_GetJpegColorSpace();
    codec.Decomp_SetOutColorSpace(file);
    switch (file) {
      case BLJCS_GRAYSCALE:
        IOParams.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
        IOParams.SetSamplesPerPixel(1);
        break;
      case BLJCS_RGB:
        IOParams.SetJPEG_ColorSpace(ioJPEG_RGB);
        IOParams.SetSamplesPerPixel(3);
        break;
      case BLJCS_YCbCr:
        IOParams.SetJPEG_ColorSpace(ioJPEG_YCbCr);
        IOParams.SetSamplesPerPixel(3);
        if (!RawColor) codec.Decomp_SetOutColorSpace(BLJCS_RGB);
        break;
      case BLJCS_CMYK:
        IOParams.SetJPEG_ColorSpace(ioJPEG_CMYK);
        IOParams.SetSamplesPerPixel(4);
        break;
      case BLJCS_YCCK:
        IOParams.SetJPEG_ColorSpace(ioJPEG_YCbCrK);
        IOParams.SetSamplesPerPixel(4);
        codec.Decomp_SetOutColorSpace(BLJCS_CMYK);
        break;
      default: break;
    }
    switch (IOParams.JPEG_DCTMethod()) {
      case ioJPEG_ISLOW: codec.Decomp_SetDCTMethod(BLJDCT_ISLOW); break;
      case ioJPEG_IFAST: codec.Decomp_SetDCTMethod(BLJDCT_IFAST); break;
      case ioJPEG_FLOAT: codec.Decomp_SetDCTMethod(BLJDCT_FLOAT); break;
      default: break;
    }
    IOParams.FreeColorMap();
    IOParams.SetJPEG_Progressive(codec.Decomp_GetProgressiveMode());
    const int32_t fileW = codec.Decomp_GetImageWidth(), fileH = codec.Decomp_GetImageHeight();
    IOParams.SetOriginalWidth(fileW);
    IOParams.SetOriginalHeight(fileH);

    int32_t denominator = 1;
    switch (IOParams.JPEG_Scale()) {
      case ioJPEG_AUTOCALC:
        denominator = ScaleDownDivisor(fileW, fileH, IOParams.LoadToWidth(), IOParams.LoadToHeight());
        break;
      case ioJPEG_HALF: denominator = 2; break;
      case ioJPEG_QUARTER: denominator = 4; break;
      case ioJPEG_EIGHTH: denominator = 8; break;
      default: break;
    }
    codec.Decomp_SetScale(1, denominator);
    IOParams.SetJPEG_Scale_Used(denominator);

    // Components the library cannot name give no picture; the header read
    // says so as the load would.
    if (codec.Decomp_GetOutColorSpace() == BLJCS_UNKNOWN) {
      Fail(Progress, blfkNotSupported, "a colour space libjpeg cannot convert");
      return;
    }
    if (ParamsOnly || Bitmap == nullptr) {
      IOParams.SetWidth(fileW);
      IOParams.SetHeight(fileH);
      return;
    }

    const int64_t size = Stream.Size();
    const TDecodeArgs args{&codec,
                           Bitmap,
                           &IOParams,
                           &Progress,
                           file,
                           codec.Decomp_GetOutColorSpace(),
                           RawColor,
                           InvertCMYK,
                           useICC,
                           nativeEngine,
                           NativePixelFormat,
                           MaxRows,
                           size > start ? size - start : 0};
    rows = DecodeRows(args, aborting);
  };
  try {
    body();
  } catch (const std::bad_alloc&) {
    // Released on the way out by Codec's owner.
    throw;
  } catch (const std::exception& e) {
    // Whatever else failed on the way (metadata, memory) is bad input too.
    FailByCodecException(Progress, &codec, e);
  }

  // Closing steps, however the call ended.
  closeProfile(useICC);
  if (!aborting && !ParamsOnly && Bitmap != nullptr) {
    codec.DisableAbortings();
    Guarded(Progress, &codec, [&] { codec.Decomp_FinishDecompress(); });
  }
  if (codec.GetNumWarnings() > 0) {
    IOParams.SetJPEG_WarningTot(codec.GetNumWarnings());
    IOParams.SetJPEG_WarningCode(codec.GetErrMsgCode());
  }
  turnUpright(adjustOrientation);
  if (!KeepCodec) {
    codec.Decomp_DestroyDecompress();
    codec.Decomp_CleanupReadStream();
    codec.FreeErrorManager();
    codec.Decomp_FreeDecompStruct();
    Codec.reset();
  }
  return ParamsOnly ? 0 : rows;
}

// ---- ICC chunk pre-scan

void ReadJPEGICCProfile(vcl::TStream& Stream, TIOParams& IOParams) {
  TStreamPositionGuard guard(Stream);
  // Chunks by number (1 to 255 in slots 0 to 254; a number 0 lands in 255).
  std::vector<std::vector<uint8_t>> chunks(256);
  std::vector<bool> present(256, false);
  int32_t found = 0;
  {
    TBLBufferedReadStream in(Stream, kBufferSize);
    uint8_t b = 0;
    auto next = [&](uint8_t& v) { return in.Read(&v, 1) == 1; };
    auto length = [&](int32_t& l) {
      uint8_t h[2];
      if (in.Read(h, 2) != 2) return false;
      l = GetBE16(h);
      return l >= 2;
    };
    bool done = false;
    while (!done) {
      // To the next marker prefix; FF bytes before a code are fill.
      do {
        if (!next(b)) return;
      } while (b != 0xFF);
      do {
        if (!next(b)) return;
      } while (b == 0xFF);
      const uint8_t code = b;
      if (code <= 0xBF || (code >= 0xD0 && code <= 0xD8)) continue;
      if ((code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) || code == 0xD9) break;
      int32_t l = 0;
      if (!length(l)) break;
      if (code != kAPP2) {
        in.Seek(l - 2, vcl::soCurrent);
        continue;
      }
      std::vector<uint8_t> block(static_cast<size_t>(l - 2));
      if (!block.empty() && in.Read(block.data(), static_cast<int64_t>(block.size())) != static_cast<int64_t>(block.size()))
        break;
      // "ICC_PROFILE", a zero, the chunk number and the count: 14 bytes of
      // the block, 16 with the length field; shorter blocks hold no chunk.
      static constexpr char kSignature[12] = "ICC_PROFILE";
      if (l < 16 || std::memcmp(block.data(), kSignature, sizeof kSignature) != 0) continue;
      const uint8_t n = static_cast<uint8_t>(block[12] - 1);
      const int32_t count = block[13];
      // A repeated chunk number replaces its block; it is counted once.
      if (!present[n]) ++found;
      present[n] = true;
      block.erase(block.begin(), block.begin() + 14);
      chunks[n] = std::move(block);
      if (found == count) done = true;
    }
  }
  size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  if (total == 0) return;
  std::vector<uint8_t> profile;
  profile.reserve(total);
  for (const auto& c : chunks) profile.insert(profile.end(), c.begin(), c.end());
  IOParams.InputICCProfile()->LoadFromBuffer(profile.data(), static_cast<int32_t>(profile.size()));
}

// ---- Length of a datastream

int32_t GetJPEGStreamLength(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  TBLBufferedReadStream in(Stream, kBufferSize);
  const int64_t start = guard.Start();
  // Without an EOI, everything up to the end.
  auto measured = [&] { return static_cast<int32_t>(std::clamp<int64_t>(in.Position() - start, 0, INT32_MAX)); };
  uint8_t b = 0;
  while (true) {
    do {
      if (in.Read(&b, 1) != 1) return measured();
    } while (b != 0xFF);
    // FF bytes before a code are fill.
    do {
      if (in.Read(&b, 1) != 1) return measured();
    } while (b == 0xFF);
    if (b == 0xD9) break;
    if ((b >= 0xC0 && b <= 0xCF) || b >= 0xDA) {
      uint8_t h[2];
      if (in.Read(h, 2) != 2) break;
      const int32_t l = GetBE16(h);
      if (l > 2) in.Seek(l - 2, vcl::soCurrent);
    }
  }
  return measured();
}

}  // namespace bl
