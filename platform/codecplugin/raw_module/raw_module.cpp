// The camera-raw processor and the command-line style converter over
// LibRaw: the module libtolvane_raw.so. The library reaches it through
// its exports only:
//   tolvane_raw_create()         a new processor (TRawProcessor), owned by
//                                the caller;
//   tolvane_raw_legacy()         runs the converter on a file held in memory;
//   tolvane_raw_decoder_found()  whether the decode helper is there;
//   tolvane_raw_set_decoder()    another helper, for tests.
// Nothing throws out of here: LibRaw's errors become its error codes, and a
// failed allocation becomes LIBRAW_UNSPECIFIED_ERROR or a null object.
//
// The camera's three names (CameraName 0, 1, 2; the converter's text
// outputs 2, 3, 4) are the three 64-character fields of LibRaw's camera
// record: make, model and software.
//
// LibRaw never reads a file here: the serving helper tells what it is, and
// unpacking and developing, the previews included, run in a decode helper
// started for it (raw_decode_process.h), so that a file that makes LibRaw
// fault or loop costs the load, never the program.
#include "platform/codecplugin/bllib_raw.h"

#include "platform/codecplugin/raw_module/raw_decode_process.h"
#include "platform/codecplugin/raw_module/raw_libraw.h"

#include <libraw/libraw.h>

#include <stdio.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace rawmodule;

// An image the decode helper made, read from its mapped output.
class TMappedRawImage final : public codecplugin::TRawImage {
public:
  TMappedRawImage(const TRawReply& Reply, std::shared_ptr<subprocess::TMappedBytes> Bytes)
      : reply(Reply), bytes(std::move(Bytes)) {}

  codecplugin::TRawImageKind Kind() const override { return codecplugin::TRawImageKind(reply.Kind); }
  int32_t Width() const override { return reply.Width; }
  int32_t Height() const override { return reply.Height; }
  int32_t Colors() const override { return reply.Colors; }
  int32_t Bits() const override { return reply.Bits; }
  size_t DataSize() const override { return bytes->Size(); }
  const uint8_t* Data() const override { return bytes->Data(); }

  bool CopyRow(int32_t Row, uint8_t* Dest) const override {
    if (Kind() != codecplugin::TRawImageKind::Bitmap || Row < 0 || Row >= reply.Height || Dest == nullptr)
      return false;
    const size_t rowBytes = size_t(reply.Width) * size_t(reply.Colors) * size_t(reply.Bits / 8);
    if (bytes->Size() / size_t(reply.Height) < rowBytes) return false;
    std::memcpy(Dest, bytes->Data() + rowBytes * size_t(Row), rowBytes);
    return true;
  }

private:
  TRawReply reply;
  std::shared_ptr<subprocess::TMappedBytes> bytes;
};

// Larger than any camera's raw file.
constexpr uint64_t kMaxQuestionFileBytes = uint64_t{2} << 30;

// The module's processor: the serving helper opens the file and answers
// what it is; unpacking, with the development or the preview's image, runs
// in a decode helper. Unpacking the raw data has the helper develop it at
// once (the options are all set before the open): Process answers what the
// development gave. A file that made a helper fault or hang is not handed
// to LibRaw again: the preview's fault fails the development too.
class TRemoteRawProcessor final : public TLibRawProcessor {
public:
  // LibRaw's identification reads every field of the header, and a damaged
  // one can fault it: the file is opened in the serving helper, which asks
  // for the bytes it reads and answers what the open found. A fault there
  // fails the open, never the caller. The file itself goes to a decode
  // helper only when something is unpacked.
  int32_t Open(const uint8_t* Data, size_t Size) override {
    Forget();
    questionsOnly = false;
    if (Data == nullptr || Size == 0) return Identify(0, nullptr);
    const int32_t rc = Identify(Size, [Data, Size](uint64_t Offset, uint8_t* Dest, size_t Count) {
      if (Offset > Size || Count > Size - Offset) return false;
      std::memcpy(Dest, Data + Offset, Count);
      return true;
    });
    if (rc == 0) {
      file = Data;
      fileSize = Size;
    }
    return rc;
  }

