/*
 * Reads the structure of a GIF piece by piece from a stream and swaps a finished GIF into place on
 * disk. Each parsing routine consumes its piece at the stream's current position and takes End as
 * the limit; ReadFully parks a short read at End, so the next block kind is gbEnd. TGIFFrameReader
 * chains them: Open reads the screen, NextFrame runs through extensions to an image descriptor,
 * then SkipFrame, DecodeFrame or DecodeFrameRows consumes the data. fDataPending records whether
 * that has happened, and NextFrame skips what is still pending. The stream position is shared
 * state, so callers must not move it between calls.
 */
#include "formats/raster/gif_blocks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/files.h"
#include "foundation/probe_io.h"
#include "formats/raster/gif_lzw.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Clamped to 0 for a position beyond End, so that no negative byte count reaches a read.
int64_t Left(vcl::TStream& Stream, int64_t End) { return std::max<int64_t>(0, End - Stream.Position()); }

// Reads Count bytes only when all of them are there; otherwise moves to End.
bool ReadFully(vcl::TStream& Stream, int64_t End, void* Buffer, int64_t Count) {
  if (Left(Stream, End) < Count || !ReadExact(Stream, Buffer, Count)) {
    Stream.SetPosition(End);
    return false;
  }
  return true;
}

bool ReadByte(vcl::TStream& Stream, int64_t End, uint8_t& Value) { return ReadFully(Stream, End, &Value, 1); }

// A frame without any colour table has indices but no colours: they are
// shown as a grey ramp over the frame's code size, so the picture stays
// visible instead of a black field.
const TGIFColorTable& TablelessColors() {
  // Built once, on first use; being static, it can be handed out by reference.
  static const TGIFColorTable table = [] {
    TGIFColorTable t{};
    for (int i = 0; i < 256; ++i) t[i] = TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
    return t;
  }();
  return table;
}

}  // namespace

int64_t GIFStreamEnd(vcl::TStream& Stream) { return Stream.Size(); }

int32_t ReadGIFColorTable(vcl::TStream& Stream, int64_t End, int32_t Bits, TGIFColorTable& Table) {
  Table.fill(TRGB{});
  // The clamp keeps count within 2 to 256, so that count * 3 fits the 768 bytes of rgb. Bits 3
  // gives 8 entries, or 24 bytes.
  const int32_t count = 1 << std::clamp(Bits, 1, 8);
  uint8_t rgb[256 * 3];
  const int64_t want = std::min<int64_t>(int64_t{count} * 3, Left(Stream, End));
  const int64_t got = std::max<int64_t>(0, Stream.Read(rgb, want));
  // Only whole entries count: a table cut after 10 bytes yields 3, and the tenth byte is dropped.
  const int32_t entries = static_cast<int32_t>(got / 3);
  for (int32_t i = 0; i < entries; ++i) Table[i] = TRGB{rgb[i * 3 + 2], rgb[i * 3 + 1], rgb[i * 3]};
  return entries;
}

bool ReadGIFScreen(vcl::TStream& Stream, int64_t End, TGIFScreen& Screen) {
  uint8_t h[13];
  if (!ReadFully(Stream, End, h, 13) || std::memcmp(h, "GIF", 3) != 0) return false;
  Screen.Version.assign(reinterpret_cast<const char*>(h), 6);
  Screen.Width = GetLE16(h + 6);
  Screen.Height = GetLE16(h + 8);
  Screen.Packed = h[10];
  Screen.BackgroundIndex = h[11];
  Screen.Ratio = h[12];
  Screen.HasGlobalTable = (h[10] & 0x80) != 0;
  Screen.GlobalTable.fill(TRGB{});
  // The low three bits hold the size less one: 7 gives 8 bits, 256 colours. This is set even
  // without a global table, so HasGlobalTable must be tested first.
  Screen.GlobalTableBits = (h[10] & 7) + 1;
  Screen.GlobalTableRead = 0;
  if (Screen.HasGlobalTable)
    Screen.GlobalTableRead = ReadGIFColorTable(Stream, End, Screen.GlobalTableBits, Screen.GlobalTable);
  return true;
}

TGIFBlockKind ReadGIFBlockKind(vcl::TStream& Stream, int64_t End) {
  uint8_t b = 0;
  if (!ReadByte(Stream, End, b)) return gbEnd;
  switch (b) {
    case kGIFImageSeparator: return gbImage;
    case kGIFExtensionIntroducer: return gbExtension;
    case kGIFTrailer: return gbTrailer;
    default: return gbOther;
  }
}

bool ReadGIFImageDescriptor(vcl::TStream& Stream, int64_t End, TGIFImageDescriptor& Descriptor) {
  uint8_t d[9];
  if (!ReadFully(Stream, End, d, 9)) return false;
  Descriptor.Left = GetLE16(d);
  Descriptor.Top = GetLE16(d + 2);
  Descriptor.Width = GetLE16(d + 4);
  Descriptor.Height = GetLE16(d + 6);
  Descriptor.Packed = d[8];
  Descriptor.Interlaced = (d[8] & 0x40) != 0;
  Descriptor.HasLocalTable = (d[8] & 0x80) != 0;
  Descriptor.LocalTableBits = (d[8] & 7) + 1;
  Descriptor.LocalTableRead = 0;
  // The frame reader reuses one descriptor, so the colours of an earlier frame have to be cleared.
  Descriptor.LocalTable.fill(TRGB{});
  if (Descriptor.HasLocalTable)
    Descriptor.LocalTableRead = ReadGIFColorTable(Stream, End, Descriptor.LocalTableBits, Descriptor.LocalTable);
  return true;
}

