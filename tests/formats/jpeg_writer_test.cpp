// The JPEG writer checked with the Debian tools: djpeg decodes our files
// close to the source, identify reports the quality and sampling asked,
// the markers stand in their order, CMYK matches Pillow's reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "bitmap/icc.h"
#include "foundation/settings.h"
#include "params/metadata.h"
#include "tests/formats/jpeg_writer_support.h"

using namespace bl;
using namespace jpegwtest;
using jpegtest::TPnm;
using testsupport::ScratchFolder;

namespace {

TPnm Picture() { return jpegtest::TestPicture(96, 64); }

std::string Identify(const ScratchFolder& F, const std::vector<uint8_t>& J, const std::string& Format) {
  F.Write("id.jpg", J);
  std::string out;
  EXPECT_TRUE(F.Run("identify -format '" + Format + "' id.jpg", &out)) << out;
  return out;
}

TEST(JpegWriter, ColourSpacesAndOptionsDecodeCloseToTheSource) {
  struct Case {
    const char* Name;
    TIOJPEGColorspace Space;
    TIOJPEGCromaSubsampling Sampling;
    int32_t Quality;
    bool Progressive, Optimal;
    TIOJPEGDctMethod Dct;
    int Channels;
    const char* Sampling_;  // identify's jpeg:sampling-factor
    const char* CJpegArgs;  // the same settings for cjpeg
    int32_t Smooth = 0;
  };
  const Case cases[] = {
      {"ycc-420-q75", ioJPEG_YCbCr, ioJPEG_HIGH, 75, false, false, ioJPEG_ISLOW, 3, "2x2,1x1,1x1", "-quality 75 -sample 2x2"},
      {"ycc-422-q90-progressive", ioJPEG_YCbCr, ioJPEG_MEDIUM, 90, true, false, ioJPEG_IFAST, 3, "2x1,1x1,1x1", "-quality 90 -sample 2x1 -progressive -dct fast"},
      {"ycc-444-q95-optimal", ioJPEG_YCbCr, ioJPEG_NONE, 95, false, true, ioJPEG_FLOAT, 3, "1x1,1x1,1x1", "-quality 95 -sample 1x1 -optimize -dct float"},
      {"rgb-q90", ioJPEG_RGB, ioJPEG_HIGH, 90, false, false, ioJPEG_ISLOW, 3, "1x1,1x1,1x1", "-quality 90 -rgb"},
      {"ycc-smoothed", ioJPEG_YCbCr, ioJPEG_HIGH, 80, false, false, ioJPEG_ISLOW, 3, "2x2,1x1,1x1",
       "-quality 80 -sample 2x2 -smooth 40", 40},
      {"grey-q85", ioJPEG_GRAYLEV, ioJPEG_HIGH, 85, false, false, ioJPEG_ISLOW, 1, "1x1", "-quality 85 -grayscale"},
  };
  ScratchFolder folder;
  const TPnm source = Picture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bitmap = BitmapOf(source);
    TIOParams params(nullptr);
    params.SetJPEG_ColorSpace(c.Space);
    params.SetJPEG_CromaSubsampling(c.Sampling);
    params.SetJPEG_Quality(c.Quality);
    params.SetJPEG_Progressive(c.Progressive);
    params.SetJPEG_OptimalHuffman(c.Optimal);
    params.SetJPEG_DCTMethod(c.Dct);
    params.SetJPEG_Smooth(c.Smooth);
    const TWriteResult w = Write(*bitmap, params);
    ASSERT_FALSE(w.Aborting);
    const TPnm decoded = jpegtest::DJpeg(folder, w.Bytes);
    ASSERT_EQ(decoded.Channels, c.Channels);
    ASSERT_EQ(decoded.Width, source.Width);
    ASSERT_EQ(decoded.Height, source.Height);
    // The same library with the same settings: the same pixels as a file
    // cjpeg makes, and those are close to the source.
    const TPnm reference = jpegtest::DJpeg(folder, jpegtest::CJpeg(folder, source, c.CJpegArgs));
    EXPECT_EQ(decoded.Data, reference.Data);
    if (c.Channels == 3) {
      double psnr = 0;
      int maxError = 0;
      Compare(decoded.Data, source.Data, psnr, maxError);
      EXPECT_GE(psnr, 18);
    }
    EXPECT_EQ(Identify(folder, w.Bytes, "%Q %[jpeg:sampling-factor]"),
              std::to_string(c.Quality) + " " + c.Sampling_);
  }
}

