// The camera-raw processor and converter over LibRaw, checked against
// LibRaw's own tools (dcraw_emu, raw-identify, simple_dcraw) on DNGs built
// by the tests.
#include "platform/codecplugin/bllib_raw.h"
#include "platform/rtl/streams.h"

#include <cstring>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/dng_builder.h"
#include "tests/support/resident_growth.h"
#include "tests/support/scratch_folder.h"

namespace {

using codecplugin::CreateRawProcessor;
using codecplugin::TRawImage;
using codecplugin::TRawImageKind;
using codecplugin::TRawProcessor;
using testsupport::BuildDng;
using testsupport::RawIdentifyField;
using testsupport::DngOptions;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// An RGB picture: Width x Height x 3 samples, 8 or 16 bits.
struct Picture {
  int32_t Width = 0, Height = 0, Bits = 8;
  // Rows follow each other without padding. 8-bit values are stored unscaled in the 16-bit slots,
  // so one comparison serves both depths.
  std::vector<uint16_t> Samples;
};

// Reads a binary PPM (P6), 8 or 16 bits (big-endian).
Picture ReadPpm(const std::vector<uint8_t>& Data) {
  Picture p;
  // Only the first 64 bytes are parsed as text, enough for the four header words; the min keeps
  // shorter data from being read past its end. A header with comment lines would not parse.
  std::string header(Data.begin(), Data.begin() + std::min<size_t>(Data.size(), 64));
  std::istringstream in(header);
  std::string magic;
  int maxval = 0;
  in >> magic >> p.Width >> p.Height >> maxval;
  EXPECT_EQ(magic, "P6");
  // Exactly one whitespace byte separates the header from the samples. For "P6", "64 48" and "255"
  // on lines of their own, the stream stops at 12 and the samples start at 13.
  const size_t start = size_t(in.tellg()) + 1;
  // PPM stores a sample in two bytes as soon as the maximum exceeds 255.
  p.Bits = maxval > 255 ? 16 : 8;
  const size_t n = size_t(p.Width) * p.Height * 3;
  p.Samples.resize(n);
  const size_t bytes = p.Bits / 8;
  // Samples already has its full size here, filled with zeros, so a caller that goes on to compare
  // the picture stays within bounds.
  if (Data.size() < start + n * bytes) {
    ADD_FAILURE() << "short PPM";
    return p;
  }
  for (size_t i = 0; i < n; ++i)
    p.Samples[i] = bytes == 2 ? uint16_t(Data[start + 2 * i] << 8 | Data[start + 2 * i + 1]) : Data[start + i];
  return p;
}

// The processor's image as a picture (grey expands to RGB).
Picture FromImage(const TRawImage& Image) {
  Picture p;
  p.Width = Image.Width();
  p.Height = Image.Height();
  p.Bits = Image.Bits();
  const int colors = Image.Colors();
  // CopyRow fills a row without padding: width times colours times bytes per sample.
  std::vector<uint8_t> row(size_t(p.Width) * colors * (p.Bits / 8));
  for (int32_t y = 0; y < p.Height; ++y) {
    EXPECT_TRUE(Image.CopyRow(y, row.data()));
    for (int32_t x = 0; x < p.Width; ++x)
      for (int c = 0; c < 3; ++c) {
        // Counted in samples, not bytes: pixel 2, green of an RGB row is 2 * 3 + 1 = 7, at bytes
        // 14 and 15 when there are 16 bits. With other than three colours the pixel's first sample
        // is taken three times.
        const size_t i = size_t(x) * colors + (colors == 3 ? c : 0);
        uint16_t v = 0;
        // The image holds 16-bit samples in the machine's own byte order, unlike the PPM, so they
        // are copied as they are and not put together from high and low byte.
        if (p.Bits == 16)
          std::memcpy(&v, &row[2 * i], 2);
        else
          v = row[i];
        p.Samples.push_back(v);
      }
  }
  return p;
}

// The size checks come first and leave this function on a mismatch, which keeps the loop from
// indexing past the end of Theirs. They do not end the calling test.
void ExpectSamePicture(const Picture& Ours, const Picture& Theirs, const std::string& What) {
  ASSERT_EQ(Ours.Width, Theirs.Width) << What;
  ASSERT_EQ(Ours.Height, Theirs.Height) << What;
  ASSERT_EQ(Ours.Bits, Theirs.Bits) << What;
  size_t differ = 0;
  // Differences are counted so that a wrong picture gives one failure with a number, not one for
  // each sample.
  for (size_t i = 0; i < Ours.Samples.size(); ++i) differ += Ours.Samples[i] != Theirs.Samples[i];
  EXPECT_EQ(differ, 0u) << What;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; callers therefore test
// the pointer themselves before using it.
std::unique_ptr<TRawProcessor> Processor() {
  EXPECT_TRUE(codecplugin::RawProcessorAvailable());
  auto p = CreateRawProcessor();
  EXPECT_NE(p, nullptr);
  return p;
}

// Develops Data with the options Setup sets.
std::unique_ptr<TRawImage> Develop(const std::vector<uint8_t>& Data, const std::function<void(TRawProcessor&)>& Setup,
                                   TRawProcessor** Keep = nullptr, std::unique_ptr<TRawProcessor>* Holder = nullptr) {
  auto p = Processor();
  if (p == nullptr) return nullptr;
  // Options go in before the open, because the output size the processor reports right after
  // opening already depends on them.
  if (Setup) Setup(*p);
  // The steps build on each other: open, unpack image 0, process, then make the image. A failed
  // step is reported and the later ones still run, so the caller has to expect a null image.
  EXPECT_EQ(p->Open(Data.data(), Data.size()), 0);
  EXPECT_EQ(p->Unpack(0), 0);
  EXPECT_EQ(p->Process(), 0);
  auto image = p->MakeOutputImage();
  EXPECT_EQ(p->ErrorState(), 0);
  if (image != nullptr) {
    EXPECT_EQ(image->Kind(), TRawImageKind::Bitmap);
    // The size announced by the processor has to be that of the finished image, with turning and
    // halving included.
    EXPECT_EQ(image->Width(), p->OutputWidth());
    EXPECT_EQ(image->Height(), p->OutputHeight());
  }
  if (Keep != nullptr) *Keep = p.get();
  if (Holder != nullptr) *Holder = std::move(p);
  return image;
}

// Pairs the tool's command-line words with the setter calls that must produce the same pixels.
struct DevelopCase {
  const char* ToolOptions;  // dcraw_emu's words
  // Empty for the processor's defaults; otherwise run on a fresh processor before it opens the
  // file.
  std::function<void(TRawProcessor&)> Setup;
};

TEST(RawProcessor, DevelopsAsDcrawEmuWithTheSameOptions) {
  ScratchFolder dir;
  DngOptions o;
  // Orientation 6 means a quarter turn, so every case also compares the turning, and -t 0 and -t 3
  // have something to override.
  o.Orientation = 6;
  const std::vector<uint8_t> dng = BuildDng(o);
  dir.Write("a.dng", dng);
  // Red, green, blue and second green, in the order the tool takes them after -r.
  const double mul[4] = {2.0, 1.0, 1.5, 1.0};
  const std::vector<DevelopCase> cases = {
      {"", nullptr},
      {"-w", [](TRawProcessor& p) { p.SetCameraWhiteBalance(true); }},
      {"-a", [](TRawProcessor& p) { p.SetAutoWhiteBalance(true); }},
      {"-h", [](TRawProcessor& p) { p.SetHalfSize(true); }},
      {"-o 0", [](TRawProcessor& p) { p.SetOutputColorSpace(0); }},
      {"-o 4", [](TRawProcessor& p) { p.SetOutputColorSpace(4); }},
      {"-q 0", [](TRawProcessor& p) { p.SetInterpolationQuality(0); }},
      {"-q 1", [](TRawProcessor& p) { p.SetInterpolationQuality(1); }},
      {"-q 2", [](TRawProcessor& p) { p.SetInterpolationQuality(2); }},
      {"-q 4", [](TRawProcessor& p) { p.SetInterpolationQuality(4); }},
      {"-6", [](TRawProcessor& p) { p.SetOutputBits(16); }},
      {"-4",
       [](TRawProcessor& p) {
         // The tool's -4 is shorthand for linear 16-bit output, which takes three settings here:
         // the depth, a gamma of 1 with slope 1, and no automatic brightening.
         p.SetOutputBits(16);
         p.SetGamma(1, 1);
         p.SetNoAutoBrightness(true);
       }},
      {"-b 2.5", [](TRawProcessor& p) { p.SetBrightness(2.5); }},
      {"-W", [](TRawProcessor& p) { p.SetNoAutoBrightness(true); }},
      {"-g 2.4 12.92", [](TRawProcessor& p) { p.SetGamma(2.4, 12.92); }},
      {"-C 1.002 0.998",
       [](TRawProcessor& p) {
         // The tool's -C takes the red factor first, then the blue one.
         p.SetRedScale(1.002);
         p.SetBlueScale(0.998);
       }},
      {"-f", [](TRawProcessor& p) { p.SetFourColorRGB(true); }},
      {"-H 2", [](TRawProcessor& p) { p.SetHighlightMode(2); }},
      {"-r 2 1 1.5 1", [mul](TRawProcessor& p) { p.SetUserMultipliers(mul); }},
      {"-t 0", [](TRawProcessor& p) { p.SetFlip(0); }},
      {"-t 3", [](TRawProcessor& p) { p.SetFlip(3); }},
  };
  for (const DevelopCase& c : cases) {
    const std::string what = std::string("dcraw_emu ") + c.ToolOptions;
    // -Z names the output file. Each case overwrites the same one, so it has to be read before the
    // next round.
    RunTool("dcraw_emu " + std::string(c.ToolOptions) + " -Z " + dir.File("out.ppm") + " " + dir.File("a.dng"));
    const Picture theirs = ReadPpm(dir.Read("out.ppm"));
    auto image = Develop(dng, c.Setup);
    ASSERT_NE(image, nullptr) << what;
    ExpectSamePicture(FromImage(*image), theirs, what);
  }
}

TEST(RawProcessor, InformationMatchesRawIdentify) {
  ScratchFolder dir;
  DngOptions o;
  // Width and height differ, and neither is the usual 64 x 48, so swapped or default values would
  // show up below.
  o.Width = 66;
  o.Height = 44;
  o.Orientation = 8;
  o.WithGps = true;
  o.PreviewJpeg = testsupport::MakeJpeg(96, 64);
  o.PreviewWidth = 96;
  o.PreviewHeight = 64;
  const std::vector<uint8_t> dng = BuildDng(o);
  dir.Write("b.dng", dng);
  const std::string report = "\n" + RunTool("raw-identify -v " + dir.File("b.dng"));

  auto p = Processor();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Open(dng.data(), dng.size()), 0);
  // Writes a size as the report does, for example "66 x 44".
  auto size = [](int32_t W, int32_t H) { return std::to_string(W) + " x " + std::to_string(H); };
  // The indexes run make, model, software and then an empty name; the report joins the first two
  // and adds the camera ID.
  EXPECT_EQ(RawIdentifyField(report, "Camera"), p->CameraName(0) + " " + p->CameraName(1) + " ID: 0x0");
  EXPECT_EQ(p->CameraName(0), "Tolvane Optics");
  EXPECT_EQ(p->CameraName(1), "TV-1");
  EXPECT_EQ(p->CameraName(2), "dng builder");
  EXPECT_EQ(p->CameraName(3), "");
  EXPECT_EQ(RawIdentifyField(report, "Full size"), size(p->SensorWidth(), p->SensorHeight()));
  EXPECT_EQ(RawIdentifyField(report, "Output size"), size(p->OutputWidth(), p->OutputHeight()));
  EXPECT_EQ(RawIdentifyField(report, "Thumb size"), size(p->PreviewWidth(), p->PreviewHeight()));
  EXPECT_EQ(RawIdentifyField(report, "Image flip"), std::to_string(p->Orientation()));
  EXPECT_EQ(RawIdentifyField(report, "Number of raw images"), std::to_string(p->ImageCount()));
  // Tag 8 turns the picture a quarter, so the 66 x 44 image comes out 44 wide. The tag itself is
  // reported as LibRaw's own flip code, in which that turn is 5.
  EXPECT_EQ(p->OutputWidth(), 44);
  EXPECT_EQ(p->Orientation(), 5);

  const codecplugin::TRawCameraInfo camera = p->CameraInfo();
  EXPECT_EQ(camera.Make, "Tolvane Optics");
  EXPECT_EQ(camera.Model, "TV-1");
  EXPECT_EQ(camera.Software, "dng builder");
  EXPECT_EQ(p->LensInfo().LensModel, "TV 35mm F2");
  const codecplugin::TRawOtherInfo other = p->OtherInfo();
  // The speed is a floating-point value, cut to a whole number to match the text of the report.
  EXPECT_EQ(RawIdentifyField(report, "ISO speed"), std::to_string(int(other.ISOSpeed)));
  // Compared with float tolerance, since values such as 1/125 and 5.6 have no exact binary form.
  EXPECT_FLOAT_EQ(other.Shutter, 1.0f / 125);
  EXPECT_FLOAT_EQ(other.Aperture, 5.6f);
  EXPECT_FLOAT_EQ(other.FocalLength, 35.0f);
  EXPECT_NE(other.Timestamp, 0);
  // Latitude and longitude are held as degrees, minutes and seconds, so index 0 is 48 degrees and
  // index 2 is 24.5 seconds. The time stamp is split likewise into hours, minutes and seconds.
  EXPECT_FLOAT_EQ(other.GPS.Latitude[0], 48);
  EXPECT_FLOAT_EQ(other.GPS.Latitude[2], 24.5f);
  EXPECT_FLOAT_EQ(other.GPS.Longitude[2], 7.75f);
  EXPECT_FLOAT_EQ(other.GPS.Altitude, 35.5f);
  EXPECT_FLOAT_EQ(other.GPS.TimeStamp[1], 34);
  EXPECT_EQ(other.GPS.LatitudeRef, 'N');
  EXPECT_EQ(other.GPS.LongitudeRef, 'E');
}

TEST(RawProcessor, OrientationAndOutputSizeFollowTheTagAndTheFlipOption) {
  struct Case {
    uint16_t Tag;
    int32_t Flip;  // option; -2 leaves it
    // What the processor has to report right after the open, with no unpacking done.
    int32_t Orientation, Width, Height;
  };
  // Tags 1, 3, 6 and 8 become the flip codes 0, 3, 6 and 5, and the last two swap width and
  // height. The flip option changes only the output size: with tag 6 and flip 0 the size stays 64
  // x 48 while the orientation is still 6.
  const Case cases[] = {
      {1, -2, 0, 64, 48}, {3, -2, 3, 64, 48}, {6, -2, 6, 48, 64}, {8, -2, 5, 48, 64},
      {6, 0, 6, 64, 48},  {1, 6, 0, 48, 64},  {6, -2, 6, 24, 32},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    DngOptions o;
    o.Orientation = c.Tag;
    const std::vector<uint8_t> dng = BuildDng(o);
    auto p = Processor();
    ASSERT_NE(p, nullptr);
    if (c.Flip != -2) p->SetFlip(c.Flip);
    // Tied to the position of the last row in the table, where 48 x 64 halves to 24 x 32. A row
    // inserted before it would move the half-size option to the wrong case.
    if (i == 6) p->SetHalfSize(true);
    ASSERT_EQ(p->Open(dng.data(), dng.size()), 0) << i;
    EXPECT_EQ(p->Orientation(), c.Orientation) << i;
    EXPECT_EQ(p->OutputWidth(), c.Width) << i;
    EXPECT_EQ(p->OutputHeight(), c.Height) << i;
  }
}

TEST(RawProcessor, PreviewIsTheEmbeddedJpegAsSimpleDcrawGivesIt) {
  ScratchFolder dir;
  DngOptions o;
  o.PreviewJpeg = testsupport::MakeJpeg(160, 120);
  o.PreviewWidth = 160;
  o.PreviewHeight = 120;
  const std::vector<uint8_t> dng = BuildDng(o);
  dir.Write("c.dng", dng);
  // The tool writes the preview next to its input, with .thumb.jpg added to the name.
  RunTool("simple_dcraw -e " + dir.File("c.dng"));
  const std::vector<uint8_t> theirs = dir.Read("c.dng.thumb.jpg");
  ASSERT_FALSE(theirs.empty());

  auto p = Processor();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Open(dng.data(), dng.size()), 0);
  EXPECT_EQ(p->PreviewWidth(), 160);
  EXPECT_EQ(p->PreviewHeight(), 120);
  // Index -1 selects the embedded preview; 0 and up are the raw images.
  ASSERT_EQ(p->Unpack(-1), 0);
  auto preview = p->MakePreviewImage();
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->Kind(), TRawImageKind::JPEG);
  // The preview is handed over still compressed, so it must equal the tool's file byte for byte.
  EXPECT_EQ(std::vector<uint8_t>(preview->Data(), preview->Data() + preview->DataSize()), theirs);
  std::vector<uint8_t> row(16);
  // A compressed preview has no rows to give, so CopyRow refuses even row 0.
  EXPECT_FALSE(preview->CopyRow(0, row.data()));

  // The converter's -e decodes it to rows, as djpeg does.
  RunTool("djpeg -pnm -outfile " + dir.File("t.ppm") + " " + dir.File("c.dng.thumb.jpg"));
  const Picture djpeg = ReadPpm(dir.Read("t.ppm"));
  vcl::TMemoryStream stream;
  stream.WriteBuffer(dng.data(), int64_t(dng.size()));
  stream.SetPosition(0);
  std::string error;
  // The words par.000 and par.111 frame the argument list, and the -e between them asks for the
  // preview in place of the developed image.
  auto result = codecplugin::RunLegacyRawConverter(stream, {"par.000", "-e", "par.111"}, {}, error);
  ASSERT_NE(result, nullptr) << error;
  ASSERT_TRUE(result->HasImage());
  Picture ours;
  // The first two integer outputs are the width and height of the image delivered. Bits keeps its
  // default of 8, the depth of a decoded JPEG.
  ours.Width = result->IntOutput(0);
  ours.Height = result->IntOutput(1);
  std::vector<uint8_t> line(size_t(ours.Width) * 3);
  for (int32_t y = 0; y < ours.Height; ++y) {
    ASSERT_TRUE(result->CopyRow(y, line.data()));
    ours.Samples.insert(ours.Samples.end(), line.begin(), line.end());
  }
  // Valid rows run from 0 to the height less one, so with 120 rows number 120 is refused.
  EXPECT_FALSE(result->CopyRow(ours.Height, line.data()));
  ExpectSamePicture(ours, djpeg, "-e");
}

