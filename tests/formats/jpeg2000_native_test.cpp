// The JPEG 2000 front end's routing by engine, the encoder's option text
// and the YCbCr tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/codecs/codec_availability.h"
#include "formats/codecs/jpeg2000.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/jpeg2000_test_support.h"
#include "tests/support/exceptions.h"

namespace {

using namespace bl;
using namespace j2ktest;

// The tests follow one path through the JPEG 2000 front end: parameters become an option text, the
// text becomes encoder choices, and the engine setting decides which codec a stream reaches. The
// option and table tests need no set-up and stand outside the fixture. The dispatch tests encode a
// small picture with the reference tools and then read it back, taking the abort flag, the stream
// position and the bitmap as the outcome.
class J2KFrontEnd : public codectest::TCodecTest {};

// A quality below 100 decides the rate alone, as quality / 100: 80 with a rate of 0.5 gives 0.8,
// and 5 with a rate of 1 gives 0.05. Only at quality 100 does the rate parameter come through.
TEST(J2KOptions, TextFromQualityRateAndScalability) {
  struct Case {
    double quality, rate;
    TIOJ2000ScalableBy by;
    const char* text;
  } cases[] = {
      {80, 0.5, ioJ2000_Rate, "rate=0.8 prg=lrcp"},
      {100, 1, ioJ2000_Rate, "rate=1 prg=lrcp"},
      {100, 0.95, ioJ2000_Resolution, "rate=0.95 prg=rlcp"},
      {100, 0.0001, ioJ2000_Rate, "rate=0.0001 prg=lrcp"},
      {5, 1, ioJ2000_Resolution, "rate=0.05 prg=rlcp"},
  };
  for (const Case& c : cases) {
    TIOParams p;
    p.SetJ2000_Quality(c.quality);
    p.SetJ2000_Rate(c.rate);
    p.SetJ2000_ScalableBy(c.by);
    EXPECT_EQ(J2000OptionText(p), c.text);
  }
}

// A rate of 1 or more means lossless, so 2.5 is accepted. Zero, a negative number, NAN, text that
// is no number, a missing progression and an unknown one make the options invalid.
TEST(J2KOptions, TextToEncoderChoice) {
  struct Case {
    const char* text;
    bool valid, lossless, rlcp;
  } cases[] = {
      {"rate=1 prg=lrcp", true, true, false},     {"rate=2.5 prg=rlcp", true, true, true},
      {"rate=0.8 prg=lrcp", true, false, false},  {"rate=0.05 prg=rlcp", true, false, true},
      {"rate=0 prg=lrcp", false, false, false},   {"rate=-1 prg=lrcp", false, false, false},
      {"rate=NAN prg=lrcp", false, false, false}, {"rate=x prg=lrcp", false, false, false},
      {"rate=1", false, true, false},             {"rate=1 prg=cprl", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TBLJ2KEncodeOptions o = ParseJ2000Options(c.text);
    EXPECT_EQ(o.Valid, c.valid);
    // The other two fields carry a meaning only in valid options, so the flags listed in the
    // invalid rows are not compared.
    if (c.valid) {
      EXPECT_EQ(o.Lossless, c.lossless);
      EXPECT_EQ(o.ResolutionFirst, c.rlcp);
    }
  }
}

// Pinned values, the ends where single precision matters among them.
TEST(J2KYCbCr, Tables) {
  // Each entry is i - 128 times the factor of the usual YCbCr to RGB conversion, rounded. For i =
  // 3 the blue entry is -125 * 1.772 = -221.5, pinned as -222; at 128 the chroma is neutral and
  // all four are 0.
  const TBLJ2KYCbCrTables& t = J2KYCbCrTables();
  struct Case {
    int i, tr, tb, tgr, tgb;
  } cases[] = {
      {0, -179, -227, 91, 44}, {3, -175, -222, 89, 43},  {128, 0, 0, 0, 0},
      {129, 1, 2, -1, 0},      {253, 175, 222, -89, -43}, {255, 178, 225, -91, -44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    EXPECT_EQ(t.TR[c.i], c.tr);
    EXPECT_EQ(t.TB[c.i], c.tb);
    EXPECT_EQ(t.TGr[c.i], c.tgr);
    EXPECT_EQ(t.TGb[c.i], c.tgb);
  }
}

// The last check matters to callers that name no engine: they go by the settings, so this is what
// leads ReadJ2000Stream to the native codec.
TEST_F(J2KFrontEnd, NativeCodecIsRegisteredAndChosen) {
  EXPECT_TRUE(NativeJ2000Available());
  ASSERT_NE(NativeJ2KAccess(), nullptr);
  EXPECT_EQ(BLGlobalSettings()->ActiveJPEG2000Engine(true), blenNative);
}

// Engines with nothing behind them fail through the flag and touch
// neither the stream nor the bitmap; the plug-in raises its missing
// library before reading or writing anything.
TEST_F(J2KFrontEnd, EnginesWithoutACodec) {
  testsupport::ScratchFolder dir("j2k-engine");
  const TSamples src = Pattern(16, 16, 3, 255);
  const auto data = Encode(dir, "in.ppm", ToPNM(src, 255), "f.jp2", "-n 2");
  // blenAuto is in the list because these functions take the engine as given and do not resolve it
  // to a real one.
  for (TBLImagingEngine e : {blenNone, blenAuto, blenWIC, blenLegacy}) {
    SCOPED_TRACE(int(e));
    auto s = StreamOf(data);
    TBLBitmap bmp;
    auto p = Progress();
    ReadJ2000StreamWithEngine(e, *s, &bmp, *params, false, p);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(s->Position(), 0);
    EXPECT_TRUE(bmp.IsEmpty());

    vcl::TMemoryStream out;
    // The bitmap has pixels, so an empty output comes from the engine and not from an empty
    // picture.
    TBLBitmap img(8, 8, bl24RGB, 0, 255);
    p = Progress();
    WriteJ2000StreamWithEngine(e, out, &img, *params, 0, p);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(out.Size(), 0);
  }
  // ReadJ2000Stream has no engine argument, so the refusal has to be reached through the global
  // setting.
  BLGlobalSettings()->SetJPEG2000Engine(blenNone);
  auto s = StreamOf(data);
  TBLBitmap bmp;
  auto p = Progress();
  ReadJ2000Stream(*s, &bmp, *params, false, p);
  EXPECT_TRUE(aborting);

  // The expected text is taken from the library check itself. Without the assertion below, a check
  // that raised nothing would give "(no exception)" here, and calls that raised nothing either
  // would match it.
  const std::string missing = testsupport::MessageOf([] { BLLibAvailable(false, true); });
  ASSERT_NE(missing, "(no exception)");
  auto d = StreamOf(data);
  p = Progress();
  EXPECT_EQ(testsupport::MessageOf([&] { ReadJ2000StreamWithEngine(blenDLL, *d, &bmp, *params, false, p); }), missing);
  EXPECT_EQ(d->Position(), 0);
  vcl::TMemoryStream out;
  TBLBitmap img(8, 8, bl24RGB, 0, 255);
  EXPECT_EQ(testsupport::MessageOf([&] { WriteJ2000StreamWithEngine(blenDLL, out, &img, *params, 1, p); }), missing);
  EXPECT_EQ(out.Size(), 0);
}

// The encoder is lossless unless told otherwise, so the samples must equal the source exactly.
TEST_F(J2KFrontEnd, DispatchReachesTheNativeCodec) {
  testsupport::ScratchFolder dir("j2k-engine");
  const TSamples src = Pattern(16, 16, 1, 255);
  const auto data = Encode(dir, "in.pgm", ToPNM(src, 255), "f.j2k", "-n 2");
  auto s = StreamOf(data);
  TBLBitmap bmp;
  auto p = Progress();
  ReadJ2000Stream(*s, &bmp, *params, false, p);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(SamplesOf(bmp).v, src.v);
}

// Neither signature: nothing is decoded and nothing allocated.
TEST_F(J2KFrontEnd, UnknownContentAborts) {
  // In turn: nothing at all, a code stream's first marker alone, that marker followed by the wrong
  // one (0x52 where 0x51 is due), a JP2 signature one byte short of its 12, and 64 zeros.
  for (const std::vector<uint8_t>& bytes : std::vector<std::vector<uint8_t>>{
           {}, {0xFF, 0x4F}, {0xFF, 0x4F, 0xFF, 0x52, 0, 0}, {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87},
           std::vector<uint8_t>(64, 0)}) {
    TBLBitmap bmp;
    EXPECT_FALSE(NativeRead(bytes, bmp, *params));
    EXPECT_TRUE(bmp.IsEmpty());
  }
}

}  // namespace