// pos mirrors the stream position. With the bytes 2, a, b, 0 at position 10, the length read moves
// pos to 11, the seek to 13, and the empty block ends it at 14.
bool SkipGIFSubBlocks(vcl::TStream& Stream, int64_t End) {
  int64_t pos = Stream.Position();
  for (;;) {
    uint8_t length = 0;
    if (pos >= End || Stream.Read(&length, 1) != 1) {
      Stream.SetPosition(End);
      return false;
    }
    ++pos;
    if (length == 0) return true;
    // A sub-block ending exactly at End passes here, then fails in the next round because no
    // terminator follows.
    if (End - pos < length) {
      Stream.SetPosition(End);
      return false;
    }
    pos += length;
    if (Stream.Seek(pos, vcl::soBeginning) != pos) return false;
  }
}

bool SkipGIFImageData(vcl::TStream& Stream, int64_t End) {
  uint8_t minCodeSize = 0;
  return ReadByte(Stream, End, minCodeSize) && SkipGIFSubBlocks(Stream, End);
}

bool ReadGIFControl(vcl::TStream& Stream, int64_t End, TGIFControl& Control) {
  uint8_t size = 0;
  if (!ReadByte(Stream, End, size)) return false;
  // A length byte states at most 255, so any block fits.
  uint8_t block[255];
  if (!ReadFully(Stream, End, block, size)) return false;
  // Reset only once the block is in, so a cut block leaves Control untouched, while a block under
  // 4 bytes clears an earlier control.
  Control = TGIFControl{};
  if (size >= 4) {
    Control.Present = true;
    Control.Packed = block[0];
    Control.Delay = GetLE16(block + 1);
    Control.TransparentIndex = block[3];
  }
  return SkipGIFSubBlocks(Stream, End);
}

bool ReadGIFComment(vcl::TStream& Stream, int64_t End, std::vector<std::string>& Lines) {
  uint8_t block[255];
  for (;;) {
    uint8_t length = 0;
    if (!ReadByte(Stream, End, length)) return false;
    if (length == 0) return true;
    if (!ReadFully(Stream, End, block, length)) return false;
    const auto* text = reinterpret_cast<const char*>(block);
    const size_t n = strnlen(text, length);
    if (n > 0) Lines.push_back(vcl::AnsiToUtf8(std::string_view(text, n)));
  }
}

bool ReadGIFApplication(vcl::TStream& Stream, int64_t End, std::optional<uint16_t>& LoopCount) {
  uint8_t size = 0;
  if (!ReadByte(Stream, End, size)) return false;
  uint8_t block[255];
  if (!ReadFully(Stream, End, block, size)) return false;
  // Decided before the loop, because block is reused for the data sub-blocks.
  const bool looping = size == 11 && std::memcmp(block, "NETSCAPE2.0", 11) == 0;
  bool first = true;
  for (;;) {
    uint8_t length = 0;
    if (!ReadByte(Stream, End, length)) return false;
    if (length == 0) return true;
    if (!ReadFully(Stream, End, block, length)) return false;
    // Only the first data sub-block counts: bytes 1, 5, 0 give a count of 5.
    if (looping && first && length >= 3 && block[0] == 1) LoopCount = GetLE16(block + 1);
    first = false;
  }
}

