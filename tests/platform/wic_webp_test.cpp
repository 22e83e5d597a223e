// The imaging component's WebP codec module: cwebp's still files against
// dwebp's pixels, img2webp and webpmux animations composed frame by frame,
// the EXIF chunk, and truncated or damaged files.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/wic/codec_backend.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace wic;
using Bytes = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// Loads the WebP codec module at run time and checks its decoder against pictures the tests build
// themselves or let the command-line WebP tools decode. Pictures are compared as RGBA, rows top
// first: MakePicture builds one, Pam turns it into input for a tool, ParsePam reads dwebp's
// output, and Decode brings a frame's BGR or BGRA rows into the same form for ExpectSamePicture.
// The tests share the one backend that is loaded on first use. Each asserts that it is not null
// before going on, because OpenDecoder uses it unchecked.
TCodecBackend* Backend() {
  // The lambda runs once, so a failed load is remembered as null and not tried again. The module
  // is never closed, which keeps the returned pointer valid for later tests.
  static TCodecBackend* backend = [] {
    // RTLD_NOW makes an unresolved function fail here, where it can be reported, and not in the
    // middle of a decode.
    void* module = dlopen(BL_TEST_WIC_WEBP_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) return static_cast<TCodecBackend*>(nullptr);
    auto entry = reinterpret_cast<TCodecBackendEntry>(dlsym(module, "tolvane_wic_webp_backend"));
    return entry ? entry() : nullptr;
  }();
  return backend;
}

// An RGBA picture, rows top first.
struct TPicture {
  uint32_t Width = 0, Height = 0;
  Bytes Rgba;
  // Four bytes per pixel, row after row: at Width 20, pixel (3, 2) starts at byte (2 * 20 + 3) * 4
  // = 172. Nothing checks the range, so X and Y must lie inside the picture.
  uint8_t* At(uint32_t X, uint32_t Y) { return &Rgba[(size_t(Y) * Width + X) * 4]; }
};

// Gives the same picture for the same arguments, so a test can build its expectation without
// storing a file. Seed shifts the colours to make frames distinguishable.
TPicture MakePicture(uint32_t W, uint32_t H, int Seed, bool BinaryAlpha) {
  TPicture p{W, H, Bytes(size_t(W) * H * 4)};
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* px = p.At(x, y);
      // The cast wraps modulo 256: x = 11 with Seed 1 gives 253 + 70 = 323, stored as 67.
      px[0] = uint8_t(x * 23 + Seed * 70);
      px[1] = uint8_t(y * 31 + Seed * 40);
      px[2] = uint8_t((x ^ y) * 17 + Seed);
      // Binary alpha makes every third diagonal transparent. The graded form stays within 56 to
      // 255, so no pixel is fully transparent and ExpectSamePicture compares the colours of all of
      // them.
      px[3] = BinaryAlpha ? ((x + y) % 3 == 0 ? 0 : 255) : uint8_t(255 - (x * 9 + y * 5) % 200);
    }
  return p;
}

