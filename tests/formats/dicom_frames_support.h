// Decoding one DICOM frame from a context whose fields a test sets by
// hand, as the data-set reader would, over bytes the test built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom.h"
#include "params/dicom_tags.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/dicom_builder.h"

namespace dcmframes {

// Image serves twice: DecodeNative writes it as the data set, and DecodeFrame copies its fields
// into the context. A test that builds its own file has to fill Image as well, because the context
// follows this copy and not the file.
struct TFrameRequest {
  dcmbuild::TImage Image;
  std::string Syntax = dcmbuild::kExplicitLE;
  int32_t Frames = 1;
  int32_t Index = 0;
  // Stored values stay as they are (unsigned data, slope 1).
  bl::TBLDicomRange Range = bl::bldrSetBlackWhite;
  std::vector<uint16_t> RMap, GMap, BMap;
  int32_t FirstMapped = 0;
  bool RunTimeBitmap = false;
  bl::TIOParams* Params = nullptr;    // the test's own, else a fresh one
  vcl::TStream* ImageStream = nullptr;
};

struct TFrameResult {
  bool Aborting = false;
  std::unique_ptr<bl::TBLBitmap> Bitmap = std::make_unique<bl::TBLBitmap>();
};

// File holds the whole stream; the pixel data value starts at PixelPos.
inline TFrameResult DecodeFrame(const dcmbuild::TBytes& File, size_t PixelPos, const TFrameRequest& R,
                                bl::TBLBitmap* Into = nullptr) {
  TFrameResult result;
  vcl::TCustomMemoryStream stream;
  // SetPointer takes a non-const pointer, hence the cast. File must stay alive until GetImage has
  // returned.
  stream.SetPointer(const_cast<uint8_t*>(File.data()), static_cast<int64_t>(File.size()));
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(result.Aborting, true, progress);
  bl::TDicomReadContext c(stream, progress);
  const dcmbuild::TImage& I = R.Image;
  c.Width = I.Columns;
  c.Height = I.Rows;
  c.SamplesPerPixel = I.SamplesPerPixel;
  c.BitsAllocated = I.BitsAllocated;
  // A negative BitsStored means "not given" and falls back to BitsAllocated. Zero is passed on as
  // it is, so a test can ask for 0 stored bits.
  c.BitsStored = I.BitsStored < 0 ? I.BitsAllocated : I.BitsStored;
  c.PixelRepresentation = I.PixelRepresentation;
  c.PlanarConfiguration = I.PlanarConfiguration < 0 ? 0 : I.PlanarConfiguration;
  c.PhotometricInterpretation = I.Photometric;
  c.FrameCount = R.Frames;
  c.TransferSyntax = R.Syntax;
  // Only explicit big endian clears the flag; the encapsulated syntaxes count as little endian
  // too.
  c.LittleEndian = R.Syntax != dcmbuild::kExplicitBE;
  c.ImagePos = static_cast<int64_t>(PixelPos);
  c.RescaleSlope = 1;
  c.RMap = R.RMap;
  c.GMap = R.GMap;
  c.BMap = R.BMap;
  c.PaletteFirstMapped[0] = c.PaletteFirstMapped[1] = c.PaletteFirstMapped[2] = R.FirstMapped;
  bl::TIOParams own;
  bl::TIOParams& params = R.Params != nullptr ? *R.Params : own;
  params.SetDICOM_Range(R.Range);
  params.SetImageIndex(R.Index);
  // The high bit travels as tag (0028,0102) in the parameters, not as a context field. A negative
  // value sets no tag here.
  if (I.HighBit >= 0) params.DICOM_Tags()->SetTagNumeric(0x0028, 0x0102, I.HighBit, true);
  bl::TBLBitmap* target = Into != nullptr ? Into : result.Bitmap.get();
  // The bitmap must exist before its location is set. With a frame size other than 4 x 4, a test
  // can also see that the decode resized it.
  if (R.RunTimeBitmap) {
    target->Allocate(4, 4, bl::bl24RGB, 0, 255);
    target->SetLocation(bl::blTBitmap);
  }
  c.GetImage(target, params, false, R.ImageStream);
  return result;
}

// Native data: the builder's whole file.
inline TFrameResult DecodeNative(const TFrameRequest& R, const dcmbuild::TBytes& Pixels) {
  dcmbuild::TWriter w;
  w.Preamble().Meta(R.Syntax);
  w.Image(R.Image);
  // The allocated bits alone decide, so packed 12-bit samples are written as OW too.
  w.PixelData(Pixels, R.Image.BitsAllocated > 8 ? "OW" : "OB");
  return DecodeFrame(w.Data, w.PixelValueOffset, R);
}

inline std::vector<uint8_t> Row8(bl::TBLBitmap& B, int32_t y) {
  const auto* p = static_cast<const uint8_t*>(B.GetScanline(y));
  return std::vector<uint8_t>(p, p + B.RowLen());
}
inline uint16_t Pixel16(bl::TBLBitmap& B, int32_t x, int32_t y) {
  // x counts 16-bit samples, not bytes, and must lie within the row.
  return static_cast<const uint16_t*>(B.GetScanline(y))[x];
}
inline uint8_t Pixel8(bl::TBLBitmap& B, int32_t x, int32_t y) {
  return static_cast<const uint8_t*>(B.GetScanline(y))[x];
}
// Red, green, blue of a bl24RGB pixel.
inline std::vector<int> RGBAt(bl::TBLBitmap& B, int32_t x, int32_t y) {
  // A pixel is three bytes with blue first in memory, so the order is turned round here.
  const auto* p = static_cast<const uint8_t*>(B.GetScanline(y)) + 3 * x;
  return {p[2], p[1], p[0]};
}

}  // namespace dcmframes
