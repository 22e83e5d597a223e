// The imaging-component bridge against a recording stand-in of the layer:
// which decoders and converters it asks for, how it scales, how alpha
// travels on reading, and frame counts and probes.
#include "formats/codecs/wic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/streams.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/wic_bridge_support.h"
#include "tests/support/exceptions.h"

namespace {

using namespace bl;
using namespace testsupport::wicmock;
using namespace wicbridgetest;
using testsupport::MessageOf;

// Runs each class through DecoderToFileType. Several classes may share a type, as the two rows for
// 33 do, so the map can't be inverted to find a decoder. The all-zero class gives 0, while a class
// outside the table gives 99.
TEST(WICIdentifiers, DecoderClassesMapToFileTypes) {
  const struct {
    const char* clsid;
    TIOFileType type;
  } cases[] = {
      {"{6B462062-7CBF-400D-9FDB-813DD10F2778}", 5},  {"{389EA17B-5078-4CDE-B6EF-25C15175C751}", 8},
      {"{C61BFCDF-2E0F-4AAD-A8D7-E06BAFEBCDFE}", 6},  {"{9456A480-E88B-43EA-9E73-0B2D9B71B1CA}", 3},
      {"{381DDA3C-9CE9-4834-A23E-1F98F8FC52BE}", 2},  {"{B54E85D9-FE23-499F-8B88-6ACEA713752B}", 1},
      {"{A26CEC36-234C-4950-AE16-E34AACE71D0D}", 29}, {"{9053699F-A341-429D-9E90-EE437CF80C73}", 32},
      {"{E9A4A80A-44FE-4DE4-8971-7150B10A5199}", 33}, {"{86E29874-F020-44C8-9E45-D360CC872BBC}", 33},
      {"{7693E886-51C9-4070-8419-9F70738EC8FA}", 34}, {"{C747A836-4884-47B8-8544-002C41BD63D2}", 34},
      {"{5FDD51E2-A9D0-44CE-8C8D-162BA0C591A0}", 20}, {"{41945702-8302-44A6-9445-AC98E8AFA086}", 20},
      {"{22696B76-881B-48D7-88F0-DC6111FF9F0B}", 7},  {"{00000000-0000-0000-0000-000000000000}", 0},
      {"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", 99},
  };
  for (const auto& c : cases) EXPECT_EQ(DecoderToFileType(Id(c.clsid)), c.type) << c.clsid;
  // The layer's own decoders report classes of that table.
  EXPECT_EQ(DecoderToFileType(CLSID_WICHeifDecoder), 33);
  EXPECT_EQ(DecoderToFileType(CLSID_WICWebpDecoder), 34);
  EXPECT_EQ(DecoderToFileType(CLSID_WICDdsDecoder), 32);
  EXPECT_EQ(DecoderToFileType(CLSID_WICWmpDecoder), 29);
}

// Checks the two format maps, which are not inverses of each other: 1bppIndexed reads as bl1g, yet
// bl1g is written as BlackWhite. The second argument of WICToPixelFormat is an output, that of
// PixelFormatToWIC an input.
TEST(WICIdentifiers, PixelFormatsBothWays) {
  bool alpha = true;
  EXPECT_EQ(WICToPixelFormat(GUID_WICPixelFormat1bppIndexed, alpha), bl1g);
  // BGRA becomes a three-byte format plus the alpha flag, since its alpha goes to a separate
  // channel outside native mode. RGBA below keeps four bytes and raises the flag too.
  EXPECT_EQ(WICToPixelFormat(GUID_WICPixelFormat32bppBGRA, alpha), bl24RGB);
  EXPECT_TRUE(alpha);
  EXPECT_EQ(WICToPixelFormat(GUID_WICPixelFormat32bppRGBA, alpha), bl32RGB);
  EXPECT_TRUE(alpha);
  EXPECT_EQ(WICToPixelFormat(GUID_WICPixelFormat48bppRGB, alpha), bl48RGB);
  // The flag was true after the previous call, so this shows that a layout without alpha clears it
  // instead of leaving the old value.
  EXPECT_FALSE(alpha);
  // No bitmap format matches 64bppRGBA, which is reported as blNull and not as an error; the read
  // path then narrows such a frame to 32bppBGRA. An 8-bit indexed layout raises an error instead,
  // so it has to be handled before this map is asked.
  EXPECT_EQ(WICToPixelFormat(GUID_WICPixelFormat64bppRGBA, alpha), blNull);
  EXPECT_EQ(MessageOf([&] { WICToPixelFormat(GUID_WICPixelFormat8bppIndexed, alpha); }), "Cannot process indexed!");

  EXPECT_EQ(PixelFormatToWIC(bl8p, false), GUID_WICPixelFormat8bppIndexed);
  EXPECT_EQ(PixelFormatToWIC(bl1g, false), GUID_WICPixelFormatBlackWhite);
  // Three colour bytes have no room for alpha, so asking for it widens the layout to 32 bits.
  EXPECT_EQ(PixelFormatToWIC(bl24RGB, true), GUID_WICPixelFormat32bppBGRA);
  // Straight alpha in the fourth byte is sent as straight alpha.
  EXPECT_EQ(PixelFormatToWIC(bl32RGB, true), GUID_WICPixelFormat32bppBGRA);
  // The same four-byte bitmap without alpha goes out as BGR, whose fourth byte carries no meaning
  // for the layer.
  EXPECT_EQ(PixelFormatToWIC(bl32RGB, false), GUID_WICPixelFormat32bppBGR);
  EXPECT_EQ(PixelFormatToWIC(blCMYK, false), GUID_WICPixelFormat32bppCMYK);
  EXPECT_EQ(MessageOf([] { PixelFormatToWIC(bl32f, false); }), "Unsupported pixel format");
}

// A typed read asks for the type's container; the frame's pixels, the
// codec's names, the frame count and the resolution come back.
TEST_F(WICBridge, ReadsTheChosenFrameWithItsCodecAndResolution) {
  // The two frames differ in size and resolution, so decoding the wrong one shows at once in the
  // width checks.
  TMockImage first = Pattern(3, 2, GUID_WICPixelFormat24bppBGR);
  TMockImage second = Pattern(5, 3, GUID_WICPixelFormat24bppBGR);
  second.DpiX = 72;
  second.DpiY = 0;  // no resolution: the default
  mock.Config->Decoders.push_back(Decoder(CLSID_WICHeifDecoder, GUID_ContainerFormatHeif, {first, second}));

  TBLBitmap bitmap;
  TIOParams params;
  // Frame indexes start at 0, so 1 selects the 5 by 3 picture and must reach the layer as GetFrame
  // 1.
  params.SetImageIndex(1);
  ASSERT_TRUE(Read(FileBytes(), 33, &bitmap, params));
  EXPECT_FALSE(aborting);
  ASSERT_EQ(mock.Log->DecoderContainers.size(), 1u);
  EXPECT_EQ(mock.Log->DecoderContainers[0], GUID_ContainerFormatHeif);
  EXPECT_TRUE(mock.Log->Called("Decoder.Initialize 0"));  // metadata on demand
  EXPECT_TRUE(mock.Log->Called("Decoder.GetFrame 1"));

  // These are assertions that stop the test, because the row comparison below would read out of
  // bounds in a smaller bitmap.
  ASSERT_EQ(bitmap.Width(), 5);
  ASSERT_EQ(bitmap.Height(), 3);
  EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
  for (int32_t y = 0; y < 3; ++y)
    EXPECT_EQ(std::vector<uint8_t>(Row(bitmap, y), Row(bitmap, y) + 15),
              std::vector<uint8_t>(second.Pixels.begin() + y * 15, second.Pixels.begin() + y * 15 + 15));

  // The type is that of the decoder's class, which here equals the type asked for; the untyped
  // reads below show the two differing.
  EXPECT_EQ(params.FileType(), 33);
  EXPECT_EQ(params.WIC_CodecInfo().Name, "Mock Decoder");
  EXPECT_EQ(params.WIC_CodecInfo().Author, "Tests");
  EXPECT_EQ(params.WIC_CodecInfo().Version, "1.2.3");
  EXPECT_EQ(params.ImageCount(), 2);
  EXPECT_EQ(params.Width(), 5);
  EXPECT_EQ(params.OriginalWidth(), 5);
  EXPECT_EQ(params.BitsPerSample(), 8);
  EXPECT_EQ(params.SamplesPerPixel(), 3);
  EXPECT_EQ(params.DpiX(), 72);
  // The second frame's vertical resolution of 0 is replaced by 300 on its own, while the
  // horizontal 72 is kept.
  EXPECT_EQ(params.DpiY(), 300);
  EXPECT_EQ(params.JPEG_Scale_Used(), 1);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(mock.Log->Live, 0) << "every object of the layer released";
}

// Type 0, camera raw and types without a container let the layer choose,
// with metadata cached on load.
TEST_F(WICBridge, UntypedReadsLetTheLayerChooseTheDecoder) {
  mock.Config->Decoders.push_back(
      Decoder(Id("{12345678-9ABC-DEF0-1234-56789ABCDEF0}"), GUID_NULL, {Pattern(2, 2, GUID_WICPixelFormat24bppBGR)}));
  for (TIOFileType type : {0, 20, 99}) {
    SCOPED_TRACE(type);
    // Without this the check below could be met by a call logged in an earlier round.
    mock.Log->Calls.clear();
    TBLBitmap bitmap;
    TIOParams params;
    ASSERT_TRUE(Read(FileBytes(), type, &bitmap, params));
    // The trailing 1 is the cache-on-load option, where a typed read passes 0 to
    // Decoder.Initialize.
    EXPECT_TRUE(mock.Log->Called("Factory.CreateDecoderFromStream 1"));
    // This class is not in the type table, so 99 comes back whatever was asked for, even for the
    // request of 20.
    EXPECT_EQ(params.FileType(), 99);
  }
  // The list is not cleared between rounds, so one check covers all three types: none of them
  // asked for a decoder by container.
  EXPECT_TRUE(mock.Log->DecoderContainers.empty());
}

// A stream that does not start at 0 is decoded from where it stands; the
// tail is copied in chunks, so a tail of several chunks arrives whole.
TEST_F(WICBridge, StreamNotAtTheStartIsDecodedFromItsPosition) {
  mock.Config->Decoders.push_back(
      Decoder(CLSID_WICWebpDecoder, GUID_ContainerFormatWebp, {Pattern(2, 2, GUID_WICPixelFormat24bppBGR)}));
  // A hundred bytes that don't match the magic stand before the image; if any of them reached the
  // decoder, the stream comparison below would fail.
  std::vector<uint8_t> bytes(100, 0xEE);
  // 5 << 19 is 2,621,440 bytes, or five blocks of 512 KiB; the extra 17 make the length uneven, so
  // a short last piece must be copied as well.
  const std::vector<uint8_t> image = FileBytes((5 << 19) + 17);
  bytes.insert(bytes.end(), image.begin(), image.end());
  TBLBitmap bitmap;
  TIOParams params;
  ASSERT_TRUE(Read(bytes, 34, &bitmap, params, false, 100));
  // Compared with == inside EXPECT_TRUE, so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(mock.Log->StreamBytes == image);
  EXPECT_EQ(bitmap.Width(), 2);
}

// The converter's target and the bitmap's format for each source layout,
// in native mode and outside it.
TEST_F(WICBridge, ConverterTargetsFollowTheNativeTable) {
  // Each row gives the source layout, then the converter target and bitmap format in native mode,
  // then the same pair outside it. Outside native mode the results narrow to bl24RGB, apart from
  // black and white, which stays bl1g.
  const struct {
    const char* name;
    GUID source;
    GUID nativeTarget;
    TBLPixelFormat nativeFormat;
    GUID target;
    TBLPixelFormat format;
  } cases[] = {
      {"BlackWhite", GUID_WICPixelFormatBlackWhite, GUID_WICPixelFormatBlackWhite, bl1g, GUID_WICPixelFormatBlackWhite,
       bl1g},
      {"1bppIndexed", GUID_WICPixelFormat1bppIndexed, GUID_WICPixelFormat8bppIndexed, bl8p,
       GUID_WICPixelFormat24bppBGR, bl24RGB},
      {"8bppGray", GUID_WICPixelFormat8bppGray, GUID_WICPixelFormat8bppGray, bl8g, GUID_WICPixelFormat24bppBGR, bl24RGB},
      {"16bppGray", GUID_WICPixelFormat16bppGray, GUID_WICPixelFormat16bppGray, bl16g, GUID_WICPixelFormat24bppBGR,
       bl24RGB},
      {"32bppBGR", GUID_WICPixelFormat32bppBGR, GUID_WICPixelFormat32bppBGR, bl32RGB, GUID_WICPixelFormat24bppBGR,
       bl24RGB},
      {"32bppRGBA", GUID_WICPixelFormat32bppRGBA, GUID_WICPixelFormat32bppBGRA, bl32RGB, GUID_WICPixelFormat32bppBGRA,
       bl24RGB},
      {"48bppRGB", GUID_WICPixelFormat48bppRGB, GUID_WICPixelFormat48bppRGB, bl48RGB, GUID_WICPixelFormat24bppBGR,
       bl24RGB},
      // No pixel format holds it whole: narrowed to 8 bits, its alpha kept.
      {"64bppRGBA", GUID_WICPixelFormat64bppRGBA, GUID_WICPixelFormat32bppBGRA, bl32RGB, GUID_WICPixelFormat32bppBGRA,
       bl24RGB},
  };
  for (const auto& c : cases) {
    for (const bool native : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (native ? " native" : " converted"));
      TMockImage image = Pattern(4, 2, c.source);
      // Both entries are fully opaque. That matters for the indexed row: a transparent entry would
      // turn the native result from bl8p into bl24RGB with an alpha channel, as the palette test
      // below shows. Layouts without a palette are given it too.
      image.Palette = {0xFF000000, 0xFFFFFFFF};
      // Assigned and not appended, so that the previous row's decoder, which has the same class
      // and container, cannot answer for this one.
      mock.Config->Decoders = {Decoder(CLSID_WICHeifDecoder, GUID_ContainerFormatHeif, {image})};
      mock.Log->ConverterTargets.clear();
      TBLBitmap bitmap;
      TIOParams params;
      params.SetNativePixelFormat(native);
      ASSERT_TRUE(Read(FileBytes(), 33, &bitmap, params));
      // One converter is expected even where source and target agree, as for 8bppGray in native
      // mode. The assertion also guards the index 0 used next.
      ASSERT_EQ(mock.Log->ConverterTargets.size(), 1u);
      EXPECT_EQ(mock.Log->ConverterTargets[0], native ? c.nativeTarget : c.target);
      EXPECT_EQ(bitmap.PixelFormat(), native ? c.nativeFormat : c.format);
    }
  }
}

