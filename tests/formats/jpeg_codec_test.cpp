// The native JPEG codec driven directly, in the order the reader and the
// writer use it: pixels and files against the library's own tools, fatal
// errors, the end of the data, failing streams and the memory cap.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/codecs/codec_availability.h"
#include "formats/codecs/jpeg_codec.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/formats/jpeg_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using jpegtest::CJpeg;
using jpegtest::DJpeg;
using jpegtest::TestPicture;
using jpegtest::TPnm;

std::unique_ptr<vcl::TMemoryStream> StreamOf(const std::vector<uint8_t>& Bytes) {
  auto s = std::make_unique<vcl::TMemoryStream>();
  if (!Bytes.empty()) s->Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  s->SetPosition(0);
  return s;
}

// A memory stream whose reads raise once FailAfter bytes were given, and
// whose writes raise (Throw) or stop short once Capacity bytes were taken.
class TFaultyStream : public vcl::TMemoryStream {
public:
  int64_t FailAfter = INT64_MAX;
  int64_t Capacity = INT64_MAX;
  bool Throw = false;

  int64_t Read(void* Buffer, int64_t Count) override {
    if (Position() + Count > FailAfter) throw vcl::EReadError("medium gone");
    return vcl::TMemoryStream::Read(Buffer, Count);
  }
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t room = std::max<int64_t>(0, Capacity - Position());
    if (Count > room && Throw) throw vcl::EWriteError("disk full");
    return vcl::TMemoryStream::Write(Buffer, std::min(Count, room));
  }
};

constexpr uint8_t kSOF0 = 0xC0, kSOF2 = 0xC2, kSOS = 0xDA;

// Offset of the first marker Code (FF Code) after SOI; npos when none.
size_t FindMarker(const std::vector<uint8_t>& Jpeg, uint8_t Code) {
  for (size_t i = 2; i + 1 < Jpeg.size(); ++i)
    if (Jpeg[i] == 0xFF && Jpeg[i + 1] == Code) return i;
  return std::string::npos;
}

// One decompressor set up as the reader sets it up.
struct TDecoder {
  std::unique_ptr<TBLGenericJPEG> Codec = NativeJPEGAccess()->CreateObj();
  bool Aborting = false;
  std::unique_ptr<vcl::TStream> Stream;

  TDecoder() {
    Codec->Decomp_AllocDecompStruct();
    Codec->CreateErrorManager(&Aborting);
    Codec->Decomp_SetErrorManager();
    Codec->Decomp_CreateDecompress();
  }
  ~TDecoder() {
    Codec->Decomp_DestroyDecompress();
    Codec->Decomp_CleanupReadStream();
    Codec->FreeErrorManager();
    Codec->Decomp_FreeDecompStruct();
  }
  void Open(std::unique_ptr<vcl::TStream> S) {
    Stream = std::move(S);
    Aborting = false;
    Codec->Decomp_SetupReadStream(Stream.get(), &Aborting);
  }
  void Open(const std::vector<uint8_t>& Jpeg) { Open(StreamOf(Jpeg)); }

  // Header to finish; rows as the codec hands them out. MaxRows < 0: all.
  TPnm Decode(BLJ_COLOR_SPACE Out, int32_t Denominator = 1, int32_t MaxRows = -1) {
    Codec->Decomp_SaveMarkers(JPEG_COM, 0xFFFF);
    Codec->Decomp_ReadHeader(true);
    Codec->Decomp_SetOutColorSpace(Out);
    EXPECT_EQ(Codec->Decomp_GetOutColorSpace(), Out);
    Codec->Decomp_SetScale(1, Denominator);
    Codec->Decomp_StartDecompress();
    TPnm p;
    p.Width = Codec->Decomp_GetOutputWidth();
    p.Height = Codec->Decomp_GetOutputHeight();
    p.Channels = Codec->Decomp_GetOutputComponents();
    p.Data.assign(static_cast<size_t>(p.Width) * p.Height * p.Channels, 0);
    const int32_t rows = MaxRows < 0 ? p.Height : MaxRows;
    while (Codec->Decomp_GetOutputScanline() < rows) {
      uint8_t* row = p.Data.data() + static_cast<size_t>(Codec->Decomp_GetOutputScanline()) * p.Width * p.Channels;
      if (Codec->Decomp_ReadScanlines(&row, 1) != 1) break;
    }
    Codec->DisableAbortings();
    Codec->Decomp_FinishDecompress();
    return p;
  }
};

