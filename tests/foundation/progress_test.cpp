/*
 * Exercises progress reporting, stream copying and searching, and the print log, using memory
 * streams and one temporary file. A progress record points at a caller's abort flag, and each
 * reporting call answers whether work may go on, so the tests flip that flag from outside and
 * watch the answer. The copy tests collect percentages through lambdas and check the positions
 * left behind as well as the data. The print log is process-wide state: it has to be started
 * before a line is kept, and is stopped again before the file is read back.
 */
#include "foundation/progress.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "tests/support/format_settings.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

// A memory stream that records the size of every read asked of it.
class RecordingStream : public vcl::TMemoryStream {
public:
  // Notes the size asked for, not the size delivered, so a test can see how a copy splits its work
  // even where the last read could come up short.
  int64_t Read(void* Buffer, int64_t Count) override {
    reads.push_back(Count);
    return vcl::TMemoryStream::Read(Buffer, Count);
  }
  std::vector<int64_t> reads;
};

// The bytes follow i * 7 modulo 256, which repeats only after 256 bytes, so a chunk copied to a
// slightly wrong offset fails the comparison. The position goes back to 0 so that a copy starts at
// the first byte.
void Fill(vcl::TMemoryStream& s, int64_t size) {
  s.SetSize(size);
  auto* p = static_cast<uint8_t*>(s.Memory());
  for (int64_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7);
  s.SetPosition(0);
}

TEST(ProgressRecord, SetUpAndReporting) {
  // The flag starts raised to show that set-up leaves it alone, and per1 and val start non-zero to
  // show which of the two set-up resets.
  bool abort = true;
  TProgressRec p;
  p.per1 = 2.5;
  p.val = 9;
  std::vector<int32_t> seen;
  vcl::TObject sender;
  InitProgressRec(&sender, &abort, p, [&](vcl::TObject* s, int32_t per) {
    EXPECT_EQ(s, &sender);
    seen.push_back(per);
  });
  EXPECT_EQ(p.val, 0);
  EXPECT_EQ(p.per1, 2.5);  // left as it was
  EXPECT_FALSE(DoProgress(p, 10));  // aborted
  abort = false;
  EXPECT_TRUE(DoProgress(p, 10));
  // Two entries, although the first call answered false: the event runs in the aborted call too,
  // and the flag decides only the returned value.
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 10}));

  // With last already 10, reporting 10 is silent; 11 differs, fires the event and is stored, which
  // brings the total to three.
  int32_t last = 10;
  EXPECT_TRUE(DoProgressIfChanged(p, 10, last));
  EXPECT_TRUE(DoProgressIfChanged(p, 11, last));
  EXPECT_EQ(last, 11);
  EXPECT_EQ(seen.size(), 3u);

  // -1 is no percentage, so the first report of 5 fires; the second finds 5 already stored and
  // stays silent.
  int32_t fired = -1;
  FireProgressIfChanged(nullptr, 5, fired, [&](vcl::TObject*, int32_t per) { seen.push_back(per); });
  FireProgressIfChanged(nullptr, 5, fired, [&](vcl::TObject*, int32_t per) { seen.push_back(per); });
  EXPECT_EQ(seen.size(), 4u);
}

TEST(ProgressRecord, ARaisingEventNeitherEscapesNorAborts) {
  bool abort = false;
  TProgressRec p;
  InitProgressRec(nullptr, &abort, p, [](vcl::TObject*, int32_t) { throw std::runtime_error("handler"); });
  EXPECT_TRUE(DoProgress(p, 50));
  int32_t last = 7;
  EXPECT_TRUE(DoProgressIfChanged(p, 50, last));
  // The last value is stored only when the handler has returned normally, so a percentage whose
  // handler threw does not count as reported.
  EXPECT_EQ(last, 7);
}

TEST(ProgressRecord, SilentRecords) {
  TProgressRec p;
  InitSilentProgressRecP(nullptr, true, p);
  // Without a flag to look at, the record counts as not aborted.
  EXPECT_EQ(p.Aborting, nullptr);
  EXPECT_TRUE(DoProgress(p, 1));

  // The second argument chooses whether the flag is cleared: false keeps a raised flag, so the
  // record is aborted from the start, and true lowers it first.
  bool flag = true;
  InitSilentProgressRec(flag, false, p);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(DoProgress(p, 1));
  InitSilentProgressRec(flag, true, p);
  EXPECT_FALSE(flag);
  EXPECT_EQ(p.Aborting, &flag);
  EXPECT_FALSE(p.OnProgress);
}

