// Camera raw files: the engine choice, the probes, and the reader over the
// plug-in's raw processor. The program decodes no sensor data itself; what
// is its own is the metadata, the camera information carried into EXIF,
// the choice between the embedded preview and the developed image, and
// turning the preview upright.
#include "formats/raster/camera_raw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/rotate_flip.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/wic.h"
#include "formats/raster/camera_raw_internal.h"
#include "foundation/failure.h"
#include "foundation/defs.h"
#include "foundation/imaging_engines.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "params/exif_block.h"
#include "params/exif_dates.h"
#include "params/metadata.h"
#include "params/tiff_ifd.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace camera_raw {

namespace {

std::mutex& SeamLock() {
  static std::mutex lock;
  return lock;
}

TProcessorFactory& Factory() {
  static TProcessorFactory factory;
  return factory;
}

TLegacyConverter& Converter() {
  static TLegacyConverter converter;
  return converter;
}

// Counts the factories set, so that a processor kept from one is never
// handed out after another was put in. Read under the seam's lock.
uint64_t& FactoryGeneration() {
  static uint64_t generation = 0;
  return generation;
}

uint64_t CurrentFactoryGeneration() {
  std::lock_guard<std::mutex> lock(SeamLock());
  return FactoryGeneration();
}

// The content probe opens a file that a parameter read opens again right
// after: the Open dialog detects by content, then reads the parameters.
// The probe keeps the file's bytes and its opened processor for that
// read, which takes them only when its bytes are the same. One entry per
// thread, small files only; the next probe, any read and a new factory
// drop it.
// A processor that opens in pieces looks at a small part of the file; the
// pieces it read are kept instead of the whole file, and the same file is
// one of the same size with the same bytes in those pieces: all that the
// processor's answers depend on.
struct TPiece {
  uint64_t Offset = 0;
  std::vector<uint8_t> Bytes;
};

struct TProbedFile {
  TRawBytes Bytes;  // the whole file, when it was opened whole
  bool InPieces = false;
  uint64_t Size = 0;
  std::vector<TPiece> Pieces;
  size_t PieceBytes = 0;
  std::unique_ptr<codecplugin::TRawProcessor> Processor;
  int32_t ProgressCalls = 0;  // made while it opened, replayed by the read
  uint64_t Generation = 0;
};

constexpr size_t kMaxProbedFileBytes = size_t(4) << 20;

thread_local std::unique_ptr<TProbedFile> probedFile;

std::unique_ptr<TProbedFile> TakeProbedFile() { return std::move(probedFile); }

// The whole stream's size, from its start.
uint64_t WholeSize(vcl::TStream& Stream) {
  const int64_t size = Stream.Size();
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// Opens the stream's file for its information, reading the pieces the
// processor asks for from the stream (from its start); they are written
// to Record when it is given. The position is kept.
int32_t OpenForQuestions(codecplugin::TRawProcessor& P, vcl::TStream& Stream, TProbedFile* Record) {
  TStreamPositionGuard keep(Stream);
  const codecplugin::TRawPieceReader read = [&](uint64_t Offset, uint8_t* Dest, size_t Count) {
    try {
      if (Offset > static_cast<uint64_t>(INT64_MAX)) return false;
      Stream.SetPosition(static_cast<int64_t>(Offset));
      if (!ReadExact(Stream, Dest, static_cast<int64_t>(Count))) return false;
      if (Record != nullptr) {
        Record->Pieces.push_back(TPiece{Offset, std::vector<uint8_t>(Dest, Dest + Count)});
        Record->PieceBytes += Count;
      }
      return true;
    } catch (...) {
      return false;  // nothing unwinds through the processor
    }
  };
  return P.OpenForQuestions(WholeSize(Stream), read);
}

// Whether Stream holds the file the probe opened: for a whole file every
// byte the same, for pieces the same size and the same pieces.
bool SameFile(const TProbedFile& Probed, vcl::TStream& Stream) {
  if (!Probed.InPieces) {
    TRawBytes now;
    ReadWholeStream(Stream, now);
    return Probed.Bytes.SameAs(now);
  }
  TStreamPositionGuard keep(Stream);
  if (WholeSize(Stream) != Probed.Size) return false;
  std::vector<uint8_t> bytes;
  for (const TPiece& piece : Probed.Pieces) {
    bytes.resize(piece.Bytes.size());
    Stream.SetPosition(static_cast<int64_t>(piece.Offset));
    if (!ReadExact(Stream, bytes.data(), static_cast<int64_t>(bytes.size())) || bytes != piece.Bytes) return false;
  }
  return true;
}

}  // namespace

void DropProbedFile() { probedFile.reset(); }

bool TRawBytes::SameAs(const TRawBytes& Other) const {
  return Size == Other.Size && (Size == 0 || std::memcmp(Data.get(), Other.Data.get(), Size) == 0);
}

// The whole stream from its start, whatever its position (raw files are
// read whole); the position is kept. The bytes are not cleared first:
// every one of them is read or the read raises.
void ReadWholeStream(vcl::TStream& Stream, TRawBytes& Bytes) {
  TStreamPositionGuard keep(Stream);
  Stream.SetPosition(0);
  const int64_t size = Stream.Size();
  if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX / 2) throw vcl::EReadError(vcl::rtlconsts::SReadError);
  Bytes.Data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size) + 1);
  Bytes.Size = static_cast<size_t>(size);
  Bytes.Data[Bytes.Size] = 0;  // the processor's number scanning stops here at the latest
  Stream.ReadBuffer(Bytes.Data.get(), size);
}