TPnm SwapRB(TPnm P) {
  for (size_t i = 0; i + 2 < P.Data.size(); i += 3) std::swap(P.Data[i], P.Data[i + 2]);
  return P;
}

void ExpectSamePixels(const TPnm& Got, const TPnm& Want, const std::string& Label) {
  ASSERT_EQ(Got.Width, Want.Width) << Label;
  ASSERT_EQ(Got.Height, Want.Height) << Label;
  ASSERT_EQ(Got.Channels, Want.Channels) << Label;
  const auto diff = std::mismatch(Got.Data.begin(), Got.Data.end(), Want.Data.begin());
  EXPECT_TRUE(diff.first == Got.Data.end()) << Label << ": first difference at byte " << (diff.first - Got.Data.begin());
}

std::string ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EBLJpegException& e) {
    return e.Message();
  }
  return "";
}

// ---- Decompression

TEST(JpegCodec, HolderMakesTheNativeCodec) {
  ASSERT_NE(NativeJPEGAccess(), nullptr);
  EXPECT_TRUE(NativeJPEGAvailable());
  EXPECT_NE(NativeJPEGAccess()->CreateObj(), nullptr);
}

// Colour comes out blue first where the library converts (YCbCr and grey
// files), in the file's order for RGB-component files.
TEST(JpegCodec, DecodesAsTheLibraryToolDoes) {
  struct TCase {
    std::string Args;
    BLJ_COLOR_SPACE File, Out;
    int32_t Denominator;
    bool BlueFirst;
  };
  const TCase cases[] = {
      {"-quality 90 -sample 2x2", BLJCS_YCbCr, BLJCS_RGB, 1, true},
      {"-quality 60 -sample 2x1 -restart 1", BLJCS_YCbCr, BLJCS_RGB, 1, true},
      {"-sample 1x1 -progressive", BLJCS_YCbCr, BLJCS_RGB, 1, true},
      {"-arithmetic", BLJCS_YCbCr, BLJCS_RGB, 1, true},
      {"-progressive -arithmetic", BLJCS_YCbCr, BLJCS_RGB, 4, true},
      {"-sample 2x2", BLJCS_YCbCr, BLJCS_RGB, 8, true},
      {"-sample 2x2", BLJCS_YCbCr, BLJCS_YCbCr, 1, false},
      {"-rgb", BLJCS_RGB, BLJCS_RGB, 2, false},
      {"-grayscale", BLJCS_GRAYSCALE, BLJCS_GRAYSCALE, 1, false},
      {"-grayscale -progressive", BLJCS_GRAYSCALE, BLJCS_RGB, 1, true},
  };
  testsupport::ScratchFolder folder;
  const TPnm picture = TestPicture(101, 67);
  for (const TCase& c : cases) {
    const std::string label = c.Args + " /" + std::to_string(c.Denominator);
    const std::vector<uint8_t> jpeg = CJpeg(folder, picture, c.Args);
    TDecoder d;
    d.Open(jpeg);
    const TPnm got = d.Decode(c.Out, c.Denominator);
    EXPECT_EQ(d.Codec->Decomp_GetJpegColorSpace(), c.File) << label;
    EXPECT_EQ(d.Codec->Decomp_GetImageWidth(), 101) << label;
    EXPECT_EQ(d.Codec->Decomp_GetProgressiveMode(), c.Args.find("-progressive") != std::string::npos) << label;
    EXPECT_EQ(d.Codec->GetNumWarnings(), 0) << label;
    EXPECT_FALSE(d.Aborting) << label;
    std::string djpegArgs = "-scale 1/" + std::to_string(c.Denominator);
    if (c.Out == BLJCS_GRAYSCALE) djpegArgs += " -grayscale";
    if (c.Out == BLJCS_YCbCr) {
      // djpeg has no raw YCbCr output: convert what it gives back.
      const TPnm rgb = DJpeg(folder, jpeg);
      ASSERT_EQ(got.Data.size(), rgb.Data.size());
      for (size_t i = 0; i < got.Data.size(); i += 3) {
        const double y = got.Data[i], cb = got.Data[i + 1] - 128.0, cr = got.Data[i + 2] - 128.0;
        EXPECT_NEAR(std::clamp(y + 1.402 * cr, 0.0, 255.0), rgb.Data[i], 2.0) << label;
        EXPECT_NEAR(std::clamp(y + 1.772 * cb, 0.0, 255.0), rgb.Data[i + 2], 2.0) << label;
        if (::testing::Test::HasFailure()) break;
      }
      continue;
    }
    TPnm want = DJpeg(folder, jpeg, djpegArgs);
    if (c.Out == BLJCS_RGB && c.File == BLJCS_GRAYSCALE) {
      // A grey file as colour: three equal samples.
      TPnm grey = DJpeg(folder, jpeg, djpegArgs + " -grayscale");
      want = TPnm{grey.Width, grey.Height, 3, {}};
      for (uint8_t v : grey.Data) want.Data.insert(want.Data.end(), 3, v);
    }
    ExpectSamePixels(got, c.BlueFirst ? SwapRB(want) : want, label);
  }
}

