// Writing DICOM: what dcmtk and the JPEG 2000 reference decoder find in our
// files for every syntax and pixel format, the layout of the data set and
// of encapsulated pixel data, the image-describing elements, the RLE coder
// and the refused requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "formats/raster/dicom_write_internal.h"
#include "tests/formats/dicom_write_support.h"
#include "platform/rtl/sysutils.h"
#include "tests/support/exceptions.h"

namespace {

using namespace bl;
using namespace dcmwrite;

// These are transfer syntax UIDs as element (0002,0010) holds them. Tests that loop over a list of
// them compare the pointers, as in syntax == kLE, so such a list has to name these constants and
// not repeat their text.
constexpr const char* kLE = "1.2.840.10008.1.2.1";
constexpr const char* kBE = "1.2.840.10008.1.2.2";
constexpr const char* kRLE = "1.2.840.10008.1.2.5";
constexpr const char* kJPEG = "1.2.840.10008.1.2.4.50";
constexpr const char* kJ2K = "1.2.840.10008.1.2.4.90";
constexpr const char* kJ2KLossy = "1.2.840.10008.1.2.4.91";

// The test settings live in params, which the writer also changes: after a save its tags describe
// what was written. Tests with several cases therefore make a new TIOParams for each, or elements
// of one case would leak into the next.
class DicomWrite : public codectest::TCodecTest {
protected:
  // Saves the frames (one size and format) with Syntax asked for.
  std::vector<uint8_t> Save(const std::vector<TBLBitmap*>& Frames, const std::string& Syntax) {
    // Size and format come from the first frame alone. The writer compares every frame with them,
    // so a mixed list raises in AddDICOMImage.
    params->AssignPixelFormat(Frames[0]->PixelFormat());
    params->SetWidth(Frames[0]->Width());
    params->SetHeight(Frames[0]->Height());
    // The writer takes the syntax from the tags, so it has to be there before BeginDICOMWrite.
    params->DICOM_Tags()->SetTagString(0x0002, 0x0010, Syntax, true);
    vcl::TMemoryStream out;
    auto p = Progress();
    // The frame count is announced before the first frame is added; frames beyond it would be
    // dropped.
    TBLDicomWriter w = BeginDICOMWrite(out, *params, static_cast<int32_t>(Frames.size()), p, true);
    // The last argument is for a frame that is already encoded; null makes the writer encode the
    // bitmap.
    for (TBLBitmap* f : Frames) AddDICOMImage(*w, f, nullptr);
    EndDICOMWrite(*w);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method
    // returns the bytes.
    EXPECT_FALSE(aborting);
    return codectest::Contents(out);
  }
  std::vector<uint8_t> Save(TBLBitmap& Frame, const std::string& Syntax) { return Save({&Frame}, Syntax); }
  // Reads the tags in params, not the file. Called after Save it shows what the writer set; what
  // really reached the file is checked through Walk and Find.
  std::string Tag(uint16_t G, uint16_t E) { return params->DICOM_Tags()->GetTagString(G, E); }

  // The external tools run on files written here, and their command lines use bare file names.
  testsupport::ScratchFolder dir{"dcm-write"};
};

// PackBits as a decoder reads it.
std::vector<uint8_t> Unpack(const std::vector<uint8_t>& In, size_t Want) {
  // A header byte c of 0 to 127 is followed by c + 1 literal bytes, and one of -127 to -1 by a
  // single byte to repeat 1 - c times. Want ends the decoding once the plane is complete, so a pad
  // byte after it is not taken for another header.
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < In.size() && out.size() < Want) {
    // The sign decides between literal and run: 0xFE becomes -2, a run of 1 + 2 = 3.
    const auto c = static_cast<int8_t>(In[i++]);
    if (c >= 0) {
      // Input that ends inside a literal gives a short result instead of a read past the end, and
      // the comparison in the test then fails.
      for (int k = 0; k <= c && i < In.size(); ++k) out.push_back(In[i++]);
    } else if (c != -128 && i < In.size()) {
      // The longest run has c = -127, which gives 128 copies. The header -128 is skipped without
      // taking a data byte, as PackBits defines it.
      out.insert(out.end(), size_t(1 - c), In[i++]);
    }
  }
  return out;
}

// ---- What other programs read ----------------------------------------------------------

struct TNativeCase {
  TBLPixelFormat Format;
  const char* Syntax;
  int W, H;
  // The representation expected for the pixel data element. Encapsulated data is OB whatever the
  // sample size, so 16-bit grey is OW when native but OB as RLE.
  const char* PixelVR;
};

// Every native layout, both byte orders, and RLE: dcmdump reads the file
// without a warning, and dcmtk's stored values are ours byte for byte (1-bit
// rows run on from the least significant bit, 32-bit values fill the
// unsigned range).
TEST_F(DicomWrite, DcmtkReadsTheStoredValuesOfEveryNativeAndRLELayout) {
  // The sizes are odd on purpose. 7 x 5 grey pixels make 35 bytes and 5 x 3 colour pixels 45,
  // which need a pad byte, and a 1-bit row of 13 pixels ends inside a byte, so the next row starts
  // at bit 13.
  const TNativeCase cases[] = {
      {bl8g, kLE, 7, 5, "OB"},    {bl8g, kBE, 7, 5, "OB"},    {bl8g, kRLE, 7, 5, "OB"},
      {bl16g, kLE, 5, 3, "OW"},   {bl16g, kBE, 5, 3, "OW"},   {bl16g, kRLE, 5, 3, "OB"},
      {bl24RGB, kLE, 5, 3, "OB"}, {bl24RGB, kBE, 5, 3, "OB"}, {bl24RGB, kRLE, 5, 3, "OB"},
      {bl1g, kLE, 13, 3, "OB"},   {bl1g, kBE, 13, 3, "OB"},   {bl32f, kLE, 3, 3, "OW"},
      {bl32f, kBE, 3, 3, "OW"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Format) + " " + c.Syntax);
    params = std::make_unique<TIOParams>();
    auto b = Picture(c.Format, c.W, c.H);
    const auto file = Save(*b, c.Syntax);
    const std::string name = "n" + std::to_string(n++) + ".dcm";
    dir.Write(name, file);
    EXPECT_EQ(DumpProblems(dir / name), "");
    // Walk has to be told the byte order of the data set, since big endian changes its tags,
    // lengths and numbers.
    const auto elements = Walk(file, std::string(c.Syntax) == kBE);
    // The pointer leads into elements, so that vector has to live as long as pixel is used.
    const TElement* pixel = Find(elements, 0x7FE0, 0x0010);
    ASSERT_NE(pixel, nullptr);
    EXPECT_EQ(pixel->VR, c.PixelVR);
    std::vector<uint8_t> expected = ExpectedNative({b.get()});
    // dcmtk keeps RLE colour by plane, as the planar configuration says.
    if (c.Format == bl24RGB && std::string(c.Syntax) == kRLE) {
      // Sorts R G B R G B into all R, all G, all B. The 45 samples are followed by a pad byte, and
      // i + 1 < expected.size() keeps that byte from being sorted in as a sample.
      std::vector<uint8_t> planes;
      for (size_t k = 0; k < 3; ++k)
        for (size_t i = k; i + 1 < expected.size(); i += 3) planes.push_back(expected[i]);
      // Puts the pad byte back at the end, so 45 samples become 46 bytes again.
      planes.resize(expected.size(), 0);
      expected = planes;
    }
    EXPECT_EQ(DcmtkPixels(dir, name, c.Syntax), expected);
  }
}

