// DICOM frames of files dcmtk made, in every common transfer syntax,
// against dcmtk's own decompression (stored values) and dcm2pnm's display
// (windowed pixels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/raster/dicom.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;

// The image elements of a data set written by dump2dcm.
struct TImageLayout {
  // The odd sizes make an 8-bit grey frame 17 * 33 = 561 bytes long, so the second frame starts at
  // an odd offset.
  int rows = 17, columns = 33;
  int samples = 1;
  int bitsAllocated = 16, bitsStored = 12;
  int pixelRepresentation = 0;
  int frames = 1;
  std::string photometric = "MONOCHROME2";
  // Goes into the dump directly before the pixel data line, so each line in it must end with a
  // newline.
  std::string extra;  // further dump lines
};

// What one read leaves behind. The bitmap and parameters are held by pointer, so returning the
// struct from Load hands them over without copying either. The other members mean nothing until
// aborting has been found false.
struct TLoad {
  bool aborting = false;
  std::unique_ptr<TBLBitmap> bitmap = std::make_unique<TBLBitmap>();
  std::unique_ptr<TIOParams> params = std::make_unique<TIOParams>();
};

// Gives the tests a scratch folder in which the command line tools run and from which the reader
// loads its files. File names passed between the helpers are relative to that folder; Path turns
// one into a name the reader can open.
class DicomFramesOracle : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
  }
  void TearDown() override { FreeGlobalSettings(); }

  std::string Path(const std::string& Name) const { return fDir.File(Name); }
  // ASSERT_TRUE returns from this function only. After a failing tool the test is marked as
  // failed, but the caller carries on with its next statement.
  void Run(const std::string& Command) const {
    std::string out;
    ASSERT_TRUE(fDir.Run(Command, &out)) << Command << "\n" << out;
  }

  // A native explicit little endian file of that layout with these sample bytes.
  std::string Make(const std::string& Name, const TImageLayout& S, const Bytes& Pixels) const {
    Run(MakeCommand(Name, S, Pixels));
    return Name + ".dcm";
  }
  // The same as a command that makes the file, for a batch.
  std::string MakeCommand(const std::string& Name, const TImageLayout& S, const Bytes& Pixels) const {
    // The sample file and the dump are written at once; only the dump2dcm call is left to the
    // returned command. Names within one batch must therefore differ, or a later call would
    // replace the input of an earlier one before it runs.
    fDir.Write(Name + ".raw", Pixels);
    std::ostringstream d;
    d << "(0002,0010) UI [1.2.840.10008.1.2.1]\n"
      << "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
      << "(0008,0018) UI [1.2.3.4." << Name.size() << "]\n"
      << "(0008,0060) CS [OT]\n"
      << "(0028,0002) US " << S.samples << "\n"
      << "(0028,0004) CS [" << S.photometric << "]\n";
    // Planar configuration 0 means that the samples of a pixel lie together, the order in which
    // Grey8 produces them.
    if (S.samples == 3) d << "(0028,0006) US 0\n";
    if (S.frames > 1) d << "(0028,0008) IS [" << S.frames << "]\n";
    d << "(0028,0010) US " << S.rows << "\n"
      << "(0028,0011) US " << S.columns << "\n"
      << "(0028,0100) US " << S.bitsAllocated << "\n"
      << "(0028,0101) US " << S.bitsStored << "\n"
      << "(0028,0102) US " << S.bitsStored - 1 << "\n"
      << "(0028,0103) US " << S.pixelRepresentation << "\n"
      << S.extra << "(7fe0,0010) " << (S.bitsAllocated > 8 ? "OW" : "OB") << " =" << Name << ".raw\n";
    const std::string text = d.str();
    fDir.Write(Name + ".dump", Bytes(text.begin(), text.end()));
    return "dump2dcm +te " + Name + ".dump " + Name + ".dcm";
  }

  // Frame Index of the file through the reader.
  TLoad Load(const std::string& Name, int Index, TBLDicomRange Range) const {
    // Index counts frames from 0, whereas dcmj2pnm counts them from 1. The range mode decides what
    // the pixels mean: the tests use bldrSetBlackWhite to compare stored values and bldrAdjust to
    // compare displayed ones.
    TLoad l;
    vcl::TFileStream file(Path(Name), vcl::fmOpenRead);
    TProgressRec progress;
    InitSilentProgressRec(l.aborting, true, progress);
    l.params->SetImageIndex(Index);
    l.params->SetDICOM_Range(Range);
    ReadDICOMStream(file, *l.params, l.bitmap.get(), false, progress);
    return l;
  }

  // Runs the commands, as many at a time as there are processors.
  void RunAll(testsupport::ShellBatch& Commands) const {
    // Commands of one batch can run at the same time, so none may need the output of another.
    // Steps that depend on each other belong in one command joined with &&, or in a later batch.
    std::string log;
    ASSERT_TRUE(Commands.Run(fDir, &log, 0)) << log;
  }

  testsupport::ScratchFolder fDir{"dicom-frames"};
};

