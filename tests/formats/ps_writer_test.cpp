// PostScript writer: header and page lines, the data decoded back, page
// counting in place, and what ghostscript renders from the files.
#include "formats/vector/ps_writer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

// Copies the whole memory block with an explicit length, so zero bytes survive and the result can
// be compared at byte offsets.
std::string Bytes(vcl::TMemoryStream& S) {
  return std::string(static_cast<const char*>(S.Memory()), size_t(S.Size()));
}

// Splits at CR LF pairs and nowhere else. A lone CR or LF stays inside its line, so a wrong line
// ending makes the comparisons fail. Text that ends with CR LF gives no empty last entry:
// "a\r\nb\r\n" gives "a" and "b".
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < Text.size()) {
    const size_t end = Text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(Text.substr(start));
      break;
    }
    out.push_back(Text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Compares whole lines, so "false 1" is not found inside a longer line.
bool HasLine(const std::vector<std::string>& L, const std::string& S) {
  for (const auto& l : L)
    if (l == S) return true;
  return false;
}

// Deterministic pixels with long runs and noisy stretches.
uint8_t Sample(int32_t x, int32_t y, int c) {
  // Every third row is one constant per channel (17, 57 and 97 for c = 0, 1 and 2), which gives
  // repeat runs. The other rows vary from pixel to pixel and give literal runs: Sample(1, 1, 0) is
  // 7 + 13 + 0 + 1 = 21.
  if (y % 3 == 0) return uint8_t(40 * c + 17);
  return uint8_t((x * 7 + y * 13 + c * 101 + (x * y) % 11) & 0xFF);
}

std::unique_ptr<TBLBitmap> MakeRGB(int32_t W, int32_t H) {
  auto bmp = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0.0, 255);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(bmp->GetScanline(y));
    for (int32_t x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = Sample(x, y, c);
  }
  return bmp;
}

// A checkerboard of cells 5 wide and 3 high, plus scattered single pixels where x * y leaves 1
// modulo 7. Pixel (5, 0) is clear, as 1 + 0 is odd and 0 % 7 is 0; pixel (8, 1) lies in a clear
// cell too but is set, as 8 % 7 is 1.
bool Bit(int32_t x, int32_t y) { return ((x / 5 + y / 3) % 2 == 0) || (x * y) % 7 == 1; }

std::unique_ptr<TBLBitmap> MakeBilevel(int32_t W, int32_t H) {
  auto bmp = std::make_unique<TBLBitmap>(W, H, bl1g, 0.0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) bmp->SetPixels_bl1g(x, y, Bit(x, y));
  return bmp;
}

// Writes a complete one-page document into memory, trailer included. The abort flag starts false
// and must still be false afterwards, so a write that gave up halfway fails here and not in some
// later comparison.
std::string WritePS(TBLBitmap& Bmp, TIOParams& P) {
  vcl::TMemoryStream out;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WritePSStream(out, &Bmp, P, progress);
  EXPECT_FALSE(aborting);
  return Bytes(out);
}

// Undoes PostScript run-length coding. A length byte n below 128 is followed by n + 1 literal
// bytes, one above 128 by a single byte to repeat 257 - n times, and 128 ends the data. So 2 a b c
// gives a b c, and 254 x gives x x x. Input that runs out before the 128 is recorded as a test
// failure, and what was decoded so far is returned.
std::vector<uint8_t> RunLengthDecode(const std::vector<uint8_t>& In) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < In.size()) {
    const uint8_t n = In[i++];
    if (n == 128) return out;
    if (n < 128) {
      for (int k = 0; k <= n && i < In.size(); ++k) out.push_back(In[i++]);
    } else if (i < In.size()) {
      out.insert(out.end(), size_t(257 - n), In[i++]);
    }
  }
  ADD_FAILURE() << "RunLength data without its end byte";
  return out;
}

