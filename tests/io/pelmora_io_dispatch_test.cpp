// The load and save roads of the I/O component, its asynchronous mode and
// the component stream header, on a small plug-in format of the test's own
// and on the built-in rows (whose readers report failure until their
// formats exist).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/component_header.h"
#include "io/file_formats.h"
#include "io/io_thread.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;
using bltest::ReadFile;
using bltest::RecordingView;
using bltest::TempDir;
using bltest::ViewEvent;
using ::testing::ElementsAre;

// A plug-in format: "TST!", then width and height as one byte each; the
// pixels are not stored.
constexpr TIOFileType kTst = 4002;

// Each size is cast to a single char, so the result is exactly six bytes: TstBytes(5, 7) gives
// "TST!" followed by the bytes 5 and 7.
std::string TstBytes(uint8_t Width, uint8_t Height) {
  return std::string("TST!") + static_cast<char>(Width) + static_cast<char>(Height);
}

// What one reader call saw on entry. ParamsOnly starts out true, so a test that expects false
// passes only on a value the reader really recorded.
struct ReadCall {
  std::thread::id Thread;
  int32_t ImageIndex = 0;
  int64_t Position = 0;
  bool ParamsOnly = true;
};

// Puts the kTst row into the format table around each test. Its reader logs every call in fReads,
// which lets a test tell whether, where and on which thread a load reached the reader.
class Dispatch : public ::testing::Test {
protected:
  void SetUp() override {
    RunStaticInitialization();
    auto info = std::make_unique<TBLFileFormatInfo>();
    info->FileType = kTst;
    info->FullName = "Test Pictures";
    info->Extensions = "TST";
    // The lambda captures the fixture, so no queued load may outlive the test body. The tests that
    // queue work call WaitThreads before they end for this reason.
    info->ReadFunction = [this](vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress,
                                bool ParamsOnly) {
      {
        // The lock ends with this inner block, before the hook runs. A hook that loops or throws
        // therefore never holds fMutex, and Reads() stays usable from the test's thread.
        std::lock_guard<std::mutex> guard(fMutex);
        // The position is taken before any byte is read, so it is the offset at which the
        // dispatcher handed over the stream.
        fReads.push_back({std::this_thread::get_id(), Params.ImageIndex(), Stream.Position(), ParamsOnly});
      }
      // The hook runs on whichever thread does the reading. If it throws, the call is already
      // logged but the bitmap has not been touched.
      if (fBeforeRead) fBeforeRead(Progress);
      char bytes[6] = {};
      // The reader returns nothing, so Aborting is its way to report failure. A four-byte file
      // such as "TST?" already fails the length test, because Read gives 4 and not 6.
      if (Stream.Read(bytes, 6) != 6 || std::memcmp(bytes, "TST!", 4) != 0) {
        *Progress.Aborting = true;
        return;
      }
      // The casts go through uint8_t because plain char may be signed: a stored width of 200 would
      // otherwise arrive as -56.
      Bitmap->Allocate(static_cast<uint8_t>(bytes[4]), static_cast<uint8_t>(bytes[5]), bl24RGB, 0, 255);
    };
    // The probe moves the stream by up to four bytes and does not put it back. The reader must
    // still start at the original offset, which the stream test checks through its recorded
    // position of 100.
    info->TryFunction = [](vcl::TStream& Stream, TIOFileType) {
      char magic[4] = {};
      return Stream.Read(magic, 4) == 4 && std::memcmp(magic, "TST!", 4) == 0;
    };
    // Ownership passes to the format table here. A test that wants to change the row later has to
    // look it up with FindFileFormatInfo.
    AddFileFormat(std::move(info));
  }
  // Undoes SetUp in reverse. The row has to go while the fixture still exists, because its reader
  // points back into it.
  void TearDown() override {
    UnregisterFileFormat(kTst);
    RunStaticFinalization();
  }

  // Returns a copy made under the lock, so a caller can index it while a worker may still be
  // adding calls.
  std::vector<ReadCall> Reads() {
    std::lock_guard<std::mutex> guard(fMutex);
    return fReads;
  }

  // Not guarded by fMutex, so set it before the load starts. While it is empty the reader skips
  // it.
  std::function<void(TProgressRec&)> fBeforeRead;
  std::mutex fMutex;
  std::vector<ReadCall> fReads;
  TempDir fDir;
};

using CountingIO = bltest::PhasesIO;

// ---- Loading ----------------------------------------------------------------------

