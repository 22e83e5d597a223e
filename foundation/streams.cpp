/*
 * Backs bulk data with a temporary file or a memory stream and lends parts of it out as plain
 * memory blocks. AllocateFile takes a stream from CreateStore and sizes it; Map copies a region
 * out, and UnMap copies it back if it was mapped for writing, so changes reach the stream only at
 * unmapping. Resizing, freeing or copying out the store unmaps its regions first, which ends the
 * life of the pointers Map gave. The operations share one stream position, so each seeks before it
 * reads or writes.
 */
#include "foundation/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "foundation/files.h"
#include "foundation/large_blocks.h"
#include "foundation/progress.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

[[noreturn]] void RaiseUnableToCreate(const std::string& Name, int Error) {
  throw vcl::EInOutError("Unable to create " + Name, Error);
}

// How a fresh temporary name will look, for the message when none could
// be created.
std::string TempNameShape(std::string_view Prefix, std::string_view Folder, std::string_view Ext) {
  // No separator is put after the folder: "/tmp/" with empty Prefix and Ext gives
  // "/tmp/~bltemp-XXXXXXXX.tmp".
  std::string name = Folder.empty() ? TempFolder() : std::string(Folder);
  name.append(Prefix.empty() ? std::string_view("~bltemp") : Prefix);
  name += "-XXXXXXXX";
  name.append(Ext.empty() ? std::string_view(".tmp") : Ext);
  return name;
}

}  // namespace

// ---- TBLTemporaryFileStream

