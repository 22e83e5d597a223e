// The TIFF page and tag editor: files of other writers loaded and written
// back unchanged (tags per tiffdump, pixels per ImageMagick), the header
// and merge rules, chains and nested directories of odd files, the tag
// accessors, page operations and the EXIF injection into a page.
#include "io/tiff_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "bitmap/bitmap.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/tiff_builder.h"
#include "tests/io/io_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using bl::TBLTIFFHandler;
using Buf = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;
using namespace tifftest;

// A memory stream holding Data, at position 0.
struct MemStream : vcl::TMemoryStream {
  // Needed because the constructor that takes data would otherwise suppress the default one; some
  // tests start with an empty output stream.
  MemStream() = default;
  explicit MemStream(const Buf& Data) { Load(Data); }
  // Copies the whole content whatever the position, so it can be called right after a write.
  Buf Content() {
    const auto* p = static_cast<const uint8_t*>(Memory());
    return Buf(p, p + Size());
  }
  // Clears first and rewinds afterwards, so one stream can serve case after case without leftover
  // bytes of a longer file.
  void Load(const Buf& Data) {
    Clear();
    if (!Data.empty()) WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    SetPosition(0);
  }
};

Buf BytesOf(vcl::TMemoryStream& Stream) {
  const auto* p = static_cast<const uint8_t*>(Stream.Memory());
  return Buf(p, p + Stream.Size());
}

// Page -1 writes all pages as one file; another number writes that page alone.
Buf Written(TBLTIFFHandler& H, int32_t Page = -1) {
  vcl::TMemoryStream ms;
  H.WriteStream(ms, Page);
  return BytesOf(ms);
}

// tiffdump's listing without what a rewrite may change: the positions of
// directories and of the data that offsets entries point at (their count
// stays).
std::string Tags(const std::string& File) {
  const std::string dump = RunTool("tiffdump '" + File + "'");
  std::istringstream in(dump);
  std::string line, out;
  // Group 1 is the tag's name and code, group 3 its count; type and values are dropped. A line
  // "StripOffsets (273) LONG (4) 1<8>" becomes "StripOffsets (273) 1". The \w* lets a longer name
  // with one of these beginnings match as well.
  const std::regex positions(R"(^((StripOffsets|TileOffsets|JPEGInterchangeFormat|SubIFD|ExifIFD|GPSIFD)\w* \(\d+\)) \w+ \(\d+\) (\d+)<.*)");
  const std::regex directory(R"(^Directory (\d+): offset .*)");
  // The first line holds the file name, which differs between the files compared. The header line
  // with the byte order is kept.
  std::getline(in, line);  // the file name
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, positions))
      out += m[1].str() + " " + m[3].str() + "\n";
    else if (std::regex_match(line, m, directory))
      out += "Directory " + m[1].str() + "\n";
    else
      out += line + "\n";
  }
  return out;
}

// Decodes all pages to raw 8-bit RGBA and hashes them, so two files compare equal whatever their
// compression, strip layout or byte order. Raw data carries no width or height; those are covered
// by the tag comparison.
std::string Pixels(const std::string& File) { return RunTool("convert '" + File + "' -depth 8 rgba:- | md5sum"); }

// Page counts from 0, as ImageMagick's bracket index does, so it matches the handler's page
// numbers.
std::string PagePixels(const std::string& File, int Page) {
  return RunTool("convert '" + File + "[" + std::to_string(Page) + "]' -depth 8 rgba:- | md5sum");
}

// Counts the directory headings in tiffdump's output, one per page of the main chain, which gives
// a page count that does not depend on the handler.
size_t Directories(const std::string& File) {
  const std::string dump = RunTool("tiffdump '" + File + "'");
  size_t n = 0;
  for (size_t p = dump.find("Directory "); p != std::string::npos; p = dump.find("Directory ", p + 1)) ++n;
  return n;
}

// Three pages of 20 x 15 RGB, different in size of content, as tiffcp
// writes them with Options.
void MakePages(const ScratchFolder& F, const std::string& Options, const std::string& Name) {
  // The three pictures are joined into m.tif, and tiffcp then rewrites that with the layout under
  // test. The names are relative to the scratch folder. A failure here ends only this helper, so
  // callers go on to their own checks of the file.
  ASSERT_TRUE(F.Run("convert -size 20x15 gradient:red-blue -depth 8 a.png && "
                    "convert -size 20x15 plasma:fractal -seed 3 -depth 8 b.png && "
                    "convert -size 20x15 xc:yellow -depth 8 c.png && "
                    "convert a.png b.png c.png -depth 8 -type TrueColor m.tif && tiffcp " +
                    Options + " m.tif " + Name));
}

// ---- Round trips ----------------------------------------------------------------------

class HandlerRoundTrip : public testing::TestWithParam<const char*> {};

// Loads a file, writes it, and compares tags, pixels and byte order with the source. The written
// file is then taken through the handler once more.
TEST_P(HandlerRoundTrip, KeepsTagsStripsAndByteOrder) {
  ScratchFolder f;
  MakePages(f, GetParam(), "in.tif");
  TBLTIFFHandler h;
  ASSERT_TRUE(h.ReadFile(f / "in.tif"));
  EXPECT_EQ(h.PageCount(), 3);
  h.WriteFile(f / "out.tif");
  const Buf in = f.Read("in.tif"), out = f.Read("out.tif");
  ASSERT_GE(out.size(), 8u);
  EXPECT_EQ(out[0], in[0]);
  // A TIFF starts with II for little-endian and MM for big-endian, so the first byte is enough to
  // tell the order.
  EXPECT_EQ(h.LittleEndian(), in[0] == 'I');
  EXPECT_EQ(Tags(f / "out.tif"), Tags(f / "in.tif"));
  EXPECT_EQ(Pixels(f / "out.tif"), Pixels(f / "in.tif"));
  // Loading what was written gives the same file again.
  TBLTIFFHandler again;
  ASSERT_TRUE(again.ReadFile(f / "out.tif"));
  again.WriteFile(f / "again.tif");
  // The first rewrite may move data, but the second must give the same bytes: the writer's layout
  // depends only on the loaded content.
  EXPECT_EQ(f.Read("again.tif"), out);
}

// Each set differs in byte order, compression or layout. With 15 rows, "-r 4" gives four strips,
// the last of 3 rows; "-p separate -r 7" gives three strips for each of the three planes; the 16 x
// 16 tiles need two to cover the width of 20; "-r 16" puts everything in one strip.
INSTANTIATE_TEST_SUITE_P(TiffcpLayouts, HandlerRoundTrip,
                         testing::Values("-L -c lzw:2 -r 4", "-B -c zip -r 5", "-B -c packbits -t -w 16 -l 16",
                                         "-L -c none -p separate -r 7", "-B -c jpeg -r 16"));

