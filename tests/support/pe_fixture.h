// Windows program files with resources, made with the MinGW resource
// compiler and linker (PE32 and PE32+), and their source images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace testsupport {

// The source pictures, so tests can check pixels without decoding the
// sources themselves.
inline uint8_t IconRed(int x, int y) { return static_cast<uint8_t>(x * 15 + y); }
// Falls from 255 in row 0 to 30 in row 15, so the cast never wraps for the 16x16 icon. The formula
// is repeated in the Python script below, as are the others here; change both together.
inline uint8_t IconGreen(int y) { return static_cast<uint8_t>(255 - y * 15); }
inline uint8_t IconBlue(int x) { return static_cast<uint8_t>(x < 8 ? 200 : 30); }
// The corner test comes first: (2, 3) gives 0, (7, 7) gives 255 and (8, 0) gives 128, so the icon
// has clear, opaque and half-transparent pixels.
inline uint8_t IconAlpha(int x, int y) { return static_cast<uint8_t>(x + y < 8 ? 0 : (x < 8 ? 255 : 128)); }
// The offsets 1, 2 and 3 make pixel (0, 0) of the bitmap (1, 2, 3), so swapped channels show even
// there. The largest red in the 5x3 picture is 4 * 50 + 1 = 201.
inline uint8_t BitmapRed(int x) { return static_cast<uint8_t>(x * 50 + 1); }
inline uint8_t BitmapGreen(int y) { return static_cast<uint8_t>(y * 80 + 2); }
inline uint8_t BitmapBlue(int x, int y) { return static_cast<uint8_t>((x + y) * 20 + 3); }

// The constructor does all the building; the accessors only name or read its results.
class PeFixture {
public:
  PeFixture() : dir("tolvane-pe") {
    const std::string script =
        "from PIL import Image\n"
        "im = Image.new('RGBA', (16, 16))\n"
        "for y in range(16):\n"
        "  for x in range(16):\n"
        "    im.putpixel((x, y), ((x*15+y) & 255, (255-y*15) & 255, 200 if x < 8 else 30,"
        " 0 if x+y < 8 else (255 if x < 8 else 128)))\n"
        "im.save('icon16.png')\n"
        "Image.new('RGB', (32, 32), (0, 160, 0)).save('icon32.png')\n"
        "Image.new('RGBA', (256, 256), (10, 20, 250, 255)).save('icon256.png')\n"
        "bm = Image.new('RGB', (5, 3))\n"
        "for y in range(3):\n"
        "  for x in range(5):\n"
        "    bm.putpixel((x, y), (x*50+1, y*80+2, (x+y)*20+3))\n"
        "bm.save('pic.bmp')\n"
        "open('raw.bin', 'wb').write(bytes(range(256)) * 3)\n"
        "open('de.bin', 'wb').write(b'deutsch')\n"
        "open('en.bin', 'wb').write(b'english')\n";
    dir.Write("make.py", std::vector<uint8_t>(script.begin(), script.end()));
    // LANGUAGE holds for the resources after it, so RCDATA 300 exists twice, differing only in
    // language and content.
    const std::string rc =
        "101 RCDATA \"raw.bin\"\n"
        "logo PNG \"icon16.png\"\n"
        "200 BITMAP \"pic.bmp\"\n"
        "1 ICON \"app.ico\"\n"
        "MyCursor CURSOR \"arrow.cur\"\n"
        "LANGUAGE 0x07, 0x01\n"
        "300 RCDATA \"de.bin\"\n"
        "LANGUAGE 0x09, 0x01\n"
        "300 RCDATA \"en.bin\"\n";
    dir.Write("res.rc", std::vector<uint8_t>(rc.begin(), rc.end()));
    std::string log;
    // The order matters: icotool needs the PNG files from make.py, and windres needs app.ico and
    // arrow.cur. The && chain stops at the first failure.
    ok = dir.Run("/usr/bin/python3 make.py", &log) &&
         dir.Run("icotool -c -o app.ico icon16.png icon32.png -r icon256.png", &log) &&
         dir.Run("icotool -c --cursor --hotspot-x=3 --hotspot-y=5 -o arrow.cur icon16.png", &log) &&
         dir.Run("i686-w64-mingw32-windres --preprocessor=cpp -i res.rc -o res32.o && "
                 "i686-w64-mingw32-ld --dll -e 0 -o res32.dll res32.o", &log) &&
         dir.Run("x86_64-w64-mingw32-windres --preprocessor=cpp -i res.rc -o res64.o && "
                 "x86_64-w64-mingw32-ld --dll -e 0 -o res64.dll res64.o", &log);
    // A failed expectation does not end the test, so the test body still runs; ok tells it whether
    // the DLLs were built.
    EXPECT_TRUE(ok) << log;
  }

  std::string Dll32() const { return dir / "res32.dll"; }
  std::string Dll64() const { return dir / "res64.dll"; }

  // The raw bytes of one resource as wrestool extracts them.
  std::vector<uint8_t> Extract(const std::string& Dll, const std::string& Type, const std::string& Name) const {
    // With --raw the bytes stay as stored; otherwise wrestool would rebuild an icon group into an
    // .ico file.
    const std::string out = RunTool("wrestool -x --raw -t " + Type + " -n " + Name + " " + Dll);
    return std::vector<uint8_t>(out.begin(), out.end());
  }

  ScratchFolder dir;
  // Stays false unless every build command succeeded.
  bool ok = false;
};

}  // namespace testsupport
