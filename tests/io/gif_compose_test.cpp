// GIF animations as the I/O component composes them: hand-made animations
// whose frames are drawn, disposed of and restored by the rules, the same
// files against two independent decoders, and the frame cache.
#include <gtest/gtest.h>


#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/streams.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "io_test_support.h"
#include "platform/rtl/streams.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using bltest::TempDir;

// ---- Hand-made GIF files ---------------------------------------------------------
//
// Pixels are letters: b blue (the background, index 0), r red, g green, w
// white, k black (indices 1-4). In expected pictures an upper-case letter is
// opaque and a lower-case one has alpha 0.

int IndexOf(char c) {
  switch (std::tolower(static_cast<unsigned char>(c))) {
    case 'b': return 0;
    case 'r': return 1;
    case 'g': return 2;
    case 'w': return 3;
    case 'k': return 4;
    default: return 5;
  }
}

TRGB ColorOf(char c) {
  switch (std::tolower(static_cast<unsigned char>(c))) {
    case 'b': return TRGB{255, 0, 0};
    case 'r': return TRGB{0, 0, 255};
    case 'g': return TRGB{0, 255, 0};
    case 'w': return TRGB{255, 255, 255};
    case 'k': return TRGB{0, 0, 0};
    default: return TRGB{128, 128, 128};
  }
}

struct GifFrame {
  int x = 0, y = 0, w = 1, h = 1;
  int disposal = 0;
  // The letter whose index is transparent; 0 for none.
  char transparent = 0;
  std::string pixels;  // w x h letters, row by row
  // A local table of these letters (2, 4 or 8 of them); empty: the global one.
  std::string local;
};

void PutLE16(std::string& s, int v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}

// LZW data that never lets the code width grow: a clear code before every
// few literals. Any conforming decoder reads it.
std::string LzwData(const std::vector<uint8_t>& Indices, int MinCodeSize) {
  const int clear = 1 << MinCodeSize, end = clear + 1, width = MinCodeSize + 1;
  const int chunk = std::max(1, (1 << MinCodeSize) - 3);
  std::string codes;
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](int code) {
    acc |= static_cast<uint32_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      codes += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  };
  put(clear);
  int n = 0;
  for (uint8_t i : Indices) {
    if (n == chunk) {
      put(clear);
      n = 0;
    }
    put(i);
    ++n;
  }
  put(end);
  if (bits > 0) codes += static_cast<char>(acc & 0xFF);
  std::string out(1, static_cast<char>(MinCodeSize));
  for (size_t i = 0; i < codes.size(); i += 255) {
    const size_t len = std::min<size_t>(255, codes.size() - i);
    out += static_cast<char>(len);
    out += codes.substr(i, len);
  }
  out += '\0';
  return out;
}

// A GIF89a with the global table b r g w k (8 entries, the rest grey),
// background index 0, one graphic control per frame. Without GlobalTable
// the file has no global table (its frames then bring local ones).
std::string MakeGif(int ScreenW, int ScreenH, const std::vector<GifFrame>& Frames, const std::string& Comment = "",
                    bool GlobalTable = true) {
  std::string s = "GIF89a";
  PutLE16(s, ScreenW);
  PutLE16(s, ScreenH);
  s += static_cast<char>(GlobalTable ? 0x80 | 0x22 : 0);  // global table of 8 entries
  s += '\0';                                              // background index
  s += '\0';
  for (int i = 0; GlobalTable && i < 8; ++i) {
    const char letter = "brgwk"[std::min(i, 4)];
    const TRGB c = i < 5 ? ColorOf(letter) : TRGB{128, 128, 128};
    s += static_cast<char>(c.r);
    s += static_cast<char>(c.g);
    s += static_cast<char>(c.b);
  }
  if (!Comment.empty()) s += "\x21\xFE" + std::string(1, static_cast<char>(Comment.size())) + Comment + '\0';
  for (const GifFrame& f : Frames) {
    s += "\x21\xF9\x04";
    s += static_cast<char>((f.disposal << 2) | (f.transparent != 0 ? 1 : 0));
    PutLE16(s, 10);
    s += static_cast<char>(f.transparent == 0 ? 0
                           : f.local.empty() ? IndexOf(f.transparent)
                                             : static_cast<int>(f.local.find(f.transparent)));
    s += '\0';
    s += '\x2C';
    PutLE16(s, f.x);
    PutLE16(s, f.y);
    PutLE16(s, f.w);
    PutLE16(s, f.h);
    auto indexOf = [&](char c) {
      return f.local.empty() ? IndexOf(c) : static_cast<int>(f.local.find(static_cast<char>(std::tolower(c))));
    };
    if (f.local.empty()) {
      s += '\0';
    } else {
      const int bits = f.local.size() <= 2 ? 1 : f.local.size() <= 4 ? 2 : 3;
      s += static_cast<char>(0x80 | (bits - 1));
      for (size_t i = 0; i < (size_t{1} << bits); ++i) {
        const TRGB c = i < f.local.size() ? ColorOf(f.local[i]) : TRGB{128, 128, 128};
        s += static_cast<char>(c.r);
        s += static_cast<char>(c.g);
        s += static_cast<char>(c.b);
      }
    }
    std::vector<uint8_t> indices;
    for (char c : f.pixels) indices.push_back(static_cast<uint8_t>(indexOf(c)));
    indices.resize(static_cast<size_t>(f.w) * static_cast<size_t>(f.h), 0);
    s += LzwData(indices, 3);
  }
  s += '\x3B';
  return s;
}