TEST(TIFFHandler, UnsortedBigEndianDirectoryIsWrittenSorted) {
  // The first argument selects little-endian, the second BigTIFF, so this is a plain big-endian
  // file.
  TBuilder b(false, false);
  // TIFF wants entries in ascending order of code, and this directory has 259, 257, 305, 256. The
  // -1 ends the chain of directories.
  const Buf file = b.Build({TDir{{Short(259, {1}), Short(257, {2}), Ascii(305, "tool"), Short(256, {3})}, -1}});
  MemStream ms(file);
  TBLTIFFHandler h;
  ASSERT_TRUE(h.ReadStream(ms));
  EXPECT_FALSE(h.LittleEndian());
  ScratchFolder f;
  h.WriteFile(f / "s.tif");
  const std::string tags = Tags(f / "s.tif");
  EXPECT_NE(tags.find("big-endian"), std::string::npos);
  const size_t w = tags.find("ImageWidth (256) SHORT (3) 1<3>"), l = tags.find("ImageLength (257) SHORT (3) 1<2>"),
               c = tags.find("Compression (259)"), s = tags.find("Software (305) ASCII (2) 5<tool\\0>");
  // Software is last in the expected order and needs this check of its own: npos is the largest
  // value and would pass as last. An absent tag among the other three makes one of the comparisons
  // below false.
  ASSERT_NE(s, std::string::npos) << tags;
  EXPECT_TRUE(w < l && l < c && c < s) << tags;
}

// ---- Header, merge and chain rules ----------------------------------------------------

TEST(TIFFHandler, HeaderRefusalsChangeNothing) {
  // The handler holds one little-endian page throughout the first part, so each refused call can
  // be checked for leaving page count, byte order and version as they were.
  TBuilder little(true, false), big(false, false);
  MemStream ii(little.Build({TDir{{Short(256, {1})}, -1}}));
  MemStream mm(big.Build({TDir{{Short(256, {2})}, -1}}));
  MemStream bigtiff(TBuilder(true, true).Build({TDir{{Short(256, {3})}, -1}}));
  TBLTIFFHandler h;
  ASSERT_TRUE(h.ReadStream(ii));
  h.SetVersion(42);
  // BigTIFF raises and keeps the loaded page, in contrast to the junk at the end, which returns
  // false and empties the handler.
  EXPECT_THROW(h.ReadStream(bigtiff), bl::EBLException);
  EXPECT_EQ(h.PageCount(), 1);
  // Tag data is held in the byte order of the file, so pages of the other order cannot be merged
  // in.
  EXPECT_THROW(h.InsertTIFFStream(mm, 1), bl::EBLException);
  EXPECT_TRUE(h.LittleEndian());
  EXPECT_EQ(h.PageCount(), 1);
  EXPECT_EQ(h.Version(), 42);
  // The refused ReadStream has already read from this stream; without the rewind the header would
  // not be at the position.
  bigtiff.SetPosition(0);
  EXPECT_THROW(h.InsertTIFFStream(bigtiff, 1), bl::EBLException);
  EXPECT_EQ(h.PageCount(), 1);

  // The reverse merge is refused too.
  TBLTIFFHandler m;
  mm.SetPosition(0);
  ASSERT_TRUE(m.ReadStream(mm));
  ii.SetPosition(0);
  EXPECT_THROW(m.InsertTIFFStream(ii, 0), bl::EBLException);
  EXPECT_EQ(m.PageCount(), 1);

  // Not a TIFF: False, and ReadStream empties the handler.
  MemStream junk({'P', '6', ' ', '1', ' ', '1', ' ', '2'});
  // The handler had one page before this call, so a count of 0 shows that it was really emptied.
  EXPECT_FALSE(m.ReadStream(junk));
  EXPECT_EQ(m.PageCount(), 0);
  EXPECT_FALSE(m.ReadFile("/nonexistent/x.tif"));
}

TEST(TIFFHandler, ChainsEndAtLoopsAndBadOffsets) {
  struct Case {
    const char* Name;
    std::vector<TDir> Dirs;
    int32_t Pages;
  };
  // The number after the entries is the index of the next directory. Each chain closes on a
  // directory already visited, which a reader that follows offsets blindly would walk forever.
  const std::vector<Case> cases = {
      {"self", {TDir{{Short(256, {1})}, 0}}, 1},
      {"back to the first", {TDir{{Short(256, {1})}, 1}, TDir{{Short(256, {2})}, 2}, TDir{{Short(256, {3})}, 0}}, 3},
      {"back to the second", {TDir{{Short(256, {1})}, 1}, TDir{{Short(256, {2})}, 2}, TDir{{Short(256, {3})}, 1}}, 3},
  };
  for (const Case& c : cases) {
    for (bool little : {true, false}) {
      MemStream ms(TBuilder(little, false).Build(c.Dirs));
      TBLTIFFHandler h;
      EXPECT_TRUE(h.ReadStream(ms)) << c.Name;
      EXPECT_EQ(h.PageCount(), c.Pages) << c.Name;
      // The widths are 1, 2 and 3 in file order, so page p must hold p + 1. That shows that no
      // directory was skipped or loaded twice.
      for (int32_t p = 0; p < h.PageCount(); ++p) EXPECT_EQ(h.GetInteger(p, 0, 0), p + 1) << c.Name;
    }
  }
  // A first directory past the end, or a next offset past it.
  Buf file = TBuilder(true, false).Build({TDir{{Short(256, {1})}, -1}});
  Buf past = file;
  // Bytes 4 to 7 of the header hold the offset of the first directory. When it points past the end
  // there is no page at all, and the load fails.
  bl::PutLE32(past.data() + 4, 100000);
  MemStream ms(past);
  TBLTIFFHandler h;
  EXPECT_FALSE(h.ReadStream(ms));
  // The directory starts at 8, its count takes 2 bytes and its one entry 12, so the offset of the
  // next directory is at 22. A bad value there only ends the chain; the page before it is kept.
  bl::PutLE32(file.data() + 8 + 2 + 12, 0x7FFFFFF0);
  ms.Load(file);
  EXPECT_TRUE(h.ReadStream(ms));
  EXPECT_EQ(h.PageCount(), 1);
}

