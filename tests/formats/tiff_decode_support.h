// The JPEG-in-TIFF and planar tests: a TIFF file's first image opened into
// a reader context with the fields the pixel decoders use (for calls to
// one decoder step), whole reads through the reader entry, and PNM output
// of the tools.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/tiff_reader.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace tiffdecode {

using Bytes = std::vector<uint8_t>;

// The codecs and the conversion routine come from the global settings.
class TIFFDecoders : public ::testing::Test {
protected:
  // GoogleTest runs this before each test and TearDown after it, so every test starts with newly
  // created settings.
  void SetUp() override {
    bl::CreateGlobalSettings();
    bl::ResetImagingServices();
  }
  void TearDown() override { bl::FreeGlobalSettings(); }
};

inline Bytes ReadFile(const std::string& Name) {
  std::ifstream in(Name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ctx holds pointers to Stream and Params of the same object, so the parts must live together and
// stay at one address. Open therefore returns it through a unique_ptr.
struct TOpened {
  vcl::TMemoryStream Stream;
  bl::TIOParams Params;
  bl::TTIFFReaderContext Ctx;
  Bytes File;
};

// Clamps instead of wrapping: an unsigned 4294967295 becomes 2147483647 and not -1.
inline int32_t I32(int64_t V) { return static_cast<int32_t>(std::clamp<int64_t>(V, INT32_MIN, INT32_MAX)); }

// Nullptr when the header or directory cannot be read.
inline std::unique_ptr<TOpened> Open(const Bytes& File, bool Native = false) {
  auto o = std::make_unique<TOpened>();
  o->File = File;
  o->Stream.WriteBuffer(File.data(), static_cast<int64_t>(File.size()));
  // Writing leaves the position at the end, so it is set back before the header is read.
  o->Stream.SetPosition(0);
  o->Params.SetNativePixelFormat(Native);
  bl::TTIFFReaderContext& c = o->Ctx;
  bl::TBLTIFFIFDReader& d = c.MainIFD;
  d.Stream = &o->Stream;
  int64_t ifd = 0;
  int32_t offsetSize = 4;
  bool big = false, little = true;
  if (!bl::ReadTIFFHeader(o->Stream, nullptr, little, ifd, offsetSize, big)) return nullptr;
  // Byte order, file kind and offset size come from the header and have to be set before ReadIFD
  // interprets any entry.
  d.LittleEndian = c.LittleEndian = little;
  d.IsBigTIFF = big;
  d.DataPosSize = offsetSize;
  int32_t count = 0;
  if (!d.ReadIFD(0, ifd, count)) return nullptr;
  c.RefParams = &o->Params;
  // The arguments are tag, index and the value used when the tag is absent; for the tile sizes
  // that value is -1, which no real size can equal.
  c.ImageWidth = I32(d.ReadInteger(256, 0, 0));
  c.ImageHeight = I32(d.ReadInteger(257, 0, 0));
  c.TileWidth = I32(d.ReadInteger(322, 0, -1));
  c.TileLength = I32(d.ReadInteger(323, 0, -1));
  c.SamplesPerPixel = I32(d.ReadInteger(277, 0, 1));
  c.BitsPerSample = I32(d.ReadInteger(258, 0, 1));
  c.Compression = static_cast<uint16_t>(d.ReadInteger(259, 0, 1));
  c.PhotometricInterpretation = static_cast<uint16_t>(d.ReadInteger(262, 0, 2));
  c.FillOrder = I32(d.ReadInteger(266, 0, 1));
  c.PlanarConfiguration = static_cast<uint16_t>(d.ReadInteger(284, 0, 1));
  c.Predictor = static_cast<uint32_t>(d.ReadInteger(317, 0, 1));
  c.SampleFormat = static_cast<int16_t>(d.ReadInteger(339, 0, 1));
  for (int i = 0; i < 2; ++i) {
    c.YCbCrSubSampling[i] = I32(d.ReadInteger(530, i, 0));
    // An absent or zero factor becomes 2, the TIFF default for chroma subsampling.
    if (c.YCbCrSubSampling[i] == 0) c.YCbCrSubSampling[i] = 2;
  }
  // Limited to the image height before narrowing, so the common "all rows in one strip" value of
  // 4294967295 becomes the height. Zero or less is treated the same way below.
  const int64_t rows = std::min<int64_t>(d.ReadInteger(278, 0, c.ImageHeight), c.ImageHeight);
  c.RowsPerStrip = rows <= 0 ? c.ImageHeight : I32(rows);
  c.ExtraSamples = static_cast<uint32_t>(d.ReadInteger(338, 0, 0));
  const int32_t extra = d.FindTAG(338);
  c.ExtraSamplesCount = extra >= 0 ? I32(std::min<int64_t>(d.GetDataNum(extra), 10)) : 0;
  for (int32_t i = 0; i < c.ExtraSamplesCount; ++i) c.ExtraSamplesVal[i] = I32(d.ReadInteger(338, i, 0));
  c.StripOffsets = d.ReadArrayIntegers(273);
  c.StripByteCounts = d.ReadArrayIntegers(279);
  c.TileOffsets = d.ReadArrayIntegers(324);
  c.TileByteCounts = d.ReadArrayIntegers(325);
  c.JPEGTables = d.ReadRawDataAsArrayOfByte(347);
  c.JPEGProc = I32(d.ReadInteger(512, 0, 0));
  c.JPEGInterchangeFormat = static_cast<uint32_t>(d.ReadInteger(513, 0, 0));
  c.JPEGInterchangeFormatLength = I32(d.ReadInteger(514, 0, 0));
  for (int32_t i = 0; i < std::clamp(c.SamplesPerPixel, 0, 7); ++i) {
    c.JPEGQTables[i] = I32(d.ReadInteger(519, i, 0));
    c.JPEGDCTables[i] = I32(d.ReadInteger(520, i, 0));
    c.JPEGACTables[i] = I32(d.ReadInteger(521, i, 0));
  }
  // TIFF stores all reds, then all greens, then all blues. At 4 bits n is 16, so entry 0 takes
  // v[0], v[16] and v[32]. The high byte of each 16-bit value is kept, and a map that is too short
  // leaves ColorMap empty.
  if (d.FindTAG(320) >= 0 && c.BitsPerSample <= 8) {
    const std::vector<int64_t> v = d.ReadArrayIntegers(320);
    const size_t n = size_t{1} << c.BitsPerSample;
    if (v.size() >= 3 * n) {
      c.ColorMap.resize(n);
      for (size_t i = 0; i < n; ++i) {
        c.ColorMap[i].r = static_cast<uint8_t>(v[i] >> 8);
        c.ColorMap[i].g = static_cast<uint8_t>(v[i + n] >> 8);
        c.ColorMap[i].b = static_cast<uint8_t>(v[i + 2 * n] >> 8);
      }
    }
  }
  o->Params.SetWidth(c.ImageWidth);
  o->Params.SetHeight(c.ImageHeight);
  o->Params.SetOriginalWidth(c.ImageWidth);
  o->Params.SetOriginalHeight(c.ImageHeight);
  o->Params.SetSamplesPerPixel(c.SamplesPerPixel);
  o->Params.SetBitsPerSample(c.BitsPerSample);
  return o;
}

struct TRead {
  bool Aborting = false;
  int32_t Pages = 0;
  bl::TBLBitmap Bitmap;
  std::unique_ptr<bl::TBLMask> Mask;
  bl::TIOParams Params;  // prepared by the caller where a test needs it
};

// A whole read of page 0 through the reader entry; with Progress, its event
// and factors are used and its flag is R.Aborting.
inline void Read(const Bytes& File, TRead& R, bool Native = false, bl::TProgressRec* Progress = nullptr) {
  R.Params.SetNativePixelFormat(Native);
  vcl::TMemoryStream ms;
  // An empty file has no bytes to write, and data() may then be null.
  if (!File.empty()) ms.WriteBuffer(File.data(), static_cast<int64_t>(File.size()));
  ms.SetPosition(0);
  bl::TProgressRec own;
  bl::InitSilentProgressRec(R.Aborting, true, own);
  bl::TProgressRec& p = Progress != nullptr ? *Progress : own;
  // Set for a caller's record too, so R.Aborting reports the outcome whichever record is used.
  p.Aborting = &R.Aborting;
  bl::TBLMask* mask = nullptr;
  bl::ReadTIFFStream(&R.Bitmap, ms, R.Pages, R.Params, p, false, mask, true, false, false, false, nullptr);
  // The reader hands the mask back through a raw pointer; R takes ownership here, and R.Mask is
  // empty when none was made.
  R.Mask.reset(mask);
}

// A binary PNM (P5/P6, maxval up to 65535) as its samples; 16-bit samples
// big-endian as stored.
struct TPnm {
  int32_t Width = 0, Height = 0, MaxVal = 0, Channels = 0;
  Bytes Data;
};

inline TPnm ParsePnm(const std::string& Text) {
  TPnm p;
  size_t at = 0;
  // Skips blanks and # comments, then takes everything up to the next blank. At the end of the
  // text it returns an empty string, on which std::stoi throws.
  auto token = [&]() {
    while (at < Text.size()) {
      if (Text[at] == '#') {
        while (at < Text.size() && Text[at] != '\n') ++at;
      } else if (isspace(static_cast<unsigned char>(Text[at]))) {
        ++at;
      } else {
        break;
      }
    }
    const size_t start = at;
    while (at < Text.size() && !isspace(static_cast<unsigned char>(Text[at]))) ++at;
    return Text.substr(start, at - start);
  };
  const std::string magic = token();
  // Any other magic gives Channels 0 and leaves the remaining fields at zero, so a caller can tell
  // it from a parsed image.
  p.Channels = magic == "P6" ? 3 : magic == "P5" ? 1 : 0;
  if (p.Channels == 0) return p;
  p.Width = std::stoi(token());
  p.Height = std::stoi(token());
  p.MaxVal = std::stoi(token());
  // Exactly one blank separates the maximum value from the samples. Skipping more would swallow
  // samples that happen to equal a blank, such as 0x20 or 0x0A.
  ++at;
  // The limit matters when the text ends right after the maximum value, where at is one past the
  // end.
  p.Data.assign(Text.begin() + static_cast<std::ptrdiff_t>(std::min(at, Text.size())), Text.end());
  return p;
}

}  // namespace tiffdecode