// A frame filled with one letter.
GifFrame Solid(int X, int Y, int W, int H, char Letter, int Disposal = 0) {
  GifFrame f;
  f.x = X;
  f.y = Y;
  f.w = W;
  f.h = H;
  f.disposal = Disposal;
  f.pixels.assign(static_cast<size_t>(W) * static_cast<size_t>(H), Letter);
  return f;
}

// The offsets of each frame's minimum code size byte, found by walking the
// file as MakeGif lays it out.
std::vector<size_t> CodeSizeOffsets(const std::string& Gif) {
  std::vector<size_t> out;
  size_t p = 13 + 3 * 8;
  if (Gif[p] == '\x21' && Gif[p + 1] == '\xFE') p += 2 + 1 + static_cast<uint8_t>(Gif[p + 2]) + 1;
  while (p < Gif.size() && Gif[p] != '\x3B') {
    p += 8;  // graphic control
    p += 10;  // descriptor
    const uint8_t packed = static_cast<uint8_t>(Gif[p - 1]);
    if (packed & 0x80) p += 3 * (size_t{1} << ((packed & 7) + 1));
    out.push_back(p);
    ++p;
    while (Gif[p] != '\0') p += 1 + static_cast<uint8_t>(Gif[p]);
    ++p;
  }
  return out;
}

// Frame data no decoder accepts, the file's structure unchanged.
void SpoilFrame(std::string& Gif, size_t Frame) { Gif[CodeSizeOffsets(Gif).at(Frame)] = '\x0F'; }

// ---- Comparing pictures ----------------------------------------------------------

uint8_t AlphaAt(TBLBitmap& b, int x, int y) {
  TBLBitmap* alpha = b.AlphaChannelOpt();
  return alpha == nullptr ? 255 : alpha->GetPixels_bl8(x, y);
}

void ExpectPicture(TBLBitmap& b, const std::vector<std::string>& Rows) {
  ASSERT_EQ(b.Height(), static_cast<int>(Rows.size()));
  ASSERT_EQ(b.Width(), static_cast<int>(Rows[0].size()));
  std::string got;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixels(x, y);
      char letter = '?';
      for (char l : std::string("brgwk"))
        if (ColorOf(l) == c) letter = l;
      got += AlphaAt(b, x, y) == 255 ? static_cast<char>(std::toupper(letter)) : letter;
    }
    got += '/';
  }
  std::string want;
  for (const std::string& r : Rows) want += r + '/';
  EXPECT_EQ(got, want);
}

// Pixels and alpha, for equality of two loads.
std::string Dump(TBLBitmap& b) {
  std::string s = std::to_string(b.Width()) + "x" + std::to_string(b.Height()) + ":" +
                  std::to_string(static_cast<int>(b.PixelFormat())) + ":";
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixels(x, y);
      s += static_cast<char>(c.r);
      s += static_cast<char>(c.g);
      s += static_cast<char>(c.b);
      s += static_cast<char>(AlphaAt(b, x, y));
    }
  return s;
}

// The picture and what the load tells of the file and the frame.
std::string Describe(TPelmoraIO& IO) {
  TIOParams& p = IO.Params();
  std::string s = Dump(*IO.BLBitmap()) + "|" + p.GIF_Version() + " " + std::to_string(p.GIF_WinWidth()) + "x" +
                  std::to_string(p.GIF_WinHeight()) + " count " + std::to_string(p.GIF_ImageCount()) + " delay " +
                  std::to_string(p.GIF_DelayTime()) + " transparent " + std::to_string(p.GIF_FlagTranspColor()) +
                  " bits " + std::to_string(p.BitsPerSample()) + " comments";
  for (int i = 0; i < p.GIF_Comments()->Count(); ++i) s += " [" + p.GIF_Comments()->Strings(i) + "]";
  return s;
}

class GifComposeTest : public bltest::RegistryFixture {
protected:
  // Loads frame Index of the file; the count the load answers.
  int32_t Load(TPelmoraIO& IO, const std::string& Path, int32_t Index) {
    IO.Params().SetGIF_ImageIndex(Index);
    return IO.LoadFromFileGIF(Path);
  }

  // A cold load of frame Index into a fresh component.
  std::string ColdDump(const std::string& Path, int32_t Index, bool* Failed = nullptr) {
    TPelmoraIO io;
    io.SetGIFFrameCaching(blfcNever);
    Load(io, Path, Index);
    if (Failed != nullptr) *Failed = io.Aborting();
    return Describe(io);
  }

  TempDir dir;
};

// ---- Disposal, transparency and the canvas --------------------------------------

struct ComposeCase {
  const char* name;
  int screenW, screenH;
  std::vector<GifFrame> frames;
  int target;
  std::vector<std::string> expected;
};

GifFrame WithPixels(GifFrame f, const std::string& Pixels, char Transparent = 0) {
  f.pixels = Pixels;
  f.transparent = Transparent;
  return f;
}