// Samples of every frame: value of pixel i, frame f.
Bytes Grey16(const TImageLayout& S, bool Signed) {
  Bytes out;
  for (int f = 0; f < S.frames; ++f)
    for (int i = 0; i < S.rows * S.columns; ++i) {
      const int x = i % S.columns, y = i / S.columns;
      // For x = 10, y = 5, frame 1 and 12 bits stored this is 970 + 1945 + 1500 + 50 = 4465, which
      // wraps to 369. The frame term makes reading the wrong frame visible.
      int v = (x * 97 + y * 389 + f * 1500 + (x * y) % 53) % (1 << S.bitsStored);
      if (Signed) v -= 1 << (S.bitsStored - 1);
      // Negative values become their 16-bit two's complement: with 16 bits stored, 4465 - 32768 =
      // -28303 turns into 0x9171, written as 71 91.
      const auto u = static_cast<uint16_t>(v);
      out.push_back(uint8_t(u));
      out.push_back(uint8_t(u >> 8));
    }
  return out;
}
// The index runs over samples, not pixels, so the three samples of an RGB pixel differ and a
// swapped channel is noticed. Sample 40 of frame 1 is 280 + 13 + 60 + 21 = 374, stored as 118.
Bytes Grey8(const TImageLayout& S) {
  Bytes out;
  for (int f = 0; f < S.frames; ++f)
    for (int i = 0; i < S.rows * S.columns * S.samples; ++i)
      out.push_back(uint8_t((i * 7 + (i / S.columns) * 13 + f * 60 + (i % 11) * 3) % 256));
  return out;
}

// Every sample of the loaded frame as a number, rows top first.
std::vector<int64_t> Samples(TBLBitmap& B) {
  std::vector<int64_t> out;
  for (int y = 0; y < B.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
    for (int x = 0; x < B.Width(); ++x) {
      switch (B.PixelFormat()) {
        case bl16g: out.push_back(reinterpret_cast<const uint16_t*>(row)[x]); break;
        case bl8g: out.push_back(row[x]); break;
        case bl24RGB:
          // Red, green, blue as they stand in the file.
          out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
          break;
        // The list returned here is too short, so MostDifferent also reports a mismatch against a
        // full frame.
        default: ADD_FAILURE() << "pixel format " << int(B.PixelFormat()); return out;
      }
    }
  }
  return out;
}