// dcm2pnm shows 8-bit grey, colour and 1-bit images as they are.
TEST_F(DicomWrite, Dcm2pnmShowsTheImage) {
  const struct {
    TBLPixelFormat Format;
    const char* Syntax;
  } cases[] = {{bl8g, kLE}, {bl8g, kRLE}, {bl24RGB, kBE}, {bl24RGB, kRLE}, {bl1g, kLE}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Format) + " " + c.Syntax);
    params = std::make_unique<TIOParams>();
    // With 11 columns the 1-bit rows do not fill whole bytes, so a writer that padded each row
    // would shift every row after the first.
    auto b = Picture(c.Format, 11, 4);
    const std::string name = "s" + std::to_string(n++);
    dir.Write(name + ".dcm", Save(*b, c.Syntax));
    std::string log;
    // dcm2pnm shows 1-bit ones as 128 unless windowed to the data.
    const std::string window = c.Format == bl1g ? " +Wm" : "";
    ASSERT_TRUE(dir.Run("dcm2pnm +op" + window + " " + name + ".dcm " + name + ".pnm", &log)) << log;
    // The run has to be silent as well as successful: a warning about the file fails the case.
    EXPECT_EQ(log, "");
    const TPnm pnm = ReadPnm(dir.Read(name + ".pnm"));
    ASSERT_EQ(pnm.W, 11);
    ASSERT_EQ(pnm.H, 4);
    for (int y = 0; y < 4; ++y) {
      const auto* row = static_cast<const uint8_t*>(b->GetScanline(y));
      for (int x = 0; x < 11; ++x) {
        // Index of the pixel's first sample: with three channels, x = 2 and y = 1 give (11 + 2) *
        // 3 = 39.
        const size_t at = size_t(y * 11 + x) * pnm.Channels;
        if (c.Format == bl1g) {
          // In the bitmap the leftmost pixel is the top bit of a byte and each row starts a new
          // byte. The file packs the bits the other way round, so this fails if the writer copies
          // the rows unchanged.
          EXPECT_EQ(pnm.Samples[at], (row[x >> 3] & (0x80 >> (x & 7))) ? 255u : 0u) << x << "," << y;
        } else if (c.Format == bl8g) {
          EXPECT_EQ(pnm.Samples[at], row[x]) << x << "," << y;
        } else {
          // The bitmap keeps blue first and the PNM red first, so the red sample is compared with
          // byte 2 of the pixel and the blue one with byte 0.
          EXPECT_EQ(pnm.Samples[at], row[3 * x + 2]);
          EXPECT_EQ(pnm.Samples[at + 1], row[3 * x + 1]);
          EXPECT_EQ(pnm.Samples[at + 2], row[3 * x]);
        }
      }
    }
  }
}

// Lossless JPEG 2000: the reference decoder gives back every sample of the
// code stream in the fragment; the lossy syntax decodes to the same size.
TEST_F(DicomWrite, JPEG2000FragmentsDecodeWithTheReferenceDecoder) {
  const struct {
    TBLPixelFormat Format;
    const char* Syntax;
  } cases[] = {{bl8g, kJ2K}, {bl16g, kJ2K}, {bl24RGB, kJ2K}, {bl8g, kJ2KLossy}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Format) + " " + c.Syntax);
    params = std::make_unique<TIOParams>();
    auto b = Picture(c.Format, 9, 6);
    const auto file = Save(*b, c.Syntax);
    const std::string name = "j" + std::to_string(n++);
    dir.Write(name + ".dcm", file);
    EXPECT_EQ(DumpProblems(dir / (name + ".dcm")), "");
    const auto elements = Walk(file);
    const TElement* pixel = Find(elements, 0x7FE0, 0x0010);
    ASSERT_NE(pixel, nullptr);
    // An undefined length marks encapsulated data, whose end is given by a delimiter and not by a
    // byte count.
    EXPECT_EQ(pixel->Length, 0xFFFFFFFFu);
    const auto fragments = Fragments(file, *pixel);
    // The first item is the offset table, the second the whole frame.
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_EQ(fragments[1].size() % 2, 0u);
    // The fragment is a bare code stream without a file wrapper, and the extension .j2k tells the
    // decoder so.
    dir.Write(name + ".j2k", fragments[1]);
    // The extension of the output name chooses the format that opj_decompress writes: PPM for
    // colour, PGM for grey.
    const std::string ext = c.Format == bl24RGB ? ".ppm" : ".pgm";
    std::string log;
    ASSERT_TRUE(dir.Run("opj_decompress -i " + name + ".j2k -o " + name + ext, &log)) << log;
    const TPnm pnm = ReadPnm(dir.Read(name + ext));
    ASSERT_EQ(pnm.W, 9);
    ASSERT_EQ(pnm.H, 6);
    if (std::string(c.Syntax) == kJ2KLossy) {
      // Element (0028,2110) says whether the image has ever been through lossy compression.
      // Samples are not compared for this syntax, so the case ends here.
      EXPECT_EQ(Tag(0x0028, 0x2110), "01");
      continue;
    }
    EXPECT_EQ(Tag(0x0028, 0x2110), "00");
    for (int y = 0; y < 6; ++y) {
      const auto* row = static_cast<const uint8_t*>(b->GetScanline(y));
      for (int x = 0; x < 9; ++x) {
        const size_t at = size_t(y * 9 + x) * pnm.Channels;
        if (c.Format == bl8g) {
          EXPECT_EQ(pnm.Samples[at], row[x]);
        } else if (c.Format == bl16g) {
          // The bitmap stores the low byte first: the bytes 0x34 0x12 are the sample 0x1234.
          EXPECT_EQ(pnm.Samples[at], uint32_t(row[2 * x] | row[2 * x + 1] << 8));
        } else {
          EXPECT_EQ(pnm.Samples[at], row[3 * x + 2]);
          EXPECT_EQ(pnm.Samples[at + 1], row[3 * x + 1]);
          EXPECT_EQ(pnm.Samples[at + 2], row[3 * x]);
        }
      }
    }
  }
}

