// Small helpers of the BMP tests: little-endian byte building, BMP files
// assembled field by field, PNM files read back from the oracle tools, and
// a temporary folder in which those tools run.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "tests/support/scratch_folder.h"

namespace bmptest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v);
  Put16(b, v >> 16);
}
inline void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// A BMP file put together field by field. Rows are given as stored (the
// first one is the bottom row unless the height is negative).
struct BmpFile {
  int32_t HeaderSize = 40;
  int32_t Width = 0;
  int32_t Height = 0;
  uint16_t Planes = 1;
  uint16_t BitCount = 24;
  uint32_t Compression = 0;
  uint32_t ClrUsed = 0;
  int32_t PelsPerMeter = 2835;
  std::vector<bl::TRGB> Palette;        // written as given
  std::vector<uint32_t> Masks;          // in the header (52/56/108/124) or after it
  bool MasksAfterHeader = false;
  std::vector<uint32_t> TrailingMasks;  // after the header, beside the ones in it
  Bytes Pixels;
  int32_t FileSizeOverride = -1;
  int64_t ImageSizeOverride = -1;  // the header's pixel-data size
  bool ZeroPixelOffset = false;    // "right after the palette"

  Bytes Build() const {
    Bytes b = {'B', 'M'};
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0);
    if (HeaderSize == 12) {
      Put32(b, 12);
      Put16(b, static_cast<uint32_t>(Width));
      Put16(b, static_cast<uint32_t>(Height));
      Put16(b, Planes);
      Put16(b, BitCount);
    } else {
      Bytes h;
      Put32(h, static_cast<uint32_t>(HeaderSize));
      Put32(h, static_cast<uint32_t>(Width));
      Put32(h, static_cast<uint32_t>(Height));
      Put16(h, Planes);
      Put16(h, BitCount);
      Put32(h, Compression);
      Put32(h, static_cast<uint32_t>(ImageSizeOverride >= 0 ? ImageSizeOverride : int64_t(Pixels.size())));
      Put32(h, static_cast<uint32_t>(PelsPerMeter));
      Put32(h, static_cast<uint32_t>(PelsPerMeter));
      Put32(h, ClrUsed);
      Put32(h, 0);
      if (!MasksAfterHeader)
        for (uint32_t m : Masks) Put32(h, m);
      h.resize(static_cast<size_t>(HeaderSize), 0);
      b.insert(b.end(), h.begin(), h.end());
      if (MasksAfterHeader)
        for (uint32_t m : Masks) Put32(b, m);
      for (uint32_t m : TrailingMasks) Put32(b, m);
    }
    for (const bl::TRGB& c : Palette) {
      b.insert(b.end(), {c.b, c.g, c.r});
      if (HeaderSize != 12) b.push_back(0);
    }
    Set32(b, 10, ZeroPixelOffset ? 0 : static_cast<uint32_t>(b.size()));
    b.insert(b.end(), Pixels.begin(), Pixels.end());
    Set32(b, 2, FileSizeOverride >= 0 ? static_cast<uint32_t>(FileSizeOverride) : static_cast<uint32_t>(b.size()));
    return b;
  }
};

// A decoded PNM image as 8-bit RGB (P1 to P6; samples scaled to 255).
struct Rgb {
  int32_t Width = 0, Height = 0;
  std::vector<uint8_t> Data;  // R, G, B
  bl::TRGB At(int32_t x, int32_t y) const {
    const size_t i = 3 * (static_cast<size_t>(y) * Width + x);
    return bl::TRGB{Data[i + 2], Data[i + 1], Data[i]};
  }
};

