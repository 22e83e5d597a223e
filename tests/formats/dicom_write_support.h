// What the DICOM writer tests share: saving bitmaps through the writer, a
// small walker over the explicit VR files it makes, and the dcmtk
// round trips that tell what other programs see.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom.h"
#include "params/dicom_tags.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/scratch_folder.h"

namespace dcmwrite {

// One top-level element of a written file.
struct TElement {
  uint16_t Group = 0, Element = 0;
  std::string VR;
  int64_t HeaderPos = 0;  // where the tag starts
  int64_t ValuePos = 0;
  uint32_t Length = 0;
};

inline uint16_t Get16(const std::vector<uint8_t>& D, int64_t P, bool Big) {
  const uint8_t* p = D.data() + P;
  return Big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8);
}
inline uint32_t Get32(const std::vector<uint8_t>& D, int64_t P, bool Big) {
  const uint8_t* p = D.data() + P;
  return Big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
             : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline bool LongVR(const std::string& VR) {
  for (const char* v : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"})
    if (VR == v) return true;
  return false;
}

// The top-level elements after the preamble, explicit VR; Big for the
// data set after group 0002. Undefined lengths (encapsulated pixel data)
// end the walk. Fails the test on a malformed layout.
inline std::vector<TElement> Walk(const std::vector<uint8_t>& D, bool Big = false) {
  std::vector<TElement> out;
  EXPECT_GE(D.size(), 132u);
  if (D.size() < 132) return out;
  EXPECT_EQ(std::string(D.begin() + 128, D.begin() + 132), "DICM");
  int64_t p = 132;
  const auto size = static_cast<int64_t>(D.size());
  while (p + 8 <= size) {
    TElement e;
    e.HeaderPos = p;
    const bool big = Big && Get16(D, p, false) != 0x0002;
    e.Group = Get16(D, p, big);
    e.Element = Get16(D, p + 2, big);
    e.VR.assign(reinterpret_cast<const char*>(D.data() + p + 4), 2);
    if (LongVR(e.VR)) {
      EXPECT_EQ(Get16(D, p + 6, false), 0) << "reserved bytes";
      if (p + 12 > size) break;
      e.Length = Get32(D, p + 8, big);
      e.ValuePos = p + 12;
    } else {
      e.Length = Get16(D, p + 6, big);
      e.ValuePos = p + 8;
    }
    out.push_back(e);
    if (e.Length == 0xFFFFFFFFu) break;
    EXPECT_LE(e.ValuePos + e.Length, size) << std::hex << e.Group << "," << e.Element;
    p = e.ValuePos + e.Length;
  }
  EXPECT_EQ(p == size || (!out.empty() && out.back().Length == 0xFFFFFFFFu), true) << "trailing bytes";
  return out;
}

inline const TElement* Find(const std::vector<TElement>& E, uint16_t Group, uint16_t Element) {
  for (const auto& e : E)
    if (e.Group == Group && e.Element == Element) return &e;
  return nullptr;
}

inline std::string TextOf(const std::vector<uint8_t>& D, const TElement& E) {
  return std::string(reinterpret_cast<const char*>(D.data() + E.ValuePos), E.Length);
}

// The fragments of encapsulated pixel data: the offset table first.
inline std::vector<std::vector<uint8_t>> Fragments(const std::vector<uint8_t>& D, const TElement& Pixel,
                                                   bool* Delimited = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  int64_t p = Pixel.ValuePos;
  if (Delimited) *Delimited = false;
  while (p + 8 <= int64_t(D.size())) {
    const uint16_t g = Get16(D, p, false), e = Get16(D, p + 2, false);
    const uint32_t len = Get32(D, p + 4, false);
    if (g != 0xFFFE) break;
    if (e == 0xE0DD) {
      if (Delimited) *Delimited = len == 0 && p + 8 == int64_t(D.size());
      break;
    }
    if (e != 0xE000 || p + 8 + int64_t(len) > int64_t(D.size())) break;
    out.emplace_back(D.begin() + p + 8, D.begin() + p + 8 + len);
    p += 8 + len;
  }
  return out;
}

// A small picture with structure: no two neighbours alike on every row, so
// that packing and byte order show.
inline std::unique_ptr<bl::TBLBitmap> Picture(bl::TBLPixelFormat Format, int32_t W, int32_t H, int Seed = 0) {
  auto b = std::make_unique<bl::TBLBitmap>();
  b->Allocate(W, H, Format, 0, 255);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int32_t x = 0; x < W; ++x) {
      const uint32_t v = uint32_t(x * 37 + y * 91 + Seed * 53 + (x * y) % 7);
      switch (Format) {
        case bl::bl1g:
          if ((x + y + Seed) % 3 == 0) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
          break;
        case bl::bl8g: row[x] = uint8_t(v); break;
        case bl::bl16g: {
          const uint16_t s = uint16_t(v * 613 + 11);
          std::memcpy(row + 2 * x, &s, 2);
          break;
        }
        case bl::bl24RGB:
          row[3 * x] = uint8_t(v);           // blue
          row[3 * x + 1] = uint8_t(v * 3);   // green
          row[3 * x + 2] = uint8_t(v * 7);   // red
          break;
        case bl::bl32f: {
          const float f = float(v % 101) / 100.0f;
          std::memcpy(row + 4 * x, &f, 4);
          break;
        }
        default: break;
      }
    }
  }
  return b;
}