// Header failures: the message and the flag. The end of the data sets the
// flag only when the stream gave nothing, or nothing after the scan header.
TEST(JpegCodec, HeaderFailures) {
  testsupport::ScratchFolder folder;
  const std::vector<uint8_t> grey = CJpeg(folder, TestPicture(16, 16, 1), "-grayscale");
  const size_t sof = FindMarker(grey, kSOF0);  // FF C0 L L P
  const size_t sos = FindMarker(grey, kSOS);
  ASSERT_NE(sof, std::string::npos);
  ASSERT_NE(sos, std::string::npos);
  const size_t scanData = sos + 2 + ((grey[sos + 2] << 8) | grey[sos + 3]);

  std::vector<uint8_t> lossless = grey;
  lossless[sof + 1] = 0xC3;
  std::vector<uint8_t> twelveBit = grey;
  twelveBit[sof + 1] = 0xC1;
  twelveBit[sof + 4] = 12;
  const std::vector<uint8_t> noImage(grey.begin(), grey.begin() + static_cast<std::ptrdiff_t>(sos));
  const std::vector<uint8_t> noScanData(grey.begin(), grey.begin() + static_cast<std::ptrdiff_t>(scanData));
  const std::vector<uint8_t> notJpeg = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};

  struct TCase {
    std::string Name;
    std::vector<uint8_t> Bytes;
    std::string Message;  // empty: the header reads
    bool Aborting;
  };
  const std::string corrupted = "JPEG Corrupted (#";
  const TCase cases[] = {
      {"lossless", lossless, "Unsupported JPEG process (#61)", true},
      {"12-bit", twelveBit, "Unsupported JPEG process (#16)", true},
      {"not a JPEG", notJpeg, corrupted + std::to_string(JERR_NO_SOI + 1) + ")", true},
      {"empty", {}, corrupted + std::to_string(JERR_NO_SOI + 1) + ")", true},
      {"ends before the scan", noImage, corrupted + std::to_string(JERR_SOF_NO_SOS + 1) + ")", true},
      {"ends before the scan data", noScanData, "", true},
      {"whole", grey, "", false},
  };
  for (const TCase& c : cases) {
    TDecoder d;
    d.Open(c.Bytes);
    EXPECT_EQ(ErrorOf([&] { d.Codec->Decomp_ReadHeader(true); }), c.Message) << c.Name;
    EXPECT_EQ(d.Aborting, c.Aborting) << c.Name;
  }
}

