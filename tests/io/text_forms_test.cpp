// Text forms of an image: the exact layout of the source-code array and hex
// forms (over a writer of the test's own, whose bytes the test chooses),
// ASCII art of known grays, Base64 checked against Python and read back,
// and the errors of the forms that do not read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "../support/exceptions.h"

namespace {

using namespace bl;
using bltest::ReadFile;
using bltest::TempDir;
using testsupport::MessageOf;

// A plug-in format whose writer puts out the bytes the test chose.
constexpr TIOFileType kBytesType = 4005;
// Registered without a writer.
constexpr TIOFileType kNoWriterType = 4006;

// The text is copied by address and size, not read from the current position, so it needs no
// rewind after a save and keeps zero bytes.
std::string StreamText(vcl::TMemoryStream& Stream) {
  return std::string(static_cast<const char*>(Stream.Memory()), static_cast<size_t>(Stream.Size()));
}

// Cuts at CR LF pairs and drops them. Text ending in CR LF gives no extra empty line, and a bare
// line feed stays inside its line, where the comparisons of the tests show it.
std::vector<std::string> SplitCrLf(const std::string& Text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < Text.size()) {
    const size_t end = Text.find("\r\n", start);
    // A last line without its CR LF raises instead of being returned, so a form that forgets the
    // final line end fails the test.
    if (end == std::string::npos) throw std::runtime_error("line without CR LF: " + Text.substr(start));
    lines.push_back(Text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Runs Command and answers what it printed; "failed" when it failed.
std::string RunCommand(const std::string& Command) {
  // The command goes through the shell, so callers put file names in single quotes. Only standard
  // output is captured.
  FILE* p = ::popen(Command.c_str(), "r");
  if (p == nullptr) return "failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero exit status discards whatever was printed, so half an output cannot pass for a
  // result.
  return ::pclose(p) == 0 ? out : "failed";
}

// Fixture with two extra formats in the registry. The writer of the first holds a pointer to the
// fixture, so that format must leave the registry before the fixture dies; TearDown sees to it.
class TextForms : public ::testing::Test {
protected:
  void SetUp() override {
    RunStaticInitialization();
    auto info = std::make_unique<TBLFileFormatInfo>();
    info->FileType = kBytesType;
    info->FullName = "Byte Test";
    info->Extensions = "BYT";
    // fBytes and fThrow are looked at when the writer runs, not when it is registered, so a test
    // may change them between two saves. The bitmap is ignored: the text depends on fBytes alone.
    info->WriteFunction = [this](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec&) {
      if (fThrow) throw vcl::EWriteError("disk full");
      // An empty vector may have a null data pointer, so zero bytes mean no write at all.
      if (!fBytes.empty()) Stream.WriteBuffer(fBytes.data(), static_cast<int64_t>(fBytes.size()));
    };
    // The registry takes ownership here, so info must not be used afterwards.
    AddFileFormat(std::move(info));
    auto mute = std::make_unique<TBLFileFormatInfo>();
    mute->FileType = kNoWriterType;
    mute->FullName = "Unwritable Test";
    mute->Extensions = "UNW";
    AddFileFormat(std::move(mute));
  }
  // Reverse of SetUp: the formats go first, while the registry is still up, then the static state
  // is finalized.
  void TearDown() override {
    UnregisterFileFormat(kBytesType);
    UnregisterFileFormat(kNoWriterType);
    RunStaticFinalization();
  }

  // Count bytes $A0, $A1, ...: every hex digit pair has a letter, so
  // lower-case output shows.
  void ChooseBytes(size_t Count) {
    fBytes.clear();
    for (size_t i = 0; i < Count; ++i) fBytes.push_back(static_cast<uint8_t>(0xA0 + i));
  }

  // Every call writes to a fresh stream, so the result is the output of this one save.
  std::string SaveText(TPelmoraIO& IO, TIOFileType Type, TBLTextFormat Form) {
    vcl::TMemoryStream text;
    IO.SaveToText(text, Type, Form);
    return StreamText(text);
  }

  // The bitmap is a small valid one because saving an empty one raises. FileName is not opened
  // here; it only supplies the identifier that the array form declares.
  static std::unique_ptr<TPelmoraIO> WithImage(const std::string& FileName) {
    auto io = std::make_unique<TPelmoraIO>();
    io->BLBitmap()->Allocate(2, 2, bl24RGB, 0, 255);
    io->Params().SetFilename(FileName);
    return io;
  }

  std::vector<uint8_t> fBytes;
  // When set, the writer raises EWriteError before it puts out a byte, as a full disk would.
  bool fThrow = false;
  TempDir fDir;
};

// ---- Exact layouts ------------------------------------------------------------------

TEST_F(TextForms, SourceArrayOfNineteenBytesFillsOneLineAndClosesOnTheLast) {
  // One more than the 18 items of a full line, so the second line holds a single item and the
  // closing bracket. The name has two dots to show that only the first becomes an underscore.
  ChooseBytes(19);
  auto io = WithImage("a.b.png");
  EXPECT_EQ(SaveText(*io, kBytesType, bltfPascal),
            "const\r\n"
            "  a_b.png_Size = 19;\r\n"
            "  a_b.png : array [0..a_b.png_Size - 1] of byte = (\r\n"
            "    $A0,$A1,$A2,$A3,$A4,$A5,$A6,$A7,$A8,$A9,$AA,$AB,$AC,$AD,$AE,$AF,$B0,$B1,\r\n"
            "    $B2);\r\n");
  // Four blanks and 18 items of four characters, the comma after the last one included: 4 + 18 * 4
  // = 76.
  EXPECT_EQ(std::string("    $A0,$A1,$A2,$A3,$A4,$A5,$A6,$A7,$A8,$A9,$AA,$AB,$AC,$AD,$AE,$AF,$B0,$B1,").size(), 76u);
}

// Sixteen is one more than the 15 items of a full hex line. That line has no indent and is 15 * 5
// = 75 characters long. The header starts with two backslashes, written as four in the literal.
TEST_F(TextForms, HexOfSixteenBytesPutsTheLastAloneWithoutComma) {
  ChooseBytes(16);
  auto io = WithImage("a.b.png");
  EXPECT_EQ(SaveText(*io, kBytesType, bltfHex),
            "\\\\ Size=16\r\n"
            "0xA0,0xA1,0xA2,0xA3,0xA4,0xA5,0xA6,0xA7,0xA8,0xA9,0xAA,0xAB,0xAC,0xAD,0xAE,\r\n"
            "0xAF\r\n");
}

// Over many lengths: full lines hold 18 (array) or 15 (hex) items, and the
// items read back are the image's bytes in order.
TEST_F(TextForms, ByteFormsBreakLinesAndCarryEveryByte) {
  auto io = WithImage("pic.x");
  // The lengths sit on both sides of the line breaks: 15 and 16 for hex, 18 and 19 as well as 36
  // and 37 for the array. 100 gives several full lines and a partial one in both forms.
  for (size_t n : {1u, 2u, 15u, 16u, 18u, 19u, 36u, 37u, 100u}) {
    SCOPED_TRACE(n);
    fBytes.clear();
    // The step 37 is odd, so the 100 values at most are all different and a swapped or repeated
    // item shows. The first is 11, which must come out as 0B with its leading zero.
    for (size_t i = 0; i < n; ++i) fBytes.push_back(static_cast<uint8_t>(i * 37 + 11));

    std::vector<std::string> lines = SplitCrLf(SaveText(*io, kBytesType, bltfPascal));
    // The word const, the size, the array heading and at least one line of items.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "  pic_x_Size = " + std::to_string(n) + ";");
    std::vector<uint8_t> items;
    // Items start on the fourth line. The last line is told apart because it ends in a bracket and
    // semicolon and may be short.
    for (size_t l = 3; l < lines.size(); ++l) {
      const bool last = l + 1 == lines.size();
      const std::string& line = lines[l];
      ASSERT_EQ(line.substr(0, 4), "    ");
      if (last) {
        EXPECT_EQ(line.substr(line.size() - 2), ");");
      } else {
        EXPECT_EQ(line.size(), 76u) << line;
      }
      // Takes off the indent and, on the last line, the closing two characters. A full line leaves
      // 72 characters, 18 items with their commas; a last line of one item leaves 3.
      const std::string body = line.substr(4, line.size() - 4 - (last ? 2 : 0));
      // An item and its comma take four characters, so a value written with one digit would shift
      // the next item and fail the check for the dollar sign.
      for (size_t i = 0; i < body.size(); i += 4) {
        ASSERT_EQ(body[i], '$');
        items.push_back(static_cast<uint8_t>(std::stoi(body.substr(i + 1, 2), nullptr, 16)));
        // The last item of the text has no comma, so there i + 3 equals the body's size and
        // nothing is left to look at.
        if (i + 3 < body.size()) {
          EXPECT_EQ(body[i + 3], ',');
        }
      }
    }
    EXPECT_EQ(items, fBytes);

    lines = SplitCrLf(SaveText(*io, kBytesType, bltfHex));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "\\\\ Size=" + std::to_string(n));
    items.clear();
    for (size_t l = 1; l < lines.size(); ++l) {
      const bool last = l + 1 == lines.size();
      if (!last) {
        EXPECT_EQ(lines[l].size(), 75u) << lines[l];
      }
      std::istringstream tokens(lines[l]);
      std::string token;
      // A comma at the end of a line yields no further token, so full lines and the last line are
      // read the same way.
      while (std::getline(tokens, token, ',')) {
        if (token.empty()) continue;
        ASSERT_EQ(token.substr(0, 2), "0x");
        items.push_back(static_cast<uint8_t>(std::stoi(token.substr(2), nullptr, 16)));
      }
      // The comma before a line break stays on the upper line, so exactly the last line lacks one.
      EXPECT_EQ(lines[l].back() == ',', !last);
    }
    EXPECT_EQ(items, fBytes);
  }
}

// An image that cannot be written in the chosen format leaves the
// declarations of no bytes, and no invented byte.
TEST_F(TextForms, AnImageWithoutWriterGivesTheSizeZeroDeclarations) {
  auto io = WithImage("a.b.png");
  // Two ways to have no writer: a format registered without one, and a number that this fixture
  // does not register at all.
  for (TIOFileType type : {kNoWriterType, TIOFileType(7777)}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(SaveText(*io, type, bltfPascal),
              "const\r\n"
              "  a_b.png_Size = 0;\r\n"
              "  a_b.png : array [0..a_b.png_Size - 1] of byte = (\r\n"
              "    );\r\n");
    // The save does not raise in this case; the component's Aborting flag is what tells the caller
    // that nothing was saved.
    EXPECT_TRUE(io->Aborting());
    // Hex keeps its header line with size 0, while Base64 has no header and so gives an empty
    // text.
    EXPECT_EQ(SaveText(*io, type, bltfHex), "\\\\ Size=0\r\n");
    EXPECT_EQ(SaveText(*io, type, bltfBase64), "");
  }
}

// The identifier is the whole name, folders included, with only the first
// "." replaced; the file overload names it after the file it writes.
TEST_F(TextForms, IdentifiersComeFromTheWholeFileName) {
  ChooseBytes(1);
  auto io = WithImage("x");
  const std::string name = fDir.File("img.v2.png.txt");
  io->SaveToText(name, kBytesType, bltfPascal);
  // The file overload stores its target in the parameters, which replaces the name "x" set before.
  EXPECT_EQ(io->Params().Filename(), name);
  std::string id = name;
  // The search covers the whole path, so a dot in a folder name would be the one replaced. The
  // expected value follows the same rule and does not assume where the test folder lies.
  id[id.find('.')] = '_';
  EXPECT_EQ(ReadFile(name), "const\r\n  " + id + "_Size = 1;\r\n  " + id + " : array [0.." + id +
                                "_Size - 1] of byte = (\r\n    $A0);\r\n");
  // Names outside ASCII are written in 8-bit characters (Windows-1252).
  io->Params().SetFilename("\xC3\xA9t\xC3\xA9.png");
  // Each accented letter takes two bytes in the UTF-8 file name and one, E9, in the text.
  EXPECT_EQ(SplitCrLf(SaveText(*io, kBytesType, bltfPascal))[1], "  \xE9t\xE9_png_Size = 1;");
}

// ---- ASCII art ---------------------------------------------------------------------

TEST_F(TextForms, AsciiArtPicksOneRampCharacterPerPixel) {
  TPelmoraIO io;
  TBLBitmap& b = *io.BLBitmap();
  b.Allocate(6, 2, bl24RGB, 0xFFFFFF, 255);
  // Grays with the default weights 21/71/8: black 0, 85, 128, 200, pure
  // red 53, pure green 181; the second row stays white.
  const TRGB first[6] = {{0, 0, 0}, {85, 85, 85}, {128, 128, 128}, {200, 200, 200}, {0, 0, 255}, {0, 255, 0}};
  // TRGB lists blue first: {0, 0, 255} is the pure red pixel and {0, 255, 0} the green one.
  for (int x = 0; x < 6; ++x) b.SetPixels_bl24RGB(x, 0, first[x]);
  // Black gets W and white a blank. The blanks of the white row are written out, not trimmed, so a
  // line is as long as the image is wide.
  EXPECT_EQ(SaveText(io, 0, bltfASCIIArt), "W*+,@.\r\n      \r\n");

  // A white row of three is three blanks.
  b.Allocate(3, 1, bl24RGB, 0xFFFFFF, 255);
  EXPECT_EQ(SaveText(io, 0, bltfASCIIArt), "   \r\n");
}

TEST_F(TextForms, AsciiArtWeighsWithTheGlobalCoefficientsAndStaysOnTheRamp) {
  TPelmoraIO io;
  TBLBitmap& b = *io.BLBitmap();
  b.Allocate(3, 1, bl24RGB, 0, 255);
  b.SetPixels_bl24RGB(0, 0, TRGB{0, 0, 255});
  b.SetPixels_bl24RGB(1, 0, TRGB{255, 255, 255});
  b.SetPixels_bl24RGB(2, 0, TRGB{0, 0, 0});
  TBLGlobalSettings& s = *BLGlobalSettings();
  s.SetRedToGrayCoef(100);
  s.SetGreenToGrayCoef(0);
  s.SetBlueToGrayCoef(0);
  // With all the weight on red, pure red is as bright as white: 255 * 100 / 100 = 255, a blank.
  // Black stays W.
  EXPECT_EQ(SaveText(io, 0, bltfASCIIArt), "  W\r\n");
  // Weights past 100 in all would index past the ramp's end, negative
  // ones before its start.
  s.SetRedToGrayCoef(300);
  s.SetGreenToGrayCoef(300);
  s.SetBlueToGrayCoef(300);
  // White now weighs 255 * 900 / 100 = 2295 and red 765. Both are held at the bright end of the
  // ramp, and black is still 0.
  EXPECT_EQ(SaveText(io, 0, bltfASCIIArt), "  W\r\n");
  s.SetRedToGrayCoef(-100);
  // Red becomes 255 * -100 / 100 = -255 and is held at the dark end. White still sums to 500
  // percent and stays blank.
  EXPECT_EQ(SaveText(io, 0, bltfASCIIArt), "W W\r\n");
}

TEST_F(TextForms, AsciiArtConvertsTheComponentsBitmapToRGB) {
  TPelmoraIO io;
  TBLBitmap& b = *io.BLBitmap();
  b.Allocate(4, 1, bl8g, 0, 255);
  auto* row = static_cast<uint8_t*>(b.GetScanline(0));
  // Pixels 1 and 3 are left at the fill value 0, so they must come out as W.
  row[0] = 255;
  row[2] = 128;
  EXPECT_EQ(SaveText(io, 0, bltfASCIIArt), " W+W\r\n");
  // The conversion happens in the component's own bitmap, not in a copy, so a caller finds the
  // pixel format changed after the save.
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
}

TEST_F(TextForms, SavingAnEmptyBitmapRaises) {
  TPelmoraIO io;
  vcl::TMemoryStream text;
  for (TBLTextFormat form : {bltfPascal, bltfHex, bltfBase64, bltfASCIIArt}) {
    SCOPED_TRACE(int(form));
    // The check for a valid bitmap comes before the form or the image type matters, so all four
    // forms raise the same message.
    EXPECT_EQ(MessageOf([&] { io.SaveToText(text, 0, form); }), "Bitmap is not valid");
  }
  // Nothing may reach the stream before the check raises.
  EXPECT_EQ(text.Size(), 0);
}

// ---- Base64 ----------------------------------------------------------------------

class Base64Text : public TextForms {
protected:
  // A 30 x 3 image whose PNG is long enough for several Base64 lines.
  static void Paint(TBLBitmap& B) {
    // No channel leaves the byte range: blue ends at 29 * 8 = 232, green at 200, and red goes down
    // to 255 - 203 - 2 = 50.
    B.Allocate(30, 3, bl24RGB, 0, 255);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 30; ++x)
        B.SetPixels_bl24RGB(x, y, TRGB{uint8_t(x * 8), uint8_t(y * 100), uint8_t(255 - x * 7 - y)});
  }
  // Sizes are compared first because the loop reads B at A's coordinates. A fatal failure here
  // ends this helper only; the calling test goes on.
  static void ExpectSamePixels(TBLBitmap& A, TBLBitmap& B) {
    ASSERT_EQ(A.Width(), B.Width());
    ASSERT_EQ(A.Height(), B.Height());
    ASSERT_EQ(B.PixelFormat(), bl24RGB);
    for (int y = 0; y < A.Height(); ++y)
      for (int x = 0; x < A.Width(); ++x) {
        const TRGB a = A.GetPixels_bl24RGB(x, y), b = B.GetPixels_bl24RGB(x, y);
        ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
      }
  }
};

TEST_F(Base64Text, PngAsBase64MatchesPythonAndLoadsBack) {
  TPelmoraIO io;
  Paint(*io.BLBitmap());
  const std::string textName = fDir.File("pic.b64");
  io.SaveToText(textName, 8, bltfBase64);
  ASSERT_FALSE(io.Aborting());
  const std::string text = ReadFile(textName);
  const std::vector<std::string> lines = SplitCrLf(text);
  ASSERT_GE(lines.size(), 2u);
  // Full lines have 76 characters, which is 57 bytes of the image; only the last may be shorter.
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u);
  EXPECT_LE(lines.back().size(), 76u);