// A PAM file of the picture, with or without its alpha.
Bytes Pam(const TPicture& P, bool Alpha) {
  // DEPTH has to agree with the number of bytes per pixel appended below, since the samples follow
  // the header with no other framing.
  std::string header = "P7\nWIDTH " + std::to_string(P.Width) + "\nHEIGHT " + std::to_string(P.Height) +
                       "\nDEPTH " + (Alpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " + (Alpha ? "RGB_ALPHA" : "RGB") +
                       "\nENDHDR\n";
  Bytes out(header.begin(), header.end());
  for (size_t i = 0; i < P.Rgba.size(); i += 4) out.insert(out.end(), P.Rgba.begin() + i, P.Rgba.begin() + i + (Alpha ? 4 : 3));
  return out;
}

// dwebp's RGBA PAM as a picture.
TPicture ParsePam(const std::string& Data) {
  TPicture p;
  const size_t end = Data.find("ENDHDR\n");
  EXPECT_NE(end, std::string::npos);
  // EXPECT_NE does not leave the function, so this return keeps npos out of the offset arithmetic
  // below. The caller gets a 0 x 0 picture.
  if (end == std::string::npos) return p;
  std::smatch m;
  // Only the header is searched, so pixel bytes that happen to look like a field cannot match.
  const std::string header = Data.substr(0, end);
  if (std::regex_search(header, m, std::regex("WIDTH (\\d+)"))) p.Width = uint32_t(std::stoul(m[1]));
  if (std::regex_search(header, m, std::regex("HEIGHT (\\d+)"))) p.Height = uint32_t(std::stoul(m[1]));
  EXPECT_NE(header.find("DEPTH 4"), std::string::npos);
  // 7 is the length of "ENDHDR\n"; the samples begin right behind it.
  p.Rgba.assign(Data.begin() + std::ptrdiff_t(end + 7), Data.end());
  EXPECT_EQ(p.Rgba.size(), size_t(p.Width) * p.Height * 4);
  return p;
}

// The frame's rows as RGBA: one call for the whole picture, or row by row.
TPicture Decode(TBackendFrame& Frame, bool RowByRow) {
  const TFrameInfo info = Frame.Info();
  const size_t bpp = info.Layout == TPixelLayout::BGRA32 ? 4 : 3;
  const size_t stride = info.Width * bpp + 5;  // a padded stride must be honoured
  // The fill shows up as wrong pixels wherever CopyRows reports success but leaves bytes
  // unwritten.
  Bytes rows(stride * info.Height, 0xCD);
  if (RowByRow) {
    for (uint32_t y = 0; y < info.Height; ++y)
      EXPECT_TRUE(Frame.CopyRows(y, 1, rows.data() + y * stride, stride)) << Frame.Error();
  } else {
    EXPECT_TRUE(Frame.CopyRows(0, info.Height, rows.data(), stride)) << Frame.Error();
  }
  TPicture p{info.Width, info.Height, Bytes(size_t(info.Width) * info.Height * 4)};
  for (uint32_t y = 0; y < info.Height; ++y)
    for (uint32_t x = 0; x < info.Width; ++x) {
      const uint8_t* s = rows.data() + y * stride + x * bpp;
      uint8_t* d = p.At(x, y);
      // The frame delivers blue first, TPicture holds red first, so the outer two channels change
      // places.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      // A layout without alpha counts as opaque, which lets it be compared with dwebp's
      // four-channel output.
      d[3] = bpp == 4 ? s[3] : 255;
    }
  return p;
}

// Equal pixels; where both are fully transparent only the alpha counts
// (encoders may change colours nobody sees), and colours may differ by
// Tolerance.
void ExpectSamePicture(const TPicture& Got, const TPicture& Want, int Tolerance, const std::string& What) {
  // A failed ASSERT leaves only this function; the calling test carries on with its next check.
  ASSERT_EQ(Got.Width, Want.Width) << What;
  ASSERT_EQ(Got.Height, Want.Height) << What;
  int mismatches = 0;
  // Stops after five differing pixels to keep the log of a wholly wrong picture short. Each pixel
  // counts once, whichever of its channels differs.
  for (size_t i = 0; i < Got.Rgba.size() && mismatches < 5; i += 4) {
    if (Got.Rgba[i + 3] != Want.Rgba[i + 3]) {
      ADD_FAILURE() << What << ": alpha differs at pixel " << i / 4;
      ++mismatches;
      continue;
    }
    // The alphas are known to be equal here, so testing one side covers both.
    if (Want.Rgba[i + 3] == 0) continue;
    for (size_t c = 0; c < 3; ++c)
      if (std::abs(int(Got.Rgba[i + c]) - int(Want.Rgba[i + c])) > Tolerance) {
        ADD_FAILURE() << What << ": channel " << c << " differs at pixel " << i / 4 << ": " << int(Got.Rgba[i + c])
                      << " vs " << int(Want.Rgba[i + c]);
        ++mismatches;
        break;
      }
  }
}

// The tests pass a temporary that is gone after the call, so they rely on the decoder not needing
// File once Open has returned. A failed Open is reported, but the decoder is still handed back.
std::unique_ptr<TBackendDecoder> OpenDecoder(const Bytes& File) {
  auto decoder = Backend()->CreateDecoder();
  EXPECT_TRUE(decoder->Open(File.data(), File.size())) << decoder->Error();
  return decoder;
}

TEST(WicWebP, ModuleDescribesADecoderOnly) {
  ASSERT_NE(Backend(), nullptr) << dlerror();
  const TCodecDescription d = Backend()->Description();
  EXPECT_EQ(d.FriendlyName, "WebP Decoder");
  EXPECT_FALSE(d.Author.empty());
  EXPECT_EQ(d.FileExtensions, ".webp");
  EXPECT_FALSE(d.CanEncode);
  EXPECT_EQ(Backend()->CreateEncoder(), nullptr);
  // The library's version as dwebp reports it.
  std::string version = RunTool("dwebp -version");
  // Keeps the first word of the first line; with neither separator present, npos keeps the whole
  // text.
  version = version.substr(0, version.find_first_of("\n "));
  EXPECT_EQ(d.Version, version);

  // Size is given separately because the literals contain zero bytes, where strlen would stop.
  // Twelve bytes are the least that can match: "RIFF", a 4-byte size and "WEBP". The size itself
  // does not match the data and must not matter to Probe.
  const struct {
    const char* Bytes;
    size_t Size;
    bool Yes;
  } probes[] = {{"RIFF\x10\0\0\0WEBPVP8 ", 16, true}, {"RIFF\x10\0\0\0WEBP", 12, true},
                {"RIFF\x10\0\0\0WEBX", 12, false}, {"RIFF\x10\0\0\0WEB", 11, false},
                {"RIFX\x10\0\0\0WEBP", 12, false}, {"", 0, false}};
  for (const auto& p : probes)
    EXPECT_EQ(Backend()->Probe(reinterpret_cast<const uint8_t*>(p.Bytes), p.Size), p.Yes) << p.Size;
}

TEST(WicWebP, StillFilesMatchDwebp) {
  ASSERT_NE(Backend(), nullptr);
  ScratchFolder dir;
  // The odd sides give rows of 37 * 3 = 111 bytes, not a multiple of four, and leave half-covered
  // chroma samples at the edges of lossy files.
  const TPicture source = MakePicture(37, 23, 1, false);
  dir.Write("rgb.pam", Pam(source, false));
  dir.Write("rgba.pam", Pam(source, true));
  const struct {
    const char* Options;
    const char* Input;
    TPixelLayout Layout;
  } cases[] = {
      {"-q 80", "rgb.pam", TPixelLayout::BGR24},
      {"-lossless", "rgb.pam", TPixelLayout::BGR24},
      {"-q 60", "rgba.pam", TPixelLayout::BGRA32},
      {"-lossless -exact", "rgba.pam", TPixelLayout::BGRA32},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.Options) + " " + c.Input;
    ASSERT_TRUE(dir.Run(std::string("cwebp -quiet ") + c.Options + " " + c.Input + " -o x.webp")) << what;
    // Both decoders read the same file, so even the lossy cases must agree exactly; what the
    // encoder lost does not enter into it.
    const TPicture want = ParsePam(RunTool("dwebp -quiet -pam -o - " + dir.File("x.webp")));
    auto decoder = OpenDecoder(dir.Read("x.webp"));
    ASSERT_EQ(decoder->FrameCount(), 1u) << what;
    for (bool rowByRow : {false, true}) {
      // A new frame for each pass, so the row-by-row copy does not go through the frame object
      // that already delivered the whole picture.
      auto frame = decoder->Frame(0);
      ASSERT_NE(frame, nullptr) << what;
      const TFrameInfo info = frame->Info();
      EXPECT_EQ(info.Layout, c.Layout) << what;
      EXPECT_EQ(info.DpiX, 0);
      EXPECT_EQ(info.DpiY, 0);
      EXPECT_TRUE(frame->Exif().empty());
      ExpectSamePicture(Decode(*frame, rowByRow), want, 0, what);
    }
    // Lossless keeps the source exactly (opaque without its alpha).
    if (std::strstr(c.Options, "lossless")) {
      // rgb.pam was written without the graded alpha, so the expected picture has to become opaque
      // before comparing.
      TPicture exact = source;
      if (c.Layout == TPixelLayout::BGR24)
        for (size_t i = 3; i < exact.Rgba.size(); i += 4) exact.Rgba[i] = 255;
      ExpectSamePicture(Decode(*decoder->Frame(0), false), exact, 0, what);
    }
  }
}