  // The same open with the bytes read from the caller's stream: a large
  // file costs little more than a small one. Nothing can be unpacked from
  // such an open.
  int32_t OpenForQuestions(uint64_t Size, const codecplugin::TRawPieceReader& Read) override {
    Forget();
    questionsOnly = true;
    if (Size == 0 || Size > kMaxQuestionFileBytes || !Read) return Identify(0, nullptr);
    return Identify(Size, Read);
  }

  int32_t OutputWidth() const override { return opened ? identity.OutputWidth : 0; }
  int32_t OutputHeight() const override { return opened ? identity.OutputHeight : 0; }
  int32_t SensorWidth() const override { return opened ? identity.SensorWidth : 0; }
  int32_t SensorHeight() const override { return opened ? identity.SensorHeight : 0; }
  int32_t ImageCount() const override { return opened ? identity.ImageCount : 0; }
  int32_t PreviewWidth() const override { return opened ? identity.PreviewWidth : 0; }
  int32_t PreviewHeight() const override { return opened ? identity.PreviewHeight : 0; }
  int32_t Orientation() const override { return opened ? identity.Orientation : 0; }
  std::string CameraName(int32_t Which) const override {
    return opened && Which >= 0 && Which < 3 ? RawText(identity.CameraNames[Which]) : std::string();
  }
  codecplugin::TRawCameraInfo CameraInfo() const override {
    codecplugin::TRawCameraInfo info;
    if (!opened) return info;
    info.Make = CameraName(0);
    info.Model = CameraName(1);
    info.Software = CameraName(2);
    return info;
  }
  codecplugin::TRawLensInfo LensInfo() const override {
    codecplugin::TRawLensInfo info;
    if (!opened) return info;
    info.MaxApertureValue = identity.MaxApertureValue;
    info.LensMake = RawText(identity.LensMake);
    info.LensModel = RawText(identity.LensModel);
    info.LensSerialNumber = RawText(identity.LensSerialNumber);
    info.FocalLengthIn35mmFilm = identity.FocalLengthIn35mmFilm;
    return info;
  }
  codecplugin::TRawShootingInfo ShootingInfo() const override {
    codecplugin::TRawShootingInfo info;
    if (!opened) return info;
    info.MeteringMode = identity.MeteringMode;
    info.ExposureMode = identity.ExposureMode;
    info.ExposureProgram = identity.ExposureProgram;
    return info;
  }
  codecplugin::TRawOtherInfo OtherInfo() const override {
    codecplugin::TRawOtherInfo info;
    if (!opened) return info;
    info.ISOSpeed = identity.ISOSpeed;
    info.Shutter = identity.Shutter;
    info.Aperture = identity.Aperture;
    info.FocalLength = identity.FocalLength;
    info.Timestamp = identity.Timestamp;
    info.Artist = RawText(identity.Artist);
    info.GPS = identity.GPS;
    return info;
  }

  int32_t Unpack(int32_t What) override {
    if (!opened || questionsOnly || file == nullptr) return lastError = LIBRAW_OUT_OF_ORDER_CALL;
    if (What != -1 && What != 0) return lastError = LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE;
    if (faulted) return lastError = LIBRAW_DATA_ERROR;
    TRemoteImage& result = What == -1 ? preview : output;
    if (What == -1)
      thumbUnpacked = false;
    else
      rawUnpacked = developed = false;
    result = TRemoteImage{};
    try {
      if (input == nullptr) {
        std::string error;
        input = subprocess::TSealedFile::Create(file, fileSize, "camera-raw-file", error);
        if (input == nullptr) return lastError = LIBRAW_UNSUFFICIENT_MEMORY;
      }
      const TStageProgress relay = Relay();
      const uint64_t pixels = uint64_t(SensorWidth()) * uint64_t(SensorHeight());
      const int32_t rc =
          RunDecodeHelper(*input, What == -1 ? "preview" : "develop", Options(), pixels, relay, result);
      if (rc != 0) {
        faulted = result.Faulted;
        result = TRemoteImage{};
        return lastError = rc;
      }
    } catch (...) {
      result = TRemoteImage{};
      return lastError = LIBRAW_UNSPECIFIED_ERROR;
    }
    lastError = result.Reply.UnpackRc;
    (What == -1 ? thumbUnpacked : rawUnpacked) = lastError == 0;
    return lastError;
  }

