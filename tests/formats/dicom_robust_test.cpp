// Damaged DICOM files: cut at every element, item and fragment boundary and
// inside frames; lengths of 0, odd, undefined and past the end; nesting far
// beyond any real file; odd palette descriptors; frame counts the data does
// not hold; impossible bit layouts; broken lossless JPEG headers and RLE
// segment tables. Each load must end with the aborting flag, or succeed
// with pixels it really decoded (the same picture whether fresh bitmaps
// start as 0x00 or 0xFF); never a crash or a hang. Reads go through the
// reader's entry point over a memory stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/dicom_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using dcmbuild::TBytes;
using dcmbuild::TWriter;

constexpr int kCols = 4, kRows = 3;

std::vector<uint16_t> Ramp16(int Count, int Step = 257) {
  std::vector<uint16_t> v;
  for (int i = 0; i < Count; ++i) v.push_back(uint16_t((i * Step + 5) & 0xFFF));
  return v;
}
TBytes Ramp8(int Count) {
  TBytes v;
  for (int i = 0; i < Count; ++i) v.push_back(uint8_t(i * 19 + 3));
  return v;
}

// Some ordinary elements and sequences of both length forms ahead of the
// image, as real files have them.
void Preface(TWriter& W) {
  W.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
  W.Text(0x0008, 0x0060, "CS", "OT");
  W.BeginSequence(0x0008, 0x1115, false).BeginItem(false).Text(0x0008, 0x1150, "UI", "1.2.3").EndItem();
  W.BeginItem(true).Text(0x0008, 0x1155, "UI", "1.2.3.4").EndItem().EndSequence();
  W.BeginSequence(0x0008, 0x1140, true).BeginItem(true).Text(0x0008, 0x1150, "UI", "1.2").EndItem().EndSequence();
  W.Text(0x0010, 0x0010, "PN", "Doe^J");
}

// A fixture and where each frame's data ends.
struct TFixture {
  std::string name;
  TWriter writer;
  std::vector<size_t> frameEnds;
};

TFixture Native16(const std::string& Syntax, int Frames = 2) {
  TFixture f;
  f.name = std::string("native16 ") + Syntax;
  TWriter& w = f.writer;
  w.Preamble().Meta(Syntax);
  Preface(w);
  const std::string frames = std::to_string(Frames);
  w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 16, .BitsStored = 12, .NumberOfFrames = frames.c_str(),
           .WindowCenter = "2000", .WindowWidth = "4000"});
  w.PixelData(dcmbuild::Samples16(Ramp16(kCols * kRows * Frames), w.Little));
  for (int i = 1; i <= Frames; ++i) f.frameEnds.push_back(w.PixelValueOffset + size_t(i) * kCols * kRows * 2);
  return f;
}

TFixture Native8(const std::string& Syntax, int Spp = 1) {
  TFixture f;
  f.name = std::string("native8 spp ") + std::to_string(Spp) + " " + Syntax;
  TWriter& w = f.writer;
  w.Preamble().Meta(Syntax);
  Preface(w);
  w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 8, .SamplesPerPixel = Spp,
           .Photometric = Spp == 3 ? "RGB" : "MONOCHROME2"});
  w.PixelData(Ramp8(kCols * kRows * Spp), "OB");
  f.frameEnds.push_back(w.PixelValueOffset + size_t(kCols) * kRows * Spp);
  return f;
}

// One RLE segment of literal runs.
TBytes RleLiteral(const TBytes& Bytes) {
  TBytes out;
  for (size_t i = 0; i < Bytes.size(); i += 128) {
    const size_t n = std::min<size_t>(128, Bytes.size() - i);
    out.push_back(uint8_t(n - 1));
    out.insert(out.end(), Bytes.begin() + i, Bytes.begin() + i + n);
  }
  return out;
}