// Every ASCII85 section between the operator line and %%EndData, decoded
// by python's own decoder.
std::vector<std::vector<uint8_t>> DecodeSections(const testsupport::ScratchFolder& Dir, const std::string& Doc,
                                                 const std::string& Op) {
  // The 4 covers the two CR LF pairs around the operator, so the data begins on the line after it.
  const size_t begin = Doc.find("\r\n" + Op + "\r\n") + Op.size() + 4;
  const size_t end = Doc.find("%%EndData\r\n");
  Dir.Write("data.txt", std::vector<uint8_t>(Doc.begin() + long(begin), Doc.begin() + long(end)));
  // Splitting at the end marker leaves a last piece holding just the line break after the final
  // marker, which [:-1] drops. The marker is put back on each section because a85decode with
  // adobe=True demands it. Each section comes back as one line of hex, so binary data passes
  // through the tool's text output unharmed.
  const std::string out = testsupport::RunTool(
      "/usr/bin/python3 -c \"import base64,sys\nd=open('" + Dir.File("data.txt") +
      "','rb').read()\nfor s in d.split(b'~>')[:-1]: print(base64.a85decode(s + b'~>', adobe=True, "
      "ignorechars=b' \\t\\r\\n').hex())\"");
  std::vector<std::vector<uint8_t>> sections;
  std::istringstream in(out);
  std::string hex;
  // One output line is one section. An empty line still adds an empty section, so the section
  // counts checked by the callers stay true.
  while (std::getline(in, hex)) {
    std::vector<uint8_t> s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) s.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    sections.push_back(s);
  }
  return sections;
}

// Paper sizes are in points, 1/72 inch, so this is A4 rounded to whole points.
void A4(TIOParams& p, TIOPSCompression C) {
  p.SetPS_PaperWidth(595);
  p.SetPS_PaperHeight(842);
  p.SetPS_Compression(C);
  p.SetPS_Title("Proof");
}

TEST(PSWriter, HeaderAndPageLinesOfAScaledA4Page) {
  // The image is twice as wide as the paper, so it shrinks by half: 1190 columns fit 595 points
  // and 500 rows become 250 points.
  auto bmp = MakeRGB(1190, 500);
  TIOParams p;
  A4(p, ioPS_RLE);
  const std::string doc = WritePS(*bmp, p);
  ASSERT_EQ(doc.substr(doc.size() - 2), "\r\n");
  // The first LF in the document must belong to the first CR LF pair, so no bare LF comes before
  // it.
  EXPECT_EQ(doc.find('\n'), doc.find("\r\n") + 1);
  const auto L = Lines(doc);
  ASSERT_GT(L.size(), 20u);
  EXPECT_EQ(L[0], "%!PS-Adobe-3.0");
  EXPECT_EQ(L[1], "%%Creator: Pelmora");
  EXPECT_EQ(L[2], "%%Title: Proof");
  // English names, whatever the locale: "Sun Dec 13 22:41:17 2026".
  ASSERT_EQ(L[3].size(), std::string("%%CreationDate: Sun Dec 13 22:41:17 2026").size());
  // "%%CreationDate: " is 16 characters long, so the weekday starts at 16 and the month at 20. The
  // fixed line length checked above holds on every day of the month only if the day number takes
  // two places.
  EXPECT_NE(std::string("SunMonTueWedThuFriSat").find(L[3].substr(16, 3)), std::string::npos) << L[3];
  EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(L[3].substr(20, 3)), std::string::npos);
  // The page count is padded to six places so that it can later be overwritten without moving
  // anything. The box is one point less than the paper on each side. The origin moves to the top
  // of the paper and the negative height makes rows run downwards, the order in which the bitmap
  // is sent. Each of the three strings holds one channel of one row, 1190 bytes, and "true 3"
  // tells colorimage to expect three separate data sources.
  const std::vector<std::string> rest = {"%%DocumentData: Clean7Bit", "%%LanguageLevel: 2", "%%Pages: 1     ",
                                         "%%BoundingBox: 0 0 594 841", "%%EndComments", "%%Page: 1 1",
                                         "0 842 translate", "595 -250 scale", "1190 500 8",
                                         "[ 1190 0 0 500 0 0 ]", "/rstr 1190 string def", "/gstr 1190 string def",
                                         "/bstr 1190 string def",
                                         "{currentfile /ASCII85Decode filter /RunLengthDecode filter rstr readstring pop}",
                                         "{currentfile /ASCII85Decode filter /RunLengthDecode filter gstr readstring pop}",
                                         "{currentfile /ASCII85Decode filter /RunLengthDecode filter bstr readstring pop}",
                                         "true 3"};
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(L[4 + i], rest[i]) << i;
  // rfind with position 0 tests for a prefix; the byte count after it depends on the data and has
  // its own test. The operator stands after this line, so it counts as part of the data.
  EXPECT_EQ(L[4 + rest.size()].rfind("%%BeginData:      ", 0), 0u);
  EXPECT_EQ(L[5 + rest.size()], "colorimage");
  const std::vector<std::string> tail(L.end() - 4, L.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"%%EndData", "showpage", "%%Trailer", "%%EOF"}));
}

