// The desktop's cached thumbnails and theme icons: PNG bytes with their
// text chunks through the platform's own decoder, then shrunk to fit a
// thumbnail box.
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/fuzz_support.h"
#include "platform/shell/shell_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 24)) return 0;
  shell::TShellImage image;
  shell::TPngTexts texts;
  // Half the inputs stop at a mismatching text before the pixels.
  const bool strict = Size > 0 && (Data[Size - 1] & 1) != 0;
  const auto check = [&](const shell::TPngTexts& T) { return !strict || T.count("Thumb::URI") == 0; };
  if (!shell::DecodePngData(Data, Size, 256, image, &texts, check)) {
    if (!image.Empty()) blfuzz::Fail("bad decode");
    return 0;
  }
  if (image.Width < 1 || image.Height < 1 || image.Width > 256 || image.Height > 256 ||
      image.Pixels.size() != static_cast<size_t>(image.Width) * image.Height * 4)
    blfuzz::Fail("bad decode");
  int32_t w = 0, h = 0;
  shell::FitSize(image.Width, image.Height, 48, 40, w, h);
  if (w < 1 || h < 1 || w > 48 || h > 40) blfuzz::Fail("bad decode");
  const shell::TShellImage small = shell::ShrinkImage(image, w, h);
  if (small.Width != w || small.Height != h || small.Pixels.size() != static_cast<size_t>(w) * h * 4) blfuzz::Fail("bad decode");
  return 0;
}