TEST(WicWebP, AnimationFromImg2webpHasComposedFrames) {
  ASSERT_NE(Backend(), nullptr);
  ScratchFolder dir;
  // Frame 1 is partly transparent over an opaque frame 0: the encoder
  // stores it as a blended sub-picture, the composed canvas is frame 1.
  std::vector<TPicture> frames = {MakePicture(20, 14, 0, false), MakePicture(20, 14, 1, true),
                                  MakePicture(20, 14, 2, false)};
  for (uint32_t y = 0; y < 14; ++y)
    for (uint32_t x = 0; x < 20; ++x) {
      frames[0].At(x, y)[3] = 255;
      frames[2].At(x, y)[3] = 255;
      // Copies three bytes, not four: the alpha stays 255, so frame 2 is opaque even where frame 1
      // is transparent.
      if (x < 10) std::memcpy(frames[2].At(x, y), frames[1].At(x, y), 3);  // mostly unchanged left half
    }
  for (size_t i = 0; i < frames.size(); ++i) dir.Write("f" + std::to_string(i) + ".pam", Pam(frames[i], true));
  ASSERT_TRUE(dir.Run("img2webp -loop 0 -lossless -d 100 f0.pam -d 250 f1.pam -d 40 f2.pam -o anim.webp"));
  std::string info = RunTool("webpmux -info " + dir.File("anim.webp"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("Number of frames: (\\d+)"))) << info;
  const uint32_t toolCount = uint32_t(std::stoul(m[1]));
  // Checking the tool's own count first tells a file with unexpected frames from a decoder that
  // miscounts them.
  EXPECT_EQ(toolCount, 3u);

  auto decoder = OpenDecoder(dir.Read("anim.webp"));
  ASSERT_EQ(decoder->FrameCount(), toolCount);
  // Out of order on purpose: going back restarts the composition.
  for (uint32_t index : {2u, 0u, 1u, 2u}) {
    auto frame = decoder->Frame(index);
    ASSERT_NE(frame, nullptr);
    // Holds for the opaque frames 0 and 2 as well: an animation's layout does not change from
    // frame to frame here.
    EXPECT_EQ(frame->Info().Layout, TPixelLayout::BGRA32);
    EXPECT_EQ(frame->Info().Width, 20u);
    ExpectSamePicture(Decode(*frame, index == 1), frames[index], 0, "frame " + std::to_string(index));
  }
  EXPECT_EQ(decoder->Frame(3), nullptr);
}

