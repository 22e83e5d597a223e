/*
 * Turns a caller's caps into reader limits, sorts a reader's error text into a failure kind, and
 * checks an extraction request before the reader starts on it. The text from LastError decides
 * both the kind and the message passed on with the Aborting flag.
 */
#include "io/archive_entries.h"

#include <vector>

namespace bl {

arc::TArchiveLimits ArchiveLimitsOf(int64_t EntryBytesInMemory, int64_t ExtractionBytes, int32_t ExpansionRatio) {
  arc::TArchiveLimits limits;
  if (EntryBytesInMemory > 0) limits.EntryBytesInMemory = EntryBytesInMemory;
  if (ExtractionBytes > 0) limits.ExtractionBytes = limits.ListingBytes = ExtractionBytes;
  if (ExpansionRatio > 0) limits.ExpansionRatio = ExpansionRatio;
  return limits;
}

TBLFailureKind ArchiveFailureKind(const std::string& ReaderError) {
  if (arc::IsArchiveLimitError(ReaderError)) return blfkTooLarge;
  // The progress event asked the extraction to stop.
  if (ReaderError == "stopped") return blfkCancelled;
  return blfkDamaged;
}

void FailArchive(bool& Aborting, const arc::TArchiveReader& Reader) {
  const std::string& error = Reader.LastError();
  // An empty error text still gives a reason, "the archive: cannot be read", and counts as damage.
  FailFlag(Aborting, ArchiveFailureKind(error), "the archive: " + (error.empty() ? std::string("cannot be read") : error));
}

bool ExtractRequestedEntries(arc::TArchiveReader& Reader, const std::string& InnerPath, int32_t Count,
                             std::span<const uint32_t> Indexes, const std::string& DestFolder, bool UseFullPath) {
  // This test must precede the cast below, where -1 would become a huge size and be refused.
  if (Count < 0) return Reader.ExtractAll(DestFolder, UseFullPath);
  // The caller's count is checked against what it handed over: the array
  // carries its own length.
  if (static_cast<size_t>(Count) > Indexes.size()) return false;
  // A copy, because a named entry may replace the first index.
  std::vector<uint32_t> indexes(Indexes.begin(), Indexes.begin() + Count);
  if (Count == 1 && !InnerPath.empty()) {
    const int32_t found = Reader.IndexOf(InnerPath);
    if (found < 0) return false;
    indexes[0] = static_cast<uint32_t>(found);
  }
  return Reader.Extract(DestFolder, std::span<const uint32_t>(indexes), UseFullPath);
}

}  // namespace bl
