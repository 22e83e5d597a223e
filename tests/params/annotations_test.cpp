/*
 * Builds annotation buffers and tiny TIFF files byte by byte and checks how TBLImagingAnnot and
 * TBLPelmoraAnnot read, write and reject them. The Put helpers append words, marks and named
 * blocks to a growing vector, and Load hands the result to the loader. Round-trip tests save from
 * one annotation, load into a second and compare the two; tests with damaged input count the marks
 * that survive. Conversions that need a view or the vector hook are checked by the text of the
 * exception they raise. The last test also changes the process-wide settings, so it has to free
 * them again before it ends.
 */
#include "params/annotations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "tests/params/oracle_folder.h"
#include "tests/support/exceptions.h"

namespace {

using bl::OIAN_MARK_ATTRIBUTES;
using bl::TBLImagingAnnot;
using bl::TBLImagingObject;
using bl::TBLPelmoraAnnot;
using Bytes = std::vector<uint8_t>;

// Writes the low byte first whatever the host's byte order: 300 becomes 2C 01 00 00. Going through
// uint32_t makes negative values shift as plain bit patterns, so -2 becomes FE FF FF FF.
void Put32(Bytes& B, int32_t V) {
  for (int i = 0; i < 4; ++i) B.push_back(static_cast<uint8_t>(static_cast<uint32_t>(V) >> (8 * i)));
}

// Appends block type 5, a size word and the raw bytes of the structure. The structure's memory
// layout is therefore the file layout, and adding or reordering a field changes what these tests
// expect. Second lets a test write a size word that disagrees with the 164 bytes that follow.
void PutMark(Bytes& B, const OIAN_MARK_ATTRIBUTES& Mark, int32_t Second = 164) {
  Put32(B, 5);
  Put32(B, Second);
  const auto* p = reinterpret_cast<const uint8_t*>(&Mark);
  B.insert(B.end(), p, p + sizeof Mark);
}

// A named block as written: type, 12, the name in 8 bytes, the size, (4
// spare bytes in format 0), the data.
void PutNamed(Bytes& B, int32_t Type, const char* Name, const Bytes& Data, bool Spare = false,
              int32_t Size = -1) {
  Put32(B, Type);
  Put32(B, 12);
  // Names shorter than 8 characters are padded with zeros, so "OiGroup" gets one. "OiAnoDat" fills
  // all 8 bytes and has no terminator, which is why a reader can't treat the field as a C string.
  char name[8] = {};
  std::memcpy(name, Name, std::min<size_t>(std::strlen(Name), 8));
  B.insert(B.end(), name, name + 8);
  // A Size of zero or more is written as given, even if it disagrees with Data; otherwise the real
  // length of Data is used.
  Put32(B, Size >= 0 ? Size : static_cast<int32_t>(Data.size()));
  if (Spare) Put32(B, 0x55555555);
  B.insert(B.end(), Data.begin(), Data.end());
}

// The extra 1 takes in the closing zero of c_str(), so "0" becomes the two bytes 30 00.
Bytes Text(const std::string& S) { return Bytes(S.c_str(), S.c_str() + S.size() + 1); }

Bytes Ints(std::initializer_list<int32_t> Values) {
  Bytes b;
  for (int32_t v : Values) Put32(b, v);
  return b;
}

// The straight-line test calls this once for the stored mark and again for the expected bytes, so
// it has to give the same result on each call.
OIAN_MARK_ATTRIBUTES LineMark() {
  OIAN_MARK_ATTRIBUTES m;
  m.uType = 3;
  m.lrBounds = vcl::TRect{10, 20, 110, 70};
  m.rgbColor1.rgbRed = 255;
  m.uLineSize = 3;
  m.bVisible = 1;
  return m;
}

// Sets just the attributes. Points, text or image are added by the caller before AddObject takes
// over the pointer.
std::unique_ptr<TBLImagingObject> Object(const OIAN_MARK_ATTRIBUTES& Mark) {
  auto obj = std::make_unique<TBLImagingObject>();
  obj->attrib = Mark;
  return obj;
}

// Adds the marks in Buffer to those Annot already holds. The tests drop the returned copy and read
// the marks afterwards, so loaded objects must not point into the buffer.
Bytes Load(TBLImagingAnnot& Annot, const Bytes& Buffer) {
  // An exact-size copy: the sanitizers see a read past its end.
  Bytes copy(Buffer);
  Annot.LoadFromStandardBuffer(copy.data(), static_cast<int32_t>(copy.size()));
  return copy;
}

// ---- Wang block buffer ------------------------------------------------------

TEST(ImagingAnnot, StraightLineIsWrittenByteForByteAndReadBack) {
  TBLImagingAnnot annot(nullptr);
  auto line = Object(LineMark());
  line->points = {{0, 0}, {100, 50}};
  annot.AddObject(std::move(line));
  const std::vector<uint8_t> got = annot.SaveToStandardBuffer();

  // Two header words come first, the second being the format. Named blocks of type 2 stand before
  // the marks, and those of type 6 follow the mark they belong to. The sizes add up to 8 + 2 * 22
  // + 172 + 44 + 2 * 22 = 312, which also pins the mark structure at 164 bytes.
  Bytes want = Ints({0, 1});
  PutNamed(want, 2, "OiGroup", Text("0"));
  PutNamed(want, 2, "OiIndex", Text("1"));
  PutMark(want, LineMark());
  // The second word is the point count; the X and Y pairs follow it, 8 bytes for each point.
  PutNamed(want, 6, "OiAnoDat", Ints({2, 2, 0, 0, 100, 50}));
  PutNamed(want, 6, "OiGroup", Text("0"));
  PutNamed(want, 6, "OiIndex", Text("0"));
  ASSERT_EQ(want.size(), 312u);
  EXPECT_EQ(got, want);

  TBLImagingAnnot back(nullptr);
  // Set beforehand so that the check after loading proves the loader clears the flag, rather than
  // finding it already false.
  back.SetUserChanged(true);
  Load(back, got);
  EXPECT_FALSE(back.UserChanged());
  ASSERT_EQ(back.ObjectsCount(), 1);
  const TBLImagingObject& obj = *back.GetObject(0);
  EXPECT_EQ(std::memcmp(&obj.attrib, &annot.GetObject(0)->attrib, sizeof obj.attrib), 0);
  ASSERT_EQ(obj.pointsLen(), 2);
  EXPECT_EQ(obj.points[1].X, 100);
  EXPECT_EQ(obj.points[1].Y, 50);

  // Loading appends; an empty buffer changes nothing.
  Load(back, got);
  back.LoadFromStandardBuffer(got.data(), 0);
  EXPECT_EQ(back.ObjectsCount(), 2);
  EXPECT_TRUE(TBLImagingAnnot(nullptr).SaveToStandardBuffer().empty());
}

TEST(ImagingAnnot, TextKeepsItsWordsAndItsFontHeightWithinTheScale) {
  TBLImagingAnnot annot(nullptr);
  const int32_t heights[] = {-100, -13, -120, 0, 37, -1};
  for (int32_t h : heights) {
    OIAN_MARK_ATTRIBUTES m;
    // Gives one of the six marks type 10 instead of 7, so both types are shown to carry text and
    // font.
    m.uType = h == -13 ? 10 : 7;
    m.lrBounds = vcl::TRect{0, 0, 50, 20};
    m.lfFont.lfHeight = h;
    std::strcpy(m.lfFont.lfFaceName, "Arial");
    auto obj = Object(m);
    obj->text = "note " + std::to_string(h);
    annot.AddObject(std::move(obj));
  }
  TBLImagingAnnot back(nullptr);
  Load(back, annot.SaveToStandardBuffer());
  ASSERT_EQ(back.ObjectsCount(), 6);
  for (int32_t i = 0; i < 6; ++i) {
    const TBLImagingObject& obj = *back.GetObject(i);
    EXPECT_EQ(obj.text, "note " + std::to_string(heights[i]));
    EXPECT_STREQ(obj.attrib.lfFont.lfFaceName, "Arial");
    // Through whole points (7.5 units each) and back.
    EXPECT_NEAR(obj.attrib.lfFont.lfHeight, heights[i], 4) << heights[i];
  }
  // -100 / 7.5 is 13.33, which is stored as 13 points; 13 * 7.5 is 97.5 and comes back as -97.
  // -120 is exactly 16 points and returns unchanged.
  EXPECT_EQ(back.GetObject(0)->attrib.lfFont.lfHeight, -97);
  EXPECT_EQ(back.GetObject(2)->attrib.lfFont.lfHeight, -120);

  // Once on the scale, a height survives further rounds unchanged (a
  // 13-point note stays 13 points).
  TBLImagingAnnot again(nullptr);
  Load(again, back.SaveToStandardBuffer());
  ASSERT_EQ(again.ObjectsCount(), 6);
  for (int32_t i = 0; i < 6; ++i)
    EXPECT_EQ(again.GetObject(i)->attrib.lfFont.lfHeight, back.GetObject(i)->attrib.lfFont.lfHeight) << heights[i];
}

// Heights are rescaled from the scale the text was created at; 0 stands for
// the usual one.
TEST(ImagingAnnot, TextHeightFollowsTheCreationScaleAndFormatZeroSkipsFourBytes) {
  struct Case {
    int32_t scale, height, want;
  };
  // The wanted height is height * 7500 / scale: -16 at 1000 and -32 at 2000 both give -120, and
  // scale 0 counts as 7500. In the last case 2^30 * 7500 is far beyond 32 bits, and the result has
  // to stop at the largest int32_t instead of wrapping.
  const Case cases[] = {{7500, -120, -120}, {0, -120, -120}, {1000, -16, -120}, {2000, -32, -120}, {1, 1 << 30, 2147483647}};
  for (bool formatZero : {false, true}) {
    for (const Case& c : cases) {
      OIAN_MARK_ATTRIBUTES m;
      m.uType = 8;
      m.lfFont.lfHeight = c.height;
      // The second header word selects the format. With 0, each named block has four spare bytes
      // between its size and its data, which PutNamed fills with a nonzero pattern so that a
      // reader failing to skip them gets wrong values.
      Bytes b = Ints({0, formatZero ? 0 : 1});
      PutNamed(b, 2, "OiGroup", Text("0"), formatZero);
      PutMark(b, m, 77);  // the size word is not trusted
      // Four words precede the characters: the third is the creation scale and the fourth the text
      // length, 2 for "hi", without the closing zero that follows.
      Bytes text = Ints({0, 1000, c.scale, 2});
      text.insert(text.end(), {'h', 'i', 0});
      PutNamed(b, 6, "OiAnText", text, formatZero);
      Put32(b, 9);  // an unknown block: its two words are stepped over
      Put32(b, 1234);
      TBLImagingAnnot annot(nullptr);
      Load(annot, b);
      ASSERT_EQ(annot.ObjectsCount(), 1) << c.scale;
      EXPECT_EQ(annot.GetObject(0)->text, "hi");
      EXPECT_EQ(annot.GetObject(0)->attrib.lfFont.lfHeight, c.want) << c.scale << " " << formatZero;
    }
  }
}

TEST(ImagingAnnot, ImageMarkCarriesItsPixelsAsADIB) {
  auto image = bl::TBLBitmapPtr(new bl::TBLBitmap());
  ASSERT_TRUE(image->Allocate(3, 2, bl::bl24RGB, 0, 255));
  for (int32_t y = 0; y < 2; ++y) {
    auto* row = static_cast<uint8_t*>(image->GetScanline(y));
    // All 18 bytes differ, since 40 is not a multiple of 7, so flipped rows, mirrored pixels or
    // swapped colour channels would show up in the comparison. Nine bytes are the three pixels of
    // a row; any padding after them is not compared.
    for (int32_t i = 0; i < 9; ++i) row[i] = static_cast<uint8_t>(40 * y + 7 * i);
  }
  OIAN_MARK_ATTRIBUTES m;
  m.uType = 1;
  m.lrBounds = vcl::TRect{5, 5, 8, 7};
  auto obj = Object(m);
  obj->image = std::move(image);
  TBLImagingAnnot annot(nullptr);
  annot.AddObject(std::move(obj));
  // A mark without an image after the one with pixels shows that the loader finds the next block
  // behind the DIB and does not carry the image over.
  OIAN_MARK_ATTRIBUTES rect;
  rect.uType = 6;
  annot.AddObject(Object(rect));

  TBLImagingAnnot back(nullptr);
  Load(back, annot.SaveToStandardBuffer());
  ASSERT_EQ(back.ObjectsCount(), 2);
  bl::TBLBitmap* got = back.GetObject(0)->image.get();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->Width(), 3);
  ASSERT_EQ(got->Height(), 2);
  for (int32_t y = 0; y < 2; ++y)
    EXPECT_EQ(std::memcmp(got->GetScanline(y), annot.GetObject(0)->image->GetScanline(y), 9), 0) << y;
  EXPECT_EQ(back.GetObject(1)->attrib.uType, 6);
  EXPECT_EQ(back.GetObject(1)->image, nullptr);
}