// A file whose entries claim more than it holds loads what it can: no
// block larger than the file, no total beyond about twice its size.
TEST(TIFFHandler, CorruptCountsAndOffsetsStayBounded) {
  // A value count the file cannot hold ends the directory's entries.
  TEntry huge = Long(270, {1, 2});
  // This many LONGs take 4 * 0x40000000 = 0x100000000 bytes, which is 0 in 32-bit arithmetic, so
  // the size has to be judged in a wider type.
  huge.Count = 0x40000000;
  MemStream ms(TBuilder(true, false).Build({TDir{{Short(256, {7}), huge, Short(258, {8})}, -1}}));
  TBLTIFFHandler h;
  ASSERT_TRUE(h.ReadStream(ms));
  // Reading stops at the impossible entry: the width before it stays, and the entry for 258 after
  // it is not read, though it is sound itself.
  EXPECT_EQ(h.GetTagsCount(0), 1);
  EXPECT_EQ(h.FindTag(0, 258), -1);

  // Strips without byte counts go; the rest of the page stays.
  ms.Load(TBuilder(true, false).Build({TDir{{Short(256, {7}), Long(273, {8, 9})}, -1}}));
  ASSERT_TRUE(h.ReadStream(ms));
  EXPECT_EQ(h.FindTag(0, 273), -1);
  // With the strips removed, the width is the only entry left and has index 0.
  EXPECT_EQ(h.FindTag(0, 256), 0);

  // Strips past the end read as zeros; strips larger than the file go.
  ms.Load(TBuilder(true, false).Build({TDir{{Long(273, {5000}), Long(279, {3})}, -1}}));
  ASSERT_TRUE(h.ReadStream(ms));
  ASSERT_EQ(h.FindTag(0, 273), 0);
  ScratchFolder f;
  h.SaveTagToFile(0, 0, f / "strip");
  // The declared 3 bytes are kept as a length and filled with zeros, so the page still has a strip
  // of the size its byte count promises.
  EXPECT_EQ(f.Read("strip"), Buf(3, 0));
  ms.Load(TBuilder(true, false).Build({TDir{{Long(273, {8}), Long(279, {100000})}, -1}}));
  ASSERT_TRUE(h.ReadStream(ms));
  // Here the byte count exceeds the whole file, so no block is reserved and the entry goes.
  EXPECT_EQ(h.FindTag(0, 273), -1);

  // Many strips all pointing at one large block: the total is bounded.
  std::vector<uint64_t> offsets(2000, 8), counts(2000, 3000);
  // Every strip of 3000 bytes fits into the file by itself, but 2000 of them make 6,000,000 bytes
  // from a file of about 19,000. Only a limit on the sum can catch this.
  Buf many = TBuilder(true, false).Build({TDir{{Long(273, offsets), Long(279, counts)}, -1}});
  many.resize(many.size() + 3000, 0x55);
  ms.Load(many);
  ASSERT_TRUE(h.ReadStream(ms));
  EXPECT_EQ(h.FindTag(0, 273), -1);
}

// ---- Nested directories ---------------------------------------------------------------

// Page 0 with EXIF (and its interoperability directory), GPS and two
// SubIFDs, each SubIFD an image with a strip; the strips' data sits at the
// end of the file.
Buf NestedFile(bool Little, std::vector<uint64_t> SubIFDs) {
  // Tail is where the strip data will start. Its value does not change the size of the
  // directories, so a first build with 0 can measure them and a second one can use the true
  // position.
  auto build = [&](uint64_t Tail) {
    TEntry sub = Long(330, {});
    sub.Count = SubIFDs.size();
    // Links name directories by index: 1 is EXIF, 2 GPS, 3 the interoperability directory under
    // EXIF, 4 and 5 the SubIFDs. Their widths, 2 and 3, tell the two SubIFDs apart from each other
    // and from the page with its width of 4.
    std::vector<TDir> dirs = {
        TDir{{Short(256, {4}), Ascii(270, "main page"), Long(273, {Tail}), Long(279, {4}), Link(34665, 1),
              Link(34853, 2)},
             -1},
        TDir{{Rational(33434, {{1, 250}}), Ascii(37510, "comment text"), Link(40965, 3)}, -1},
        TDir{{Ascii(1, "N"), Rational(2, {{10, 1}, {20, 1}, {30, 1}})}, -1},
        TDir{{Ascii(1, "R98")}, -1},
        TDir{{Short(256, {2}), Long(273, {Tail + 4}), Long(279, {2})}, -1},
        TDir{{Short(256, {3}), Long(273, {Tail + 6}), Long(279, {2})}, -1},
    };
    if (SubIFDs.size() == 1) {
      dirs[0].Entries.push_back(Link(330, static_cast<int>(SubIFDs[0])));
    } else if (!SubIFDs.empty()) {
      // A list of pointers: the builder writes it out of line; the values
      // are patched in below.
      TEntry list = Long(330, std::vector<uint64_t>(SubIFDs.size(), 0));
      // Two 4-byte pointers do not fit into an entry's 4-byte value field, so they go elsewhere in
      // the file. Zeros hold the place until the directories' positions are known.
      dirs[0].Entries.push_back(list);
    }
    return TBuilder(Little, false).Build(dirs);
  };
  Buf probe = build(0);
  Buf file = build(probe.size());
  // Bytes 1 to 4 are the page's strip, 5 and 6 that of directory 4, 7 and 8 that of directory 5,
  // matching Tail, Tail + 4 and Tail + 6.
  for (uint8_t v : {1, 2, 3, 4, 5, 6, 7, 8}) file.push_back(v);
  if (SubIFDs.size() > 1) {
    // Find the directories of the SubIFDs by their first entry and patch
    // the pointer list.
    std::vector<uint32_t> at;
    // Offsets are collected in the order of SubIFDs, so the patched list keeps the order the
    // caller asked for.
    for (uint64_t idx : SubIFDs) {
      const uint16_t width = idx == 4 ? 2 : 3;
      // Looks for a directory at even offsets after the 8-byte header. At p is the entry count, at
      // p + 2 the first code and at p + 10 its value, after 2 bytes of type and 4 of count. The
      // bound is the size before the strip data was added.
      for (size_t p = 8; p + 14 < probe.size(); p += 2) {
        const uint16_t n = Little ? bl::GetLE16(&file[p]) : bl::GetBE16(&file[p]);
        const uint16_t tag = Little ? bl::GetLE16(&file[p + 2]) : bl::GetBE16(&file[p + 2]);
        const uint16_t v = Little ? bl::GetLE16(&file[p + 10]) : bl::GetBE16(&file[p + 10]);
        // Three entries, starting with ImageWidth of the wanted value, identify a SubIFD. The page
        // itself has more entries.
        if (n == 3 && tag == 256 && v == width) {
          at.push_back(static_cast<uint32_t>(p));
          break;
        }
      }
    }
    // The pointer list is the last out-of-line value of directory 0.
    for (size_t p = 10; p + 12 <= file.size(); p += 12) {
      const uint16_t tag = Little ? bl::GetLE16(&file[p]) : bl::GetBE16(&file[p]);
      if (tag != 330) continue;
      const uint32_t list = Little ? bl::GetLE32(&file[p + 8]) : bl::GetBE32(&file[p + 8]);
      for (size_t k = 0; k < at.size(); ++k) {
        uint8_t* q = &file[list + 4 * k];
        if (Little) {
          bl::PutLE32(q, at[k]);
        } else {
          // The big-endian pointer is written byte by byte, highest first.
          q[0] = static_cast<uint8_t>(at[k] >> 24);
          q[1] = static_cast<uint8_t>(at[k] >> 16);
          q[2] = static_cast<uint8_t>(at[k] >> 8);
          q[3] = static_cast<uint8_t>(at[k]);
        }
      }
      break;
    }
  }
  return file;
}

