// Writing JPEG 2000: what the reference tools see in our files, lossless
// round trips, alpha, cancelling and the refused requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/progress.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/jpeg2000_test_support.h"

namespace {

using namespace bl;
using namespace j2ktest;

// Checks the JPEG 2000 writer by filling bitmaps with known samples, encoding them into memory and
// looking at the bytes from outside and inside. Fill puts the samples into a bitmap, Write encodes
// it with the fixture's current params, and the result goes to disk for opj_dump, opj_decompress
// and ImageMagick, or straight back through NativeRead. Options must therefore be set on params
// before Write is called. Write answers an empty vector when the aborting flag is set, so tests
// check for emptiness before they use the bytes.
class J2KWrite : public codectest::TCodecTest {
protected:
  // Writes Bitmap; answers the bytes, empty when the write failed.
  std::vector<uint8_t> Write(TBLBitmap& Bitmap, int32_t Format) {
    vcl::TMemoryStream out;
    auto p = Progress();
    NativeJ2KWriteStream(out, &Bitmap, *params, p, Format);
    if (aborting) return {};
    return BytesOf(out);
  }
  // Both values are needed: OptionsReachTheCodeStream expects the irreversible filter (qmfbid=0)
  // for quality 50 at rate 1 as well as for quality 100 at rate 0.2.
  void SetLossless() {
    params->SetJ2000_Quality(100);
    params->SetJ2000_Rate(1);
  }
  testsupport::ScratchFolder dir{"j2k-write"};
};

// The inverse of SamplesOf, so a filled bitmap reads back as S. B must be at least as large as S,
// and S needs three channels for the colour formats, since At does not check its indices. Formats
// without a case are left untouched.
void Fill(TBLBitmap& B, const TSamples& S) {
  for (int32_t y = 0; y < S.height; ++y) {
    auto* row = static_cast<uint8_t*>(B.GetScanline(y));
    for (int32_t x = 0; x < S.width; ++x) switch (B.PixelFormat()) {
        case bl1g:
          // The leftmost pixel is the highest bit: x = 10 lands in row[1] under the mask 0x20.
          // Zero samples clear their bit, so the result does not depend on what the bitmap held
          // before.
          if (S.At(x, y, 0)) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
          break;
        case bl8g: row[x] = uint8_t(S.At(x, y, 0)); break;
        case bl16g: reinterpret_cast<uint16_t*>(row)[x] = uint16_t(S.At(x, y, 0)); break;
        case bl24RGB:
          // 24-bit rows hold blue first, so channel 0 (red) goes to byte 2 of the pixel; the
          // 48-bit rows below keep red first.
          for (int c = 0; c < 3; ++c) row[x * 3 + 2 - c] = uint8_t(S.At(x, y, c));
          break;
        case bl48RGB:
          for (int c = 0; c < 3; ++c) reinterpret_cast<uint16_t*>(row)[x * 3 + c] = uint16_t(S.At(x, y, c));
          break;
        default: break;
      }
  }
}

std::string Dump(const testsupport::ScratchFolder& Dir, const std::string& File) {
  return testsupport::RunTool("opj_dump -i '" + Dir.File(File) + "'");
}

// Rate 1 is lossless: the reference decoder, ImageMagick and our reader
// give back every sample, at every depth the writer takes.
TEST_F(J2KWrite, RateOneIsBitExact) {
  struct Case {
    const char* name;
    TBLPixelFormat format;
    int32_t bits;  // BitsPerSample asked
    // The precision the file must show, which follows the pixel format where it disagrees with the
    // bits asked.
    int32_t fileBits;
    // 0 writes a JP2 file, 1 a bare code stream.
    int32_t format01;
  } cases[] = {
      {"grey 1", bl1g, 8, 1, 0},     {"grey 8", bl8g, 8, 8, 1},      {"grey 16", bl16g, 8, 16, 0},
      {"rgb 8", bl24RGB, 8, 8, 0},   {"rgb 8 code stream", bl24RGB, 8, 8, 1},
      {"rgb 48 keeps 16 bits", bl48RGB, 16, 16, 0},
      {"rgb 8 asking 16 bits gets 8", bl24RGB, 16, 8, 1},
      {"grey 8 asking 0 bits gets 8", bl8g, 0, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t w = 37, h = 23;
    const bool grey = c.format == bl1g || c.format == bl8g || c.format == bl16g;
    // The pattern spans the whole depth: 1 for one bit, 65535 for sixteen.
    const uint32_t maxval = (1u << c.fileBits) - 1;
    const TSamples src = Pattern(w, h, grey ? 1 : 3, maxval);
    TBLBitmap bmp(w, h, c.format, 0, 255);
    Fill(bmp, src);
    // Fresh parameters for each case, so no setting carries over from the one before.
    params = std::make_unique<TIOParams>();
    SetLossless();
    params->SetBitsPerSample(c.bits);
    const auto data = Write(bmp, c.format01);
    ASSERT_FALSE(data.empty());
    // A bare code stream opens with the SOC marker, FF 4F, while a JP2 file opens with the length
    // of its signature box, whose first byte is 0.
    EXPECT_EQ(data[0] == 0xFF, c.format01 == 1);
    const std::string file = c.format01 == 0 ? "o.jp2" : "o.j2k";
    dir.Write(file, data);

    const std::string dump = Dump(dir, file);
    EXPECT_NE(dump.find("prec=" + std::to_string(c.fileBits)), std::string::npos) << dump;
    EXPECT_NE(dump.find("qmfbid=1"), std::string::npos);  // reversible 5/3
    EXPECT_NE(dump.find("numlayers=1"), std::string::npos);

    const TSamples ref = Decode(dir, file, grey);
    EXPECT_EQ(ref.v, src.v);
    // One-bit pictures are asked for at depth 8, and deeper ones come as big-endian words, which
    // the loop below puts together again.
    const std::string im = testsupport::RunTool("convert '" + dir.File(file) + "' -endian MSB -depth " +
                                                std::to_string(c.fileBits > 8 ? 16 : 8) + " " +
                                                (grey ? "gray:-" : "rgb:-"));
    std::vector<uint32_t> imv;
    // Steps one sample at a time, two bytes wide above 8 bits. A set one-bit sample arrives as 255
    // and is divided back to 1.
    for (size_t i = 0; i < im.size(); i += c.fileBits > 8 ? 2 : 1)
      imv.push_back(c.fileBits > 8 ? (uint32_t(uint8_t(im[i])) << 8 | uint8_t(im[i + 1]))
                                   : uint8_t(im[i]) / (c.fileBits == 1 ? 255u : 1u));
    EXPECT_EQ(imv, src.v);
    TBLBitmap back;
    TIOParams rp;
    ASSERT_TRUE(NativeRead(data, back, rp));
    const TSamples got = SamplesOf(back);
    // Our reader widens grey above 8 bits to bl16g and narrows colour to 8.
    for (size_t i = 0; i < src.v.size(); ++i) {
      // Colour of 16 bits keeps its high byte: 0x1234 is expected as 0x12.
      const uint32_t want = c.format == bl48RGB ? src.v[i] >> 8 : src.v[i];
      ASSERT_EQ(got.v[i], want) << i;
    }
  }
}

// What the file says: progression, layers, colour transform, filter and
// resolutions follow the rate, the scalability and the image's size.
TEST_F(J2KWrite, OptionsReachTheCodeStream) {
  struct Case {
    double quality, rate;
    TIOJ2000ScalableBy by;
    int32_t w, h;
    TBLPixelFormat format;
    // Pieces of text the dump must contain. The line break in "prg=0\n" matters, because a plain
    // "prg=0" would also match "prg=0x1". The resolution counts listed fit the shorter side's
    // whole log2 plus one, held at 6: 9 gives 3 + 1 = 4, 3 gives 2, 1 gives 1, and 70 would give 7
    // but shows 6.
    std::vector<std::string> shows;
  } cases[] = {
      {100, 1, ioJ2000_Rate, 80, 70, bl24RGB, {"prg=0\n", "numlayers=1", "mct=1", "qmfbid=1", "numresolutions=6"}},
      {50, 1, ioJ2000_Resolution, 80, 70, bl24RGB, {"prg=0x1", "numlayers=1", "mct=1", "qmfbid=0"}},
      {100, 0.2, ioJ2000_Rate, 20, 9, bl8g, {"prg=0\n", "mct=0", "qmfbid=0", "numresolutions=4"}},
      {100, 1, ioJ2000_Rate, 1, 1, bl24RGB, {"numresolutions=1", "x1=1, y1=1"}},
      {100, 1, ioJ2000_Resolution, 3, 3, bl8g, {"numresolutions=2", "prg=0x1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    TBLBitmap bmp(c.w, c.h, c.format, 0, 255);
    Fill(bmp, Pattern(c.w, c.h, c.format == bl8g ? 1 : 3, 255));
    params = std::make_unique<TIOParams>();
    params->SetJ2000_Quality(c.quality);
    params->SetJ2000_Rate(c.rate);
    params->SetJ2000_ScalableBy(c.by);
    const auto data = Write(bmp, 1);
    ASSERT_FALSE(data.empty());
    dir.Write("o.j2k", data);
    const std::string dump = Dump(dir, "o.j2k");
    for (const std::string& s : c.shows) EXPECT_NE(dump.find(s), std::string::npos) << s << "\n" << dump;
  }
}

// A lossy rate asks for about that share of the uncompressed size.
TEST_F(J2KWrite, LossyRateSetsTheSize) {
  const int32_t w = 128, h = 96;
  TBLBitmap bmp(w, h, bl24RGB, 0, 255);
  Fill(bmp, Pattern(w, h, 3, 255));
  params->SetJ2000_Quality(100);
  params->SetJ2000_Rate(0.1);
  const auto data = Write(bmp, 1);
  ASSERT_FALSE(data.empty());
  // The raw picture is 36864 bytes, so a tenth is 3686, and 300 more are allowed, for 3986 in all.
  // The lower bound of 1843 catches a writer that squeezes far harder than asked.
  EXPECT_LT(data.size(), size_t(w * h * 3) / 10 + 300);
  EXPECT_GT(data.size(), size_t(w * h * 3) / 20);
}

// Transparent pixels are written over white; the caller's bitmap keeps
// both its pixels and its alpha channel.
TEST_F(J2KWrite, AlphaIsBlendedForTheFileAndKept) {
  TBLBitmap bmp(4, 2, bl24RGB, 0, 255);
  Fill(bmp, TSamples{4, 2, 3, {10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30,
                               200, 100, 0, 200, 100, 0, 200, 100, 0, 200, 100, 0}});
  // Two rows of four: entry i belongs to x = i % 4, y = i / 4.
  const uint8_t alpha[8] = {255, 0, 128, 255, 0, 255, 255, 64};
  for (int i = 0; i < 8; ++i) static_cast<uint8_t*>(bmp.AlphaChannel()->GetScanline(i / 4))[i % 4] = alpha[i];
  const TSamples before = SamplesOf(bmp);
  SetLossless();
  const auto data = Write(bmp, 0);
  ASSERT_FALSE(data.empty());
  dir.Write("o.jp2", data);
  const TSamples ref = Decode(dir, "o.jp2", false);
  ASSERT_EQ(ref.v.size(), 24u);
  EXPECT_EQ(ref.At(0, 0, 0), 10u);
  EXPECT_EQ(ref.At(1, 0, 0), 255u);  // fully transparent: white
  EXPECT_EQ(ref.At(0, 1, 2), 255u);
  // Red 10 at alpha 128 over white gives (10 * 128 + 255 * 127) / 255, about 132; the range leaves
  // room for rounding.
  EXPECT_GT(ref.At(2, 0, 0), 120u);  // half: between
  EXPECT_LT(ref.At(2, 0, 0), 140u);
  ASSERT_TRUE(bmp.HasAlphaChannel(false));
  EXPECT_EQ(SamplesOf(bmp).v, before.v);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint8_t*>(bmp.AlphaChannel()->GetScanline(i / 4))[i % 4], alpha[i]);
}

// A cancelled write encodes nothing and fails, so the old file stays; the
// bitmap gets its alpha channel back.
TEST_F(J2KWrite, CancelledWriteWritesNothing) {
  TBLBitmap bmp(64, 64, bl24RGB, 0, 255);
  bmp.AlphaChannel()->Fill(7);
  vcl::TMemoryStream out;
  bool flag = false;
  TProgressRec p;
  int calls = 0;
  // The callback raises the flag only from 50 percent on, so the write is already under way when
  // it is cancelled.
  InitProgressRec(nullptr, &flag, p, [&](vcl::TObject*, int32_t per) {
    ++calls;
    if (per >= 50) flag = true;
  });
  NativeJ2KWriteStream(out, &bmp, *params, p, 0);
  // Shows that the progress really reached 50; otherwise the checks below would not be about a
  // cancelled write.
  EXPECT_TRUE(flag);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(out.Size(), 0);
  ASSERT_TRUE(bmp.HasAlphaChannel(false));
  EXPECT_EQ(static_cast<uint8_t*>(bmp.AlphaChannel()->GetScanline(63))[63], 7);
}

// Requests that cannot be met fail without writing.
TEST_F(J2KWrite, RefusedRequests) {
  struct Case {
    const char* name;
    double quality, rate;
    int32_t format;
  } cases[] = {{"rate 0", 100, 0, 0}, {"negative rate", 100, -2, 1}, {"quality 0", 0, 1, 0}, {"format 2", 100, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBLBitmap bmp(8, 8, bl24RGB, 0, 255);
    params->SetJ2000_Quality(c.quality);
    params->SetJ2000_Rate(c.rate);
    EXPECT_TRUE(Write(bmp, c.format).empty());
    // Write would also answer empty for a write that produced nothing without failing, so the flag
    // is checked separately.
    EXPECT_TRUE(aborting);
  }
  TBLBitmap empty;
  // Puts valid options back after the refused ones, which leaves the bitmap without pixels as the
  // reason for the refusal.
  SetLossless();
  EXPECT_TRUE(Write(empty, 0).empty());
}

// Other pixel formats are written from a 24-bit copy; the caller's bitmap
// stays as it was.
TEST_F(J2KWrite, OtherFormatsGoThroughACopy) {
  TBLBitmap bmp(8, 8, bl32RGB, 0, 255);
  SetLossless();
  const auto data = Write(bmp, 0);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(bmp.PixelFormat(), bl32RGB);
  TBLBitmap back;
  TIOParams rp;
  EXPECT_TRUE(NativeRead(data, back, rp));
  EXPECT_EQ(back.PixelFormat(), bl24RGB);
}

}  // namespace
