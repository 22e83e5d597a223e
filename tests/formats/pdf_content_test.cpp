// What the PDF builder draws on a page: the operators each drawing appends,
// the image streams and resources they add, and what poppler and
// ghostscript make of whole documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/vector/pdf_builder.h"
#include "foundation/defs.h"
#include "params/image_params.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"
#include "tests/formats/bmp_test_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

using namespace bl;

namespace {

// Takes the length from Size() instead of stopping at a terminator, because image data contains
// zero bytes that must survive the copy.
std::string Bytes(vcl::TMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// Serialises the object into a fresh stream on each call, so the result shows the object as it
// stands at that moment, dictionary changes included.
std::string Written(TBLPDFObject& o) {
  vcl::TMemoryStream s;
  o.Write(s);
  return Bytes(s);
}

// The text holds the operators of the drawings made so far, not just the last one. Tests that draw
// several times on one page therefore search it or collect matches, and those comparing the whole
// string draw once first or use a new builder.
std::string Content(const TBLPDFBuilder& b, int32_t Page = 0) {
  const auto& d = b.ContentStream(Page).Data();
  return std::string(d.begin(), d.end());
}

// A key that was not added yields "(none)", so a comparison fails with readable text instead of
// dereferencing a null pointer.
std::string ResourceText(const TBLPDFBuilder& b, const char* Key) {
  TBLPDFObject* o = b.Resources().Find(Key);
  return o == nullptr ? std::string("(none)") : Written(*o);
}

// The dictionary and the data of a written stream object.
struct StreamParts {
  std::string dict, data;
};
// Cuts a written stream object at its stream keywords. When they are missing or overlap, the whole
// text comes back as dict with empty data, which then shows up in the failing comparison.
StreamParts Split(TBLPDFStreamObject& s) {
  const std::string all = Written(s);
  // The first opening keyword ends the dictionary, while the closing one is searched from the
  // back, since binary data may itself contain the word endstream. Both positions are checked
  // before the 8 characters of "\nstream\n" are added to skip the opening keyword.
  const size_t open = all.find("\nstream\n");
  const size_t close = all.rfind("\nendstream");
  if (open == std::string::npos || close == std::string::npos || close < open + 8) return {all, ""};
  return {all.substr(0, open), all.substr(open + 8, close - open - 8)};
}

// Builds a repeatable colour test picture without an alpha channel being touched; tests that want
// transparency fill the channel afterwards. Rows 0 to 6, 14 to 20 and so on are flat in their left
// half, which gives the compressors runs as well as noise.
std::unique_ptr<TBLBitmap> MakeRGB(int32_t W, int32_t H) {
  auto bmp = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0.0, 255);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(bmp->GetScanline(y));
    for (int32_t x = 0; x < W; ++x) {
      // Flat stretches (runs) next to noise, every channel different.
      const bool flat = (y / 7) % 2 == 0 && x < W / 2;
      // The bytes are stored blue, green, red, so a missing swap in the builder changes the result
      // at once. The noise wraps into a byte: at x = 10, y = 7 blue is 370 + 77 = 447, stored as
      // 191.
      row[x * 3 + 0] = uint8_t(flat ? 30 : (x * 37 + y * 11) & 0xFF);   // blue
      row[x * 3 + 1] = uint8_t(flat ? 140 : (x * 5 + y * 53) & 0xFF);   // green
      row[x * 3 + 2] = uint8_t(flat ? 220 : (x * 91 + y * 3) & 0xFF);   // red
    }
  }
  return bmp;
}

// A chequerboard of cells 6 wide and 4 high, with a pixel inverted where x * y leaves 3 when
// divided by 13. Pixel (3, 1) lies in a white cell but has product 3, so it is black. Cells 6 wide
// do not line up with byte borders, and the specks break up long runs.
bool BilevelWhite(int32_t x, int32_t y) { return ((x / 6 + y / 4) % 2 == 0) != ((x * y) % 13 == 3); }

// Sets the pixels one by one from BilevelWhite, where true means a set bit, and a set bit is
// expected to be drawn white.
std::unique_ptr<TBLBitmap> MakeBilevel(int32_t W, int32_t H) {
  auto bmp = std::make_unique<TBLBitmap>(W, H, bl1g, 0.0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) bmp->SetPixels_bl1g(x, y, BilevelWhite(x, y));
  return bmp;
}

// Returns one capture group for each match, in text order. An optional group that took no part
// gives an empty string, and the strings are copies, so Text may be a temporary of the calling
// expression.
std::vector<std::string> Matches(const std::string& Text, const std::string& Pattern, int Group = 1) {
  std::vector<std::string> out;
  // The expression needs a name because the iterator keeps a pointer to it; a temporary passed to
  // the iterator would be gone before the next step.
  const std::regex re(Pattern);
  for (auto it = std::sregex_iterator(Text.begin(), Text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[Group].str());
  return out;
}

// ---------------------------------------------------------------- images

TEST(PdfContent, TwoPixelImageWritesRedFirstAndSevenOperators) {
  TBLPDFBuilder b;
  b.AddPage(612, 792);
  TBLBitmap bmp(2, 1, bl24RGB, 0.0, 255);
  auto* row = static_cast<uint8_t*>(bmp.GetScanline(0));
  const uint8_t stored[] = {1, 2, 3, 4, 5, 6};  // B G R, B G R
  std::copy(std::begin(stored), std::end(stored), row);
  // The rectangle is given as left, top, width and height with y running down from the top of the
  // page. PDF runs y upwards, so the block moves to the rectangle's centre: 100 + 200 / 2 = 200
  // across.
  b.AddImage(100, 50, 200, 100, bmp, 0, 1, ioPDF_UNCOMPRESSED);

  ASSERT_EQ(b.Images().size(), 1u);
  TBLPDFStreamObject& image = *b.Images()[0];
  EXPECT_TRUE(image.Flushed());
  const StreamParts parts = Split(image);
  // The stored bytes 1 2 3 are blue, green, red; DeviceRGB takes red first, so each pixel leaves
  // as 3 2 1 and 6 5 4.
  EXPECT_EQ(parts.data, std::string("\x03\x02\x01\x06\x05\x04", 6));
  EXPECT_EQ(parts.dict,
            "<< /Type /XObject\n/Subtype /Image\n/Length 6\n/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n"
            "/Width 2\n/Height 1\n>>");
  // Centre (200, 792 - 50 - 50), then the unit square scaled and centred.
  EXPECT_EQ(Content(b),
            "\nq\n1. 0. 0. 1. 200.00 692.00 cm\n200.00 0. 0. 100.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm"
            "\n/GSF255 gs\n/lm0 Do\nQ");
  // The object number is read from the image itself, so the test does not depend on how many
  // objects the builder made before it.
  EXPECT_EQ(ResourceText(b, "XObject"), "<< /lm0 " + std::to_string(image.Index) + " 0 R\n>>");
  EXPECT_EQ(ResourceText(b, "ExtGState"), "<< /GSF255 << /ca 1\n>>\n>>");
}

TEST(PdfContent, ImageSizeRotationAndOpacityShapeTheBlock) {
  TBLPDFBuilder b;
  b.AddPage(400, 300);
  auto bmp = MakeRGB(40, 20);
  // 0 keeps the bitmap's side, -1 follows the other side's proportion.
  b.AddImage(10, 20, 0, -1, *bmp, 90, 0.5, ioPDF_UNCOMPRESSED);
  // Width 0 becomes the bitmap's 40, and height -1 follows as 20. The centre is 10 + 20 = 30
  // across and 300 - 20 - 10 = 270 up. A quarter turn has cosine 0 and sine 1, which gives the
  // second matrix, and opacity 0.5 selects level 127.
  EXPECT_EQ(Content(b),
            "\nq\n1. 0. 0. 1. 30.00 270.00 cm\n0.00 1.00 -1.00 0.00 0 0 cm\n40.00 0. 0. 20.00 0. 0. cm"
            "\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF127 gs\n/lm0 Do\nQ");
  b.AddImage(0, 0, 80, -1, *bmp, 0, 1, ioPDF_UNCOMPRESSED);
  // The height comes from the width given, 80 * 20 / 40 = 40. The first block scales by 40 and 20,
  // so this text can only come from the second drawing.
  EXPECT_NE(Content(b).find("\n80.00 0. 0. 40.00 0. 0. cm"), std::string::npos);
}

TEST(PdfContent, SoftMaskOnlyForRealTransparencyAndItComesFirst) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  auto clear = MakeRGB(3, 2);
  // The channel starts fully opaque; two samples then differ, one partly and one wholly
  // transparent, in different rows, so that the mask's row order is checked too.
  clear->AlphaChannel()->Fill(255);
  static_cast<uint8_t*>(clear->AlphaChannel()->GetScanline(1))[2] = 0;
  static_cast<uint8_t*>(clear->AlphaChannel()->GetScanline(0))[0] = 77;
  b.AddImage(0, 0, 3, 2, *clear, 0, 1, ioPDF_UNCOMPRESSED);
  // One AddImage call appends two stream objects here, the mask at 0 and the picture at 1. The
  // picture's /SMask entry names the mask's object number.
  ASSERT_EQ(b.Images().size(), 2u);
  TBLPDFStreamObject& mask = *b.Images()[0];
  TBLPDFStreamObject& image = *b.Images()[1];
  const StreamParts m = Split(mask);
  EXPECT_EQ(m.dict,
            "<< /Length 6\n/Type /XObject\n/Subtype /Image\n/ColorSpace /DeviceGray\n/BitsPerComponent 8\n"
            "/Width 3\n/Height 2\n>>");
  // The length is passed because the last sample is zero; built from the bare literal the string
  // would end after five bytes. 77 is 0x4d, the top left sample.
  EXPECT_EQ(m.data, std::string("\x4d\xff\xff\xff\xff\x00", 6));
  // The colour data is still 3 * 2 * 3 = 18 bytes: transparency goes only into the mask and leaves
  // the samples unmixed.
  EXPECT_EQ(Split(image).dict, "<< /Type /XObject\n/Subtype /Image\n/Length 18\n/ColorSpace /DeviceRGB\n"
                               "/BitsPerComponent 8\n/Width 3\n/Height 2\n/SMask " +
                                   std::to_string(mask.Index) + " 0 R\n>>");
  EXPECT_LT(mask.Index, image.Index);
  // The mask took lm0: the image is lm1, and only the image is a resource.
  EXPECT_NE(Content(b).find("\n/lm1 Do"), std::string::npos);
  EXPECT_EQ(ResourceText(b, "XObject"), "<< /lm1 " + std::to_string(image.Index) + " 0 R\n>>");

  // An alpha channel that is 255 everywhere writes no mask.
  auto opaque = MakeRGB(3, 2);
  opaque->AlphaChannel()->Fill(255);
  b.AddImage(0, 0, 3, 2, *opaque, 0, 1, ioPDF_UNCOMPRESSED);
  ASSERT_EQ(b.Images().size(), 3u);
  // The count rose by one instead of two, and the name moved on to lm2, so the number in a name
  // counts image streams, masks included.
  EXPECT_EQ(Split(*b.Images()[2]).dict.find("/SMask"), std::string::npos);
  EXPECT_NE(Content(b).find("\n/lm2 Do"), std::string::npos);
}