TEST(TIFFHandler, SubDirectoriesAreFollowedAndWritten) {
  for (bool little : {true, false}) {
    // One SubIFD has its pointer in the entry itself, two need a list outside it; the two cases
    // take different paths when read and written.
    for (const std::vector<uint64_t>& subs : {std::vector<uint64_t>{4}, std::vector<uint64_t>{4, 5}}) {
      ScratchFolder f;
      f.Write("in.tif", NestedFile(little, subs));
      TBLTIFFHandler h;
      ASSERT_TRUE(h.ReadFile(f / "in.tif"));
      ASSERT_EQ(h.PageCount(), 1);
      EXPECT_GE(h.FindTag(0, 34665), 0);
      EXPECT_GE(h.FindTag(0, 34853), 0);
      EXPECT_GE(h.FindTag(0, 330), 0);
      h.WriteFile(f / "out.tif");
      // The nested directories are read back by an independent reader.
      const std::string cmd = "exiftool -a -G1 -s -ExposureTime -UserComment -GPSLatitudeRef -GPSLatitude "
                              "-InteropIndex -ImageWidth ";
      const std::string before = RunTool(cmd + "'" + (f / "in.tif") + "'");
      const std::string after = RunTool(cmd + "'" + (f / "out.tif") + "'");
      // The values must agree although every nested directory may have moved. The -G1 option
      // prints the group names, so a value that ended up in another directory would show as well.
      EXPECT_EQ(after, before);
      EXPECT_NE(after.find("R98"), std::string::npos) << after;
      EXPECT_NE(after.find("comment text"), std::string::npos) << after;
      EXPECT_NE(after.find("[SubIFD"), std::string::npos) << after;
      // The SubIFDs' strips came along.
      TBLTIFFHandler again;
      ASSERT_TRUE(again.ReadFile(f / "out.tif"));
      // Loading the output and writing it again gives the same bytes, nested directories and their
      // data included.
      EXPECT_EQ(Written(again), f.Read("out.tif"));
    }
  }
}

TEST(TIFFHandler, SubDirectoryLoopsAreDropped) {
  // EXIF pointing back at the page, GPS at itself, a SubIFD past the end.
  std::vector<TDir> dirs = {TDir{{Short(256, {4}), Link(34665, 0), Link(34853, 1), Long(330, {999999})}, -1},
                            TDir{{Link(34853, 1), Ascii(1, "N")}, -1}};
  // Directory 0 links its EXIF entry to itself and its GPS entry to directory 1, which links to
  // itself. The SubIFD pointer lies far beyond the file.
  MemStream ms(TBuilder(true, false).Build(dirs));
  TBLTIFFHandler h;
  ASSERT_TRUE(h.ReadStream(ms));
  EXPECT_EQ(h.FindTag(0, 34665), -1);
  EXPECT_EQ(h.FindTag(0, 330), -1);
  // GPS loads, but its pointer to itself is dropped.
  EXPECT_GE(h.FindTag(0, 34853), 0);
  EXPECT_GE(h.FindTag(0, 256), 0);
  const Buf out = Written(h);
  MemStream back(out);
  TBLTIFFHandler again;
  ASSERT_TRUE(again.ReadStream(back));
  // What survives the write is the width and the GPS entry. The dropped pointers must not come
  // back as entries with an empty target.
  EXPECT_EQ(again.GetTagsCount(0), 2);
}

// ---- Old-style JPEG -------------------------------------------------------------------

TEST(TIFFHandler, OldJPEGKeepsTheStreamAndPointsStripsAtItsScan) {
  // A stand-in JPEG stream: SOI, a DQT of 4 bytes, SOS at offset 8.
  const Buf jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0x01, 0x02, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9};
  for (bool little : {true, false}) {
    auto build = [&](uint64_t Tail) {
      return TBuilder(little, false)
          .Build({TDir{{Short(256, {8}), Short(259, {6}), Long(273, {Tail}), Long(279, {4}), Long(513, {Tail}),
                        Long(514, {jpeg.size()}), Long(519, {Tail, Tail, Tail}), Long(520, {Tail}),
                        Long(521, {Tail})},
                       -1}});
    };
    // Built twice for the same reason as the nested file: the first result only tells where the
    // appended stream will start.
    Buf file = build(build(0).size());
    file.insert(file.end(), jpeg.begin(), jpeg.end());
    MemStream ms(file);
    TBLTIFFHandler h;
    ASSERT_TRUE(h.ReadStream(ms));
    // The strip offsets and the three table tags all point into the one JPEG stream, so they are
    // not kept as blocks of their own. Only 513 carries the data.
    for (uint16_t gone : {273, 519, 520, 521}) EXPECT_EQ(h.FindTag(0, gone), -1) << gone;
    ASSERT_GE(h.FindTag(0, 513), 0);
    ScratchFolder f;
    h.WriteFile(f / "old.tif");
    const std::string tags = Tags(f / "old.tif");
    // Sorted: StripOffsets comes between Compression and JPEGInterchangeFormat, as one LONG.
    const size_t c = tags.find("Compression (259)"), s = tags.find("StripOffsets (273) 1"),
                 j = tags.find("JPEGInterchangeFormat (513)");
    ASSERT_NE(s, std::string::npos) << tags;
    EXPECT_TRUE(c < s && s < j) << tags;
    // Tags leaves out the offsets, so the raw listing is needed to compare positions.
    const std::string raw = RunTool("tiffdump '" + (f / "old.tif") + "'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(raw, m, std::regex(R"(StripOffsets \(273\) LONG \(4\) 1<(\d+)>)"))) << raw;
    std::smatch k;
    ASSERT_TRUE(std::regex_search(raw, k, std::regex(R"(JPEGInterchangeFormat \(513\) LONG \(4\) 1<(\d+)>)")));
    // The scan marker follows 2 bytes of SOI, 2 of the DQT marker and its 4 counted bytes, so it
    // lies at 2 + 2 + 4 = 8 in the stream.
    EXPECT_EQ(std::stoul(m[1].str()), std::stoul(k[1].str()) + 8);
    const Buf out = f.Read("old.tif");
    const size_t at = std::stoul(k[1].str());
    // The stream is found whole at the place 513 names, with no byte altered.
    EXPECT_EQ(Buf(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + jpeg.size())), jpeg);
  }
}

// HD Photo keeps its image and alpha data behind two offsets tags of its
// own; in a plain TIFF those codes are ordinary values.
TEST(TIFFHandler, HDPhotoDataTravelsWithItsPage) {
  // Tags 48320 and 48322 are the offsets, 48321 and 48323 the matching byte counts: 5 bytes of
  // image data followed by 2 of alpha.
  auto build = [](uint64_t Tail) {
    return TBuilder(true, false)
        .Build({TDir{{Long(48320, {Tail}), Long(48321, {5}), Long(48322, {Tail + 5}), Long(48323, {2})}, -1}});
  };
  Buf file = build(build(0).size());
  for (uint8_t v : {1, 2, 3, 4, 5, 6, 7}) file.push_back(v);
  ScratchFolder f;
  for (uint16_t version : {444, 42}) {
    // Bytes 2 and 3 of the header are the version. Only this number differs between the two runs,
    // so it alone decides how 48320 is understood.
    bl::PutLE16(file.data() + 2, version);
    MemStream ms(file);
    TBLTIFFHandler h;
    ASSERT_TRUE(h.ReadStream(ms));
    EXPECT_EQ(h.Version(), version);
    MemStream out(Written(h));
    TBLTIFFHandler back;
    ASSERT_TRUE(back.ReadStream(out));
    // For an offsets entry the saved file holds the data it points at, not the number.
    back.SaveTagToFile(0, back.FindTag(0, 48320), f / "image");
    back.SaveTagToFile(0, back.FindTag(0, 48322), f / "alpha");
    if (version == 444) {
      EXPECT_EQ(f.Read("image"), (Buf{1, 2, 3, 4, 5}));
      EXPECT_EQ(f.Read("alpha"), (Buf{6, 7}));
    } else {
      // The value itself, unchanged.
      EXPECT_EQ(back.GetInteger(0, back.FindTag(0, 48320), 0), static_cast<int32_t>(file.size() - 7));
    }
  }
}

