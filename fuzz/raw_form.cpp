// The bitmap's raw stream form, read from a buffer and from a stream over the
// same bytes. Both must agree; a load that fails leaves an empty bitmap, one
// that succeeds writes every pixel it hands back and saves to a form that
// loads to the same image.
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "fuzz/support/fuzz_support.h"
#include "platform/rtl/streams.h"

namespace {

// Loads with every new row pre-filled with Fill, so that a row the loader
// did not write shows.
bool Load(bl::TBLBitmap& Bitmap, const uint8_t* Data, size_t Size, bool FromStream, int32_t Fill) {
  bl::SetUnwrittenPixelFill(Fill);
  bool ok;
  if (FromStream) {
    vcl::TCustomMemoryStream stream;
    stream.SetPointer(const_cast<uint8_t*>(Data), static_cast<int64_t>(Size));
    ok = Bitmap.LoadRawFromBufferOrStream(nullptr, 0, &stream);
  } else {
    ok = Bitmap.LoadRawFromBufferOrStream(Data, static_cast<int64_t>(Size), nullptr);
  }
  bl::SetUnwrittenPixelFill(-1);
  if (!ok && (!Bitmap.IsEmpty() || Bitmap.AlphaChannelOpt() != nullptr))
    blfuzz::Fail("a failed load left an image behind");
  if (ok && Bitmap.IsEmpty()) blfuzz::Fail("a load succeeded with an empty bitmap");
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  bl::TBLBitmap fromBuffer, fromStream;
  const bool ok = Load(fromBuffer, Data, Size, false, 0x00);
  if (Load(fromStream, Data, Size, true, 0xFF) != ok) blfuzz::Fail("buffer and stream forms disagree");
  if (!ok) return 0;
  if (!fromBuffer.Equals(&fromStream)) blfuzz::Fail("the two loads differ: a pixel was not written");

  std::vector<uint8_t> again(static_cast<size_t>(fromBuffer.CalcRawSize()));
  if (fromBuffer.SaveRawToBufferOrStream(again.data(), static_cast<int64_t>(again.size()), nullptr, false) !=
      static_cast<int64_t>(again.size()))
    blfuzz::Fail("a loaded image does not save whole");
  bl::TBLBitmap back;
  if (!back.LoadRawFromBufferOrStream(again.data(), static_cast<int64_t>(again.size()), nullptr) ||
      !back.Equals(&fromBuffer))
    blfuzz::Fail("a saved form does not load to the same image");
  return 0;
}
