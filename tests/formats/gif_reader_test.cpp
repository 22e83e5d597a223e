/*
 * Exercises the GIF reader, the frame walker beneath it and the in-place deletion of frames.
 * Pixels and parameters are checked against ImageMagick, giftext, gifbuild and Pillow, so those
 * tests need the tools installed; hand-built byte sequences cover what the tools leave open. File
 * bytes usually pass through Read or ReadFrom, and the ReadResult with its bitmap, mask,
 * parameters, frame count and Aborting flag is then compared with the expected values. The
 * robustness tests damage or distort files and accept either an abort or a bitmap of sane size.
 * Each test builds its own files, and what the tests share is constant tables and small helpers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "formats/raster/gif.h"
#include "formats/raster/gif_blocks.h"
#include "foundation/failure.h"
#include "platform/rtl/streams.h"
#include "tests/formats/gif_test_support.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace giftest;
using testsupport::ScratchFolder;

// Our frame against another reader's r, g, b, a bytes: the same size,
// the same transparency, the same colour wherever a pixel is opaque.
void ExpectSamePixels(const ReadResult& Ours, const Bytes& Theirs, const std::string& What) {
  // Both sides are compared as four bytes per pixel. The ASSERTs return from this helper alone, so
  // a caller carries on with its next frame after a mismatch.
  const Bytes mine = Ours.Rgba();
  ASSERT_EQ(mine.size(), Theirs.size()) << What;
  for (size_t i = 0; i < mine.size(); i += 4) {
    const size_t px = i / 4;
    // Any non-zero alpha counts as opaque on either side. Where the other reader has alpha 0 the
    // colour is skipped, because tools may store different colours under a transparent pixel.
    ASSERT_EQ(mine[i + 3] == 0, Theirs[i + 3] == 0) << What << " alpha at pixel " << px;
    if (Theirs[i + 3] != 0) {
      ASSERT_TRUE(mine[i] == Theirs[i] && mine[i + 1] == Theirs[i + 1] && mine[i + 2] == Theirs[i + 2])
          << What << " colour at pixel " << px;
    }
  }
}

// Uses EXPECT throughout, so one run reports every parameter that differs. R.Params is
// dereferenced at once and must be set.
void ExpectParamsAsGifText(const ReadResult& R, const ToolFrame& F, const std::string& What) {
  const auto& p = *R.Params;
  EXPECT_EQ(p.GIF_XPos(), F.Left) << What;
  EXPECT_EQ(p.GIF_YPos(), F.Top) << What;
  EXPECT_EQ(p.Width(), F.Width) << What;
  EXPECT_EQ(p.Height(), F.Height) << What;
  EXPECT_EQ(p.GIF_DelayTime(), F.Delay) << What;
  // The enumerators carry the disposal numbers of the file format, so a cast is enough to compare
  // them with what giftext prints.
  EXPECT_EQ(static_cast<int>(p.GIF_Action()), F.Disposal) << What;
  // A negative index in the tool's frame stands for no transparency. Index 0 is a valid
  // transparent colour, hence the test for >= 0.
  EXPECT_EQ(p.GIF_FlagTranspColor(), F.Transparent >= 0) << What;
  EXPECT_EQ(p.GIF_Interlaced(), F.Interlaced) << What;
}

// ---- Files of the other tools: pixels as ImageMagick reads them,
// parameters as giftext shows them, for every frame, as bl24RGB and bl8p.

struct ToolFixture {
  // The command is run by a shell after a cd into the fixture's own folder, so it has to write
  // x.gif by that relative name.
  const char* Name;
  const char* Command;  // makes x.gif in the scratch folder
};

// A new entry needs no other change: the test takes its count from the array and its expectations
// from the tools. The doubled backslashes leave one for the shell, which would otherwise treat the
// parentheses as its own syntax.
const ToolFixture kToolFixtures[] = {
    {"magick animation: interlace, colours, transparency, disposals, delay, loop, comment",
     "convert -size 37x21 gradient:red-blue -colors 200 -interlace GIF -delay 7 -loop 3 -comment 'first' "
     "\\( -size 11x9 xc:lime -fill white -draw 'point 3,3' -transparent white -set page +5+4 -dispose Background "
     "-delay 12 \\) \\( -size 20x2 plasma:fractal -colors 17 -set page +1+17 -dispose Previous \\) x.gif"},
    {"magick two colours, width not a multiple of 8", "convert -size 13x5 pattern:checkerboard -colors 2 x.gif"},
    {"magick 87a, no extensions", "convert -size 9x7 gradient:black-yellow -colors 4 -strip GIF87:x.gif"},
    {"pillow local tables, transparency, comment",
     "/usr/bin/python3 -c \"from PIL import Image\n"
     "a = Image.new('P', (15, 6)); a.putpalette([0,0,0, 200,10,10, 10,200,10, 255,255,255])\n"
     "a.putdata([(x * 7 + y) % 4 for y in range(6) for x in range(15)])\n"
     "b = Image.new('RGB', (15, 6), (30, 60, 90)); b.putpixel((2, 2), (250, 1, 2))\n"
     "a.save('x.gif', save_all=True, append_images=[b], transparency=3, duration=[40, 90], loop=0, disposal=2, "
     "comment=b'made here')\""},
};

TEST(GIFReaderTools, FramesAndParametersMatchTheTools) {
  // Every file made, each in a folder of its own and all at once
  // (reducing to a palette is slow in ImageMagick), then read by giftext
  // and, every frame, by one ImageMagick.
  ScratchFolder dir;
  const size_t count = std::size(kToolFixtures);
  // Job k of each batch belongs to fixture k, and so does folder "fk". Output(k) and the later
  // loops rely on that order.
  testsupport::ShellBatch makes, giftext;
  for (size_t k = 0; k < count; ++k) {
    const std::string sub = "f" + std::to_string(k);
    makes.Add("mkdir " + sub + " && cd " + sub + " && " + kToolFixtures[k].Command);
    giftext.Add("giftext " + sub + "/x.gif");
  }
  std::string log;
  // The batches run one after the other because giftext opens the files the first batch writes,
  // and the frame conversions need the counts that giftext reports.
  ASSERT_TRUE(makes.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(giftext.Run(dir, &log)) << log;
  std::vector<ToolInfo> infos;
  testsupport::MagickBatch frames;
  for (size_t k = 0; k < count; ++k) {
    infos.push_back(ParseGifText(giftext.Output(k)));
    const std::string sub = "f" + std::to_string(k);
    // The number of frames is known only from giftext's output, so this batch cannot be filled
    // together with the other two. The [n] suffix makes ImageMagick pick a single frame.
    for (size_t n = 0; n < infos.back().Frames.size(); ++n)
      frames.Add("'" + sub + "/x.gif[" + std::to_string(n) + "]' -depth 8",
                 "rgba:" + sub + "/frame" + std::to_string(n) + ".rgba");
  }
  ASSERT_TRUE(frames.Run(dir, &log)) << log;
  for (size_t k = 0; k < count; ++k) {
    const auto& fx = kToolFixtures[k];
    const std::string sub = "f" + std::to_string(k);
    const Bytes file = dir.Read(sub + "/x.gif");
    const ToolInfo& info = infos[k];
    // Without this check a listing that parsed to no frames would skip the inner loop and the
    // fixture would pass with nothing compared.
    ASSERT_FALSE(info.Frames.empty()) << fx.Name;
    for (size_t n = 0; n < info.Frames.size(); ++n) {
      const std::string what = std::string(fx.Name) + " frame " + std::to_string(n);
      const Bytes magick = dir.Read(sub + "/frame" + std::to_string(n) + ".rgba");
      // Two passes over the same frame: false goes through a file stream and true through bytes in
      // memory, so both the source and the pixel format change between them.
      for (const bool native : {false, true}) {
        // bl24RGB from the file itself (read through a buffer), bl8p from memory.
        vcl::TFileStream stream(dir.File(sub + "/x.gif"), vcl::fmOpenRead);
        const ReadResult r =
            native ? Read(file, static_cast<int32_t>(n), native) : ReadFrom(stream, static_cast<int32_t>(n));
        // Stops the test here, since the parameters and pixels of an aborted read are not worth
        // comparing.
        ASSERT_FALSE(r.Aborting) << what;
        EXPECT_EQ(r.Frames, static_cast<int32_t>(info.Frames.size())) << what;
        EXPECT_EQ(r.Params->ImageCount(), r.Frames) << what;
        EXPECT_EQ(r.Params->GIF_WinWidth(), info.ScreenWidth) << what;
        EXPECT_EQ(r.Params->GIF_WinHeight(), info.ScreenHeight) << what;
        ExpectParamsAsGifText(r, info.Frames[n], what);
        ExpectSamePixels(r, magick, what + (native ? " bl8p" : ""));
      }
    }
  }
}

TEST(GIFReaderTools, PillowSeesTheSameFirstFrame) {
  ScratchFolder dir;
  std::string log;
  // The black rectangle is drawn after the colours are reduced and black is then made transparent,
  // so the file is sure to have transparent pixels whatever the random plasma looks like.
  ASSERT_TRUE(dir.Run("convert -size 23x11 plasma:fractal -colors 60 -transparent-color black "
                      "-fill black -draw 'rectangle 2,2 6,5' -transparent black x.gif",
                      &log))
      << log;
  ASSERT_TRUE(dir.Run("/usr/bin/python3 -c \"from PIL import Image\n"
                      "open('p.rgba', 'wb').write(Image.open('x.gif').convert('RGBA').tobytes())\"",
                      &log))
      << log;
  const ReadResult r = Read(dir.Read("x.gif"));
  ASSERT_FALSE(r.Aborting);
  // Makes sure that transparency was found at all before the alpha values are compared through the
  // pixels.
  ASSERT_NE(r.Mask, nullptr);
  ExpectSamePixels(r, dir.Read("p.rgba"), "pillow");
}

TEST(GIFReaderTools, CommentsLoopAndBuiltStructuresOfGifbuild) {
  // gifbuild's own text form: local tables, a short global table and a
  // frame without any extension.
  ScratchFolder dir;
  // Each digit in the image rows is the palette index of one pixel. The first image uses the
  // screen map with index 3 transparent; the second brings its own two-colour map and has no
  // graphics control.
  const std::string text =
      "screen width 6\nscreen height 3\nscreen colors 4\nscreen background 1\n\n"
      "screen map\n\trgb 000 000 000 is 0\n\trgb 255 255 255 is 1\n\trgb 255 000 000 is 2\n"
      "\trgb 000 000 255 is 3\nend\n\n"
      "comment\nabc\nend\n\n"
      "graphics control\n\tdisposal mode 2\n\tdelay 9\n\ttransparent index 3\nend\n\n"
      "image # 1\nimage left 0\nimage top 0\nimage bits 6 by 3\n012300\n321000\n000300\n\n"
      "image # 2\nimage left 2\nimage top 1\n"
      "image map\n\trgb 010 020 030 is 0\n\trgb 040 050 060 is 1\nend\n"
      "image bits 3 by 2\n010\n101\n";
  dir.Write("x.txt", Bytes(text.begin(), text.end()));
  std::string log;
  ASSERT_TRUE(dir.Run("gifbuild x.txt > x.gif", &log)) << log;
  const Bytes file = dir.Read("x.gif");
  const ToolInfo info = GifText(dir, "x.gif");
  // Must be exact, because the loop below indexes info.Frames with 0 and 1.
  ASSERT_EQ(info.Frames.size(), 2u);
  for (int n = 0; n < 2; ++n) {
    const ReadResult r = Read(file, n);
    ASSERT_FALSE(r.Aborting) << n;
    EXPECT_EQ(r.Frames, 2);
    ExpectParamsAsGifText(r, info.Frames[n], "gifbuild frame " + std::to_string(n));
    ExpectSamePixels(r, MagickRgba(dir, "x.gif", n), "gifbuild frame " + std::to_string(n));
    // Comments of all frames, whichever frame is read.
    ASSERT_EQ(r.Params->GIF_Comments()->Count(), 1);
    EXPECT_EQ(r.Params->GIF_Comments()->Strings(0), "abc");
    // The screen background is index 1, which is 255 255 255 in the screen map. The second frame's
    // local map has another colour at index 1, so this also shows that the global table is the one
    // used.
    EXPECT_EQ(r.Params->GIF_Background(), (bl::TRGB{255, 255, 255}));
  }
}

// ---- Hand-made files: what the tools do not pin down.

const std::vector<RGB> kBW = {{0, 0, 0}, {255, 255, 255}};
// Black, red, green, blue as r, g, b. Many tests below rely on this order, for example on entry 3
// being blue.
const std::vector<RGB> kFour = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

TEST(GIFReader, PixelFormatFollowsTheMapAndTheSettings) {
  // Nine pixels do not fit one byte at one bit each, so every row of a bl1g bitmap spills into a
  // second byte and checks bit order and row stride.
  const Bytes idx = {0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1};  // 9 x 2
  // Only an exact black-then-white table gives bl1g, whatever the native setting. The reversed
  // table and one with 0, 0, 1 for black fall back to bl24RGB, or to bl8p when native is asked
  // for.
  struct Case {
    const char* Name;
    std::vector<RGB> Map;
    bool Native;
    bl::TBLPixelFormat Format;
  } cases[] = {
      {"black then white", kBW, false, bl::bl1g},
      {"black then white, native", kBW, true, bl::bl1g},
      {"white then black", {{255, 255, 255}, {0, 0, 0}}, false, bl::bl24RGB},
      {"white then black, native", {{255, 255, 255}, {0, 0, 0}}, true, bl::bl8p},
      {"near black", {{0, 0, 1}, {255, 255, 255}}, false, bl::bl24RGB},
  };
  for (const auto& c : cases) {
    const Bytes file = Builder(9, 2, c.Map).Image(0, 0, 9, 2, idx, {}, false, 1).Done();
    const ReadResult r = Read(file, 0, c.Native);
    ASSERT_FALSE(r.Aborting) << c.Name;
    EXPECT_EQ(r.Bitmap->PixelFormat(), c.Format) << c.Name;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 9; ++x) {
        // Expected colours go through the table, so a bitmap that swapped the two entries would
        // fail even with the right format.
        const auto& m = c.Map[idx[y * 9 + x]];
        EXPECT_EQ(r.Pixel(x, y), m) << c.Name << " " << x << "," << y;
      }
    // Describes the two-entry table in the file, not the bitmap: it stays 1 even where the pixels
    // were expanded to bl24RGB.
    EXPECT_EQ(r.Params->BitsPerSample(), 1) << c.Name;
  }
}

TEST(GIFReader, FrameWithoutControlHasNeutralParametersAndNoMask) {
  // Also: a transparency flag whose index no pixel uses gives no mask.
  const Bytes idx = {0, 1, 2, 1};
  const Bytes plain = Builder(2, 2, kFour).Image(0, 0, 2, 2, idx).Done();
  // Control takes disposal, delay and transparent index. Index 3 lies inside the table but does
  // not occur in idx.
  const Bytes unused = Builder(2, 2, kFour).Control(1, 5, 3).Image(0, 0, 2, 2, idx).Done();
  const ReadResult a = Read(plain);
  ASSERT_FALSE(a.Aborting);
  EXPECT_EQ(a.Params->GIF_DelayTime(), 0);
  EXPECT_FALSE(a.Params->GIF_FlagTranspColor());
  EXPECT_EQ(a.Params->GIF_Action(), bl::ioGIF_None);
  EXPECT_EQ(a.Mask, nullptr);
  const ReadResult b = Read(unused);
  ASSERT_FALSE(b.Aborting);
  EXPECT_TRUE(b.Params->GIF_FlagTranspColor());
  // TRGB lists its fields as b, g, r, while the test's RGB is r, g, b. Blue is therefore 255, 0, 0
  // here.
  EXPECT_EQ(b.Params->GIF_TranspColor(), (bl::TRGB{255, 0, 0}));  // entry 3, blue
  EXPECT_EQ(b.Mask, nullptr);
}

TEST(GIFReader, ControlBelongsToItsOwnFrameAndUndefinedDisposalIsNone) {
  const Bytes idx = {1, 2};
  // Frame 0 has disposal 2, delay 10 and transparent index 1, which idx uses. Frame 1 has the
  // undefined disposal 7 and no transparent index. Frame 2 has no control block, so values leaking
  // over from frame 1 would show as a delay of 20.
  const Bytes file = Builder(2, 1, kFour)
                         .Control(2, 10, 1)
                         .Image(0, 0, 2, 1, idx)
                         .Control(7, 20)
                         .Image(0, 0, 2, 1, idx)
                         .Image(0, 0, 2, 1, idx)
                         .Done();
  struct Expect {
    int Delay;
    bl::TBLGIFAction Action;
    bool Transparent;
  } expect[] = {{10, bl::ioGIF_DrawBackground, true}, {20, bl::ioGIF_None, false}, {0, bl::ioGIF_None, false}};
  for (int n = 0; n < 3; ++n) {
    const ReadResult r = Read(file, n);
    ASSERT_FALSE(r.Aborting) << n;
    EXPECT_EQ(r.Frames, 3);
    EXPECT_EQ(r.Params->GIF_DelayTime(), expect[n].Delay) << n;
    EXPECT_EQ(r.Params->GIF_Action(), expect[n].Action) << n;
    EXPECT_EQ(r.Params->GIF_FlagTranspColor(), expect[n].Transparent) << n;
    // A mask is expected exactly where transparency is, because both indices in idx are used and
    // frame 0 names one of them.
    EXPECT_EQ(r.Mask != nullptr, expect[n].Transparent) << n;
  }
}

TEST(GIFReader, ShortAndMissingTablesGiveDefinedColours) {
  // Indices past a short table are black, the transparent index too; a
  // frame without any table shows its indices as grey levels.
  const Bytes idx = {0, 1, 2, 200};
  struct Case {
    const char* Name;
    Bytes File;
    std::vector<RGB> Expect;
  } cases[] = {
      {"global of 2, indices to 200", Builder(4, 1, {{9, 8, 7}, {1, 2, 3}}).Control(0, 0, 77).Image(0, 0, 4, 1, idx).Done(),
       {{9, 8, 7}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}}},
      {"local of 2 over global of 4", Builder(4, 1, kFour).Image(0, 0, 4, 1, idx, {{5, 5, 5}, {6, 6, 6}}).Done(),
       {{5, 5, 5}, {6, 6, 6}, {0, 0, 0}, {0, 0, 0}}},
      {"no table at all", Builder(4, 1, {}).Image(0, 0, 4, 1, idx).Done(),
       {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {200, 200, 200}}},
  };
  // Both formats are read because the padding must hold for direct colour output as well as for
  // the palette of a bl8p bitmap.
  for (const auto& c : cases)
    for (const bool native : {false, true}) {
      const ReadResult r = Read(c.File, 0, native);
      ASSERT_FALSE(r.Aborting) << c.Name;
      for (int x = 0; x < 4; ++x) EXPECT_EQ(r.Pixel(x, 0), c.Expect[x]) << c.Name << " pixel " << x;
    }
  // Pillow shows a frame without any table as the same grey levels
  // (ImageMagick refuses the indices and shows black).
  {
    ScratchFolder dir;
    dir.Write("none.gif", cases[2].File);
    std::string log;
    ASSERT_TRUE(dir.Run("/usr/bin/python3 -c \"from PIL import Image\n"
                        "open('p.rgba', 'wb').write(Image.open('none.gif').convert('RGBA').tobytes())\"",
                        &log))
        << log;
    ExpectSamePixels(Read(cases[2].File), dir.Read("p.rgba"), "no table, Pillow");
  }
  // A cut global table: what was read, then black.
  Bytes cut = Builder(4, 1, kFour).Image(0, 0, 4, 1, idx).Done();
  // 13 bytes are the signature and the screen descriptor. The 5 that follow are one whole table
  // entry and two bytes of the next, out of 12, so the file ends before any frame and the count
  // stays 0.
  const ReadResult cutRead = Read(Bytes(cut.begin(), cut.begin() + 13 + 5));
  EXPECT_TRUE(cutRead.Aborting);
  EXPECT_EQ(cutRead.Frames, 0);
  // Index 77 is past the four entries, so the transparent colour reported in the parameters is
  // black as well.
  const ReadResult r = Read(Builder(4, 1, kFour).Control(0, 0, 77).Image(0, 0, 4, 1, idx).Done());
  EXPECT_EQ(r.Params->GIF_TranspColor(), (bl::TRGB{0, 0, 0}));
}

TEST(GIFReader, RowsTheDataNeverReachesAreTheTransparentIndexOrZero) {
  // 3 x 3 frame whose data covers only the first row.
  const Bytes firstRow = Lzw(3, 1, 2, {1, 2, 1});
  // Entry 0 is deliberately not black, so a row filled with index 0 can be told from zeroed colour
  // bytes.
  const std::vector<RGB> map = {{10, 10, 10}, {20, 20, 20}, {30, 30, 30}, {40, 40, 40}};
  const Bytes opaque = Builder(3, 3, map).Descriptor(0, 0, 3, 3).Raw(firstRow).Done();
  const Bytes transparent = Builder(3, 3, map).Control(0, 0, 3).Descriptor(0, 0, 3, 3).Raw(firstRow).Done();
  const ReadResult a = Read(opaque);
  ASSERT_FALSE(a.Aborting);
  EXPECT_EQ(a.Pixel(1, 0), (RGB{30, 30, 30}));
  // Without a control block the missing rows take index 0, which is 10, 10, 10.
  EXPECT_EQ(a.Pixel(2, 2), (RGB{10, 10, 10}));
  const ReadResult b = Read(transparent);
  ASSERT_FALSE(b.Aborting);
  // With transparent index 3 the missing rows take that index: the colour is entry 3 and the mask
  // marks the pixel. Row 0 was decoded from data and stays opaque.
  EXPECT_EQ(b.Pixel(0, 2), (RGB{40, 40, 40}));
  EXPECT_TRUE(b.Transparent(0, 2));
  EXPECT_FALSE(b.Transparent(0, 0));
}

TEST(GIFReader, FailuresSetAbortingAndKeepTheCount) {
  const Bytes idx = {1, 2, 3, 0};
  const Bytes two = Builder(2, 2, kFour).Image(0, 0, 2, 2, idx).Image(0, 0, 2, 2, idx).Done();
  // Clear code, end code: data that gives no pixel.
  const Bytes noPixel = {2, 1, 0x2C, 0};
  // Frames is the count expected although the read fails. The zero-sized frame and the one without
  // pixels are still counted; a wrong signature gives 0.
  struct Case {
    const char* Name;
    Bytes File;
    int32_t Index;
    int32_t Frames;
  } cases[] = {
      {"index past the last frame", two, 2, 2},
      {"zero-sized frame", Builder(2, 2, kFour).Descriptor(0, 0, 0, 0).Raw({2, 0}).Image(0, 0, 2, 2, idx).Done(), 0, 2},
      {"data gives no pixel", Builder(2, 2, kFour).Descriptor(0, 0, 2, 2).Raw(noPixel).Done(), 0, 1},
      {"not a GIF", Bytes{'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, 0, 0},
  };
  for (const auto& c : cases) {
    const ReadResult r = Read(c.File, c.Index);
    EXPECT_TRUE(r.Aborting) << c.Name;
    EXPECT_EQ(r.Frames, c.Frames) << c.Name;
    EXPECT_EQ(r.Mask, nullptr) << c.Name;
    // A width of 0 shows that the failed read left no half-built bitmap behind.
    EXPECT_EQ(r.Bitmap->Width(), 0) << c.Name;
  }
  // The parameters of the empty frame fail as its load does: no dialog
  // describes it as readable.
  const ReadResult params = Read(cases[1].File, 0, false, /*ParamsOnly*/ true, /*NoMask*/ true);
  EXPECT_TRUE(params.Aborting);
  EXPECT_EQ(params.Frames, 2);
  EXPECT_FALSE(Read(cases[1].File, 1, false, /*ParamsOnly*/ true, /*NoMask*/ true).Aborting);
  // An empty frame before the target is only counted.
  const ReadResult later = Read(cases[1].File, 1);
  EXPECT_FALSE(later.Aborting);
  EXPECT_EQ(later.Bitmap->Width(), 2);
}

