// PDF pages through the bridge: the size and resolution rules, rotation,
// pages that do not exist, passwords, information fields, damaged files,
// and the engine-missing switch. Fixtures come from ghostscript's PDF
// writer and qpdf; pixels and fields are compared with pdftoppm and
// pdfinfo on the same bytes.
#include "formats/vector/pdf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "formats/vector/pdf_engine.h"
#include "foundation/defs.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/graphics/colors.h"
#include "platform/graphics/graphics.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace bl {
namespace {

using testsupport::RunTool;
using testsupport::ScratchFolder;

// Three pages: Letter with colour blocks, a line and text; 600 x 600; and
// 200 x 100. The information fields hold Latin, euro and CJK text.
const char* const kPages = R"(%!PS
[ /Title <FEFF00E920AC4E2D6587> /Author (caf\351 \240) /Subject (Pages) /Keywords (one, two)
  /Creator (test) /DOCINFO pdfmark
<< /PageSize [612 792] >> setpagedevice
1 0 0 setrgbcolor 0 0 306 396 rectfill
0 0 1 setrgbcolor 306 396 306 396 rectfill
0 0.5 0 setrgbcolor 100 500 moveto 500 700 lineto 7 setlinewidth stroke
0 setgray /Helvetica findfont 40 scalefont setfont 60 200 moveto (Tolvane 123) show
showpage
<< /PageSize [600 600] >> setpagedevice
0 1 0 setrgbcolor 0 0 300 600 rectfill
showpage
<< /PageSize [200 100] >> setpagedevice
0 0 0 setrgbcolor 0 0 50 100 rectfill
showpage
)";

// Each member string holds the bytes of a file that also stays in folder: tests hand the bytes to
// our reader and the path to pdftoppm or pdfinfo, so both sides see the same data.
struct TFixtures {
  ScratchFolder folder{"tolvane-pdfread"};
  std::string pages, turned, locked, ownerOnly;
};

// Built on the first call and then shared by all tests. The object is never deleted, so the
// pointers that the case tables keep to its strings stay valid until the process ends.
TFixtures& Fixtures() {
  static TFixtures* f = [] {
    auto* made = new TFixtures;
    made->folder.Write("pages.ps", std::vector<uint8_t>(kPages, kPages + std::strlen(kPages)));
    // Without /None ghostscript may turn a page to suit its text, and the sizes and pixel
    // positions expected below would no longer hold.
    RunTool("gs -q -dNOPAUSE -dBATCH -dSAFER -dAutoRotatePages=/None -sDEVICE=pdfwrite -o " +
            made->folder.File("pages.pdf") + " " + made->folder.File("pages.ps"));
    // Only pages 1 and 3 are turned, by 90 and 180 degrees. PixelsMatchPdftoppm relies on exactly
    // these two when it compares our own rotation with the file's.
    RunTool("qpdf --rotate=+90:1 --rotate=+180:3 " + made->folder.File("pages.pdf") + " " +
            made->folder.File("turned.pdf"));
    RunTool("qpdf --encrypt user owner 256 -- " + made->folder.File("pages.pdf") + " " +
            made->folder.File("locked.pdf"));
    // An empty user password gives a file that is encrypted yet opens without a password, while
    // the owner password still exists.
    RunTool("qpdf --encrypt '' owner 256 -- " + made->folder.File("pages.pdf") + " " +
            made->folder.File("owneronly.pdf"));
    auto text = [&](const char* name) {
      std::vector<uint8_t> b = made->folder.Read(name);
      return std::string(b.begin(), b.end());
    };
    made->pages = text("pages.pdf");
    made->turned = text("turned.pdf");
    made->locked = text("locked.pdf");
    made->ownerOnly = text("owneronly.pdf");
    return made;
  }();
  return *f;
}

// A 24-bit picture, top row first, red first.
struct TPicture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

TPicture FromBitmap(const vcl::TBitmap& Bmp) {
  TPicture p{Bmp.Width(), Bmp.Height(), {}};
  for (int32_t y = 0; y < p.height; ++y) {
    // Each row is fetched on its own and only its 3 * width bytes are read, so nothing depends on
    // how rows are spaced in memory. Bytes lie blue, green, red, hence the offsets 2, 1, 0.
    const auto* row = static_cast<const uint8_t*>(Bmp.ScanLine(y));
    for (int32_t x = 0; x < p.width; ++x) p.rgb.insert(p.rgb.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  return p;
}

// Reads a binary PPM: a text header, then the raw samples. Input that does not fit gives a picture
// of width 0, which callers can test for.
TPicture ParsePPM(const std::string& Data) {
  TPicture p;
  std::istringstream in(Data);
  std::string magic;
  int maxval = 0;
  in >> magic >> p.width >> p.height >> maxval;
  // Exactly one whitespace byte parts the header from the samples. Skipping whitespace in general
  // would eat samples too, since a first pixel value of 10 or 32 looks like a line feed or a
  // space.
  in.get();
  // Empty output from a failed tool has no magic and leaves here, before the stream is asked for a
  // position.
  if (magic != "P6" || maxval != 255) return {};
  const size_t at = static_cast<size_t>(in.tellg());
  p.rgb.assign(Data.begin() + static_cast<std::ptrdiff_t>(at), Data.end());
  // The sample count must match the header exactly: 1275 x 1650 needs 6311250 bytes. Widening to
  // size_t first keeps the product out of 32-bit arithmetic.
  if (p.rgb.size() != size_t(p.width) * p.height * 3) return {};
  return p;
}

// pdftoppm's picture of the page (1-based) of File, the crop box drawn.
TPicture Pdftoppm(const std::string& File, int Page, int Dpi) {
  return ParsePPM(RunTool("pdftoppm -cropbox -r " + std::to_string(Dpi) + " -f " + std::to_string(Page) + " -l " +
                          std::to_string(Page) + " " + File));
}

// The largest difference of one channel; -1 when the sizes differ.
int MaxDifference(const TPicture& A, const TPicture& B) {
  if (A.width != B.width || A.height != B.height || A.rgb.size() != B.rgb.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < A.rgb.size(); ++i) worst = std::max(worst, std::abs(int(A.rgb[i]) - int(B.rgb[i])));
  return worst;
}

// The outputs start at 7, a value no test expects in them, so a 0 found after a failed read proves
// that the reader cleared the field and did not just leave it alone.
struct TRead {
  int32_t result = 0, pageWidth = 7, pageHeight = 7, dpiX = 7, dpiY = 7;
};

// Runs one ReadPDFStream call over bytes in memory. Page counts from 0, -1 for RW and RH asks for
// no size so that the viewer's DPI decides, and a null Bmp only measures. The result is the
// document's page count, or -1 on failure.
TRead Read(const std::string& Bytes, int32_t Page, int32_t RW = -1, int32_t RH = -1, int32_t Rotation = 0,
           vcl::TBitmap* Bmp = nullptr, const std::string& Password = "", TIOParams* Params = nullptr,
           vcl::TColor Color = vcl::clWhite) {
  vcl::TMemoryStream stream;
  stream.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  // Writing leaves the position at the end, and the reader would find nothing there.
  stream.SetPosition(0);
  TRead r;
  r.result = ReadPDFStream(Bmp, Params, stream, Page, RW, RH, Password, r.pageWidth, r.pageHeight, r.dpiX, r.dpiY,
                           Rotation, Color, {});
  return r;
}

class PdfRead : public ::testing::Test {
protected:
  void SetUp() override {
    // nullopt lifts a forced engine state, so that the switch thrown by EngineMissing cannot reach
    // another test. TearDown does the same on the way out.
    pdf::SetPDFEngineAvailableOverride(std::nullopt);
    ResetImagingServices();
    CreateGlobalSettings();
    // The settings must exist before this line. Tests that request no size get their scale from
    // here: 150 / 72 pixels per point, unless they set another DPI.
    BLGlobalSettings()->PdfViewerDefaults()->DPI = 150;
  }
  void TearDown() override {
    pdf::SetPDFEngineAvailableOverride(std::nullopt);
    FreeGlobalSettings();
  }
};

// The scale, pixel size, rotation and resolution rules.
TEST_F(PdfRead, SizesAndResolutions) {
  struct Case {
    const char* what;
    int32_t page, rw, rh, rotation;
    // These are the sizes after our rotation, while pageWidth and pageHeight below are in points
    // and ignore it: a quarter turn gives 1650 x 1275 pixels but still reports 612 x 792.
    int32_t width, height;  // pixels
    int32_t pageWidth, pageHeight, dpi;
  };
  // At 150 DPI 612 points give 612 * 150 / 72 = 1275 pixels. In a 600 x 600 box the smaller ratio
  // wins: 600 / 792 = 0.7576, so the width is 463.6, rounded to 464, and the resolution 72 *
  // 0.7576 = 54.5, rounded to 55. For the small page 0.025 gives 1.8, so 2 DPI, and 0.035 gives
  // 2.52, so 3.
  const Case cases[] = {
      {"Letter at the viewer's 150 DPI", 0, -1, -1, 0, 1275, 1650, 612, 792, 150},
      {"Letter into 600 x 600", 0, 600, 600, 0, 464, 600, 612, 792, 55},
      {"one side requested is no request", 0, 600, 0, 0, 1275, 1650, 612, 792, 150},
      {"quarter turn swaps", 0, -1, -1, 1, 1650, 1275, 612, 792, 150},
      {"half turn does not", 0, -1, -1, 2, 1275, 1650, 612, 792, 150},
      {"three quarters swap", 0, 600, 600, 3, 600, 464, 612, 792, 55},
      {"square page", 1, -1, -1, 0, 1250, 1250, 600, 600, 150},
      // 200 x 100 at 0.025 (5 wide) is 2.5 high: half to even gives 2;
      // at 0.035 (7 wide) 3.5 gives 4.
      {"half to even, down", 2, 5, 1000, 0, 5, 2, 200, 100, 2},
      {"half to even, up", 2, 7, 1000, 0, 7, 4, 200, 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vcl::TBitmap bmp;
    const TRead r = Read(Fixtures().pages, c.page, c.rw, c.rh, c.rotation, &bmp);
    EXPECT_EQ(r.result, 3);
    EXPECT_EQ(bmp.Width(), c.width);
    EXPECT_EQ(bmp.Height(), c.height);
    EXPECT_EQ(bmp.PixelFormat(), vcl::pf24bit);
    EXPECT_EQ(r.pageWidth, c.pageWidth);
    EXPECT_EQ(r.pageHeight, c.pageHeight);
    EXPECT_EQ(r.dpiX, c.dpi);
    EXPECT_EQ(r.dpiY, c.dpi);
    // Without a bitmap the same numbers come back.
    const TRead bare = Read(Fixtures().pages, c.page, c.rw, c.rh, c.rotation);
    EXPECT_EQ(bare.result, 3);
    EXPECT_EQ(bare.pageWidth, c.pageWidth);
    EXPECT_EQ(bare.dpiX, c.dpi);
  }
  // A page turned by the file itself is measured turned.
  const TRead turned = Read(Fixtures().turned, 0, -1, -1);
  // The file's own rotation swaps the reported page size, unlike the Rotation argument, which
  // changes only the bitmap.
  EXPECT_EQ(turned.pageWidth, 792);
  EXPECT_EQ(turned.pageHeight, 612);
}

// A page index at or beyond the count draws nothing and leaves no sizes
// behind, yet answers the count; a negative one fails.
TEST_F(PdfRead, PagesThatDoNotExist) {
  // The pages are numbered 0 to 2, so 3 is the first index past the end.
  for (int32_t page : {3, 4, 100}) {
    vcl::TBitmap bmp;
    const TRead r = Read(Fixtures().pages, page, -1, -1, 0, &bmp);
    EXPECT_EQ(r.result, 3) << page;
    EXPECT_EQ(r.pageWidth, 0);
    EXPECT_EQ(r.pageHeight, 0);
    EXPECT_EQ(r.dpiX, 0);
    EXPECT_EQ(r.dpiY, 0);
    EXPECT_EQ(bmp.Width(), 0);
    EXPECT_EQ(bmp.Height(), 0);
  }
  EXPECT_EQ(Read(Fixtures().pages, -1).result, -1);
}

// A page of the largest size PDF allows is refused at 150 DPI rather than
// allocated; one that rounds to no pixels fails with a bitmap and is
// still measured without one.
TEST_F(PdfRead, PagesTooLargeOrTooSmallToDraw) {
  // Builds a one-page file around the given box. It has no cross-reference table, so the reader
  // has to find the objects by scanning for them.
  auto page = [](const char* box) {
    return std::string("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                       "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                       "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox ") +
           box + " >> endobj\ntrailer << /Root 1 0 R >>\n";
  };
  vcl::TBitmap bmp;
  // 14400 points at 150 DPI make 30000 x 30000 pixels, about 2.7 billion bytes at 24 bits.
  TRead r = Read(page("[0 0 14400 14400]"), 0, -1, -1, 0, &bmp);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(bmp.Width(), 0);
  // The same page drawn into 1000 x 1000 succeeds: the limit is on the pixels asked for, not on
  // the page's size in points.
  EXPECT_EQ(Read(page("[0 0 14400 14400]"), 0, 1000, 1000, 0, &bmp).result, 1);
  EXPECT_EQ(bmp.Width(), 1000);
  // With no bitmap there is nothing to allocate, so measuring succeeds at the resolution that was
  // refused above.
  r = Read(page("[0 0 14400 14400]"), 0);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.dpiX, 150);
  vcl::TBitmap thin;
  // The scale is 64 / 1000 = 0.064, so the page is 64 pixels wide and 0.064 high, which rounds to
  // 0.
  EXPECT_EQ(Read(page("[0 0 1000 1]"), 0, 64, 64, 0, &thin).result, -1);
  r = Read(page("[0 0 1000 1]"), 0, 64, 64);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.pageWidth, 1000);
  EXPECT_EQ(r.pageHeight, 1);
}

// The pixels are what pdftoppm draws at the same resolution (within one
// level per channel), turned pages included.
TEST_F(PdfRead, PixelsMatchPdftoppm) {
  const std::string pages = Fixtures().folder.File("pages.pdf"), turned = Fixtures().folder.File("turned.pdf");
  struct Case {
    const char* what;
    const std::string* bytes;
    // page counts from 0 for our reader, while oraclePage counts from 1 for pdftoppm.
    int32_t page, dpi, rotation;
    std::string oracleFile;
    int oraclePage;
  };
  const Case cases[] = {
      {"Letter at 150", &Fixtures().pages, 0, 150, 0, pages, 1},
      {"Letter at 72", &Fixtures().pages, 0, 72, 0, pages, 1},
      {"square at 96", &Fixtures().pages, 1, 96, 0, pages, 2},
      {"small at 144", &Fixtures().pages, 2, 144, 0, pages, 3},
      // Our quarter turn draws what the file turned by 90 degrees shows.
      {"turned by us", &Fixtures().pages, 0, 72, 1, turned, 1},
      {"turned by us, half", &Fixtures().pages, 2, 72, 2, turned, 3},
      {"turned by the file", &Fixtures().turned, 0, 72, 0, turned, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read is given no size here, so this setting alone fixes our resolution, and it must equal
    // the one passed to pdftoppm.
    BLGlobalSettings()->PdfViewerDefaults()->DPI = c.dpi;
    vcl::TBitmap bmp;
    ASSERT_EQ(Read(*c.bytes, c.page, -1, -1, c.rotation, &bmp).result, 3);
    const TPicture oracle = Pdftoppm(c.oracleFile, c.oraclePage, c.dpi);
    // Width 0 means that pdftoppm failed or its output did not parse, and a comparison would say
    // nothing.
    ASSERT_GT(oracle.width, 0);
    EXPECT_LE(MaxDifference(FromBitmap(bmp), oracle), 1) << bmp.Width() << " x " << bmp.Height() << " against "
                                                        << oracle.width << " x " << oracle.height;
  }
}

// Where the page draws nothing the page colour shows, system colours
// resolved.
TEST_F(PdfRead, PageColor) {
  // At 72 DPI a pixel is a point, so the page gives 200 x 100 pixels and the positions below are
  // page coordinates.
  BLGlobalSettings()->PdfViewerDefaults()->DPI = 72;
  // clBtnFace is a system colour that has to be looked up. 0x123456 has three different channels
  // (red 0x56, green 0x34, blue 0x12), so swapped channels would show.
  for (vcl::TColor color : {vcl::clYellow, vcl::clBtnFace, vcl::TColor(0x123456)}) {
    vcl::TBitmap bmp;
    ASSERT_EQ(Read(Fixtures().pages, 2, -1, -1, 0, &bmp, "", nullptr, color).result, 3);
    const TPicture p = FromBitmap(bmp);
    const vcl::TColor rgb = vcl::ColorToRGB(color);
    // Row 50, column 150: (50 * 200 + 150) * 3 = 30450. The black block covers columns 0 to 49
    // only.
    const size_t at = (size_t(50) * p.width + 150) * 3;  // right of the black block
    EXPECT_EQ(p.rgb[at], rgb & 0xFF) << std::hex << color;
    EXPECT_EQ(p.rgb[at + 1], (rgb >> 8) & 0xFF);
    EXPECT_EQ(p.rgb[at + 2], (rgb >> 16) & 0xFF);
    EXPECT_EQ(p.rgb[(size_t(50) * p.width + 10) * 3], 0);  // the black block
  }
}

TEST_F(PdfRead, Passwords) {
  struct Case {
    const std::string* bytes;
    const char* password;
    int32_t result;
  };
  const Case cases[] = {
      {&Fixtures().locked, "", -1},         {&Fixtures().locked, "wrong", -1},
      {&Fixtures().locked, "user", 3},      {&Fixtures().locked, "owner", 3},
      {&Fixtures().ownerOnly, "", 3},
      // A password that is given must be right, even where none is needed
      // (pdfinfo -upw refuses it too).
      {&Fixtures().ownerOnly, "wrong", -1},
      {&Fixtures().ownerOnly, "owner", 3},
  };
  for (const Case& c : cases) {
    vcl::TBitmap bmp;
    const TRead r = Read(*c.bytes, 0, 100, 100, 0, &bmp, c.password);
    EXPECT_EQ(r.result, c.result) << c.password;
    if (c.result < 0) {
      EXPECT_EQ(r.pageWidth, 0);
      EXPECT_EQ(r.dpiX, 0);
    } else {
      // The scale is 100 / 792 = 0.1263, and 612 * 0.1263 = 77.3 rounds to 77.
      EXPECT_EQ(bmp.Width(), 77);
    }
  }
}

// pdfinfo's view of the information fields, raw dates as stored.
TEST_F(PdfRead, MetadataMatchesPdfinfo) {
  for (const char* file : {"pages.pdf", "locked.pdf"}) {
    SCOPED_TRACE(file);
    const std::string path = Fixtures().folder.File(file);
    std::map<std::string, std::string> info;
    std::istringstream lines(RunTool("pdfinfo -enc UTF-8 -rawdates -upw user " + path));
    for (std::string line; std::getline(lines, line);) {
      // The first colon ends the key. Later ones belong to the value, as in a raw date, which
      // itself begins with "D:".
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const size_t value = line.find_first_not_of(' ', colon + 1);
      info[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    TIOParams params;
    const std::string& bytes = std::string(file) == "pages.pdf" ? Fixtures().pages : Fixtures().locked;
    // Both files get the password. pages.pdf is not encrypted, and a password must not make its
    // read fail. No bitmap is passed, as the fields are filled without drawing.
    ASSERT_EQ(Read(bytes, 0, 10, 10, 0, nullptr, "user", &params).result, 3);
    EXPECT_EQ(params.PDF_Title(), "\u00E9\u20AC\u4E2D\u6587");
    EXPECT_EQ(params.PDF_Title(), info["Title"]);
    // In PDF's own text encoding octal 351 is é and octal 240 the euro sign, whereas the title is
    // stored as UTF-16 with a byte order mark.
    EXPECT_EQ(params.PDF_Author(), "caf\u00E9 \u20AC");
    EXPECT_EQ(params.PDF_Author(), info["Author"]);
    EXPECT_EQ(params.PDF_Subject(), info["Subject"]);
    EXPECT_EQ(params.PDF_Keywords(), info["Keywords"]);
    EXPECT_EQ(params.PDF_Creator(), info["Creator"]);
    EXPECT_EQ(params.PDF_Producer(), info["Producer"]);
    // A key that pdfinfo did not print reads as an empty string from the map, so two empty values
    // would compare equal. This check rules that out for the producer.
    EXPECT_FALSE(params.PDF_Producer().empty());
    EXPECT_EQ(params.PDF_CreateDate(), info["CreationDate"]);
    EXPECT_EQ(params.PDF_ModifyDate(), info["ModDate"]);
    EXPECT_EQ(params.PDF_CreateDate().substr(0, 2), "D:");
    EXPECT_EQ(params.PDF_FileVersion(), info["PDF version"]);
  }
}

// Truncated and corrupted files fail, or give the pixels pdftoppm gives
// for the same bytes; they never raise or crash.
TEST_F(PdfRead, DamagedFiles) {
  // This must match the -r 36 given to pdftoppm below. The first page is then only 306 x 396
  // pixels, which keeps the many rounds cheap.
  BLGlobalSettings()->PdfViewerDefaults()->DPI = 36;
  const std::string& good = Fixtures().pages;
  std::vector<std::pair<std::string, std::string>> damaged;
  for (size_t keep : {size_t(0), size_t(5), size_t(9), good.size() / 4, good.size() / 2, good.size() - 40,
                      good.size() - 1})
    damaged.emplace_back("cut at " + std::to_string(keep), good.substr(0, keep));
  // The fixed seed makes each run damage the same positions with the same values, so a failing
  // round can be repeated. The unsigned arithmetic wraps by design.
  uint32_t seed = 12345;
  for (int i = 0; i < 12; ++i) {
    std::string bytes = good;
    // Round i overwrites 1 + i bytes, from 1 up to 12, and the seed runs on from round to round.
    for (int k = 0; k < 1 + i; ++k) {
      seed = seed * 1103515245u + 12345u;
      // The first 15 bytes are spared, so the file still begins as a PDF and the damage reaches
      // the parser. The modulus keeps the position inside the file.
      bytes[15 + (seed >> 8) % (bytes.size() - 15)] = static_cast<char>(seed >> 24);
    }
    damaged.emplace_back("corrupted, seed round " + std::to_string(i), bytes);
  }
  int failed = 0, drawn = 0;
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    Fixtures().folder.Write("damaged.pdf", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    vcl::TBitmap bmp;
    const TRead r = Read(bytes, 0, -1, -1, 0, &bmp);
    if (r.result < 1) {
      ++failed;
      continue;
    }
    ++drawn;
    ScratchFolder& folder = Fixtures().folder;
    std::string out;
    if (!folder.Run("pdftoppm -cropbox -r 36 -f 1 -l 1 damaged.pdf > damaged.ppm", &out)) {
      ADD_FAILURE() << "drawn where pdftoppm fails: " << out;
      continue;
    }
    const std::vector<uint8_t> ppm = folder.Read("damaged.ppm");
    EXPECT_LE(MaxDifference(FromBitmap(bmp), ParsePPM(std::string(ppm.begin(), ppm.end()))), 1);
  }
  // Both outcomes must occur, or one branch of the loop would have gone untested.
  EXPECT_GT(failed, 0);
  EXPECT_GT(drawn, 0);
}

TEST_F(PdfRead, Recognition) {
  struct Case {
    std::string bytes;
    bool pdf;
  };
  const Case cases[] = {
      {"%PDF-1.4\n%rest", true}, {"%PDF-", true},  {" %PDF-1.4\n", false},
      {"%PDF", false},           {"%PS-Adobe", false}, {"", false},
  };
  for (const Case& c : cases) {
    vcl::TMemoryStream stream;
    // Two foreign bytes come first, so the test passes only if the check starts at the current
    // position and not at the start of the stream. The position must also be back at 2 afterwards.
    stream.WriteBuffer("xy", 2);
    stream.WriteBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    stream.SetPosition(2);
    EXPECT_EQ(IsPDFStream(stream), c.pdf) << c.bytes;
    EXPECT_EQ(stream.Position(), 2);
  }
}

// Probing other files never asks for the engine.
TEST_F(PdfRead, ProbingOtherFilesLoadsNoEngine) {
  vcl::TMemoryStream stream;
  stream.WriteBuffer("\x89PNG\r\n\x1A\n....", 12);
  stream.SetPosition(0);
  EXPECT_FALSE(IsPDFStream(stream));
  EXPECT_FALSE(BLGlobalSettings()->CheckedPlugIns().Contains(blpiPDFium));
}

// The engine reads; writing never asks for it.
TEST_F(PdfRead, EngineChoiceAndStatusLines) {
  TBLGlobalSettings& g = *BLGlobalSettings();
  EXPECT_EQ(g.GetDebugStr(3), "PDFium DLL: Available");
  // The same call now expects the version where it first expected "Available", so these two lines
  // cannot change places.
  EXPECT_EQ(g.GetDebugStr(3), "PDFium DLL: v" + pdf::PDFEngineVersion());
  for (TBLImagingEngine requested : {blenAuto, blenNative, blenDLL}) {
    g.SetPDFEngine(requested);
    EXPECT_EQ(g.ActivePDFEngine(false), blenNative) << int(requested);
    EXPECT_EQ(g.ActivePDFEngine(true), blenDLL) << int(requested);
  }
  g.SetPDFEngine(blenAuto);
  EXPECT_EQ(g.GetDebugStr(11), "PDF Engines: DLL, [Native]");
  EXPECT_TRUE(LoadPDFEngine(true, true));
  // mkstemp writes the unique name into this array, so it cannot be a constant literal.
  // GetPDFPageCount takes a file name, which is why a real file is needed.
  char name[] = "/tmp/tolvane-pdfcount-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, Fixtures().pages.data(), Fixtures().pages.size()), ssize_t(Fixtures().pages.size()));
  close(fd);
  EXPECT_EQ(GetPDFPageCount(name), 3);
  // A file that does not exist counts 0 pages here, whereas a failed ReadPDFStream answers -1.
  EXPECT_EQ(GetPDFPageCount(std::string(name) + ".absent"), 0);
  unlink(name);
}

// With the engine missing: the coded message, no recognition, failed
// reads, and the settings say so.
TEST_F(PdfRead, EngineMissing) {
  pdf::SetPDFEngineAvailableOverride(false);
  TBLGlobalSettings& g = *BLGlobalSettings();
  // The log has to be on before the first load attempt, or the message looked for at the end would
  // not be recorded.
  g.SetDLLLoadingLogEnabled(true);
  try {
    LoadPDFEngine(true, true);
    ADD_FAILURE() << "nothing raised";
  } catch (const EBLException& e) {
    EXPECT_EQ(e.Message(), "A required library file (libpoppler-cpp.so.0) was not found");
  }
  // With both arguments false the missing library is reported by the return value, where the call
  // above raises.
  EXPECT_FALSE(LoadPDFEngine(false, false));
  EXPECT_FALSE(LoadPDFEngineLibrary("/nowhere", false));
  vcl::TMemoryStream stream;
  stream.WriteBuffer(Fixtures().pages.data(), static_cast<int64_t>(Fixtures().pages.size()));
  stream.SetPosition(0);
  // Even real PDF bytes are not recognised while the engine is missing.
  EXPECT_FALSE(IsPDFStream(stream));
  vcl::TBitmap bmp;
  const TRead r = Read(Fixtures().pages, 0, -1, -1, 0, &bmp);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.pageWidth, 0);
  EXPECT_EQ(g.GetDebugStr(3), "PDFium DLL: Unavailable");
  EXPECT_EQ(g.GetDebugStr(11), "PDF Engines: [Native]");
  EXPECT_EQ(g.ActivePDFEngine(true), blenNone);
  EXPECT_FALSE(g.ActivePlugIns().Contains(blpiPDFium));
  EXPECT_NE(g.DLLLoadingLog().find("BLPDF: libpoppler-cpp.so.0 not found"), std::string::npos);
}

}  // namespace
}  // namespace bl
