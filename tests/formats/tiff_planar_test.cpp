// Planar-separate TIFF strips: files the TIFF tools split into planes,
// in every compression with and without the predictor and in both byte
// orders, against the samples of the tool's own interleaved, uncompressed
// copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/tiff_reader.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "tests/formats/tiff_builder.h"
#include "tests/formats/tiff_decode_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using tiffdecode::Bytes;
using tiffdecode::TIFFDecoders;
using tiffdecode::Open;
using tiffdecode::Read;
using tiffdecode::ReadFile;
using testsupport::ScratchFolder;

// Checks the decoding of TIFFs whose samples are stored plane by plane. In the first test, tools
// make the sources, an interleaved copy and the split files, in that order, since each step reads
// the files of the one before. Each split page is then decoded twice, in its native format and as
// 24-bit RGB, and compared row by row with what Expected works out from the interleaved samples.
// The second test feeds small files from PlanarFile with known bytes, for layouts that abort,
// short planes and the kinds of alpha.
class TIFFPlanar : public TIFFDecoders {};

// The interleaved samples of an uncompressed chunky file, 16-bit ones in
// host order.
Bytes ChunkySamples(const tiffdecode::TOpened& O) {
  Bytes raw;
  const auto& c = O.Ctx;
  // Strips are joined in file order, which for an uncompressed interleaved file gives the rows
  // from top to bottom without gaps.
  for (size_t i = 0; i < c.StripOffsets.size(); ++i)
    raw.insert(raw.end(), O.File.begin() + c.StripOffsets[i],
               O.File.begin() + c.StripOffsets[i] + c.StripByteCounts[i]);
  // Bytes are swapped only when the file's order differs from the host's, so the samples can later
  // be copied straight into a uint16_t.
  if (c.BitsPerSample == 16 && c.LittleEndian != (std::endian::native == std::endian::little))
    for (size_t i = 0; i + 1 < raw.size(); i += 2) std::swap(raw[i], raw[i + 1]);
  return raw;
}

// Make must begin with the image pattern, followed by a space and the operators, because the test
// splits it at the first space. Native is the pixel format expected when the reader is not asked
// for 24-bit RGB.
struct TSource {
  const char* Name;
  const char* Make;  // ImageMagick arguments after the size
  bl::TBLPixelFormat Native;
};

// What the decoder must give for sample row data S (W pixels of N samples)
// in the target format.
Bytes Expected(const tiffdecode::TOpened& Contig, const Bytes& S, int32_t Y, bl::TBLPixelFormat Format,
               bool Alpha) {
  const auto& c = Contig.Ctx;
  const int32_t w = c.ImageWidth, n = c.SamplesPerPixel, b = c.BitsPerSample / 8;
  Bytes out;
  auto sample = [&](int32_t x, int32_t k) -> uint32_t {
    // Samples lie pixel by pixel. With w 45, n 3 and 2 bytes each, sample 2 of pixel 1 in row 2
    // starts at (270 + 3 + 2) * 2 = 550.
    const size_t at = (static_cast<size_t>(Y) * w * n + static_cast<size_t>(x) * n + k) * b;
    if (b == 1) return S[at];
    uint16_t v;
    std::memcpy(&v, &S[at], 2);
    return v;
  };
  for (int32_t x = 0; x < w; ++x) {
    if (Alpha) {
      // Alpha follows the colour samples: index 3 after RGB, 4 after CMYK and 1 after grey.
      const int32_t plane = c.PhotometricInterpretation == 2 ? 3 : c.PhotometricInterpretation == 5 ? 4 : 1;
      out.push_back(static_cast<uint8_t>(b == 2 ? sample(x, plane) >> 8 : sample(x, plane)));
      continue;
    }
    // Going from 16 to 8 bits keeps the high byte without rounding, so 0x12FF becomes 0x12.
    const uint32_t top = b == 2 ? 8 : 0;
    switch (Format) {
      case bl::bl24RGB:
        if (c.PhotometricInterpretation == 2) {
          // 24-bit rows are stored blue, green, red, hence the loop from 2 down to 0. The 48-bit
          // format below keeps red first.
          for (int k = 2; k >= 0; --k) out.push_back(static_cast<uint8_t>(sample(x, k) >> top));
        } else if (c.PhotometricInterpretation == 3) {
          const bl::TRGB e = c.ColorMap[sample(x, 0)];
          out.insert(out.end(), {e.b, e.g, e.r});
        } else {
          const auto g = static_cast<uint8_t>(sample(x, 0) >> top);
          out.insert(out.end(), {g, g, g});
        }
        break;
      case bl::bl48RGB:
        for (int k = 0; k < 3; ++k) {
          const auto v = static_cast<uint16_t>(sample(x, k));
          out.insert(out.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 2);
        }
        break;
      case bl::blCMYK:
        // The CMYK bitmap holds inverted ink: a stored 0 is expected as 255.
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(255 - (sample(x, k) >> top)));
        break;
      case bl::bl8g:
      case bl::bl8p: out.push_back(static_cast<uint8_t>(sample(x, 0))); break;
      case bl::bl16g: {
        const auto v = static_cast<uint16_t>(sample(x, 0));
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 2);
        break;
      }
      // A format without a case gives an empty row, and an empty row compares equal to any bitmap
      // row. A source with a new native format therefore needs its own case here.
      default: break;
    }
  }
  return out;
}

