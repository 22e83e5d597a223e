// Animated WebP through the I/O component: every frame loads, composed as
// it is shown, by frame name or index; the parameter read, the file's
// frame count and the loads agree, through the WebP library and through
// the imaging component alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/webp_library.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "tests/io/io_test_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using bltest::RGBAOf;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// Pillow's frames of a file, each as RGBA bytes in "<file>.<frame>.rgba",
// and their number in "<file>.count".
const char* const kPillowFrames = R"PY(
from PIL import Image
def frames(name):
    im = Image.open(name)
    for i in range(im.n_frames):
        im.seek(i)
        open("%s.%d.rgba" % (name, i), "wb").write(im.convert("RGBA").tobytes())
    open(name + ".count", "w").write("%d %d %d" % (im.n_frames, im.size[0], im.size[1]))
)PY";

struct AnimationCase {
  const char* File;
  const char* Frames;   // the PNG files, in order
  const char* Options;  // img2webp's options before the frames
};

// Four frames of different content on a 40 x 30 canvas: an opaque
// gradient; a transparent canvas with an opaque square (the encoder must
// clear the first frame away); the same with a half-transparent patch
// blended over it; and an opaque colour. The opaque set has no alpha.
const AnimationCase kCases[] = {
    {"alpha.webp", "f0.png f1.png f2.png f3.png", "-lossless"},
    {"mixed.webp", "f0.png f1.png f2.png f3.png", "-mixed -q 70"},
    {"opaque.webp", "f0.png o1.png o2.png f3.png", "-lossy -q 60"},
};

class WebPAnimationIO : public bltest::RegistryFixture {
protected:
  void SetUp() override {
    UnloadWebPLibrary();
    SetWebPLibraryFileName("libwebp.so.7");
    SetWebPDemuxLibraryFileName("libwebpdemux.so.2");
    bltest::RegistryFixture::SetUp();
  }
  void TearDown() override {
    bltest::RegistryFixture::TearDown();
    UnloadWebPLibrary();
    SetWebPLibraryFileName("libwebp.so.7");
    SetWebPDemuxLibraryFileName("libwebpdemux.so.2");
  }

  // The animations of kCases and Pillow's frames of them.
  void MakeFiles() {
    testsupport::MagickBatch magick;
    magick.Add("-size 40x30 gradient:red-blue", "f0.png")
        .Add("-size 40x30 xc:none -fill blue -draw 'rectangle 5,5 20,20'", "f1.png")
        .Add("-size 40x30 xc:none -fill blue -draw 'rectangle 5,5 20,20' -fill 'rgba(255,255,0,0.5)' "
             "-draw 'rectangle 12,8 33,25'",
             "f2.png")
        .Add("-size 40x30 xc:green", "f3.png")
        .Add("-size 40x30 gradient:red-blue -fill white -draw 'rectangle 5,5 20,20' -alpha off", "o1.png")
        .Add("-size 40x30 gradient:red-blue -fill white -draw 'rectangle 5,5 20,20' -fill black "
             "-draw 'rectangle 12,8 33,25' -alpha off",
             "o2.png");
    std::string log;
    ASSERT_TRUE(magick.Run(dir, &log)) << log;
    testsupport::PillowBatch pillow(kPillowFrames);
    for (const AnimationCase& c : kCases) {
      ASSERT_TRUE(dir.Run(std::string("img2webp -loop 0 ") + c.Options + " " + c.Frames + " -o " + c.File, &log))
          << log;
      pillow.Call("frames", {c.File});
    }
    ASSERT_TRUE(pillow.Run(dir, &log)) << log;
  }
  // Pillow's frame count and canvas size of File.
  void PillowHeader(const std::string& File, int32_t& Frames, int32_t& Width, int32_t& Height) {
    const std::vector<uint8_t> text = dir.Read(File + ".count");
    Frames = Width = Height = 0;
    ASSERT_EQ(std::sscanf(std::string(text.begin(), text.end()).c_str(), "%d %d %d", &Frames, &Width, &Height), 3);
  }
  TBLGlobalSettings& G() { return *BLGlobalSettings(); }

