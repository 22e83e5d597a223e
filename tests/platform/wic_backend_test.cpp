// The imaging component's objects over a codec of the test's own: frames,
// resolution, palettes, rectangles, reduced-size decoding, thumbnails and
// previews, the metadata query reader, the encoder's option bag and
// answered layout, failures of the codec and of the stream; and the
// stream adapter.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/wic/wic_registry.h"
#include "tests/platform/wic_test_support.h"

namespace {

using namespace wic;
using wictest::Bytes;
using wictest::TByteStream;

// The three identifiers differ only in their first field, so a mix-up of container, decoder class
// and encoder class shows up as an inequality in the codec info test.
const GUID FakeContainer{0x0FA4E000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const CLSID FakeDecoderClsid{0x0FA4E001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const CLSID FakeEncoderClsid{0x0FA4E002, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Frames, decoders and encoders keep a reference to this struct, not a copy. A test may therefore
// change a field after an object exists, as with FailRows on a frame that is already open.
struct TFakeConfig {
  TPixelLayout Layout = TPixelLayout::BGR24;
  uint32_t Width = 40, Height = 20;
  // Horizontal value; Info reports half of it vertically, so 300 gives 300 x 150 and swapped axes
  // are noticed. Zero stands for a file without a resolution.
  double Dpi = 0;
  bool Reduces = true;
  bool FailRows = false;
  // Index 1 is given zero width by the decoder, so a test that needs a second usable frame has to
  // set 3 and ask for index 2.
  uint32_t Frames = 2;
  Bytes Exif;  // frame 0's
  std::vector<uint32_t> Palette;
  TPixelLayout Answer = TPixelLayout::Gray8;  // what the encoder takes
};

// What the encoder was given.
struct TFakeRecord {
  TEncoderOptions Options;
  double DpiX = 0, DpiY = 0;
  TPixelLayout Wanted = TPixelLayout::BGR24;
  // Packed rows without stride padding, appended by each WriteRows call and not cleared between
  // encoders.
  Bytes Rows;
};

// Byte I of row Y at scale S (1 = full size).
uint8_t Value(uint32_t S, uint32_t Y, uint32_t I) { return uint8_t(I * 7 + Y * S * 13 + S); }

// A picture computed from Value instead of being decoded. Its size is passed apart from the
// configuration because thumbnails, previews and the empty frame 1 share the configuration but not
// its width and height.
class TFakeFrame final : public TBackendFrame {
 public:
  TFakeFrame(const TFakeConfig& C, uint32_t W, uint32_t H, bool Thumb, bool First)
      : fC(C), fW(W), fH(H), fThumb(Thumb), fFirst(First) {}
  // Reports the full size whatever scale SetDecodeSize has chosen.
  TFrameInfo Info() const override { return {fW, fH, fC.Layout, fC.Dpi, fC.Dpi / 2}; }
  std::vector<uint32_t> Palette() const override { return fC.Palette; }
  // Top and Count are rows of the picture at the current scale. Just the pixel bytes of a row are
  // written and the rest of the stride is left alone, which lets a test look for stray writes in
  // the padding.
  bool CopyRows(uint32_t Top, uint32_t Count, uint8_t* Dest, size_t Stride) override {
    // Sizes round up, so that a partly filled last block still yields a pixel: 40 x 20 at scale 8
    // is 5 x 3.
    const uint32_t w = (fW + fScale - 1) / fScale, h = (fH + fScale - 1) / fScale;
    if (fC.FailRows || Top + Count > h) return false;
    // Bits are rounded up to whole bytes. 40 pixels of 24 bits take 120 bytes, and the 10 pixels
    // left at scale 4 take 30.
    const uint32_t row = uint32_t((uint64_t(w) * LayoutBits(fC.Layout) + 7) / 8);
    for (uint32_t y = 0; y < Count; ++y)
      for (uint32_t i = 0; i < row; ++i) Dest[y * Stride + i] = Value(fScale, Top + y, i);
    return true;
  }
  Bytes Exif() const override { return fFirst ? fC.Exif : Bytes{}; }
  // Both flags must be set, and the thumbnail is built with both cleared, so it has no thumbnail
  // or EXIF of its own and the nesting ends after one level.
  std::unique_ptr<TBackendFrame> Thumbnail() override {
    if (!fThumb || !fFirst) return nullptr;
    return std::make_unique<TFakeFrame>(fC, 4, 2, false, false);
  }
  // W and H carry the wish in and the answer out. The search starts at the strongest reduction and
  // halves it until neither side is below the wish: for 12 x 5 from 40 x 20 it passes 5 x 3 and 10
  // x 5 and stops at 20 x 10. A wish above the full size ends at scale 1.
  bool ClosestSize(uint32_t& W, uint32_t& H) const override {
    if (!fC.Reduces) return false;
    uint32_t s = 8;
    while (s > 1 && ((fW + s - 1) / s < W || (fH + s - 1) / s < H)) s /= 2;
    // Written only after the loop, whose condition still compares against the caller's wish.
    W = (fW + s - 1) / s;
    H = (fH + s - 1) / s;
    return true;
  }
  // Takes exact sizes only, without rounding to a neighbour. Scales are tried from 1 upwards, so
  // where two give the same size the weaker reduction wins: a 4 x 2 picture asked for 1 x 1 gets
  // scale 4, not 8. A refusal keeps the previous scale.
  bool SetDecodeSize(uint32_t W, uint32_t H) override {
    for (uint32_t s : {1u, 2u, 4u, 8u})
      if ((fW + s - 1) / s == W && (fH + s - 1) / s == H) {
        fScale = s;
        return true;
      }
    return false;
  }

 private:
  // Refers to the configuration inside the backend object, which must outlive the frame.
  const TFakeConfig& fC;
  uint32_t fW, fH;
  bool fThumb, fFirst;
  // Stays in force until the next successful SetDecodeSize, so full-size rows after a reduced read
  // need scale 1 to be chosen again.
  uint32_t fScale = 1;
};

class TFakeDecoder final : public TBackendDecoder {
 public:
  explicit TFakeDecoder(const TFakeConfig& C) : fC(C) {}
  // The size test comes first because bytes 4 and 5 are read after it. Probe looks at the first
  // four bytes only, so data such as "FAKENO" is recognised as this codec's and then refused here.
  bool Open(const uint8_t* Data, size_t Size) override { return Size >= 8 && Data[4] == 'O' && Data[5] == 'K'; }
  uint32_t FrameCount() const override { return fC.Frames; }
  // The index is not checked against FrameCount. Asking for index 2 of two would succeed here, so
  // the missing-frame error a test expects has to come from the caller.
  std::unique_ptr<TBackendFrame> Frame(uint32_t Index) override {
    return std::make_unique<TFakeFrame>(fC, Index == 1 ? 0 : fC.Width, fC.Height, true, Index == 0);
  }
  std::unique_ptr<TBackendFrame> Preview() override { return std::make_unique<TFakeFrame>(fC, 8, 6, false, false); }
  std::string Error() const override { return "fake"; }

 private:
  const TFakeConfig& fC;
};

class TFakeEncoder final : public TBackendEncoder {
 public:
  TFakeEncoder(const TFakeConfig& C, TFakeRecord& R) : fC(C), fR(R) {}
  // Must precede WriteRows, which needs the width kept here. The height is ignored, so the fake
  // does not notice too many rows; that check is left to the caller.
  bool Begin(uint32_t W, uint32_t, double DpiX, double DpiY, const TEncoderOptions& Options) override {
    fW = W;
    fR.Options = Options;
    fR.DpiX = DpiX;
    fR.DpiY = DpiY;
    return true;
  }
  // Answers with the configured layout whatever is wanted. With the default Gray8, a caller that
  // asks for colour has to switch to one byte per pixel.
  TPixelLayout SetLayout(TPixelLayout Wanted) override {
    fR.Wanted = Wanted;
    return fC.Answer;
  }
  // Row length follows the answered layout, not the wanted one: 5 pixels of Gray8 are 5 bytes,
  // even if BGRA32 was asked for and would have taken 20.
  bool WriteRows(uint32_t Count, const uint8_t* Pixels, size_t Stride) override {
    const size_t row = (size_t(fW) * LayoutBits(fC.Answer) + 7) / 8;
    for (uint32_t y = 0; y < Count; ++y) fR.Rows.insert(fR.Rows.end(), Pixels + y * Stride, Pixels + y * Stride + row);
    return true;
  }
  // Appends a fixed file of eight bytes, independent of the rows. The short-write test relies on
  // this being longer than its five-byte buffer.
  bool Commit(Bytes& Out) override {
    Out.insert(Out.end(), {'F', 'A', 'K', 'E', 'F', 'I', 'L', 'E'});
    return true;
  }
  std::string Error() const override { return {}; }

 private:
  const TFakeConfig& fC;
  // Lives in the backend, so a test can still read what was recorded when the encoder is gone.
  TFakeRecord& fR;
  uint32_t fW = 0;
};

class TFakeBackend final : public TCodecBackend {
 public:
  TFakeConfig Config;
  // Mutable because CreateEncoder is const but hands out a writable reference. Encoders of this
  // backend share the one record.
  mutable TFakeRecord Record;
  TCodecDescription Description() const override { return {"Fake Codec", "Tests", "9.1", ".fake", true}; }
  bool Probe(const uint8_t* Data, size_t Size) const override {
    return Size >= 4 && Data[0] == 'F' && Data[1] == 'A' && Data[2] == 'K' && Data[3] == 'E';
  }
  std::unique_ptr<TBackendDecoder> CreateDecoder() const override { return std::make_unique<TFakeDecoder>(Config); }
  std::unique_ptr<TBackendEncoder> CreateEncoder() const override {
    return std::make_unique<TFakeEncoder>(Config, Record);
  }
};

class WicBackend : public ::testing::Test {
 protected:
  // The local shared_ptr ends with this method, so the raw pointer in fake is good only while the
  // registration keeps the backend alive.
  void SetUp() override {
    auto backend = std::make_shared<TFakeBackend>();
    fake = backend.get();
    RegisterTestCodec(FakeContainer, FakeDecoderClsid, FakeEncoderClsid, backend);
    factory = wictest::Factory();
  }
  // The resolver and the codec table outlast a single test. A resolver left behind could also hold
  // references to a finished test's locals, as the query reader test captures one of its own.
  void TearDown() override {
    SetMetadataResolver(nullptr);
    ClearTestCodecs();
  }
  // The default data passes both Probe and the decoder's Open. A failure is reported with EXPECT,
  // since ASSERT cannot be used in a function that returns a value, and the caller then gets a
  // null pointer.
  TComPtr<IWICBitmapDecoder> Open(const Bytes& Data = {'F', 'A', 'K', 'E', 'O', 'K', 0, 0}) {
    streams.push_back(std::make_unique<TByteStream>(Data));
    TComPtr<IWICBitmapDecoder> decoder;
    EXPECT_EQ(factory->CreateDecoderFromStream(streams.back()->Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                               &decoder),
              S_OK);
    return decoder;
  }
  // The local decoder reference is released on return, so tests that use the frame also depend on
  // it working without a decoder held by the caller.
  TComPtr<IWICBitmapFrameDecode> Frame(uint32_t Index = 0) {
    TComPtr<IWICBitmapFrameDecode> frame;
    if (auto decoder = Open()) {
      EXPECT_EQ(decoder->GetFrame(Index, &frame), S_OK);
    }
    return frame;
  }
  TFakeBackend* fake = nullptr;
  TComPtr<IWICImagingFactory> factory;
  // Keeps the source streams until the fixture is destroyed, since decoders may read from them
  // after Open returns. The unique_ptr keeps each at a fixed address when the vector grows.
  std::vector<std::unique_ptr<TByteStream>> streams;
};

TEST_F(WicBackend, ProbedFirstAndReportedWithItsIdentifiers) {
  auto decoder = Open();
  ASSERT_TRUE(decoder);
  TComPtr<IWICBitmapCodecInfo> info;
  ASSERT_EQ(decoder->GetDecoderInfo(&info), S_OK);
  CLSID clsid;
  GUID container;
  std::string name, author, version, extensions;
  ASSERT_EQ(info->GetCLSID(&clsid), S_OK);
  ASSERT_EQ(info->GetContainerFormat(&container), S_OK);
  ASSERT_EQ(info->GetFriendlyName(&name), S_OK);
  ASSERT_EQ(info->GetAuthor(&author), S_OK);
  ASSERT_EQ(info->GetVersion(&version), S_OK);
  ASSERT_EQ(info->GetFileExtensions(&extensions), S_OK);
  EXPECT_EQ(clsid, FakeDecoderClsid);
  EXPECT_EQ(container, FakeContainer);
  EXPECT_EQ(name + "|" + author + "|" + version + "|" + extensions, "Fake Codec|Tests|9.1|.fake");
  // The codec refuses the file: no decoder.
  TByteStream bad(Bytes{'F', 'A', 'K', 'E', 'N', 'O', 0, 0});
  TComPtr<IWICBitmapDecoder> refused;
  EXPECT_EQ(factory->CreateDecoderFromStream(bad.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &refused),
            WINCODEC_ERR_BADIMAGE);
  EXPECT_FALSE(refused);
}

TEST_F(WicBackend, FramesAnswerSizeFormatResolutionAndRows) {
  fake->Config.Dpi = 300;
  auto decoder = Open();
  uint32_t count = 0;
  ASSERT_EQ(decoder->GetFrameCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  TComPtr<IWICBitmapFrameDecode> frame;
  ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
  double dx = 0, dy = 0;
  ASSERT_EQ(frame->GetResolution(&dx, &dy), S_OK);
  EXPECT_EQ(dx, 300.0);
  EXPECT_EQ(dy, 150.0);
  GUID format;
  ASSERT_EQ(frame->GetPixelFormat(&format), S_OK);
  EXPECT_EQ(format, GUID_WICPixelFormat24bppBGR);
  // A rectangle inside: the bytes of those pixels of those rows.
  const WICRect rect{3, 5, 4, 2};
  // The filler makes a write beyond the 12 pixel bytes of a row visible.
  Bytes part(2 * 20, 0xEE);
  // The rectangle starts at pixel 3, hence byte 9 of the row. The size of 32 is one stride of 20
  // plus 12: the last row needs its pixels but no padding.
  ASSERT_EQ(frame->CopyPixels(&rect, 20, 32, part.data()), S_OK);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(part[y * 20 + i], Value(1, 5 + y, 9 + i));
  EXPECT_EQ(part[12], 0xEE);
  // One column too wide, one row past the bottom (19 + 2 = 21 of 20), and a negative origin.
  const WICRect bad[] = {{0, 0, 41, 1}, {0, 19, 1, 2}, {-1, 0, 1, 1}};
  // Stride and size are stated generously so that only the rectangle can be at fault. The real
  // buffer has 40 bytes, so the refusal must come before any pixel is written.
  for (const WICRect& r : bad) EXPECT_EQ(frame->CopyPixels(&r, 200, 4000, part.data()), E_INVALIDARG);
  // One byte short of a 120-byte row; the next call has the right stride but a total one byte too
  // small.
  EXPECT_EQ(frame->CopyPixels(nullptr, 119, 4000, part.data()), E_INVALIDARG);
  EXPECT_EQ(frame->CopyPixels(nullptr, 120, 120 * 20 - 1, part.data()), E_INVALIDARG);
  // Frame 1 has no size: the codec's picture is refused.
  EXPECT_EQ(decoder->GetFrame(1, &frame), WINCODEC_ERR_BADIMAGE);
  EXPECT_EQ(decoder->GetFrame(2, &frame), WINCODEC_ERR_FRAMEMISSING);
  // Without a resolution in the file, 96 dpi.
  fake->Config.Dpi = 0;
  frame = Frame();
  ASSERT_EQ(frame->GetResolution(&dx, &dy), S_OK);
  EXPECT_EQ(dx, 96.0);
  EXPECT_EQ(dy, 96.0);
  EXPECT_EQ(frame->CopyPalette(nullptr), E_POINTER);
  TComPtr<IWICPalette> palette;
  ASSERT_EQ(factory->CreatePalette(&palette), S_OK);
  EXPECT_EQ(frame->CopyPalette(palette.Get()), WINCODEC_ERR_PALETTEUNAVAILABLE);
  // A codec that fails while decoding rows.
  fake->Config.FailRows = true;
  Bytes all(120 * 20);
  // Stride and size are valid here, so the error can only stem from the codec's failed CopyRows.
  EXPECT_EQ(frame->CopyPixels(nullptr, 120, 120 * 20, all.data()), WINCODEC_ERR_BADIMAGE);
}

TEST_F(WicBackend, IndexedFramesGiveTheirPalette) {
  fake->Config.Layout = TPixelLayout::Indexed8;
  // Only the middle entry has an alpha below 0xFF, and that one is enough for HasAlpha to answer
  // 1.
  fake->Config.Palette = {0xFF000000u, 0x7F00FF00u, 0xFFFFFFFFu};
  auto frame = Frame();
  GUID format;
  ASSERT_EQ(frame->GetPixelFormat(&format), S_OK);
  EXPECT_EQ(format, GUID_WICPixelFormat8bppIndexed);
  TComPtr<IWICPalette> palette;
  ASSERT_EQ(factory->CreatePalette(&palette), S_OK);
  ASSERT_EQ(frame->CopyPalette(palette.Get()), S_OK);
  uint32_t count = 0;
  BOOL alpha = 0;
  ASSERT_EQ(palette->GetColorCount(&count), S_OK);
  ASSERT_EQ(palette->HasAlpha(&alpha), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(alpha, 1);
}

TEST_F(WicBackend, ReducedSizeDecodingThroughTheTransform) {
  auto frame = Frame();
  TComPtr<IWICBitmapSourceTransform> transform;
  ASSERT_EQ(frame.As(IID_IWICBitmapSourceTransform, transform), S_OK);
  BOOL supported = 0;
  ASSERT_EQ(transform->DoesSupportTransform(WICBitmapTransformRotate0, &supported), S_OK);
  EXPECT_EQ(supported, 1);
  ASSERT_EQ(transform->DoesSupportTransform(WICBitmapTransformRotate90, &supported), S_OK);
  EXPECT_EQ(supported, 0);
  // 40 x 20 asked at a quarter: 10 x 5; a wish between steps rounds up.
  uint32_t w = 10, h = 5;
  ASSERT_EQ(transform->GetClosestSize(&w, &h), S_OK);
  EXPECT_EQ(w, 10u);
  EXPECT_EQ(h, 5u);
  uint32_t w2 = 12, h2 = 5;
  ASSERT_EQ(transform->GetClosestSize(&w2, &h2), S_OK);
  EXPECT_EQ(w2, 20u);
  EXPECT_EQ(h2, 10u);
  GUID format = GUID_WICPixelFormatDontCare;
  ASSERT_EQ(transform->GetClosestPixelFormat(&format), S_OK);
  EXPECT_EQ(format, GUID_WICPixelFormat24bppBGR);
  Bytes small(30 * 5);
  format = GUID_WICPixelFormat24bppBGR;
  // Ten pixels of three bytes make the stride of 30, and five rows make 150.
  ASSERT_EQ(transform->CopyPixels(nullptr, 10, 5, &format, WICBitmapTransformRotate0, 30, 150, small.data()), S_OK);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t i = 0; i < 30; ++i) ASSERT_EQ(small[y * 30 + i], Value(4, y, i));
  // The frame itself still gives the full size afterwards.
  Bytes row(120);
  // Row 7 exists only at full size. Had the scale stayed at 4, the picture would have five rows
  // and CopyRows would refuse this one.
  const WICRect line{0, 7, 40, 1};
  ASSERT_EQ(frame->CopyPixels(&line, 120, 120, row.data()), S_OK);
  EXPECT_EQ(row[5], Value(1, 7, 5));
  // Sizes the codec does not decode, other formats and rotations.
  EXPECT_EQ(transform->CopyPixels(nullptr, 11, 5, nullptr, WICBitmapTransformRotate0, 33, 165, small.data()),
            E_INVALIDARG);
  format = GUID_WICPixelFormat8bppGray;
  EXPECT_EQ(transform->CopyPixels(nullptr, 10, 5, &format, WICBitmapTransformRotate0, 30, 150, small.data()),
            WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
  EXPECT_EQ(transform->CopyPixels(nullptr, 10, 5, nullptr, WICBitmapTransformRotate90, 30, 150, small.data()),
            WINCODEC_ERR_UNSUPPORTEDOPERATION);
  // A codec without reduced-size decoding offers no transform.
  fake->Config.Reduces = false;
  frame = Frame();
  EXPECT_EQ(frame.As(IID_IWICBitmapSourceTransform, transform), E_NOINTERFACE);
  // The variable still held the previous frame's transform, so a failed query also has to clear
  // it.
  EXPECT_FALSE(transform);
}

TEST_F(WicBackend, ThumbnailsAndPreviews) {
  auto decoder = Open();
  TComPtr<IWICBitmapSource> preview;
  ASSERT_EQ(decoder->GetPreview(&preview), S_OK);
  uint32_t w = 0, h = 0;
  ASSERT_EQ(preview->GetSize(&w, &h), S_OK);
  EXPECT_EQ(w, 8u);
  EXPECT_EQ(h, 6u);
  TComPtr<IWICBitmapFrameDecode> frame;
  ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
  TComPtr<IWICBitmapSource> thumbnail;
  ASSERT_EQ(frame->GetThumbnail(&thumbnail), S_OK);
  ASSERT_EQ(thumbnail->GetSize(&w, &h), S_OK);
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(h, 2u);
  Bytes pixels;
  ASSERT_EQ(wictest::ConvertAll(factory.Get(), thumbnail.Get(), GUID_WICPixelFormat24bppBGR, 12, pixels), S_OK);
  // Byte 13 is the second byte of row 1 at a stride of 12: 7 + 13 + 1 = 21.
  EXPECT_EQ(pixels[13], Value(1, 1, 1));
  TComPtr<IWICBitmapSource> none;
  TComPtr<IWICBitmapFrameDecode> thumbFrame;
  ASSERT_EQ(thumbnail.As(IID_IWICBitmapFrameDecode, thumbFrame), S_OK);
  EXPECT_EQ(thumbFrame->GetThumbnail(&none), WINCODEC_ERR_CODECNOTHUMBNAIL);
}

TEST_F(WicBackend, QueryReaderResolvesOverTheFramesExif) {
  fake->Config.Exif = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Frame 1 has no width and cannot be opened, so the frame without EXIF is the one at index 2.
  fake->Config.Frames = 3;
  std::vector<std::string> asked;
  // Queries are recorded only after the EXIF check, so the count also shows that frame 0's bytes
  // arrived.
  SetMetadataResolver([&asked](const Bytes& Exif, const std::string& Query, PROPVARIANT* Value) -> HRESULT {
    if (Exif.size() != 8 || Exif[0] != 'I') return E_FAIL;
    asked.push_back(Query);
    if (Query == "/ifd/{ushort=274}") {
      Value->vt = VT_UI2;
      Value->UInt = 6;
      return S_OK;
    }
    if (Query == "/throw") throw std::runtime_error("resolver fault");
    return WINCODEC_ERR_PROPERTYNOTFOUND;
  });
  auto frame = Frame(0);
  TComPtr<IWICMetadataQueryReader> reader;
  ASSERT_EQ(frame->GetMetadataQueryReader(&reader), S_OK);
  PROPVARIANT value;
  ASSERT_EQ(reader->GetMetadataByName("/ifd/{ushort=274}", &value), S_OK);
  EXPECT_EQ(value.vt, VT_UI2);
  EXPECT_EQ(value.UInt, 6u);
  EXPECT_EQ(reader->GetMetadataByName("/ifd/{ushort=999}", &value), WINCODEC_ERR_PROPERTYNOTFOUND);
  // The value held 6 from the successful query; a miss must not leave that behind.
  EXPECT_EQ(value.vt, VT_EMPTY);
  // The exception thrown by the resolver has to be turned into a code before it reaches the
  // caller.
  EXPECT_EQ(reader->GetMetadataByName("/throw", &value), E_FAIL);
  EXPECT_EQ(asked.size(), 3u);
  // A frame without EXIF: a reader that finds nothing, the resolver unasked.
  auto other = Frame(2);
  TComPtr<IWICMetadataQueryReader> empty;
  ASSERT_EQ(other->GetMetadataQueryReader(&empty), S_OK);
  EXPECT_EQ(empty->GetMetadataByName("/ifd/{ushort=274}", &value), WINCODEC_ERR_PROPERTYNOTFOUND);
  EXPECT_EQ(asked.size(), 3u);
  // Without a resolver, nothing is found.
  SetMetadataResolver(nullptr);
  // This reader was made while a resolver was set, so the resolver has to be looked up at each
  // query, not kept from creation.
  EXPECT_EQ(reader->GetMetadataByName("/ifd/{ushort=274}", &value), WINCODEC_ERR_PROPERTYNOTFOUND);
}

// True is stored as -1, the COM form of a true VARIANT_BOOL. Integers go in at full width, so 256
// stays 256 under VT_UI1 and can test the range check. VT_R8 falls into the integer branch too,
// which is enough for a case meant to be refused by its type.
PROPVARIANT Var(VARTYPE Type, double Number) {
  PROPVARIANT v;
  v.vt = Type;
  if (Type == VT_R4)
    v.Real = Number;
  else if (Type == VT_BOOL)
    v.Int = Number != 0 ? -1 : 0;
  else
    v.UInt = uint64_t(Number);
  return v;
}

TEST_F(WicBackend, OptionBagTakesKnownNamesWithTheirTypes) {
  vcl::TMemoryStream memory;
  auto stream = TComPtr<IStream>::Attach(CreateStreamAdapter(memory));
  TComPtr<IWICBitmapEncoder> encoder;
  ASSERT_EQ(factory->CreateEncoder(FakeContainer, nullptr, &encoder), S_OK);
  TComPtr<IWICBitmapFrameEncode> frame;
  TComPtr<IPropertyBag2> bag;
  EXPECT_EQ(encoder->CreateNewFrame(&frame, &bag), WINCODEC_ERR_NOTINITIALIZED);
  ASSERT_EQ(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), S_OK);
  ASSERT_EQ(encoder->CreateNewFrame(&frame, &bag), S_OK);
  struct TOption {
    const char* Name;
    VARTYPE Type;
    double Value;
  };
  const TOption good[] = {
      {"ImageQuality", VT_R4, 0.75},
      {"CompressionQuality", VT_R4, 0.5},
      {"Lossless", VT_BOOL, 1},
      {"UseCodecOptions", VT_BOOL, 1},
      {"Quality", VT_UI1, 40},
      {"Overlap", VT_UI1, 2},
      {"Subsampling", VT_UI1, 1},
      {"HorizontalTileSlices", VT_UI2, 300},
      {"VerticalTileSlices", VT_UI2, 2},
      {"FrequencyOrder", VT_BOOL, 0},
      {"TiffCompressionMethod", VT_UI1, 4},
      {"HeifCompressionMethod", VT_UI1, 3},
  };
  for (const TOption& o : good) {
    SCOPED_TRACE(o.Name);
    PROPBAG2 name{o.Type, o.Name};
    const PROPVARIANT value = Var(o.Type, o.Value);
    EXPECT_EQ(bag->Write(1, &name, &value), S_OK);
  }
  // Wrong types, values out of range (1.5 as a quality, 256 as a byte), an unknown name, and a
  // known name in the wrong case. They follow the good writes, so the later checks also show that
  // a refused write leaves the stored option alone: ImageQuality stays 0.75.
  const TOption bad[] = {
      {"ImageQuality", VT_R8, 0.5}, {"ImageQuality", VT_R4, 1.5}, {"Lossless", VT_UI1, 1},
      {"Quality", VT_UI2, 1},       {"Quality", VT_UI1, 256},     {"VerticalTileSlices", VT_UI4, 1},
      {"Speed", VT_UI1, 1},         {"imagequality", VT_R4, 0.5},
  };
  for (const TOption& o : bad) {
    SCOPED_TRACE(o.Name);
    PROPBAG2 name{o.Type, o.Name};
    const PROPVARIANT value = Var(o.Type, o.Value);
    EXPECT_EQ(bag->Write(1, &name, &value), E_INVALIDARG);
  }
  ASSERT_EQ(frame->Initialize(bag.Get()), S_OK);
  ASSERT_EQ(frame->SetSize(3, 2), S_OK);
  ASSERT_EQ(frame->SetResolution(200, 100), S_OK);
  GUID format = GUID_WICPixelFormat24bppBGR;
  ASSERT_EQ(frame->SetPixelFormat(&format), S_OK);
  // Read only after SetPixelFormat, since Begin needs the options, size and resolution together
  // and SetPixelFormat is the last of these calls.
  const TEncoderOptions& got = fake->Record.Options;
  EXPECT_FLOAT_EQ(got.ImageQuality, 0.75f);
  EXPECT_FLOAT_EQ(got.CompressionQuality, 0.5f);
  EXPECT_TRUE(got.Lossless);
  EXPECT_TRUE(got.UseCodecOptions);
  EXPECT_EQ(got.Quality, 40);
  EXPECT_EQ(got.Overlap, 2);
  EXPECT_EQ(got.Subsampling, 1);
  EXPECT_EQ(got.HorizontalTileSlices, 300);
  EXPECT_EQ(got.VerticalTileSlices, 2);
  EXPECT_FALSE(got.FrequencyOrder);
  EXPECT_EQ(got.TiffCompressionMethod, 4);
  EXPECT_EQ(got.HeifCompressionMethod, 3);
  EXPECT_EQ(fake->Record.DpiX, 200);
  EXPECT_EQ(fake->Record.DpiY, 100);
}

TEST_F(WicBackend, RowsGoInTheAnsweredLayoutAndTheFileToTheStream) {
  vcl::TMemoryStream memory;
  auto stream = TComPtr<IStream>::Attach(CreateStreamAdapter(memory));
  TComPtr<IWICBitmapEncoder> encoder;
  ASSERT_EQ(factory->CreateEncoder(FakeContainer, nullptr, &encoder), S_OK);
  ASSERT_EQ(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), S_OK);
  TComPtr<IWICBitmapFrameEncode> frame;
  TComPtr<IPropertyBag2> bag;
  ASSERT_EQ(encoder->CreateNewFrame(&frame, &bag), S_OK);
  // The format is passed in as a wish and comes back as the encoder's answer, so rows must be laid
  // out by the value after the call.
  GUID format = GUID_WICPixelFormat32bppBGRA;
  EXPECT_EQ(frame->SetPixelFormat(&format), WINCODEC_ERR_WRONGSTATE);  // before Initialize
  ASSERT_EQ(frame->Initialize(bag.Get()), S_OK);
  EXPECT_EQ(frame->SetPixelFormat(&format), WINCODEC_ERR_WRONGSTATE);  // before SetSize
  ASSERT_EQ(frame->SetSize(5, 2), S_OK);
  Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(frame->WritePixels(1, 5, 5, rows.data()), WINCODEC_ERR_WRONGSTATE);  // before the format
  ASSERT_EQ(frame->SetPixelFormat(&format), S_OK);
  EXPECT_EQ(format, GUID_WICPixelFormat8bppGray);
  EXPECT_EQ(fake->Record.Wanted, TPixelLayout::BGRA32);
  // No SetResolution was called, so this is the default handed to Begin.
  EXPECT_EQ(fake->Record.DpiX, 96);
  ASSERT_EQ(frame->WritePixels(2, 5, 10, rows.data()), S_OK);  // 5 bytes per row, not 20
  // Both rows of the declared height are already written, so a third is out of order.
  EXPECT_EQ(frame->WritePixels(1, 5, 5, rows.data()), WINCODEC_ERR_WRONGSTATE);
  ASSERT_EQ(frame->Commit(), S_OK);
  ASSERT_EQ(encoder->Commit(), S_OK);
  EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_WRONGSTATE);
  EXPECT_EQ(fake->Record.Rows, rows);
  const auto* p = static_cast<const uint8_t*>(memory.Memory());
  // The memory has no terminating zero, so the string is built from the stream's size.
  EXPECT_EQ(std::string(p, p + memory.Size()), "FAKEFILE");
}

TEST_F(WicBackend, ShortWriteFailsTheCommit) {
  uint8_t room[5];
  vcl::TCustomMemoryStream full;
  // A fixed buffer of five bytes that cannot grow, while the fake's file has eight.
  full.SetPointer(room, sizeof room);
  auto stream = TComPtr<IStream>::Attach(CreateStreamAdapter(full));
  TComPtr<IWICBitmapEncoder> encoder;
  ASSERT_EQ(factory->CreateEncoder(FakeContainer, nullptr, &encoder), S_OK);
  ASSERT_EQ(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), S_OK);
  TComPtr<IWICBitmapFrameEncode> frame;
  ASSERT_EQ(encoder->CreateNewFrame(&frame, nullptr), S_OK);
  ASSERT_EQ(frame->Initialize(nullptr), S_OK);
  ASSERT_EQ(frame->SetSize(1, 1), S_OK);
  GUID format = GUID_WICPixelFormat8bppGray;
  ASSERT_EQ(frame->SetPixelFormat(&format), S_OK);
  const uint8_t pixel = 9;
  ASSERT_EQ(frame->WritePixels(1, 1, 1, &pixel), S_OK);
  // The failure already appears at the frame's commit, so the file goes to the stream there. The
  // encoder's own commit then finds no finished frame to close.
  EXPECT_EQ(frame->Commit(), WINCODEC_ERR_STREAMWRITE);
  EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_WRONGSTATE);
}

// A stream whose every call fails the way a broken medium does.
class TBrokenStream final : public vcl::TStream {
 public:
  // The adapter has to catch these exceptions and answer with a failure code, because its callers
  // expect an HRESULT.
  int64_t Read(void*, int64_t) override { throw std::runtime_error("read"); }
  int64_t Write(const void*, int64_t) override { throw std::runtime_error("write"); }
  int64_t Seek(int64_t, vcl::TSeekOrigin) override { throw std::runtime_error("seek"); }
};

TEST(WicStreamAdapter, ReadsWritesSeeksWithoutOwning) {
  vcl::TMemoryStream memory;
  {
    auto stream = TComPtr<IStream>::Attach(CreateStreamAdapter(memory));
    uint32_t done = 0;
    ASSERT_EQ(stream->Write("abcdef", 6, &done), S_OK);
    EXPECT_EQ(done, 6u);
    uint64_t position = 9;
    // Four back from the end of six bytes is position 2.
    ASSERT_EQ(stream->Seek(-4, IStream::STREAM_SEEK_END, &position), S_OK);
    EXPECT_EQ(position, 2u);
    char text[8] = {};
    // Asking for more than is left is a success with a smaller count: from position 2 of 6, four
    // bytes come back. The zeroed array ends the text after them.
    ASSERT_EQ(stream->Read(text, 8, &done), S_OK);
    EXPECT_EQ(done, 4u);
    EXPECT_STREQ(text, "cdef");
    uint64_t size = 0;
    ASSERT_EQ(stream->GetSize(&size), S_OK);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(stream->Seek(-1, IStream::STREAM_SEEK_SET, &position), E_INVALIDARG);
    EXPECT_EQ(stream->Seek(0, 7, &position), E_INVALIDARG);
  }
  // The program's stream lives on, position where the adapter left it.
  EXPECT_EQ(memory.Position(), 6);
  TBrokenStream broken;
  auto stream = TComPtr<IStream>::Attach(CreateStreamAdapter(broken));
  uint8_t byte = 0;
  // Starts at 1 so that the zero expected after the failed read proves the adapter wrote it.
  uint32_t done = 1;
  EXPECT_EQ(stream->Read(&byte, 1, &done), WINCODEC_ERR_STREAMREAD);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(stream->Write(&byte, 1, &done), WINCODEC_ERR_STREAMWRITE);
  EXPECT_TRUE(FAILED(stream->Seek(0, IStream::STREAM_SEEK_SET, nullptr)));
  // A decoder over it fails with a code, never an exception.
  auto factory = wictest::Factory();
  TComPtr<IWICBitmapDecoder> decoder;
  EXPECT_TRUE(
      FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder)));
}

TEST(WicProcess, FactoryFromTheClassAndTheTestSeam) {
  TComPtr<IWICImagingFactory> factory;
  ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_TRUE(factory);
  TComPtr<IUnknown> unknown;
  EXPECT_EQ(factory.As(IID_IUnknown, unknown), S_OK);
  TComPtr<IWICImagingFactory> other;
  // A class that is not the factory must be reported as unregistered, even though the requested
  // interface is the factory's.
  EXPECT_EQ(CoCreateInstance(CLSID_WICDdsDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             reinterpret_cast<void**>(&other)),
            REGDB_E_CLASSNOTREG);
  // The replacement creator takes over creation of the factory, and its error must reach the
  // caller of CoCreateInstance unchanged.
  SetImagingFactoryCreator([](IWICImagingFactory** Out) -> HRESULT {
    *Out = nullptr;
    return E_OUTOFMEMORY;
  });
  EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             reinterpret_cast<void**>(&other)),
            E_OUTOFMEMORY);
  // The creator is process-wide, so leaving it set would make factory creation fail in tests that
  // run later.
  SetImagingFactoryCreator(nullptr);
}

}  // namespace
