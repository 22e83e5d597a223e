// JP2 colour beyond the numbered spaces: a colour box that holds an ICC
// profile, and an opacity channel named by the channel definitions. Files
// come from the reference encoder, rewritten box by box where it has no
// option for what we need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/icc.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/jpeg2000_test_support.h"

// Last: its macros would clash with the names of our colour stand-in.
#include <lcms2.h>

namespace {

using namespace bl;
using namespace j2ktest;

std::vector<uint8_t> SaveProfile(cmsHPROFILE Profile) {
  cmsUInt32Number size = 0;
  std::vector<uint8_t> out;
  if (Profile != nullptr && cmsSaveProfileToMem(Profile, nullptr, &size)) {
    out.resize(size);
    cmsSaveProfileToMem(Profile, out.data(), &size);
  }
  if (Profile != nullptr) cmsCloseProfile(Profile);
  return out;
}

std::vector<uint8_t> RGBProfile() { return SaveProfile(cmsCreate_sRGBProfile()); }

std::vector<uint8_t> GreyProfile() {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  std::vector<uint8_t> out = SaveProfile(cmsCreateGrayProfile(cmsD50_xyY(), gamma));
  cmsFreeToneCurve(gamma);
  return out;
}

class J2KColour : public codectest::TCodecTest {
protected:
  testsupport::ScratchFolder dir{"j2k-colour"};
};

// A profile in place of the numbered space: the same picture as with the
// number, the parameters the same from the header alone as from the load,
// and the profile's bytes in the parameters and on the bitmap.
TEST_F(J2KColour, ProfileInColourBoxLoadsAndIsHandedOver) {
  struct Case {
    const char* name;
    int32_t channels;
    std::vector<uint8_t> profile;
    const char* args;
  } cases[] = {{"rgb", 3, RGBProfile(), "-n 3"},
               {"grey", 1, GreyProfile(), "-n 3"},
               {"rgb tiled", 3, RGBProfile(), "-n 3 -t 16,16"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.profile.size(), 128u);
    const TSamples src = Pattern(48, 40, c.channels, 255);
    const auto numbered = Encode(dir, c.channels == 1 ? "in.pgm" : "in.ppm", ToPNM(src, 255), "f.jp2", c.args);
    const TSamples ref = Decode(dir, "f.jp2", c.channels == 1);
    const auto withProfile = WithColourBox(numbered, ProfileBody(c.profile));
    ASSERT_FALSE(withProfile.empty());

    TBLBitmap header;
    TIOParams headerParams;
    ASSERT_TRUE(NativeRead(withProfile, header, headerParams, true));
    EXPECT_EQ(headerParams.Width(), 48);
    EXPECT_EQ(headerParams.Height(), 40);
    EXPECT_EQ(headerParams.BitsPerSample(), 8);
    EXPECT_EQ(headerParams.SamplesPerPixel(), c.channels);
    ASSERT_NE(headerParams.InputICCProfileIfAssigned(), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(headerParams.InputICCProfileIfAssigned()->Raw(),
                                   headerParams.InputICCProfileIfAssigned()->Raw() +
                                       headerParams.InputICCProfileIfAssigned()->RawLength()),
              c.profile);

    TBLBitmap bmp;
    TIOParams loadParams;
    ASSERT_TRUE(NativeRead(withProfile, bmp, loadParams));
    EXPECT_EQ(bmp.PixelFormat(), c.channels == 1 ? bl8g : bl24RGB);
    EXPECT_EQ(loadParams.SamplesPerPixel(), headerParams.SamplesPerPixel());
    EXPECT_EQ(loadParams.BitsPerSample(), headerParams.BitsPerSample());
    const TSamples ours = SamplesOf(bmp);
    EXPECT_EQ(ours.v, ref.v);
    EXPECT_EQ(ours.v, src.v);  // lossless
    ASSERT_NE(loadParams.InputICCProfileIfAssigned(), nullptr);
    EXPECT_EQ(loadParams.InputICCProfileIfAssigned()->RawLength(), int32_t(c.profile.size()));
    EXPECT_TRUE(bmp.ColorProfile()->IsValid());
    EXPECT_EQ(bmp.ColorProfile()->RawLength(), int32_t(c.profile.size()));
  }
}

// Colour descriptions we cannot honour fail the header read as they fail
// the load: the panel never offers a file that will not open.
TEST_F(J2KColour, UnusableColourFailsHeaderReadAndLoadAlike) {
  const auto rgb = Encode(dir, "in.ppm", ToPNM(Pattern(32, 32, 3, 255), 255), "rgb.jp2", "-n 3");
  std::vector<uint8_t> cmykProfile = RGBProfile();
  std::memcpy(&cmykProfile[16], "CMYK", 4);
  std::vector<uint8_t> labProfile = RGBProfile();
  std::memcpy(&labProfile[16], "Lab ", 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"CMYK profile", WithColourBox(rgb, ProfileBody(cmykProfile))},
      {"Lab profile", WithColourBox(rgb, ProfileBody(labProfile))},
      {"grey profile on three components", WithColourBox(rgb, ProfileBody(GreyProfile()))},
      {"profile cut to its header's start", WithColourBox(rgb, ProfileBody(std::vector<uint8_t>(40, 0)))},
      {"grey number on three components", WithColourBox(rgb, {1, 0, 0, 0, 0, 0, 17})},
      {"CMYK number", WithColourBox(rgb, {1, 0, 0, 0, 0, 0, 12})},
      {"method 3", WithColourBox(rgb, {3, 0, 0, 0, 0, 0, 16})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    TBLBitmap header, bmp;
    TIOParams headerParams, loadParams;
    EXPECT_FALSE(NativeRead(c.file, header, headerParams, true));
    EXPECT_FALSE(NativeRead(c.file, bmp, loadParams));
  }
}

// RGBA and grey-with-alpha PNGs through the reference encoder: the
// channel definitions name the opacity, which becomes the alpha channel;
// colour and opacity are the source's (lossless) and Pillow's.
TEST_F(J2KColour, OpacityBecomesTheAlphaChannel) {
  struct Case {
    const char* mode;
    int32_t colours;
  } cases[] = {{"RGBA", 3}, {"LA", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const int32_t w = 40, h = 30, n = c.colours + 1;
    const TSamples src = Pattern(w, h, n, 255);
    std::vector<uint8_t> raw(src.v.begin(), src.v.end());
    dir.Write("in.raw", raw);
    testsupport::RunTool("/usr/bin/python3 -c \"from PIL import Image; Image.frombytes('" + std::string(c.mode) +
                         "', (40, 30), open('" + dir.File("in.raw") + "', 'rb').read()).save('" +
                         dir.File("in.png") + "')\"");
    testsupport::RunTool("opj_compress -i '" + dir.File("in.png") + "' -o '" + dir.File("a.jp2") + "' -n 3");
    const std::vector<uint8_t> file = dir.Read("a.jp2");
    const std::string pillow = testsupport::RunTool(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; sys.stdout.buffer.write(Image.open('" +
        dir.File("a.jp2") + "').convert('" + c.mode + "').tobytes())\"");
    ASSERT_EQ(pillow.size(), src.v.size());

    TBLBitmap header;
    TIOParams headerParams;
    ASSERT_TRUE(NativeRead(file, header, headerParams, true));
    EXPECT_EQ(headerParams.SamplesPerPixel(), n);

    // Into a bitmap that held an opaque picture with an alpha channel of
    // its own, and back: the channel always belongs to the file loaded.
    TBLBitmap bmp;
    bmp.Allocate(5, 5, bl24RGB, 0, 0);
    ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
    TIOParams loadParams;
    ASSERT_TRUE(NativeRead(file, bmp, loadParams));
    EXPECT_EQ(loadParams.SamplesPerPixel(), n);
    EXPECT_EQ(bmp.PixelFormat(), c.colours == 1 ? bl8g : bl24RGB);
    ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
    const TSamples colour = SamplesOf(bmp);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const size_t at = (size_t(y) * w + size_t(x)) * size_t(n);
        for (int32_t k = 0; k < c.colours; ++k) {
          ASSERT_EQ(colour.At(x, y, k), src.v[at + size_t(k)]) << x << "," << y;
          ASSERT_EQ(colour.At(x, y, k), uint8_t(pillow[at + size_t(k)])) << x << "," << y;
        }
        ASSERT_EQ(bmp.GetAlpha(x, y), src.v[at + size_t(c.colours)]) << x << "," << y;
        ASSERT_EQ(bmp.GetAlpha(x, y), uint8_t(pillow[at + size_t(c.colours)])) << x << "," << y;
      }

    const auto opaque = Encode(dir, "in.ppm", ToPNM(Pattern(w, h, 3, 255), 255), "o.jp2", "-n 3");
    TIOParams opaqueParams;
    ASSERT_TRUE(NativeRead(opaque, bmp, opaqueParams));
    EXPECT_EQ(bmp.AlphaChannelOpt(), nullptr);
  }
}

// Opacity marked as premultiplied: the colour is divided back, so that the
// bitmap holds plain colour beside its alpha channel; fully transparent
// pixels are black. Without channel definitions a fourth component stays
// unused, as it always was.
TEST_F(J2KColour, PremultipliedOpacityAndUndefinedFourthComponent) {
  const int32_t w = 40, h = 30;
  TSamples src = Pattern(w, h, 4, 255);
  for (size_t i = 0; i + 3 < src.v.size(); i += 4)
    for (int k = 0; k < 3; ++k) src.v[i + size_t(k)] = std::min(src.v[i + size_t(k)], src.v[i + 3]);
  src.v[3] = 0;  // the first pixel fully transparent
  dir.Write("in.raw", std::vector<uint8_t>(src.v.begin(), src.v.end()));
  testsupport::RunTool("/usr/bin/python3 -c \"from PIL import Image; Image.frombytes('RGBA', (40, 30), open('" +
                       dir.File("in.raw") + "', 'rb').read()).save('" + dir.File("in.png") + "')\"");
  testsupport::RunTool("opj_compress -i '" + dir.File("in.png") + "' -o '" + dir.File("a.jp2") + "' -n 3");
  std::vector<uint8_t> file = dir.Read("a.jp2");
  size_t jp2h = 0;
  const size_t cdef = FindBox(file, "cdef", jp2h);
  ASSERT_GT(cdef, 0u);
  ASSERT_EQ(BE32(file, cdef + 8) >> 16, 4u);
  // The fourth entry: channel 3, type 1 (opacity), for the whole picture.
  const size_t entry = cdef + 10 + 3 * 6;
  ASSERT_EQ(file[entry + 1], 3);
  ASSERT_EQ(file[entry + 3], 1);
  file[entry + 3] = 2;

  TBLBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(NativeRead(file, bmp, params));
  ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
  const TSamples ours = SamplesOf(bmp);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const size_t at = (size_t(y) * w + size_t(x)) * 4;
      const uint32_t a = src.v[at + 3];
      ASSERT_EQ(bmp.GetAlpha(x, y), a);
      for (int k = 0; k < 3; ++k) {
        const uint32_t want = a == 0 ? 0 : std::min<uint32_t>(255, (src.v[at + size_t(k)] * 255 + a / 2) / a);
        ASSERT_EQ(ours.At(x, y, k), want) << x << "," << y << "," << k;
      }
    }

  // The channel definitions gone (the box renamed to one nobody reads):
  // three colours, the fourth component unused.
  std::memcpy(&file[cdef + 4], "xxxx", 4);
  TBLBitmap plain;
  TIOParams plainHeader, plainParams;
  ASSERT_TRUE(NativeRead(file, plain, plainHeader, true));
  EXPECT_EQ(plainHeader.SamplesPerPixel(), 3);
  ASSERT_TRUE(NativeRead(file, plain, plainParams));
  EXPECT_EQ(plainParams.SamplesPerPixel(), 3);
  EXPECT_EQ(plain.AlphaChannelOpt(), nullptr);
  const TSamples colours = SamplesOf(plain);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(colours.At(x, y, k), src.v[(size_t(y) * w + size_t(x)) * 4 + size_t(k)]);
}

}  // namespace