// JPEG baseline: dcmdjpeg decodes the frame to what ImageMagick makes of the
// same fragment (within a rounding step), close to the saved picture.
TEST_F(DicomWrite, JPEGBaselineFramesDecodeWithDcmtk) {
  for (TBLPixelFormat format : {bl8g, bl24RGB}) {
    SCOPED_TRACE(format);
    params = std::make_unique<TIOParams>();
    // A high quality keeps the coding error well under the limit tested at the end; it has to be
    // set before Save.
    params->SetDICOM_JPEGQuality(95);
    // Smooth, so that the lossy coder stays close.
    auto b = std::make_unique<TBLBitmap>();
    b->Allocate(16, 16, format, 0, 255);
    for (int y = 0; y < 16; ++y) {
      auto* row = static_cast<uint8_t*>(b->GetScanline(y));
      for (int x = 0; x < 16; ++x)
        for (int k = 0; k < (format == bl8g ? 1 : 3); ++k) row[x * (format == bl8g ? 1 : 3) + k] = uint8_t(40 + 8 * x + 3 * y + 30 * k);
    }
    const auto file = Save(*b, kJPEG);
    EXPECT_EQ(Tag(0x0028, 0x2110), "01");
    const std::string name = format == bl8g ? "g.dcm" : "c.dcm";
    dir.Write(name, file);
    EXPECT_EQ(DumpProblems(dir / name), "");
    // The syntax goes along because a JPEG file has to be decompressed before its stored values
    // can be compared.
    const auto stored = DcmtkPixels(dir, name, kJPEG);
    // Find returns a pointer into the temporary vector made by Walk. That vector lives until the
    // end of this statement, which is long enough because fragments are kept as a vector of their
    // own.
    const auto fragments = Fragments(file, *Find(Walk(file), 0x7FE0, 0x0010));
    ASSERT_EQ(fragments.size(), 2u);
    dir.Write(name + ".jpg", fragments[1]);
    std::string log;
    ASSERT_TRUE(dir.Run("convert " + name + ".jpg " + name + (format == bl8g ? ".pgm" : ".ppm"), &log)) << log;
    const TPnm im = ReadPnm(dir.Read(name + (format == bl8g ? ".pgm" : ".ppm")));
    ASSERT_EQ(stored.size() & ~size_t(1), im.Samples.size() & ~size_t(1));
    // The source samples in the order of the decoded ones, red first for colour.
    const std::vector<uint8_t> source = ExpectedNative({b.get()});
    double error = 0;
    for (size_t i = 0; i < im.Samples.size(); ++i) {
      // Both decoders work on the same fragment, so they may differ by rounding only; the distance
      // to the source is judged separately, as a mean.
      EXPECT_NEAR(stored[i], im.Samples[i], 1) << i;
      error += std::abs(double(stored[i]) - source[i]);
    }
    // The limit is tight enough to catch swapped channels: red and blue of one pixel are 60 levels
    // apart in this picture, so exchanging them would bring the mean error to about 40.
    EXPECT_LT(error / double(im.Samples.size()), 4.0);
  }
}

// dciodvfy finds nothing wrong with the encoding of our files (no value
// representation, length or value faults); what it reports is the modules
// a Secondary Capture image without patient and study lacks. 32-bit pixel
// data is left out: the tool cannot take more than 16 bits in words.
TEST_F(DicomWrite, DciodvfyFindsNoEncodingFaults) {
  // Between them the cases take in native data of both byte orders and three encapsulated
  // syntaxes, with one frame and with several.
  const struct {
    TBLPixelFormat Format;
    const char* Syntax;
    int Frames;
  } cases[] = {{bl8g, kLE, 1},  {bl16g, kBE, 1},     {bl24RGB, kRLE, 2}, {bl1g, kLE, 3},
               {bl8g, kJPEG, 1}, {bl24RGB, kJ2K, 1}, {bl16g, kRLE, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Format) + " " + c.Syntax);
    params = std::make_unique<TIOParams>();
    params->DICOM_Tags()->SetTagString(0x0008, 0x0060, "OT", true);
    auto b = Picture(c.Format, 6, 4);
    const std::string name = "v" + std::to_string(n++) + ".dcm";
    // The same bitmap is passed several times: the count of frames matters here, not their
    // content.
    dir.Write(name, Save(std::vector<TBLBitmap*>(size_t(c.Frames), b.get()), c.Syntax));
    std::string out;
    // The exit status is left unchecked because the missing patient and study modules are expected
    // to be reported. Only the text of the report decides.
    dir.Run("dciodvfy " + name, &out);
    std::istringstream in(out);
    int lines = 0;
    // The searched words lack their first letter in part, so that one entry finds both spellings:
    // "ength" matches "Length" and "length".
    for (std::string line; std::getline(in, line); ++lines)
      for (const char* fault : {"VR", "Value Repr", "ength", "ubious", "nvalid", "Bad", "adding", "dd "})
        EXPECT_EQ(line.find(fault), std::string::npos) << line;
    // Without this a tool that printed nothing would pass, as there would be no line to find a
    // fault in.
    EXPECT_GT(lines, 0);
  }
}

// ---- Layout ----------------------------------------------------------------------------

// The meta group length counts the meta elements after it; every element
// of the data set is explicit VR and the whole file walks.
TEST_F(DicomWrite, MetaGroupLengthCountsTheMetaElements) {
  for (const char* syntax : {kLE, kBE}) {
    params = std::make_unique<TIOParams>();
    // A data set element that sorts after the meta group, so that the group length has something
    // it must leave out.
    params->DICOM_Tags()->SetTagString(0x0010, 0x0010, "Doe^Jane", true);
    auto b = Picture(bl8g, 4, 4);
    const auto file = Save(*b, syntax);
    const auto elements = Walk(file, std::string(syntax) == kBE);
    ASSERT_GE(elements.size(), 3u);
    EXPECT_EQ(elements[0].Group, 0x0002);
    EXPECT_EQ(elements[0].Element, 0x0000);
    EXPECT_EQ(elements[0].VR, "UL");
    // After the loop this is the end of the last element of group 0002, where the data set begins.
    int64_t end = 0;
    for (const auto& e : elements)
      if (e.Group == 0x0002) end = e.ValuePos + e.Length;
    // The value counts the bytes after itself, hence the 4 for its own size. With the value at
    // byte 140 and the meta group ending at 300 it has to be 156. It is read as little endian for
    // both syntaxes because the meta group is little endian in every file.
    EXPECT_EQ(int64_t(Get32(file, elements[0].ValuePos, false)), end - elements[0].ValuePos - 4);
    const TElement* version = Find(elements, 0x0002, 0x0001);
    ASSERT_NE(version, nullptr);
    // The version is the two bytes 00 01. The length is given because the leading zero would
    // otherwise end the text at once.
    EXPECT_EQ(TextOf(file, *version), std::string("\0\1", 2));
  }
}

// One encapsulated frame: an offset table holding 0, one fragment of even
// length, the delimiter, and an undefined pixel data length.
TEST_F(DicomWrite, OneEncapsulatedFrameHasTableFragmentAndDelimiter) {
  for (const char* syntax : {kRLE, kJPEG, kJ2K}) {
    SCOPED_TRACE(syntax);
    params = std::make_unique<TIOParams>();
    auto b = Picture(bl8g, 7, 3);  // odd RLE rows and segment
    const auto file = Save(*b, syntax);
    const auto elements = Walk(file);
    const TElement* pixel = Find(elements, 0x7FE0, 0x0010);
    ASSERT_NE(pixel, nullptr);
    EXPECT_EQ(pixel->VR, "OB");
    EXPECT_EQ(pixel->Length, 0xFFFFFFFFu);
    bool delimited = false;
    const auto fragments = Fragments(file, *pixel, &delimited);
    EXPECT_TRUE(delimited);
    ASSERT_EQ(fragments.size(), 2u);
    // Offsets count from the first fragment's item, so the entry of the first frame is 0: four
    // zero bytes.
    EXPECT_EQ(fragments[0], std::vector<uint8_t>(4, 0));
    EXPECT_FALSE(fragments[1].empty());
    EXPECT_EQ(fragments[1].size() % 2, 0u);
  }
}

