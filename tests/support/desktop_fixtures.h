// Fixtures for the desktop's caches and themes: environment variables set
// for one test and restored after it, and PNG files with text chunks made
// by Pillow (the Debian interpreter that has it).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_folder.h"

namespace testsupport {

// Sets (or, with nullptr, removes) an environment variable until the end
// of the scope, then puts back what was there.
class EnvGuard {
public:
  EnvGuard(const char* Name, const char* Value) : fName(Name) {
    if (const char* old = std::getenv(Name)) fOld = old;
    if (Value != nullptr)
      setenv(Name, Value, 1);
    else
      unsetenv(Name);
  }
  ~EnvGuard() {
    if (fOld)
      setenv(fName.c_str(), fOld->c_str(), 1);
    else
      unsetenv(fName.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

private:
  std::string fName;
  std::optional<std::string> fOld;
};

// The fixture picture: four quadrants, red top-left, green top-right,
// blue bottom-left, white bottom-right. With alpha the top half is opaque,
// the bottom-left quadrant transparent and the bottom-right half opaque.
struct QuadrantColour {
  uint8_t R, G, B, A;
};
inline QuadrantColour Quadrant(bool Right, bool Bottom, bool WithAlpha) {
  if (!Bottom) return Right ? QuadrantColour{0, 255, 0, 255} : QuadrantColour{255, 0, 0, 255};
  if (!Right) return {0, 0, 255, static_cast<uint8_t>(WithAlpha ? 0 : 255)};
  return {255, 255, 255, static_cast<uint8_t>(WithAlpha ? 128 : 255)};
}

struct PngFixture {
  std::string Path;
  int Width = 0;
  int Height = 0;
  // Pillow mode: "RGB", "RGBA", "L" or "P".
  std::string Mode = "RGB";
  // Text chunks (keyword, text); Late puts them after the image data.
  std::vector<std::pair<std::string, std::string>> Texts;
  bool Late = false;
};

// Writes the fixtures (folders are made as needed); the test fails when
// Pillow does.
inline void WritePngFixtures(const ScratchFolder& Scratch, const std::vector<PngFixture>& Files) {
  std::string script =
      "import os, struct, zlib, sys\n"
      "from PIL import Image\n"
      "from PIL.PngImagePlugin import PngInfo\n"
      "def chunk(t, d):\n"
      "    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)\n"
      "def make(path, w, h, mode, texts, late):\n"
      "    im = Image.new('RGBA', (w, h))\n"
      "    px = im.load()\n"
      "    alpha = mode == 'RGBA'\n"
      "    for y in range(h):\n"
      "        for x in range(w):\n"
      "            right, bottom = x >= w // 2, y >= h // 2\n"
      "            if not bottom: c = (0, 255, 0, 255) if right else (255, 0, 0, 255)\n"
      "            elif not right: c = (0, 0, 255, 0 if alpha else 255)\n"
      "            else: c = (255, 255, 255, 128 if alpha else 255)\n"
      "            px[x, y] = c\n"
      "    im = im if alpha else im.convert('RGB')\n"
      "    if mode == 'L': im = im.convert('L')\n"
      "    if mode == 'P': im = im.convert('P')\n"
      "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
      "    info = PngInfo()\n"
      "    if not late:\n"
      "        for k, v in texts: info.add_text(k, v)\n"
      "    im.save(path, pnginfo=info)\n"
      "    if late:\n"
      "        data = open(path, 'rb').read()\n"
      "        extra = b''.join(chunk(b'tEXt', k.encode('latin-1') + b'\\0' + v.encode('latin-1')) for k, v in texts)\n"
      "        open(path, 'wb').write(data[:-12] + extra + data[-12:])\n";
  auto quote = [](const std::string& Text) {
    std::string out = "'";
    for (char c : Text) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  };
  for (const PngFixture& f : Files) {
    std::string texts = "[";
    for (const auto& [k, v] : f.Texts) texts += "(" + quote(k) + ", " + quote(v) + "), ";
    texts += "]";
    script += "make(" + quote(f.Path) + ", " + std::to_string(f.Width) + ", " + std::to_string(f.Height) + ", " +
              quote(f.Mode) + ", " + texts + ", " + (f.Late ? "True" : "False") + ")\n";
  }
  Scratch.Write("make_png.py", std::vector<uint8_t>(script.begin(), script.end()));
  std::string output;
  ASSERT_TRUE(Scratch.Run("/usr/bin/python3 make_png.py", &output)) << output;
}

}  // namespace testsupport