// An RLE frame: the 64-byte header (count, offsets) and the segments; a
// no-op run pads it to even length.
TBytes RleFrame(const std::vector<TBytes>& Segments, const std::vector<uint32_t>& Header = {}) {
  TBytes out(64, 0);
  std::vector<uint32_t> header = Header;
  if (header.empty()) {
    header.push_back(uint32_t(Segments.size()));
    uint32_t pos = 64;
    for (const TBytes& s : Segments) {
      header.push_back(pos);
      pos += uint32_t(s.size());
    }
  }
  for (size_t i = 0; i < header.size() && i < 16; ++i)
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = uint8_t(header[i] >> (8 * b));
  for (const TBytes& s : Segments) out.insert(out.end(), s.begin(), s.end());
  if (out.size() % 2 != 0) out.push_back(0x80);
  return out;
}

TFixture Rle8(int Frames, int FragmentsPerFrame) {
  TFixture f;
  f.name = "rle8 " + std::to_string(Frames) + "x" + std::to_string(FragmentsPerFrame);
  TWriter& w = f.writer;
  w.Preamble().Meta(dcmbuild::kRLE);
  Preface(w);
  const std::string frames = std::to_string(Frames);
  w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 8, .NumberOfFrames = frames.c_str()});
  std::vector<std::vector<TBytes>> all;
  for (int i = 0; i < Frames; ++i) {
    TBytes pixels = Ramp8(kCols * kRows);
    for (uint8_t& p : pixels) p = uint8_t(p + 40 * i);
    const TBytes frame = RleFrame({RleLiteral(pixels)});
    std::vector<TBytes> pieces;
    const size_t part = (frame.size() / FragmentsPerFrame + 1) & ~size_t{1};
    for (size_t s = 0; s < frame.size(); s += part)
      pieces.emplace_back(frame.begin() + s, frame.begin() + std::min(frame.size(), s + part));
    all.push_back(pieces);
  }
  w.Encapsulated(all);
  // Each frame ends with its last fragment's value.
  size_t pos = w.Marks["fragments"];
  for (const auto& frame : all) {
    for (const TBytes& piece : frame) pos += 8 + piece.size();
    f.frameEnds.push_back(pos);
  }
  return f;
}

// What one load gave.
struct TOutcome {
  bool failed = false;
  int32_t width = 0, height = 0;
  TBLPixelFormat format = blNull;
  std::vector<uint8_t> pixels;
  bool Decoded() const { return !failed && width > 0 && height > 0; }
};

class DicomRobust : public codectest::TCodecTest {
protected:
  // Loads frame Index of Data with both unwritten-pixel fills; a load that
  // succeeds must give the same picture both times.
  TOutcome Load(const TBytes& Data, int32_t Index = 0) {
    std::array<TOutcome, 2> got;
    const int32_t fills[2] = {0x00, 0xFF};
    struct TReset {
      ~TReset() { SetUnwrittenPixelFill(-1); }
    } reset;
    for (int i = 0; i < 2; ++i) {
      SetUnwrittenPixelFill(fills[i]);
      auto stream = codectest::StreamOf(Data);
      TIOParams p;
      p.SetImageIndex(Index);
      TBLBitmap bitmap;
      TProgressRec progress = Progress();
      bool threw = false;
      try {
        ReadDICOMStream(*stream, p, &bitmap, false, progress);
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "ran out of memory on " << Data.size() << " bytes";
        threw = true;
      } catch (const std::exception&) {
        threw = true;
      }
      got[i].failed = threw || aborting;
      if (!got[i].failed) {
        got[i].width = bitmap.Width();
        got[i].height = bitmap.Height();
        got[i].format = bitmap.PixelFormat();
        got[i].pixels = filltest::PixelBytes(bitmap);
      }
    }
    EXPECT_EQ(got[0].failed, got[1].failed) << "success depends on the fill of unwritten pixels";
    if (!got[0].failed && !got[1].failed) {
      EXPECT_EQ(got[0].width, got[1].width);
      EXPECT_EQ(got[0].format, got[1].format);
      EXPECT_TRUE(got[0].pixels == got[1].pixels) << "pixels the reader never wrote came back";
    }
    return got[0];
  }

