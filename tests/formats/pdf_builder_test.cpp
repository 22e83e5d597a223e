// The PDF document builder: pages and their numbering, the file layout with
// its cross-reference table and trailer, the information dictionary, and
// what independent readers make of the result.
#include "formats/vector/pdf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/text_helpers.h"
#include "layers/layers.h"
#include "params/image_params.h"
#include "params/pdf_info.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/support/exceptions.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/time_zone.h"
#include "tests/support/tool_batch.h"

using namespace bl;
using testsupport::MessageOf;

namespace {

using testsupport::TimeZone;

// Keeps the document identifier fixed for one scope.
class FixedIdentifier {
public:
  // D4 becomes 00 11 22 up to 77, so the identifier prints as 0123456789abcdef0011223344556677,
  // the text that the byte-for-byte tests expect.
  FixedIdentifier() {
    TGUID g;
    g.D1 = 0x01234567;
    g.D2 = 0x89ab;
    g.D3 = 0xcdef;
    for (uint8_t i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(0x10 * i + i);
    TBLPDFBuilder::SetIdentifierForTest(&g);
  }
  // Goes back to generated identifiers. Left fixed, it would break the test that wants two saves
  // to differ.
  ~FixedIdentifier() { TBLPDFBuilder::SetIdentifierForTest(nullptr); }
};

// Keeps what is written, its positions counted from Base, so documents can
// lie (as far as their offsets go) beyond 4 GiB without using the disk.
class OffsetSink : public vcl::TStream {
public:
  // A negative Limit means no limit. Otherwise the sink takes Limit bytes in all and then accepts
  // nothing more.
  explicit OffsetSink(int64_t Base, int64_t Limit = -1) : fBase(Base), fLimit(Limit) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    // At the limit the count is cut, down to 0 when full, and the smaller number is returned: a
    // short write, as on a full disk. Data does not grow past the limit, so the count cannot turn
    // negative.
    if (fLimit >= 0) Count = std::min<int64_t>(Count, fLimit - static_cast<int64_t>(Data.size()));
    Data.append(static_cast<const char*>(Buffer), static_cast<size_t>(Count));
    return Count;
  }
  // The position is the end at all times, so soCurrent and soEnd mean the same. Asking for the
  // position works, with Base counted in; a seek to any other place answers -1 and moves nothing.
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    const int64_t end = fBase + static_cast<int64_t>(Data.size());
    const int64_t to = Origin == vcl::soBeginning ? Offset : end + Offset;
    return to == end ? end : -1;
  }
  std::string Data;

private:
  int64_t fBase, fLimit;
};

std::string Bytes(vcl::TMemoryStream& s) {
  // Takes the whole memory, wherever the stream's position stands after the writing.
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

std::string Written(TBLPDFObject& o) {
  vcl::TMemoryStream s;
  o.Write(s);
  return Bytes(s);
}

// The default time is a fixed one and not 0, because 0 would mean the moment of saving.
std::string Save(TBLPDFBuilder& b, const std::string& Title = "", vcl::TDateTime When = 45000.5) {
  vcl::TMemoryStream s;
  b.SaveToStream(s, Title, "", "", "", "", "", When);
  return Bytes(s);
}

// Checks the cross-reference table and trailer of Doc, whose byte 0 lies at
// offset Base: every entry 20 bytes and pointing at its object's number
// line, startxref at the "x" of "xref", /Size one more than the objects.
// Answers the number of objects.
int CheckXref(const std::string& Doc, int64_t Base = 0) {
  // Searched from the end, so the same letters inside an image's data do not mislead it. The
  // "startxref" line does not match, as no "0 " follows it.
  const size_t xref = Doc.rfind("xref\n0 ");
  EXPECT_NE(xref, std::string::npos);
  if (xref == std::string::npos) return 0;
  const size_t sx = Doc.rfind("startxref\n");
  EXPECT_EQ(std::stoll(Doc.substr(sx + 10)), Base + static_cast<int64_t>(xref));
  // Skips the 7 characters "xref\n0 " to the number of entries.
  size_t p = xref + 7;
  const int size = std::stoi(Doc.substr(p));
  p = Doc.find('\n', p) + 1;
  // Entry 0 heads the list of free objects and has this fixed text. Like the others it is 20 bytes
  // long, so p can step from entry to entry without searching.
  EXPECT_EQ(Doc.substr(p, 20), "0000000000 65535 f \n");
  p += 20;
  for (int n = 1; n < size; ++n, p += 20) {
    const std::string entry = Doc.substr(p, 20);
    EXPECT_TRUE(std::regex_match(entry, std::regex("[0-9]{10} 00000 n \n"))) << entry;
    // Entries count from the start of the stream; taking Base off gives the place in Doc.
    const int64_t at = std::stoll(entry.substr(0, 10)) - Base;
    // Compares the digits of n and the 7 characters " 0 obj\n", so the nth entry has to lead to
    // object n and not just to some object.
    EXPECT_EQ(Doc.compare(static_cast<size_t>(at), std::to_string(n).size() + 7, std::to_string(n) + " 0 obj\n"), 0)
        << "object " << n;
  }
  // After the last entry p stands right behind the table, so a wrong entry count shows up here as
  // well.
  EXPECT_EQ(Doc.compare(p, 8, "trailer\n"), 0);
  EXPECT_NE(Doc.find("<< /Size " + std::to_string(size) + "\n/Root 1 0 R\n/Info 3 0 R\n/ID [<", p), std::string::npos);
  EXPECT_TRUE(Doc.ends_with("\n%%EOF\n"));
  // The size counts the free entry 0, which is no object.
  return size - 1;
}

// The string value of an info entry as it stands in the file (escaped).
std::string InfoEntry(const std::string& Doc, const std::string& Key) {
  const size_t k = Doc.find("/" + Key + " (");
  if (k == std::string::npos) return "(missing)";
  // Key.size() + 3 covers the slash, the blank and the opening parenthesis. The value ends at the
  // first ")" before a line end, so escaped parentheses within it stay part of it.
  const size_t from = k + Key.size() + 3;
  return Doc.substr(from, Doc.find(")\n", from) - from);
}

TEST(PDFBuilder, EngineModeIsNotOffered) {
  EXPECT_EQ(MessageOf([] { TBLPDFBuilder b(true); }), "PDF documents are written by the native writer only");
}

TEST(PDFBuilder, CreationRegistersCatalogResourcesAndInfo) {
  TBLPDFBuilder b;
  EXPECT_EQ(b.CurrentPageIndex(), -1);
  EXPECT_EQ(b.PageCount(), 0);
  const auto& objects = b.IndirectObjects();
  ASSERT_EQ(objects.size(), 3u);
  // Numbers start at 1, so object n lies at place n - 1 of the list; the tests below rely on that.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(objects[static_cast<size_t>(i)]->Index, i + 1);
  // There is no /Pages entry yet: the page tree's root gets its number at saving, when the catalog
  // is completed.
  EXPECT_EQ(Written(*objects[0]), "<< /Type /Catalog\n>>");
  EXPECT_EQ(Written(*objects[1]), "<< /ProcSet [/PDF /ImageB ]\n/XObject << >>\n/Font << >>\n/ExtGState << >>\n>>");
  EXPECT_EQ(objects[1], &b.Resources());
  EXPECT_TRUE(b.Resources().DontFree);
  // Stays empty until saving, where the texts and dates are passed in.
  EXPECT_EQ(Written(*objects[2]), "<< >>");
}

TEST(PDFBuilder, PagesRegisterContentThenPageAndKeepTheirOrder) {
  TBLPDFBuilder b;
  EXPECT_EQ(b.AddPage(100, 200), 0);
  EXPECT_EQ(b.AddPage(300, 400, -1), 1);
  EXPECT_EQ(b.AddPage(500, 600, 1), 1);  // inserted before the second
  EXPECT_EQ(b.AddPage(700, 800, 99), 3);  // beyond the end appends
  EXPECT_EQ(b.CurrentPageIndex(), 3);
  ASSERT_EQ(b.PageCount(), 4);

  const auto& objects = b.IndirectObjects();
  // Three objects from the start and two for each page, its content stream and the page itself.
  ASSERT_EQ(objects.size(), 3u + 2 * 4);
  // The page inserted third has numbers 8 (content) and 9 (page).
  EXPECT_EQ(objects[7], &b.ContentStream(1));
  // The page has no /Parent yet, since the root it names is made at saving.
  EXPECT_EQ(Written(*objects[8]),
            "<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 500 600 ]\n/Contents 8 0 R\n>>");
  // In page order: the 500 x 600 page, inserted at index 1, has moved the 300 x 400 one to index
  // 2.
  const double sizes[4][2] = {{100, 200}, {500, 600}, {300, 400}, {700, 800}};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b.PageSize(i).X, sizes[i][0]) << i;
    EXPECT_EQ(b.PageSize(i).Y, sizes[i][1]) << i;
  }
}

