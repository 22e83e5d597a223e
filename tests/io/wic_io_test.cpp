// The imaging component's formats through the I/O component: loads by
// name, content and stream, parameter reads, saves by type and name.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/pelmora_io.h"
#include "tests/io/io_test_support.h"
#include "tests/support/exceptions.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using bltest::RGBAOf;
using testsupport::MessageOf;
using testsupport::RunTool;
using testsupport::ScratchFolder;

class WICIO : public bltest::RegistryFixture {
protected:
  // A 23 x 17 picture with a horizontal alpha ramp, written as PNG.
  std::string MakePNG(const std::string& Name) {
    RunTool("convert -size 23x17 gradient:red-blue \\( -size 17x23 gradient:white-black -rotate 90 \\) "
            "-alpha off -compose CopyOpacity -composite " +
            (dir / Name));
    return dir / Name;
  }
  std::vector<uint8_t> ReferenceRGBA(const std::string& File) {
    RunTool("convert " + File + " rgba:" + (dir / "ref.rgba"));
    return dir.Read("ref.rgba");
  }

  ScratchFolder dir{"wic-io"};
};

// A DDS file (type 32) found by name and by content, and read from a
// stream: the component decodes it; the reference is ImageMagick's.
TEST_F(WICIO, LoadsDDSByNameContentAndStream) {
  const std::string png = MakePNG("in.png");
  RunTool("convert " + png + " -define dds:compression=none " + (dir / "a.dds"));
  const std::vector<uint8_t> expected = ReferenceRGBA(dir / "a.dds");
  RunTool("cp " + (dir / "a.dds") + " " + (dir / "noext"));

  for (const std::string& name : {std::string("a.dds"), std::string("noext")}) {
    SCOPED_TRACE(name);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    ASSERT_TRUE(io->LoadFromFile(dir / name, TIOFileType(0)));
    EXPECT_EQ(io->Params().FileType(), 32);
    EXPECT_EQ(bitmap.Width(), 23);
    EXPECT_EQ(bitmap.Height(), 17);
    EXPECT_EQ(RGBAOf(bitmap), expected);
  }

  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  vcl::TMemoryStream stream;
  stream.LoadFromFile(dir / "a.dds");
  ASSERT_TRUE(io->LoadFromStream(stream, 0));
  EXPECT_EQ(io->Params().FileType(), 32);
  EXPECT_EQ(RGBAOf(bitmap), expected);
}

// A file the component cannot decode, loaded as its type, raises the
// read error; nothing is left looking like a success.
TEST_F(WICIO, UndecodableFileRaisesReadError) {
  dir.Write("bad.dds", std::vector<uint8_t>(300, 7));
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  EXPECT_EQ(MessageOf([&] { io->LoadFromFileWIC(dir / "bad.dds", 32); }), "Read Error");
  EXPECT_TRUE(io->Aborting());
}

// Saves through the component's encoders by type and by name: DDS and HD
// Photo files that the reference tools read back with our pixels; type 99
// takes the type from the name; 8197 writes HEIF.
TEST_F(WICIO, SavesByTypeAndName) {
  TBLBitmap source;
  auto reader = TPelmoraIO::CreateFromBitmap(&source);
  ASSERT_TRUE(reader->LoadFromFile(MakePNG("in.png"), false));
  source.RemoveAlphaChannel(false, 0xFFFFFF);

  auto io = TPelmoraIO::CreateFromBitmap(&source);
  io->SaveToFile(dir / "out.dds", 0);
  ASSERT_FALSE(io->Aborting());
  EXPECT_EQ(io->Params().FileType(), 32);
  io->SaveToFileWIC(dir / "other.dds", 99);
  ASSERT_FALSE(io->Aborting());
  EXPECT_EQ(io->Params().FileType(), 32);
  EXPECT_EQ(dir.Read("out.dds"), dir.Read("other.dds"));

  TBLBitmap back;
  auto check = TPelmoraIO::CreateFromBitmap(&back);
  ASSERT_TRUE(check->LoadFromFile(dir / "out.dds", false));
  EXPECT_EQ(RGBAOf(back), RGBAOf(source));
  EXPECT_EQ(ReferenceRGBA(dir / "out.dds"), RGBAOf(source));

  io->SaveToFile(dir / "out.heic", 8197);
  ASSERT_FALSE(io->Aborting());
  EXPECT_EQ(io->Params().FileType(), 33);
  EXPECT_NE(RunTool("heif-info " + (dir / "out.heic")).find("23x17"), std::string::npos);
}

// The stream dispatcher sends the component's types to its stream saver:
// a DDS (32) or HEIF (33) written into a stream is the file the name road
// writes.
TEST_F(WICIO, SavesToStreamsByType) {
  TBLBitmap source;
  auto reader = TPelmoraIO::CreateFromBitmap(&source);
  ASSERT_TRUE(reader->LoadFromFile(MakePNG("in.png"), false));
  source.RemoveAlphaChannel(false, 0xFFFFFF);

  for (const auto& [type, name] : {std::pair{TIOFileType(32), "file.dds"}, std::pair{TIOFileType(33), "file.heic"}}) {
    SCOPED_TRACE(name);
    auto io = TPelmoraIO::CreateFromBitmap(&source);
    io->SaveToFile(dir / name, type);
    ASSERT_FALSE(io->Aborting());
    vcl::TMemoryStream stream;
    io->SaveToStream(stream, type);
    ASSERT_FALSE(io->Aborting());
    const std::vector<uint8_t> file = dir.Read(name);
    ASSERT_EQ(stream.Size(), static_cast<int64_t>(file.size()));
    EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(stream.Memory()),
                                   static_cast<const uint8_t*>(stream.Memory()) + stream.Size()),
              file);
  }
}

// The parameter read of a HEIF file with two images: size and count
// without decoding into the caller's bitmap.
TEST_F(WICIO, ReadsHEIFParameters) {
  MakePNG("a.png");
  RunTool("convert " + (dir / "a.png") + " -alpha off " + (dir / "a.jpg"));
  RunTool("convert " + (dir / "a.png") + " -alpha off -resize 11x9! " + (dir / "b.jpg"));
  RunTool("heif-enc -q 90 " + (dir / "a.jpg") + " " + (dir / "b.jpg") + " -o " + (dir / "two.heic"));
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  ASSERT_TRUE(io->ParamsFromFile(dir / "two.heic", false));
  EXPECT_EQ(io->Params().FileType(), 33);
  EXPECT_EQ(io->Params().Width(), 23);
  EXPECT_EQ(io->Params().Height(), 17);
  EXPECT_EQ(io->Params().ImageCount(), 2);
}

// Fast loading asks the imaging component for full-size JPEG and PNG; it
// has no decoder for either here, so the library's own readers load them.
TEST_F(WICIO, FastLoadingKeepsTheOwnReadersWithoutALayerDecoder) {
  const std::string png = MakePNG("in.png");
  RunTool("convert " + png + " -alpha off -quality 95 " + (dir / "in.jpg"));
  for (const std::string& name : {std::string("in.png"), std::string("in.jpg")}) {
    SCOPED_TRACE(name);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    io->SetWicFastLoading(true);
    ASSERT_TRUE(io->LoadFromFile(dir / name, false));
    EXPECT_EQ(bitmap.Width(), 23);
    vcl::TMemoryStream stream;
    stream.LoadFromFile(dir / name);
    ASSERT_TRUE(io->LoadFromStream(stream, 0));
    EXPECT_EQ(bitmap.Height(), 17);
  }
}

}  // namespace