// ---- Tag access -----------------------------------------------------------------------

TEST(TIFFHandler, ValuesReadTheSameInBothByteOrders) {
  for (bool little : {true, false}) {
    // Built as a LONG so that the builder puts the bytes into the file's order, then relabelled as
    // type 11, FLOAT.
    TEntry f = Long(11111, {0x3FC00000});  // 1.5f
    f.Type = 11;
    TEntry d{11112, 12, 1, 4, {}, -1};
    // 2.25 as a double, in two LONG units in the file's order.
    d.Units = little ? std::vector<uint64_t>{0, 0x40020000} : std::vector<uint64_t>{0x40020000, 0};
    TEntry ss = Short(11113, {0xFFFE});
    // Type 8 is the signed SSHORT, so the bits FFFE must read as -2 and not as 65534.
    ss.Type = 8;
    MemStream ms(TBuilder(little, false).Build(
        {TDir{{f, d, ss, Rational(282, {{3, 4}}), Rational(283, {{static_cast<uint32_t>(-3), 0}}, 10),
               tifftest::Bytes(270, 2, std::string("AB\0C\0\0", 6)), Short(258, {8, 16, 32})},
              -1}}));
    TBLTIFFHandler h;
    ASSERT_TRUE(h.ReadStream(ms));
    // FindTag answers an index within the page, which the accessors below take instead of the
    // tag's code.
    auto at = [&](uint16_t code) { return h.FindTag(0, code); };
    EXPECT_EQ(h.GetFloat(0, at(11111), 0), 1.5);
    EXPECT_EQ(h.GetFloat(0, at(11112), 0), 2.25);
    EXPECT_EQ(h.GetInteger(0, at(11113), 0), -2);
    EXPECT_EQ(h.GetFloat(0, at(282), 0), 0.75);
    EXPECT_EQ(h.GetFloat(0, at(283), 0), -3.0);  // denominator 0 taken as 1
    // Trailing zero bytes are removed and inner ones kept: six stored bytes give a string of four.
    EXPECT_EQ(h.GetString(0, at(270)), std::string("AB\0C", 4));
    EXPECT_EQ(h.GetInteger(0, at(258), 2), 32);
    EXPECT_EQ(h.GetInteger(0, at(258), 3), 0);  // past the count
    EXPECT_EQ(h.GetValueRAW(0, at(258), 3), nullptr);
    EXPECT_EQ(std::get<int64_t>(h.GetValue(0, at(258), 1)), 16);
    EXPECT_EQ(std::get<std::string>(h.GetValue(0, at(270), 0)), std::string("AB\0C", 4));
    EXPECT_EQ(h.GetTagType(0, at(282)), bl::ttRational);
    // Three SHORT values of 2 bytes each.
    EXPECT_EQ(h.GetTagLengthInBytes(0, at(258)), 6);
    EXPECT_EQ(h.GetTagDescription(0, at(258)), "BitsPerSample");
    EXPECT_EQ(h.GetTagDescription(0, at(11111)), "Unknown");
    // Out of range: the neutral answers.
    EXPECT_EQ(h.GetTagCode(1, 0), -1);
    EXPECT_EQ(h.GetTagType(0, 99), bl::ttUnknown);
    EXPECT_EQ(h.GetString(0, -1), "");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(h.GetValue(3, 0, 0)));
  }
}

TEST(TIFFHandler, SetValueStoresEachTypeInTheContentOrder) {
  for (bool little : {true, false}) {
    MemStream ms(TBuilder(little, false).Build({TDir{{Short(256, {1})}, -1}}));
    TBLTIFFHandler h;
    ASSERT_TRUE(h.ReadStream(ms));
    // The value's type need not match the tag's: a double goes into a RATIONAL here, and a string
    // of digits becomes a LONG below.
    h.SetValue(0, 282, bl::ttRational, 0.5);
    h.SetValue(0, 305, bl::ttAscii, std::string("editor"));
    h.SetValue(0, 257, bl::ttShort, int64_t{300});
    // The tag was a SHORT, which ends at 65535, so both type and value have to be replaced for
    // 70000 to fit.
    h.SetValue(0, 256, bl::ttLong, std::string("70000"));
    h.SetValue(0, 11111, bl::ttDouble, -1.25);
    h.SetValue(0, 11112, bl::ttFloat, 0.1);
    h.SetValue(0, 11113, bl::ttSRational, -0.25);
    const int32_t r = h.FindTag(0, 282);
    const auto* raw = static_cast<const uint8_t*>(h.GetValueRAW(0, r, 0));
    ASSERT_NE(raw, nullptr);
    // A rational is stored as ten-thousandths: 0.5 becomes 5000 / 10000, without reducing the
    // fraction. Both halves are in the file's byte order, not the machine's.
    EXPECT_EQ(little ? bl::GetLE32(raw) : bl::GetBE32(raw), 5000u);
    EXPECT_EQ(little ? bl::GetLE32(raw + 4) : bl::GetBE32(raw + 4), 10000u);
    EXPECT_EQ(h.GetFloat(0, r, 0), 0.5);
    EXPECT_EQ(h.GetTagsCount(0), 7);  // 256 replaced, not added

    // Written and read back by tiffdump and by the handler.
    ScratchFolder f;
    h.WriteFile(f / "v.tif");
    const std::string tags = Tags(f / "v.tif");
    EXPECT_NE(tags.find("ImageWidth (256) LONG (4) 1<70000>"), std::string::npos) << tags;
    EXPECT_NE(tags.find("ImageLength (257) SHORT (3) 1<300>"), std::string::npos) << tags;
    // The count is 7 for six letters, as TIFF counts the closing zero byte.
    EXPECT_NE(tags.find("Software (305) ASCII (2) 7<editor\\0>"), std::string::npos) << tags;
    EXPECT_NE(tags.find("XResolution (282) RATIONAL (5) 1<0.5>"), std::string::npos) << tags;
    TBLTIFFHandler back;
    ASSERT_TRUE(back.ReadFile(f / "v.tif"));
    EXPECT_EQ(back.GetFloat(0, back.FindTag(0, 11111), 0), -1.25);
    // 0.1 has no exact float value, so it is compared as a float with tolerance; the other numbers
    // here are exact in binary.
    EXPECT_FLOAT_EQ(static_cast<float>(back.GetFloat(0, back.FindTag(0, 11112), 0)), 0.1f);
    EXPECT_EQ(back.GetFloat(0, back.FindTag(0, 11113), 0), -0.25);
    EXPECT_EQ(back.GetString(0, back.FindTag(0, 305)), "editor");

    // Raw data, with and without a buffer.
    // Raw data is in the content's order already.
    const uint8_t shortsII[6] = {1, 0, 2, 0, 3, 0}, shortsMM[6] = {0, 1, 0, 2, 0, 3};
    // The caller has to supply the bytes in the handler's byte order, since SetValueRAW does not
    // swap them.
    h.SetValueRAW(0, 12000, bl::ttShort, 3, little ? shortsII : shortsMM);
    EXPECT_EQ(h.GetInteger(0, h.FindTag(0, 12000), 2), 3);
    // Without a buffer the entry is still created at its full size, 4 values of 4 bytes, and is
    // filled with zeros.
    h.SetValueRAW(0, 12001, bl::ttLong, 4, nullptr);
    EXPECT_EQ(h.GetTagLengthInBytes(0, h.FindTag(0, 12001)), 16);
    EXPECT_EQ(h.GetInteger(0, h.FindTag(0, 12001), 3), 0);
    EXPECT_THROW(h.SetValue(0, 12002, bl::ttUnknown, int64_t{1}), bl::EBLException);
  }
}

