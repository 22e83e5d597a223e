// GIF animations composed by the I/O component: the first input byte picks
// the frame, the rest is the file. The composed load must write every pixel
// it hands back; and stepping to that frame through the frame cache must
// give what one load of it gives, or fail where it fails.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bitmap/bitmap.h"
#include "foundation/streams.h"
#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"

namespace {

struct TPicture {
  bool Ok = false;
  int32_t Count = 0;
  std::string Pixels;
};

TPicture Picture(bl::TPelmoraIO& IO, int32_t Count) {
  TPicture p;
  p.Ok = !IO.Aborting();
  p.Count = Count;
  bl::TBLBitmap& b = *IO.BLBitmap();
  if (!p.Ok || b.Width() * static_cast<int64_t>(b.Height()) > (1 << 20)) return p;
  p.Pixels = std::to_string(b.Width()) + "x" + std::to_string(b.Height()) + ":" +
             std::to_string(static_cast<int>(b.PixelFormat()));
  bl::TBLBitmap* alpha = b.AlphaChannelOpt();
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const bl::TRGB c = b.GetPixels(x, y);
      p.Pixels += static_cast<char>(c.r);
      p.Pixels += static_cast<char>(c.g);
      p.Pixels += static_cast<char>(c.b);
      p.Pixels += static_cast<char>(alpha != nullptr ? alpha->GetPixels_bl8(x, y) : 255);
    }
  return p;
}

// The frame Target of the file, composed in one load or step by step.
TPicture LoadFile(const std::string& Path, int32_t Target, bool Stepping) {
  TPicture last;
  bl::TPelmoraIO io;
  io.SetGIFFrameCaching(Stepping ? bl::blfcAlways : bl::blfcNever);
  blfuzz::Guarded([&] {
    for (int32_t n = Stepping ? 0 : Target; n <= Target; ++n) {
      io.Params().SetGIF_ImageIndex(n);
      last = TPicture{};  // what an exception leaves
      const int32_t count = io.LoadFromFileGIF(Path);
      // A step that fails keeps nothing to go on from: the next one starts
      // afresh. The last step is what counts.
      last = Picture(io, count);
    }
  });
  return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size < 2 || Size > (1u << 20)) return 0;
  const int32_t target = Data[0] % 8;
  const uint8_t* gif = Data + 1;
  const auto size = static_cast<int32_t>(Size - 1);

  blfuzz::CheckFullLoad([&](bl::TPelmoraIO& io) {
    io.Params().SetGIF_ImageIndex(target);
    bl::TBLMemStream stream(gif, size);
    io.LoadFromStreamGIF(stream);
    return !io.Aborting();
  });

  char path[] = "/tmp/gif_compose_fuzz.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  const bool written = write(fd, gif, static_cast<size_t>(size)) == size;
  close(fd);
  if (written) {
    const TPicture once = LoadFile(path, target, false);
    const TPicture stepped = LoadFile(path, target, true);
    if (once.Ok != stepped.Ok || once.Count != stepped.Count || once.Pixels != stepped.Pixels)
      blfuzz::Fail("stepping through the frame cache gives another picture than one load");
  }
  unlink(path);
  return 0;
}
