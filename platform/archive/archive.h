// The archive reader the library loads images from and extracts files with:
// zip (and its zipx/epub kin), 7z and tar, plain or compressed with gzip,
// bzip2 or xz. It lists the entries of an archive file or of an archive held
// by a stream, reads one entry into a stream, and extracts entries into a
// folder. Backed by libarchive; the kind is found from the content, not from
// the name.
//
// Everything here treats the archive as hostile: names never lead outside
// the destination folder, only regular files and folders are written, owners
// and permission bits are never taken from the archive, and the bytes that
// come out are counted as they arrive against fixed caps, whatever sizes the
// archive declares.
//
// A reader is not shared between threads. Exceptions never cross into
// libarchive; library messages go to LastError, never to the console.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/datetime.h"
#include "platform/rtl/streams.h"

namespace arc {

// Most bytes one entry may give when it is read into a stream (memory).
inline constexpr int64_t MaxEntryBytesInMemory = int64_t(1) << 30;
// Most bytes one extraction may write into a folder, over all its entries.
inline constexpr int64_t MaxExtractionBytes = int64_t(16) << 30;
// Most entries an archive may list; the listing is kept in memory.
inline constexpr int32_t MaxArchiveEntries = 1 << 20;
// Most bytes an entry read or an extraction may give per byte read from the
// archive, once past RatioFreeBytes. Images barely compress (PNG, JPEG) or
// compress a few times (photographs and screenshots in BMP or TIFF); only
// large flat areas come near deflate's own limit of about 1000:1, and such
// a picture stays under RatioFreeBytes up to about 4600 x 4600 pixels.
inline constexpr int32_t DefaultExpansionRatio = 100;
// Bytes that are always allowed out whatever the ratio: small entries that
// compress very well (a flat icon, a text of spaces) cost nothing.
inline constexpr int64_t RatioFreeBytes = int64_t(64) << 20;

// The caps a reader applies. They can be lowered (tests, fuzzing), never
// raised above the constants: larger values are cut to them.
struct TArchiveLimits {
  int64_t EntryBytesInMemory = MaxEntryBytesInMemory;
  int64_t ExtractionBytes = MaxExtractionBytes;
  // Bytes a walk over the entries may decompress only to pass entries it
  // does not read: in a compressed tar the data sits between the headers,
  // in a solid 7z an entry comes out only after those before it.
  int64_t ListingBytes = MaxExtractionBytes;
  // The bytes kept from a walk (entries read into memory, files written)
  // may not pass this many per byte read from the archive; 0 turns the
  // rule off, the caps stay.
  int32_t ExpansionRatio = DefaultExpansionRatio;
};

enum TArchiveEntryKind : uint8_t { aekFile, aekFolder, aekLink, aekOther };

struct TArchiveEntry {
  // The path inside the archive, UTF-8, as stored ("/" or "\" separated).
  std::string Name;
  TArchiveEntryKind Kind = aekOther;
  // The size the archive declares; -1 when it declares none. Never trusted
  // for allocation or limits.
  int64_t Size = -1;
  // Zero when the archive gives no such time. Created falls back to the
  // modification time where the format keeps no creation time.
  vcl::TDateTime Created = 0;
  vcl::TDateTime Modified = 0;
  bool Encrypted = false;
};

// Progress of an extraction: first, when the archive declares sizes, once
// with IsTotal and the total bytes expected; then the bytes written so far.
// Returning true stops the extraction (it then fails).
using TArchiveProgress = std::function<bool(bool IsTotal, int64_t Value)>;

class TArchiveReader {
public:
  TArchiveReader();
  ~TArchiveReader();
  TArchiveReader(const TArchiveReader&) = delete;
  TArchiveReader& operator=(const TArchiveReader&) = delete;

  // Opens and lists the archive. A Password opens encrypted entries. False
  // (with LastError) when the file or stream holds no archive of a known
  // kind, or it is damaged anywhere in its listing. The stream form reads
  // from the stream's current position on, which is the archive's start; the
  // stream is not owned and must outlive the reader (or the next Open).
  bool OpenFile(const std::string& FileName, const std::string& Password = "");
  bool OpenStream(vcl::TStream& Stream, const std::string& Password = "");
  void Close();
  bool IsOpen() const;