// Counts and sizes from the buffer are checked against it; line marks that
// do not hold two points are dropped, the marks around them stay.
TEST(ImagingAnnot, CountsAndSizesAreBoundedByTheBuffer) {
  struct Case {
    const char* what;
    Bytes points;  // the "OiAnoDat" data of the middle mark
    size_t objects;
  };
  // 0x10000000 points of 8 bytes make 2^31 bytes, which no longer fits an int32_t, so a size check
  // done in 32 bits could pass by mistake. The last entry is the valid counterpart: its middle
  // mark is kept, giving 3 marks instead of 2.
  const Case cases[] = {
      {"count beyond the block", Ints({2, 0x10000000, 1, 2, 3, 4}), 2},
      {"negative count", Ints({2, -2, 1, 2, 3, 4}), 2},
      {"one point", Ints({1, 1, 1, 2}), 2},
      {"no points", Ints({0, 0}), 2},
      {"short header", Ints({2}), 2},
      {"two points", Ints({2, 2, 1, 2, 3, 4}), 3},
  };
  for (const Case& c : cases) {
    OIAN_MARK_ATTRIBUTES rect;
    rect.uType = 5;
    Bytes b = Ints({0, 1});
    PutMark(b, rect);
    OIAN_MARK_ATTRIBUTES line = LineMark();
    line.uType = 4;
    PutMark(b, line);
    PutNamed(b, 6, "OiAnoDat", c.points);
    // This mark comes after the bad data and is still expected, so dropping the line must leave
    // the reader at the start of the next block.
    PutMark(b, rect);
    TBLImagingAnnot annot(nullptr);
    Load(annot, b);
    EXPECT_EQ(static_cast<size_t>(annot.ObjectsCount()), c.objects) << c.what;
  }

  // Blocks that run past the end end the list; what came before stays.
  OIAN_MARK_ATTRIBUTES rect;
  rect.uType = 5;
  Bytes base = Ints({0, 1});
  PutMark(base, rect);
  // Each buffer starts with one complete mark, hence the expected count of 1. Among the endings
  // are a second mark one byte short, a size that would overflow when added to a 32-bit offset,
  // and a name cut after two characters. The last is in format 0 and stops right after the size
  // word, where the four spare bytes would begin.
  const Bytes cut[] = {
      [&] { Bytes b = base; PutMark(b, rect); b.resize(b.size() - 1); return b; }(),
      [&] { Bytes b = base; PutNamed(b, 6, "OiAnText", Ints({0, 1000, 7500, 1}), false, 0x7FFFFFF0); return b; }(),
      [&] { Bytes b = base; PutNamed(b, 6, "OiAnText", Ints({0, 1000, 7500, 1}), false, -5); return b; }(),
      [&] { Bytes b = base; Put32(b, 6); Put32(b, 12); b.insert(b.end(), {'O', 'i'}); return b; }(),
      [&] { Bytes b = Ints({0, 0}); PutMark(b, rect); Put32(b, 2); Put32(b, 12); b.resize(b.size() + 12); return b; }(),
  };
  for (size_t i = 0; i < std::size(cut); ++i) {
    TBLImagingAnnot annot(nullptr);
    Load(annot, cut[i]);
    EXPECT_EQ(annot.ObjectsCount(), 1) << i;
  }

  // A text longer than its block is cut to the block.
  OIAN_MARK_ATTRIBUTES note;
  note.uType = 9;
  Bytes b = Ints({0, 1});
  PutMark(b, note);
  // The length word claims 1000000 characters, but the block holds three and no closing zero, so
  // the block size has to end the text.
  Bytes text = Ints({0, 1000, 7500, 1000000});
  text.insert(text.end(), {'a', 'b', 'c'});
  PutNamed(b, 6, "OiAnText", text);
  TBLImagingAnnot annot(nullptr);
  Load(annot, b);
  ASSERT_EQ(annot.ObjectsCount(), 1);
  EXPECT_EQ(annot.GetObject(0)->text, "abc");
}

