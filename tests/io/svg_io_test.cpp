// SVG documents through the I/O component: loads by name, content and
// stream at the document's or a requested size, parameter reads that draw
// nothing, and saves that read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "foundation/streams.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"
#include "tests/io/io_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// 40 x 30: a white page, a red square at (10, 5) of 10 x 10, a title.
constexpr char kDocument[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\">\n"
    "<title>Red &amp; white</title>\n"
    "<rect x=\"0\" y=\"0\" width=\"40\" height=\"30\" fill=\"white\"/>\n"
    "<rect x=\"10\" y=\"5\" width=\"10\" height=\"10\" fill=\"#FF0000\"/>\n"
    "</svg>\n";

// Blue, green, red of one pixel of a bl24RGB or bl32RGB bitmap.
std::vector<int> BGR(TBLBitmap& Bitmap, int32_t X, int32_t Y) {
  const int32_t step = Bitmap.PixelFormat() == bl32RGB ? 4 : 3;
  const uint8_t* p = static_cast<const uint8_t*>(Bitmap.GetScanline(Y)) + X * step;
  return {p[0], p[1], p[2]};
}

class SVGIO : public bltest::RegistryFixture {
protected:
  void SetUp() override {
    bltest::RegistryFixture::SetUp();
    dir.Write("doc.svg", std::vector<uint8_t>(kDocument, kDocument + sizeof kDocument - 1));
  }
  ScratchFolder dir{"svg-io"};
};

// By name, by content (no extension) and from a stream: the document's
// size, pixels, type, title and tag count.
TEST_F(SVGIO, LoadsByNameContentAndStream) {
  RunTool("cp " + (dir / "doc.svg") + " " + (dir / "noext"));
  for (const std::string& name : {std::string("doc.svg"), std::string("noext")}) {
    SCOPED_TRACE(name);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    ASSERT_TRUE(io->LoadFromFile(dir / name, TIOFileType(0)));
    EXPECT_FALSE(io->Aborting());
    EXPECT_EQ(io->Params().FileType(), 31);
    EXPECT_EQ(bitmap.Width(), 40);
    EXPECT_EQ(bitmap.Height(), 30);
    EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
    EXPECT_EQ(io->Params().Width(), 40);
    EXPECT_EQ(io->Params().Height(), 30);
    EXPECT_EQ(io->Params().SVG_Title(), "Red & white");
    EXPECT_GE(io->Params().SVG_TagCount(), 3);
    EXPECT_EQ(BGR(bitmap, 15, 10), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(BGR(bitmap, 2, 2), (std::vector<int>{255, 255, 255}));
  }

  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  vcl::TMemoryStream stream;
  stream.LoadFromFile(dir / "doc.svg");
  ASSERT_TRUE(io->LoadFromStream(stream, 0));
  EXPECT_EQ(io->Params().FileType(), 31);
  EXPECT_EQ(bitmap.Width(), 40);
  EXPECT_EQ(BGR(bitmap, 15, 10), (std::vector<int>{0, 0, 255}));
}

// A requested size scales the drawing (the square doubles) and the native
// pixel format keeps the working bitmap's layout.
TEST_F(SVGIO, ImportsAtARequestedSizeAndInTheNativeFormat) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  ASSERT_TRUE(io->ImportFromFileSVG(dir / "doc.svg", 80, 60, true));
  EXPECT_EQ(bitmap.Width(), 80);
  EXPECT_EQ(bitmap.Height(), 60);
  EXPECT_EQ(BGR(bitmap, 30, 20), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(BGR(bitmap, 45, 20), (std::vector<int>{255, 255, 255}));
  // The document's own size stays in the parameters.
  EXPECT_EQ(io->Params().Width(), 40);

  io->Params().SetNativePixelFormat(true);
  ASSERT_TRUE(io->ImportFromFileSVG(dir / "doc.svg", -1, -1, true));
  EXPECT_EQ(bitmap.PixelFormat(), bl32RGB);
}

// The parameter read gives size, tag count and title and leaves the
// component's bitmap alone.
TEST_F(SVGIO, ParameterReadDrawsNothing) {
  TBLBitmap bitmap;
  bitmap.Allocate(3, 2, bl24RGB, 0, 255);
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  ASSERT_TRUE(io->ParamsFromFile(dir / "doc.svg", TIOFileType{0}));
  EXPECT_EQ(io->Params().FileType(), 31);
  EXPECT_EQ(io->Params().Width(), 40);
  EXPECT_EQ(io->Params().Height(), 30);
  EXPECT_EQ(io->Params().ImageCount(), 1);
  EXPECT_EQ(io->Params().SVG_Title(), "Red & white");
  EXPECT_GE(io->Params().SVG_TagCount(), 3);
  EXPECT_EQ(bitmap.Width(), 3);
}

// A document of more elements than a tag list may hold (2000 by default)
// still gives its parameters: the read counts elements without keeping
// them, as the render draws them without a limit.
TEST_F(SVGIO, ParameterReadOfALargeDocumentCountsEveryElement) {
  std::string doc = "<svg width=\"100\" height=\"50\">";
  for (int i = 0; i < 2500; ++i) doc += "<rect x=\"1\" y=\"1\" width=\"2\" height=\"2\"/>";
  doc += "</svg>";
  dir.Write("large.svg", std::vector<uint8_t>(doc.begin(), doc.end()));
  TPelmoraIO io;
  ASSERT_TRUE(io.ParamsFromFile(dir / "large.svg", TIOFileType{0}));
  EXPECT_EQ(io.Params().Width(), 100);
  EXPECT_EQ(io.Params().Height(), 50);
  EXPECT_GE(io.Params().SVG_TagCount(), 2500);
}

// What cannot be read fails with Aborting set, by name and by type.
TEST_F(SVGIO, UnreadableDocumentsFail) {
  const std::string broken = "<svg width=\"10\" height=\"10\"></rect></svg>";
  dir.Write("bad.svg", std::vector<uint8_t>(broken.begin(), broken.end()));
  dir.Write("empty.svg", {});
  for (const std::string& name : {std::string("bad.svg"), std::string("empty.svg")}) {
    SCOPED_TRACE(name);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    EXPECT_FALSE(io->LoadFromFile(dir / name, TIOFileType(31)));
    EXPECT_TRUE(io->Aborting());
  }
}

// A load needs the whole document: one the data cuts short, in its prolog,
// inside a tag or before its root closes, fails as cut short instead of
// drawing what it has; text whose root is no svg element is not this
// format. Prologs, comments, CDATA, entity declarations and loosely
// nested elements load as before.
TEST_F(SVGIO, ACutOrRootlessDocumentFailsWithItsReason) {
  const std::string body =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\">"
      "<title>a &lt; b</title><!-- <svg> in a comment -->"
      "<style><![CDATA[ rect { stroke: none } /* </svg> */ ]]></style>"
      "<rect x=\"0\" y=\"0\" width=\"40\" height=\"30\" fill=\"white\"/>"
      "<g><rect x=\"10\" y=\"5\" width=\"10\" height=\"10\" fill=\"#FF0000\"/>"
      "</svg>\n";
  const std::string prolog =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"svg11.dtd\" [\n"
      "  <!ENTITY ns_svg \"http://www.w3.org/2000/svg\">\n"
      "  <!ENTITY quirk \"a]>b\"> <!-- ] in a comment --> <?pi ]?>\n"
      "]>\n<?xml-stylesheet href=\"a.css\"?>\n";
  const std::string whole = prolog + body;
  struct Case {
    const char* Name;
    std::string Document;
    TBLFailureKind Kind;
  } cases[] = {
      {"whole, with a prolog and an unclosed group", whole, blfkNone},
      {"cut inside the first tag", "<svg width=\"4", blfkCutShort},
      {"cut inside the DOCTYPE", whole.substr(0, prolog.find("quirk")), blfkCutShort},
      {"cut after the prolog", prolog, blfkCutShort},
      {"cut inside a comment", whole.substr(0, whole.find("in a comment")), blfkCutShort},
      {"cut inside the CDATA", whole.substr(0, whole.find("stroke")), blfkCutShort},
      {"cut before the root's end tag", whole.substr(0, whole.find("</svg>")), blfkCutShort},
      {"cut inside the root's end tag", whole.substr(0, whole.find("</svg>") + 4), blfkCutShort},
      {"no svg root", "<html><body><svg width=\"4\" height=\"4\"/></body></html>", blfkNotThisFormat},
      {"no markup", "width=40 height=30", blfkNotThisFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    TBLMemStream stream(c.Document.data(), static_cast<int64_t>(c.Document.size()));
    EXPECT_EQ(io->LoadFromStream(stream, TIOFileType{31}), c.Kind == blfkNone);
    EXPECT_EQ(io->LastFailure().Kind, c.Kind);
    if (c.Kind == blfkNone) {
      ASSERT_EQ(bitmap.Width(), 40);
      EXPECT_EQ(BGR(bitmap, 15, 10), (std::vector<int>{0, 0, 255}));
      EXPECT_EQ(BGR(bitmap, 2, 2), (std::vector<int>{255, 255, 255}));
    }
    stream.SetPosition(0);
    TPelmoraIO params;
    EXPECT_EQ(params.ParamsFromStream(stream, TIOFileType{31}), c.Kind == blfkNone);
    EXPECT_EQ(params.LastFailure().Kind, c.Kind);
  }
}

// A bitmap saved as SVG (by name and into a stream) is a well-formed
// document that reads back to the same pixels.
TEST_F(SVGIO, SavesTheBitmapAsADocumentThatReadsBack) {
  TBLBitmap source;
  auto reader = TPelmoraIO::CreateFromBitmap(&source);
  ASSERT_TRUE(reader->LoadFromFile(dir / "doc.svg", TIOFileType(0)));
  source.RemoveAlphaChannel(false, 0xFFFFFF);

  auto io = TPelmoraIO::CreateFromBitmap(&source);
  io->Params().SetSVG_Title("Saved <copy>");
  io->SaveToFile(dir / "out.svg", 0);
  ASSERT_FALSE(io->Aborting());
  EXPECT_EQ(io->Params().FileType(), 31);
  RunTool("xmllint --noout " + (dir / "out.svg"));

  vcl::TMemoryStream stream;
  io->SaveToStream(stream, 31);
  ASSERT_FALSE(io->Aborting());
  const std::vector<uint8_t> file = dir.Read("out.svg");
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(file.size()));

  TBLBitmap back;
  auto check = TPelmoraIO::CreateFromBitmap(&back);
  ASSERT_TRUE(check->LoadFromFile(dir / "out.svg", TIOFileType(0)));
  EXPECT_EQ(check->Params().SVG_Title(), "Saved <copy>");
  ASSERT_EQ(back.Width(), 40);
  ASSERT_EQ(back.Height(), 30);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) ASSERT_EQ(BGR(back, x, y), BGR(source, x, y)) << x << "," << y;
}

}  // namespace
