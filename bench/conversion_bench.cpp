// Pixel-format conversion and colour reduction speed.
//
//   conversion_bench [--threads=N] [benchmark flags]
//                                           the Google Benchmark runs
//   conversion_bench --write-photo=F.ppm    writes the 2000 x 2000 test photo
//   conversion_bench --quantize=IN.ppm --out=OUT.ppm
//                                           reads IN, reduces it to 256
//                                           colours, writes OUT (what
//                                           quantize_vs_imagemagick.py times)
//
// The test photo is made here, the same every time: a landscape of sky with
// clouds, mountains, a meadow and sensor noise, with the smooth gradients and
// the hundreds of thousands of distinct colours of a real photograph.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_images.h"
#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "foundation/settings.h"

namespace {

using namespace bl;

// ---- The test photo

uint32_t Hash(uint32_t x) {
  // Each step can be undone modulo 2^32 (a shift folded in by xor, a multiplication by an odd
  // number), so two different inputs never give the same result. Zero stays zero.
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// The value depends only on the grid point and the seed, so neighbouring cells agree on the
// corners they share and the noise has no seams. Negative coordinates wrap in the unsigned cast.
// The low 16 bits over 65535 give 0 to 1, both ends included.
float Lattice(int x, int y, uint32_t seed) {
  return static_cast<float>(Hash(static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^ seed) &
                            0xFFFF) /
         65535.0f;
}

// Value noise with smooth interpolation, 0..1.
float Noise(float x, float y, uint32_t seed) {
  // floor rather than a plain cast, which would round towards zero and give negative fractions
  // left of or above the origin.
  const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
  const float fx = x - static_cast<float>(xi), fy = y - static_cast<float>(yi);
  // The weight 3t^2 - 2t^3 has zero slope at 0 and 1, so cell borders show no creases. A fraction
  // of 0.25 becomes 0.0625 * 2.5 = 0.15625.
  const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const float a = Lattice(xi, yi, seed), b = Lattice(xi + 1, yi, seed);
  const float c = Lattice(xi, yi + 1, seed), d = Lattice(xi + 1, yi + 1, seed);
  // Blends along x on the upper and the lower edge of the cell, then between the two results along
  // y.
  return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}

// Adds layers of Noise, each about twice as fine and half as strong as the one before. Dividing by
// the summed weights (0.9375 for four octaves) keeps the result within 0..1, the range the
// thresholds in MakePhoto count on. At least one octave is needed, or the division is 0 / 0.
float Fbm(float x, float y, int octaves, uint32_t seed) {
  float sum = 0, amplitude = 0.5f, total = 0;
  for (int o = 0; o < octaves; ++o) {
    // Each octave gets its own seed, so the layers are not scaled copies of one pattern.
    sum += amplitude * Noise(x, y, seed + static_cast<uint32_t>(o) * 101u);
    total += amplitude;
    // With a factor of exactly 2, every grid point of one octave would fall on a grid point of the
    // next, and the lattice could show through.
    x *= 2.03f;
    y *= 2.03f;
    amplitude *= 0.5f;
  }
  return sum / total;
}

// t is not clamped: outside 0..1 the result runs past a or b, so callers limit it first.
float Mix(float a, float b, float t) { return a + (b - a) * t; }

// The borders between sky, mountains and meadow are fixed for each column first, then every pixel
// is coloured by the zone it falls in. Border heights scale with h, but the noise is measured in
// pixels, so a larger photo shows more features, not bigger ones.
std::unique_ptr<TBLBitmap> MakePhoto(int32_t w, int32_t h) {
  auto photo = std::make_unique<TBLBitmap>(w, h, bl24RGB, blNoFill, 255);
  std::vector<float> ridge(static_cast<size_t>(w)), meadow(static_cast<size_t>(w));
  for (int32_t x = 0; x < w; ++x) {
    // The second noise coordinate is constant, which makes the outline a one-dimensional curve.
    // The ridge lies between 0.28h and 0.50h and the meadow starts between 0.62h and 0.68h, so the
    // two never cross: at h = 2000, rows 560 to 1000 and 1240 to 1360.
    ridge[x] = h * (0.28f + 0.22f * Fbm(x / 420.0f, 0.5f, 6, 11));
    meadow[x] = h * (0.62f + 0.06f * Fbm(x / 600.0f, 3.5f, 4, 23));
  }
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(photo->GetScanline(y));
    for (int32_t x = 0; x < w; ++x) {
      float r, g, b;
      const float fy = static_cast<float>(y);
      if (fy < ridge[x]) {
        // Sky: deep blue above, pale at the horizon, soft clouds.
        const float t = std::min(fy / (h * 0.5f), 1.0f);
        // Red follows t squared and so lags behind green and blue: at t = 0.5 it is about 76 while
        // green is already 150.
        r = Mix(40, 185, t * t);
        g = Mix(95, 205, t);
        b = Mix(175, 228, t);
        // Noise up to 0.5 leaves clear sky, and from 0.8125 the cloud is full (0.3125 * 3.2 = 1).
        // The smaller divisor for y makes the clouds wider than they are tall.
        const float cloud = std::clamp((Fbm(x / 350.0f, y / 120.0f, 6, 5) - 0.5f) * 3.2f, 0.0f, 1.0f);
        r = Mix(r, 245, cloud * 0.85f);
        g = Mix(g, 246, cloud * 0.85f);
        b = Mix(b, 250, cloud * 0.85f);
      } else if (fy < meadow[x]) {
        // Mountains: rock with strata, lit unevenly, hazier far up, snow on
        // the high parts.
        const float depth = (fy - ridge[x]) / std::max(meadow[x] - ridge[x], 1.0f);
        const float rock = Fbm(x / 60.0f, y / 25.0f, 5, 7);
        // May exceed 1, which pushes bright snow past 255 (248 * 1.2 is about 298); the clamp in
        // channel brings it back.
        const float light = std::clamp(0.45f + 0.7f * Fbm(x / 160.0f, y / 110.0f, 5, 41) + (rock - 0.5f) * 0.5f, 0.3f, 1.2f);
        // Haze is 0.35 at the ridge and is gone two thirds of the way down to the meadow.
        const float haze = std::clamp(1.0f - depth * 1.5f, 0.0f, 1.0f) * 0.35f;
        r = Mix(105 * light + 20 * depth, 150, haze);
        g = Mix(98 * light + 35 * depth, 170, haze);
        b = Mix(92 * light + 5 * depth, 200, haze);
        // Two conditions multiplied: height, full above 0.38h and none below 0.41h (rows 760 and
        // 820 at h = 2000), and rock noise, none below 0.42 and full from 0.545. Snow therefore
        // lies in patches.
        const float snow = std::clamp((h * 0.41f - fy) / (h * 0.03f), 0.0f, 1.0f) * std::clamp((rock - 0.42f) * 8, 0.0f, 1.0f);
        r = Mix(r, 236 * light, snow);
        g = Mix(g, 239 * light, snow);
        b = Mix(b, 248 * light, snow);
      } else {
        // Meadow: grass from yellow-green to dark green, some flowers.
        const float t = (fy - meadow[x]) / (h - meadow[x] + 1);
        const float grass = Fbm(x / 90.0f, y / 45.0f, 6, 31);
        // Cells 2.5 pixels wide and 9 tall give upright streaks.
        const float blade = Noise(x / 2.5f, y / 9.0f, 37);
        r = Mix(150, 45, grass) * (0.8f + 0.3f * blade) * (1.0f - 0.2f * t);
        g = Mix(170, 105, grass) * (0.8f + 0.3f * blade) * (1.0f - 0.1f * t);
        b = Mix(60, 30, grass) * (0.8f + 0.3f * blade);
        // About 3 pixels in 1024 become flowers. The sum is computed in signed int before the
        // cast: at 2000 x 2000 it peaks near 225 million, but sizes must stay small enough for it
        // to fit.
        if ((Hash(static_cast<uint32_t>(x * 7919 + y * 104729)) & 1023) < 3) {
          const uint32_t kind = Hash(static_cast<uint32_t>(x + y * w)) % 3;
          r = kind == 0 ? 230.0f : (kind == 1 ? 250.0f : 150.0f);
          g = kind == 0 ? 40.0f : (kind == 1 ? 220.0f : 80.0f);
          b = kind == 0 ? 60.0f : (kind == 1 ? 50.0f : 200.0f);
        }
      }
      // Lens fall-off and sensor noise.
      const float dx = (x - w / 2.0f) / w, dy = (y - h / 2.0f) / h;
      // dx and dy run from -0.5 to 0.5, so brightness falls from 1 at the centre to 0.825 in the
      // corners.
      const float vignette = 1.0f - 0.35f * (dx * dx + dy * dy);
      // One hash per pixel serves all three channels, which take separate groups of three bits
      // (shifts 0, 3 and 6).
      const uint32_t n = Hash(static_cast<uint32_t>(y) * 65599u + static_cast<uint32_t>(x));
      auto channel = [&](float v, int shift) {
        // Three bits give 0 to 7, centred to -3.5 to +3.5. The clamp must come before the cast,
        // since converting an out-of-range float to uint8_t is undefined.
        const float noise = static_cast<float>((n >> shift) & 7) - 3.5f;
        return static_cast<uint8_t>(std::clamp(v * vignette + noise, 0.0f, 255.0f));
      };
      // 24-bit rows hold blue, green, red; the PPM functions below swap to and from red, green,
      // blue.
      row[3 * x] = channel(b, 0);
      row[3 * x + 1] = channel(g, 3);
      row[3 * x + 2] = channel(r, 6);
    }
  }
  return photo;
}

// ---- PPM files (P6, 8 bits)

bool WritePPM(TBLBitmap& b, const std::string& Name) {
  std::ofstream f(Name, std::ios::binary);
  f << "P6\n" << b.Width() << " " << b.Height() << "\n255\n";
  std::vector<uint8_t> rgb(static_cast<size_t>(b.Width()) * 3);
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* s = static_cast<const uint8_t*>(b.GetScanline(y));
    if (b.PixelFormat() == bl8p) {
      for (int32_t x = 0; x < b.Width(); ++x) {
        const TRGB c = b.GetPalette(s[x]);
        rgb[3 * x] = c.r;
        rgb[3 * x + 1] = c.g;
        rgb[3 * x + 2] = c.b;
      }
    } else {
      for (int32_t x = 0; x < b.Width(); ++x) {
        rgb[3 * x] = s[3 * x + 2];
        rgb[3 * x + 1] = s[3 * x + 1];
        rgb[3 * x + 2] = s[3 * x];
      }
    }
    f.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  }
  // Stream errors stick, so this one test also covers a file that did not open and an earlier
  // failed row.
  return static_cast<bool>(f);
}