TEST(ImagingAnnot, ViewConversionsNeedAViewAndVectorConversionsAreNotAvailable) {
  TBLImagingAnnot annot(nullptr);
  bl::TBLBitmap target;
  const std::string noView = "Target not a TPelmoraView";
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyToTPelmoraView(nullptr); }), noView);
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyFromTPelmoraView(nullptr); }), noView);
  // A list without marks can be drawn without raising, even onto a bitmap that was never
  // allocated.
  EXPECT_NO_THROW(annot.DrawToBitmap(target, true));
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyToTPelmoraVect(nullptr); }), "VUDari is Unavailable");
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyFromTPelmoraVect(nullptr); }), "VUDari is Unavailable");
}

// ---- Own annotation block -----------------------------------------------------

TEST(PelmoraAnnot, SignaturesTellTheFormAndFrameTheData) {
  struct Case {
    std::string buffer;
    bool contains, vector;
  };
  // The signature is 12 bytes long and its wording decides the form. The explicit length 8 in the
  // first entry keeps the data behind the embedded zero, which a plain C string would lose.
  const Case cases[] = {
      {"BLNVIEWANNOT" + std::string("\0\1layers", 8), true, false},
      {"PELMORAANNOT", true, true},
      {"PELMORAANNO", false, false},  // 11 bytes
      {"BLNVIEWANNOX...", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const Bytes buf(c.buffer.begin(), c.buffer.end());
    // Starts as the opposite of the wanted value, so a call that leaves it untouched fails the
    // check below.
    bool vector = !c.vector;
    EXPECT_EQ(TBLPelmoraAnnot::BufferContainsPelmoraAnnot(buf.data(), static_cast<int32_t>(buf.size()), vector),
              c.contains)
        << c.buffer;
    if (c.contains) {
      EXPECT_EQ(vector, c.vector) << c.buffer;
    }

    TBLPelmoraAnnot annot(nullptr);
    // Old content shows that loading replaces the data and that a buffer without a signature
    // leaves the annotation empty instead of keeping what was there.
    annot.Data()->WriteBuffer("old", 3);
    annot.LoadFromBuffer(buf.data(), static_cast<int32_t>(buf.size()));
    if (!c.contains) {
      EXPECT_TRUE(annot.IsEmpty()) << c.buffer;
      continue;
    }
    EXPECT_EQ(annot.HasVectorialObjects(), c.vector);
    EXPECT_EQ(annot.Data()->Size(), static_cast<int64_t>(buf.size()) - 12);
    // A signature with no data behind it saves as nothing at all, so the 12-byte buffer does not
    // round-trip; longer ones come back byte for byte.
    EXPECT_EQ(annot.SaveToBuffer().size(), buf.size() == 12 ? 0u : buf.size());
    if (buf.size() > 12) {
      EXPECT_EQ(annot.SaveToBuffer(), buf);
    }
  }
}

TEST(PelmoraAnnot, VectorFormNeedsTheHookLayerFormAView) {
  TBLPelmoraAnnot annot(nullptr);
  bl::TBLBitmap target;
  const std::string hook = "VUDari is Unavailable";
  const std::string noView = "Target not a TPelmoraView";
  // The vector-objects form needs the hook; the layer form a view.
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyToTPelmoraView(nullptr); }), noView);
  // A new annotation has the vector form, so drawing and counting ask for the hook. The call above
  // reports the missing view all the same, so the view is checked before the hook.
  EXPECT_EQ(testsupport::MessageOf([&] { annot.DrawToBitmap(target, false); }), hook);
  EXPECT_EQ(testsupport::MessageOf([&] { (void)annot.ObjectsCount(); }), hook);
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyToTPelmoraVect(nullptr); }), hook);
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyFromTPelmoraVect(nullptr); }), hook);
  annot.SetHasVectorialObjects(false);
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyToTPelmoraView(nullptr); }), noView);
  EXPECT_EQ(testsupport::MessageOf([&] { annot.CopyFromTPelmoraView(nullptr); }), noView);
  // Data that holds no layers counts none.
  EXPECT_EQ(annot.ObjectsCount(), 0);
}

}  // namespace

