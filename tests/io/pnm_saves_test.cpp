// Which member of the PNM family a file save writes: the name asks for
// grey (".pgm") or bits (".pbm") when the parameters ask for nothing else;
// parameters that say otherwise, such as a loaded file's, keep its form,
// except that ".ppm" is colour for any picture that is not grey. A ".pnm"
// name is a PNM file; a name no writer knows fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/failure.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"
#include "platform/rtl/sysutils.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using testsupport::RunTool;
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

// A palette picture (a GIF's parameters say one sample of 8 bits) saved
// as ".ppm" is colour, every pixel as the GIF holds it; a palette of greys
// keeps its grey form.
TEST_F(PnmSaves, PalettePicturesSavedAsPpmAreColourUnlessGrey) {
  const TRGB colours[4] = {{0, 0, 255}, {0, 200, 0}, {90, 40, 10}, {255, 255, 255}};  // b, g, r
  const TRGB greys[4] = {{0, 0, 0}, {60, 60, 60}, {128, 128, 128}, {255, 255, 255}};
  for (const bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "greys" : "colours");
    const TRGB* palette = grey ? greys : colours;
    {
      TPelmoraIO make;
      TBLBitmap& b = *make.BLBitmap();
      ASSERT_TRUE(b.Allocate(5, 2, bl24RGB, 0, 255));
      for (int32_t i = 0; i < 10; ++i) b.SetPixels_bl24RGB(i % 5, i / 5, palette[(i * 3) % 4]);
      make.SaveToFile(dir / "p.gif", 0);
      ASSERT_FALSE(make.Aborting());
    }
    TPelmoraIO io;
    ASSERT_TRUE(io.LoadFromFile(dir / "p.gif", false));
    ASSERT_EQ(io.Params().SamplesPerPixel(), 1);
    io.SaveToFile(dir / "p.ppm", 0);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(Magic("p.ppm"), grey ? "P5" : "P6");
    EXPECT_EQ(io.Params().SamplesPerPixel(), 1) << "the parameters stay as they were";
    // netpbm's reading, as plain colour either way.
    std::string want = "P3\n5 2\n255\n";
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < 5; ++x) {
        const TRGB c = palette[((y * 5 + x) * 3) % 4];
        want += std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + (x < 4 ? " " : " \n");
      }
    }
    EXPECT_EQ(RunTool("sh -c 'ppmtoppm < " + (dir / "p.ppm") + " | pnmtopnm -plain'"), want);
  }
}

// ".pnm" names the PNM family; a name whose extension no writer knows
// fails with its reason and leaves any file of that name as it was,
// instead of writing the last loaded format under it. A name without an
// extension still takes the last loaded format.
TEST_F(PnmSaves, PnmNamesArePnmAndUnknownExtensionsFail) {
  TPelmoraIO make;
  ASSERT_TRUE(make.BLBitmap()->Allocate(3, 2, bl24RGB, 0, 255));
  make.BLBitmap()->SetPixels_bl24RGB(1, 1, TRGB{10, 20, 30});
  make.SaveToFile(dir / "s.png", 0);
  ASSERT_FALSE(make.Aborting());

  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromFile(dir / "s.png", false));
  io.SaveToFile(dir / "plain", 0);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(Magic("plain"), "\x89P");
  io.SaveToFile(dir / "s.pnm", 0);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(Magic("s.pnm"), "P6");
  EXPECT_EQ(RunTool("pnmfile " + (dir / "s.pnm")), dir / "s.pnm" + ":\tPPM raw, 3 by 2  maxval 255\n");
  TPelmoraIO back;
  ASSERT_TRUE(back.LoadFromFile(dir / "s.pnm", false));
  EXPECT_EQ(back.Params().FileType(), iftPXM);
  EXPECT_EQ(back.BLBitmap()->GetPixels_bl24RGB(1, 1), (TRGB{10, 20, 30}));

  const std::vector<uint8_t> old = {'k', 'e', 'e', 'p'};
  for (const char* name : {"s.pam", "s.xyz", "S.PAM"}) {
    SCOPED_TRACE(name);
    dir.Write("old" + std::string(name), old);
    for (const std::string& target : {"new" + std::string(name), "old" + std::string(name)}) {
      io.SaveToFile(dir / target, 0);
      EXPECT_TRUE(io.Aborting());
      const TBLFailure failure = io.LastFailure();
      EXPECT_EQ(failure.Kind, blfkNotSupported);
      EXPECT_NE(FailureText(failure).find(vcl::LowerCase(std::string(name).substr(1))), std::string::npos)
          << FailureText(failure);
    }
    EXPECT_TRUE(dir.Read("new" + std::string(name)).empty()) << "no file is made";
    EXPECT_EQ(dir.Read("old" + std::string(name)), old);
  }
}

}  // namespace
