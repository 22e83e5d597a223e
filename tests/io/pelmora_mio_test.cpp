// The multi-image I/O component: every frame of files made by independent
// tools loads in order, with the pixels a single-frame load gives; the four
// multi-image formats save and read back; the type rules of saving; frames
// go in where a view says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/initializer.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/file_formats.h"
#include "io/multi_bitmap.h"
#include "io/multi_params.h"
#include "io/mview_link.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "io_test_support.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// A view as the GUI would give one: a selection, a multi-selection and a
// record of what it was told.
class FakeMView : public TBLMViewLink {
public:
  // The frames of a load through an attached view land here, beside the images the test put in
  // first, so the test can check both after the load.
  TBLMultiBitmap container;
  int32_t selected = -1;
  std::vector<int32_t> multi;
  // Locks and unlocks are counted apart, so a test can see that each lock was given back and that
  // a load takes one lock for all its frames, not one a frame.
  int32_t locks = 0, unlocks = 0, updates = 0;
  // Container indexes in the order they were reported, so both the places and the order of the
  // frames can be checked.
  std::vector<int32_t> loaded;

  TBLCustomMultiBitmap* MultiBitmap() override { return &container; }
  int32_t SelectedImage() const override { return selected; }
  std::vector<int32_t> MultiSelectedImages() const override { return multi; }
  void LockPaint() override { ++locks; }
  void UnlockPaint() override { ++unlocks; }
  void UpdateFromIO() override { ++updates; }
  void ImageLoaded(int32_t idx) override { loaded.push_back(idx); }
};

// Both bitmaps must already be bl24RGB, as the pixels are read by that format's accessor. Images
// without width count as different, so two loads that both gave nothing do not pass as equal.
bool SamePixels(TBLBitmap& A, TBLBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.Width() == 0) return false;
  for (int32_t y = 0; y < A.Height(); ++y)
    for (int32_t x = 0; x < A.Width(); ++x)
      if (!(A.GetPixels_bl24RGB(x, y) == B.GetPixels_bl24RGB(x, y))) return false;
  return true;
}

// The conversion to 24 bits is done on the caller's own bitmap, which makes images stored in
// different formats comparable by SamePixels.
std::unique_ptr<TBLBitmap> Image(TBLCustomMultiBitmap& C, int32_t idx) {
  auto b = std::make_unique<TBLBitmap>();
  C.CopyToBLBitmap(idx, *b);
  b->SetPixelFormat(bl24RGB);
  return b;
}

// Frame i of a file as the single-image component loads it.
std::unique_ptr<TBLBitmap> SingleFrame(const std::string& File, TIOFileType Type, int32_t i) {
  // The index must be set before the load, as it chooses the frame to read. A failed load is
  // recorded but does not stop the caller, since a function that returns a value cannot use
  // ASSERT; the comparison that follows then runs on whatever the component holds.
  TPelmoraIO io;
  io.Params().SetImageIndex(i);
  EXPECT_TRUE(io.LoadFromFile(File, Type)) << File << " frame " << i;
  auto b = std::make_unique<TBLBitmap>();
  // The component ends with this function, so its picture has to be taken over into a bitmap that
  // outlives it.
  b->Assign(io.BLBitmap());
  b->SetPixelFormat(bl24RGB);
  return b;
}

// A picture of few colours (GIF and icons keep them exactly).
std::unique_ptr<TBLBitmap> Picture(int32_t W, int32_t H, int32_t Seed) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      // The value is 0 to 3, which gives four colours a picture. At x = 7, y = 5 with seed 1 it is
      // (2 + 2 + 1) % 4 = 1: red 60, green 205, blue 40. Blue depends on the seed alone, so
      // pictures of different seeds below 7 differ in every pixel, and a frame in the wrong place
      // is noticed.
      const int v = (x / 3 + y / 2 + Seed) % 4;
      b->SetPixels_bl24RGB(x, y, TRGB{static_cast<uint8_t>(v * 60), static_cast<uint8_t>(255 - v * 50),
                                      static_cast<uint8_t>(Seed * 40)});
    }
  return b;
}

