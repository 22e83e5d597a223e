// Pictures larger than a part of the file they go into: the frames of a
// GIF on its logical screen, and icons above 256 x 256. Other programs
// must draw what was saved, whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/initializer.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using testsupport::ScratchFolder;
using Bytes = std::vector<uint8_t>;

// TRGB is filled blue first, so this takes red, green, blue and swaps them: Rgb(255, 0, 40)
// becomes TRGB{40, 0, 255}.
constexpr TRGB Rgb(uint8_t R, uint8_t G, uint8_t B) { return TRGB{B, G, R}; }

// Four flat quarters of four colours, with a colour of its own per seed.
std::unique_ptr<TBLBitmap> Quarters(int32_t W, int32_t H, uint8_t Seed) {
  const TRGB colours[4] = {Rgb(255, 0, Seed), Rgb(0, 200, Seed), Rgb(Seed, 0, 255), Rgb(250, 250, Seed)};
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  // The right half adds 1 to the colour index and the lower half adds 2, so the lower right
  // quarter takes colours[3]. With an odd size the extra column or row goes to the right or lower
  // part. Four colours fit a GIF palette, which lets the GIF test compare pixels exactly.
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl24RGB(x, y, colours[(x < W / 2 ? 0 : 1) + (y < H / 2 ? 0 : 2)]);
  return b;
}

// Rows run from the top, three bytes a pixel in the order red, green, blue and without row
// padding, which is how Pillow's tobytes() lays out an RGB image.
Bytes RGBBytes(TBLBitmap& B) {
  Bytes out;
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x) {
      const TRGB c = B.GetPixels_bl24RGB(x, y);
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  return out;
}

// Low byte first: 0x1E 0x00 gives 30. A read past the end throws from at().
uint32_t Le16(const Bytes& B, size_t At) { return B.at(At) | (B.at(At + 1) << 8); }

class LargeFrameSaves : public testing::Test {
protected:
  // The bitmaps and I/O objects are locals of the test bodies, so they are gone before TearDown
  // finalizes the library.
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
  ScratchFolder dir{"tolvane-large-frames"};
};

TEST_F(LargeFrameSaves, AGifScreenHoldsEveryFrameWhole) {
  // No single frame gives the screen size: the second sets the width, 30, while the third ends at
  // 9 + 16 = 25 across and 25 + 12 = 37 down.
  struct Frame {
    int32_t w, h, x, y;
  } frames[] = {{10, 8, 0, 0}, {30, 20, 0, 0}, {16, 12, 9, 25}};
  TPelmoraMIO mio;
  TBLCustomMultiBitmap& C = *mio.BLMBitmap();
  std::vector<std::unique_ptr<TBLBitmap>> pictures;
  for (size_t i = 0; i < 3; ++i) {
    // The pictures are kept until the end of the test, where each is the reference for its decoded
    // frame.
    pictures.push_back(Quarters(frames[i].w, frames[i].h, static_cast<uint8_t>(40 * i)));
    C.AppendImage(pictures.back().get());
    C.Params(static_cast<int32_t>(i))->SetGIF_XPos(frames[i].x);
    C.Params(static_cast<int32_t>(i))->SetGIF_YPos(frames[i].y);
  }
  // A file, and a stream after other bytes.
  mio.SaveToFile(dir / "a.gif", false);
  ASSERT_FALSE(mio.Aborting());
  vcl::TMemoryStream s;
  // The GIF has to start at the stream's current position; the copy below skips these four bytes.
  s.Write("junk", 4);
  mio.SaveToStreamGIF(s);
  ASSERT_FALSE(mio.Aborting());
  const Bytes file = dir.Read("a.gif");
  const auto* m = static_cast<const uint8_t*>(s.Memory());
  const Bytes streamed(m + 4, m + s.Size());
  dir.Write("s.gif", streamed);
  for (const Bytes& gif : {file, streamed}) {
    ASSERT_GT(gif.size(), 10u);
    // The screen's width and height follow the six-byte GIF signature, at offsets 6 and 8.
    EXPECT_EQ(Le16(gif, 6), 30u);  // the widest frame
    EXPECT_EQ(Le16(gif, 8), 37u);  // 25 + 12
  }

  // Pillow draws each frame on the screen: every pixel of the frame is there.
  testsupport::PillowBatch pillow(R"(from PIL import Image
def frame(name, i, x, y, w, h, out):
    im = Image.open(name)
    im.seek(int(i))
    x, y, w, h = int(x), int(y), int(w), int(h)
    open(out, 'wb').write(b'%d %d\n' % im.size + im.convert('RGB').crop((x, y, x + w, y + h)).tobytes())
)");
  for (const char* name : {"a.gif", "s.gif"})
    for (size_t i = 0; i < 3; ++i)
      pillow.Call("frame", {name, std::to_string(i), std::to_string(frames[i].x), std::to_string(frames[i].y),
                            std::to_string(frames[i].w), std::to_string(frames[i].h),
                            std::string(name) + std::to_string(i) + ".rgb"});
  std::string log;
  ASSERT_TRUE(pillow.Run(dir, &log)) << log;
  for (const std::string name : {"a.gif", "s.gif"})
    for (size_t i = 0; i < 3; ++i) {
      // The script prints the size before it crops, so each frame must report the whole screen and
      // not its own size.
      const std::string head = "30 37\n";
      Bytes want(head.begin(), head.end());
      const Bytes px = RGBBytes(*pictures[i]);
      want.insert(want.end(), px.begin(), px.end());
      EXPECT_EQ(dir.Read(name + std::to_string(i) + ".rgb"), want) << name << " frame " << i;
    }
}

