// The imaging-component bridge's writer against the recording stand-in:
// the option bag, the layouts and rows sent, alpha and CMYK, failures; and
// bitmaps as sources of the layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/wic.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/wic_bridge_support.h"
#include "tests/support/exceptions.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using namespace testsupport::wicmock;
using namespace wicbridgetest;
using testsupport::MessageOf;

// One expected entry of the bag. The double holds a value of any variant type; ExpectOptions
// narrows it by type, so a boolean is written as 0 or 1 and an integer code as a plain number.
struct TOptionCase {
  const char* name;
  VARTYPE type;
  double value;
};

// Compares entry by entry in order, so an expected list must name the options in the sequence the
// writer puts them in. The size check comes first because the loop indexes the log by the expected
// position; when it fails, only this helper returns and the calling test goes on.
void ExpectOptions(const TMockLog& Log, const std::vector<TOptionCase>& Expected) {
  ASSERT_EQ(Log.Options.size(), Expected.size());
  for (size_t i = 0; i < Expected.size(); ++i) {
    SCOPED_TRACE(Expected[i].name);
    const TMockOption& o = Log.Options[i];
    EXPECT_EQ(o.Name, Expected[i].name);
    EXPECT_EQ(o.Type, Expected[i].type);
    EXPECT_EQ(o.Value.vt, Expected[i].type);
    switch (o.Type) {
      // Both sides are narrowed to float first: 0.9 as a double and 0.9 stored as a float are
      // different numbers.
      case VT_R4: EXPECT_FLOAT_EQ(static_cast<float>(o.Value.Real), static_cast<float>(Expected[i].value)); break;
      // A variant boolean is true as -1, not 1, so the expected 1 is mapped before the comparison.
      case VT_BOOL: EXPECT_EQ(o.Value.Int, Expected[i].value != 0 ? -1 : 0); break;
      default: EXPECT_EQ(o.Value.UInt, static_cast<uint64_t>(Expected[i].value)); break;
    }
  }
}

// Puts the three options common to the layer's writes between Head and More. The place matters
// because ExpectOptions compares by position: the TIFF and HEIF method codes come after
// FrequencyOrder, not before the tile slices.
std::vector<TOptionCase> WithTail(std::vector<TOptionCase> Head, std::vector<TOptionCase> More = {}) {
  const std::vector<TOptionCase> tail = {
      {"HorizontalTileSlices", VT_UI2, 0}, {"VerticalTileSlices", VT_UI2, 0}, {"FrequencyOrder", VT_BOOL, 1}};
  Head.insert(Head.end(), tail.begin(), tail.end());
  Head.insert(Head.end(), More.begin(), More.end());
  return Head;
}

