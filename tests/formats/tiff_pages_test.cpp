// Page deletion in TIFF files: kept pages keep their pixels and tags (per
// ImageMagick and tiffdump), their EXIF, GPS and SubIFD directories and
// their JPEG stream; odd chains and damaged entries end cleanly.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/tiff.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "io/file_formats.h"
#include "platform/rtl/streams.h"
#include "tests/formats/tiff_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using Buf = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;
using namespace tifftest;

// Builds TIFF files in memory or with command-line tools, deletes pages from them or reads one
// page by its directory offset, and checks what is left. Memory tests wrap the bytes in MemStream,
// which starts at position 0 and gives back its whole content, so a refusal can be compared byte
// for byte. Disk tests work in a scratch folder and close each writing stream by scope before a
// tool or a second stream opens the file. Results are judged by outside tools or by TagValue and
// FirstIFD, which parse directories without the library's TIFF code.
struct MemStream : vcl::TMemoryStream {
  explicit MemStream(const Buf& Data) {
    if (!Data.empty()) WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    SetPosition(0);
  }
  Buf Content() {
    const auto* p = static_cast<const uint8_t*>(Memory());
    return Buf(p, p + Size());
  }
};

// Passes the list as pointer and count, so an empty list arrives with a count of 0. The return
// value that the tests check is the number of pages left.
int32_t Delete(vcl::TStream& Stream, std::vector<int32_t> Indices) {
  return bl::DeleteTIFFPages(Stream, Indices.data(), static_cast<int32_t>(Indices.size()));
}

// tiffdump's directories, each without the positions a rebuild changes.
std::vector<std::string> Directories(const std::string& File) {
  const std::string dump = RunTool("tiffdump '" + File + "'");
  std::istringstream in(dump);
  std::string line;
  std::vector<std::string> dirs;
  // Group 1 is the tag with its number and group 3 the value count; type and values are dropped.
  // For example, "StripOffsets (273) LONG (4) 4<8 308 ...>" becomes "StripOffsets (273) 4". The
  // \w* also covers longer names such as StripOffsets with a suffix, or
  // JPEGInterchangeFormatLength, whose value is therefore not compared either.
  const std::regex positions(R"(^((StripOffsets|TileOffsets|JPEGInterchangeFormat|SubIFD|ExifIFD|GPSIFD)\w* \(\d+\)) \w+ \(\d+\) (\d+)<.*)");
  while (std::getline(in, line)) {
    std::smatch m;
    // The heading line only opens a new entry and is not stored, because it holds the directory's
    // own offset and the next one. Lines before the first heading, such as the file's magic, are
    // skipped.
    if (line.rfind("Directory ", 0) == 0) {
      dirs.emplace_back();
    } else if (!dirs.empty()) {
      dirs.back() += std::regex_match(line, m, positions) ? m[1].str() + " " + m[3].str() + "\n" : line + "\n";
    }
  }
  return dirs;
}

// Hashes the decoded 8-bit RGBA samples, so the result doesn't depend on compression, strips or
// byte order. The page number counts from 0. Width and height are not part of the hash; the
// directory comparison covers them.
std::string PagePixels(const std::string& File, int Page) {
  return RunTool("convert '" + File + "[" + std::to_string(Page) + "]' -depth 8 rgba:- | md5sum");
}

// A tiny reader of the tests' own: the value of a tag in the directory at
// Offset (the first value, or the offset of out-of-line data).
uint32_t TagValue(const Buf& F, uint32_t Offset, uint16_t Tag) {
  const bool little = F[0] == 'I';
  auto u16 = [&](size_t p) { return little ? bl::GetLE16(&F[p]) : bl::GetBE16(&F[p]); };
  auto u32 = [&](size_t p) { return little ? bl::GetLE32(&F[p]) : bl::GetBE32(&F[p]); };
  const uint16_t n = u16(Offset);
  for (uint16_t i = 0; i < n; ++i) {
    // A directory is a 2-byte entry count followed by 12-byte entries: with Offset 8, entry 1
    // starts at 8 + 2 + 12 = 22.
    const size_t e = Offset + 2 + 12u * i;
    if (u16(e) != Tag) continue;
    // A SHORT sits in the first two bytes of the 4-byte value field. Read as 32 bits in a
    // big-endian file, 11 would come out as 11 * 65536. Ask only for SHORT tags of one or two
    // values, since longer ones keep an offset in this field.
    return u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);
  }
  // A missing tag and a stored 0 look the same to the caller, so tests that expect a tag to be
  // gone use tags whose source value is not 0.
  return 0;
}