TEST_F(GifComposeTest, FramesAreDisposedOfAndDrawnByTheRules) {
  const std::vector<ComposeCase> cases = {
      // What no frame covers is the background colour, opaque.
      {"uncovered", 4, 2, {Solid(1, 0, 2, 1, 'r'), Solid(0, 1, 1, 1, 'g')}, 1, {"BRRB", "GBBB"}},
      // Kept frames stay under later ones.
      {"keep", 3, 1, {Solid(0, 0, 3, 1, 'r', 1), Solid(1, 0, 1, 1, 'g', 1)}, 1, {"RGR"}},
      // A frame disposed to the background leaves its rectangle (corners
      // included) in the background colour with alpha 0; the next frame
      // covers part of it.
      {"background", 4, 3, {Solid(0, 0, 4, 3, 'r'), Solid(1, 0, 3, 2, 'g', 2), Solid(3, 1, 1, 1, 'w')}, 2,
       {"Rbbb", "RbbW", "RRRR"}},
      // Transparent pixels of a frame over a disposed area leave it
      // transparent: alpha merges by the maximum.
      {"transparent over disposed", 3, 1,
       {Solid(0, 0, 3, 1, 'r'), Solid(0, 0, 3, 1, 'g', 2), WithPixels(Solid(0, 0, 3, 1, 'w'), "wkw", 'w')}, 2,
       {"bKb"}},
      // Transparent pixels show what lies below.
      {"transparent", 3, 1, {Solid(0, 0, 3, 1, 'r'), WithPixels(Solid(0, 0, 3, 1, 'g'), "gkg", 'k')}, 1,
       {"GRG"}},
      // Restore-previous puts back what was there before the frame.
      {"restore", 3, 1, {Solid(0, 0, 3, 1, 'r'), Solid(0, 0, 2, 1, 'g', 3), Solid(2, 0, 1, 1, 'w')}, 2,
       {"RRW"}},
      // Restore-previous on the first frame: the next one starts from the
      // background.
      {"restore first", 3, 1, {Solid(0, 0, 2, 1, 'r', 3), Solid(2, 0, 1, 1, 'w')}, 1, {"BBW"}},
      // Two restore-previous frames in a row: the second one's snapshot is
      // taken after the first was undone, so nothing of either remains.
      {"restore twice", 4, 1,
       {Solid(0, 0, 4, 1, 'r'), Solid(0, 0, 2, 1, 'g', 3), Solid(2, 0, 2, 1, 'w', 3), Solid(0, 0, 1, 1, 'k')}, 3,
       {"KRRR"}},
      // Restore-previous after a background disposal: the disposed area is
      // what gets restored, not the frame that was disposed of.
      {"restore after background", 4, 1,
       {Solid(0, 0, 4, 1, 'r'), Solid(0, 0, 2, 1, 'g', 2), Solid(2, 0, 2, 1, 'w', 3), Solid(3, 0, 1, 1, 'k')}, 3,
       {"bbRK"}},
      // A frame larger than the screen grows the canvas to its size; the
      // new area is the background, opaque.
      {"larger than screen drawn", 2, 1, {Solid(0, 0, 2, 1, 'r'), Solid(1, 0, 3, 2, 'g')}, 1, {"RGG", "BGG"}},
      // A frame beyond the screen's edge is clipped to the canvas.
      {"outside", 3, 1, {Solid(0, 0, 3, 1, 'r'), Solid(2, 0, 2, 1, 'g'), Solid(9, 0, 1, 1, 'w')}, 2,
       {"RRG"}},
      // A first frame with a transparent index starts from a transparent
      // screen: what it leaves uncovered or transparent has alpha 0.
      {"transparent first frame", 4, 2, {WithPixels(Solid(1, 0, 2, 1, 'r'), "rk", 'k'), Solid(0, 1, 1, 1, 'g')},
       1, {"bRbb", "Gbbb"}},
      // Each frame's own transparent index; the first frame's hole stays
      // open where the second is transparent too.
      {"different transparent indexes", 3, 1,
       {WithPixels(Solid(0, 0, 3, 1, 'r'), "rgw", 'g'), WithPixels(Solid(0, 0, 3, 1, 'k'), "kkr", 'k')}, 1,
       {"RbR"}},
      {"different transparent indexes, first frame", 3, 1,
       {WithPixels(Solid(0, 0, 3, 1, 'r'), "rgw", 'g'), WithPixels(Solid(0, 0, 3, 1, 'k'), "kkr", 'k')}, 0,
       {"RbW"}},
      // Disposal to the background of a transparent first frame.
      {"transparent first frame disposed", 3, 1, {WithPixels(Solid(0, 0, 3, 1, 'r', 2), "rkr", 'k'),
       Solid(1, 0, 1, 1, 'g')}, 1, {"bGb"}},
      // Restore-previous over a transparent start gives back the holes.
      {"restore over transparent start", 3, 1,
       {WithPixels(Solid(1, 0, 2, 1, 'r', 1), "rk", 'k'), WithPixels(Solid(0, 0, 3, 1, 'g', 3), "ggw", 'w'),
        Solid(2, 0, 1, 1, 'w')},
       2, {"bRW"}},
  };
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(std::string(c.name) + ".gif", MakeGif(c.screenW, c.screenH, c.frames));
    TPelmoraIO io;
    EXPECT_EQ(Load(io, path, c.target), static_cast<int32_t>(c.frames.size()));
    EXPECT_FALSE(io.Aborting());
    ExpectPicture(*io.BLBitmap(), c.expected);
    // The composite is a whole-screen picture.
    EXPECT_EQ(io.Params().GIF_XPos(), 0);
    EXPECT_EQ(io.Params().GIF_YPos(), 0);
    EXPECT_EQ(io.Params().GIF_Action(), ioGIF_DrawBackground);
    EXPECT_EQ(io.Params().GIF_ImageIndex(), c.target);
    EXPECT_EQ(io.Params().GIF_ImageCount(), static_cast<int32_t>(c.frames.size()));
  }
}

TEST_F(GifComposeTest, AStillPictureIsTheFrameAsRead) {
  GifFrame f = WithPixels(Solid(2, 1, 2, 1, 'r'), "rk", 'k');
  const std::string path = dir.Write("still.gif", MakeGif(6, 4, {f}));
  TPelmoraIO io;
  EXPECT_EQ(Load(io, path, 0), 1);
  EXPECT_FALSE(io.Aborting());
  ExpectPicture(*io.BLBitmap(), {"Rk"});
  EXPECT_EQ(io.Params().GIF_XPos(), 2);
  EXPECT_EQ(io.Params().GIF_YPos(), 1);
}