// Straight alpha: in native mode in the fourth byte, otherwise in the
// alpha channel of a bl24RGB bitmap.
TEST_F(WICBridge, AlphaOfA32bppBGRAFrame) {
  // Alpha and colour follow different formulas, so a swap between them is visible: in row 1 the
  // alphas are 1, 101 and 201, while the blue bytes are 0, 10 and 20.
  const TMockImage image = TMockImage::Make(3, 2, GUID_WICPixelFormat32bppBGRA, [](uint32_t x, uint32_t y, uint32_t i) {
    return uint8_t(i == 3 ? x * 100 + y : 10 * x + i);
  });
  mock.Config->Decoders.push_back(Decoder(kPngDecoder, GUID_ContainerFormatPng, {image}));

  TBLBitmap native;
  TIOParams nativeParams;
  nativeParams.SetNativePixelFormat(true);
  ASSERT_TRUE(Read(FileBytes(), 8, &native, nativeParams));
  ASSERT_EQ(native.PixelFormat(), bl32RGB);
  EXPECT_EQ(native.AlphaLocation(), iaRGBA);
  // Three pixels of four bytes make 12 bytes a row, so row 1 is the second half of the picture.
  // Its bytes must arrive unchanged, alpha included.
  EXPECT_EQ(std::vector<uint8_t>(Row(native, 1), Row(native, 1) + 12),
            std::vector<uint8_t>(image.Pixels.begin() + 12, image.Pixels.end()));

  TBLBitmap converted;
  TIOParams params;
  // The same frame is read again outside native mode, where the fourth byte must leave the colour
  // rows and turn up in the separate channel.
  params.SetNativePixelFormat(false);
  ASSERT_TRUE(Read(FileBytes(), 8, &converted, params));
  ASSERT_EQ(converted.PixelFormat(), bl24RGB);
  TBLBitmap* alpha = converted.AlphaChannelOpt();
  ASSERT_NE(alpha, nullptr);
  for (int32_t x = 0; x < 3; ++x) {
    EXPECT_EQ(Row(*alpha, 1)[x], x * 100 + 1);
    // Offset 2 of each three-byte pixel is red; for x = 2 the formula gives 22.
    EXPECT_EQ(Row(converted, 0)[x * 3 + 2], 10 * x + 2);
  }
  // The separate alpha channel is not counted as a sample; a native read of this layout reports 4.
  EXPECT_EQ(params.SamplesPerPixel(), 3);
}

