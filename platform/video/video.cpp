// The video layer's classes over the video module (video_module/), which
// links FFmpeg's libraries: the module is opened on first use, so that only
// the programs that meet a video load those libraries and the many they
// pull in.
#include "platform/video/video.h"

#include <mutex>

#include "platform/rtl/modules.h"
#include "platform/video/video_module_api.h"

namespace video {

namespace {

#ifdef BL_VIDEO_MODULE
constexpr const char* kBuiltPath = BL_VIDEO_MODULE;
#else
constexpr const char* kBuiltPath = nullptr;
#endif

// Opens the module on the first call and hands every later caller the same table. call_once makes
// threads that arrive together wait for that one attempt. A failed attempt is kept as well: api
// stays null, and later calls return null without trying again.
const TVideoModuleApi* Api() {
  static std::once_flag once;
  static const TVideoModuleApi* api = nullptr;
  std::call_once(once, [] {
    void* module = vcl::OpenCodecModule(kVideoModuleFile, kBuiltPath);
    auto entry = reinterpret_cast<TVideoModuleEntry>(vcl::CodecModuleSymbol(module, kVideoModuleEntry));
    const TVideoModuleApi* found = entry != nullptr ? entry() : nullptr;
    // A table of another version is treated like no module at all, since its members could not be
    // relied on to match the declarations compiled in here.
    if (found != nullptr && found->ApiVersion == kVideoModuleApiVersion) api = found;
  });
  return api;
}

constexpr const char* kNoModule = "the video module (libtolvane_video.so) is not available";

// Room for the module's reasons.
struct TErrorText {
  // Starts zeroed, so it reads as an empty string when the module writes nothing. The module cuts
  // longer reasons to 255 characters and the terminator.
  char Text[256] = {};
};

}  // namespace

// Owns the module's reader behind Handle. Api must be set whenever Handle is, because the
// destructor closes the one through the other.
struct TVideoReader::TImpl {
  const TVideoModuleApi* Api = nullptr;
  void* Handle = nullptr;
  int32_t Width = 0, Height = 0, Count = 0;
  double Delay = 0;
  ~TImpl() {
    if (Handle != nullptr) Api->Close(Handle);
  }
};

TVideoReader::TVideoReader(std::unique_ptr<TImpl> Impl) : fImpl(std::move(Impl)) {}
// Defaulted here and not in the header, because deleting fImpl needs the complete TImpl.
TVideoReader::~TVideoReader() = default;

namespace {

// Takes over Handle and asks for the stream's properties once; the accessors below answer from
// these copies without calling the module.
std::unique_ptr<TVideoReader::TImpl> Opened(const TVideoModuleApi* Module, void* Handle) {
  auto impl = std::make_unique<TVideoReader::TImpl>();
  impl->Api = Module;
  impl->Handle = Handle;
  Module->Info(Handle, &impl->Width, &impl->Height, &impl->Count, &impl->Delay);
  return impl;
}

}  // namespace

std::unique_ptr<TVideoReader> TVideoReader::OpenFile(const std::string& FileName, std::string& Error) {
  const TVideoModuleApi* api = Api();
  if (api == nullptr) {
    Error = kNoModule;
    return nullptr;
  }
  TErrorText error;
  void* handle = api->OpenFile(FileName.c_str(), error.Text, sizeof error.Text);
  if (handle == nullptr) {
    Error = error.Text;
    return nullptr;
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<TVideoReader>(new TVideoReader(Opened(api, handle)));
}

// The module reads Data in place and returns to its beginning whenever it rewinds, not only while
// opening. A null or empty buffer is refused there.
std::unique_ptr<TVideoReader> TVideoReader::OpenBuffer(const void* Data, size_t Size, std::string& Error) {
  const TVideoModuleApi* api = Api();
  if (api == nullptr) {
    Error = kNoModule;
    return nullptr;
  }
  TErrorText error;
  void* handle = api->OpenBuffer(static_cast<const uint8_t*>(Data), Size, error.Text, sizeof error.Text);
  if (handle == nullptr) {
    Error = error.Text;
    return nullptr;
  }
  return std::unique_ptr<TVideoReader>(new TVideoReader(Opened(api, handle)));
}

int32_t TVideoReader::Width() const { return fImpl->Width; }
int32_t TVideoReader::Height() const { return fImpl->Height; }
int32_t TVideoReader::FrameCount() const { return fImpl->Count; }
double TVideoReader::FrameDelay() const { return fImpl->Delay; }

// Moves the decoder held behind the handle, so calls on one reader must not overlap. Frame is left
// untouched on failure.
bool TVideoReader::ReadFrame(int32_t Index, TVideoFrame& Frame, std::string& Error) {
  TErrorText error;
  int32_t width = 0, height = 0;
  const uint8_t* bgr = nullptr;
  if (!fImpl->Api->ReadFrame(fImpl->Handle, Index, &width, &height, &bgr, error.Text, sizeof error.Text) ||
      bgr == nullptr || width < 1 || height < 1) {
    Error = error.Text;
    return false;
  }
  // The size is that of this decoded frame, which may differ from Width() and Height() if the
  // stream changes size midway.
  Frame.Width = width;
  Frame.Height = height;
  // Copied because bgr points into the module's last frame, which the next read replaces. Rows are
  // tight: 640 x 480 takes 640 * 3 * 480 = 921,600 bytes.
  Frame.Bgr.assign(bgr, bgr + static_cast<size_t>(width) * 3 * static_cast<size_t>(height));
  return true;
}

struct TVideoWriter::TImpl {
  const TVideoModuleApi* Api = nullptr;
  void* Handle = nullptr;
  // Closing an unfinished writer still makes the module write the trailer, but a failure then goes
  // unreported; only Finish tells.
  ~TImpl() {
    if (Handle != nullptr) Api->CloseWriter(Handle);
  }
};

TVideoWriter::TVideoWriter(std::unique_ptr<TImpl> Impl) : fImpl(std::move(Impl)) {}
TVideoWriter::~TVideoWriter() = default;

std::unique_ptr<TVideoWriter> TVideoWriter::Create(const std::string& FileName, int32_t Width, int32_t Height,
                                                   double FrameDelay, std::string& Error) {
  const TVideoModuleApi* api = Api();
  if (api == nullptr) {
    Error = kNoModule;
    return nullptr;
  }
  TErrorText error;
  void* handle = api->CreateWriter(FileName.c_str(), Width, Height, FrameDelay, error.Text, sizeof error.Text);
  if (handle == nullptr) {
    Error = error.Text;
    return nullptr;
  }
  auto impl = std::make_unique<TImpl>();
  impl->Api = api;
  impl->Handle = handle;
  return std::unique_ptr<TVideoWriter>(new TVideoWriter(std::move(impl)));
}

// Stride must be positive and cover a row: a width of 101 needs at least 303, and a negative
// stride for bottom-up rows is refused. The pixels are copied before encoding, so Bgr may be
// reused on return.
bool TVideoWriter::WriteFrame(const uint8_t* Bgr, ptrdiff_t Stride, std::string& Error) {
  TErrorText error;
  if (fImpl->Api->WriteFrame(fImpl->Handle, Bgr, Stride, error.Text, sizeof error.Text)) return true;
  Error = error.Text;
  return false;
}

// Drains the encoder before writing the trailer and closing the file; WriteFrame is refused
// afterwards.
bool TVideoWriter::Finish(std::string& Error) {
  TErrorText error;
  if (fImpl->Api->Finish(fImpl->Handle, error.Text, sizeof error.Text)) return true;
  Error = error.Text;
  return false;
}

}  // namespace video
