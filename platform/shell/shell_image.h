// The pictures the desktop keeps for files (cached thumbnails, theme icons)
// are PNG files. This decodes them with libpng, with their text chunks,
// into plain 8-bit BGRA pixels, and shrinks them to fit a box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace shell {

// Top row first, 4 bytes a pixel: blue, green, red, alpha (not
// premultiplied; 255 throughout for a picture without alpha).
struct TShellImage {
  int32_t Width = 0;
  int32_t Height = 0;
  bool HasAlpha = false;
  std::vector<uint8_t> Pixels;

  bool Empty() const { return Width <= 0 || Height <= 0; }
  uint8_t* Row(int32_t Y) { return Pixels.data() + static_cast<size_t>(Y) * static_cast<size_t>(Width) * 4; }
  const uint8_t* Row(int32_t Y) const {
    return Pixels.data() + static_cast<size_t>(Y) * static_cast<size_t>(Width) * 4;
  }
};

// Keyword -> text of the tEXt, zTXt and iTXt chunks, before and after the
// pixels (the first of a repeated keyword counts).
using TPngTexts = std::map<std::string, std::string>;

// Decides from the texts before the pixels whether the pixels are worth
// decoding: true goes on, false stops the read (DecodePngFile then fails).
using TPngTextCheck = std::function<bool(const TPngTexts& Texts)>;

// The picture of the PNG file Path, at most MaxSide pixels on each side
// (a desktop cache or theme never holds more; a larger one is refused
// before any pixel is allocated). False for a missing, unreadable, damaged
// or cut file; Image is then empty. Texts, when given, receives the text
// chunks. Check, when given, sees the texts found before the image data.
bool DecodePngFile(const std::string& Path, int32_t MaxSide, TShellImage& Image, TPngTexts* Texts = nullptr,
                   const TPngTextCheck& Check = {});
// The same over PNG bytes held in memory.
bool DecodePngData(const uint8_t* Data, size_t Size, int32_t MaxSide, TShellImage& Image, TPngTexts* Texts = nullptr,
                   const TPngTextCheck& Check = {});

// The size that fits Width x Height into BoxWidth x BoxHeight keeping the
// aspect, never larger than the picture and at least 1 x 1.
void FitSize(int32_t Width, int32_t Height, int32_t BoxWidth, int32_t BoxHeight, int32_t& OutWidth,
             int32_t& OutHeight);

// Image shrunk to NewWidth x NewHeight by area averaging; colours are
// weighted by opacity so transparent pixels do not darken the edges. The
// same picture when the size does not change.
TShellImage ShrinkImage(const TShellImage& Image, int32_t NewWidth, int32_t NewHeight);

}  // namespace shell