// A file that ends inside a frame's data fails as cut short, keeping the
// rows it decoded; data whose sub-blocks end properly with fewer codes than
// pixels is what real encoders write, and loads.
TEST(GIFReader, AFrameTheFileEndsInFailsWhereProperlyEndedDataLoads) {
  constexpr int32_t w = 16, h = 8;
  Bytes idx(static_cast<size_t>(w * h));
  // Mixes all four indices without a simple repeat, so a row or pixel that is shifted is likely to
  // show as a wrong colour.
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint8_t>((i * 7 + i / 5) % 4);
  // Code size, one sub-block, terminator.
  const Bytes data = Lzw(w, h, 2, idx);
  ASSERT_LT(data[1], 255);
  // Layout is the code size, a count byte, data[1] code bytes and the terminator, hence the 3
  // extra bytes. The slices below start the codes at offset 2 and would cut in the wrong place if
  // the encoder needed a second sub-block.
  ASSERT_EQ(data.size(), size_t{data[1]} + 3u);
  // Member b holds the bytes so far without the trailer that Done appends, so head ends right
  // where the frame's data begins.
  const Bytes head = Builder(w, h, kFour).Descriptor(0, 0, w, h).b;
  const Bytes whole = Builder(w, h, kFour).Descriptor(0, 0, w, h).Raw(data).Done();
  // The first half of the codes, as a sub-block of its own.
  const uint8_t half = data[1] / 2;
  // The count byte is rewritten to half, which makes the shortened block well formed. The cut case
  // further down keeps the full count and simply runs out of bytes.
  Bytes halfBlock = {data[0], half};
  halfBlock.insert(halfBlock.end(), data.begin() + 2, data.begin() + 2 + half);
  auto join = [](Bytes A, const Bytes& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  // 0 ends the sub-blocks and 0x3B is the GIF trailer, so the file is complete even though the
  // codes stop early.
  Bytes properlyEnded = join(join(head, halfBlock), {0, 0x3B});
  Bytes noTrailer = join(head, data);
  noTrailer.pop_back();  // the terminator and the trailer missing, every code there
  // Keeps the code size, the count byte and half of the codes. The count still promises data[1]
  // bytes, so the reader meets the end of the file inside the sub-block.
  const Bytes cutInBlock(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(head.size() + 2 + half));
  const Bytes cutAfterCodeSize(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(head.size() + 1));
  // More codes than the frame needs and no end code where it is full.
  Bytes overlong = Builder(w, h - 1, kFour).Descriptor(0, 0, w, h - 1).Raw(data).Done();

  // Loads compares every row. LoadsTopRow and CutKeepsRows both compare just row 0, as half of the
  // codes does not fill the frame; they differ in whether the read aborts. CutNothing expects an
  // empty bitmap.
  enum TOutcome { Loads, LoadsTopRow, CutKeepsRows, CutNothing };
  struct Case {
    const char* Name;
    Bytes File;
    TOutcome Outcome;
  } cases[] = {
      {"whole", whole, Loads},
      {"no end code, the frame full first", overlong, Loads},
      {"file ends after the last sub-block, every code there", noTrailer, Loads},
      {"sub-blocks end properly, codes stop early", properlyEnded, LoadsTopRow},
      {"cut inside the last data sub-block", cutInBlock, CutKeepsRows},
      {"cut after the code size", cutAfterCodeSize, CutNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    vcl::TMemoryStream s;
    s.Write(c.File.data(), static_cast<int64_t>(c.File.size()));
    s.SetPosition(0);
    bool aborting = false;
    bl::TBLFailureRecord record;
    // The record is tied to the address of the aborting flag, the same flag the progress record
    // points to. It has to be attached before the read and detached with the same address before
    // either variable goes away.
    bl::AttachFailureRecord(&aborting, &record);
    bl::TProgressRec progress;
    progress.Aborting = &aborting;
    bl::TIOParams params;
    bl::TBLBitmap bitmap;
    bl::TBLMask* mask = nullptr;
    int32_t frames = 0;
    bl::ReadGIFStream(s, &bitmap, frames, false, mask, false, progress, params);
    bl::DetachFailureRecord(&aborting);
    // The reader hands the mask over to the caller. It stays null when there is none, and deleting
    // null does nothing.
    delete mask;
    const bool cut = c.Outcome == CutKeepsRows || c.Outcome == CutNothing;
    EXPECT_EQ(aborting, cut);
    // The kind separates a file that ends too early from other failures; a successful read must
    // leave the record empty.
    EXPECT_EQ(record.Get().Kind, cut ? bl::blfkCutShort : bl::blfkNone);
    if (c.Outcome == CutNothing) {
      EXPECT_EQ(bitmap.Width(), 0);
      continue;
    }
    // A cut frame stays for a viewer to show what was read.
    ASSERT_EQ(bitmap.Width(), w);
    // The height comes from the bitmap because the overlong case has 7 rows and the others 8.
    const int32_t rows = c.Outcome == Loads ? bitmap.Height() : 1;
    for (int32_t y = 0; y < rows; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const RGB want = kFour[idx[static_cast<size_t>(y * w + x)]];
        const bl::TRGB got = bitmap.GetPixels(x, y);
        // Fields are copied by name, as TRGB and the test's RGB store them in opposite order.
        ASSERT_EQ((RGB{got.r, got.g, got.b}), want) << x << "," << y;
      }
  }
}

TEST(GIFReader, CommentsAndLoopingBlock) {
  const Bytes idx = {0};
  // Windows-1252 é, an empty sub-block text (a zero byte first), comments
  // after the frame read; a looping block must be the 11-byte one.
  Bytes odd = {0x21, 0xFF, 12};
  const std::string id = "NETSCAPE2.0X";
  odd.insert(odd.end(), id.begin(), id.end());
  // A sub-block of 3 bytes: 1, then the loop count 9 as low and high byte, then the terminator. A
  // reader that ignored the identifier's length would report 9.
  odd.insert(odd.end(), {3, 1, 9, 0, 0});
  const Bytes file = Builder(1, 1, kBW)
                         .Raw(odd)
                         .Comment({"caf\xE9", std::string("\0x", 2)})
                         .Image(0, 0, 1, 1, idx)
                         .Comment({"after"})
                         .Image(0, 0, 1, 1, idx)
                         .Done();
  const ReadResult r = Read(file, 0);
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Frames, 2);
  ASSERT_EQ(r.Params->GIF_Comments()->Count(), 2);
  // Byte E9 becomes the two UTF-8 bytes C3 A9. The text starting with a zero byte adds no entry,
  // so "after" comes second.
  EXPECT_EQ(r.Params->GIF_Comments()->Strings(0), "caf\xC3\xA9");
  EXPECT_EQ(r.Params->GIF_Comments()->Strings(1), "after");
  {
    // Reading the next frame with the same parameters keeps one copy.
    vcl::TMemoryStream again;
    again.Write(file.data(), static_cast<int64_t>(file.size()));
    again.SetPosition(0);
    bool aborting = false;
    bl::TProgressRec progress;
    progress.Aborting = &aborting;
    bl::TBLBitmap bitmap;
    bl::TBLMask* mask = nullptr;
    int32_t frames = 0;
    // ReadGIFStream takes the frame to read from the parameters, so the index is set before the
    // call.
    r.Params->SetGIF_ImageIndex(1);
    bl::ReadGIFStream(again, &bitmap, frames, false, mask, false, progress, *r.Params);
    EXPECT_FALSE(aborting);
    // Appending to the list without clearing it first would give 4 here.
    EXPECT_EQ(r.Params->GIF_Comments()->Count(), 2);
  }

  vcl::TMemoryStream s;
  s.Write(file.data(), static_cast<int64_t>(file.size()));
  s.SetPosition(0);
  bl::TGIFFrameReader walker(s);
  // Open checks the header and comes before any walking. The loop count is asked for only after
  // WalkToEnd, once the extensions have been passed.
  ASSERT_TRUE(walker.Open());
  EXPECT_EQ(walker.WalkToEnd(), 2);
  EXPECT_FALSE(walker.LoopCount().has_value());
  const Bytes looping = Builder(1, 1, kBW).Looping(5).Image(0, 0, 1, 1, idx).Done();
  vcl::TMemoryStream t;
  t.Write(looping.data(), static_cast<int64_t>(looping.size()));
  t.SetPosition(0);
  bl::TGIFFrameReader w2(t);
  ASSERT_TRUE(w2.Open());
  EXPECT_EQ(w2.WalkToEnd(), 1);
  EXPECT_EQ(w2.LoopCount(), std::optional<uint16_t>(5));
}

TEST(GIFReader, WalkerDecodesFramesInOrderWithoutRewinding) {
  const Bytes file = Builder(2, 1, kFour)
                         .Image(0, 0, 2, 1, {1, 2})
                         .Control(0, 3)
                         .Image(0, 0, 2, 1, {3, 0})
                         .Image(1, 0, 1, 1, {2})
                         .Done();
  vcl::TMemoryStream s;
  s.Write(file.data(), static_cast<int64_t>(file.size()));
  s.SetPosition(0);
  bl::TGIFFrameReader reader(s);
  ASSERT_TRUE(reader.Open());
  // The index lists that DecodeFrame should return, before any colour table is applied. The last
  // frame is a single pixel.
  const Bytes expect[] = {{1, 2}, {3, 0}, {2}};
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(reader.NextFrame()) << n;
    EXPECT_EQ(reader.FrameIndex(), n);
    std::vector<uint8_t> indices;
    // DecodeFrame works on the frame NextFrame has just reached, so the two calls alternate.
    ASSERT_TRUE(reader.DecodeFrame(indices)) << n;
    EXPECT_EQ(Bytes(indices.begin(), indices.end()), expect[n]) << n;
    // Only the second frame has a control block, with delay 3. The third must be back at 0.
    EXPECT_EQ(reader.Control().Delay, n == 1 ? 3 : 0) << n;
  }
  EXPECT_FALSE(reader.NextFrame());
  // NextFrame returns false at a proper end and at a cut one alike; Cut tells them apart and must
  // be false after the trailer.
  EXPECT_FALSE(reader.Cut());
  EXPECT_EQ(reader.FramesSeen(), 3);
}