// A red, a green and a blue patch come back as such: the red/blue swap
// happens exactly once on every road.
TEST(JpegWriter, PrimaryColoursKeepTheirPlace) {
  ScratchFolder folder;
  TPnm p{16, 8, 3, std::vector<uint8_t>(16 * 8 * 3, 0)};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) p.Data[(y * 16 + x) * 3 + (x < 8 ? 0 : 2)] = 255;  // red left, blue right
  for (TIOJPEGColorspace space : {ioJPEG_YCbCr, ioJPEG_RGB}) {
    SCOPED_TRACE(int(space));
    auto bitmap = BitmapOf(p);
    TIOParams params(nullptr);
    params.SetJPEG_ColorSpace(space);
    params.SetJPEG_Quality(95);
    const TPnm d = jpegtest::DJpeg(folder, Write(*bitmap, params).Bytes);
    ASSERT_EQ(d.Data.size(), p.Data.size());
    EXPECT_GT(d.Data[(4 * 16 + 2) * 3], 200);       // red
    EXPECT_LT(d.Data[(4 * 16 + 2) * 3 + 2], 60);
    EXPECT_GT(d.Data[(4 * 16 + 13) * 3 + 2], 200);  // blue
    EXPECT_LT(d.Data[(4 * 16 + 13) * 3], 60);
  }
}

// The writer's CMYK is the blCMYK layout (255 = no ink), stored inverted
// as Adobe files are: Pillow, which undoes that inversion, reads 255 minus
// our samples. Both forms carry the Adobe marker; plain CMYK a JFIF one too.
TEST(JpegWriter, CmykAndYcckMatchPillowAndCarryTheirMarkers) {
  ScratchFolder folder;
  // Smooth, so that the subsampled YCCK chroma costs little.
  TPnm source{64, 48, 3, std::vector<uint8_t>(64 * 48 * 3)};
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* px = source.Data.data() + (y * 64 + x) * 3;
      px[0] = static_cast<uint8_t>(x * 4);
      px[1] = static_cast<uint8_t>(y * 5);
      px[2] = static_cast<uint8_t>(200 - x * 2);
    }
  // What the writer hands the codec: the settings' conversion of each row.
  std::vector<uint8_t> cmyk(static_cast<size_t>(source.Width) * source.Height * 4);
  auto bitmap = BitmapOf(source);
  for (int32_t y = 0; y < source.Height; ++y)
    ConvertColorRow(bitmap->GetScanline(y), blcmsBGR, cmyk.data() + static_cast<size_t>(y) * source.Width * 4,
                    nullptr, source.Width, blcmsCMYK);
  for (TIOJPEGColorspace space : {ioJPEG_CMYK, ioJPEG_YCbCrK}) {
    SCOPED_TRACE(int(space));
    TIOParams params(nullptr);
    params.SetJPEG_ColorSpace(space);
    params.SetJPEG_Quality(95);
    const TWriteResult w = Write(*bitmap, params);
    ASSERT_FALSE(w.Aborting);
    folder.Write("cmyk.jpg", w.Bytes);
    std::string out;
    ASSERT_TRUE(folder.Run("/usr/bin/python3 -c \"from PIL import Image; im=Image.open('cmyk.jpg'); "
                           "assert im.mode=='CMYK'; open('cmyk.raw','wb').write(im.tobytes())\"",
                           &out))
        << out;
    const std::vector<uint8_t> pillow = folder.Read("cmyk.raw");
    ASSERT_EQ(pillow.size(), cmyk.size());
    std::vector<uint8_t> ours(pillow.size());
    for (size_t i = 0; i < pillow.size(); ++i) ours[i] = static_cast<uint8_t>(255 - pillow[i]);
    double psnr = 0;
    int maxError = 0;
    Compare(ours, cmyk, psnr, maxError);
    EXPECT_GE(psnr, 32);
    const std::vector<TSeg> segs = Segments(w.Bytes);
    int app0 = 0, app14 = 0;
    for (const TSeg& s : segs) {
      app0 += s.Code == 0xE0 && StartsWith(s.Data, "JFIF", 5);
      app14 += s.Code == 0xEE && StartsWith(s.Data, "Adobe", 5);
    }
    EXPECT_EQ(app0, space == ioJPEG_CMYK ? 1 : 0);
    EXPECT_EQ(app14, 1);
  }
}

