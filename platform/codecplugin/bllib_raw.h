// The codec plug-in's camera-raw processor and its older command-line style
// converter. On Linux both stand on LibRaw, which lives in a module of its
// own (libtolvane_raw.so, opened on first use) so that LibRaw and its
// OpenMP run-time stay out of every other program's start.
//
// The processor develops a raw file held in memory: options first, then
// Open, then either the embedded preview or the raw image is unpacked and
// turned into an image object. The converter takes dcraw-style argument
// words instead of options. Unpacking and developing run in a helper
// program of the module's (tolvane_raw_decode), so that a file that makes
// LibRaw fault or loop fails its load instead of ending the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vcl {
class TStream;
}

namespace codecplugin {

// Whether the module and LibRaw behind it load, and its decode helper is
// there. Every routine below fails cleanly when it answers False.
bool RawProcessorAvailable();

// For tests: the decode helper program to run instead of the module's (an
// empty Path goes back to it), with a time limit in milliseconds (0: the
// usual one, which grows with the picture).
void SetRawDecodeHelper(const std::string& Path, int32_t TimeLimitMs);

// Sizes Open accepts: a larger side or picture is refused before anything
// is unpacked.
inline constexpr uint32_t kMaxRawSide = 65535;
inline constexpr uint64_t kMaxRawPixels = uint64_t(1) << 29;

// Error codes of an open whose helper process failed on the file (beside
// LibRaw's own, which are all above -200000): it crashed, or it ran past
// its time limit and was ended.
inline constexpr int32_t kRawDecoderCrashed = -200001;
inline constexpr int32_t kRawDecoderTimedOut = -200002;

// Camera information, taken from LibRaw's records by field name.
struct TRawCameraInfo {
  std::string Make;      // iparams.make
  std::string Model;     // iparams.model
  std::string Software;  // iparams.software
};

struct TRawLensInfo {
  float MaxApertureValue = 0;  // lens.EXIF_MaxAp
  std::string LensMake;
  std::string LensModel;       // lens.Lens
  std::string LensSerialNumber;
  uint16_t FocalLengthIn35mmFilm = 0;
};

struct TRawShootingInfo {
  int16_t MeteringMode = 0;
  int16_t ExposureMode = 0;
  int16_t ExposureProgram = 0;  // -1 when unknown
};

struct TRawGPSInfo {
  float Latitude[3] = {0, 0, 0};  // degrees, minutes, seconds
  float Longitude[3] = {0, 0, 0};
  float TimeStamp[3] = {0, 0, 0};  // hour, minute, second
  float Altitude = 0;
  char AltitudeRef = 0;
  char LatitudeRef = 0;
  char LongitudeRef = 0;
};

struct TRawOtherInfo {
  float ISOSpeed = 0;
  float Shutter = 0;   // seconds
  float Aperture = 0;  // f-number
  float FocalLength = 0;
  int64_t Timestamp = 0;  // Unix time, 0 when unknown
  std::string Artist;
  TRawGPSInfo GPS;  // other.parsed_gps
};

// What the processor made: the embedded preview as JPEG data, or a bitmap
// of Colors samples of Bits bits per pixel, rows top first.
enum class TRawImageKind : uint8_t { JPEG = 1, Bitmap = 2 };

class TRawImage {
public:
  virtual ~TRawImage() = default;
  virtual TRawImageKind Kind() const = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual int32_t Colors() const = 0;  // 1 or 3 for bitmaps
  virtual int32_t Bits() const = 0;    // 8 or 16 for bitmaps
  virtual size_t DataSize() const = 0;
  virtual const uint8_t* Data() const = 0;
  // Copies bitmap row Row (Width * Colors samples; 16-bit samples in the
  // machine's order) to Dest. False for a row out of range or a JPEG.
  virtual bool CopyRow(int32_t Row, uint8_t* Dest) const = 0;
};

// Called while the processor works; answers True to stop it.
using TRawProgress = std::function<bool()>;

// Fills Count bytes of the file at Offset into Dest; False when it cannot.
using TRawPieceReader = std::function<bool(uint64_t Offset, uint8_t* Dest, size_t Count)>;

class TRawProcessor {
public:
  virtual ~TRawProcessor() = default;