TEST(PDFBuilder, PaperSizeFormsAndCurrentPageRange) {
  TBLPDFBuilder b;
  // Sizes in points. Portrait does not mean taller than wide: Ledger is 1224 x 792 in portrait and
  // Tabloid the reverse. Automatic and unknown sizes give 0 x 0 pages.
  const struct {
    TIOPDFPaperSize Size;
    TBLPageLayout Layout;
    double W, H;
  } cases[] = {
      {blpA4, TBLPageLayout::bllPortrait, 595, 842},     {blpA4, TBLPageLayout::bllLandscape, 842, 595},
      {blpLedger, TBLPageLayout::bllPortrait, 1224, 792}, {blpTabloid, TBLPageLayout::bllPortrait, 792, 1224},
      {blpAuto, TBLPageLayout::bllPortrait, 0, 0},        {blpUnknown, TBLPageLayout::bllLandscape, 0, 0},
  };
  for (const auto& c : cases) {
    const int32_t i = b.AddPage(c.Size, c.Layout);
    EXPECT_EQ(b.PageSize(i).X, c.W) << i;
    EXPECT_EQ(b.PageSize(i).Y, c.H) << i;
  }
  b.SetCurrentPageIndex(2);
  EXPECT_EQ(b.CurrentPageIndex(), 2);
  b.SetCurrentPageIndex(2);
  // PageCount() is the first index past the end, here 6. Each refusal has to leave the current
  // page as it was.
  for (int32_t bad : {-1, b.PageCount(), 1000}) {
    EXPECT_EQ(MessageOf([&] { b.SetCurrentPageIndex(bad); }), "Invalid page index") << bad;
    EXPECT_EQ(b.CurrentPageIndex(), 2);
  }
  TBLPDFBuilder empty;
  // Without pages even index 0 is out of range.
  EXPECT_EQ(MessageOf([&] { empty.SetCurrentPageIndex(0); }), "Invalid page index");
}

TEST(PDFBuilder, ImagePixelsToPointsCounts110PerInch) {
  // Points are pixels * 72 / 110, rounded to the nearest: 1000 gives 654.5 and so 655, 3 gives
  // 1.96 and so 2, 1 gives 0.65 and so 1.
  const struct {
    int32_t Pixels, Points;
  } cases[] = {{0, 0}, {1, 1}, {55, 36}, {110, 72}, {550, 360}, {1100, 720}, {1000, 655}, {-110, -72}, {3, 2}};
  for (const auto& c : cases) EXPECT_EQ(ImagePixelsToPoints(c.Pixels), c.Points) << c.Pixels;
}

TEST(PDFBuilderSave, OneBlankPageByteForByte) {
  // A POSIX zone text counts westward, so -5:30 lies 5:30 east of Greenwich and is written as
  // +05'30' in the file.
  TimeZone zone("<+0530>-5:30");
  FixedIdentifier id;
  TBLPDFBuilder b;
  b.AddPage(blpLetter, TBLPageLayout::bllPortrait);
  // A leap day and the last second before midnight, where rounding the time would change the day.
  const vcl::TDateTime when = vcl::EncodeDate(2024, 2, 29) + vcl::EncodeTime(23, 59, 59, 0);
  const std::string doc = Save(b, "", when);

  // In number order: catalog 1, resources 2, info 3, content 4, page 5 and the root 6, which comes
  // last because it is made at saving. The catalog and the page now point to it.
  const std::string objects[] = {
      "<< /Type /Catalog\n/Pages 6 0 R\n>>",
      "<< /ProcSet [/PDF /ImageB ]\n/XObject << >>\n/Font << >>\n/ExtGState << >>\n>>",
      "<< /CreationDate (D:20240229235959+05'30')\n/ModDate (D:20240229235959+05'30')\n>>",
      "<< /Length 0\n>>\nstream\n\nendstream",
      "<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 612 792 ]\n/Contents 4 0 R\n/Parent 6 0 R\n>>",
      "<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>",
  };
  // These two lines take 9 + 6 = 15 bytes, so the first object starts at offset 15.
  std::string expected = "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n";
  std::string xref = "xref\n0 7\n0000000000 65535 f \n";
  for (int n = 1; n <= 6; ++n) {
    char entry[32];
    // The offset is taken before the object's text is added, so it points at the number line.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", expected.size());
    xref += entry;
    expected += std::to_string(n) + " 0 obj\n" + objects[n - 1] + "\nendobj\n";
  }
  const size_t xrefAt = expected.size();
  expected += xref + "trailer\n<< /Size 7\n/Root 1 0 R\n/Info 3 0 R\n"
                     "/ID [<0123456789abcdef0011223344556677> <0123456789abcdef0011223344556677>]>>\n"
                     "startxref\n" +
              std::to_string(xrefAt) + "\n%%EOF\n";
  EXPECT_EQ(doc, expected);
}