// RGB as RLE: planar configuration 1, three segments at 64, 64 + size of
// the first, and so on, each the plane's bytes.
TEST_F(DicomWrite, RLEColourHasThreeSegmentsAtTheirOffsets) {
  auto b = Picture(bl24RGB, 9, 4);
  const auto file = Save(*b, kRLE);
  EXPECT_EQ(params->DICOM_Tags()->GetTagNumeric(0x0028, 0x0006, -1), 1);
  const auto fragments = Fragments(file, *Find(Walk(file), 0x7FE0, 0x0010));
  ASSERT_EQ(fragments.size(), 2u);
  const auto& f = fragments[1];
  // The header of an RLE frame is sixteen 32-bit numbers, 64 bytes; the reads below rely on their
  // being there.
  ASSERT_GE(f.size(), 64u);
  EXPECT_EQ(Get32(f, 0, false), 3u);
  // Where each segment starts, counted from the start of the frame: red, green, blue.
  const uint32_t o[3] = {Get32(f, 4, false), Get32(f, 8, false), Get32(f, 12, false)};
  EXPECT_EQ(o[0], 64u);
  // The twelve offsets not in use, at bytes 16 to 60, have to be zero.
  for (int k = 3; k < 15; ++k) EXPECT_EQ(Get32(f, 4 + 4 * k, false), 0u);
  const std::vector<uint8_t> expected = ExpectedNative({b.get()});
  for (int k = 0; k < 3; ++k) {
    // There is no stored segment length: a segment ends where the next begins, and the last one at
    // the end of the fragment.
    const size_t end = k < 2 ? o[k + 1] : f.size();
    ASSERT_LT(o[k], end);
    // Each segment is padded to an even length, so the next one starts at an even offset.
    EXPECT_EQ(o[k] % 2, 0u);
    const std::vector<uint8_t> segment(f.begin() + o[k], f.begin() + end);
    std::vector<uint8_t> plane;
    // Every third byte from k on is one plane: 36 of the 108 samples.
    for (size_t i = size_t(k); i < 9 * 4 * 3; i += 3) plane.push_back(expected[i]);
    EXPECT_EQ(Unpack(segment, plane.size()), plane) << k;
  }
}

// Three frames: dcm2pnm finds each; the RLE offset table points at each
// fragment, and 1-bit frames of 15 pixels run on without padding.
TEST_F(DicomWrite, ThreeFramesReadBackFrameByFrame) {
  for (const char* syntax : {kLE, kRLE}) {
    SCOPED_TRACE(syntax);
    params = std::make_unique<TIOParams>();
    // The last argument makes three different pictures, so that a repeated or exchanged frame is
    // noticed.
    auto f0 = Picture(bl8g, 6, 3, 0), f1 = Picture(bl8g, 6, 3, 1), f2 = Picture(bl8g, 6, 3, 2);
    const auto file = Save({f0.get(), f1.get(), f2.get()}, syntax);
    // Text values are padded to an even length, so the single digit carries a blank that Trim
    // takes off.
    EXPECT_EQ(vcl::Trim(Tag(0x0028, 0x0008)), "3");
    const std::string name = std::string("m") + (syntax == kLE ? "le" : "rle");
    dir.Write(name + ".dcm", file);
    EXPECT_EQ(DumpProblems(dir / (name + ".dcm")), "");
    std::string log;
    // +Fa extracts all frames; the tool appends the frame number to the name, as in mle.0.pgm.
    ASSERT_TRUE(dir.Run("dcm2pnm +Fa +op " + name + ".dcm " + name, &log)) << log;
    TBLBitmap* frames[3] = {f0.get(), f1.get(), f2.get()};
    for (int i = 0; i < 3; ++i) {
      const TPnm pnm = ReadPnm(dir.Read(name + "." + std::to_string(i) + ".pgm"));
      ASSERT_EQ(pnm.Samples.size(), 18u) << i;
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x)
          EXPECT_EQ(pnm.Samples[size_t(y * 6 + x)], static_cast<const uint8_t*>(frames[i]->GetScanline(y))[x]);
    }
    if (syntax == kRLE) {
      const auto fragments = Fragments(file, *Find(Walk(file), 0x7FE0, 0x0010));
      // The offset table and one fragment for each frame.
      ASSERT_EQ(fragments.size(), 4u);
      // Three offsets of 4 bytes.
      ASSERT_EQ(fragments[0].size(), 12u);
      // The running position of the next frame's item. Each item adds its 8-byte header to its
      // data, so a first fragment of 84 bytes puts the second frame at 92.
      uint32_t offset = 0;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Get32(fragments[0], 4 * i, false), offset);
        offset += 8 + uint32_t(fragments[size_t(i) + 1].size());
      }
    }
  }
  params = std::make_unique<TIOParams>();
  // 5 x 3 pixels are 15 bits, so the second frame starts in the last bit of the second byte and
  // the third at bit 30. Three frames take 45 bits, which is 6 bytes, where separately padded
  // frames would put the later ones at other bits.
  auto b0 = Picture(bl1g, 5, 3, 0), b1 = Picture(bl1g, 5, 3, 1), b2 = Picture(bl1g, 5, 3, 2);
  const auto file = Save({b0.get(), b1.get(), b2.get()}, kLE);
  dir.Write("bits.dcm", file);
  EXPECT_EQ(DumpProblems(dir / "bits.dcm"), "");
  EXPECT_EQ(DcmtkPixels(dir, "bits.dcm", kLE), ExpectedNative({b0.get(), b1.get(), b2.get()}));
  std::string log;
  ASSERT_TRUE(dir.Run("dcm2pnm +Fa +op +Wm bits.dcm bits", &log)) << log;
  TBLBitmap* bits[3] = {b0.get(), b1.get(), b2.get()};
  for (int i = 0; i < 3; ++i) {
    const TPnm pnm = ReadPnm(dir.Read("bits." + std::to_string(i) + ".pgm"));
    ASSERT_EQ(pnm.Samples.size(), 15u) << i;
    // A row of 5 pixels lies wholly in its first byte, the leftmost pixel at 0x80.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        EXPECT_EQ(pnm.Samples[size_t(y * 5 + x)],
                  (static_cast<const uint8_t*>(bits[i]->GetScanline(y))[0] & (0x80 >> x)) ? 255u : 0u);
  }
}

// ---- The image elements ----------------------------------------------------------------