inline bool ParsePnm(const Bytes& f, Rgb& Out) {
  size_t p = 0;
  auto skip = [&] {
    while (p < f.size()) {
      if (f[p] == '#') {
        while (p < f.size() && f[p] != '\n') ++p;
      } else if (isspace(f[p])) {
        ++p;
      } else {
        break;
      }
    }
  };
  auto number = [&] {
    skip();
    int64_t v = 0;
    while (p < f.size() && isdigit(f[p])) v = v * 10 + (f[p++] - '0');
    return v;
  };
  if (f.size() < 3 || f[0] != 'P') return false;
  const char kind = static_cast<char>(f[1]);
  p = 2;
  Out.Width = static_cast<int32_t>(number());
  Out.Height = static_cast<int32_t>(number());
  const int64_t maxval = kind == '4' ? 1 : number();
  ++p;  // the single white space before the raster
  const size_t n = static_cast<size_t>(Out.Width) * Out.Height;
  Out.Data.assign(3 * n, 0);
  const int bytesPerSample = maxval > 255 ? 2 : 1;
  auto sample = [&](size_t& q) -> int64_t {
    if (q + bytesPerSample > f.size()) return 0;
    int64_t v = f[q];
    if (bytesPerSample == 2) v = (v << 8) | f[q + 1];
    q += bytesPerSample;
    return v * 255 / maxval;
  };
  if (kind == '4') {
    const size_t rowBytes = (static_cast<size_t>(Out.Width) + 7) / 8;
    for (int32_t y = 0; y < Out.Height; ++y)
      for (int32_t x = 0; x < Out.Width; ++x) {
        const size_t at = p + y * rowBytes + x / 8;
        const bool black = at < f.size() && (f[at] & (0x80 >> (x % 8)));
        for (int c = 0; c < 3; ++c) Out.Data[3 * (static_cast<size_t>(y) * Out.Width + x) + c] = black ? 0 : 255;
      }
    return true;
  }
  if (kind != '5' && kind != '6') return false;
  size_t q = p;
  for (size_t i = 0; i < n; ++i) {
    if (kind == '5') {
      const auto v = static_cast<uint8_t>(sample(q));
      Out.Data[3 * i] = Out.Data[3 * i + 1] = Out.Data[3 * i + 2] = v;
    } else {
      for (int c = 0; c < 3; ++c) Out.Data[3 * i + c] = static_cast<uint8_t>(sample(q));
    }
  }
  return true;
}

// A PAM file (P7) with its samples as stored: pixel i has red, green, blue
// and alpha at 4 * i (grey fills the first three; without alpha, alpha is
// the maxval).
struct RawPam {
  int32_t Width = 0, Height = 0;
  uint32_t MaxVal = 0;
  std::vector<uint32_t> Samples;
  uint32_t At(int32_t x, int32_t y, int Channel) const {
    return Samples[4 * (static_cast<size_t>(y) * Width + x) + Channel];
  }
};

inline bool ParsePam(const Bytes& f, RawPam& Out) {
  const std::string text(f.begin(), f.end());
  const size_t end = text.find("ENDHDR\n");
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return false;
  int32_t depth = 0;
  std::istringstream header(text.substr(3, end - 3));
  std::string key;
  while (header >> key) {
    if (key == "WIDTH") header >> Out.Width;
    else if (key == "HEIGHT") header >> Out.Height;
    else if (key == "DEPTH") header >> depth;
    else if (key == "MAXVAL") header >> Out.MaxVal;
    else header.ignore(1 << 10, '\n');
  }
  if (depth < 1 || depth > 4 || Out.MaxVal == 0) return false;
  const int bytes = Out.MaxVal > 255 ? 2 : 1;
  const size_t n = static_cast<size_t>(Out.Width) * Out.Height;
  size_t q = end + 7;
  if (f.size() < q + n * depth * bytes) return false;
  Out.Samples.assign(4 * n, Out.MaxVal);
  for (size_t i = 0; i < n; ++i) {
    uint32_t v[4] = {};
    for (int c = 0; c < depth; ++c, q += bytes) v[c] = bytes == 2 ? (f[q] << 8) | f[q + 1] : f[q];
    const bool grey = depth <= 2;
    for (int c = 0; c < 3; ++c) Out.Samples[4 * i + c] = grey ? v[0] : v[c];
    if (depth == 2 || depth == 4) Out.Samples[4 * i + 3] = v[depth - 1];
  }
  return true;
}

using TempFolder = testsupport::ScratchFolder;

}  // namespace bmptest