  // Python's decoder gives the very bytes of the PNG save, and Pillow
  // reads the pixels from them.
  vcl::TMemoryStream png;
  // The same image is saved a second time as a plain PNG. The comparison relies on both saves
  // producing identical bytes.
  io.SaveToStream(png, 8);
  const std::string pngName = fDir.Write("pic.png", StreamText(png));
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is needed";
  const std::string script =
      "import base64,sys\n"
      "from PIL import Image\n"
      "data = base64.b64decode(open(sys.argv[1], 'rb').read())\n"
      "print(data == open(sys.argv[2], 'rb').read())\n"
      "im = Image.open(sys.argv[2]).convert('RGB')\n"
      "print(im.size, im.getpixel((5, 1)), im.getpixel((29, 2)))\n";
  const std::string scriptName = fDir.Write("check.py", script);
  // Pixel (5, 1) is blue 40, green 100, red 255 - 35 - 1 = 219, and Pillow lists red first. The
  // line breaks in the text do no harm, since b64decode skips characters outside the alphabet by
  // default.
  EXPECT_EQ(RunCommand("/usr/bin/python3 '" + scriptName + "' '" + textName + "' '" + pngName + "'"),
            "True\n(30, 3) (219, 100, 40) (50, 200, 232)\n");

  TPelmoraIO back;
  EXPECT_TRUE(back.LoadFromText(textName, bltfBase64));
  EXPECT_FALSE(back.Aborting());
  // The text does not name the image format, so the type must have been recognized from the
  // decoded bytes.
  EXPECT_EQ(back.Params().FileType(), 8);
  ExpectSamePixels(*io.BLBitmap(), *back.BLBitmap());
}

