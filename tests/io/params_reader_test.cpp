/*
 * Checks how parameters are read from files, streams and buffers without loading pixels. Tests
 * install small readers with SetParamsReader, build input bytes by hand and then look at the
 * result, the file type, the abort flag and the phases the component reported. A call picks a type
 * from the content, the extension or the caller's argument, wraps the source in a buffered stream
 * and hands it to the reader for that type. Readers often capture test locals by reference, so the
 * fixture resets them after each test, before the library is shut down.
 */
#include "io/params_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/exceptions.h"
#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/buffered_streams.h"
#include "io/file_formats.h"
#include "params/image_params.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;
using bltest::QueuedWork;
using bltest::RecordingView;
using bltest::TempDir;
using bltest::ViewEvent;
using ::testing::ElementsAre;

// A GIF header: signature, logical screen Width x Height, flags (0x80 and
// up announce a global colour table), background, aspect, then Tail.
std::string GIF(uint16_t Width, uint16_t Height, uint8_t Flags = 0, const std::string& Tail = ";") {
  std::string s = "GIF89a";
  // Sizes are stored low byte first, so a width of 320 (0x140) becomes 0x40 0x01.
  s += static_cast<char>(Width & 0xFF);
  s += static_cast<char>(Width >> 8);
  s += static_cast<char>(Height & 0xFF);
  s += static_cast<char>(Height >> 8);
  s += static_cast<char>(Flags);
  // A single character is appended here, since adding the literal "\0" as a C string would append
  // nothing.
  s += '\0';
  s += '\0';
  // The header is 13 bytes long, so with the default tail the whole text has 14.
  return s + Tail;
}

// Stands in for the GIF reader: reads the screen descriptor and checks that
// the colour table it announces is there, as a reader must before using it.
void ReadGIFHeader(const TBLParamsReadArgs& a) {
  uint8_t h[13];
  // Failure is signalled through the Aborting flag and not by an exception, and the parameters
  // stay untouched.
  if (a.Stream.Read(h, 13) != 13 || h[0] != 'G' || h[1] != 'I' || h[2] != 'F') {
    *a.Progress.Aborting = true;
    return;
  }
  if (h[10] & 0x80) {
    // The low three bits give the table size. Flags 0x87 have 7 there, so 3 shifted left by 8
    // makes 768 bytes, which is 256 colours of three bytes.
    const int64_t table = 3LL << ((h[10] & 7) + 1);
    if (a.Stream.Size() - a.Stream.Position() < table) {
      *a.Progress.Aborting = true;
      return;
    }
  }
  a.Params.SetWidth(h[6] | h[7] << 8);
  a.Params.SetHeight(h[8] | h[9] << 8);
  a.Params.SetImageCount(1);
}

using CountingIO = bltest::PhasesIO;

// A plug-in format, type 4002: "TSTF", then width and height as 32-bit
// little-endian numbers and 4 reserved bytes.
constexpr TIOFileType kPlugInType = 4002;
// A plug-in row that can be written but not read.
constexpr TIOFileType kWriteOnlyType = 4003;

