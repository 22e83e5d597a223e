// Buffered read and write streams. Format readers parse headers and tags in
// many small reads and writers emit rows in small pieces; these streams put a
// memory buffer between them and the underlying stream, which they never own.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/rtl/streams.h"

namespace bl {

// Reads through a buffer of BufferSize bytes. The underlying stream's size is
// taken once at creation and bounds every read: reading or seeking to the end
// or past it is cut there and reported through OverPosition, never raised.
//
// In relative mode the stream presents the underlying stream from its
// position at creation on, so an image embedded at some offset of a larger
// stream reads as if it started at 0; Seek, Position and Size are relative
// and no seek goes before that origin.
//
// When the stream is freed the underlying stream is left just after the last
// byte delivered, so a caller can go on reading from there.
class TBLBufferedReadStream : public vcl::TStream {
public:
  // A BufferSize of 0 (or less) reads straight from the underlying stream.
  TBLBufferedReadStream(vcl::TStream& InputStream, int32_t BufferSize, bool UseRelativePosition = false);
  ~TBLBufferedReadStream() override;
  TBLBufferedReadStream(const TBLBufferedReadStream&) = delete;
  TBLBufferedReadStream& operator=(const TBLBufferedReadStream&) = delete;

  // One byte that is already in the buffer takes the inline path: no loop,
  // and no virtual call at all where the caller knows this class.
  int64_t Read(void* Buffer, int64_t Count) final {
    if (Count == 1 && fPositionBuf < fBufferEnd && fPosition < fSize) {
      fOverPosition = false;
      *static_cast<uint8_t*>(Buffer) = fMemory[static_cast<size_t>(fPositionBuf++)];
      ++fPosition;
      return 1;
    }
    return ReadBuffered(Buffer, Count);
  }
  // Raises EBLException "TBLBufferedReadStream cannot write!".
  int64_t Write(const void* Buffer, int64_t Count) final;
  // A target before the origin goes to the origin; one at or past the end
  // goes to the end and sets OverPosition. A positive offset from soEnd
  // counts backwards as well.
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) final;
  // Taken from the size remembered at creation; no seeking, no refill.
  int64_t Size() final { return fSize - fRelativePosition; }

  // Set when the last Read or Seek reached or passed the end.
  bool OverPosition() const { return fOverPosition; }

  // How many bytes a refill reads (never more than the buffer, never fewer
  // than the read that asks for it); 0 or less reads a whole buffer. A
  // reader that jumps from header to header over large data asks for few,
  // so that it does not copy the data it skips.
  void SetFillSize(int32_t Bytes) { fFillSize = Bytes; }
  int32_t FillSize() const { return fFillSize; }
  int32_t BufferSize() const { return fBufferSize; }

private:
  int64_t ReadBuffered(void* Buffer, int64_t Count);
  // Reads Count bytes at fPosition into Buffer, past the buffer.
  void ReadDirect(uint8_t* Buffer, int64_t Count);
  // Refills from fPosition on, with at least AtLeast bytes (at most the
  // buffer's size).
  void Fill(int64_t AtLeast = 0);

  vcl::TStream* fStream;
  int32_t fBufferSize;
  int32_t fFillSize = 0;
  // How much of the buffer the last fill made valid (bytes past the end of
  // the stream count, as reads never deliver them).
  int32_t fBufferEnd = 0;
  std::unique_ptr<uint8_t[]> fMemory;
  // Absolute position in the underlying stream of the next byte to deliver.
  int64_t fPosition;
  // Index in the buffer of the next byte to deliver; the buffer holds the
  // underlying bytes from fPosition - fPositionBuf on.
  int32_t fPositionBuf = 0;
  int64_t fSize;
  // Origin of the positions reported: the creation position in relative
  // mode, else 0.
  int64_t fRelativePosition;
  bool fOverPosition = false;
};

// Collects writes in a block of BufferSize bytes and passes it on whole.
// Held bytes go out when the block is full, on Flush, on Seek and when the
// stream is freed.
class TBLBufferedWriteStream : public vcl::TStream {
public:
  // A BufferSize of 0 (or less) writes straight through.
  TBLBufferedWriteStream(vcl::TStream& OutputStream, int32_t BufferSize);
  // Flushes; a failure here is swallowed, since a destructor must not
  // raise. Call Flush first to learn of it.
  ~TBLBufferedWriteStream() override;
  TBLBufferedWriteStream(const TBLBufferedWriteStream&) = delete;
  TBLBufferedWriteStream& operator=(const TBLBufferedWriteStream&) = delete;

  // Raises EBLException "TBLBufferedWriteStream cannot read!".
  int64_t Read(void* Buffer, int64_t Count) final;
  // Returns Count; a failing block write raises the underlying stream's
  // EWriteError.
  int64_t Write(const void* Buffer, int64_t Count) final;
  // Flushes, then seeks the underlying stream. Asking for the position
  // (offset 0 from soCurrent) does not flush: writers ask for it often.
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) final;
  // Counts the held bytes without flushing them.
  int64_t Size() final;

  // Writes the held bytes, if any; raises EWriteError when the underlying
  // stream takes fewer. The block is empty afterwards either way.
  void Flush();

private:
  vcl::TStream* fStream;
  std::unique_ptr<uint8_t[]> fMemory;
  int32_t fBufferSize;
  // Bytes held in the block.
  int32_t fBufferPos = 0;
};

}  // namespace bl
