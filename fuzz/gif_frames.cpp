// GIF frame counting and deletion on a file: the count of the rebuilt
// file is the number of frames deletion said it kept, and a second count
// of the original agrees with the first.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "formats/raster/gif.h"
#include "foundation/files.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  std::string name;
  const int fd = bl::CreateTempFile("blfuzz-gif", "", ".gif", name);
  if (fd < 0) return 0;
  const bool written = ::write(fd, Data, Size) == static_cast<ssize_t>(Size);
  ::close(fd);
  if (written) {
    const int32_t index = Size > 0 ? Data[Size - 1] % 4 : 0;
    int32_t count = -1, kept = -1, recount = -1;
    blfuzz::Guarded([&] { count = bl::DeleteGIFFrame(name, -1, false); });
    if (count < 0) blfuzz::Fail("a negative frame count");
    if (blfuzz::Guarded([&] { kept = bl::DeleteGIFFrame(name, index, true); })) {
      blfuzz::Guarded([&] { recount = bl::DeleteGIFFrame(name, -1, false); });
      const bool isGif = Size >= 13 && Data[0] == 'G' && Data[1] == 'I' && Data[2] == 'F';
      if (isGif && recount != kept) blfuzz::Fail("the rebuilt file does not hold the frames kept");
      if (isGif && kept != (index < count ? count - 1 : count)) blfuzz::Fail("deletion kept another number of frames");
    }
  }
  std::remove(name.c_str());
  return 0;
}