TEST(PSWriter, ATitleWithLineBreaksStaysOneCommentLine) {
  auto bmp = MakeBilevel(8, 8);
  TIOParams p;
  A4(p, ioPS_RLE);
  // Each control character turns into one space, which is why CR LF leaves two. If the breaks were
  // kept, "erasepage" would stand on a line of its own and run as an operator.
  p.SetPS_Title("a\r\nerasepage\nb\tc");
  const auto L = Lines(WritePS(*bmp, p));
  ASSERT_GT(L.size(), 3u);
  EXPECT_EQ(L[2], "%%Title: a  erasepage b c");
  EXPECT_EQ(L[3].rfind("%%CreationDate: ", 0), 0u);
}

TEST(PSWriter, BeginDataCountsEveryByteUpToEndData) {
  auto rgb = MakeRGB(50, 9);
  auto bw = MakeBilevel(50, 9);
  // Every compression is tried with both pixel formats, so the count is also checked where the
  // chosen compression does not match the page.
  for (auto c : {ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG})
    for (TBLBitmap* b : {rgb.get(), bw.get()}) {
      TIOParams p;
  A4(p, c);
      const std::string doc = WritePS(*b, p);
      const size_t line = doc.find("%%BeginData:      ");
      ASSERT_NE(line, std::string::npos);
      // Counting starts at the first byte after the %%BeginData line, so the operator line is
      // included.
      const size_t after = doc.find("\r\n", line) + 2;
      // The prefix is 18 characters, 12 for the keyword and six spaces. stol stops at the space
      // after the digits, and the next check makes sure the unit and the line end follow the
      // number directly.
      const long count = std::stol(doc.substr(line + 18));
      EXPECT_EQ(doc.substr(line + 18 + std::to_string(count).size(), 13), " ASCII Bytes\r");
      EXPECT_EQ(size_t(count), doc.find("%%EndData\r\n") - after) << int(c);
    }
}

TEST(PSWriter, EveryRGBRowCarriesThreeRunLengthSectionsRedFirst) {
  testsupport::ScratchFolder dir("ps-writer");
  const int32_t w = 97, h = 7;
  auto bmp = MakeRGB(w, h);
  TIOParams p;
  A4(p, ioPS_RLE);
  const auto sections = DecodeSections(dir, WritePS(*bmp, p), "colorimage");
  // colorimage calls its three procedures in turn for every row, and each call opens new filters
  // on the current file. Each channel of each row therefore needs its own terminated section: 7
  // rows give 21.
  ASSERT_EQ(sections.size(), size_t(3 * h));
  for (int32_t y = 0; y < h; ++y)
    for (int k = 0; k < 3; ++k) {
      const int c = 2 - k;  // red, green, blue; the scanline holds blue first
      std::vector<uint8_t> want;
      for (int32_t x = 0; x < w; ++x) want.push_back(Sample(x, y, c));
      EXPECT_EQ(RunLengthDecode(sections[size_t(y * 3 + k)]), want) << y << " " << k;
    }
}

TEST(PSWriter, BilevelRunLengthIsOneSectionOfWholeRows) {
  testsupport::ScratchFolder dir("ps-writer");
  const int32_t w = 21, h = 13;
  auto bmp = MakeBilevel(w, h);
  TIOParams p;
  A4(p, ioPS_RLE);
  const std::string doc = WritePS(*bmp, p);
  const auto L = Lines(doc);
  EXPECT_TRUE(HasLine(L, "21 13 1"));
  EXPECT_TRUE(HasLine(L, "currentfile /ASCII85Decode filter /RunLengthDecode filter"));
  const auto sections = DecodeSections(dir, doc, "image");
  // Here the filters are opened once for the whole image, so all rows share one section and one
  // end byte.
  ASSERT_EQ(sections.size(), 1u);
  std::vector<uint8_t> want;
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(bmp->GetScanline(y));
    // Takes just the bytes that hold pixels, (21 + 7) / 8 = 3 per row, and leaves out whatever
    // padding the scanline has after them. The unused low bits of the third byte are compared too.
    want.insert(want.end(), row, row + (w + 7) / 8);
  }
  EXPECT_EQ(RunLengthDecode(sections[0]), want);
}

