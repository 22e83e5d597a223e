/*
 * Carries progress events and an abort flag through long operations, and adds stream, byte-string
 * and log helpers. An Init or Setup function fills a TProgressRec; the operation then calls
 * DoProgress or DoProgressIfChanged, whose false result tells it to stop. The record only points
 * to the caller's flag, so a handler can stop the work by setting it during the event.
 * CopyStreamWithProgress takes the bare event instead and tests no flag. The log functions share
 * one file name, where an empty name means no log.
 */
#include "foundation/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/failure.h"
#include "foundation/hash_stream.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

void InitProgressRec(vcl::TObject* Sender, bool* AbortingFlag, TProgressRec& Progress,
                     const TBLProgressEvent& OnProgress) {
  Progress.OnProgress = OnProgress;
  Progress.Sender = Sender;
  Progress.Aborting = AbortingFlag;
  Progress.val = 0;
  Progress.tot = 0;
}

void SetupProgressRec(vcl::TObject* Sender, bool* AbortingFlag, TProgressRec& Progress,
                      const TBLProgressEvent& OnProgress) {
  InitProgressRec(Sender, AbortingFlag, Progress, OnProgress);
}

// The record keeps the address of AbortFlag, so the flag must outlive the record's use.
void InitSilentProgressRec(bool& AbortFlag, bool Reset, TProgressRec& Progress) {
  InitSilentProgressRecP(&AbortFlag, Reset, Progress);
}

void InitSilentProgressRecP(bool* AbortFlagAddress, bool Reset, TProgressRec& Progress) {
  if (Reset && AbortFlagAddress != nullptr) *AbortFlagAddress = false;
  SetupProgressRec(nullptr, AbortFlagAddress, Progress, nullptr);
  // A fresh start drops the reason of the last failure with the flag.
  if (Reset) {
    if (TBLFailureRecord* record = FailureRecordOf(AbortFlagAddress); record != nullptr) record->Clear();
  }
}

bool DoProgressIfChanged(TProgressRec& Progress, int32_t Percent, int32_t& LastPercent) {
  bool result = true;
  try {
    if (Progress.OnProgress && Percent != LastPercent) {
      // Read before the event, so that only a flag raised while the event runs is recorded as a
      // cancellation; one that was already set gets no second reason here.
      const bool before = Progress.Aborting != nullptr && *Progress.Aborting;
      Progress.OnProgress(Progress.Sender, Percent);
      LastPercent = Percent;
      // The event set the flag: the user stopped the work.
      if (!before && Progress.Aborting != nullptr && *Progress.Aborting)
        Fail(Progress, blfkCancelled, "stopped by the progress handler");
    }
    // Tested even when no event ran, so a flag set elsewhere also stops work with a silent record
    // or an unchanged percentage.
    if (Progress.Aborting != nullptr) result = !*Progress.Aborting;
  } catch (...) {
    // A failing progress handler must not end the operation.
    result = true;
  }
  return result;
}

bool DoProgress(TProgressRec& Progress, int32_t Percent) {
  int32_t last = -99;
  return DoProgressIfChanged(Progress, Percent, last);
}

void FireProgressIfChanged(vcl::TObject* Sender, int32_t Percent, int32_t& LastPercent,
                           const TBLProgressEvent& OnProgress) {
  if (OnProgress && Percent != LastPercent) {
    OnProgress(Sender, Percent);
    LastPercent = Percent;
  }
}

}  // namespace bl

