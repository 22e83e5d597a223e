// What the single- and multi-image components share around the archive
// reader: the byte caps a caller may lower, and an extraction request
// checked before anything is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "foundation/failure.h"
#include "platform/archive/archive.h"

namespace bl {

// The caps for a reader; 0 keeps the archive layer's own, as does an
// ExpansionRatio of 0 (bytes out per byte of archive read). Walking past
// entries decompresses too, so the listing is held to the extraction cap.
arc::TArchiveLimits ArchiveLimitsOf(int64_t EntryBytesInMemory, int64_t ExtractionBytes, int32_t ExpansionRatio = 0);

// What a reader's failure says, as a failure kind: a cap or the ratio rule
// is a file too large, a stream that fails an I/O error, anything else
// damage.
TBLFailureKind ArchiveFailureKind(const std::string& ReaderError);
// The reader's last failure as a load's reason ("the archive: ...").
void FailArchive(bool& Aborting, const arc::TArchiveReader& Reader);

// Extracts into DestFolder the first Count indexes of Indexes, or every
// entry when Count is negative. With Count 1 and an InnerPath, the entry of
// that name stands for the first index. Nothing is written when Count runs
// past Indexes, an index lies beyond the entries or the name is not there;
// the reader's own refusals (names leading outside the folder, links, caps)
// make the result false as well.
bool ExtractRequestedEntries(arc::TArchiveReader& Reader, const std::string& InnerPath, int32_t Count,
                             std::span<const uint32_t> Indexes, const std::string& DestFolder, bool UseFullPath);

}  // namespace bl