TEST(WicWebP, AnimationFromWebpmuxBlendsAndDisposes) {
  ASSERT_NE(Backend(), nullptr);
  ScratchFolder dir;
  // An opaque background frame, a blended sub-picture with binary alpha at
  // (2, 2) disposed to transparent afterwards, a replacing sub-picture at
  // (6, 4).
  TPicture f0 = MakePicture(12, 10, 3, false), f1 = MakePicture(6, 4, 4, true), f2 = MakePicture(4, 4, 5, false);
  for (size_t i = 3; i < f0.Rgba.size(); i += 4) f0.Rgba[i] = 255;
  // Makes pixels 1, 8 and 15 transparent (i = 7, 35 and 63), so replacing the canvas gives a
  // different result from blending onto it.
  for (size_t i = 3; i < f2.Rgba.size(); i += 4) f2.Rgba[i] = i % 7 == 0 ? 0 : 255;
  dir.Write("f0.pam", Pam(f0, true));
  dir.Write("f1.pam", Pam(f1, true));
  dir.Write("f2.pam", Pam(f2, true));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(dir.Run("cwebp -quiet -lossless -exact f" + std::to_string(i) + ".pam -o f" + std::to_string(i) +
                        ".webp"));
  // The fields after each file are duration, x, y, disposal (1 clears the frame's rectangle
  // afterwards) and blending (+b blends, -b replaces).
  ASSERT_TRUE(dir.Run("webpmux -frame f0.webp +100+0+0+0-b -frame f1.webp +100+2+2+1+b "
                      "-frame f2.webp +100+6+4+0-b -loop 0 -o anim.webp"));

  std::vector<TPicture> want(3);
  // The expected canvases are composed by hand. With alpha only 0 or 255, blending f1 comes down
  // to copying its opaque pixels.
  TPicture canvas = f0;
  want[0] = canvas;
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 6; ++x)
      if (f1.At(x, y)[3] == 255) std::memcpy(canvas.At(x + 2, y + 2), f1.At(x, y), 4);
  want[1] = canvas;
  // Disposal takes effect only after frame 1 has been shown, hence after want[1] was saved. It
  // clears columns 2 to 7 and rows 2 to 5, which f2 then partly covers from (6, 4).
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 6; ++x) std::memset(canvas.At(x + 2, y + 2), 0, 4);
  // Copies all four bytes, transparent pixels included, because this frame replaces what lies
  // under it.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) std::memcpy(canvas.At(x + 6, y + 4), f2.At(x, y), 4);
  want[2] = canvas;

  auto decoder = OpenDecoder(dir.Read("anim.webp"));
  ASSERT_EQ(decoder->FrameCount(), 3u);
  for (uint32_t index = 0; index < 3; ++index)
    ExpectSamePicture(Decode(*decoder->Frame(index), false), want[index], 0, "frame " + std::to_string(index));
}

