#include "platform/wic/jxr_module/jxr_decode_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wic/jxr_module/jxr_container.h"
#include "platform/wic/jxr_module/jxr_helper_protocol.h"

namespace jxrmodule {

namespace {

// Time a helper may take: enough for an honest file of the size (jxrlib
// decodes tens of megapixels a second), and never much past what any one
// load may cost, so that a decoder caught in a loop does not hold the
// caller for long.
int TimeLimitMs(uint64_t Pixels) { return int(5000 + std::min<uint64_t>(Pixels / 4000, 7000)); }

// Address space a helper may take: the rows it maps (OutputBytes) and room
// for the decoder's own buffers and the program.
uint64_t MemoryLimitBytes(uint64_t OutputBytes) { return OutputBytes + (uint64_t{512} << 20); }

// Runs the helper with Arguments; true when it answered a whole reply and
// ended normally. Reply is then the helper's answer, which may still be a
// refusal (Ok 0).
bool RunHelper(const std::vector<std::string>& Arguments, int InputFd, int OutputFd, int TimeLimit,
               uint64_t OutputBytes, THelperReply& Reply, std::string& Error) {
  subprocess::THelperRequest request;
  request.Program = HelperPath();
  request.Arguments = Arguments;
  request.InputFd = InputFd;
  request.OutputFd = OutputFd;
  request.TimeLimitMs = TimeLimit;
  request.MemoryLimitBytes = MemoryLimitBytes(OutputBytes);
  std::vector<uint8_t> bytes;
  switch (subprocess::RunHelper(request, bytes)) {
    case subprocess::TRunOutcome::Answered: break;
    case subprocess::TRunOutcome::NotAvailable: Error = "the HD Photo decode helper is not available"; return false;
    case subprocess::TRunOutcome::CannotStart: Error = "cannot start the HD Photo decode helper"; return false;
    case subprocess::TRunOutcome::TimedOut: Error = "the HD Photo decoder took too long"; return false;
    case subprocess::TRunOutcome::Crashed: Error = "the HD Photo decoder failed on damaged data"; return false;
    case subprocess::TRunOutcome::NoAnswer: Error = "the HD Photo decoder ended without an answer"; return false;
  }
  THelperReply reply;
  if (bytes.size() != sizeof reply) {
    Error = "the HD Photo decoder ended without an answer";
    return false;
  }
  std::memcpy(&reply, bytes.data(), sizeof reply);
  if (reply.Magic != HelperReplyMagic) {
    Error = "the HD Photo decoder ended without an answer";
    return false;
  }
  reply.Error[sizeof reply.Error - 1] = '\0';
  Reply = reply;
  return true;
}

// The reply's picture, checked as anything read from outside.
bool ReplyInfo(const THelperReply& Reply, TPictureInfo& Info, std::string& Error) {
  if (Reply.Ok != 1) {
    Error = Reply.Error[0] != '\0' ? Reply.Error : "not a readable HD Photo file";
    return false;
  }
  TPictureInfo info;
  info.Width = Reply.Width;
  info.Height = Reply.Height;
  info.Layout = wic::TPixelLayout(Reply.Layout);
  info.SourceBits = Reply.SourceBits;
  info.DpiX = Reply.DpiX;
  info.DpiY = Reply.DpiY;
  const uint64_t bytes = DecodeBufferBytes(info);
  if (Reply.Layout > uint32_t(wic::TPixelLayout::CMYK32) || bytes == 0 || bytes > MaxBufferBytes ||
      uint64_t{info.Width} * info.Height > MaxPixels || !(info.DpiX >= 0) || !(info.DpiY >= 0)) {
    Error = "the HD Photo decoder answered nonsense";
    return false;
  }
  Info = info;
  return true;
}

}  // namespace

const std::string& HelperPath() {
#ifdef BL_JXR_DECODE_HELPER
  const char* built = BL_JXR_DECODE_HELPER;
#else
  const char* built = nullptr;
#endif
  static const std::string path = subprocess::FindHelper(HelperFileName, reinterpret_cast<const void*>(&HelperPath), built);
  return path;
}

void TDecodedRows::Reset() {
  if (fd >= 0) close(fd);
  fd = -1;
  size = stride = releasedBytes = 0;
  firstKept = 0;
}

void TDecodedRows::Adopt(int Fd, size_t Size, size_t Stride) {
  Reset();
  fd = Fd;
  size = Size;
  stride = Stride;
}

bool TDecodedRows::ReadRow(uint32_t Y, uint8_t* Dest, size_t Count) const {
  if (fd < 0 || Y < firstKept || Count > stride) return false;
  const uint64_t at = uint64_t{Y} * stride;
  if (at > size || Count > size - at) return false;
  size_t got = 0;
  while (got < Count) {
    const ssize_t n = pread(fd, Dest + got, Count - got, off_t(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

void TDecodedRows::Release(uint32_t End) {
  if (fd < 0 || stride == 0) return;
  static const size_t page = size_t(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
  const uint64_t end = std::min<uint64_t>(uint64_t{End} * stride, size) / page * page;
  // A megabyte at a time: the rows' pages go back without a call per row.
  if (end <= releasedBytes || (end - releasedBytes < (uint64_t{1} << 20) && end < size / page * page)) return;
  // Pages given back read as zeros: every row with a byte in them counts
  // as gone, whatever the call answers.
  (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(releasedBytes), off_t(end - releasedBytes));
  releasedBytes = size_t(end);
  firstKept = uint32_t(std::min<uint64_t>((end + stride - 1) / stride, 0xFFFFFFFFu));
}

bool RemoteReadInfo(const TDecodeInput& Input, TPictureInfo& Info, std::string& Error) {
  THelperReply reply;
  return RunHelper({"info"}, Input.Fd(), -1, TimeLimitMs(0), 0, reply, Error) && ReplyInfo(reply, Info, Error);
}

bool RemoteDecode(const TDecodeInput& Input, const TPictureInfo& Info, uint32_t Scale, uint32_t Width, uint32_t Height,
                  TDecodedRows& Rows, std::string& Error) {
  Rows.Reset();
  const uint64_t bytes = DecodeBufferBytes(Info);
  if (bytes == 0 || bytes > MaxBufferBytes) {
    Error = "picture too large";
    return false;
  }
  // Pages of the memory file come into being as the helper writes them;
  // rows it never reaches read as zeros, but a failed decode is dropped
  // whole anyway.
  subprocess::TOutputFile output;
  if (!output.Create("hd-photo-rows", bytes)) {
    Error = "out of memory";
    return false;
  }
  THelperReply reply;
  TPictureInfo answered;
  if (!RunHelper({"decode", std::to_string(Scale), std::to_string(Width), std::to_string(Height)}, Input.Fd(),
                 output.Fd(), TimeLimitMs(uint64_t{Info.Width} * Info.Height), bytes, reply, Error) ||
      !ReplyInfo(reply, answered, Error))
    return false;
  if (answered.Width != Info.Width || answered.Height != Info.Height || answered.Layout != Info.Layout ||
      answered.SourceBits != Info.SourceBits) {
    Error = "the HD Photo decoder answered nonsense";
    return false;
  }
  // The helper has ended: the size it left is the size the rows are read from.
  if (output.Size() != int64_t(bytes)) {
    Error = "the HD Photo decoder answered nonsense";
    return false;
  }
  Rows.Adopt(output.Release(), size_t(bytes), size_t(DecodeRowBytes(Info)));
  return true;
}

}  // namespace jxrmodule