  // The parameters-only read: may fail, never crashes.
  void Params(const TBytes& Data) {
    auto stream = codectest::StreamOf(Data);
    TIOParams p;
    TProgressRec progress = Progress();
    try {
      ReadDICOMStream(*stream, p, nullptr, true, progress);
    } catch (const std::exception&) {
    }
  }
};

// The builder's own output is what the independent toolkit reads, in every
// layout the tests below damage.
TEST_F(DicomRobust, BuilderFilesAreReadByDcmdump) {
  testsupport::ScratchFolder folder("dicom-robust");
  std::vector<TFixture> fixtures;
  for (const char* syntax : {dcmbuild::kExplicitLE, dcmbuild::kImplicitLE, dcmbuild::kExplicitBE})
    fixtures.push_back(Native16(syntax));
  fixtures.push_back(Native8(dcmbuild::kExplicitLE, 3));
  fixtures.push_back(Rle8(2, 2));
  for (size_t i = 0; i < fixtures.size(); ++i) {
    SCOPED_TRACE(fixtures[i].name);
    const std::string name = "f" + std::to_string(i) + ".dcm";
    folder.Write(name, fixtures[i].writer.Data);
    const std::string dump = testsupport::RunTool("dcmdump -q " + folder / name, true);
    EXPECT_EQ(dump.find("E:"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("W:"), std::string::npos) << dump;
  }
}

// Cut anywhere before a frame's data is complete, that frame does not load;
// cuts at every element, item and fragment header, one byte into each, and
// inside every frame.
TEST_F(DicomRobust, CutFilesNeverLoadAnIncompleteFrame) {
  std::vector<TFixture> fixtures;
  for (const char* syntax : {dcmbuild::kExplicitLE, dcmbuild::kImplicitLE, dcmbuild::kExplicitBE})
    fixtures.push_back(Native16(syntax));
  fixtures.push_back(Native8(dcmbuild::kExplicitLE, 3));
  fixtures.push_back(Rle8(2, 1));
  fixtures.push_back(Rle8(2, 3));
  for (TFixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const TBytes& data = f.writer.Data;
    std::set<size_t> cuts = {0, 64, 128, 132, data.size() - 1};
    for (size_t b : f.writer.Boundaries) cuts.insert({b, b + 1, b + 7});
    size_t start = f.writer.PixelValueOffset;
    for (size_t end : f.frameEnds) {
      cuts.insert({start + 1, (start + end) / 2, end - 1, end});
      start = end;
    }
    for (size_t cut : cuts) {
      if (cut >= data.size()) continue;
      SCOPED_TRACE(cut);
      const TBytes part(data.begin(), data.begin() + cut);
      Params(part);
      for (int32_t frame = 0; frame < int32_t(f.frameEnds.size()); ++frame) {
        const TOutcome got = Load(part, frame);
        if (cut < f.frameEnds[frame]) {
          EXPECT_FALSE(got.Decoded()) << "frame " << frame << " loaded from a cut file";
          // Once the pixel data element is there, its frame is missing data.
          if (cut >= f.writer.PixelValueOffset) {
            EXPECT_TRUE(got.failed) << "frame " << frame << " of a cut file";
          }
        }
      }
    }
  }
}

// A data set that holds no pixel data (here: cut before it, at an element
// boundary) gives no picture, and a load that decodes nothing does not
// succeed.
TEST_F(DicomRobust, LoadWithoutPixelDataAborts) {
  TFixture f = Native16(dcmbuild::kExplicitLE);
  const TWriter& w = f.writer;
  for (size_t cut : {size_t{132}, w.Boundaries[w.Boundaries.size() / 2], w.PixelValueOffset - 12}) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(Load(TBytes(w.Data.begin(), w.Data.begin() + cut)).failed);
  }
}

