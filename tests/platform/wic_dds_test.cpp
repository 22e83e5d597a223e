// The imaging component end to end over DDS: ImageMagick's files (plain,
// BC1, BC3, mip chains) decoded through the factory against ImageMagick's
// own decoding; our written files read back by ImageMagick; truncated and
// damaged files refused with failure codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/platform/wic_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace wic;
using testsupport::RunTool;
using testsupport::ScratchFolder;
using wictest::Bytes;
using wictest::TByteStream;

// Runs the DDS decoder and encoder through the factory, with ImageMagick as the independent second
// opinion. For decoding, its convert tool writes files into a scratch folder; a test loads one
// into a memory stream, asks a decoder for frames and compares pixels, sizes or formats. The
// encoder test goes the other way and lets ImageMagick read the result. The remaining tests pin
// down the order of calls, the failure codes and what a failed call leaves behind.
struct TCase {
  const char* Name;
  const char* Options;  // ImageMagick's write options
  int Tolerance;        // block compression rounds differently
  uint32_t Frames;
  uint32_t Width = 12, Height = 9;
};

// The reference: ImageMagick's RGBA of the file's first picture, as BGRA.
Bytes MagickBgra(const std::string& File) {
  // "[0]" limits the output to the first picture. Without it a file with mip levels could add
  // their pixels, and the sizes would no longer match.
  const std::string rgba = RunTool("convert '" + File + "[0]' -depth 8 rgba:-");
  Bytes out(rgba.begin(), rgba.end());
  // Swaps red and blue in place. The bound i + 3 keeps the loop inside the buffer even if the
  // tool's output is empty or not a multiple of four bytes.
  for (size_t i = 0; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return out;
}

TEST(WicDds, DecodesImageMagickFilesThroughTheFactory) {
  // Uncompressed files must match to the byte, while block-compressed ones may differ by 2 per
  // channel. For "mips" the picture is forced to 16 x 8, and its two levels of 8 x 4 and 4 x 2
  // make three frames.
  const TCase cases[] = {
      {"plain", "-define dds:compression=none -define dds:mipmaps=0", 0, 1},
      {"dxt1", "-define dds:compression=dxt1 -define dds:mipmaps=0", 2, 1},
      {"dxt5", "-define dds:compression=dxt5 -define dds:mipmaps=0", 2, 1},
      {"mips", "-resize 16x8! -define dds:compression=none -define dds:mipmaps=2", 0, 3, 16, 8},
  };
  ScratchFolder folder;
  // 12 x 9 with a soft alpha ramp: blocks at the edge are partial.
  ASSERT_TRUE(
      folder.Run("convert -size 12x9 gradient:red-blue \\( -size 12x9 gradient:white-gray40 \\) "
                 "-alpha off -compose copy_opacity -composite " +
                 folder / "in.png"));
  auto factory = wictest::Factory();
  // Stops the test here, since the loop below calls through this pointer.
  ASSERT_TRUE(factory);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = folder / (std::string(c.Name) + ".dds");
    ASSERT_TRUE(folder.Run(std::string("convert ") + folder / "in.png" + " " + c.Options + " " + file));
    TByteStream stream(folder.Read(std::string(c.Name) + ".dds"));
    TComPtr<IWICBitmapDecoder> decoder;
    ASSERT_EQ(factory->CreateDecoderFromStream(stream.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
              S_OK);
    GUID container;
    ASSERT_EQ(decoder->GetContainerFormat(&container), S_OK);
    EXPECT_EQ(container, GUID_ContainerFormatDds);
    TComPtr<IWICBitmapCodecInfo> info;
    ASSERT_EQ(decoder->GetDecoderInfo(&info), S_OK);
    CLSID clsid;
    ASSERT_EQ(info->GetCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_WICDdsDecoder);
    uint32_t frames = 0;
    ASSERT_EQ(decoder->GetFrameCount(&frames), S_OK);
    EXPECT_EQ(frames, c.Frames);

    TComPtr<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(frame->GetSize(&w, &h), S_OK);
    EXPECT_EQ(w, c.Width);
    EXPECT_EQ(h, c.Height);
    double dx = 0, dy = 0;
    ASSERT_EQ(frame->GetResolution(&dx, &dy), S_OK);
    // DDS has no field for a resolution, so the frame reports 96 dpi for both axes.
    EXPECT_EQ(dx, 96.0);
    EXPECT_EQ(dy, 96.0);
    Bytes ours;
    // Frames come in different pixel formats; converting them to 32-bit BGRA gives the byte order
    // of MagickBgra, and so one comparison serves all the cases.
    ASSERT_EQ(wictest::ConvertAll(factory.Get(), frame.Get(), GUID_WICPixelFormat32bppBGRA, w * 4, ours), S_OK);
    const Bytes theirs = MagickBgra(file);
    // Has to stop the test on a mismatch, because the loop below indexes both buffers by the size
    // of ours.
    ASSERT_EQ(ours.size(), theirs.size());
    int worst = 0;
    // Keeps the largest difference over all bytes, alpha included, so a single bad pixel fails the
    // case, where an average would hide it.
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
    EXPECT_LE(worst, c.Tolerance);

    // Every further mip level is a frame of half the size.
    for (uint32_t f = 1; f < frames; ++f) {
      TComPtr<IWICBitmapFrameDecode> mip;
      ASSERT_EQ(decoder->GetFrame(f, &mip), S_OK);
      ASSERT_EQ(mip->GetSize(&w, &h), S_OK);
      // The shift halves once per level: for 16 x 8, f = 2 gives 4 x 2. The lower bound of 1 is
      // for long chains, in which the shorter side reaches 1 before the longer one.
      EXPECT_EQ(w, std::max(c.Width >> f, 1u));
      EXPECT_EQ(h, std::max(c.Height >> f, 1u));
      Bytes pixels;
      // For the smaller levels just a successful decode is checked, not their content.
      EXPECT_EQ(wictest::ConvertAll(factory.Get(), mip.Get(), GUID_WICPixelFormat24bppBGR, w * 3, pixels), S_OK);
    }
    // Valid indices end at frames - 1. The variable held frame 0 until now and must be empty after
    // the failed call, not left with the old frame.
    EXPECT_EQ(decoder->GetFrame(frames, &frame), WINCODEC_ERR_FRAMEMISSING);
    EXPECT_FALSE(frame);
  }
}

// Frames decode the rows asked for, keeping nothing but a cut block row:
// rows asked for in any order, in runs that cut block rows, in columns and
// again give the same pixels, compressed or not.
TEST(WicDds, RowsAskedAnyWayMatchTheWholeFrame) {
  ScratchFolder folder;
  // 13 x 11: blocks at the right and bottom edges are partial.
  ASSERT_TRUE(folder.Run("convert -size 13x11 gradient:red-blue -alpha set -channel A -fx '(i*7+j*3)%256/255' "
                         "+channel " + folder / "in.png"));
  auto factory = wictest::Factory();
  ASSERT_TRUE(factory);
  // The last set of options resizes to 16 x 12 and adds two mip levels, 8 x 6 and 4 x 3, so levels
  // whose height is no multiple of the 4-row block are covered too.
  for (const char* options : {"-define dds:compression=dxt1", "-define dds:compression=dxt5",
                              "-define dds:compression=none", "-resize 16x12! -define dds:compression=dxt5 "
                                                              "-define dds:mipmaps=2"}) {
    SCOPED_TRACE(options);
    ASSERT_TRUE(folder.Run(std::string("convert ") + folder / "in.png" + " " + options + " " + folder / "x.dds"));
    TByteStream stream(folder.Read("x.dds"));
    TComPtr<IWICBitmapDecoder> decoder;
    ASSERT_EQ(factory->CreateDecoderFromStream(stream.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
              S_OK);
    uint32_t frames = 0;
    ASSERT_EQ(decoder->GetFrameCount(&frames), S_OK);
    // With no frames the loop below would check nothing and the test would still pass.
    ASSERT_GE(frames, 1u);
    for (uint32_t index = 0; index < frames; ++index) {  // the picture and its mip levels
      TComPtr<IWICBitmapFrameDecode> frame;
      ASSERT_EQ(decoder->GetFrame(index, &frame), S_OK);
      // An opaque block picture comes as 24-bit BGR, the others as 32-bit.
      GUID format;
      ASSERT_EQ(frame->GetPixelFormat(&format), S_OK);
      // The rows are taken in the frame's own format, without a converter, so the helper has to be
      // told the right number of bytes per pixel.
      wictest::ExpectRowsAskedAnyWayMatch(frame.Get(), format == GUID_WICPixelFormat24bppBGR ? 3 : 4);
    }
  }
}

TEST(WicDds, OpaqueFormatsAreBgrAndAlphaFormatsBgra) {
  ScratchFolder folder;
  ASSERT_TRUE(
      folder.Run("convert -size 8x8 xc:orange -alpha off -define dds:compression=none "
                 "-define dds:mipmaps=0 " +
                 folder / "opaque.dds"));
  ASSERT_TRUE(
      folder.Run("convert -size 8x8 xc:'rgba(10,20,30,0.5)' -define dds:compression=none "
                 "-define dds:mipmaps=0 " +
                 folder / "alpha.dds"));
  auto factory = wictest::Factory();
  // An uncompressed opaque picture is expected as 32-bit BGR, whereas an opaque block-compressed
  // one comes as 24-bit BGR. Code that sizes a row must therefore ask for the pixel format and not
  // go by opacity.
  const std::pair<const char*, GUID> cases[] = {{"opaque.dds", GUID_WICPixelFormat32bppBGR},
                                                {"alpha.dds", GUID_WICPixelFormat32bppBGRA}};
  for (const auto& [name, format] : cases) {
    SCOPED_TRACE(name);
    TByteStream stream(folder.Read(name));
    TComPtr<IWICBitmapDecoder> decoder;
    ASSERT_EQ(factory->CreateDecoderFromStream(stream.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
              S_OK);
    TComPtr<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
    GUID got;
    ASSERT_EQ(frame->GetPixelFormat(&got), S_OK);
    EXPECT_EQ(got, format);
  }
}

TEST(WicDds, DecoderByContainerNeedsInitialize) {
  ScratchFolder folder;
  ASSERT_TRUE(
      folder.Run("convert -size 4x4 xc:blue -define dds:compression=none -define dds:mipmaps=0 " + folder / "a.dds"));
  auto factory = wictest::Factory();
  TComPtr<IWICBitmapDecoder> decoder;
  ASSERT_EQ(factory->CreateDecoder(GUID_ContainerFormatDds, nullptr, &decoder), S_OK);
  // Starts at 7 to show that the failing call still resets its output to 0.
  uint32_t count = 7;
  EXPECT_EQ(decoder->GetFrameCount(&count), WINCODEC_ERR_NOTINITIALIZED);
  EXPECT_EQ(count, 0u);
  TByteStream stream(folder.Read("a.dds"));
  ASSERT_EQ(decoder->Initialize(stream.Stream.Get(), WICDecodeMetadataCacheOnDemand), S_OK);
  // The second call is refused even with the same stream, and the decoder stays usable: the frame
  // count is read after it.
  EXPECT_EQ(decoder->Initialize(stream.Stream.Get(), WICDecodeMetadataCacheOnDemand), WINCODEC_ERR_WRONGSTATE);
  ASSERT_EQ(decoder->GetFrameCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  // A frame outlives its decoder.
  TComPtr<IWICBitmapFrameDecode> frame;
  ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
  // Releases the test's reference to the decoder before any pixel is read, so the frame has to
  // keep alive whatever data it decodes from.
  decoder.Reset();
  Bytes pixels;
  ASSERT_EQ(wictest::ConvertAll(factory.Get(), frame.Get(), GUID_WICPixelFormat24bppBGR, 12, pixels), S_OK);
  // Byte 0 is blue and byte 2 is red, so a blue picture with its channels swapped would fail here.
  EXPECT_EQ(pixels[0], 255);
  EXPECT_EQ(pixels[2], 0);
}

TEST(WicDds, DecodesFromTheStreamPosition) {
  // Over 1 MiB, so that the file comes in more than one piece.
  ScratchFolder folder;
  // At four bytes a pixel, 520 x 520 takes 1,081,600 bytes, just over 1 MiB (1,048,576). The one
  // red pixel is the very last, so it comes out right only if the end of the file was read and put
  // in its place.
  ASSERT_TRUE(folder.Run("convert -size 520x520 xc:lime -fill red -draw 'point 519,519' -define dds:compression=none "
                         "-define dds:mipmaps=0 " + folder / "a.dds"));
  // A hundred bytes of filler stand before the file. The decoder has to count its offsets from the
  // position at which it was handed the stream, not from the stream's start.
  Bytes data(100, 0x55);
  const Bytes dds = folder.Read("a.dds");
  ASSERT_GT(dds.size(), size_t{1} << 20);
  data.insert(data.end(), dds.begin(), dds.end());
  TByteStream stream(data);
  stream.Memory.SetPosition(100);
  auto factory = wictest::Factory();
  TComPtr<IWICBitmapDecoder> decoder;
  ASSERT_EQ(factory->CreateDecoderFromStream(stream.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
            S_OK);
  TComPtr<IWICBitmapFrameDecode> frame;
  ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
  Bytes pixels;
  ASSERT_EQ(wictest::ConvertAll(factory.Get(), frame.Get(), GUID_WICPixelFormat24bppBGR, 520 * 3, pixels), S_OK);
  EXPECT_EQ((Bytes{pixels[0], pixels[1], pixels[2]}), (Bytes{0, 255, 0}));
  // Red in BGR order, from the last pixel.
  EXPECT_EQ((Bytes(pixels.end() - 3, pixels.end())), (Bytes{0, 0, 255}));
}

TEST(WicDds, UnknownAndDamagedDataFailWithCodes) {
  ScratchFolder folder;
  ASSERT_TRUE(
      folder.Run("convert -size 16x16 xc:red -define dds:compression=dxt5 -define dds:mipmaps=0 " + folder / "a.dds"));
  const Bytes good = folder.Read("a.dds");
  auto factory = wictest::Factory();
  // Not a codec's file: the stream position is left where it was.
  {
    // A GIF signature, which none of the factory's codecs claims. With the position back at 0, the
    // caller can offer the same stream to another reader.
    TByteStream stream(Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0});
    TComPtr<IWICBitmapDecoder> decoder;
    EXPECT_EQ(factory->CreateDecoderFromStream(stream.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
              WINCODEC_ERR_COMPONENTNOTFOUND);
    EXPECT_FALSE(decoder);
    EXPECT_EQ(stream.Memory.Position(), 0);
    // An empty stream gets the same code as an unknown format, not a read error.
    TByteStream empty(Bytes{});
    EXPECT_EQ(factory->CreateDecoderFromStream(empty.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
              WINCODEC_ERR_COMPONENTNOTFOUND);
  }
  // Cut anywhere: too short to be told apart, or, once a picture is
  // asked for, the header is refused or the pixels are missing.
  for (size_t cut : {size_t{4}, size_t{127}, size_t{128}, size_t{140}, good.size() - 1}) {
    // A DDS file starts with a 4-byte mark and a 124-byte header. The cuts therefore leave the
    // mark alone, a header one byte short, a full header without pixels, 12 bytes of the first
    // 16-byte DXT5 block, and a file that lacks its last byte.
    SCOPED_TRACE(cut);
    TByteStream stream(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    TComPtr<IWICBitmapDecoder> decoder;
    const HRESULT hr =
        factory->CreateDecoderFromStream(stream.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
    // Both outcomes are allowed: creation may fail and leave no decoder, or it succeeds and the
    // damage comes out at the first question about frames.
    if (FAILED(hr)) {
      EXPECT_FALSE(decoder);
      continue;
    }
    uint32_t count = 0;
    EXPECT_TRUE(FAILED(decoder->GetFrameCount(&count)));
    TComPtr<IWICBitmapFrameDecode> frame;
    EXPECT_TRUE(FAILED(decoder->GetFrame(0, &frame)));
  }
  // An absurd size in the header.
  Bytes huge = good;
  // Bytes 12 to 15 are the header's height, low byte first, which now reads 4294967295. Creation
  // still succeeds below; the bad size is reported once the frame count is asked for.
  huge[12] = huge[13] = huge[14] = huge[15] = 0xFF;
  TByteStream stream(huge);
  TComPtr<IWICBitmapDecoder> decoder;
  ASSERT_EQ(factory->CreateDecoderFromStream(stream.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
            S_OK);
  uint32_t count = 0;
  EXPECT_EQ(decoder->GetFrameCount(&count), WINCODEC_ERR_BADIMAGE);
}

TEST(WicDds, EncodesFilesImageMagickReads) {
  auto factory = wictest::Factory();
  const uint32_t w = 5, h = 3;
  Bytes bgra(w * h * 4);
  // The cast keeps the low byte. As 37 is odd, the 60 values are all different (11, 48, 85, 122
  // and so on), so a swapped channel or a shifted row cannot go unnoticed.
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 37 + 11);
  // Declared before the stream that wraps it, so it is destroyed after it. The finished file is
  // read straight from this memory at the end.
  vcl::TMemoryStream memory;
  TComPtr<IStream> stream = TComPtr<IStream>::Attach(CreateStreamAdapter(memory));
  TComPtr<IWICBitmapEncoder> encoder;
  ASSERT_EQ(factory->CreateEncoder(GUID_ContainerFormatDds, nullptr, &encoder), S_OK);
  ASSERT_EQ(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), S_OK);
  TComPtr<IWICBitmapCodecInfo> info;
  ASSERT_EQ(encoder->GetEncoderInfo(&info), S_OK);
  CLSID clsid;
  ASSERT_EQ(info->GetCLSID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_WICDdsEncoder);
  TComPtr<IWICBitmapFrameEncode> frame;
  TComPtr<IPropertyBag2> bag;
  ASSERT_EQ(encoder->CreateNewFrame(&frame, &bag), S_OK);
  ASSERT_TRUE(bag);
  TComPtr<IWICBitmapFrameEncode> second;
  // Asking for another frame while the first is still open is refused, and the first one goes on
  // working.
  EXPECT_EQ(encoder->CreateNewFrame(&second, nullptr), WINCODEC_ERR_WRONGSTATE);
  ASSERT_EQ(frame->Initialize(bag.Get()), S_OK);
  ASSERT_EQ(frame->SetSize(w, h), S_OK);
  ASSERT_EQ(frame->SetResolution(72, 72), S_OK);
  // Asked for 24-bit BGR, the codec answers the 32-bit BGRA it writes.
  GUID format = GUID_WICPixelFormat24bppBGR;
  // The argument goes in as a wish and comes back as the answer. Rows must then follow the answer,
  // which is why the writes below use w * 4 bytes a row.
  ASSERT_EQ(frame->SetPixelFormat(&format), S_OK);
  EXPECT_EQ(format, GUID_WICPixelFormat32bppBGRA);
  // A commit that comes too early is refused without closing the frame; the rows can still be
  // written afterwards.
  EXPECT_EQ(frame->Commit(), WINCODEC_ERR_WRONGSTATE);  // rows missing
  ASSERT_EQ(frame->WritePixels(1, w * 4, w * 4, bgra.data()), S_OK);
  EXPECT_EQ(frame->WritePixels(1, w * 4 - 1, w * 4, bgra.data()), E_INVALIDARG);
  // One row is already written, so three more would make four in a picture of height 3. Neither
  // refused write may count as rows written, or the two-row write below would no longer fit.
  EXPECT_EQ(frame->WritePixels(3, w * 4, w * 12, bgra.data()), WINCODEC_ERR_WRONGSTATE);  // past the height
  // Continues with the second row of the source: rows are appended in order, with no row number
  // passed in.
  ASSERT_EQ(frame->WritePixels(2, w * 4, w * 8, bgra.data() + w * 4), S_OK);
  EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_WRONGSTATE);  // the frame first
  ASSERT_EQ(frame->Commit(), S_OK);
  // Succeeds only after the frame's own commit, as the refusal above shows.
  ASSERT_EQ(encoder->Commit(), S_OK);

  ScratchFolder folder;
  const auto* p = static_cast<const uint8_t*>(memory.Memory());
  folder.Write("out.dds", Bytes(p, p + memory.Size()));
  // The encoder writes uncompressed pixels, so the comparison is exact, alpha included.
  EXPECT_EQ(MagickBgra(folder / "out.dds"), bgra);
}

TEST(WicDds, NoEncoderForDecodeOnlyOrUnknownContainers) {
  auto factory = wictest::Factory();
  // The three GUIDs get the same code, so a caller cannot tell a container without an encoder from
  // one that is unknown.
  for (const GUID& container : {GUID_ContainerFormatWebp, GUID_ContainerFormatPng, GUID_NULL}) {
    TComPtr<IWICBitmapEncoder> encoder;
    EXPECT_EQ(factory->CreateEncoder(container, nullptr, &encoder), WINCODEC_ERR_COMPONENTNOTFOUND);
    EXPECT_FALSE(encoder);
  }
  TComPtr<IWICBitmapDecoder> decoder;
  // PNG has no decoder in this factory either, so asking for one by container fails in the same
  // way.
  EXPECT_EQ(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, &decoder), WINCODEC_ERR_COMPONENTNOTFOUND);
}

}  // namespace