// The JFIF density is in dots per inch; 0 takes the default, values past
// 16 bits are clamped.
TEST(JpegWriter, ResolutionGoesIntoTheJfifHeader) {
  struct Case {
    int32_t Dpi;
    uint16_t Written;
  } const cases[] = {{72, 72}, {0, 300}, {100000, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Dpi);
    auto bitmap = BitmapOf(jpegtest::TestPicture(8, 8));
    TIOParams params(nullptr);
    params.SetDpiX(c.Dpi);
    params.SetDpiY(c.Dpi);
    const std::vector<TSeg> segs = Segments(Write(*bitmap, params).Bytes);
    ASSERT_FALSE(segs.empty());
    const std::vector<uint8_t>& j = segs[0].Data;
    ASSERT_TRUE(segs[0].Code == 0xE0 && StartsWith(j, "JFIF", 5));
    EXPECT_EQ(j[7], 1);
    EXPECT_EQ((j[8] << 8) | j[9], c.Written);
    EXPECT_EQ((j[10] << 8) | j[11], c.Written);
  }
}

// The kept markers are written sorted after the codec's own header, EXIF
// first among the APP1 markers; an APP14 read from a file is not written
// again. exiftool reads the result without complaint.
TEST(JpegWriter, KeptMarkersAreWrittenInOrder) {
  ScratchFolder folder;
  auto bitmap = BitmapOf(Picture());
  TIOParams params(nullptr);
  TBLMarkerList& list = *params.JPEG_MarkerList();
  const std::vector<uint8_t> com = Bytes("a comment");
  const std::vector<uint8_t> xmp = Bytes(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x='adobe:ns:meta/'/>", 66));
  std::vector<uint8_t> exif = Bytes(std::string("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20));
  const std::vector<uint8_t> adobe = Bytes(std::string("Adobe\0d\0\0\0\0\1", 12));
  const std::vector<uint8_t> app5 = Bytes("other");
  list.AddMarker(0xFE, com.data(), static_cast<uint16_t>(com.size()));
  list.AddMarker(0xEE, adobe.data(), static_cast<uint16_t>(adobe.size()));
  list.AddMarker(0xE1, xmp.data(), static_cast<uint16_t>(xmp.size()));
  list.AddMarker(0xE5, app5.data(), static_cast<uint16_t>(app5.size()));
  list.AddMarker(0xE1, exif.data(), static_cast<uint16_t>(exif.size()));
  const TWriteResult w = Write(*bitmap, params);
  ASSERT_FALSE(w.Aborting);
  std::vector<uint8_t> codes;
  for (const TSeg& s : Segments(w.Bytes))
    if (s.Code >= 0xE0) codes.push_back(s.Code);
  EXPECT_EQ(codes, (std::vector<uint8_t>{0xE0, 0xE1, 0xE1, 0xE5, 0xFE}));
  const std::vector<TSeg> segs = Segments(w.Bytes);
  EXPECT_TRUE(StartsWith(segs[1].Data, "Exif", 4));
  EXPECT_TRUE(StartsWith(segs[2].Data, "http://ns.adobe.com/xap/1.0/", 28));
  folder.Write("m.jpg", w.Bytes);
  std::string out;
  ASSERT_TRUE(folder.Run("exiftool -v3 m.jpg", &out));
  const size_t a0 = out.find("JPEG APP0"), a1 = out.find("JPEG APP1"), a5 = out.find("JPEG APP5"),
               c = out.find("JPEG COM");
  EXPECT_TRUE(a0 < a1 && a1 < a5 && a5 < c) << out;
}

TEST(JpegWriter, IccProfileIsSplitIntoNumberedChunks) {
  TIOParams params(nullptr);
  std::vector<uint8_t> profile(70000);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 7);
  params.InputICCProfile()->LoadFromBuffer(profile.data(), static_cast<int32_t>(profile.size()));
  const uint8_t old[] = "ICC_PROFILE\0\1\1old";
  params.JPEG_MarkerList()->AddMarker(0xE2, old, sizeof old);
  WriteJPEGICCProfile(params);
  TBLMarkerList& list = *params.JPEG_MarkerList();
  ASSERT_EQ(list.Count(), 3);
  const int sizes[] = {32000, 32000, 6000};
  std::vector<uint8_t> joined;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list.GetMarkerType(i), 0xE2);
    ASSERT_EQ(list.GetMarkerLength(i), sizes[i] + 14);
    const uint8_t* d = list.GetMarkerData(i);
    EXPECT_EQ(std::memcmp(d, "ICC_PROFILE\0", 12), 0);
    EXPECT_EQ(d[12], i + 1);
    EXPECT_EQ(d[13], 3);
    joined.insert(joined.end(), d + 14, d + 14 + sizes[i]);
  }
  EXPECT_EQ(joined, profile);
}