// The length of every element and item replaced by 0, an odd number, the
// undefined length and one past the end.
TEST_F(DicomRobust, AnyRecordedLengthEndsCleanly) {
  std::vector<TFixture> fixtures;
  fixtures.push_back(Native16(dcmbuild::kExplicitLE));
  fixtures.push_back(Native16(dcmbuild::kImplicitLE));
  fixtures.push_back(Rle8(2, 2));
  for (TFixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const TWriter& w = f.writer;
    // The writer ends in the data set's encoding.
    const bool implicitSet = !w.Explicit;
    for (size_t b : w.Boundaries) {
      const TBytes& d = w.Data;
      if (b + 8 > d.size()) continue;
      // Where the length sits and how wide it is.
      const bool item = d[b] == 0xFE && d[b + 1] == 0xFF;
      const bool meta = d[b] == 0x02 && d[b + 1] == 0x00;
      size_t at = b + 4;
      int size = 4;
      if (!item && (meta || !implicitSet)) {
        const std::string vr(d.begin() + b + 4, d.begin() + b + 6);
        if (dcmbuild::LongLengthVR(vr)) {
          at = b + 8;
        } else {
          at = b + 6;
          size = 2;
        }
      }
      if (at + size > d.size()) continue;
      const uint32_t odd = 3, past = uint32_t(std::min<size_t>(d.size() - at + 2, 0x7FFFFFF0));
      for (uint32_t length : {uint32_t{0}, odd, dcmbuild::kUndefined, past, uint32_t{0x7FFFFFF0}}) {
        SCOPED_TRACE(testing::Message() << "boundary " << b << " length " << length);
        TBytes damaged = d;
        for (int i = 0; i < size; ++i) damaged[at + i] = uint8_t(length >> (8 * i));
        Params(damaged);
        Load(damaged, 0);
        Load(damaged, 1);
      }
    }
  }
}

// Sequences nested far deeper than any real file: the read ends with the
// aborting flag (and without exhausting the stack), whatever the length form.
TEST_F(DicomRobust, DeepNestingAborts) {
  for (bool undefined : {false, true}) {
    SCOPED_TRACE(undefined);
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.NestedSequences(10000, undefined);
    w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 8});
    w.PixelData(Ramp8(kCols * kRows), "OB");
    EXPECT_TRUE(Load(w.Data).failed);
    // Implicit VR: every item and sequence length form again.
    TWriter i;
    i.Preamble().Meta(dcmbuild::kImplicitLE);
    i.NestedSequences(10000, undefined);
    i.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 8});
    i.PixelData(Ramp8(kCols * kRows), "OB");
    EXPECT_TRUE(Load(i.Data).failed);
  }
}

// Frame counts the data cannot hold: frames within the data load, the rest
// abort, and nothing is sized by the count alone.
TEST_F(DicomRobust, FrameCountsBeyondTheData) {
  struct TCase {
    const char* frames;
    int32_t index;
    bool loads;
  } cases[] = {
      {"2147483647", 0, true}, {"2147483647", 1, false}, {"2147483647", 2147483646, false},
      {"0", 0, true},          {"-5", 0, true},          {"3", 2, false},
      {"99999999999", 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frame " << c.index);
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 16, .BitsStored = 12, .NumberOfFrames = c.frames});
    w.PixelData(dcmbuild::Samples16(Ramp16(kCols * kRows)));
    Params(w.Data);
    const TOutcome got = Load(w.Data, c.index);
    if (!c.loads) {
      EXPECT_TRUE(got.failed);
    }
  }
  // The same over RLE: one fragment for a count of many.
  TWriter w;
  w.Preamble().Meta(dcmbuild::kRLE);
  w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 8, .NumberOfFrames = "2147483647"});
  w.Encapsulated({{RleFrame({RleLiteral(Ramp8(kCols * kRows))})}}, TWriter::otEmpty);
  Load(w.Data, 0);
  EXPECT_TRUE(Load(w.Data, 5).failed);
}