// Adds two formats to the registry for each test, one that can be read and one that can only be
// written, and takes both out again afterwards.
class ParamsReader : public ::testing::Test {
protected:
  void SetUp() override {
    RunStaticInitialization();
    auto info = std::make_unique<TBLFileFormatInfo>();
    info->FileType = kPlugInType;
    info->FullName = "Test Plug-in";
    info->Extensions = "TSTF";
    info->TryFunction = [](vcl::TStream& Stream, TIOFileType) {
      char magic[4] = {};
      const int64_t at = Stream.Position();
      const bool ok = Stream.Read(magic, 4) == 4 && std::string(magic, 4) == "TSTF";
      // The position must be put back whatever the answer is, because whoever reads the stream
      // next has to start at the same place.
      Stream.SetPosition(at);
      return ok;
    };
    // The function keeps a pointer to the fixture for its counter, so the row must be unregistered
    // before the fixture is gone.
    info->ReadFunction = [this](vcl::TStream& Stream, TBLBitmap*, TIOParams& Params, TProgressRec& Progress,
                                bool ParamsOnly) {
      ++fPlugInReads;
      EXPECT_TRUE(ParamsOnly);
      uint8_t h[16];
      if (Stream.Read(h, 16) != 16) {
        *Progress.Aborting = true;
        return;
      }
      // Only the low two bytes of each 32-bit number are used, which is enough for the small sizes
      // in these tests.
      Params.SetWidth(h[4] | h[5] << 8);
      Params.SetHeight(h[8] | h[9] << 8);
    };
    AddFileFormat(std::move(info));
    auto writeOnly = std::make_unique<TBLFileFormatInfo>();
    writeOnly->FileType = kWriteOnlyType;
    writeOnly->FullName = "Write Only";
    writeOnly->Extensions = "WO";
    // There is no ReadFunction and no TryFunction in this row, so it is reached only when the
    // caller names its type.
    writeOnly->WriteFunction = [](vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec&) {};
    AddFileFormat(std::move(writeOnly));
  }
  void TearDown() override {
    // Readers set by a test may refer to locals that no longer exist at this point, so they have
    // to go before anything could call them.
    ResetParamsReaders();
    UnregisterFileFormat(kPlugInType);
    UnregisterFileFormat(kWriteOnlyType);
    RunStaticFinalization();
  }

  TempDir fDir;
  int fPlugInReads = 0;
};

// ---- Failures: False, no type, nothing escapes -------------------------------

TEST_F(ParamsReader, FailuresGiveFalseWithoutTypeAndWithoutException) {
  SetParamsReader(2, ReadGIFHeader);
  const std::string archive = fDir.Write("pack.zip", "PK\x03\x04");
  struct Case {
    const char* what;
    std::string name;
    TIOFileType format;
  };
  const Case cases[] = {
      {"missing file", fDir.File("missing.gif"), 0},
      {"missing file, type given", fDir.File("missing.gif"), 2},
      {"empty file", fDir.Write("empty.gif", ""), 0},
      {"signature cut short", fDir.Write("cut.gif", "GIF89a\x10"), 0},
      {"colour table cut short", fDir.Write("table.gif", GIF(16, 16, 0x87)), 0},
      {"unknown content", fDir.Write("text.xyz", "hello, no image in here"), 0},
      {"other content under a known extension", fDir.Write("text.gif", "hello, no image in here"), 0},
      {"reader not built", fDir.Write("a.bmp", "BM" + std::string(40, '\0')), 0},
      {"a folder", fDir.File(""), 0},
      {"URL", "http://example.com/a.gif", 0},
      {"URL, type given", "https://example.com/a.gif", 2},
      {"archive entry", archive + "/inner.gif", 0},
  };
  for (const Case& c : cases) {
    CountingIO io;
    // The type starts as 5, so the 0 expected below must come from the failed call.
    io.Params().SetFileType(5);
    bool result = true;
    EXPECT_NO_THROW(result = io.ParamsFromFile(c.name, c.format)) << c.what;
    EXPECT_FALSE(result) << c.what;
    EXPECT_EQ(io.Params().FileType(), 0) << c.what;
    EXPECT_TRUE(io.Aborting()) << c.what;
    // The ASSERT protects the access to phases[1]. Which end phase follows depends on the case, so
    // only the opening one is fixed here.
    ASSERT_EQ(io.phases.size(), 2u) << c.what;
    EXPECT_EQ(io.phases[0], blftBeforeOther) << c.what;
    EXPECT_NE(io.phases[1], blftBeforeOther) << c.what;
    EXPECT_EQ(io.ProgressTask(), bltUnknown) << c.what;
  }
}

TEST_F(ParamsReader, UnknownContentEndsAsAbortedKnownContentAsOther) {
  SetParamsReader(2, ReadGIFHeader);
  CountingIO io;
  // No format recognises this text, so no reader is chosen and the work ends as aborted.
  io.ParamsFromFile(fDir.Write("text.bin", "no image"), 0);
  EXPECT_THAT(io.phases, ElementsAre(blftBeforeOther, blftAborted));
  io.phases.clear();
  io.ParamsFromFile(fDir.Write("a.gif", GIF(1, 1)), 0);
  EXPECT_THAT(io.phases, ElementsAre(blftBeforeOther, blftAfterOther));
}

