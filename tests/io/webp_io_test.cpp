// WebP through the I/O component: the engine the settings resolve decides
// the road of every load, parameter read and save.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/webp_library.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "tests/io/io_test_support.h"
#include "tests/support/exceptions.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/webp_fixtures.h"

namespace {

using namespace bl;
using testsupport::FromBGRA;
using testsupport::FromBGRWithAlpha;
using testsupport::FromPAM;
using testsupport::PatternImage;
using testsupport::RGBAImage;
using testsupport::RunTool;
using testsupport::ScratchFolder;
using testsupport::ToBitmap;
using testsupport::ToPAM;

class WebPIO : public bltest::RegistryFixture {
protected:
  void SetUp() override {
    UnloadWebPLibrary();
    SetWebPLibraryFileName("libwebp.so.7");
    bltest::RegistryFixture::SetUp();
  }
  void TearDown() override {
    bltest::RegistryFixture::TearDown();
    UnloadWebPLibrary();
    SetWebPLibraryFileName("libwebp.so.7");
  }
  TBLGlobalSettings& G() { return *BLGlobalSettings(); }

  // A reference file of a 4-channel pattern and the reference decoder's
  // pixels of it.
  RGBAImage MakeFile(const std::string& Name, const std::string& Options) {
    dir.Write("in.pam", ToPAM(PatternImage(29, 13, 4)));
    RunTool("cwebp -quiet " + Options + " " + (dir / "in.pam") + " -o " + (dir / Name));
    RunTool("dwebp -quiet " + (dir / Name) + " -pam -o " + (dir / "ref.pam"));
    return FromPAM(dir.Read("ref.pam"));
  }

  ScratchFolder dir{"webp-io"};
};

// Loads by name, by content and from a stream at its position: bl24RGB
// with an alpha channel, or with NativePixelFormat bl32RGB with the alpha
// in the fourth bytes; the reference decoder's pixels either way.
TEST_F(WebPIO, LoadsThroughTheLibrary) {
  const RGBAImage expected = MakeFile("a.webp", "-q 75 -alpha_q 100");
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  int finished = 0;
  io->SetOnFinishWork([&](vcl::TObject*) { ++finished; });

  ASSERT_TRUE(io->LoadFromFile(dir / "a.webp", false));
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
  ASSERT_NE(bitmap.AlphaChannelOpt(), nullptr);
  EXPECT_TRUE(FromBGRWithAlpha(bitmap) == expected);
  EXPECT_EQ(io->Params().FileType(), 34);
  EXPECT_EQ(io->Params().Filename(), dir / "a.webp");
  EXPECT_EQ(io->Params().BitsPerSample(), 8);
  EXPECT_EQ(io->Params().SamplesPerPixel(), 3);
  EXPECT_EQ(io->Params().WIC_CodecInfo().Name, "LibWebP");

  io->SetNativePixelFormat(true);
  ASSERT_TRUE(io->LoadFromFile(dir / "a.webp", TIOFileType{0}));
  EXPECT_EQ(bitmap.PixelFormat(), bl32RGB);
  EXPECT_EQ(bitmap.AlphaLocation(), iaRGBA);
  EXPECT_TRUE(FromBGRA(bitmap) == expected);

  // Embedded after other bytes, read from the stream's position.
  std::vector<uint8_t> data(777, 0xEE);
  const std::vector<uint8_t> file = dir.Read("a.webp");
  data.insert(data.end(), file.begin(), file.end());
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  stream.SetPosition(777);
  io->SetNativePixelFormat(false);
  ASSERT_TRUE(io->LoadFromStream(stream, TIOFileType{0}));
  EXPECT_TRUE(FromBGRWithAlpha(bitmap) == expected);
  EXPECT_EQ(io->Params().Filename(), "");
  EXPECT_EQ(io->Params().FileType(), 34);
}

TEST_F(WebPIO, ParameterReads) {
  MakeFile("a.webp", "-lossless");
  TPelmoraIO io;
  ASSERT_TRUE(io.ParamsFromFile(dir / "a.webp", TIOFileType{0}));
  EXPECT_EQ(io.Params().FileType(), 34);
  EXPECT_EQ(io.Params().Width(), 29);
  EXPECT_EQ(io.Params().Height(), 13);
  EXPECT_EQ(io.Params().ImageCount(), 1);
  EXPECT_EQ(io.Params().BitsPerSample(), 8);
  EXPECT_EQ(io.Params().SamplesPerPixel(), 3);

  // A reader that fails leaves the type as it was.
  const std::vector<uint8_t> junk = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
  TBLMemStream stream(junk.data(), static_cast<int64_t>(junk.size()));
  io.Params().SetFileType(5);
  EXPECT_FALSE(io.ParamsFromStreamWebP(stream));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params().FileType(), 5);
  EXPECT_FALSE(io.ParamsFromBuffer(junk.data(), static_cast<int32_t>(junk.size()), 34));
}