// The stored pixel bytes other programs should find, little endian, for
// frames one after the other (bits run on from frame to frame).
inline std::vector<uint8_t> ExpectedNative(const std::vector<bl::TBLBitmap*>& Frames) {
  std::vector<uint8_t> out;
  int bitCount = 0;
  for (bl::TBLBitmap* b : Frames)
    for (int32_t y = 0; y < b->Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(b->GetScanline(y));
      for (int32_t x = 0; x < b->Width(); ++x) switch (b->PixelFormat()) {
          case bl::bl1g: {
            if (bitCount % 8 == 0) out.push_back(0);
            if (row[x >> 3] & (0x80 >> (x & 7))) out.back() |= uint8_t(1 << (bitCount % 8));
            ++bitCount;
            break;
          }
          case bl::bl8g: out.push_back(row[x]); break;
          case bl::bl16g: out.insert(out.end(), row + 2 * x, row + 2 * x + 2); break;
          case bl::bl24RGB:
            out.push_back(row[3 * x + 2]);
            out.push_back(row[3 * x + 1]);
            out.push_back(row[3 * x]);
            break;
          case bl::bl32f: {
            float f;
            std::memcpy(&f, row + 4 * x, 4);
            const double d = std::nearbyint(double(f) * 4294967295.0);
            const auto v = uint32_t(d);
            for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
            break;
          }
          default: break;
        }
    }
  if (out.size() % 2) out.push_back(0);
  return out;
}

// Warnings and errors dcmdump reports on File (its "W:"/"E:" lines).
inline std::string DumpProblems(const std::string& File, std::string* Dump = nullptr) {
  const std::string out = testsupport::RunTool("dcmdump -dc '" + File + "'", true);
  if (Dump) *Dump = out;
  std::string problems;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("W:", 0) == 0 || line.rfind("E:", 0) == 0 || line.rfind("F:", 0) == 0) problems += line + "\n";
  return problems;
}

// dcmtk's view of the stored pixel values: decompressed when needed, then
// converted to explicit little endian and dumped raw.
inline std::vector<uint8_t> DcmtkPixels(const testsupport::ScratchFolder& Dir, const std::string& Name,
                                        const std::string& Syntax) {
  std::string decoder = "dcmconv +te";
  if (Syntax == "1.2.840.10008.1.2.5") decoder = "dcmdrle +te";
  else if (Syntax == "1.2.840.10008.1.2.4.50") decoder = "dcmdjpeg +te";
  std::string log;
  const bool ok = Dir.Run(decoder + " " + Name + " le-" + Name + " && mkdir -p raw-" + Name + " && dcmdump +W raw-" +
                              Name + " le-" + Name + " > /dev/null",
                          &log);
  EXPECT_TRUE(ok) << log;
  EXPECT_EQ(log.find("W:"), std::string::npos) << log;
  return Dir.Read("raw-" + Name + "/le-" + Name + ".0.raw");
}

// Samples of a binary PGM or PPM (8 or 16 bits, 16 as big endian).
struct TPnm {
  int W = 0, H = 0, Max = 0, Channels = 1;
  std::vector<uint32_t> Samples;
};
inline TPnm ReadPnm(const std::vector<uint8_t>& D) {
  TPnm p;
  // Header fields, comments skipped; one white-space byte ends the header.
  size_t pos = 0;
  auto field = [&] {
    std::string f;
    while (pos < D.size()) {
      const char c = char(D[pos]);
      if (c == '#') {
        while (pos < D.size() && D[pos] != '\n') ++pos;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        if (!f.empty()) break;
        ++pos;
      } else {
        f += c;
        ++pos;
      }
    }
    return f;
  };
  const std::string magic = field();
  p.W = std::atoi(field().c_str());
  p.H = std::atoi(field().c_str());
  p.Max = std::atoi(field().c_str());
  ++pos;
  if (magic != "P5" && magic != "P6") return p;
  p.Channels = magic == "P6" ? 3 : 1;
  const size_t n = size_t(p.W) * p.H * p.Channels;
  const int bytes = p.Max > 255 ? 2 : 1;
  if (D.size() < pos + n * bytes) return p;
  for (size_t i = 0; i < n; ++i)
    p.Samples.push_back(bytes == 2 ? uint32_t(D[pos + 2 * i] << 8 | D[pos + 2 * i + 1]) : D[pos + i]);
  return p;
}

}  // namespace dcmwrite