// Returns null for a file that is missing, malformed or too short. Header comments are not
// handled: a "#" where a number is expected fails the parse.
std::unique_ptr<TBLBitmap> ReadPPM(const std::string& Name) {
  std::ifstream f(Name, std::ios::binary);
  std::string magic;
  int32_t w = 0, h = 0, maxval = 0;
  f >> magic >> w >> h >> maxval;
  // Exactly one whitespace byte separates the header from the pixels. Left unread it would shift
  // every colour by a byte, and skipping all whitespace could swallow pixels with such values.
  f.get();
  if (!f || magic != "P6" || maxval != 255 || w <= 0 || h <= 0 || w > 100000 || h > 100000) return nullptr;
  auto b = std::make_unique<TBLBitmap>(w, h, bl24RGB, blNoFill, 255);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * 3);
  for (int32_t y = 0; y < h; ++y) {
    if (!f.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) return nullptr;
    auto* d = static_cast<uint8_t*>(b->GetScanline(y));
    for (int32_t x = 0; x < w; ++x) {
      d[3 * x] = rgb[3 * x + 2];
      d[3 * x + 1] = rgb[3 * x + 1];
      d[3 * x + 2] = rgb[3 * x];
    }
  }
  return b;
}

// ---- Benchmarks

// Source bytes per second of one conversion into a bitmap allocated once.
void Convert(benchmark::State& State, TBLPixelFormat From, TBLPixelFormat To) {
  const int32_t w = 4000, h = 3000;
  TBLBitmap source(w, h, From, blNoFill, 255);
  benchimages::FillNoise(source);
  TBLBitmap target(w, h, To, blNoFill, 255);
  for (auto _ : State) {
    target.CopyAndConvertFormat(source);
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  // Counts source bytes only, so rates for different source formats are not directly comparable as
  // pixels per second.
  State.SetBytesProcessed(State.iterations() * source.RowLen() * h);
}

void BM_24RGBTo8g(benchmark::State& State) { Convert(State, bl24RGB, bl8g); }
void BM_48RGBTo24RGB(benchmark::State& State) { Convert(State, bl48RGB, bl24RGB); }
void BM_24RGBTo48RGB(benchmark::State& State) { Convert(State, bl24RGB, bl48RGB); }
void BM_24RGBTo32RGB(benchmark::State& State) { Convert(State, bl24RGB, bl32RGB); }
void BM_8gTo24RGB(benchmark::State& State) { Convert(State, bl8g, bl24RGB); }
void BM_24RGBTo1gOrdered(benchmark::State& State) { Convert(State, bl24RGB, bl1g); }

BENCHMARK(BM_24RGBTo8g)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_48RGBTo24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_24RGBTo48RGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_24RGBTo32RGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_8gTo24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_24RGBTo1gOrdered)->Unit(benchmark::kMillisecond);

