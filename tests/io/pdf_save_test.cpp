// PostScript and PDF saves through the I/O components: one page, many
// pages, documents built page by page, and what a failed or stopped save
// leaves behind. Ghostscript, ps2pdf and poppler's tools check the output.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "formats/vector/pdf_builder.h"
#include "io/multi_bitmap.h"
#include "io/mview_link.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "io_test_support.h"
#include "layers/layers.h"
#include "platform/rtl/streams.h"
#include "tests/support/layer_view.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testing::ElementsAre;

// Runs of one colour (RunLength has something to do) and single pixels.
std::unique_ptr<TBLBitmap> MakeRGB(int32_t W, int32_t H, int32_t Seed) {
  // The left half holds flat runs and the right half changes at each pixel, so a run-length coder
  // meets both its repeat and its literal case. Seed shifts the colours, which makes pages built
  // with different seeds tell each other apart when they are rendered.
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0.0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const bool run = x < W / 2;
      // In the run half v depends on y alone and changes every third row: with Seed 1, rows 0 to 2
      // give v = 1 and rows 3 to 5 give v = 2. The other half mixes x and y over the full 0 to
      // 255.
      const int v = run ? (y / 3 + Seed) % 5 : (x * 7 + y * 13 + Seed * 31) % 256;
      // The red cast wraps on purpose-sized values: v = 100 gives 300, stored as 44. That does no
      // harm, because the comparison reads the colours back from the bitmap and doesn't compute
      // them again.
      b->SetPixels_bl24RGB(x, y, TRGB{uint8_t(v * 3), uint8_t(255 - v), uint8_t((v * 50 + Seed * 40) % 256)});
    }
  return b;
}

// Gentle gradients, for JPEG: its losses stay small there (sides up to
// 110 x 55).
std::unique_ptr<TBLBitmap> MakeSmooth(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0.0, 255);
  // At the largest size, x = 109 and y = 54, the channels reach 30 + 109 + 54 = 193, 54 * 4 = 216
  // and 109 * 2 = 218. None of them passes 255, so no channel wraps into a sharp edge that JPEG
  // would blur. Larger sides would break this.
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl24RGB(x, y, TRGB{uint8_t(30 + x + y), uint8_t(y * 4), uint8_t(x * 2)});
  return b;
}

// A bitmap the JPEG writer refuses (too wide for JPEG): the writer raises
// half-way through the page.
std::unique_ptr<TBLBitmap> MakeTooWideForJPEG() { return std::make_unique<TBLBitmap>(70000, 1, bl24RGB, 0.0, 255); }

// Blocks of 5 x 3 pixels with the diagonal forced on, so the fax coders get long runs as well as
// single pixels. At (0, 0) the block sum is 0 and only x == y sets the pixel; its neighbour (1, 0)
// stays clear.
std::unique_ptr<TBLBitmap> MakeBilevel(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl1g, 0.0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl1g(x, y, ((x / 5) + (y / 3)) % 3 != 0 || x == y);
  return b;
}

std::string Slurp(const std::string& Path) { return bltest::ReadFile(Path); }

// Copies from the start of the stream's memory for its full size, so the position a save leaves
// the stream at doesn't matter and no rewind is needed.
std::string StreamText(vcl::TMemoryStream& S) {
  return std::string(static_cast<const char*>(S.Memory()), size_t(S.Size()));
}

// Serves two ends: it plants the old contents that a failed save must keep, and it puts a stream's
// output on disk, since the outside tools read files only.
void WriteText(const testsupport::ScratchFolder& Dir, const std::string& Name, const std::string& Text) {
  Dir.Write(Name, std::vector<uint8_t>(Text.begin(), Text.end()));
}

// The pixels of a binary PPM (P6), red first.
std::vector<uint8_t> ReadPPM(const std::string& File, int32_t& W, int32_t& H) {
  // Zeroed first so that a file that can't be read reports 0 x 0, which the callers' size checks
  // catch.
  W = H = 0;
  size_t i = 0;
  std::vector<long> fields;
  // Four fields make up the header: the magic, width, height and maximum value. The loop stops
  // right after the fourth, with i on the blank that ends it.
  while (fields.size() < 4 && i < File.size()) {
    // A comment is skipped up to its newline, which the next round then takes as an ordinary
    // blank.
    if (File[i] == '#') {
      while (i < File.size() && File[i] != '\n') ++i;
      continue;
    }
    if (isspace(uint8_t(File[i]))) {
      ++i;
      continue;
    }
    std::string token;
    while (i < File.size() && !isspace(uint8_t(File[i]))) token += File[i++];
    // The first token is "P6", not a number, so a 0 stands in for it. That keeps width at index 1
    // and height at index 2.
    fields.push_back(fields.empty() ? 0 : std::atol(token.c_str()));
  }
  // Skipping more than one would be wrong, because the first pixel bytes may themselves have the
  // value of a blank or a newline.
  ++i;  // the one blank after the maximum value
  // For an empty file i is now 1 and no field was read, so the result is empty and W and H stay 0.
  if (fields.size() < 4 || i > File.size()) return {};
  W = int32_t(fields[1]);
  H = int32_t(fields[2]);
  return std::vector<uint8_t>(File.begin() + long(i), File.end());
}

// Pixels of Rendered (RGB rows) that differ from Source by more than
// Tolerance in some channel.
int CountWrongPixels(TBLBitmap& Source, const std::vector<uint8_t>& Rendered, int Tolerance) {
  int wrong = 0;
  const int32_t w = Source.Width(), h = Source.Height();
  // A wrong size counts as every pixel wrong. It also guards the indexing below, which relies on
  // exactly three bytes for each source pixel.
  if (Rendered.size() != size_t(w) * size_t(h) * 3) return w * h;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t want[3];
      if (Source.PixelFormat() == bl1g) {
        // A set bit means white: the 1-bit source is widened to the 0 or 255 that the renderer
        // writes into all three channels.
        want[0] = want[1] = want[2] = Source.GetPixels_bl1g(x, y) ? 255 : 0;
      } else {
        const TRGB c = Source.GetPixels_bl24RGB(x, y);
        want[0] = c.r, want[1] = c.g, want[2] = c.b;
      }
      // Rows follow each other without padding. In an image 61 wide, pixel (2, 1) starts at byte
      // (61 + 2) * 3 = 189.
      const uint8_t* got = &Rendered[(size_t(y) * size_t(w) + size_t(x)) * 3];
      for (int k = 0; k < 3; ++k)
        if (std::abs(int(got[k]) - int(want[k])) > Tolerance) {
          // The break keeps this a count of pixels, not of channels: a pixel off in all three
          // channels still adds one.
          ++wrong;
          break;
        }
    }
  return wrong;
}