// Runs each pixel format through the compressions and compares the whole dictionary, so the order
// of its entries is part of what is checked.
TEST(PdfContent, EachCompressionWritesItsFilterAndLayout) {
  struct Case {
    TBLPixelFormat format;
    TIOPDFCompression compression;
    std::string entries;  // between /Length n and /Width
    // What PDF_Compression() returns on the caller's parameters after the call; it differs from
    // the requested value only in the bilevel JPEG case.
    TIOPDFCompression after;
  };
  // The text up to and including "/BlackIs1 true" is 15 characters long. The cases write their own
  // /K line and that entry, then append substr(15), which begins at the line feed before /Columns.
  // A change to the start of this string must change that number as well.
  const std::string ccitt =
      " /BlackIs1 true\n/Columns 20\n/Rows 5\n/EndOfLine false\n/Uncompressed true\n"
      "/EncodedByteAlign false\n/EndOfBlock false\n>>\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n";
  const std::string rgb = "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n";
  const Case cases[] = {
      {bl24RGB, ioPDF_UNCOMPRESSED, rgb, ioPDF_UNCOMPRESSED},
      {bl24RGB, ioPDF_RLE, rgb, ioPDF_RLE},  // colour has no run-length road
      {bl24RGB, ioPDF_G4FAX, rgb, ioPDF_G4FAX},
      {bl24RGB, ioPDF_G3FAX2D, rgb, ioPDF_G3FAX2D},
      {bl24RGB, ioPDF_LZW, "/Filter /LZWDecode\n" + rgb, ioPDF_LZW},
      {bl24RGB, ioPDF_JPEG, "/Filter /DCTDecode\n" + rgb, ioPDF_JPEG},
      {bl1g, ioPDF_UNCOMPRESSED, "/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", ioPDF_UNCOMPRESSED},
      {bl1g, ioPDF_RLE, "/Filter [/RunLengthDecode ]\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", ioPDF_RLE},
      {bl1g, ioPDF_G4FAX, "/Filter /CCITTFaxDecode\n/DecodeParms << /K -1\n/BlackIs1 true" + ccitt.substr(15),
       ioPDF_G4FAX},
      {bl1g, ioPDF_G3FAX2D, "/Filter /CCITTFaxDecode\n/DecodeParms << /K 1\n/BlackIs1 true" + ccitt.substr(15),
       ioPDF_G3FAX2D},
      {bl1g, ioPDF_LZW, "/Filter /LZWDecode\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", ioPDF_LZW},
      // A bilevel image has no DCT road: two-dimensional fax, and the
      // caller's parameters say so afterwards.
      {bl1g, ioPDF_JPEG, "/Filter /CCITTFaxDecode\n/DecodeParms << /K 1\n/BlackIs1 true" + ccitt.substr(15),
       ioPDF_G3FAX2D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.format)) + " compression " + std::to_string(int(c.compression)));
    TBLPDFBuilder b;
    b.AddPage(100, 100);
    auto bmp = c.format == bl1g ? MakeBilevel(20, 5) : MakeRGB(20, 5);
    TIOParams params;
    // The compression travels in the parameters here instead of as an argument, because this form
    // of AddImage also writes results back, and those are checked below.
    params.SetPDF_Compression(c.compression);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    b.AddImage(0, 0, 20, 5, *bmp, 0, 1, params, progress);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(params.PDF_Compression(), c.after);
    // The call leaves the depth and the number of samples it used in the parameters: 1 and 1 for
    // bilevel, 8 and 3 for colour.
    EXPECT_EQ(params.BitsPerSample(), c.format == bl1g ? 1 : 8);
    EXPECT_EQ(params.SamplesPerPixel(), c.format == bl1g ? 1 : 3);
    const StreamParts parts = Split(*b.Images().back());
    // The expected /Length is computed from the data found between the stream keywords, so the
    // entry must agree with the bytes written, whatever size a compressor produces.
    const std::string head = "<< /Type /XObject\n/Subtype /Image\n/Length " + std::to_string(parts.data.size()) + "\n";
    EXPECT_EQ(parts.dict, head + c.entries + "/Width 20\n/Height 5\n>>");
    // Colour cases without a filter must hold the plain samples, 20 * 5 * 3 = 300 bytes, even
    // where RLE or fax was requested. LZW and JPEG start their entries with a filter and do not
    // come in here.
    if (c.format == bl24RGB && c.entries == rgb) {
      EXPECT_EQ(parts.data.size(), 20u * 5 * 3);
    }
    if (c.format == bl1g && c.compression == ioPDF_UNCOMPRESSED) {
      // Each row is padded to whole bytes: 20 pixels take 3 bytes, so five rows make 15.
      ASSERT_EQ(parts.data.size(), 3u * 5);
      // Stored rows, set bits white.
      EXPECT_EQ(uint8_t(parts.data[0]), *static_cast<uint8_t*>(bmp->GetScanline(0)));
    }
  }
}

// Undoes the coding by hand and compares with the bitmap's rows laid end to end. How the encoder
// splits its runs is left open; only the decoded bytes count.
TEST(PdfContent, RunLengthDataDecodesToTheJoinedRows) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  auto bmp = MakeBilevel(21, 9);
  b.AddImage(0, 0, 21, 9, *bmp, 0, 1, ioPDF_RLE);
  const std::string coded = Split(*b.Images()[0]).data;
  std::string decoded;
  for (size_t i = 0; i < coded.size();) {
    // A length byte below 128 announces that many plus one literal bytes, one above 128 repeats
    // the next byte 257 minus n times, and 128 ends the data. So 2 copies three bytes, and 254
    // repeats one byte three times.
    const auto n = uint8_t(coded[i++]);
    if (n == 128) break;
    if (n < 128) {
      decoded += coded.substr(i, n + 1u);
      i += n + 1u;
    } else {
      decoded.append(257u - n, coded[i++]);
    }
  }
  std::string rows;
  // 21 pixels fill two bytes and five bits of a third, so 3 bytes are taken from each row, padding
  // bits included.
  for (int32_t y = 0; y < 9; ++y) rows.append(static_cast<const char*>(bmp->GetScanline(y)), 3);
  EXPECT_EQ(decoded, rows);
}

