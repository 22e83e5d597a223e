// Two-colour pictures saved at one bit keep their two colours in every
// writer, single images and each frame of a multi-image file, as other
// programs read them; black and white pictures keep their grey forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/initializer.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using testsupport::RunTool;
using testsupport::ScratchFolder;
using Bytes = std::vector<uint8_t>;

// Pillow's pixels of each frame, as R, G, B bytes one frame after another.
// Each frame is read from a new opening, and a frame without a palette
// drops the one a seek may have left from frame 0: Pillow keeps it.
const char* const kPillowFrames = R"(from PIL import Image
def frames(name, count, out):
    data = b''
    for i in range(int(count)):
        im = Image.open(name)
        if im.format == 'ICO':
            # Pillow keeps the entries sorted by size: the i-th in the file.
            ico = im.ico
            frame = ico.frame(sorted(range(len(ico.entry)), key=lambda k: ico.entry[k]['offset'])[i])
        else:
            im.seek(i)
            frame = im
            if frame.mode != 'P':
                frame.palette = None
        data += frame.convert('RGB').tobytes()
    open(out, 'wb').write(data)
)";

// A file written and the frames it must show. ImageMagick takes one plane
// of PCX bits the other way round from the format's other readers (netpbm,
// Pillow, ours), whatever the header palette: for such a black and white
// frame it is not asked.
struct Saved {
  std::string name;
  std::vector<Bytes> frames;
  int notForMagick = -1;
};

// TRGB keeps blue first.
constexpr TRGB Rgb(uint8_t R, uint8_t G, uint8_t B) { return TRGB{B, G, R}; }
constexpr TRGB kRed = Rgb(255, 0, 0), kBlue = Rgb(0, 0, 255), kBlack = Rgb(0, 0, 0), kWhite = Rgb(255, 255, 255);

struct Colours {
  TRGB a, b;
};

// A W x H picture of colour b with a block of colour a at the top left,
// as R, G, B bytes.
Bytes Expected(int32_t W, int32_t H, const Colours& C) {
  Bytes out;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const TRGB c = x < W / 2 && y < H / 2 ? C.a : C.b;
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  return out;
}

// The same picture as a GIF made by ImageMagick.
std::string MakeGif(const ScratchFolder& Dir, const std::string& Name, int32_t W, int32_t H, const char* A,
                    const char* B) {
  const std::string command = "/usr/bin/convert -size " + std::to_string(W) + "x" + std::to_string(H) + " xc:" + B +
                              " -fill " + A + " -draw 'rectangle 0,0 " + std::to_string(W / 2 - 1) + "," +
                              std::to_string(H / 2 - 1) + "' " + Name;
  EXPECT_TRUE(Dir.Run(command)) << command;
  return Dir / Name;
}

class TwoColourSaves : public testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }

  // Every file's frames as Pillow and ImageMagick read them.
  void ExpectFrames(const std::vector<Saved>& Files) {
    testsupport::PillowBatch pillow(kPillowFrames);
    testsupport::MagickBatch magick;
    for (const Saved& f : Files) {
      pillow.Call("frames", {f.name, std::to_string(f.frames.size()), f.name + ".pillow"});
      for (size_t i = 0; i < f.frames.size(); ++i)
        if (static_cast<int>(i) != f.notForMagick)
          magick.Add(f.name + "[" + std::to_string(i) + "]", "-depth 8",
                     "rgb:" + f.name + "." + std::to_string(i) + ".magick");
    }
    std::string log;
    ASSERT_TRUE(pillow.Run(dir, &log)) << log;
    ASSERT_TRUE(magick.Run(dir, &log)) << log;
    for (const Saved& f : Files) {
      Bytes all;
      for (size_t i = 0; i < f.frames.size(); ++i) {
        all.insert(all.end(), f.frames[i].begin(), f.frames[i].end());
        if (static_cast<int>(i) != f.notForMagick) {
          EXPECT_EQ(dir.Read(f.name + "." + std::to_string(i) + ".magick"), f.frames[i])
              << f.name << " frame " << i << ", ImageMagick";
        }
      }
      EXPECT_EQ(dir.Read(f.name + ".pillow"), all) << f.name << ", Pillow";
    }
  }

  ScratchFolder dir{"tolvane-two-colours"};
};