TEST_F(GifComposeTest, RawModeLoadsTheFrameAloneAndKeepsItsPosition) {
  const std::string path =
      dir.Write("raw.gif", MakeGif(4, 2, {Solid(0, 0, 4, 2, 'r'), WithPixels(Solid(1, 1, 2, 1, 'g'), "gw", 'w')}));
  TPelmoraIO io;
  io.Params().SetGIF_RAWLoad(true);
  EXPECT_EQ(Load(io, path, 1), 2);
  EXPECT_FALSE(io.Aborting());
  ExpectPicture(*io.BLBitmap(), {"Gw"});
  EXPECT_EQ(io.Params().GIF_XPos(), 1);
  EXPECT_EQ(io.Params().GIF_YPos(), 1);
}

TEST_F(GifComposeTest, TheBitmapTakesTheFramesFormatTheCompositeStaysRGB) {
  // Two black-and-white frames (bl1g as read), then a coloured one.
  GifFrame black = Solid(0, 0, 1, 1, 'k'), white = Solid(1, 0, 1, 1, 'w');
  black.local = white.local = "kw";
  const std::string path = dir.Write("fmt.gif", MakeGif(4, 1, {black, white, Solid(2, 0, 1, 1, 'r')}));
  TPelmoraIO io;
  io.SetGIFFrameCaching(blfcAlways);
  EXPECT_EQ(Load(io, path, 1), 3);
  EXPECT_EQ(io.BLBitmap()->PixelFormat(), bl1g);
  // Going on from the kept composite: had the composite itself been
  // reduced to black and white, the blue background would be lost.
  EXPECT_EQ(Load(io, path, 2), 3);
  EXPECT_EQ(io.BLBitmap()->PixelFormat(), bl24RGB);
  ExpectPicture(*io.BLBitmap(), {"KWRB"});

  TPelmoraIO native;
  native.Params().SetNativePixelFormat(true);
  const std::string coloured = dir.Write("fmt8.gif", MakeGif(3, 1, {Solid(0, 0, 3, 1, 'r'), Solid(1, 0, 1, 1, 'g')}));
  EXPECT_EQ(Load(native, coloured, 1), 2);
  EXPECT_EQ(native.BLBitmap()->PixelFormat(), bl8p);
  ExpectPicture(*native.BLBitmap(), {"RGR"});
}

// ---- Failures --------------------------------------------------------------------

TEST_F(GifComposeTest, AFramePastTheLastFails) {
  const std::string gif = MakeGif(2, 1, {Solid(0, 0, 2, 1, 'r'), Solid(0, 0, 1, 1, 'g')});
  const std::string path = dir.Write("past.gif", gif);
  for (TBLGIFFrameCaching caching : {blfcNever, blfcAlways}) {
    TPelmoraIO io;
    io.SetGIFFrameCaching(caching);
    EXPECT_EQ(Load(io, path, 1), 2);
    EXPECT_FALSE(io.Aborting());
    // With the cache at frame 1, frame 2 is the "next" one: still past the end.
    EXPECT_EQ(Load(io, path, 2), 2);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Params().GIF_ImageCount(), 2);
  }
  TPelmoraIO io;
  vcl::TMemoryStream stream;
  stream.WriteBuffer(gif.data(), static_cast<int64_t>(gif.size()));
  stream.SetPosition(0);
  io.Params().SetGIF_ImageIndex(5);
  EXPECT_EQ(io.LoadFromStreamGIF(stream), -1);
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.LoadFromFile(path + "::5", static_cast<TIOFileType>(2)));
}

TEST_F(GifComposeTest, AnEmptyFrameOnTheWayDrawsNothingAnEmptyTargetFails) {
  // The empty frame's disposal to the background is applied to its empty
  // rectangle: nothing.
  const std::string path = dir.Write(
      "empty.gif", MakeGif(3, 1, {Solid(0, 0, 3, 1, 'r'), Solid(1, 0, 0, 0, 'g', 2), Solid(1, 0, 1, 1, 'g')}));
  TPelmoraIO io;
  EXPECT_EQ(Load(io, path, 2), 3);
  EXPECT_FALSE(io.Aborting());
  ExpectPicture(*io.BLBitmap(), {"RGR"});
  EXPECT_EQ(Load(io, path, 1), 3);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params().GIF_ImageCount(), 3);
}

TEST_F(GifComposeTest, WhatIsNoGIFFails) {
  const std::vector<std::string> inputs = {"nothing to see", "GIF89a", std::string("GIF89a\x02\0\x01\0\0\0\0;", 14)};
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(bytes);
    TPelmoraIO io;
    EXPECT_LE(Load(io, dir.Write("no.gif", bytes), 0), 0);
    EXPECT_TRUE(io.Aborting());
    EXPECT_FALSE(io.LoadFromFile(dir.File("no.gif"), static_cast<TIOFileType>(2)));
    vcl::TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    EXPECT_EQ(io.LoadFromStreamGIF(stream), -1);
    stream.SetPosition(0);
    EXPECT_FALSE(io.LoadFromStream(stream, static_cast<TIOFileType>(2)));
  }
}

TEST_F(GifComposeTest, BadDataKeepsTheFramesComposedSoFar) {
  std::string gif = MakeGif(
      3, 1, {Solid(0, 0, 3, 1, 'r'), Solid(0, 0, 1, 1, 'g'), Solid(1, 0, 1, 1, 'w'), Solid(2, 0, 1, 1, 'k')});
  SpoilFrame(gif, 2);
  const std::string path = dir.Write("bad.gif", gif);
  TPelmoraIO io;
  io.SetGIFFrameCaching(blfcAlways);
  EXPECT_EQ(Load(io, path, 2), 4);
  EXPECT_TRUE(io.Aborting());
  ExpectPicture(*io.BLBitmap(), {"GRR"});
  // Nothing of the failed load is kept to go on from: the next frame is
  // composed from the start and meets the bad frame again.
  EXPECT_EQ(Load(io, path, 3), 4);
  EXPECT_TRUE(io.Aborting());
}