TEST(PSWriter, FilterLinesByCompression) {
  // Columns and Rows must match the 40 x 10 bitmaps made below. With EndOfBlock false the decoder
  // stops after the given number of rows and looks for no end pattern.
  const std::string tail =
      " /BlackIs1 true /Columns 40 /Rows 10 /EndOfLine false /Uncompressed true /EncodedByteAlign false "
      "/EndOfBlock false >> /CCITTFaxDecode filter";
  // The last entry of Lines has to be the image operator, because the loop below looks for the
  // data right after it.
  struct Case {
    TBLPixelFormat Format;
    TIOPSCompression Compression;
    TIOJPEGColorspace Space;
    std::vector<std::string> Lines;
  };
  const std::vector<Case> cases = {
      {bl1g, ioPS_G4FAX, ioJPEG_YCbCr, {"currentfile /ASCII85Decode filter << /K -1" + tail, "image"}},
      {bl1g, ioPS_G3FAX2D, ioJPEG_YCbCr, {"currentfile /ASCII85Decode filter << /K 1" + tail, "image"}},
      // A bilevel page has no DCT road: it goes out as G3 two-dimensional.
      {bl1g, ioPS_JPEG, ioJPEG_YCbCr, {"currentfile /ASCII85Decode filter << /K 1" + tail, "image"}},
      {bl24RGB, ioPS_JPEG, ioJPEG_YCbCr,
       {"currentfile /ASCII85Decode filter << >> /DCTDecode filter", "false 3", "colorimage"}},
      // A grey JPEG has one component and says so.
      {bl24RGB, ioPS_JPEG, ioJPEG_GRAYLEV, {"false 1", "colorimage"}},
      // Four-component spaces go out as YCbCr.
      {bl24RGB, ioPS_JPEG, ioJPEG_CMYK, {"false 3", "colorimage"}},
      {bl24RGB, ioPS_JPEG, ioJPEG_YCbCrK, {"false 3", "colorimage"}},
  };
  for (const auto& c : cases) {
    auto bmp = c.Format == bl1g ? MakeBilevel(40, 10) : MakeRGB(40, 10);
    TIOParams p;
  A4(p, c.Compression);
    p.SetJPEG_ColorSpace(c.Space);
    const std::string doc = WritePS(*bmp, p);
    const auto L = Lines(doc);
    for (const auto& l : c.Lines) EXPECT_TRUE(HasLine(L, l)) << l;
    EXPECT_EQ(p.JPEG_ColorSpace(), c.Space) << "the caller's parameters are left as they were";
    const size_t data = doc.find("\r\n" + c.Lines.back() + "\r\n") + c.Lines.back().size() + 4;
    // Measures from the end of the operator line to the closing marker, so a page with correct
    // filter lines but next to no data fails.
    EXPECT_GT(doc.find("~>\r\n%%EndData", data) - data, 8u) << "data follows the operator";
  }
}