TEST_F(Base64Text, LoadingSkipsADataUriPrefixAndFailsOnNoImage) {
  TPelmoraIO io;
  Paint(*io.BLBitmap());
  const std::string text = "data:image/bmp;base64," + SaveText(io, 5, bltfBase64);
  vcl::TMemoryStream in;
  in.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Writing leaves the position at the end; loading has to start at the prefix.
  in.SetPosition(0);
  TPelmoraIO back;
  EXPECT_TRUE(back.LoadFromText(in, bltfBase64));
  EXPECT_EQ(back.Params().FileType(), 5);
  ExpectSamePixels(*io.BLBitmap(), *back.BLBitmap());

  // No text at all, well-formed Base64 that holds no image, and characters outside the Base64
  // alphabet.
  for (const std::string bad : {"", "QUJDRA==", "!!!"}) {
    SCOPED_TRACE(bad);
    vcl::TMemoryStream s;
    s.WriteBuffer(bad.data(), static_cast<int64_t>(bad.size()));
    s.SetPosition(0);
    // A bad text is reported by the result and by Aborting, not by an exception. The component has
    // loaded an image just before, so the flag must be set anew.
    EXPECT_FALSE(back.LoadFromText(s, bltfBase64));
    EXPECT_TRUE(back.Aborting());
  }
}