TEST(RawProcessor, UncompressedThumbnailComesAsABitmapPreview) {
  ScratchFolder dir;
  // Default options give the file an uncompressed thumbnail, which the tool writes as a PPM and
  // not as a JPEG.
  const std::vector<uint8_t> dng = BuildDng(DngOptions{});
  dir.Write("t.dng", dng);
  RunTool("simple_dcraw -e " + dir.File("t.dng"));
  const Picture theirs = ReadPpm(dir.Read("t.dng.thumb.ppm"));

  auto p = Processor();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Open(dng.data(), dng.size()), 0);
  EXPECT_EQ(p->MakePreviewImage(), nullptr);  // not unpacked yet
  ASSERT_EQ(p->Unpack(-1), 0);
  auto preview = p->MakePreviewImage();
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->Kind(), TRawImageKind::Bitmap);
  EXPECT_EQ(preview->Colors(), 3);
  // A bitmap preview can be read row by row, unlike the JPEG kind, so it goes through the same
  // conversion as a developed image.
  ExpectSamePicture(FromImage(*preview), theirs, "thumbnail");
  // Fixes the expected width, so two empty pictures could not pass as equal.
  EXPECT_EQ(theirs.Width, 16);
}

TEST(RawProcessor, RefusesPicturesThatAreNotRaw) {
  ScratchFolder dir;
  RunTool("convert -size 64x48 gradient:red-blue " + dir.File("p.tif"));
  RunTool("convert -size 64x48 gradient:red-blue -depth 16 " + dir.File("p16.tif"));
  RunTool("convert -size 64x48 gradient:red-blue " + dir.File("p.jpg"));
  RunTool("convert -size 64x48 gradient:red-blue " + dir.File("p.png"));
  // A plain picture that says it comes from a camera.
  RunTool("exiftool -q -Make=Canon -Model='Canon EOS 5D' -o " + dir.File("canon.tif") + " " + dir.File("p16.tif"));
  for (const char* name : {"p.tif", "p16.tif", "p.jpg", "p.png", "canon.tif"}) {
    const std::vector<uint8_t> data = dir.Read(name);
    // Open would refuse an empty file as well, so without this check a conversion that produced
    // nothing would let the test pass for the wrong reason.
    ASSERT_FALSE(data.empty()) << name;
    auto p = Processor();
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->Open(data.data(), data.size()), 0) << name;
    // After a refused open the processor must stay unusable: no size, no unpacking, no image.
    EXPECT_EQ(p->OutputWidth(), 0) << name;
    EXPECT_NE(p->Unpack(0), 0) << name;
    EXPECT_EQ(p->MakeOutputImage(), nullptr) << name;
  }
}