void SetProcessorFactory(TProcessorFactory Value) {
  {
    std::lock_guard<std::mutex> lock(SeamLock());
    Factory() = std::move(Value);
    ++FactoryGeneration();
  }
  DropProbedFile();
}

void SetLegacyConverter(TLegacyConverter Value) {
  std::lock_guard<std::mutex> lock(SeamLock());
  Converter() = std::move(Value);
}

namespace {

// Runs inside the processor: an exception of the event must not unwind
// through it, so it is dropped and the work goes on.
void Report(TProgressRec& Progress, int32_t Percent) {
  if (!Progress.OnProgress) return;
  try {
    Progress.OnProgress(Progress.Sender, Percent);
  } catch (...) {
  }
}

}  // namespace

bool TPlugInProgress::operator()() {
  const int64_t percent = static_cast<int64_t>(fCalls) * 100 / 15;  // Trunc(n / 15 * 100)
  if (fCalls < INT32_MAX) ++fCalls;
  Report(fProgress, static_cast<int32_t>(std::clamp<int64_t>(percent, 0, 100)));
  return fProgress.Aborting != nullptr && *fProgress.Aborting;
}

bool LegacyProgress(TProgressRec& Progress, int32_t Percent) {
  Report(Progress, Percent);
  return Progress.Aborting == nullptr || !*Progress.Aborting;
}

void RotateEmbeddedPreview(TBLBitmap& Bitmap, int32_t Orientation) {
  double angle = 0;
  if (Orientation == 3)
    angle = 180;
  else if (Orientation == 5 && Bitmap.Width() > Bitmap.Height())
    angle = 90;
  else if (Orientation == 6 && Bitmap.Width() > Bitmap.Height())
    angle = -90;
  if (angle != 0) RotateBitmap(Bitmap, angle, false, TRGB{0, 0, 0}, nullptr, nullptr);
}

std::unique_ptr<codecplugin::TRawProcessor> CreateProcessor() {
  TProcessorFactory factory;
  {
    std::lock_guard<std::mutex> lock(SeamLock());
    factory = Factory();
  }
  return factory ? factory() : codecplugin::CreateRawProcessor();
}

std::unique_ptr<codecplugin::TLegacyRawResult> RunConverter(vcl::TStream& Stream,
                                                            const std::vector<std::string>& Args,
                                                            const codecplugin::TLegacyRawProgress& Progress,
                                                            std::string& Error) {
  TLegacyConverter converter;
  {
    std::lock_guard<std::mutex> lock(SeamLock());
    converter = Converter();
  }
  return converter ? converter(Stream, Args, Progress, Error)
                   : codecplugin::RunLegacyRawConverter(Stream, Args, Progress, Error);
}

bool ProcessorAvailable() {
  const auto& question = ImagingServices().RawProcessorAvailable;
  return question && question();
}