// The end of the data inside the scan is no error: the missing part comes
// out as the library makes it, with warnings, as the library's tool shows.
TEST(JpegCodec, CutInsideTheScanDecodesToTheEnd) {
  testsupport::ScratchFolder folder;
  for (const std::string args : {"-sample 2x2", "-progressive"}) {
    std::vector<uint8_t> jpeg = CJpeg(folder, TestPicture(120, 90), args);
    const size_t sos = FindMarker(jpeg, kSOS);
    ASSERT_NE(sos, std::string::npos);
    jpeg.resize(sos + (jpeg.size() - sos) / 2);
    TDecoder d;
    d.Open(jpeg);
    const TPnm got = d.Decode(BLJCS_RGB);
    EXPECT_EQ(d.Codec->Decomp_GetOutputScanline(), 90) << args;
    EXPECT_GT(d.Codec->GetNumWarnings(), 0) << args;
    EXPECT_NE(d.Codec->GetErrMsgCode(), 0) << args;
    EXPECT_FALSE(d.Aborting) << args;
    // The tool ends with status 2 when it warned.
    folder.Write("cut.jpg", jpeg);
    ASSERT_TRUE(folder.Run("djpeg -pnm -outfile cut.pnm cut.jpg || test $? -eq 2"));
    ExpectSamePixels(got, SwapRB(jpegtest::ParsePnm(folder.Read("cut.pnm"))), args);
  }
}

// A progressive or multi-scan file holds all its coefficients until the
// output starts; the rows of blocks the output has passed are given back
// as it goes. Pictures with megabytes of coefficients per component decode
// as the library's tool decodes them: each subsampling, scaled, cut short
// (block smoothing then reads rows of blocks around each one), and one
// file after another through the same codec.
TEST(JpegCodec, LargeMultiScanFilesDecodeAsTheLibraryToolDoes) {
  struct TCase {
    std::string Args;
    BLJ_COLOR_SPACE Out;
    int32_t Denominator;
    size_t CutPercent;  // 0: whole
  };
  const TCase cases[] = {
      {"-progressive -sample 1x1", BLJCS_RGB, 1, 0},
      {"-progressive -sample 2x2", BLJCS_RGB, 1, 0},
      {"-progressive -sample 1x2", BLJCS_RGB, 2, 0},
      {"-progressive -sample 2x1 -arithmetic", BLJCS_RGB, 1, 0},
      {"-progressive -grayscale", BLJCS_GRAYSCALE, 1, 0},
      {"-scans scans.txt -sample 1x1", BLJCS_RGB, 1, 0},
      {"-progressive -sample 1x1", BLJCS_RGB, 1, 30},
      {"-progressive -sample 2x2", BLJCS_RGB, 4, 55},
  };
  testsupport::ScratchFolder folder;
  // One scan per component: a sequential file that is still read whole.
  folder.Write("scans.txt", std::vector<uint8_t>{'0', ';', '1', ';', '2', ';'});
  const TPnm colour = TestPicture(1280, 960);
  const TPnm grey = TestPicture(1280, 960, 1);
  TDecoder d;
  for (const TCase& c : cases) {
    const std::string label = c.Args + " /" + std::to_string(c.Denominator) + " cut " + std::to_string(c.CutPercent);
    std::vector<uint8_t> jpeg = CJpeg(folder, c.Out == BLJCS_GRAYSCALE ? grey : colour, c.Args);
    if (c.CutPercent > 0) jpeg.resize(jpeg.size() * c.CutPercent / 100);
    d.Open(jpeg);
    const TPnm got = d.Decode(c.Out, c.Denominator);
    EXPECT_FALSE(d.Aborting) << label;
    folder.Write("large.jpg", jpeg);
    std::string args = "-scale 1/" + std::to_string(c.Denominator);
    if (c.Out == BLJCS_GRAYSCALE) args += " -grayscale";
    // The tool ends with status 2 when it warned (a cut file).
    ASSERT_TRUE(folder.Run("djpeg -pnm " + args + " -outfile large.pnm large.jpg || test $? -eq 2")) << label;
    const TPnm want = jpegtest::ParsePnm(folder.Read("large.pnm"));
    ExpectSamePixels(got, c.Out == BLJCS_GRAYSCALE ? want : SwapRB(want), label);
  }
}