TEST(WicWebP, ExifChunkFromTheTiffHeaderOn) {
  ASSERT_NE(Backend(), nullptr);
  ScratchFolder dir;
  dir.Write("x.pam", Pam(MakePicture(8, 8, 0, false), false));
  ASSERT_TRUE(dir.Run("cwebp -quiet -q 70 x.pam -o x.webp"));
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
  prefixed.insert(prefixed.end(), tiff.begin(), tiff.end());
  // The chunk is stored once bare and once behind the six-byte "Exif" prefix; Exif() must return
  // the same bytes for both, without the prefix.
  for (const Bytes& chunk : {tiff, prefixed}) {
    dir.Write("x.exif", chunk);
    ASSERT_TRUE(dir.Run("webpmux -set exif x.exif x.webp -o y.webp"));
    auto decoder = OpenDecoder(dir.Read("y.webp"));
    auto frame = decoder->Frame(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->Exif(), tiff);
    // Adding metadata must not make an opaque picture report an alpha channel.
    EXPECT_EQ(frame->Info().Layout, TPixelLayout::BGR24);
  }
}

TEST(WicWebP, TruncatedAndDamagedFilesFailCleanly) {
  ASSERT_NE(Backend(), nullptr);
  ScratchFolder dir;
  dir.Write("x.pam", Pam(MakePicture(40, 30, 2, false), true));
  dir.Write("y.pam", Pam(MakePicture(40, 30, 3, false), true));
  ASSERT_TRUE(dir.Run("cwebp -quiet -q 70 x.pam -o still.webp && img2webp -lossy x.pam y.pam -o anim.webp"));
  for (const char* name : {"still.webp", "anim.webp"}) {
    const Bytes whole = dir.Read(name);
    // Guarantees that the fixed lengths below, up to 30, really cut the file short.
    ASSERT_GT(whole.size(), 40u);
    // Cut short: the demuxer wants the whole file.
    for (size_t keep : {size_t(0), size_t(11), size_t(12), size_t(30), whole.size() / 2, whole.size() - 1}) {
      Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(keep));
      auto decoder = Backend()->CreateDecoder();
      EXPECT_FALSE(decoder->Open(cut.data(), cut.size())) << name << " " << keep;
      EXPECT_FALSE(decoder->Error().empty());
      EXPECT_EQ(decoder->FrameCount(), 0u);
      EXPECT_EQ(decoder->Frame(0), nullptr);
    }
    // Damaged bytes: whatever opens decodes or fails, never more.
    for (size_t at = 12; at < whole.size(); at += 3) {
      Bytes bad = whole;
      // XOR with a nonzero value changes the byte whatever it held.
      bad[at] ^= 0x5A;
      auto decoder = Backend()->CreateDecoder();
      if (!decoder->Open(bad.data(), bad.size())) continue;
      for (uint32_t i = 0; i < decoder->FrameCount(); ++i) {
        auto frame = decoder->Frame(i);
        ASSERT_NE(frame, nullptr);
        const TFrameInfo info = frame->Info();
        // Four bytes per pixel are enough for either layout. The pixels are not compared, as
        // damaged data may still decode to other colours.
        Bytes rows(size_t(info.Width) * info.Height * 4);
        if (!frame->CopyRows(0, info.Height, rows.data(), info.Width * 4u)) {
          EXPECT_FALSE(frame->Error().empty());
        }
      }
    }
  }
  // Rows outside the picture are refused.
  auto decoder = OpenDecoder(dir.Read("still.webp"));
  // The picture has rows 0 to 29. Row 30 lies outside, two rows from 29 run over the end, and a
  // stride of 10 cannot hold 40 pixels. The last call shows that the refusals leave the frame
  // usable.
  auto frame = decoder->Frame(0);
  Bytes row(40 * 4);
  EXPECT_FALSE(frame->CopyRows(30, 1, row.data(), row.size()));
  EXPECT_FALSE(frame->CopyRows(29, 2, row.data(), row.size()));
  EXPECT_FALSE(frame->CopyRows(0, 1, row.data(), 10));
  EXPECT_TRUE(frame->CopyRows(29, 1, row.data(), row.size()));
}

}  // namespace
