// DICOM frames holding JPEG 2000 code streams that opj_compress made: the
// stored values come back exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/dicom_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;

// Encodes computed samples with opj_compress, wraps the code streams in a DICOM data set held in
// memory, reads every frame back through ReadDICOMStream and compares the pixels. The function
// Value both makes the samples and gives the wanted result, so no second decoder is involved. Each
// case writes the code streams of all its frames first, since the data set has to hold them all
// before one frame can be picked by its index. The fixture creates the global settings before the
// test and frees them after it, and its scratch folder holds the raw input and the code stream,
// which each frame overwrites.
class DicomFramesJ2K : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
  }
  void TearDown() override { FreeGlobalSettings(); }
  testsupport::ScratchFolder fDir{"dicom-frames-j2k"};
};

struct TCase {
  const char* name;
  int bits;
  bool isSigned;
  int samples;
};

// Sample s of pixel i of frame f.
int Value(const TCase& K, int F, int I, int S) {
  // The result fills the range of K.bits and, when signed, is centred on zero. For 12 bits signed,
  // pixel 40 of frame 0 gives 3880 + 389 = 4269, then 4269 % 4096 = 173, then 173 - 2048 = -1875.
  // The frame and sample terms make a wrong frame or swapped channels show up as wrong values.
  const int range = 1 << K.bits;
  const int v = (I * 97 + (I / 33) * 389 + F * 1000 + S * 50) % range;
  return K.isSigned ? v - range / 2 : v;
}

TEST_F(DicomFramesJ2K, StoredValuesOfEachFrame) {
  const int w = 33, h = 17, frames = 2;
  const TCase cases[] = {
      {"12-bit", 12, false, 1},
      {"12-bit signed", 12, true, 1},
      {"16-bit", 16, false, 1},
      {"16-bit signed", 16, true, 1},
      {"8-bit", 8, false, 1},
      {"RGB", 8, false, 3},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::vector<Bytes>> codeStreams;
    for (int f = 0; f < frames; ++f) {
      // Raw samples, little endian for more than 8 bits.
      Bytes raw;
      for (int i = 0; i < w * h; ++i)
        for (int s = 0; s < k.samples; ++s) {
          // The cast keeps the two's complement bits: -1875 becomes 0xF8AD and is stored as AD F8.
          const auto v = static_cast<uint16_t>(Value(k, f, i, s));
          raw.push_back(uint8_t(v));
          if (k.bits > 8) raw.push_back(uint8_t(v >> 8));
        }
      // Planes one after the other, as the raw reader wants them.
      if (k.samples == 3) {
        // With 561 pixels, red takes bytes 0 to 560 and green starts at byte 561.
        Bytes planar;
        for (int s = 0; s < 3; ++s)
          for (int i = 0; i < w * h; ++i) planar.push_back(raw[size_t(i * 3 + s)]);
        raw = planar;
      }
      fDir.Write("in.rawl", raw);
      std::string out;
      const std::string format = std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(k.samples) + "," +
                                 std::to_string(k.bits) + "," + (k.isSigned ? "s" : "u");
      // No rate is given, so opj_compress codes without loss, which the exact comparison below
      // depends on.
      ASSERT_TRUE(fDir.Run("opj_compress -i in.rawl -o f.j2k -n 3 -F " + format, &out)) << out;
      // Frames must be added in order, as the read loop expects entry f to hold the samples of
      // frame f.
      codeStreams.push_back({fDir.Read("f.j2k")});
    }
    dcmbuild::TWriter wr;
    wr.Preamble().Meta(dcmbuild::kJ2KLossless);
    wr.Image({.Rows = h,
              .Columns = w,
              .BitsAllocated = k.bits > 8 ? 16 : 8,
              .BitsStored = k.bits,
              .PixelRepresentation = k.isSigned ? 1 : 0,
              .SamplesPerPixel = k.samples,
              .Photometric = k.samples == 3 ? "RGB" : "MONOCHROME2",
              .NumberOfFrames = "2"});
    wr.Encapsulated(codeStreams);
    for (int f = 0; f < frames; ++f) {
      SCOPED_TRACE(f);
      vcl::TCustomMemoryStream stream;
      stream.SetPointer(wr.Data.data(), int64_t(wr.Data.size()));
      bool aborting = false;
      TProgressRec progress;
      InitSilentProgressRec(aborting, true, progress);
      TIOParams params;
      params.SetImageIndex(f);
      params.SetDICOM_Range(bldrSetBlackWhite);
      TBLBitmap b;
      ReadDICOMStream(stream, params, &b, false, progress);
      ASSERT_FALSE(aborting);
      ASSERT_EQ(b.Width(), w);
      ASSERT_EQ(b.Height(), h);
      EXPECT_EQ(params.BitsPerSample(), k.bits);
      int wrong = 0;
      for (int i = 0; i < w * h; ++i) {
        const auto* row = static_cast<const uint8_t*>(b.GetScanline(i / w));
        const int x = i % w;
        if (k.samples == 3) {
          // The format is asserted before the row is read, because the byte offsets and the cast
          // below depend on it.
          ASSERT_EQ(b.PixelFormat(), bl24RGB);
          wrong += row[3 * x + 2] != Value(k, f, i, 0) || row[3 * x + 1] != Value(k, f, i, 1) ||
                   row[3 * x] != Value(k, f, i, 2);
        } else if (k.bits > 8) {
          ASSERT_EQ(b.PixelFormat(), bl16g);
          // Signed samples are kept offset by half their range.
          const int want = Value(k, f, i, 0) + (k.isSigned ? 1 << (k.bits - 1) : 0);
          // For the signed 12-bit example, -1875 + 2048 makes 173 the wanted pixel.
          wrong += reinterpret_cast<const uint16_t*>(row)[x] != want;
        } else {
          ASSERT_EQ(b.PixelFormat(), bl8g);
          wrong += row[x] != Value(k, f, i, 0);
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

}  // namespace
