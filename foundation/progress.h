// The progress record every reader and writer reports through, and the
// stream helpers they share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/objects.h"

namespace vcl {
class TStream;
}

namespace bl {

// Sender and a percentage, 0 to 100.
using TBLProgressEvent = std::function<void(vcl::TObject* Sender, int32_t per)>;

// Prepared by the caller, passed by reference to one operation. It owns
// nothing: Aborting points to the caller's flag.
struct TProgressRec {
  TBLProgressEvent OnProgress;
  vcl::TObject* Sender = nullptr;
  int32_t val = 0;     // units done, kept by the reader or writer
  int32_t tot = 0;     // units in all
  double per1 = 0;     // percent per unit, e.g. 100 / height
  double per2 = 0;     // for the reader's own use
  bool* Aborting = nullptr;
};

// Sets the event, sender and flag and zeroes val and tot; per1 and per2 stay.
void InitProgressRec(vcl::TObject* Sender, bool* AbortingFlag, TProgressRec& Progress,
                     const TBLProgressEvent& OnProgress);
void SetupProgressRec(vcl::TObject* Sender, bool* AbortingFlag, TProgressRec& Progress,
                      const TBLProgressEvent& OnProgress);
// No event and no sender; Reset clears the flag first.
void InitSilentProgressRec(bool& AbortFlag, bool Reset, TProgressRec& Progress);
void InitSilentProgressRecP(bool* AbortFlagAddress, bool Reset, TProgressRec& Progress);

// Calls the event when Percent differs from LastPercent, then answers
// "go on" (not aborted). An exception of the event is swallowed: the work
// goes on as if not aborted and LastPercent keeps its old value.
bool DoProgressIfChanged(TProgressRec& Progress, int32_t Percent, int32_t& LastPercent);
// The event is always called when set.
bool DoProgress(TProgressRec& Progress, int32_t Percent);
// Calls the event when set and Percent changed; no guard, no aborting test.
void FireProgressIfChanged(vcl::TObject* Sender, int32_t Percent, int32_t& LastPercent,
                           const TBLProgressEvent& OnProgress);

// Copies Count bytes from Source to Dest and returns how many: -1 means the
// rest of Source from its position, 0 the whole of Source from its start;
// larger counts are cut to what remains (except for streams whose size says
// nothing, see CopyCountIsUnbounded). Copies of 10 MiB and more report
// whole-percent progress. A short read or write raises the stream's error.
int64_t CopyStreamWithProgress(vcl::TStream& Dest, vcl::TStream& Source, vcl::TObject* Sender,
                               const TBLProgressEvent& OnProgress, int64_t Count);
// Streams whose Size and Position do not tell what is left to read
// (compression, decompression and hashing streams): a copy takes the count
// from them as given.
bool CopyCountIsUnbounded(vcl::TStream& Source);

// Writes Count bytes; a short write sets Aborting (it never clears it).
void SafeStreamWrite(vcl::TStream& Stream, bool& Aborting, const void* Buffer, int64_t Count);

// Searches Pattern forward from the stream's position; a match must start
// before Limit (or the stream's end) and may extend past it. Returns the
// match's start with the stream left after the match, or -1 with the stream
// at the limit. An empty pattern is never found.
int64_t StreamFindBytes(vcl::TStream& Stream, std::string_view Pattern, int64_t Limit);

// Text followed by CR LF.
void WriteAnsiLine(vcl::TStream& Stream, std::string_view Text);
// S becomes a copy of Len bytes at Buffer; nothing for a negative length.
void SetAnsiStringFromBuffer(std::string& S, const void* Buffer, int64_t Len);
void AnsiStringToBytes(std::string_view S, std::vector<uint8_t>& Bytes);

// The debug log rendering writes to. Setting a name ends the previous log
// and starts the named file empty; an empty name turns logging off.
void SetPrintLogFile(const std::string& FileName);
const std::string& PrintLogFile();
// Appends "<short date> <long time> : Text" and CR LF to the log, if one is
// set. Raises vcl::EInOutError when the file cannot be written.
void WritePrintLog(std::string_view Text);

}  // namespace bl