TEST_F(ParamsReader, EveryExceptionOfAReaderIsSwallowed) {
  const std::string name = fDir.Write("a.gif", GIF(8, 8));
  // The last entry throws an int, which only a catch-all handler can stop.
  const std::function<void()> throwers[] = {
      [] { throw vcl::EReadError("Stream read error"); },
      [] { throw EBLException("bad data"); },
      [] { throw std::bad_alloc(); },
      [] { throw std::runtime_error("codec failure"); },
      [] { throw 42; },
  };
  for (size_t i = 0; i < std::size(throwers); ++i) {
    SetParamsReader(2, [&](const TBLParamsReadArgs&) { throwers[i](); });
    CountingIO io;
    bool result = true;
    EXPECT_NO_THROW(result = io.ParamsFromFile(name, 0)) << "thrower " << i;
    EXPECT_FALSE(result) << "thrower " << i;
    EXPECT_EQ(io.Params().FileType(), 0) << "thrower " << i;
    EXPECT_TRUE(io.Aborting()) << "thrower " << i;
    // The work still ends as blftAfterOther, because a reader had been found before it threw.
    EXPECT_THAT(io.phases, ElementsAre(blftBeforeOther, blftAfterOther)) << "thrower " << i;
  }
}

TEST_F(ParamsReader, TheMissingPlugInMessagePassesAfterTheWorkIsFinished) {
  const std::string name = fDir.Write("a.gif", GIF(8, 8));
  SetParamsReader(2, [](const TBLParamsReadArgs&) { throw EBLException(MissingPlugInMessage()); });
  CountingIO io;
  // This one message is let through, but the phases below show that the finishing step ran before
  // the exception left the call.
  EXPECT_EQ(testsupport::MessageOf([&] { io.ParamsFromFile(name, 0); }), MissingPlugInMessage());
  EXPECT_THAT(io.phases, ElementsAre(blftBeforeOther, blftAfterOther));
  EXPECT_EQ(io.Params().FileType(), 0);
  EXPECT_TRUE(io.Aborting());

  // The parameters' own read passes it on as well, with the parameters
  // copied back.
  TIOParams params;
  // The width set here must survive the failed read, while the type is cleared.
  params.SetWidth(5);
  EXPECT_THROW(params.Read(name, TIOFileType(0)), EBLException);
  EXPECT_EQ(params.Width(), 5);
  EXPECT_EQ(params.FileType(), 0);
}

// ---- Successful reads ---------------------------------------------------------------

TEST_F(ParamsReader, AReadFillsTheParametersThroughABufferedStreamAndASilentRecord) {
  const std::string name = fDir.Write("a.gif", GIF(320, 200));
  TPelmoraIO io;
  // The stale type and the old caption stand for an earlier image, and both must be gone by the
  // time the reader runs.
  io.Params().SetFileType(99);
  io.Params().IPTC_Info()->AddStringItem(2, 5, "old caption");
  std::vector<int32_t> progress;
  io.SetOnProgress([&](vcl::TObject*, int32_t p) { progress.push_back(p); });
  // The checks inside the reader count only if it is called, so the flag is tested after the read.
  bool ran = false;
  SetParamsReader(2, [&](const TBLParamsReadArgs& a) {
    ran = true;
    EXPECT_NE(dynamic_cast<TBLBufferedReadStream*>(&a.Stream), nullptr);
    EXPECT_EQ(a.Stream.Position(), 0);
    EXPECT_EQ(a.Bitmap, io.BLBitmap());
    EXPECT_EQ(a.FileName, name);
    EXPECT_EQ(&a.Params, &io.Params());
    // The type is already set when the reader starts, so it can rely on it.
    EXPECT_EQ(a.Params.FileType(), 2);
    EXPECT_EQ(a.Params.IPTC_Info()->Count(), 0);  // the old image's metadata is gone
    EXPECT_EQ(io.ProgressTask(), bltOtherIO);
    EXPECT_FALSE(a.Progress.OnProgress);
    ASSERT_NE(a.Progress.Aborting, nullptr);
    EXPECT_FALSE(*a.Progress.Aborting);
    DoProgress(a.Progress, 50);  // silent: nobody hears it
    ReadGIFHeader(a);
  });
  EXPECT_TRUE(io.ParamsFromFile(name, 0));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType(), 2);
  EXPECT_EQ(io.Params().Width(), 320);
  EXPECT_EQ(io.Params().Height(), 200);
  EXPECT_EQ(io.Params().Filename(), name);
  // Only parameters were asked for, so the component's own bitmap is still empty.
  EXPECT_TRUE(io.BLBitmap()->IsEmpty());
  EXPECT_THAT(progress, ElementsAre(100));  // only the finish reports
}