// A missing processor is the plug-in engine's failure to load.
void RequireProcessor() {
  if (!ProcessorAvailable()) throw EBLException("The camera-raw processor (LibRaw) is not available on this system");
}

// Whether the first directory of the classic TIFF structure at position 0
// holds no IPTC records (tag 33723); False when that cannot be told.
bool FirstDirectoryLacksIPTC(vcl::TStream& Stream) {
  Stream.SetPosition(0);
  TTIFFHeaderFields header;
  if (!ReadTIFFHeaderFields(Stream, false, header) || header.Version != 42) return false;
  const bool little = header.LittleEndian;
  const int64_t offset = header.FirstIFD;
  if (offset > Stream.Size() - 2) return false;
  Stream.SetPosition(offset);
  uint8_t c[2];
  if (!ReadExact(Stream, c, 2)) return false;
  const int32_t count = little ? GetLE16(c) : GetBE16(c);
  std::vector<uint8_t> entries(static_cast<size_t>(count) * 12);
  if (!ReadExact(Stream, entries.data(), static_cast<int64_t>(entries.size()))) return false;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + static_cast<size_t>(i) * 12;
    if ((little ? GetLE16(e) : GetBE16(e)) == 33723) return false;
  }
  return true;
}

// EXIF, XMP and IPTC of a raw file: through its TIFF structure when it has
// one, else as a CRW file; then the IPTC records and, when still missing,
// the EXIF data of a TIFF parameter read.
void ReadRawMetadata(vcl::TStream& Stream, TIOParams& IOParams) {
  bool tiff = false;
  if (IOParams.GetMetaData()) {
    Stream.SetPosition(0);
    int64_t at = FindTIFFHeader(Stream);
    if (at >= 0) {
      tiff = true;
      Stream.SetPosition(at);
      if (LoadRawEXIF(Stream, IOParams, true)) {
        double f = IOParams.EXIF_ResolutionUnit() == 3 ? 2.54 : 1;
        IOParams.UpdateDpi(IOParams.EXIF_XResolution() * f, IOParams.EXIF_YResolution() * f);
      }
    }
  }
  if (!tiff) {
    Stream.SetPosition(0);
    ReadCRWMetadata(Stream, IOParams);
  }

  TIOParams temp;
  bool failed = false;
  TProgressRec silent;
  InitSilentProgressRec(failed, true, silent);
  try {
    // The parameter read adds only IPTC records and missing EXIF data:
    // without either to find it is left out, and the records are emptied
    // all the same.
    const bool wanted = !IOParams.EXIF_HasEXIFData() || !FirstDirectoryLacksIPTC(Stream);
    Stream.SetPosition(0);
    if (wanted && IsTIFFStream(Stream)) {
      TBLBitmap scratch;
      TBLMask* alpha = nullptr;
      int32_t pages = 0;
      Stream.SetPosition(0);
      ReadTIFFStream(&scratch, Stream, pages, temp, silent, true, alpha, false, false, false, false, nullptr);
    }
  } catch (const std::exception&) {
    failed = true;  // a damaged structure only costs the copied metadata
  }
  if (temp.IPTC_Info() != nullptr && IOParams.IPTC_Info() != nullptr) IOParams.IPTC_Info()->Assign(temp.IPTC_Info());
  if (!IOParams.EXIF_HasEXIFData() && temp.EXIF_HasEXIFData()) CopyEXIFParams(temp, IOParams, true);
  Stream.SetPosition(0);
}

// Sensor bytes (16-bit samples) one byte of a raw file may give: lossless
// raw compressions give a few, the lossy ones of compressed DNG at most a
// bit or so of the file per sample.
constexpr int64_t kRawSampleExpansion = 256;

// Size limits of a bitmap made from an engine's output.
bool SaneSize(int32_t Width, int32_t Height) {
  return Width > 0 && Height > 0 && static_cast<uint32_t>(Width) <= codecplugin::kMaxRawSide &&
         static_cast<uint32_t>(Height) <= codecplugin::kMaxRawSide &&
         static_cast<uint64_t>(Width) * static_cast<uint64_t>(Height) <= codecplugin::kMaxRawPixels;
}

// RGB samples to the bitmap's blue-first pixels.
void SwapRedBlue(uint8_t* Row, int32_t Width) {
  for (int32_t x = 0; x < Width; ++x) std::swap(Row[3 * x], Row[3 * x + 2]);
}