TEST_F(Dispatch, LoadByExtensionRunsTheRowsReaderAndLeavesTheFileBehind) {
  CountingIO io;
  const std::string name = fDir.Write("pic.tst", TstBytes(5, 7));
  io.Params().SetDpiX(300);
  ASSERT_TRUE(io.LoadFromFile(name, false));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.BLBitmap()->Width(), 5);
  EXPECT_EQ(io.BLBitmap()->Height(), 7);
  EXPECT_EQ(io.Params().Filename(), name);
  EXPECT_EQ(io.Params().FileType(), kTst);
  // A single call with ParamsOnly false: the load does not run a separate pass for the parameters
  // first.
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_FALSE(Reads()[0].ParamsOnly);
  EXPECT_THAT(io.phases, ElementsAre(blftBeforeLoad, blftAfterLoad));
}

// The name says BMP and the bytes say kTst. With false only the extension counts, so the BMP row
// fails and the kTst reader is not reached. With true the content is tried after that failure.
TEST_F(Dispatch, AMisnamedFileLoadsByItsContentOnlyWhenAsked) {
  const std::string name = fDir.Write("pic.bmp", TstBytes(3, 2));
  {
    TPelmoraIO io;
    EXPECT_FALSE(io.LoadFromFile(name, false));
    EXPECT_TRUE(io.Aborting());
    EXPECT_TRUE(Reads().empty());
  }
  CountingIO io;
  EXPECT_TRUE(io.LoadFromFile(name, true));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.BLBitmap()->Width(), 3);
  EXPECT_EQ(io.Params().FileType(), kTst);
  // The failed try by the extension and the one by content each pair
  // their work.
  EXPECT_THAT(io.phases, ElementsAre(blftBeforeLoad, blftAfterLoad, blftBeforeLoad, blftAfterLoad));
}

// A "::3" at the end of a name is cut off and replaces the image index, here 1, while Params keeps
// the bare file name.
TEST_F(Dispatch, FrameNamesSetTheImageIndex) {
  const std::string name = fDir.Write("pages.tst", TstBytes(2, 2));
  TPelmoraIO io;
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.LoadFromFile(name + "::3", true));
  EXPECT_EQ(Reads().back().ImageIndex, 3);
  EXPECT_EQ(io.Params().Filename(), name);
  // A plain name leaves the index alone.
  ASSERT_TRUE(io.LoadFromFile(name, true));
  // The index is still the 3 of the previous load: a plain name neither resets it nor brings back
  // the 1.
  EXPECT_EQ(Reads().back().ImageIndex, 3);
  // As does a "::" whose file exists under the whole name.
  const std::string odd = fDir.Write("odd.tst::4", TstBytes(2, 2));
  // Were the name split, the index would become 4. The type is passed explicitly, so the odd
  // extension plays no part in choosing the reader.
  ASSERT_TRUE(io.LoadFromFile(odd, TIOFileType(kTst)));
  EXPECT_EQ(Reads().back().ImageIndex, 3);
}