  std::unique_ptr<codecplugin::TRawImage> MakePreviewImage() override {
    if (!thumbUnpacked) {
      lastError = LIBRAW_OUT_OF_ORDER_CALL;
      return nullptr;
    }
    return ImageOf(preview);
  }

  int32_t Process() override {
    developed = false;
    if (!opened || !rawUnpacked) return lastError = LIBRAW_OUT_OF_ORDER_CALL;
    lastError = output.Reply.ProcessRc;
    developed = lastError == 0;
    return lastError;
  }

  std::unique_ptr<codecplugin::TRawImage> MakeOutputImage() override {
    if (!developed) {
      lastError = LIBRAW_OUT_OF_ORDER_CALL;
      return nullptr;
    }
    return ImageOf(output);
  }

private:
  // Why the last open failed when its helper did: a crash or the time
  // limit rather than LibRaw's own refusal.
  int32_t FaultCode() const {
    switch (openFault) {
      case THelperFault::Crashed: return codecplugin::kRawDecoderCrashed;
      case THelperFault::TimedOut: return codecplugin::kRawDecoderTimedOut;
      default: return LIBRAW_DATA_ERROR;
    }
  }

  int32_t Identify(uint64_t Size, const codecplugin::TRawPieceReader& Read) {
    opened = false;
    thumbUnpacked = rawUnpacked = developed = false;
    if (Size == 0 || !Read) return lastError = LIBRAW_FILE_UNSUPPORTED;
    try {
      const int32_t rc = RunIdentifyHelper(Size, Read, Options(), Relay(), identity, openFault);
      if (rc != 0) {
        faulted = openFault != THelperFault::None;
        return lastError = faulted ? FaultCode() : rc;
      }
    } catch (...) {
      return lastError = LIBRAW_UNSPECIFIED_ERROR;
    }
    if (identity.OpenRc != 0) return lastError = identity.OpenRc;
    opened = true;
    return lastError = 0;
  }

  void Forget() {
    file = nullptr;
    fileSize = 0;
    input.reset();
    preview = output = TRemoteImage{};
    faulted = false;
    openFault = THelperFault::None;
    identity = TRawIdentity{};
  }

  // The helper's progress calls, as LibRaw's in-process ones were.
  TStageProgress Relay() {
    if (!progress) return nullptr;
    return [this](int32_t Stage) {
      stage = LibRaw_progress(Stage);
      try {
        return progress();
      } catch (...) {
        return true;
      }
    };
  }

  std::unique_ptr<codecplugin::TRawImage> ImageOf(const TRemoteImage& Result) {
    if (Result.Bytes == nullptr) {
      lastError = Result.Reply.MakeRc != 0 ? Result.Reply.MakeRc : LIBRAW_UNSPECIFIED_ERROR;
      return nullptr;
    }
    try {
      auto image = std::make_unique<TMappedRawImage>(Result.Reply, Result.Bytes);
      lastError = 0;
      return image;
    } catch (...) {
      lastError = LIBRAW_UNSUFFICIENT_MEMORY;
      return nullptr;
    }
  }