TEST_F(ParamsReader, AReaderThatSetsAbortingFails) {
  SetParamsReader(2, [](const TBLParamsReadArgs& a) { *a.Progress.Aborting = true; });
  TPelmoraIO io;
  EXPECT_FALSE(io.ParamsFromFile(fDir.Write("a.gif", GIF(4, 4)), 0));
  EXPECT_EQ(io.Params().FileType(), 0);
}

// A stream that logs the size of every read asked of it.
class LoggingStream : public vcl::TMemoryStream {
public:
  int64_t Read(void* Buffer, int64_t Count) override {
    // The size asked for is logged, not the number of bytes delivered.
    reads.push_back(Count);
    return vcl::TMemoryStream::Read(Buffer, Count);
  }
  std::vector<int64_t> reads;
};

TEST_F(ParamsReader, ReadersGetTheirBytesInBlocksOf8192) {
  LoggingStream stream;
  // With its 13-byte header the stream holds 20013 bytes, so neither of the first two blocks of
  // 8192 is cut short by the end.
  const std::string bytes = GIF(7, 9, 0, std::string(20000, ';'));
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  int64_t fillBeforeReader = 0;
  std::vector<int64_t> readsOfReader;
  SetParamsReader(2, [&](const TBLParamsReadArgs& a) {
    // The last read before the reader ran is the one that filled the block it starts on.
    fillBeforeReader = stream.reads.back();
    stream.reads.clear();
    ReadGIFHeader(a);
    // 9000 one-byte reads cost one more block.
    uint8_t b;
    // The header took bytes 0 to 12 and this loop goes on to 8999. That crosses the end of the
    // first block at 8192 once, so the source sees one further read.
    for (int i = 13; i < 9000; ++i) a.Stream.ReadBuffer(&b, 1);
    readsOfReader = stream.reads;
  });
  TPelmoraIO io;
  EXPECT_TRUE(io.ParamsFromStream(stream, 0));
  EXPECT_EQ(fillBeforeReader, ParamsReadBufferSize);
  EXPECT_THAT(readsOfReader, ElementsAre(ParamsReadBufferSize));
  EXPECT_EQ(io.Params().Width(), 7);
}

TEST_F(ParamsReader, StreamsAreReadFromTheirPositionAndStayOpen) {
  for (bool relative : {false, true}) {
    // With relative streams the reader counts from the start of the image and sees position 0.
    // Without them it sees the real position, 100.
    BLGlobalSettings()->SetUseRelativeStreams(relative);
    vcl::TMemoryStream stream;
    const std::string bytes = std::string(100, 'x') + GIF(11, 12);
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // The image starts here, behind 100 filler bytes. The reader takes 13 bytes, so the caller's
    // stream must end up at 113 although the buffer had read further ahead.
    stream.SetPosition(100);
    SetParamsReader(2, [&](const TBLParamsReadArgs& a) {
      EXPECT_EQ(a.Stream.Position(), relative ? 0 : 100);
      EXPECT_TRUE(a.FileName.empty());
      ReadGIFHeader(a);
    });
    TPelmoraIO io;
    EXPECT_TRUE(io.ParamsFromStream(stream, 0)) << relative;
    EXPECT_EQ(io.Params().Width(), 11);
    EXPECT_EQ(io.Params().Filename(), "");
    // The stream is the caller's still, left after what was read.
    EXPECT_EQ(stream.Position(), 113);
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(bytes.size()));
  }
}