TEST_F(DicomWrite, ImageElementsDescribeTheLayout) {
  const struct {
    TBLPixelFormat Format;
    const char* Syntax;
    const char* Photometric;
    int Bits, HighBit, Planar;
    // The window is expected to span the stored range: 16 bits give the width 65535 and the centre
    // 32768. For 32 bits the width is the full count of values, 2 to the power 32, not one less.
    const char *Center, *Width;
  } cases[] = {
      {bl24RGB, kLE, "RGB", 8, 7, 0, "128", "255"},
      {bl24RGB, kRLE, "RGB", 8, 7, 1, "128", "255"},
      {bl24RGB, kJPEG, "YBR_FULL_422", 8, 7, 0, "128", "255"},
      {bl1g, kLE, "MONOCHROME2", 1, 0, 0, "", ""},
      {bl8g, kLE, "MONOCHROME2", 8, 7, 0, "128", "255"},
      {bl16g, kBE, "MONOCHROME2", 16, 15, 0, "32768", "65535"},
      {bl32f, kLE, "MONOCHROME2", 32, 31, 0, "2147483648", "4294967296"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Format) + " " + c.Syntax);
    params = std::make_unique<TIOParams>();
    TBLDicomTags& tags = *params->DICOM_Tags();
    // This and the next lines plant elements such as an image read earlier could leave behind:
    // rescale values, palette tables and a signed pixel representation. Kept, they would make a
    // viewer misread the new pixels, so the writer has to remove or reset them.
    tags.SetTagString(0x0028, 0x1052, "1", true);
    tags.SetTagString(0x0028, 0x1053, "2", true);
    const uint8_t lut[4] = {1, 2, 3, 4};
    for (uint16_t e : {0x1201, 0x1202, 0x1203}) tags.AddTag(0x0028, e, dvOW, lut, 4);
    // 1 means signed samples. The writer stores unsigned ones and is expected to set this to 0.
    tags.SetTagNumeric(0x0028, 0x0103, 1, true);
    auto b = Picture(c.Format, 3, 2);
    // The frame is 3 wide and 2 high, so rows and columns that were exchanged would show below.
    Save({b.get(), b.get()}, c.Syntax);
    EXPECT_EQ(vcl::Trim(Tag(0x0028, 0x0004)), c.Photometric);
    EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0002, -1), c.Format == bl24RGB ? 3 : 1);
    EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0100, -1), c.Bits);
    EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0101, -1), c.Bits);
    EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0102, -1), c.HighBit);
    EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0006, -1), c.Planar);
    EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0103, -1), 0);
    EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0010, -1), 2);
    EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0011, -1), 3);
    EXPECT_EQ(vcl::Trim(Tag(0x0028, 0x0008)), "2");
    EXPECT_EQ(vcl::Trim(Tag(0x0028, 0x1050)), c.Center);
    EXPECT_EQ(vcl::Trim(Tag(0x0028, 0x1051)), c.Width);
    // Where the case names no centre, the element has to be absent and not merely empty.
    EXPECT_EQ(tags.IndexOf(0x0028, 0x1050) < 0, *c.Center == '\0');
    EXPECT_EQ(Tag(0x0028, 0x2110), std::string(c.Syntax) == kJPEG ? "01" : "00");
    for (uint16_t e : {0x1052, 0x1053, 0x1201, 0x1202, 0x1203}) EXPECT_LT(tags.IndexOf(0x0028, e), 0) << e;
    // The caller gave no SOP class, so the writer fills in Secondary Capture.
    EXPECT_EQ(Tag(0x0008, 0x0016), "1.2.840.10008.5.1.4.1.1.7");
  }
  // A SOP class of the caller's stays.
  params = std::make_unique<TIOParams>();
  params->DICOM_Tags()->SetTagString(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.2", true);
  auto b = Picture(bl8g, 2, 2);
  Save(*b, kLE);
  EXPECT_EQ(Tag(0x0008, 0x0016), "1.2.840.10008.5.1.4.1.1.2");
}

// Syntaxes the writer does not produce become explicit little endian, and
// so does RLE of a 1-bit image (RLE has no 1-bit form).
TEST_F(DicomWrite, OtherSyntaxesAreWrittenAsExplicitLittleEndian) {
  // The last cases ask for syntaxes that the writer does produce; they show that the fallback does
  // not catch too much.
  const struct {
    const char* Asked;
    TBLPixelFormat Format;
    const char* Written;
  } cases[] = {
      {"1.2.840.10008.1.2", bl8g, kLE},       {"", bl8g, kLE},          {"1.2.840.10008.1.2.4.57", bl8g, kLE},
      {"1.2.840.10008.1.2.1.99", bl8g, kLE},  {kRLE, bl1g, kLE},        {kBE, bl8g, kBE},
      {kRLE, bl16g, kRLE},                    {kJ2KLossy, bl8g, kJ2KLossy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Asked);
    params = std::make_unique<TIOParams>();
    auto b = Picture(c.Format, 3, 2);
    const auto file = Save(*b, c.Asked);
    // The writer puts the syntax it really used back into the tags, so a caller can see the
    // replacement.
    EXPECT_EQ(Tag(0x0002, 0x0010), c.Written);
    // The byte order follows the syntax written, not the one asked for.
    const auto elements = Walk(file, std::string(c.Written) == kBE);
    const TElement* syntax = Find(elements, 0x0002, 0x0010);
    ASSERT_NE(syntax, nullptr);
    std::string text = c.Written;
    // UIDs are padded to an even length with a zero byte, not with a blank: the 19 characters of
    // kLE take 20 bytes.
    if (text.size() % 2) text += '\0';
    EXPECT_EQ(TextOf(file, *syntax), text);
  }
}