// Page Page (from 1) of a PostScript file rendered by ghostscript at 72 DPI
// on paper of W x H points, so that one image pixel is one device pixel.
std::vector<uint8_t> RenderPS(const testsupport::ScratchFolder& Dir, const std::string& File, int32_t W, int32_t H,
                              int32_t Page, int32_t& OutW, int32_t& OutH) {
  const std::string out = Dir.File("page" + std::to_string(Page) + ".ppm");
  // At 72 DPI a point is a pixel, so paper of 61 x 37 points yields a 61 x 37 image. The fixed
  // media options hold that size whatever the document asks for, and equal first and last page
  // numbers select a single page.
  testsupport::RunTool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=" +
                       std::to_string(W) + " -dDEVICEHEIGHTPOINTS=" + std::to_string(H) +
                       " -dFirstPage=" + std::to_string(Page) + " -dLastPage=" + std::to_string(Page) + " -o " +
                       out + " " + File);
  return ReadPPM(Slurp(out), OutW, OutH);
}

// The page count poppler reports for a PDF file.
int32_t PDFPages(const std::string& File) {
  const std::string info = testsupport::RunTool("pdfinfo " + File);
  const size_t at = info.find("Pages:");
  // -1 matches no page count a test expects, so a file that pdfinfo can't read fails the
  // comparison.
  if (at == std::string::npos) return -1;
  // The 6 steps over "Pages:"; atoi skips the blanks before the number and stops at the end of the
  // line.
  return std::atoi(info.c_str() + at + 6);
}

// Pages of a PostScript file, counted after ghostscript made a PDF of it.
int32_t PSPages(const testsupport::ScratchFolder& Dir, const std::string& File) {
  const std::string pdf = Dir.File("counted.pdf");
  // Several tests count more than once in the same folder. Without the removal, a conversion that
  // produced nothing would be judged by the PDF of an earlier call.
  std::filesystem::remove(pdf);
  testsupport::RunTool("ps2pdf " + File + " " + pdf);
  return PDFPages(pdf);
}

// The temporary files a save may leave beside its target.
int CountSideFiles(const testsupport::ScratchFolder& Dir) {
  int n = 0;
  // rfind with position 0 can only match at the start of the name, so this is a prefix test, and
  // each match adds 1. A result of 0 after a save means that its temporary file was renamed or
  // removed.
  for (const auto& e : std::filesystem::directory_iterator(Dir.path))
    n += e.path().filename().string().rfind(".~", 0) == 0;
  return n;
}

class PSSave : public bltest::RegistryFixture {
protected:
  // A member of the fixture, so each test gets its own folder object; googletest builds a new
  // fixture for each test. File names need to be unique only within one test.
  testsupport::ScratchFolder dir{"ps-save"};
};

// ---- PostScript ------------------------------------------------------------------------

TEST_F(PSSave, OnePagePaintsTheSourcePixels) {
  // Runs each compression through the file or stream entry point, has Ghostscript paint the result
  // and compares it with the source pixel by pixel. Lossless rows allow no difference at all; JPEG
  // alone gets a tolerance, and the smooth picture to go with it.
  struct Case {
    const char* what;
    bool bilevel;
    TIOPSCompression compression;
    bool stream;
    int tolerance;
    // The default lets the lossless rows leave this field out.
    bool smooth = false;
  } cases[] = {
      {"RGB RunLength, file", false, ioPS_RLE, false, 0},
      {"RGB RunLength, stream", false, ioPS_RLE, true, 0},
      {"RGB JPEG, file", false, ioPS_JPEG, false, 24, true},
      {"1-bit RunLength", true, ioPS_RLE, false, 0},
      {"1-bit G4", true, ioPS_G4FAX, false, 0},
      {"1-bit G3 2D", true, ioPS_G3FAX2D, true, 0},
      // A bilevel page has no JPEG: it goes out as G3 2D, still printable.
      {"1-bit asked for JPEG", true, ioPS_JPEG, false, 0},
  };
  // 61 is no multiple of 8, so a 1-bit row ends in a partly used byte (7 full bytes and 5 bits),
  // where padding mistakes would show.
  const int32_t w = 61, h = 37;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bltest::PhasesIO io;
    // Kept apart from the component's bitmap, which a save may convert to another pixel format;
    // the comparison needs the untouched original.
    auto source = c.bilevel ? MakeBilevel(w, h) : c.smooth ? MakeSmooth(w, h) : MakeRGB(w, h, 1);
    io.BLBitmap()->Assign(source.get());
    // Paper of as many points as the image has pixels, matching the size that RenderPS is given
    // below.
    io.Params().SetPS_PaperWidth(w);
    io.Params().SetPS_PaperHeight(h);
    io.Params().SetPS_Compression(c.compression);
    const std::string file = dir.File("one.ps");
    // All cases share one name, so the output of the case before must go, or it could pass for
    // this one's.
    std::filesystem::remove(file);
    if (c.stream) {
      vcl::TMemoryStream s;
      io.SaveToStreamPS(s);
      // The stream's text goes to the same name as a file save would use, and the checks after
      // this branch serve both.
      WriteText(dir, "one.ps", StreamText(s));
    } else {
      io.SaveToFilePS(file);
      EXPECT_EQ(io.Params().Filename(), file);
      // The save by file also records its name and type in the parameters. 17 is the type number
      // that gives PostScript in the dispatch test too.
      EXPECT_EQ(io.Params().FileType(), 17);
    }
    // A fatal check: it ends the whole test, so the cases after a failing one don't run.
    ASSERT_FALSE(io.Aborting());
    EXPECT_THAT(io.phases, ElementsAre(blftBeforeSave, blftAfterSave));
    EXPECT_EQ(Slurp(file).rfind("%!PS-Adobe-3.0\r\n", 0), 0u);
    int32_t rw = 0, rh = 0;
    const std::vector<uint8_t> pixels = RenderPS(dir, file, w, h, 1, rw, rh);
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    EXPECT_EQ(CountWrongPixels(*source, pixels, c.tolerance), 0);
  }
  // The file left over here is the one from the last case, the bilevel page that asked for JPEG.
  EXPECT_EQ(PSPages(dir, dir.File("one.ps")), 1);
}