  // Options; set before Open.
  virtual void SetOutputBits(int32_t Bits) = 0;  // 8 or 16
  virtual void SetHalfSize(bool Value) = 0;
  // 0 linear, 1 VNG, 2 PPG, 3 AHD, 4 DCB.
  virtual void SetInterpolationQuality(int32_t Quality) = 0;
  virtual void SetAutoWhiteBalance(bool Value) = 0;
  virtual void SetCameraWhiteBalance(bool Value) = 0;
  virtual void SetBrightness(double Value) = 0;
  virtual void SetNoAutoBrightness(bool Value) = 0;
  virtual void SetGamma(double Power, double ToeSlope) = 0;
  // Chromatic-aberration scales of the red and blue layers.
  virtual void SetRedScale(double Value) = 0;
  virtual void SetBlueScale(double Value) = 0;
  virtual void SetFourColorRGB(bool Value) = 0;
  // 0 raw, 1 sRGB, 2 Adobe, 3 wide gamut, 4 ProPhoto, 5 XYZ.
  virtual void SetOutputColorSpace(int32_t Value) = 0;
  // Orientation: -1 the camera's, 0 none, 3/5/6 turned.
  virtual void SetFlip(int32_t Value) = 0;
  // 0 clip, 1 unclip, 2 blend, 3..9 rebuild.
  virtual void SetHighlightMode(int32_t Value) = 0;
  virtual void SetUserMultipliers(const double (&Multipliers)[4]) = 0;
  virtual void SetShotSelect(int32_t Index) = 0;
  virtual void SetProgress(TRawProgress Progress) = 0;

  // Opens the file held in Data (kept in place by the caller while the
  // processor lives). 0 on success, else LibRaw's error code; a file
  // beyond the size limits, or a plain TIFF, JPEG or PNG picture, is
  // refused with an error code too.
  virtual int32_t Open(const uint8_t* Data, size_t Size) = 0;

  // Whether OpenForQuestions is there; without it Open is the road.
  virtual bool OpensForQuestions() const { return false; }
  // Opens a file of Size bytes for its information alone, without holding
  // it whole: Read is asked, during this call only, for the pieces the
  // processor looks at. Everything below but unpacking (which answers an
  // error) then works as after Open. 0 on success, else as Open.
  virtual int32_t OpenForQuestions(uint64_t Size, const TRawPieceReader& Read) {
    (void)Size;
    (void)Read;
    return -1;
  }

  // After a successful Open.
  virtual int32_t OutputWidth() const = 0;   // as developed (half size, turns)
  virtual int32_t OutputHeight() const = 0;
  virtual int32_t SensorWidth() const = 0;   // sizes.raw_width
  virtual int32_t SensorHeight() const = 0;
  virtual int32_t ImageCount() const = 0;
  virtual std::string CameraName(int32_t Which) const = 0;  // Which 0..2
  virtual TRawCameraInfo CameraInfo() const = 0;
  virtual TRawLensInfo LensInfo() const = 0;
  virtual TRawShootingInfo ShootingInfo() const = 0;
  virtual TRawOtherInfo OtherInfo() const = 0;
  virtual int32_t PreviewWidth() const = 0;  // thumbnail.twidth
  virtual int32_t PreviewHeight() const = 0;
  // sizes.flip: 0 none, 3 turned by 180 degrees, 5 by 90, 6 by -90.
  virtual int32_t Orientation() const = 0;

  // Unpack: -1 the embedded preview, 0 the raw data. 0 on success.
  virtual int32_t Unpack(int32_t What) = 0;
  // The preview after Unpack(-1); null on failure.
  virtual std::unique_ptr<TRawImage> MakePreviewImage() = 0;
  // Develops the raw data after Unpack(0); 0 on success.
  virtual int32_t Process() = 0;
  // The developed image after Process; null on failure.
  virtual std::unique_ptr<TRawImage> MakeOutputImage() = 0;
  // Non-zero when making the last image failed.
  virtual int32_t ErrorState() const = 0;
};

// A new processor; null when RawProcessorAvailable answers False.
std::unique_ptr<TRawProcessor> CreateRawProcessor();

// The converter's result.
class TLegacyRawResult {
public:
  virtual ~TLegacyRawResult() = default;
  // 0 width, 1 height, 2 sensor width, 3 sensor height, 4 depth (0: 8
  // bits, 1: 16 bits per sample); 0 for other indices.
  virtual int32_t IntOutput(int32_t Index) const = 0;
  // 2, 3, 4: the camera's three names; "" for other indices.
  virtual std::string TextOutput(int32_t Index) const = 0;
  virtual bool HasImage() const = 0;
  // Copies row Row (Width * 3 samples) to Dest; False when out of range.
  virtual bool CopyRow(int32_t Row, uint8_t* Dest) const = 0;
};

// Reports the percentage done; answers True to go on.
using TLegacyRawProgress = std::function<bool(int32_t Percent)>;

// Runs the converter on the stream's data from its current position with
// the argument words. The list starts with "par.000" (the program's name)
// and ends with "par.111" (the input); between them the words -6 -h -q -a
// -w -b -g -C -f -o -r -t -i -e and their values are mapped onto the
// processor's options ("-i" identifies only; "-e" takes the embedded
// preview). Null, with Error set, for an unknown word, a missing value, an
// unreadable file or a missing processor.
std::unique_ptr<TLegacyRawResult> RunLegacyRawConverter(vcl::TStream& Stream, const std::vector<std::string>& Args,
                                                        const TLegacyRawProgress& Progress, std::string& Error);

}  // namespace codecplugin