TEST(RawProcessor, RefusesClaimedSizesBeyondTheLimitsBeforeUnpacking) {
  struct Case {
    uint32_t Width, Height;
  };
  // The first two sizes are too long on one side only, with just 700000 pixels in all. 30000 x
  // 30000 has sides that fit in 16 bits but comes to 900 million pixels, so the area has to be
  // checked as well as the sides.
  for (const Case c : {Case{70000, 10}, Case{10, 70000}, Case{30000, 30000}, Case{65535, 65535}}) {
    DngOptions o;
    o.ClaimedWidth = c.Width;
    o.ClaimedHeight = c.Height;
    const std::vector<uint8_t> dng = BuildDng(o);
    // Made before the measurement starts, so the cost of creating it is not counted as growth.
    auto p = Processor();
    ASSERT_NE(p, nullptr);
    // Refused at the open, so nothing of the claimed size (gigabytes) is
    // allocated and filled: the peak resident size would show it.
    const testsupport::ResidentGrowth memory;
    EXPECT_NE(p->Open(dng.data(), dng.size()), 0) << c.Width << " x " << c.Height;
    EXPECT_NE(p->Unpack(0), 0);
    // The bound is 64 MiB. 900 million samples of two bytes would take about 1.8 GB, far beyond
    // it.
    EXPECT_LT(memory.KiB(), 64 * 1024) << c.Width << " x " << c.Height;
  }
}