TEST(PSWriter, SecondPageRewritesTheCountInPlace) {
  vcl::TMemoryStream out;
  TIOParams p;
  A4(p, ioPS_G4FAX);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  auto handle = BeginPSDocument(out, p);
  auto first = MakeBilevel(30, 20);
  AddPSPage(*handle, out, first.get(), p, progress);
  // Taken before the document is ended, so it holds the header and first page without a trailer
  // and can be compared with the start of the final file.
  const std::string one = Bytes(out);
  auto second = MakeRGB(30, 20);
  // Format and compression both change between the pages, as the parameters are passed again for
  // each page.
  p.SetPS_Compression(ioPS_RLE);
  AddPSPage(*handle, out, second.get(), p, progress);
  EndPSDocument(handle, out);
  // Ending the document also clears the caller's handle, which makes the second call below
  // harmless.
  EXPECT_EQ(handle, nullptr);
  EndPSDocument(handle, out);  // an empty handle writes nothing
  const std::string two = Bytes(out);
  const size_t pages = one.find("%%Pages: 1     \r\n");
  ASSERT_NE(pages, std::string::npos);
  // The line is 17 bytes: 9 for the keyword and space, 6 for the count, 2 for the line end. The
  // next two checks show that the bytes before and after it did not change.
  EXPECT_EQ(two.substr(pages, 17), "%%Pages: 2     \r\n");
  EXPECT_EQ(two.substr(0, pages), one.substr(0, pages));
  EXPECT_EQ(two.substr(pages + 17, one.size() - pages - 17), one.substr(pages + 17));
  // The second page starts exactly where the first one stopped, so the detour to the count line
  // must not disturb the place where pages are appended.
  EXPECT_EQ(two.substr(one.size(), 13), "%%Page: 2 2\r\n");
  EXPECT_EQ(two.substr(two.size() - 18), "%%Trailer\r\n%%EOF\r\n");
  EXPECT_FALSE(aborting);

  testsupport::ScratchFolder dir("ps-writer");
  dir.Write("two.ps", std::vector<uint8_t>(two.begin(), two.end()));
  testsupport::RunTool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r10 -o " + dir.File("p%d.ppm") + " " +
                       dir.File("two.ps"));
  // Ghostscript writes one file per page shown. Having p2 without p3 means both pages run and
  // nothing shows a third.
  EXPECT_TRUE(std::filesystem::exists(dir.File("p2.ppm")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("p3.ppm")));
}

// A stream that keeps nothing and counts from a far position, so a header
// past 2 GiB costs no memory.
class TFarStream : public vcl::TStream {
public:
  // Position and size start together, as if Start bytes had already been written.
  explicit TFarStream(int64_t Start) : fPos(Start), fSize(Start) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override {
    // The size grows only when a write passes the old end; overwriting earlier bytes leaves it
    // alone.
    fPos += Count;
    fSize = std::max(fSize, fPos);
    return Count;
  }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    fPos = Origin == vcl::soBeginning ? Offset : Origin == vcl::soCurrent ? fPos + Offset : fSize + Offset;
    return fPos;
  }

private:
  int64_t fPos, fSize;
};

TEST(PSWriter, PositionsPastTheIntegerRangeRaise) {
  TIOParams p;
  A4(p, ioPS_RLE);
  // The lines before the page count take 141 bytes with this title. Starting 300 below INT32_MAX
  // keeps the count line in range, while starting 100 below puts it 41 bytes past the limit.
  TFarStream near(int64_t(INT32_MAX) - 300);
  EXPECT_NE(BeginPSDocument(near, p), nullptr);
  TFarStream far(int64_t(INT32_MAX) - 100);
  try {
    BeginPSDocument(far, p);
    // Reached when nothing was thrown; without it the test would pass silently.
    ADD_FAILURE() << "no exception";
  } catch (const EBLException& e) {
    EXPECT_EQ(e.Message(), "Integer out of range");
  }
}

// The page count is read from all six places of its field: text that is
// not a number counts as one page, a six-digit count is read whole.
TEST(PSWriter, TheNextPageFollowsTheCountInTheFile) {
  const struct {
    const char* count;  // the six places, as the file holds them
    const char* pages;
    const char* page;
  } cases[] = {{"x?    ", "%%Pages: 2     \r\n", "%%Page: 2 2\r\n"},
               {"123456", "%%Pages: 123457\r\n", "%%Page: 123457 123457\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    vcl::TMemoryStream out;
    TIOParams p;
    A4(p, ioPS_RLE);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    auto handle = BeginPSDocument(out, p);
    // PagesLinePos is the start of the count line, and 9 skips "%%Pages: ". Exactly six bytes are
    // overwritten, so the CR LF behind the field survives.
    out.Seek(handle->PagesLinePos + 9, vcl::soBeginning);
    out.WriteBuffer(c.count, 6);
    auto bmp = MakeBilevel(8, 8);
    AddPSPage(*handle, out, bmp.get(), p, progress);
    // The new count must appear both in the header field and in the page's own line. 123457 fills
    // all six places and leaves no padding.
    const std::string doc = Bytes(out);
    EXPECT_NE(doc.find(c.pages), std::string::npos);
    EXPECT_NE(doc.find(c.page), std::string::npos);
  }
}

TEST(PSWriter, PagesAppendToAFileKeptOpen) {
  testsupport::ScratchFolder dir("ps-writer");
  TIOParams p;
  A4(p, ioPS_G3FAX2D);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  {
    vcl::TFileStream file(dir.File("three.ps"), vcl::fmCreate);
    auto handle = BeginPSDocument(file, p);
    for (int i = 0; i < 3; ++i) {
      // The middle page is colour and the widths run 20, 21, 22, so each page must bring its own
      // size and operator.
      auto bmp = i == 1 ? MakeRGB(20 + i, 10) : MakeBilevel(20 + i, 10);
      AddPSPage(*handle, file, bmp.get(), p, progress);
    }
    EndPSDocument(handle, file);
  }
  const auto bytes = dir.Read("three.ps");
  const std::string doc(bytes.begin(), bytes.end());
  EXPECT_NE(doc.find("\r\n%%Pages: 3     \r\n"), std::string::npos);
  EXPECT_NE(doc.find("\r\n%%Page: 3 3\r\n"), std::string::npos);
  testsupport::RunTool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r10 -o " + dir.File("p%d.ppm") + " " +
                       dir.File("three.ps"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("p3.ppm")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("p4.ppm")));
}