TBLTemporaryFileStream::TBLTemporaryFileStream(const std::string& FileName, bool AutoDelete)
    : vcl::THandleStream(-1), fFileName(FileName), fAutoDelete(AutoDelete) {
  do {
    // O_CLOEXEC keeps the descriptor out of programs this process starts; a call interrupted by a
    // signal is simply repeated.
    fHandle = ::open(fFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fHandle < 0 && errno == EINTR);
  if (fHandle < 0) RaiseUnableToCreate(fFileName, errno);
  // The name goes at once: from here on nothing but this descriptor holds
  // the file, so it cannot outlive the process.
  if (fAutoDelete) ::unlink(fFileName.c_str());
}

// Adopts an open descriptor and unlinks nothing itself, even with AutoDelete; CreateTemporary has
// removed the name by then.
TBLTemporaryFileStream::TBLTemporaryFileStream(int Handle, std::string FileName, bool AutoDelete)
    : vcl::THandleStream(Handle), fFileName(std::move(FileName)), fAutoDelete(AutoDelete) {}

std::unique_ptr<TBLTemporaryFileStream> TBLTemporaryFileStream::CreateTemporary(std::string_view Prefix,
                                                                                std::string_view Folder,
                                                                                std::string_view Ext) {
  std::string name;
  int fd = CreateTempFile(Prefix, Folder, Ext, name);
  if (fd < 0) RaiseUnableToCreate(TempNameShape(Prefix, Folder, Ext), errno);
  ::unlink(name.c_str());
  // Until the stream object exists nothing owns the descriptor, so a failed allocation must close
  // it here.
  try {
    return std::unique_ptr<TBLTemporaryFileStream>(new TBLTemporaryFileStream(fd, std::move(name), true));
  } catch (...) {
    ::close(fd);
    throw;
  }
}

TBLTemporaryFileStream::~TBLTemporaryFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

void TBLTemporaryFileStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw vcl::EStreamError(vcl::SysErrorMessage(EINVAL));
  struct stat st;
  if (::fstat(fHandle, &st) != 0) throw vcl::EStreamError(vcl::SysErrorMessage(errno));
  if (NewSize > st.st_size) {
    int rc;
    do {
      // Mode 0 also moves the end of the file, so success needs no further size change. Growing
      // from 4096 to 10000 bytes reserves 5904 bytes from offset 4096.
      rc = ::fallocate(fHandle, 0, st.st_size, NewSize - st.st_size);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return;
    // Only a missing reserve function falls through to the plain size change; a full disk raises
    // here.
    if (errno != EOPNOTSUPP && errno != ENOSYS) throw vcl::EStreamError(vcl::SysErrorMessage(errno));
  }
  vcl::THandleStream::SetSize(NewSize);
}

// ---- TBLMemStream

TBLMemStream::TBLMemStream(const void* Ptr, int64_t Size) {
  // Never written through: Write is closed.
  SetPointer(const_cast<void*>(Ptr), Size);
}

int64_t TBLMemStream::Write(const void*, int64_t) { return 0; }

void TBLMemStream::SetSize(int64_t) {}

// ---- TBLFileBuffer

TBLFileBuffer::~TBLFileBuffer() {
  DeAllocate();
  // Regions mapped while no store existed still hold their blocks.
  UnMapAll();
}

std::unique_ptr<vcl::TStream> TBLFileBuffer::CreateStore(std::string_view Descriptor, bool UseDisk,
                                                         std::string& Name) {
  if (UseDisk) {
    auto file = TBLTemporaryFileStream::CreateTemporary(Descriptor);
    Name = file->FileName();
    return file;
  }
  Name = MakeTempFileName(Descriptor, "", "");
  return std::make_unique<vcl::TMemoryStream>();
}

bool TBLFileBuffer::AllocateFile(std::string_view Descriptor, bool UseDisk, int64_t InSize) {
  // Outside the try block: an exception from writing back old regions reaches the caller instead
  // of becoming false. Regions mapped while there was no store stay mapped, and those with
  // bldWrite go to the new store when unmapped.
  DeAllocate();
  try {
    std::string name;
    std::unique_ptr<vcl::TStream> store = CreateStore(Descriptor, UseDisk, name);
    fFileName = name;
    // A store that cannot take the size is no store: it goes again.
    store->SetSize(InSize);
    fSimFile = std::move(store);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TBLFileBuffer::ReAllocateFile(int64_t NewSize) {
  if (!IsAllocated()) return;
  // Write-back has to come before the resize; afterwards a region beyond a reduced end would be
  // written past it.
  UnMapAll();
  fSimFile->SetSize(NewSize);
}

void TBLFileBuffer::DeAllocate() {
  if (!IsAllocated()) return;
  UnMapAll();
  // A file store has no name left to delete: closing it removes it.
  fSimFile.reset();
}

void* TBLFileBuffer::Map(TBLDataAccess DataAccess, int64_t InSize, int64_t InPos) {
  if (InSize < 0 || InPos < 0) return nullptr;
  void* p = AllocLargeBlock(false, InSize);
  if (p == nullptr) return nullptr;
  try {
    // Room in the list is secured first, so the push_back below cannot throw and lose the filled
    // block.
    fMapped.reserve(fMapped.size() + 1);
  } catch (const std::bad_alloc&) {
    FreeLargeBlock(p);
    return nullptr;
  }
  // A region reaching past the store's end is filled only as far as the data goes, and no error is
  // reported. Without a store the block is still handed out.
  if (fSimFile && DataAccess.Contains(bldRead) && fSimFile->Seek(InPos, vcl::soBeginning) == InPos)
    fSimFile->Read(p, InSize);
  fMapped.push_back(TBLMappedRegion{InPos, InSize, p, DataAccess});
  return p;
}

void TBLFileBuffer::UnMap(void* P) {
  if (P == nullptr) return;
  // The last region mapped is the likeliest to go first.
  auto it = std::find_if(fMapped.rbegin(), fMapped.rend(), [P](const TBLMappedRegion& r) { return r.Memory == P; });
  if (it == fMapped.rend()) return;
  TBLMappedRegion region = *it;
  // A reverse iterator's base lies one element further on, hence the step: for the last of three
  // regions, it.base() is end(), while next(it).base() is index 2.
  fMapped.erase(std::next(it).base());
  // The whole region is written, so a block mapped without bldRead must be filled completely by
  // its user.
  if (fSimFile && region.Access.Contains(bldWrite) &&
      fSimFile->Seek(region.Position, vcl::soBeginning) == region.Position)
    fSimFile->Write(region.Memory, region.Size);
  FreeLargeBlock(region.Memory);
}

// Goes from the newest region to the oldest, so where writable regions overlap, the one mapped
// first is written last and wins.
void TBLFileBuffer::UnMapAll() {
  while (!fMapped.empty()) UnMap(fMapped.back().Memory);
}

void TBLFileBuffer::CopyTo(TBLFileBuffer& Dest, int64_t InSize, int64_t InPos) {
  if (!IsAllocated() || !Dest.IsAllocated() || &Dest == this) return;
  UnMapAll();
  Dest.UnMapAll();
  if (fSimFile->Seek(InPos, vcl::soBeginning) != InPos) throw vcl::EReadError(vcl::rtlconsts::SReadError);
  if (Dest.fSimFile->Seek(InPos, vcl::soBeginning) != InPos) throw vcl::EWriteError(vcl::rtlconsts::SWriteError);
  // Both stores have been unmapped and positioned by now, even when there is nothing to copy.
  if (InSize <= 0) return;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(InSize, CopyStep)));
  int64_t remaining = InSize;
  while (remaining > 0) {
    // 2621440 bytes go as 1048576, 1048576 and 524288.
    const int64_t n = std::min(remaining, CopyStep);
    fSimFile->ReadBuffer(buffer.data(), n);
    Dest.fSimFile->WriteBuffer(buffer.data(), n);
    remaining -= n;
  }
}

void TBLFileBuffer::CopyTo(vcl::TStream& Dest, int64_t InSize, int64_t InPos) {
  if (!IsAllocated()) return;
  UnMapAll();
  if (fSimFile->Seek(InPos, vcl::soBeginning) != InPos) throw vcl::EReadError(vcl::rtlconsts::SReadError);
  CopyStreamWithProgress(Dest, *fSimFile, nullptr, nullptr, InSize);
}

// Leaves mapped regions alone: a block covering the same bytes keeps its old contents and, if
// mapped for writing, puts them back over these when unmapped.
void TBLFileBuffer::CopyFrom(const void* Source, int64_t Size, int64_t DestPos) {
  if (!fSimFile || Size <= 0) return;
  if (fSimFile->Seek(DestPos, vcl::soBeginning) != DestPos) throw vcl::EWriteError(vcl::rtlconsts::SWriteError);
  fSimFile->WriteBuffer(Source, Size);
}

}  // namespace bl
