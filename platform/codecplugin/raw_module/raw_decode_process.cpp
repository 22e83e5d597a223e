#include "platform/codecplugin/raw_module/raw_decode_process.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/codecplugin/bllib_raw.h"

namespace rawmodule {

namespace {

// The bytes a reply's image may have: a 16-bit RGB picture at the size
// limits.
constexpr uint64_t kMaxImageBytes = codecplugin::kMaxRawPixels * 6;

struct THelperChoice {
  std::mutex Lock;
  bool Found = false;
  std::string Path;           // the program found
  std::string Override;       // a test's
  int32_t TimeLimitMs = 0;    // a test's
};

THelperChoice& Choice() {
  static THelperChoice choice;
  return choice;
}

// Time a helper may take: enough for an honest file of the size (LibRaw
// develops a 24-megapixel file in a few seconds), and never much past what
// any one load may cost, so that a LibRaw caught in a loop does not hold
// the caller for long.
int TimeLimitMs(uint64_t Pixels) { return int(6000 + std::min<uint64_t>(Pixels / 10000, 6000)); }

// Address space a helper may take: LibRaw's raw samples (2 bytes a pixel),
// its four-colour image (8) and the developed picture (6), with room for
// the program and for what each of LibRaw's threads reserves (a stack and
// an allocation arena) whether it uses it or not. The reader has checked
// the sensor's size against the file (a few kilobytes cannot claim a
// large sensor), so a small hostile file stays near a gibibyte; the cap
// holds for any.
uint64_t MemoryLimitBytes(uint64_t Pixels) {
  const uint64_t threads = std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1, 32);
  const uint64_t room = (uint64_t{256} << 20) + threads * (uint64_t{80} << 20);
  return std::min<uint64_t>(room + std::min<uint64_t>(Pixels, codecplugin::kMaxRawPixels) * 16, uint64_t{4} << 30);
}

// The reply's image, checked as anything read from outside.
bool SaneImage(const TRawReply& Reply) {
  if (Reply.DataSize == 0 || Reply.DataSize > kMaxImageBytes) return false;
  if (Reply.Kind == uint32_t(codecplugin::TRawImageKind::JPEG)) return true;
  return Reply.Kind == uint32_t(codecplugin::TRawImageKind::Bitmap) && Reply.Width > 0 && Reply.Height > 0 &&
         uint32_t(Reply.Width) <= codecplugin::kMaxRawSide && uint32_t(Reply.Height) <= codecplugin::kMaxRawSide &&
         Reply.Colors >= 1 && Reply.Colors <= 4 && (Reply.Bits == 8 || Reply.Bits == 16);
}

// The helper's progress notes handed to Progress; a 0 back stops it.
auto ProgressNotes(const TStageProgress& Progress) {
  return [&Progress](uint32_t Kind, const std::vector<uint8_t>& Bytes) {
    TRawProgressNote note;
    if (Kind != ProgressNoteKind || Bytes.size() != sizeof note) return 1;
    std::memcpy(&note, Bytes.data(), sizeof note);
    return Progress(note.Stage) ? 1 : 0;
  };
}

}  // namespace

std::string HelperPath() {
  THelperChoice& c = Choice();
  std::lock_guard<std::mutex> lock(c.Lock);
  if (!c.Override.empty()) return c.Override;
  if (!c.Found) {
#ifdef BL_RAW_DECODE_HELPER
    const char* built = BL_RAW_DECODE_HELPER;
#else
    const char* built = nullptr;
#endif
    c.Path = subprocess::FindHelper(HelperFileName, reinterpret_cast<const void*>(&TimeLimitMs), built);
    c.Found = true;
  }
  return c.Path;
}

void SetHelper(const std::string& Path, int32_t TimeLimitMs) {
  THelperChoice& c = Choice();
  std::lock_guard<std::mutex> lock(c.Lock);
  c.Override = Path;
  c.TimeLimitMs = Path.empty() ? 0 : std::max<int32_t>(TimeLimitMs, 0);
}