TEST_F(GifComposeTest, AHugeScreenOverTinyFramesIsNotAllocatedWhole) {
  // 65535 x 65535 RGB would be 12 GB; the file backs a few pixels.
  const std::string path =
      dir.Write("huge.gif", MakeGif(65535, 65535, {Solid(0, 0, 2, 1, 'r'), Solid(1, 1, 2, 1, 'g')}));
  TPelmoraIO io;
  EXPECT_EQ(Load(io, path, 1), 2);
  EXPECT_FALSE(io.Aborting());
  ExpectPicture(*io.BLBitmap(), {"RRB", "BGG"});

  // A screen wide by its header and a frame tall by its own: together 1.2
  // GB of canvas from a 10 KB file. That fails; it is never allocated.
  const std::string crossed =
      dir.Write("crossed.gif", MakeGif(20000, 1, {Solid(0, 0, 2, 1, 'r'), Solid(0, 0, 1, 20000, 'g')}));
  EXPECT_EQ(Load(io, crossed, 1), 2);
  EXPECT_TRUE(io.Aborting());
  // The frame alone is fine.
  io.Params().SetGIF_RAWLoad(true);
  EXPECT_EQ(Load(io, crossed, 1), 2);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.BLBitmap()->Height(), 20000);
}

// Counts the reads made through it.
class CountingStream : public vcl::TStream {
public:
  explicit CountingStream(const std::string& Bytes) : fBytes(Bytes) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(Count, static_cast<int64_t>(fBytes.size()) - fPos));
    if (n > 0) std::memcpy(Buffer, fBytes.data() + fPos, static_cast<size_t>(n));
    fPos += n;
    ++reads;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    const int64_t base = Origin == vcl::soBeginning ? 0
                         : Origin == vcl::soCurrent ? fPos
                                                    : static_cast<int64_t>(fBytes.size());
    fPos = std::max<int64_t>(0, base + Offset);
    return fPos;
  }
  int64_t reads = 0;

private:
  std::string fBytes;
  int64_t fPos = 0;
};

TEST_F(GifComposeTest, TheLastOfManyFramesIsComposedInOneWalk) {
  // Every frame read after walking from the start again would take some
  // 3,000 x 3,000 / 2 block reads; one walk takes a few per frame.
  std::vector<GifFrame> frames;
  for (int n = 0; n < 3000; ++n) frames.push_back(Solid(n % 4, 0, 1, 1, "rgwk"[n % 4]));
  const std::string gif = MakeGif(4, 1, frames);
  CountingStream stream(gif);
  TPelmoraIO io;
  io.Params().SetGIF_ImageIndex(2999);
  EXPECT_EQ(io.LoadFromStreamGIF(stream), 3000);
  ExpectPicture(*io.BLBitmap(), {"RGWK"});
  // The count needs one walk before the frames are drawn: two in all.
  EXPECT_LE(stream.reads, 3000 * 20);
}

// ---- Two independent decoders ----------------------------------------------------

struct Oracle {
  int width = 0, height = 0;
  std::vector<std::string> frames;  // RGBA bytes, one string per frame
};

// Every frame as Pillow's seek shows it, in RGBA.
const char* const kPillowFrames = R"PY(
from PIL import Image
def frames(path, out):
    im = Image.open(path)
    with open(out, "wb") as o:
        o.write(b"%d %d %d\n" % (im.size[0], im.size[1], im.n_frames))
        for n in range(im.n_frames):
            im.seek(n)
            o.write(im.convert("RGBA").tobytes())
)PY";

Oracle PillowFrames(const std::string& Raw) {
  Oracle o;
  int n = 0;
  const size_t eol = Raw.find('\n');
  if (eol == std::string::npos || std::sscanf(Raw.c_str(), "%d %d %d", &o.width, &o.height, &n) != 3) return o;
  const size_t size = static_cast<size_t>(o.width) * o.height * 4;
  for (int i = 0; i < n && eol + 1 + (i + 1) * size <= Raw.size(); ++i)
    o.frames.push_back(Raw.substr(eol + 1 + i * size, size));
  return o;
}

// Every frame of ImageMagick's coalesced animation, in RGBA: the size of
// its first frame and the frames' bytes.
Oracle MagickFrames(const std::string& Size, const std::string& Raw) {
  Oracle o;
  if (std::sscanf(Size.c_str(), "%d %d", &o.width, &o.height) != 2) return o;
  const size_t bytes = static_cast<size_t>(o.width) * o.height * 4;
  for (size_t i = 0; bytes > 0 && i + bytes <= Raw.size(); i += bytes) o.frames.push_back(Raw.substr(i, bytes));
  return o;
}