// An indexed frame with a transparent palette entry: alpha 0 at those
// pixels, opaque elsewhere, in either mode.
TEST_F(WICBridge, PaletteAlphaOfAnIndexedFrame) {
  // Indexes run 0, 1, 2, 0 in row 0 and 1, 2, 0, 1 in row 1, so each row holds all three palette
  // entries.
  TMockImage image = TMockImage::Make(4, 2, GUID_WICPixelFormat8bppIndexed,
                                      [](uint32_t x, uint32_t y, uint32_t) { return uint8_t((x + y) % 3); });
  // Entries are written as alpha, red, green, blue: opaque red, green with alpha 0, and opaque
  // blue. Only entry 1 is transparent.
  image.Palette = {0xFFFF0000, 0x0000FF00, 0xFF0000FF};
  mock.Config->Decoders.push_back(
      Decoder(Id("{381DDA3C-9CE9-4834-A23E-1F98F8FC52BE}"), GUID_ContainerFormatGif, {image}));
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native);
    TBLBitmap bitmap;
    TIOParams params;
    params.SetNativePixelFormat(native);
    ASSERT_TRUE(Read(FileBytes(), 2, &bitmap, params));
    // Even native mode gives up the indexed format here, because the transparency is carried in an
    // alpha channel beside a bl24RGB bitmap.
    ASSERT_EQ(bitmap.PixelFormat(), bl24RGB);
    TBLBitmap* alpha = bitmap.AlphaChannelOpt();
    ASSERT_NE(alpha, nullptr);
    EXPECT_FALSE(alpha->Full());
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        // The same formula as the picture's, so pixel (0, 1) has index 1 and expects alpha 0,
        // while pixel (2, 1) has index 0 and expects 255.
        const int32_t index = (x + y) % 3;
        EXPECT_EQ(Row(*alpha, y)[x], index == 1 ? 0 : 255) << x << "," << y;
        // Red for index 0, blue for index 2.
        if (index == 0) {
          // Pixels are stored blue first, so red sits at offset 2 and blue, checked below, at
          // offset 0.
          EXPECT_EQ(Row(bitmap, y)[x * 3 + 2], 255);
        }
        if (index == 2) {
          EXPECT_EQ(Row(bitmap, y)[x * 3], 255);
        }
      }
  }
}