// The JPEG stream's component count, from its frame header.
int JPEGComponents(const std::string& Data) {
  // Looks for a baseline or extended sequential frame marker. The component count lies 9 bytes
  // after the marker's 0xFF: two marker bytes, two of length, one of precision, and two each for
  // height and width. The bound i + 9 keeps that read inside the data; 0 means no such frame was
  // found.
  for (size_t i = 0; i + 9 < Data.size(); ++i)
    if (uint8_t(Data[i]) == 0xFF && (uint8_t(Data[i + 1]) == 0xC0 || uint8_t(Data[i + 1]) == 0xC1))
      return uint8_t(Data[i + 9]);
  return 0;
}

// The dictionary's colour space and the component count inside the JPEG data are read separately,
// because a reader needs both to agree. The two four-component settings must come out as
// three-component RGB.
TEST(PdfContent, JPEGDeclaresTheColourSpaceItWrote) {
  struct Case {
    TIOJPEGColorspace space;
    const char* declared;
    int components;
  };
  const Case cases[] = {{ioJPEG_YCbCr, "/DeviceRGB", 3},
                        {ioJPEG_RGB, "/DeviceRGB", 3},
                        {ioJPEG_GRAYLEV, "/DeviceGray", 1},
                        // Four components would need a decode the page lacks.
                        {ioJPEG_CMYK, "/DeviceRGB", 3},
                        {ioJPEG_YCbCrK, "/DeviceRGB", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.space));
    TBLPDFBuilder b;
    b.AddPage(100, 100);
    auto bmp = MakeRGB(16, 16);
    TIOParams params;
    params.SetPDF_Compression(ioPDF_JPEG);
    params.SetJPEG_ColorSpace(c.space);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    b.AddImage(0, 0, 16, 16, *bmp, 0, 1, params, progress);
    const StreamParts parts = Split(*b.Images()[0]);
    // The dictionary is streamed into the message so that a failure shows which colour space was
    // declared instead.
    EXPECT_NE(parts.dict.find("/ColorSpace " + std::string(c.declared) + "\n"), std::string::npos) << parts.dict;
    EXPECT_EQ(JPEGComponents(parts.data), c.components);
    EXPECT_EQ(params.JPEG_ColorSpace(), c.space);  // the caller's setting stays
  }
}

TEST(PdfContent, OtherPixelFormatsAreDrawnAsRGB) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  // An 8-bit grey bitmap stands for the formats that are neither bilevel nor 24-bit colour. Its
  // samples x * 60 + y stay below 182, so none of them wraps.
  TBLBitmap grey(4, 2, bl8g, 0.0, 255);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 4; ++x) static_cast<uint8_t*>(grey.GetScanline(y))[x] = uint8_t(x * 60 + y);
  b.AddImage(0, 0, 4, 2, grey, 0, 1, ioPDF_UNCOMPRESSED);
  const StreamParts parts = Split(*b.Images()[0]);
  ASSERT_EQ(parts.data.size(), 24u);
  // Bytes 9 to 11 are the fourth pixel of the first row, whose grey value is 3 * 60 = 180; as RGB
  // it must appear three times over.
  EXPECT_EQ(parts.data.substr(9, 3), std::string(3, char(180)));
  EXPECT_NE(parts.dict.find("/DeviceRGB"), std::string::npos);
  EXPECT_EQ(grey.PixelFormat(), bl8g);  // the caller's bitmap is left alone
}

// ---------------------------------------------------------------- opacity

TEST(PdfContent, OpacityStatesByLevelKeepTheirFirstValue) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  auto bmp = MakeRGB(2, 2);
  struct Step {
    double opacity;
    const char* state;
  };
  // Trunc(opacity x 255), clamped; a level once made keeps its first value.
  const Step steps[] = {{0.5, "GSF127"}, {0.5019, "GSF127"}, {1, "GSF255"}, {0, "GSF0"},
                        {1.7, "GSF255"}, {-0.2, "GSF0"},     {0.999, "GSF254"}};
  for (const Step& s : steps) {
    b.AddImage(0, 0, 2, 2, *bmp, 0, s.opacity, ioPDF_UNCOMPRESSED);
    EXPECT_NE(Content(b).rfind(std::string("/") + s.state + " gs\n/lm"), std::string::npos) << s.opacity;
  }
  // The states stand in order of first use, and the seven steps leave only four of them. Exactly 0
  // and 1 are written without decimals, while 0.999 is rounded to 1.00 yet keeps its own level
  // 254.
  EXPECT_EQ(ResourceText(b, "ExtGState"),
            "<< /GSF127 << /ca 0.50\n>>\n/GSF255 << /ca 1\n>>\n/GSF0 << /ca 0\n>>\n/GSF254 << /ca 1.00\n>>\n>>");

  // Stroke states are counted apart; a line without width is invisible.
  b.AddLinePath(std::vector<TDPoint>{{1, 1}, {5, 5}}, false, vcl::clRed, 0, 1, blpdfButtCaps, false, vcl::clNone, 1);
  // A line colour of none also selects level 0, despite the opacity of 0.5 passed with it.
  b.AddLinePath(std::vector<TDPoint>{{1, 1}, {5, 5}}, false, vcl::clNone, 2, 0.5, blpdfButtCaps, false, vcl::clNone,
                1);
  b.AddLinePath(std::vector<TDPoint>{{1, 1}, {5, 5}}, false, vcl::clRed, 2, 0.5, blpdfButtCaps, false, vcl::clNone, 1);
  const std::string content = Content(b);
  EXPECT_EQ(Matches(content, R"(/(GSS\d+) gs)"), (std::vector<std::string>{"GSS0", "GSS0", "GSS127"}));
  // GSS0 was selected twice but stands in the resources once. Stroke states use /CA where the fill
  // states above use /ca.
  EXPECT_NE(ResourceText(b, "ExtGState").find("/GSS0 << /CA 0\n>>\n/GSS127 << /CA 0.50\n>>"), std::string::npos);
}

// ---------------------------------------------------------------- text

TEST(PdfContent, StandardFontNamesByNameAndStyle) {
  using vcl::fsBold;
  using vcl::fsItalic;
  // The four style sets cover the four faces of a text family: regular, bold, italic, and both
  // together.
  const vcl::TFontStyles none, bold{fsBold}, italic{fsItalic}, both{fsBold, fsItalic};
  struct Case {
    const char* name;
    vcl::TFontStyles style;
    bool anyToHelvetica;
    const char* expected;
  };
  // A name that is itself a standard font is found without regard to case and keeps its own face.
  // Otherwise the family is recognised from the name and the style picks the face. An empty result
  // means no standard font fits; anyToHelvetica turns that into the Helvetica face of the same
  // style.
  const Case cases[] = {
      {"times-bold", none, false, "Times-Bold"},  // the table's spelling
      {"COURIER-OBLIQUE", none, false, "Courier-Oblique"},
      {"symbol", none, false, "Symbol"},
      {"Symbol", bold, true, "Symbol"},
      {"Symbol", bold, false, ""},
      {"zapfdingbats", bold, false, "zapfdingbats"},
      {"Times New Roman", none, false, "Times-Roman"},
      {"Times New Roman", both, false, "Times-BoldItalic"},
      {"times", bold, false, "Times-Bold"},
      {"Times", italic, false, "Times-Italic"},
      {"Courier New", italic, false, "Courier-Oblique"},
      {"Liberation Courier", both, false, "Courier-BoldOblique"},
      {"Arial", bold, false, "Helvetica-Bold"},
      {"helvetica", italic, false, "Helvetica-Oblique"},
      {"Arial", both, false, "Helvetica-BoldOblique"},
      {"Verdana", none, false, ""},
      {"Verdana", none, true, "Helvetica"},
      {"Verdana", both, true, "Helvetica-BoldOblique"},
      {"New Times", none, false, ""},  // "TIMES" only at the start
  };
  for (const Case& c : cases)
    EXPECT_EQ(PDFStandardFontName(c.name, c.style, c.anyToHelvetica), c.expected)
        << c.name << " " << c.anyToHelvetica;
}