TEST_F(TextForms, OnlyBase64ReadsBack) {
  ChooseBytes(4);
  auto io = WithImage("a.png");
  for (TBLTextFormat form : {bltfPascal, bltfHex, bltfASCIIArt}) {
    SCOPED_TRACE(int(form));
    vcl::TMemoryStream text;
    io->SaveToText(text, kBytesType, form);
    text.SetPosition(0);
    // A form that cannot be read raises, unlike bad Base64, which only returns false. The text is
    // a genuine save of that form, so the refusal is about the form and not the content.
    EXPECT_EQ(MessageOf([&] { io->LoadFromText(text, form); }), "Unsupported text format");
    const std::string name = fDir.Write("t.txt", StreamText(text));
    EXPECT_EQ(MessageOf([&] { io->LoadFromText(name, form); }), "Unsupported text format");
  }
}

// ---- Files ----------------------------------------------------------------------

TEST_F(TextForms, FilesThatCannotBeOpenedOrCreatedRaiseTheStreamError) {
  ChooseBytes(4);
  auto io = WithImage("a.png");
  // Failing to open or create a file raises the stream classes' own exceptions, which differ for
  // creating and opening.
  EXPECT_THROW(io->SaveToText(fDir.File("no/such/dir.txt"), kBytesType, bltfHex), vcl::EFCreateError);
  EXPECT_THROW(io->LoadFromText(fDir.File("missing.txt"), bltfBase64), vcl::EFOpenError);
  EXPECT_TRUE(io->Aborting());
}