// Offsets and sub-directory entries hold the handler's own indices: no
// setter may turn a plain value into one or overwrite one.
TEST(TIFFHandler, OffsetsAndSubDirectoryEntriesKeepTheirRole) {
  ScratchFolder f;
  f.Write("in.tif", NestedFile(true, {4}));
  TBLTIFFHandler h;
  ASSERT_TRUE(h.ReadFile(f / "in.tif"));
  // The refusal goes by code, not by what the page holds: 324, 513 and 40965 are not on this page
  // and are refused as well.
  for (uint16_t code : {273, 324, 513, 330, 34665, 34853, 40965}) {
    EXPECT_THROW(h.SetValue(0, code, bl::ttLong, int64_t{8}), bl::EBLException) << code;
    EXPECT_THROW(h.SetValueRAW(0, code, bl::ttLong, 1, nullptr), bl::EBLException) << code;
  }
  const int32_t strips = h.FindTag(0, 273);
  // ChangeTagCode ignores a forbidden change silently, while the setters raise. It works in both
  // directions: an offsets entry cannot become plain, and a plain one cannot become a pointer.
  h.ChangeTagCode(0, strips, 274);
  EXPECT_EQ(h.GetTagCode(0, strips), 273);
  const int32_t description = h.FindTag(0, 270);
  h.ChangeTagCode(0, description, 34665);
  EXPECT_EQ(h.GetTagCode(0, description), 270);
  h.ChangeTagCode(0, description, 285);
  EXPECT_EQ(h.GetTagCode(0, description), 285);
  h.WriteFile(f / "out.tif");
  // Code 285 is PageName, so an outside reader must now find the old description text under that
  // name.
  EXPECT_NE(RunTool("exiftool -s -PageName '" + (f / "out.tif") + "'").find("main page"), std::string::npos);
}

TEST(TIFFHandler, CopyTagCarriesDataBetweenHandlersOfOneByteOrder) {
  ScratchFolder f;
  f.Write("src.tif", NestedFile(true, {4}));
  TBLTIFFHandler src, dst, other;
  ASSERT_TRUE(src.ReadFile(f / "src.tif"));
  MemStream ii(TBuilder(true, false).Build({TDir{{Short(256, {9}), Ascii(270, "old")}, -1}}));
  MemStream mm(TBuilder(false, false).Build({TDir{{Short(256, {9})}, -1}}));
  ASSERT_TRUE(dst.ReadStream(ii));
  ASSERT_TRUE(other.ReadStream(mm));
  // 270 replaces the text "old"; the other four are new. Together with the width that makes the 6
  // entries counted below.
  for (uint16_t code : {270, 273, 279, 34665, 34853}) dst.CopyTag(0, src.FindTag(0, code), src, 0);
  // Other byte order, bad indices: nothing.
  other.CopyTag(0, src.FindTag(0, 270), src, 0);
  // Values are held in the byte order of their file, so copying from little-endian to big-endian
  // would change what they mean; the call leaves the target as it was.
  EXPECT_EQ(other.GetTagsCount(0), 1);
  dst.CopyTag(0, -1, src, 0);
  // The first argument is the source page, and page 5 does not exist there.
  dst.CopyTag(5, 0, src, 0);
  EXPECT_EQ(dst.GetTagsCount(0), 6);
  EXPECT_EQ(dst.GetString(0, dst.FindTag(0, 270)), "main page");
  // The source goes; the copies stand on their own.
  src.Clear();
  dst.WriteFile(f / "dst.tif");
  const std::string tags = RunTool("exiftool -a -s -ExposureTime -GPSLatitudeRef -InteropIndex '" + (f / "dst.tif") + "'");
  EXPECT_NE(tags.find("1/250"), std::string::npos) << tags;
  EXPECT_NE(tags.find("North"), std::string::npos) << tags;
  // The interoperability directory hangs below EXIF, so it must have travelled with the copy of
  // 34665.
  EXPECT_NE(tags.find("R98"), std::string::npos) << tags;
  // A copy onto the same page of the same handler replaces the entry by itself.
  dst.CopyTag(0, dst.FindTag(0, 34665), dst, 0);
  dst.CopyTag(0, dst.FindTag(0, 273), dst, 0);
  EXPECT_EQ(dst.GetTagsCount(0), 6);
  dst.SaveTagToFile(0, dst.FindTag(0, 273), f / "strip");
  // The strip still has its four bytes after a copy between handlers and one onto itself.
  EXPECT_EQ(f.Read("strip"), (Buf{1, 2, 3, 4}));
}

// ---- Pages ----------------------------------------------------------------------------

int32_t Width(TBLTIFFHandler& H, int32_t Page) { return H.GetInteger(Page, H.FindTag(Page, 256), 0); }

