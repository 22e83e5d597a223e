// WebP test aids: images in PAM form for cwebp and from dwebp, pixel
// patterns, and a stand-in for the WebP library that records what the
// writer hands its encoders.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "formats/codecs/webp_library.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "tests/support/scratch_folder.h"

namespace testsupport {

// Every test starts with the WebP library unloaded under its usual name and
// fresh settings with the loading log on; the library is unloaded again
// afterwards.
class WebPLibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    bl::UnloadWebPLibrary();
    bl::SetWebPLibraryFileName("libwebp.so.7");
    bl::CreateGlobalSettings();
    bl::ResetImagingServices();
    G().SetDLLLoadingLogEnabled(true);
  }
  void TearDown() override {
    bl::UnloadWebPLibrary();
    bl::SetWebPLibraryFileName("libwebp.so.7");
    bl::FreeGlobalSettings();
  }
  bl::TBLGlobalSettings& G() { return *bl::BLGlobalSettings(); }
};

// RGB or RGBA samples, rows from the top.
struct RGBAImage {
  int32_t Width = 0, Height = 0, Channels = 4;
  std::vector<uint8_t> Samples;
  bool operator==(const RGBAImage&) const = default;
};

// A pattern with edges, gradients and, with four channels, alpha from 0 to
// 255 (so that both the encoders and the decoders see every kind of pixel).
inline RGBAImage PatternImage(int32_t Width, int32_t Height, int32_t Channels) {
  RGBAImage image{Width, Height, Channels, {}};
  for (int32_t y = 0; y < Height; ++y)
    for (int32_t x = 0; x < Width; ++x) {
      image.Samples.push_back(static_cast<uint8_t>(x * 255 / (Width > 1 ? Width - 1 : 1)));
      image.Samples.push_back(static_cast<uint8_t>((x / 4 + y / 4) % 2 ? 200 : 30));
      image.Samples.push_back(static_cast<uint8_t>(y * 255 / (Height > 1 ? Height - 1 : 1)));
      if (Channels == 4) image.Samples.push_back(static_cast<uint8_t>(x < Width / 4 ? 255 : (x * 37 + y * 11) % 256));
    }
  return image;
}

inline std::vector<uint8_t> ToPAM(const RGBAImage& Image) {
  std::string header = "P7\nWIDTH " + std::to_string(Image.Width) + "\nHEIGHT " + std::to_string(Image.Height) +
                       "\nDEPTH " + std::to_string(Image.Channels) + "\nMAXVAL 255\nTUPLTYPE " +
                       (Image.Channels == 4 ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
  std::vector<uint8_t> data(header.begin(), header.end());
  data.insert(data.end(), Image.Samples.begin(), Image.Samples.end());
  return data;
}

// dwebp's -pam output: always four channels.
inline RGBAImage FromPAM(const std::vector<uint8_t>& Data) {
  RGBAImage image;
  const std::string text(Data.begin(), Data.end());
  const size_t end = text.find("ENDHDR\n");
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return image;
  auto field = [&](const std::string& Name) {
    const size_t at = text.find("\n" + Name + " ");
    return at < end ? std::stoi(text.substr(at + Name.size() + 2)) : 0;
  };
  image.Width = field("WIDTH");
  image.Height = field("HEIGHT");
  image.Channels = field("DEPTH");
  image.Samples.assign(Data.begin() + static_cast<std::ptrdiff_t>(end + 7), Data.end());
  return image;
}

// A bitmap read as bl32RGB (alpha in the fourth bytes) in RGBA order.
inline RGBAImage FromBGRA(bl::TBLBitmap& Bitmap) {
  RGBAImage image{Bitmap.Width(), Bitmap.Height(), 4, {}};
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x, p += 4) image.Samples.insert(image.Samples.end(), {p[2], p[1], p[0], p[3]});
  }
  return image;
}

// A bl24RGB bitmap and its alpha channel (when the image has four
// channels) in RGBA order.
inline RGBAImage FromBGRWithAlpha(bl::TBLBitmap& Bitmap) {
  RGBAImage image{Bitmap.Width(), Bitmap.Height(), 4, {}};
  bl::TBLBitmap* alpha = Bitmap.AlphaChannelOpt();
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    const auto* a = alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
    for (int32_t x = 0; x < Bitmap.Width(); ++x, p += 3)
      image.Samples.insert(image.Samples.end(), {p[2], p[1], p[0], a != nullptr ? a[x] : uint8_t{255}});
  }
  return image;
}

