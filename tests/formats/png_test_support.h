// Helpers of the PNG tests: a scratch folder, the outside tools that make
// and check files (Pillow, ImageMagick, pngcheck), and pixels as RGBA.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace pngtest {

// The tools' places; a test that needs one that is missing fails.
inline const char* const kPython = "/usr/bin/python3";
inline const char* const kConvert = "/usr/bin/convert";
inline const char* const kPngcheck = "/usr/bin/pngcheck";
inline const char* const kPngtopnm = "/usr/bin/pngtopnm";

inline void RequireTool(const char* Path) {
  ASSERT_TRUE(std::filesystem::exists(Path)) << Path << " is needed by this test";
}

struct TRun {
  int status = -1;
  std::string output;
};

// Runs a shell command; its standard output (and error, with MergeErrors).
inline TRun Shell(const std::string& Command, bool MergeErrors = true) {
  TRun r;
  const std::string cmd = Command + (MergeErrors ? " 2>&1" : "");
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string Quote(const std::string& S) {
  std::string out = "'";
  for (char c : S) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a Python program under Debian's interpreter (which has Pillow).
inline TRun Python(const std::string& Program, const std::string& Args = "") {
  const std::string file = std::filesystem::temp_directory_path() / ("png-test-" + std::to_string(getpid()) + ".py");
  {
    std::ofstream out(file);
    out << Program;
  }
  TRun r = Shell(std::string(kPython) + " " + file + " " + Args, false);
  std::filesystem::remove(file);
  return r;
}

inline std::vector<uint8_t> ReadFile(const std::string& Name) {
  std::ifstream in(Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& Name, const std::vector<uint8_t>& Data) {
  std::ofstream out(Name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

using TScratch = testsupport::ScratchFolder;

// Pixels as R, G, B, A bytes, row by row from the top.
using TRGBAPixels = std::vector<uint8_t>;

// ImageMagick's decoding at 8 bits per sample.
inline TRGBAPixels MagickRGBA(const std::string& File) {
  TRun r = Shell(std::string(kConvert) + " " + Quote(File) + " -depth 8 rgba:-", false);
  EXPECT_EQ(r.status, 0) << "convert failed on " << File;
  return TRGBAPixels(r.output.begin(), r.output.end());
}

// Pillow's decoding of each (input, output) pair of file names, converted
// to RGBA and written to the output.
// Grey is done here from Pillow's samples: its own conversion clips 16-bit
// grey at 255 (the high byte it is) and compares a tRNS grey value with
// samples already widened to 8 bits, missing it below 8 bits.
inline const char* const kPillowRGBAProgram = R"(import sys
from PIL import Image
def rgba(name):
    im = Image.open(name)
    if im.mode in ('1', 'L', 'I', 'I;16'):
        depth = open(name, 'rb').read()[24]
        top = (1 << depth) - 1
        trns = im.info.get('transparency')
        out = bytearray()
        for v in im.getdata():
            stored = v if depth == 16 else (v * top + 127) // 255
            g = v >> 8 if depth == 16 else v
            out += bytes((g, g, g, 0 if stored == trns else 255))
        return bytes(out)
    return im.convert('RGBA').tobytes()
args = sys.argv[1:]
for name, out in zip(args[0::2], args[1::2]):
    open(out, 'wb').write(rgba(name))
)";

// Pillow's decoding of each file, converted to RGBA, by one interpreter.
inline std::vector<TRGBAPixels> PillowRGBAEach(const std::vector<std::string>& Files) {
  std::string args;
  for (const std::string& f : Files) args += " " + Quote(f) + " " + Quote(f + ".pillow.rgba");
  const TRun r = Python(kPillowRGBAProgram, args);
  EXPECT_EQ(r.status, 0) << "Pillow failed: " << r.output;
  std::vector<TRGBAPixels> out;
  for (const std::string& f : Files) out.push_back(ReadFile(f + ".pillow.rgba"));
  return out;
}

// ImageMagick's decoding of each file at 8 bits per sample, by one convert.
// A name may start with the format ImageMagick is to read ("ppm:/...").
inline std::vector<TRGBAPixels> MagickRGBAEach(const TScratch& Dir, const std::vector<std::string>& Files) {
  auto output = [](const std::string& File) {
    const size_t colon = File.find(':');
    return (colon < File.find('/') ? File.substr(colon + 1) : File) + ".magick.rgba";
  };
  testsupport::MagickBatch batch;
  for (const std::string& f : Files) batch.Add(f, "-depth 8", "rgba:" + output(f));
  std::string log;
  EXPECT_TRUE(batch.Run(Dir, &log)) << "convert failed: " << log;
  std::vector<TRGBAPixels> out;
  for (const std::string& f : Files) out.push_back(ReadFile(output(f)));
  return out;
}

// Our bitmap as RGBA; without an alpha channel every pixel is opaque.
inline TRGBAPixels BitmapRGBA(bl::TBLBitmap& Bitmap) {
  TRGBAPixels out;
  bl::TBLBitmap* alpha = Bitmap.AlphaChannelOpt();
  for (int32_t y = 0; y < Bitmap.Height(); ++y)
    for (int32_t x = 0; x < Bitmap.Width(); ++x) {
      const bl::TRGB c = Bitmap.GetPixels(x, y);
      out.push_back(c.r);
      out.push_back(c.g);
      out.push_back(c.b);
      out.push_back(alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(y))[x] : 255);
    }
  return out;
}

// The largest difference of two same-sized pixel lists, or 256 when the
// sizes differ. The colour of a fully transparent pixel does not count.
inline int MaxDifference(const TRGBAPixels& A, const TRGBAPixels& B) {
  if (A.size() != B.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < A.size(); ++i) {
    if (i % 4 != 3 && A[i | 3] == 0 && B[i | 3] == 0) continue;
    worst = std::max(worst, std::abs(int(A[i]) - int(B[i])));
  }
  return worst;
}

}  // namespace pngtest