void MatchColorsToThumbnail(const TBLBitmap& Thumbnail, TBLBitmap& Bitmap) {
  // The matching crops its preview; the parameters' thumbnail stays whole.
  TBLBitmap preview;
  preview.Assign(const_cast<TBLBitmap*>(&Thumbnail));
  AutoAdjustColorsFromPreview(preview, Bitmap);
}

}  // namespace camera_raw

namespace {

using namespace camera_raw;

// Text of a fixed-size record field; LibRaw's fields end at the first 0.
std::string FieldText(const std::string& Text) {
  size_t end = Text.find('\0');
  return end == std::string::npos ? Text : Text.substr(0, end);
}

// The processor turns the camera's clock text into a time stamp as local
// time; read back the same way it gives the camera's text again, whatever
// the zone of the machine.
std::string CameraClockText(int64_t Timestamp) {
  const time_t t = static_cast<time_t>(Timestamp);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return DateTimeToEXIFDate(vcl::UnixToDateTime(Timestamp));
  char text[80];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string CharText(char C) { return C == 0 ? std::string() : std::string(1, C); }

void CarryCameraInformation(const codecplugin::TRawProcessor& P, TIOParams& IOParams) {
  codecplugin::TRawCameraInfo camera = P.CameraInfo();
  if (IOParams.EXIF_Make().empty()) IOParams.SetEXIF_Make(FieldText(camera.Make));
  if (IOParams.EXIF_Model().empty()) IOParams.SetEXIF_Model(FieldText(camera.Model));
  if (IOParams.EXIF_Software().empty()) IOParams.SetEXIF_Software(FieldText(camera.Software));

  // The processor gives f-numbers; EXIF keeps apertures as APEX values
  // (Av = 2 log2 N), like the shutter speed below.
  codecplugin::TRawLensInfo lens = P.LensInfo();
  if (lens.MaxApertureValue > 0) IOParams.SetEXIF_MaxApertureValue(2 * std::log2(double(lens.MaxApertureValue)));
  IOParams.SetEXIF_LensMake(FieldText(lens.LensMake));
  IOParams.SetEXIF_LensModel(FieldText(lens.LensModel));
  IOParams.SetEXIF_LensSerialNumber(FieldText(lens.LensSerialNumber));
  IOParams.SetEXIF_FocalLengthIn35mmFilm(lens.FocalLengthIn35mmFilm);

  codecplugin::TRawShootingInfo shooting = P.ShootingInfo();
  IOParams.SetEXIF_MeteringMode(shooting.MeteringMode);
  IOParams.SetEXIF_ExposureMode(shooting.ExposureMode);
  if (shooting.ExposureProgram != -1) IOParams.SetEXIF_ExposureProgram(shooting.ExposureProgram);

  codecplugin::TRawOtherInfo other = P.OtherInfo();
  IOParams.SetEXIF_ISOSpeedRatings(0, static_cast<int32_t>(vcl::Round(other.ISOSpeed)));
  if (other.Shutter != 0) IOParams.SetEXIF_ShutterSpeedValue(std::log2(1.0 / double(other.Shutter)));
  if (other.Aperture > 0) IOParams.SetEXIF_ApertureValue(2 * std::log2(double(other.Aperture)));
  IOParams.SetEXIF_FocalLength(other.FocalLength);
  // 0 is the processor's "unknown": no date rather than 1 January 1970.
  if (other.Timestamp != 0) {
    std::string date = CameraClockText(other.Timestamp);
    IOParams.SetEXIF_DateTime(date);
    IOParams.SetEXIF_DateTimeOriginal(date);
    IOParams.SetEXIF_DateTimeDigitized(date);
  }
  IOParams.SetEXIF_Artist(FieldText(other.Artist));

  if (IOParams.EXIF_GPSLatitude() == 0) {
    const codecplugin::TRawGPSInfo& g = other.GPS;
    IOParams.SetEXIF_GPSLatitudeDegrees(g.Latitude[0]);
    IOParams.SetEXIF_GPSLatitudeMinutes(g.Latitude[1]);
    IOParams.SetEXIF_GPSLatitudeSeconds(g.Latitude[2]);
    IOParams.SetEXIF_GPSLatitudeRef(CharText(g.LatitudeRef));
    IOParams.SetEXIF_GPSLongitudeDegrees(g.Longitude[0]);
    IOParams.SetEXIF_GPSLongitudeMinutes(g.Longitude[1]);
    IOParams.SetEXIF_GPSLongitudeSeconds(g.Longitude[2]);
    IOParams.SetEXIF_GPSLongitudeRef(CharText(g.LongitudeRef));
    IOParams.SetEXIF_GPSAltitude(g.Altitude);
    // A byte in the file (0 above, 1 below sea level), kept as its number.
    IOParams.SetEXIF_GPSAltitudeRef(std::to_string(static_cast<unsigned char>(g.AltitudeRef)));
    IOParams.SetEXIF_GPSTimeStampHour(g.TimeStamp[0]);
    IOParams.SetEXIF_GPSTimeStampMinute(g.TimeStamp[1]);
    IOParams.SetEXIF_GPSTimeStampSecond(g.TimeStamp[2]);
    if (IOParams.EXIF_GPSLatitude() != 0) IOParams.SetEXIF_GPSVersionID("2.2.0.0");
  }
  IOParams.CheckHasEXIFData();
}

void SetProcessorOptions(codecplugin::TRawProcessor& P, const TIOParams& IOParams) {
  P.SetOutputBits(IOParams.NativePixelFormat() ? 16 : 8);
  P.SetHalfSize(IOParams.RAW_HalfSize());
  // Linear is the processor's quality 0 only when asked for quickly;
  // otherwise Linear leaves the processor's own choice.
  if (IOParams.RAW_QuickInterpolate() && IOParams.RAW_Interpolation() == blRAWInterpolationLinear)
    P.SetInterpolationQuality(0);
  else if (IOParams.RAW_Interpolation() != blRAWInterpolationLinear)
    P.SetInterpolationQuality(static_cast<int32_t>(IOParams.RAW_Interpolation()) & 0x7F);
  P.SetAutoWhiteBalance(IOParams.RAW_UseAutoWB());
  P.SetCameraWhiteBalance(IOParams.RAW_UseCameraWB());
  P.SetBrightness(IOParams.RAW_Bright());
  P.SetNoAutoBrightness(!IOParams.RAW_AutoBright());
  P.SetGamma(IOParams.RAW_Gamma(), IOParams.RAW_GammaToeSlope());
  P.SetRedScale(IOParams.RAW_RedScale());
  P.SetBlueScale(IOParams.RAW_BlueScale());
  P.SetFourColorRGB(IOParams.RAW_FourColorRGB());
  P.SetOutputColorSpace(static_cast<int32_t>(IOParams.RAW_OutputColorSpace()));
  if (!IOParams.EnableAdjustOrientation()) P.SetFlip(0);
  P.SetHighlightMode(static_cast<int32_t>(IOParams.RAW_Highlight()));
  double multipliers[4];
  bool any = false;
  for (int32_t i = 0; i < 4; ++i) {
    multipliers[i] = IOParams.RAW_UserWhiteBalance(i);
    any = any || multipliers[i] != 0;
  }
  if (any) P.SetUserMultipliers(multipliers);
}

// The preview's JPEG data into Bitmap by the loader the parameters name.
void LoadPreviewJpeg(const codecplugin::TRawImage& Image, TBLBitmap* Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress) {
  vcl::TCustomMemoryStream jpeg;
  jpeg.SetPointer(const_cast<uint8_t*>(Image.Data()), static_cast<int64_t>(Image.DataSize()));
  TIOParams temp;
  switch (IOParams.RAW_EmbeddedJpegLoading()) {
    case blrlWIC: ReadWICStream(jpeg, 3, Bitmap, false, Progress, temp); break;
    case blrlScaled:
      if (IOParams.RAW_GetExifThumbnail())
        temp.OptimizeLoadingParams(200, 150, false);
      else
        temp.OptimizeLoadingParams(IOParams.RAW_EmbeddedJpegMinWidth(), IOParams.RAW_EmbeddedJpegMinHeight(), false);
      ReadJPEGStream(jpeg, nullptr, Bitmap, temp, Progress, false, false, false, false, true, true, -1, false);
      IOParams.SetJPEG_Scale_Used(temp.JPEG_Scale_Used());
      break;
    default: ReadJPEGStream(jpeg, nullptr, Bitmap, temp, Progress, false, false, false, false, true, true, -1, false);
  }
}

// A bitmap image of the processor into Bitmap; False for a kind this
// reader cannot hold.
bool CopyBitmapImage(const codecplugin::TRawImage& Image, TBLBitmap& Bitmap) {
  const int32_t w = Image.Width(), h = Image.Height(), bits = Image.Bits(), colors = Image.Colors();
  if (!SaneSize(w, h)) return false;
  TBLPixelFormat format;
  if (bits == 8 && colors == 3)
    format = bl24RGB;
  else if (bits == 8 && colors == 1)
    format = bl8g;
  else if (bits == 16 && colors == 3)
    format = bl48RGB;
  else if (bits == 16 && colors == 1)
    format = bl16g;
  else
    return false;
  if (Image.DataSize() < static_cast<size_t>(w) * static_cast<size_t>(h) * colors * (bits / 8)) return false;
  if (!Bitmap.Allocate(w, h, format, blNoFill, 255)) return false;
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (!Image.CopyRow(y, row)) return false;
    if (format == bl24RGB) SwapRedBlue(row, w);
  }
  return true;
}

// Matches the developed colours to the camera's own rendering.
void AutoAdjustColors(vcl::TStream& Stream, TBLBitmap& Bitmap, TIOParams& IOParams) {
  if (IOParams.EXIF_Bitmap() != nullptr && !IOParams.EXIF_Bitmap()->IsEmpty()) {
    MatchColorsToThumbnail(*IOParams.EXIF_Bitmap(), Bitmap);
  } else if (!IOParams.GetThumbnail() && !IOParams.RAW_GetEmbeddedJpeg()) {
    std::unique_ptr<TBLBitmap> preview = LoadRAWPreview(Stream, IOParams);
    if (preview && !preview->IsEmpty()) AutoAdjustColorsFromPreview(*preview, Bitmap);
  }
}

}  // namespace