TEST(PdfContent, TextBlockAndFontNumbers) {
  TBLPDFBuilder b;
  b.AddPage(600, 800);
  // The baseline is placed a font size below Y, so the vertical position is 800 - 20 - 12 = 768.
  // Parentheses and the backslash would end or alter a PDF string, so the expected text carries a
  // backslash before each.
  b.AddText(10, 20, "a(b)\\c", 12, "Courier", 0, vcl::clRed, 1, vcl::clBlue, 0.5, blpdfFillStroke, 2);
  // Fill colour and state come first, then stroke colour, state and width, and only then the text
  // object. Both sets are present because mode 2 fills and strokes, and the stroke opacity of 0.5
  // picks GSS127.
  EXPECT_EQ(Content(b),
            "\nq\n1. 0. 0. 1. 10.00 768.00 cm\n1.00 0.00 0.00 rg\n/GSF255 gs\n0.00 0.00 1.00 RG\n/GSS127 gs"
                "\n2.00 w\nBT\n/F0 12.00 Tf\n2 Tr\n(a\\(b\\)\\\\c) Tj\nET\nQ");

  // Names match without regard to case; a new standard name is added; a
  // name that is not standard takes font 0.
  b.AddText(0, 0, "x", 10, "courier", 0, vcl::clBlack, 1, vcl::clBlack, 1, blpdfFillText, 1);
  b.AddText(0, 0, "x", 10, "Times-Roman", 0, vcl::clBlack, 1, vcl::clBlack, 1, blpdfFillText, 1);
  b.AddText(0, 0, "x", 10, "Arial", 0, vcl::clBlack, 1, vcl::clBlack, 1, blpdfFillText, 1);
  b.AddText(0, 0, "x", 10, "times-roman", 0, vcl::clBlack, 1, vcl::clBlack, 1, blpdfFillText, 1);
  // In drawing order: Courier makes font 0, courier finds it, Times-Roman becomes 1, Arial falls
  // back to 0 and times-roman finds 1. In this form of AddText, Arial is therefore drawn in
  // Courier here, since font 0 is whichever font came first.
  EXPECT_EQ(Matches(Content(b), R"(/F(\d+) )"), (std::vector<std::string>{"0", "0", "1", "0", "1"}));
  EXPECT_EQ(b.Fonts(), (std::vector<std::string>{"Courier", "Times-Roman"}));
  // The resource dictionary numbers the fonts as Fonts() lists them, so the index in that list is
  // the number used after /F.
  EXPECT_EQ(ResourceText(b, "Font"),
            "<< /F0 << /Type /Font\n/Subtype /Type1\n/BaseFont /Courier\n/Encoding /WinAnsiEncoding\n>>\n"
            "/F1 << /Type /Font\n/Subtype /Type1\n/BaseFont /Times-Roman\n/Encoding /WinAnsiEncoding\n>>\n>>");
}

TEST(PdfContent, FontZeroExistsWhenTheFirstNameIsNotStandard) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  // The fallback is font 0, which does not exist yet on a new builder, so Helvetica has to be
  // created before the text can refer to it.
  b.AddText(0, 0, "x", 10, "Comic Sans", 0, vcl::clBlack, 1, vcl::clBlack, 1, blpdfFillText, 1);
  EXPECT_EQ(b.Fonts(), std::vector<std::string>{"Helvetica"});
  EXPECT_NE(ResourceText(b, "Font").find("/F0 << /Type /Font\n/Subtype /Type1\n/BaseFont /Helvetica\n"),
            std::string::npos);
  EXPECT_NE(Content(b).find("/F0 10.00 Tf"), std::string::npos);

  // With Helvetica there, Arial is drawn with it: no second font.
  TBLPDFBuilder c;
  c.AddPage(100, 100);
  c.AddText(0, 0, "x", 10, "Helvetica", 0, vcl::clBlack, 1, vcl::clBlack, 1, blpdfFillText, 1);
  c.AddText(0, 0, "y", 10, "Arial", 0, vcl::clBlack, 1, vcl::clBlack, 1, blpdfFillText, 1);
  EXPECT_EQ(c.Fonts(), std::vector<std::string>{"Helvetica"});
  EXPECT_EQ(Matches(Content(c), R"(/F(\d+) )"), (std::vector<std::string>{"0", "0"}));
}

TEST(PdfContent, TextGoesOutInTheFontsCodePage) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  // é and € exist in the code page; the CJK character does not.
  b.AddText(0, 0, "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD", 10, "Helvetica", 0, vcl::clBlack, 1, vcl::clBlack, 1,
            blpdfFillText, 1);
  // Each character becomes one byte: the two bytes of the accented letter turn into E9, the three
  // of the euro sign into 80, and the three of the CJK character into a single question mark.
  EXPECT_NE(Content(b).find("(caf\xE9 \x80 ?) Tj"), std::string::npos);
}

// This form takes a font object and maps its name and style to a standard font first, so Times New
// Roman in italic is drawn as Times-Italic instead of falling back to font 0.
TEST(PdfContent, FontFormUsesTheFontsColourAndStandardName) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  vcl::TFont font;
  font.SetName("Times New Roman");
  font.SetStyle(vcl::TFontStyles{vcl::fsItalic});
  font.SetColor(vcl::clLime);
  b.AddText(5, 5, "t", 20, font, 0, 0.25);
  // The position is 100 - 5 - 20 = 75, and 0.25 * 255 = 63.75 gives level 63. The font's one
  // colour serves fill and stroke alike, although mode 0 only fills.
  EXPECT_EQ(Content(b),
            "\nq\n1. 0. 0. 1. 5.00 75.00 cm\n0.00 1.00 0.00 rg\n/GSF63 gs\n0.00 1.00 0.00 RG\n/GSS63 gs\n1.00 w"
            "\nBT\n/F0 20.00 Tf\n0 Tr\n(t) Tj\nET\nQ");
  EXPECT_EQ(b.Fonts(), std::vector<std::string>{"Times-Italic"});
}

// The lines the rectangle form drew: text and top (page height - baseline
// - font size).
struct DrawnLine {
  std::string text;
  double top;
};
// Reads the lines back from the page's operators, in the order they were drawn, and turns each
// baseline into a distance from the top of the page. The caller passes the same page height and
// font size as it drew with, or the tops come out shifted.
std::vector<DrawnLine> DrawnLines(const TBLPDFBuilder& b, double PageHeight, double FontSize) {
  std::vector<DrawnLine> out;
  const std::string c = Content(b);
  // The lazy middle part runs across line ends from a block's translation to the nearest string
  // drawn after it. The text group stops at the first closing parenthesis, so this reads only
  // lines without parentheses.
  const std::regex re(R"(1\. 0\. 0\. 1\. [-\d.]+ ([-\d.]+) cm[^]*?\(([^)]*)\) Tj)");
  // For a font of 20.9 on a page of 1000, a baseline at 879.10 gives a top of 1000 - 879.10 - 20.9
  // = 100.
  for (auto it = std::sregex_iterator(c.begin(), c.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[2].str(), PageHeight - std::stod((*it)[1].str()) - FontSize});
  return out;
}

TEST(PdfContent, RectangleTextWrapsAtWordsAndLineFeeds) {
  vcl::TFont font;
  font.SetName("Arial");
  // Measure the way the wrapping does, to set the rectangle's width.
  vcl::TBitmap scratch;
  scratch.SetPixelFormat(vcl::pf24bit);
  scratch.SetSize(100, 100);
  scratch.Canvas()->Font()->SetName("Arial");
  // A negative height asks for the character height without the internal leading. The text is
  // drawn at 20.9, but its wrapping is expected to measure with the whole number 20.
  scratch.Canvas()->Font()->SetHeight(-20);
  const int32_t pair = scratch.Canvas()->TextWidth("alpha beta");
  const int32_t lineHeight = scratch.Canvas()->TextHeight("alpha");
  ASSERT_GT(pair, 0);
  ASSERT_GT(lineHeight, 0);

  TBLPDFBuilder b;
  b.AddPage(1000, 1000);
  // Two words fit a line, three do not; a line feed ends its line; an
  // empty line still moves down; a word wider than the box is broken.
  const vcl::TRect rect{10, 100, 10 + pair + 2, 200};
  b.AddText(rect, "alpha beta gamma\nend\n\nlast wwwwwwwwwwwwwwwwwwwwwwww", 20.9, font, 0, 1);
  const auto lines = DrawnLines(b, 1000, 20.9);
  // Four whole lines and at least two pieces of the long word. This has to be an assertion that
  // stops the test, because the lines are indexed below.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].text, "alpha beta");
  EXPECT_EQ(lines[1].text, "gamma");
  EXPECT_EQ(lines[2].text, "end");
  EXPECT_EQ(lines[3].text, "last");
  EXPECT_DOUBLE_EQ(lines[0].top, 100);
  EXPECT_DOUBLE_EQ(lines[1].top, 100 + lineHeight);
  // Line tops advance by the measured text height, not by the font size, so a wrapped line and one
  // ended by a line feed take the same step.
  EXPECT_DOUBLE_EQ(lines[2].top, 100 + 2 * lineHeight);
  // The blank line between "end" and "last" took its height.
  EXPECT_DOUBLE_EQ(lines[3].top, 100 + 4 * lineHeight);
  std::string broken;
  // The pieces of the long word start after "last". Each must fit the box, and joined they must
  // give all 24 letters, so breaking neither loses nor repeats one.
  for (size_t i = 4; i < lines.size(); ++i) {
    EXPECT_LT(scratch.Canvas()->TextWidth(lines[i].text), pair + 2);
    broken += lines[i].text;
  }
  EXPECT_EQ(broken, std::string(24, 'w'));
}