uint32_t FirstIFD(const Buf& F) { return F[0] == 'I' ? bl::GetLE32(&F[4]) : bl::GetBE32(&F[4]); }

// ---- Files of another writer ----------------------------------------------------------

class DeletePages : public testing::TestWithParam<const char*> {};

// Deletes the middle one of three pages, so the first page's link has to skip to the last. The
// directory text shows that the tags survived; the pixel hashes show that the offsets left out of
// that text still lead to the right data.
TEST_P(DeletePages, KeptPagesKeepTagsAndPixels) {
  ScratchFolder f;
  ASSERT_TRUE(f.Run("convert -size 20x15 gradient:red-blue -depth 8 a.png && "
                    "convert -size 20x15 plasma:fractal -seed 3 -depth 8 b.png && "
                    "convert -size 20x15 gradient:yellow-green -depth 8 c.png && "
                    "convert a.png b.png c.png -depth 8 -type TrueColor m.tif && tiffcp " +
                    std::string(GetParam()) + " m.tif in.tif"));
  const std::vector<std::string> before = Directories(f / "in.tif");
  ASSERT_EQ(before.size(), 3u);
  {
    vcl::TFileStream file(f / "in.tif", vcl::fmOpenRead);
    vcl::TFileStream out(f / "out.tif", vcl::fmCreate);
    // A count of 0 copies the whole source, so in.tif stays as the reference while out.tif is
    // edited.
    out.CopyFrom(&file, 0);
  }
  {
    vcl::TFileStream out(f / "out.tif", vcl::fmOpenReadWrite);
    EXPECT_EQ(bl::DeleteTIFFPage(out, 1), 2);
  }
  const std::vector<std::string> after = Directories(f / "out.tif");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[2]);
  EXPECT_EQ(PagePixels(f / "out.tif", 0), PagePixels(f / "in.tif", 0));
  EXPECT_EQ(PagePixels(f / "out.tif", 1), PagePixels(f / "in.tif", 2));
  // The last directory has to end the chain with a zero link.
  EXPECT_NE(RunTool("tiffdump '" + (f / "out.tif") + "'").find("next 0 (0)"), std::string::npos);
  // The file shrank to the rebuilt content.
  EXPECT_LT(f.Read("out.tif").size(), f.Read("in.tif").size());
}

// With 15 rows, four rows per strip give 4 strips and five give 3, while 16x16 tiles split the 20
// pixel width into 2 tiles. The set thus covers strip and tile offsets, single and multiple
// blocks, separate planes and both byte orders.
INSTANTIATE_TEST_SUITE_P(TiffcpLayouts, DeletePages,
                         testing::Values("-L -c lzw:2 -r 4", "-B -c zip -r 5", "-B -c packbits -t -w 16 -l 16",
                                         "-L -c jpeg -r 16", "-B -c none -p separate"));

