// Transparency and codec choice through the imaging component: HEIF and
// AVIF files load with their alpha plane, DDS and HD Photo saves keep the
// alpha, and a HEIF save compresses as its target's name (or the stream
// save's type) says, not as the file it was loaded from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/pelmora_io.h"
#include "tests/io/io_test_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using bltest::RGBAOf;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// The largest difference between two RGBA buffers of one size, in colour
// and in alpha; 256 when the sizes differ.
struct TDifference {
  int Colour = 0, Alpha = 0;
};
TDifference Compare(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  if (A.size() != B.size()) return {256, 256};
  TDifference d;
  for (size_t i = 0; i < A.size(); ++i) {
    const int diff = std::abs(int{A[i]} - int{B[i]});
    int& worst = i % 4 == 3 ? d.Alpha : d.Colour;
    worst = std::max(worst, diff);
  }
  return d;
}

class WICAlphaIO : public bltest::RegistryFixture {
protected:
  // A 37 x 23 colour gradient with a horizontal alpha ramp (0 at the left
  // edge to 255 at the right), as PNG, and its RGBA bytes.
  std::vector<uint8_t> MakeRamp() {
    testsupport::MagickBatch magick;
    magick.Add("-size 37x23 gradient:red-blue -alpha set -channel A -fx 'i/(w-1)' +channel -depth 8", "ramp.png")
        .Add("ramp.png", "rgba:ramp.rgba")
        .Add("ramp.png -depth 16", "PNG64:ramp16.png")
        .Add("ramp.png -depth 16 -compress none", "ramp16.tif");
    std::string log;
    EXPECT_TRUE(magick.Run(dir, &log)) << log;
    return dir.Read("ramp.rgba");
  }
  // The ramp as a bl24RGB bitmap with an alpha channel.
  void LoadRamp(TBLBitmap& Bitmap) {
    auto io = TPelmoraIO::CreateFromBitmap(&Bitmap);
    ASSERT_TRUE(io->LoadFromFile(dir / "ramp.png", false));
    ASSERT_NE(Bitmap.AlphaChannelOpt(), nullptr);
  }
  std::string HeifInfo(const std::string& File) { return RunTool("heif-info " + (dir / File)); }

  ScratchFolder dir{"wic-alpha"};
};

// HEIF and AVIF files with an alpha plane (heif-enc's, of 8 bits and of
// more) load with it, in both pixel forms and from a stream; the pixels
// are heif-convert's.
TEST_F(WICAlphaIO, HeifAlphaPlaneLoads) {
  MakeRamp();
  const struct {
    const char* Name;
    const char* Encode;
  } cases[] = {
      {"ramp.heic", "-q 90 ramp.png"},
      {"ramp.avif", "-q 90 ramp.png"},
      {"ramp10.heic", "-q 90 -b 10 ramp16.png"},
      {"ramp12.heic", "-q 90 -b 12 ramp16.png"},
  };
  testsupport::ShellBatch shell(dir);
  for (const auto& c : cases)
    shell.Add(std::string("heif-enc ") + c.Encode + " -o " + c.Name + " && heif-convert " + c.Name + " " + c.Name +
              ".png && convert " + c.Name + ".png -depth 8 rgba:" + c.Name + ".rgba");
  std::string log;
  ASSERT_TRUE(shell.Run(dir, &log, 2)) << log;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir / c.Name;
    const std::vector<uint8_t> expected = dir.Read(std::string(c.Name) + ".rgba");
    ASSERT_EQ(expected.size(), 37u * 23u * 4u);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    ASSERT_TRUE(io->LoadFromFile(file, false));
    EXPECT_EQ(io->Params().FileType(), 33);
    ASSERT_NE(bitmap.AlphaChannelOpt(), nullptr);
    EXPECT_FALSE(bitmap.AlphaChannel()->Full());
    // The oracle converts the same decoded planes: one step of rounding
    // apart at most.
    TDifference d = Compare(RGBAOf(bitmap), expected);
    EXPECT_LE(d.Colour, 1);
    EXPECT_LE(d.Alpha, 1);

    io->SetNativePixelFormat(true);
    ASSERT_TRUE(io->LoadFromFile(file, false));
    EXPECT_EQ(bitmap.PixelFormat(), bl32RGB);
    EXPECT_EQ(bitmap.AlphaLocation(), iaRGBA);
    d = Compare(RGBAOf(bitmap), expected);
    EXPECT_LE(d.Colour, 1);
    EXPECT_LE(d.Alpha, 1);

    io->SetNativePixelFormat(false);
    vcl::TMemoryStream stream;
    stream.LoadFromFile(file);
    ASSERT_TRUE(io->LoadFromStream(stream, TIOFileType{0}));
    d = Compare(RGBAOf(bitmap), expected);
    EXPECT_LE(d.Alpha, 1);
  }
}

// HD Photo's 16-bit colour with alpha keeps its alpha too (narrowed to 8
// bits, as the colour is); JxrDecApp's pixels.
TEST_F(WICAlphaIO, HDPhotoSixteenBitAlphaLoads) {
  MakeRamp();
  testsupport::ShellBatch shell(dir);
  shell.Add("JxrEncApp -i ramp16.tif -o ramp64.jxr -q 1 && JxrDecApp -i ramp64.jxr -o back.tif && "
            "convert back.tif -depth 8 rgba:back.rgba");
  std::string log;
  ASSERT_TRUE(shell.Run(dir, &log)) << log;
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  ASSERT_TRUE(io->LoadFromFile(dir / "ramp64.jxr", false));
  EXPECT_EQ(io->Params().FileType(), 29);
  ASSERT_NE(bitmap.AlphaChannelOpt(), nullptr);
  const TDifference d = Compare(RGBAOf(bitmap), dir.Read("back.rgba"));
  EXPECT_LE(d.Colour, 1);
  EXPECT_LE(d.Alpha, 1);
}