TEST(TIFFHandler, PageOperationsAndEvents) {
  std::vector<TDir> dirs;
  // Widths 10, 11 and 12, each page linked to the next and the last one ending the chain.
  for (int i = 0; i < 3; ++i) dirs.push_back(TDir{{Short(256, {static_cast<uint64_t>(10 + i)})}, i < 2 ? i + 1 : -1});
  MemStream ms(TBuilder(true, false).Build(dirs));
  TBLTIFFHandler h;
  std::vector<int32_t> progress;
  int finished = 0;
  h.SetOnProgress([&](vcl::TObject*, int32_t p) { progress.push_back(p); });
  h.SetOnFinishWork([&](vcl::TObject*) { ++finished; });
  ASSERT_TRUE(h.ReadStream(ms));
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(progress.empty());

  // One page: its next offset is 0, and no finish event.
  finished = 0;
  Buf one = Written(h, 0);
  // The stream needs the bytes to be a complete TIFF, so a single page must come with its own
  // header.
  MemStream oneStream(one);
  TBLTIFFHandler single;
  ASSERT_TRUE(single.ReadStream(oneStream));
  EXPECT_EQ(single.PageCount(), 1);
  EXPECT_EQ(Width(single, 0), 10);
  // With the directory at 8 and a single entry, the next offset is at 8 + 2 + 12 = 22. It must be
  // 0, although page 0 had a successor in the handler.
  EXPECT_EQ(bl::GetLE32(one.data() + 8 + 2 + 12), 0u);
  EXPECT_EQ(finished, 0);
  progress.clear();
  Written(h);
  EXPECT_EQ(finished, 1);
  // One report per page with the share already done, rounded to the nearest: 0, 100 / 3 = 33 and
  // 200 / 3 = 67. There is no report of 100; the finish event marks the end.
  EXPECT_EQ(progress, (std::vector<int32_t>{0, 33, 67}));

  h.MovePage(0, 2);  // 11 12 10
  h.ExchangePage(0, 1);  // 12 11 10
  // Source and destination are the same handler, so the page has to be copied before the list of
  // pages changes under it.
  EXPECT_EQ(h.InsertPage(1, h, 2), 1);  // 12 10 11 10
  // An index past the end is brought back to the end, and the result tells where the page really
  // went.
  EXPECT_EQ(h.InsertPage(99), 4);  // an empty page at the end
  h.DeletePage(4);
  h.DeletePage(0);  // 10 11 10
  ASSERT_EQ(h.PageCount(), 3);
  std::vector<int32_t> widths;
  for (int32_t p = 0; p < 3; ++p) widths.push_back(Width(h, p));
  EXPECT_EQ(widths, (std::vector<int32_t>{10, 11, 10}));
  ms.SetPosition(0);
  // The stream's three pages go in before page 1 as a block and in their own order.
  ASSERT_TRUE(h.InsertTIFFStream(ms, 1));  // 10 [10 11 12] 11 10
  EXPECT_EQ(h.PageCount(), 6);
  EXPECT_EQ(Width(h, 3), 12);
  ScratchFolder f;
  h.WriteFile(f / "pages.tif");
  const std::string info = RunTool("tiffdump '" + (f / "pages.tif") + "'");
  size_t dirsSeen = 0;
  for (size_t p = info.find("Directory "); p != std::string::npos; p = info.find("Directory ", p + 1)) ++dirsSeen;
  EXPECT_EQ(dirsSeen, 6u);
}

TEST(TIFFHandler, NullImagesAndDestinationsAreRefused) {
  TBLTIFFHandler h;
  // The casts select the overload, since a bare nullptr would fit more than one. A null object
  // raises, while a file that cannot be read only gives false.
  EXPECT_THROW(h.InsertPageAsImage(static_cast<bl::TBLBitmap*>(nullptr), 0), bl::EBLException);
  EXPECT_THROW(h.InsertPageAsImage(static_cast<bl::TPelmoraIO*>(nullptr), 0), bl::EBLException);
  EXPECT_THROW(h.GetPageBitmap(static_cast<bl::TBLBitmap*>(nullptr), 0), bl::EBLException);
  EXPECT_FALSE(h.InsertPageAsFile("/nonexistent/x.png", 0));
  EXPECT_FALSE(h.InsertTIFFFile("/nonexistent/x.tif", 0));
}

// ---- Images as pages ------------------------------------------------------------------

class TIFFHandlerImages : public bltest::RegistryFixture {
protected:
  // Seed shifts two of the channels, so pictures of different calls differ in content as well as
  // in size. The casts let the third channel wrap past 255, which does no harm to a comparison.
  static std::unique_ptr<bl::TBLBitmap> Picture(int32_t W, int32_t H, int Seed) {
    auto b = std::make_unique<bl::TBLBitmap>(W, H, bl::bl24RGB, 0, 255);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x)
        b->SetPixels_bl24RGB(x, y,
                             bl::TRGB{static_cast<uint8_t>(x * 20 + Seed), static_cast<uint8_t>(y * 30),
                                      static_cast<uint8_t>((x * y + Seed) * 7)});
    return b;
  }
  // The size is compared first, because the loop reads B at A's coordinates.
  static bool SamePixels(bl::TBLBitmap& A, bl::TBLBitmap& B) {
    if (A.Width() != B.Width() || A.Height() != B.Height()) return false;
    for (int32_t y = 0; y < A.Height(); ++y)
      for (int32_t x = 0; x < A.Width(); ++x)
        if (!(A.GetPixels_bl24RGB(x, y) == B.GetPixels_bl24RGB(x, y))) return false;
    return true;
  }
};

TEST_F(TIFFHandlerImages, PagesFromBitmapsFilesAndComponentsDecodeBack) {
  ScratchFolder f;
  MakePages(f, "-L -c lzw -r 4", "in.tif");
  ASSERT_TRUE(f.Run("convert -size 9x7 gradient:white-navy -depth 8 -type TrueColor p.png && "
                    "convert -size 16x8 gradient:red-green -quality 90 j.jpg"));
  TBLTIFFHandler h;
  ASSERT_TRUE(h.ReadFile(f / "in.tif"));
  auto picture = Picture(11, 5, 3);
  // The index is the place the new page takes, so the pages of the file move up by one.
  ASSERT_TRUE(h.InsertPageAsImage(picture.get(), 0));
  bl::TPelmoraIO io;
  io.BLBitmap()->Assign(Picture(6, 4, 9).get());
  // 99 is past the end and appends. The two inserts after this count from the front, so the
  // component's page stays last and ends up at index 6.
  ASSERT_TRUE(h.InsertPageAsImage(&io, 99));
  ASSERT_TRUE(h.InsertPageAsFile(f / "p.png", 2));
  ASSERT_TRUE(h.InsertPageAsFile(f / "j.jpg", 3));
  ASSERT_EQ(h.PageCount(), 7);  // picture, page 0, png, jpeg, page 1, page 2, component
  // Compression 7 is JPEG. The photo was not decoded and packed again in another compression.
  EXPECT_EQ(h.GetInteger(3, h.FindTag(3, 259), 0), 7);  // JPEG stays JPEG

  bl::TBLBitmap back;
  ASSERT_TRUE(h.GetPageBitmap(&back, 0));
  EXPECT_TRUE(SamePixels(back, *picture));
  ASSERT_TRUE(h.GetPageBitmap(&back, 6));
  EXPECT_TRUE(SamePixels(back, *io.BLBitmap()));
  bl::TPelmoraIO png;
  ASSERT_TRUE(png.LoadFromFile(f / "p.png", 0));
  ASSERT_TRUE(h.GetPageBitmap(&back, 2));
  // Compared with the same file loaded directly by a component, so the page must match what the
  // PNG itself decodes to.
  EXPECT_TRUE(SamePixels(back, *png.BLBitmap()));

  h.WriteFile(f / "out.tif");
  EXPECT_EQ(Directories(f / "out.tif"), 7u);
  // The file's pages are now at 1, 4 and 5. The first and last are compared as decoded pixels with
  // their old places 0 and 2, the inserted PNG with its source.
  EXPECT_EQ(PagePixels(f / "out.tif", 1), PagePixels(f / "in.tif", 0));
  EXPECT_EQ(PagePixels(f / "out.tif", 5), PagePixels(f / "in.tif", 2));
  EXPECT_EQ(PagePixels(f / "out.tif", 2), PagePixels(f / "p.png", 0));
}