// ---- Plug-in engine --------------------------------------------------------

void ReadRAWViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                      bool ParamsOnly, bool PreviewOnly) {
  if (IOParams.RAW_GetExifThumbnail()) {
    // The EXIF thumbnail from a parameters read: nothing is developed.
    if (IOParams.EXIF_Bitmap() != nullptr) IOParams.EXIF_Bitmap()->FreeImage(true);
    IOParams.SetRAW_GetExifThumbnail(false);
    try {
      ReadRAWStream(Stream, Bitmap, IOParams, true, Progress);
    } catch (...) {
      IOParams.SetRAW_GetExifThumbnail(true);
      throw;
    }
    IOParams.SetRAW_GetExifThumbnail(true);
    TBLBitmap* thumb = IOParams.EXIF_Bitmap();
    if (thumb != nullptr && !thumb->IsEmpty()) {
      if (Bitmap != nullptr) {
        Bitmap->Assign(thumb);
        if (IOParams.EnableAdjustOrientation()) ApplyEXIFOrientation(*Bitmap, IOParams.EXIF_Orientation());
      }
      return;
    }
  }

  // Taken first: whatever this read does, the probe's file is not kept
  // beyond it.
  std::unique_ptr<TProbedFile> probed = TakeProbedFile();
  RequireProcessor();
  bool localAbort = false;
  TProgressRec progress = Progress;
  if (progress.Aborting == nullptr) progress.Aborting = &localAbort;
  *progress.Aborting = false;

  // A parameter read of the first image opens the processor as the probe
  // did (no options, first shot): the probe's processor stands for it when
  // the file is the same, with the progress calls of its opening.
  TRawBytes bytes;  // before the processor, which may read it in place
  std::unique_ptr<codecplugin::TRawProcessor> p;
  bool inPieces = false;
  if (ParamsOnly && IOParams.ImageIndex() == 0 && probed && probed->Processor &&
      probed->Generation == CurrentFactoryGeneration() && SameFile(*probed, Stream)) {
    p = std::move(probed->Processor);
    inPieces = probed->InPieces;
    bytes = std::move(probed->Bytes);
  } else {
    probed.reset();
    p = CreateProcessor();
    if (!p) throw EBLException("The camera-raw processor (LibRaw) is not available on this system");
    // The parameters need only the pieces the processor looks at.
    inPieces = ParamsOnly && p->OpensForQuestions();
    if (!inPieces) ReadWholeStream(Stream, bytes);
  }

  if (inPieces) {
    TStreamPositionGuard keep(Stream);
    ReadRawMetadata(Stream, IOParams);
  } else {
    vcl::TCustomMemoryStream memory;
    memory.SetPointer(bytes.Data.get(), static_cast<int64_t>(bytes.Size));
    ReadRawMetadata(memory, IOParams);
  }

  int32_t bits = 8;
  if (probed) {
    TPlugInProgress callback(progress);
    for (int32_t i = 0; i < probed->ProgressCalls; ++i)
      if (callback()) {
        Fail(progress, blfkCancelled, "stopped by the progress handler");
        return;
      }
    p->SetProgress(callback);
  } else {
    if (!ParamsOnly) {
      bits = IOParams.NativePixelFormat() ? 16 : 8;
      SetProcessorOptions(*p, IOParams);
    }
    p->SetShotSelect(IOParams.ImageIndex());
    p->SetProgress(TPlugInProgress(progress));
    const int32_t rc = inPieces ? OpenForQuestions(*p, Stream, nullptr) : p->Open(bytes.Data.get(), bytes.Size);
    if (rc == codecplugin::kRawDecoderCrashed || rc == codecplugin::kRawDecoderTimedOut) {
      // The header itself made the decoder fail in its own process.
      Fail(progress, blfkDamaged,
           rc == codecplugin::kRawDecoderCrashed ? "the camera RAW decoder crashed reading the file's header"
                                                 : "the camera RAW decoder ran out of time reading the file's header");
      return;
    }
    if (rc != 0) {
      Fail(progress, blfkCodecFailed, "the camera RAW decoder does not open the file (code " + std::to_string(rc) + ")");
      return;
    }
  }

  IOParams.SetWidth(p->OutputWidth());
  IOParams.SetHeight(p->OutputHeight());
  IOParams.SetOriginalWidth(p->SensorWidth());
  IOParams.SetOriginalHeight(p->SensorHeight());
  IOParams.SetImageCount(p->ImageCount());
  IOParams.SetBitsPerSample(bits);
  IOParams.SetSamplesPerPixel(3);
  IOParams.SetRAW_Camera(p->CameraName(0) + " " + p->CameraName(1) + " " + p->CameraName(2));
  IOParams.FreeColorMap();
  CarryCameraInformation(*p, IOParams);

  if (ParamsOnly) return;

  const bool largeEnough = p->PreviewWidth() >= IOParams.RAW_EmbeddedJpegMinWidth() &&
                           p->PreviewHeight() >= IOParams.RAW_EmbeddedJpegMinHeight();
  const bool wantPreview = IOParams.GetThumbnail() || (IOParams.RAW_GetEmbeddedJpeg() && largeEnough);
  const bool usePreview = wantPreview && p->Unpack(-1) == 0;
  if (PreviewOnly && !usePreview) return;
  // The sensor's samples come from the file's bytes as every reader's
  // pixels do: a few kilobytes that claim a large sensor would have the
  // decoder fill it with noise, at its cost in time and memory.
  if (!usePreview && !ImageSizeBacked(p->SensorWidth(), p->SensorHeight(), bl16g, static_cast<int64_t>(bytes.Size),
                                      kRawSampleExpansion)) {
    FailBeyondBudget(progress, p->SensorWidth(), p->SensorHeight());
    return;
  }
  if (!usePreview && p->Unpack(0) != 0) {
    Fail(progress, blfkCodecFailed, "the camera RAW decoder does not unpack the image");
    return;
  }
  std::unique_ptr<codecplugin::TRawImage> image;
  if (usePreview)
    image = p->MakePreviewImage();
  else if (p->Process() == 0)
    image = p->MakeOutputImage();
  if (!image || p->ErrorState() != 0) {
    Fail(progress, blfkCodecFailed, "the camera RAW decoder does not process the image");
    return;
  }
  if (Bitmap == nullptr) return;

  if (image->Kind() == codecplugin::TRawImageKind::JPEG) {
    LoadPreviewJpeg(*image, Bitmap, IOParams, progress);
    if (IOParams.EnableAdjustOrientation()) RotateEmbeddedPreview(*Bitmap, p->Orientation());
    return;
  }
  if (PreviewOnly) return;
  if (!CopyBitmapImage(*image, *Bitmap)) {
    Fail(progress, blfkTooLarge, "the decoded image does not fit the bitmap");
    return;
  }
  if (image->Bits() == 8 && image->Colors() == 3 && IOParams.RAW_AutoAdjustColors())
    AutoAdjustColors(Stream, *Bitmap, IOParams);
  if (usePreview && image->Bits() == 8 && IOParams.EnableAdjustOrientation())
    RotateEmbeddedPreview(*Bitmap, p->Orientation());
}