// After each of these, the same codec reads and decodes the next file.
TEST(JpegCodec, KeptCodecReadsTheNextFile) {
  testsupport::ScratchFolder folder;
  const std::vector<uint8_t> first = CJpeg(folder, TestPicture(200, 150), "-quality 80");
  const std::vector<uint8_t> next = CJpeg(folder, TestPicture(48, 40), "-sample 1x1");
  const TPnm want = SwapRB(DJpeg(folder, next));
  std::vector<uint8_t> lossless = first;
  lossless[FindMarker(lossless, kSOF0) + 1] = 0xC3;

  struct TCase {
    std::string Name;
    std::function<void(TDecoder&)> Spoil;
  };
  const TCase cases[] = {
      {"finished after part of the rows",
       [&](TDecoder& d) {
         d.Open(first);
         const TPnm part = d.Decode(BLJCS_RGB, 1, 20);
         EXPECT_EQ(d.Codec->Decomp_GetOutputScanline(), 20);
         EXPECT_FALSE(d.Aborting);
       }},
      {"header refused",
       [&](TDecoder& d) {
         d.Open(lossless);
         EXPECT_THROW(d.Codec->Decomp_ReadHeader(true), EBLJpegException);
       }},
      {"stream failed inside the scan",
       [&](TDecoder& d) {
         auto s = std::make_unique<TFaultyStream>();
         s->Write(first.data(), static_cast<int64_t>(first.size()));
         s->SetPosition(0);
         s->FailAfter = 1;  // the first read already fails
         d.Open(std::move(s));
         EXPECT_THROW(d.Codec->Decomp_ReadHeader(true), vcl::EReadError);
       }},
      {"started but never read",
       [&](TDecoder& d) {
         d.Open(first);
         d.Codec->Decomp_ReadHeader(true);
         d.Codec->Decomp_StartDecompress();
       }},
  };
  for (const TCase& c : cases) {
    TDecoder d;
    c.Spoil(d);
    d.Open(next);
    ExpectSamePixels(d.Decode(BLJCS_RGB), want, c.Name);
    EXPECT_FALSE(d.Aborting) << c.Name;
    // The decode cleared the flag pointer before finishing; the next
    // stream's errors count again.
    d.Open(lossless);
    EXPECT_THROW(d.Codec->Decomp_ReadHeader(true), EBLJpegException) << c.Name;
    EXPECT_TRUE(d.Aborting) << c.Name;
  }
}

// A file of more scans than the cap stops where the scan past the cap
// starts, says why, and leaves the codec ready for the next file.
TEST(JpegCodec, ScansPastTheCapRaiseAndTheCodecGoesOn) {
  testsupport::ScratchFolder folder;
  const std::vector<uint8_t> base = CJpeg(folder, TestPicture(40, 24), "-progressive -grayscale");
  const std::vector<uint8_t> bomb = jpegtest::WithRepeatedLastScan(base, 3000);
  const std::vector<uint8_t> next = CJpeg(folder, TestPicture(48, 40), "-sample 1x1");
  TDecoder d;
  d.Open(bomb);
  d.Codec->Decomp_ReadHeader(true);
  EXPECT_EQ(ErrorOf([&] { d.Codec->Decomp_StartDecompress(); }),
            "JPEG has too many scans (more than " + std::to_string(kJPEGMaxScans) + ")");
  EXPECT_TRUE(d.Aborting);
  d.Open(next);
  ExpectSamePixels(d.Decode(BLJCS_RGB), SwapRB(DJpeg(folder, next)), "after the refused file");
  EXPECT_FALSE(d.Aborting);
}