// When no reader can be chosen, the load reports a single blftAborted in place of the before and
// after pair, and returns false without raising.
TEST_F(Dispatch, LoadsThatCannotStartFinishOnceAsAborted) {
  const std::string unknown = fDir.Write("what.xyz", "nothing to see");
  struct Case {
    const char* what;
    std::function<bool(TPelmoraIO&)> load;
  } cases[] = {
      {"empty name", [](TPelmoraIO& io) { return io.LoadFromFile(std::string(), TIOFileType(0)); }},
      {"unknown content", [&](TPelmoraIO& io) { return io.LoadFromFile(unknown, true); }},
      {"unknown stream", [](TPelmoraIO& io) {
         vcl::TMemoryStream s;
         s.WriteBuffer("nothing", 7);
         // Writing leaves the position at 7, the end of the data. Without the rewind there would
         // be no content to examine, and the case would not test unknown bytes.
         s.SetPosition(0);
         return io.LoadFromStream(s, 0);
       }},
      {"device", [](TPelmoraIO& io) { return io.LoadFromFile("WPD:/phone/a.jpg", TIOFileType(3)); }},
      {"thumbnail", [&](TPelmoraIO& io) { return io.LoadThumbnailFromExplorer(unknown, 64, 64); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new component for each case keeps phases down to the events of one load.
    CountingIO io;
    EXPECT_FALSE(c.load(io));
    EXPECT_TRUE(io.Aborting());
    EXPECT_THAT(io.phases, ElementsAre(blftAborted));
  }
}

// A missing hook is raised as an exception, unlike the cases above, which answer false and set
// Aborting.
TEST_F(Dispatch, VectorObjectFilesNeedTheirHook) {
  const std::string name = fDir.Write("a.all", "x");
  TPelmoraIO io;
  EXPECT_THROW(io.LoadFromFile(name, TIOFileType(27)), EBLException);
}

TEST_F(Dispatch, StreamsAndBuffersLoadFromTheirPosition) {
  vcl::TMemoryStream s;
  const std::string junk(100, 'j');
  s.WriteBuffer(junk.data(), 100);
  const std::string tst = TstBytes(4, 9);
  s.WriteBuffer(tst.data(), static_cast<int64_t>(tst.size()));
  s.SetPosition(100);
  TPelmoraIO io;
  // Type 0: the content at the position tells.
  ASSERT_TRUE(io.LoadFromStream(s, 0));
  // Finding the type from the content has read from the stream by now, yet the reader still starts
  // at 100, behind the junk.
  EXPECT_EQ(Reads().back().Position, 100);
  EXPECT_EQ(io.BLBitmap()->Height(), 9);
  EXPECT_EQ(io.Params().Filename(), "");
  EXPECT_EQ(io.Params().FileType(), kTst);

  ASSERT_TRUE(io.LoadFromBuffer(tst.data(), static_cast<int32_t>(tst.size()), 0));
  EXPECT_EQ(io.BLBitmap()->Height(), 9);
  // A null buffer is refused even though the size given with it is positive.
  EXPECT_FALSE(io.LoadFromBuffer(nullptr, 6, 0));
  EXPECT_TRUE(io.Aborting());
}

// The extension picks the kTst reader, which gets 4 of its 6 bytes and aborts. The try by content
// then fails as well, since "TST?" does not match the magic, so no road is left and the load
// answers false.
TEST_F(Dispatch, AFailingReaderFailsTheLoad) {
  const std::string name = fDir.Write("broken.tst", "TST?");
  TPelmoraIO io;
  EXPECT_FALSE(io.LoadFromFile(name, true));
  EXPECT_TRUE(io.Aborting());
  // The built-in rows, whose readers have nothing to read here.
  for (const char* ext : {"bmp", "ppm", "wbmp", "png", "jpg", "tga", "pcx", "ico"}) {
    SCOPED_TRACE(ext);
    const std::string file = fDir.Write(std::string("empty.") + ext, "");
    EXPECT_FALSE(io.LoadFromFile(file, false));
    EXPECT_TRUE(io.Aborting());
  }
}

// A file that cannot be opened raises instead of answering false. Aborting has to be set before
// the exception leaves, so that a caller who catches it sees the same state as after other
// failures.
TEST_F(Dispatch, AMissingFileRaisesWithAbortingSet) {
  TPelmoraIO io;
  EXPECT_THROW(io.LoadFromFile(fDir.File("gone.bmp"), false), vcl::EFOpenError);
  EXPECT_TRUE(io.Aborting());
}

// In these cases the longer side keeps its pixels and its resolution, and the shorter one is
// scaled to match. For 1200x600 at 300x150 dpi the height becomes 600 * 300 / 150 = 1200. For
// 600x1200 the width becomes 600 * 150 / 300 = 300. Equal resolutions change nothing.
TEST_F(Dispatch, AdjustDPIResizesAlongOneSide) {
  struct Case {
    int32_t w, h, dpiX, dpiY;
    int32_t newW, newH, newDpiX, newDpiY;
  } cases[] = {
      {1200, 600, 300, 150, 1200, 1200, 300, 300},
      {600, 1200, 300, 150, 300, 1200, 150, 150},
      {40, 30, 72, 72, 40, 30, 72, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    TPelmoraIO io;
    io.BLBitmap()->Allocate(c.w, c.h, bl24RGB, 0, 255);
    io.Params().SetWidth(c.w);
    io.Params().SetHeight(c.h);
    io.Params().SetDpiX(c.dpiX);
    io.Params().SetDpiY(c.dpiY);
    io.AdjustDPI();
    EXPECT_EQ(io.BLBitmap()->Width(), c.newW);
    EXPECT_EQ(io.BLBitmap()->Height(), c.newH);
    EXPECT_EQ(io.Params().DpiX(), c.newDpiX);
    EXPECT_EQ(io.Params().DpiY(), c.newDpiY);
  }
}

// ---- Component stream header ------------------------------------------------------------

TEST(ComponentHeader, RoundTripInsideALargerStream) {
  vcl::TMemoryStream s;
  const std::string before(100, 'b');
  s.WriteBuffer(before.data(), 100);
  // The length is not known yet, so the start is kept and handed to EndComponentHeader, which
  // fills in the fields once the data has been written.
  const int64_t start = BeginComponentHeader(s);
  EXPECT_EQ(start, 100);
  const std::string data = "0123456789abcdefghij";
  s.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  EndComponentHeader(s, start, "TIFF");
  // Filling in the header must not leave the position inside it; otherwise the next write would
  // overwrite the data instead of following it.
  EXPECT_EQ(s.Position(), 132);
  s.WriteBuffer("after", 5);

  const std::string bytes(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
  EXPECT_EQ(bytes.substr(100, 4), "TIFF");
  EXPECT_EQ(bytes.substr(104, 4), std::string(4, '\0'));
  // 0x14 is 20, the length of the data. The explicit count of 4 keeps the zero bytes, at which a
  // plain C string would end.
  EXPECT_EQ(bytes.substr(108, 4), std::string("\x14\0\0\0", 4));

  s.SetPosition(100);
  TBLComponentHeader header;
  ASSERT_TRUE(ReadComponentHeader(s, header));
  EXPECT_EQ(header.Magic, "TIFF");
  EXPECT_EQ(header.Length, 20u);
  // DataStart is an offset in the whole stream, 100 + 12, and not one relative to the header.
  EXPECT_EQ(header.DataStart, 112);
}

TEST(ComponentHeader, ALengthPastTheEndIsRefused) {
  vcl::TMemoryStream s;
  // The length field reads 0x7fffffff, while just three bytes follow the header.
  s.WriteBuffer("PCX2\0\0\0\0\xff\xff\xff\x7f", 12);
  s.WriteBuffer("abc", 3);
  s.SetPosition(0);
  TBLComponentHeader header;
  EXPECT_FALSE(ReadComponentHeader(s, header));
  s.SetPosition(0);
  // Without the check the fields are still delivered, and LengthFits carries the verdict for the
  // caller to act on.
  ASSERT_TRUE(ReadComponentHeader(s, header, /*CheckLength*/ false));
  EXPECT_FALSE(header.LengthFits);
  EXPECT_EQ(header.Magic, "PCX2");
  // The stream holds 15 bytes, so 10 remain from here. A header that is cut short fails even with
  // the length check off.
  s.SetPosition(5);
  EXPECT_FALSE(ReadComponentHeader(s, header, false));  // fewer than 12 bytes
}

TEST_F(Dispatch, StreamSavesPutTheHeaderInFrontOnlyWithStreamHeaders) {
  // The writers behind TIFF and JPEG may fail here; the header around
  // their output is written all the same, PCX's only on success.
  struct Case {
    const char* magic;
    std::function<void(TPelmoraIO&, vcl::TStream&)> save;
  } cases[] = {
      {"TIFF", [](TPelmoraIO& io, vcl::TStream& s) { io.SaveToStreamTIFF(s); }},
      {"JFIF", [](TPelmoraIO& io, vcl::TStream& s) { io.SaveToStreamJpeg(s); }},
      {"JFIF", [](TPelmoraIO& io, vcl::TStream& s) { io.SaveToStream(s, 0); }},  // type 0: JPEG
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.magic);
    TPelmoraIO io;
    io.BLBitmap()->Allocate(4, 3, bl24RGB, 0, 255);
    vcl::TMemoryStream s;
    const std::string before(100, 'b');
    s.WriteBuffer(before.data(), 100);
    io.SetStreamHeaders(true);
    c.save(io, s);
    ASSERT_GE(s.Size(), 112);
    const std::string bytes(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
    EXPECT_EQ(bytes.substr(100, 4), c.magic);
    EXPECT_EQ(bytes.substr(104, 4), std::string(4, '\0'));
    // Each byte goes through uint8_t to avoid sign extension. The top one is widened to uint32_t
    // before the shift, as a value of 128 or more shifted by 24 does not fit an int.
    const uint32_t length = static_cast<uint8_t>(bytes[108]) | static_cast<uint8_t>(bytes[109]) << 8 |
                            static_cast<uint8_t>(bytes[110]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[111])) << 24;
    // The 112 is the 100 bytes already in the stream plus the 12 of the header, so the length
    // covers just what the writer produced, even if that is nothing.
    EXPECT_EQ(length, static_cast<uint32_t>(s.Size() - 112));
    EXPECT_EQ(s.Position(), s.Size());

    vcl::TMemoryStream plain;
    io.SetStreamHeaders(false);
    c.save(io, plain);
    // The size is tested first: building a four-character string from a shorter stream would read
    // past its memory.
    EXPECT_TRUE(plain.Size() < 4 || std::string(static_cast<const char*>(plain.Memory()), 4) != c.magic);
  }
}

TEST_F(Dispatch, StreamLoadsSkipTheHeaderOnlyWithStreamHeaders) {
  // A PCX header whose magic is no PCX, or whose length runs past the
  // end, stops the load before the reader.
  struct Case {
    std::string head;
    bool headers;
  } cases[] = {
      {std::string("JUNK\0\0\0\0\0\0\0\0", 12), true},
      {std::string("PCX2\0\0\0\0\xff\0\0\0", 12), true},
  };
  for (const Case& c : cases) {
    vcl::TMemoryStream s;
    s.WriteBuffer(c.head.data(), static_cast<int64_t>(c.head.size()));
    s.SetPosition(0);
    CountingIO io;
    io.SetStreamHeaders(c.headers);
    EXPECT_FALSE(io.LoadFromStreamPCX(s));
    EXPECT_TRUE(io.Aborting());
    // The refusal comes after the load has begun, so the phases are the usual pair and not the
    // single blftAborted of a load that cannot start.
    EXPECT_THAT(io.phases, ElementsAre(blftBeforeLoad, blftAfterLoad));
  }
  // A TIFF stream without its header is refused when headers are expected.
  vcl::TMemoryStream tiff;
  // The bytes open with TIFF's own "II*" signature, not with the component magic "TIFF", so they
  // cannot pass as a header.
  tiff.WriteBuffer("II*\0\x08\0\0\0\0\0\0\0\0\0", 14);
  tiff.SetPosition(0);
  TPelmoraIO io;
  io.SetStreamHeaders(true);
  EXPECT_EQ(io.LoadFromStreamTIFF(tiff), -1);
  EXPECT_TRUE(io.Aborting());
}

// ---- Saving --------------------------------------------------------------------------------

TEST_F(Dispatch, AFailedSaveLeavesTheOldFileWholeAndANewNameAbsent) {
  // Saves that fail, each for its own reason.
  struct Case {
    const char* ext;
    std::function<void(TPelmoraIO&, const std::string&)> save;
  } cases[] = {
      // 16-bit grey has no PCX form: the PCX and DCX writers refuse it.
      {"pcx",
       [](TPelmoraIO& io, const std::string& n) {
         io.Params().SetBitsPerSample(16);
         io.Params().SetSamplesPerPixel(1);
         io.SaveToFilePCX(n);
       }},
      // Targa holds sizes in 16 bits: a wider picture fails.
      {"tga",
       [](TPelmoraIO& io, const std::string& n) {
         // 70000 is above 65535, the largest value that 16 bits can hold.
         io.BLBitmap()->Allocate(70000, 1, bl24RGB, 0, 255);
         io.SaveToFile(n, 0);
       }},
      {"dcx",
       [](TPelmoraIO& io, const std::string& n) {
         io.Params().SetBitsPerSample(16);
         io.Params().SetSamplesPerPixel(1);
         io.SaveToFileDCX(n);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    // Each case has a directory of its own, so a count of 1 means the old file and nothing else.
    TempDir dir;
    const std::string old = dir.Write(std::string("old.") + c.ext, "the user's picture");
    CountingIO io;
    io.BLBitmap()->Allocate(4, 3, bl24RGB, 0, 255);
    c.save(io, old);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(ReadFile(old), "the user's picture");
    EXPECT_EQ(dir.Count(), 1u);  // no temporary file left
    EXPECT_THAT(io.phases, ElementsAre(blftBeforeSave, blftAfterSave));

    // The same failure under a name that did not exist before: the count stays at 1, so neither
    // the target nor a temporary file remains.
    c.save(io, dir.File(std::string("new.") + c.ext));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(dir.Count(), 1u);
  }
}

// The pair is expected whether or not the writer succeeds, which is why Aborting is not checked
// for the stream saves.
TEST_F(Dispatch, EveryStartedSaveFinishesOnce) {
  struct Case {
    const char* what;
    std::function<void(TPelmoraIO&, vcl::TStream&)> save;
  } cases[] = {
      {"JPEG", [](TPelmoraIO& io, vcl::TStream& s) { io.SaveToStreamJpeg(s); }},
      {"PCX", [](TPelmoraIO& io, vcl::TStream& s) { io.SaveToStreamPCX(s); }},
      {"ICO", [](TPelmoraIO& io, vcl::TStream& s) { io.SaveToStreamICO(s); }},
      {"JP2", [](TPelmoraIO& io, vcl::TStream& s) { io.SaveToStreamJP2(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingIO io;
    io.BLBitmap()->Allocate(4, 3, bl24RGB, 0, 255);
    vcl::TMemoryStream s;
    c.save(io, s);
    EXPECT_THAT(io.phases, ElementsAre(blftBeforeSave, blftAfterSave));
  }
  // A document page by page pairs the work of each page.
  CountingIO io;
  io.BLBitmap()->Allocate(4, 3, bl24RGB, 0, 255);
  // Creating and closing a document reports no phases; only the page save between them does. The
  // PS page and the PDF page thus give the two pairs expected below.
  io.CreatePSFile(fDir.File("doc.ps"));
  io.SaveToPS();
  io.ClosePSFile();
  EXPECT_FALSE(io.Aborting());
  io.CreatePDFFile(fDir.File("doc.pdf"));
  io.SaveToPDF();
  io.ClosePDFFile();
  EXPECT_FALSE(io.Aborting());
  EXPECT_THAT(io.phases, ElementsAre(blftBeforeSave, blftAfterSave, blftBeforeSave, blftAfterSave));
  EXPECT_EQ(fDir.Count(), 2u);
}

// A save converts the component's own bitmap in place, so the caller finds it in the format of the
// last column afterwards. The road matters too: a 48-bit bitmap stays as it is in a PXM file save
// but drops to 24 bits in a PXM stream save.
TEST_F(Dispatch, SavesConvertTheBitmapAsTheirFormatNeeds) {
  struct Case {
    const char* what;
    TBLPixelFormat before, after;
    std::function<void(TPelmoraIO&, const std::string&)> save;
  } cases[] = {
      {"TGA", bl8g, bl24RGB, [](TPelmoraIO& io, const std::string& n) { io.SaveToFileTGA(n); }},
      {"PXM file", bl48RGB, bl48RGB, [](TPelmoraIO& io, const std::string& n) { io.SaveToFilePXM(n); }},
      {"PXM stream", bl48RGB, bl24RGB,
       [](TPelmoraIO& io, const std::string&) {
         vcl::TMemoryStream s;
         io.SaveToStreamPXM(s);
       }},
      {"PXM 1 bit", bl1g, bl1g, [](TPelmoraIO& io, const std::string& n) { io.SaveToFilePXM(n); }},
      {"WBMP", bl8p, bl24RGB, [](TPelmoraIO& io, const std::string& n) { io.SaveToFileWBMP(n); }},
      {"PNG", bl8g, bl8g, [](TPelmoraIO& io, const std::string& n) { io.SaveToFilePNG(n); }},
      {"JPEG", bl1g, bl1g, [](TPelmoraIO& io, const std::string& n) { io.SaveToFileJpeg(n); }},
      {"J2K", bl8p, bl24RGB, [](TPelmoraIO& io, const std::string& n) { io.SaveToFileJ2K(n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPelmoraIO io;
    io.BLBitmap()->Allocate(4, 3, c.before, 0, 255);
    c.save(io, fDir.File("out.img"));
    EXPECT_EQ(io.BLBitmap()->PixelFormat(), c.after);
  }
}

// With no sizes set, the save fills in the first entry from the bitmap, here 20x10 at 24 bits. The
// zero cx in the second entry shows that just one was added.
TEST_F(Dispatch, AnIconWithoutSizesGetsOneOfTheBitmapsOwn) {
  TPelmoraIO io;
  io.BLBitmap()->Allocate(20, 10, bl24RGB, 0, 255);
  vcl::TMemoryStream s;
  io.SaveToStreamICO(s);
  EXPECT_EQ(io.Params().ICO_Sizes()[0], (TIOICOSize{20, 10}));
  EXPECT_EQ(io.Params().ICO_BitCount()[0], 24);
  EXPECT_EQ(io.Params().ICO_Sizes()[1].cx, 0);
}

TEST_F(Dispatch, RefusedReplacementsLeaveThePagesAlone) {
  TPelmoraIO io;
  io.BLBitmap()->Allocate(4, 3, bl24RGB, 0, 255);
  // The explicit length of 8 keeps the zero bytes of the TIFF header. Its last four bytes place
  // the first directory at offset 8, where there is only filler.
  const std::string bigEndian = std::string("MM\0*\0\0\0\x08", 8) + std::string(40, 'x');
  const std::string littleEndian = std::string("II*\0\x08\0\0\0", 8) + std::string(40, 'x');

  // A big-endian file, by its parameters and by its bytes.
  const std::string mm = fDir.Write("mm.tif", bigEndian);
  io.Params().SetTIFF_ByteOrder(ioBigEndian);
  EXPECT_EQ(io.ReplaceFileTIFF(mm), -1);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.LastFailure().Kind, blfkNotSupported);
  // Now the parameters claim little-endian while the file still begins with "MM", so the refusal
  // has to come from the bytes themselves.
  io.Params().SetTIFF_ByteOrder(ioLittleEndian);
  EXPECT_EQ(io.ReplaceFileTIFF(mm), -1);
  EXPECT_EQ(io.LastFailure().Kind, blfkNotSupported);
  EXPECT_EQ(ReadFile(mm), bigEndian);

  vcl::TMemoryStream s;
  s.WriteBuffer(bigEndian.data(), static_cast<int64_t>(bigEndian.size()));
  s.SetPosition(0);
  EXPECT_EQ(io.ReplaceStreamTIFF(s), -1);
  EXPECT_NE(FailureText(io.LastFailure()).find("little-endian"), std::string::npos);
  EXPECT_EQ(std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size())), bigEndian);

  // A replacement that fails half-way (the page gone, the insert refused,
  // or a step that raises) keeps the file as it was.
  const auto tryIt = [&](const std::function<void()>& replace) {
    try {
      replace();
    } catch (const std::exception&) {
      EXPECT_TRUE(io.Aborting());
    }
  };
  const std::string ii = fDir.Write("ii.tif", littleEndian);
  tryIt([&] { io.ReplaceFileTIFF(ii); });
  if (io.Aborting()) {
    EXPECT_EQ(ReadFile(ii), littleEndian);
  }
  const std::string gif = fDir.Write("a.gif", "GIF89a and frames");
  tryIt([&] { io.ReplaceFileGIF(gif); });
  if (io.Aborting()) {
    EXPECT_EQ(ReadFile(gif), "GIF89a and frames");
  }
  vcl::TMemoryStream ls;
  ls.WriteBuffer(littleEndian.data(), static_cast<int64_t>(littleEndian.size()));
  ls.SetPosition(0);
  tryIt([&] { io.ReplaceStreamTIFF(ls); });
  if (io.Aborting()) {
    EXPECT_EQ(std::string(static_cast<const char*>(ls.Memory()), static_cast<size_t>(ls.Size())), littleEndian);
  }
  // The three files are mm.tif, ii.tif and a.gif, so no replacement left a temporary file behind.
  EXPECT_EQ(fDir.Count(), 3u);
}

// ---- Asynchronous mode ----------------------------------------------------------------------

// A component working on a bitmap it does not own: only then is work queued.
struct AsyncIO {
  // Declared before io, so it is built first and destroyed last; io works on this bitmap through a
  // pointer.
  TBLBitmap bitmap;
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
  AsyncIO() { io->SetAsyncMode(true); }
};

TEST_F(Dispatch, AQueuedLoadAnswersTrueAndRunsOnAWorker) {
  const std::string name = fDir.Write("pic.tst", TstBytes(6, 5));
  std::string bytes = TstBytes(6, 5);
  struct Case {
    const char* road;
    std::function<bool(TPelmoraIO&)> load;
  } cases[] = {
      {"file by extension", [&](TPelmoraIO& io) { return io.LoadFromFile(name, true); }},
      {"file by type", [&](TPelmoraIO& io) { return io.LoadFromFile(name, kTst); }},
      {"auto", [&](TPelmoraIO& io) { return io.LoadFromFileAuto(name); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    AsyncIO a;
    // True means here that the load was queued, not that it succeeded. The result can be read from
    // Aborting and the bitmap once WaitThreads has returned.
    EXPECT_TRUE(c.load(*a.io));
    a.io->WaitThreads(false);
    EXPECT_EQ(a.io->ThreadsCount(), 0);
    EXPECT_FALSE(a.io->Aborting());
    EXPECT_EQ(a.bitmap.Width(), 6);
    EXPECT_NE(Reads().back().Thread, std::this_thread::get_id());
  }
  // A stream stays the caller's until the queue is empty.
  AsyncIO a;
  vcl::TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  EXPECT_TRUE(a.io->LoadFromStream(s, kTst));
  // The stream is declared after the component and is destroyed before it, so the wait has to
  // happen while both are still alive.
  a.io->WaitThreads(false);
  EXPECT_EQ(a.bitmap.Height(), 5);
  EXPECT_NE(Reads().back().Thread, std::this_thread::get_id());
}

TEST_F(Dispatch, PerFormatLoadsQueueThemselves) {
  const std::string name = fDir.Write("a.bmp", "BM");
  AsyncIO a;
  EXPECT_TRUE(a.io->LoadFromFileBMP(name));
  // A queued TIFF load has no result to give yet and answers -1, the same value as a refused one.
  // Only the wait and Aborting tell the two apart.
  EXPECT_EQ(a.io->LoadFromFileTIFF(name), -1);
  a.io->WaitThreads(false);
  EXPECT_EQ(a.io->ThreadsCount(), 0);
  EXPECT_TRUE(a.io->Aborting());  // neither is a picture
}

// The caller may free a buffer as soon as the call returns, so this road must not queue. The
// reader runs on the calling thread, and the bitmap is complete without a wait.
TEST_F(Dispatch, ABufferLoadsAtOnceEvenInAsynchronousMode) {
  AsyncIO a;
  {
    std::string bytes = TstBytes(8, 2);
    EXPECT_TRUE(a.io->LoadFromBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), 0));
    // The memory goes now; nothing may still read it.
    bytes.assign(bytes.size(), '\0');
  }
  EXPECT_EQ(a.io->ThreadsCount(), 0);
  EXPECT_EQ(a.bitmap.Width(), 8);
  EXPECT_EQ(Reads().back().Thread, std::this_thread::get_id());
}

TEST_F(Dispatch, AQueuedReaderThatRaisesLeavesAbortingAndAnEmptyQueue) {
  fBeforeRead = [](TProgressRec&) { throw std::runtime_error("reader fault"); };
  const std::string name = fDir.Write("pic.tst", TstBytes(2, 2));
  AsyncIO a;
  // Cleared first, so that the true found after the wait can only come from the reader's
  // exception.
  a.io->SetAborting(false);
  EXPECT_TRUE(a.io->LoadFromFile(name, kTst));
  a.io->WaitThreads(false);
  EXPECT_TRUE(a.io->Aborting());
  EXPECT_EQ(a.io->ThreadsCount(), 0);
}

// A view that loads asynchronously itself: loads through it are queued,
// and the queued worker must not wait for its own queue.
class AsyncView : public RecordingView {
public:
  AsyncView() : RecordingView(false) {}
  bool LoadingAsync() const override { return true; }
};

// The asynchronous mode comes from the view and not from the component. The worker loads through
// the same view, so a wait for the queue to empty inside it would be a wait for its own end.
TEST_F(Dispatch, AWorkerOfAnAsynchronousViewDoesNotWaitForItself) {
  const std::string name = fDir.Write("pic.tst", TstBytes(3, 3));
  AsyncView view;
  TPelmoraIO io;
  io.SetAttachedPelmora(&view);
  EXPECT_TRUE(io.LoadFromFile(name, kTst));
  io.WaitThreads(false);
  EXPECT_FALSE(io.AsyncMode());  // only for that call
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(view.fBitmap->Width(), 3);
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_NE(Reads()[0].Thread, std::this_thread::get_id());
}

// Suspension is cooperative: a worker stops inside its next DoProgress. The hook keeps reporting
// until release is set, so there is a running worker to suspend.
TEST_F(Dispatch, SuspendedWorkersWaitAtTheirNextProgressReport) {
  std::atomic<int> reports{0};
  std::atomic<bool> release{false};
  fBeforeRead = [&](TProgressRec& progress) {
    while (!release.load()) {
      DoProgress(progress, 1);
      ++reports;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const std::string name = fDir.Write("pic.tst", TstBytes(2, 2));
  AsyncIO a;
  a.io->SetOnProgress([](vcl::TObject*, int32_t) {});
  ASSERT_TRUE(a.io->LoadFromFile(name, kTst));
  while (reports.load() == 0) std::this_thread::yield();
  a.io->SuspendThreads();
  const int atSuspend = reports.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // One more count is allowed because the worker may have been past DoProgress but not yet at the
  // increment when it was suspended. If it were still running, 30 ms with 1 ms pauses would
  // normally add many more.
  EXPECT_LE(reports.load(), atSuspend + 1);
  // A suspended worker still counts as a thread of the queue.
  EXPECT_EQ(a.io->ThreadsCount(), 1);
  // Set before the resume, so that the worker leaves its loop at the next test. Without it the
  // reader would go on forever and WaitThreads would not return.
  release = true;
  a.io->ResumeThreads();
  a.io->WaitThreads(false);
  EXPECT_EQ(a.io->ThreadsCount(), 0);
  EXPECT_FALSE(a.io->Aborting());
  // With nothing queued both return at once.
  a.io->SuspendThreads();
  a.io->ResumeThreads();
}

TEST_F(Dispatch, QueuedSavesRunOnAWorker) {
  std::atomic<int> writes{0};
  std::thread::id writer;
  TBLFileFormatInfo* info = FindFileFormatInfo(kTst);
  // The writer is added to the registered row before anything is queued. It refers to locals of
  // this test, so both saves must be finished before the test returns.
  info->WriteFunction = [&](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec&) {
    writer = std::this_thread::get_id();
    ++writes;
    Stream.WriteBuffer("TST!", 4);
  };
  AsyncIO a;
  a.bitmap.Allocate(3, 3, bl24RGB, 0, 255);
  const std::string name = fDir.File("out.tst");
  // Type 0 leaves the choice to the extension, which leads to kTst. The stream below has no name,
  // and type 0 would mean JPEG there, so it passes the type itself.
  a.io->SaveToFile(name, 0);
  vcl::TMemoryStream s;
  a.io->SaveToStream(s, kTst);
  a.io->WaitThreads(false);
  EXPECT_EQ(writes.load(), 2);
  // The thread id is an ordinary variable written by the workers, so it is read only after
  // WaitThreads.
  EXPECT_NE(writer, std::this_thread::get_id());
  EXPECT_EQ(ReadFile(name), "TST!");
  EXPECT_EQ(s.Size(), 4);
}

}  // namespace