  // The options as the helper takes them.
  TRawOptions Options() {
    const libraw_output_params_t& p = Params();
    TRawOptions o;
    o.OutputBps = p.output_bps;
    o.HalfSize = p.half_size;
    o.UserQual = p.user_qual;
    o.UseAutoWb = p.use_auto_wb;
    o.UseCameraWb = p.use_camera_wb;
    o.NoAutoBright = p.no_auto_bright;
    o.FourColorRgb = p.four_color_rgb;
    o.OutputColor = p.output_color;
    o.UserFlip = p.user_flip;
    o.Highlight = p.highlight;
    o.ShotSelect = p.shot_select;
    o.Bright = p.bright;
    for (int i = 0; i < 4; ++i) o.UserMul[i] = p.user_mul[i];
    o.Gamm[0] = p.gamm[0];
    o.Gamm[1] = p.gamm[1];
    o.Aber[0] = p.aber[0];
    o.Aber[1] = p.aber[2];
    return o;
  }

  const uint8_t* file = nullptr;  // the caller's, while the processor lives
  size_t fileSize = 0;
  std::shared_ptr<subprocess::TSealedFile> input;  // made at the first unpacking
  TRemoteImage preview, output;
  TRawIdentity identity;  // what the helper's open found
  THelperFault openFault = THelperFault::None;
  bool faulted = false;
};

// ---------------------------------------------------------------------------
// The converter.

// A JPEG preview decoded to 8-bit RGB rows; False on any decoding error.
struct TJpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void JpegErrorExit(j_common_ptr Info) { longjmp(reinterpret_cast<TJpegErrorManager*>(Info->err)->jump, 1); }
void JpegSilence(j_common_ptr, int) {}