// Tables from a stream of their own (as TIFF keeps them) serve the image
// stream that follows, which holds none.
TEST(JpegCodec, TablesFromASeparateStream) {
  testsupport::ScratchFolder folder;
  const std::vector<uint8_t> jpeg = CJpeg(folder, TestPicture(64, 48), "-quality 85");
  std::vector<uint8_t> tables = {0xFF, 0xD8}, image = {0xFF, 0xD8};
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t code = jpeg[i + 1];
    const size_t end = code == kSOS ? jpeg.size() : i + 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
    std::vector<uint8_t>& to = code == 0xDB || code == 0xC4 ? tables : image;
    to.insert(to.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
  }
  tables.insert(tables.end(), {0xFF, 0xD9});
  ASSERT_GT(tables.size(), 200u);

  TDecoder d;
  d.Open(tables);
  d.Codec->Decomp_ReadHeader(false);
  d.Open(image);
  ExpectSamePixels(d.Decode(BLJCS_RGB), SwapRB(DJpeg(folder, jpeg)), "abbreviated");
  EXPECT_FALSE(d.Aborting);
}

// A stream exception leaves the operation as it was raised, whichever
// library call was running.
TEST(JpegCodec, StreamExceptionsPassThrough) {
  testsupport::ScratchFolder folder;
  // Larger than one read buffer, so that the failure comes mid-scan.
  const std::vector<uint8_t> jpeg = CJpeg(folder, TestPicture(600, 400), "-quality 100 -sample 1x1");
  ASSERT_GT(jpeg.size(), 70000u);
  for (const bool progressive : {false, true}) {
    const std::vector<uint8_t> bytes = progressive ? CJpeg(folder, TestPicture(600, 400), "-quality 100 -progressive")
                                                   : jpeg;
    auto s = std::make_unique<TFaultyStream>();
    s->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    s->SetPosition(0);
    s->FailAfter = 65536;
    TDecoder d;
    d.Open(std::move(s));
    d.Codec->Decomp_ReadHeader(true);
    try {
      // A progressive file is read whole when the decompression starts.
      d.Codec->Decomp_StartDecompress();
      std::vector<uint8_t> row(600 * 3);
      uint8_t* p = row.data();
      while (d.Codec->Decomp_GetOutputScanline() < 400) d.Codec->Decomp_ReadScanlines(&p, 1);
      ADD_FAILURE() << "no exception, progressive " << progressive;
    } catch (const vcl::EReadError& e) {
      EXPECT_EQ(e.Message(), "medium gone");
    }
  }
}

// ---- Compression

struct TEncodeSettings {
  BLJ_COLOR_SPACE File = BLJCS_YCbCr;
  int32_t Quality = 75;
  int32_t H = 2, V = 2;
  bool Progressive = false;
};

// The writer's order of operations; rows as they lie in Rows.
using TMarkers = std::vector<std::pair<int32_t, std::string>>;

std::vector<uint8_t> Encode(const TPnm& Rows, BLJ_COLOR_SPACE In, const TEncodeSettings& S, vcl::TStream* Out,
                            bool* Aborting, const TMarkers& Markers = {}) {
  std::unique_ptr<TBLGenericJPEG> c = NativeJPEGAccess()->CreateObj();
  c->Comp_AllocCompStruct();
  c->CreateErrorManager(Aborting);
  c->Comp_SetErrorManager();
  c->Comp_CreateCompress();
  c->Comp_SetupWriteStream(Out, Aborting);
  struct TClose {
    TBLGenericJPEG& c;
    ~TClose() {
      c.Comp_DestroyCompress();
      c.Comp_CleanupWriteStream();
      c.FreeErrorManager();
      c.Comp_FreeCompStruct();
    }
  } close{*c};
  c->Comp_SetImageWidth(Rows.Width);
  c->Comp_SetImageHeight(Rows.Height);
  c->Comp_SetInputComponents(Rows.Channels);
  c->Comp_SetInColorSpace(In);
  c->Comp_SetDefaults();
  c->Comp_SetColorSpace(S.File);
  c->Comp_SetQuality(S.Quality, true);
  if (S.File == BLJCS_YCbCr) c->Comp_SetSampleFactor(0, S.H, S.V);
  if (S.Progressive) c->Comp_SimpleProgression();
  c->Comp_StartCompress(true);
  for (const auto& [code, data] : Markers)
    c->Comp_WriteMarker(code, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size()));
  while (c->Comp_GetNextScanlineIndex() < Rows.Height) {
    uint8_t* row = const_cast<uint8_t*>(Rows.Row(c->Comp_GetNextScanlineIndex()));
    if (c->Comp_WriteScanlines(&row, 1) != 1) break;
  }
  if (!*Aborting) c->Comp_FinishCompress();
  auto* ms = dynamic_cast<vcl::TMemoryStream*>(Out);
  if (ms == nullptr) return {};
  const auto* data = static_cast<const uint8_t*>(ms->Memory());
  return std::vector<uint8_t>(data, data + ms->Size());
}