TEST_F(TextForms, AnExistingFileIsReplacedOnlyByAWholeText) {
  ChooseBytes(2);
  auto io = WithImage("a.png");
  const std::string name = fDir.Write("out.txt", "old content");
  io->SaveToText(name, kBytesType, bltfHex);
  EXPECT_EQ(ReadFile(name), "\\\\ Size=2\r\n0xA0,0xA1\r\n");
  fThrow = true;
  // The writer raises in the middle of a save to a file that already holds a good text.
  EXPECT_THROW(io->SaveToText(name, kBytesType, bltfHex), vcl::EWriteError);
  EXPECT_EQ(ReadFile(name), "\\\\ Size=2\r\n0xA0,0xA1\r\n");
  // The failed save may leave no helper file in the folder either; out.txt is the only entry.
  EXPECT_EQ(fDir.Count(), 1u);
}

// The file overload reaches the stream overload through virtual dispatch.
TEST_F(TextForms, TheFileSaveGoesThroughAnOverriddenStreamSave) {
  // The override puts a mark before the inherited output, so the file shows whether the stream
  // overload was reached through the object's real type.
  class Overriding : public TPelmoraIO {
  public:
    using TPelmoraIO::SaveToText;
    // Overriding one overload hides the others of that name, so the using declaration above is
    // needed for the call with a file name.
    void SaveToText(vcl::TStream& Stream, TIOFileType ImageFormat, TBLTextFormat TextFormat) override {
      Stream.WriteBuffer("<", 1);
      TPelmoraIO::SaveToText(Stream, ImageFormat, TextFormat);
    }
  } io;
  io.BLBitmap()->Allocate(1, 1, bl24RGB, 0, 255);
  const std::string name = fDir.File("o.txt");
  io.SaveToText(name, 0, bltfASCIIArt);
  EXPECT_EQ(ReadFile(name), "<W\r\n");
}