namespace bl {

namespace {

constexpr int64_t kCopyChunk = 0x2FFFF;
constexpr int64_t kProgressStep = 10485760;

std::string& PrintLogName() {
  static std::string name;
  return name;
}

[[noreturn]] void RaiseLogError(int error) { throw vcl::EInOutError(vcl::SysErrorMessage(error), error); }

}  // namespace

bool CopyCountIsUnbounded(vcl::TStream& Source) {
  // A hashing stream has no size to cut the count to.
  return dynamic_cast<TBLHashStream*>(&Source) != nullptr;
}

int64_t CopyStreamWithProgress(vcl::TStream& Dest, vcl::TStream& Source, vcl::TObject* Sender,
                               const TBLProgressEvent& OnProgress, int64_t Count) {
  if (Count == -1) {
    Count = Source.Size() - Source.Position();
    // Must return here: a Count of 0 going on would be taken below as a request for the whole
    // stream from its start.
    if (Count == 0) return 0;
  }
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  // With size 100, position 80 and Count 50 this gives 20; a position past the end gives a
  // negative rest, raised to 0.
  if (!CopyCountIsUnbounded(Source)) Count = std::max<int64_t>(std::min(Source.Size() - Source.Position(), Count), 0);
  if (Count <= 0) return 0;

  const int64_t chunk = std::min(Count, kCopyChunk);
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
  // Below 10 MiB this is 0, which turns reporting off and keeps the division by steps from being
  // reached.
  const int64_t steps = OnProgress ? Count / kProgressStep : 0;
  int32_t lastPercent = -1;
  int64_t remaining = Count;
  while (remaining > 0) {
    const int64_t n = std::min(chunk, remaining);
    Source.ReadBuffer(buffer.data(), n);
    Dest.WriteBuffer(buffer.data(), n);
    remaining -= n;
    if (steps > 0) {
      // Whole steps done, as a percentage rounded half away from zero.
      const int64_t done = steps - remaining / kProgressStep;
      // 25 MiB makes 2 steps: 0 is reported first, 50 once less than 20 MiB remain (101 / 2), and
      // 100 once less than 10 MiB remain, while the last part is still being copied.
      const int32_t percent = static_cast<int32_t>((done * 100 + steps / 2) / steps);
      FireProgressIfChanged(Sender, percent, lastPercent, OnProgress);
    }
  }
  return Count;
}

void SafeStreamWrite(vcl::TStream& Stream, bool& Aborting, const void* Buffer, int64_t Count) {
  if (Stream.Write(Buffer, Count) < Count) FailFlag(Aborting, blfkIOError, "the stream takes no more data");
}

int64_t StreamFindBytes(vcl::TStream& Stream, std::string_view Pattern, int64_t Limit) {
  const int64_t size = Stream.Size();
  // Limit is an absolute stream position, not a distance from the start of the search.
  Limit = std::min(Limit, size);
  int64_t start = Stream.Position();
  if (Pattern.empty() || start >= Limit) {
    if (start < Limit) Stream.SetPosition(Limit);
    return -1;
  }
  // Search a window at a time; each window overlaps the next by the
  // pattern's length less one, so a match across the seam is not missed.
  const int64_t m = static_cast<int64_t>(Pattern.size());
  const int64_t window = std::max<int64_t>(65536, 2 * m);
  std::vector<char> buffer;
  while (start < Limit) {
    // Candidates start before Limit; a match may run on past it.
    const int64_t candidates = std::min(window, Limit - start);
    // A 4-byte pattern and 65536 candidates need 65539 bytes, so that a match starting at the last
    // candidate is read whole.
    const int64_t want = std::min(candidates + m - 1, size - start);
    buffer.resize(static_cast<size_t>(want));
    Stream.SetPosition(start);
    const int64_t got = Stream.Read(buffer.data(), want);
    if (got < m) break;
    auto begin = buffer.begin();
    auto end = begin + got;
    auto hit = std::search(begin, end, Pattern.begin(), Pattern.end());
    if (hit != end && hit - begin < candidates) {
      const int64_t found = start + (hit - begin);
      Stream.SetPosition(found + m);
      return found;
    }
    start += candidates;
  }
  Stream.SetPosition(Limit);
  return -1;
}

void WriteAnsiLine(vcl::TStream& Stream, std::string_view Text) {
  Stream.Write(Text.data(), static_cast<int64_t>(Text.size()));
  Stream.Write("\r\n", 2);
}

void SetAnsiStringFromBuffer(std::string& S, const void* Buffer, int64_t Len) {
  // Checked before the cast below, where a negative Len would become a huge size.
  if (Len <= 0 || Buffer == nullptr) {
    S.clear();
    return;
  }
  S.assign(static_cast<const char*>(Buffer), static_cast<size_t>(Len));
}

void AnsiStringToBytes(std::string_view S, std::vector<uint8_t>& Bytes) { Bytes.assign(S.begin(), S.end()); }

void SetPrintLogFile(const std::string& FileName) {
  PrintLogName() = FileName;
  if (FileName.empty()) return;
  std::FILE* f = std::fopen(FileName.c_str(), "wb");
  if (f == nullptr) {
    // Saved first, as later calls may change errno; the name is then cleared so that WritePrintLog
    // does not go on with a file that could not be created.
    int error = errno;
    PrintLogName().clear();
    RaiseLogError(error);
  }
  std::fclose(f);
}

const std::string& PrintLogFile() { return PrintLogName(); }

void WritePrintLog(std::string_view Text) {
  const std::string& name = PrintLogName();
  if (name.empty()) return;
  const vcl::TDateTime now = vcl::Now();
  std::string line = vcl::DateToStr(now) + " " + vcl::TimeToStr(now) + " : ";
  line.append(Text);
  line += "\r\n";
  std::FILE* f = std::fopen(name.c_str(), "ab");
  if (f == nullptr) RaiseLogError(errno);
  bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  int error = errno;
  // fclose stands first so that it runs even after a short write; it also writes out buffered
  // data, so its result counts as well.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) RaiseLogError(error != 0 ? error : EIO);
}

}  // namespace bl
