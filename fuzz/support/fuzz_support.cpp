#include "fuzz/support/fuzz_support.h"

#include <cstdio>
#include <exception>
#include <new>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "platform/wic/wic_registry.h"

#if defined(__SANITIZE_ADDRESS__)
#define BLFUZZ_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BLFUZZ_LEAK_CHECK 1
#endif
#endif
#ifdef BLFUZZ_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace blfuzz {

void Init() {
  static const bool started = [] {
#ifdef BLFUZZ_LEAK_CHECK
    // The process-wide state lives until exit: the program finalises it at
    // the end of main, which a fuzzer never reaches (finalising from an
    // exit handler would use statics already destroyed). It is no leak.
    __lsan::ScopedDisabler lifetimeState;
#endif
    bl::RunStaticInitialization();
    return true;
  }();
  (void)started;
}

void Fail(const char* What) {
  std::fprintf(stderr, "fuzz check failed: %s\n", What);
  std::fflush(stderr);
  __builtin_trap();
}

bool Guarded(const std::function<void()>& Step) {
  try {
    Step();
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// Pictures up to this many pixel bytes are loaded a second time to compare.
constexpr int64_t kComparedBytes = int64_t{16} << 20;

// The bytes of Bitmap that hold pixels: each row's padding and the unused
// low bits of a last partial byte are left out.
std::vector<uint8_t> PixelBytes(bl::TBLBitmap& Bitmap) {
  std::vector<uint8_t> out;
  const int64_t bits = static_cast<int64_t>(Bitmap.Width()) * Bitmap.BitCount();
  const size_t whole = static_cast<size_t>(bits / 8);
  const int rest = static_cast<int>(bits % 8);
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    if (row == nullptr) Fail("a loaded bitmap has a row without memory");
    out.insert(out.end(), row, row + whole);
    // Packed pixels start at the high bit.
    if (rest != 0) out.push_back(static_cast<uint8_t>(row[whole] & (0xFF << (8 - rest))));
  }
  return out;
}

struct TLoaded {
  bool Ok = false;
  // Set for a picture too large to compare; its pixels are not copied.
  bool Large = false;
  int32_t Width = 0, Height = 0;
  int32_t Format = 0;
  std::vector<uint8_t> Pixels;
  std::vector<uint8_t> Palette;
  bool HasAlpha = false;
  std::vector<uint8_t> Alpha;
};

TLoaded LoadWithFill(const std::function<bool(bl::TPelmoraIO& IO)>& Load, int32_t Fill) {
  TLoaded r;
  bl::SetUnwrittenPixelFill(Fill);
  bl::TPelmoraIO io;
  bool ok = false;
  const bool finished = Guarded([&] { ok = Load(io); });
  bl::SetUnwrittenPixelFill(-1);
  r.Ok = finished && ok;
  if (!r.Ok) return r;
  bl::TBLBitmap& b = *io.BLBitmap();
  r.Width = b.Width();
  r.Height = b.Height();
  r.Format = b.PixelFormat();
  r.Large = static_cast<int64_t>(b.Width()) * b.BitCount() / 8 * b.Height() > kComparedBytes;
  if (r.Large) return r;
  r.Pixels = PixelBytes(b);
  if (b.PixelFormat() == bl::bl8p) {
    for (int32_t i = 0; i < b.PaletteUsed(); ++i) {
      const bl::TRGB c = b.GetPalette(i);
      r.Palette.insert(r.Palette.end(), {c.r, c.g, c.b});
    }
  }
  if (bl::TBLBitmap* alpha = b.AlphaChannelOpt(); alpha != nullptr) {
    r.HasAlpha = true;
    r.Alpha = PixelBytes(*alpha);
  }
  return r;
}

}  // namespace

void CheckFullLoad(const std::function<bool(bl::TPelmoraIO& IO)>& Load) {
  const TLoaded zero = LoadWithFill(Load, 0x00);
  // A failed load hands nothing back. A large picture is loaded once: a
  // second load would double the time of just the inputs that slow the
  // fuzzer most, and the many small ones show the same faults.
  if (!zero.Ok || zero.Large) return;
  const TLoaded ones = LoadWithFill(Load, 0xFF);
  if (!ones.Ok) Fail("the load's success depends on the fill of unwritten pixels");
  if (zero.Width != ones.Width || zero.Height != ones.Height || zero.Format != ones.Format)
    Fail("two loads of one input give bitmaps of different size or format");
  if (zero.Pixels != ones.Pixels) Fail("a successful load left pixels unwritten");
  if (zero.Palette != ones.Palette) Fail("a successful load left palette entries unwritten");
  if (zero.HasAlpha != ones.HasAlpha || zero.Alpha != ones.Alpha)
    Fail("a successful load left alpha unwritten");
}

void FuzzImageFormat(const uint8_t* Data, size_t Size, bl::TIOFileType Format, bool MultiImage) {
  Init();
  // The dispatcher takes an Int32 size; the fuzzer's inputs are far smaller.
  if (Size == 0 || Size > (1u << 30)) return;
  const auto size = static_cast<int32_t>(Size);
  int32_t index = 0;
  {
    bl::TPelmoraIO io;
    Guarded([&] {
      if (io.ParamsFromBuffer(Data, size, Format) && MultiImage && io.Params().ImageCount() > 1)
        index = Data[Size - 1] % io.Params().ImageCount();
    });
  }
  CheckFullLoad([&](bl::TPelmoraIO& io) {
    io.Params().SetImageIndex(index);
    return io.LoadFromBuffer(Data, size, Format);
  });
}

void CheckMultiImageLoad(bl::TPelmoraMIO& MIO, bl::TBLCustomMultiBitmap& Container, bool Finished, bool OK) {
  if (Finished && OK == MIO.Aborting()) Fail("the result and the aborting flag disagree");
  for (int32_t i = 0; i < Container.Count(); ++i) {
    if (Container.ImageWidth(i) < 1 || Container.ImageHeight(i) < 1) Fail("an image without pixels stayed");
    if (bl::TBLBitmap* b = Container.GetTBLBitmap(i)) {
      b->GetScanline(b->Height() - 1);
      Container.ReleaseBitmap(i, false);
    }
  }
}

const wic::TCodecBackend& LayerCodec(const wic::GUID& Container) {
  wic::TRegisteredCodec codec;
  if (!wic::FindCodec(Container, codec) || codec.Backend == nullptr) Fail("the imaging layer's codec module is missing");
  return *codec.Backend;
}

}  // namespace blfuzz