TEST(GIFReader, ParametersOnlyLeavesTheBitmapAlone) {
  const Bytes file = Builder(6, 5, kFour)
                         .Image(0, 0, 6, 5, Bytes(30, 1))
                         .Control(3, 8, 2)
                         .Image(2, 1, 3, 2, {0, 1, 2, 3, 2, 1}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})
                         .Done();
  const ReadResult r = Read(file, 1, false, /*ParamsOnly*/ true, /*NoMask*/ true);
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Frames, 2);
  EXPECT_EQ(r.Bitmap->Width(), 0);
  EXPECT_EQ(r.Mask, nullptr);
  // Width, height and position are those of frame 1, not of the 6 x 5 screen or of frame 0.
  EXPECT_EQ(r.Params->Width(), 3);
  EXPECT_EQ(r.Params->Height(), 2);
  EXPECT_EQ(r.Params->GIF_XPos(), 2);
  EXPECT_EQ(r.Params->GIF_YPos(), 1);
  EXPECT_EQ(r.Params->GIF_Action(), bl::ioGIF_RestorePrev);
  EXPECT_EQ(r.Params->BitsPerSample(), 2);
  // The local table was given three colours, but GIF table sizes are powers of two, so it is
  // stored as 4 entries, which also gives the 2 bits per sample above.
  EXPECT_EQ(r.Params->ColorMapCount(), 4);
  // Entry 2 is 7, 8, 9 as r, g, b and appears reversed in TRGB's b, g, r order.
  EXPECT_EQ(r.Params->GIF_TranspColor(), (bl::TRGB{9, 8, 7}));
  EXPECT_EQ(r.Params->GIF_WinWidth(), 6);
  EXPECT_EQ(r.Params->GIF_Version(), "GIF89a");
}