void ReplaceGIFFile(const std::string& FileName, const void* Data, int64_t Size) {
  // Throws in every case, so nothing after a call to it runs.
  auto fail = [&](int Error) {
    throw vcl::EFCreateError(vcl::Format(vcl::rtlconsts::SFCreateErrorEx, {FileName, vcl::SysErrorMessage(Error)}));
  };
  std::string folder = vcl::ExtractFilePath(FileName);
  // A bare file name is relative to the current folder; the temporary file must be there too, as
  // rename cannot cross file systems.
  if (folder.empty()) folder = "./";
  std::string work;
  const int fd = CreateTempFile(".~" + vcl::ExtractFileName(FileName), folder, ".tmp", work);
  if (fd < 0) fail(errno);
  struct stat st {};
  // The mask drops the file type bits. With no old file, stat fails and the temporary file keeps
  // its own mode.
  if (::stat(FileName.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  const auto* p = static_cast<const uint8_t*>(Data);
  int64_t done = 0;
  int error = 0;
  while (done < Size) {
    const ssize_t n = ::write(fd, p + done, static_cast<size_t>(std::min<int64_t>(Size - done, int64_t{1} << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so a full disk is reported instead of looping forever.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += n;
  }
  // close can report a delayed write error, which must stop the rename; an earlier error takes
  // precedence.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(work.c_str(), FileName.c_str()) != 0) error = errno;
  // The code was saved in error because unlink may change errno.
  if (error != 0) {
    ::unlink(work.c_str());
    fail(error);
  }
}

// ---- TGIFFrameReader ----

TGIFFrameReader::TGIFFrameReader(vcl::TStream& Stream) : fStream(Stream) {}

bool TGIFFrameReader::Open() {
  fEnd = GIFStreamEnd(fStream);
  fFrameIndex = -1;
  fDataPending = false;
  fFinished = false;
  fCut = false;
  fComments.clear();
  fLoopCount.reset();
  if (!ReadGIFScreen(fStream, fEnd, fScreen)) return false;
  // Nothing follows the header. NextFrame would meet gbEnd, which does not set fCut, so it is
  // recorded here.
  if (fStream.Position() >= fEnd) fCut = true;
  return true;
}

const TGIFColorTable& TGIFFrameReader::FrameTable() const {
  if (fDescriptor.HasLocalTable) return fDescriptor.LocalTable;
  if (fScreen.HasGlobalTable) return fScreen.GlobalTable;
  return TablelessColors();
}

// Must choose in the same order as FrameTable, or the size would describe another table.
int32_t TGIFFrameReader::FrameTableBits() const {
  if (fDescriptor.HasLocalTable) return fDescriptor.LocalTableBits;
  if (fScreen.HasGlobalTable) return fScreen.GlobalTableBits;
  return 8;
}

bool TGIFFrameReader::NextFrame() {
  if (fFinished) return false;
  // The frame whose data is cut here was already counted when its descriptor was read.
  if (fDataPending && !SkipFrame()) {
    fFinished = fCut = true;
    return false;
  }
  // A control belongs to one image only and must not carry over to the next.
  fPendingControl = TGIFControl{};
  for (;;) {
    switch (ReadGIFBlockKind(fStream, fEnd)) {
      case gbImage:
        if (!ReadGIFImageDescriptor(fStream, fEnd, fDescriptor)) {
          fFinished = fCut = true;
          return false;
        }
        // Advanced only after the 9 descriptor bytes were read, so a cut descriptor is not
        // counted.
        ++fFrameIndex;
        fControl = fPendingControl;
        fDataPending = true;
        return true;
      case gbExtension: {
        uint8_t label = 0;
        bool ok = ReadByte(fStream, fEnd, label);
        if (ok) {
          if (label == kGIFControlLabel)
            ok = ReadGIFControl(fStream, fEnd, fPendingControl);
          else if (label == kGIFCommentLabel)
            ok = ReadGIFComment(fStream, fEnd, fComments);
          else if (label == kGIFApplicationLabel)
            ok = ReadGIFApplication(fStream, fEnd, fLoopCount);
          else
            ok = SkipGIFSubBlocks(fStream, fEnd);
        }
        if (!ok) {
          fFinished = fCut = true;
          return false;
        }
        break;
      }
      case gbTrailer:
        fFinished = true;
        return false;
      // Data that runs out between blocks ends the walk as a trailer does, leaving fCut as it was.
      case gbEnd:
        fFinished = true;
        return false;
      case gbOther:
        break;
    }
  }
}

bool TGIFFrameReader::SkipFrame() {
  // Makes a repeated call harmless: ReadFrame also skips after a failed decode, when the data is
  // already consumed.
  if (!fDataPending) return true;
  fDataPending = false;
  return SkipGIFImageData(fStream, fEnd);
}

bool TGIFFrameReader::DecodeFrame(std::vector<uint8_t>& Indices) {
  if (!fDataPending) return false;
  fDataPending = false;
  const int32_t w = fDescriptor.Width, h = fDescriptor.Height;
  const uint8_t fill = fControl.Transparent() ? fControl.TransparentIndex : 0;
  // Multiplied as size_t, since 65535 x 65535 overflows int32_t.
  Indices.assign(static_cast<size_t>(w) * static_cast<size_t>(h), fill);
  const int64_t start = fStream.Position();
  // The decoder also refuses data that gives no pixel.
  DecodeGIFLZW(fStream, h, w, fDescriptor.Interlaced, Indices.data(), false);
  // An unmoved stream is the sign of refusal; the data is then skipped by its sub-blocks so that
  // the walk can go on.
  if (fStream.Position() == start) {
    SkipGIFImageData(fStream, fEnd);
    return false;
  }
  return true;
}

bool TGIFFrameReader::DecodeFrameRows(const TGIFRowPut& Put, bool* Cut) {
  // Cleared before the pending test, so the caller reads a defined value even when no frame is
  // waiting.
  if (Cut != nullptr) *Cut = false;
  if (!fDataPending) return false;
  fDataPending = false;
  if (DecodeGIFLZWRows(fStream, fDescriptor.Height, fDescriptor.Width, fDescriptor.Interlaced, Put, Cut)) return true;
  SkipGIFImageData(fStream, fEnd);
  return false;
}

// Frames visited before the call are included, since the count comes from fFrameIndex.
int32_t TGIFFrameReader::WalkToEnd() {
  while (NextFrame()) {
  }
  return FramesSeen();
}

}  // namespace bl