// ---- Own block in a TIFF tag ---------------------------------------------------

namespace tiffblock {

// A little-endian TIFF of two directories (no pixels: only the tags are
// read); page Page gets tag Tag holding Block.
Bytes Tiff(int32_t Page, uint16_t Tag, const std::string& Block) {
  // The header is the byte order mark "II", the number 42 and the offset 8 of the first directory.
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&b](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  // The block lies behind both directories. Each takes 2 bytes for the entry count, two entries of
  // 12 and a 4-byte link, 30 in all, so the data starts at 8 + 60 = 68.
  const size_t data = 8 + 2 * (2 + 2 * 12 + 4);
  for (int32_t page = 0; page < 2; ++page) {
    put16(2);
    put16(256);  // ImageWidth SHORT 1
    put16(3);
    Put32(b, 1);
    Put32(b, 1);
    // Both pages point to the same bytes, so the tag number alone tells which page holds the
    // block. 305 and the 401xx tags are above 256, which keeps the entries in the ascending order
    // TIFF requires.
    put16(page == Page ? Tag : 305);  // else Software
    put16(7);
    Put32(b, static_cast<int32_t>(Block.size()));
    Put32(b, static_cast<int32_t>(data));
    // The first directory links to the second at offset 38; a link of 0 ends the chain.
    Put32(b, page == 0 ? 8 + 30 : 0);
  }
  b.insert(b.end(), Block.begin(), Block.end());
  return b;
}

}  // namespace tiffblock