  int32_t Count() const;
  // Index in 0..Count()-1; raises vcl::EListError otherwise.
  const TArchiveEntry& Entry(int32_t Index) const;
  // The first entry whose name equals Name, "\" and "/" taken alike and a
  // leading "./" or "/" ignored; -1 when none.
  int32_t IndexOf(const std::string& Name) const;

  // Writes entry Index at Dest's position. False when the index is out of
  // range, the entry is no regular file, its data cannot be read (damage, a
  // missing or wrong password) or it grows past the in-memory cap; Dest is
  // then cut back to where it was.
  bool ExtractItem(int32_t Index, vcl::TStream& Dest);

  // Reads every regular file entry in archive order in one walk, each into
  // memory under the same cap as ExtractItem, and hands it to Visit with
  // its index, positioned at its start. Visit returning false ends the walk
  // with true. False when an entry cannot be read or passes a cap; the
  // entries before it were visited.
  using TEntryVisitor = std::function<bool(int32_t Index, vcl::TMemoryStream& Data)>;
  bool ReadFiles(const TEntryVisitor& Visit);

  // Extracts every entry, or those of Indexes (each once, in archive order),
  // into the folder DestFolder, which is made (with its parents) when it is
  // not there: with their inner folders when UseFullPath, else by their bare
  // names. Folders inside it are made only with UseFullPath. Links, devices and names that are absolute or hold ".."
  // are refused and written nowhere; the others are still extracted, and the
  // result is false. An index out of range fails before anything is written.
  // A cap, a stop from the progress callback or a read failure ends the
  // extraction with false and removes the file being written.
  bool ExtractAll(const std::string& DestFolder, bool UseFullPath);
  bool Extract(const std::string& DestFolder, std::span<const uint32_t> Indexes, bool UseFullPath);

  void SetProgress(TArchiveProgress Callback);
  void SetLimits(const TArchiveLimits& Limits);
  const TArchiveLimits& Limits() const;

  // Why the last call failed; empty after a success.
  const std::string& LastError() const;

private:
  // Lists the source just set up; on failure the reader is closed again.
  bool ListOpened(const std::string& Password);
  struct TState;
  std::unique_ptr<TState> fState;
};

// Whether a reader's LastError comes from one of the caps, the entry count
// or the ratio rule rather than from damage or a failed read.
bool IsArchiveLimitError(const std::string& Error);

// Content test: a zip, 7z or tar archive, or a tar compressed with gzip,
// bzip2 or xz (the compressed kinds only when a tar header follows). The
// stream's position is restored; never raises.
bool IsArchiveStream(vcl::TStream& Stream);

// Whether the archive library loads and reads 7z archives, asked of the
// library itself. Version then receives its version ("3.6.2"), Error the
// reason otherwise. Never raises.
bool ArchiveLibraryReads7z(std::string* Version = nullptr, std::string* Error = nullptr);

// Number of entries of an archive file; 0 on any error.
int32_t ArchiveEntryCount(const std::string& FileName);

// The extensions an archive's name ends with, lower case: ".zip", ".zipx",
// ".epub", ".7z", ".bzip2", ".bz2", ".gzip", ".cab", ".rar", ".tar",
// ".iso", ".chm", ".lzh", and the compressed tars ".tgz", ".txz",
// ".tar.gz" and ".tar.xz" (".tar.bz2" ends with ".bz2"). A bare ".gz" or
// ".xz" names a compressed file of any kind, not an archive.
std::span<const std::string_view> ArchiveExtensions();
// True when Name ends with one of them, compared without regard to case.
bool HasArchiveExtension(std::string_view Name);

// Splits a path that runs through an existing archive file into that file
// and the path inside it: "/a/b.zip/x/y.png" gives "/a/b.zip" and "x/y.png"
// when /a/b.zip is a file. The cut is made after the first archive
// extension (above), compared without regard to case, that is followed by a
// "/" or "\" or ends the name. A name that runs through no archive file
// comes back whole, with an empty inner path.
void SplitArchivePath(const std::string& Name, std::string& ArchiveFile, std::string& InnerPath);
// True when Name designates an entry inside an existing archive file (the
// inner path is not empty).
bool IsArchiveEntryPath(const std::string& Name);

}  // namespace arc
