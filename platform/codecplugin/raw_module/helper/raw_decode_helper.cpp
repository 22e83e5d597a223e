// The camera-raw decode helper: unpacks a raw file's preview, or unpacks
// and develops its raw data, with LibRaw in a process of its own, for the
// camera-raw module (raw_helper_protocol.h says how they talk). A damaged
// file that faults LibRaw or keeps it busy ends this process, never the
// caller.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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
[[noreturn]] void EndWithIdentity(const TLibRawProcessor& P, int32_t OpenRc) {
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
  subprocess::EndWithReply(id);
}

}  // namespace

int main(int argc, char** argv) {
  TRawReply reply;
  reply.UnpackRc = LIBRAW_UNSPECIFIED_ERROR;
  TRawOptions options;
  const bool preview = argc == 4 && std::strcmp(argv[1], "preview") == 0;
  const bool develop = argc == 4 && std::strcmp(argv[1], "develop") == 0;
  const bool identify = argc == 4 && std::strcmp(argv[1], "identify") == 0;
  if ((!preview && !develop && !identify) || !FromHex(argv[2], &options, sizeof options) ||
      (std::strcmp(argv[3], "progress") != 0 && std::strcmp(argv[3], "quiet") != 0))
    subprocess::EndWithReply(reply);
  const bool notes = std::strcmp(argv[3], "progress") == 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!subprocess::MapHelperInput(data, size)) subprocess::EndWithReply(reply);

  auto p = std::make_unique<TLibRawProcessor>();
  ApplyOptions(p->Params(), options);
  auto sendNotes = [&p] {
    TLibRawProcessor* self = p.get();
    p->SetProgress([self] {
      TRawProgressNote note;
      note.Stage = int32_t(self->Stage());
      // A module that has gone stops the work.
      return !subprocess::SendHelperMessage(ProgressNoteKind, &note, sizeof note) ||
             subprocess::ReadHelperAnswer() != 0;
    });
  };
  if (identify) {
    // The open's progress calls go to the module as they come.
    if (notes) sendNotes();
    const int32_t rc = p->Open(data, size);
    EndWithIdentity(*p, rc);
  }
  // The module has had the open's progress calls already.
  reply.UnpackRc = p->Open(data, size);
  if (reply.UnpackRc != 0) subprocess::EndWithReply(reply);
  if (notes) sendNotes();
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