  ScratchFolder dir{"webp-anim"};
};

// Every frame by its frame name and by ImageIndex, in both pixel forms,
// through the library and through the imaging component: Pillow's pixels
// each time. The parameter read and the file's frame count say as many
// frames as Pillow sees, at the canvas size.
TEST_F(WebPAnimationIO, EveryFrameLoadsAsPillowShowsIt) {
  MakeFiles();
  for (const TBLImagingEngine engine : {blenDLL, blenWIC}) {
    G().SetWebPEngine(engine);
    ASSERT_EQ(G().ActiveWebPEngine(true), engine);
    for (const AnimationCase& c : kCases) {
      SCOPED_TRACE(std::string(c.File) + (engine == blenDLL ? " library" : " imaging component"));
      const std::string file = dir / c.File;
      int32_t frames = 0, width = 0, height = 0;
      PillowHeader(c.File, frames, width, height);
      ASSERT_EQ(frames, 4);

      TPelmoraIO params;
      ASSERT_TRUE(params.ParamsFromFile(file, TIOFileType{0}));
      EXPECT_EQ(params.Params().FileType(), 34);
      EXPECT_EQ(params.Params().ImageCount(), frames);
      EXPECT_EQ(params.Params().Width(), width);
      EXPECT_EQ(params.Params().Height(), height);
      EXPECT_EQ(ReadFrameCount(file), frames);

      TBLBitmap bitmap;
      auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
      for (int32_t i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> expected = dir.Read(std::string(c.File) + "." + std::to_string(i) + ".rgba");
        io->SetNativePixelFormat(false);
        ASSERT_TRUE(io->LoadFromFile(file + "::" + std::to_string(i), false));
        EXPECT_EQ(io->Params().ImageCount(), frames);
        EXPECT_EQ(bitmap.Width(), width);
        EXPECT_EQ(bitmap.Height(), height);
        EXPECT_EQ(RGBAOf(bitmap), expected);
        // The index alone chooses the frame too; the native form keeps the
        // alpha in the fourth bytes.
        io->SetNativePixelFormat(true);
        io->Params().SetImageIndex(i);
        ASSERT_TRUE(io->LoadFromFile(file, TIOFileType{34}));
        EXPECT_EQ(RGBAOf(bitmap), expected);
      }
    }
  }
}