// The pairs with speed targets on a 24-megapixel image, each beside a
// memcpy of the larger of its input and output (conversion_vs_peers.py
// prints the ratios).
void Pair24MP(benchmark::State& State, TBLPixelFormat From, TBLPixelFormat To) {
  const int32_t w = 6000, h = 4000;
  TBLBitmap source(w, h, From, blNoFill, 255);
  benchimages::FillNoise(source);
  // The palette has 256 distinct entries, because one component is i itself. The middle one wraps
  // to 8 bits: i = 100 gives 700, stored as 188.
  if (From == bl8p)
    for (int32_t i = 0; i < 256; ++i)
      source.SetPalette(i, TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i)});
  TBLBitmap target(w, h, To, blNoFill, 255);
  for (auto _ : State) {
    target.CopyAndConvertFormat(source);
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  // Counts the larger row of the two, to match the memcpy it is compared with: 48RGB to 24RGB goes
  // with 6 bytes per pixel, 144 million bytes a pass.
  State.SetBytesProcessed(State.iterations() * std::max(source.RowLen(), target.RowLen()) * h);
}

void Memcpy24MP(benchmark::State& State, int64_t BytesPerPixel) {
  const size_t n = static_cast<size_t>(6000) * 4000 * static_cast<size_t>(BytesPerPixel);
  // Filling both buffers touches their pages before timing starts, so page faults do not count
  // against memcpy.
  std::vector<uint8_t> from(n, 1), to(n, 2);
  for (auto _ : State) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler treat the copied bytes as read, so the copy cannot be dropped.
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(n));
}