TEST(PDFBuilderSave, CrossReferenceFitsAnyPageCount) {
  for (int pages : {0, 1, 3, 40}) {
    TBLPDFBuilder b;
    for (int i = 0; i < pages; ++i) b.AddPage(100 + i, 200);
    const std::string doc = Save(b);
    // Catalog, resources, info, two per page, the root.
    EXPECT_EQ(CheckXref(doc), 3 + 2 * pages + 1) << pages;
    // The first page is object 5, as 4 is its content stream. Without pages the list has to be
    // empty, but the root is still written.
    EXPECT_NE(doc.find("<< /Type /Pages\n/Kids [" + std::string(pages == 0 ? "" : "5 0 R ")), std::string::npos);
    EXPECT_NE(doc.find("/Count " + std::to_string(pages) + "\n>>"), std::string::npos);
  }
}

TEST(PDFBuilderSave, PositionsBeyond32BitsAndTheTenDigitLimit) {
  {
    // Three thousand million is more than a signed 32-bit number holds (2,147,483,647), so an
    // offset kept in one would come out wrong in the table.
    OffsetSink sink(3'000'000'000LL);
    TBLPDFBuilder b;
    b.AddPage(10, 10);
    b.SaveToStream(sink, "", "", "", "", "", "", 45000);
    EXPECT_EQ(CheckXref(sink.Data, 3'000'000'000LL), 6);
    // Object 1 lies 15 bytes into the document, behind the two opening lines.
    EXPECT_NE(sink.Data.find("3000000015 00000 n \n"), std::string::npos);
  }
  // An entry has ten digits. From the first base, object 1 would start at 9,999,999,990 + 15 =
  // 10,000,000,005, which has eleven; the second base is too large from the first byte on.
  for (int64_t base : {9'999'999'990LL, 20'000'000'000LL}) {
    OffsetSink sink(base);
    TBLPDFBuilder b;
    b.AddPage(10, 10);
    // The save has to raise, since an entry of eleven digits would move all those after it.
    EXPECT_EQ(MessageOf([&] { b.SaveToStream(sink, "", "", "", "", "", "", 45000); }), "Integer out of range");
  }
}

TEST(PDFBuilderSave, IdentifierIsFreshPerSaveAndDatesAgree) {
  std::string ids[2];
  for (auto& id : ids) {
    TBLPDFBuilder b;
    b.AddPage(10, 10);
    const std::string doc = Save(b);
    std::smatch m;
    // Both halves of /ID have to be equal within one document, while two saves have to differ.
    ASSERT_TRUE(std::regex_search(doc, m, std::regex("/ID \\[(<[0-9a-f]{32}>) (<[0-9a-f]{32}>)\\]>>\n")));
    EXPECT_EQ(m[1], m[2]);
    id = m[1];
  }
  EXPECT_NE(ids[0], ids[1]);

  // A creation time of 0 is the moment of saving, in both dates.
  const std::string before = DateTimeToPDFDate(vcl::Now());
  TBLPDFBuilder b;
  const std::string doc = Save(b, "", 0);
  const std::string after = DateTimeToPDFDate(vcl::Now());
  const std::string created = InfoEntry(doc, "CreationDate");
  EXPECT_TRUE(created == before || created == after) << created;
  EXPECT_EQ(InfoEntry(doc, "ModDate"), created);
}

TEST(PDFBuilderSave, InfoEntriesInOrderAndOnlyWhenGiven) {
  TBLPDFBuilder b;
  vcl::TMemoryStream s;
  // The texts are title, author, subject, keywords, creator and producer, in that order. Author
  // and keywords are left empty to see that they get no entry.
  b.SaveToStream(s, "T", "", "S", "", "C", "P", 45000);
  const std::string doc = Bytes(s);
  const size_t info = doc.find("3 0 obj\n");
  // Starts at the object's number line, so the order and the lack of anything between the entries
  // are checked in one comparison.
  const std::string head = "3 0 obj\n<< /Title (T)\n/Subject (S)\n/Creator (C)\n/Producer (P)\n/CreationDate (";
  EXPECT_EQ(doc.compare(info, head.size(), head), 0) << doc.substr(info, 80);
  EXPECT_EQ(doc.find("/Author"), std::string::npos);
  EXPECT_EQ(doc.find("/Keywords"), std::string::npos);
}

TEST(PDFBuilderSave, InfoTextsInPDFDocEncodingOrUTF16) {
  // In the third case each sign beyond ASCII has one byte of its own, the euro being A0. In the
  // fifth the euro stands beside an ideograph without one, so it too takes two bytes, 20 AC. The
  // UTF-16 texts begin with FE FF and are given with their length, as a zero byte would end the
  // last one early.
  const struct {
    const char* Text;
    std::string Stored;
  } cases[] = {
      {"Plain (1) \\ x", "Plain \\(1\\) \\\\ x"},
      {"Caf\u00e9 \u00fc", "Caf\xE9 \xFC"},
      {"5 \u20ac \u2022 \u2122 \u0141", "5 \xA0 \x80 \x92 \x95"},
      // No byte in PDFDocEncoding: the whole text turns UTF-16BE.
      {"\u65e5\u672c", std::string("\xFE\xFF\x65\xE5\x67\x2C", 6)},
      {"\u20ac\u65e5", std::string("\xFE\xFF\x20\xAC\x65\xE5", 6)},
      // A parenthesis inside UTF-16 stays escaped; the soft hyphen has no byte.
      {"(\u00ad", std::string("\xFE\xFF\x00\\(\x00\xAD", 7)},
  };
  for (const auto& c : cases) {
    TBLPDFBuilder b;
    EXPECT_EQ(InfoEntry(Save(b, c.Text), "Title"), c.Stored) << c.Text;
  }
}

TEST(PDFBuilderSave, ReadersAcceptTheDocument) {
  testsupport::ScratchFolder dir;
  // One title that fits PDFDocEncoding and one that needs UTF-16, so pdfinfo has to decode both
  // forms.
  const std::string titles[] = {"Caf\u00e9 \u20ac (draft)", "\u65e5\u672c\u8a9e \u00e9 \u20ac"};
  for (const std::string& title : titles) {
    TBLPDFBuilder b;
    b.AddPage(blpA4, TBLPageLayout::bllPortrait);
    b.AddPage(740, 380);
    b.AddPage(blpLedger, TBLPageLayout::bllPortrait);
    const std::string file = dir / "doc.pdf";
    b.SaveToFile(file, title, "Au\u00f0or", "", "k1 k2", "", "", 45000);

    // The document is judged by programs that share no code with the builder: qpdf for its
    // structure, pdfinfo for the texts and page boxes.
    EXPECT_NE(testsupport::RunTool("qpdf --check '" + file + "'", true).find("No syntax or stream encoding errors"),
              std::string::npos);
    const std::string info = testsupport::RunTool("pdfinfo -enc UTF-8 -f 1 -l 3 -box '" + file + "'");
    EXPECT_NE(info.find("Title:           " + title + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Author:          Au\u00f0or\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Pages:           3\n"), std::string::npos) << info;
    // The gap between the numbers is a pattern, because pdfinfo pads its columns.
    const char* boxes[] = {"595.00 +842.00", "740.00 +380.00", "1224.00 +792.00"};
    for (int page = 1; page <= 3; ++page)
      EXPECT_TRUE(std::regex_search(
          info, std::regex("Page +" + std::to_string(page) + " MediaBox: +0\\.00 +0\\.00 +" + boxes[page - 1] + "\n")))
          << page << "\n" << info;
  }
}

TEST(PDFBuilderSave, FailuresRaiseAndKeepTheOldFile) {
  // A short write anywhere in the document raises.
  for (int64_t limit : {5, 40, 300}) {
    OffsetSink sink(0, limit);
    TBLPDFBuilder b;
    b.AddPage(10, 10);
    EXPECT_THROW(b.SaveToStream(sink, "", "", "", "", "", "", 45000), vcl::EWriteError) << limit;
  }

  testsupport::ScratchFolder dir;
  const std::string file = dir / "old.pdf";
  dir.Write("old.pdf", {'o', 'l', 'd'});
  TBLPDFBuilder b;
  b.AddPage(10, 10);
  // This save succeeds and uses the builder up.
  b.SaveToFile(dir / "first.pdf", "", "", "", "", "", "", 45000);
  // A builder is saved once; the failed second save leaves the target alone.
  EXPECT_THROW(b.SaveToFile(file, "", "", "", "", "", "", 45000), vcl::EInvalidOperation);
  EXPECT_EQ(dir.Read("old.pdf"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++files;
  // Only old.pdf and first.pdf: the failed save left no temporary file behind.
  EXPECT_EQ(files, 2u);

  TBLPDFBuilder c;
  // This failure comes before any writing and does not use the builder up; the same one saves
  // below.
  EXPECT_THROW(c.SaveToFile(dir / "no/such/folder.pdf", "", "", "", "", "", "", 45000), vcl::EFCreateError);
  // Replacing works and the new document is whole.
  c.SaveToFile(file, "", "", "", "", "", "", 45000);
  const std::vector<uint8_t> bytes = dir.Read("old.pdf");
  // Without pages there are the catalog, the resources, the info and the root.
  EXPECT_EQ(CheckXref(std::string(bytes.begin(), bytes.end())), 4);
}

TEST(PDFBuilderPages, LayerPagesAddTheirMarginsInPixels) {
  // Layer 0 is a blank image (skipped), the others invisible or masks: no
  // layer draws, only the page is laid out.
  layers::TBLLayerList list;
  auto& base = static_cast<layers::TBLImageLayer&>(list.Add(layers::NewLayer(layers::bllkImage)));
  ASSERT_TRUE(base.Bitmap().Allocate(1100, 550, bl24RGB, 0, 255));
  list.Add(layers::NewLayer(layers::bllkShape)).SetVisible(false);
  list.Add(layers::NewLayer(layers::bllkImage)).SetIsMask(true);

  std::vector<int32_t> percents;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  progress.OnProgress = [&](vcl::TObject*, int32_t per) { percents.push_back(per); };

  TBLPDFBuilder b;
  // 1120 x 560 pixels; a size given is taken in points as it is.
  EXPECT_EQ(b.AddPageWithLayers(list, 0, 100, 5, 10, progress), 0);
  EXPECT_EQ(b.AddPageWithLayers(list, 300, 200, 5, 10, progress), 1);
  // Inserted at the front, so the two pages made before move to 1 and 2.
  EXPECT_EQ(b.AddPageWithLayers(list, 300, 0, 0, 0, progress, 0), 0);
  // Each of the three calls reports its start and nothing more, since no layer draws. This is
  // checked before the calls with params, which take no progress record.
  EXPECT_EQ(percents, (std::vector<int32_t>{0, 0, 0}));

  TIOParams params(nullptr);
  params.SetPDF_PaperWidth(0);
  params.SetPDF_PageMargin(10);
  EXPECT_EQ(b.AddPageWithLayers(list, params), 3);
  layers::TBLLayerList empty;
  // Without layers only the margins are left: 20 x 20 pixels, which are 13 points.
  EXPECT_EQ(b.AddPageWithLayers(empty, params), 4);

  // In page order. Without margins 1100 x 550 pixels are 720 x 360 points; with 10 at the sides
  // and 5 above and below, 1120 x 560 are 733 x 367; with 10 all round, 1120 x 570 are 733 x 373.
  const double sizes[5][2] = {{720, 360}, {733, 367}, {300, 200}, {733, 373}, {13, 13}};
  ASSERT_EQ(b.PageCount(), 5);
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(b.PageSize(i).X, sizes[i][0]) << i;
    EXPECT_EQ(b.PageSize(i).Y, sizes[i][1]) << i;
  }
}

TEST(PDFBuilderPages, ImagePageWithoutRoomStaysBlank) {
  // Margins that leave no box, or an empty bitmap: the page is made, and
  // nothing is drawn (a size of 0 would mean the bitmap's own size).
  TBLBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(40, 20, bl24RGB, 0, 255));
  TIOParams params(nullptr);
  params.SetPDF_PaperWidth(100);
  // A height of 15 less two margins of 8 leaves -1 for the image.
  params.SetPDF_PaperHeight(15);
  params.SetPDF_PageMargin(8);
  TBLPDFBuilder b;
  EXPECT_EQ(b.AddPageWithImage(bitmap, params), 0);
  TBLBitmap none;
  params.SetPDF_PaperWidth(0);
  // The empty bitmap adds nothing, so the page is the two margins, 3 + 3 = 6.
  params.SetPDF_PageMargin(3);
  EXPECT_EQ(b.AddPageWithImage(none, params), 1);
  EXPECT_EQ(b.PageSize(0).X, 100);
  EXPECT_EQ(b.PageSize(1).X, 6);
  // No image object may be made either: an unused one would still be written into the file.
  EXPECT_TRUE(b.Images().empty());
  EXPECT_TRUE(b.ContentStream(0).Data().empty());
  EXPECT_TRUE(b.ContentStream(1).Data().empty());
}

// ---- Image pages (drawn by the page content operations)

// A 24-bit image whose every pixel differs from its neighbours in all
// three channels; with Alpha, a ramp of opacities.
void FillPattern(TBLBitmap& B, int32_t W, int32_t H, TBLPixelFormat Format, bool Alpha) {
  // On failure this leaves the helper only; the calling test goes on.
  ASSERT_TRUE(B.Allocate(W, H, Format, 0, 255));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      if (Format == bl1g) {
        // Blocks 3 pixels wide and 2 high, so their edges fall at changing places within the
        // bytes.
        B.SetPixels_bl1g(x, y, ((x / 3) + (y / 2)) % 2 == 0);
      } else {
        // The row is filled directly and not through SetPixels, in the order blue, green, red.
        auto* row = static_cast<uint8_t*>(B.GetScanline(y));
        row[3 * x + 0] = static_cast<uint8_t>(x * 7 + y);       // blue
        row[3 * x + 1] = static_cast<uint8_t>(y * 5 + 3 * x);   // green
        row[3 * x + 2] = static_cast<uint8_t>(200 - x - 2 * y);  // red
      }
    }
  // The opacity grows by 9 a step and wraps at 256: a sum of 28 gives 252, and 29 gives 5.
  if (Alpha)
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) B.AlphaChannel()->SetPixels_bl8(x, y, static_cast<uint8_t>((x + y) * 9));
}

// A binary PPM as the renderers write it (comment lines allowed).
struct PPM {
  // A width of 0 tells that the data could not be read, so the callers' size checks fail on it.
  int Width = 0, Height = 0;
  std::string Pixels;
};
PPM ReadPPM(const std::vector<uint8_t>& Data) {
  PPM out;
  const std::string d(Data.begin(), Data.end());
  size_t p = 0;
  std::vector<int> numbers;
  if (d.compare(0, 2, "P6") != 0) return out;
  p = 2;
  // Collects width, height and the largest value. Blanks are passed over and a # skips to the end
  // of its line; a comment without a line end sets p to npos, which ends the loop.
  while (numbers.size() < 3 && p < d.size()) {
    if (std::isspace(static_cast<unsigned char>(d[p]))) {
      ++p;
    } else if (d[p] == '#') {
      p = d.find('\n', p);
    } else {
      size_t e = p;
      while (e < d.size() && std::isdigit(static_cast<unsigned char>(d[e]))) ++e;
      numbers.push_back(std::stoi(d.substr(p, e - p)));
      p = e;
    }
  }
  if (numbers.size() < 3 || p >= d.size()) return out;
  // p stands on the single blank after the third number; the pixels begin right behind it, even if
  // their first byte looks like a blank.
  out.Pixels = d.substr(p + 1);
  // Three bytes a pixel have to come out exactly. Otherwise the size stays 0, although Pixels is
  // already filled.
  if (out.Pixels.size() != static_cast<size_t>(numbers[0]) * static_cast<size_t>(numbers[1]) * 3) return out;
  out.Width = numbers[0];
  out.Height = numbers[1];
  return out;
}

// The operators' number form: two decimals, whatever the value.
std::string Fixed2(double V) {
  char buf[64];
  // to_chars does not depend on the locale, so the point stays a point: 46 gives "46.00".
  auto r = std::to_chars(buf, buf + sizeof buf, V, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

// Pixels as R, G, B from the top.
std::string RGBBytes(TBLBitmap& B) {
  std::string out;
  for (int32_t y = 0; y < B.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
    for (int32_t x = 0; x < B.Width(); ++x) {
      if (B.PixelFormat() == bl1g) {
        // The leftmost pixel is the highest bit: x = 0 is shifted down by 7 and x = 7 by 0. A set
        // bit is white.
        const char v = (row[x / 8] >> (7 - x % 8)) & 1 ? '\xFF' : '\x00';
        out.append(3, v);
      } else {
        // Rows hold blue, green, red; the file and the renderers' pictures have red first.
        out += static_cast<char>(row[3 * x + 2]);
        out += static_cast<char>(row[3 * x + 1]);
        out += static_cast<char>(row[3 * x + 0]);
      }
    }
  }
  return out;
}

TEST(PDFBuilderImages, OneImagePageByteForByte) {
  // Three hours west of Greenwich in POSIX form, so the dates end in -03'00'.
  TimeZone zone("<-0300>3");
  FixedIdentifier id;
  TBLBitmap bitmap;
  FillPattern(bitmap, 110, 55, bl24RGB, false);
  TIOParams params(nullptr);
  params.SetPDF_PaperWidth(0);
  params.SetPDF_PageMargin(10);
  // Uncompressed, so that the expected image object can be built from the bitmap's own bytes.
  params.SetPDF_Compression(ioPDF_UNCOMPRESSED);
  TBLPDFBuilder b;
  EXPECT_EQ(b.AddPageWithImage(bitmap, params), 0);
  const vcl::TDateTime when = vcl::EncodeDate(2023, 12, 31) + vcl::EncodeTime(1, 2, 3, 0);
  vcl::TMemoryStream s;
  b.SaveToStream(s, "Page", "", "", "", "", "Tolvane", when);
  const std::string doc = Bytes(s);

  // 110 x 55 pixels are 72 x 36 points; with margins of 10 the page is
  // 92 x 56 and the image's centre lies at (46, 28) from the bottom left.
  const std::string pixels = RGBBytes(bitmap);
  // The operators apply from the last to the first: the unit square is moved by -0.5 so that its
  // middle lies at the origin, scaled to 72 x 36 and moved to (46, 28). Its corner (0, 0) goes to
  // (-36, -18) and then to (10, 10), which is the margin.
  const std::string content =
      "\nq\n1. 0. 0. 1. 46.00 28.00 cm\n72.00 0. 0. 36.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ";
  // The image is made after its page and gets number 6, which moves the root to 7. Its length is
  // 110 * 55 * 3 = 18,150 bytes.
  const std::string objects[] = {
      "<< /Type /Catalog\n/Pages 7 0 R\n>>",
      "<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm0 6 0 R\n>>\n/Font << >>\n/ExtGState << /GSF255 << /ca 1\n>>\n>>\n>>",
      "<< /Title (Page)\n/Producer (Tolvane)\n/CreationDate (D:20231231010203-03'00')\n"
      "/ModDate (D:20231231010203-03'00')\n>>",
      "<< /Length " + std::to_string(content.size()) + "\n>>\nstream\n" + content + "\nendstream",
      "<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 92 56 ]\n/Contents 4 0 R\n/Parent 7 0 R\n>>",
      "<< /Type /XObject\n/Subtype /Image\n/Length 18150\n/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n/Width 110\n"
      "/Height 55\n>>\nstream\n" + pixels + "\nendstream",
      "<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>",
  };
  std::string expected = "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n";
  std::string xref = "xref\n0 8\n0000000000 65535 f \n";
  for (int n = 1; n <= 7; ++n) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", expected.size());
    xref += entry;
    expected += std::to_string(n) + " 0 obj\n" + objects[n - 1] + "\nendobj\n";
  }
  const size_t xrefAt = expected.size();
  expected += xref + "trailer\n<< /Size 8\n/Root 1 0 R\n/Info 3 0 R\n"
                     "/ID [<0123456789abcdef0011223344556677> <0123456789abcdef0011223344556677>]>>\n"
                     "startxref\n" +
              std::to_string(xrefAt) + "\n%%EOF\n";
  // Stops on different sizes, so the loop below can index both texts alike.
  ASSERT_EQ(doc.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both binary documents; the loop
  // shows the first difference instead.
  EXPECT_TRUE(doc == expected);
  for (size_t i = 0; i < doc.size(); ++i)
    if (doc[i] != expected[i]) {
      ADD_FAILURE() << "first difference at " << i << ": " << doc.substr(i > 40 ? i - 40 : 0, 80);
      break;
    }
}

TEST(PDFBuilderImages, ImagePlacementFollowsPaperMarginAndOptions) {
  // The room is the paper less both margins: 300 x 200 with 10 leaves 280 x 180, where a 2:1 image
  // becomes 280 x 140. An image that is only shrunk and fits keeps its pixel count as points, 110
  // x 55, and not 72 x 36. Centred it stands at (300 - 110) / 2 = 95 and at 72, from 72.5.
  const struct {
    int32_t ImgW, ImgH, PaperW, PaperH, Margin;
    bool ShrinkOnly, Centered;
    double PageW, PageH, X, Y, W, H;  // the image's box from the top left
  } cases[] = {
      {1100, 550, 0, 0, 10, false, false, 740, 380, 10, 10, 720, 360},
      {1100, 550, 0, 600, 10, false, false, 740, 380, 10, 10, 720, 360},  // one side < 1: fit the image
      {110, 55, 300, 200, 10, false, false, 300, 200, 10, 10, 280, 140},  // enlarged
      {110, 55, 300, 200, 10, true, false, 300, 200, 10, 10, 110, 55},
      {110, 55, 300, 200, 10, true, true, 300, 200, 95, 72, 110, 55},
      {110, 55, 300, 200, 10, false, true, 300, 200, 10, 30, 280, 140},
      {55, 550, 300, 200, 0, false, true, 300, 200, 140, 0, 20, 200},  // height limited
      {2000, 1000, 100, 100, 0, true, false, 100, 100, 0, 0, 100, 50},  // shrunk even when shrink only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ImgW) + "x" + std::to_string(c.ImgH) + " on " + std::to_string(c.PaperW) + "x" +
                 std::to_string(c.PaperH));
    TBLBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(c.ImgW, c.ImgH, bl24RGB, 0, 255));
    TIOParams params(nullptr);
    params.SetPDF_PaperWidth(c.PaperW);
    params.SetPDF_PaperHeight(c.PaperH);
    params.SetPDF_PageMargin(c.Margin);
    TIOPDFImageOptions options;
    if (c.ShrinkOnly) options.Include(blpioShrinkOnly);
    if (c.Centered) options.Include(blpioCentered);
    params.SetPDF_ImageOptions(options);
    params.SetPDF_Compression(ioPDF_UNCOMPRESSED);
    TBLPDFBuilder b;
    b.AddPageWithImage(bitmap, params);
    EXPECT_EQ(b.PageSize(0).X, c.PageW);
    EXPECT_EQ(b.PageSize(0).Y, c.PageH);
    const std::vector<uint8_t>& data = b.ContentStream(0).Data();
    const std::string content(data.begin(), data.end());
    // PDF counts from the bottom and the table from the top, hence PageH - Y - H / 2. In the third
    // case the centre lies at 10 + 140 = 150 and 200 - 10 - 70 = 120.
    const std::string cm = "\n1. 0. 0. 1. " + Fixed2(c.X + c.W / 2) + " " + Fixed2(c.PageH - c.Y - c.H / 2) + " cm\n" +
                           Fixed2(c.W) + " 0. 0. " + Fixed2(c.H) + " 0. 0. cm\n";
    EXPECT_NE(content.find(cm), std::string::npos) << content << "\nwanted " << cm;

    // What a reader takes as the page's boxes.
    testsupport::ScratchFolder dir;
    b.SaveToFile(dir / "page.pdf", "", "", "", "", "", "", 45000);
    // No crop box is set here, and a reader then takes the media box for it, so both have to show
    // the page size.
    const std::string info = testsupport::RunTool("pdfinfo -f 1 -l 1 -box '" + (dir / "page.pdf") + "'");
    for (const char* box : {"MediaBox", "CropBox"})
      EXPECT_TRUE(std::regex_search(info, std::regex(std::string("Page +1 ") + box + ": +0\\.00 +0\\.00 +" +
                                                     Fixed2(c.PageW) + " +" + Fixed2(c.PageH) + "\n")))
          << info;
  }
}

TEST(PDFBuilderImages, ManyPagesShareOneSpillFile) {
  // Each image and soft mask goes to the builder's one spill file: 600
  // pages with alpha hold one descriptor, not 1,200.
  auto openFiles = [] {
    // The listing itself holds a descriptor while it counts. It does so in both counts and cancels
    // out.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  TBLBitmap bitmap;
  FillPattern(bitmap, 4, 3, bl24RGB, true);
  TIOParams params(nullptr);
  params.SetPDF_Compression(ioPDF_UNCOMPRESSED);
  const size_t before = openFiles();
  TBLPDFBuilder b;
  for (int i = 0; i < 600; ++i) b.AddPageWithImage(bitmap, params);
  EXPECT_LE(openFiles(), before + 1);
  // One image and one soft mask for each of the 600 pages.
  ASSERT_EQ(b.Images().size(), 1200u);
  for (const auto& image : b.Images()) {
    // Flushed images have handed their bytes to the spill file and keep none in memory.
    EXPECT_TRUE(image->Flushed());
    EXPECT_TRUE(image->Data().empty());
  }
  ASSERT_NE(b.SpillFile().File(), nullptr);
  // Each page gives 12 bytes of mask and 36 of colour, 28,800 in all, so nothing is written twice
  // and nothing is padded.
  EXPECT_EQ(b.SpillFile().Size(), 600 * (4 * 3 + 4 * 3 * 3));

  testsupport::ScratchFolder dir;
  b.SaveToFile(dir / "many.pdf", "", "", "", "", "", "", 45000);
  const std::vector<uint8_t> bytes = dir.Read("many.pdf");
  // Four objects a page (content, page, image and mask), three from the start and the root: 2,404.
  EXPECT_EQ(CheckXref(std::string(bytes.begin(), bytes.end())), 3 + 600 * 4 + 1);
  // Over the 2,400 objects qpdf gives memory back to the system some ten
  // thousand times, each a system call that costs here: a higher trim
  // threshold takes its check from seconds to a fraction of one, and
  // changes nothing it reports.
  EXPECT_NE(testsupport::RunTool("env MALLOC_TRIM_THRESHOLD_=268435456 qpdf --check '" + (dir / "many.pdf") + "'", true)
                .find("No syntax or stream"),
            std::string::npos);
}

// Each compression is a test of its own: the checks start a few tools per
// document, which adds up to seconds per compression.
struct TPDFCompressionCase {
  TIOPDFCompression Compression;
  // Becomes part of the file names and is the test's name in GoogleTest, so it has to be unique
  // and made of letters, digits or underscores.
  const char* Name;
  const char* Enc1;   // pdfimages' "enc" for a bilevel image
  const char* Enc24;  // and for a colour image
};

class PDFBuilderImagesEach : public ::testing::TestWithParam<TPDFCompressionCase> {};

TEST_P(PDFBuilderImagesEach, ReadersAcceptEveryFormatAndAlpha) {
  testsupport::ScratchFolder dir;
  const TPDFCompressionCase& c = GetParam();
  // Every document saved first; the checkers and pdftoppm run from one
  // shell, ghostscript renders every rendered document in one run (its
  // pages numbered in the order of the files, one page each).
  struct TDoc {
    std::string Name, Source, Kind, Color;
    bool Alpha, Exact, Rendered;
    // Places of the document's commands in the batch, as Add returned them. Poppler means
    // something only when Rendered is set.
    size_t Check, List, Poppler;
    // Counted from 1 like ghostscript's output files; 0 for a document that is not rendered.
    int GhostPage;
  };
  std::vector<TDoc> docs;
  testsupport::ShellBatch tools(dir);
  std::string ghostFiles;
  int ghostPages = 0;
  for (TBLPixelFormat format : {bl1g, bl24RGB})
    for (bool alpha : {false, true})
      for (int pages : {1, 3}) {
        // Leaves six documents for each compression, two bilevel and four in colour, of which the
        // two with one page and no alpha are rendered.
        if (format == bl1g && alpha) continue;  // bilevel images carry no soft mask
        const std::string name = std::string(c.Name) + (format == bl1g ? "-1" : "-24") + (alpha ? "a" : "") + "-" +
                                 std::to_string(pages);
        TBLBitmap bitmap;
        FillPattern(bitmap, 110, 55, format, alpha);
        TIOParams params(nullptr);
        params.SetPDF_PaperWidth(0);
        params.SetPDF_PageMargin(0);
        params.SetPDF_Compression(c.Compression);
        TBLPDFBuilder b;
        for (int i = 0; i < pages; ++i) b.AddPageWithImage(bitmap, params);
        const std::string file = dir / (name + ".pdf");
        b.SaveToFile(file, name, "", "", "", "", "", 0);
        // The source pixels are kept as text because the bitmap is gone by the time the renderings
        // are compared.
        TDoc d{name, RGBBytes(bitmap), format == bl1g ? c.Enc1 : c.Enc24, format == bl1g ? "gray +1 +1" : "rgb +3 +8",
               alpha,
               // (bilevel JPEG is written as Group 3)
               c.Compression != ioPDF_JPEG || format == bl1g, pages == 1 && !alpha, 0, 0, 0, 0};
        d.Check = tools.Add("qpdf --check '" + file + "'", true);
        d.List = tools.Add("pdfimages -list '" + file + "'", false);
        if (d.Rendered) {
          d.Poppler = tools.Add("pdftoppm -r 440 -singlefile '" + file + "' '" + (dir / name) + "'", false);
          // Raised only where a file joins ghostFiles, so the number stays in step with
          // ghostscript's page count.
          d.GhostPage = ++ghostPages;
          ghostFiles += " '" + file + "'";
        }
        docs.push_back(d);
      }
  ASSERT_TRUE(tools.Run());
  testsupport::RunTool("gs -q -dSAFER -sDEVICE=ppmraw -r110 -o '" + (dir / "gs-%d.ppm") + "'" + ghostFiles);

  for (const TDoc& d : docs) {
    SCOPED_TRACE(d.Name);
    EXPECT_EQ(tools[d.Check].status, 0) << tools[d.Check].output;
    EXPECT_NE(tools[d.Check].output.find("No syntax or stream encoding errors"), std::string::npos);
    EXPECT_EQ(tools[d.List].status, 0);
    const std::string& list = tools[d.List].output;
    // Looks at the first image on page 1, its size, colour form and coding. The leading line break
    // keeps the match at the start of a row.
    EXPECT_TRUE(std::regex_search(
        list, std::regex("\\n +1 +0 image +110 +55 +" + d.Color + " +" + d.Kind + " ")))
        << list;
    if (d.Alpha)
      EXPECT_TRUE(std::regex_search(list, std::regex("\\n +1 +1 smask +110 +55 +gray +1 +8 +image "))) << list;
    else
      EXPECT_EQ(list.find("smask"), std::string::npos) << list;
    if (!d.Rendered) continue;

    // 110 pixels per inch: ghostscript at 110 DPI gives the source back,
    // exactly but for JPEG.
    // Poppler makes an image that ends on a pixel edge one pixel wider
    // (and smooths it) below four times its size, so pdftoppm renders
    // at 440 DPI and every fourth pixel is read.
    EXPECT_EQ(tools[d.Poppler].status, 0);
    const struct {
      const char* Renderer;
      std::string Output;
      int Step;
    } renderers[] = {
        {"gs", "gs-" + std::to_string(d.GhostPage) + ".ppm", 1},
        {"pdftoppm", d.Name + ".ppm", 4},
    };
    const std::string& source = d.Source;
    for (const auto& render : renderers) {
      SCOPED_TRACE(render.Renderer);
      const PPM ppm = ReadPPM(dir.Read(render.Output));
      // The page is 72 x 36 points: 110 x 55 pixels at 110 DPI and 440 x 220 at 440.
      ASSERT_EQ(ppm.Width, 110 * render.Step);
      ASSERT_EQ(ppm.Height, 55 * render.Step);
      int worst = 0;
      double total = 0;
      for (int y = 0; y < 55; ++y)
        for (int x = 0; x < 110; ++x)
          for (int k = 0; k < 3; ++k) {
            // Reads inside the block that stands for one source pixel: with a step of 4, x = 10 is
            // read at 42, away from the block's left edge; with a step of 1 nothing is added.
            const size_t at = (static_cast<size_t>(y * render.Step + render.Step / 2) * static_cast<size_t>(ppm.Width) +
                               static_cast<size_t>(x * render.Step + render.Step / 2)) * 3 + static_cast<size_t>(k);
            const size_t from = (static_cast<size_t>(y) * 110 + static_cast<size_t>(x)) * 3 + static_cast<size_t>(k);
            // Through uint8_t first, as a plain char may be signed and 0xFF would then count as
            // -1.
            const int diff = std::abs(static_cast<int>(static_cast<uint8_t>(ppm.Pixels[at])) -
                                      static_cast<int>(static_cast<uint8_t>(source[from])));
            worst = std::max(worst, diff);
            total += diff;
          }
      // JPEG: the mean error of a busy pattern at the default quality.
      if (d.Exact)
        EXPECT_EQ(worst, 0);
      else
        EXPECT_LE(total / static_cast<double>(source.size()), 8.0) << worst;
    }
  }
}

// The two fax codings apply to bilevel images only, so colour images under them are listed as
// plain "image"; JPEG applies to colour only, and its bilevel images show as "ccitt".
INSTANTIATE_TEST_SUITE_P(PDFBuilderImages, PDFBuilderImagesEach,
                         ::testing::Values(TPDFCompressionCase{ioPDF_UNCOMPRESSED, "none", "image", "image"},
                                           TPDFCompressionCase{ioPDF_RLE, "rle", "image", "image"},
                                           TPDFCompressionCase{ioPDF_G4FAX, "g4", "ccitt", "image"},
                                           TPDFCompressionCase{ioPDF_G3FAX2D, "g3", "ccitt", "image"},
                                           TPDFCompressionCase{ioPDF_JPEG, "jpeg", "ccitt", "jpeg"},
                                           TPDFCompressionCase{ioPDF_LZW, "lzw", "image", "image"}),
                         [](const ::testing::TestParamInfo<TPDFCompressionCase>& Info) { return Info.param.Name; });

TEST(PDFBuilderPages, LayerPagesDrawVisibleLayersInOrder) {
  // Layer 0 (a picture), a shape, an invisible shape, a mask of the shape
  // and a second picture: each visible non-mask layer reports progress and
  // draws itself; a blank layer 0 is left out.
  for (bool blankBase : {false, true}) {
    SCOPED_TRACE(blankBase ? "blank base" : "picture base");
    layers::TBLLayerList list;
    auto& base = static_cast<layers::TBLImageLayer&>(list.Add(layers::NewLayer(layers::bllkImage)));
    // Blank here means set up and not drawn on; the size is the same in both runs, so the page
    // size and the progress have to agree.
    if (blankBase)
      ASSERT_TRUE(base.Bitmap().Allocate(110, 55, bl24RGB, 0, 255));
    else
      FillPattern(base.Bitmap(), 110, 55, bl24RGB, false);
    layers::TBLLayer& shape = list.Add(layers::NewLayer(layers::bllkShape));
    shape.SetPosX(10);
    shape.SetPosY(5);
    shape.SetWidth(40);
    shape.SetHeight(20);
    list.Add(layers::NewLayer(layers::bllkShape)).SetVisible(false);
    auto& mask = static_cast<layers::TBLImageLayer&>(list.Add(layers::NewLayer(layers::bllkImage)));
    // A mask with a bitmap of its own: drawn by mistake, it would report progress and break the
    // list of percentages below.
    ASSERT_TRUE(mask.Bitmap().Allocate(40, 20, bl8g, 128, 255));
    mask.SetIsMask(true);
    auto& top = static_cast<layers::TBLImageLayer&>(list.Add(layers::NewLayer(layers::bllkImage)));
    FillPattern(top.Bitmap(), 22, 11, bl24RGB, false);
    top.SetPosX(55);

    std::vector<int32_t> percents;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    progress.OnProgress = [&](vcl::TObject*, int32_t per) { percents.push_back(per); };
    TBLPDFBuilder b;
    EXPECT_EQ(b.AddPageWithLayers(list, 0, 0, 0, 0, progress), 0);
    // The layers at places 1 and 4 report 1/6 and 4/6 of 100, rounded to 17 and 67. Places 2 and 3
    // draw nothing but still count. The 0 comes in both runs, even when layer 0 is blank.
    EXPECT_EQ(percents, (std::vector<int32_t>{0, 17, 67}));
    EXPECT_EQ(b.PageSize(0).X, 72);
    EXPECT_EQ(b.PageSize(0).Y, 36);
    const std::vector<uint8_t>& data = b.ContentStream(0).Data();
    const std::string content(data.begin(), data.end());
    // The pictures in list order, the shape between them.
    const size_t first = content.find(" Do\n");
    EXPECT_EQ(first == std::string::npos, false);
    EXPECT_EQ(content.find(" Do\n", first + 1) == std::string::npos, blankBase);

    testsupport::ScratchFolder dir;
    b.SaveToFile(dir / "layers.pdf", "", "", "", "", "", "", 45000);
    EXPECT_NE(testsupport::RunTool("qpdf --check '" + (dir / "layers.pdf") + "'", true).find("No syntax or stream"),
              std::string::npos);
    const std::string list2 = testsupport::RunTool("pdfimages -list '" + (dir / "layers.pdf") + "'");
    // The base picture is the only one of 110 x 55, so this line is there exactly when the base
    // was drawn.
    EXPECT_EQ(std::regex_search(list2, std::regex("\\n +1 +0 image +110 +55 ")), !blankBase) << list2;
    // The top picture is image 1 behind a drawn base and image 0 without it, so both numbers are
    // accepted.
    EXPECT_TRUE(std::regex_search(list2, std::regex("\\n +1 +[01] image +22 +11 "))) << list2;
  }
}

}  // namespace