// A frame past the last is no frame: its load and parameter read fail and
// the bitmap keeps what it held.
TEST_F(WebPAnimationIO, NoFramePastTheLast) {
  MakeFiles();
  const std::string file = dir / "alpha.webp";
  TBLBitmap bitmap(3, 2, bl24RGB, 0, 255);
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  for (const std::string& name : {file + "::4", file + "::99"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(io->LoadFromFile(name, false));
    EXPECT_TRUE(io->Aborting());
    EXPECT_EQ(bitmap.Width(), 3);
    TPelmoraIO params;
    EXPECT_FALSE(params.ParamsFromFile(name, TIOFileType{0}));
  }
  // The last one is there.
  EXPECT_TRUE(io->LoadFromFile(file + "::3", false));
}

// Without the demuxing library the library's engine cannot compose an
// animation: the parameter read refuses it as the load does (instead of
// describing a picture no load delivers), while still files read on.
TEST_F(WebPAnimationIO, WithoutTheDemuxerAnimationsAreRefusedEverywhere) {
  MakeFiles();
  RunTool("cwebp -quiet -lossless " + (dir / "f0.png") + " -o " + (dir / "still.webp"));
  SetWebPDemuxLibraryFileName("/nonexistent/libwebpdemux.so.2");
  ASSERT_EQ(G().ActiveWebPEngine(true), blenDLL);
  ASSERT_EQ(WebPAnimEntryPoints(), nullptr);

  TBLBitmap bitmap(3, 2, bl24RGB, 0, 255);
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  TPelmoraIO params;
  EXPECT_FALSE(params.ParamsFromFile(dir / "alpha.webp", TIOFileType{0}));
  EXPECT_FALSE(io->LoadFromFile(dir / "alpha.webp", false));
  EXPECT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(ReadFrameCount(dir / "alpha.webp"), 0);

  ASSERT_TRUE(params.ParamsFromFile(dir / "still.webp", TIOFileType{0}));
  EXPECT_EQ(params.Params().ImageCount(), 1);
  EXPECT_TRUE(io->LoadFromFile(dir / "still.webp", false));
  EXPECT_EQ(bitmap.Width(), 40);
  EXPECT_EQ(ReadFrameCount(dir / "still.webp"), 1);

  // Back under its own name, the demuxer is found again.
  SetWebPDemuxLibraryFileName("libwebpdemux.so.2");
  EXPECT_NE(WebPAnimEntryPoints(), nullptr);
  EXPECT_TRUE(io->LoadFromFile(dir / "alpha.webp", false));
}

// An animation cut short or with a damaged frame fails on every road.
TEST_F(WebPAnimationIO, DamagedAnimationsFail) {
  MakeFiles();
  const std::vector<uint8_t> file = dir.Read("alpha.webp");
  ASSERT_GT(file.size(), 200u);
  dir.Write("cut.webp", std::vector<uint8_t>(file.begin(), file.end() - 40));
  // The lossless bitstream of the third frame scrambled behind its header:
  // the container still parses.
  std::vector<uint8_t> damaged = file;
  size_t at = 0;
  for (int n = 0; n < 3; ++n) {
    const auto found = std::search(damaged.begin() + static_cast<std::ptrdiff_t>(at), damaged.end(),
                                   std::begin("ANMF"), std::end("ANMF") - 1);
    ASSERT_NE(found, damaged.end());
    at = static_cast<size_t>(found - damaged.begin()) + 4;
  }
  // ANMF: size (4), frame header (16), then the "VP8L" chunk: tag, size, signature and header (5).
  const size_t payload = at + 4 + 16;
  ASSERT_EQ(std::string(damaged.begin() + static_cast<std::ptrdiff_t>(payload),
                        damaged.begin() + static_cast<std::ptrdiff_t>(payload + 4)),
            "VP8L");
  const uint32_t size = damaged[payload + 4] | damaged[payload + 5] << 8 | damaged[payload + 6] << 16;
  for (size_t i = payload + 8 + 5; i < payload + 8 + size; ++i) damaged[i] ^= 0xA5;
  dir.Write("damaged.webp", damaged);

  for (const TBLImagingEngine engine : {blenDLL, blenWIC}) {
    SCOPED_TRACE(engine == blenDLL ? "library" : "imaging component");
    G().SetWebPEngine(engine);
    TBLBitmap bitmap(3, 2, bl24RGB, 0, 255);
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    TPelmoraIO params;
    EXPECT_FALSE(params.ParamsFromFile(dir / "cut.webp", TIOFileType{0}));
    EXPECT_FALSE(io->LoadFromFile(dir / "cut.webp", false));
    EXPECT_EQ(ReadFrameCount(dir / "cut.webp"), 0);
    EXPECT_EQ(bitmap.Width(), 3);
    // The damaged frame and those composed over it fail; the frames
    // before it still load.
    EXPECT_TRUE(params.ParamsFromFile(dir / "damaged.webp", TIOFileType{0}));
    EXPECT_EQ(params.Params().ImageCount(), 4);
    EXPECT_FALSE(io->LoadFromFile(dir / "damaged.webp::2", false));
    EXPECT_FALSE(io->LoadFromFile(dir / "damaged.webp::3", false));
    EXPECT_TRUE(io->LoadFromFile(dir / "damaged.webp::1", false));
    EXPECT_EQ(bitmap.Width(), 40);
  }
}

}  // namespace