// ---------------------------------------------------------------- paths

TEST(PdfContent, LinePathOperatorsInOrder) {
  TBLPDFBuilder b;
  b.AddPage(100, 200);
  const std::vector<TDPoint> pts{{1, 2}, {3.5, 4}, {10, 20}};
  b.AddLinePath(pts, true, vcl::clBlue, 1.5, 1, blpdfRoundCaps, true, vcl::clYellow, 0.5);
  // Y is turned over against the page height, 200 - 2 = 198. Outline settings, points and cap
  // style come before the fill settings; h then closes the path and B fills and strokes it in one
  // operation.
  EXPECT_EQ(Content(b),
            "\nq\n0.00 0.00 1.00 RG\n/GSS255 gs\n1.50 w\n1.00 198.00 m 3.50 196.00 l 10.00 180.00 l \n1 J"
                "\n1.00 1.00 0.00 rg\n/GSF127 gs\nh\nB\nQ");
  TBLPDFBuilder c;
  c.AddPage(100, 200);
  // Open, and a fill colour of none: stroke only, no close.
  c.AddLinePath(pts, false, vcl::clBlue, 1, 1, blpdfProjectingSqCaps, true, vcl::clNone, 1);
  EXPECT_EQ(Content(c),
            "\nq\n0.00 0.00 1.00 RG\n/GSS255 gs\n1.00 w\n1.00 198.00 m 3.50 196.00 l 10.00 180.00 l \n2 J\nS\nQ");
  TBLPDFBuilder d;
  d.AddPage(100, 200);
  d.AddLinePath(std::vector<TDPoint>{}, true, vcl::clBlue, 1, 1, blpdfButtCaps, false, vcl::clNone, 1);
  // Without points the block still sets its state, closes and strokes, so the q and Q around it
  // stay paired.
  EXPECT_EQ(Content(d), "\nq\n0.00 0.00 1.00 RG\n/GSS255 gs\n1.00 w\n0 J\nh\nS\nQ");
  // Large and small operands: no thousands separator, no exponent, and a
  // value that is not finite cannot reach the page.
  TBLPDFBuilder e;
  e.AddPage(100, 200);
  e.AddLinePath(std::vector<TDPoint>{{1234567.125, 200.25}, {1e-9, NAN}}, false, vcl::clBlue, 1, 1, blpdfButtCaps,
                false, vcl::clNone, 1);
  // The first y is 200 - 200.25 = -0.25, which shows that points off the page are kept. 1e-9
  // rounds to 0.00, and the value that is not a number is written as 0.00 as well.
  EXPECT_NE(Content(e).find("\n1234567.13 -0.25 m 0.00 0.00 l \n"), std::string::npos) << Content(e);
}

// In this form one array holds several outlines, separated by points with reserved coordinates.
// 1048575 in both ends an outline as it is, 1048558 in both closes it and ends it.
TEST(PdfContent, IntegerPointsSplitAtMarkers) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  const vcl::TPoint pts[] = {{1, 1},           {2, 2},   {1048575, 1048575}, {3, 3}, {4, 4},
                             {1048558, 1048558}, {1048575, 1048575}, {5, 5},           {6, 6}};
  // The 9 counts the markers too. Each outline is drawn as a block of its own, which is why three
  // cap and stroke pairs are found below.
  b.AddLinePath(pts, 9, false, vcl::clBlack, 1, 1, blpdfButtCaps, false, vcl::clNone, 1);
  const std::string c = Content(b);
  // Three sub-paths; the second closed by its marker; the empty run
  // between two markers draws nothing.
  EXPECT_EQ(Matches(c, R"(\n([-\d. ]+) m )"), (std::vector<std::string>{"1.00 99.00", "3.00 97.00", "5.00 95.00"}));
  // The optional h sits inside a capturing group, so an open outline yields an empty string and
  // keeps its place in the list.
  EXPECT_EQ(Matches(c, R"(J((\nh)?)\nS)"), (std::vector<std::string>{"", "\nh", ""}));
  // Closed for all when asked.
  TBLPDFBuilder d;
  d.AddPage(100, 100);
  d.AddLinePath(pts, 9, true, vcl::clBlack, 1, 1, blpdfButtCaps, false, vcl::clNone, 1);
  // The closing flag applies to each outline, so the first and third gain an h, while the one
  // closed by its marker still has a single one.
  EXPECT_EQ(Matches(Content(d), R"(J((\nh)?)\nS)"), (std::vector<std::string>{"\nh", "\nh", "\nh"}));
}

TEST(PdfContent, EllipseIsFourCurves) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  // The four numbers are opposite corners of the bounding box, not a position and a size. The
  // curve starts at the middle of the left side and passes the top, the right side and the bottom
  // on its way back.
  b.AddEllipse(10, 20, 50, 40, vcl::clBlack, 1, 1, false, vcl::clNone, 1);
  // rx = 40 k / 2, ry = 20 k / 2 with k = 0.5523; centre (30, 70).
  EXPECT_EQ(Content(b),
            "\nq\n0.00 0.00 0.00 RG\n/GSS255 gs\n1.00 w\n10.00 70.00 m"
            "\n10.00 75.52 18.95 80.00 30.00 80.00 c\n41.05 80.00 50.00 75.52 50.00 70.00 c"
            "\n50.00 64.48 41.05 60.00 30.00 60.00 c\n18.95 60.00 10.00 64.48 10.00 70.00 c\nh\nS\nQ");
  TBLPDFBuilder c;
  c.AddPage(100, 100);
  c.AddEllipse(10, 20, 50, 40, vcl::clBlack, 1, 1, true, vcl::clWhite, 1);
  // The filled form has no h between the last curve and the fill settings; the last curve already
  // ends at the starting point.
  EXPECT_NE(Content(c).find("10.00 70.00 c\n1.00 1.00 1.00 rg\n/GSF255 gs\nB\nQ"), std::string::npos);
}

TEST(PdfContent, ShapesAreOutlinesClosedUnlessOpen) {
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  b.AddShape(10, 10, 30, 20, blsRectangle, 0, vcl::clBlack, 1, 1, false, vcl::clNone, 1);
  // The corners run from the top left to the top right, then down and back to the left; the h
  // supplies the fourth side.
  EXPECT_NE(Content(b).find("\n10.00 90.00 m 30.00 90.00 l 30.00 80.00 l 10.00 80.00 l \n0 J\nh\nS\nQ"),
            std::string::npos)
      << Content(b);
  // The ellipse shape is the ellipse drawing.
  TBLPDFBuilder e;
  e.AddPage(100, 100);
  e.AddShape(10, 20, 50, 40, blsEllipse, 0, vcl::clBlack, 1, 1, false, vcl::clNone, 1);
  // Counts lines ending in the curve operator. The space before the c and the line end after it
  // keep words such as cm out.
  EXPECT_EQ(Matches(Content(e), R"(( c)\n)").size(), 4u);
  // Balloon .. zoom-out (zoom-in among them) are open outlines; the
  // neighbours on either side are closed.
  for (int ordinal : {115, 116, 121, 122, 123}) {
    TBLPDFBuilder s;
    s.AddPage(100, 100);
    s.AddShape(10, 10, 30, 20, static_cast<TBLShape>(ordinal), 0, vcl::clBlack, 1, 1, false, vcl::clNone, 1);
    const bool open = ordinal >= 116 && ordinal <= 122;
    EXPECT_EQ(Content(s).find("\nh\nS") == std::string::npos, open) << ordinal;
  }
}