TEST(PSWriter, ProgressFollowsTheRowsWithoutReachingPastThem) {
  auto bmp = MakeRGB(16, 8);
  TIOParams p;
  A4(p, ioPS_RLE);
  std::vector<int32_t> seen;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  progress.OnProgress = [&](vcl::TObject*, int32_t Percent) { seen.push_back(Percent); };
  vcl::TMemoryStream out;
  WritePSStream(out, bmp.get(), p, progress);
  // One call per row, with the row index scaled to percent and cut to a whole number: row 1 of 8
  // is 12.5 and gives 12. The last row gives 87, so 100 is not reported.
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 12, 25, 37, 50, 62, 75, 87}));
}

// Reads a binary PPM that ghostscript wrote (its header holds a comment).
std::vector<uint8_t> ReadPPM(const std::vector<uint8_t>& File, int32_t& W, int32_t& H) {
  size_t i = 0;
  std::vector<long> fields;
  std::string token;
  // Collects the four header fields: magic, width, height and largest value. A comment is skipped
  // up to its newline, which then counts as ordinary white space. The loop ends on the single
  // white space after the fourth field, so i already points at the first pixel byte, even if that
  // byte looks like white space.
  while (i < File.size() && fields.size() < 4) {
    const char ch = char(File[i++]);
    if (ch == '#') {
      while (i < File.size() && File[i] != '\n') ++i;
    } else if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!token.empty()) fields.push_back(token == "P6" ? 6 : std::atol(token.c_str()));
      token.clear();
    } else {
      token += ch;
    }
  }
  // An incomplete header gives an empty result and leaves W and H untouched; the callers start
  // them at zero, so their size checks fail.
  if (fields.size() < 4) return {};
  W = int32_t(fields[1]);
  H = int32_t(fields[2]);
  return std::vector<uint8_t>(File.begin() + long(i), File.end());
}

// The page rendered by ghostscript at 72 DPI on paper the image's size, so
// one image pixel is one device pixel.
std::vector<uint8_t> Render(TBLBitmap& Bmp, TIOPSCompression C, int32_t& W, int32_t& H,
                            TIOJPEGColorspace Space = ioJPEG_YCbCr) {
  testsupport::ScratchFolder dir("ps-writer");
  TIOParams p;
  // Paper of the same size as the image makes the scale exactly 1, so no resampling blurs the
  // comparison.
  p.SetPS_PaperWidth(Bmp.Width());
  p.SetPS_PaperHeight(Bmp.Height());
  p.SetPS_Compression(C);
  p.SetJPEG_ColorSpace(Space);
  const std::string doc = WritePS(Bmp, p);
  dir.Write("in.ps", std::vector<uint8_t>(doc.begin(), doc.end()));
  // The fixed media options hold the output to the image's size whatever the default paper is; at
  // 72 DPI one point is one pixel.
  testsupport::RunTool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=" +
                       std::to_string(Bmp.Width()) + " -dDEVICEHEIGHTPOINTS=" + std::to_string(Bmp.Height()) +
                       " -o " + dir.File("out.ppm") + " " + dir.File("in.ps"));
  return ReadPPM(dir.Read("out.ppm"), W, H);
}