// Without an engine that reads PDF, ".pdf" names have no type of their
// own, yet the writer is there: the save by name writes a PDF.
TEST_F(PSSave, APDFNameSavesAPDFWithoutTheReadingEngine) {
  TPelmoraIO io;
  io.BLBitmap()->Assign(MakeRGB(8, 6, 2).get());
  // A type already present in the parameters. The PDF header expected below shows that the name,
  // not this leftover, decides what is written.
  io.Params().SetFileType(3);
  // Pins the precondition: this fixture leaves the PDF engine off, so the lookup by extension
  // yields 0. If it found a type, the save below would prove nothing about the missing engine.
  ASSERT_EQ(TPelmoraIO::ExtensionToFileType("a.pdf", false, true), 0);
  // The upper-case extension checks as well that letter case plays no part.
  io.SaveToFile(dir.File("by-name.PDF"), 0);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(Slurp(dir.File("by-name.PDF")).rfind("%PDF-1.4", 0), 0u);
}

// The conversion for the page happens in the component's own bitmap, so the caller sees the new
// format after the save. 1-bit and 24-bit RGB go out as they are; the other two formats tried here
// end as 24-bit RGB.
TEST_F(PSSave, OtherPixelFormatsBecomeRGBAndStaySo) {
  const struct {
    TBLPixelFormat before, after;
  } cases[] = {{bl8g, bl24RGB}, {bl48RGB, bl24RGB}, {bl1g, bl1g}, {bl24RGB, bl24RGB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.before));
    TPelmoraIO io;
    io.BLBitmap()->Allocate(9, 4, c.before, 0, 255);
    vcl::TMemoryStream s;
    io.SaveToStreamPS(s);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.BLBitmap()->PixelFormat(), c.after);
    // The operator tells which kind of page was written. The line breaks around it matter: a bare
    // "image" would also be found inside "colorimage".
    EXPECT_NE(StreamText(s).find(c.after == bl1g ? "\r\nimage\r\n" : "\r\ncolorimage\r\n"), std::string::npos);
  }
}

// Type 0 leaves the choice to the extension, while an explicit 17 writes PostScript even under a
// ".bin" name or into a stream, which has no name. The single-image and the multi-image component
// must agree on this.
TEST_F(PSSave, DispatchRowsWritePostScript) {
  TPelmoraIO io;
  io.BLBitmap()->Assign(MakeRGB(8, 6, 2).get());
  io.SaveToFile(dir.File("by-name.ps"), 0);
  EXPECT_FALSE(io.Aborting());
  io.SaveToFile(dir.File("by-type.bin"), 17);
  EXPECT_FALSE(io.Aborting());
  vcl::TMemoryStream s;
  io.SaveToStream(s, 17);
  EXPECT_FALSE(io.Aborting());
  for (const std::string& text : {Slurp(dir.File("by-name.ps")), Slurp(dir.File("by-type.bin")), StreamText(s)})
    EXPECT_EQ(text.rfind("%!PS-Adobe-3.0\r\n", 0), 0u);

  TPelmoraMIO mio;
  mio.BLMBitmap()->AppendImage(MakeRGB(8, 6, 1).get());
  mio.SaveToFile(dir.File("multi.ps"), 0, false);
  EXPECT_FALSE(mio.Aborting());
  vcl::TMemoryStream ms;
  mio.SaveToStream(ms, 17, false);
  EXPECT_FALSE(mio.Aborting());
  for (const std::string& text : {Slurp(dir.File("multi.ps")), StreamText(ms)}) {
    EXPECT_EQ(text.rfind("%!PS-Adobe-3.0\r\n", 0), 0u);
    // The number is padded with blanks to six characters, which leaves room to put in the final
    // count without moving the text behind it.
    EXPECT_NE(text.find("%%Pages: 1     \r\n"), std::string::npos);
  }
}

