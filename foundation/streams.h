// Where a bitmap keeps its pixels when they are not on the heap: a store in
// a temporary file or a memory stream, of which only the rows in use are
// copied into memory blocks. Also the temporary file stream under it and a
// read-only stream over a caller's memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/sets.h"
#include "platform/rtl/streams.h"

namespace bl {

enum TBLDataAccessFlag : uint8_t { bldRead, bldWrite };
// Bit values 1 (read) and 2 (write).
using TBLDataAccess = vcl::TSet<TBLDataAccessFlag>;

// A temporary file, created exclusively (never through an existing name or
// link) with mode 0600 and kept open read-write. An auto-delete file loses
// its name at once, right after it is created: it is gone when the stream
// is freed and also when the process dies without freeing it, and nothing
// is ever deleted by name later (another file may have taken the name by
// then). FileName stays the name it was created under.
class TBLTemporaryFileStream : public vcl::THandleStream {
public:
  // Creates FileName, which must not exist. Raises vcl::EInOutError
  // "Unable to create " + FileName (with the system's error number) when
  // it cannot be created, also when it exists.
  TBLTemporaryFileStream(const std::string& FileName, bool AutoDelete);
  // An auto-delete file under a fresh name: Folder (default: the setting
  // TempPath, else $TMPDIR or /tmp) + Prefix + "-" + 8 hex digits + Ext
  // (defaults as MakeTempFileName's). Raises as above.
  static std::unique_ptr<TBLTemporaryFileStream> CreateTemporary(std::string_view Prefix, std::string_view Folder = {},
                                                                 std::string_view Ext = {});
  ~TBLTemporaryFileStream() override;

  const std::string& FileName() const { return fFileName; }
  bool AutoDelete() const { return fAutoDelete; }

  // Growth reserves the disk space, so a store the disk cannot hold fails
  // here (vcl::EStreamError) rather than on a later write. File systems
  // that cannot reserve get a plain size change.
  void SetSize(int64_t NewSize) override;

private:
  TBLTemporaryFileStream(int Handle, std::string FileName, bool AutoDelete);

  std::string fFileName;
  bool fAutoDelete;
};

// A read-only stream over Size bytes at Ptr, which it does not own and
// which must outlive it. Reads and seeks as a memory stream; writes write
// nothing and answer 0; SetSize does nothing.
class TBLMemStream : public vcl::TCustomMemoryStream {
public:
  TBLMemStream(const void* Ptr, int64_t Size);

  int64_t Write(const void* Buffer, int64_t Count) override;
  void SetSize(int64_t NewSize) override;
};

// One mapped region of a file buffer: where it lies in the store, how
// large it is, its memory block and the access it was mapped with.
struct TBLMappedRegion {
  int64_t Position = 0;
  int64_t Size = 0;
  void* Memory = nullptr;
  TBLDataAccess Access;
};

// A pixel store: a temporary file or a memory stream, with regions copied
// into memory blocks (AllocLargeBlock) while they are in use. Not for use
// by more than one thread at a time.
class TBLFileBuffer {
public:
  TBLFileBuffer() = default;
  virtual ~TBLFileBuffer();
  TBLFileBuffer(const TBLFileBuffer&) = delete;
  TBLFileBuffer& operator=(const TBLFileBuffer&) = delete;

  // The temporary name given at allocation (also for a memory store, where
  // no file has it). A file store's entry is removed as soon as it is
  // created: the name is not there to be opened.
  const std::string& FileName() const { return fFileName; }
  // The backing stream, nullptr when not allocated.
  vcl::TStream* SimFile() const { return fSimFile.get(); }
  const std::vector<TBLMappedRegion>& Mapped() const { return fMapped; }

  bool IsAllocated() const { return fSimFile != nullptr; }
  // Releases a store it holds, then makes a new one of InSize bytes: a
  // temporary file named after Descriptor ("IMG" for bitmaps) when
  // UseDisk, else a memory stream. False, with nothing allocated, when the
  // store cannot be made or cannot take InSize bytes.
  bool AllocateFile(std::string_view Descriptor, bool UseDisk, int64_t InSize);
  // Unmaps every region, then sets the store's size; raises when it cannot.
  void ReAllocateFile(int64_t NewSize);
  // Unmaps every region (writing back those mapped for writing) and frees
  // the store.
  void DeAllocate();

  // A block of InSize bytes standing for the store at InPos; filled from
  // the store only with bldRead (else a block below 1 MiB is uninitialised,
  // a larger one zero-filled). nullptr when no memory can be had or the
  // size or position is negative.
  void* Map(TBLDataAccess DataAccess, int64_t InSize, int64_t InPos);
  // Writes a block mapped with bldWrite back to its place and frees it;
  // unknown pointers and nullptr are ignored.
  void UnMap(void* P);
  void UnMapAll();

  // InSize bytes at InPos of this store into Dest's store at the same
  // position, in steps of CopyStep bytes; nothing unless both are
  // allocated. Every region of both is unmapped first. A short read or
  // write, or a position the stores cannot go to, raises the stream's error.
  void CopyTo(TBLFileBuffer& Dest, int64_t InSize, int64_t InPos);
  // InSize bytes at InPos into Dest with CopyStreamWithProgress (so an
  // InSize of 0 copies the whole store).
  void CopyTo(vcl::TStream& Dest, int64_t InSize, int64_t InPos);
  // Writes Size bytes at DestPos; raises when the store takes fewer.
  void CopyFrom(const void* Source, int64_t Size, int64_t DestPos);

  static constexpr int64_t CopyStep = 1048576;

protected:
  // Makes the backing stream and names it. A file store comes from
  // TBLTemporaryFileStream::CreateTemporary; a memory store gets a name
  // from MakeTempFileName. Raises when the store cannot be made.
  virtual std::unique_ptr<vcl::TStream> CreateStore(std::string_view Descriptor, bool UseDisk, std::string& Name);

private:
  std::string fFileName;
  std::unique_ptr<vcl::TStream> fSimFile;
  std::vector<TBLMappedRegion> fMapped;
};

}  // namespace bl
