/*
 * Checks the bitmap library's colour conversion at three levels: plain formulas with exact
 * expected bytes, ICC profile loading with its transforms, and profile results compared with the
 * external transicc tool. Every fixture creates the global settings before a test and frees them
 * afterwards, and settings such as SetUseCMYKProfile and SetEnableCMS decide whether a conversion
 * takes the formula or the profile road. Helpers assemble profiles byte by byte so that single
 * fields can be made to lie about counts, offsets and sizes. The comparison tests write the
 * in-memory profiles to a temporary directory, so that transicc and the library work from the same
 * bytes. The thread test needs a new process, because the shared CMYK transform pair is made once
 * per process.
 */
#include "bitmap/icc.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bitmap/bitmap.h"
#include "bitmap/cmyk_conversion.h"
#include "foundation/color_spaces.h"
#include "foundation/colors.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;
namespace fs = std::filesystem;

// Tests change global settings without restoring them; that works because each test gets newly
// created settings here.
class IccTest : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override { FreeGlobalSettings(); }
};

// Packs the four stored bytes with C lowest and K highest, so Stored(255, 128, 0, 255) is
// 0xFF0080FF. On a little-endian machine this equals four row bytes C, M, Y, K copied into a
// uint32_t. Stored values run opposite to ink: 255 is no ink and 0 is full ink.
uint32_t Stored(uint8_t c, uint8_t m, uint8_t y, uint8_t k) {
  return uint32_t{c} | (uint32_t{m} << 8) | (uint32_t{y} << 16) | (uint32_t{k} << 24);
}

// Saves twice: the call with a null buffer reports the length, the second fills the vector. Tests
// that need a usable Lab profile load these bytes, since Assign_LabProfile leaves a TBLICC empty.
std::vector<uint8_t> LabProfileBytes() {
  cmsHPROFILE h = cmsCreateLab4Profile(nullptr);
  cmsUInt32Number len = 0;
  cmsSaveProfileToMem(h, nullptr, &len);
  std::vector<uint8_t> bytes(len);
  cmsSaveProfileToMem(h, bytes.data(), &len);
  cmsCloseProfile(h);
  return bytes;
}

// ---- Formulas ------------------------------------------------------------------

class IccFormulaTest : public IccTest {
protected:
  void SetUp() override {
    // The base call has to come first, as it creates the settings object that the next line
    // changes.
    IccTest::SetUp();
    // With the profiles switched off the results are integer formulas, so the tests can demand
    // exact bytes without a tolerance.
    BLGlobalSettings()->SetUseCMYKProfile(false);
  }
};

TEST_F(IccFormulaTest, PixelConversions) {
  struct ToRGB {
    uint32_t cmyk;
    TRGB rgb;
  };
  // The last row shows the truncation: 128 * 128 / 255 = 64.2 gives 64, 64 * 128 / 255 = 32.1
  // gives 32, and 200 * 128 / 255 = 100.4 gives 100.
  const ToRGB toRGB[] = {
      {Stored(255, 255, 255, 255), MakeRGB(255, 255, 255)},  // no ink
      {Stored(255, 255, 255, 0), MakeRGB(0, 0, 0)},          // full black
      {Stored(0, 255, 255, 255), MakeRGB(0, 255, 255)},      // full cyan
      {Stored(128, 64, 200, 128), MakeRGB(64, 32, 100)},     // K' * C' div 255
  };
  for (const ToRGB& c : toRGB) {
    TRGB rgb;
    CMYKToRGB(c.cmyk, rgb);
    EXPECT_EQ(rgb, c.rgb) << std::hex << c.cmyk;
  }
  struct ToCMYK {
    uint32_t rgb;
    uint32_t cmyk;
  };
  // K is the largest of R, G and B, and each channel is scaled to it and truncated. For 0x402010,
  // K = 64, C = 64 * 255 / 64 = 255, M = 32 * 255 / 64 = 127.5 gives 127, and Y = 16 * 255 / 64 =
  // 63.75 gives 63. Black has K = 0, where that division is impossible, and must give 255 for the
  // three colours.
  const ToCMYK toCMYK[] = {
      {0x000000, Stored(255, 255, 255, 0)},
      {0xFF8000, Stored(255, 128, 0, 255)},
      {0xFFFFFF, Stored(255, 255, 255, 255)},
      {0x402010, Stored(255, 127, 63, 64)},
  };
  for (const ToCMYK& c : toCMYK) EXPECT_EQ(RGBToCMYK(c.rgb), c.cmyk) << std::hex << c.rgb;
}

// The row forms give what the pixel forms give; weights blend into what
// the destination held, in both directions.
TEST_F(IccFormulaTest, RowsAndWeights) {
  // Four pixels: no ink, full black, and two mixed ones whose divisions leave remainders.
  const uint8_t cmyk[] = {255, 255, 255, 255, 255, 255, 255, 0, 128, 64, 200, 128, 10, 20, 30, 40};
  uint8_t bgr[12];
  CMYKRowToRGB(cmyk, bgr, 4, nullptr);
  for (int i = 0; i < 4; ++i) {
    TRGB px;
    uint32_t v;
    // Copying the bytes avoids a misaligned 32-bit read from the byte array and gives the same
    // packing as Stored.
    std::memcpy(&v, cmyk + 4 * i, 4);
    CMYKToRGB(v, px);
    // Rows hold B, G, R in memory, so the comparison goes through the named fields of TRGB and not
    // through its raw bytes.
    EXPECT_EQ(bgr[3 * i], px.b);
    EXPECT_EQ(bgr[3 * i + 1], px.g);
    EXPECT_EQ(bgr[3 * i + 2], px.r);
  }
  uint8_t back[16];
  RGBRowToCMYK(bgr, back, 4);
  for (int i = 0; i < 4; ++i) {
    uint32_t v;
    std::memcpy(&v, back + 4 * i, 4);
    // RGBToCMYK takes red in bits 16 to 23, hence the row's third byte is shifted highest.
    EXPECT_EQ(v, RGBToCMYK((bgr[3 * i + 2] << 16) | (bgr[3 * i + 1] << 8) | bgr[3 * i]));
  }

  // White (no ink) and black into a destination of 100 and 200.
  const uint8_t two[] = {255, 255, 255, 255, 255, 255, 255, 0};
  struct Case {
    int32_t w;
    uint8_t toWhite, toBlack;
  };
  // A weight of 262144 (2 to the 18th) replaces the destination and 0 keeps it. Half weight moves
  // 100 towards 255 by 77.5, giving 177 after truncation, and 200 towards 0 gives 100. A quarter
  // gives 100 + 38.75, truncated to 138, and 200 - 50 = 150.
  const Case cases[] = {{0, 100, 200}, {262144, 255, 0}, {131072, 177, 100}, {65536, 138, 150}};
  for (const Case& c : cases) {
    // The destination is refilled for each case because the blend reads it as well as writing it.
    uint8_t dest[6] = {100, 100, 100, 200, 200, 200};
    const int32_t weights[2] = {c.w, c.w};
    CMYKRowToRGB(two, dest, 2, weights);
    EXPECT_EQ(dest[0], c.toWhite) << c.w;
    EXPECT_EQ(dest[2], c.toWhite) << c.w;
    EXPECT_EQ(dest[3], c.toBlack) << c.w;
    EXPECT_EQ(dest[5], c.toBlack) << c.w;
  }
}

