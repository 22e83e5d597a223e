// What the lossless JPEG and 12-bit JPEG tests share: small DICOM files made
// with dcmtk's tools (dump2dcm, dcmcjpeg, dcmdjpeg), the pixel data read
// back out of them, a DICOM file wrapped around a JPEG stream of our own,
// and a small lossless JPEG encoder for streams dcmcjpeg cannot make
// (restart intervals, chosen tables, damaged data).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace dicomcodec {

inline void Put16(std::vector<uint8_t>& Out, uint32_t V) {
  Out.push_back(uint8_t(V));
  Out.push_back(uint8_t(V >> 8));
}
inline void Put32(std::vector<uint8_t>& Out, uint32_t V) {
  Put16(Out, V & 0xFFFF);
  Put16(Out, V >> 16);
}

// An explicit VR little endian element; long-length VRs get the 4-byte form.
inline void Element(std::vector<uint8_t>& Out, uint16_t Group, uint16_t Elem, const char* VR,
                    std::vector<uint8_t> Value) {
  if (Value.size() % 2 != 0) Value.push_back(std::string(VR) == "UI" ? 0 : ' ');
  Put16(Out, Group);
  Put16(Out, Elem);
  Out.push_back(uint8_t(VR[0]));
  Out.push_back(uint8_t(VR[1]));
  const std::string vr = VR;
  if (vr == "OB" || vr == "OW" || vr == "UN" || vr == "SQ") {
    Put16(Out, 0);
    Put32(Out, uint32_t(Value.size()));
  } else {
    Put16(Out, uint32_t(Value.size()));
  }
  Out.insert(Out.end(), Value.begin(), Value.end());
}
inline std::vector<uint8_t> Text(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }
inline std::vector<uint8_t> US(uint16_t V) { return {uint8_t(V), uint8_t(V >> 8)}; }

// A DICOM file holding one encapsulated frame: Stream under the transfer
// syntax Syntax, with the image description dcmdjpeg needs.
inline std::vector<uint8_t> WrapEncapsulated(const std::vector<uint8_t>& Stream, const std::string& Syntax,
                                             int Width, int Height, int Samples, int BitsAllocated,
                                             int BitsStored, const std::string& Photometric = "") {
  std::vector<uint8_t> meta;
  Element(meta, 0x0002, 0x0001, "OB", {0, 1});
  Element(meta, 0x0002, 0x0002, "UI", Text("1.2.840.10008.5.1.4.1.1.7"));
  Element(meta, 0x0002, 0x0003, "UI", Text("1.2.3.4.5.6.7"));
  Element(meta, 0x0002, 0x0010, "UI", Text(Syntax));
  std::vector<uint8_t> out(128, 0);
  for (char c : std::string("DICM")) out.push_back(uint8_t(c));
  std::vector<uint8_t> length;
  Put32(length, uint32_t(meta.size()));
  Element(out, 0x0002, 0x0000, "UL", length);
  out.insert(out.end(), meta.begin(), meta.end());
  Element(out, 0x0008, 0x0016, "UI", Text("1.2.840.10008.5.1.4.1.1.7"));
  Element(out, 0x0008, 0x0018, "UI", Text("1.2.3.4.5.6.7"));
  Element(out, 0x0028, 0x0002, "US", US(uint16_t(Samples)));
  Element(out, 0x0028, 0x0004, "CS",
          Text(!Photometric.empty() ? Photometric : Samples == 3 ? "RGB" : "MONOCHROME2"));
  if (Samples == 3) Element(out, 0x0028, 0x0006, "US", US(0));
  Element(out, 0x0028, 0x0010, "US", US(uint16_t(Height)));
  Element(out, 0x0028, 0x0011, "US", US(uint16_t(Width)));
  Element(out, 0x0028, 0x0100, "US", US(uint16_t(BitsAllocated)));
  Element(out, 0x0028, 0x0101, "US", US(uint16_t(BitsStored)));
  Element(out, 0x0028, 0x0102, "US", US(uint16_t(BitsStored - 1)));
  Element(out, 0x0028, 0x0103, "US", US(0));
  // Pixel data of undefined length: an empty offset table, one fragment.
  Put16(out, 0x7FE0);
  Put16(out, 0x0010);
  out.push_back('O');
  out.push_back('B');
  Put16(out, 0);
  Put32(out, 0xFFFFFFFF);
  auto item = [&](const std::vector<uint8_t>& Data) {
    Put16(out, 0xFFFE);
    Put16(out, 0xE000);
    Put32(out, uint32_t(Data.size() + Data.size() % 2));
    out.insert(out.end(), Data.begin(), Data.end());
    if (Data.size() % 2 != 0) out.push_back(0);
  };
  item({});
  item(Stream);
  Put16(out, 0xFFFE);
  Put16(out, 0xE0DD);
  Put32(out, 0);
  return out;
}