// Refusals come at two points: BeginDICOMWrite rejects settings it has no layout for, and
// AddDICOMImage rejects a frame that does not suit the syntax or the settings.
TEST_F(DicomWrite, RefusedLayoutsRaise) {
  // Pixel formats a syntax cannot hold.
  const struct {
    TBLPixelFormat Format;
    const char* Syntax;
  } unsupported[] = {{bl8p, kLE}, {bl48RGB, kLE}, {bl16g, kJPEG}, {bl1g, kJ2K}, {bl32f, kRLE}, {bl32f, kJ2K}};
  for (const auto& c : unsupported) {
    SCOPED_TRACE(std::to_string(c.Format) + " " + c.Syntax);
    params = std::make_unique<TIOParams>();
    params->DICOM_Tags()->SetTagString(0x0002, 0x0010, c.Syntax, true);
    auto b = std::make_unique<TBLBitmap>();
    b->Allocate(2, 2, c.Format, 0, 255);
    vcl::TMemoryStream out;
    auto p = Progress();
    // Tags for a layout the writer stores, so that the frame decides.
    params->AssignPixelFormat(c.Format == bl8p || c.Format == bl48RGB ? bl8g : c.Format);
    params->SetWidth(2);
    params->SetHeight(2);
    // Called outside MessageOf, so an exception here fails the test: the settings have to pass and
    // only the frame may be refused.
    TBLDicomWriter w = BeginDICOMWrite(out, *params, 1, p, true);
    EXPECT_EQ(testsupport::MessageOf([&] { AddDICOMImage(*w, b.get(), nullptr); }), "Unsupported pixel format");
  }
  // Gives the message BeginDICOMWrite raises for a layout set directly by samples and bits,
  // without a pixel format or a frame.
  auto begin = [&](int32_t Samples, int32_t Bits) {
    params = std::make_unique<TIOParams>();
    params->SetSamplesPerPixel(Samples);
    params->SetBitsPerSample(Bits);
    vcl::TMemoryStream out;
    auto p = Progress();
    return testsupport::MessageOf([&] { BeginDICOMWrite(out, *params, 1, p, true); });
  };
  EXPECT_EQ(begin(3, 16), "DICOM saving: unsupported SamplesPerPixel and/or BitsPerSample");
  EXPECT_EQ(begin(1, 4), "DICOM saving: unsupported SamplesPerPixel and/or BitsPerSample");
  params = std::make_unique<TIOParams>();
  params->AssignPixelFormat(bl8g);
  // The layout is a valid one here, so the range alone causes the refusal. The same setting is
  // accepted for reading, where OurReaderReadsWhatWeWrite uses it.
  params->SetDICOM_Range(bldrSetBlackWhite);
  vcl::TMemoryStream out;
  auto p = Progress();
  EXPECT_EQ(testsupport::MessageOf([&] { BeginDICOMWrite(out, *params, 1, p, true); }),
            "DICOM_Range = bldrSetBlackWhite not supported for saving");
  // Without frames the layout is not asked for.
  EXPECT_EQ(testsupport::MessageOf([&] { BeginDICOMWrite(out, *params, 0, p, true); }), "(no exception)");

  // A frame unlike the announced ones would be read with the wrong layout.
  params = std::make_unique<TIOParams>();
  params->AssignPixelFormat(bl8g);
  params->SetWidth(4);
  params->SetHeight(4);
  vcl::TMemoryStream out2;
  TBLDicomWriter w = BeginDICOMWrite(out2, *params, 3, p, true);
  // Each bad frame differs in one respect only: this one has the right format and the wrong width,
  // the next the right size and the wrong format. Each message is thus tied to its own check.
  auto small = Picture(bl8g, 3, 4);
  auto wide = Picture(bl16g, 4, 4);
  EXPECT_EQ(testsupport::MessageOf([&] { AddDICOMImage(*w, small.get(), nullptr); }),
            "DICOM saving: Frame sizes do not match");
  EXPECT_EQ(testsupport::MessageOf([&] { AddDICOMImage(*w, wide.get(), nullptr); }),
            "DICOM saving: Frame pixel formats do not match");
}

// A ready frame is copied as it is; frames beyond the announced count are
// dropped.
TEST_F(DicomWrite, RawFramesAreCopiedAndExtraFramesDropped) {
  // A ready frame comes without a bitmap to take the size and format from, so they have to be set
  // by hand and agree with the encoded data.
  params->AssignPixelFormat(bl8g);
  params->SetWidth(3);
  params->SetHeight(1);
  params->DICOM_Tags()->SetTagString(0x0002, 0x0010, kRLE, true);
  vcl::TMemoryStream out;
  auto p = Progress();
  TBLDicomWriter w = BeginDICOMWrite(out, *params, 1, p, true);
  // One RLE segment: a literal of 3 bytes.
  std::vector<uint8_t> frame(64, 0);
  // The header in little endian: one segment, which starts at byte 64, right after the header. All
  // other header bytes stay 0.
  frame[0] = 1;
  frame[4] = 64;
  // The 2 announces three literal bytes. The frame is then 68 bytes long, already even, so the
  // fragment has to equal it without a pad byte.
  for (uint8_t v : {2, 10, 20, 30}) frame.push_back(v);
  vcl::TMemoryStream raw;
  raw.Write(frame.data(), int64_t(frame.size()));
  // The stream stands at its end after the Write above, yet the whole frame is expected in the
  // file.
  AddDICOMImage(*w, nullptr, &raw);
  auto extra = Picture(bl8g, 3, 1);
  // One frame was announced, so this one is ignored without an exception, and the file still holds
  // the table and a single fragment.
  AddDICOMImage(*w, extra.get(), nullptr);
  EndDICOMWrite(*w);
  const auto file = codectest::Contents(out);
  const auto fragments = Fragments(file, *Find(Walk(file), 0x7FE0, 0x0010));
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[1], frame);
  dir.Write("raw.dcm", file);
  // Three pixels are an odd number of bytes, so the decoded data ends in a pad byte of 0.
  EXPECT_EQ(DcmtkPixels(dir, "raw.dcm", kRLE), (std::vector<uint8_t>{10, 20, 30, 0}));
}

// The file is written from the stream's position on: the patched lengths
// and offsets land where they belong.
TEST_F(DicomWrite, WritesFromTheStreamsPosition) {
  for (const char* syntax : {kLE, kRLE}) {
    SCOPED_TRACE(syntax);
    params = std::make_unique<TIOParams>();
    auto b = Picture(bl8g, 5, 3);
    params->AssignPixelFormat(bl8g);
    params->SetWidth(5);
    params->SetHeight(3);
    params->DICOM_Tags()->SetTagString(0x0002, 0x0010, syntax, true);
    vcl::TMemoryStream out;
    // Seven bytes already in the stream. A length patched at a position counted from the stream's
    // start would land 7 bytes too early and damage the header.
    out.Write("prefix!", 7);
    auto p = Progress();
    TBLDicomWriter w = BeginDICOMWrite(out, *params, 1, p, true);
    AddDICOMImage(*w, b.get(), nullptr);
    EndDICOMWrite(*w);
    auto file = codectest::Contents(out);
    ASSERT_GT(file.size(), 7u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 7), "prefix!");
    // What is left has to be a complete file by itself, with no length or offset that includes the
    // prefix.
    file.erase(file.begin(), file.begin() + 7);
    const std::string name = std::string(syntax == kLE ? "le" : "rle") + "-at7.dcm";
    dir.Write(name, file);
    EXPECT_EQ(DumpProblems(dir / name), "");
    EXPECT_EQ(DcmtkPixels(dir, name, syntax), ExpectedNative({b.get()}));
  }
}

// Progress per row; RLE planes share the range.
TEST_F(DicomWrite, ProgressIsReportedPerRowAndPlane) {
  std::vector<int32_t> seen;
  auto b = Picture(bl24RGB, 4, 3);
  params->AssignPixelFormat(bl24RGB);
  params->SetWidth(4);
  params->SetHeight(3);
  params->DICOM_Tags()->SetTagString(0x0002, 0x0010, kRLE, true);
  vcl::TMemoryStream out;
  auto p = Progress();
  // The handler has to be in place before p is given to BeginDICOMWrite.
  p.OnProgress = [&](vcl::TObject*, int32_t Percent) { seen.push_back(Percent); };
  TBLDicomWriter w = BeginDICOMWrite(out, *params, 1, p, true);
  AddDICOMImage(*w, b.get(), nullptr);
  EndDICOMWrite(*w);
  // Three planes of three rows are nine steps, and step i reports i * 100 / 9 rounded down: step 4
  // gives 44. Each step is reported with the share done before it, so the last value is 88 and not
  // 100.
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 11, 22, 33, 44, 55, 66, 77, 88}));
}

