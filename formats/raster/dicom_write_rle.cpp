// RLE frames of the DICOM writer: a 64-byte header of segment offsets, then
// one PackBits segment per byte plane.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom_write_internal.h"
#include "platform/rtl/exceptions.h"

namespace bl {

void EncodePackBits(const uint8_t* Data, int32_t Count, std::vector<uint8_t>& Out) {
  size_t literal = 0;  // index in Out of the open literal's control byte
  int32_t literalLen = 0;
  int32_t i = 0;
  while (i < Count) {
    int32_t run = 1;
    while (i + run < Count && run < 128 && Data[i + run] == Data[i]) ++run;
    if (run >= 3) {
      literalLen = 0;
      Out.push_back(static_cast<uint8_t>(257 - run));  // 1 - run as a signed byte
      Out.push_back(Data[i]);
      i += run;
      continue;
    }
    // One or two bytes join the literal.
    for (int32_t k = 0; k < run; ++k) {
      if (literalLen == 0) {
        literal = Out.size();
        Out.push_back(0);
      }
      Out.push_back(Data[i + k]);
      ++literalLen;
      Out[literal] = static_cast<uint8_t>(literalLen - 1);
      if (literalLen == 128) literalLen = 0;
    }
    i += run;
  }
}

namespace {

// The byte of sample x that plane Plane holds.
using TPlaneByte = uint8_t (*)(const uint8_t* Row, int32_t X);

uint8_t GreyByte(const uint8_t* Row, int32_t X) { return Row[X]; }
uint8_t HighByte(const uint8_t* Row, int32_t X) {
  uint16_t v;
  std::memcpy(&v, Row + 2 * X, 2);
  return static_cast<uint8_t>(v >> 8);
}
uint8_t LowByte(const uint8_t* Row, int32_t X) {
  uint16_t v;
  std::memcpy(&v, Row + 2 * X, 2);
  return static_cast<uint8_t>(v);
}
// Rows of bl24RGB hold blue, green, red.
uint8_t RedByte(const uint8_t* Row, int32_t X) { return Row[3 * X + 2]; }
uint8_t GreenByte(const uint8_t* Row, int32_t X) { return Row[3 * X + 1]; }
uint8_t BlueByte(const uint8_t* Row, int32_t X) { return Row[3 * X]; }

}  // namespace

void WriteDICOMRLEFrame(TBLDicomWriteContext& Context, TBLBitmap& Bitmap) {
  std::vector<TPlaneByte> planes;
  switch (Bitmap.PixelFormat()) {
    case bl8g: planes = {GreyByte}; break;
    case bl16g: planes = {HighByte, LowByte}; break;
    case bl24RGB: planes = {RedByte, GreenByte, BlueByte}; break;
    default: throw EBLException("Unsupported pixel format");
  }
  const int32_t width = Bitmap.Width();
  const int32_t height = Bitmap.Height();
  const auto parts = static_cast<int32_t>(planes.size());

  const int64_t headerPos = Context.Position();
  uint8_t header[64] = {};
  header[0] = static_cast<uint8_t>(parts);
  Context.WriteBytes(header, 64);

  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(width, 0)));
  std::vector<uint8_t> packed;
  packed.reserve(bytes.size() + bytes.size() / 128 + 2);
  for (int32_t k = 0; k < parts; ++k) {
    const int64_t start = Context.Position();
    Context.Patch32(headerPos + 4 + 4 * k, static_cast<uint32_t>(start - headerPos), false);
    for (int32_t y = 0; y < height; ++y) {
      const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
      for (int32_t x = 0; x < width; ++x) bytes[static_cast<size_t>(x)] = planes[static_cast<size_t>(k)](row, x);
      packed.clear();
      EncodePackBits(bytes.data(), width, packed);
      Context.WriteBytes(packed.data(), static_cast<int64_t>(packed.size()));
      Context.ReportRow(y, height, parts, parts == 1 ? 0 : 100 * k / parts);
    }
    // Segments keep an even length, so that the next one starts at an
    // even offset; a decoder stops at the plane's size before the pad.
    if ((Context.Position() - start) % 2 != 0) {
      const uint8_t pad = 0;
      Context.WriteBytes(&pad, 1);
    }
  }
}

}  // namespace bl