TEST(PelmoraAnnot, TIFFTagOfTheSettingsTellsWhetherAPageHoldsABlock) {
  const std::string block = "BLNVIEWANNOT layer bytes";
  struct Case {
    int32_t page;
    uint16_t tag;
    std::string data;
    int32_t asked;
    bool want;
  };
  const Case cases[] = {
      {0, 40101, block, 0, true},
      {1, 40101, "PELMORAANNOT", 1, true},
      {1, 40101, block, 0, false},          // on the other page
      {0, 40102, block, 0, false},          // another tag
      {0, 40101, "BLNVIEWANNO", 0, false},  // too short for a signature
      {0, 40101, block, 5, false},          // no such page
  };
  for (const Case& c : cases) {
    const Bytes tiff = tiffblock::Tiff(c.page, c.tag, c.data);
    // Behind some other bytes: offsets count from the stream's position.
    Bytes file(7, 'x');
    file.insert(file.end(), tiff.begin(), tiff.end());
    bl::TBLMemStream stream(file.data(), static_cast<int64_t>(file.size()));
    stream.SetPosition(7);
    EXPECT_EQ(TBLPelmoraAnnot::TIFFContainsPelmoraAnnot(stream, c.asked), c.want) << c.page << " " << c.tag;
    // The check has to put the stream back where it was, whether or not a block was found.
    EXPECT_EQ(stream.Position(), 7);
  }
  const std::string notTiff = "not a TIFF at all";
  bl::TBLMemStream stream(notTiff.data(), static_cast<int64_t>(notTiff.size()));
  EXPECT_FALSE(TBLPelmoraAnnot::TIFFContainsPelmoraAnnot(stream, 0));

  // The tag is the one the settings name.
  bl::CreateGlobalSettings();
  // From here on the lookup uses 40102, so a block under 40101 is missed until the settings are
  // freed.
  bl::BLGlobalSettings()->SetObjectsTIFFTag(40102);
  const Bytes other = tiffblock::Tiff(0, 40102, block);
  bl::TBLMemStream moved(other.data(), static_cast<int64_t>(other.size()));
  EXPECT_TRUE(TBLPelmoraAnnot::TIFFContainsPelmoraAnnot(moved, 0));
  oracle::Folder f;
  f.Write("a.tif", tiffblock::Tiff(0, 40101, block));
  EXPECT_FALSE(TBLPelmoraAnnot::TIFFContainsPelmoraAnnot(f.File("a.tif"), 0));
  bl::FreeGlobalSettings();
  // The same file is found once the settings are gone, because the lookup falls back to 40101.
  // Freeing them also keeps the changed tag from reaching tests that run later in the process.
  EXPECT_TRUE(TBLPelmoraAnnot::TIFFContainsPelmoraAnnot(f.File("a.tif"), 0));
}