TEST(PdfContent, AnEmptyBitmapDrawsNothing) {
  for (TBLPixelFormat format : {bl1g, bl24RGB})
    for (TIOPDFCompression compression : {ioPDF_UNCOMPRESSED, ioPDF_RLE, ioPDF_G4FAX, ioPDF_JPEG, ioPDF_LZW}) {
      TBLPDFBuilder b;
      b.AddPage(100, 100);
      TBLBitmap empty(0, 0, format, 0.0, 255);
      // With no pixels and no size to take a proportion from, the call returns without a stream or
      // a single operator, not even an empty q and Q pair, whichever compression is asked for.
      b.AddImage(0, 0, 0, 0, empty, 0, 1, compression);
      EXPECT_TRUE(b.Images().empty()) << int(format) << " " << int(compression);
      EXPECT_EQ(Content(b), "");
    }
}

TEST(PdfContent, DrawingWithoutAPageRaises) {
  // The builder has no page, so there is no content stream to append to. The two image, text and
  // path forms and the ellipse are expected to report this as an EBLException.
  TBLPDFBuilder b;
  auto bmp = MakeRGB(2, 2);
  EXPECT_THROW(b.AddImage(0, 0, 2, 2, *bmp, 0, 1, ioPDF_UNCOMPRESSED), EBLException);
  EXPECT_THROW(b.AddText(0, 0, "x", 10, "Helvetica", 0, vcl::clBlack, 1, vcl::clBlack, 1, blpdfFillText, 1),
               EBLException);
  EXPECT_THROW(b.AddEllipse(0, 0, 5, 5, vcl::clBlack, 1, 1, false, vcl::clNone, 1), EBLException);
  EXPECT_THROW(b.AddLinePath(std::vector<TDPoint>{{0, 0}}, false, vcl::clBlack, 1, 1, blpdfButtCaps, false,
                             vcl::clNone, 1),
               EBLException);
}

// ---------------------------------------------------------------- documents