// Blue-first rows become the same file the library's tool makes from the
// picture (RGB-component files take their rows in file order).
TEST(JpegCodec, EncodesAsTheLibraryToolDoes) {
  struct TCase {
    std::string Args;
    TEncodeSettings Settings;
    bool BlueFirst;
  };
  const TCase cases[] = {
      {"-quality 90 -sample 2x2", {BLJCS_YCbCr, 90, 2, 2, false}, true},
      {"-quality 75 -sample 2x1", {BLJCS_YCbCr, 75, 2, 1, false}, true},
      {"-quality 50 -sample 1x1 -progressive", {BLJCS_YCbCr, 50, 1, 1, true}, true},
      {"-quality 80 -grayscale", {BLJCS_GRAYSCALE, 80, 1, 1, false}, true},
      {"-quality 85 -rgb", {BLJCS_RGB, 85, 1, 1, false}, false},
  };
  testsupport::ScratchFolder folder;
  const TPnm picture = TestPicture(77, 45);
  for (const TCase& c : cases) {
    bool aborting = false;
    vcl::TMemoryStream out;
    std::vector<uint8_t> ours = Encode(c.BlueFirst ? SwapRB(picture) : picture, BLJCS_RGB, c.Settings, &out, &aborting);
    EXPECT_FALSE(aborting) << c.Args;
    const std::vector<uint8_t> want = CJpeg(folder, picture, c.Args);
    EXPECT_TRUE(ours == want) << c.Args << ": " << ours.size() << " bytes against " << want.size();
  }
}

// Markers follow the codec's own header in the order written and come back
// from the header read in file order; one over the segment limit is refused.
TEST(JpegCodec, MarkersWrittenAndSaved) {
  const TMarkers markers = {{JPEG_COM, "first"}, {JPEG_APP0 + 5, "app5"}, {JPEG_COM, "second"}};
  bool aborting = false;
  vcl::TMemoryStream out;
  const std::vector<uint8_t> jpeg = Encode(TestPicture(16, 16), BLJCS_RGB, {}, &out, &aborting, markers);
  TDecoder d;
  d.Open(jpeg);
  for (int32_t code = JPEG_APP0; code <= JPEG_APP0 + 15; ++code) d.Codec->Decomp_SaveMarkers(code, 0xFFFF);
  d.Codec->Decomp_SaveMarkers(JPEG_COM, 0xFFFF);
  d.Codec->Decomp_ReadHeader(true);
  TMarkers seen;
  for (d.Codec->Decomp_GetMarkerList(); d.Codec->HasMarkers(); d.Codec->GetMarkerNext())
    seen.emplace_back(d.Codec->GetMarkerID(), std::string(reinterpret_cast<const char*>(d.Codec->GetMarkerData()),
                                                          static_cast<size_t>(d.Codec->GetMarkerLength())));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, JPEG_APP0);
  EXPECT_EQ(seen[0].second.substr(0, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(TMarkers(seen.begin() + 1, seen.end()), markers);

  const TMarkers tooLong = {{JPEG_COM, std::string(65534, 'x')}};
  EXPECT_EQ(ErrorOf([&] { Encode(TestPicture(16, 16), BLJCS_RGB, {}, &out, &aborting, tooLong); }),
            "JPEG Corrupted (#" + std::to_string(JERR_BAD_LENGTH + 1) + ")");
}

// Four-component rows pass unconverted to CMYK files and through the
// library's conversion to YCCK files.
TEST(JpegCodec, FourComponentRoundTrip) {
  TPnm cmyk{40, 24, 4, {}};
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) {
      const uint8_t v[4] = {static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 10), 128, static_cast<uint8_t>(200 - x)};
      cmyk.Data.insert(cmyk.Data.end(), v, v + 4);
    }
  for (const BLJ_COLOR_SPACE file : {BLJCS_CMYK, BLJCS_YCCK}) {
    bool aborting = false;
    vcl::TMemoryStream out;
    const std::vector<uint8_t> jpeg = Encode(cmyk, BLJCS_CMYK, {file, 98, 1, 1, false}, &out, &aborting);
    ASSERT_FALSE(aborting);
    TDecoder d;
    d.Open(jpeg);
    const TPnm back = d.Decode(BLJCS_CMYK);
    EXPECT_EQ(d.Codec->Decomp_GetJpegColorSpace(), file);
    ASSERT_EQ(back.Data.size(), cmyk.Data.size());
    int worst = 0;
    for (size_t i = 0; i < back.Data.size(); ++i) worst = std::max(worst, std::abs(back.Data[i] - cmyk.Data[i]));
    EXPECT_LE(worst, 8) << file;
  }
}