TEST_F(TwoColourSaves, SingleSavesKeepTheTwoColoursAndBlackAndWhiteStaysGrey) {
  const Colours redBlue{kBlue, kRed};
  const Colours blackWhite{kBlack, kWhite};
  const std::string rb = MakeGif(dir, "rb.gif", 10, 6, "blue", "red");
  const std::string bw = MakeGif(dir, "bw.gif", 10, 6, "black", "white");
  std::vector<Saved> files;
  for (const std::string ext : {"tif", "png", "pcx", "bmp"}) {
    for (const auto& [source, colours] : {std::pair{rb, redBlue}, std::pair{bw, blackWhite}}) {
      TPelmoraIO io;
      ASSERT_TRUE(io.LoadFromFile(source, false));
      // What a two-colour GIF asks of a writer: one bit per pixel.
      ASSERT_EQ(io.Params().BitsPerSample(), 1);
      ASSERT_EQ(io.Params().SamplesPerPixel(), 1);
      const std::string name = source.substr(source.rfind('/') + 1, 2) + "." + ext;
      io.SaveToFile(dir / name, 0);
      ASSERT_FALSE(io.Aborting()) << name;
      const bool bilevelPCX = ext == "pcx" && source == bw;
      files.push_back({name, {Expected(10, 6, colours)}, bilevelPCX ? 0 : -1});
    }
  }
  ExpectFrames(files);

  // Coloured: a palette of two at one bit. Black and white: grey as before.
  const std::string tiffRB = RunTool("tiffinfo " + dir / "rb.tif");
  EXPECT_NE(tiffRB.find("Photometric Interpretation: palette color"), std::string::npos) << tiffRB;
  EXPECT_NE(tiffRB.find("Bits/Sample: 1"), std::string::npos) << tiffRB;
  const std::string tiffBW = RunTool("tiffinfo " + dir / "bw.tif");
  EXPECT_NE(tiffBW.find("Photometric Interpretation: min-is-black"), std::string::npos) << tiffBW;
  EXPECT_NE(tiffBW.find("Bits/Sample: 1"), std::string::npos) << tiffBW;
  const Bytes pngRB = dir.Read("rb.png"), pngBW = dir.Read("bw.png");
  ASSERT_GT(pngRB.size(), 26u);
  ASSERT_GT(pngBW.size(), 26u);
  EXPECT_EQ(pngRB[24], 1);  // bit depth
  EXPECT_EQ(pngRB[25], 3);  // palette
  EXPECT_EQ(pngBW[24], 1);
  EXPECT_EQ(pngBW[25], 0);  // grey
  EXPECT_NE(RunTool("pngcheck -v " + dir / "rb.png").find("2 palette entries"), std::string::npos);
  // PCX: one plane of bits for black and white; four, the sixteen-colour
  // form, for two colours; netpbm reads both.
  const std::pair<const char*, int> planes[] = {{"rb.pcx", 4}, {"bw.pcx", 1}};
  for (const auto& [pcx, count] : planes) {
    const Bytes h = dir.Read(pcx);
    ASSERT_GT(h.size(), 128u);
    EXPECT_EQ(h[3], 1) << pcx << ": one bit per plane";
    EXPECT_EQ(h[65], count) << pcx;
  }
  const std::string ppm = RunTool("pcxtoppm " + dir / "bw.pcx" + " | pnmtopnm -plain");
  EXPECT_NE(ppm.find("0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 255 255 255"), std::string::npos) << ppm;
}

TEST_F(TwoColourSaves, FaxCodesStayBlackAndWhite) {
  // The fax codes know only black and white: a coloured picture asked for
  // in one of them is written in black and white, as before.
  const std::string rb = MakeGif(dir, "rb.gif", 16, 4, "blue", "red");
  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromFile(rb, false));
  io.Params().SetTIFF_Compression(ioTIFF_G4FAX);
  io.SaveToFile(dir / "g4.tif", 0);
  ASSERT_FALSE(io.Aborting());
  const std::string info = RunTool("tiffinfo " + dir / "g4.tif");
  EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
  EXPECT_NE(info.find("min-is-white"), std::string::npos) << info;
}

TEST_F(TwoColourSaves, EveryFrameOfAMultiImageSaveKeepsItsTwoColours) {
  const Colours frames[] = {{kBlue, kRed}, {Rgb(255, 255, 0), Rgb(0, 128, 0)}, {kBlack, kWhite}};
  TPelmoraMIO mio;
  TBLCustomMultiBitmap& C = *mio.BLMBitmap();
  C.AppendImage(MakeGif(dir, "f0.gif", 12, 8, "blue", "red"));
  C.AppendImage(MakeGif(dir, "f1.gif", 6, 10, "yellow", "green"));
  C.AppendImage(MakeGif(dir, "f2.gif", 8, 4, "black", "white"));
  ASSERT_EQ(C.Count(), 3);
  for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(C.Params(i)->BitsPerSample(), 1) << i;
  const std::vector<Bytes> expected{Expected(12, 8, frames[0]), Expected(6, 10, frames[1]),
                                    Expected(8, 4, frames[2])};
  std::vector<Saved> files;
  for (const std::string name : {"all.tif", "all.dcx", "all.ico"}) {
    mio.SaveToFile(dir / name, false);
    ASSERT_FALSE(mio.Aborting()) << name;
    files.push_back({name, expected, name == "all.dcx" ? 2 : -1});
  }
  ExpectFrames(files);
}

}  // namespace