TEST_F(ParamsReader, Buffers) {
  int reads = 0;
  SetParamsReader(2, [&](const TBLParamsReadArgs& a) {
    ++reads;
    ReadGIFHeader(a);
  });
  const std::string bytes = GIF(3, 4);
  // A null buffer, a zero size and a negative size are refused before any work starts, so not even
  // the opening phase is reported.
  for (auto [buffer, size] : {std::pair<const void*, int32_t>{nullptr, 14}, {bytes.data(), 0}, {bytes.data(), -1}}) {
    CountingIO io;
    EXPECT_FALSE(io.ParamsFromBuffer(buffer, size, 0));
    EXPECT_TRUE(io.Aborting());
    EXPECT_TRUE(io.phases.empty());
  }
  EXPECT_EQ(reads, 0);
  TPelmoraIO io;
  EXPECT_TRUE(io.ParamsFromBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), 0));
  EXPECT_EQ(io.Params().Height(), 4);
  EXPECT_EQ(reads, 1);
}

// ---- How the type is chosen ---------------------------------------------------

TEST_F(ParamsReader, WithTheExtensionTheContentIsNotAsked) {
  int gifReads = 0;
  SetParamsReader(2, [&](const TBLParamsReadArgs& a) {
    ++gifReads;
    ReadGIFHeader(a);
  });
  // Name and content disagree on purpose, so the result shows which of the two was followed.
  const std::string name = fDir.Write("misnamed.bmp", GIF(5, 5));
  TPelmoraIO io;
  EXPECT_FALSE(io.ParamsFromFile(name, true));  // read as BMP, whose reader is not built
  EXPECT_EQ(gifReads, 0);
  EXPECT_TRUE(io.ParamsFromFile(name, false));  // the content says GIF
  EXPECT_EQ(io.Params().FileType(), 2);
  EXPECT_EQ(gifReads, 1);
}

TEST_F(ParamsReader, FrameSuffixSelectsTheImageOfAFile) {
  const std::string name = fDir.Write("anim.gif", GIF(5, 6));
  int32_t index = -1;
  SetParamsReader(2, [&](const TBLParamsReadArgs& a) {
    index = a.Params.ImageIndex();
    // The reader gets the bare name and finds the frame number in ImageIndex.
    EXPECT_EQ(a.FileName, name);
    ReadGIFHeader(a);
  });
  TPelmoraIO io;
  EXPECT_TRUE(io.ParamsFromFile(name + "::2", 0));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(io.Params().Filename(), name);
  // The suffix has to be cut off before the extension is looked at, or ".gif::1" would match no
  // format.
  EXPECT_TRUE(io.ParamsFromFile(name + "::1", true));
  EXPECT_EQ(index, 1);
}

TEST_F(ParamsReader, PlugInRowsAreReadThroughTheRegistry) {
  std::string header = "TSTF";
  // The length is given because the text contains zero bytes and would otherwise end at the first
  // one. 0x40 is a width of 64 and 0x30 a height of 48.
  header += std::string("\x40\x00\x00\x00\x30\x00\x00\x00\x00\x00\x00\x00", 12);
  TPelmoraIO io;
  EXPECT_TRUE(io.ParamsFromFile(fDir.Write("a.bin", header), 0));
  EXPECT_EQ(io.Params().FileType(), kPlugInType);
  EXPECT_EQ(io.Params().Width(), 64);
  EXPECT_EQ(io.Params().Height(), 48);

  // Ten bytes still carry the signature, so the plug-in is chosen and called, then aborts for lack
  // of a full header. That is why two reads are counted below.
  EXPECT_FALSE(io.ParamsFromFile(fDir.Write("cut.bin", header.substr(0, 10)), 0));
  EXPECT_EQ(io.Params().FileType(), 0);
  EXPECT_EQ(fPlugInReads, 2);
}