// Saves by name and through the stream dispatch; lossless comes back
// exactly where the image is not fully transparent.
TEST_F(WebPIO, SavesThroughTheLibrary) {
  const RGBAImage source = PatternImage(23, 9, 4);
  TBLBitmap bitmap;
  ToBitmap(source, bitmap);
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->Params().SetLossless(true);
  io->SaveToFile(dir / "out.webp", TIOFileType{34});
  ASSERT_FALSE(io->Aborting());
  EXPECT_EQ(io->Params().Filename(), dir / "out.webp");
  EXPECT_EQ(io->Params().FileType(), 34);
  RunTool("dwebp -quiet " + (dir / "out.webp") + " -pam -o " + (dir / "out.pam"));
  const RGBAImage written = FromPAM(dir.Read("out.pam"));
  ASSERT_EQ(written.Samples.size(), source.Samples.size());
  for (size_t i = 0; i < source.Samples.size(); i += 4) {
    if (source.Samples[i + 3] == 0) continue;
    ASSERT_EQ(std::vector<uint8_t>(written.Samples.begin() + i, written.Samples.begin() + i + 4),
                std::vector<uint8_t>(source.Samples.begin() + i, source.Samples.begin() + i + 4))
        << i;
  }
  // The bitmap keeps its form.
  EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
  EXPECT_NE(bitmap.AlphaChannelOpt(), nullptr);

  // A palette image is brought to RGB first; the stream dispatch writes it.
  TBLBitmap gray;
  gray.Allocate(8, 6, bl8g, 128, 255);
  auto grayIO = TPelmoraIO::CreateFromBitmap(&gray);
  grayIO->Params().SetImageQuality(0.9);
  vcl::TMemoryStream out;
  grayIO->SaveToStream(out, 34);
  ASSERT_FALSE(grayIO->Aborting());
  out.SetPosition(0);
  TBLBitmap back;
  auto backIO = TPelmoraIO::CreateFromBitmap(&back);
  ASSERT_TRUE(backIO->LoadFromStream(out, TIOFileType{0}));
  EXPECT_EQ(back.Width(), 8);
  EXPECT_EQ(back.Height(), 6);
  EXPECT_NEAR(back.GetPixels(3, 3).r, 128, 3);
}

// The engine table: without an engine nothing starts; the desktop codecs
// read but cannot write; a save without a writer writes nothing.
TEST_F(WebPIO, EnginesWithoutTheLibrary) {
  MakeFile("a.webp", "-q 50");
  SetWebPLibraryFileName("/nonexistent/libwebp.so.7");
  TBLBitmap bitmap;
  ToBitmap(PatternImage(4, 4, 3), bitmap);
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  int finished = 0;
  io->SetOnFinishWork([&](vcl::TObject*) { ++finished; });
  vcl::TFileStream file(dir / "a.webp", vcl::fmOpenRead);

  // Asked for the library alone: no engine at all.
  G().SetWebPEngine(blenDLL);
  EXPECT_FALSE(io->LoadFromStreamWebP(file));
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(finished, 0);
  EXPECT_FALSE(io->LoadFromFileWebP(dir / "a.webp"));
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(bitmap.Width(), 4);
  io->Params().SetFileType(8);
  file.SetPosition(0);
  EXPECT_FALSE(io->ParamsFromStreamWebP(file));
  EXPECT_EQ(io->Params().FileType(), 8);

  // Automatic: reading falls to the desktop codecs, which decode it;
  // writing has no engine.
  G().SetWebPEngine(blenAuto);
  file.SetPosition(0);
  EXPECT_TRUE(io->LoadFromStreamWebP(file));
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(bitmap.Width(), 29);
  EXPECT_EQ(bitmap.Height(), 13);
  EXPECT_EQ(io->Params().FileType(), 34);
  file.SetPosition(0);
  EXPECT_TRUE(io->ParamsFromStreamWebP(file));
  io->SaveToFileWebP(dir / "none.webp");
  EXPECT_TRUE(io->Aborting());
  EXPECT_FALSE(std::filesystem::exists(dir / "none.webp"));
  vcl::TMemoryStream out;
  io->SaveToStreamWebP(out);
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(out.Size(), 0);
  EXPECT_TRUE(io->LoadFromFile(dir / "a.webp", false));

  // Without the desktop codecs nothing reads it.
  SetWICAvailableOverride(false);
  file.SetPosition(0);
  EXPECT_FALSE(io->LoadFromStreamWebP(file));
  EXPECT_TRUE(io->Aborting());
  file.SetPosition(0);
  EXPECT_FALSE(io->ParamsFromStreamWebP(file));
  EXPECT_FALSE(io->LoadFromFile(dir / "a.webp", false));
}

// A plug-in's registry row is the legacy engine: it reads and writes.
TEST_F(WebPIO, PlugInRow) {
  SetWebPLibraryFileName("/nonexistent/libwebp.so.7");
  int reads = 0, writes = 0;
  auto row = std::make_unique<TBLFileFormatInfo>();
  row->FileType = 8202;
  row->FullName = "WebP (plug-in)";
  row->Extensions = "webp";
  row->ReadFunction = [&](vcl::TStream&, TBLBitmap* Bitmap, TIOParams& Params, TProgressRec&, bool ParamsOnly) {
    ++reads;
    Params.SetWidth(7);
    Params.SetHeight(3);
    if (!ParamsOnly) Bitmap->Allocate(7, 3, bl24RGB, 0, 255);
  };
  row->WriteFunction = [&](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec&) {
    ++writes;
    Stream.WriteBuffer("RIFF", 4);
  };
  AddFileFormat(std::move(row));
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  const std::vector<uint8_t> any = {1, 2, 3};
  TBLMemStream in(any.data(), 3);
  EXPECT_TRUE(io->ParamsFromStreamWebP(in));
  EXPECT_EQ(io->Params().FileType(), 34);
  EXPECT_EQ(io->Params().Width(), 7);
  EXPECT_TRUE(io->LoadFromStreamWebP(in));
  EXPECT_EQ(bitmap.Width(), 7);
  vcl::TMemoryStream out;
  io->SaveToStreamWebP(out);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(out.Size(), 4);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(writes, 1);
}

}  // namespace