// In asynchronous mode the image is still saved into, and loaded from, the
// call's own memory stream before the call returns.
TEST_F(TextForms, AsynchronousModeRunsTheInnerSaveAndLoadAtOnce) {
  ChooseBytes(3);
  // Declared before the component, so it outlives it. The component works on this very bitmap, and
  // the size checks below read the loaded image from it.
  TBLBitmap bitmap(2, 2, bl24RGB, 0, 255);
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->SetAsyncMode(true);
  io->Params().SetFilename("a.png");
  EXPECT_EQ(SaveText(*io, kBytesType, bltfHex), "\\\\ Size=3\r\n0xA0,0xA1,0xA2\r\n");
  // No thread is left running after the call, so the text was complete when SaveText copied it.
  EXPECT_EQ(io->ThreadsCount(), 0);

  TPelmoraIO source;
  source.BLBitmap()->Allocate(5, 4, bl24RGB, 0x00FF00, 255);
  const std::string text = SaveText(source, 5, bltfBase64);
  vcl::TMemoryStream in;
  in.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  in.SetPosition(0);
  EXPECT_TRUE(io->LoadFromText(in, bltfBase64));
  EXPECT_EQ(io->ThreadsCount(), 0);
  EXPECT_EQ(bitmap.Width(), 5);
  EXPECT_EQ(bitmap.Height(), 4);
  io->WaitThreads(false);
}

}  // namespace