// A save that fails, by refusal or by an exception, must leave the target's contents alone, no
// temporary file beside it, and no file where there was none.
TEST_F(PSSave, AFailedSaveKeepsTheOldFile) {
  const std::string old = "old contents";
  struct Case {
    const char* what;
    std::function<void(TPelmoraIO&)> prepare;
  } cases[] = {
      // Nothing to write: refused like every save.
      {"empty bitmap", [](TPelmoraIO&) {}},
      // The writer stops half-way by an exception.
      {"writer raises",
       [](TPelmoraIO& io) {
         io.BLBitmap()->Assign(MakeTooWideForJPEG().get());
         io.Params().SetPS_Compression(ioPS_JPEG);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir, "keep.ps", old);
    bltest::PhasesIO io;
    c.prepare(io);
    // The two failures show themselves differently, one through Aborting and one through an
    // exception, so either is accepted as long as the save didn't pass for a success.
    bool raised = false;
    try {
      io.SaveToFilePS(dir.File("keep.ps"));
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_TRUE(raised || io.Aborting());
    EXPECT_EQ(Slurp(dir.File("keep.ps")), old);
    // The temporary file has to go on the exception path too, not just after an orderly refusal.
    EXPECT_EQ(CountSideFiles(dir), 0);
    // Work that started also finished.
    EXPECT_EQ(io.phases.size() % 2, 0u);
    // A new name gets no file at all.
    try {
      // The same component is used again with a name that doesn't exist yet; its bitmap and
      // compression still cause the failure.
      io.SaveToFilePS(dir.File("new.ps"));
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("new.ps")));
  }
}

// The calls must come in the order create, one save per page, close. The pages gather outside the
// target, and the close puts the finished document in its place with the right page count.
TEST_F(PSSave, PageByPageCountsPagesInPlaceAndReplacesTheFileAtClose) {
  const int32_t w = 30, h = 20;
  WriteText(dir, "doc.ps", "old contents");
  bltest::PhasesIO io;
  io.Params().SetPS_PaperWidth(w);
  io.Params().SetPS_PaperHeight(h);
  io.Params().SetPS_Compression(ioPS_RLE);
  io.CreatePSFile(dir.File("doc.ps"));
  ASSERT_FALSE(io.Aborting());
  std::vector<std::unique_ptr<TBLBitmap>> pages;
  for (int32_t i = 0; i < 3; ++i) {
    // The middle page is bilevel and its neighbours are RGB, so one document has to carry both
    // kinds of image. The sources are kept because the component's bitmap is overwritten for each
    // page.
    pages.push_back(i == 1 ? MakeBilevel(w, h) : MakeRGB(w, h, i));
    io.BLBitmap()->Assign(pages.back().get());
    io.SaveToPS();
    ASSERT_FALSE(io.Aborting());
  }
  // Until the document is closed the old file stays as it was.
  EXPECT_EQ(Slurp(dir.File("doc.ps")), "old contents");
  io.ClosePSFile();
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(CountSideFiles(dir), 0);
  // One pair for each page; creating and closing the document report no phases of their own.
  EXPECT_THAT(io.phases, ElementsAre(blftBeforeSave, blftAfterSave, blftBeforeSave, blftAfterSave, blftBeforeSave,
                                     blftAfterSave));
  const std::string doc = Slurp(dir.File("doc.ps"));
  EXPECT_NE(doc.find("\r\n%%Pages: 3     \r\n"), std::string::npos);
  // A count of 1 left in the header or repeated later would show here, since the document must
  // state its page count as 3 alone.
  EXPECT_EQ(doc.find("%%Pages: 1"), std::string::npos);
  // 18 is the length of the expected ending: 9 + 2 for the trailer line and 5 + 2 for the end
  // mark, line breaks included.
  EXPECT_EQ(doc.substr(doc.size() - 18), "%%Trailer\r\n%%EOF\r\n");
  EXPECT_EQ(PSPages(dir, dir.File("doc.ps")), 3);
  for (int32_t page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    int32_t rw = 0, rh = 0;
    EXPECT_EQ(CountWrongPixels(*pages[size_t(page - 1)], RenderPS(dir, dir.File("doc.ps"), w, h, page, rw, rh), 0), 0);
  }
}

// A page that fails or is stopped part-way must vanish from the document without harming the pages
// around it. If no page is left at the close, the document is dropped and the old file stays.
TEST_F(PSSave, PageByPageLeavesOutAFailedPageAndDropsADocumentWithoutPages) {
  const int32_t w = 30, h = 20;
  auto good = MakeRGB(w, h, 5);
  // Makes one page raise inside the writer, then sets RunLength again so that the next good page
  // isn't refused for the same reason. The bitmap it assigned stays in the component.
  auto failing = [](TPelmoraIO& io) {
    io.BLBitmap()->Assign(MakeTooWideForJPEG().get());
    io.Params().SetPS_Compression(ioPS_JPEG);
    EXPECT_ANY_THROW(io.SaveToPS());
    EXPECT_TRUE(io.Aborting());
    io.Params().SetPS_Compression(ioPS_RLE);
  };
  struct Case {
    const char* what;
    std::function<void(TPelmoraIO&)> pages;
    bool written;
  } cases[] = {
      {"no page", [](TPelmoraIO&) {}, false},
      {"empty bitmap", [](TPelmoraIO& io) { io.SaveToPS(); }, false},
      {"only a failing page", failing, false},
      {"a failing page between good ones",
       [&](TPelmoraIO& io) {
         io.BLBitmap()->Assign(good.get());
         io.SaveToPS();
         failing(io);
         // The failing page replaced the bitmap, so the good one has to be assigned again.
         io.BLBitmap()->Assign(good.get());
         io.SaveToPS();
       },
       true},
      {"a page the caller stopped between good ones",
       [&](TPelmoraIO& io) {
         io.BLBitmap()->Assign(good.get());
         io.SaveToPS();
         // Stops the second page from within its own progress report. The document itself remains
         // open, which the third save depends on.
         io.SetOnProgress([&io](vcl::TObject*, int32_t) { io.SetAborting(true); });
         io.SaveToPS();
         EXPECT_TRUE(io.Aborting());
         // With the handler still in place the next page would be stopped as well. That page
         // succeeds although Aborting was true before it, so a new save starts with the flag
         // cleared.
         io.SetOnProgress(nullptr);
         io.SaveToPS();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir, "doc.ps", "old contents");
    bltest::PhasesIO io;
    io.Params().SetPS_PaperWidth(w);
    io.Params().SetPS_PaperHeight(h);
    io.Params().SetPS_Compression(ioPS_RLE);
    io.CreatePSFile(dir.File("doc.ps"));
    c.pages(io);
    io.ClosePSFile();
    // The close decides the final state: after a failed page between good ones it reports success,
    // and with no page written it reports failure.
    EXPECT_EQ(io.Aborting(), !c.written);
    EXPECT_EQ(CountSideFiles(dir), 0);
    EXPECT_EQ(io.phases.size() % 2, 0u);
    const std::string doc = Slurp(dir.File("doc.ps"));
    if (!c.written) {
      EXPECT_EQ(doc, "old contents");
      continue;
    }
    EXPECT_NE(doc.find("\r\n%%Pages: 2     \r\n"), std::string::npos);
    EXPECT_EQ(PSPages(dir, dir.File("doc.ps")), 2);
    int32_t rw = 0, rh = 0;
    // Page 2 is the good page saved after the failed one, so leftovers of the broken page would
    // show up here.
    EXPECT_EQ(CountWrongPixels(*good, RenderPS(dir, dir.File("doc.ps"), w, h, 2, rw, rh), 0), 0);
  }
  // A page without a document is refused; closing nothing is harmless.
  TPelmoraIO io;
  // A proper bitmap, so that the refusal can come only from there being no open document.
  io.BLBitmap()->Assign(MakeRGB(4, 4, 0).get());
  io.SaveToPS();
  EXPECT_TRUE(io.Aborting());
  io.ClosePSFile();
  // Unlike a refused page, a target folder that doesn't exist is reported by an exception, and
  // Aborting is set as well.
  EXPECT_THROW(io.CreatePSFile(dir.File("no-such-folder/doc.ps")), std::exception);
  EXPECT_TRUE(io.Aborting());
}

// Each image of the container becomes a page by its own parameters. The save must leave those
// parameters and the images' pixel formats as it found them.
TEST_F(PSSave, MultiImageDocumentHasAPagePerImage) {
  TPelmoraMIO mio;
  std::vector<std::unique_ptr<TBLBitmap>> images;
  images.push_back(MakeRGB(30, 20, 0));
  images.push_back(MakeBilevel(30, 20));
  images.push_back(std::make_unique<TBLBitmap>(30, 20, bl8g, 0.0, 255));
  for (auto& b : images) mio.BLMBitmap()->AppendImage(b.get());
  for (int32_t i = 0; i < 3; ++i) {
    TIOParams* p = mio.BLMBitmap()->Params(i);
    // A marker that differs from the page positions 0 to 2, so a save that wrote its position into
    // the parameters would be noticed afterwards.
    p->SetImageIndex(7);
    p->SetPS_PaperWidth(30);
    p->SetPS_PaperHeight(20);
    // G4 fits only the bilevel image in the middle. The other two must still become pages, and the
    // exact pixel comparison is made for the bilevel page.
    p->SetPS_Compression(ioPS_G4FAX);
  }
  mio.SaveToFilePS(dir.File("multi.ps"));
  ASSERT_FALSE(mio.Aborting());
  EXPECT_EQ(PSPages(dir, dir.File("multi.ps")), 3);
  int32_t rw = 0, rh = 0;
  EXPECT_EQ(CountWrongPixels(*images[1], RenderPS(dir, dir.File("multi.ps"), 30, 20, 2, rw, rh), 0), 0);
  for (int32_t i = 0; i < 3; ++i) {
    // The page position is no frame index here; the container's images keep
    // their own formats.
    EXPECT_EQ(mio.BLMBitmap()->Params(i)->ImageIndex(), 7);
  }
  // A single-image save turns its own 8-bit bitmap into RGB; here the container's image must keep
  // its format.
  EXPECT_EQ(mio.BLMBitmap()->ImagePixelFormat(2), bl8g);
}

// What has gone into a stream can't be taken back by keeping an old file, so a stopped save has to
// finish the document properly: right page count, trailer and end mark. A file save can simply
// drop its work.
TEST_F(PSSave, AStoppedMultiImageSaveEndsTheStreamWithThePagesSoFar) {
  TPelmoraMIO mio;
  for (int32_t i = 0; i < 3; ++i) mio.BLMBitmap()->AppendImage(MakeRGB(12, 8, i).get());
  // The caller stops the save after the first page.
  mio.SetOnProgress([&](vcl::TObject*, int32_t) { mio.SetAborting(true); });
  vcl::TMemoryStream s;
  mio.SaveToStreamPS(s);
  EXPECT_TRUE(mio.Aborting());
  const std::string doc = StreamText(s);
  EXPECT_NE(doc.find("%%Pages: 1     \r\n"), std::string::npos);
  EXPECT_EQ(doc.find("%%Page: 2"), std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 18), "%%Trailer\r\n%%EOF\r\n");
  WriteText(dir, "stopped.ps", doc);
  EXPECT_EQ(PSPages(dir, dir.File("stopped.ps")), 1);

  // The file form is a failed save: the old file stays.
  WriteText(dir, "keep.ps", "old contents");
  // The progress handler is still attached, so this save is stopped in the same way.
  mio.SaveToFilePS(dir.File("keep.ps"));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(Slurp(dir.File("keep.ps")), "old contents");
  EXPECT_EQ(CountSideFiles(dir), 0);
}

TEST_F(PSSave, AsynchronousSavesQueueThemselves) {
  // Declared before the component and therefore destroyed after it, so the bitmap outlives the
  // component made from it.
  TBLBitmap bitmap;
  bitmap.Assign(MakeRGB(10, 10, 4).get());
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->SetAsyncMode(true);
  io->SaveToFilePS(dir.File("async.ps"));
  // In asynchronous mode the save call may return before the work is done. The file, the thread
  // count and Aborting mean something only after this wait.
  io->WaitThreads(false);
  EXPECT_EQ(io->ThreadsCount(), 0);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(Slurp(dir.File("async.ps")).rfind("%!PS-Adobe-3.0\r\n", 0), 0u);
}

// ---- PDF -------------------------------------------------------------------------------

// What qpdf says of a PDF file; empty when it found nothing wrong.
std::string QpdfProblems(const std::string& File) {
  std::string out;
  // popen hands over standard output alone, so the redirection brings the error messages into the
  // same text, where a failing test can show them.
  FILE* pipe = popen(("qpdf --check '" + File + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return "qpdf did not run";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  // Both signs are required, a normal exit with status 0 and the message itself; either one
  // missing counts as a problem.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("No syntax or stream encoding errors") != std::string::npos)
    return std::string();
  // A failure without output still needs some text, because an empty result means success to the
  // callers.
  return out.empty() ? "qpdf failed" : out;
}

std::string PDFInfoField(const std::string& File, const std::string& Field) {
  // The newline put in front lets the first line be found like the others. Searching for newline,
  // field and colon together matches whole field names at the start of a line only.
  const std::string info = "\n" + testsupport::RunTool("pdfinfo " + File);
  const size_t at = info.find("\n" + Field + ":");
  if (at == std::string::npos) return std::string();
  // The 2 accounts for the newline before the name and the colon after it. If the field has no
  // value, this lands on the line's own end and the result is an empty string.
  size_t value = info.find_first_not_of(' ', at + Field.size() + 2);
  return info.substr(value, info.find('\n', value) - value);
}

// Page Page (from 1) rendered by ghostscript at 110 DPI: an image page
// whose paper is the image's own size in points gives the image's pixels
// back. (Poppler smooths images it draws at their own size, so it is no
// judge of exact pixels.)
std::vector<uint8_t> RenderPDF(const testsupport::ScratchFolder& Dir, const std::string& File, int32_t Page,
                               int32_t& OutW, int32_t& OutH) {
  // One name for all pages, so each call replaces the picture of the one before; the pixels are
  // already in memory by then.
  const std::string out = Dir.File("pdfpage.ppm");
  // No media size is given, unlike for PostScript: the page takes its size from the PDF. Paper of
  // 36 points, half an inch, comes out as 55 pixels.
  testsupport::RunTool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r110 -dFirstPage=" + std::to_string(Page) +
                       " -dLastPage=" + std::to_string(Page) + " -o " + out + " " + File);
  return ReadPPM(Slurp(out), OutW, OutH);
}

// The paper the image's own size, no margin.
void FitPaper(TIOParams& Params, int32_t W, int32_t H) {
  // At 110 pixels per inch, 110 pixels become 72 points and 55 pixels become 36. RenderPDF uses
  // the same resolution, and the two must change together.
  Params.SetPDF_PaperWidth(ImagePixelsToPoints(W));
  Params.SetPDF_PaperHeight(ImagePixelsToPoints(H));
  Params.SetPDF_PageMargin(0);
}

// Inherits the scratch folder and switches the engine on in its constructor, which googletest runs
// before SetUp and the test body. The PostScript fixture leaves it off, and one of its tests
// depends on that.
class PDFSave : public PSSave {
protected:
  // File names ending in ".pdf" have the PDF type only while the PDF
  // engine is there.
  PDFSave() { pdfEngine = true; }
};

// The PDF counterpart of the PostScript test: each compression goes out by file or stream, qpdf
// checks the structure, pdfinfo the page count and title, and Ghostscript the pixels.
TEST_F(PDFSave, OnePagePaintsTheSourcePixels) {
  struct Case {
    const char* what;
    bool bilevel;
    TIOPDFCompression compression;
    bool stream;
    int tolerance;
    bool smooth = false;
  } cases[] = {
      {"RGB uncompressed, file", false, ioPDF_UNCOMPRESSED, false, 0},
      {"RGB RunLength, stream", false, ioPDF_RLE, true, 0},
      {"RGB LZW, file", false, ioPDF_LZW, false, 0},
      {"RGB JPEG, stream", false, ioPDF_JPEG, true, 24, true},
      {"1-bit G4, file", true, ioPDF_G4FAX, false, 0},
      {"1-bit G3 2D, stream", true, ioPDF_G3FAX2D, true, 0},
      {"1-bit LZW, file", true, ioPDF_LZW, false, 0},
      // A bilevel page has no JPEG: it goes out as G3 2D.
      {"1-bit asked for JPEG", true, ioPDF_JPEG, false, 0},
  };
  // Sides in multiples of 55 pixels are whole points at 110 pixels per inch.
  const int32_t w = 110, h = 55;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bltest::PhasesIO io;
    auto source = c.bilevel ? MakeBilevel(w, h) : c.smooth ? MakeSmooth(w, h) : MakeRGB(w, h, 1);
    io.BLBitmap()->Assign(source.get());
    FitPaper(io.Params(), w, h);
    io.Params().SetPDF_Compression(c.compression);
    // The title ends in a letter outside ASCII, two bytes in UTF-8, so the check below also covers
    // the way the writer encodes text.
    io.Params().SetPDF_Title("Proof \xC3\xA9");
    const std::string file = dir.File("one.pdf");
    std::filesystem::remove(file);
    if (c.stream) {
      vcl::TMemoryStream s;
      io.SaveToStreamPDF(s);
      WriteText(dir, "one.pdf", StreamText(s));
    } else {
      io.SaveToFilePDF(file);
      EXPECT_EQ(io.Params().Filename(), file);
      EXPECT_EQ(io.Params().FileType(), 18);
    }
    ASSERT_FALSE(io.Aborting());
    EXPECT_THAT(io.phases, ElementsAre(blftBeforeSave, blftAfterSave));
    EXPECT_EQ(QpdfProblems(file), "");
    EXPECT_EQ(PDFInfoField(file, "Pages"), "1");
    EXPECT_EQ(PDFInfoField(file, "Title"), "Proof \xC3\xA9");
    int32_t rw = 0, rh = 0;
    const std::vector<uint8_t> pixels = RenderPDF(dir, file, 1, rw, rh);
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    EXPECT_EQ(CountWrongPixels(*source, pixels, c.tolerance), 0);
  }
}

// Same rule as for PostScript: the component's bitmap itself is converted and stays so, and a
// 1-bit bitmap is left alone.
TEST_F(PDFSave, OtherPixelFormatsBecomeRGBAndStaySo) {
  const struct {
    TBLPixelFormat before, after;
  } cases[] = {{bl8g, bl24RGB}, {bl48RGB, bl24RGB}, {bl1g, bl1g}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.before));
    TPelmoraIO io;
    io.BLBitmap()->Allocate(9, 4, c.before, 0, 255);
    io.Params().SetPDF_Compression(ioPDF_UNCOMPRESSED);
    vcl::TMemoryStream s;
    io.SaveToStreamPDF(s);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.BLBitmap()->PixelFormat(), c.after);
    // The colour space named in the image's dictionary shows which kind of pixels was written:
    // gray for 1-bit, RGB for the rest.
    EXPECT_NE(StreamText(s).find(c.after == bl1g ? "/DeviceGray" : "/DeviceRGB"), std::string::npos);
  }
}