// ---- Robustness: Aborting or a defined picture; no crash, hang or huge
// allocation.

Bytes Sample() {
  // Combines a looping block, a comment, control blocks, an interlaced frame and a frame with its
  // own table, so that damaging one byte after another reaches many parsing paths.
  return Builder(8, 6, kFour)
      .Looping(0)
      .Comment({"c"})
      .Control(2, 4, 3)
      .Image(0, 0, 8, 6, Bytes(48, 1), {}, true)
      .Control(3, 4)
      .Image(2, 1, 3, 2, {0, 1, 2, 3, 2, 1}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {9, 9, 9}})
      .Done();
}

void ReadAll(const Bytes& File, const std::string& What) {
  // Sample has two frames, so index 2 also exercises a target past the end, and damage may change
  // how many frames are found.
  for (int32_t n = 0; n < 3; ++n) {
    const ReadResult r = Read(File, n);
    if (!r.Aborting) {
      ASSERT_GT(r.Bitmap->Width(), 0) << What;
      // 1 << 26 is 67,108,864 pixels. The product is taken in 64 bits because 65535 x 65535 does
      // not fit in 32 signed bits.
      ASSERT_LE(int64_t{r.Bitmap->Width()} * r.Bitmap->Height(), int64_t{1} << 26) << What;
    }
  }
}