// Frame F of raw little-endian samples.
std::vector<int64_t> Expected(const Bytes& Raw, const TImageLayout& S, int F, bool Signed) {
  std::vector<int64_t> out;
  // Samples in one frame, with all channels counted. Frames follow each other without padding, so
  // sample i of frame F is number F * n + i: frame 1 of a 33 by 17 image at 16 bits starts at byte
  // 561 * 2 = 1122.
  const int64_t n = int64_t(S.rows) * S.columns * S.samples;
  const int bytes = S.bitsAllocated / 8;
  for (int64_t i = 0; i < n; ++i) {
    const size_t at = size_t((F * n + i) * bytes);
    if (at + bytes > Raw.size()) {
      ADD_FAILURE() << "short raw data";
      return out;
    }
    int64_t v = bytes == 2 ? (Raw[at] | Raw[at + 1] << 8) : Raw[at];
    // Clears whatever lies above the stored bits, such as the copies of the sign bit in a signed
    // sample of fewer than 16 bits.
    v &= (int64_t{1} << S.bitsStored) - 1;
    // Signed samples are shown offset by half the range.
    if (Signed) {
      // With 16 bits stored, 0x9171 is 37233, at least half, so it becomes 37233 - 65536 = -28303,
      // and adding 32768 gives 4465. The lowest signed value thus maps to 0 and the order of the
      // values is kept.
      const int64_t half = int64_t{1} << (S.bitsStored - 1);
      v = (v >= half ? v - 2 * half : v) + half;
    }
    out.push_back(v);
  }
  return out;
}

// No alpha channel, or one that hides nothing: DICOM pixels are opaque.
bool Opaque(TBLBitmap& B) {
  // A null result means that the bitmap has no alpha channel, which counts as opaque. Otherwise
  // every alpha byte must be 255.
  TBLBitmap* alpha = B.AlphaChannelOpt();
  if (alpha == nullptr) return true;
  for (int y = 0; y < alpha->Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(alpha->GetScanline(y));
    for (int x = 0; x < alpha->Width(); ++x)
      if (row[x] != 255) return false;
  }
  return true;
}

// Largest absolute difference between samples at the same position. Lists of different length give
// INT64_MAX, which is above the tolerances used here, so a missing row or channel can't pass as a
// small error. Two empty lists give 0, so callers need another check that there is an image at
// all.
int64_t MostDifferent(const std::vector<int64_t>& A, const std::vector<int64_t>& B) {
  if (A.size() != B.size()) return INT64_MAX;
  int64_t worst = 0;
  for (size_t i = 0; i < A.size(); ++i) worst = std::max(worst, std::abs(A[i] - B[i]));
  return worst;
}

