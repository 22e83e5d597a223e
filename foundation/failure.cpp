/*
 * Carries the reason for a failure from the code that gives up to the owner of the operation. A
 * process-wide table maps the address of an aborting flag to a record; Fail passes its flag to
 * FailFlag, which finds the record, stores the reason and sets the flag. The helpers at the end
 * only choose a kind and a wording before calling Fail. The table and each record have their own
 * mutex, and the table's is released before a record's is taken.
 */
#include "foundation/failure.h"

#include <new>
#include <unordered_map>

#include "foundation/progress.h"
#include "platform/rtl/exceptions.h"

namespace bl {

std::string FailureText(const TBLFailure& Failure) {
  std::string kind;
  switch (Failure.Kind) {
    case blfkNone: return std::string();
    case blfkNotThisFormat: kind = "not this format"; break;
    case blfkDamaged: kind = "damaged"; break;
    case blfkCutShort: kind = "cut short"; break;
    case blfkTooLarge: kind = "too large"; break;
    case blfkNotSupported: kind = "not supported"; break;
    case blfkCodecFailed: kind = "codec library failed"; break;
    case blfkIOError: kind = "I/O error"; break;
    case blfkCancelled: kind = "cancelled"; break;
  }
  // Offset 0 is a real position and is shown; only negative values are left out.
  if (Failure.Offset >= 0) kind += " at offset " + std::to_string(Failure.Offset);
  if (!Failure.Text.empty()) kind += ": " + Failure.Text;
  return kind;
}

void TBLFailureRecord::Record(TBLFailureKind Kind, std::string Text, int64_t Offset) {
  // Without this test, an empty reason arriving after Seal would wipe the finished one.
  if (Kind == blfkNone) return;
  std::lock_guard<std::mutex> guard(fLock);
  // Damaged followed by CutShort keeps Damaged. After Seal, CutShort replaces it and lifts the
  // seal, so the reason after that is ignored again.
  if (fFailure.Kind != blfkNone && !fSealed) return;
  fFailure = TBLFailure{Kind, std::move(Text), Offset};
  fSealed = false;
}

void TBLFailureRecord::Clear() {
  std::lock_guard<std::mutex> guard(fLock);
  fFailure = TBLFailure{};
  fSealed = false;
}

void TBLFailureRecord::Seal() {
  std::lock_guard<std::mutex> guard(fLock);
  fSealed = true;
}

TBLFailure TBLFailureRecord::Get() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fFailure;
}

namespace {

struct TRecordTable {
  std::mutex Lock;
  std::unordered_map<const bool*, TBLFailureRecord*> Records;
};

TRecordTable& Table() {
  // Built on first use, so the table exists however early a flag is attached.
  static TRecordTable table;
  return table;
}

}  // namespace

void AttachFailureRecord(const bool* AbortingFlag, TBLFailureRecord* Record) {
  if (AbortingFlag == nullptr) return;
  TRecordTable& t = Table();
  std::lock_guard<std::mutex> guard(t.Lock);
  if (Record == nullptr)
    t.Records.erase(AbortingFlag);
  else
    t.Records[AbortingFlag] = Record;
}

void DetachFailureRecord(const bool* AbortingFlag) { AttachFailureRecord(AbortingFlag, nullptr); }

TBLFailureRecord* FailureRecordOf(const bool* AbortingFlag) {
  if (AbortingFlag == nullptr) return nullptr;
  TRecordTable& t = Table();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Records.find(AbortingFlag);
  // The lock covers the lookup alone. The caller uses the pointer afterwards, so the record must
  // outlive any work that can still fail over this flag.
  return it != t.Records.end() ? it->second : nullptr;
}

void FailFlag(bool& Aborting, TBLFailureKind Kind, std::string Text, int64_t Offset) {
  // The reason is stored before the flag is set; with no record attached the flag is still set.
  if (TBLFailureRecord* record = FailureRecordOf(&Aborting); record != nullptr)
    record->Record(Kind, std::move(Text), Offset);
  Aborting = true;
}

void Fail(TProgressRec& Progress, TBLFailureKind Kind, std::string Text, int64_t Offset) {
  // A progress record without a flag gets neither reason nor stop signal, so callers must also
  // return by themselves.
  if (Progress.Aborting != nullptr) FailFlag(*Progress.Aborting, Kind, std::move(Text), Offset);
}

std::string PixelSizeText(int64_t Width, int64_t Height) {
  return std::to_string(Width) + " x " + std::to_string(Height) + " pixels";
}

void FailCutShort(TProgressRec& Progress, const std::string& What, int64_t Offset) {
  Fail(Progress, blfkCutShort, "the data ends inside the " + What, Offset);
}

void FailBeyondBudget(TProgressRec& Progress, int64_t Width, int64_t Height) {
  Fail(Progress, blfkTooLarge, "the header claims " + PixelSizeText(Width, Height) + ", more than the file's data backs");
}

void FailNoMemory(TProgressRec& Progress, int64_t Width, int64_t Height) {
  Fail(Progress, blfkTooLarge, "no memory for " + PixelSizeText(Width, Height));
}

void FailByException(TProgressRec& Progress, const std::exception& E) {
  const std::string text = E.what();
  // The first matching class decides the kind, so the short-read test must stay ahead of the
  // general stream test.
  if (dynamic_cast<const std::bad_alloc*>(&E) != nullptr)
    Fail(Progress, blfkTooLarge, "out of memory");
  else if (dynamic_cast<const vcl::EReadError*>(&E) != nullptr)
    Fail(Progress, blfkCutShort, text);
  else if (dynamic_cast<const vcl::EStreamError*>(&E) != nullptr || dynamic_cast<const vcl::EInOutError*>(&E) != nullptr)
    Fail(Progress, blfkIOError, text);
  else
    Fail(Progress, blfkDamaged, text);
}

}  // namespace bl