// A bl24RGB bitmap of the image, with an alpha channel for four channels.
inline void ToBitmap(const RGBAImage& Image, bl::TBLBitmap& Bitmap) {
  Bitmap.Allocate(Image.Width, Image.Height, bl::bl24RGB, 0, 255);
  bl::TBLBitmap* alpha = Image.Channels == 4 ? Bitmap.AlphaChannel() : nullptr;
  const uint8_t* s = Image.Samples.data();
  for (int32_t y = 0; y < Image.Height; ++y) {
    auto* p = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    auto* a = alpha != nullptr ? static_cast<uint8_t*>(alpha->GetScanline(y)) : nullptr;
    for (int32_t x = 0; x < Image.Width; ++x, p += 3, s += Image.Channels) {
      p[0] = s[2];
      p[1] = s[1];
      p[2] = s[0];
      if (a != nullptr) a[x] = s[3];
    }
  }
  if (alpha != nullptr) alpha->SetFull(false);
}

// A library with the eight entry points of the WebP interface that keeps
// the last encoder call: its name, size, stride, quality (-1 for the
// lossless ones) and the pixel bytes it was given. Its decoder knows one
// made-up image: "FAKE", a width byte, a height byte; the pixels are byte
// i = i * 7 + 1. Its decoder version is 1.2.3. Built with the system's C
// compiler; WithoutFree leaves out one export.
inline const char* const kRecorderSource = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static char last_call[256];
static unsigned char* last_pixels;
static size_t last_size;
const char* RecorderCall(void) { return last_call; }
const unsigned char* RecorderPixels(size_t* size) { *size = last_size; return last_pixels; }
int WebPGetDecoderVersion(void) { return 0x010203; }
/* Called through a local name: the process may hold the real library
   (other libraries link it), whose export would win over ours. */
static int fake_info(const unsigned char* d, size_t n, int* w, int* h) {
  if (n < 6 || memcmp(d, "FAKE", 4) != 0) return 0;
  *w = d[4];
  *h = d[5];
  return 1;
}
int WebPGetInfo(const unsigned char* d, size_t n, int* w, int* h) { return fake_info(d, n, w, h); }
unsigned char* WebPDecodeBGRA(const unsigned char* d, size_t n, int* w, int* h) {
  if (!fake_info(d, n, w, h)) return 0;
  size_t count = (size_t)*w * (size_t)*h * 4;
  unsigned char* p = malloc(count + 1);
  for (size_t i = 0; i < count; ++i) p[i] = (unsigned char)(i * 7 + 1);
  return p;
}
static size_t record(const char* name, const unsigned char* px, int w, int h, int stride, float q, unsigned char** out) {
  snprintf(last_call, sizeof last_call, "%s %dx%d stride %d q %.2f", name, w, h, stride, q);
  free(last_pixels);
  last_size = (size_t)stride * (size_t)h;
  last_pixels = malloc(last_size + 1);
  memcpy(last_pixels, px, last_size);
  *out = malloc(8);
  memcpy(*out, "RIFFfake", 8);
  return 8;
}
size_t WebPEncodeBGR(const unsigned char* px, int w, int h, int s, float q, unsigned char** o) { return record("BGR", px, w, h, s, q, o); }
size_t WebPEncodeBGRA(const unsigned char* px, int w, int h, int s, float q, unsigned char** o) { return record("BGRA", px, w, h, s, q, o); }
size_t WebPEncodeLosslessBGR(const unsigned char* px, int w, int h, int s, unsigned char** o) { return record("LosslessBGR", px, w, h, s, -1, o); }
size_t WebPEncodeLosslessBGRA(const unsigned char* px, int w, int h, int s, unsigned char** o) { return record("LosslessBGRA", px, w, h, s, -1, o); }
__attribute__((destructor)) static void release(void) { free(last_pixels); }
#ifndef WITHOUT_FREE
void WebPFree(void* p) { free(p); }
#endif
)";

inline std::string BuildRecorderLibrary(const ScratchFolder& Folder, bool WithoutFree) {
  const std::string name = WithoutFree ? "librecorder-nofree.so" : "librecorder.so";
  Folder.Write("recorder.c", std::vector<uint8_t>(kRecorderSource, kRecorderSource + std::strlen(kRecorderSource)));
  std::string log;
  EXPECT_TRUE(Folder.Run(std::string("cc -shared -fPIC -O1 ") + (WithoutFree ? "-DWITHOUT_FREE " : "") +
                             "-o " + name + " recorder.c",
                         &log))
      << log;
  return Folder / name;
}

// The recorder's last call, through its own exports.
struct RecorderCall {
  std::string Call;
  std::vector<uint8_t> Pixels;
};
inline RecorderCall LastRecorderCall(const std::string& Path) {
  RecorderCall result;
  void* handle = dlopen(Path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return result;
  auto call = reinterpret_cast<const char* (*)()>(dlsym(handle, "RecorderCall"));
  auto pixels = reinterpret_cast<const uint8_t* (*)(size_t*)>(dlsym(handle, "RecorderPixels"));
  if (call != nullptr) result.Call = call();
  size_t size = 0;
  const uint8_t* p = pixels != nullptr ? pixels(&size) : nullptr;
  if (p != nullptr) result.Pixels.assign(p, p + size);
  dlclose(handle);
  return result;
}

}  // namespace testsupport