// Stored values of every frame equal those of dcmtk's decompressed copy.
TEST_F(DicomFramesOracle, StoredValuesOfEveryTransferSyntax) {
  const TImageLayout u12{.frames = 3, .extra = ""};
  const TImageLayout s16{.bitsStored = 16, .pixelRepresentation = 1, .frames = 2, .extra = ""};
  const TImageLayout g8{.bitsAllocated = 8, .bitsStored = 8, .frames = 2, .extra = ""};
  const TImageLayout rgb{.samples = 3, .bitsAllocated = 8, .bitsStored = 8, .photometric = "RGB", .extra = ""};
  // One raw frame is 48 * 64 * 2 = 6144 bytes, large enough for the cases that limit fragments to
  // 1 KiB; the small layouts hold 1122 bytes a frame.
  const TImageLayout large{.rows = 48, .columns = 64, .frames = 2, .extra = ""};
  testsupport::ShellBatch sources;
  sources.Add(MakeCommand("u12", u12, Grey16(u12, false)));
  sources.Add(MakeCommand("s16", s16, Grey16(s16, true)));
  sources.Add(MakeCommand("g8", g8, Grey8(g8)));
  sources.Add(MakeCommand("rgb", rgb, Grey8(rgb)));
  sources.Add(MakeCommand("large", large, Grey16(large, false)));
  RunAll(sources);
  const std::string u12File = "u12.dcm", s16File = "s16.dcm", g8File = "g8.dcm", rgbFile = "rgb.dcm",
                    largeFile = "large.dcm";
  struct TCase {
    const char* name;
    const TImageLayout* layout;
    std::string source;
    std::string convert;     // makes "x.dcm" from the source
    std::string decompress;  // makes "n.dcm" from "x.dcm"
    // Zero asks for identical values. The 8-bit DCT cases allow 1, because two DCT decoders may
    // round differently.
    int64_t tolerance = 0;
  } cases[] = {
      {"implicit", &u12, u12File, "dcmconv +ti", "dcmconv +te"},
      {"big endian", &u12, u12File, "dcmconv +tb", "dcmconv +te"},
      {"big endian signed", &s16, s16File, "dcmconv +tb", "dcmconv +te"},
      {"big endian 8-bit", &g8, g8File, "dcmconv +tb", "dcmconv +te"},
      {"RLE", &u12, u12File, "dcmcrle", "dcmdrle"},
      {"RLE signed", &s16, s16File, "dcmcrle", "dcmdrle"},
      {"RLE 8-bit", &g8, g8File, "dcmcrle", "dcmdrle"},
      {"RLE RGB", &rgb, rgbFile, "dcmcrle", "dcmdrle"},
      {"lossless SV1", &u12, u12File, "dcmcjpeg +e1", "dcmdjpeg"},
      {"lossless SV1 signed", &s16, s16File, "dcmcjpeg +e1", "dcmdjpeg"},
      {"lossless SV1 8-bit", &g8, g8File, "dcmcjpeg +e1", "dcmdjpeg"},
      {"lossless SV1 RGB", &rgb, rgbFile, "dcmcjpeg +e1", "dcmdjpeg"},
      {"lossless SV2", &u12, u12File, "dcmcjpeg +el +sv 2", "dcmdjpeg"},
      {"lossless SV3", &u12, u12File, "dcmcjpeg +el +sv 3", "dcmdjpeg"},
      {"lossless SV4", &u12, u12File, "dcmcjpeg +el +sv 4", "dcmdjpeg"},
      {"lossless SV5", &s16, s16File, "dcmcjpeg +el +sv 5", "dcmdjpeg"},
      {"lossless SV6", &u12, u12File, "dcmcjpeg +el +sv 6", "dcmdjpeg"},
      {"lossless SV7 point transform 2", &u12, u12File, "dcmcjpeg +el +sv 7 +pt 2", "dcmdjpeg"},
      {"lossless SV1 point transform 3", &u12, u12File, "dcmcjpeg +e1 +pt 3", "dcmdjpeg"},
      {"lossless RGB SV6", &rgb, rgbFile, "dcmcjpeg +el +sv 6", "dcmdjpeg"},
      {"lossless, fragments of 1 KiB", &large, largeFile, "dcmcjpeg +e1 +fs 1", "dcmdjpeg"},
      {"lossless, empty offset table", &u12, u12File, "dcmcjpeg +e1 -ot", "dcmdjpeg"},
      {"lossless, fragments, empty offset table", &large, largeFile, "dcmcjpeg +e1 +fs 1 -ot", "dcmdjpeg"},
      {"baseline", &g8, g8File, "dcmcjpeg +eb", "dcmdjpeg", 1},
      {"baseline RGB", &rgb, rgbFile, "dcmcjpeg +eb", "dcmdjpeg", 1},
      {"extended 8-bit", &g8, g8File, "dcmcjpeg +ee", "dcmdjpeg", 1},
      {"extended 12-bit", &u12, u12File, "dcmcjpeg +ee", "dcmdjpeg"},
  };
  // Every file converted and decompressed, then the pixel data of every
  // decompressed file written out by one dcmdump.
  testsupport::ShellBatch tools;
  std::string decompressed;
  for (const TCase& k : cases) {
    // The position in the table numbers the files. This needs k to be a reference to the array
    // element; a copy would have an unrelated address.
    const std::string n = std::to_string(&k - cases);
    // Conversion and decompression form one command because the second reads the file the first
    // makes. The number keeps files of commands that run side by side apart.
    tools.Add(k.convert + " " + k.source + " x" + n + ".dcm && " + k.decompress + " x" + n + ".dcm n" + n + ".dcm");
    decompressed += " n" + n + ".dcm";
  }
  RunAll(tools);
  // The folder must exist before dcmdump writes into it. Each input gives a file named after it,
  // so n3.dcm becomes w/n3.dcm.0.raw, the name read back below.
  Run("mkdir w && dcmdump +W w" + decompressed + " > /dev/null");
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string n = std::to_string(&k - cases);
    // The reference is dcmtk's decompressed copy, not the samples the source was made from, so
    // cases that lose information can still ask for equality. With point transform 2 the two low
    // bits are dropped: a source value of 369 comes back as 368 from both decoders.
    const Bytes raw = fDir.Read("w/n" + n + ".dcm.0.raw");
    const bool isSigned = k.layout->pixelRepresentation == 1;
    for (int f = 0; f < k.layout->frames; ++f) {
      SCOPED_TRACE(f);
      // The reader gets the converted file x, while the expected values come from its decompressed
      // copy n.
      TLoad l = Load("x" + n + ".dcm", f, bldrSetBlackWhite);
      ASSERT_FALSE(l.aborting);
      ASSERT_EQ(l.bitmap->Width(), k.layout->columns);
      ASSERT_EQ(l.bitmap->Height(), k.layout->rows);
      EXPECT_TRUE(Opaque(*l.bitmap));
      EXPECT_LE(MostDifferent(Samples(*l.bitmap), Expected(raw, *k.layout, f, isSigned)), k.tolerance);
    }
  }
}