// The component's page replacement: the page goes, the new one takes its
// place, the others stay as they were.
TEST_F(TIFFHandlerImages, ReplacingAPageOfAFile) {
  ScratchFolder f;
  MakePages(f, "-L -c lzw -r 4", "in.tif");
  // in.tif stays untouched as the reference for the pages that must not change.
  ASSERT_TRUE(f.Run("cp in.tif work.tif"));
  bl::TPelmoraIO io;
  io.BLBitmap()->Assign(Picture(13, 6, 1).get());
  // The index counts from 0, so this is the middle page, with a neighbour on either side to check.
  io.Params().SetTIFF_ImageIndex(1);
  // The file was written little-endian, and a page of the other byte order could not be merged
  // into it.
  io.Params().SetTIFF_ByteOrder(bl::ioLittleEndian);
  io.ReplaceFileTIFF(f / "work.tif");
  EXPECT_FALSE(io.Aborting());
  ASSERT_EQ(Directories(f / "work.tif"), 3u);
  EXPECT_EQ(PagePixels(f / "work.tif", 0), PagePixels(f / "in.tif", 0));
  EXPECT_EQ(PagePixels(f / "work.tif", 2), PagePixels(f / "in.tif", 2));
  TBLTIFFHandler h;
  ASSERT_TRUE(h.ReadFile(f / "work.tif"));
  bl::TBLBitmap back;
  ASSERT_TRUE(h.GetPageBitmap(&back, 1));
  EXPECT_TRUE(SamePixels(back, *io.BLBitmap()));

  // In a stream, page 2.
  MemStream ms(f.Read("in.tif"));
  io.Params().SetTIFF_ImageIndex(2);
  // The stream is both source and target: it is read from the start and holds the new file
  // afterwards.
  io.ReplaceStreamTIFF(ms);
  EXPECT_FALSE(io.Aborting());
  ms.SetPosition(0);
  ASSERT_TRUE(h.ReadStream(ms));
  ASSERT_EQ(h.PageCount(), 3);
  ASSERT_TRUE(h.GetPageBitmap(&back, 2));
  EXPECT_TRUE(SamePixels(back, *io.BLBitmap()));

  // A page that is not there is not replaced by adding one.
  const Buf before = f.Read("work.tif");
  io.Params().SetTIFF_ImageIndex(3);
  // The pages are 0 to 2, so index 3 is the first that does not exist. The call answers -1, sets
  // Aborting and leaves the file byte for byte as it was.
  EXPECT_EQ(io.ReplaceFileTIFF(f / "work.tif"), -1);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(f.Read("work.tif"), before);
  MemStream again(before);
  EXPECT_EQ(io.ReplaceStreamTIFF(again), -1);
  EXPECT_TRUE(io.Aborting());
  // A stream gets the same promise as a file: a refused replacement changes nothing in it.
  EXPECT_EQ(again.Content(), before);
}

// ---- EXIF injection -------------------------------------------------------------------

class TIFFEXIFInjection : public bltest::RegistryFixture {
protected:
  // Fields for both places are set: Make and Model belong in the page's own directory, exposure
  // time and latitude in the nested EXIF and GPS directories.
  void SetParams(bl::TIOParams& P) {
    P.SetEXIF_HasEXIFData(true);
    P.SetEXIF_Make("Maker");
    P.SetEXIF_Model("Model 7");
    P.SetEXIF_ExposureTime(0.004);
    P.SetEXIF_GPSLatitude(45.5);
  }
};

TEST_F(TIFFEXIFInjection, CopiesTheTagsIntoOnePage) {
  ScratchFolder f;
  MakePages(f, "-L -c lzw -r 4", "in.tif");
  bl::TPelmoraIO io;
  SetParams(io.Params());
  // The page index counts from 0, and exiftool calls page 1 IFD1, hence the group names below.
  ASSERT_TRUE(io.InjectTIFFEXIF(f / "in.tif", f / "out.tif", 1));
  EXPECT_FALSE(io.Aborting());
  auto tag = [&](const std::string& Name, const std::string& File) {
    // With -s3 only the bare value is printed and -n keeps it numeric, so 0.004 is not shown as
    // 1/250. A tag that is absent gives an empty string.
    std::string v = RunTool("exiftool -s3 -n -" + Name + " '" + (f / File) + "'");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  EXPECT_EQ(tag("IFD1:Make", "out.tif"), "Maker");
  EXPECT_EQ(tag("IFD1:Model", "out.tif"), "Model 7");
  // The page before the chosen one must not receive the tags.
  EXPECT_EQ(tag("IFD0:Make", "out.tif"), "");
  EXPECT_EQ(tag("ExposureTime", "out.tif"), "0.004");
  EXPECT_EQ(tag("GPSLatitude", "out.tif"), "45.5");
  EXPECT_EQ(Pixels(f / "out.tif"), Pixels(f / "in.tif"));

  // In place, and through streams.
  ASSERT_TRUE(io.InjectTIFFEXIF(f / "in.tif", 0));
  EXPECT_EQ(tag("IFD0:Make", "in.tif"), "Maker");
  const Buf file = f.Read("in.tif");
  MemStream in(file), out;
  io.Params().SetEXIF_Make("Other");
  ASSERT_TRUE(io.InjectTIFFEXIF(in, out, 2));
  TBLTIFFHandler back;
  out.SetPosition(0);
  ASSERT_TRUE(back.ReadStream(out));
  // The source already had Maker on page 0 from the call before. The new name must appear on page
  // 2 only and leave that one as it is.
  EXPECT_EQ(back.GetString(2, back.FindTag(2, 271)), "Other");
  EXPECT_EQ(back.GetString(0, back.FindTag(0, 271)), "Maker");
}

TEST_F(TIFFEXIFInjection, NothingCopiedIsNoSuccess) {
  ScratchFolder f;
  MakePages(f, "-B -c none", "mm.tif");
  MakePages(f, "-L -c none", "ii.tif");
  // Both files are kept in memory so that the end of the test can show that a refused injection
  // did not rewrite them.
  const Buf mm = f.Read("mm.tif"), ii = f.Read("ii.tif");
  bl::TPelmoraIO io;
  SetParams(io.Params());
  // A big-endian target, a page past the end.
  EXPECT_FALSE(io.InjectTIFFEXIF(f / "mm.tif", 0));
  EXPECT_TRUE(io.Aborting());
  // Three pages are numbered 0 to 2, so page 3 is just past the end of a file whose byte order
  // would do.
  EXPECT_FALSE(io.InjectTIFFEXIF(f / "ii.tif", 3));
  EXPECT_EQ(f.Read("mm.tif"), mm);
  EXPECT_EQ(f.Read("ii.tif"), ii);
}

}  // namespace