// ---- Our own reader --------------------------------------------------------------------

// What a decoded pixel shows: channel C of a grey or colour bitmap on 0..1.
double Level(TBLBitmap& B, int X, int Y, int C) {
  // Bringing all formats to one scale allows comparing the source with what the reader returns,
  // even if the reader chooses another pixel format.
  const auto* row = static_cast<const uint8_t*>(B.GetScanline(Y));
  switch (B.PixelFormat()) {
    case bl1g: return (row[X >> 3] & (0x80 >> (X & 7))) ? 1 : 0;
    case bl8g: return row[X] / 255.0;
    case bl16g: return (row[2 * X] | row[2 * X + 1] << 8) / 65535.0;
    // Blue comes first in memory, so channel 0, red, is byte 2 of the pixel.
    case bl24RGB: return row[3 * X + 2 - C] / 255.0;
    case bl32f: {
      float f;
      // Copied out, because a byte pointer may not simply be read as a float.
      std::memcpy(&f, row + 4 * X, 4);
      return f;
    }
    // Outside 0..1, so a format not handled here is at least 1 away from any real level and
    // exceeds every tolerance in use.
    default: return -1;
  }
}

// Every layout and syntax the writer makes reads back through our reader
// with its stored values (black and white values kept, no stretching);
// frame 2 of three is the one asked for.
TEST_F(DicomWrite, OurReaderReadsWhatWeWrite) {
  const struct {
    TBLPixelFormat Format;
    const char* Syntax;
    // The largest difference allowed for any sample on the 0..1 scale. Lossless cases have to
    // match exactly; 0.05 is about 13 of 255 levels and 0.12 about 31.
    double Tolerance;
  } cases[] = {
      {bl8g, kLE, 0},     {bl8g, kBE, 0},     {bl8g, kRLE, 0},     {bl8g, kJ2K, 0},     {bl8g, kJPEG, 0.05},
      {bl16g, kLE, 0},    {bl16g, kBE, 0},    {bl16g, kRLE, 0},    {bl16g, kJ2K, 0},    {bl24RGB, kLE, 0},
      {bl24RGB, kBE, 0},  {bl24RGB, kRLE, 0}, {bl24RGB, kJ2K, 0},  {bl24RGB, kJPEG, 0.12},
      {bl1g, kLE, 0},     {bl1g, kBE, 0},     {bl32f, kLE, 1e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Format) + " " + c.Syntax);
    params = std::make_unique<TIOParams>();
    params->SetDICOM_JPEGQuality(95);
    std::unique_ptr<TBLBitmap> frames[3];
    for (int i = 0; i < 3; ++i) frames[i] = Picture(c.Format, 9, 5, i);
    if (c.Tolerance > 0.01)  // smooth for the lossy coder
      for (int y = 0; y < 5; ++y) {
        // Only frame 2 is read back, so only it is replaced. The loop runs over bytes, which for
        // colour steps through the channels too; the last sample is 60 + 4 * 26 + 9 * 4 = 200, so
        // nothing wraps.
        auto* row = static_cast<uint8_t*>(frames[2]->GetScanline(y));
        for (int64_t x = 0; x < frames[2]->RowLen(); ++x) row[x] = uint8_t(60 + 4 * x + 9 * y);
      }
    if (c.Format == bl32f) {
      // Float images are read onto 0..1 from their own range: give it both ends.
      const float ends[2] = {0.0f, 1.0f};
      // The 8 bytes replace the first two pixels. A range of exactly 0 to 1 is mapped onto itself,
      // so the other values can be compared directly.
      std::memcpy(frames[2]->GetScanline(0), ends, 8);
    }
    const auto file = Save({frames[0].get(), frames[1].get(), frames[2].get()}, c.Syntax);
    TIOParams read;
    read.SetDICOM_Range(bldrSetBlackWhite);
    // The index counts from 0, so this is the last of the three frames.
    read.SetImageIndex(2);
    TBLBitmap b;
    auto in = codectest::StreamOf(file);
    auto p = Progress();
    ReadDICOMStream(*in, read, &b, false, p);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(read.ImageCount(), 3);
    ASSERT_EQ(b.Width(), 9);
    ASSERT_EQ(b.Height(), 5);
    const int channels = c.Format == bl24RGB ? 3 : 1;
    double worst = 0;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 9; ++x)
        for (int k = 0; k < channels; ++k)
          worst = std::max(worst, std::abs(Level(b, x, y, k) - Level(*frames[2], x, y, k)));
    // A single check on the worst sample gives one message for a bad case instead of one for each
    // pixel.
    EXPECT_LE(worst, c.Tolerance) << "pixel format read " << int(b.PixelFormat());
  }
}

// ---- Elements --------------------------------------------------------------------------