// PDF can be asked for by name or by any of three type numbers, 18, 8196 and 9222, and they must
// all lead to the writer. The outputs are collected first and checked in one loop.
TEST_F(PDFSave, DispatchRowsWritePDF) {
  TPelmoraIO io;
  io.BLBitmap()->Assign(MakeRGB(8, 6, 2).get());
  io.SaveToFile(dir.File("by-name.pdf"), 0);
  EXPECT_FALSE(io.Aborting());
  io.SaveToFile(dir.File("engine-row.bin"), 9222);
  EXPECT_FALSE(io.Aborting());
  std::vector<std::string> texts = {Slurp(dir.File("by-name.pdf")), Slurp(dir.File("engine-row.bin"))};
  for (const TIOFileType type : {18, 8196, 9222}) {
    vcl::TMemoryStream s;
    io.SaveToStream(s, type);
    EXPECT_FALSE(io.Aborting()) << type;
    texts.push_back(StreamText(s));
  }
  TPelmoraMIO mio;
  mio.BLMBitmap()->AppendImage(MakeRGB(8, 6, 1).get());
  mio.SaveToFile(dir.File("multi.pdf"), 0, false);
  EXPECT_FALSE(mio.Aborting());
  texts.push_back(Slurp(dir.File("multi.pdf")));
  vcl::TMemoryStream ms;
  mio.SaveToStream(ms, 9222, false);
  EXPECT_FALSE(mio.Aborting());
  texts.push_back(StreamText(ms));
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    // The index tells which save went wrong: 0 by name, 1 by type to a file, 2 to 4 the three
    // types to a stream, 5 and 6 the multi-image file and stream.
    SCOPED_TRACE(i);
    EXPECT_EQ(text.rfind("%PDF-1.4", 0), 0u);
    EXPECT_NE(text.find("%%EOF"), std::string::npos);
  }
}