TEST_F(ParamsReader, ARowWithoutReadRoutineFailsButKeepsItsType) {
  TPelmoraIO io;
  // A row without a read routine ends differently from a failed read: the result is false, but the
  // type stays and the abort flag is not set.
  EXPECT_FALSE(io.ParamsFromFile(fDir.Write("a.wo", "anything"), kWriteOnlyType));
  EXPECT_EQ(io.Params().FileType(), kWriteOnlyType);
  EXPECT_FALSE(io.Aborting());
}

TEST_F(ParamsReader, VectorObjectFilesAreNotReadAsSuccess) {
  for (const char* name : {"drawing.blv", "drawing.all"}) {
    const std::string path = fDir.Write(name, "BLV1 some vector objects");
    // Neither way of choosing the type may turn such a file into a success.
    for (bool byExtension : {true, false}) {
      TPelmoraIO io;
      EXPECT_FALSE(io.ParamsFromFile(path, byExtension)) << name << " " << byExtension;
      EXPECT_EQ(io.Params().FileType(), 0) << name;
    }
  }
}

TEST_F(ParamsReader, PDFNeedsItsEngine) {
  bool called = false;
  SetParamsReader(18, [&](const TBLParamsReadArgs&) { called = true; });
  TPelmoraIO io;
  // The override outlives this component, so it is lifted straight after the read and the result
  // is checked from a variable.
  pdf::SetPDFEngineAvailableOverride(false);
  const bool read = io.ParamsFromFile(fDir.Write("a.pdf", "%PDF-1.4\n"), 18);
  pdf::SetPDFEngineAvailableOverride(std::nullopt);
  EXPECT_FALSE(read);
  EXPECT_FALSE(called);
  EXPECT_EQ(io.Params().FileType(), 0);
}

// ---- What a view hears --------------------------------------------------------

TEST_F(ParamsReader, AViewHearsTheWorkOnTheMainThreadAndByMessageFromAWorker) {
  SetParamsReader(2, ReadGIFHeader);
  const std::string name = fDir.Write("a.gif", GIF(2, 2));
  TPelmoraIO io;
  RecordingView view;
  io.SetAttachedPelmora(&view);
  int finished = 0;
  io.SetOnProgress([](vcl::TObject*, int32_t) {});
  io.SetOnFinishWork([&](vcl::TObject*) { ++finished; });

  EXPECT_TRUE(io.ParamsFromFile(name, 0));
  EXPECT_THAT(view.Events(), ElementsAre(ViewEvent{"work", 0, blftBeforeOther}, ViewEvent{"work", 0, blftAfterOther}));
  EXPECT_EQ(finished, 1);

  view.Clear();
  bool result = false;
  // During queued work the view is not called directly. It gets posted messages, and the finish
  // handler does not run here either.
  QueuedWork::Run(io, [&] { result = io.ParamsFromFile(fDir.File("missing.gif"), 0); });
  EXPECT_FALSE(result);
  EXPECT_EQ(finished, 1);  // posted, not called
  // The order matters to a receiver: the two phases come first, then the final 100, and the finish
  // message last.
  EXPECT_THAT(view.Posts(), ElementsAre(ViewEvent{"post", BLM_IOWORK, blftBeforeOther},
                                        ViewEvent{"post", BLM_IOWORK, blftAborted}, ViewEvent{"post", BLM_IOPROGRESS, 100},
                                        ViewEvent{"post", BLM_IOFINISHWORK, 0}));
}

TEST_F(ParamsReader, TheParametersOwnReadGoesThroughAComponent) {
  SetParamsReader(2, ReadGIFHeader);
  TIOParams params;
  params.SetImageIndex(0);
  EXPECT_TRUE(params.Read(fDir.Write("a.gif", GIF(21, 22)), TIOFileType(0)));
  EXPECT_EQ(params.Width(), 21);
  EXPECT_EQ(params.FileType(), 2);
  // A second read on the same object must clear the type that the first one left behind.
  EXPECT_FALSE(params.Read(fDir.File("missing.gif"), true));
  EXPECT_EQ(params.FileType(), 0);
  const std::string bytes = GIF(31, 32);
  EXPECT_TRUE(params.Read(bytes.data(), static_cast<int32_t>(bytes.size()), 0));
  EXPECT_EQ(params.Height(), 32);
}

}  // namespace