// The representations with a 4-byte length, those with a 2-byte one,
// numbers in the file's byte order with what is left of a short value
// written raw, an over-long short value kept whole, and nested sequences
// with their lengths.
TEST_F(DicomWrite, ElementsTakeTheirLengthFormAndByteOrder) {
  const struct {
    uint16_t Element;
    TBLDicomTagType Type;
    const char* VR;
  } types[] = {{0x1001, dvUR, "UR"}, {0x1002, dvUC, "UC"}, {0x1003, dvOD, "OD"}, {0x1004, dvOL, "OL"},
               {0x1005, dvOV, "OV"}, {0x1006, dvSV, "SV"}, {0x1007, dvUV, "UV"}, {0x1008, dvUT, "UT"},
               {0x1009, dvLO, "LO"}, {0x100A, dvUnknown, "UN"}, {0x100B, dvUSorSS, "SS"}};
  for (const char* syntax : {kLE, kBE}) {
    SCOPED_TRACE(syntax);
    const bool big = std::string(syntax) == kBE;
    params = std::make_unique<TIOParams>();
    TBLDicomTags& tags = *params->DICOM_Tags();
    // Ascending bytes, so that a wrong byte order or a wrong number size shows. Eight of them are
    // a whole number of values for every type in the list.
    const std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& t : types) tags.AddTag(0x0009, t.Element, t.Type, eight.data(), 8);
    // Short numbers: one UL and 2 bytes left; an odd US.
    tags.AddTag(0x0009, 0x1010, dvUL, eight.data(), 6);
    // Three bytes are one 16-bit number and one byte left over.
    tags.AddTag(0x0009, 0x1011, dvUS, eight.data(), 3);
    // A 2-byte length holds at most 65535, so this text does not fit the short form of LT. The
    // writer is expected to change the element to UN, which has a 4-byte length, rather than cut
    // the text.
    const std::string longText(70000, 'a');
    tags.AddTag(0x0009, 0x1012, dvLT, longText.data(), int32_t(longText.size()));
    // A sequence of two items, the second holding a sequence itself.
    auto inner = std::make_unique<TBLDicomTagChildren>();
    inner->push_back(std::make_unique<TBLDicomTags>());
    inner->back()->SetTagString(0x0008, 0x0100, "INNER", true);
    auto outer = std::make_unique<TBLDicomTagChildren>();
    outer->push_back(std::make_unique<TBLDicomTags>());
    outer->back()->SetTagString(0x0008, 0x0104, "FIRST", true);
    outer->push_back(std::make_unique<TBLDicomTags>());
    // The item takes over the inner sequence, which has to be filled before the move because inner
    // is empty afterwards.
    outer->back()->AddTag(0x0040, 0xA730, dvSQ, nullptr, 0, std::move(inner));
    tags.AddTag(0x0040, 0xA730, dvSQ, nullptr, 0, std::move(outer));

    auto b = Picture(bl8g, 2, 2);
    const auto file = Save(*b, syntax);
    const std::string name = big ? "be.dcm" : "le.dcm";
    dir.Write(name, file);
    std::string dump;
    // Only the short numbers, kept as they are, draw remarks.
    EXPECT_EQ(DumpProblems(dir / name, &dump),
              "W: DcmItem: Length of element (0009,1010) is not a multiple of 4 (VR=UL)\n"
              "W: DcmItem: Length of element (0009,1011) is not a multiple of 2 (VR=US)\n"
              "W: DcmItem: Length of element (0009,1011) is odd\n");
    // The innermost text appears only if dcmdump can follow the lengths through both levels.
    EXPECT_NE(dump.find("INNER"), std::string::npos) << dump;
    const auto elements = Walk(file, big);
    for (const auto& t : types) {
      const TElement* e = Find(elements, 0x0009, t.Element);
      ASSERT_NE(e, nullptr) << t.VR;
      EXPECT_EQ(e->VR, t.VR);
      EXPECT_EQ(e->Length, 8u);
      // The short header is tag 4, VR 2 and length 2, together 8 bytes. The long one has 2
      // reserved bytes after the VR and a length of 4, together 12.
      EXPECT_EQ(e->ValuePos - e->HeaderPos, LongVR(t.VR) ? 12 : 8) << t.VR;
    }
    const TElement* ul = Find(elements, 0x0009, 0x1010);
    ASSERT_NE(ul, nullptr);
    EXPECT_EQ(ul->Length, 6u);
    // The tag's bytes 1 2 3 4 are the number 0x04030201 in memory. Read in the file's own order it
    // has to be the same number, so in the big endian file the bytes are turned round.
    EXPECT_EQ(Get32(file, ul->ValuePos, big), 0x04030201u);
    // The two bytes left over are no complete number, so they keep their order in both files.
    EXPECT_EQ(file[size_t(ul->ValuePos + 4)], 5);
    EXPECT_EQ(file[size_t(ul->ValuePos + 5)], 6);
    const TElement* us = Find(elements, 0x0009, 0x1011);
    ASSERT_NE(us, nullptr);
    // The odd length is kept: no pad byte is added to a short number.
    EXPECT_EQ(us->Length, 3u);
    EXPECT_EQ(Get16(file, us->ValuePos, big), 0x0201u);
    EXPECT_EQ(file[size_t(us->ValuePos + 2)], 3);
    const TElement* lt = Find(elements, 0x0009, 0x1012);
    ASSERT_NE(lt, nullptr);
    EXPECT_EQ(lt->VR, "UN");
    EXPECT_EQ(lt->Length, 70000u);
    const TElement* rows = Find(elements, 0x0028, 0x0010);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(Get16(file, rows->ValuePos, big), 2u);

    // The sequence: SQ, defined lengths that hold exactly the items.
    const TElement* sq = Find(elements, 0x0040, 0xA730);
    ASSERT_NE(sq, nullptr);
    EXPECT_EQ(sq->VR, "SQ");
    // Steps from item to item by the stored lengths, 8 bytes of header plus the content. A length
    // that is too large, too small or undefined makes p miss the end of the sequence.
    int64_t p = sq->ValuePos;
    int items = 0;
    while (p < sq->ValuePos + sq->Length) {
      EXPECT_EQ(Get16(file, p, big), 0xFFFE);
      EXPECT_EQ(Get16(file, p + 2, big), 0xE000);
      p += 8 + Get32(file, p + 4, big);
      ++items;
    }
    EXPECT_EQ(p, sq->ValuePos + sq->Length);
    EXPECT_EQ(items, 2);
  }
}

// ---- The RLE coder ---------------------------------------------------------------------

TEST(DicomPackBits, RunsOfThreeTo128AndLiteralsOfUpTo128) {
  auto rep = [](int n, uint8_t v) { return std::vector<uint8_t>(size_t(n), v); };
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // No two neighbours are equal, so no run can form, and 129 is one more than a single literal can
  // hold.
  std::vector<uint8_t> distinct129;
  for (int i = 0; i < 129; ++i) distinct129.push_back(uint8_t(i));
  const struct {
    const char* Name;
    // The exact bytes expected: 0xFE is a run of 3 and 0x81 a run of 128. What remains after a
    // full run is coded afresh, so 129 equal bytes end in a literal of one and 131 in a run of 3.
    std::vector<uint8_t> In, Out;
  } cases[] = {
      {"single", {7}, {0, 7}},
      {"two equal stay literal", {7, 7}, {1, 7, 7}},
      {"three equal run", {7, 7, 7}, {0xFE, 7}},
      {"literal then run", {1, 2, 5, 5, 5}, {1, 1, 2, 0xFE, 5}},
      {"pair inside literal", {1, 2, 2, 3}, {3, 1, 2, 2, 3}},
      {"run then literal", {4, 4, 4, 1, 2}, {0xFE, 4, 1, 1, 2}},
      {"run of 128", rep(128, 9), {0x81, 9}},
      {"run of 129", rep(129, 9), {0x81, 9, 0, 9}},
      {"run of 130", rep(130, 9), {0x81, 9, 1, 9, 9}},
      {"run of 131", rep(131, 9), {0x81, 9, 0xFE, 9}},
      {"literal of 129", distinct129, cat({{127}, std::vector<uint8_t>(distinct129.begin(), distinct129.end() - 1), {0, 128}})},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    EncodePackBits(c.In.data(), int32_t(c.In.size()), out);
    EXPECT_EQ(out, c.Out) << c.Name;
    // The second check does not depend on how the coder divides the data, only on its decoding
    // back to the input.
    EXPECT_EQ(Unpack(out, c.In.size()), c.In) << c.Name;
  }
  // Random rows with runs of every length decode to themselves.
  std::srand(29);
  for (int round = 0; round < 50; ++round) {
    // Runs of 1 to 140 bytes pass the limit of 128. With only three values neighbouring runs often
    // merge into longer ones, and a row ends up with 600 to 739 bytes.
    std::vector<uint8_t> in;
    while (in.size() < 600) in.insert(in.end(), size_t(1 + std::rand() % 140), uint8_t(std::rand() % 3));
    std::vector<uint8_t> out;
    EncodePackBits(in.data(), int32_t(in.size()), out);
    ASSERT_EQ(Unpack(out, in.size()), in) << round;
  }
}

}  // namespace