// DDS and HD Photo saves keep the alpha, from an alpha channel and from
// the fourth bytes alike: our loader and the outside readers (ImageMagick
// for DDS, JxrDecApp for HD Photo) get the picture back whole, its
// transparent pixels' colours included.
TEST_F(WICAlphaIO, DDSAndHDPhotoSavesKeepTheAlpha) {
  const std::vector<uint8_t> source = MakeRamp();
  TBLBitmap channel;
  LoadRamp(channel);
  TBLBitmap fourth;
  LoadRamp(fourth);
  fourth.SynchronizeRGBA(false, true);
  ASSERT_EQ(fourth.PixelFormat(), bl32RGB);
  fourth.SetAlphaLocation(iaRGBA);

  const struct {
    const char* Name;
    TBLBitmap* Bitmap;
  } cases[] = {{"channel", &channel}, {"fourth", &fourth}};
  testsupport::ShellBatch shell(dir);
  for (const auto& c : cases) {
    const std::string stem = c.Name;
    auto io = TPelmoraIO::CreateFromBitmap(c.Bitmap);
    io->Params().SetLossless(true);
    io->SaveToFile(dir / (stem + ".dds"), TIOFileType{0});
    ASSERT_FALSE(io->Aborting());
    io->SaveToFile(dir / (stem + ".jxr"), TIOFileType{0});
    ASSERT_FALSE(io->Aborting());
    EXPECT_EQ(io->Params().FileType(), 29);
    shell.Add("convert " + stem + ".dds rgba:" + stem + "-dds.rgba");
    shell.Add("JxrDecApp -i " + stem + ".jxr -o " + stem + "-jxr.tif -c 22 >/dev/null && convert " + stem +
              "-jxr.tif -depth 8 rgba:" + stem + "-jxr.rgba");
  }
  std::string log;
  ASSERT_TRUE(shell.Run(dir, &log, 2)) << log;

  for (const auto& c : cases) {
    for (const std::string kind : {"dds", "jxr"}) {
      SCOPED_TRACE(std::string(c.Name) + " " + kind);
      EXPECT_EQ(dir.Read(std::string(c.Name) + "-" + kind + ".rgba"), source);
      TBLBitmap back;
      auto io = TPelmoraIO::CreateFromBitmap(&back);
      ASSERT_TRUE(io->LoadFromFile(dir / (std::string(c.Name) + "." + kind), false));
      ASSERT_NE(back.AlphaChannelOpt(), nullptr);
      EXPECT_EQ(RGBAOf(back), source);
    }
  }
  // The bitmaps keep their own form.
  EXPECT_EQ(channel.PixelFormat(), bl24RGB);
  EXPECT_NE(channel.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(fourth.AlphaLocation(), iaRGBA);
}

// The HEIF codec follows the target: a picture loaded from ".heic" saved
// to ".avif" is AV1, one loaded from ".avif" saved to ".heic" is HEVC; a
// stream save of the HEIF type is HEVC whatever was loaded.
TEST_F(WICAlphaIO, HeifCodecFollowsTheTargetName) {
  MakeRamp();
  testsupport::ShellBatch make(dir);
  make.Add("heif-enc -q 80 ramp.png -o in.heic && heif-enc -q 80 ramp.png -o in.avif");
  std::string log;
  ASSERT_TRUE(make.Run(dir, &log)) << log;

  const struct {
    const char* From;
    const char* To;
    const char* Brand;
  } cases[] = {
      {"in.heic", "out-from-heic.avif", "avif"},
      {"in.avif", "out-from-avif.heic", "heic"},
      {"in.avif", "out-from-avif.heif", "heic"},
      {"in.heic", "out-from-heic.AVIF", "avif"},
  };
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.To);
    ASSERT_TRUE(io->LoadFromFile(dir / c.From, false));
    io->SaveToFile(dir / c.To, TIOFileType{0});
    ASSERT_FALSE(io->Aborting());
    EXPECT_EQ(io->Params().Filename(), dir / c.To);
  }
  // A stream save after an AVIF load.
  ASSERT_TRUE(io->LoadFromFile(dir / "in.avif", false));
  vcl::TMemoryStream stream;
  io->SaveToStreamWIC(stream, 33);
  ASSERT_FALSE(io->Aborting());
  stream.SaveToFile(dir / "stream-save");

  testsupport::ShellBatch info(dir);
  for (const auto& c : cases) info.Add(std::string("heif-info ") + c.To);
  info.Add("heif-info stream-save");
  ASSERT_TRUE(info.Run(dir, &log)) << log;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].To);
    EXPECT_NE(info.Output(i).find(std::string("main brand: ") + cases[i].Brand + "\n"), std::string::npos)
        << info.Output(i);
  }
  EXPECT_NE(info.Output(std::size(cases)).find("main brand: heic\n"), std::string::npos)
      << info.Output(std::size(cases));
  // Both come back with their alpha.
  TBLBitmap back;
  auto check = TPelmoraIO::CreateFromBitmap(&back);
  ASSERT_TRUE(check->LoadFromFile(dir / "out-from-heic.avif", false));
  EXPECT_NE(back.AlphaChannelOpt(), nullptr);
}

}  // namespace