bool DecodeJpeg(const uint8_t* Data, size_t Size, int32_t& Width, int32_t& Height, std::vector<uint8_t>& Rgb) {
  if (Size < 4 || Size > 0xFFFFFFFFu) return false;
  jpeg_decompress_struct info;
  TJpegErrorManager err;
  info.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = JpegSilence;
  // Nothing with a destructor lives between setjmp and the jumps.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, Data, static_cast<unsigned long>(Size));
  jpeg_read_header(&info, TRUE);
  if (!WithinLimits(info.image_width, info.image_height) || info.image_width == 0 || info.image_height == 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  Width = int32_t(info.output_width);
  Height = int32_t(info.output_height);
  try {
    Rgb.resize(size_t(Width) * Height * 3);
  } catch (...) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = Rgb.data() + size_t(info.output_scanline) * Width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

class TLegacyResult final : public codecplugin::TLegacyRawResult {
public:
  int32_t IntOutput(int32_t Index) const override { return Index >= 0 && Index <= 4 ? ints[Index] : 0; }
  std::string TextOutput(int32_t Index) const override { return Index >= 2 && Index <= 4 ? texts[Index - 2] : ""; }
  bool HasImage() const override { return !rows.empty(); }
  bool CopyRow(int32_t Row, uint8_t* Dest) const override {
    if (rows.empty() || Dest == nullptr || Row < 0 || Row >= ints[1]) return false;
    const size_t rowBytes = size_t(ints[0]) * 3 * (ints[4] ? 2 : 1);
    std::memcpy(Dest, rows.data() + rowBytes * size_t(Row), rowBytes);
    return true;
  }

  int32_t ints[5] = {0, 0, 0, 0, 0};
  std::string texts[3];
  std::vector<uint8_t> rows;  // Height rows of Width * 3 samples
};

bool ParseInt(const std::string& Text, int32_t Low, int32_t High, int32_t& Value) {
  const char* end = Text.data() + Text.size();
  auto [p, ec] = std::from_chars(Text.data(), end, Value);
  return ec == std::errc() && p == end && Value >= Low && Value <= High;
}

bool ParseReal(const std::string& Text, double& Value) {
  const char* end = Text.data() + Text.size();
  auto [p, ec] = std::from_chars(Text.data(), end, Value);
  return ec == std::errc() && p == end && std::isfinite(Value);
}

struct TLegacyOptions {
  bool IdentifyOnly = false;
  bool Preview = false;
};

// Maps the words between "par.000" and "par.111" onto the processor.
bool ApplyArguments(const std::vector<std::string>& Args, TRemoteRawProcessor& P, TLegacyOptions& O, std::string& Error) {
  if (Args.size() < 2 || Args.front() != "par.000" || Args.back() != "par.111") {
    Error = "The argument list must start with par.000 and end with par.111";
    return false;
  }
  const size_t end = Args.size() - 1;
  size_t i = 1;
  auto values = [&](const std::string& Word, size_t Count) {
    if (end - i - 1 < Count) {
      Error = "Missing value after " + Word;
      return false;
    }
    return true;
  };
  auto bad = [&](const std::string& Word) {
    Error = "Invalid value after " + Word;
    return false;
  };
  for (; i < end; ++i) {
    const std::string& w = Args[i];
    if (w == "-6") {
      P.SetOutputBits(16);
    } else if (w == "-h") {
      P.SetHalfSize(true);
    } else if (w == "-a") {
      P.SetAutoWhiteBalance(true);
    } else if (w == "-w") {
      P.SetCameraWhiteBalance(true);
    } else if (w == "-f") {
      P.SetFourColorRGB(true);
    } else if (w == "-i") {
      O.IdentifyOnly = true;
    } else if (w == "-e") {
      O.Preview = true;
    } else if (w == "-q" || w == "-o" || w == "-t") {
      if (!values(w, 1)) return false;
      int32_t v = 0;
      if (w == "-q" && !ParseInt(Args[i + 1], 0, 12, v)) return bad(w);
      if (w == "-o" && !ParseInt(Args[i + 1], 0, 5, v)) return bad(w);
      if (w == "-t" && !ParseInt(Args[i + 1], -1, 7, v)) return bad(w);
      if (w == "-q") P.SetInterpolationQuality(v);
      if (w == "-o") P.SetOutputColorSpace(v);
      if (w == "-t") P.SetFlip(v);
      ++i;
    } else if (w == "-b") {
      if (!values(w, 1)) return false;
      double v = 0;
      if (!ParseReal(Args[i + 1], v) || v <= 0) return bad(w);
      P.SetBrightness(v);
      ++i;
    } else if (w == "-g" || w == "-C") {
      if (!values(w, 2)) return false;
      double a = 0, b = 0;
      if (!ParseReal(Args[i + 1], a) || !ParseReal(Args[i + 2], b) || a <= 0) return bad(w);
      if (w == "-g") {
        if (b < 0) return bad(w);
        P.SetGamma(a, b);
      } else {
        if (b <= 0) return bad(w);
        P.SetRedScale(a);
        P.SetBlueScale(b);
      }
      i += 2;
    } else if (w == "-r") {
      if (!values(w, 4)) return false;
      double m[4];
      for (int k = 0; k < 4; ++k)
        if (!ParseReal(Args[i + 1 + k], m[k]) || m[k] < 0) return bad(w);
      P.SetUserMultipliers(m);
      i += 4;
    } else {
      Error = "Unknown argument " + w;
      return false;
    }
  }
  return true;
}

// Stages of LibRaw's work in the order they come, as a rough percentage.
int32_t StagePercent(enum LibRaw_progress Stage) {
  const unsigned v = unsigned(Stage);
  int bit = 0;
  while (bit < 31 && (v >> bit) > 1) ++bit;
  if (v & LIBRAW_PROGRESS_THUMB_LOAD) return 50;
  return std::min(100, bit * 100 / 19);
}

codecplugin::TLegacyRawResult* RunLegacy(const uint8_t* Data, size_t Size, const std::vector<std::string>& Args,
                                         const codecplugin::TLegacyRawProgress* Progress, std::string& Error) {
  auto processor = std::make_unique<TRemoteRawProcessor>();
  TLegacyOptions options;
  if (!ApplyArguments(Args, *processor, options, Error)) return nullptr;
  auto result = std::make_unique<TLegacyResult>();
  // The converter's callback reports percentages and answers True to go on.
  if (Progress != nullptr && *Progress) {
    TRemoteRawProcessor* p = processor.get();
    processor->SetProgress([p, Progress] { return !(*Progress)(StagePercent(p->Stage())); });
  }
  if (int rc = processor->Open(Data, Size); rc != 0) {
    Error = std::string("Cannot open the raw file: ") + libraw_strerror(rc);
    return nullptr;
  }
  result->ints[0] = processor->OutputWidth();
  result->ints[1] = processor->OutputHeight();
  result->ints[2] = processor->SensorWidth();
  result->ints[3] = processor->SensorHeight();
  result->ints[4] = processor->Params().output_bps == 16 ? 1 : 0;
  for (int i = 0; i < 3; ++i) result->texts[i] = processor->CameraName(i);
  if (options.IdentifyOnly) return result.release();

  std::unique_ptr<codecplugin::TRawImage> image;
  if (options.Preview) {
    if (processor->Unpack(-1) == 0) image = processor->MakePreviewImage();
  } else if (processor->Unpack(0) == 0 && processor->Process() == 0) {
    image = processor->MakeOutputImage();
  }
  // No image: the outputs stand, HasImage answers False.
  if (image == nullptr) return result.release();

  if (image->Kind() == codecplugin::TRawImageKind::JPEG) {
    int32_t w = 0, h = 0;
    if (!DecodeJpeg(image->Data(), image->DataSize(), w, h, result->rows)) {
      result->rows.clear();
      return result.release();
    }
    result->ints[0] = w;
    result->ints[1] = h;
    result->ints[4] = 0;
    return result.release();
  }
  const int32_t w = image->Width(), h = image->Height(), colors = image->Colors(), bits = image->Bits();
  if ((colors != 1 && colors != 3) || (bits != 8 && bits != 16)) return result.release();
  const size_t bytes = size_t(bits / 8);
  std::vector<uint8_t> row(size_t(w) * colors * bytes);
  result->rows.resize(size_t(w) * h * 3 * bytes);
  for (int32_t y = 0; y < h; ++y) {
    if (!image->CopyRow(y, row.data())) {
      result->rows.clear();
      return result.release();
    }
    uint8_t* dest = result->rows.data() + size_t(y) * w * 3 * bytes;
    if (colors == 3) {
      std::memcpy(dest, row.data(), row.size());
    } else {
      for (int32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) std::memcpy(dest + (size_t(x) * 3 + c) * bytes, row.data() + size_t(x) * bytes, bytes);
    }
  }
  result->ints[0] = w;
  result->ints[1] = h;
  result->ints[4] = bits == 16 ? 1 : 0;
  return result.release();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) codecplugin::TRawProcessor* tolvane_raw_create() noexcept {
  try {
    return new TRemoteRawProcessor();
  } catch (...) {
    return nullptr;
  }
}

extern "C" __attribute__((visibility("default"))) codecplugin::TLegacyRawResult* tolvane_raw_legacy(
    const uint8_t* Data, size_t Size, const std::vector<std::string>* Args,
    const codecplugin::TLegacyRawProgress* Progress, std::string* Error) noexcept {
  std::string error;
  codecplugin::TLegacyRawResult* result = nullptr;
  try {
    result = RunLegacy(Data, Size, *Args, Progress, error);
  } catch (...) {
    result = nullptr;
    if (error.empty()) error = "Out of memory";
  }
  try {
    if (Error != nullptr) *Error = error;
  } catch (...) {
  }
  return result;
}

// Whether the decode helper is there: without it nothing can be unpacked.
extern "C" __attribute__((visibility("default"))) bool tolvane_raw_decoder_found() noexcept {
  try {
    const std::string path = rawmodule::HelperPath();
    return !path.empty() && access(path.c_str(), X_OK) == 0;
  } catch (...) {
    return false;
  }
}

// For tests: the decode helper program to run and its time limit.
extern "C" __attribute__((visibility("default"))) void tolvane_raw_set_decoder(const char* Path,
                                                                             int32_t TimeLimitMs) noexcept {
  try {
    rawmodule::SetHelper(Path != nullptr ? Path : "", TimeLimitMs);
  } catch (...) {
  }
}
