#include "platform/rtl/streams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"

namespace vcl {

static_assert(sizeof(off_t) == 8, "streams need 64-bit file offsets");

namespace {

// CopyFrom never holds more than this much of a copy in memory.
constexpr int64_t kCopyBufferSize = int64_t{1} << 20;
// One read() or write() moves at most this much; the kernel caps a call
// just below 2 GiB anyway.
constexpr int64_t kMaxIoChunk = int64_t{1} << 30;
// Buffers grow in steps of this size.
constexpr int64_t kMemoryDelta = 8192;
// The largest buffer worth asking for: an object may not exceed PTRDIFF_MAX,
// and rounding up to kMemoryDelta must not overflow.
constexpr int64_t kMaxCapacity = PTRDIFF_MAX / kMemoryDelta * kMemoryDelta;

int64_t RoundUpToDelta(int64_t n) { return (n + kMemoryDelta - 1) / kMemoryDelta * kMemoryDelta; }

int Whence(TSeekOrigin Origin) {
  switch (Origin) {
    case soCurrent: return SEEK_CUR;
    case soEnd: return SEEK_END;
    default: return SEEK_SET;
  }
}

[[noreturn]] void RaiseOutOfMemory() { throw EOutOfMemory(rtlconsts::SOutOfMemory); }

}  // namespace

// ---- TStream

int64_t TStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {
  // Doing nothing would let a caller believe the size changed.
  throw EStreamError("Stream size cannot be changed");
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError(rtlconsts::SReadError);
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError(rtlconsts::SWriteError);
}

int64_t TStream::CopyFrom(TStream* Source, int64_t Count) {
  if (Source == nullptr) throw EReadError(rtlconsts::SReadError);
  if (Count == 0) {
    Source->SetPosition(0);
    Count = Source->Size();
  }
  if (Count <= 0) return 0;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(Count, kCopyBufferSize)));
  int64_t copied = 0;
  while (copied < Count) {
    int64_t n = std::min(Count - copied, static_cast<int64_t>(buffer.size()));
    Source->ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    copied += n;
  }
  return copied;
}

// ---- THandleStream

void THandleStream::SyncOffset() const {
  fSeekPending = false;
  if (::lseek(fHandle, static_cast<off_t>(fKnownPosition), SEEK_SET) != fKnownPosition) fKnownPosition = -1;
}