inline uint16_t Get16(const std::vector<uint8_t>& D, size_t At) { return uint16_t(D[At] | D[At + 1] << 8); }
inline uint32_t Get32(const std::vector<uint8_t>& D, size_t At) { return uint32_t(Get16(D, At) | Get16(D, At + 2) << 16); }

// The value of the last (7FE0,0010) element of an explicit little endian
// file: the native pixel data, or, for encapsulated data, the first
// fragment after the offset table.
inline std::vector<uint8_t> PixelData(const std::vector<uint8_t>& File) {
  const uint8_t tag[] = {0xE0, 0x7F, 0x10, 0x00};
  size_t at = std::string::npos;
  for (size_t k = 0; k + 12 <= File.size(); ++k)
    if (std::memcmp(File.data() + k, tag, 4) == 0 && (File[k + 4] == 'O' || File[k + 4] == 'U')) at = k;
  if (at == std::string::npos) return {};
  const uint32_t length = Get32(File, at + 8);
  size_t p = at + 12;
  if (length != 0xFFFFFFFF) return std::vector<uint8_t>(File.begin() + long(p), File.begin() + long(p + length));
  // Skip the offset table item, take the next.
  p += 8 + Get32(File, p + 4);
  const uint32_t size = Get32(File, p + 4);
  p += 8;
  return std::vector<uint8_t>(File.begin() + long(p), File.begin() + long(p + size));
}

// Writes a native explicit little endian DICOM file with dump2dcm; Pixels
// are the little endian sample bytes.
inline void MakeNativeFile(const testsupport::ScratchFolder& Folder, const std::string& Name,
                           const std::vector<uint8_t>& Pixels, int Width, int Height, int Samples,
                           int BitsAllocated, int BitsStored) {
  Folder.Write(Name + ".raw", Pixels);
  std::string dump = "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =SecondaryCaptureImageStorage\n";
  dump += "(0008,0018) UI 1.2.3.4.5\n(0028,0002) US " + std::to_string(Samples) + "\n";
  dump += std::string("(0028,0004) CS ") + (Samples == 3 ? "RGB" : "MONOCHROME2") + "\n";
  if (Samples == 3) dump += "(0028,0006) US 0\n";
  dump += "(0028,0010) US " + std::to_string(Height) + "\n(0028,0011) US " + std::to_string(Width) + "\n";
  dump += "(0028,0100) US " + std::to_string(BitsAllocated) + "\n(0028,0101) US " + std::to_string(BitsStored) +
          "\n(0028,0102) US " + std::to_string(BitsStored - 1) + "\n(0028,0103) US 0\n";
  dump += std::string("(7fe0,0010) ") + (BitsAllocated > 8 ? "OW" : "OB") + " =" + Name + ".raw\n";
  Folder.Write(Name + ".dump", std::vector<uint8_t>(dump.begin(), dump.end()));
  std::string log;
  EXPECT_TRUE(Folder.Run("dump2dcm --write-xfer-little " + Name + ".dump " + Name + ".dcm", &log)) << log;
}

// The pixel bytes dcmdjpeg makes of a compressed file.
inline std::vector<uint8_t> DecompressedByDcmtk(const testsupport::ScratchFolder& Folder, const std::string& File) {
  std::string log;
  EXPECT_TRUE(Folder.Run("dcmdjpeg " + File + " " + File + ".native", &log)) << log;
  return PixelData(Folder.Read(File + ".native"));
}

// ---- A small lossless JPEG encoder ------------------------------------------------------

struct THuffmanCodes {
  uint8_t counts[16];
  std::vector<uint8_t> symbols;
};

// Every category 0-16 with a 5-bit code.
inline THuffmanCodes FlatTable() {
  THuffmanCodes t{};
  t.counts[4] = 17;
  for (int k = 0; k <= 16; ++k) t.symbols.push_back(uint8_t(k));
  return t;
}

// Codes of every length from 1 to 16, the short ones given to the rare
// large categories so that common differences take the long codes.
inline THuffmanCodes LongCodeTable() {
  THuffmanCodes t{};
  for (int k = 0; k < 15; ++k) t.counts[k] = 1;
  t.counts[15] = 2;
  for (int k = 16; k >= 0; --k) t.symbols.push_back(uint8_t(k));
  return t;
}

struct TLosslessImage {
  int precision = 8;
  int width = 0;
  int height = 0;
  int components = 1;
  int predictor = 1;
  int pointTransform = 0;
  int restartRows = 0;  // 0: no restart interval
  // Samples before the point transform is applied (values < 2^(P - Pt)),
  // components interleaved.
  std::vector<uint16_t> samples;
  // Tables in the order they are written, each with its slot, and the slot
  // each component selects.
  std::vector<std::pair<int, THuffmanCodes>> tables{{0, FlatTable()}};
  std::vector<int> selectors{0, 0, 0};
};

