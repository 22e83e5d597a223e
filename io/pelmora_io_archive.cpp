// Archive entries as images: one entry of a zip, 7z or tar archive, chosen
// by its index or by a path inside the archive, loaded in its own format;
// and the extraction of entries into a folder.
#include <sys/stat.h>

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "bitmap/bitmap.h"
#include "io/archive_entries.h"
#include "io/format_detection.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "platform/archive/archive.h"
#include "platform/rtl/streams.h"

namespace bl {

using pelmora_io_internal::TFinishWorkGuard;

namespace {

// The archive file a name runs through and the path inside it; a name
// that runs through none is taken as the archive itself.
void SplitArchiveName(const std::string& Name, std::string& Archive, std::string& Inner) {
  Archive = ArchiveFileOfName(Name);
  if (Archive.empty()) {
    Archive = Name;
    Inner.clear();
  } else {
    Inner = Name.substr(Archive.size() + 1);
  }
}

// What tells the archive file an entry came from from one written since
// under the same name. Empty when the file cannot be seen.
std::string FileStamp(const std::string& FileName) {
  struct stat st {};
  if (::stat(FileName.c_str(), &st) != 0) return std::string();
  return std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino);
}

}  // namespace

void TPelmoraIO::SetArchiveLimits(int64_t EntryBytesInMemory, int64_t ExtractionBytes, int32_t ExpansionRatio) {
  fArchiveEntryBytesCap = EntryBytesInMemory;
  fArchiveExtractionBytesCap = ExtractionBytes;
  fArchiveExpansionRatio = ExpansionRatio;
}

// ---- Loading one entry -------------------------------------------------------------

bool TPelmoraIO::LoadFromFileZIP(const std::string& FileName, int32_t FileIndex, const std::string& Password) {
  return DoLoadArchive(nullptr, FileName, false, Password, FileIndex);
}

bool TPelmoraIO::LoadFromStreamZIP(vcl::TStream& Stream, int32_t FileIndex, const std::string& Password) {
  return DoLoadArchive(&Stream, std::string(), false, Password, FileIndex);
}

bool TPelmoraIO::DoLoadArchive(vcl::TStream* Stream, const std::string& FileName, bool ParamsOnly,
                               const std::string& Password, int32_t FileIndex) {
  SetAborting(false);
  // A parameter read runs inside the parameter engine's own work phases
  // and leaves the bitmap alone.
  std::optional<TFinishWorkGuard> finish;
  if (!ParamsOnly) {
    if (!ValidateBitmap(false, {}, false)) return LoadRefused();
    StartWork(blftBeforeLoad);
    finish.emplace(*this, blftAfterLoad);
    if (fOnIntProgress) fOnIntProgress(this, 0);
  }
  Params().ResetInfo({});
  const auto dropCachedEntry = [this] {
    fCachedZipStream.reset();
    fCachedZipStreamFilename.clear();
    fCachedZipStreamFileStamp.clear();
  };

  std::string archive, inner, stamp;
  if (Stream == nullptr) {
    SplitArchiveName(FileName, archive, inner);
    // Taken before the file is read: a change in between only costs a
    // second extraction.
    stamp = FileStamp(archive);
  }
  arc::TArchiveReader reader;
  reader.SetLimits(ArchiveLimitsOf(fArchiveEntryBytesCap, fArchiveExtractionBytesCap, fArchiveExpansionRatio));
  const bool opened = Stream != nullptr ? reader.OpenStream(*Stream, Password) : reader.OpenFile(archive, Password);
  const int32_t entries = opened ? reader.Count() : 0;
  Params().SetImageCount(entries);
  Params().SetWidth(0);
  Params().SetHeight(0);
  Params().SetOriginalWidth(0);
  Params().SetOriginalHeight(0);
  Params().SetFileType(0);
  if (!opened) FailArchive(fAborting, reader);

  // The entry: the one the inner path names, else the image index, else
  // the one asked for.
  const bool byImageIndex = inner.empty() && FileIndex == -1;
  int32_t entry = FileIndex;
  if (!inner.empty())
    entry = opened ? reader.IndexOf(inner) : -1;
  else if (byImageIndex)
    entry = Params().ImageIndex();

  if (!ParamsOnly && !Aborting()) {
    const std::string key = FileName + std::to_string(entry);
    if (Stream != nullptr || stamp.empty() || fCachedZipStreamFilename != key ||
        fCachedZipStreamFileStamp != stamp)
      dropCachedEntry();
    if (fCachedZipStream == nullptr) {
      auto data = std::make_unique<vcl::TMemoryStream>();
      if (reader.ExtractItem(entry, *data)) {
        fCachedZipStream = std::move(data);
        fCachedZipStreamFilename = key;
        fCachedZipStreamFileStamp = stamp;
      } else {
        FailArchive(fAborting, reader);
      }
    }
    if (!Aborting()) {
      vcl::TMemoryStream& data = *fCachedZipStream;
      data.SetPosition(0);
      TIOFileType type = ExtensionToFileType(reader.Entry(entry).Name, false, false);
      if (type == 0) type = DetectStreamFileType(data);
      // An archive inside the archive is refused whatever its name says:
      // loading it would open the next level, and a zip can hold itself.
      if (type == 0 || type == iftArchive) SetAborting(true);
      if (!Aborting()) {
        // When the image index chose the entry, it says nothing about the
        // frame inside it: the entry's first image loads.
        const int32_t imageIndex = Params().ImageIndex();
        if (byImageIndex) Params().SetImageIndex(0);
        try {
          if (type == iftGIF) {
            // A file's entries each have their own key, so the composed
            // frame kept for one GIF never serves another.
            if (DoLoadGIF(data, Stream != nullptr ? std::string() : key) <= 0) SetAborting(true);
          } else {
            if (!fBLBitmap->Read(data, type, &Params())) SetAborting(true);
            Update();
            ClearModified(false);
          }
        } catch (const std::bad_alloc&) {
          throw;
        } catch (const std::exception&) {
          // What cannot be read ends the load like any bad entry.
          SetAborting(true);
        }
        if (byImageIndex) Params().SetImageIndex(imageIndex);
        // The entry's reader counted its own frames; the archive's count
        // is what stepping through it needs.
        Params().SetImageCount(entries);
      }
    }
  }
  // A stream's entry is never kept: the next stream may hold anything.
  if (Stream != nullptr && !ParamsOnly) dropCachedEntry();
  Params().SetFilename(FileName);
  return !Aborting();
}

