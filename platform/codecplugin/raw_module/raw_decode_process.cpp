#include "platform/codecplugin/raw_module/raw_decode_process.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/codecplugin/bllib_raw.h"
#include "platform/subprocess/helper_session.h"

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

void EndServing();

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
  {
    THelperChoice& c = Choice();
    std::lock_guard<std::mutex> lock(c.Lock);
    c.Override = Path;
    c.TimeLimitMs = Path.empty() ? 0 : std::max<int32_t>(TimeLimitMs, 0);
  }
  EndServing();
}

namespace {

// Serving helpers not in use. A request takes one (or starts one) and
// gives it back when it answered; so requests on several threads at once
// each have their own, and a progress handler that asks about another file
// meanwhile does not wait for itself. A few are kept; the rest end.
struct TServingHelpers {
  std::mutex Lock;
  std::vector<std::unique_ptr<subprocess::THelperSession>> Idle;
};

TServingHelpers& Serving() {
  // Never destroyed before the module is: the helpers end with it.
  static TServingHelpers helpers;
  return helpers;
}

constexpr size_t kMaxIdleHelpers = 4;

// Address space the serving helper may ever take: one request's at the
// largest file an open for questions takes.
constexpr uint64_t kMaxServedFileBytes = uint64_t{2} << 30;

std::unique_ptr<subprocess::THelperSession> TakeServing(const std::string& Program, subprocess::TRunOutcome& Outcome) {
  // Helpers of another program, or gone meanwhile, end outside the lock.
  std::vector<std::unique_ptr<subprocess::THelperSession>> stale;
  {
    TServingHelpers& s = Serving();
    std::lock_guard<std::mutex> lock(s.Lock);
    while (!s.Idle.empty()) {
      std::unique_ptr<subprocess::THelperSession> session = std::move(s.Idle.back());
      s.Idle.pop_back();
      if (session->Program() == Program && session->Waiting()) {
        Outcome = subprocess::TRunOutcome::Answered;
        return session;
      }
      stale.push_back(std::move(session));
    }
  }
  stale.clear();
  return subprocess::THelperSession::Start(Program, {"serve"}, MemoryLimitBytes(0) + kMaxServedFileBytes, Outcome);
}

void GiveBackServing(std::unique_ptr<subprocess::THelperSession> Session) {
  TServingHelpers& s = Serving();
  std::unique_lock<std::mutex> lock(s.Lock);
  if (s.Idle.size() < kMaxIdleHelpers) {
    s.Idle.push_back(std::move(Session));
    return;
  }
  lock.unlock();
  Session.reset();  // ends the helper, outside the lock
}

void EndServing() {
  std::vector<std::unique_ptr<subprocess::THelperSession>> ending;
  TServingHelpers& s = Serving();
  std::lock_guard<std::mutex> lock(s.Lock);
  ending.swap(s.Idle);
}

}  // namespace

int32_t RunIdentifyHelper(uint64_t Size, const codecplugin::TRawPieceReader& Read, const TRawOptions& Options,
                          const TStageProgress& Progress, TRawIdentity& Identity, THelperFault& Fault) {
  using TClock = subprocess::THelperSession::TClock;
  Identity = TRawIdentity{};
  Fault = THelperFault::None;
  const std::string program = HelperPath();
  int limitMs = TimeLimitMs(0);
  {
    THelperChoice& c = Choice();
    std::lock_guard<std::mutex> lock(c.Lock);
    if (c.TimeLimitMs > 0) limitMs = c.TimeLimitMs;
  }
  subprocess::TRunOutcome started = subprocess::TRunOutcome::CannotStart;
  std::unique_ptr<subprocess::THelperSession> session = TakeServing(program, started);
  if (session == nullptr)
    return started == subprocess::TRunOutcome::NotAvailable ? LIBRAW_NOT_IMPLEMENTED : LIBRAW_UNSPECIFIED_ERROR;
  // Whatever ends the request early ends this helper too: it is in an
  // unknown state, and the next request gets a fresh one.
  auto fail = [&](bool ForTime) {
    switch (session->Abandon(ForTime)) {
      case subprocess::TRunOutcome::TimedOut: Fault = THelperFault::TimedOut; break;
      case subprocess::TRunOutcome::Crashed: Fault = THelperFault::Crashed; break;
      default: Fault = THelperFault::Nonsense; break;
    }
    return LIBRAW_DATA_ERROR;
  };
  // Opening reads the header alone, into a buffer of the file's size of
  // which only the ranges read are ever touched.
  if (!session->SetMemoryLimit(MemoryLimitBytes(0) + Size)) {
    session->Abandon(false);
    return LIBRAW_UNSPECIFIED_ERROR;
  }
  TIdentifyRequest request;
  request.Notes = Progress ? 1 : 0;
  request.FileSize = Size;
  request.Options = Options;
  // The request and the file's first bytes; a head that cannot be read is
  // asked for again as the helper reads it, and fails there.
  std::vector<uint8_t> out(sizeof request + MaxHeadBytes);
  const size_t head = size_t(std::min<uint64_t>(Size, MaxHeadBytes));
  bool haveHead = false;
  try {
    haveHead = Read && Read(0, out.data() + sizeof request, head);
  } catch (...) {
    haveHead = false;
  }
  request.HeadBytes = haveHead ? uint32_t(head) : 0;
  std::memcpy(out.data(), &request, sizeof request);
  // The time spent reading the caller's stream and in its progress handler
  // is the caller's, not the helper's.
  TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(limitMs);
  if (!session->Send(out.data(), sizeof request + request.HeadBytes, deadline))
    return fail(TClock::now() >= deadline);
  subprocess::THelperMessage header;
  std::vector<uint8_t> bytes;
  for (;;) {
    switch (session->Receive(header, bytes, deadline)) {
      case subprocess::THelperSession::TReceived::Message: break;
      case subprocess::THelperSession::TReceived::TimedOut: return fail(true);
      case subprocess::THelperSession::TReceived::Ended: return fail(false);
    }
    if (header.Kind == 0) break;
    const TClock::time_point before = TClock::now();
    if (header.Kind == ProgressNoteKind && Progress) {
      const uint8_t answer = uint8_t(ProgressNotes(Progress)(header.Kind, bytes));
      deadline += TClock::now() - before;
      if (!session->Send(&answer, 1, deadline)) return fail(TClock::now() >= deadline);
      continue;
    }
    TRangeRequest asked;
    if (header.Kind != RangeRequestKind || bytes.size() != sizeof asked) return fail(false);
    std::memcpy(&asked, bytes.data(), sizeof asked);
    if (asked.Count == 0 || asked.Count > MaxRangeBytes || asked.Offset > Size || asked.Count > Size - asked.Offset)
      return fail(false);
    out.resize(size_t(asked.Count) + 1);
    bool ok = false;
    try {
      ok = Read && Read(asked.Offset, out.data() + 1, size_t(asked.Count));
    } catch (...) {
      ok = false;
    }
    deadline += TClock::now() - before;
    out[0] = ok ? 1 : 0;
    if (!session->Send(out.data(), ok ? out.size() : 1, deadline)) return fail(TClock::now() >= deadline);
  }
  TRawIdentity id;
  if (bytes.size() != sizeof id) return fail(false);
  std::memcpy(&id, bytes.data(), sizeof id);
  if (id.Magic != RawIdentityMagic) return fail(false);
  GiveBackServing(std::move(session));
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
