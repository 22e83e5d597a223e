// Which member of the PNM family a file save writes: the name asks for
// grey (".pgm") or bits (".pbm") when the parameters ask for nothing else;
// parameters that say otherwise, such as a loaded file's, keep its form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/initializer.h"
#include "io/pelmora_io.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using testsupport::ScratchFolder;

class PnmSaves : public testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }

  std::string Magic(const std::string& Name) {
    const std::vector<uint8_t> b = dir.Read(Name);
    return b.size() >= 2 ? std::string(b.begin(), b.begin() + 2) : std::string();
  }

  ScratchFolder dir{"tolvane-pnm-saves"};
};

TEST_F(PnmSaves, TheNameAsksForGreyOrBitsWhenTheParametersAskNothingElse) {
  // Grey levels and black and white in a colour picture, so that every
  // form holds its pixels exactly.
  TPelmoraIO io;
  TBLBitmap& b = *io.BLBitmap();
  ASSERT_TRUE(b.Allocate(4, 2, bl24RGB, 0, 255));
  const uint8_t levels[8] = {0, 255, 255, 0, 255, 0, 0, 255};
  for (int32_t i = 0; i < 8; ++i) b.SetPixels_bl24RGB(i % 4, i / 4, TRGB{levels[i], levels[i], levels[i]});
  const std::pair<const char*, const char*> names[] = {
      {"c.ppm", "P6"}, {"c.pxm", "P6"}, {"c.pgm", "P5"}, {"c.pbm", "P4"}, {"C.PGM", "P5"}};
  testsupport::ShellBatch netpbm;
  for (const auto& [name, magic] : names) {
    io.SaveToFile(dir / name, 0);
    ASSERT_FALSE(io.Aborting()) << name;
    EXPECT_EQ(Magic(name), magic) << name;
    // The parameters stay as they were.
    EXPECT_EQ(io.Params().BitsPerSample(), 8);
    EXPECT_EQ(io.Params().SamplesPerPixel(), 3);
    netpbm.Add("pnmtopnm -plain " + std::string(name));
  }
  std::string log;
  ASSERT_TRUE(netpbm.Run(dir, &log)) << log;
  EXPECT_EQ(netpbm.Output(2), "P2\n4 2\n255\n0 255 255 0 \n255 0 0 255 \n");
  EXPECT_EQ(netpbm.Output(3), "P1\n4 2\n1001\n0110\n");

  // Parameters that ask for a form keep it under any name.
  io.Params().SetBitsPerSample(1);
  io.Params().SetSamplesPerPixel(1);
  io.SaveToFile(dir / "bits.pgm", 0);
  EXPECT_EQ(Magic("bits.pgm"), "P4");
}

TEST_F(PnmSaves, LoadedFilesSavedAgainKeepTheirForm) {
  // Files of netpbm and ImageMagick, loaded and saved under their names
  // and under the other names.
  testsupport::ShellBatch make;
  make.Add("/usr/bin/convert -size 5x3 gradient:red-blue -depth 8 rgb.ppm");
  make.Add("/usr/bin/convert -size 5x3 gradient: -depth 8 grey.pgm");
  make.Add("/usr/bin/convert -size 5x3 gradient: -depth 16 grey16.pgm");
  make.Add("/usr/bin/convert -size 5x3 pattern:checkerboard -monochrome bits.pbm");
  std::string log;
  ASSERT_TRUE(make.Run(dir, &log)) << log;
  const struct {
    const char* source;
    const char* magic;
  } cases[] = {{"rgb.ppm", "P6"}, {"grey.pgm", "P5"}, {"grey16.pgm", "P5"}, {"bits.pbm", "P4"}};
  for (const auto& c : cases) {
    for (const char* ext : {".ppm", ".pgm", ".pbm"}) {
      const std::string source = c.source;
      const std::string target = "again-" + source.substr(0, source.find('.')) + ext;
      TPelmoraIO io;
      ASSERT_TRUE(io.LoadFromFile(dir / source, false)) << source;
      io.SaveToFile(dir / target, 0);
      ASSERT_FALSE(io.Aborting()) << target;
      // A colour file's parameters (8 bits, 3 samples) leave the form to
      // the name; the others keep theirs.
      const bool byName = std::string(c.magic) == "P6";
      const std::string e = ext;
      const std::string want = !byName ? c.magic : e == ".pgm" ? "P5" : e == ".pbm" ? "P4" : "P6";
      EXPECT_EQ(Magic(target), want) << source << " saved as " << target;
      if (source == "grey16.pgm" && ext == std::string(".pgm")) {
        // Grey stays grey: the levels as loaded.
        std::string plain = "P2\n5 3\n255\n";
        for (int32_t y = 0; y < 3; ++y)
          for (int32_t x = 0; x < 5; ++x) {
            const TRGB g = io.BLBitmap()->GetPixels_bl24RGB(x, y);
            ASSERT_TRUE(g.r == g.g && g.g == g.b);
            plain += std::to_string(g.r) + (x < 4 ? " " : " \n");
          }
        EXPECT_EQ(testsupport::RunTool("pnmtopnm -plain " + dir / target), plain);
      }
    }
  }
}

}  // namespace