TEST(DeleteTIFFPages, IndexListsAndRefusals) {
  std::vector<TDir> dirs;
  // The width names the page: page i is 10 + i wide, so the widths left in the chain tell which
  // pages survived and in what order. The second member of TDir is the index of the next
  // directory, and -1 ends the chain.
  for (int i = 0; i < 4; ++i)
    dirs.push_back(TDir{{Short(256, {static_cast<uint64_t>(10 + i)}), Ascii(270, "page number " + std::to_string(i))},
                        i < 3 ? i + 1 : -1});
  struct Case {
    std::vector<int32_t> Drop;
    std::vector<uint32_t> Widths;
  };
  // The lists cover unsorted and repeated indices, one out of range, all pages and none. {3, 0, 3}
  // removes pages 3 and 0 once each, leaving widths 11 and 12 and a result of 2; index 9 names no
  // page and changes nothing.
  const std::vector<Case> cases = {
      {{0, 2}, {11, 13}}, {{3, 0, 3}, {11, 12}}, {{9}, {10, 11, 12, 13}}, {{0, 1, 2, 3}, {}}, {{}, {10, 11, 12, 13}}};
  for (bool little : {true, false}) {
    for (const Case& c : cases) {
      MemStream ms(TBuilder(little, false).Build(dirs));
      EXPECT_EQ(Delete(ms, c.Drop), static_cast<int32_t>(c.Widths.size()));
      const Buf out = ms.Content();
      EXPECT_EQ(out[0], little ? 'I' : 'M');
      std::vector<uint32_t> widths;
      // The limit of 10 makes a looping chain fail the comparison instead of hanging the test.
      // When all pages are deleted, the header's first offset must be 0 and the walk ends at once
      // with no widths.
      for (uint32_t at = FirstIFD(out); at != 0 && widths.size() < 10;) {
        widths.push_back(TagValue(out, at, 256));
        const uint16_t n = little ? bl::GetLE16(&out[at]) : bl::GetBE16(&out[at]);
        // The offset of the next directory follows the last entry, at + 2 + 12 * n.
        at = little ? bl::GetLE32(&out[at + 2 + 12u * n]) : bl::GetBE32(&out[at + 2 + 12u * n]);
      }
      EXPECT_EQ(widths, c.Widths);
    }
  }
  // Not a TIFF: 0, untouched. BigTIFF: refused, untouched.
  const Buf junk = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
  MemStream j(junk);
  EXPECT_EQ(Delete(j, {0}), 0);
  EXPECT_EQ(j.Content(), junk);
  const Buf big = TBuilder(true, true).Build(dirs);
  MemStream b(big);
  EXPECT_THROW(Delete(b, {0}), bl::EBLException);
  EXPECT_EQ(b.Content(), big);
}

TEST(DeleteTIFFPages, ChainsThatLoopEnd) {
  // Here the next index leads backwards: a page that links to itself, a ring of three, and a first
  // page leading into a ring of the other two (0, 1, 2, 1, ...).
  const std::vector<std::vector<TDir>> chains = {
      {TDir{{Short(256, {1})}, 0}},
      {TDir{{Short(256, {1})}, 1}, TDir{{Short(256, {2})}, 2}, TDir{{Short(256, {3})}, 0}},
      {TDir{{Short(256, {1})}, 1}, TDir{{Short(256, {2})}, 2}, TDir{{Short(256, {3})}, 1}},
  };
  for (const auto& chain : chains) {
    MemStream ms(TBuilder(true, false).Build(chain));
    // Each directory counts once however often the chain returns to it, so deleting page 0 leaves
    // 0, 2 and 2 pages.
    EXPECT_EQ(Delete(ms, {0}), static_cast<int32_t>(chain.size()) - 1);
  }
}

// ---- What pages point at --------------------------------------------------------------

// Two pages; page 1 has EXIF (with interoperability), GPS, a SubIFD with a
// strip of its own, strips and an old-style JPEG stream. The data sits at
// the end of the file.
Buf PointerFile(bool Little) {
  // The first 9 bytes are the JPEG stream. After them come strip {9, 8} at T + 9, {7, 6} at T + 11
  // and {5, 4, 3} at T + 13.
  const Buf tail = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x33, 0xFF, 0xD9, 9, 8, 7, 6, 5, 4, 3};
  // T is the file offset at which the tail will start. The numbers given to Link are indices into
  // this list: 2 is EXIF, 3 GPS, 4 interoperability and 5 the SubIFD.
  auto build = [&](uint64_t T) {
    return TBuilder(Little, false)
        .Build({TDir{{Short(256, {1}), Long(273, {T + 9}), Long(279, {2})}, 1},
                TDir{{Short(256, {2}), Long(273, {T + 11, T + 13}), Long(279, {2, 3}), Long(513, {T}),
                      Long(514, {9}), Link(34665, 2), Link(34853, 3), Link(330, 5)},
                     -1},
                TDir{{Rational(33434, {{1, 60}}), Link(40965, 4)}, -1},
                TDir{{Ascii(1, "N"), Rational(2, {{51, 1}, {30, 1}, {0, 1}})}, -1},
                TDir{{Ascii(1, "R98")}, -1},
                TDir{{Short(256, {7}), Long(273, {T + 13}), Long(279, {3})}, -1}});
  };
  // The inner build only measures the directories. Their size doesn't depend on T, because entry
  // types and counts stay the same, so the second build ends exactly where the tail is appended.
  Buf file = build(build(0).size());
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