// Pillow's and ImageMagick's frames of every file, each program run once
// over them all. ImageMagick calls frames beyond the screen errors yet
// reads them: with Lenient each file has a convert of its own whose
// complaint is ignored.
std::vector<std::pair<Oracle, Oracle>> OracleFrames(const testsupport::ScratchFolder& Dir,
                                                    const std::vector<std::string>& Names, bool Lenient = false) {
  testsupport::PillowBatch pillow(kPillowFrames);
  testsupport::MagickBatch magick;
  testsupport::ShellBatch lenient;
  for (const std::string& name : Names) {
    pillow.Call("frames", {name, name + ".pillow"});
    const std::string size = name + " -coalesce -format '%w %h\\n'", pixels = name + " -coalesce -depth 8";
    if (Lenient) {
      lenient.Add("convert " + size + " info:" + name + ".size; convert " + pixels + " rgba:" + name + ".rgba; true");
    } else {
      magick.Add(size, "info:" + name + ".size");
      magick.Add(pixels, "rgba:" + name + ".rgba");
    }
  }
  std::string log;
  EXPECT_TRUE(pillow.Run(Dir, &log)) << log;
  EXPECT_TRUE(magick.Run(Dir, &log)) << log;
  EXPECT_TRUE(lenient.Run(Dir, &log)) << log;
  std::vector<std::pair<Oracle, Oracle>> out;
  for (const std::string& name : Names)
    out.emplace_back(PillowFrames(bltest::ReadFile(Dir.File(name + ".pillow"))),
                     MagickFrames(bltest::ReadFile(Dir.File(name + ".size")),
                                  bltest::ReadFile(Dir.File(name + ".rgba"))));
  return out;
}

// Our picture equals the oracle's wherever the oracle is opaque; answers
// how many pixels were compared.
int CompareOpaque(TBLBitmap& b, const Oracle& o, int Frame, const std::string& Who) {
  const std::string& px = o.frames.at(static_cast<size_t>(Frame));
  int compared = 0;
  for (int y = 0; y < std::min(o.height, b.Height()); ++y)
    for (int x = 0; x < std::min(o.width, b.Width()); ++x) {
      const size_t i = (static_cast<size_t>(y) * o.width + x) * 4;
      if (static_cast<uint8_t>(px[i + 3]) != 255) continue;
      const TRGB c = b.GetPixels(x, y);
      const TRGB want{static_cast<uint8_t>(px[i + 2]), static_cast<uint8_t>(px[i + 1]), static_cast<uint8_t>(px[i])};
      EXPECT_EQ(c, want) << Who << " frame " << Frame << " at " << x << "," << y;
      ++compared;
    }
  return compared;
}

// Our picture equals the oracle's in alpha everywhere, and in colour
// wherever the oracle is opaque; answers how many pixels were compared.
int CompareRGBA(TBLBitmap& b, const Oracle& o, int Frame, const std::string& Who) {
  const std::string& px = o.frames.at(static_cast<size_t>(Frame));
  EXPECT_EQ(b.Width(), o.width) << Who << " frame " << Frame;
  EXPECT_EQ(b.Height(), o.height) << Who << " frame " << Frame;
  int compared = 0;
  for (int y = 0; y < std::min(o.height, b.Height()); ++y)
    for (int x = 0; x < std::min(o.width, b.Width()); ++x) {
      const size_t i = (static_cast<size_t>(y) * o.width + x) * 4;
      const uint8_t alpha = static_cast<uint8_t>(px[i + 3]);
      EXPECT_EQ(AlphaAt(b, x, y), alpha) << Who << " frame " << Frame << " at " << x << "," << y;
      ++compared;
      if (alpha != 255) continue;
      const TRGB want{static_cast<uint8_t>(px[i + 2]), static_cast<uint8_t>(px[i + 1]), static_cast<uint8_t>(px[i])};
      EXPECT_EQ(b.GetPixels(x, y), want) << Who << " frame " << Frame << " at " << x << "," << y;
    }
  return compared;
}

// Pillow (9.4) paints an area disposed to the background in the colour of
// an index and restores a restore-previous frame again at later frames;
// ImageMagick follows the rules. Pillow is asked only up to the first
// frame after such a disposal.
bool PillowComposesFrame(const std::vector<GifFrame>& Frames, int Frame) {
  for (int n = 0; n < Frame; ++n)
    if (Frames[static_cast<size_t>(n)].disposal >= 2) return false;
  return true;
}

TEST_F(GifComposeTest, EveryDisposalPairMatchesPillowAndImageMagickWhereTheyAreOpaque) {
  // Frame 0 covers the screen; frame 1 (disposal d1) covers part of it and
  // frame 2 (transparent or not) overlaps frame 1's area and the rest;
  // frame 3 is one pixel so frame 2's disposal shows.
  struct Pair {
    std::string what, name;
    std::vector<GifFrame> frames;
  };
  std::vector<Pair> pairs;
  std::vector<std::string> names;
  testsupport::ScratchFolder oracles("gif-compose");
  for (int d1 = 0; d1 <= 3; ++d1)
    for (int d2 = 0; d2 <= 3; ++d2)
      for (bool transparent : {false, true}) {
        GifFrame f2 = WithPixels(Solid(1, 1, 4, 2, 'w', d2), "wkwkkwkw", transparent ? 'k' : 0);
        Pair p{"disposals " + std::to_string(d1) + "," + std::to_string(d2) + (transparent ? " transparent" : ""),
               "pair" + std::to_string(pairs.size()) + ".gif",
               {Solid(0, 0, 5, 4, 'r'), Solid(0, 0, 3, 3, 'g', d1), f2, Solid(4, 3, 1, 1, 'k')}};
        const std::string gif = MakeGif(5, 4, p.frames);
        oracles.Write(p.name, std::vector<uint8_t>(gif.begin(), gif.end()));
        names.push_back(p.name);
        pairs.push_back(std::move(p));
      }
  const auto seen = OracleFrames(oracles, names);
  for (size_t k = 0; k < pairs.size(); ++k) {
    const Pair& p = pairs[k];
    SCOPED_TRACE(p.what);
    const std::string path = oracles.File(p.name);
    const Oracle& pillow = seen[k].first;
    const Oracle& magick = seen[k].second;
    ASSERT_EQ(pillow.frames.size(), p.frames.size());
    ASSERT_EQ(magick.frames.size(), p.frames.size());
    for (int n = 0; n < static_cast<int>(p.frames.size()); ++n) {
      TPelmoraIO io;
      EXPECT_EQ(Load(io, path, n), 4);
      ASSERT_FALSE(io.Aborting());
      if (PillowComposesFrame(p.frames, n)) {
        EXPECT_GT(CompareOpaque(*io.BLBitmap(), pillow, n, "Pillow"), 0);
      }
      EXPECT_GT(CompareRGBA(*io.BLBitmap(), magick, n, "ImageMagick"), 0);
    }
  }
}