// One page of PageW x PageH points holding Bmp over the whole page, saved
// into the folder as Name.
void SaveImagePage(const testsupport::ScratchFolder& Dir, const std::string& Name, TBLBitmap& Bmp, int32_t PageW,
                   int32_t PageH, TIOParams& Params) {
  // Uses a new builder for each file, so names and object numbers start afresh. The image fills
  // the page exactly, which lets the caller choose a resolution at which one sample becomes one
  // pixel. Params may be altered by the call, as it is handed on to AddImage.
  TBLPDFBuilder b;
  b.AddPage(PageW, PageH);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  b.AddImage(0, 0, PageW, PageH, Bmp, 0, 1, Params, progress);
  EXPECT_FALSE(aborting);
  vcl::TMemoryStream out;
  b.SaveToStream(out, "", "", "", "", "", "", 0);
  const std::string bytes = Bytes(out);
  Dir.Write(Name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bmptest::Rgb Rendered(const testsupport::ScratchFolder& Dir, const std::string& Command, const std::string& Out) {
  // The command runs inside the scratch folder, so commands and output names can be relative. Out
  // has to be the picture that the command writes.
  testsupport::RunTool("cd '" + Dir.path + "' && " + Command);
  bmptest::Rgb img;
  // A function with a return value cannot use a stopping assertion, so a failed read is only
  // recorded and the picture returned may be empty. Callers check its size before they index into
  // it.
  EXPECT_TRUE(bmptest::ParsePnm(Dir.Read(Out), img)) << Command;
  return img;
}

// The bitmap's own pixels as red, green, blue (bilevel as 0 or 255).
bmptest::Rgb Expected(TBLBitmap& Bmp) {
  // Gives the reference picture in the layout that ParsePnm delivers, red first and three bytes a
  // pixel, so the comparison can go byte by byte.
  bmptest::Rgb e;
  e.Width = Bmp.Width();
  e.Height = Bmp.Height();
  for (int32_t y = 0; y < e.Height; ++y)
    for (int32_t x = 0; x < e.Width; ++x) {
      if (Bmp.PixelFormat() == bl1g) {
        const uint8_t v = Bmp.GetPixels_bl1g(x, y) ? 255 : 0;
        e.Data.insert(e.Data.end(), {v, v, v});
      } else {
        const auto* p = static_cast<const uint8_t*>(Bmp.GetScanline(y)) + 3 * x;
        // Scanlines store blue first, hence the reversed order.
        e.Data.insert(e.Data.end(), {p[2], p[1], p[0]});
      }
    }
  return e;
}

// Pixels that differ, with the first one described.
size_t Differences(const bmptest::Rgb& A, const bmptest::Rgb& B, std::string& First) {
  if (A.Width != B.Width || A.Height != B.Height) {
    First = "size " + std::to_string(A.Width) + "x" + std::to_string(A.Height) + " against " +
            std::to_string(B.Width) + "x" + std::to_string(B.Height);
    // Pictures of unequal size cannot be compared byte by byte. The largest value makes a test for
    // 0 fail and cannot be mistaken for a real count.
    return SIZE_MAX;
  }
  size_t n = 0;
  // Index 340 in a picture 110 wide is pixel 340 / 3 = 113, at column 3 of row 1, channel 1. The
  // counter rises only when the bytes differ, because the second condition is then reached, and
  // the description is written at the first of them.
  for (size_t i = 0; i < A.Data.size(); ++i)
    if (A.Data[i] != B.Data[i] && n++ == 0)
      First = "pixel " + std::to_string(i / 3 % A.Width) + "," + std::to_string(i / 3 / A.Width) + " channel " +
              std::to_string(i % 3) + ": " + std::to_string(A.Data[i]) + " against " + std::to_string(B.Data[i]);
  return n;
}

// 110 pixels an inch: sides of 55 pixels make whole points, and a renderer
// at 110 dpi maps every sample to one pixel. pdfimages shows what poppler's
// filters decode; pdftocairo (poppler) and ghostscript draw the page.
// pdftoppm cannot serve here: its rasteriser draws an image whose edges
// fall on whole device pixels one pixel wider and taller than asked, and
// smooths it on the way (a plain "165 0 0 110 0 0 cm" page shows the same).
TEST(PdfContentDocuments, DecodersAndRenderersGiveTheSourcePixelsBack) {
  struct Case {
    TBLPixelFormat format;
    TIOPDFCompression compression;
  };
  // Only lossless results belong here, since the pixels must match exactly; JPEG has a test with
  // tolerances further down.
  const Case cases[] = {{bl24RGB, ioPDF_UNCOMPRESSED}, {bl24RGB, ioPDF_LZW}, {bl1g, ioPDF_UNCOMPRESSED},
                        {bl1g, ioPDF_RLE},           {bl1g, ioPDF_LZW},    {bl1g, ioPDF_G4FAX},
                        {bl1g, ioPDF_G3FAX2D}};
  testsupport::ScratchFolder dir;
  // Every page saved first; pdfimages and pdftocairo run from one shell,
  // ImageMagick turns every cairo picture into PPM in one run, and
  // ghostscript renders every page in one run (numbered in file order).
  struct TPage {
    std::string Trace, File;
    std::unique_ptr<TBLBitmap> Bitmap;
    // The positions that tools.Add returned for this page's two commands, used later to look up
    // their exit status and output.
    size_t Images, Cairo;
  };
  std::vector<TPage> pages;
  testsupport::ShellBatch tools(dir);
  testsupport::MagickBatch toPpm;
  // Collects the files in page order. Ghostscript numbers its pictures from 1, so page i comes
  // back as gs-(i + 1).
  std::string ghostFiles;
  for (const Case& c : cases) {
    const bool grey = c.format == bl1g;
    const std::string n = std::to_string(pages.size());
    const std::string trace =
        std::string(grey ? "bilevel" : "rgb") + " compression " + std::to_string(int(c.compression));
    SCOPED_TRACE(trace);
    // Bilevel rows of 165 pixels end inside a byte.
    auto bmp = grey ? MakeBilevel(165, 110) : MakeRGB(110, 55);
    TIOParams params;
    params.SetPDF_Compression(c.compression);
    // Multiplying before dividing keeps the whole-number result exact: 165 * 72 / 110 = 108, and
    // likewise 110 gives 72 and 55 gives 36 points. Dividing first would give 165 / 110 = 1 and a
    // page far too small.
    SaveImagePage(dir, "page" + n + ".pdf", *bmp, bmp->Width() * 72 / 110, bmp->Height() * 72 / 110, params);
    const size_t images = tools.Add("pdfimages page" + n + ".pdf img" + n, false);
    const size_t cairo = tools.Add("pdftocairo -r 110 -singlefile -png page" + n + ".pdf cairo" + n, false);
    toPpm.Add(dir / ("cairo" + n + ".png"), "", dir / ("cairo" + n + ".ppm"));
    ghostFiles += " page" + n + ".pdf";
    // The bitmap moves into the list because it is needed again for the comparison, after the
    // tools have run. This must be its last use in the loop.
    pages.push_back({trace, std::string(grey ? "-000.pbm" : "-000.ppm"), std::move(bmp), images, cairo});
  }
  ASSERT_TRUE(tools.Run());
  std::string log;
  // The conversion reads the PNG files written by pdftocairo, so it has to follow the run of the
  // shell batch.
  EXPECT_TRUE(toPpm.Run(dir, &log)) << log;
  testsupport::RunTool("cd '" + dir.path + "' && gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r110" +
                       " -sOutputFile=gs-%d.ppm" + ghostFiles);
  // A picture that cannot be read is reported by name and comes back empty; the size check in
  // Differences then fails the comparison without indexing into missing data.
  auto parsed = [&](const std::string& Out) {
    bmptest::Rgb img;
    EXPECT_TRUE(bmptest::ParsePnm(dir.Read(Out), img)) << Out;
    return img;
  };
  for (size_t i = 0; i < pages.size(); ++i) {
    const TPage& page = pages[i];
    const std::string n = std::to_string(i);
    SCOPED_TRACE(page.Trace);
    const bmptest::Rgb expected = Expected(*page.Bitmap);
    std::string first;
    EXPECT_EQ(tools[page.Images].status, 0) << tools[page.Images].output;
    const bmptest::Rgb decoded = parsed("img" + n + page.File);
    // Comparing the decoded image before the rendered pages tells a wrong stream apart from wrong
    // placement: if this holds and the next two fail, the fault lies in how the page draws the
    // image.
    EXPECT_EQ(Differences(decoded, expected, first), 0u) << "pdfimages: " << first;
    EXPECT_EQ(tools[page.Cairo].status, 0) << tools[page.Cairo].output;
    const bmptest::Rgb cairo = parsed("cairo" + n + ".ppm");
    EXPECT_EQ(Differences(cairo, expected, first), 0u) << "pdftocairo: " << first;
    const bmptest::Rgb ghost = parsed("gs-" + std::to_string(i + 1) + ".ppm");
    EXPECT_EQ(Differences(ghost, expected, first), 0u) << "gs: " << first;
  }
}

TEST(PdfContentDocuments, JPEGPagesRenderWithinTolerance) {
  testsupport::ScratchFolder dir;
  // Smooth colour, as JPEG is meant for.
  TBLBitmap bmp(110, 110, bl24RGB, 0.0, 255);
  for (int32_t y = 0; y < 110; ++y) {
    auto* row = static_cast<uint8_t*>(bmp.GetScanline(y));
    for (int32_t x = 0; x < 110; ++x) {
      // The ramps stay within a byte: at the far corner they reach 218, 218 and 200 - 109 - 54 =
      // 37, so no wrap puts a hard edge into the picture.
      row[3 * x] = uint8_t(2 * x);
      row[3 * x + 1] = uint8_t(2 * y);
      row[3 * x + 2] = uint8_t(200 - x - y / 2);
    }
  }
  for (TIOJPEGColorspace space : {ioJPEG_YCbCr, ioJPEG_GRAYLEV, ioJPEG_CMYK}) {
    SCOPED_TRACE(int(space));
    TIOParams params;
    params.SetPDF_Compression(ioPDF_JPEG);
    params.SetJPEG_ColorSpace(space);
    params.SetJPEG_Quality(90);
    // 110 pixels on 72 points is again one sample a pixel at 110 dpi. The same file name is
    // written anew for each colour space.
    SaveImagePage(dir, "jpeg.pdf", bmp, 72, 72, params);
    bmptest::Rgb expected = Expected(bmp);
    // A grey JPEG is rendered with equal channels, so the reference is reduced to luminance first.
    // The top left pixel, red 200 with no green or blue, becomes 299 * 200 / 1000 = 59.
    if (space == ioJPEG_GRAYLEV)
      for (size_t i = 0; i < expected.Data.size(); i += 3) {
        const int luma = (299 * expected.Data[i] + 587 * expected.Data[i + 1] + 114 * expected.Data[i + 2]) / 1000;
        expected.Data[i] = expected.Data[i + 1] = expected.Data[i + 2] = uint8_t(luma);
      }
    for (const char* cmd : {"pdftoppm -r 110 -singlefile jpeg.pdf pp",
                            "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r110 -sOutputFile=pp.ppm jpeg.pdf"}) {
      const bmptest::Rgb got = Rendered(dir, cmd, "pp.ppm");
      ASSERT_EQ(got.Data.size(), expected.Data.size()) << cmd;
      double total = 0;
      int worst = 0;
      for (size_t i = 0; i < got.Data.size(); ++i) {
        const int d = std::abs(int(got.Data[i]) - int(expected.Data[i]));
        total += d;
        worst = std::max(worst, d);
      }
      // Two limits work together: the mean catches a shift of the whole picture, such as swapped
      // channels, and the worst value catches a local error that the mean would hide.
      EXPECT_LT(total / double(got.Data.size()), 3.0) << cmd;
      EXPECT_LT(worst, 40) << cmd;
    }
  }
}

// pdfimages' view of each image: type, size, colour, components, bits,
// encoding.
std::vector<std::string> ImageList(const testsupport::ScratchFolder& Dir, const std::string& File) {
  // Parses the tool's table into one string a row, in the form "image 20x10 rgb 3 8 jpeg". The
  // page and image numbers are skipped.
  const std::string out = testsupport::RunTool("pdfimages -list '" + Dir.File(File) + "'");
  std::vector<std::string> rows;
  // The row must start with two numbers, which leaves out the heading and the dashed line below it
  // without counting lines.
  const std::regex re(R"(^\s*\d+\s+\d+\s+(\S+)\s+(\d+)\s+(\d+)\s+(\S+)\s+(\d+)\s+(\d+)\s+(\S+))");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack a line feed; treating the end of the text as one keeps that row and
    // lets the loop finish.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, re))
      rows.push_back(m[1].str() + " " + m[2].str() + "x" + m[3].str() + " " + m[4].str() + " " + m[5].str() + " " +
                     m[6].str() + " " + m[7].str());
    start = end + 1;
  }
  return rows;
}

// Asks another program how it reads each dictionary, complementing the text comparisons above. A
// bilevel JPEG request is listed as ccitt, fax on a colour image stays a plain image, and LZW and
// run-length data are listed as image too.
TEST(PdfContentDocuments, ImageListShowsEachBranch) {
  struct Case {
    TBLPixelFormat format;
    TIOPDFCompression compression;
    bool alpha;
    TIOJPEGColorspace space;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {bl24RGB, ioPDF_UNCOMPRESSED, false, ioJPEG_YCbCr, {"image 20x10 rgb 3 8 image"}},
      {bl24RGB, ioPDF_LZW, false, ioJPEG_YCbCr, {"image 20x10 rgb 3 8 image"}},
      {bl24RGB, ioPDF_JPEG, false, ioJPEG_YCbCr, {"image 20x10 rgb 3 8 jpeg"}},
      {bl24RGB, ioPDF_JPEG, false, ioJPEG_GRAYLEV, {"image 20x10 gray 1 8 jpeg"}},
      {bl24RGB, ioPDF_G4FAX, false, ioJPEG_YCbCr, {"image 20x10 rgb 3 8 image"}},
      {bl24RGB, ioPDF_LZW, true, ioJPEG_YCbCr, {"image 20x10 rgb 3 8 image", "smask 20x10 gray 1 8 image"}},
      {bl1g, ioPDF_UNCOMPRESSED, false, ioJPEG_YCbCr, {"image 20x10 gray 1 1 image"}},
      {bl1g, ioPDF_RLE, false, ioJPEG_YCbCr, {"image 20x10 gray 1 1 image"}},
      {bl1g, ioPDF_LZW, false, ioJPEG_YCbCr, {"image 20x10 gray 1 1 image"}},
      {bl1g, ioPDF_G4FAX, false, ioJPEG_YCbCr, {"image 20x10 gray 1 1 ccitt"}},
      {bl1g, ioPDF_G3FAX2D, false, ioJPEG_YCbCr, {"image 20x10 gray 1 1 ccitt"}},
      {bl1g, ioPDF_JPEG, false, ioJPEG_YCbCr, {"image 20x10 gray 1 1 ccitt"}},
  };
  testsupport::ScratchFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.format)) + " compression " + std::to_string(int(c.compression)));
    auto bmp = c.format == bl1g ? MakeBilevel(20, 10) : MakeRGB(20, 10);
    if (c.alpha) {
      bmp->AlphaChannel()->Fill(255);
      // One sample below 255 is enough to make the mask necessary, and it must then be listed as a
      // second row of type smask.
      static_cast<uint8_t*>(bmp->AlphaChannel()->GetScanline(3))[4] = 10;
    }
    TIOParams params;
    params.SetPDF_Compression(c.compression);
    params.SetJPEG_ColorSpace(c.space);
    SaveImagePage(dir, "list.pdf", *bmp, 40, 20, params);
    EXPECT_EQ(ImageList(dir, "list.pdf"), c.rows);
    // qpdf checks the file's structure, which a tolerant reader might quietly repair while still
    // listing the right images.
    EXPECT_TRUE(dir.Run("qpdf --check list.pdf"));
  }
}