// The layer's CMYK is the complement of the bitmap's.
TEST_F(WICBridge, CMYKIsComplementedOnRead) {
  const TMockImage image = Pattern(2, 2, GUID_WICPixelFormat32bppCMYK);
  mock.Config->Decoders.push_back(Decoder(CLSID_WICHeifDecoder, GUID_ContainerFormatHeif, {image}));
  TBLBitmap bitmap;
  TIOParams params;
  params.SetNativePixelFormat(true);
  ASSERT_TRUE(Read(FileBytes(), 33, &bitmap, params));
  ASSERT_EQ(bitmap.PixelFormat(), blCMYK);
  // Row 1 starts at byte 8, after two pixels of four bytes. Its first source byte is 4, so the
  // bitmap must hold 251. The cast is needed because ~ works on int and would give -5.
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(Row(bitmap, 1)[i], uint8_t(~image.Pixels[8 + i]));
}

// JPEG and HD Photo frames decode smaller through the frame's transform,
// by the scale map; other types ignore the scale.
TEST_F(WICBridge, ScaleMapThroughTheSourceTransform) {
  // Each row gives the decoder class, the scale asked for and the size to load to, then the
  // expected width and the divisor used. With AUTOCALC a target of 16 by 8 allows a quarter of 64,
  // but 20 by 10 does not, since 16 would fall below 20, so half is taken and the width is 32.
  const struct {
    GUID clsid;
    TIOJPEGScale scale;
    int32_t loadW, loadH;
    int32_t width, used;
  } cases[] = {
      {kJpegDecoder, ioJPEG_FULLSIZE, 0, 0, 64, 1},       {kJpegDecoder, ioJPEG_HALF, 0, 0, 32, 2},
      {kJpegDecoder, ioJPEG_QUARTER, 0, 0, 16, 4},        {kJpegDecoder, ioJPEG_EIGHTH, 0, 0, 8, 8},
      {kJpegDecoder, ioJPEG_AUTOCALC, 16, 8, 16, 4},      {kJpegDecoder, ioJPEG_AUTOCALC, 20, 10, 32, 2},     {CLSID_WICWmpDecoder, ioJPEG_QUARTER, 0, 0, 16, 4},
      {CLSID_WICHeifDecoder, ioJPEG_QUARTER, 0, 0, 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << DecoderToFileType(c.clsid) << " scale " << int(c.scale));
    // Each row uses the JPEG container and is read as type 3, so the decoder's class, not the
    // requested type, decides whether the scale applies. That is why the last row stays at full
    // size.
    TMockDecoderSetup setup = Decoder(c.clsid, GUID_ContainerFormatJpeg, {Pattern(64, 32, GUID_WICPixelFormat24bppBGR)});
    // Makes the frame offer its own scaling. It is set for the last row too, so that full size
    // there comes from the type and not from a missing transform.
    setup.Frames[0].Scalable = true;
    mock.Config->Decoders = {setup};
    mock.Log->TransformRows = 0;
    TBLBitmap bitmap;
    TIOParams params;
    params.SetJPEG_Scale(c.scale);
    params.SetLoadToWidth(c.loadW);
    params.SetLoadToHeight(c.loadH);
    ASSERT_TRUE(Read(FileBytes(), 3, &bitmap, params));
    EXPECT_EQ(bitmap.Width(), c.width);
    // The source is twice as wide as it is high, so half the width is the height at each scale.
    EXPECT_EQ(bitmap.Height(), c.width / 2);
    EXPECT_EQ(params.JPEG_Scale_Used(), c.used);
    EXPECT_EQ(params.Width(), c.width);
    EXPECT_EQ(params.OriginalWidth(), 64);
    // A scaled read takes all its rows through the transform, 8 of them for a width of 16; a
    // full-size read takes none, which the reset counter above makes visible.
    EXPECT_EQ(mock.Log->TransformRows, c.used > 1 ? c.width / 2 : 0);
    // At a quarter, one step in the bitmap is four in the source. Byte 3 of row 1 is the first
    // byte of pixel (1, 1), so it must hold 4 * 16 + 4 * 4 = 80.
    if (c.used == 4) {
      EXPECT_EQ(mock.Log->ClosestWidth, 16u);
      // The pattern's pixel (4, 4) for the bitmap's pixel (1, 1).
      EXPECT_EQ(Row(bitmap, 1)[3], uint8_t(4 * 16 + 4 * 4));
    }
  }
}