// The option bag, name by name with its variant type.
TEST_F(WICBridge, OptionBagForEachType) {
  AddEncoder(GUID_ContainerFormatJpeg);
  AddEncoder(GUID_ContainerFormatWmp);
  AddEncoder(GUID_ContainerFormatTiff);
  AddEncoder(GUID_ContainerFormatHeif);
  TBLBitmap bitmap(4, 3, bl24RGB, 0x202020, 255);

  // JPEG takes its quality from jpegQuality, so 90 arrives as 0.9, and 100 also turns Lossless on
  // although the parameter is false. The other types use quality: 75 arrives as 0.75, while 0.5
  // arrives unchanged.
  const struct {
    const char* name;
    TIOFileType type;
    int32_t jpegQuality;
    double quality;
    bool lossless;
    TIOTIFFCompression compression;
    const char* fileName;
    std::vector<TOptionCase> expected;
  } cases[] = {
      {"jpeg 100", 3, 100, 0, false, ioTIFF_UNCOMPRESSED, "",
       WithTail({{"ImageQuality", VT_R4, 1.0}, {"Lossless", VT_BOOL, 1}})},
      {"jpeg 90", 3, 90, 0, false, ioTIFF_UNCOMPRESSED, "",
       WithTail({{"ImageQuality", VT_R4, 0.9}, {"Lossless", VT_BOOL, 0}})},
      {"hd photo", 29, 0, 75, true, ioTIFF_UNCOMPRESSED, "",
       WithTail({{"ImageQuality", VT_R4, 0.75}, {"Lossless", VT_BOOL, 1}})},
      {"heif", 33, 0, 0.5, false, ioTIFF_UNCOMPRESSED, "x.heic",
       WithTail({{"ImageQuality", VT_R4, 0.5}, {"Lossless", VT_BOOL, 0}})},
      // An AVIF target name asks the HEIF encoder for AV1.
      {"avif", 33, 0, 0.6, false, ioTIFF_UNCOMPRESSED, "/tmp/picture.AVIF",
       WithTail({{"ImageQuality", VT_R4, 0.6}, {"Lossless", VT_BOOL, 0}}, {{"HeifCompressionMethod", VT_UI1, 3}})},
      {"tiff lzw", 1, 0, 0.8, false, ioTIFF_LZW, "",
       WithTail({{"ImageQuality", VT_R4, 0.8}, {"Lossless", VT_BOOL, 0}}, {{"TiffCompressionMethod", VT_UI1, 4}})},
      {"tiff zip", 1, 0, 0.8, false, ioTIFF_ZIP, "",
       WithTail({{"ImageQuality", VT_R4, 0.8}, {"Lossless", VT_BOOL, 0}}, {{"TiffCompressionMethod", VT_UI1, 6}})},
      {"tiff packbits", 1, 0, 0.8, false, ioTIFF_PACKBITS, "",
       WithTail({{"ImageQuality", VT_R4, 0.8}, {"Lossless", VT_BOOL, 0}}, {{"TiffCompressionMethod", VT_UI1, 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing from one write to the next, so it is emptied to leave just this case's
    // options for the size check.
    mock.Log->Options.clear();
    TIOParams params;
    params.SetImageQuality(c.quality);  // sets the JPEG quality too
    // Has to follow SetImageQuality. In the "jpeg 90" case the image quality is 0, and the other
    // order would overwrite the 90 with a value derived from it.
    params.SetJPEG_Quality(c.jpegQuality);
    params.SetLossless(c.lossless);
    params.SetTIFF_Compression(c.compression);
    Write(bitmap, c.type, params, c.fileName);
    EXPECT_FALSE(aborting);
    ExpectOptions(*mock.Log, c.expected);
  }
  // The name the picture was loaded from has no say: saved to a HEIC
  // name or to a stream, it is HEVC (the encoder's default).
  for (const std::string target : {"x.heic", ""}) {
    SCOPED_TRACE("loaded from AVIF, saved to '" + target + "'");
    mock.Log->Options.clear();
    TIOParams params;
    params.SetImageQuality(0.5);
    params.SetFilename("/tmp/loaded.avif");
    Write(bitmap, 33, params, target);
    EXPECT_FALSE(aborting);
    // The expected list ends at the tail. If the loaded name were consulted, its .avif ending
    // would add HeifCompressionMethod and the size check would fail.
    ExpectOptions(*mock.Log, WithTail({{"ImageQuality", VT_R4, 0.5}, {"Lossless", VT_BOOL, 0}}));
  }
  EXPECT_EQ(mock.Log->Live, 0);
}

// Codec options and the compression quality go in only when asked for.
TEST_F(WICBridge, WriterPropertiesInTheBag) {
  AddEncoder(GUID_ContainerFormatWmp);
  TBLBitmap bitmap(2, 2, bl24RGB, 0, 255);
  vcl::TMemoryStream stream;
  {
    TBLWICWriter writer;
    ASSERT_TRUE(writer.Open(stream, 29));
    // These properties are set after Open and still have to reach the encoder, so the bag may not
    // be filled before PutFrame.
    writer.UseCodecOptions = true;
    writer.Quality = 5;
    writer.Overlap = 2;
    writer.Subsampling = 1;
    writer.CompressionQuality = 0.25;
    writer.HorizontalTileSlices = 3;
    writer.FrequencyOrder = false;
    writer.DpiX = 0;
    writer.DpiY = 144;
    writer.PutFrame(bitmap, nullptr, nullptr, nullptr);
    EXPECT_TRUE(writer.Close());
  }
  // VerticalTileSlices and Lossless were not set and show the writer's defaults. ImageQuality,
  // which the bags of the layer's writes carry, is absent here, and the exact size check holds the
  // writer to that.
  ExpectOptions(*mock.Log, {{"CompressionQuality", VT_R4, 0.25},
                            {"Lossless", VT_BOOL, 0},
                            {"UseCodecOptions", VT_BOOL, 1},
                            {"Quality", VT_UI1, 5},
                            {"Overlap", VT_UI1, 2},
                            {"Subsampling", VT_UI1, 1},
                            {"HorizontalTileSlices", VT_UI2, 3},
                            {"VerticalTileSlices", VT_UI2, 0},
                            {"FrequencyOrder", VT_BOOL, 0}});
  EXPECT_EQ(mock.Log->DpiX, 300);  // 0: the default
  EXPECT_EQ(mock.Log->DpiY, 144);
  EXPECT_TRUE(mock.Log->Called("Encoder.Initialize 2"));
  EXPECT_TRUE(mock.Log->Called("Frame.Initialize bag"));
  // An imaging-component file is complete only once both the frame and the encoder have been
  // committed, so both calls are looked for.
  EXPECT_TRUE(mock.Log->Called("Frame.Commit"));
  EXPECT_TRUE(mock.Log->Called("Encoder.Commit"));
}

// A partly transparent bl24RGB goes to PNG as straight 32bppBGRA rows;
// the caller's bitmap keeps its format and channel.
TEST_F(WICBridge, PNGWithAlphaSendsStraightBGRARows) {
  AddEncoder(GUID_ContainerFormatPng);
  TBLBitmap bitmap(3, 2, bl24RGB, 0, 255);
  for (int32_t y = 0; y < 2; ++y) {
    auto* p = static_cast<uint8_t*>(bitmap.GetScanline(y));
    // Numbers the nine colour bytes of each row consecutively, row 0 as 0 to 8 and row 1 as 9 to
    // 17, so a swapped channel, pixel or row shows up in the expected bytes.
    for (int32_t i = 0; i < 9; ++i) p[i] = uint8_t(y * 9 + i);
  }
  TBLBitmap* alpha = bitmap.AlphaChannel();
  alpha->Fill(255);
  auto* a = static_cast<uint8_t*>(alpha->GetScanline(1));
  a[0] = 0;
  a[1] = 128;
  // Writing through the raw scanline pointer cannot update the channel's Full flag, so it is
  // cleared by hand to match the two pixels that are no longer 255.
  alpha->SetFull(false);

  TIOParams params;
  params.SetDpiX(150);
  const std::vector<uint8_t> written = Write(bitmap, 8, params);
  ASSERT_FALSE(aborting);
  ASSERT_EQ(mock.Log->RequestedFormats.size(), 1u);
  EXPECT_EQ(mock.Log->RequestedFormats[0], GUID_WICPixelFormat32bppBGRA);
  ASSERT_EQ(mock.Log->Rows.size(), 2u);
  EXPECT_EQ(mock.Log->Rows[0], (std::vector<uint8_t>{0, 1, 2, 255, 3, 4, 5, 255, 6, 7, 8, 255}));
  // Straight alpha leaves the colours alone: the transparent pixel keeps 9, 10, 11. Premultiplied
  // rows would hold 0, 0, 0 there, and the 12 under alpha 128 would become 6.
  EXPECT_EQ(mock.Log->Rows[1], (std::vector<uint8_t>{9, 10, 11, 0, 12, 13, 14, 128, 15, 16, 17, 255}));
  // Guards the iterator arithmetic below, which would run past the end of a shorter result.
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(std::string(written.begin(), written.begin() + 4), "MOCK");
  // The rows went out with four channels, but the conversion must not show in the bitmap passed
  // in.
  EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
  EXPECT_NE(bitmap.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(params.WIC_CodecInfo().Name, "Mock Encoder");
  EXPECT_EQ(params.WIC_CodecInfo().Author, "Encoders Inc.");
  EXPECT_EQ(mock.Log->Width, 3u);
  EXPECT_EQ(mock.Log->Height, 2u);
  EXPECT_EQ(mock.Log->DpiX, 150);
}

// Elsewhere alpha is blended onto white; HEIF always takes alpha; CMYK is
// complemented as on reading.
TEST_F(WICBridge, AlphaAndCMYKForOtherEncoders) {
  AddEncoder(GUID_ContainerFormatBmp);
  AddEncoder(GUID_ContainerFormatHeif);
  AddEncoder(GUID_ContainerFormatTiff);

  TBLBitmap bitmap(2, 1, bl24RGB, 0, 255);
  auto* p = static_cast<uint8_t*>(bitmap.GetScanline(0));
  for (int32_t i = 0; i < 6; ++i) p[i] = 100;
  TBLBitmap* alpha = bitmap.AlphaChannel();
  alpha->Fill(255);
  static_cast<uint8_t*>(alpha->GetScanline(0))[0] = 0;
  alpha->SetFull(false);
  TIOParams params;
  Write(bitmap, 5, params);
  // back() is used because one log collects all three writes of this test; the last entry belongs
  // to the latest write.
  EXPECT_EQ(mock.Log->RequestedFormats.back(), GUID_WICPixelFormat24bppBGR);
  // Alpha 0 gives the first pixel entirely to the white background, 255; alpha 255 leaves the
  // second at its own 100.
  EXPECT_EQ(mock.Log->Rows.back(), (std::vector<uint8_t>{255, 255, 255, 100, 100, 100}));
  EXPECT_NE(bitmap.AlphaChannelOpt(), nullptr);

  TBLBitmap opaque(2, 1, bl24RGB, 0x102030, 255);
  Write(opaque, 33, params);
  // This bitmap was given no alpha channel, yet the HEIF encoder is asked for BGRA, and the rows
  // carry 255 in each fourth byte.
  EXPECT_EQ(mock.Log->RequestedFormats.back(), GUID_WICPixelFormat32bppBGRA);
  const TRGB c = TRGB::FromColor(0x102030);
  EXPECT_EQ(mock.Log->Rows.back(), (std::vector<uint8_t>{c.b, c.g, c.r, 255, c.b, c.g, c.r, 255}));
  EXPECT_EQ(opaque.PixelFormat(), bl24RGB);

  TBLBitmap cmyk(2, 1, blCMYK, 0, 255);
  auto* k = static_cast<uint8_t*>(cmyk.GetScanline(0));
  std::vector<uint8_t> complement;
  for (int32_t i = 0; i < 8; ++i) {
    k[i] = uint8_t(i * 30);
    // The cast keeps the low byte of the inverted int: 30 becomes 225 and the last value, 210,
    // becomes 45.
    complement.push_back(uint8_t(~(i * 30)));
  }
  Write(cmyk, 1, params);
  EXPECT_EQ(mock.Log->RequestedFormats.back(), GUID_WICPixelFormat32bppCMYK);
  EXPECT_EQ(mock.Log->Rows.back(), complement);
}

// An encoder that answers another layout gets its rows in that layout.
TEST_F(WICBridge, RowsFollowTheLayoutTheEncoderAnswers) {
  // The second argument makes this encoder answer 24bppBGR whatever is requested, which forces the
  // writer to convert after it has asked for BGRA.
  AddEncoder(GUID_ContainerFormatPng, GUID_WICPixelFormat24bppBGR);
  TBLBitmap bitmap(3, 2, bl24RGB, 0, 255);
  // Only the nine pixel bytes of each row are set, 0x40 in row 0 and 0x41 in row 1; padding after
  // them is left alone.
  for (int32_t y = 0; y < 2; ++y) std::memset(bitmap.GetScanline(y), 0x40 + y, 9);
  TBLBitmap* alpha = bitmap.AlphaChannel();
  alpha->Fill(255);
  static_cast<uint8_t*>(alpha->GetScanline(0))[1] = 7;
  alpha->SetFull(false);
  TIOParams params;
  Write(bitmap, 8, params);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(mock.Log->RequestedFormats[0], GUID_WICPixelFormat32bppBGRA);
  ASSERT_EQ(mock.Log->ConverterTargets.size(), 1u);
  EXPECT_EQ(mock.Log->ConverterTargets[0], GUID_WICPixelFormat24bppBGR);
  ASSERT_EQ(mock.Log->Rows.size(), 2u);
  // The pixel with alpha 7 also stays 0x40, so the converter drops alpha here. Blending onto
  // white, as for BMP, would have raised it to about 250.
  for (uint8_t y = 0; y < 2; ++y) EXPECT_EQ(mock.Log->Rows[y], std::vector<uint8_t>(9, uint8_t(0x40 + y)));
  EXPECT_EQ(mock.Log->Live, 0);
}

TEST_F(WICBridge, FailedWritesAbort) {
  TBLBitmap bitmap(2, 2, bl24RGB, 0, 255);
  TIOParams params;
  Write(bitmap, 33, params);  // no encoder for the type
  EXPECT_TRUE(aborting);
  Write(bitmap, 4, params);  // a type without a container
  EXPECT_TRUE(aborting);

  TMockEncoderSetup failing;
  failing.Container = GUID_ContainerFormatHeif;
  failing.FailCommit = true;
  // Replaces the whole encoder list, so the write finds an encoder this time and gets as far as
  // the commit, where it fails.
  mock.Config->Encoders = {failing};
  Write(bitmap, 33, params);  // what was written is no file
  EXPECT_TRUE(aborting);

  // With an encoder registered for type 29, the next failure can only come from the pixel format
  // and not from a missing encoder.
  AddEncoder(GUID_ContainerFormatWmp);
  TBLBitmap unsupported(2, 2, bl32f, 0, 255);
  // Unlike the failures above, which set the abort flag, an unsupported layout reaches the caller
  // as an exception.
  EXPECT_EQ(MessageOf([&] { Write(unsupported, 29, params); }), "Unsupported pixel format");

  // The type and bitmap are ones the registered encoder could take, so the abort below comes from
  // availability alone.
  SetWICAvailableOverride(false);
  Write(bitmap, 29, params);
  EXPECT_TRUE(aborting);
  // Switched back by hand, since nothing else in this test body undoes the override.
  SetWICAvailableOverride(true);
  EXPECT_EQ(mock.Log->Live, 0);
}

TEST_F(WICBridge, WriterByFileName) {
  AddEncoder(GUID_ContainerFormatHeif);
  testsupport::ScratchFolder dir("wic-writer");
  TBLBitmap bitmap(2, 2, bl24RGB, 0, 255);
  {
    TBLWICWriter writer;
    TBLWICCodecDetails details;
    EXPECT_TRUE(writer.EncoderInfo(33, details));
    EXPECT_EQ(details.FriendlyName, "Mock Encoder");
    // A refused Open must leave the writer usable, because the same object is opened again on the
    // next line. With type 0 the container is chosen from the file name.
    EXPECT_FALSE(writer.Open(dir / "a.png", 0));  // no PNG encoder
    ASSERT_TRUE(writer.Open(dir / "a.avif", 0));
    writer.PutFrame(bitmap, nullptr, nullptr, nullptr);
    EXPECT_TRUE(writer.Close());
  }
  // The .avif ending alone selects the method here; no option was set on the writer.
  const TMockOption* av1 = mock.Log->Option("HeifCompressionMethod");
  ASSERT_NE(av1, nullptr);
  EXPECT_EQ(av1->Value.UInt, 3u);
  // Four signature bytes plus two rows of two BGRA pixels, 8 bytes each: 20 bytes. The file is
  // read after the inner block, when the writer is closed and destroyed.
  EXPECT_EQ(dir.Read("a.avif").size(), 4u + 2 * 8);
}

// ---- Bitmaps as sources ---------------------------------------------------------------

TEST(WICBitmapWrapper, FormatsPaletteAndRows) {
  TBLBitmap gray(2, 2, bl8g, 0, 255);
  TBLBitmap bits(20, 2, bl1g, 0, 255);
  TBLBitmap rgb(3, 2, bl24RGB, 0, 255);
  TBLBitmap alpha(3, 2, bl8g, 0, 255);
  TBLBitmap floats(2, 2, bl32f, 0, 255);
  WICPixelFormatGUID format;
  // The temporary wrapper lives until the end of the full expression, so calling through it
  // directly is valid.
  EXPECT_EQ(TBLWICBitmapWrapper::Create(&gray, nullptr)->GetPixelFormat(&format), S_OK);
  EXPECT_EQ(format, GUID_WICPixelFormat8bppGray);
  TBLWICBitmapWrapper::Create(&rgb, &alpha)->GetPixelFormat(&format);
  EXPECT_EQ(format, GUID_WICPixelFormat32bppBGRA);
  EXPECT_EQ(TBLWICBitmapWrapper::Create(&floats, nullptr)->GetPixelFormat(&format), E_NOTIMPL);
  double dpiX = 0, dpiY = 0;
  TBLWICBitmapWrapper::Create(&gray, nullptr)->GetResolution(&dpiX, &dpiY);
  // The bitmap was given no resolution, so this is the default, the same 300 the writer falls back
  // to for a DPI of 0.
  EXPECT_EQ(dpiX, 300);

  // bl1g rows from bit X on.
  auto* b = static_cast<uint8_t*>(bits.GetScanline(1));
  b[0] = 0b00011011;
  b[1] = 0b10100000;
  // Filled with ones so that the seven unused bits of the second byte are seen to be cleared, not
  // just left over.
  uint8_t out[2] = {0xFF, 0xFF};
  const WICRect bitRect{3, 1, 9, 1};
  ASSERT_EQ(TBLWICBitmapWrapper::Create(&bits, nullptr)->CopyPixels(&bitRect, 2, 2, out), S_OK);
  // Nine bits from bit 3: 11011 from the first byte, then 1010 from the second. Packed from the
  // high bit they give 11011101, and the ninth bit, 0, starts the next byte.
  EXPECT_EQ(out[0], 0b11011101);
  EXPECT_EQ(out[1], 0b00000000);

  // bl24RGB with an alpha bitmap as B, G, R, A.
  auto* p = static_cast<uint8_t*>(rgb.GetScanline(0));
  for (int32_t i = 0; i < 9; ++i) p[i] = uint8_t(i + 1);
  static_cast<uint8_t*>(alpha.GetScanline(0))[2] = 99;
  uint8_t bgra[8] = {};
  const WICRect rgbRect{1, 0, 2, 1};
  ASSERT_EQ(TBLWICBitmapWrapper::Create(&rgb, &alpha)->CopyPixels(&rgbRect, 8, 8, bgra), S_OK);
  // The rectangle starts at pixel 1, whose colour bytes are 4, 5, 6 and whose alpha is still the
  // fill value 0. Pixel 2 follows with 7, 8, 9 and the 99 set above.
  EXPECT_EQ(std::vector<uint8_t>(bgra, bgra + 8), (std::vector<uint8_t>{4, 5, 6, 0, 7, 8, 9, 99}));

  // Rectangles and buffers beyond the bitmap are refused.
  const WICRect outside{2, 0, 2, 1};
  // X 2 plus width 2 reaches column 4 of a bitmap that is 3 wide.
  EXPECT_EQ(TBLWICBitmapWrapper::Create(&rgb, nullptr)->CopyPixels(&outside, 8, 8, bgra), E_INVALIDARG);
  // A null rectangle means the whole bitmap: two rows at a stride of 9 need 18 bytes, and the
  // buffer size given is 8.
  EXPECT_EQ(TBLWICBitmapWrapper::Create(&rgb, nullptr)->CopyPixels(nullptr, 9, 8, bgra), E_INVALIDARG);

  // The palette of bl8p only, opaque: a codec that converts to BGRA keeps the colours visible.
  TBLBitmap indexed(2, 2, bl8p, 0, 255);
  TRGB red;
  red.r = 0xFF;
  red.g = 0x10;
  indexed.SetPalette(1, red);
  // The used count, not the palette's capacity, decides how many colours are handed over, hence
  // the size of 2 below.
  indexed.SetPaletteUsed(2);
  TComPtr<TMockPalette> palette = TComPtr<TMockPalette>::Attach(new TMockPalette(std::make_shared<TMockLog>()));
  ASSERT_EQ(TBLWICBitmapWrapper::Create(&indexed, nullptr)->CopyPalette(palette.Get()), S_OK);
  ASSERT_EQ(palette->fColors.size(), 2u);
  // Palette colours are 0xAARRGGBB: full alpha, red FF, green 10, and blue left at 0.
  EXPECT_EQ(palette->fColors[1], 0xFFFF1000u);
  EXPECT_EQ(TBLWICBitmapWrapper::Create(&gray, nullptr)->CopyPalette(palette.Get()), WINCODEC_ERR_PALETTEUNAVAILABLE);
}

// A source whose rows fail: the step's text reaches the caller.
class TFailingSource : public TComObject<IWICBitmapSource> {
public:
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    return QueryOne(Iid, IID_IWICBitmapSource, this, Object) ? S_OK : E_NOINTERFACE;
  }
  // A valid size and an ordinary layout let the copy get as far as CopyPixels, the step that is
  // meant to fail.
  HRESULT GetSize(uint32_t* W, uint32_t* H) override {
    *W = *H = 2;
    return S_OK;
  }
  HRESULT GetPixelFormat(WICPixelFormatGUID* Format) override {
    *Format = GUID_WICPixelFormat24bppBGR;
    return S_OK;
  }
  // The test expects the row error, so missing resolution or palette support must not end the copy
  // earlier.
  HRESULT GetResolution(double*, double*) override { return E_NOTIMPL; }
  HRESULT CopyPalette(IWICPalette*) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
  HRESULT CopyPixels(const WICRect*, uint32_t, uint32_t, uint8_t*) override { return E_FAIL; }
};

TEST(WICCopySource, CopiesWithoutConversion) {
  TBLBitmap rgb(3, 2, bl24RGB, 0x0A0B0C, 255);
  TBLBitmap alpha(3, 2, bl8g, 200, 255);
  TComPtr<IWICBitmapSource> source = TBLWICBitmapWrapper::Create(&rgb, &alpha);
  TBLBitmap copy;
  TBLBitmap copyAlpha;
  std::vector<int32_t> percents;
  // No factory is passed: the BGRA rows are split into colour and alpha bitmaps without a
  // converter, so none is needed.
  CopyWICSourceToBitmap(
      nullptr, source.Get(), &copy, [&](vcl::TObject*, int32_t per) { percents.push_back(per); }, nullptr,
      &copyAlpha);
  ASSERT_EQ(copy.PixelFormat(), bl24RGB);
  ASSERT_EQ(copy.Width(), 3);
  // Compares the 9 pixel bytes of the row only, leaving out any padding behind them.
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(copy.GetScanline(1)), static_cast<uint8_t*>(copy.GetScanline(1)) + 9),
            std::vector<uint8_t>(static_cast<uint8_t*>(rgb.GetScanline(1)), static_cast<uint8_t*>(rgb.GetScanline(1)) + 9));
  ASSERT_EQ(copyAlpha.Width(), 3);
  EXPECT_EQ(static_cast<uint8_t*>(copyAlpha.GetScanline(1))[2], 200);
  // Progress is reported before each row is finished: 0 of 2 rows is 0 and 1 of 2 is 50. The copy
  // itself does not report 100.
  EXPECT_EQ(percents, (std::vector<int32_t>{0, 50}));

  // Into the bitmap's own alpha channel.
  TBLBitmap own;
  // Called for its effect: the channel must exist before AlphaChannelOpt can supply it as the
  // target below.
  own.AlphaChannel();
  CopyWICSourceToBitmap(nullptr, source.Get(), &own, nullptr, nullptr, own.AlphaChannelOpt());
  // The channel is fetched afresh after the copy. It must survive the change of size and format of
  // the bitmap that owns it.
  ASSERT_NE(own.AlphaChannelOpt(), nullptr);
  ASSERT_EQ(own.AlphaChannelOpt()->Width(), 3);
  EXPECT_EQ(static_cast<uint8_t*>(own.AlphaChannelOpt()->GetScanline(0))[1], 200);

  // A palette comes along with bl8p.
  TBLBitmap indexed(2, 1, bl8p, 0, 255);
  TRGB green;
  green.g = 0xEE;
  indexed.SetPalette(3, green);
  // Index 3 is in use, so the count has to be at least 4 for its colour to be carried over.
  indexed.SetPaletteUsed(4);
  static_cast<uint8_t*>(indexed.GetScanline(0))[1] = 3;
  // Must be in place before CoCreateInstance, which it serves. Being declared before the factory
  // pointer, it is also destroyed after it.
  TMockInstall mock;
  TComPtr<IWICImagingFactory> factory;
  ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  TBLBitmap paletted;
  // Unlike the copies above, this one gets a factory, which is what creates the palette object
  // that carries the colours across.
  CopyWICSourceToBitmap(factory.Get(), TBLWICBitmapWrapper::Create(&indexed, nullptr).Get(), &paletted, nullptr,
                        nullptr, nullptr);
  ASSERT_EQ(paletted.PixelFormat(), bl8p);
  EXPECT_EQ(paletted.PaletteUsed(), 4);
  EXPECT_EQ(paletted.GetPalette(3).g, 0xEE);
  EXPECT_EQ(static_cast<uint8_t*>(paletted.GetScanline(0))[1], 3);

  TComPtr<IWICBitmapSource> failing = TComPtr<IWICBitmapSource>::Attach(new TFailingSource);
  // The message names the failing step, so a caller sees more than the bare E_FAIL returned by the
  // source.
  EXPECT_EQ(MessageOf([&] { CopyWICSourceToBitmap(nullptr, failing.Get(), &copy, nullptr, nullptr, nullptr); }),
            "WIC Failure: Error reading rows");
}

}  // namespace