// Every road of the default row converter without image parameters.
TEST_F(IccFormulaTest, ConvertColorRowByFormula) {
  // As R, G, B these two pixels are (255, 128, 0) and (30, 20, 10).
  const uint8_t bgr[] = {0, 128, 255, 10, 20, 30};
  // Converts two pixels with null image parameters. The output starts as 0xEE throughout, so a
  // conversion that writes nothing can be told from one that writes zeros.
  auto convert = [](const std::vector<uint8_t>& in, TBLCMSColorSpace from, TBLCMSColorSpace to, size_t outBytes) {
    std::vector<uint8_t> out(outBytes, 0xEE);
    const std::vector<uint8_t> before = in;
    ConvertColorRow(in.data(), from, out.data(), nullptr, 2, to);
    EXPECT_EQ(in, before);  // the input is never written
    return out;
  };
  const std::vector<uint8_t> in(bgr, bgr + 6);
  EXPECT_EQ(convert(in, blcmsBGR, blcmsBGR, 6), in);

  std::vector<uint8_t> cmyk = convert(in, blcmsBGR, blcmsCMYK, 8);
  uint32_t v;
  std::memcpy(&v, cmyk.data(), 4);
  EXPECT_EQ(v, Stored(255, 128, 0, 255));

  std::vector<uint8_t> lab = convert(in, blcmsBGR, blcmsCIELab, 6);
  // The first pixel's three Lab bytes must match what the single-pixel function makes of the same
  // colour.
  TCIELab expected;
  RGBToCIELab(expected, 0xFF8000);
  EXPECT_EQ(std::memcmp(lab.data(), &expected, 3), 0);

  // Default coefficients 21, 71, 8.
  EXPECT_EQ(convert(in, blcmsBGR, blcmsGray8, 2),
            (std::vector<uint8_t>{(255 * 21 + 128 * 71) / 100, (30 * 21 + 20 * 71 + 10 * 8) / 100}));
  // The 16-bit gray is the 8-bit result in the high byte with a zero low byte: (5355 + 9088) / 100
  // = 144, stored as 144 * 256 = 36864.
  std::vector<uint8_t> g16 = convert(in, blcmsBGR, blcmsGray16, 4);
  uint16_t w;
  std::memcpy(&w, g16.data(), 2);
  EXPECT_EQ(w, ((255 * 21 + 128 * 71) / 100) << 8);
  // Layouts the formulas do not make from BGR are left alone.
  EXPECT_EQ(convert(in, blcmsBGR, blcmsRGB48, 12), std::vector<uint8_t>(12, 0xEE));

  struct ToBGR {
    const char* what;
    TBLCMSColorSpace from;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };
  TRGB lab0, ycc;
  // L sits in the lowest byte, then a, then b. The -20 goes through uint8_t first (236), otherwise
  // its sign bits would spill over the b byte. The packed value is 0x28EC80.
  CIELabToRGB(lab0, static_cast<int32_t>(128 | (uint32_t{static_cast<uint8_t>(-20)} << 8) | (40 << 16)));
  YCbCrToRGB(ycc, 100, 150, 90);
  // These words have clearly different high and low bytes, so a converter that picks the wrong
  // half of a word is caught.
  uint16_t words[6] = {0x1234, 0xABCD, 0xFF00, 0x0001, 0x8000, 0x7FFF};
  std::vector<uint8_t> rgb48(12), rgb48se(12);
  std::memcpy(rgb48.data(), words, 12);
  // Writes the high byte first by shifting, so the swapped row does not depend on the machine's
  // own byte order.
  for (int i = 0; i < 6; ++i) {
    rgb48se[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    rgb48se[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
  std::vector<uint8_t> gray16(4);
  std::memcpy(gray16.data(), words, 4);
  // Each 16-bit channel is reduced to its high byte without rounding: 0x7FFF gives 0x7F and 0x0001
  // gives 0. CMYK6 holds ink, not stored values, so 255 in its first byte is full cyan, the same
  // colour that the CMYK row writes as 0. The 9s fill the spare bytes and must not influence the
  // result.
  const ToBGR cases[] = {
      {"RGB", blcmsRGB, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {"CMYK", blcmsCMYK, {255, 255, 255, 0, 0, 255, 255, 255}, {0, 0, 0, 255, 255, 0}},
      // Ink amounts, two spare bytes a pixel.
      {"CMYK6", blcmsCMYK6, {0, 0, 0, 0, 9, 9, 255, 0, 0, 0, 9, 9}, {255, 255, 255, 255, 255, 0}},
      {"CIELab", blcmsCIELab, {128, static_cast<uint8_t>(-20), 40, 0, 0, 0}, {lab0.b, lab0.g, lab0.r, 0, 0, 0}},
      {"Gray8", blcmsGray8, {7, 200}, {7, 7, 7, 200, 200, 200}},
      {"Gray16", blcmsGray16, gray16, {0x12, 0x12, 0x12, 0xAB, 0xAB, 0xAB}},
      {"RGB48", blcmsRGB48, rgb48, {0xFF, 0xAB, 0x12, 0x7F, 0x80, 0x00}},
      {"RGB48_SE", blcmsRGB48_SE, rgb48se, {0xFF, 0xAB, 0x12, 0x7F, 0x80, 0x00}},
      {"YCbCr", blcmsYCBCR, {100, 150, 90, 100, 150, 90}, {ycc.b, ycc.g, ycc.r, ycc.b, ycc.g, ycc.r}},
  };
  for (const ToBGR& c : cases) EXPECT_EQ(convert(c.in, c.from, blcmsBGR, 6), c.out) << c.what;
  // Other inputs go to BGR only.
  EXPECT_EQ(convert({1, 2, 3, 4, 5, 6}, blcmsRGB, blcmsCMYK, 8), std::vector<uint8_t>(8, 0xEE));
}

// ---- Profiles, texts and stream forms -------------------------------------------

TEST_F(IccTest, BuiltInProfiles) {
  // A pointer to member lets one loop run the three Assign methods through the same checks.
  struct Case {
    void (TBLICC::*assign)();
    int32_t size;
    const char *in, *pcs, *desc, *cprt;
  };
  // Colour space signatures are four characters padded with spaces, so "RGB " and "Lab " must keep
  // their trailing space to compare equal.
  const Case cases[] = {
      {&TBLICC::Assign_sRGBProfile, 8796, "RGB ", "XYZ ", "sRGB built-in", "No copyright, use freely"},
      {&TBLICC::Assign_AdobeRGB1998, 580, "RGB ", "XYZ ", "Compatible with Adobe RGB (1998)",
       "Public Domain. No Warranty, Use at own risk."},
      {&TBLICC::Assign_CMYKProfile, 227500, "CMYK", "Lab ", "Offset, coated paper, FOGRA39L, TAC 330%",
       "Made from FOGRA39L characterisation data (Fogra), zlib licence"},
  };
  for (const Case& c : cases) {
    TBLICC icc;
    (icc.*c.assign)();
    EXPECT_TRUE(icc.IsValid()) << c.desc;
    EXPECT_EQ(icc.RawLength(), c.size);
    EXPECT_EQ(icc.InputColorSpace(), c.in);
    EXPECT_EQ(icc.OutputColorSpace(), c.pcs);
    EXPECT_EQ(icc.Description(), c.desc);
    EXPECT_EQ(icc.Copyright(), c.cprt);
  }
  // The object holds sRGB first, which shows that Assign_LabProfile discards the former content
  // and leaves nothing stale behind.
  TBLICC lab;
  lab.Assign_sRGBProfile();
  lab.Assign_LabProfile();
  EXPECT_FALSE(lab.IsValid());
  EXPECT_EQ(lab.RawLength(), 0);
  EXPECT_EQ(lab.InputColorSpace(), "");
}

TEST_F(IccTest, CheckTransformByColourSpace) {
  TBLICC srgb, cmyk, empty;
  srgb.Assign_sRGBProfile();
  cmyk.Assign_CMYKProfile();
  const TBLCMSColorSpace all[] = {blcmsRGB,   blcmsBGR,    blcmsCMYK,  blcmsCMYK6,    blcmsCIELab,
                                  blcmsGray8, blcmsGray16, blcmsRGB48, blcmsRGB48_SE, blcmsYCBCR};
  // A loaded profile accepts the layouts of its own colour space, while an empty one accepts all
  // ten. A true result therefore does not tell a caller that a usable profile is present.
  for (TBLCMSColorSpace f : all) {
    const bool rgb = f == blcmsRGB || f == blcmsBGR || f == blcmsRGB48 || f == blcmsRGB48_SE;
    EXPECT_EQ(srgb.CheckTransform(f), rgb) << int(f);
    EXPECT_EQ(cmyk.CheckTransform(f), f == blcmsCMYK || f == blcmsCMYK6) << int(f);
    EXPECT_TRUE(empty.CheckTransform(f));
  }
  EXPECT_FALSE(srgb.CheckTransform(static_cast<TBLCMSColorSpace>(10)));
}

TEST_F(IccTest, StreamAndFileForms) {
  TBLICC srgb;
  srgb.Assign_sRGBProfile();
  // Reference copy of the raw profile, compared with what comes back from each storage form.
  const std::vector<uint8_t> bytes(srgb.Raw(), srgb.Raw() + srgb.RawLength());

  // With the length prefix, after other data, and more data after it.
  vcl::TMemoryStream ms;
  ms.WriteBuffer("head", 4);
  srgb.SaveToStream(ms, false);
  ms.WriteBuffer("tail", 4);
  EXPECT_EQ(ms.Size(), 4 + 4 + srgb.RawLength() + 4);
  // Skips the four bytes of "head", so loading starts exactly at the length prefix.
  ms.SetPosition(4);
  TBLICC back;
  back.LoadFromStream(ms, false);
  EXPECT_EQ(std::vector<uint8_t>(back.Raw(), back.Raw() + back.RawLength()), bytes);
  EXPECT_TRUE(back.IsValid());
  // The position must stop at 4 + 4 + RawLength, just before "tail". Reading further would swallow
  // the data of whatever follows the profile in the stream.
  EXPECT_EQ(ms.Position(), 8 + srgb.RawLength());

  // Plain: the rest of the stream from the current position.
  vcl::TMemoryStream plain;
  plain.WriteBuffer("0123456789", 10);
  srgb.SaveToStream(plain, true);
  // The plain form has no length, so the caller must position the stream at the profile's first
  // byte.
  plain.SetPosition(10);
  back.LoadFromStream(plain, true);
  EXPECT_EQ(std::vector<uint8_t>(back.Raw(), back.Raw() + back.RawLength()), bytes);
  // At the end of the stream nothing is left to read. That is no error, and the profile loaded
  // before must be replaced by an empty one.
  plain.SetPosition(plain.Size());
  back.LoadFromStream(plain, true);
  EXPECT_EQ(back.RawLength(), 0);

  // Length prefixes the stream cannot hold are refused before allocating.
  for (int32_t prefix : {0x7FFFFFFF, srgb.RawLength() + 1, -1}) {
    // The stream holds exactly RawLength bytes after the prefix, so a prefix of RawLength + 1 is
    // too long by a single byte. The other two try the largest 32-bit value and a negative one.
    vcl::TMemoryStream bad;
    bad.WriteBuffer(&prefix, 4);
    bad.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    bad.SetPosition(0);
    EXPECT_THROW(back.LoadFromStream(bad, false), vcl::EReadError) << prefix;
    // After the exception the object must be empty, with no partly loaded bytes.
    EXPECT_EQ(back.RawLength(), 0);
  }
  // A zero prefix is a valid way to store no profile: it loads without an exception and gives an
  // empty, invalid TBLICC.
  vcl::TMemoryStream zero;
  const int32_t none = 0;
  zero.WriteBuffer(&none, 4);
  zero.SetPosition(0);
  back.LoadFromStream(zero, false);
  EXPECT_EQ(back.RawLength(), 0);
  EXPECT_FALSE(back.IsValid());

  // The process id in the name keeps test processes that run side by side from overwriting each
  // other's file.
  const fs::path file = fs::temp_directory_path() / ("icc_test_" + std::to_string(::getpid()) + ".icc");
  srgb.SaveToFile(file.string());
  back.LoadFromFile(file.string());
  fs::remove(file);
  EXPECT_EQ(std::vector<uint8_t>(back.Raw(), back.Raw() + back.RawLength()), bytes);
  EXPECT_EQ(back.Description(), "sRGB built-in");
}

TEST_F(IccTest, AssignCopiesTheBytes) {
  TBLICC a, b;
  a.Assign_AdobeRGB1998();
  // The copy must own a separate buffer, since a shared one would tie the lifetime of b's bytes to
  // a.
  b.Assign(&a);
  EXPECT_TRUE(b.IsValid());
  EXPECT_NE(b.Raw(), a.Raw());
  EXPECT_EQ(std::memcmp(b.Raw(), a.Raw(), a.RawLength()), 0);
  // Assigning an object to itself must not clear it before the bytes are copied.
  b.Assign(&b);
  EXPECT_TRUE(b.IsValid());
  // Loading a profile's own bytes into it.
  b.LoadFromBuffer(b.Raw(), b.RawLength());
  // The source buffer was the object's own, so the load has to copy it before releasing or
  // resizing it for the text to survive.
  EXPECT_EQ(b.Description(), "Compatible with Adobe RGB (1998)");
  TBLICC empty;
  b.Assign(&empty);
  EXPECT_EQ(b.RawLength(), 0);
  EXPECT_FALSE(b.IsValid());
}

// ---- Hand-made and damaged profiles -------------------------------------------------

// A profile header with a tag table; each tag's data is placed after the
// table unless its offset or size is given.
struct Tag {
  // Must have four characters, because MakeProfile copies four bytes of it into the table.
  std::string sig;
  std::vector<uint8_t> data;
  // A negative value asks for the real figure. The type is 64 bits wide so that every unsigned
  // 32-bit number can still be given as a false one.
  int64_t offset = -1, size = -1;
};

// ICC numbers are big-endian. The vector must already reach at + 4 bytes, since this overwrites
// and does not grow it.
void PutBE(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

// Builds a 128-byte header, the tag count at 128 and 12-byte entries (signature, offset, size)
// from 132. With two tags the first data lands at 132 + 24 = 156. A count of zero or more is
// written as given, so the table can claim more entries than it has.
std::vector<uint8_t> MakeProfile(const std::vector<Tag>& tags, int64_t count = -1) {
  std::vector<uint8_t> b(132 + 12 * tags.size());
  // Puts the device class at 12, the colour space at 16 and the connection space at 20.
  std::memcpy(&b[12], "mntrRGB XYZ ", 12);
  std::memcpy(&b[36], "acsp", 4);
  PutBE(b, 128, static_cast<uint32_t>(count < 0 ? tags.size() : count));
  for (size_t i = 0; i < tags.size(); ++i) {
    // The size before the insert is the offset of this tag's data. Table entries are addressed by
    // index after the insert, since growing the vector may move its storage.
    const size_t at = b.size();
    b.insert(b.end(), tags[i].data.begin(), tags[i].data.end());
    std::memcpy(&b[132 + 12 * i], tags[i].sig.data(), 4);
    PutBE(b, 132 + 12 * i + 4, static_cast<uint32_t>(tags[i].offset < 0 ? at : tags[i].offset));
    PutBE(b, 132 + 12 * i + 8, static_cast<uint32_t>(tags[i].size < 0 ? tags[i].data.size() : tags[i].size));
  }
  // Written last, because the total size is known once all tag data has been added.
  PutBE(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

// The bytes between type and text stay zero, including the length field at 8 of a "desc" tag.
// Without the terminator the text runs to the tag's last byte: "cut" at 8 gives 11 bytes.
std::vector<uint8_t> TextTag(const char* type, size_t textAt, const std::string& text, bool terminate = true) {
  std::vector<uint8_t> t(textAt + text.size() + (terminate ? 1 : 0), 0);
  std::memcpy(t.data(), type, 4);
  std::copy(text.begin(), text.end(), t.begin() + static_cast<std::ptrdiff_t>(textAt));
  return t;
}

// An mluc tag with one record; Length and Offset as given (defaults: the
// real ones).
std::vector<uint8_t> MlucTag(const std::u16string& text, int64_t length = -1, int64_t offset = -1) {
  // 16 bytes of tag header plus one 12-byte record. Language and country at 16 stay zero, and the
  // text follows at 28.
  std::vector<uint8_t> t(28, 0);
  std::memcpy(t.data(), "mluc", 4);
  PutBE(t, 8, 1);
  PutBE(t, 12, 12);
  // The length counts bytes, not characters: u"abc" gives 6.
  PutBE(t, 20, static_cast<uint32_t>(length < 0 ? text.size() * 2 : length));
  PutBE(t, 24, static_cast<uint32_t>(offset < 0 ? 28 : offset));
  for (char16_t c : text) {
    t.push_back(static_cast<uint8_t>(c >> 8));
    t.push_back(static_cast<uint8_t>(c));
  }
  return t;
}

TEST_F(IccTest, ReadsTextsOnlyInsideTheBytes) {
  const std::vector<uint8_t> desc = TextTag("desc", 12, "A description");
  const std::vector<uint8_t> cprt = TextTag("text", 8, "A copyright");
  // With no text this tag is exactly 28 bytes; its first 24 later serve as a record that lacks its
  // offset field.
  const std::vector<uint8_t> mluc = MlucTag(u"");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char *desc, *cprt;
  };
  std::vector<uint8_t> tableCut = MakeProfile({{"desc", desc}, {"cprt", cprt}});
  // Leaves 150 bytes while the count still says two entries.
  tableCut.resize(132 + 12 + 6);  // the second entry does not fit
  std::vector<uint8_t> tooMany = MakeProfile({{"desc", desc}}, 129);
  // Grows to 132 + 1548 + 200 = 1880 bytes, so the 129 entries fit and the tag data is still in
  // place at 144. What refuses this profile is therefore the limit on the count and not the end of
  // the data.
  tooMany.resize(132 + 12 * 129 + 200, 0);
  // The false figures are picked to defeat simple checks. 200 + 0x7FFFFFF0 is 2147483832, which
  // turns negative in signed 32-bit arithmetic and would then pass a test against the end. The
  // count 0xFFFFFFFF reads as -1 when signed. The string placed at 30 with 6 bytes ends at 36 in a
  // tag of 34, although the profile's other bounds hold. The long text makes a tag of 1013 bytes.
  const Case cases[] = {
      {"plain", MakeProfile({{"desc", desc}, {"cprt", cprt}}), "A description", "A copyright"},
      {"mluc", MakeProfile({{"desc", MlucTag(u"Caf\u00e9 sRGB")}, {"cprt", MlucTag(u"\u00a9 Someone")}}),
       "Caf\u00e9 sRGB", "\u00a9 Someone"},
      {"unterminated text ends with its tag",
       MakeProfile({{"cprt", TextTag("text", 8, "cut", false)}, {"desc", TextTag("desc", 12, "short", false)}}),
       "short", "cut"},
      {"tag count above 128", tooMany, "", ""},
      {"tag count negative", MakeProfile({{"desc", desc}}, 0xFFFFFFFF), "", ""},
      {"tag table past the end", tableCut, "", ""},
      {"later tag outside: earlier texts stay", MakeProfile({{"cprt", cprt}, {"desc", desc, 0x7FFFFFF0, -1}}), "",
       "A copyright"},
      {"offset plus size overflows", MakeProfile({{"desc", desc, 200, 0x7FFFFFF0}}), "", ""},
      {"size one past the end", MakeProfile({{"desc", desc, -1, static_cast<int64_t>(desc.size()) + 1}}), "", ""},
      {"text tag of 1000 bytes or more", MakeProfile({{"desc", TextTag("desc", 12, std::string(1000, 'x'))}}), "", ""},
      {"tag too short for its type", MakeProfile({{"desc", {'d', 'e'}}, {"cprt", {'t', 'e', 'x', 't', 0, 0, 0, 0}}}),
       "", ""},
      {"mluc odd length", MakeProfile({{"desc", MlucTag(u"odd", 5)}}), "", ""},
      {"mluc string past the tag", MakeProfile({{"desc", MlucTag(u"abc", 6, 30)}}), "", ""},
      {"mluc huge offset", MakeProfile({{"desc", MlucTag(u"abc", 6, 0xFFFFFFF0)}}), "", ""},
      {"mluc record cut", MakeProfile({{"desc", std::vector<uint8_t>(mluc.begin(), mluc.begin() + 24)}}), "", ""},
  };
  for (const Case& c : cases) {
    TBLICC icc;
    // LoadFromBuffer keeps exactly these bytes: a read past them shows in
    // the sanitizer build.
    icc.LoadFromBuffer(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    // Damaged tags do not make the load fail: the bytes are kept and the colour space still comes
    // from the header.
    EXPECT_EQ(icc.RawLength(), static_cast<int32_t>(c.bytes.size())) << c.what;
    EXPECT_EQ(icc.Description(), c.desc) << c.what;
    EXPECT_EQ(icc.Copyright(), c.cprt) << c.what;
    EXPECT_EQ(icc.InputColorSpace(), "RGB ") << c.what;
  }
}

TEST_F(IccTest, TinyAndDamagedProfiles) {
  std::vector<uint8_t> header = MakeProfile({});
  // The colour space signatures end at byte 24, so they are present at 100 and 128 bytes, yet they
  // stay unread until the data is longer than 128.
  for (size_t n : {size_t{1}, size_t{100}, size_t{128}}) {
    TBLICC icc;
    icc.LoadFromBuffer(header.data(), static_cast<int32_t>(n));
    EXPECT_EQ(icc.RawLength(), static_cast<int32_t>(n));
    EXPECT_FALSE(icc.IsValid());
    EXPECT_EQ(icc.InputColorSpace(), "");
    EXPECT_EQ(icc.OutputColorSpace(), "");
  }
  // Past 128 bytes the colour spaces are there, the tag count not yet.
  for (size_t n : {size_t{129}, size_t{131}}) {
    TBLICC icc;
    icc.LoadFromBuffer(header.data(), static_cast<int32_t>(n));
    EXPECT_EQ(icc.InputColorSpace(), "RGB ");
    EXPECT_EQ(icc.OutputColorSpace(), "XYZ ");
    EXPECT_FALSE(icc.IsValid());
  }

  // Real profiles cut short anywhere are refused and make no transform.
  TBLICC srgb, cmyk;
  srgb.Assign_sRGBProfile();
  cmyk.Assign_CMYKProfile();
  for (const TBLICC* whole : {&srgb, &cmyk}) {
    const int32_t len = whole->RawLength();
    // Starts just past the header. The step of 97 makes 90 cuts of the 8796-byte sRGB profile, and
    // 4999 makes 46 cuts of the 227500-byte CMYK one, which limits the time spent on the large
    // profile.
    for (int32_t n = 129; n < len; n += (len > 10000 ? 4999 : 97)) {
      TBLICC cut;
      cut.LoadFromBuffer(whole->Raw(), n);
      EXPECT_FALSE(cut.IsValid()) << n;
      uint8_t px[4] = {1, 2, 3, 4}, out[4] = {};
      EXPECT_FALSE(cut.Transform(&srgb, blcmsCMYK, 1, out, px, 0, 0, blcmsBGR));
    }
  }
  // A damaged table entry: tag data said to be elsewhere.
  std::vector<uint8_t> bad(srgb.Raw(), srgb.Raw() + srgb.RawLength());
  for (size_t entry = 132; entry < 132 + 12 * 12; entry += 12) {
    // Works on a new copy each time, so one altered offset is tested at a time and damage does not
    // pile up.
    std::vector<uint8_t> b = bad;
    // Points the offset at the last four bytes of the profile, so the start lies inside the data
    // while a tag longer than four bytes runs past the end.
    PutBE(b, entry + 4, static_cast<uint32_t>(b.size() - 4));
    TBLICC damaged;
    damaged.LoadFromBuffer(b.data(), static_cast<int32_t>(b.size()));
    uint8_t px[3] = {10, 20, 30}, out[4];
    damaged.Transform(&cmyk, blcmsBGR, 1, out, px, 0, 0, blcmsCMYK);  // may fail, must not overrun
  }
}

// ---- Transforms -------------------------------------------------------------------------

TEST_F(IccTest, TransformWritesOnlyItsOutputLayouts) {
  TBLICC srgb, lab;
  srgb.Assign_sRGBProfile();
  const std::vector<uint8_t> labBytes = LabProfileBytes();
  lab.LoadFromBuffer(labBytes.data(), static_cast<int32_t>(labBytes.size()));
  // Fatal on failure, because the checks below would otherwise fail for lack of a Lab profile and
  // say nothing about layouts.
  ASSERT_TRUE(lab.IsValid());
  const uint8_t in[6] = {255, 255, 255, 0, 0, 0};
  // The colour system refuses RGB records for a Lab space, so the written
  // layouts are tried on the matching direction below.
  for (TBLCMSColorSpace f : {blcmsRGB, blcmsCMYK6, blcmsRGB48_SE, blcmsYCBCR}) {
    // Twelve bytes hold two pixels of the widest layouts here, at six bytes each. The 0xEE fill
    // shows that a refused transform leaves the output untouched.
    uint8_t out[12];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_FALSE(srgb.Transform(&lab, blcmsBGR, 2, out, in, 0, 0, f)) << int(f);
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
  }
  uint8_t out[6];
  ASSERT_TRUE(srgb.Transform(&lab, blcmsBGR, 2, out, in, 0, 0, blcmsCIELab));
  // White is L 100, a = b = 0 exactly: the a/b offset is 128.
  EXPECT_EQ(out[0], 255);
  // Lab bytes hold a and b as signed values, so neutral is 0. An offset that is wrong by one would
  // show here as 1 or -1.
  EXPECT_EQ(static_cast<int8_t>(out[1]), 0);
  EXPECT_EQ(static_cast<int8_t>(out[2]), 0);
  EXPECT_EQ(out[3], 0);
  // Gray16 and RGB48 from Lab.
  TBLICC gray;
  {
    // A linear gray profile with a D50 white, made in memory to provide a gray destination.
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0);
    cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsUInt32Number len = 0;
    cmsSaveProfileToMem(h, nullptr, &len);
    std::vector<uint8_t> g(len);
    cmsSaveProfileToMem(h, g.data(), &len);
    cmsCloseProfile(h);
    // The curve stays the caller's after the profile is built from it, so it is released
    // separately.
    cmsFreeToneCurve(curve);
    gray.LoadFromBuffer(g.data(), static_cast<int32_t>(g.size()));
  }
  // L is scaled so that 255 means 100, while a and b are plain signed bytes; this is therefore
  // neutral white.
  const uint8_t labWhite[3] = {255, 0, 0};
  uint16_t g16 = 0;
  ASSERT_TRUE(lab.Transform(&gray, blcmsCIELab, 1, &g16, labWhite, 0, 0, blcmsGray16));
  // The tolerance of 300 is under half a percent of the 16-bit range.
  EXPECT_NEAR(g16, 0xFFFF, 300);
  uint16_t rgb48[3] = {};
  ASSERT_TRUE(lab.Transform(&srgb, blcmsCIELab, 1, rgb48, labWhite, 0, 0, blcmsRGB48));
  for (uint16_t w : rgb48) EXPECT_NEAR(w, 0xFFFF, 300);
  // Records that do not fit the profiles: the transform exists, the row fails.
  EXPECT_FALSE(srgb.Transform(&lab, blcmsBGR, 2, out, in, 0, 0, blcmsGray8));
  TBLICC none;
  // An empty source and a null destination must both give false and not crash.
  EXPECT_FALSE(none.Transform(&lab, blcmsBGR, 2, out, in, 0, 0, blcmsCIELab));
  EXPECT_FALSE(srgb.Transform(nullptr, blcmsBGR, 2, out, in, 0, 0, blcmsCIELab));
}

// A transform is kept while formats, flags, intent and destination stay;
// freeing one marks the profile applied until it is cleared.
TEST_F(IccTest, TransformLifecycle) {
  TBLICC srgb, cmyk, adobe;
  srgb.Assign_sRGBProfile();
  cmyk.Assign_CMYKProfile();
  adobe.Assign_AdobeRGB1998();
  ASSERT_TRUE(srgb.InitTransform(&cmyk, blcmsBGR, 0, 0, blcmsCMYK));
  // Remembered to show that the second identical call reuses the handle and does not build a new
  // transform.
  const cms::HTRANSFORM first = srgb.MSTransform();
  EXPECT_TRUE(srgb.IsTransforming());
  EXPECT_FALSE(srgb.IsApplied());
  ASSERT_TRUE(srgb.InitTransform(&cmyk, blcmsBGR, 0, 0, blcmsCMYK));
  EXPECT_EQ(srgb.MSTransform(), first);
  // Reuse frees nothing, so the profile does not count as applied yet.
  EXPECT_FALSE(srgb.IsApplied());

  // Another destination renews it (and the old one counts as applied).
  uint8_t px[3] = {0, 0, 255}, viaAdobe[3], viaSRGB[3];
  ASSERT_TRUE(srgb.Transform(&adobe, blcmsBGR, 1, viaAdobe, px, 0, 0, blcmsBGR));
  // Building the Adobe transform freed the CMYK one, and that release sets the flag.
  EXPECT_TRUE(srgb.IsApplied());
  TBLICC srgb2;
  srgb2.Assign_sRGBProfile();
  ASSERT_TRUE(srgb.Transform(&srgb2, blcmsBGR, 1, viaSRGB, px, 0, 0, blcmsBGR));
  // The bytes are B, G, R, so index 2 is red. sRGB to sRGB must keep it within one step.
  EXPECT_NEAR(viaSRGB[2], 255, 1);
  EXPECT_LT(viaAdobe[2], 240);  // sRGB red is inside Adobe RGB

  srgb.FreeTransform();
  EXPECT_FALSE(srgb.IsTransforming());
  EXPECT_TRUE(srgb.IsApplied());
  srgb.Clear();
  // Clear is what resets the flag, and it drops the profile data along with it.
  EXPECT_FALSE(srgb.IsApplied());
  EXPECT_FALSE(srgb.IsValid());
}

// ---- Against transicc -----------------------------------------------------------------

// Runs transicc (relative colorimetric, black-point compensation) on lines
// of numbers and returns its answers. Its results are not clipped (its
// bounded mode reads the ranges as 0..1), so callers clamp.
std::vector<std::vector<double>> Transicc(const std::string& in, const std::string& out,
                                          const std::vector<std::vector<double>>& values) {
  // The directory name depends on the process id alone, so calls within one process must follow
  // one another and not overlap.
  const fs::path dir = fs::temp_directory_path() / ("icc_transicc_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path input = dir / "in.txt";
  {
    // The stream lives in its own block so that it is flushed and closed before transicc reads the
    // file.
    std::ofstream f(input);
    for (const auto& v : values) {
      for (double d : v) f << d << ' ';
      f << '\n';
    }
  }
  // The option -n keeps the output to bare numbers, and the quotes allow paths and profile names
  // with spaces.
  const std::string cmd = "transicc -n -t1 -b -i'" + in + "' -o'" + out + "' < '" + input.string() + "' 2>/dev/null";
  std::vector<std::vector<double>> result;
  // If the tool is not installed the shell still starts but prints no rows. The result is then
  // empty, and the callers' size checks report it.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::istringstream s(line);
      std::vector<double> row;
      double d;
      while (s >> d) row.push_back(d);
      // Lines that do not begin with a number give no values and are skipped, which keeps rows
      // lined up with the inputs.
      if (!row.empty()) result.push_back(row);
    }
    pclose(p);
  }
  fs::remove_all(dir);
  return result;
}

// Loads four profiles and saves each to a file, since the library takes them from memory and
// transicc needs paths.
class IccOracleTest : public IccTest {
protected:
  void SetUp() override {
    IccTest::SetUp();
    dir = fs::temp_directory_path() / ("icc_profiles_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    srgb.Assign_sRGBProfile();
    cmyk.Assign_CMYKProfile();
    adobe.Assign_AdobeRGB1998();
    const std::vector<uint8_t> labBytes = LabProfileBytes();
    lab.LoadFromBuffer(labBytes.data(), static_cast<int32_t>(labBytes.size()));
    // The directory must exist by now; file names here have to match those the tests pass to P.
    srgb.SaveToFile((dir / "srgb.icc").string());
    cmyk.SaveToFile((dir / "cmyk.icc").string());
    adobe.SaveToFile((dir / "adobe.icc").string());
    lab.SaveToFile((dir / "lab.icc").string());
  }
  void TearDown() override {
    fs::remove_all(dir);
    IccTest::TearDown();
  }
  std::string P(const char* name) const { return (dir / name).string(); }

  // Scales, clamps and then rounds one transicc value to a byte range: 40 with scale 2.55 becomes
  // 102, and -3.2 with scale 1 and a lower bound of 0 becomes 0.
  static int Near(double v, double scale, int lo, int hi) {
    return static_cast<int>(std::lround(std::clamp(v * scale, double(lo), double(hi))));
  }

  // Allows a difference of 2 per channel. The ASSERT leaves this helper alone, so the calling loop
  // goes on with the next colour.
  static void ExpectClose(const std::vector<int>& ours, const std::vector<int>& theirs, const std::string& what) {
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], theirs[i], 2) << what << " channel " << i;
  }

  fs::path dir;
  TBLICC srgb, cmyk, adobe, lab;
};

// 7 * 7 * 7 = 343 colours, from black at index 0 to white at the end, with blue changing fastest.
std::vector<std::vector<uint8_t>> RGBGrid() {
  std::vector<std::vector<uint8_t>> grid;
  const uint8_t levels[] = {0, 37, 64, 128, 191, 230, 255};
  for (uint8_t r : levels)
    for (uint8_t g : levels)
      for (uint8_t b : levels) grid.push_back({r, g, b});
  return grid;
}

TEST_F(IccOracleTest, RGBToCMYKThroughTheBuiltInProfiles) {
  const auto grid = RGBGrid();
  std::vector<uint8_t> bgr;
  std::vector<std::vector<double>> values;
  for (const auto& c : grid) {
    // The library reads B, G, R while transicc reads R, G, B, so each colour is added to both
    // lists in its own order.
    bgr.insert(bgr.end(), {c[2], c[1], c[0]});
    values.push_back({double(c[0]), double(c[1]), double(c[2])});
  }
  std::vector<uint8_t> ours(grid.size() * 4);
  RGBRowToCMYK(bgr.data(), ours.data(), static_cast<int32_t>(grid.size()));
  const auto theirs = Transicc(P("srgb.icc"), P("cmyk.icc"), values);
  ASSERT_EQ(theirs.size(), grid.size()) << "transicc (liblcms2-utils) did not run";
  for (size_t i = 0; i < grid.size(); ++i) {
    std::vector<int> o, t;
    for (int k = 0; k < 4; ++k) {
      o.push_back(ours[4 * i + k]);
      // transicc answers in percent of ink and the stored byte runs the other way: 40 percent
      // scales to 102 and is stored as 255 - 102 = 153.
      t.push_back(255 - Near(theirs[i][k], 2.55, 0, 255));
    }
    ExpectClose(
        o, t,
        "RGB " + std::to_string(grid[i][0]) + "," + std::to_string(grid[i][1]) + "," + std::to_string(grid[i][2]));
    // One pixel at a time gives the same.
    EXPECT_EQ(RGBToCMYK((grid[i][0] << 16) | (grid[i][1] << 8) | grid[i][2]),
              Stored(ours[4 * i], ours[4 * i + 1], ours[4 * i + 2], ours[4 * i + 3]));
  }
}

TEST_F(IccOracleTest, CMYKToRGBThroughTheBuiltInProfiles) {
  const uint8_t levels[] = {0, 64, 128, 192, 255};
  std::vector<uint8_t> stored;
  std::vector<std::vector<double>> values;
  for (uint8_t c : levels)
    for (uint8_t m : levels)
      for (uint8_t y : levels)
        for (uint8_t k : levels) {
          stored.insert(stored.end(), {c, m, y, k});
          // Turns stored bytes into percent of ink: stored 255 gives 0, stored 0 gives 100, and
          // stored 64 gives 191 / 2.55 = 74.9.
          values.push_back({(255 - c) / 2.55, (255 - m) / 2.55, (255 - y) / 2.55, (255 - k) / 2.55});
        }
  const int32_t n = static_cast<int32_t>(values.size());
  std::vector<uint8_t> ours(static_cast<size_t>(n) * 3);
  CMYKRowToRGB(stored.data(), ours.data(), n, nullptr);
  const auto theirs = Transicc(P("cmyk.icc"), P("srgb.icc"), values);
  ASSERT_EQ(theirs.size(), values.size()) << "transicc (liblcms2-utils) did not run";
  for (int32_t i = 0; i < n; ++i) {
    // Reorders B, G, R to the R, G, B order of transicc's columns.
    std::vector<int> o = {ours[3 * i + 2], ours[3 * i + 1], ours[3 * i]};
    std::vector<int> t;
    for (int k = 0; k < 3; ++k) t.push_back(Near(theirs[i][k], 1, 0, 255));
    ExpectClose(o, t, "CMYK #" + std::to_string(i));
    TRGB px;
    CMYKToRGB(Stored(stored[4 * i], stored[4 * i + 1], stored[4 * i + 2], stored[4 * i + 3]), px);
    // The single-pixel form has to match the row form exactly, with no tolerance between the two.
    EXPECT_EQ(px, MakeRGB(ours[3 * i + 2], ours[3 * i + 1], ours[3 * i]));
  }
  // Full ink (stored 0, the first entry): with black-point compensation the
  // press black is the screen's black, not a dark gray (28, 27, 24).
  EXPECT_LE(std::max({ours[0], ours[1], ours[2]}), 8);
}

TEST_F(IccOracleTest, LabThroughProfiles) {
  // Lab bytes to sRGB.
  std::vector<uint8_t> labRow;
  std::vector<std::vector<double>> values;
  // L is given as a byte, so 128 stands for 128 / 2.55 = 50.2, while a and b cover the full range
  // of a signed byte.
  const int Ls[] = {0, 64, 128, 200, 255};
  const int ab[] = {-128, -60, 0, 60, 127};
  for (int L : Ls)
    for (int a : ab)
      for (int b : ab) {
        labRow.insert(labRow.end(), {static_cast<uint8_t>(L), static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
        values.push_back({L / 2.55, double(a), double(b)});
      }
  const int32_t n = static_cast<int32_t>(values.size());
  std::vector<uint8_t> bgr(static_cast<size_t>(n) * 3);
  ASSERT_TRUE(lab.Transform(&srgb, blcmsCIELab, n, bgr.data(), labRow.data(), 0, 0, blcmsBGR));
  auto theirs = Transicc(P("lab.icc"), P("srgb.icc"), values);
  ASSERT_EQ(theirs.size(), values.size()) << "transicc (liblcms2-utils) did not run";
  for (int32_t i = 0; i < n; ++i) {
    std::vector<int> t;
    for (int k = 0; k < 3; ++k) t.push_back(Near(theirs[i][k], 1, 0, 255));
    ExpectClose({bgr[3 * i + 2], bgr[3 * i + 1], bgr[3 * i]}, t, "Lab #" + std::to_string(i));
  }

  // sRGB and Adobe RGB to Lab bytes.
  const auto grid = RGBGrid();
  std::vector<uint8_t> rgbRow;
  // The list is used again for the RGB inputs, and Lab rows left in it would shift every
  // comparison.
  values.clear();
  for (const auto& c : grid) {
    rgbRow.insert(rgbRow.end(), {c[2], c[1], c[0]});
    values.push_back({double(c[0]), double(c[1]), double(c[2])});
  }
  for (TBLICC* from : {&srgb, &adobe}) {
    const int32_t m = static_cast<int32_t>(grid.size());
    std::vector<uint8_t> labOut(static_cast<size_t>(m) * 3);
    ASSERT_TRUE(from->Transform(&lab, blcmsBGR, m, labOut.data(), rgbRow.data(), 0, 0, blcmsCIELab));
    // The file must belong to the same profile as the object in from, or the two sides would
    // convert from different spaces.
    theirs = Transicc(P(from == &srgb ? "srgb.icc" : "adobe.icc"), P("lab.icc"), values);
    ASSERT_EQ(theirs.size(), grid.size());
    for (int32_t i = 0; i < m; ++i) {
      // The a and b bytes are read back as signed, so 196 counts as -60 and can be compared with
      // transicc's signed numbers.
      const std::vector<int> o = {labOut[3 * i], static_cast<int8_t>(labOut[3 * i + 1]),
                                  static_cast<int8_t>(labOut[3 * i + 2])};
      const std::vector<int> t = {Near(theirs[i][0], 2.55, 0, 255), Near(theirs[i][1], 1, -128, 127),
                                  Near(theirs[i][2], 1, -128, 127)};
      ExpectClose(o, t, from->Description() + " #" + std::to_string(i));
    }
  }
}

// ---- The process-wide pair ---------------------------------------------------------------

// The first use of the CMYK transforms comes from several threads at once.
// Run in a fresh process (the pair is made once per process), so the race
// on first use is really there.
TEST_F(IccTest, WholeBitmapsRowByRow) {
  TBLICC srgb, adobe;
  srgb.Assign_sRGBProfile();
  adobe.Assign_AdobeRGB1998();
  TBLBitmap source;
  ASSERT_TRUE(source.Allocate(5, 3, bl24RGB, blNoFill, 255));
  for (int32_t y = 0; y < 3; ++y) {
    auto* row = static_cast<uint8_t*>(source.GetScanline(y));
    // The cast wraps large values, as in 17 * 14 + 40 * 2 = 318, which becomes 62. The rows differ
    // from each other, so a mixed-up row is noticed.
    for (int i = 0; i < 15; ++i) row[i] = static_cast<uint8_t>(17 * i + 40 * y);
  }
  // Each row of Apply's result equals the row transformed alone.
  TBLBitmap dest;
  // Starts at the wrong size on purpose: Apply has to give the destination the size of the source.
  ASSERT_TRUE(dest.Allocate(1, 1, bl24RGB, blNoFill, 255));
  ASSERT_TRUE(srgb.Apply(&source, blcmsBGR, 0, 0, &adobe, blcmsBGR, &dest));
  EXPECT_EQ(dest.Width(), 5);
  EXPECT_EQ(dest.Height(), 3);
  for (int32_t y = 0; y < 3; ++y) {
    uint8_t expected[15];
    ASSERT_TRUE(srgb.Transform(&adobe, blcmsBGR, 5, expected, source.GetScanline(y), 0, 0, blcmsBGR));
    // Compares the 15 bytes of pixel data and leaves out padding at the end of the scanline.
    EXPECT_EQ(std::memcmp(dest.GetScanline(y), expected, 15), 0) << "row " << y;
  }
  // In place gives the same pixels.
  ASSERT_TRUE(srgb.Apply2(&source, blcmsBGR, 0, 0, &adobe, blcmsBGR));
  for (int32_t y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(dest.GetScanline(y), source.GetScanline(y), 15), 0);
  // A layout the transform does not write stops at the first row.
  EXPECT_FALSE(srgb.Apply2(&source, blcmsBGR, 0, 0, &adobe, blcmsYCBCR));
  // Formats without a row layout are refused before any work.
  TBLBitmap palette;
  ASSERT_TRUE(palette.Allocate(2, 2, bl8p, blNoFill, 255));
  // The source format is what fails here; in the next call it is the requested target format.
  EXPECT_FALSE(srgb.ConvertBitmap(&palette, bl24RGB, &adobe));
  EXPECT_FALSE(srgb.ConvertBitmap(&source, bl32RGB, &adobe));

  // A whole bitmap into another pixel format and profile, row by row.
  TBLICC cmyk;
  cmyk.Assign_CMYKProfile();
  TBLBitmap rgb;
  ASSERT_TRUE(rgb.Allocate(4, 2, bl24RGB, blNoFill, 255));
  // Fills the rows with 60 and 160, 12 bytes each for four pixels, so row 1 can be told from row
  // 0.
  for (int32_t y = 0; y < 2; ++y) std::memset(rgb.GetScanline(y), 60 + 100 * y, 12);
  uint8_t expected[16];
  // Computed beforehand, because ConvertBitmap replaces the pixels of the bitmap it is given.
  ASSERT_TRUE(srgb.Transform(&cmyk, blcmsBGR, 4, expected, rgb.GetScanline(1), 0, 0, blcmsCMYK));
  // Drops the kept transform, so ConvertBitmap has to build its own and cannot lean on the one
  // just used.
  srgb.FreeTransform();
  ASSERT_TRUE(srgb.ConvertBitmap(&rgb, blCMYK, &cmyk));
  EXPECT_EQ(rgb.PixelFormat(), blCMYK);
  EXPECT_EQ(rgb.Width(), 4);
  EXPECT_EQ(std::memcmp(rgb.GetScanline(1), expected, 16), 0);
  EXPECT_TRUE(srgb.IsApplied());
}

TEST_F(IccTest, ConvertColorRowAppliesTheFilesProfileWhenColourManagementIsOn) {
  const uint8_t row[6] = {10, 200, 90, 250, 30, 120};
  uint8_t out[6] = {};
  TIOParams params;
  params.InputICCProfile()->Assign_AdobeRGB1998();
  TBLICC adobe, srgb;
  adobe.Assign_AdobeRGB1998();
  srgb.Assign_sRGBProfile();
  uint8_t managed[6];
  // Uses a separate profile object, so the one inside params has no transform yet and does not
  // count as applied.
  ASSERT_TRUE(adobe.Transform(&srgb, blcmsBGR, 2, managed, row, 0, 0, blcmsBGR));
  // If the managed row equalled the input, the checks below could not tell the two roads apart.
  ASSERT_NE(std::memcmp(managed, row, 6), 0);

  // Off by default: the formula copies.
  ConvertColorRow(row, blcmsBGR, out, &params, 2, blcmsBGR);
  EXPECT_EQ(std::memcmp(out, row, 6), 0);

  BLGlobalSettings()->SetEnableCMS(true);
  ConvertColorRow(row, blcmsBGR, out, &params, 2, blcmsBGR);
  EXPECT_EQ(std::memcmp(out, managed, 6), 0);
  // The output side defaults to sRGB, made on demand.
  EXPECT_TRUE(params.OutputICCProfile_Assigned());

  // A profile of another colour space does not fit the row: formula.
  TIOParams cmykParams;
  cmykParams.InputICCProfile()->Assign_CMYKProfile();
  ConvertColorRow(row, blcmsBGR, out, &cmykParams, 2, blcmsBGR);
  // The buffer held the managed pixels from the call before, so a match with the input proves that
  // the formula wrote the row.
  EXPECT_EQ(std::memcmp(out, row, 6), 0);

  // Once a transform of it was freed the profile counts as applied.
  params.InputICCProfile()->FreeTransform();
  // The flag keeps a profile from being applied to the same image data twice, which is why the
  // next row is copied.
  ASSERT_TRUE(params.InputICCProfile()->IsApplied());
  ConvertColorRow(row, blcmsBGR, out, &params, 2, blcmsBGR);
  EXPECT_EQ(std::memcmp(out, row, 6), 0);
}

TEST_F(IccTest, ProcessWidePairIsMadeOnceFromSeveralThreads) {
  // This style starts the test program again for the child, so the child begins without the
  // transform pair that earlier tests may have made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The verdict travels in the exit code, 0 for success. The order inside matters: the threads
  // race on first use, then the same calls are repeated on one thread as reference, and the
  // profiles are switched off last. The formula's answer must differ from the reference, which
  // proves that the threads' results came from the profiles.
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::vector<std::thread> threads;
        std::vector<TRGB> rgb(kThreads);
        std::vector<uint32_t> cmykOut(kThreads);
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([&, t] {
            // Even threads convert from CMYK and odd ones to CMYK, so both directions compete to
            // make the pair. Each thread writes its own slot, so the result vectors need no lock.
            if (t % 2 == 0)
              CMYKToRGB(Stored(30, 200, 90, 180), rgb[t]);
            else
              cmykOut[t] = RGBToCMYK(0x3366CC);
          });
        for (auto& th : threads) th.join();
        bool ok = InitCMYKTransforms() && CMYKProfile() && CMYKProfile()->IsValid() && SRGBProfile()->IsValid();
        TRGB ref;
        CMYKToRGB(Stored(30, 200, 90, 180), ref);
        const uint32_t refCMYK = RGBToCMYK(0x3366CC);
        for (int t = 0; t < kThreads; ++t) ok = ok && (t % 2 == 0 ? rgb[t] == ref : cmykOut[t] == refCMYK);
        // Not the formula's answer: the profiles were used.
        BLGlobalSettings()->SetUseCMYKProfile(false);
        TRGB formula;
        CMYKToRGB(Stored(30, 200, 90, 180), formula);
        ok = ok && !(formula == ref);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
