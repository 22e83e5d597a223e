// The clipboard as the program offers it. The library has no desktop of
// its own: the program installs callbacks over its clipboard, and every
// copy and paste of the library goes through them. Without callbacks (a
// command-line tool, a test, a build without a GUI) every call answers
// false and nothing is copied.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bl {

// An image in the form every clipboard understands: Width x Height
// pixels, rows top first, four bytes a pixel (blue, green, red, alpha;
// straight alpha, not premultiplied), no padding between rows. Without
// HasAlpha the fourth bytes are 255 and carry nothing. DpiX and DpiY: the
// resolution in pixels per inch, 0 when unknown.
struct TBLClipboardImage {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t DpiX = 0;
  int32_t DpiY = 0;
  bool HasAlpha = false;
  std::vector<uint8_t> Pixels;

  // A positive size and exactly Width x Height x 4 bytes of pixels.
  bool IsValid() const;
};

// The extra formats the library puts and asks for, by name. The raw form
// keeps a bitmap exactly (pixel format, palette, alpha); PNG is for other
// programs.
inline constexpr const char* kClipboardRawFormat = "PELMORA RAW FORMAT";
inline constexpr const char* kClipboardPNGFormat = "PNG";

struct TBLClipboardFormat {
  std::string Name;
  std::vector<uint8_t> Bytes;
};

// What one copy puts on the clipboard, all at once.
struct TBLClipboardContent {
  bool HasText = false;
  std::string Text;  // UTF-8
  bool HasImage = false;
  TBLClipboardImage Image;
  std::vector<TBLClipboardFormat> Formats;
};

// The program's side. A missing function answers false. None of them may
// throw; one that does counts as false.
struct TBLClipboardCallbacks {
  // Whether the clipboard can be used now (e.g. only on the GUI thread);
  // missing: always.
  std::function<bool()> Available;
  // Puts Content; with Empty the clipboard is emptied first, otherwise
  // Content joins what it holds. False when nothing was put.
  std::function<bool(const TBLClipboardContent& Content, bool Empty)> Put;
  std::function<bool(std::string& Text)> GetText;
  std::function<bool(TBLClipboardImage& Image)> GetImage;
  // The bytes of a named extra format; false when the clipboard holds none.
  std::function<bool(const std::string& Name, std::vector<uint8_t>& Bytes)> GetFormat;
};

// Installs the program's callbacks (any thread); an empty set removes them.
void SetClipboardCallbacks(TBLClipboardCallbacks Callbacks);
// Callbacks are installed and say the clipboard can be used now.
bool ClipboardAvailable();

bool ClipboardPut(const TBLClipboardContent& Content, bool Empty);
bool ClipboardGetText(std::string& Text);
// False also for an image that is not valid (see TBLClipboardImage).
bool ClipboardGetImage(TBLClipboardImage& Image);
bool ClipboardGetFormat(const std::string& Name, std::vector<uint8_t>& Bytes);

}  // namespace bl