TEST(RawProcessor, ProgressAnsweringStopEndsTheDevelopment) {
  const std::vector<uint8_t> dng = BuildDng(DngOptions{});
  auto p = Processor();
  ASSERT_NE(p, nullptr);
  bool stop = false;
  int calls = 0;
  // Returning true asks the processor to stop. The converter's callback works the other way round:
  // there true means go on.
  p->SetProgress([&] {
    ++calls;
    return stop;
  });
  ASSERT_EQ(p->Open(dng.data(), dng.size()), 0);
  // The callback holds the flag by reference, so the open runs through and the first call after it
  // answers stop.
  stop = true;
  // The stop may take effect in the unpacking or in the processing, and either is accepted.
  // Process runs only after a successful unpack, and the first error is the one kept.
  const int32_t unpacked = p->Unpack(0);
  const int32_t processed = unpacked == 0 ? p->Process() : unpacked;
  EXPECT_NE(processed, 0);
  EXPECT_EQ(p->MakeOutputImage(), nullptr);
  EXPECT_NE(p->ErrorState(), 0);
  // Shows that the callback was really asked, so the failure above is not that of a processor that
  // never reports.
  EXPECT_GT(calls, 0);

  // Stopping at once refuses the open as well.
  auto q = Processor();
  q->SetProgress([] { return true; });
  EXPECT_NE(q->Open(dng.data(), dng.size()), 0);

  // Going on to the end reports several stages.
  int steps = 0;
  // Set through the Setup function, hence before the open, so the stages of opening count as steps
  // too.
  auto image = Develop(dng, [&steps](TRawProcessor& r) {
    r.SetProgress([&steps] {
      ++steps;
      return false;
    });
  });
  ASSERT_NE(image, nullptr);
  EXPECT_GT(steps, 3);
}