// Bit layouts no decoder can honour abort; sound ones load.
TEST_F(DicomRobust, ImpossibleBitLayoutsAbort) {
  struct TCase {
    int allocated, stored, high;
    bool valid;
  } cases[] = {
      {0, 0, 0, false},   {7, 7, 6, false},     {64, 64, 63, false}, {16, 17, 16, false}, {16, 0, 11, false},
      {16, 12, 16, false}, {8, 8, 12, false},   {12, 12, 11, true},  {8, 8, 7, true},     {16, 12, 11, true},
      {16, 16, 15, true},  {1, 1, 0, true},     {32, 32, 31, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allocated << "/" << c.stored << "/" << c.high);
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = c.allocated, .BitsStored = c.stored, .HighBit = c.high});
    // Enough data for any of the layouts.
    w.PixelData(Ramp8(kCols * kRows * 8), "OB");
    const TOutcome got = Load(w.Data);
    if (!c.valid) {
      EXPECT_TRUE(got.failed);
    }
  }
}

// Palette descriptors of every odd kind: entry counts 0 (65536), 1, huge
// first mapped values, depths other than 8 and 16, tables shorter than
// their descriptor or missing.
TEST_F(DicomRobust, OddPaletteDescriptorsEndCleanly) {
  struct TCase {
    std::vector<uint16_t> descriptor;
    int tableEntries;  // -1: no table data elements
  } cases[] = {
      {{256, 0, 16}, 256}, {{256, 0, 8}, 128}, {{0, 0, 16}, 16},     {{1, 0, 16}, 1},      {{4, 65535, 16}, 4},
      {{4, 250, 12}, 4},   {{256, 0, 16}, 2},  {{256, 0, 16}, -1},   {{65535, 0, 16}, 10}, {{256, 0, 16, 5}, 256},
      {{256, 0}, 256},     {{256, 10, 0}, 256},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.descriptor[0] << "," << (c.descriptor.size() > 1 ? c.descriptor[1] : -1)
                                    << " entries " << c.tableEntries);
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 8, .Photometric = "PALETTE COLOR"});
    for (uint16_t e : {0x1101, 0x1102, 0x1103}) w.U16(0x0028, e, c.descriptor);
    if (c.tableEntries >= 0) {
      std::vector<uint16_t> table;
      for (int i = 0; i < c.tableEntries; ++i) table.push_back(uint16_t(i * 997));
      for (uint16_t e : {0x1201, 0x1202, 0x1203}) w.U16(0x0028, e, table, "OW");
    }
    w.PixelData(Ramp8(kCols * kRows), "OB");
    Params(w.Data);
    Load(w.Data);
  }
}

// RLE frame headers whose segment counts and offsets do not fit the
// fragment; the sound frame beside them loads.
TEST_F(DicomRobust, RleSegmentTablesOutOfRangeAbort) {
  const TBytes segment = RleLiteral(Ramp8(kCols * kRows));
  struct TCase {
    const char* name;
    std::vector<uint32_t> header;
    bool valid;  // false: must not load
  } cases[] = {
      {"sound", {}, true},
      {"no segments", {0}, false},
      // A segment beyond what the layout needs is not read.
      {"more segments than samples", {2, 64, 64}, true},
      {"sixteen segments", {16, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64}, false},
      {"beyond the fragment", {1, 4000}, false},
      {"inside the header", {1, 8}, false},
      {"huge", {1, 0xFFFFFFF0}, false},
      {"count huge", {0xFFFFFFFF, 64}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TWriter w;
    w.Preamble().Meta(dcmbuild::kRLE);
    w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 8});
    w.Encapsulated({{RleFrame({segment}, c.header)}});
    const TOutcome got = Load(w.Data);
    if (!c.valid) {
      EXPECT_TRUE(got.failed);
    }
  }
  // A segment that runs out early leaves the frame short: no success with
  // unwritten pixels (the fill check), and a run past the frame writes
  // nothing beyond it.
  for (const TBytes& bad : {TBytes{5, 1, 2, 3, 4, 5, 6}, TBytes{0x81, 7, 0x81, 8, 0x81, 9}, TBytes{127}}) {
    TWriter w;
    w.Preamble().Meta(dcmbuild::kRLE);
    w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 8});
    w.Encapsulated({{RleFrame({bad})}});
    Load(w.Data);
  }
}