TEST(GIFReaderRobustness, CutAtEveryByteAndFlippedBytes) {
  const Bytes file = Sample();
  // Length 0 is included, so the empty file is read as well. The complete file is not part of this
  // loop.
  for (size_t len = 0; len < file.size(); ++len) ReadAll(Bytes(file.begin(), file.begin() + len), "cut " + std::to_string(len));
  // Each byte is replaced by 0, by 0xFF and by itself with four alternate bits flipped, which
  // touches lengths, flags and block markers alike.
  for (size_t i = 0; i < file.size(); ++i)
    for (const uint8_t v : {uint8_t{0}, uint8_t{0xFF}, static_cast<uint8_t>(file[i] ^ 0x55)}) {
      Bytes f = file;
      f[i] = v;
      ReadAll(f, "byte " + std::to_string(i));
    }
  // The whole file still counts its frames when cut inside the second.
  const ReadResult cut = Read(Bytes(file.begin(), file.end() - 8), 0);
  EXPECT_FALSE(cut.Aborting);
  // The second frame is counted although its data is incomplete, and the first still loads because
  // its own data is whole.
  EXPECT_EQ(cut.Frames, 2);
}

TEST(GIFReaderRobustness, CraftedStructures) {
  const Bytes idx = {1, 2, 3, 0};
  Bytes manyEmpty = Builder(2, 2, kFour).b;
  for (int i = 0; i < 100000; ++i) manyEmpty.insert(manyEmpty.end(), {0x21, 0x01, 0});
  // The first 25 bytes are the 13 of signature and screen descriptor plus 4 x 3 of the table. They
  // are dropped because the new Builder writes them again, leaving just the 100,000 extensions.
  manyEmpty = Builder(2, 2, kFour).Raw(Bytes(manyEmpty.begin() + 25, manyEmpty.end())).Image(0, 0, 2, 2, idx).Done();
  Bytes emptyData = Builder(2, 2, kFour).Descriptor(0, 0, 2, 2).Raw({2}).b;
  // The first zero already ends the frame's data with no code in it, so there is no pixel to load
  // and the read must abort.
  for (int i = 0; i < 100000; ++i) emptyData.push_back(0);  // all terminators and stray bytes
  emptyData.push_back(0x3B);
  // MayLoad false demands an abort; true accepts either result. The hand-written codes for sizes
  // 10 and 12 begin with the clear code: bytes 00 04 are 1024, or 2 to the 10th, and 00 10 are
  // 4096, or 2 to the 12th, low byte first.
  struct Case {
    const char* Name;
    Bytes File;
    bool MayLoad;
  } cases[] = {
      {"code size 0", Builder(2, 2, kFour).Descriptor(0, 0, 2, 2).Raw({0, 2, 0x01, 0x00, 0}).Done(), true},
      {"code size 1", Builder(2, 2, kBW).Descriptor(0, 0, 2, 2).Raw(Lzw(2, 2, 1, {1, 0, 0, 1})).Done(), true},
      {"code size 10", Builder(2, 2, kFour).Descriptor(0, 0, 2, 2).Raw({10, 3, 0x00, 0x04, 0x00, 0}).Done(), true},
      {"code size 12", Builder(2, 2, kFour).Descriptor(0, 0, 2, 2).Raw({12, 3, 0x00, 0x10, 0x00, 0}).Done(), true},
      {"code size 255", Builder(2, 2, kFour).Descriptor(0, 0, 2, 2).Raw({255, 2, 0xFF, 0xFF, 0}).Done(), false},
      {"10^5 empty extensions", manyEmpty, true},
      {"10^5 empty sub-blocks after the data", emptyData, false},
      {"0 x 0 frame", Builder(0, 0, kFour).Descriptor(0, 0, 0, 0).Raw(Lzw(1, 1, 2, {1})).Done(), false},
      {"frame of 65535 x 65535 on a few bytes",
       Builder(65535, 65535, kFour).Descriptor(0, 0, 65535, 65535).Raw(Lzw(2, 2, 2, idx)).Done(), false},
      {"frame of 65535 x 1", Builder(1, 1, kFour).Descriptor(65535, 65535, 65535, 1).Raw(Lzw(2, 2, 2, idx)).Done(),
       true},
      {"huge screen over a tiny frame", Builder(65535, 65535, kFour).Image(60000, 60000, 2, 2, idx).Done(), true},
  };
  for (const auto& c : cases) {
    const ReadResult r = Read(c.File);
    if (!c.MayLoad) {
      EXPECT_TRUE(r.Aborting) << c.Name;
    }
    if (!r.Aborting) {
      EXPECT_GT(r.Bitmap->Width(), 0) << c.Name;
      // The largest frame that may load here is 65535 x 1. The bound also shows that the huge
      // screen does not set the size of the bitmap.
      EXPECT_LE(int64_t{r.Bitmap->Width()} * r.Bitmap->Height(), 65535) << c.Name;
    }
  }
}

