// Why a load or save failed, recorded where the failure is decided. The
// Boolean results and the aborting flag stay the outcome; this only tells
// the program what to say about it.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

namespace bl {

struct TProgressRec;

enum TBLFailureKind : uint8_t {
  blfkNone,
  blfkNotThisFormat,  // no reader knows the content, or the content is not the named format
  blfkDamaged,        // data that breaks the format's rules (at Offset when known)
  blfkCutShort,       // the data ends before the picture does
  blfkTooLarge,       // more than memory or the size budget allows
  blfkNotSupported,   // a valid layout this library does not decode (the text names it)
  blfkCodecFailed,    // the codec library gave up (the text is its message)
  blfkIOError,        // the stream or file could not be read or written
  blfkCancelled,      // the user's progress handler stopped the work
};

struct TBLFailure {
  TBLFailureKind Kind = blfkNone;
  std::string Text;
  int64_t Offset = -1;  // byte offset in the stream, -1 when not meaningful
};

// For people: "damaged at offset 1234: bad chunk CRC"; empty for blfkNone.
std::string FailureText(const TBLFailure& Failure);

// The record one operation writes its reason into. The first reason stays:
// a reader's specific one is not replaced by the more general one its
// caller decides afterwards. After Seal (the operation finished) the next
// reason starts a new record. Readers and the caller may be on different
// threads.
class TBLFailureRecord {
public:
  void Record(TBLFailureKind Kind, std::string Text, int64_t Offset = -1);
  void Clear();
  void Seal();
  TBLFailure Get() const;

private:
  mutable std::mutex fLock;
  TBLFailure fFailure;
  bool fSealed = false;
};

// An owner of an aborting flag (the I/O components) ties its record to the
// flag, so that every progress record made over the flag carries the record
// along. Detach before the flag or the record goes away.
void AttachFailureRecord(const bool* AbortingFlag, TBLFailureRecord* Record);
void DetachFailureRecord(const bool* AbortingFlag);
// Nullptr when none is attached.
TBLFailureRecord* FailureRecordOf(const bool* AbortingFlag);

// A reader or writer that gives up says why: the reason goes to the record
// attached to the progress record's flag (the operation's first reason
// stays), and the flag is set.
void Fail(TProgressRec& Progress, TBLFailureKind Kind, std::string Text, int64_t Offset = -1);
// The same for code that holds the flag alone.
void FailFlag(bool& Aborting, TBLFailureKind Kind, std::string Text, int64_t Offset = -1);

// The reasons most readers give.
// "W x H pixels".
std::string PixelSizeText(int64_t Width, int64_t Height);
// The data ends inside What (the header, the palette, the pixels...).
void FailCutShort(TProgressRec& Progress, const std::string& What, int64_t Offset = -1);
// A header's size that ImageSizeBacked refuses.
void FailBeyondBudget(TProgressRec& Progress, int64_t Width, int64_t Height);
// A bitmap that could not be allocated.
void FailNoMemory(TProgressRec& Progress, int64_t Width, int64_t Height);
// An exception that stopped a reader or writer: a short read is a file cut
// short, another stream failure an I/O error, memory too large, anything
// else damage (each with the exception's text).
void FailByException(TProgressRec& Progress, const std::exception& E);

}  // namespace bl