TEST(StreamCopy, ChunksAndCounts) {
  RecordingStream src;
  Fill(src, 200000);
  vcl::TMemoryStream dst;
  int calls = 0;
  auto count = [&](vcl::TObject*, int32_t) { ++calls; };
  EXPECT_EQ(CopyStreamWithProgress(dst, src, nullptr, count, 200000), 200000);
  // The second read asks for just the 3393 bytes left of 200000, so a copy does not read past its
  // count. The event stays silent because the size is below ten mebibytes.
  EXPECT_EQ(src.reads, (std::vector<int64_t>{196607, 3393}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(dst.Size(), 200000);
  EXPECT_EQ(std::memcmp(dst.Memory(), src.Memory(), 200000), 0);

  struct Case {
    const char* what;
    int64_t position, count, expected, endPosition;
  };
  // A count of -1 copies from the position to the end, 0 rewinds and copies everything, and a
  // positive count is cut to what is left: 5000 asked at 199000 of 200000 gives 1000. A position
  // past the end is left where it was.
  const Case cases[] = {
      {"rest from the end", 200000, -1, 0, 200000},
      {"rest from the middle", 150000, -1, 50000, 200000},
      {"whole from anywhere", 123, 0, 200000, 200000},
      {"cut to what remains", 199000, 5000, 1000, 200000},
      {"nothing past the end", 300000, 10, 0, 300000},
  };
  for (const Case& c : cases) {
    vcl::TMemoryStream out;
    src.SetPosition(c.position);
    EXPECT_EQ(CopyStreamWithProgress(out, src, nullptr, nullptr, c.count), c.expected) << c.what;
    EXPECT_EQ(out.Size(), c.expected) << c.what;
    EXPECT_EQ(src.Position(), c.endPosition) << c.what;
  }
}

TEST(StreamCopy, ProgressOnlyFromTenMebibytesInWholeSteps) {
  vcl::TMemoryStream src;
  src.SetSize(30 * 1048576);
  vcl::TMemoryStream dst;
  std::vector<int32_t> seen;
  CopyStreamWithProgress(dst, src, nullptr, [&](vcl::TObject*, int32_t per) { seen.push_back(per); }, 0);
  // Percentages are rounded to the nearest: one third gives 33, two thirds gives 67.
  EXPECT_EQ(seen, (std::vector<int32_t>{33, 67, 100}));
  EXPECT_EQ(dst.Size(), 30 * 1048576);

  seen.clear();
  // One byte short of ten mebibytes, 10485760, so the copy reports nothing at all.
  src.SetSize(10485759);
  CopyStreamWithProgress(dst, src, nullptr, [&](vcl::TObject*, int32_t per) { seen.push_back(per); }, 0);
  EXPECT_TRUE(seen.empty());
}

TEST(StreamCopy, AShortWriteRaises) {
  vcl::TMemoryStream src;
  Fill(src, 100);
  uint8_t small[10];
  // This stream sits on a fixed buffer and cannot grow, so 10 of the 100 bytes fit and the copy
  // must raise instead of returning a short count.
  vcl::TCustomMemoryStream dst;
  dst.SetPointer(small, sizeof small);
  EXPECT_THROW(CopyStreamWithProgress(dst, src, nullptr, nullptr, 0), vcl::EWriteError);
}

TEST(StreamHelpers, SafeWriteRaisesTheFlagOnAShortWriteOnly) {
  uint8_t small[4];
  vcl::TCustomMemoryStream dst;
  dst.SetPointer(small, sizeof small);
  bool aborting = false;
  // Two of the four bytes are used here, which leaves too little room for the three that follow.
  SafeStreamWrite(dst, aborting, "ab", 2);
  EXPECT_FALSE(aborting);
  SafeStreamWrite(dst, aborting, "cde", 3);
  EXPECT_TRUE(aborting);
  SafeStreamWrite(dst, aborting, "", 0);
  EXPECT_TRUE(aborting);  // never cleared
}

TEST(StreamHelpers, FindBytes) {
  struct Case {
    const char* what;
    std::string data, pattern;
    int64_t from, limit, found, after;
  };
  // The limit bounds where a match may start, not where it ends: "345" starts at 3, so limit 4
  // finds it and limit 3 does not. After a hit the position is just past the match; after a miss
  // it is at the limit or the stream's end, whichever comes first.
  const Case cases[] = {
      {"restarts after a partial match", "aaab", "aab", 0, 100, 1, 4},
      {"first of two", "xxabxab", "ab", 0, 100, 2, 4},
      {"from the position", "xxabxab", "ab", 3, 100, 5, 7},
      {"match may run past the limit", "0123456789", "345", 0, 4, 3, 6},
      {"match must start before the limit", "0123456789", "345", 0, 3, -1, 3},
      {"not past the stream's end", "0123456789", "89x", 0, 100, -1, 10},
      {"absent", "0123456789", "zz", 0, 100, -1, 10},
      {"empty pattern", "0123456789", "", 0, 100, -1, 10},
  };
  for (const Case& c : cases) {
    vcl::TMemoryStream s;
    s.WriteBuffer(c.data.data(), static_cast<int64_t>(c.data.size()));
    s.SetPosition(c.from);
    EXPECT_EQ(StreamFindBytes(s, c.pattern, c.limit), c.found) << c.what;
    EXPECT_EQ(s.Position(), c.after) << c.what;
  }
}

TEST(StreamHelpers, FindBytesAcrossItsReadWindows) {
  vcl::TMemoryStream s;
  s.SetSize(300000);
  const std::string pattern = "PATTERN";
  const int64_t at = 65536 - 3;  // straddles the first window's end
  std::memcpy(static_cast<char*>(s.Memory()) + at, pattern.data(), pattern.size());
  std::memcpy(static_cast<char*>(s.Memory()) + 250000, pattern.data(), pattern.size());
  s.SetPosition(0);
  // Each search goes on from just past the previous match, so the same call yields 65533, then
  // 250000, then -1.
  EXPECT_EQ(StreamFindBytes(s, pattern, s.Size()), at);
  EXPECT_EQ(StreamFindBytes(s, pattern, s.Size()), 250000);
  EXPECT_EQ(StreamFindBytes(s, pattern, s.Size()), -1);
}

TEST(StreamHelpers, LinesAndStrings) {
  vcl::TMemoryStream s;
  WriteAnsiLine(s, "abc");
  WriteAnsiLine(s, "");
  std::string text;
  SetAnsiStringFromBuffer(text, s.Memory(), s.Size());
  EXPECT_EQ(text, "abc\r\n\r\n");
  SetAnsiStringFromBuffer(text, "xyz", -5);
  EXPECT_EQ(text, "");
  std::vector<uint8_t> bytes;
  // The explicit length 3 keeps the zero byte inside the string; built from the bare literal it
  // would end after "a".
  AnsiStringToBytes(std::string("a\0b", 3), bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 0, 'b'}));
}

}  // namespace