// ---- Deleting frames and counting them.

std::string WriteFile(const ScratchFolder& Dir, const std::string& Name, const Bytes& Data) {
  // Returns the path, which DeleteGIFFrame needs, while the folder's own Read takes the bare name.
  Dir.Write(Name, Data);
  return Dir.File(Name);
}

TEST(GIFDeleteFrame, DeletesFirstLastAndOnlyFrame) {
  // Each frame has its own delay and its own single colour, so the survivors can be recognised by
  // giftext and by the reader independently.
  const Bytes file = Builder(2, 1, kFour)
                         .Looping(0)
                         .Control(1, 11)
                         .Image(0, 0, 2, 1, {1, 1})
                         .Control(1, 22)
                         .Image(0, 0, 2, 1, {2, 2})
                         .Control(1, 33)
                         .Image(0, 0, 2, 1, {3, 3})
                         .Done();
  // Deleting index 1, for example, must leave delays 11 and 33 with colours 1 and 3. Index 7 does
  // not exist, so all three frames stay and the count returned is still 3.
  struct Case {
    int32_t Index;
    std::vector<int> Delays;   // of the frames left
    std::vector<int> Colour;   // index of each frame left
  } cases[] = {{0, {22, 33}, {2, 3}}, {2, {11, 22}, {1, 2}}, {1, {11, 33}, {1, 3}}, {7, {11, 22, 33}, {1, 2, 3}}};
  for (const auto& c : cases) {
    // A new folder and file for each case, because the deletion rewrites the file in place.
    ScratchFolder dir;
    const std::string name = WriteFile(dir, "x.gif", file);
    // Index -1 with false only counts. With true, the call below returns the number of frames that
    // remain.
    EXPECT_EQ(bl::DeleteGIFFrame(name, -1, false), 3);
    EXPECT_EQ(bl::DeleteGIFFrame(name, c.Index, true), static_cast<int32_t>(c.Delays.size())) << c.Index;
    const Bytes after = dir.Read("x.gif");
    EXPECT_EQ(std::string(after.begin(), after.begin() + 6), "GIF89a");
    const ToolInfo info = GifText(dir, "x.gif");
    ASSERT_EQ(info.Frames.size(), c.Delays.size()) << c.Index;
    for (size_t n = 0; n < c.Delays.size(); ++n) {
      EXPECT_EQ(info.Frames[n].Delay, c.Delays[n]) << c.Index << " frame " << n;
      const ReadResult r = Read(after, static_cast<int32_t>(n));
      ASSERT_FALSE(r.Aborting);
      EXPECT_EQ(r.Pixel(0, 0), kFour[c.Colour[n]]) << c.Index << " frame " << n;
    }
  }
  // The only frame: header, table and trailer remain, and the tools agree.
  ScratchFolder dir;
  const std::string name = WriteFile(dir, "one.gif", Builder(2, 1, kFour).Image(0, 0, 2, 1, {1, 2}).Done());
  EXPECT_EQ(bl::DeleteGIFFrame(name, 0, true), 0);
  // 13 bytes of signature and screen descriptor, 12 for the four table entries and 1 for the
  // trailer.
  EXPECT_EQ(dir.Read("one.gif").size(), 13u + 12u + 1u);
  EXPECT_EQ(bl::DeleteGIFFrame(name, -1, false), 0);
}