std::unique_ptr<TBLBitmap> LoadRAWPreview(vcl::TStream& Stream, const TIOParams& IOParams) {
  auto bitmap = std::make_unique<TBLBitmap>();
  TIOParams params;
  params.Assign(&IOParams);
  params.SetGetThumbnail(true);  // also sets the EXIF-thumbnail mode ...
  params.SetRAW_GetExifThumbnail(false);  // ... which the preview does not want
  TStreamPositionGuard keep(Stream);
  bool aborting = false;
  TProgressRec silent;
  InitSilentProgressRec(aborting, true, silent);
  ReadRAWViaPlugIn(Stream, bitmap.get(), params, silent, false, true);
  if (aborting) bitmap->FreeImage(true);
  return bitmap;
}

bool IsRAWViaPlugIn(vcl::TStream& Stream) {
  DropProbedFile();
  auto probed = std::make_unique<TProbedFile>();
  probed->Generation = CurrentFactoryGeneration();
  probed->Processor = CreateProcessor();
  codecplugin::TRawProcessor* p = probed->Processor.get();
  if (p == nullptr) return false;
  int32_t* calls = &probed->ProgressCalls;
  p->SetProgress([calls] {
    ++*calls;
    return false;
  });
  int32_t rc = 0;
  size_t held = 0;
  if (p->OpensForQuestions()) {
    probed->InPieces = true;
    probed->Size = WholeSize(Stream);
    rc = OpenForQuestions(*p, Stream, probed.get());
    held = probed->PieceBytes;
  } else {
    ReadWholeStream(Stream, probed->Bytes);
    rc = p->Open(probed->Bytes.Data.get(), probed->Bytes.Size);
    held = probed->Bytes.Size;
  }
  const bool raw = p->OutputWidth() != 0 && p->OutputHeight() != 0;
  if (raw && rc == 0 && held <= kMaxProbedFileBytes) probedFile = std::move(probed);
  return raw;
}