// A 8-bit PGM or PPM of dcm2pnm: its samples.
std::vector<int64_t> PnmSamples(const Bytes& File, int& Width, int& Height) {
  std::istringstream in(std::string(File.begin(), File.end()));
  std::string magic;
  int maxval = 0;
  in >> magic >> Width >> Height >> maxval;
  // Skips the single whitespace character that ends the header. Skipping more would be wrong,
  // since the first sample may itself have the value of a space or newline; skipping none would
  // shift all samples by one.
  in.get();
  const int channels = magic == "P6" ? 3 : 1;
  std::vector<int64_t> out;
  // At the end of the input get() returns -1, which becomes 255 here, so a truncated file still
  // gives the full number of samples and shows up through its values rather than its length.
  for (int64_t i = 0; i < int64_t(Width) * Height * channels; ++i) out.push_back(uint8_t(in.get()));
  return out;
}

// Our samples brought to 8 bits as dcm2pnm shows them.
std::vector<int64_t> Shown8(TBLBitmap& B) {
  std::vector<int64_t> s = Samples(B);
  // 257 is 65535 / 255, so full white 65535 becomes 255 and 32896 becomes 128. Bitmaps in other
  // formats already have 8-bit samples.
  if (B.PixelFormat() == bl16g)
    for (int64_t& v : s) v = v / 257;
  return s;
}