// Same promise as for PostScript: old contents kept, no temporary file, phases in pairs, and no
// new file under an unused name.
TEST_F(PDFSave, AFailedSaveKeepsTheOldFile) {
  const std::string old = "old contents";
  struct Case {
    const char* what;
    std::function<void(TPelmoraIO&)> prepare;
  } cases[] = {
      {"empty bitmap", [](TPelmoraIO&) {}},
      {"writer raises",
       [](TPelmoraIO& io) {
         io.BLBitmap()->Assign(MakeTooWideForJPEG().get());
         io.Params().SetPDF_Compression(ioPDF_JPEG);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir, "keep.pdf", old);
    bltest::PhasesIO io;
    c.prepare(io);
    bool raised = false;
    try {
      io.SaveToFilePDF(dir.File("keep.pdf"));
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_TRUE(raised || io.Aborting());
    EXPECT_EQ(Slurp(dir.File("keep.pdf")), old);
    EXPECT_EQ(CountSideFiles(dir), 0);
    EXPECT_EQ(io.phases.size() % 2, 0u);
    // An exception is expected in the second case and is no failure here; what counts is whether
    // the file exists afterwards.
    try {
      io.SaveToFilePDF(dir.File("new.pdf"));
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("new.pdf")));
  }
}

// Pages are gathered between create and close, and the target changes only at the close. The
// second half shows where PDF differs from PostScript: a page that raises costs the whole
// document, not just itself.
TEST_F(PDFSave, PageByPageWritesTheDocumentAtClose) {
  WriteText(dir, "doc.pdf", "old contents");
  bltest::PhasesIO io;
  const int32_t w = 55, h = 55;
  FitPaper(io.Params(), w, h);
  io.Params().SetPDF_Compression(ioPDF_LZW);
  io.Params().SetPDF_Title("Pages");
  io.CreatePDFFile(dir.File("doc.pdf"));
  ASSERT_FALSE(io.Aborting());
  std::vector<std::unique_ptr<TBLBitmap>> pages;
  for (int32_t i = 0; i < 3; ++i) {
    pages.push_back(i == 1 ? MakeBilevel(w, h) : MakeRGB(w, h, i));
    io.BLBitmap()->Assign(pages.back().get());
    io.SaveToPDF();
    ASSERT_FALSE(io.Aborting());
  }
  EXPECT_EQ(Slurp(dir.File("doc.pdf")), "old contents");
  io.ClosePDFFile();
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(CountSideFiles(dir), 0);
  // Three pages give three pairs, and writing the document at the close adds none.
  EXPECT_THAT(io.phases, ElementsAre(blftBeforeSave, blftAfterSave, blftBeforeSave, blftAfterSave, blftBeforeSave,
                                     blftAfterSave));
  const std::string file = dir.File("doc.pdf");
  EXPECT_EQ(QpdfProblems(file), "");
  EXPECT_EQ(PDFInfoField(file, "Pages"), "3");
  EXPECT_EQ(PDFInfoField(file, "Title"), "Pages");
  for (int32_t page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    int32_t rw = 0, rh = 0;
    EXPECT_EQ(CountWrongPixels(*pages[size_t(page - 1)], RenderPDF(dir, file, page, rw, rh), 0), 0);
  }

  // Without a page, or after a page that failed, nothing replaces the file.
  struct Case {
    const char* what;
    std::function<void(TPelmoraIO&)> pages;
  } failures[] = {
      {"no page", [](TPelmoraIO&) {}},
      {"empty bitmap", [](TPelmoraIO& p) { p.SaveToPDF(); }},
      {"a page raised half-way",
       [](TPelmoraIO& p) {
         p.BLBitmap()->Assign(MakeRGB(20, 20, 1).get());
         // This page is good and is saved, yet the failure of the next one keeps the file from
         // being replaced.
         p.SaveToPDF();
         p.BLBitmap()->Assign(MakeTooWideForJPEG().get());
         p.Params().SetPDF_Compression(ioPDF_JPEG);
         EXPECT_ANY_THROW(p.SaveToPDF());
       }},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.what);
    WriteText(dir, "doc.pdf", "old contents");
    bltest::PhasesIO p;
    p.CreatePDFFile(dir.File("doc.pdf"));
    c.pages(p);
    p.ClosePDFFile();
    // The close reports the failure, so a caller that checks only after closing still learns of
    // it.
    EXPECT_TRUE(p.Aborting());
    EXPECT_EQ(Slurp(dir.File("doc.pdf")), "old contents");
    EXPECT_EQ(CountSideFiles(dir), 0);
    EXPECT_EQ(p.phases.size() % 2, 0u);
  }
  TPelmoraIO none;
  // There is a bitmap but no open document, so the page must be refused; the close after it has
  // nothing to do and must not raise.
  none.BLBitmap()->Assign(MakeRGB(4, 4, 0).get());
  none.SaveToPDF();
  EXPECT_TRUE(none.Aborting());
  none.ClosePDFFile();
}