// A short write marks the output as failed and the work goes on; an
// exception of the stream leaves the operation as it was raised.
TEST(JpegCodec, FailingOutput) {
  const TPnm picture = SwapRB(TestPicture(300, 300));
  struct TCase {
    std::string Name;
    int64_t Capacity;
    bool Throw;
  };
  const TCase cases[] = {
      {"short at the end", 100, false},
      {"short while writing", 70000, false},
      {"raising", 100, true},
  };
  for (const TCase& c : cases) {
    TFaultyStream out;
    out.Capacity = c.Capacity;
    out.Throw = c.Throw;
    bool aborting = false;
    TEncodeSettings s;
    s.Quality = 100;
    s.H = s.V = 1;
    if (c.Throw) {
      EXPECT_THROW(Encode(picture, BLJCS_RGB, s, &out, &aborting), vcl::EWriteError) << c.Name;
      continue;
    }
    Encode(picture, BLJCS_RGB, s, &out, &aborting);
    EXPECT_TRUE(aborting) << c.Name;
    EXPECT_EQ(out.Size(), c.Capacity) << c.Name;
  }
}

// ---- Memory

// A progressive frame of 65500 x 65500 on a few hundred bytes would need
// 13 GB of coefficients: refused before anything is allocated. A flat
// picture that truly backs its coefficients still decodes.
TEST(JpegCodec, CoefficientMemoryIsBackedByTheData) {
  testsupport::ScratchFolder folder;
  std::vector<uint8_t> huge = CJpeg(folder, TestPicture(16, 16), "-progressive");
  const size_t sof = FindMarker(huge, kSOF2);
  ASSERT_NE(sof, std::string::npos);
  // The library's largest dimension.
  for (size_t i : {sof + 5, sof + 7}) huge[i] = 0xFF;
  for (size_t i : {sof + 6, sof + 8}) huge[i] = 0xDC;
  ASSERT_LT(huge.size(), 1000u);

  TDecoder d;
  d.Open(huge);
  d.Codec->Decomp_ReadHeader(true);
  EXPECT_EQ(d.Codec->Decomp_GetImageWidth(), 65500);
  EXPECT_EQ(ErrorOf([&] { d.Codec->Decomp_StartDecompress(); }),
            "JPEG Corrupted (#" + std::to_string(JERR_NO_BACKING_STORE + 1) + ")");
  EXPECT_EQ(d.Codec->GetErrMsgCode(), JERR_NO_BACKING_STORE);

  // 8000 x 8000 grey and flat: 128 MB of coefficients, above what a short
  // stream may claim unbacked.
  TPnm flat{8000, 8000, 1, std::vector<uint8_t>(8000 * 8000, 90)};
  const std::vector<uint8_t> backed = CJpeg(folder, flat, "-grayscale -progressive");
  d.Open(backed);
  const TPnm rows = d.Decode(BLJCS_GRAYSCALE, 1, 8);
  EXPECT_EQ(rows.Width, 8000);
  EXPECT_EQ(rows.Row(7)[7999], 90);
  EXPECT_FALSE(d.Aborting);
}

}  // namespace
