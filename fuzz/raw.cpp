// The camera-raw processor on arbitrary files: open (with its size caps and
// refusals), the information, the preview, and, for small mosaics, a
// half-size development and the dispatcher's load. Unpacking and
// developing run in the module's decode helper, whose faults must come
// back as failed unpackings. A refused open leaves nothing to read; an
// image that comes out has the sizes it claims and its rows can be copied.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/codecplugin/bllib_raw.h"

namespace {

void CheckImage(const codecplugin::TRawImage& Image) {
  if (Image.Kind() == codecplugin::TRawImageKind::JPEG) {
    if (Image.Data() == nullptr && Image.DataSize() != 0) blfuzz::Fail("JPEG preview without data");
    return;
  }
  if (Image.Width() <= 0 || Image.Height() <= 0) return;
  if (uint64_t(Image.Width()) * Image.Height() > codecplugin::kMaxRawPixels) blfuzz::Fail("image beyond the caps");
  std::vector<uint8_t> row(size_t(Image.Width()) * Image.Colors() * 2 + 16);
  for (int32_t y = 0; y < Image.Height(); y += 7) Image.CopyRow(y, row.data());
  if (Image.CopyRow(Image.Height(), row.data())) blfuzz::Fail("row past the end copied");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // LibRaw's OpenMP threads outlive the last input and leave the leak
  // checker a stack it cannot walk at exit; one thread is also faster for
  // inputs this small. Set before the module and its OpenMP run-time load.
  static const bool oneThread = setenv("OMP_NUM_THREADS", "1", 0) == 0;
  (void)oneThread;
  // Opened for its information alone, read piece by piece: it answers as
  // the whole open below, and unpacks nothing.
  {
    auto q = codecplugin::CreateRawProcessor();
    if (q == nullptr) blfuzz::Fail("the camera-raw module does not load");
    const int32_t rc = q->OpenForQuestions(Size, [&](uint64_t Offset, uint8_t* Dest, size_t Count) {
      if (Offset > Size || Count > Size - Offset) blfuzz::Fail("a piece asked beyond the file");
      std::memcpy(Dest, Data + Offset, Count);
      return true;
    });
    auto whole = codecplugin::CreateRawProcessor();
    const int32_t wholeRc = whole->Open(Data, Size);
    if ((rc == 0) != (wholeRc == 0)) blfuzz::Fail("opening in pieces and whole disagree");
    if (rc == 0 && (q->OutputWidth() != whole->OutputWidth() || q->OutputHeight() != whole->OutputHeight() ||
                    q->CameraName(1) != whole->CameraName(1)))
      blfuzz::Fail("opening in pieces answers otherwise");
    if (q->Unpack(0) == 0 || q->Unpack(-1) == 0) blfuzz::Fail("unpacked after opening in pieces");
  }
  auto p = codecplugin::CreateRawProcessor();
  if (p == nullptr) blfuzz::Fail("the camera-raw module does not load");
  p->SetHalfSize(true);
  if (p->Open(Data, Size) != 0) {
    if (p->OutputWidth() != 0 || p->Unpack(0) == 0) blfuzz::Fail("a refused file goes on");
    return 0;
  }
  const int32_t w = p->OutputWidth(), h = p->OutputHeight();
  if (w < 0 || h < 0 || w > int32_t(codecplugin::kMaxRawSide) || h > int32_t(codecplugin::kMaxRawSide))
    blfuzz::Fail("output sizes beyond the caps");
  (void)p->CameraInfo();
  (void)p->LensInfo();
  (void)p->ShootingInfo();
  (void)p->OtherInfo();
  if (p->Unpack(-1) == 0)
    if (auto preview = p->MakePreviewImage()) CheckImage(*preview);
  // Developing is slow; small mosaics only, so that the fuzzer keeps its pace.
  const bool small = uint64_t(p->SensorWidth()) * uint64_t(p->SensorHeight()) <= 256 * 256;
  if (small && p->Unpack(0) == 0 && p->Process() == 0)
    if (auto image = p->MakeOutputImage()) CheckImage(*image);
  // The dispatcher's load, with the embedded preview as the fallback for
  // raw data that does not develop (any preview size counts here).
  if (small && Size < (size_t(1) << 30)) {
    blfuzz::Init();
    blfuzz::CheckFullLoad([&](bl::TPelmoraIO& IO) {
      IO.Params().SetRAW_EmbeddedJpegMinWidth(1);
      IO.Params().SetRAW_EmbeddedJpegMinHeight(1);
      const bool ok = IO.LoadFromBuffer(Data, static_cast<int32_t>(Size), 20);
      if (ok == IO.Aborting()) blfuzz::Fail("the result and the aborting flag disagree");
      if (IO.Params().RAW_GetEmbeddedJpeg()) blfuzz::Fail("the fallback left the preview asked for");
      return ok;
    });
  }
  return 0;
}