TEST(PSWriter, GhostscriptRendersBilevelPagesExactly) {
  const int32_t w = 77, h = 45;
  auto bmp = MakeBilevel(w, h);
  // No tolerance is needed even for ioPS_JPEG, since a bilevel page is then sent as G3
  // two-dimensional, which loses nothing.
  for (auto c : {ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG}) {
    int32_t rw = 0, rh = 0;
    const auto px = Render(*bmp, c, rw, rh);
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    ASSERT_EQ(px.size(), size_t(w * h * 3));
    int wrong = 0;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        // A set bit is white, and all three output channels must agree with it.
        const uint8_t want = bmp->GetPixels_bl1g(x, y) ? 255 : 0;
        for (int k = 0; k < 3; ++k) wrong += px[size_t((y * w + x) * 3 + k)] != want;
      }
    EXPECT_EQ(wrong, 0) << int(c);
  }
}

TEST(PSWriter, GhostscriptRendersRGBPages) {
  const int32_t w = 64, h = 40;
  auto bmp = MakeRGB(w, h);
  // Smooth content for JPEG, so the tolerance says something.
  auto smooth = std::make_unique<TBLBitmap>(w, h, bl24RGB, 0.0, 255);
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(smooth->GetScanline(y));
    for (int32_t x = 0; x < w; ++x) {
      // None of the three ramps wraps around a byte: they reach at most 252, 234 and 200, and the
      // last one falls no lower than 200 - 63 - 39 = 98. A wrap would put a hard edge into the
      // picture and raise the JPEG error.
      row[x * 3] = uint8_t(x * 4);
      row[x * 3 + 1] = uint8_t(y * 6);
      row[x * 3 + 2] = uint8_t(200 - x - y);
    }
  }
  struct Case {
    TBLBitmap* Bmp;
    TIOPSCompression C;
    TIOJPEGColorspace Space;
    int Tolerance;
  };
  // Run-length pages must match exactly. JPEG loses detail, so the largest error of any channel
  // may be 24; the CMYK request has the same limit because it goes out as YCbCr.
  for (const Case& c : {Case{bmp.get(), ioPS_RLE, ioJPEG_YCbCr, 0}, Case{smooth.get(), ioPS_JPEG, ioJPEG_YCbCr, 24},
                        Case{smooth.get(), ioPS_JPEG, ioJPEG_CMYK, 24}}) {
    int32_t rw = 0, rh = 0;
    const auto px = Render(*c.Bmp, c.C, rw, rh, c.Space);
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    ASSERT_EQ(px.size(), size_t(w * h * 3));
    int worst = 0;
    for (int32_t y = 0; y < h; ++y) {
      const auto* row = static_cast<const uint8_t*>(c.Bmp->GetScanline(y));
      // The PPM holds red first and the scanline blue first, so channel k is compared with byte 2
      // - k.
      for (int32_t x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k)
          worst = std::max(worst, std::abs(int(px[size_t((y * w + x) * 3 + k)]) - int(row[x * 3 + 2 - k])));
    }
    EXPECT_LE(worst, c.Tolerance) << int(c.C);
  }
}

TEST(PSWriter, GhostscriptRendersAGreyJPEGPageAsGrey) {
  const int32_t w = 48, h = 32;
  auto bmp = std::make_unique<TBLBitmap>(w, h, bl24RGB, 0.0, 255);
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(bmp->GetScanline(y));
    // Equal channels make a true grey. The largest value is 47 * 4 + 31 = 219, so the ramp does
    // not wrap.
    for (int32_t x = 0; x < w; ++x) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = uint8_t(x * 4 + y);
  }
  int32_t rw = 0, rh = 0;
  const auto px = Render(*bmp, ioPS_JPEG, rw, rh, ioJPEG_GRAYLEV);
  ASSERT_EQ(px.size(), size_t(w * h * 3));
  // Every output channel is compared with the same grey, so a colour cast fails as well as a wrong
  // brightness.
  int worst = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(px[size_t((y * w + x) * 3 + k)]) - (x * 4 + y)));
  EXPECT_LE(worst, 12);
}

}  // namespace