BENCHMARK_CAPTURE(Pair24MP, 24RGB_8g, bl24RGB, bl8g)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pair24MP, 48RGB_24RGB, bl48RGB, bl24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pair24MP, 24RGB_32RGB, bl24RGB, bl32RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pair24MP, 32RGB_24RGB, bl32RGB, bl24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pair24MP, 8p_24RGB, bl8p, bl24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy24MP, 3, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy24MP, 4, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy24MP, 6, 6)->Unit(benchmark::kMillisecond);

// The photo reduced to 256 colours: the quantizer's palette and the
// mapping of every pixel.
void BM_QuantizePhoto256(benchmark::State& State) {
  // Made once, outside the timed loop, since the layered noise is costly.
  std::unique_ptr<TBLBitmap> photo = MakePhoto(2000, 2000);
  TBLBitmap target(2000, 2000, bl8p, blNoFill, 255);
  for (auto _ : State) {
    target.CopyAndConvertFormat(*photo);
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  State.SetItemsProcessed(State.iterations() * 2000 * 2000);
}
BENCHMARK(BM_QuantizePhoto256)->Unit(benchmark::kMillisecond);

// Returns the text after the first "Name=", or an empty string, so callers cannot tell a missing
// option from one with an empty value. The "=" is part of the match: "--out" does not pick up
// "--output=x".
std::string Option(int argc, char** argv, const std::string& Name) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(Name + "=", 0) == 0) return a.substr(Name.size() + 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because the thread options below change these settings.
  CreateGlobalSettings();
  // --threads=N: the threads an operation may use (else the settings'
  // defaults).
  if (const std::string threads = Option(argc, argv, "--threads"); !threads.empty()) {
    // Zero and negative counts become 1; text that is not a number makes stoi throw.
    const int32_t n = std::max(std::stoi(threads), 1);
    BLGlobalSettings()->SetImageProcMaxThreads(n);
    BLGlobalSettings()->SetDefaultCoresCount(n);
    std::vector<char*> rest;
    // --threads has to leave argv, or ReportUnrecognizedArguments below would refuse to run.
    for (int i = 0; i < argc; ++i)
      if (std::string(argv[i]).rfind("--threads=", 0) != 0) rest.push_back(argv[i]);
    // Keeps argv[argc] null. At least one argument was removed, so the list with its terminator
    // still fits in the old array.
    rest.push_back(nullptr);
    std::copy(rest.begin(), rest.end(), argv);
    argc = static_cast<int>(rest.size()) - 1;
  }
  if (const std::string photo = Option(argc, argv, "--write-photo"); !photo.empty()) {
    std::unique_ptr<TBLBitmap> b = MakePhoto(2000, 2000);
    return WritePPM(*b, photo) ? 0 : 1;
  }
  if (const std::string in = Option(argc, argv, "--quantize"); !in.empty()) {
    const std::string out = Option(argc, argv, "--out");
    std::unique_ptr<TBLBitmap> b = ReadPPM(in);
    if (b == nullptr) {
      std::cerr << "cannot read " << in << "\n";
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    // The time includes allocating the target, but not reading or writing the files.
    TBLBitmap target(b->Width(), b->Height(), bl8p, blNoFill, 255);
    target.CopyAndConvertFormat(*b);
    const auto end = std::chrono::steady_clock::now();
    std::cout << "quantize_ms " << std::chrono::duration<double, std::milli>(end - start).count() << "\n";
    // Without --out only the time is printed, and the exit code is 0.
    return out.empty() || WritePPM(target, out) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever is left is a mistake and ends
  // the run with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FreeGlobalSettings();
  return 0;
}
