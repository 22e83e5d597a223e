// The TIFF row decoders that read bytes straight from a strip: PackBits,
// uncompressed rows and Deflate, with the widening of sub-byte samples and
// the predictors. The first four bytes choose the call: compression (0
// PackBits, 1 none, 2 Deflate), bits per sample, samples per pixel and
// photometric with fill order and predictor, row bytes (1 to 64).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/codecs/tiff_codecs.h"
#include "formats/codecs/tiff_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4) return 0;
  static const uint16_t compressions[] = {32773, 1, 8};
  static const int32_t depths[] = {1, 2, 3, 4, 5, 6, 7, 8, 16, 32};
  bl::TTIFFReaderContext ctx;
  ctx.Compression = compressions[Data[0] % 3];
  ctx.BitsPerSample = depths[(Data[0] / 3) % 10];
  ctx.SamplesPerPixel = Data[1] % 5 + 1;
  ctx.PhotometricInterpretation = static_cast<uint16_t>(Data[1] / 5 % 4);
  ctx.FillOrder = (Data[1] & 0x80) != 0 ? 2 : 1;
  ctx.Predictor = Data[2] % 4;
  ctx.SampleFormat = (Data[2] & 4) != 0 ? 3 : 1;
  ctx.LittleEndian = (Data[2] & 8) != 0;
  const int32_t rowBytes = Data[3] % 64 + 1;
  const int32_t rows = Data[3] / 64 + 1;
  ctx.RowsPerStrip = rows;
  ctx.ImageHeight = rows;
  // Whole pixels only: the row's width follows from its bytes.
  const int64_t bitsPerPixel = static_cast<int64_t>(ctx.BitsPerSample) * ctx.SamplesPerPixel;
  const auto width = static_cast<int32_t>(rowBytes * 8 / bitsPerPixel);
  if (width == 0) return 0;
  ctx.ImageWidth = width;

  const std::vector<uint8_t> strip(Data + 4, Data + Size);
  bl::TTIFFRowState state;
  state.Input = strip.data();
  // As large as the decoder asks; the fill shows bytes it leaves alone.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int64_t>(2 * rowBytes, width * ctx.SamplesPerPixel)), 0xEE);
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = nullptr;
    bl::DecompressTIFFRow(r, row, buffer.data(), state, rowBytes, width, ctx, static_cast<int64_t>(strip.size()));
    if (row == nullptr) std::abort();
    std::vector<uint8_t> copy(row, row + rowBytes);
    if (ctx.BitsPerSample >= 8) {
      ctx.Compression = 8;  // the predictors run on LZW and Deflate rows only
      bl::UndoPredictor(ctx, copy.data(), width, (Data[2] & 16) != 0);
      ctx.Compression = compressions[Data[0] % 3];
    }
  }
  return 0;
}