TEST(DeleteTIFFPages, CarriesSubDirectoriesAndTheJPEGStream) {
  for (bool little : {true, false}) {
    ScratchFolder f;
    const Buf in = PointerFile(little);
    f.Write("in.tif", in);
    const std::string cmd = "exiftool -a -G1 -s -ExposureTime -GPSLatitudeRef -GPSLatitude -InteropIndex "
                            "-SubIFD:ImageWidth ";
    const std::string before = RunTool(cmd + "'" + (f / "in.tif") + "'");
    // Without this check, two equally empty exiftool outputs would pass the comparison below.
    ASSERT_NE(before.find("R98"), std::string::npos) << before;
    {
      vcl::TFileStream file(f / "in.tif", vcl::fmOpenReadWrite);
      EXPECT_EQ(bl::DeleteTIFFPage(file, 0), 1);
    }
    const std::string after = RunTool(cmd + "'" + (f / "in.tif") + "'");
    EXPECT_EQ(after, before);
    EXPECT_NE(after.find("North"), std::string::npos) << after;

    const Buf out = f.Read("in.tif");
    const uint32_t page = FirstIFD(out);
    EXPECT_EQ(TagValue(out, page, 256), 2u);
    // The JPEG stream, the strips and the SubIFD's strip came along.
    const uint32_t jpeg = TagValue(out, page, 513);
    ASSERT_LE(jpeg + 9u, out.size());
    // The tail is the last 16 bytes of the input, so end - 16 to end - 7 is its 9-byte JPEG
    // stream.
    EXPECT_EQ(Buf(out.begin() + jpeg, out.begin() + jpeg + 9), Buf(in.end() - 16, in.end() - 7));
    const uint32_t strips = TagValue(out, page, 273);
    // Two strip offsets don't fit in the 4-byte value field, so the tag gives the position of the
    // array and the first strip's offset is read from there. The SubIFD has one strip, and its tag
    // holds the offset itself.
    const uint32_t first = little ? bl::GetLE32(&out[strips]) : bl::GetBE32(&out[strips]);
    EXPECT_EQ(Buf(out.begin() + first, out.begin() + first + 2), (Buf{7, 6}));
    const uint32_t sub = TagValue(out, page, 330);
    const uint32_t subStrip = TagValue(out, sub, 273);
    EXPECT_EQ(TagValue(out, sub, 256), 7u);
    // In the source, the page's second strip and the SubIFD's strip name the same three bytes; the
    // SubIFD must still reach them after the rebuild.
    EXPECT_EQ(Buf(out.begin() + subStrip, out.begin() + subStrip + 3), (Buf{5, 4, 3}));
  }
}

// ---- Damaged files --------------------------------------------------------------------