TEST_F(LargeFrameSaves, IconsAboveTheLargestSizeAreScaledIntoItKeepingTheirProportions) {
  auto big = Quarters(600, 400, 0);
  // One image through the single-image save, which makes one entry of
  // the picture's size; and two through the multi-image save.
  TPelmoraIO io;
  io.BLBitmap()->Assign(big.get());
  // Type 0 leaves the choice of format to the extension.
  io.SaveToFile(dir / "one.ico", 0);
  ASSERT_FALSE(io.Aborting());
  TPelmoraMIO mio;
  mio.BLMBitmap()->AppendImage(Quarters(20, 10, 90).get());
  mio.BLMBitmap()->AppendImage(big.get());
  mio.BLMBitmap()->AppendImage(Quarters(100, 300, 160).get());
  mio.SaveToFile(dir / "many.ico", false);
  ASSERT_FALSE(mio.Aborting());

  // The directory says what the entries hold, and both programs read
  // every entry at that size without a warning.
  struct Entry {
    const char* file;
    // The longer side becomes 256 and the other follows, rounded: 400 * 256 / 600 = 170.7 gives
    // 171, and 100 * 256 / 300 = 85.3 gives 85. The 20 x 10 picture already fits and keeps its
    // size.
    int index, w, h;
  } entries[] = {{"one.ico", 0, 256, 171}, {"many.ico", 0, 20, 10}, {"many.ico", 1, 256, 171},
                 {"many.ico", 2, 85, 256}};
  testsupport::PillowBatch pillow(R"(import warnings
from PIL import Image
warnings.simplefilter('error')
def entry(name, i, out):
    # Pillow keeps the entries sorted by size: the i-th in the file.
    ico = Image.open(name).ico
    im = ico.frame(sorted(range(len(ico.entry)), key=lambda k: ico.entry[k]['offset'])[int(i)])
    open(out, 'wb').write(b'%d %d\n' % im.size + im.convert('RGB').tobytes())
)");
  testsupport::MagickBatch magick;
  for (const Entry& e : entries) {
    const std::string stem = std::string(e.file) + std::to_string(e.index);
    pillow.Call("entry", {e.file, std::to_string(e.index), stem + ".pillow"});
    // The rgb: output is bare samples without a header, one byte each at depth 8, so it can be
    // compared with Pillow's pixels.
    magick.Add(std::string(e.file) + "[" + std::to_string(e.index) + "]", "-depth 8", "rgb:" + stem + ".magick");
  }
  std::string log;
  ASSERT_TRUE(pillow.Run(dir, &log)) << log;
  ASSERT_TRUE(magick.Run(dir, &log)) << log;
  std::string sizes;
  ASSERT_TRUE(dir.Run("/usr/bin/identify -format '%wx%h ' one.ico many.ico", &sizes)) << sizes;
  // The format ends each entry with a space, hence the last one here. The order is that of
  // appending, not of size.
  EXPECT_EQ(sizes, "256x171 20x10 256x171 85x256 ");
  for (const Entry& e : entries) {
    SCOPED_TRACE(std::string(e.file) + " entry " + std::to_string(e.index));
    const std::string stem = std::string(e.file) + std::to_string(e.index);
    const Bytes p = dir.Read(stem + ".pillow"), m = dir.Read(stem + ".magick");
    const std::string head = std::to_string(e.w) + " " + std::to_string(e.h) + "\n";
    // The min keeps the range inside a short file, and the assertion stops the test before the
    // next line steps past the header.
    ASSERT_EQ(std::string(p.begin(), p.begin() + static_cast<long>(std::min(p.size(), head.size()))), head);
    EXPECT_EQ(Bytes(p.begin() + static_cast<long>(head.size()), p.end()), m);
    ASSERT_EQ(m.size(), 3u * e.w * e.h);
    // Scaled, not cut: the middle of each quarter keeps its colour.
    if (e.w == 256 && e.h == 171) {
      // The points lie at a quarter and three quarters of each side, away from the blended
      // borders. The colours are those of Quarters with seed 0, written blue first, so TRGB{0, 0,
      // 255} is red.
      for (const auto& [x, y, src] : {std::tuple{64, 42, TRGB{0, 0, 255}}, std::tuple{192, 42, TRGB{0, 200, 0}},
                                      std::tuple{64, 128, TRGB{255, 0, 0}}, std::tuple{192, 128, TRGB{0, 250, 250}}}) {
        // For (192, 128) this is 3 * (128 * 256 + 192) = 98880, the pixel's red byte; the size
        // check above keeps it in range.
        const size_t at = 3 * (static_cast<size_t>(y) * e.w + x);
        EXPECT_EQ((TRGB{m[at + 2], m[at + 1], m[at]}), src) << x << "," << y;
      }
    }
  }
}

}  // namespace