// A little-endian planar file with the given planes (each one strip of
// all rows, uncompressed); Extra: the ExtraSamples value, -1 for none.
Bytes PlanarFile(uint16_t Photometric, uint32_t Samples, uint32_t Bits, uint32_t W, uint32_t H,
                 const std::vector<Bytes>& Planes, int Extra = -1) {
  using namespace tifftest;
  // Planes are laid end to end from offset 1024, so three planes of 4 bytes start at 1024, 1028
  // and 1032.
  std::vector<uint64_t> offsets, counts;
  Bytes data;
  for (const Bytes& p : Planes) {
    offsets.push_back(1024 + data.size());
    counts.push_back(p.size());
    data.insert(data.end(), p.begin(), p.end());
  }
  // Samples is written as given and not taken from Planes, which lets a test declare three samples
  // and supply two planes.
  std::vector<TEntry> e = {Long(256, {W}), Long(257, {H}), Short(258, std::vector<uint64_t>(Samples, Bits)),
                           Short(259, {1}), Short(262, {Photometric}), Long(273, offsets),
                           Short(277, {Samples}), Long(278, {H}), Long(279, counts), Short(284, {2})};
  // Tag 338 is the highest used here, so appending it keeps the entries in ascending order.
  if (Extra >= 0) e.push_back(Short(338, {static_cast<uint64_t>(Extra)}));
  Bytes f = TBuilder(true, false).Build({TDir{e, -1}});
  // Pads the directory with zeros up to the first plane's offset. The directory and its values
  // must fit in 1024 bytes, or this would cut them off.
  f.resize(1024, 0);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST_F(TIFFPlanar, FilesTheToolSplitsMatchItsInterleavedCopy) {
  ScratchFolder dir;
  const TSource sources[] = {
      {"RGB 8", "gradient:orange-navy -depth 8 -type TrueColor", bl::bl24RGB},
      {"RGB 16", "gradient:orange-navy -depth 16 -type TrueColor", bl::bl48RGB},
      {"RGBA 8", "gradient:orange-navy -alpha set -channel A -fx 'i/w' +channel -depth 8 -type TrueColorAlpha",
       bl::bl24RGB},
      {"grey+alpha 8", "gradient:white-black -alpha set -channel A -fx 'j/h' +channel -depth 8 -type GrayscaleAlpha",
       bl::bl24RGB},
      {"grey+alpha 16", "gradient:white-black -alpha set -channel A -fx 'j/h' +channel -depth 16 -type GrayscaleAlpha",
       bl::bl16g},
      {"CMYK 8", "gradient:orange-navy -colorspace cmyk -depth 8 -type ColorSeparation", bl::blCMYK},
      {"palette 8", "gradient:orange-navy -colors 60 -depth 8 -type Palette", bl::bl8p},
  };
  // The suffix ":2" turns on the horizontal predictor for LZW and zip.
  const char* compressions[] = {"-c none", "-c lzw:2", "-c zip", "-c zip:2", "-c packbits"};
  const char* const orders[] = {"-B", "-L"};
  // At 10 rows per strip, 27 rows make strips of 10, 10 and 7 rows in each plane, so a shorter
  // last strip is always part of the test.
  const int32_t w = 45, h = 27;
  bl::TBLMask noMask;
  // The sources from one ImageMagick run, their interleaved copies from
  // one shell, then the split files from another.
  testsupport::MagickBatch magick;
  for (size_t si = 0; si < std::size(sources); ++si) {
    const std::string make = sources[si].Make;
    // The pattern and the operators go to the batch as separate arguments, with the size passed on
    // its own as the last one.
    const size_t space = make.find(' ');
    magick.Add(make.substr(0, space), make.substr(space) + " -compress none",
               dir / ("src" + std::to_string(si) + ".tif"), "-size " + std::to_string(w) + "x" + std::to_string(h));
  }
  std::string log;
  ASSERT_TRUE(magick.Run(dir, &log)) << log;
  testsupport::ShellBatch contigs(dir), splits(dir);
  // Gives names such as "3-1". The contig files use source and order; the split files use
  // compression and order with the same helper.
  auto tag = [](size_t Source, size_t Order) { return std::to_string(Source) + "-" + std::to_string(Order); };
  for (size_t si = 0; si < std::size(sources); ++si)
    for (size_t oi = 0; oi < std::size(orders); ++oi)
      contigs.Add(std::string("tiffcp -c none -p contig ") + orders[oi] + " src" + std::to_string(si) + ".tif contig" +
                  tag(si, oi) + ".tif", true);
  ASSERT_TRUE(contigs.Run());
  // tiffcp writes every source of one bit depth into one file, as its
  // pages, per compression and byte order: a run per file, not per case.
  struct TSplit {
    // One expected page: Source and Order find the interleaved copy, File and Page the split
    // image, and Job the command whose status has to be checked before the file is read.
    size_t Source, Order;
    const char* Comp;
    std::string File;
    int32_t Page;
    size_t Job;
  };
  std::vector<TSplit> jobs;
  // One list per byte order, holding the source index and the input file name. The order within a
  // list decides the page numbers later.
  std::vector<std::vector<std::pair<size_t, std::string>>> inputs8(std::size(orders)), inputs16(std::size(orders));
  for (size_t si = 0; si < std::size(sources); ++si)
    for (size_t oi = 0; oi < std::size(orders); ++oi) {
      // Commands were added with the order as the inner loop, so source 3 in order 1 is command 3
      // * 2 + 1 = 7.
      ASSERT_EQ(contigs[si * std::size(orders) + oi].status, 0) << contigs[si * std::size(orders) + oi].output;
      auto contig = Open(ReadFile(dir / ("contig" + tag(si, oi) + ".tif")));
      ASSERT_NE(contig, nullptr);
      // The tool splits planes itself only at 8 bits; ImageMagick splits
      // the 16-bit ones and the tool recompresses them.
      if (contig->Ctx.BitsPerSample == 8) {
        inputs8[oi].push_back({si, "src" + std::to_string(si) + ".tif"});
      } else {
        // Planes cut from the interleaved samples (host order is the
        // little-endian file's on the machines we build for).
        const Bytes samples = ChunkySamples(*contig);
        const auto& cc = contig->Ctx;
        std::vector<Bytes> planes(static_cast<size_t>(cc.SamplesPerPixel));
        // i / 2 is the running sample number, and its remainder by the plane count picks the
        // plane. With grey and alpha, samples 0, 1, 2, 3 go to planes 0, 1, 0, 1, each with both
        // its bytes.
        for (size_t i = 0; i + 1 < samples.size(); i += 2)
          for (int k = 0; k < 2; ++k) planes[(i / 2) % planes.size()].push_back(samples[i + k]);
        const std::string sep = "sep" + tag(si, oi) + ".tif";
        // PlanarFile writes little-endian data for both orders; the tiffcp run that follows brings
        // it into the order under test. The ExtraSamples value is passed on so that the alpha
        // keeps its meaning.
        dir.Write(sep, PlanarFile(cc.PhotometricInterpretation, static_cast<uint32_t>(cc.SamplesPerPixel), 16, w, h,
                                  planes, cc.ExtraSamplesCount > 0 ? cc.ExtraSamplesVal[0] : -1));
        inputs16[oi].push_back({si, sep});
      }
    }
  for (size_t oi = 0; oi < std::size(orders); ++oi)
    for (size_t ci = 0; ci < std::size(compressions); ++ci) {
      const char* comp = compressions[ci];
      for (const bool sixteen : {false, true}) {
        // 16-bit planes are tested with the other four compressions only. No jobs are added here,
        // so nothing later looks for such a file.
        if (std::string(comp) == "-c packbits" && sixteen) continue;
        const auto& inputs = sixteen ? inputs16[oi] : inputs8[oi];
        const std::string out = "p" + tag(ci, oi) + (sixteen ? "-16" : "-8") + ".tif";
        std::string names;
        for (const auto& input : inputs) names += " " + input.second;
        // The 16-bit inputs are already split into planes, so only the 8-bit ones are given "-p
        // separate".
        const size_t job = splits.Add(std::string("tiffcp ") + comp + " " + orders[oi] +
                                      (sixteen ? " -r 10" : " -p separate -r 10") + names + " " + out, true);
        int32_t page = 0;
        // tiffcp appends its inputs in the order named, so the page number counts up with the
        // list. All pages of one output share one job.
        for (const auto& input : inputs) jobs.push_back({input.first, oi, comp, out, page++, job});
      }
    }
  ASSERT_TRUE(splits.Run());
  for (size_t j = 0; j < jobs.size(); ++j) {
    const TSource& s = sources[jobs[j].Source];
    const char* const order = orders[jobs[j].Order];
    const char* const comp = jobs[j].Comp;
    const std::string what = std::string(s.Name) + ", " + comp + " " + order;
    SCOPED_TRACE(what);
    ASSERT_EQ(splits[jobs[j].Job].status, 0) << splits[jobs[j].Job].output;
    auto contig = Open(ReadFile(dir / ("contig" + tag(jobs[j].Source, jobs[j].Order) + ".tif")));
    ASSERT_NE(contig, nullptr);
    const Bytes samples = ChunkySamples(*contig);
    for (bool native : {false, true}) {
      tiffdecode::TRead r;
      r.Params.SetImageIndex(jobs[j].Page);
      Read(ReadFile(dir / jobs[j].File), r, native);
      // Guards against a file that is not planar after all, which would decode correctly and test
      // nothing of the planar path.
      ASSERT_EQ(r.Params.TIFF_PlanarConf(), 2);
      ASSERT_FALSE(r.Aborting) << (native ? "native" : "bl24RGB");
      const bl::TBLPixelFormat format = native ? s.Native : bl::bl24RGB;
      bl::TBLBitmap& bitmap = r.Bitmap;
      ASSERT_EQ(bitmap.PixelFormat(), format);
      ASSERT_EQ(bitmap.Width(), w);
      ASSERT_EQ(bitmap.Height(), h);
      // The reader makes a mask where its rules want alpha.
      const bool alpha = r.Mask != nullptr;
      const std::string name = s.Name;
      // Only the two 8-bit sources with alpha get a mask. The 16-bit grey and alpha source gets
      // none, in its native format or as 24-bit RGB.
      EXPECT_EQ(alpha, name == "RGBA 8" || name == "grey+alpha 8");
      // Gives the reference something to bind to when there is no mask; noMask is not read in that
      // case.
      bl::TBLMask& mask = *(alpha ? r.Mask.get() : &noMask);
      // Mismatches are counted and reported once per image instead of once per row. A row with
      // both wrong colours and wrong alpha counts twice.
      size_t bad = 0;
      // Ink to screen colours is the conversion routine's business.
      const bool compare = !(format == bl::bl24RGB && contig->Ctx.PhotometricInterpretation == 5);
      for (int32_t y = 0; y < h && compare; ++y) {
        const Bytes want = Expected(*contig, samples, y, format, false);
        const auto* row = static_cast<const uint8_t*>(bitmap.GetScanline(y));
        // Compares as many bytes as the expected row has, so padding after the pixels in the
        // bitmap's row plays no part.
        if (!std::equal(want.begin(), want.end(), row)) ++bad;
        if (alpha) {
          const Bytes a = Expected(*contig, samples, y, format, true);
          if (!std::equal(a.begin(), a.end(), mask.GetScanline(y))) ++bad;
        }
      }
      EXPECT_EQ(bad, 0u) << (native ? "native" : "bl24RGB");
      if (alpha) {
        EXPECT_FALSE(mask.Full());
      }
    }
  }
}

TEST_F(TIFFPlanar, LayoutsWithoutARowFormAbortShortPlanesReadAsZeroAndAlphaIsWhatTheFileSays) {
  // Row and Alpha are looked at only when Aborts is false. An empty Alpha means that no mask may
  // be created at all, which differs from a mask full of 255.
  struct TCase {
    const char* Name;
    Bytes File;
    bool Aborts;
    Bytes Row;    // the bitmap row when it does not abort
    Bytes Alpha;  // the mask row, empty for no mask
  };
  // Each plane has its own tens digit and each pixel its own units digit, so a wrong byte in the
  // result shows which plane and pixel it came from.
  const Bytes r = {10, 11, 12, 13}, g = {20, 21, 22, 23}, b = {30, 31, 32, 33}, a = {0, 100, 200, 255};
  const Bytes rgb = {30, 20, 10, 31, 21, 11, 32, 22, 12, 33, 23, 13};
  // The short green plane ends after two pixels, so green is 0 in pixels 2 and 3. For associated
  // alpha, each colour becomes colour * 255 / alpha, cut to a whole number and limited to 255: at
  // alpha 100, blue 31 gives 79 and green 21 gives 53 (from 53.55). At alpha 255 nothing changes.
  // The 4-bit planes take 2 bytes for their 4 pixels.
  const TCase cases[] = {
      {"CIE Lab planes", PlanarFile(8, 3, 8, 4, 1, {r, g, b}), true, {}, {}},
      {"4-bit RGB planes", PlanarFile(2, 3, 4, 4, 1, {Bytes(2, 1), Bytes(2, 2), Bytes(2, 3)}), true, {}, {}},
      {"RGB with a missing plane", PlanarFile(2, 3, 8, 4, 1, {r, g}), true, {}, {}},
      {"RGB with a short plane", PlanarFile(2, 3, 8, 4, 1, {r, Bytes{20, 21}, b}), false,
       {30, 20, 10, 31, 21, 11, 32, 0, 12, 33, 0, 13}, {}},
      {"RGB and unassociated alpha", PlanarFile(2, 4, 8, 4, 1, {r, g, b, a}, 2), false, rgb, a},
      // Colours stored multiplied by alpha come back divided (alpha 0
      // counts as 1/255, as for interleaved samples).
      {"RGB and associated alpha", PlanarFile(2, 4, 8, 4, 1, {r, g, b, a}, 1), false,
       {255, 255, 255, 79, 53, 28, 40, 28, 15, 33, 23, 13}, a},
      {"RGB and an unspecified extra plane", PlanarFile(2, 4, 8, 4, 1, {r, g, b, a}, 0), false, rgb,
       Bytes(4, 255)},
      {"grey and alpha", PlanarFile(1, 2, 8, 4, 1, {r, a}, 2), false, {10, 10, 10, 11, 11, 11, 12, 12, 12, 13, 13, 13},
       a},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    tiffdecode::TRead read;
    Read(c.File, read);
    EXPECT_EQ(read.Aborting, c.Aborts);
    // After an abort, the bitmap and mask are not examined.
    if (c.Aborts) continue;
    ASSERT_EQ(read.Bitmap.Width(), 4);
    const auto* row = static_cast<const uint8_t*>(read.Bitmap.GetScanline(0));
    // Four pixels of 3 bytes each: this read is made in 24-bit RGB, also for the grey file.
    EXPECT_EQ(Bytes(row, row + 12), c.Row);
    // The mask has to exist exactly when the case lists alpha values; the values themselves are
    // compared only after that.
    ASSERT_EQ(read.Mask != nullptr, !c.Alpha.empty());
    if (read.Mask != nullptr) {
      EXPECT_EQ(Bytes(read.Mask->GetScanline(0), read.Mask->GetScanline(0) + 4), c.Alpha);
    }
  }
}

}  // namespace