TEST_F(PDFSave, ALayeredViewMakesOnePageOfItsLayers) {
  testsupport::TLayerView view;
  for (int32_t i = 0; i < 2; ++i) {
    auto layer = std::make_unique<layers::TBLImageLayer>();
    // The first layer is 40 x 30 at (0, 0) and the second 20 x 20 at (10, 5), so the second lies
    // wholly within the first.
    layer->Bitmap().Assign(MakeRGB(40 - i * 20, 30 - i * 10, i).get());
    layer->SetPosX(i * 10);
    layer->SetPosY(i * 5);
    view.List.Add(std::move(layer));
  }
  TPelmoraIO io;
  // The component's own bitmap stays empty; what is saved comes from the attached view.
  io.SetAttachedPelmora(&view);
  io.Params().SetPDF_Compression(ioPDF_UNCOMPRESSED);
  io.SaveToFilePDF(dir.File("layers.pdf"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(QpdfProblems(dir.File("layers.pdf")), "");
  EXPECT_EQ(PDFInfoField(dir.File("layers.pdf"), "Pages"), "1");
  // One image per layer on the one page.
  const std::string list = testsupport::RunTool("pdfimages -list " + dir.File("layers.pdf"));
  int images = 0;
  // pdfimages prints a line for each image, starting with the page number set to the right, so
  // each match is one image on page 1. Searching on from at + 1 can't find the same line again.
  for (size_t at = list.find("\n   1 "); at != std::string::npos; at = list.find("\n   1 ", at + 1)) ++images;
  EXPECT_EQ(images, 2) << list;
  io.SetAttachedPelmora(nullptr);
}

TEST_F(PDFSave, MultiImageDocumentTakesItsInformationFromTheFirstImage) {
  TPelmoraMIO mio;
  for (int32_t i = 0; i < 3; ++i) {
    // The temporary bitmap lives until the end of this statement, so the pointer is valid only
    // during the call.
    mio.BLMBitmap()->AppendImage(i == 1 ? MakeBilevel(55, 55).get() : MakeRGB(55, 55, i).get());
    TIOParams* p = mio.BLMBitmap()->Params(i);
    p->SetImageIndex(7);
    // Each image has a title of its own, so the title found in the file shows which image's
    // parameters were used for the document.
    p->SetPDF_Title("Image " + std::to_string(i));
    p->SetPDF_Compression(ioPDF_G4FAX);
    FitPaper(*p, 55, 55);
  }
  mio.SaveToFilePDF(dir.File("multi.pdf"));
  ASSERT_FALSE(mio.Aborting());
  EXPECT_EQ(QpdfProblems(dir.File("multi.pdf")), "");
  EXPECT_EQ(PDFInfoField(dir.File("multi.pdf"), "Pages"), "3");
  EXPECT_EQ(PDFInfoField(dir.File("multi.pdf"), "Title"), "Image 0");
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(mio.BLMBitmap()->Params(i)->ImageIndex(), 7);

  // Stopped after the first page: the stream holds a document of that page.
  mio.SetOnProgress([&](vcl::TObject*, int32_t) { mio.SetAborting(true); });
  vcl::TMemoryStream s;
  // As with PostScript, a stopped save to a stream must still end as a complete document, one that
  // qpdf accepts.
  mio.SaveToStreamPDF(s);
  EXPECT_TRUE(mio.Aborting());
  WriteText(dir, "stopped.pdf", StreamText(s));
  EXPECT_EQ(QpdfProblems(dir.File("stopped.pdf")), "");
  EXPECT_EQ(PDFInfoField(dir.File("stopped.pdf"), "Pages"), "1");
  // The file form is a failed save: the old file stays.
  WriteText(dir, "keep.pdf", "old contents");
  // The handler that stops the save is still attached from the stream case above.
  mio.SaveToFilePDF(dir.File("keep.pdf"));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(Slurp(dir.File("keep.pdf")), "old contents");
}

// A multi-image view with a selection, and nothing else.
class SelectingMView : public TBLMViewLink {
public:
  TBLMultiBitmap container;
  std::vector<int32_t> multi;
  TBLCustomMultiBitmap* MultiBitmap() override { return &container; }
  // The first entry of the selection, or -1 when nothing is selected.
  int32_t SelectedImage() const override { return multi.empty() ? -1 : multi[0]; }
  std::vector<int32_t> MultiSelectedImages() const override { return multi; }
  // These four have to exist for the class to be usable, but there is no window to lock, repaint
  // or update.
  void LockPaint() override {}
  void UnlockPaint() override {}
  void UpdateFromIO() override {}
  void ImageLoaded(int32_t) override {}
};

// The pages follow the order of the selection, while the document's information comes from the
// container's first image. The same selection is saved as PDF and as PostScript, and the pages are
// compared in both.
TEST_F(PDFSave, SelectedImagesSaveInSelectionOrderWithTheFirstImagesInformation) {
  SelectingMView view;
  std::vector<std::unique_ptr<TBLBitmap>> images;
  for (int32_t i = 0; i < 3; ++i) {
    images.push_back(MakeRGB(55, 55, i));
    view.container.AppendImage(images.back().get());
    TIOParams* p = view.container.Params(i);
    p->SetPDF_Title("Image " + std::to_string(i));
    p->SetPDF_Compression(ioPDF_LZW);
    p->SetPS_Compression(ioPS_RLE);
    // The two formats need different paper for the same 55 pixels: 55 points here, where
    // PostScript is rendered at 72 DPI, and 36 points for PDF at 110 DPI.
    p->SetPS_PaperWidth(55);
    p->SetPS_PaperHeight(55);
    FitPaper(*p, 55, 55);
  }
  // Descending and without image 1, so a save in container order, or one of all the images, would
  // give different pages.
  view.multi = {2, 0};
  TPelmoraMIO mio;
  mio.SetAttachedMView(&view);
  mio.SaveToFilePDF(dir.File("selected.pdf"), true);
  ASSERT_FALSE(mio.Aborting());
  EXPECT_EQ(PDFInfoField(dir.File("selected.pdf"), "Pages"), "2");
  // Image 2 is the first page, yet the title is that of image 0, the first in the container.
  EXPECT_EQ(PDFInfoField(dir.File("selected.pdf"), "Title"), "Image 0");
  mio.SaveToFilePS(dir.File("selected.ps"), true);
  ASSERT_FALSE(mio.Aborting());
  EXPECT_EQ(PSPages(dir, dir.File("selected.ps")), 2);
  for (int32_t page = 1; page <= 2; ++page) {
    SCOPED_TRACE(page);
    // Page 1 shows image 2 and page 2 shows image 0, as the selection lists them.
    TBLBitmap& want = *images[size_t(page == 1 ? 2 : 0)];
    int32_t rw = 0, rh = 0;
    EXPECT_EQ(CountWrongPixels(want, RenderPDF(dir, dir.File("selected.pdf"), page, rw, rh), 0), 0);
    EXPECT_EQ(CountWrongPixels(want, RenderPS(dir, dir.File("selected.ps"), 55, 55, page, rw, rh), 0), 0);
  }
  mio.SetAttachedMView(nullptr);
}

TEST_F(PDFSave, AsynchronousSavesQueueThemselves) {
  TBLBitmap bitmap;
  bitmap.Assign(MakeRGB(10, 10, 4).get());
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->SetAsyncMode(true);
  io->SaveToFilePDF(dir.File("async.pdf"));
  // The checks below read the finished file, so they have to come after the queued save has ended.
  io->WaitThreads(false);
  EXPECT_EQ(io->ThreadsCount(), 0);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(QpdfProblems(dir.File("async.pdf")), "");
}

}  // namespace