namespace {

TEST(PrintLog, LinesCarryLocaleDateAndTimeAndEndInCrLf) {
  vcl::TFormatSettings fs = vcl::TFormatSettings::Invariant();
  // The slash and colon in these formats are placeholders for the separators, so the lines must
  // show "-" in the date and "." in the time, as the pattern below expects.
  fs.ShortDateFormat = "yyyy/MM/dd";
  fs.DateSeparator = "-";
  fs.LongTimeFormat = "hh:nn:ss";
  fs.TimeSeparator = ".";
  testsupport::GlobalSettings pinned(fs);

  const char* dir = std::getenv("TMPDIR");
  // The process id keeps test runs that share a temporary folder from writing to the same file.
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/printlog-" + std::to_string(::getpid()) + ".txt";
  bl::WritePrintLog("dropped: no log yet");
  bl::SetPrintLogFile(name);
  EXPECT_EQ(bl::PrintLogFile(), name);
  bl::WritePrintLog("first");
  bl::WritePrintLog("second");
  bl::SetPrintLogFile("");
  bl::WritePrintLog("dropped again");

  std::ifstream in(name, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(name.c_str());
  // The pattern has to match the whole file, so either of the dropped lines turning up in it would
  // fail the test.
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2} : first\r\n\d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2} : second\r\n)");
  EXPECT_TRUE(std::regex_match(content, line)) << content;

  // Starting a log in a folder that does not exist reports the system's error.
  EXPECT_THROW(bl::SetPrintLogFile("/nonexistent-folder/log.txt"), vcl::EInOutError);
  // A failed start leaves no log name behind, so later lines are dropped as before.
  EXPECT_EQ(bl::PrintLogFile(), "");
}

}  // namespace