TEST_F(GifComposeTest, FramesOutsideOrLargerThanTheScreenMatchTheOracles) {
  const std::vector<std::vector<GifFrame>> animations = {
      {Solid(0, 0, 3, 3, 'r'), Solid(2, 2, 3, 3, 'g', 2), Solid(0, 0, 1, 1, 'w')},
      {Solid(0, 0, 3, 3, 'r', 2), Solid(1, 1, 5, 4, 'g'), Solid(4, 0, 2, 2, 'w', 3), Solid(0, 3, 2, 1, 'k')},
  };
  testsupport::ScratchFolder oracles("gif-compose");
  std::vector<std::string> names;
  for (const auto& frames : animations) {
    names.push_back("edge" + std::to_string(names.size()) + ".gif");
    const std::string gif = MakeGif(3, 3, frames);
    oracles.Write(names.back(), std::vector<uint8_t>(gif.begin(), gif.end()));
  }
  const auto seen = OracleFrames(oracles, names, true);
  for (size_t k = 0; k < animations.size(); ++k) {
    const auto& frames = animations[k];
    const std::string path = oracles.File(names[k]);
    const Oracle& pillow = seen[k].first;
    const Oracle& magick = seen[k].second;
    ASSERT_EQ(pillow.frames.size(), frames.size());
    ASSERT_EQ(magick.frames.size(), frames.size());
    for (int n = 0; n < static_cast<int>(frames.size()); ++n) {
      SCOPED_TRACE("file " + std::to_string(k + 1) + " frame " + std::to_string(n));
      TPelmoraIO io;
      Load(io, path, n);
      ASSERT_FALSE(io.Aborting());
      if (PillowComposesFrame(frames, n)) {
        EXPECT_GT(CompareOpaque(*io.BLBitmap(), pillow, n, "Pillow"), 0);
      }
      EXPECT_GT(CompareOpaque(*io.BLBitmap(), magick, n, "ImageMagick"), 0);
    }
  }
}

TEST_F(GifComposeTest, TransparentFramesMatchPillowAndImageMagickInColourAndAlpha) {
  GifFrame bw1 = WithPixels(Solid(0, 0, 3, 2, 'k', 1), "kwkwwk", 'w'), bw2 = WithPixels(Solid(1, 0, 2, 2, 'w'), "wkkw", 'k');
  bw1.local = bw2.local = "kw";
  GifFrame l1 = WithPixels(Solid(1, 0, 2, 2, 'r', 2), "rgrg", 'g'), l2 = WithPixels(Solid(0, 1, 3, 1, 'w'), "wbk", 'b');
  l1.local = "rg";
  l2.local = "wbkg";
  struct Animation {
    const char* what;
    int screenW, screenH;
    std::vector<GifFrame> frames;
    bool globalTable = true;
  };
  const std::vector<Animation> animations = {
      {"a transparent index per frame", 3, 2,
       {WithPixels(Solid(0, 0, 3, 2, 'r'), "rgwgrw", 'g'), WithPixels(Solid(0, 0, 3, 2, 'k'), "kkrwkg", 'k'),
        WithPixels(Solid(0, 0, 3, 2, 'w', 1), "rwgwbw", 'w')}},
      {"background disposal over transparent pixels, frames at offsets", 5, 4,
       {WithPixels(Solid(1, 1, 3, 2, 'r', 1), "rkrkrk", 'k'), WithPixels(Solid(0, 0, 3, 3, 'g', 2), "gwgwgwgwg", 'w'),
        WithPixels(Solid(2, 1, 3, 3, 'k'), "kbkbkbkbk", 'b'), Solid(4, 3, 1, 1, 'w')}},
      {"restore-previous over transparent pixels", 4, 3,
       {WithPixels(Solid(0, 0, 4, 3, 'r', 1), "rrkkrrkkrrkk", 'k'), WithPixels(Solid(1, 1, 3, 2, 'g', 3), "gwgwgw", 'w'),
        WithPixels(Solid(2, 0, 2, 2, 'w', 3), "wkkw", 'k'), Solid(0, 2, 1, 1, 'k')}},
      {"black and white frames with a hole", 3, 2, {bw1, bw2}},
      {"no global colour table", 3, 2, {l1, l2}, false},
  };
  testsupport::ScratchFolder oracles("gif-alpha");
  std::vector<std::string> names;
  for (const Animation& a : animations) {
    names.push_back("alpha" + std::to_string(names.size()) + ".gif");
    const std::string gif = MakeGif(a.screenW, a.screenH, a.frames, "", a.globalTable);
    oracles.Write(names.back(), std::vector<uint8_t>(gif.begin(), gif.end()));
  }
  const auto seen = OracleFrames(oracles, names);
  for (size_t k = 0; k < animations.size(); ++k) {
    const Animation& a = animations[k];
    const std::string path = oracles.File(names[k]);
    const int frames = static_cast<int>(a.frames.size());
    ASSERT_EQ(seen[k].first.frames.size(), a.frames.size()) << a.what;
    ASSERT_EQ(seen[k].second.frames.size(), a.frames.size()) << a.what;
    // The container composes the same frames.
    TPelmoraMIO mio;
    ASSERT_TRUE(mio.LoadFromFileGIF(path)) << a.what;
    ASSERT_EQ(mio.BLMBitmap()->Count(), frames) << a.what;
    for (int n = 0; n < frames; ++n) {
      SCOPED_TRACE(std::string(a.what) + ", frame " + std::to_string(n));
      TPelmoraIO io;
      EXPECT_EQ(Load(io, path, n), frames);
      ASSERT_FALSE(io.Aborting());
      if (PillowComposesFrame(a.frames, n)) {
        EXPECT_GT(CompareRGBA(*io.BLBitmap(), seen[k].first, n, "Pillow"), 0);
      }
      EXPECT_GT(CompareRGBA(*io.BLBitmap(), seen[k].second, n, "ImageMagick"), 0);
      TBLBitmap frame;
      mio.BLMBitmap()->CopyToBLBitmap(n, frame);
      EXPECT_EQ(Dump(frame), Dump(*io.BLBitmap()));
    }
  }
}