// A parameters-only read decodes nothing and takes bits and samples from
// the format the frame would decode to.
TEST_F(WICBridge, ParametersOnlyTakeTheFramesFormat) {
  // The native flag changes the answer as it changes the decoded format: 48bppRGB reports 16 bits
  // natively but 8 once narrowed, and 32bppBGRA reports 4 samples natively but 3 when its alpha
  // would move to a channel.
  const struct {
    GUID format;
    bool native;
    int32_t bits, samples;
  } cases[] = {
      {GUID_WICPixelFormat24bppBGR, true, 8, 3},    {GUID_WICPixelFormat48bppRGB, true, 16, 3},
      {GUID_WICPixelFormat8bppGray, true, 8, 1},    {GUID_WICPixelFormat16bppGray, true, 16, 1},
      {GUID_WICPixelFormatBlackWhite, false, 1, 1}, {GUID_WICPixelFormat32bppBGRA, false, 8, 3},
      {GUID_WICPixelFormat32bppBGRA, true, 8, 4},   {GUID_WICPixelFormat48bppRGB, false, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(GuidToString(c.format) + (c.native ? " native" : ""));
    mock.Config->Decoders = {Decoder(CLSID_WICHeifDecoder, GUID_ContainerFormatHeif, {Pattern(7, 5, c.format)})};
    mock.Log->ConverterTargets.clear();
    TIOParams params;
    params.SetNativePixelFormat(c.native);
    // A null bitmap is accepted here because the read asks for parameters only.
    ASSERT_TRUE(Read(FileBytes(), 33, nullptr, params, true));
    // No converter may be created, so the values below come from the layout alone.
    EXPECT_TRUE(mock.Log->ConverterTargets.empty());
    EXPECT_EQ(params.BitsPerSample(), c.bits);
    EXPECT_EQ(params.SamplesPerPixel(), c.samples);
    EXPECT_EQ(params.Width(), 7);
    EXPECT_EQ(params.Height(), 5);
  }
}

// A thumbnail or a large enough preview stands for the frame.
TEST_F(WICBridge, ThumbnailAndPreview) {
  // Frame, thumbnail and preview have widths 40, 8 and 20, so the width of the result tells which
  // one was used.
  TMockDecoderSetup setup = Decoder(Id("{5FDD51E2-A9D0-44CE-8C8D-162BA0C591A0}"), GUID_ContainerFormatRaw,
                                  {Pattern(40, 30, GUID_WICPixelFormat24bppBGR)});
  setup.Frames[0].Thumbnail = Pattern(8, 6, GUID_WICPixelFormat24bppBGR);
  setup.Preview = Pattern(20, 15, GUID_WICPixelFormat24bppBGR);
  mock.Config->Decoders = {setup};

  TBLBitmap bitmap;
  TIOParams params;
  params.SetGetThumbnail(true);
  ASSERT_TRUE(Read(FileBytes(), 20, &bitmap, params));
  EXPECT_EQ(bitmap.Width(), 8);
  EXPECT_EQ(params.Width(), 8);
  // The original size stays that of the full frame, although the thumbnail supplied the pixels.
  EXPECT_EQ(params.OriginalWidth(), 40);
  EXPECT_EQ(params.FileType(), 20);

  // The preview is 20 wide. A minimum of 16 accepts it, while 21 rejects it and the read falls
  // back to the frame, 40 wide.
  const struct {
    int32_t minWidth;
    int32_t width;
  } previews[] = {{16, 20}, {21, 40}};
  for (const auto& p : previews) {
    // Fresh parameters, so the thumbnail request made above does not carry over.
    TIOParams previewParams;
    previewParams.SetRAW_GetEmbeddedJpeg(true);
    previewParams.SetRAW_EmbeddedJpegMinWidth(p.minWidth);
    // With no minimum height, the width alone decides.
    previewParams.SetRAW_EmbeddedJpegMinHeight(0);
    ASSERT_TRUE(Read(FileBytes(), 20, &bitmap, previewParams));
    EXPECT_EQ(bitmap.Width(), p.width) << p.minWidth;
  }
}

// Failures end with the aborting flag and False; nothing is left alive.
TEST_F(WICBridge, FailedReadsAbort) {
  mock.Config->Decoders.push_back(
      Decoder(CLSID_WICHeifDecoder, GUID_ContainerFormatHeif, {Pattern(2, 2, GUID_WICPixelFormat24bppBGR)}));
  TBLBitmap bitmap;
  TIOParams params;

  // One changed byte breaks the magic, so the container has a decoder but that decoder does not
  // accept the data.
  std::vector<uint8_t> other = FileBytes();
  other[0] = 'X';
  EXPECT_FALSE(Read(other, 33, &bitmap, params));  // the decoder refuses the stream
  EXPECT_TRUE(aborting);
  EXPECT_FALSE(Read(FileBytes(), 29, &bitmap, params));  // no decoder for the type
  EXPECT_TRUE(aborting);
  // The picture list has one frame, so index 1 is just past the end. The index goes back to 0
  // afterwards, or the later reads would fail for this reason instead of their own.
  params.SetImageIndex(1);
  EXPECT_FALSE(Read(FileBytes(), 33, &bitmap, params));  // no such frame
  EXPECT_TRUE(aborting);
  params.SetImageIndex(0);
  // An empty stream read with type 0, where the layer itself must find a decoder.
  EXPECT_FALSE(Read(std::vector<uint8_t>(), 0, &bitmap, params));
  EXPECT_TRUE(aborting);

  // A frame whose rows fail.
  mock.Config->Decoders[0].Frames[0].FailRows = true;
  EXPECT_FALSE(Read(FileBytes(), 33, &bitmap, params));
  EXPECT_TRUE(aborting);

  SetWICAvailableOverride(false);
  EXPECT_FALSE(Read(FileBytes(), 33, &bitmap, params));
  EXPECT_TRUE(aborting);
  // The override is set through a free function and is not a fixture member, so the test puts it
  // back. The checks in between are EXPECTs, which let control reach this line even when they
  // fail.
  SetWICAvailableOverride(true);
  EXPECT_EQ(mock.Log->Live, 0);
}

// Exercises the probes and frame counters on one stream, which must be at 0 for the magic to
// match. The probes and CountWICFrames are checked to leave the position as they found it.
TEST_F(WICBridge, ProbesAndFrameCounts) {
  mock.Config->Decoders.push_back(Decoder(
      CLSID_WICHeifDecoder, GUID_ContainerFormatHeif,
      {Pattern(2, 2, GUID_WICPixelFormat24bppBGR), Pattern(2, 2, GUID_WICPixelFormat24bppBGR)}));
  const std::vector<uint8_t> bytes = FileBytes();
  TBLMemStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Starting inside the magic shows that a probe looks from the current position, and that it
  // returns to 3 and not to 0.
  stream.SetPosition(3);
  EXPECT_FALSE(IsWICFormatStream(stream, 99));  // "OCK" is no file the layer knows
  EXPECT_EQ(stream.Position(), 3);
  stream.SetPosition(0);
  EXPECT_TRUE(IsWICFormatStream(stream, 99));
  EXPECT_TRUE(IsWICFormatStream(stream, 33));
  // The data is readable, but its decoder is not the one for type 34, so a typed probe must refuse
  // what the untyped one accepts.
  EXPECT_FALSE(IsWICFormatStream(stream, 34));
  EXPECT_EQ(stream.Position(), 0);

  EXPECT_EQ(ProbeWICStream(stream), 2);
  EXPECT_EQ(CountWICFrames(stream), 2);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(GetWICFrameCount(stream, 33), 2);
  // Nothing here checks that GetWICFrameCount restores the position, so the stream is rewound
  // before it is used again.
  stream.SetPosition(0);
  // With no decoder for the type the count is 0, the same answer as for an unavailable layer
  // below.
  EXPECT_EQ(GetWICFrameCount(stream, 32), 0);

  std::vector<uint8_t> other = FileBytes();
  other[1] = 'X';
  TBLMemStream unknown(other.data(), static_cast<int64_t>(other.size()));
  EXPECT_FALSE(IsWICFormatStream(unknown, 99));
  EXPECT_EQ(ProbeWICStream(unknown), 0);

  SetWICAvailableOverride(false);
  stream.SetPosition(0);
  EXPECT_FALSE(IsWICFormatStream(stream, 99));
  EXPECT_EQ(GetWICFrameCount(stream, 0), 0);
  SetWICAvailableOverride(true);
  EXPECT_EQ(mock.Log->Live, 0);
}

// Through the real layer: headers of its own containers answer even when
// the file is cut (the decoder reads it only for a picture); containers it
// has no decoder for never do.
TEST_F(WICBridge, ProbeAnswersForTheLayersOwnContainersOnly) {
  wic::SetImagingFactoryCreator(nullptr);
  // Pads each header with zeros to 128 bytes: enough to recognise a container, with no picture
  // behind it.
  auto bytesOf = [](std::string Header) {
    Header.resize(128, '\0');
    return std::vector<uint8_t>(Header.begin(), Header.end());
  };
  // The length is passed explicitly because the headers contain zero bytes; built from a plain
  // literal, the heic string would end before its first character.
  std::string dds("DDS \x7C\0\0\0", 8);
  // The literal is split after \x18 because f is a hex digit and would otherwise be read as part
  // of the escape. 0x18 is 24, the length of this opening box.
  std::string heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string gif("GIF89a", 6);
  const struct {
    const char* name;
    std::string header;
    TIOFileType type;
    // The first flag is the answer when asked for the row's type, the second when asked with 99.
    // The heic header probed as webp separates them: wrong for type 34, yet known to the layer.
    bool typed, any;
  } cases[] = {
      {"dds", dds, 32, true, true},
      {"heic", heic, 33, true, true},
      {"heic as webp", heic, 34, false, true},
      {"png", png, 8, false, false},
      {"gif", gif, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = bytesOf(c.header);
    TBLMemStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(IsWICFormatStream(stream, c.type), c.typed);
    EXPECT_EQ(IsWICFormatStream(stream, 99), c.any);
    EXPECT_EQ(stream.Position(), 0);
  }
}

// Uses TBLWICReader directly, in the order its answers become available: codec details before a
// stream is open, the frame count after Open, and frame sizes and metadata after GetFrame.
TEST_F(WICBridge, ReaderAnswersCodecDetailsAndRawQueries) {
  TMockDecoderSetup setup =
      Decoder(CLSID_WICHeifDecoder, GUID_ContainerFormatHeif, {Pattern(3, 2, GUID_WICPixelFormat24bppBGR)});
  PROPVARIANT model;
  model.vt = VT_LPSTR;
  // The spaces around the name are there to be trimmed on the way to RAW_Camera. Tag 272 is the
  // TIFF tag for the camera model.
  model.Str = "  Camera X  ";
  setup.Frames[0].Metadata["/ifd/{ushort=272}"] = model;
  mock.Config->Decoders = {setup};
  {
    // The reader lives in an inner block, so it is destroyed before the count of live objects is
    // checked at the end.
    TBLWICReader reader;
    ASSERT_TRUE(reader.IsAvailable());
    TBLWICCodecDetails details;
    ASSERT_TRUE(reader.DecoderInfo(33, details));
    EXPECT_EQ(details.FriendlyName, "Mock Decoder");
    EXPECT_EQ(details.FileExtensions, ".mck");
    EXPECT_EQ(details.Clsid, CLSID_WICHeifDecoder);
    EXPECT_FALSE(reader.DecoderInfo(32, details));
    // A failed lookup clears the record, so the names from the successful call above cannot be
    // mistaken for the new answer.
    EXPECT_TRUE(details.FriendlyName.empty());

    const std::vector<uint8_t> bytes = FileBytes();
    TBLMemStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(reader.Open(stream, 33));
    EXPECT_EQ(reader.FrameCount(), 1);
    // Open alone selects no frame, so the width is 0 until GetFrame has run.
    EXPECT_EQ(reader.FrameWidth(), 0);
    TIOParams params;
    bool abortFlag = false;
    ASSERT_TRUE(reader.GetFrame(0, nullptr, true, nullptr, nullptr, &abortFlag, &params));
    EXPECT_EQ(reader.FrameWidth(), 3);
    EXPECT_EQ(reader.FrameHeight(), 2);
    PROPVARIANT value;
    reader.QueryMetadata("/ifd/{ushort=272}", value);
    EXPECT_EQ(value.vt, VT_LPSTR);
    reader.QueryMetadata("/ifd/{ushort=1}", value);
    // The value held a string from the query before; a missing entry must reset it to empty and
    // not leave the old content.
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(params.RAW_Camera(), "Camera X");
  }
  EXPECT_EQ(mock.Log->Live, 0);
}

}  // namespace
