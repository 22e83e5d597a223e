// Helpers of the GIF writer tests: a strict walk over a GIF's blocks (to see
// what was written, byte for byte), tiny GIF files put together by hand,
// and the independent readers (giftext, ImageMagick, Pillow) run on a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace gifwritetest {

using Bytes = std::vector<uint8_t>;

struct Block {
  uint8_t Introducer = 0;  // 0x21 or 0x2C
  uint8_t Label = 0;       // extensions
  Bytes Head;              // images: descriptor, local table, minimum code size
  std::vector<Bytes> SubBlocks;
};

struct File {
  Bytes Header;  // 13 bytes
  Bytes GlobalTable;
  std::vector<Block> Blocks;
  bool Trailer = false;

  int Count(uint8_t Introducer, uint8_t Label = 0) const {
    int n = 0;
    for (const Block& b : Blocks) n += b.Introducer == Introducer && (Introducer == 0x2C || b.Label == Label);
    return n;
  }
  const Block* Find(uint8_t Introducer, uint8_t Label = 0, int Nth = 0) const {
    for (const Block& b : Blocks)
      if (b.Introducer == Introducer && (Introducer == 0x2C || b.Label == Label) && Nth-- == 0) return &b;
    return nullptr;
  }
};

// False on anything a GIF may not hold: a cut block, a byte that starts no
// block, data after the trailer.
inline bool Parse(const Bytes& f, File& Out) {
  size_t p = 13;
  if (f.size() < 13 || f[0] != 'G' || f[1] != 'I' || f[2] != 'F') return false;
  Out.Header.assign(f.begin(), f.begin() + 13);
  auto take = [&](size_t n, Bytes& to) {
    if (p + n > f.size()) return false;
    to.insert(to.end(), f.begin() + p, f.begin() + p + n);
    p += n;
    return true;
  };
  auto subBlocks = [&](Block& b) {
    for (;;) {
      if (p >= f.size()) return false;
      const uint8_t n = f[p++];
      if (n == 0) return true;
      Bytes s;
      if (!take(n, s)) return false;
      b.SubBlocks.push_back(s);
    }
  };
  if ((f[10] & 0x80) && !take(size_t{3} << ((f[10] & 7) + 1), Out.GlobalTable)) return false;
  while (p < f.size()) {
    Block b;
    b.Introducer = f[p++];
    if (b.Introducer == 0x3B) {
      Out.Trailer = true;
      return p == f.size();
    }
    if (b.Introducer == 0x21) {
      if (p >= f.size()) return false;
      b.Label = f[p++];
    } else if (b.Introducer == 0x2C) {
      if (!take(9, b.Head)) return false;
      if ((b.Head[8] & 0x80) && !take(size_t{3} << ((b.Head[8] & 7) + 1), b.Head)) return false;
      if (!take(1, b.Head)) return false;
    } else {
      return false;
    }
    if (!subBlocks(b)) return false;
    Out.Blocks.push_back(b);
  }
  return false;
}

inline uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// A frame of 1 x 1 pixel in a colour of its own local table (code size 2:
// clear, index 0, end).
struct HandFrame {
  uint8_t R = 0, G = 0, B = 0;
  bool Control = true;
};

inline Bytes HandGif(const std::vector<HandFrame>& Frames, bool Trailer = true) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  for (const HandFrame& fr : Frames) {
    if (fr.Control) b.insert(b.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80, fr.R, fr.G, fr.B, 0, 0, 0, 2, 2, 0x44, 0x01, 0});
  }
  if (Trailer) b.push_back(0x3B);
  return b;
}

// The looping block with Count.
inline Bytes LoopingBlock(uint16_t Count) {
  Bytes b = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1};
  Put16(b, Count);
  b.push_back(0);
  return b;
}

using Folder = testsupport::ScratchFolder;

// RGBA bytes of every frame as Pillow composes them.
inline std::vector<Bytes> PillowFrames(const Folder& Dir, const std::string& Name, std::string* Log = nullptr) {
  const std::string script =
      "import sys\nfrom PIL import Image, ImageSequence\n"
      "im = Image.open(sys.argv[1])\n"
      "for fr in ImageSequence.Iterator(im):\n"
      "    print(fr.convert('RGBA').tobytes().hex())\n";
  Dir.Write("frames.py", Bytes(script.begin(), script.end()));
  std::string out;
  const bool ok = Dir.Run("/usr/bin/python3 frames.py '" + Name + "'", &out);
  if (Log != nullptr) *Log = out;
  std::vector<Bytes> frames;
  if (!ok) return frames;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Bytes fr;
    for (size_t i = 0; i + 1 < line.size(); i += 2)
      fr.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    frames.push_back(fr);
  }
  return frames;
}

// RGBA bytes ImageMagick reads for frame Frame (the frame's own pixels).
inline Bytes MagickFrame(const Folder& Dir, const std::string& Name, int Frame = 0) {
  if (!Dir.Run("convert '" + Name + "[" + std::to_string(Frame) + "]' -depth 8 rgba:frame.rgba")) return {};
  return Dir.Read("frame.rgba");
}

inline std::string GifText(const Folder& Dir, const std::string& Name) {
  std::string out;
  Dir.Run("giftext '" + Name + "'", &out);
  return out;
}

inline std::string HexOf(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(digits[v >> 4]);
    s.push_back(digits[v & 15]);
  }
  return s;
}

}  // namespace gifwritetest