// A file that cannot be opened gives an empty string and no error, so it is the caller's check of
// the contents that fails.
std::string Slurp(const std::string& Name) {
  ScratchFolder none;
  std::ifstream in(Name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MultiImageIO : public testing::Test {
protected:
  // Every test gets a freshly built library state, so settings and registered formats do not pass
  // from one test to the next.
  void SetUp() override { RunStaticInitialization(); }
  // The other tests of this program build the library state themselves.
  void TearDown() override { RunStaticFinalization(); }
  // As a member it is made before SetUp and removed after TearDown, so the files are still there
  // while the library shuts down.
  ScratchFolder dir{"tolvane-mio"};
};

// ---- Loading ------------------------------------------------------------------------

struct LoadCase {
  // Also the name of the file that the make command has to leave in the folder; the load and the
  // messages use it.
  const char* name;
  const char* make;    // shell command in the scratch folder
  const char* count;   // shell command that prints the frame count
  TIOFileType type;
};

TEST_F(MultiImageIO, EveryFrameLoadsInOrderWithTheSingleFramePixels) {
  // The frames of a file differ in size or content, so a wrong order shows. The three TIFFs cover
  // the classic layout, BigTIFF (tiffcp -8) and big-endian byte order (-B). The GIF has offset
  // frames, different disposals and a zero delay, so its frames must be composed and not just
  // decoded. The frame counts come from other tools, not from the code under test.
  const LoadCase cases[] = {
      {"p.tif",
       "convert -size 7x5 xc:red r.tif && convert -size 9x4 gradient:blue-yellow -depth 8 g.tif && "
       "convert -size 6x6 pattern:checkerboard -depth 8 -type TrueColor c.tif && tiffcp r.tif g.tif c.tif p.tif",
       "tiffinfo p.tif 2>/dev/null | grep -c 'TIFF Directory'", 1},
      {"pb.tif",
       "convert -size 7x5 xc:red rb.tif && convert -size 9x4 gradient:blue-yellow -depth 8 gb.tif && "
       "tiffcp -8 rb.tif gb.tif rb.tif pb.tif",
       "tiffinfo pb.tif 2>/dev/null | grep -c 'TIFF Directory'", 1},
      {"pm.tif",
       "convert -size 5x3 xc:navy rm.tif && convert -size 4x6 gradient:red-lime -depth 8 gm.tif && "
       "tiffcp -B gm.tif rm.tif gm.tif rm.tif pm.tif",
       "tiffinfo pm.tif 2>/dev/null | grep -c 'TIFF Directory'", 1},
      {"a.gif",
       "convert -delay 5 -size 12x10 xc:white -delay 0 -page +2+3 -size 4x3 xc:red -dispose background "
       "-delay 7 -page +5+1 -size 3x6 xc:blue -dispose none -page +0+0 -size 2x2 xc:lime a.gif",
       "identify a.gif 2>/dev/null | wc -l", 2},
      {"i.ico",
       "convert -size 16x16 xc:orange -type TrueColor i16.png && convert -size 32x32 gradient:red-blue "
       "-type TrueColor i32.png && convert -size 8x8 xc:navy -type TrueColor i8.png && "
       "icotool -c -o i.ico i16.png i32.png i8.png",
       "icotool -l i.ico 2>/dev/null | wc -l", 6},
      {"d.dcx",
       "convert -size 10x6 xc:red -size 5x9 xc:green -size 8x8 gradient:white-black d.dcx",
       "identify d.dcx 2>/dev/null | wc -l", 19},
  };
  // The files made side by side (ImageMagick's GIF palettes are slow), then
  // counted.
  testsupport::ShellBatch makes, counts;
  // Both batches are filled in the order of the cases, so output k of the counts belongs to case
  // k; the index is later taken from the case's place in the array.
  for (const LoadCase& c : cases) {
    makes.Add(c.make);
    counts.Add(c.count);
  }
  std::string log;
  ASSERT_TRUE(makes.Run(dir, &log, 0)) << log;
  // Runs only after the first batch has ended, because these commands read the files it makes.
  ASSERT_TRUE(counts.Run(dir, &log)) << log;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t expected = std::atoi(counts.Output(static_cast<size_t>(&c - cases)).c_str());
    // Output that is not a number becomes 0 and stops the test here; otherwise the loops below
    // would run over nothing and pass.
    ASSERT_GT(expected, 1);

    TPelmoraMIO mio;
    TBLCustomMultiBitmap& C = *mio.BLMBitmap();
    C.AppendImage(Picture(3, 3, 1).get());  // frames go in after what is there
    ASSERT_TRUE(mio.LoadFromFile(dir / c.name, false));
    EXPECT_FALSE(mio.Aborting());
    // The picture appended first keeps index 0, so frame i of the file is image i + 1 of the
    // container from here on.
    ASSERT_EQ(C.Count(), expected + 1);
    EXPECT_EQ(mio.LastFilename(), dir / c.name);
    EXPECT_EQ(C.Filename(), dir / c.name);
    EXPECT_FALSE(C.Modified());
    for (int32_t i = 0; i < expected; ++i) {
      SCOPED_TRACE(i);
      TIOParams* p = C.Params(i + 1);
      // After a load the index in the parameters is the place in the container, not in the file:
      // the file's frame 0 has 1 here because one image stood before it.
      EXPECT_EQ(p->ImageIndex(), i + 1);
      EXPECT_EQ(p->FileType(), c.type);
      EXPECT_EQ(p->Filename(), dir / c.name);
      auto got = Image(C, i + 1);
      auto want = SingleFrame(dir / c.name, c.type, i);
      EXPECT_TRUE(SamePixels(*got, *want));
    }
    // The same from a stream that starts later than byte 0.
    std::string bytes = "JUNK" + Slurp(dir / c.name);
    // Offsets inside these formats count from the start of the file. With four bytes of junk in
    // front, a reader that took them from byte 0 of the stream would land four bytes early.
    vcl::TMemoryStream stream;
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(4);
    TPelmoraMIO fromStream;
    EXPECT_TRUE(fromStream.LoadFromStream(stream, c.type));
    EXPECT_EQ(fromStream.BLMBitmap()->Count(), expected);
    // The count is only expected, not asserted, so the remaining formats are still tried; this
    // check keeps the loop from asking for frames that are not there.
    if (fromStream.BLMBitmap()->Count() == expected)
      for (int32_t i = 0; i < expected; ++i) {
        auto a = Image(*fromStream.BLMBitmap(), i);
        auto b = Image(C, i + 1);
        EXPECT_TRUE(SamePixels(*a, *b)) << "stream frame " << i;
        EXPECT_EQ(fromStream.Params(i)->Filename(), "");
      }
  }
}

// A format known only to the registry: "FRM", a count, then one grey byte
// per 1 x 1 frame.
TEST_F(MultiImageIO, RegisteredFormatsLoadEachFrameFromTheStreamsStart) {
  constexpr TIOFileType kType = 9871;
  auto info = std::make_unique<TBLFileFormatInfo>();
  info->FileType = kType;
  info->FullName = "Frames";
  info->Extensions = "frm";
  // Leaves the stream four bytes further on, so the loader has to go back to the file's start
  // before it reads the first frame. A short header counts as no frames.
  info->CountFunction = [](vcl::TStream& S) {
    uint8_t head[4] = {};
    return S.Read(head, 4) == 4 ? int32_t{head[3]} : 0;
  };
  info->ReadFunction = [](vcl::TStream& S, TBLBitmap* B, TIOParams& P, TProgressRec& Progress, bool) {
    uint8_t head[4] = {};
    // Also catches a loader that did not rewind: the four bytes read would then not begin with the
    // letters.
    if (S.Read(head, 4) != 4 || std::memcmp(head, "FRM", 3) != 0 || P.ImageIndex() >= head[3]) {
      *Progress.Aborting = true;
      return;
    }
    uint8_t v = 0;
    // Relative to the end of the header. For frame 2 of the data below, the file starts at 2, the
    // header ends at 6, and the seek goes to 8, where 0x1E = 30 stands.
    S.Seek(P.ImageIndex(), vcl::soCurrent);
    S.Read(&v, 1);
    B->Allocate(1, 1, bl24RGB, 0, 255);
    B->SetPixels_bl24RGB(0, 0, TRGB{v, v, v});
  };
  AddFileFormat(std::move(info));
  const std::string bytes = std::string("JJFRM") + '\x03' + '\x0A' + '\x14' + '\x1E';
  vcl::TMemoryStream s;
  s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(2);
  TPelmoraMIO mio;
  const bool ok = mio.LoadFromStream(s, kType);
  // Done before the assertions, since a failed ASSERT leaves the test at once and the format would
  // stay registered.
  UnregisterFileFormat(kType);
  ASSERT_TRUE(ok);
  ASSERT_EQ(mio.BLMBitmap()->Count(), 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(Image(*mio.BLMBitmap(), i)->GetPixels_bl24RGB(0, 0).r, 10 * (i + 1)) << i;
}

TEST_F(MultiImageIO, GifDelaysCarryTheLastOneAndStartAtAHundred) {
  // Huge pages for the tables of the four frames' palettes (see kToolEnvironment).
  ASSERT_TRUE(dir.Run(std::string("export ") + testsupport::kToolEnvironment + "; " +
                      "convert -size 4x4 -delay 0 xc:red -delay 5 xc:lime -delay 0 xc:blue -delay 7 xc:white "
                      "-layers none d.gif 2>/dev/null || convert -size 4x4 -delay 0 xc:red -delay 5 xc:lime "
                      "-delay 0 xc:blue -delay 7 xc:white d.gif"));
  TPelmoraMIO mio;
  ASSERT_TRUE(mio.LoadFromFileGIF(dir / "d.gif"));
  TBLCustomMultiBitmap& C = *mio.BLMBitmap();
  ASSERT_EQ(C.Count(), 4);
  // GIF delays are in hundredths of a second, these values in milliseconds. Delay 0 takes the
  // value of the frame before: the first has none and gets 100, 5 gives 50, the next 0 carries
  // that 50 on, and 7 gives 70.
  const double want[] = {100, 50, 50, 70};
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(C.ImageInfo(i)->DTime, want[i]) << i;
}

TEST_F(MultiImageIO, FramesGoInAfterTheViewsSelection) {
  ASSERT_TRUE(dir.Run("convert -size 4x4 xc:red xc:lime xc:blue -compress none p.tif"));
  FakeMView view;
  for (int32_t i = 0; i < 5; ++i) view.container.AppendImage(Picture(2, 2, i).get());
  // The tag marks the image just after the selection, so it can be found again once the new frames
  // have pushed it back.
  view.container.SetImageTag(3, 33);
  view.selected = 2;
  TPelmoraMIO mio;
  // Has to come before the load: from here on the component works on the view's container instead
  // of its own.
  mio.SetAttachedMView(&view);
  EXPECT_EQ(mio.BLMBitmap(), &view.container);
  // The caller hears of whole frames only; the reader's rows stay silent.
  std::vector<int32_t> percents;
  mio.SetOnProgress([&](vcl::TObject*, int32_t per) { percents.push_back(per); });
  ASSERT_TRUE(mio.LoadFromFile(dir / "p.tif", TIOFileType{1}));
  // One call at the start and one after each of the three frames, with the percentage rounded
  // down: 100 / 3 = 33, 200 / 3 = 66, then 100.
  EXPECT_EQ(percents, (std::vector<int32_t>{0, 33, 66, 100}));
  EXPECT_EQ(mio.ProgressTask(), 0);
  // Five images and three frames. With image 2 selected the frames take places 3 to 5, and the old
  // image 3 moves to 6.
  ASSERT_EQ(view.container.Count(), 8);
  EXPECT_EQ(view.container.ImageTag(6), 33);  // the old image 3
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(view.container.Params(3 + i)->ImageIndex(), 3 + i);
  EXPECT_EQ(view.loaded, (std::vector<int32_t>{3, 4, 5}));
  EXPECT_EQ(view.locks, 1);
  EXPECT_EQ(view.unlocks, 1);
  EXPECT_GE(view.updates, 1);
}

TEST_F(MultiImageIO, DamagedFilesEndWithAbortingAndKeepTheFramesBefore) {
  ASSERT_TRUE(dir.Run("convert -size 40x30 xc:red gradient:blue-white -size 40x30 xc:green -compress none p.tif && "
                      "convert -size 40x30 xc:red gradient:blue-white -size 40x30 plasma:fractal p.gif && "
                      "convert -size 40x30 xc:red gradient:blue-white -size 40x30 xc:green p.dcx"));
  struct Case {
    const char* file;
    TIOFileType type;
  } files[] = {{"p.tif", 1}, {"p.gif", 2}, {"p.dcx", 19}};
  for (const Case& f : files) {
    const std::string bytes = Slurp(dir / f.file);
    // A file cut to six tenths of its length, bytes that are no picture at all, and an empty
    // stream.
    const std::string variants[] = {bytes.substr(0, bytes.size() * 6 / 10), std::string(300, 'x'), std::string()};
    for (const std::string& data : variants) {
      SCOPED_TRACE(std::string(f.file) + " of " + std::to_string(data.size()) + " bytes");
      TPelmoraMIO mio;
      vcl::TMemoryStream s;
      s.Write(data.data(), static_cast<int64_t>(data.size()));
      s.SetPosition(0);
      bool ok = true;
      // Damaged data may be reported either by the result or by an exception. An exception is
      // turned into the same state as a refused load, so the checks below hold for both ways.
      try {
        ok = mio.LoadFromStream(s, f.type);
      } catch (const std::exception&) {
        ok = false;
        mio.SetAborting(true);
      }
      // A cut file may still hold whole pages, never all three (the GIF
      // reader keeps a frame cut short, its missing rows filled).
      EXPECT_LE(mio.BLMBitmap()->Count(), f.type == 2 ? 3 : 2);
      EXPECT_EQ(ok, !mio.Aborting());
      // Holds for the 300 bytes of x and for the empty stream, which must fail. A longer cut file
      // may end either way, as long as the result and the aborting flag agree.
      if (data.size() < 400) {
        EXPECT_FALSE(ok);
      }
      for (int32_t i = 0; i < mio.BLMBitmap()->Count(); ++i) EXPECT_GT(mio.BLMBitmap()->ImageWidth(i), 0);
    }
  }
}

TEST_F(MultiImageIO, MalformedPagesEndTheLoadUnlessAllowed) {
  // Page 1 names a compression nobody knows.
  ASSERT_TRUE(dir.Run("convert -size 4x4 xc:red xc:lime xc:blue -compress none p.tif && tiffset -d 1 -s 259 12345 p.tif"));
  TPelmoraMIO strict;
  EXPECT_FALSE(strict.LoadFromFileTIFF(dir / "p.tif"));
  EXPECT_TRUE(strict.Aborting());
  // Only page 0, from before the bad page; page 2 is sound but is not reached.
  EXPECT_EQ(strict.BLMBitmap()->Count(), 1);

  TPelmoraMIO lenient;
  lenient.SetAllowMalformedPages(true);
  EXPECT_TRUE(lenient.LoadFromFileTIFF(dir / "p.tif"));
  EXPECT_FALSE(lenient.Aborting());
  // The bad page gave no pixels: it is left out, the pages after it load.
  ASSERT_GE(lenient.BLMBitmap()->Count(), 2);
  // The last page of the file is the blue one, so blue here shows that the walk went on past the
  // bad page instead of ending at it.
  auto last = Image(*lenient.BLMBitmap(), lenient.BLMBitmap()->Count() - 1);
  EXPECT_EQ(last->GetPixels_bl24RGB(0, 0).b, 255);
  for (int32_t i = 0; i < lenient.BLMBitmap()->Count(); ++i) EXPECT_GT(lenient.BLMBitmap()->ImageWidth(i), 0);
}

TEST_F(MultiImageIO, ParametersOfEveryFrameWithoutPixels) {
  ASSERT_TRUE(dir.Run("convert -size 4x4 xc:red xc:lime xc:blue xc:white xc:black -compress none p.tif"));
  TPelmoraMIO mio;
  ASSERT_TRUE(mio.ParamsFromFile(dir / "p.tif", true));
  EXPECT_EQ(mio.ParamsCount(), 5);
  // The parameters are kept in a list of their own; the container gets no images from this call.
  EXPECT_EQ(mio.BLMBitmap()->Count(), 0);

  // The list reads from where the caller's stream starts.
  std::string bytes = "XYZ" + Slurp(dir / "p.tif");
  vcl::TMemoryStream s;
  s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(3);
  TIOMultiParams list;
  EXPECT_TRUE(list.Read(s, TIOFileType{1}));
  EXPECT_EQ(list.Count(), 5);
  TIOMultiParams none;
  // A file that is not there is answered with false, not with an exception.
  EXPECT_FALSE(none.Read(dir / "missing.tif", TIOFileType{1}));
  // Readers that count no frames still gave one: the walk ends there.
  ASSERT_TRUE(dir.Run("convert -size 3x3 xc:red one.bmp"));
  TPelmoraMIO single;
  ASSERT_TRUE(single.ParamsFromFile(dir / "one.bmp", true));
  EXPECT_EQ(single.ParamsCount(), 1);
}

TEST_F(MultiImageIO, SeveralFilesNamedInOneText) {
  ASSERT_TRUE(dir.Run("convert -size 4x4 xc:red xc:lime -compress none two.tif && convert -size 3x5 xc:navy one.bmp"));
  TPelmoraMIO mio;
  int finished = 0;
  mio.SetOnFinishWork([&](vcl::TObject*) { ++finished; });
  // The names are parted by a bar, and blanks and tabs around each must be dropped, or the files
  // would not be found.
  mio.LoadFromFiles(" " + dir / "two.tif" + " |\t" + dir / "one.bmp" + "  ", false, false);
  ASSERT_EQ(mio.BLMBitmap()->Count(), 3);
  // The bitmap is the only file 3 wide, so this shows that the files were loaded in the order they
  // were named.
  EXPECT_EQ(mio.BLMBitmap()->ImageWidth(2), 3);
  EXPECT_GE(finished, 1);
  EXPECT_EQ(mio.ProgressTask(), 0);
}

TEST_F(MultiImageIO, TheContainerReadsAndWritesThroughTheComponent) {
  ASSERT_TRUE(dir.Run("convert -size 4x4 xc:red xc:lime xc:blue -compress none p.tif"));
  TBLMultiBitmap C;
  ASSERT_TRUE(C.LoadFromFile(dir / "p.tif", false, false));
  EXPECT_EQ(C.Count(), 3);
  // The images came from a TIFF; the format written follows from the new name's extension.
  ASSERT_TRUE(C.SaveToFile(dir / "q.gif", 0));
  std::string out;
  ASSERT_TRUE(dir.Run("identify q.gif 2>/dev/null | wc -l", &out));
  EXPECT_EQ(std::atoi(out.c_str()), 3);
}

// ---- Saving -------------------------------------------------------------------------

TEST_F(MultiImageIO, EachMultiFormatSavesAndReadsBack) {
  struct Case {
    const char* name;
    TIOFileType type;
  } cases[] = {{"s.tif", 1}, {"s.gif", 2}, {"s.ico", 6}, {"s.dcx", 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPelmoraMIO mio;
    TBLCustomMultiBitmap& C = *mio.BLMBitmap();
    // GIF frames are composed on one screen: there they share its size.
    const bool gif = c.type == 2;
    C.AppendImage(Picture(16, 16, 0).get());
    // The sizes 16, 32, 24 are neither rising nor falling, so a writer or reader that sorted the
    // images by size would be noticed.
    C.AppendImage(Picture(gif ? 16 : 32, gif ? 16 : 32, 1).get());
    C.AppendImage(Picture(gif ? 16 : 24, gif ? 16 : 24, 2).get());
    mio.SaveToFile(dir / c.name, false);
    ASSERT_FALSE(mio.Aborting());
    EXPECT_EQ(C.Filename(), dir / c.name);
    // The saved images learn their position in the file (icons keep theirs).
    if (c.type != 6) {
      for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(C.Params(i)->ImageIndex(), i);
    }
    std::string count;
    // Both tools print one line an image, so the number of lines is the number of images an
    // independent reader finds.
    ASSERT_TRUE(dir.Run(std::string(c.type == 6 ? "icotool -l " : "identify ") + c.name + " 2>/dev/null | wc -l", &count));
    EXPECT_EQ(std::atoi(count.c_str()), 3);

    TPelmoraMIO back;
    ASSERT_TRUE(back.LoadFromFile(dir / c.name, false));
    ASSERT_EQ(back.BLMBitmap()->Count(), 3);
    for (int32_t i = 0; i < 3; ++i) {
      auto a = Image(C, i);
      auto b = Image(*back.BLMBitmap(), i);
      EXPECT_TRUE(SamePixels(*a, *b)) << "frame " << i;
    }
    // No file of the save is left beside the target.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      files += e.path().filename().string().rfind(".~", 0) == 0;
    EXPECT_EQ(files, 0);
  }
}

TEST_F(MultiImageIO, SaveTypeRules) {
  // Two images, so that a format for a single image could not hold them all.
  auto filled = [](TPelmoraMIO& mio) {
    mio.BLMBitmap()->AppendImage(Picture(8, 8, 0).get());
    mio.BLMBitmap()->AppendImage(Picture(8, 8, 1).get());
  };
  {
    // A single-image type named by the extension is never replaced.
    TPelmoraMIO mio;
    filled(mio);
    mio.SaveToFile(dir / "x.jpg", false);
    EXPECT_TRUE(mio.Aborting());
    EXPECT_FALSE(std::filesystem::exists(dir / "x.jpg"));
  }
  {
    // A name that says nothing falls back to a TIFF.
    TPelmoraMIO mio;
    filled(mio);
    mio.SaveToFile(dir / "x.unknownext", false);
    EXPECT_FALSE(mio.Aborting());
    // The byte order mark of a little-endian TIFF.
    EXPECT_EQ(Slurp(dir / "x.unknownext").substr(0, 2), "II");
    EXPECT_EQ(std::atoi(RunTool("tiffinfo " + dir / "x.unknownext" + " | grep -c 'TIFF Directory'").c_str()), 2);
  }
  {
    // Nothing to save: the old file stays whole, and the caller hears of it.
    dir.Write("old.tif", {1, 2, 3, 4});
    TPelmoraMIO mio;
    int finished = 0;
    mio.SetOnFinishWork([&](vcl::TObject*) { ++finished; });
    // This component was given no images. The finish handler must still be called, and the target
    // must not have been emptied by then.
    mio.SaveToFileTIFF(dir / "old.tif", false);
    EXPECT_TRUE(mio.Aborting());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(dir.Read("old.tif"), (std::vector<uint8_t>{1, 2, 3, 4}));
    mio.SaveToFile("  ", false);
    EXPECT_TRUE(mio.Aborting());
  }
  {
    // The type given wins over the extension: an AVI (its frames are read
    // back in video_io_test.cpp).
    TPelmoraMIO mio;
    filled(mio);
    mio.SaveToFile(dir / "x.tif", 15, false);
    EXPECT_FALSE(mio.Aborting());
    const std::string avi = Slurp(dir / "x.tif");
    // A RIFF file has its tag in bytes 0 to 3, the size in 4 to 7 and the kind of content from
    // byte 8.
    EXPECT_EQ(avi.substr(0, 4), "RIFF");
    EXPECT_EQ(avi.substr(8, 4), "AVI ");
  }
  EXPECT_TRUE(TPelmoraMIO::IsMultiImageReadType(8292));
  EXPECT_FALSE(TPelmoraMIO::IsMultiImageReadType(3));
  EXPECT_TRUE(TPelmoraMIO::IsMultiImageWriteType(17));
  EXPECT_FALSE(TPelmoraMIO::IsMultiImageWriteType(7));
}

TEST_F(MultiImageIO, AnAbortedSaveLeavesTheOldFileWhole) {
  for (const char* name : {"keep.tif", "keep.gif", "keep.dcx"}) {
    SCOPED_TRACE(name);
    dir.Write(name, {9, 8, 7});
    TPelmoraMIO mio;
    for (int32_t i = 0; i < 3; ++i) mio.BLMBitmap()->AppendImage(Picture(8, 8, i).get());
    // The caller stops the save after the first frame.
    mio.SetOnProgress([&](vcl::TObject*, int32_t) { mio.SetAborting(true); });
    mio.SaveToFile(dir / name, false);
    EXPECT_TRUE(mio.Aborting());
    // The stop comes when writing has already begun, so this holds only if the target is left
    // alone until the save has succeeded.
    EXPECT_EQ(dir.Read(name), (std::vector<uint8_t>{9, 8, 7}));
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) files += e.path().filename().string().rfind(".~", 0) == 0;
    EXPECT_EQ(files, 0);
  }
}

TEST_F(MultiImageIO, SelectedImagesSaveInSelectionOrderAndSkipIndexesPastTheEnd) {
  FakeMView view;
  // The widths 6, 7, 8 and 9 tell the images apart when the file is read back.
  for (int32_t i = 0; i < 4; ++i) view.container.AppendImage(Picture(6 + i, 5, i).get());
  view.multi = {3, 99, 1};
  TPelmoraMIO mio;
  mio.SetAttachedMView(&view);
  mio.SaveToFileTIFF(dir / "sel.tif", true);
  ASSERT_FALSE(mio.Aborting());
  // Positions in the file follow the selection: image 3 is written first and image 1 second. The
  // index 99 is passed over without using up a position, so the widths read back are 9 and 7.
  EXPECT_EQ(view.container.Params(3)->ImageIndex(), 0);
  EXPECT_EQ(view.container.Params(1)->ImageIndex(), 1);
  TPelmoraMIO back;
  ASSERT_TRUE(back.LoadFromFileTIFF(dir / "sel.tif"));
  ASSERT_EQ(back.BLMBitmap()->Count(), 2);
  EXPECT_EQ(back.BLMBitmap()->ImageWidth(0), 9);
  EXPECT_EQ(back.BLMBitmap()->ImageWidth(1), 7);
}

TEST_F(MultiImageIO, GifFileGetsTheLoopHeaderAndDcxStreamDropsOldBytes) {
  TPelmoraMIO mio;
  mio.BLMBitmap()->AppendImage(Picture(8, 8, 0).get());
  mio.BLMBitmap()->AppendImage(Picture(8, 8, 1).get());
  mio.SaveToFileGIF(dir / "l.gif");
  ASSERT_FALSE(mio.Aborting());
  const std::string gif = Slurp(dir / "l.gif");
  EXPECT_EQ(gif.substr(0, 6), "GIF89a");
  const size_t ns = gif.find("NETSCAPE2.0");
  ASSERT_NE(ns, std::string::npos);
  // The name takes 11 bytes, then come the length of the sub-block and its number, so the loop
  // count lies at 13 and 14, low byte first.
  EXPECT_EQ(gif[ns + 13], 0);  // loop count 0: for ever
  EXPECT_EQ(gif[ns + 14], 0);

  vcl::TMemoryStream s;
  // Longer than the DCX written over it, so the stream has to be cut after the save; otherwise the
  // old bytes would remain behind the new file and the size would stay 200000.
  const std::string junk(200000, '\x5A');
  s.Write(junk.data(), static_cast<int64_t>(junk.size()));
  s.SetPosition(0);
  mio.SaveToStreamDCX(s);
  ASSERT_FALSE(mio.Aborting());
  EXPECT_LT(s.Size(), 200000);
  s.SetPosition(0);
  TPelmoraMIO back;
  ASSERT_TRUE(back.LoadFromStreamDCX(s));
  EXPECT_EQ(back.BLMBitmap()->Count(), 2);
}

TEST_F(MultiImageIO, IconsAreCutToThirtyTwoEntries) {
  TPelmoraMIO mio;
  for (int32_t i = 0; i < 40; ++i) mio.BLMBitmap()->AppendImage(Picture(8 + i % 3, 8, i % 4).get());
  mio.SaveToFileICO(dir / "many.ico");
  // Images beyond the limit are left out without making the save a failure.
  ASSERT_FALSE(mio.Aborting());
  std::string out;
  ASSERT_TRUE(dir.Run("icotool -l many.ico 2>/dev/null | wc -l", &out));
  EXPECT_EQ(std::atoi(out.c_str()), 32);
}

TEST_F(MultiImageIO, AllFramesCachingComposesOnceAndHandsOutEachFrame) {
  ASSERT_TRUE(dir.Run("convert -delay 5 -size 12x10 xc:white -page +2+3 -size 4x3 xc:red -dispose background "
                      "-page +5+1 -size 3x6 xc:blue a.gif"));
  const std::string name = dir / "a.gif";
  bltest::RecordingView view;
  TPelmoraIO io;
  io.SetAttachedPelmora(&view);
  io.SetGIFFrameCaching(blfcAllFrames);
  // The last frame is asked for first. It builds on the frames before it, so all three have been
  // composed by the end of this load.
  io.Params().SetGIF_ImageIndex(2);
  EXPECT_EQ(io.LoadFromFileGIF(name), 3);
  EXPECT_FALSE(io.Aborting());
  TBLBitmap two;
  two.Assign(io.BLBitmap());
  two.SetPixelFormat(bl24RGB);
  EXPECT_TRUE(SamePixels(two, *SingleFrame(name, 2, 2)));
  // The picture to compare with must be read now, because the file is deleted next and this helper
  // needs it.
  auto one = SingleFrame(name, 2, 1);
  // The frames are kept: the file is no longer needed for them.
  std::filesystem::remove(name);
  io.Params().SetGIF_ImageIndex(1);
  // Still returns the number of frames, 3, although the file is gone.
  EXPECT_EQ(io.LoadFromFileGIF(name), 3);
  TBLBitmap got;
  got.Assign(io.BLBitmap());
  got.SetPixelFormat(bl24RGB);
  EXPECT_TRUE(SamePixels(got, *one));
  io.SetAttachedPelmora(nullptr);
}

}  // namespace