TEST(DeleteTIFFPages, DamagedEntriesAreBounded) {
  // Strips past the end are cut (and their byte counts with them);
  // values longer than the file go; a sub-directory pointing back at its
  // page goes.
  TEntry huge = Long(270, {1, 2});
  // At 4 bytes per value this count makes 2^32 bytes, which would wrap to 0 in 32-bit arithmetic
  // and look harmless.
  huge.Count = 0x40000000;
  const Buf file = TBuilder(true, false)
                       .Build({TDir{{Short(256, {1})}, 1},
                               TDir{{Short(256, {2}), Long(273, {8, 99999}), Long(279, {4, 50}), huge,
                                     Link(34665, 1)},
                                    -1}});
  MemStream ms(file);
  EXPECT_EQ(Delete(ms, {0}), 1);
  const Buf out = ms.Content();
  const uint32_t page = FirstIFD(out);
  EXPECT_EQ(TagValue(out, page, 256), 2u);
  EXPECT_EQ(TagValue(out, page, 270), 0u);
  EXPECT_EQ(TagValue(out, page, 34665), 0u);
  // Both byte counts remain, stored out of line as two LONGs: the strip inside the file keeps its
  // 4 bytes and the one at 99999 is cut to 0.
  const uint32_t counts = TagValue(out, page, 279);
  EXPECT_EQ(bl::GetLE32(&out[counts]), 4u);
  EXPECT_EQ(bl::GetLE32(&out[counts + 4]), 0u);

  // Thousands of strips that all name one large block: refused, and the
  // stream stays as it was.
  std::vector<uint64_t> offsets(3000, 8), sizes(3000, 2000);
  // Each strip lies inside the file, so a range check alone would accept them. Copied one by one
  // they would grow a file of about 26 KB by 3000 * 2000 = 6,000,000 bytes.
  Buf many = TBuilder(true, false).Build({TDir{{Short(256, {1})}, 1}, TDir{{Long(273, offsets), Long(279, sizes)}, -1}});
  many.resize(many.size() + 2000, 0x11);
  MemStream m(many);
  EXPECT_THROW(Delete(m, {0}), bl::EBLException);
  EXPECT_EQ(m.Content(), many);
}

// A source of 100 MiB and more is rebuilt in a temporary file; the result
// is the same.
TEST(DeleteTIFFPages, LargeSourcesAreRebuiltOnDisk) {
  ScratchFolder f;
  std::vector<TDir> dirs;
  for (int i = 0; i < 3; ++i)
    dirs.push_back(TDir{{Short(256, {static_cast<uint64_t>(5 + i)}), Ascii(270, "a page of a large file")},
                        i < 2 ? i + 1 : -1});
  const Buf small = TBuilder(true, false).Build(dirs);
  f.Write("big.tif", small);
  // Extending the file adds a tail of zeros that no directory refers to and puts it 10 bytes over
  // 100 MiB.
  ASSERT_EQ(::truncate((f / "big.tif").c_str(), 104857600 + 10), 0);  // sparse: no disk used
  {
    vcl::TFileStream file(f / "big.tif", vcl::fmOpenReadWrite);
    EXPECT_EQ(bl::DeleteTIFFPage(file, 0), 2);
  }
  const Buf out = f.Read("big.tif");
  // The result must be smaller than even the file before it was extended, so neither the deleted
  // page nor the zero tail may be carried over.
  EXPECT_LT(out.size(), small.size());
  MemStream ms(out);
  EXPECT_EQ(bl::GetTIFFImageCount(ms), 2);
  EXPECT_EQ(TagValue(out, FirstIFD(out), 256), 6u);
}

TEST(DeleteTIFFPages, FileHelperDeletesInPlace) {
  ScratchFolder f;
  std::vector<TDir> dirs;
  for (int i = 0; i < 3; ++i) dirs.push_back(TDir{{Short(256, {static_cast<uint64_t>(5 + i)})}, i < 2 ? i + 1 : -1});
  f.Write("x.tif", TBuilder(false, false).Build(dirs));
  bl::DeleteTIFFPageFromFile(f / "x.tif", 2);
  const std::vector<std::string> left = Directories(f / "x.tif");
  ASSERT_EQ(left.size(), 2u);
  // The widths were 5, 6 and 7. Removing index 2 leaves 6 as the second page's width, still stored
  // as a single SHORT.
  EXPECT_NE(left[1].find("ImageWidth (256) SHORT (3) 1<6>"), std::string::npos) << left[1];
  vcl::TFileStream file(f / "x.tif", vcl::fmOpenRead);
  EXPECT_EQ(bl::GetTIFFImageCount(file), 2);
}


// ---- Reading one page by its directory ----------------------------------------

// Bytes of every row of a bitmap, top-down.
std::string BitmapBytes(bl::TBLBitmap& B) {
  std::string out;
  for (int32_t y = 0; y < B.Height(); ++y)
    out.append(static_cast<const char*>(B.GetScanline(y)), static_cast<size_t>(B.RowLen()));
  return out;
}

