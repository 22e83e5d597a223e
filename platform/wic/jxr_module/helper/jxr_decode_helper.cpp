// The HD Photo decode helper: reads one file's header or decodes its rows
// with jxrlib in a process of its own, for the HD Photo module
// (platform/wic/jxr_module/jxr_helper_protocol.h says how they talk). A
// damaged file that faults jxrlib ends this process, never the caller.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/subprocess/helper_channel.h"
#include "platform/wic/jxr_module/jxr_codec.h"
#include "platform/wic/jxr_module/jxr_helper_protocol.h"

namespace {

using namespace jxrmodule;

// Serves one request given on the command line, either info or decode, and sends one reply through
// Answer, which ends the process, so nothing after a failed check runs. Both modes map the input
// and fill the reply from the picture's header. Decode then checks its arguments against that
// header and writes the rows into the shared output mapping.
[[noreturn]] void Answer(THelperReply Reply, const std::string& Error = {}) {
  if (!Error.empty()) {
    Reply.Ok = 0;
    std::strncpy(Reply.Error, Error.c_str(), sizeof Reply.Error - 1);
  }
  subprocess::EndWithReply(Reply);
}

bool Number(const char* Text, uint32_t& Value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(Text, &end, 10);
  // Refuses empty text, trailing characters as in "12x", and values the cast would cut: 4294967296
  // would become 0.
  if (errno != 0 || end == Text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  Value = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  THelperReply reply;
  const bool info = argc == 2 && std::strcmp(argv[1], "info") == 0;
  const bool decode = argc == 5 && std::strcmp(argv[1], "decode") == 0;
  if (!info && !decode) Answer(reply, "bad request");
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!subprocess::MapHelperInput(data, size)) Answer(reply, "no file");

  TPictureInfo picture;
  std::string error;
  if (!ReadPictureInfo(data, size, picture, error)) Answer(reply, error);
  reply.Width = picture.Width;
  reply.Height = picture.Height;
  reply.Layout = uint32_t(picture.Layout);
  reply.SourceBits = picture.SourceBits;
  reply.DpiX = picture.DpiX;
  reply.DpiY = picture.DpiY;
  // Set before decoding; a later error passed to Answer puts it back to 0.
  reply.Ok = 1;
  if (info) Answer(reply);

  uint32_t scale = 0, width = 0, height = 0;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, 6 & 5 is 4. Zero would pass
  // that test, so it is refused separately.
  if (!Number(argv[2], scale) || !Number(argv[3], width) || !Number(argv[4], height) || scale == 0 || scale > 256 ||
      (scale & (scale - 1)) != 0 || width != ReducedSide(picture.Width, scale) ||
      height != ReducedSide(picture.Height, scale))
    Answer(reply, "bad request");
  // Sized for the full picture at any scale, padded to 16: 100 x 50 at 24 bits takes 336 x 64 =
  // 21504 bytes.
  const uint64_t bytes = DecodeBufferBytes(picture);
  struct stat out {};
  if (bytes == 0 || bytes > MaxBufferBytes || fstat(subprocess::HelperOutputFd, &out) != 0 || uint64_t(out.st_size) != bytes)
    Answer(reply, "no room for the rows");
  // Shared, so the rows reach the output descriptor's file; a private mapping would lose them at
  // exit.
  void* rows = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, subprocess::HelperOutputFd, 0);
  if (rows == MAP_FAILED) Answer(reply, "out of memory");
  if (!DecodePicture(data, size, picture, scale, width, height, static_cast<uint8_t*>(rows),
                     size_t(DecodeRowBytes(picture)), error))
    Answer(reply, error);
  Answer(reply);
}