// ---- Entries -----------------------------------------------------------------

bool IsRAWStream(vcl::TStream& Stream) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return false;
  switch (settings->ActiveCameraRawEngine(false)) {
    case blenDLL:
      if (!ProcessorAvailable()) return false;
      try {
        return IsRAWViaPlugIn(Stream);
      } catch (const std::exception&) {
        return false;
      }
    case blenWIC: return IsWICFormatStream(Stream, 20);
    case blenLegacy:
      try {
        return IsRAWViaLegacy(Stream);
      } catch (const std::exception&) {
        return false;
      }
    case blenNative: throw EBLException(ErrorCodeToMessage(11, 11005));
    default: return false;
  }
}

void ReadRAWStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  TBLImagingEngine engine = settings != nullptr ? settings->ActiveCameraRawEngine(false) : blenNone;
  switch (engine) {
    case blenDLL: ReadRAWViaPlugIn(Stream, Bitmap, IOParams, Progress, ParamsOnly, false); break;
    case blenWIC: ReadWICStream(Stream, 20, Bitmap, ParamsOnly, Progress, IOParams); break;
    case blenLegacy: ReadRAWViaLegacy(Stream, Bitmap, IOParams, Progress, ParamsOnly); break;
    case blenNative: throw EBLException(ErrorCodeToMessage(11, 11004));
    // No engine read anything: that is a failed load, not an empty success.
    default: Fail(Progress, blfkNotSupported, "no camera RAW engine is available"); break;
  }
}

}  // namespace bl