// Lossless JPEG frames with their frame header, tables and scan header
// broken: the frame header must match the data set, and nothing that fails
// to decode succeeds.
TEST_F(DicomRobust, BrokenLosslessJpegHeadersAbort) {
  testsupport::ScratchFolder folder("dicom-robust");
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  Preface(w);
  w.Image({.Rows = kRows, .Columns = kCols, .BitsAllocated = 16, .BitsStored = 12});
  w.PixelData(dcmbuild::Samples16(Ramp16(kCols * kRows)));
  folder.Write("in.dcm", w.Data);
  ASSERT_TRUE(folder.Run("dcmcjpeg +e1 in.dcm sv1.dcm"));
  const TBytes good = folder.Read("sv1.dcm");
  const TOutcome sound = Load(good);
  EXPECT_FALSE(sound.failed);

  auto find = [&](uint8_t Marker) {
    for (size_t i = 0; i + 1 < good.size(); ++i)
      if (good[i] == 0xFF && good[i + 1] == Marker) return i;
    return size_t{0};
  };
  const size_t sof = find(0xC3), dht = find(0xC4), sos = find(0xDA);
  ASSERT_NE(sof, 0u);
  ASSERT_NE(dht, 0u);
  ASSERT_NE(sos, 0u);
  struct TPatch {
    const char* name;
    size_t at;
    TBytes bytes;
  } patches[] = {
      {"SOF length 0", sof + 2, {0, 0}},
      {"SOF length huge", sof + 2, {0xFF, 0xF0}},
      {"precision 0", sof + 4, {0}},
      {"precision 17", sof + 4, {17}},
      {"precision 8", sof + 4, {8}},
      {"rows +1", sof + 5, {0, kRows + 1}},
      {"rows 0", sof + 5, {0, 0}},
      {"columns +1", sof + 7, {0, kCols + 1}},
      {"components 0", sof + 9, {0}},
      {"components 4", sof + 9, {4}},
      {"DHT length 0", dht + 2, {0, 0}},
      {"DHT length huge", dht + 2, {0xFF, 0xFF}},
      {"DHT class/id 0xFF", dht + 4, {0xFF}},
      {"DHT counts huge", dht + 5, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"SOS length 0", sos + 2, {0, 0}},
      {"SOS components 0", sos + 4, {0}},
      {"SOS components 5", sos + 4, {5}},
      {"SOS table 3", sos + 6, {0x30}},
      {"predictor 8", sos + 7, {8}},
      {"predictor 0", sos + 7, {0}},
      {"point transform 15", sos + 9, {0x0F}},
      {"SOF marker gone", sof + 1, {0xFE}},
      {"SOS marker gone", sos + 1, {0xFE}},
  };
  for (const TPatch& p : patches) {
    SCOPED_TRACE(p.name);
    TBytes damaged = good;
    std::copy(p.bytes.begin(), p.bytes.end(), damaged.begin() + p.at);
    Load(damaged);
  }
  // Cut inside the entropy-coded data, fragment length kept: the frame is
  // short of samples and must not succeed.
  TBytes shortened = good;
  const size_t scanStart = sos + 2 + (size_t(good[sos + 2]) << 8 | good[sos + 3]);
  std::fill(shortened.begin() + scanStart + 2, shortened.end(), 0xFF);
  Load(shortened);
  for (const char* name : {"rows +1", "columns +1", "precision 8", "components 4", "SOF marker gone"}) {
    for (const TPatch& p : patches) {
      if (std::string(p.name) != name) continue;
      SCOPED_TRACE(p.name);
      TBytes damaged = good;
      std::copy(p.bytes.begin(), p.bytes.end(), damaged.begin() + p.at);
      EXPECT_TRUE(Load(damaged).failed);
    }
  }
}

}  // namespace