// ---- The frame cache -------------------------------------------------------------

// Every disposal and transparency in a row, so a cache that applied a
// disposal once too often, or snapshot the wrong canvas, shows.
std::vector<GifFrame> MixedAnimation() {
  return {Solid(0, 0, 4, 3, 'r', 1),
          Solid(0, 0, 2, 2, 'g', 3),
          WithPixels(Solid(1, 1, 3, 2, 'w', 2), "wkwkwk", 'k'),
          Solid(2, 0, 2, 2, 'k', 3),
          Solid(0, 2, 4, 1, 'g', 2),
          WithPixels(Solid(0, 0, 4, 1, 'w', 0), "wbwb", 'b'),
          Solid(3, 2, 1, 1, 'r')};
}

TEST_F(GifComposeTest, SteppingWithTheCacheDecodesOneFramePerStepAndEqualsColdLoads) {
  const std::string gif = MakeGif(4, 3, MixedAnimation(), "made by hand");
  const std::string path = dir.Write("step.gif", gif);
  std::vector<std::string> cold;
  for (int n = 0; n < 7; ++n) cold.push_back(ColdDump(path, n));

  TPelmoraIO io;
  io.SetGIFFrameCaching(blfcAlways);
  std::string spoilt = gif;
  for (int n = 0; n < 7; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    EXPECT_EQ(Load(io, path, n), 7);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(Describe(io), cold[static_cast<size_t>(n)]);
    // The frames drawn so far are never decoded again: spoil them.
    SpoilFrame(spoilt, static_cast<size_t>(n));
    dir.Write("step.gif", spoilt);
    // Asking for the same frame again hands out the kept composite.
    EXPECT_EQ(Load(io, path, n), 7);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(Describe(io), cold[static_cast<size_t>(n)]);
  }
  // A cold load of the spoilt file fails: the steps above really went on
  // from the cache.
  bool failed = false;
  ColdDump(path, 6, &failed);
  EXPECT_TRUE(failed);
}

TEST_F(GifComposeTest, TheCacheIsUsedOnlyWhenItMayBe) {
  const std::string gif = MakeGif(4, 3, MixedAnimation());
  std::string spoilt = gif;
  SpoilFrame(spoilt, 0);
  struct Case {
    const char* name;
    TBLGIFFrameCaching caching;
    bool streamBetween;  // a stream load between the two file loads
    bool expectCache;
  };
  const std::vector<Case> cases = {
      {"always", blfcAlways, false, true},
      {"never", blfcNever, false, false},
      {"auto without seeking", blfcAuto, false, false},
      {"all frames takes the composition road without a cache", blfcAllFrames, false, false},
      {"a stream load drops it", blfcAlways, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("use.gif", gif);
    TPelmoraIO io;
    io.SetGIFFrameCaching(c.caching);
    Load(io, path, 1);
    ASSERT_FALSE(io.Aborting());
    if (c.streamBetween) {
      vcl::TMemoryStream stream;
      stream.WriteBuffer(gif.data(), static_cast<int64_t>(gif.size()));
      stream.SetPosition(0);
      io.Params().SetGIF_ImageIndex(1);
      EXPECT_EQ(io.LoadFromStreamGIF(stream), 7);
    }
    dir.Write("use.gif", spoilt);
    Load(io, path, 2);
    EXPECT_EQ(io.Aborting(), !c.expectCache);
  }
  // Another file, or one whose size changed, is never served from it.
  const std::string path = dir.Write("use.gif", gif);
  TPelmoraIO io;
  io.SetGIFFrameCaching(blfcAlways);
  Load(io, path, 1);
  dir.Write("use.gif", spoilt + "!");
  Load(io, path, 2);
  EXPECT_TRUE(io.Aborting());
}

TEST_F(GifComposeTest, SeekingStepsThroughTheCacheInAutoMode) {
  const std::string gif = MakeGif(4, 3, MixedAnimation());
  const std::string path = dir.Write("seek.gif", gif);
  const std::string last = ColdDump(path, 6);
  TPelmoraIO io;
  io.SetGIFFrameCaching(blfcAuto);
  ASSERT_TRUE(io.LoadFromFile(path, false));
  std::string spoilt = gif;
  for (int n = 1; n < 7; ++n) {
    // Only loads made while seeking keep the composite: from the second
    // step on, the frames already drawn are never decoded again.
    if (n == 2) SpoilFrame(spoilt, 0);
    if (n >= 2) SpoilFrame(spoilt, static_cast<size_t>(n - 1));
    dir.Write("seek.gif", spoilt);
    EXPECT_EQ(io.Seek(blioSeekNext, path), n);
  }
  EXPECT_EQ(Describe(io), last);
}

}  // namespace