int64_t THandleStream::Read(void* Buffer, int64_t Count) {
  fSizeAtOpen = -1;
  auto* out = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  if (fKnownPosition >= 0) {
    // At the kept position, whatever the descriptor's offset.
    while (done < Count) {
      const ssize_t n = ::pread(fHandle, out + done, static_cast<size_t>(std::min(Count - done, kMaxIoChunk)),
                                static_cast<off_t>(fKnownPosition + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ESPIPE && done == 0) {
        // A pipe or terminal opened by name: it has no positions, so read
        // from wherever it stands and stop keeping one.
        fKnownPosition = -1;
        fSeekPending = false;
        break;
      }
      if (n <= 0) break;
      done += n;
    }
    if (fKnownPosition >= 0) {
      if (done > 0) {
        fKnownPosition += done;
        fSeekPending = true;
      }
      return done;
    }
  }
  // A pipe hands out what has arrived; keep reading until Count or the end.
  while (done < Count) {
    ssize_t n = ::read(fHandle, out + done, static_cast<size_t>(std::min(Count - done, kMaxIoChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
  fSizeAtOpen = -1;
  if (fSeekPending) SyncOffset();
  const auto* in = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = ::write(fHandle, in + done, static_cast<size_t>(std::min(Count - done, kMaxIoChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  if (fKnownPosition >= 0) fKnownPosition += done;
  return done;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (fKnownPosition >= 0 && Origin != soEnd) {
    const int64_t target = Origin == soBeginning ? Offset : fKnownPosition + Offset;
    if (target >= 0) {
      if (target != fKnownPosition) {
        fKnownPosition = target;
        fSeekPending = true;
      }
      return fKnownPosition;
    }
  }
  if (fSeekPending) SyncOffset();
  const int64_t result = ::lseek(fHandle, static_cast<off_t>(Offset), Whence(Origin));
  if (fKnownPosition >= 0 && result >= 0) fKnownPosition = result;
  return result;
}

int64_t THandleStream::Size() {
  if (fSizeAtOpen >= 0) {
    // Nothing happened on this stream since the open looked: a query made
    // now could differ only by someone else's change to the file, which may
    // as well have come just after it.
    const int64_t size = fSizeAtOpen;
    fSizeAtOpen = -1;
    return size;
  }
  struct stat st {};
  if (::fstat(fHandle, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  return TStream::Size();
}

void THandleStream::SetSize(int64_t NewSize) {
  fSizeAtOpen = -1;
  int64_t pos = Position();
  int rc;
  do {
    rc = ::ftruncate(fHandle, static_cast<off_t>(NewSize));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw EStreamError(SysErrorMessage(errno));
  if (pos > NewSize) Seek(0, soEnd);
}

// ---- TFileStream

TFileStream::TFileStream(const std::string& AFileName, uint16_t Mode) : THandleStream(-1), fFileName(AFileName) {
  // Linux has no deny modes: the share bits are accepted and ignored, and
  // other processes may open the file as they like.
  if ((Mode & fmCreate) == fmCreate) {
    // 0644 before the umask; the descriptor stays out of child processes.
    do {
      fHandle = ::open(fFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fHandle < 0 && errno == EINTR);
    if (fHandle < 0)
      throw EFCreateError(FillMessage(rtlconsts::SFCreateErrorEx, fFileName, SysErrorMessage(errno)));
    fKnownPosition = 0;
    return;
  }
  int access;
  switch (Mode & 0x0003) {
    case fmOpenRead: access = O_RDONLY; break;
    case fmOpenWrite: access = O_WRONLY; break;
    case fmOpenReadWrite: access = O_RDWR; break;
    default:
      throw EFOpenError(FillMessage(rtlconsts::SFOpenErrorEx, fFileName, SysErrorMessage(EINVAL)));
  }
  do {
    fHandle = ::open(fFileName.c_str(), access | O_CLOEXEC);
  } while (fHandle < 0 && errno == EINTR);
  if (fHandle < 0)
    throw EFOpenError(FillMessage(rtlconsts::SFOpenErrorEx, fFileName, SysErrorMessage(errno)));
  // A folder opens read-only without complaint; reading it would fail later
  // with a less helpful message.
  struct stat st;
  if (::fstat(fHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fHandle);
    fHandle = -1;
    throw EFOpenError(FillMessage(rtlconsts::SFOpenErrorEx, fFileName, SysErrorMessage(EISDIR)));
  }
  // Parameter reads open thousands of small files and ask each its size
  // once: that answer is the one fstat just gave. Only for reading: a file
  // opened for writing is one whose size is about to change.
  if (S_ISREG(st.st_mode) && access == O_RDONLY) fSizeAtOpen = static_cast<int64_t>(st.st_size);
  fKnownPosition = 0;
}

TFileStream::~TFileStream() {
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (fHandle >= 0) ::close(fHandle);
}

// ---- TCustomMemoryStream

void TCustomMemoryStream::SetPointer(void* Ptr, int64_t ASize) {
  fMemory = Ptr;
  fSize = (Ptr != nullptr && ASize > 0) ? ASize : 0;
}

int64_t TCustomMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || fPosition >= fSize) return 0;
  int64_t n = std::min(Count, fSize - fPosition);
  std::memcpy(Buffer, static_cast<const uint8_t*>(fMemory) + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int64_t TCustomMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || fPosition >= fSize) return 0;
  int64_t n = std::min(Count, fSize - fPosition);
  std::memcpy(static_cast<uint8_t*>(fMemory) + fPosition, Buffer, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soCurrent ? fPosition : Origin == soEnd ? fSize : 0;
  int64_t target;
  if (__builtin_add_overflow(base, Offset, &target) || target < 0) return -1;
  fPosition = target;
  return fPosition;
}

void TCustomMemoryStream::SaveToStream(TStream& Stream) { Stream.WriteBuffer(fMemory, fSize); }

void TCustomMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream file(FileName, fmCreate);
  SaveToStream(file);
}

// ---- TMemoryStream

TMemoryStream::~TMemoryStream() { std::free(fMemory); }

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t end;
  if (__builtin_add_overflow(fPosition, Count, &end)) RaiseOutOfMemory();
  if (end > fSize) {
    Reserve(end, false);
    // The gap between the old end and a position past it reads as zeros.
    if (fPosition > fSize)
      std::memset(static_cast<uint8_t*>(fMemory) + fSize, 0, static_cast<size_t>(fPosition - fSize));
    fSize = end;
  }
  if (end > fPrefaulted) PrefaultAhead(end);
  std::memcpy(static_cast<uint8_t*>(fMemory) + fPosition, Buffer, static_cast<size_t>(Count));
  fPosition = end;
  return Count;
}

void TMemoryStream::PrefaultAhead(int64_t End) {
  constexpr int64_t kFrom = int64_t(4) << 20;  // small streams fault as they go
  constexpr int64_t kAhead = int64_t(4) << 20;
  constexpr uintptr_t kPage = 4096;
  if (fCapacity < kFrom) return;
  const int64_t upTo = std::min(fCapacity, End + kAhead);
  const uintptr_t base = reinterpret_cast<uintptr_t>(fMemory);
  const uintptr_t first = (base + static_cast<uintptr_t>(fPrefaulted)) & ~(kPage - 1);
  const uintptr_t last = (base + static_cast<uintptr_t>(upTo)) & ~(kPage - 1);
  // Advice only: an older kernel refuses it and the pages fault one by one.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  fPrefaulted = upTo;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError(SysErrorMessage(EINVAL));
  if (NewSize > fSize) {
    // The caller names the final size: no margin beyond the rounding.
    Reserve(NewSize, true);
    std::memset(static_cast<uint8_t*>(fMemory) + fSize, 0, static_cast<size_t>(NewSize - fSize));
  }
  fSize = NewSize;
  if (fPosition > fSize) fPosition = fSize;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  fSize = 0;
  fPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
  if (&Stream == this) return;
  Stream.SetPosition(0);
  int64_t count = Stream.Size();
  if (count < 0) throw EReadError(rtlconsts::SReadError);
  SetSize(count);
  Stream.ReadBuffer(fMemory, count);
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::Reserve(int64_t Needed, bool Exact) {
  if (Needed <= fCapacity) return;
  if (Needed > kMaxCapacity) RaiseOutOfMemory();
  int64_t minimum = RoundUpToDelta(Needed);
  // Half again as much as now, so that a stream written in small pieces
  // copies its content a logarithmic number of times.
  int64_t wanted = Exact ? minimum : std::max(minimum, RoundUpToDelta(std::min(fCapacity + fCapacity / 2, kMaxCapacity)));
  try {
    SetCapacity(wanted);
  } catch (const EOutOfMemory&) {
    // The margin may be what does not fit.
    if (wanted == minimum) throw;
    SetCapacity(minimum);
  }
}

void TMemoryStream::SetCapacity(int64_t NewCapacity) {
  if (NewCapacity == 0) {
    std::free(fMemory);
    SetPointer(nullptr, 0);
    fCapacity = 0;
    fPrefaulted = 0;
    return;
  }
  void* grown = std::realloc(fMemory, static_cast<size_t>(NewCapacity));
  if (grown == nullptr) RaiseOutOfMemory();
  fMemory = grown;
  fCapacity = NewCapacity;
  fPrefaulted = std::min(fPrefaulted, NewCapacity);
}

}  // namespace vcl