// An image with alpha is written blended on white; the caller's bitmap
// keeps its alpha channel.
TEST(JpegWriter, AlphaIsMergedOnWhiteAndKept) {
  ScratchFolder folder;
  TBLBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(16, 16, bl24RGB, 0, 255));  // black
  TBLBitmap* alpha = bitmap.AlphaChannel();
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) static_cast<uint8_t*>(alpha->GetScanline(y))[x] = x < 8 ? 0 : 255;
  TIOParams params(nullptr);
  params.SetJPEG_Quality(95);
  params.SetJPEG_CromaSubsampling(ioJPEG_NONE);
  const TWriteResult w = Write(bitmap, params);
  ASSERT_FALSE(w.Aborting);
  EXPECT_TRUE(bitmap.HasAlphaChannel(false));
  EXPECT_EQ(static_cast<uint8_t*>(bitmap.AlphaChannel()->GetScanline(3))[2], 0);
  const TPnm d = jpegtest::DJpeg(folder, w.Bytes);
  ASSERT_EQ(d.Width, 16);
  EXPECT_GT(d.Data[(3 * 16 + 2) * 3], 240);   // transparent: white
  EXPECT_LT(d.Data[(3 * 16 + 13) * 3], 15);  // opaque: black
}

// A stream that takes only part of the data makes the write fail through
// the aborting flag, not an exception; so does an empty bitmap.
class TShortStream : public vcl::TMemoryStream {
public:
  explicit TShortStream(int64_t Room) : fRoom(Room) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t n = std::min(Count, fRoom);
    fRoom -= n;
    return n > 0 ? vcl::TMemoryStream::Write(Buffer, n) : 0;
  }

private:
  int64_t fRoom;
};

// Aborting from the progress event stops the rows; the file is left
// unfinished (no EOI).
TEST(JpegWriter, AnAbortFromTheProgressEventStopsTheWrite) {
  auto bitmap = BitmapOf(jpegtest::TestPicture(64, 256));
  TIOParams params(nullptr);
  vcl::TMemoryStream ms;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  int calls = 0;
  progress.OnProgress = [&](vcl::TObject*, int32_t percent) {
    ++calls;
    if (percent >= 25) aborting = true;
  };
  WriteJPEGStream(ms, bitmap.get(), params, progress);
  EXPECT_TRUE(aborting);
  EXPECT_GT(calls, 1);
  const std::vector<uint8_t> bytes = StreamBytes(ms);
  EXPECT_FALSE(bytes.size() >= 2 && bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9);
}

TEST(JpegWriter, FailuresSetTheAbortingFlag) {
  auto bitmap = BitmapOf(jpegtest::TestPicture(600, 400));
  TIOParams params(nullptr);
  for (int64_t room : {int64_t{0}, int64_t{100}, int64_t{70000}}) {
    SCOPED_TRACE(room);
    TShortStream s(room);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    EXPECT_NO_THROW(WriteJPEGStream(s, bitmap.get(), params, progress));
    EXPECT_TRUE(aborting);
  }
  TBLBitmap empty;
  vcl::TMemoryStream ms;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WriteJPEGStream(ms, &empty, params, progress);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(ms.Size(), 0);
}

}  // namespace
