// The camera-raw decode helper: tells what raw files are (serving one
// request after another), or unpacks a raw file's preview, or unpacks and
// develops its raw data, with LibRaw in a process of its own, for the
// camera-raw module (raw_helper_protocol.h says how they talk). A damaged
// file that faults LibRaw or keeps it busy ends this process, never the
// caller.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/codecplugin/raw_module/raw_helper_protocol.h"
#include "platform/codecplugin/raw_module/raw_libraw.h"
#include "platform/subprocess/helper_channel.h"

namespace {

using namespace rawmodule;

void ApplyOptions(libraw_output_params_t& P, const TRawOptions& O) {
  P.output_bps = O.OutputBps;
  P.half_size = O.HalfSize;
  P.user_qual = O.UserQual;
  P.use_auto_wb = O.UseAutoWb;
  P.use_camera_wb = O.UseCameraWb;
  P.no_auto_bright = O.NoAutoBright;
  P.four_color_rgb = O.FourColorRgb;
  P.output_color = O.OutputColor;
  P.user_flip = O.UserFlip;
  P.highlight = O.Highlight;
  P.shot_select = O.ShotSelect;
  P.bright = O.Bright;
  for (int i = 0; i < 4; ++i) P.user_mul[i] = O.UserMul[i];
  P.gamm[0] = O.Gamm[0];
  P.gamm[1] = O.Gamm[1];
  P.aber[0] = O.Aber[0];
  P.aber[2] = O.Aber[1];
}

// The image into the memory file on descriptor 3 (written, not mapped:
// the pages come into being without a fault each), its description into
// the reply.
void WriteImage(const codecplugin::TRawImage& Image, TRawReply& Reply) {
  const size_t size = Image.DataSize();
  const uint8_t* p = Image.Data();
  if (size == 0 || p == nullptr) {
    Reply.MakeRc = LIBRAW_UNSPECIFIED_ERROR;
    return;
  }
  if (!subprocess::WriteAll(subprocess::HelperOutputFd, p, size)) {
    Reply.MakeRc = LIBRAW_UNSUFFICIENT_MEMORY;
    return;
  }
  Reply.MakeRc = 0;
  Reply.Kind = uint32_t(Image.Kind());
  Reply.Width = Image.Width();
  Reply.Height = Image.Height();
  Reply.Colors = Image.Colors();
  Reply.Bits = Image.Bits();
  Reply.DataSize = size;
}

// What the open found, for the module's questions.
TRawIdentity IdentityOf(const TLibRawProcessor& P, int32_t OpenRc) {
  TRawIdentity id;
  id.OpenRc = OpenRc;
  if (OpenRc == 0) {
    id.OutputWidth = P.OutputWidth();
    id.OutputHeight = P.OutputHeight();
    id.SensorWidth = P.SensorWidth();
    id.SensorHeight = P.SensorHeight();
    id.ImageCount = P.ImageCount();
    id.PreviewWidth = P.PreviewWidth();
    id.PreviewHeight = P.PreviewHeight();
    id.Orientation = P.Orientation();
    for (int i = 0; i < 3; ++i) PutRawText(id.CameraNames[i], P.CameraName(i));
    const codecplugin::TRawLensInfo lens = P.LensInfo();
    id.MaxApertureValue = lens.MaxApertureValue;
    PutRawText(id.LensMake, lens.LensMake);
    PutRawText(id.LensModel, lens.LensModel);
    PutRawText(id.LensSerialNumber, lens.LensSerialNumber);
    id.FocalLengthIn35mmFilm = lens.FocalLengthIn35mmFilm;
    const codecplugin::TRawShootingInfo shooting = P.ShootingInfo();
    id.MeteringMode = shooting.MeteringMode;
    id.ExposureMode = shooting.ExposureMode;
    id.ExposureProgram = shooting.ExposureProgram;
    const codecplugin::TRawOtherInfo other = P.OtherInfo();
    id.ISOSpeed = other.ISOSpeed;
    id.Shutter = other.Shutter;
    id.Aperture = other.Aperture;
    id.FocalLength = other.FocalLength;
    id.Timestamp = other.Timestamp;
    PutRawText(id.Artist, other.Artist);
    id.GPS = other.GPS;
  }
  return id;
}

// Progress notes for P's work: each waits for the module's answer, and a
// module that has gone or answers 1 stops the work.
void SendNotes(TLibRawProcessor& P) {
  TLibRawProcessor* self = &P;
  P.SetProgress([self] {
    TRawProgressNote note;
    note.Stage = int32_t(self->Stage());
    return !subprocess::SendHelperMessage(ProgressNoteKind, &note, sizeof note) || subprocess::ReadHelperAnswer() != 0;
  });
}

// The file's first bytes, as the request brought them.
uint8_t head[MaxHeadBytes];
uint64_t headSize = 0;

// Bytes of the module's file, asked for as LibRaw reads them. A module
// that has gone ends the helper: nobody waits for its answer.
bool ReadRange(uint64_t Offset, uint8_t* Dest, size_t Count) {
  if (Offset < headSize) {
    const size_t here = size_t(std::min<uint64_t>(Count, headSize - Offset));
    std::memcpy(Dest, head + Offset, here);
    Offset += here;
    Dest += here;
    Count -= here;
    if (Count == 0) return true;
  }
  TRangeRequest range;
  range.Offset = Offset;
  range.Count = Count;
  if (Count > MaxRangeBytes) return false;
  if (!subprocess::SendHelperMessage(RangeRequestKind, &range, sizeof range)) _exit(0);
  const int answer = subprocess::ReadHelperAnswer();
  if (answer < 0) _exit(0);
  if (answer != 1) return false;
  if (!subprocess::ReadHelperBytes(Dest, Count)) _exit(0);
  return true;
}

#ifdef BL_RAW_HELPER_FAULT_HOOKS
// A build for tests only: a file that starts with "fault:crash" ends the
// helper with a segmentation fault, one that starts with "fault:hang" keeps
// it busy, as a damaged header that trips LibRaw would.
void PlayFault(uint64_t FileSize) {
  char start[11] = {};
  if (FileSize < sizeof start || !ReadRange(0, reinterpret_cast<uint8_t*>(start), sizeof start)) return;
  if (std::memcmp(start, "fault:crash", 11) == 0) {
    // The default action, whatever a sanitizer's run-time set up.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (std::memcmp(start, "fault:hang", 10) == 0)
    for (;;) pause();
}
#endif

// Serves requests to tell what a file is until the module closes the
// socket. Each opens with a processor of its own; LibRaw's object behind
// it is kept from one to the next (raw_libraw.h), as in the module itself.
[[noreturn]] void Serve() {
  // A module that ends while a request is under way (a header that keeps
  // LibRaw busy) must not leave this process running: a watcher ends it
  // as soon as the other end of the socket is closed.
  std::thread([] {
    for (;;) {
      pollfd p{subprocess::HelperAnswerFd, POLLRDHUP, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) _exit(0);
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) _exit(0);
    }
  }).detach();
  const codecplugin::TRawPieceReader read = ReadRange;
  for (;;) {
    TIdentifyRequest request;
    if (!subprocess::ReadHelperBytes(&request, sizeof request)) _exit(0);
    if (request.Magic != IdentifyRequestMagic || request.HeadBytes > MaxHeadBytes ||
        request.HeadBytes > request.FileSize)
      _exit(3);
    headSize = request.HeadBytes;
    if (!subprocess::ReadHelperBytes(head, size_t(headSize))) _exit(0);
#ifdef BL_RAW_HELPER_FAULT_HOOKS
    PlayFault(request.FileSize);
#endif
    TRawIdentity id;
    {
      auto p = std::make_unique<TLibRawProcessor>();
      ApplyOptions(p->Params(), request.Options);
      if (request.Notes != 0) SendNotes(*p);
      const int32_t rc = p->OpenForQuestions(request.FileSize, read);
      id = IdentityOf(*p, rc);
    }
    if (!subprocess::SendHelperMessage(0, &id, sizeof id)) _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A file that faults LibRaw here is the caller's failed request, not a
  // crash worth a core dump; and without one the caller learns of the
  // fault at once.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) Serve();
  TRawReply reply;
  reply.UnpackRc = LIBRAW_UNSPECIFIED_ERROR;
  TRawOptions options;
  const bool preview = argc == 4 && std::strcmp(argv[1], "preview") == 0;
  const bool develop = argc == 4 && std::strcmp(argv[1], "develop") == 0;
  if ((!preview && !develop) || !FromHex(argv[2], &options, sizeof options) ||
      (std::strcmp(argv[3], "progress") != 0 && std::strcmp(argv[3], "quiet") != 0))
    subprocess::EndWithReply(reply);
  const bool notes = std::strcmp(argv[3], "progress") == 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!subprocess::MapHelperInput(data, size)) subprocess::EndWithReply(reply);

  auto p = std::make_unique<TLibRawProcessor>();
  ApplyOptions(p->Params(), options);
  // The module has had the open's progress calls already.
  reply.UnpackRc = p->Open(data, size);
  if (reply.UnpackRc != 0) subprocess::EndWithReply(reply);
  if (notes) SendNotes(*p);
  std::unique_ptr<codecplugin::TRawImage> image;
  if (preview) {
    reply.UnpackRc = p->Unpack(-1);
    if (reply.UnpackRc == 0) image = p->MakePreviewImage();
  } else {
    reply.UnpackRc = p->Unpack(0);
    if (reply.UnpackRc == 0) reply.ProcessRc = p->Process();
    if (reply.UnpackRc == 0 && reply.ProcessRc == 0) image = p->MakeOutputImage();
  }
  if (reply.UnpackRc == 0 && reply.ProcessRc == 0) {
    if (image == nullptr)
      reply.MakeRc = p->ErrorState() != 0 ? p->ErrorState() : LIBRAW_UNSPECIFIED_ERROR;
    else
      WriteImage(*image, reply);
  }
  subprocess::EndWithReply(reply);
}