TEST(ReadTIFFPageAt, ReadsThePageOfTheChainsDirectoryAsTheIndexedReadDoes) {
  ScratchFolder f;
  // The three pages differ in size, and the last is grey, so reading the wrong directory shows up
  // at once.
  ASSERT_TRUE(f.Run("convert -size 20x15 gradient:red-blue -depth 8 a.png && "
                    "convert -size 9x7 plasma:fractal -seed 3 -depth 8 b.png && "
                    "convert -size 5x30 gradient:yellow-green -depth 8 -type Grayscale c.png && "
                    "convert a.png b.png c.png -depth 8 m.tif"));
  vcl::TFileStream file(f / "m.tif", vcl::fmOpenRead);
  bl::TTIFFPageChain chain;
  ASSERT_TRUE(bl::ReadTIFFPageChain(file, chain));
  ASSERT_EQ(chain.Directories.size(), 3u);
  for (size_t i = 0; i < chain.Directories.size(); ++i) {
    SCOPED_TRACE(i);
    bool abortedIndexed = false, abortedAt = false;
    bl::TProgressRec p1, p2;
    bl::InitSilentProgressRec(abortedIndexed, true, p1);
    bl::InitSilentProgressRec(abortedAt, true, p2);
    bl::TIOParams indexed(nullptr), at(nullptr);
    // Only the indexed read is told which page to take; the other one gets the directory's offset
    // and leaves its parameters at their defaults.
    indexed.SetImageIndex(static_cast<int32_t>(i));
    bl::TBLBitmap b1, b2;
    // The readers take the mask pointer by reference and may set it. The test deletes it
    // afterwards, which does nothing if it is still null.
    bl::TBLMask* m1 = nullptr;
    bl::TBLMask* m2 = nullptr;
    int32_t count1 = 0, count2 = 0;
    file.SetPosition(0);
    bl::ReadTIFFStream(&b1, file, count1, indexed, p1, false, m1, true, false, false, false, nullptr);
    file.SetPosition(0);
    bl::ReadTIFFPageAt(&b2, file, chain.Directories[i], count2, at, p2, m2);
    delete m1;
    delete m2;
    EXPECT_FALSE(abortedIndexed);
    EXPECT_FALSE(abortedAt);
    EXPECT_EQ(count1, 3);
    EXPECT_EQ(count2, 1);  // the page alone: the chain is not walked
    ASSERT_EQ(b2.Width(), b1.Width());
    ASSERT_EQ(b2.Height(), b1.Height());
    EXPECT_EQ(b2.PixelFormat(), b1.PixelFormat());
    EXPECT_EQ(BitmapBytes(b2), BitmapBytes(b1));
    EXPECT_EQ(at.Width(), indexed.Width());

    bl::TTIFFPageDemand demand;
    file.SetPosition(0);
    ASSERT_TRUE(bl::ReadTIFFPageDemand(file, chain.Directories[i], at, demand));
    // One byte per pixel is a lower bound here, for example 20 * 15 = 300 for the first page.
    // Widening the width first keeps the product in 64 bits.
    EXPECT_GE(demand.BitmapBytes, int64_t{b1.Width()} * b1.Height());
    // Asking for the demand must leave the stream where it was.
    EXPECT_EQ(file.Position(), 0);
  }

  // An offset where no directory with entries lies reads nothing.
  for (int64_t offset : {int64_t{0}, int64_t{1} << 40}) {
    bool aborted = false;
    bl::TProgressRec p;
    bl::InitSilentProgressRec(aborted, true, p);
    bl::TIOParams params(nullptr);
    bl::TBLBitmap b;
    bl::TBLMask* m = nullptr;
    // Starting at -1 shows that the call itself sets the count to 0.
    int32_t count = -1;
    file.SetPosition(0);
    bl::ReadTIFFPageAt(&b, file, offset, count, params, p, m);
    delete m;
    EXPECT_EQ(count, 0) << offset;
    EXPECT_TRUE(b.IsEmpty()) << offset;
  }
}

}  // namespace