// Windowed frames within 2 of dcm2pnm's rendering with the same window.
TEST_F(DicomFramesOracle, WindowedPixelsMatchTheDisplayOfDcm2pnm) {
  // The window reaches from about 500 to 3500, inside the 12-bit range of 0 to 4095, so samples
  // are cut off at both ends as well as scaled in between.
  const TImageLayout u12{.frames = 2, .extra = "(0028,1050) DS [2000]\n(0028,1051) DS [3000]\n"};
  // Window centre 40 and width 400 apply after the rescale: a stored 1064 less 1024 is 40, the
  // middle of the window. A reader that windowed the stored numbers directly would show a
  // different picture.
  const TImageLayout ct{.bitsStored = 16,
                 .pixelRepresentation = 1,
                 .extra = "(0028,1050) DS [40]\n(0028,1051) DS [400]\n(0028,1052) DS [-1024]\n(0028,1053) DS [1]\n"};
  const TImageLayout m1{.photometric = "MONOCHROME1", .extra = "(0028,1050) DS [1500]\n(0028,1051) DS [2500]\n"};
  const TImageLayout g8{.bitsAllocated = 8, .bitsStored = 8, .frames = 2, .extra = ""};
  const TImageLayout m18{.bitsAllocated = 8, .bitsStored = 8, .photometric = "MONOCHROME1", .extra = ""};
  // CT values around the window: air, fat, water, bone.
  Bytes ctPixels;
  for (int i = 0; i < ct.rows * ct.columns; ++i) {
    // Stored numbers are 1024 above the rescaled ones. Pixel 1 gives 711, rescaled -313; pixel 5
    // gives -41, rescaled -1065; pixel 7 gives 2133, rescaled 1109. Negative results are why the
    // layout is signed: -41 is stored as 0xFFD7.
    const int v = 1024 + ((i * 37) % 700) - 350 + (i % 5 == 0 ? -900 : 0) + (i % 7 == 0 ? 1200 : 0);
    ctPixels.push_back(uint8_t(v));
    ctPixels.push_back(uint8_t(v >> 8));
  }
  // The entries are evaluated from top to bottom, and Make runs the tool while the table is being
  // built. Entries that name u12.dcm, ct.dcm or g8.dcm must therefore stay below the ones that
  // create these files.
  struct TCase {
    const char* name;
    const TImageLayout* layout;
    std::string file;
    std::string convert;  // "" keeps the native file
    // +Ww takes centre and width and must repeat the numbers in the layout's extra lines, which
    // the reader uses. +Wm derives the window from the smallest and largest sample, for layouts
    // that name no window.
    std::string window;   // dcm2pnm's window option
  } cases[] = {
      {"12-bit with its window", &u12, Make("u12", u12, Grey16(u12, false)), "", "+Ww 2000 3000"},
      {"CT 40/400", &ct, Make("ct", ct, ctPixels), "", "+Ww 40 400"},
      {"MONOCHROME1", &m1, Make("m1", m1, Grey16(m1, false)), "", "+Ww 1500 2500"},
      {"8-bit from its samples", &g8, Make("g8", g8, Grey8(g8)), "", "+Wm"},
      {"8-bit MONOCHROME1", &m18, Make("m18", m18, Grey8(m18)), "", "+Wm"},
      {"12-bit lossless", &u12, "u12.dcm", "dcmcjpeg +e1", "+Ww 2000 3000"},
      {"12-bit extended JPEG", &u12, "u12.dcm", "dcmcjpeg +ee", "+Ww 2000 3000"},
      {"CT in RLE", &ct, "ct.dcm", "dcmcrle", "+Ww 40 400"},
      {"8-bit baseline", &g8, "g8.dcm", "dcmcjpeg +eb", "+Wm"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::string file = k.file;
    if (!k.convert.empty()) {
      // Each converted case overwrites x.dcm, so its frames have to be compared before the next
      // case starts.
      Run(k.convert + " " + k.file + " x.dcm");
      file = "x.dcm";
    }
    for (int f = 0; f < k.layout->frames; ++f) {
      SCOPED_TRACE(f);
      Run("dcmj2pnm +F " + std::to_string(f + 1) + " " + k.window + " " + file + " shown.pgm");
      int w = 0, h = 0;
      const std::vector<int64_t> shown = PnmSamples(fDir.Read("shown.pgm"), w, h);
      TLoad l = Load(file, f, bldrAdjust);
      ASSERT_FALSE(l.aborting);
      EXPECT_TRUE(l.params->DICOM_RangeAdjusted());
      EXPECT_TRUE(Opaque(*l.bitmap));
      EXPECT_LE(MostDifferent(Shown8(*l.bitmap), shown), 2);
    }
  }
}

// Colour images as dcm2pnm shows them: YCbCr data converted, palette
// indexes looked up.
TEST_F(DicomFramesOracle, ColourImagesMatchTheDisplayOfDcm2pnm) {
  // All cases start from this file, so none of their commands may change it. The even width lets
  // the 4:2:2 case pair its pixels without a remainder.
  Run("convert -size 32x18 plasma:fractal -seed 7 BMP3:c.bmp && img2dcm -i BMP c.bmp rgb.dcm");
  struct TCase {
    const char* name;
    // Must leave its result in x.dcm. In the YBR cases +cy stores the JPEG as YCbCr, with +s2 for
    // 4:2:2 and +s4 for 4:4:4 sampling, and dcmdjpeg +cn then decompresses without converting
    // back, which leaves native YCbCr pixels.
    std::string make;  // from rgb.dcm to x.dcm
  } cases[] = {
      {"RGB", "cp rgb.dcm x.dcm"},
      {"YBR_FULL by baseline JPEG", "dcmcjpeg +eb rgb.dcm x.dcm"},
      {"YBR_FULL_422", "dcmcjpeg +eb +cy +s2 rgb.dcm j.dcm && dcmdjpeg +cn j.dcm x.dcm"},
      {"YBR_FULL", "dcmcjpeg +eb +cy +s4 rgb.dcm j.dcm && dcmdjpeg +cn j.dcm x.dcm"},
      {"YBR_FULL in RLE", "dcmcjpeg +eb +cy +s4 rgb.dcm j.dcm && dcmdjpeg +cn j.dcm y.dcm && dcmcrle y.dcm x.dcm"},
      {"YBR_FULL lossless", "dcmcjpeg +eb +cy +s4 rgb.dcm j.dcm && dcmdjpeg +cn j.dcm y.dcm && dcmcjpeg +e1 y.dcm x.dcm"},
      {"palette", "dcmquant +pc 64 rgb.dcm x.dcm"},
      {"palette in RLE", "dcmquant +pc 64 rgb.dcm y.dcm && dcmcrle y.dcm x.dcm"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    Run(k.make);
    // Only labels failures with the photometric interpretation the tools really wrote; the outcome
    // of this command is not checked.
    std::string dump;
    fDir.Run("dcmdump x.dcm | grep -E '0028,0004'", &dump);
    SCOPED_TRACE(dump);
    Run("dcmj2pnm x.dcm shown.ppm");
    int w = 0, h = 0;
    const std::vector<int64_t> shown = PnmSamples(fDir.Read("shown.ppm"), w, h);
    TLoad l = Load("x.dcm", 0, bldrAdjust);
    ASSERT_FALSE(l.aborting);
    // Holds for the palette cases too: indexes have to arrive as looked-up colours, not as 8-bit
    // grey.
    ASSERT_EQ(l.bitmap->PixelFormat(), bl24RGB);
    EXPECT_TRUE(Opaque(*l.bitmap));
    EXPECT_LE(MostDifferent(Samples(*l.bitmap), shown), 2);
  }
}

// A baseline JPEG with its JFIF and Adobe markers left out and, when
// Renumber is set, its components named 0, 1, 2 in the frame and scan
// headers, as secondary-capture files store RGB.
Bytes Unmarked(const Bytes& Jpeg, bool Renumber) {
  Bytes out(Jpeg.begin(), Jpeg.begin() + 2);
  size_t at = 2;
  while (at + 4 <= Jpeg.size()) {
    const uint8_t code = Jpeg[at + 1];
    // The length counts its own two bytes but not the two marker bytes, so a segment takes 2 +
    // length bytes: a length of 16 means 18 bytes to copy or leave out.
    const size_t length = size_t(Jpeg[at + 2]) << 8 | Jpeg[at + 3];
    Bytes segment(Jpeg.begin() + long(at), Jpeg.begin() + long(at + 2 + length));
    // In the frame header the marker, length, precision, height, width and component count fill
    // bytes 0 to 9. The component entries follow with 3 bytes each, so the identifiers are at 10,
    // 13 and 16.
    if (Renumber && code == 0xC0)
      for (int c = 0; c < 3; ++c) segment[10 + 3 * c] = uint8_t(c);
    // The scan header has its component count at byte 4 and then 2 bytes for each component, which
    // puts the identifiers at 5, 7 and 9. They must be changed along with those in the frame
    // header, because a decoder matches the two by number.
    if (Renumber && code == 0xDA)
      for (int c = 0; c < 3; ++c) segment[5 + 2 * c] = uint8_t(c);
    // 0xE0 is the APP0 segment that carries JFIF, 0xEE the APP14 segment that carries the Adobe
    // colour transform.
    if (code != 0xE0 && code != 0xEE) out.insert(out.end(), segment.begin(), segment.end());
    at += 2 + length;
    // Entropy-coded data follows the scan header and has no length field, so walking by segments
    // ends here and the rest is copied unchanged.
    if (code == 0xDA) {
      out.insert(out.end(), Jpeg.begin() + long(at), Jpeg.end());
      break;
    }
  }
  return out;
}

// JPEG frames without a JFIF or Adobe marker take the colour model the
// photometric interpretation names, as dcmj2pnm shows them; frames with a
// marker keep it. (An RGB frame read as YCbCr is off by far more than 2.)
// The same streams as plain JPEG files still decode as djpeg does.
TEST_F(DicomFramesOracle, JPEGColourModelWithoutMarkersFollowsThePhotometricInterpretation) {
  const int width = 32, height = 18;
  std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) ppm += {char(x * 8), char(y * 14), char((x * y * 3 + 40) % 256)};
  fDir.Write("c.ppm", Bytes(ppm.begin(), ppm.end()));
  // With -rgb the samples are stored without conversion to YCbCr, and the Adobe marker says so.
  // Once Unmarked removes it, the stream itself no longer states its colour model outright.
  Run("cjpeg -rgb -quality 95 c.ppm > rgb.jpg");
  const Bytes marked = fDir.Read("rgb.jpg");
  struct TCase {
    const char* name;
    Bytes jpeg;
    const char* photometric;
  } cases[] = {
      {"RGB, components 0 1 2, no marker", Unmarked(marked, true), "RGB"},
      {"YBR_FULL_422, components 0 1 2, no marker", Unmarked(marked, true), "YBR_FULL_422"},
      {"YBR_FULL_422, components R G B, no marker", Unmarked(marked, false), "YBR_FULL_422"},
      {"RGB with the Adobe marker", marked, "RGB"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    fDir.Write("x.jpg", k.jpeg);
    // The order matters: img2dcm wraps the JPEG stream, dcmodify then replaces the photometric
    // interpretation, and only after that does dcmj2pnm render the file by it. djpeg works on the
    // bare JPEG and gives the reference for the second half of the loop.
    Run(std::string("img2dcm -i JPEG x.jpg x.dcm && dcmodify -nb -m \"(0028,0004)=") + k.photometric +
        "\" x.dcm && dcmj2pnm x.dcm shown.ppm && djpeg x.jpg > plain.ppm");
    int w = 0, h = 0;
    const std::vector<int64_t> shown = PnmSamples(fDir.Read("shown.ppm"), w, h);
    TLoad l = Load("x.dcm", 0, bldrAdjust);
    ASSERT_FALSE(l.aborting);
    ASSERT_EQ(l.bitmap->PixelFormat(), bl24RGB);
    EXPECT_LE(MostDifferent(Samples(*l.bitmap), shown), 2);

    // Decodes the bare stream, where no photometric interpretation is available, so the colour
    // model has to come from the JPEG data alone.
    TBLBitmap plain;
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    vcl::TFileStream file(Path("x.jpg"), vcl::fmOpenRead);
    ReadJPEGStream(file, nullptr, &plain, params, progress, false, false, false, false, true, true, -1, false);
    ASSERT_FALSE(aborting);
    EXPECT_LE(MostDifferent(Samples(plain), PnmSamples(fDir.Read("plain.ppm"), w, h)), 2);
  }
}

}  // namespace