class TBitWriter {
public:
  explicit TBitWriter(std::vector<uint8_t>& Out) : out(Out) {}
  void Bits(uint32_t Value, int Count) {
    for (int k = Count - 1; k >= 0; --k) {
      acc = uint8_t(acc << 1 | ((Value >> k) & 1));
      if (++n == 8) Byte();
    }
  }
  // Pads the last byte with ones.
  void Flush() {
    while (n != 0) Bits(1, 1);
  }

private:
  void Byte() {
    out.push_back(acc);
    if (acc == 0xFF) out.push_back(0);
    acc = 0;
    n = 0;
  }
  std::vector<uint8_t>& out;
  uint8_t acc = 0;
  int n = 0;
};

inline std::vector<uint8_t> EncodeLossless(const TLosslessImage& S) {
  std::vector<uint8_t> out = {0xFF, 0xD8};
  auto marker = [&](uint8_t Code, const std::vector<uint8_t>& Body) {
    out.push_back(0xFF);
    out.push_back(Code);
    out.push_back(uint8_t((Body.size() + 2) >> 8));
    out.push_back(uint8_t(Body.size() + 2));
    out.insert(out.end(), Body.begin(), Body.end());
  };
  std::vector<uint8_t> sof = {uint8_t(S.precision), uint8_t(S.height >> 8), uint8_t(S.height),
                              uint8_t(S.width >> 8), uint8_t(S.width), uint8_t(S.components)};
  for (int c = 0; c < S.components; ++c) sof.insert(sof.end(), {uint8_t(c + 1), 0x11, 0});
  marker(0xC3, sof);
  // Canonical codes of each table, by slot.
  struct Code {
    uint32_t code = 0;
    int length = 0;
  };
  std::vector<std::vector<Code>> codes(4, std::vector<Code>(17));
  for (const auto& [slot, table] : S.tables) {
    std::vector<uint8_t> dht = {uint8_t(slot)};
    dht.insert(dht.end(), table.counts, table.counts + 16);
    dht.insert(dht.end(), table.symbols.begin(), table.symbols.end());
    marker(0xC4, dht);
    uint32_t code = 0;
    size_t index = 0;
    for (int len = 1; len <= 16; ++len, code <<= 1)
      for (int k = 0; k < table.counts[len - 1]; ++k, ++code, ++index)
        codes[size_t(slot)][table.symbols[index]] = {code, len};
  }
  if (S.restartRows > 0) {
    const int interval = S.restartRows * S.width;
    marker(0xDD, {uint8_t(interval >> 8), uint8_t(interval)});
  }
  std::vector<uint8_t> sos = {uint8_t(S.components)};
  for (int c = 0; c < S.components; ++c) sos.insert(sos.end(), {uint8_t(c + 1), uint8_t(S.selectors[size_t(c)] << 4)});
  sos.insert(sos.end(), {uint8_t(S.predictor), 0, uint8_t(S.pointTransform)});
  marker(0xDA, sos);

  const int nc = S.components;
  auto at = [&](int x, int y, int c) -> int32_t { return S.samples[size_t((y * S.width + x) * nc + c)]; };
  TBitWriter bits(out);
  int restarts = 0;
  for (int y = 0; y < S.height; ++y) {
    const bool fresh = S.restartRows > 0 ? y % S.restartRows == 0 : y == 0;
    if (fresh && y > 0) {
      bits.Flush();
      out.push_back(0xFF);
      out.push_back(uint8_t(0xD0 + (restarts++ & 7)));
    }
    for (int x = 0; x < S.width; ++x)
      for (int c = 0; c < nc; ++c) {
        int32_t pred;
        if (fresh && x == 0) {
          pred = 1 << (S.precision - S.pointTransform - 1);
        } else if (fresh) {
          pred = at(x - 1, y, c);
        } else if (x == 0) {
          pred = at(x, y - 1, c);
        } else {
          const int32_t a = at(x - 1, y, c), b = at(x, y - 1, c), cc = at(x - 1, y - 1, c);
          switch (S.predictor) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = cc; break;
            case 4: pred = a + b - cc; break;
            case 5: pred = a + ((b - cc) >> 1); break;
            case 6: pred = b + ((a - cc) >> 1); break;
            default: pred = (a + b) >> 1; break;
          }
        }
        int32_t diff = (at(x, y, c) - pred) & 0xFFFF;
        const Code* table = codes[size_t(S.selectors[size_t(c)])].data();
        if (diff == 32768) {
          bits.Bits(table[16].code, table[16].length);
          continue;
        }
        if (diff > 32768) diff -= 65536;
        const int magnitude = diff < 0 ? -diff : diff;
        int category = 0;
        while ((1 << category) <= magnitude) ++category;
        bits.Bits(table[category].code, table[category].length);
        if (category > 0) bits.Bits(uint32_t(diff < 0 ? diff - 1 : diff) & ((1u << category) - 1), category);
      }
  }
  bits.Flush();
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace dicomcodec
