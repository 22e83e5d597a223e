// The run-time's streams: the abstract TStream with its buffer helpers, a
// stream over a POSIX file descriptor, a file stream, and memory streams over
// a caller's memory or an owned, growable buffer. Sizes and offsets are 64-bit.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/rtl/objects.h"

namespace vcl {

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
public:
  // Both return the bytes transferred: fewer than Count at the end of the
  // data (or on a failure of the medium), nothing for a Count of 0 or less.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Returns the new position, or -1 when the stream cannot go there (before
  // its start, or a medium that cannot seek); the position is then unchanged.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, soBeginning); }
  // Found by seeking to the end and back, unless a stream knows better.
  virtual int64_t Size();
  // Streams that cannot change their size raise EStreamError.
  virtual void SetSize(int64_t NewSize);

  // Transfer exactly Count bytes or raise EReadError / EWriteError.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);

  // Copies Count bytes from Source's position; a Count of 0 copies the whole
  // of Source from its start, a negative Count nothing. Raises when Source
  // runs short or the write fails; returns the bytes copied.
  int64_t CopyFrom(TStream* Source, int64_t Count);

  // A value's bytes as they lie in memory (the host is little-endian).
  template <typename T>
  void ReadData(T& Value) {
    static_assert(std::is_trivially_copyable_v<T>, "ReadData needs a trivially copyable type");
    ReadBuffer(&Value, static_cast<int64_t>(sizeof(T)));
  }
  template <typename T>
  void WriteData(const T& Value) {
    static_assert(std::is_trivially_copyable_v<T>, "WriteData needs a trivially copyable type");
    WriteBuffer(&Value, static_cast<int64_t>(sizeof(T)));
  }
};

// A stream over a POSIX file descriptor it does not own. The descriptor's
// own file position is the stream's position, so pipes and terminals work
// as far as they can (no seeking, no size).
class THandleStream : public TStream {
public:
  explicit THandleStream(int AHandle) : fHandle(AHandle) {}
  THandleStream(const THandleStream&) = delete;
  THandleStream& operator=(const THandleStream&) = delete;

  // Whoever takes the descriptor finds its offset at the stream's position.
  int Handle() const {
    if (fSeekPending) SyncOffset();
    return fHandle;
  }

  // Interrupted calls are retried and partial transfers continued; a failure
  // ends the transfer and shows as a short count.
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // A regular file's size from the file system, without moving; other
  // descriptors by seeking. The first query after opening a file for
  // reading, before any transfer, takes the size the open found.
  int64_t Size() override;
  // Truncates or extends (with zeros); a position past the new end moves to
  // it. Raises EStreamError with the system's text on failure.
  void SetSize(int64_t NewSize) override;

protected:
  int fHandle;
  // A stream that alone moves its descriptor's offset keeps it here, so
  // that position queries and seeks to where it stands cost no system
  // call (parameter reads ask many times per file); -1 when not kept.
  mutable int64_t fKnownPosition = -1;
  // With a kept position, a seek only records where the next transfer
  // starts and reads go to that position with pread, leaving the
  // descriptor's offset behind: a reader that jumps from header to header
  // pays one system call per jump, not two. Writes, seeks from the end and
  // Handle() bring the offset along first.
  mutable bool fSeekPending = false;
  // The size fstat gave when the file was opened, until the first transfer
  // or size query; -1 when not known.
  int64_t fSizeAtOpen = -1;
  void SyncOffset() const;
};

// Open modes of TFileStream: the low two bits choose the access, the share
// bits are accepted for the callers' sake, fmCreate creates or truncates.
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;
inline constexpr uint16_t fmCreate = 0xFF00;

class TFileStream : public THandleStream {
public:
  // Raises EFOpenError "Cannot open file "<name>". <system text>", or
  // EFCreateError "Cannot create file ..." with fmCreate. A folder is not a
  // file: opening one fails as an open error.
  TFileStream(const std::string& AFileName, uint16_t Mode);
  ~TFileStream() override;

  const std::string& FileName() const { return fFileName; }

  // The descriptor is the stream's own: whoever moves its offset with the
  // Handle directly must do so through Seek instead.

private:
  std::string fFileName;
};

// A stream over memory that someone else owns. Reads stop at Size; the
// position may go past the end (reads there return nothing). Writes go into
// the given memory and stop at its end; the size cannot change.
class TCustomMemoryStream : public TStream {
public:
  TCustomMemoryStream() = default;
  TCustomMemoryStream(const TCustomMemoryStream&) = delete;
  TCustomMemoryStream& operator=(const TCustomMemoryStream&) = delete;

  // Ptr must stay valid, with ASize bytes, while the stream uses it.
  void SetPointer(void* Ptr, int64_t ASize);
  void* Memory() const { return fMemory; }

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSize; }

  // The whole content, whatever the position.
  void SaveToStream(TStream& Stream);
  void SaveToFile(const std::string& FileName);

protected:
  void* fMemory = nullptr;
  int64_t fSize = 0;
  int64_t fPosition = 0;
};

// A memory stream that owns its buffer and grows it as it is written. Bytes
// that appear by growth (SetSize, or a write past the end) are zeros.
// A size the process cannot hold raises EOutOfMemory "Out of memory".
class TMemoryStream : public TCustomMemoryStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  int64_t Write(const void* Buffer, int64_t Count) override;
  // Truncates or grows; a position past the new end moves to it.
  // A negative size raises EStreamError.
  void SetSize(int64_t NewSize) override;
  int64_t Capacity() const { return fCapacity; }

  // Frees the buffer: size, position and capacity become 0.
  void Clear();
  // Replaces the content with the whole of Stream, read from its start.
  void LoadFromStream(TStream& Stream);
  void LoadFromFile(const std::string& FileName);

private:
  // The buffer belongs to this stream; a foreign pointer would be freed.
  using TCustomMemoryStream::SetPointer;
  // Makes room for at least Needed bytes; Exact skips the geometric margin.
  void Reserve(int64_t Needed, bool Exact);
  void SetCapacity(int64_t NewCapacity);
  // Maps the pages ahead of a growing write in one call each few MiB
  // instead of one fault per page.
  void PrefaultAhead(int64_t End);

  int64_t fCapacity = 0;
  // Bytes from the start whose pages are known to be mapped.
  int64_t fPrefaulted = 0;
};

}  // namespace vcl