TEST(PdfContentDocuments, TransparentPixelsBlendOverThePage) {
  testsupport::ScratchFolder dir;
  auto bmp = MakeRGB(55, 55);
  bmp->AlphaChannel()->Fill(255);
  // Opacity grows by 4 a column, from 0 at the left edge to 54 * 4 = 216 at the right, so the
  // whole range stays inside a byte.
  for (int32_t y = 0; y < 55; ++y)
    for (int32_t x = 0; x < 55; ++x) static_cast<uint8_t*>(bmp->AlphaChannel()->GetScanline(y))[x] = uint8_t(x * 4);
  TIOParams params;
  params.SetPDF_Compression(ioPDF_UNCOMPRESSED);
  // 55 pixels at 110 dpi are 36 points, so column x of the rendering is column x of the bitmap.
  SaveImagePage(dir, "alpha.pdf", *bmp, 36, 36, params);
  const bmptest::Rgb source = Expected(*bmp);
  for (const char* cmd : {"pdftocairo -r 110 -singlefile -png alpha.pdf pp && convert pp.png pp.ppm",
                          "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r110 -sOutputFile=pp.ppm alpha.pdf"}) {
    const bmptest::Rgb got = Rendered(dir, cmd, "pp.ppm");
    ASSERT_EQ(got.Data.size(), source.Data.size()) << cmd;
    int worst = 0;
    for (size_t i = 0; i < got.Data.size(); ++i) {
      const int a = int((i / 3) % 55) * 4;
      // Mixes the source with the white page, and the added 127 rounds to the nearest value. A
      // sample of 30 in column 10 has opacity 40: (30 * 40 + 255 * 215 + 127) / 255 = 220. Column
      // 0 must come out white.
      const int blended = (source.Data[i] * a + 255 * (255 - a) + 127) / 255;
      worst = std::max(worst, std::abs(int(got.Data[i]) - blended));
    }
    // The renderers round the blend in their own ways, so a difference of 2 is allowed where
    // opaque pixels had to match exactly.
    EXPECT_LE(worst, 2) << cmd;
  }
}

TEST(PdfContentDocuments, TextFontsAndPlacesAsReadersSeeThem) {
  testsupport::ScratchFolder dir;
  TBLPDFBuilder b;
  b.AddPage(300, 200);
  b.AddText(20, 30, "caf\xC3\xA9 \xE2\x82\xAC (x) \xE4\xB8\xAD", 14, "Helvetica", 0, vcl::clBlack, 1, vcl::clBlack,
            1, blpdfFillText, 1);
  b.AddText(20, 100, "Roman", 20, "Times-Roman", 0, vcl::clBlue, 1, vcl::clBlack, 1, blpdfFillText, 1);
  vcl::TFont font;
  font.SetName("Courier New");
  font.SetStyle(vcl::TFontStyles{vcl::fsBold});
  // The rectangle form maps Courier New in bold to Courier-Bold, which the font list below must
  // show.
  b.AddText(vcl::TRect{20, 150, 280, 190}, "Mono", 12, font, 0, 1);
  vcl::TMemoryStream out;
  b.SaveToStream(out, "", "", "", "", "", "", 0);
  const std::string bytes = Bytes(out);
  dir.Write("text.pdf", std::vector<uint8_t>(bytes.begin(), bytes.end()));

  const std::string fonts = testsupport::RunTool("pdffonts '" + dir.File("text.pdf") + "'");
  // The space after each name matters: it keeps Helvetica from matching a longer name such as
  // Helvetica-Bold.
  for (const char* name : {"Helvetica ", "Times-Roman ", "Courier-Bold "})
    EXPECT_NE(fonts.find(name), std::string::npos) << fonts;
  // One match for each of the three fonts, so none was added twice and all are listed as Type 1
  // with the WinAnsi encoding.
  EXPECT_EQ(Matches(fonts, R"((Type 1 +WinAnsi))", 1).size(), 3u) << fonts;

  const std::string text = testsupport::RunTool("pdftotext -enc UTF-8 '" + dir.File("text.pdf") + "' -");
  // Read back as UTF-8, the accented letter and the euro sign must return unchanged, which needs
  // the bytes and the declared encoding to agree. The escaped parentheses return plain.
  EXPECT_NE(text.find("caf\xC3\xA9 \xE2\x82\xAC (x) ?"), std::string::npos) << text;
  EXPECT_NE(text.find("Roman"), std::string::npos);
  EXPECT_NE(text.find("Mono"), std::string::npos);

  // The word boxes stand where the calls put them, measured from the top:
  // the text's baseline lies a font size below Y.
  const std::string boxes = testsupport::RunTool("pdftotext -bbox '" + dir.File("text.pdf") + "' -");
  // The raw string has a delimiter of its own because the pattern contains a closing parenthesis
  // followed by a quote, which would end an ordinary raw string.
  const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)">Roman</word>)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(boxes, m, word)) << boxes;
  EXPECT_NEAR(std::stod(m[1].str()), 20, 0.5);
  EXPECT_GT(std::stod(m[3].str()), 115);  // the box reaches below the baseline at 120
  EXPECT_LT(std::stod(m[2].str()), 110);
  EXPECT_GT(std::stod(m[2].str()), 100);
  EXPECT_TRUE(dir.Run("qpdf --check text.pdf"));
}

TEST(PdfContentDocuments, PathsAndShapesLandWhereDrawn) {
  testsupport::ScratchFolder dir;
  TBLPDFBuilder b;
  b.AddPage(100, 100);
  // A filled red rectangle without outline, a green ellipse, a blue
  // rectangle shape outline and a half-transparent black line.
  b.AddLinePath(std::vector<TDPoint>{{10, 10}, {40, 10}, {40, 30}, {10, 30}}, true, vcl::clNone, 0, 1, blpdfButtCaps,
                true, vcl::clRed, 1);
  b.AddEllipse(50, 10, 90, 50, vcl::clNone, 0, 1, true, vcl::clLime, 1);
  // The outline is 4 wide and centred on its edge, so the left side covers 8 to 12 across. The
  // inside stays white, as no fill is asked for.
  b.AddShape(10, 60, 40, 90, blsRectangle, 0, vcl::clBlue, 4, 1, false, vcl::clNone, 1);
  b.AddLinePath(std::vector<TDPoint>{{50, 75}, {95, 75}}, false, vcl::clBlack, 6, 0.5, blpdfButtCaps, false,
                vcl::clNone, 1);
  vcl::TMemoryStream out;
  b.SaveToStream(out, "", "", "", "", "", "", 0);
  const std::string bytes = Bytes(out);
  dir.Write("paths.pdf", std::vector<uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_TRUE(dir.Run("qpdf --check paths.pdf"));
  // 72 dpi: one pixel a point.
  const bmptest::Rgb img = Rendered(dir, "pdftoppm -r 72 -singlefile paths.pdf pp", "pp.ppm");
  ASSERT_EQ(img.Width, 100);
  struct Probe {
    int32_t x, y;
    int r, g, b;
  };
  // Points inside and outside each figure. (52, 12) lies in the ellipse's bounding box but outside
  // its curve. The line at 75 with width 6 covers 72 to 78, so (70, 75) is half black, 255 / 2
  // rounded to 128, and (70, 70) is still paper.
  const Probe probes[] = {{25, 20, 255, 0, 0},     {5, 5, 255, 255, 255},   {45, 20, 255, 255, 255},
                          {70, 30, 0, 255, 0},     {52, 12, 255, 255, 255}, {10, 75, 0, 0, 255},
                          {25, 75, 255, 255, 255}, {25, 60, 0, 0, 255},     {70, 75, 128, 128, 128},
                          {70, 70, 255, 255, 255}};
  for (const Probe& p : probes) {
    const TRGB c = img.At(p.x, p.y);
    // A tolerance of 1 allows for rounding, as half of 255 may come out as 127 or 128.
    EXPECT_NEAR(c.r, p.r, 1) << p.x << "," << p.y;
    EXPECT_NEAR(c.g, p.g, 1) << p.x << "," << p.y;
    EXPECT_NEAR(c.b, p.b, 1) << p.x << "," << p.y;
  }
}

}  // namespace
