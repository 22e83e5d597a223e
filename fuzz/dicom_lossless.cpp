// The decoders of DICOM's lossless JPEG and RLE frames alone. The first
// byte chooses the call (low two bits): 0 the lossless decoder into a
// bitmap sized from the stream's frame header (its format from the header,
// or, with bit 2, a deliberately mismatched one), 1 an RLE segment of a
// length taken from the next two bytes, 2 the plug-in's lossless reader,
// 3 the plug-in's 12-bit JPEG reader (over the 12-bit IJG library). The
// rest is the data.
//
// The lossless decoder runs twice, into bitmaps filled with 0x00 and 0xFF:
// whatever it answers, both must come out the same (rows it never reached
// are zero). The RLE decoder may not write past Count.
#include <cstdint>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/raster/dicom_internal.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

// Bitmaps larger than this are not worth a fuzzer's time.
constexpr int64_t kMaxSamples = int64_t(1) << 20;

std::unique_ptr<vcl::TMemoryStream> StreamOf(const uint8_t* Data, size_t Size) {
  auto s = std::make_unique<vcl::TMemoryStream>();
  s->Write(Data, static_cast<int64_t>(Size));
  s->SetPosition(0);
  return s;
}

void FuzzLossless(const uint8_t* Data, size_t Size, bool Mismatch, uint8_t Choice) {
  // The first frame header decides the bitmap.
  size_t at = 0;
  while (at + 10 <= Size && !(Data[at] == 0xFF && Data[at + 1] == 0xC3)) ++at;
  if (at + 10 > Size) return;
  const uint8_t* sof = Data + at + 4;
  const int32_t precision = sof[0], height = sof[1] << 8 | sof[2], width = sof[3] << 8 | sof[4], components = sof[5];
  if (width == 0 || height == 0 || int64_t(width) * height * 3 > kMaxSamples) return;
  bl::TBLPixelFormat format = components == 3 ? bl::bl24RGB : precision > 8 ? bl::bl16g : bl::bl8g;
  if (Mismatch) {
    static const bl::TBLPixelFormat formats[] = {bl::bl8g, bl::bl16g, bl::bl24RGB, bl::bl48RGB};
    format = formats[Choice % 4];
  }
  std::vector<uint8_t> results[2];
  bool answers[2] = {false, false};
  for (int pass = 0; pass < 2; ++pass) {
    bl::TBLBitmap bitmap(width, height, format, bl::blNoFill, 0);
    const size_t rowBytes = size_t(width) * size_t(bl::PixelFormatBitCounts[format] / 8);
    for (int32_t y = 0; y < height; ++y) std::memset(bitmap.GetScanline(y), pass == 0 ? 0x00 : 0xFF, rowBytes);
    auto stream = StreamOf(Data, Size);
    bool aborting = false;
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    answers[pass] = bl::DecodeDICOMLosslessJPEG(*stream, bitmap, progress, int64_t(Size));
    for (int32_t y = 0; y < height; ++y) {
      const auto* row = static_cast<const uint8_t*>(bitmap.GetScanline(y));
      results[pass].insert(results[pass].end(), row, row + rowBytes);
    }
  }
  if (answers[0] != answers[1]) blfuzz::Fail("the same data decoded differently");
  if (results[0] != results[1]) blfuzz::Fail("pixels the lossless decoder never wrote");
}

void FuzzRle(const uint8_t* Data, size_t Size) {
  if (Size < 2) return;
  const int64_t count = Data[0] << 8 | Data[1];
  std::vector<uint8_t> buffer(size_t(count) + 64, 0xEE);
  auto stream = StreamOf(Data + 2, Size - 2);
  int64_t produced = -1;
  const int64_t consumed = bl::DecodeDICOMRLESegment(*stream, buffer.data(), count, produced);
  if (produced < 0 || produced > count || consumed < 0 || consumed > int64_t(Size - 2))
    blfuzz::Fail("RLE counts out of range");
  for (size_t k = size_t(produced); k < buffer.size(); ++k)
    if (buffer[k] != 0xEE) blfuzz::Fail("RLE wrote past what it produced");
}

void FuzzPlugIn(const uint8_t* Data, size_t Size, bool TwelveBit) {
  auto stream = StreamOf(Data, Size);
  bl::TBLBitmap bitmap;
  bl::TIOParams params;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  blfuzz::Guarded([&] {
    if (TwelveBit) {
      bl::ReadJPEG12BitViaPlugIn(*stream, &bitmap, params, progress, true);
    } else {
      bl::ReadLosslessJPEGViaPlugIn(*stream, &bitmap, params, progress, true);
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size < 2) return 0;
  switch (Data[0] & 3) {
    case 0: FuzzLossless(Data + 1, Size - 1, (Data[0] & 4) != 0, Data[0] >> 3); break;
    case 1: FuzzRle(Data + 1, Size - 1); break;
    case 2: FuzzPlugIn(Data + 1, Size - 1, false); break;
    default: FuzzPlugIn(Data + 1, Size - 1, true); break;
  }
  return 0;
}