// ---- Extraction ----------------------------------------------------------------------

bool TPelmoraIO::ExtractFromFileZIP(const std::string& FileName, int32_t FileIndex, const std::string& DestFolder,
                                    bool UseFullPath, const std::string& Password) {
  const uint32_t index = static_cast<uint32_t>(FileIndex);
  return DoExtractArchive(nullptr, FileName, UseFullPath, Password, DestFolder, FileIndex == -1 ? -1 : 1,
                          std::span<const uint32_t>(&index, FileIndex == -1 ? 0 : 1));
}

bool TPelmoraIO::ExtractFromFileZIP(const std::string& FileName, std::span<const uint32_t> FileIndexes, int32_t Count,
                                    const std::string& DestFolder, bool UseFullPath, const std::string& Password) {
  return DoExtractArchive(nullptr, FileName, UseFullPath, Password, DestFolder, Count, FileIndexes);
}

bool TPelmoraIO::ExtractFromStreamZIP(vcl::TStream& Stream, int32_t FileIndex, const std::string& DestFolder,
                                      bool UseFullPath, const std::string& Password) {
  const uint32_t index = static_cast<uint32_t>(FileIndex);
  return DoExtractArchive(&Stream, std::string(), UseFullPath, Password, DestFolder, FileIndex == -1 ? -1 : 1,
                          std::span<const uint32_t>(&index, FileIndex == -1 ? 0 : 1));
}

bool TPelmoraIO::ExtractFromStreamZIP(vcl::TStream& Stream, std::span<const uint32_t> FileIndexes, int32_t Count,
                                      const std::string& DestFolder, bool UseFullPath, const std::string& Password) {
  return DoExtractArchive(&Stream, std::string(), UseFullPath, Password, DestFolder, Count, FileIndexes);
}

bool TPelmoraIO::DoExtractArchive(vcl::TStream* Stream, const std::string& FileName, bool UseFullPath,
                                  const std::string& Password, const std::string& DestFolder, int32_t Count,
                                  std::span<const uint32_t> Indexes) {
  SetAborting(false);
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  if (fOnIntProgress) fOnIntProgress(this, 0);

  arc::TArchiveReader reader;
  reader.SetLimits(ArchiveLimitsOf(fArchiveEntryBytesCap, fArchiveExtractionBytesCap, fArchiveExpansionRatio));
  int64_t total = 0;
  reader.SetProgress([this, &total](bool IsTotal, int64_t Value) {
    if (IsTotal)
      total = Value;
    else if (total > 0 && fOnIntProgress)
      fOnIntProgress(this, static_cast<int32_t>(static_cast<double>(Value) / static_cast<double>(total) * 100));
    // Setting Aborting from the progress event stops the extraction.
    return Aborting();
  });
  std::string inner;
  bool opened;
  if (Stream != nullptr) {
    opened = reader.OpenStream(*Stream, Password);
  } else {
    std::string archive;
    SplitArchiveName(FileName, archive, inner);
    opened = reader.OpenFile(archive, Password);
  }
  if (!opened || !ExtractRequestedEntries(reader, inner, Count, Indexes, DestFolder, UseFullPath))
    FailArchive(fAborting, reader);
  return !Aborting();
}

}  // namespace bl
