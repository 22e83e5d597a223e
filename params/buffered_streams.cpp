#include "params/buffered_streams.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/defs.h"

namespace bl {

namespace {

// Offsets come from file headers; a sum beyond the 64-bit range stops at
// its edge instead of wrapping to the other end of the stream.
int64_t AddClamped(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace

// ---- TBLBufferedReadStream

TBLBufferedReadStream::TBLBufferedReadStream(vcl::TStream& InputStream, int32_t BufferSize,
                                             bool UseRelativePosition)
    : fStream(&InputStream), fBufferSize(std::max(BufferSize, int32_t{0})) {
  // A stream that cannot tell its size (-1) reads as empty, and one whose
  // position lies past its end reads as if it were at the end.
  fSize = std::max(fStream->Size(), int64_t{0});
  fPosition = std::clamp(fStream->Position(), int64_t{0}, fSize);
  fRelativePosition = UseRelativePosition ? fPosition : 0;
  if (fBufferSize > 0) fMemory = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(fBufferSize));
  Fill();
}

TBLBufferedReadStream::~TBLBufferedReadStream() {
  // The caller goes on right after the last byte delivered, not at the end
  // of the last fill.
  try {
    fStream->Seek(fPosition, vcl::soBeginning);
  } catch (...) {
  }
}

void TBLBufferedReadStream::Fill(int64_t AtLeast) {
  if (fBufferSize <= 0) return;
  const int64_t length = fFillSize > 0 ? std::clamp(std::max(static_cast<int64_t>(fFillSize), AtLeast), int64_t{1},
                                                    static_cast<int64_t>(fBufferSize))
                                       : fBufferSize;
  fBufferEnd = static_cast<int32_t>(length);
  const int64_t want = std::clamp(fSize - fPosition, int64_t{0}, length);
  int64_t got = 0;
  if (want > 0) {
    fStream->Seek(fPosition, vcl::soBeginning);
    got = std::clamp(fStream->Read(fMemory.get(), want), int64_t{0}, want);
  }
  // The size taken at creation bounds every read; should the stream have
  // shrunk since, the missing bytes read as zeros, not as an older fill.
  if (got < want) std::memset(fMemory.get() + got, 0, static_cast<size_t>(want - got));
  fPositionBuf = 0;
}

void TBLBufferedReadStream::ReadDirect(uint8_t* Buffer, int64_t Count) {
  fStream->Seek(fPosition, vcl::soBeginning);
  const int64_t got = std::clamp(fStream->Read(Buffer, Count), int64_t{0}, Count);
  if (got < Count) std::memset(Buffer + got, 0, static_cast<size_t>(Count - got));
  fPosition += Count;
  if (fBufferSize > 0) {
    // The buffer takes the last bufferful just read, so that it again holds
    // the bytes before fPosition and a short step back needs no refill.
    std::memcpy(fMemory.get(), Buffer + Count - fBufferSize, static_cast<size_t>(fBufferSize));
    fPositionBuf = fBufferSize;
    fBufferEnd = fBufferSize;
  }
}

int64_t TBLBufferedReadStream::ReadBuffered(void* Buffer, int64_t Count) {
  fOverPosition = false;
  const int64_t remaining = fSize - fPosition;
  if (Count > remaining) {
    fOverPosition = true;
    Count = remaining;
  }
  if (Count < 1) return 0;

  auto* out = static_cast<uint8_t*>(Buffer);
  const int64_t held = std::min(Count, static_cast<int64_t>(fBufferEnd - fPositionBuf));
  if (held > 0) {
    std::memcpy(out, fMemory.get() + fPositionBuf, static_cast<size_t>(held));
    fPositionBuf += static_cast<int32_t>(held);
    fPosition += held;
  }
  const int64_t rest = Count - held;
  if (rest == 0) return Count;
  // What does not fit into the buffer would only be copied twice.
  if (rest >= fBufferSize) {
    ReadDirect(out + held, rest);
    return Count;
  }
  Fill(rest);
  std::memcpy(out + held, fMemory.get(), static_cast<size_t>(rest));
  fPositionBuf = static_cast<int32_t>(rest);
  fPosition += rest;
  return Count;
}

int64_t TBLBufferedReadStream::Write(const void*, int64_t) {
  throw EBLException("TBLBufferedReadStream cannot write!");
}

int64_t TBLBufferedReadStream::Seek(int64_t Offset, vcl::TSeekOrigin Origin) {
  fOverPosition = false;
  int64_t target;
  switch (Origin) {
    case vcl::soBeginning: target = AddClamped(fRelativePosition, Offset); break;
    case vcl::soCurrent: target = AddClamped(fPosition, Offset); break;
    // Either sign counts backwards from the end.
    case vcl::soEnd: target = Offset < 0 ? AddClamped(fSize, Offset) : fSize - Offset; break;
    default: target = fPosition; break;
  }
  // Nothing before the origin belongs to this stream, in relative mode too.
  if (target < fRelativePosition) target = fRelativePosition;
  if (target >= fSize) {
    target = fSize;
    fOverPosition = true;
  }
  // Asking for the position moves nothing and must not refill.
  if (target != fPosition) {
    const int64_t index = target - fPosition + fPositionBuf;
    if (index >= 0 && index < fBufferEnd) {
      fPositionBuf = static_cast<int32_t>(index);
      fPosition = target;
    } else {
      fPosition = target;
      Fill();
    }
  }
  return fPosition - fRelativePosition;
}

// ---- TBLBufferedWriteStream

TBLBufferedWriteStream::TBLBufferedWriteStream(vcl::TStream& OutputStream, int32_t BufferSize)
    : fStream(&OutputStream), fBufferSize(std::max(BufferSize, int32_t{0})) {
  if (fBufferSize > 0) fMemory = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(fBufferSize));
}

TBLBufferedWriteStream::~TBLBufferedWriteStream() {
  try {
    Flush();
  } catch (...) {
  }
}

int64_t TBLBufferedWriteStream::Read(void*, int64_t) {
  throw EBLException("TBLBufferedWriteStream cannot read!");
}

int64_t TBLBufferedWriteStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const auto* in = static_cast<const uint8_t*>(Buffer);
  if (fBufferSize == 0) {
    fStream->WriteBuffer(in, Count);
    return Count;
  }
  int64_t left = Count;
  while (left > 0) {
    if (fBufferPos == 0 && left >= fBufferSize) {
      // A whole block goes out straight from the caller's memory: the same
      // writes reach the underlying stream, without the copy.
      fStream->WriteBuffer(in, fBufferSize);
      in += fBufferSize;
      left -= fBufferSize;
      continue;
    }
    const int32_t n = static_cast<int32_t>(std::min(left, static_cast<int64_t>(fBufferSize - fBufferPos)));
    std::memcpy(fMemory.get() + fBufferPos, in, static_cast<size_t>(n));
    fBufferPos += n;
    in += n;
    left -= n;
    if (fBufferPos == fBufferSize) Flush();
  }
  return Count;
}

void TBLBufferedWriteStream::Flush() {
  if (fBufferPos == 0) return;
  // Emptied first: bytes the stream refused once are not offered again by
  // the destructor.
  const int32_t n = fBufferPos;
  fBufferPos = 0;
  fStream->WriteBuffer(fMemory.get(), n);
}

int64_t TBLBufferedWriteStream::Seek(int64_t Offset, vcl::TSeekOrigin Origin) {
  if (Origin == vcl::soCurrent && Offset == 0) {
    const int64_t pos = fStream->Seek(0, vcl::soCurrent);
    return pos < 0 ? pos : pos + fBufferPos;
  }
  Flush();
  return fStream->Seek(Offset, Origin);
}

int64_t TBLBufferedWriteStream::Size() {
  // The held bytes go to the underlying stream's position when flushed.
  const int64_t pos = fStream->Seek(0, vcl::soCurrent);
  const int64_t size = fStream->Size();
  if (pos < 0 || size < 0) return size;
  return std::max(size, pos + fBufferPos);
}

}  // namespace bl