TEST(GIFDeleteFrame, CountsWithoutWritingAndRefusesWhatIsNotAGif) {
  ScratchFolder dir;
  const Bytes file = Builder(2, 1, kFour).Image(0, 0, 2, 1, {1, 2}).Image(0, 0, 2, 1, {1, 2}).Done();
  const std::string name = WriteFile(dir, "x.gif", file);
  struct stat before {};
  ::stat(name.c_str(), &before);
  EXPECT_EQ(bl::DeleteGIFFrame(name, -1, false), 2);
  // Comparing all bytes proves that counting did not rewrite the file.
  EXPECT_EQ(dir.Read("x.gif"), file);
  const std::string text = WriteFile(dir, "x.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
  // Asks for a real deletion, so the unchanged text afterwards shows that the signature is checked
  // before anything is written.
  EXPECT_EQ(bl::DeleteGIFFrame(text, 0, true), 0);
  EXPECT_EQ(dir.Read("x.txt"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // A frame cut by the end of the file is not counted.
  const std::string cut = WriteFile(dir, "cut.gif", Bytes(file.begin(), file.end() - 5));
  // Unlike the reader, which counts a frame whose data is cut, this count takes only frames that
  // are complete.
  EXPECT_EQ(bl::DeleteGIFFrame(cut, -1, false), 1);
}

TEST(GIFDeleteFrame, FailingWriteLeavesTheFileWhole) {
  // The temporary name beside a 250-character name is longer than a file
  // name may be, so the rebuild cannot be written (even for root).
  ScratchFolder dir;
  const Bytes file = Builder(2, 1, kFour).Image(0, 0, 2, 1, {1, 2}).Image(0, 0, 2, 1, {3, 0}).Done();
  const std::string longName(250, 'g');
  const std::string name = WriteFile(dir, longName, file);
  // Shows that the long name itself can be written and read back, so the failure below comes from
  // the longer temporary name.
  ASSERT_EQ(dir.Read(longName), file);
  EXPECT_THROW(bl::DeleteGIFFrame(name, 0, true), vcl::EFCreateError);
  EXPECT_EQ(dir.Read(longName), file);
  std::string listing;
  dir.Run("ls -A | wc -l", &listing);
  // ls -A also lists names that begin with a dot, so a hidden temporary file would be counted too.
  EXPECT_EQ(std::stoi(listing), 2);  // the file and the tool log: no temporary left
}

}  // namespace