TEST(RawProcessor, DamagedFilesFailWithoutHarm) {
  DngOptions o;
  o.PreviewJpeg = testsupport::MakeJpeg(48, 32);
  o.PreviewWidth = 48;
  o.PreviewHeight = 32;
  const std::vector<uint8_t> dng = BuildDng(o);
  std::vector<std::vector<uint8_t>> damaged;
  // Truncated copies, from an empty file and cuts within the header up to one that lacks only its
  // last nine bytes.
  for (size_t n : {size_t(0), size_t(7), size_t(64), dng.size() / 3, dng.size() / 2, dng.size() - 9})
    damaged.emplace_back(dng.begin(), dng.begin() + n);
  // Each round starts from an undamaged copy and alters a byte every 1499 from its own offset: 97,
  // 1094, 2091 and so on. XOR with a value other than zero changes every byte it hits.
  for (size_t step = 97; step < dng.size(); step += 997) {
    std::vector<uint8_t> bytes = dng;
    for (size_t i = step; i < bytes.size(); i += 1499) bytes[i] ^= 0xA5;
    damaged.push_back(bytes);
  }
  for (const std::vector<uint8_t>& bytes : damaged) {
    auto p = Processor();
    ASSERT_NE(p, nullptr);
    // No particular outcome is required, since a damaged file may be refused here, fail later or
    // still develop. The test asks that the calls return and that any image made has a width.
    if (p->Open(bytes.data(), bytes.size()) != 0) continue;
    // The preview is tried first and its result dropped, so the raw image is then unpacked by a
    // processor that may already have failed once.
    if (p->Unpack(-1) == 0) p->MakePreviewImage();
    if (p->Unpack(0) == 0 && p->Process() == 0) {
      auto image = p->MakeOutputImage();
      if (image != nullptr) {
        EXPECT_GT(image->Width(), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The converter.

std::unique_ptr<codecplugin::TLegacyRawResult> Convert(const std::vector<uint8_t>& Data,
                                                       const std::vector<std::string>& Args, std::string& Error,
                                                       const codecplugin::TLegacyRawProgress& Progress = {}) {
  vcl::TMemoryStream stream;
  const std::vector<uint8_t> junk = {1, 2, 3, 4, 5};  // read from the current position
  // These five bytes stand before the raw data, so a converter that went back to the start of the
  // stream would meet them instead of the file's header.
  stream.WriteBuffer(junk.data(), int64_t(junk.size()));
  stream.WriteBuffer(Data.data(), int64_t(Data.size()));
  // Writing leaves the stream at its end, so it has to be moved back to offset 5, where the raw
  // data begins.
  stream.SetPosition(int64_t(junk.size()));
  return codecplugin::RunLegacyRawConverter(stream, Args, Progress, Error);
}

TEST(RawConverter, ArgumentWordsMapOntoTheOptionsAsDcrawEmu) {
  ScratchFolder dir;
  DngOptions o;
  o.Orientation = 6;
  const std::vector<uint8_t> dng = BuildDng(o);
  dir.Write("d.dng", dng);
  struct Case {
    std::vector<std::string> Words;
    const char* ToolOptions;
  };
  const std::vector<Case> cases = {
      {{"-t", "0"}, "-t 0"},
      {{}, ""},
      {{"-6", "-h"}, "-6 -h"},
      {{"-q", "0", "-a"}, "-q 0 -a"},
      {{"-w", "-b", "1.5"}, "-w -b 1.5"},
      {{"-g", "2.4", "4.5", "-f"}, "-g 2.4 4.5 -f"},
      {{"-C", "1.002", "0.998"}, "-C 1.002 0.998"},
      {{"-o", "2", "-r", "2", "1", "1.5", "1"}, "-o 2 -r 2 1 1.5 1"},
  };
  for (const Case& c : cases) {
    // The case's words go between the two framing words, without which the converter rejects the
    // list.
    std::vector<std::string> args = {"par.000"};
    args.insert(args.end(), c.Words.begin(), c.Words.end());
    args.push_back("par.111");
    const std::string what = std::string("words ") + c.ToolOptions;
    std::string error;
    auto result = Convert(dng, args, error);
    ASSERT_NE(result, nullptr) << what << ": " << error;
    ASSERT_TRUE(result->HasImage()) << what;
    RunTool("dcraw_emu " + std::string(c.ToolOptions) + " -Z " + dir.File("out.ppm") + " " + dir.File("d.dng"));
    const Picture theirs = ReadPpm(dir.Read("out.ppm"));
    Picture ours;
    ours.Width = result->IntOutput(0);
    ours.Height = result->IntOutput(1);
    // Integer output 4 is 1 for 16 bits per sample and 0 for 8.
    ours.Bits = result->IntOutput(4) == 1 ? 16 : 8;
    // Outputs 2 and 3 give the size before turning and halving, so they stay 64 x 48 in every
    // case, even with -h or the quarter turn from the tag.
    EXPECT_EQ(result->IntOutput(2), 64);
    EXPECT_EQ(result->IntOutput(3), 48);
    std::vector<uint8_t> line(size_t(ours.Width) * 3 * (ours.Bits / 8));
    for (int32_t y = 0; y < ours.Height; ++y) {
      ASSERT_TRUE(result->CopyRow(y, line.data()));
      for (int32_t i = 0; i < ours.Width * 3; ++i) {
        uint16_t v = line[i];
        // For 16 bits, i counts samples while the buffer holds bytes, so the byte read above is
        // replaced by the pair at 2 * i.
        if (ours.Bits == 16) std::memcpy(&v, &line[2 * i], 2);
        ours.Samples.push_back(v);
      }
    }
    ExpectSamePicture(ours, theirs, what);
    // Text outputs 2 to 5 carry make, model, software and the empty fourth name, in the order of
    // CameraName(0) to CameraName(3).
    EXPECT_EQ(result->TextOutput(2), "Tolvane Optics");
    EXPECT_EQ(result->TextOutput(3), "TV-1");
    EXPECT_EQ(result->TextOutput(4), "dng builder");
    EXPECT_EQ(result->TextOutput(5), "");
    EXPECT_EQ(result->IntOutput(5), 0);
  }
}

TEST(RawConverter, IdentifyOnlyGivesOutputsWithoutAnImage) {
  const std::vector<uint8_t> dng = BuildDng(DngOptions{});
  std::string error;
  // -i stops after the file's information: the result exists and has its size, but no image and so
  // no rows.
  auto result = Convert(dng, {"par.000", "-i", "par.111"}, error);
  ASSERT_NE(result, nullptr) << error;
  EXPECT_FALSE(result->HasImage());
  EXPECT_EQ(result->IntOutput(0), 64);
  EXPECT_EQ(result->IntOutput(1), 48);
  EXPECT_EQ(result->IntOutput(4), 0);
  std::vector<uint8_t> line(64 * 3);
  EXPECT_FALSE(result->CopyRow(0, line.data()));
  // The other options still count when only identifying: the width is halved from 64 to 32 and
  // output 4 announces 16 bits, though nothing is developed.
  result = Convert(dng, {"par.000", "-6", "-h", "-i", "par.111"}, error);
  ASSERT_NE(result, nullptr) << error;
  EXPECT_EQ(result->IntOutput(0), 32);
  EXPECT_EQ(result->IntOutput(4), 1);
}

TEST(RawConverter, BadArgumentListsFail) {
  const std::vector<uint8_t> dng = BuildDng(DngOptions{});
  // Covers an unknown option, missing values, text or a fraction where a whole number is due,
  // values out of range, a decimal comma, nan, a negative multiplier, a missing first or last
  // word, and an empty list. The closing par.111 never serves as an option's value.
  const std::vector<std::vector<std::string>> lists = {
      {"par.000", "-x", "par.111"},
      {"par.000", "-q", "par.111"},
      {"par.000", "-q", "abc", "par.111"},
      {"par.000", "-q", "1.5", "par.111"},
      {"par.000", "-o", "9", "par.111"},
      {"par.000", "-b", "par.111"},
      {"par.000", "-b", "0", "par.111"},
      {"par.000", "-b", "1,5", "par.111"},
      {"par.000", "-g", "2.2", "par.111"},
      {"par.000", "-C", "1", "nan", "par.111"},
      {"par.000", "-r", "1", "1", "1", "par.111"},
      {"par.000", "-r", "1", "1", "-1", "1", "par.111"},
      {"par.000", "-t", "x", "par.111"},
      {"-i", "par.111"},
      {"par.000", "-i"},
      {},
  };
  for (const auto& args : lists) {
    std::string error;
    std::string text;
    // Puts the list together as text, so that a failure names the arguments that caused it.
    for (const auto& w : args) text += w + " ";
    EXPECT_EQ(Convert(dng, args, error), nullptr) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // Not a raw file: no result either.
  std::string error;
  // The arguments are good this time; the data is a complete PPM of one pixel, a plain picture and
  // no raw file.
  EXPECT_EQ(Convert({'P', '6', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 0, 0, 0}, {"par.000", "par.111"}, error),
            nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(RawConverter, ProgressReportsPercentagesAndStopsWhenTold) {
  const std::vector<uint8_t> dng = BuildDng(DngOptions{});
  std::vector<int32_t> seen;
  std::string error;
  auto result = Convert(dng, {"par.000", "par.111"}, error, [&seen](int32_t Percent) {
    seen.push_back(Percent);
    // True lets the conversion go on; false, as in the second run below, stops it.
    return true;
  });
  ASSERT_NE(result, nullptr) << error;
  EXPECT_TRUE(result->HasImage());
  ASSERT_FALSE(seen.empty());
  for (int32_t v : seen) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 100);
  }
  // Told to stop: no image, whichever stage it was.
  result = Convert(dng, {"par.000", "par.111"}, error, [](int32_t) { return false; });
  // A stop during the open may leave no result at all, and a later one a result without an image,
  // so both are accepted.
  EXPECT_TRUE(result == nullptr || !result->HasImage());
}

}  // namespace