int32_t RunIdentifyHelper(const subprocess::TSealedFile& Input, const TRawOptions& Options,
                          const TStageProgress& Progress, TRawIdentity& Identity, bool& Faulted) {
  Identity = TRawIdentity{};
  Faulted = false;
  subprocess::THelperRequest request;
  request.Program = HelperPath();
  {
    THelperChoice& c = Choice();
    std::lock_guard<std::mutex> lock(c.Lock);
    request.TimeLimitMs = c.TimeLimitMs > 0 ? c.TimeLimitMs : TimeLimitMs(0);
  }
  // Opening reads the header alone: a file's claimed sizes buy nothing here.
  request.MemoryLimitBytes = MemoryLimitBytes(0);
  request.Arguments = {"identify", ToHex(&Options, sizeof Options), Progress ? "progress" : "quiet"};
  request.InputFd = Input.Fd();
  if (Progress)
    request.OnNote = ProgressNotes(Progress);
  std::vector<uint8_t> bytes;
  switch (subprocess::RunHelper(request, bytes)) {
    case subprocess::TRunOutcome::Answered: break;
    case subprocess::TRunOutcome::NotAvailable: return LIBRAW_NOT_IMPLEMENTED;
    case subprocess::TRunOutcome::CannotStart: return LIBRAW_UNSPECIFIED_ERROR;
    case subprocess::TRunOutcome::TimedOut:
    case subprocess::TRunOutcome::Crashed:
    case subprocess::TRunOutcome::NoAnswer: Faulted = true; return LIBRAW_DATA_ERROR;
  }
  TRawIdentity id;
  if (bytes.size() == sizeof id) std::memcpy(&id, bytes.data(), sizeof id);
  if (bytes.size() != sizeof id || id.Magic != RawIdentityMagic) {
    Faulted = true;
    return LIBRAW_DATA_ERROR;
  }
  // Texts end inside their fields whatever the helper wrote.
  for (auto& name : id.CameraNames) name[RawTextBytes - 1] = '\0';
  for (char* text : {id.LensMake, id.LensModel, id.LensSerialNumber, id.Artist}) text[RawTextBytes - 1] = '\0';
  Identity = id;
  return 0;
}

int32_t RunDecodeHelper(const subprocess::TSealedFile& Input, const char* Request, const TRawOptions& Options,
                        uint64_t SensorPixels, const TStageProgress& Progress, TRemoteImage& Result) {
  Result = TRemoteImage{};
  subprocess::THelperRequest request;
  request.Program = HelperPath();
  {
    THelperChoice& c = Choice();
    std::lock_guard<std::mutex> lock(c.Lock);
    request.TimeLimitMs = c.TimeLimitMs > 0 ? c.TimeLimitMs : TimeLimitMs(SensorPixels);
  }
  request.MemoryLimitBytes = MemoryLimitBytes(SensorPixels);
  request.Arguments = {Request, ToHex(&Options, sizeof Options), Progress ? "progress" : "quiet"};
  request.InputFd = Input.Fd();
  subprocess::TOutputFile output;
  if (!output.Create("camera-raw-image", 0)) return LIBRAW_UNSUFFICIENT_MEMORY;
  request.OutputFd = output.Fd();
  if (Progress)
    request.OnNote = ProgressNotes(Progress);
  std::vector<uint8_t> bytes;
  switch (subprocess::RunHelper(request, bytes)) {
    case subprocess::TRunOutcome::Answered: break;
    case subprocess::TRunOutcome::NotAvailable: return LIBRAW_NOT_IMPLEMENTED;
    case subprocess::TRunOutcome::CannotStart: return LIBRAW_UNSPECIFIED_ERROR;
    // A fault, a loop or silence: the file's data is what LibRaw could
    // not take.
    case subprocess::TRunOutcome::TimedOut:
    case subprocess::TRunOutcome::Crashed:
    case subprocess::TRunOutcome::NoAnswer: Result.Faulted = true; return LIBRAW_DATA_ERROR;
  }
  TRawReply reply;
  if (bytes.size() == sizeof reply) std::memcpy(&reply, bytes.data(), sizeof reply);
  if (bytes.size() != sizeof reply || reply.Magic != RawReplyMagic) {
    Result.Faulted = true;
    return LIBRAW_DATA_ERROR;
  }
  if (reply.UnpackRc == 0 && reply.ProcessRc == 0 && reply.MakeRc == 0) {
    auto mapped = std::make_shared<subprocess::TMappedBytes>();
    if (!SaneImage(reply) || !mapped->Map(output, size_t(reply.DataSize))) {
      Result.Faulted = true;
      return LIBRAW_DATA_ERROR;
    }
    Result.Bytes = std::move(mapped);
  }
  Result.Reply = reply;
  return 0;
}

}  // namespace rawmodule
