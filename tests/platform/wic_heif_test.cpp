// The HEIF/AVIF codec module: heif-enc files (8 and 10 bits, lossless,
// alpha, grey, two images, thumbnail, AVIF) decoded against heif-convert;
// our own files read back by heif-convert and by us; EXIF; refusals and
// damaged files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/rtl/modules.h"
#include "platform/wic/codec_backend.h"
#include "tests/platform/wic_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace wic;
using Bytes = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;

TCodecBackend* Backend() {
  static TCodecBackend* backend = [] {
    void* module = vcl::OpenCodecModule("libtolvane_wic_heif.so", BL_TEST_WIC_HEIF_MODULE);
    auto entry = reinterpret_cast<TCodecBackendEntry>(vcl::CodecModuleSymbol(module, "tolvane_wic_heif_backend"));
    return entry != nullptr ? entry() : nullptr;
  }();
  return backend;
}

struct TPicture {
  TFrameInfo Info;
  Bytes Pixels;  // tightly packed rows
};

size_t RowBytes(const TFrameInfo& I) { return static_cast<size_t>(I.Width) * static_cast<size_t>(LayoutBits(I.Layout) / 8); }

// All rows of a frame, fetched in two calls so that a later start row is
// exercised too.
bool ReadAll(TBackendFrame& F, TPicture& Out) {
  Out.Info = F.Info();
  const size_t row = RowBytes(Out.Info);
  Out.Pixels.assign(row * Out.Info.Height, 0);
  const uint32_t first = Out.Info.Height / 2;
  return F.CopyRows(0, first, Out.Pixels.data(), row) &&
         F.CopyRows(first, Out.Info.Height - first, Out.Pixels.data() + row * first, row);
}

TPicture DecodeFrame(const Bytes& File, uint32_t Index = 0) {
  TPicture p;
  auto d = Backend()->CreateDecoder();
  EXPECT_TRUE(d->Open(File.data(), File.size())) << d->Error();
  auto f = d->Frame(Index);
  EXPECT_TRUE(f) << d->Error();
  if (f) {
    EXPECT_TRUE(ReadAll(*f, p)) << f->Error();
  }
  return p;
}

Bytes Capture(const std::string& Command) {
  const std::string s = RunTool(Command);
  return Bytes(s.begin(), s.end());
}

// heif-convert's picture of File as raw samples of ImageMagick's Map
// ("bgr", "bgra", "gray", "rgb" ...) at Depth bits (16: little-endian).
Bytes Oracle(const ScratchFolder& Dir, const std::string& File, const std::string& Map, int Depth,
             const std::string& Png = "oracle.png") {
  RunTool("heif-convert --quiet " + Dir.File(File) + " " + Dir.File("oracle.png"));
  return Capture("convert " + Dir.File(Png) + " -depth " + std::to_string(Depth) + " -endian LSB " + Map + ":-");
}

class HeifModule : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NE(Backend(), nullptr) << "module " << BL_TEST_WIC_HEIF_MODULE << " did not open"; }

  // Source pictures: a colour gradient, a grey one, and the colour one
  // with a horizontal alpha ramp, 37 x 23 so that no side is even.
  void MakeSources() {
    RunTool("convert -size 37x23 gradient:red-blue -depth 8 " + dir.File("c8.png"));
    RunTool("convert -size 37x23 gradient:white-black -colorspace Gray -depth 8 " + dir.File("g8.png"));
    RunTool("convert -size 37x23 gradient:red-blue -depth 16 " + dir.File("c16.png"));
    RunTool("convert " + dir.File("c8.png") + " -alpha set -channel A -fx i/w " + dir.File("a8.png"));
    RunTool("convert -size 20x11 gradient:green-yellow -depth 8 PNG24:" + dir.File("s8.png"));
  }
  // heif-enc in the scratch folder, names relative to it.
  void Enc(const std::string& Args) { RunTool("sh -c \"cd '" + dir.path + "' && heif-enc " + Args + "\""); }

  ScratchFolder dir{"tolvane-heif"};
};

TEST_F(HeifModule, DescribesItselfAndProbesBrands) {
  const TCodecDescription d = Backend()->Description();
  EXPECT_EQ(d.FriendlyName, "HEIF codec");
  EXPECT_EQ(d.FileExtensions, ".heic,.heif,.heics,.avcs,.heifs,.avif,.avifs");
  EXPECT_TRUE(d.CanEncode);
  EXPECT_EQ(d.Version.substr(0, 2), "1.");

  auto box = [](const std::string& Major, const std::string& Compatible) {
    const std::string body = "ftyp" + Major + std::string("\0\0\0\0", 4) + Compatible;
    const std::string s = std::string("\0\0\0", 3) + static_cast<char>(body.size() + 4) + body;
    return Bytes(s.begin(), s.end());
  };
  const struct {
    Bytes Data;
    bool Want;
  } cases[] = {
      {box("heic", "mif1heic"), true},
      {box("avif", "mif1"), true},
      {box("isom", "mif1"), true},   // a compatible brand is enough
      {box("isom", "mp41"), false},  // a video file
      {box("mp41", ""), false},
      {Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, false},
      {Bytes{0, 0, 0, 12, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'}, false},  // too short
  };
  for (const auto& c : cases) EXPECT_EQ(Backend()->Probe(c.Data.data(), c.Data.size()), c.Want);
  // The minor version is not a brand.
  Bytes minor = box("isom", "mp41");
  std::memcpy(minor.data() + 12, "heic", 4);
  EXPECT_FALSE(Backend()->Probe(minor.data(), minor.size()));
}

TEST_F(HeifModule, DecodesLikeHeifConvert) {
  MakeSources();
  Enc("-q 50 c8.png -o c8.heic");
  Enc("a8.png -o a8.heic");
  Enc("-L -p chroma=444 --matrix_coefficients=0 c8.png -o l8.heic");
  Enc("-A c8.png -o c8.avif");
  Enc("-A g8.png -o g8.avif");
  Enc("-A a8.png -o a8.avif");
  const struct {
    const char* File;
    TPixelLayout Layout;
    const char* Map;
  } cases[] = {
      {"c8.heic", TPixelLayout::BGR24, "bgr"},    {"a8.heic", TPixelLayout::BGRA32, "bgra"},
      {"l8.heic", TPixelLayout::BGR24, "bgr"},    {"c8.avif", TPixelLayout::BGR24, "bgr"},
      {"g8.avif", TPixelLayout::Gray8, "gray"},   {"a8.avif", TPixelLayout::BGRA32, "bgra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const TPicture p = DecodeFrame(dir.Read(c.File));
    EXPECT_EQ(p.Info.Width, 37u);
    EXPECT_EQ(p.Info.Height, 23u);
    EXPECT_EQ(p.Info.Layout, c.Layout);
    EXPECT_EQ(p.Info.DpiX, 0);
    EXPECT_TRUE(p.Pixels == Oracle(dir, c.File, c.Map, 8));
  }
  // (heif-enc's lossless file carries no colour box, so its pixels come
  // back off by one from the source in both readers; ours are exact, below.)
}

// The decoded picture goes once its rows were all taken in order; rows
// asked for in any order, and again after that, are the same.
TEST_F(HeifModule, RowsAskedAnyWayAndAgainAreTheSame) {
  MakeSources();
  Enc("-q 50 c8.png -o c8.heic");
  Enc("a8.png -o a8.heic");
  Enc("-A g8.png -o g8.avif");
  Enc("-b 10 c16.png -o c10.heic");
  for (const char* name : {"c8.heic", "a8.heic", "g8.avif", "c10.heic"}) {
    SCOPED_TRACE(name);
    const Bytes file = dir.Read(name);
    auto d = Backend()->CreateDecoder();
    ASSERT_TRUE(d->Open(file.data(), file.size())) << d->Error();
    auto f = d->Frame(0);
    ASSERT_TRUE(f) << d->Error();
    const TFrameInfo info = f->Info();
    wictest::ExpectRowsAskedAnyWayMatch(
        info.Width, info.Height, uint32_t(LayoutBits(info.Layout) / 8), false,
        [&](const WICRect& R, uint32_t Stride, uint8_t* Buffer) {
          return f->CopyRows(uint32_t(R.Y), uint32_t(R.Height), Buffer, Stride);
        });
  }
}

TEST_F(HeifModule, DecodesMoreThanEightBitsScaledToSixteen) {
  MakeSources();
  for (int bits : {10, 12}) {
    SCOPED_TRACE(bits);
    const std::string name = "c" + std::to_string(bits) + ".heic";
    Enc("-b " + std::to_string(bits) + " c16.png -o " + name);
    const TPicture p = DecodeFrame(dir.Read(name));
    ASSERT_EQ(p.Info.Layout, TPixelLayout::RGB48);
    // heif-convert writes the samples shifted to the top of 16 bits; ours
    // are v * 65535 / max rounded.
    const Bytes o = Oracle(dir, name, "rgb", 16);
    ASSERT_EQ(o.size(), p.Pixels.size());
    const uint32_t max = (1u << bits) - 1;
    size_t wrong = 0;
    for (size_t i = 0; i + 1 < o.size(); i += 2) {
      const uint32_t shifted = static_cast<uint32_t>(o[i] | o[i + 1] << 8);
      ASSERT_EQ(shifted & ((1u << (16 - bits)) - 1), 0u);
      const uint32_t v = shifted >> (16 - bits);
      const uint32_t want = (v * 65535 + max / 2) / max;
      wrong += static_cast<uint32_t>(p.Pixels[i] | p.Pixels[i + 1] << 8) != want;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_F(HeifModule, TwoImagesThumbnailAndExif) {
  MakeSources();
  Enc("c8.png s8.png -o two.heic");
  Enc("-t 16 c8.png -o t8.heic");
  const Bytes two = dir.Read("two.heic");
  auto d = Backend()->CreateDecoder();
  ASSERT_TRUE(d->Open(two.data(), two.size())) << d->Error();
  ASSERT_EQ(d->FrameCount(), 2u);
  EXPECT_FALSE(d->Frame(2));
  EXPECT_FALSE(d->Error().empty());
  RunTool("heif-convert --quiet " + dir.File("two.heic") + " " + dir.File("two.png"));
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const TPicture p = DecodeFrame(two, i);
    EXPECT_EQ(p.Info.Width, i == 0 ? 37u : 20u);
    EXPECT_EQ(p.Info.Layout, TPixelLayout::BGR24);
    EXPECT_TRUE(p.Pixels == Capture("convert " + dir.File("two-" + std::to_string(i + 1) + ".png") + " -depth 8 bgr:-"));
  }

  const Bytes t = dir.Read("t8.heic");
  ASSERT_TRUE(d->Open(t.data(), t.size()));
  auto f = d->Frame(0);
  ASSERT_TRUE(f);
  auto thumb = f->Thumbnail();
  ASSERT_TRUE(thumb);
  TPicture tp;
  ASSERT_TRUE(ReadAll(*thumb, tp));
  EXPECT_EQ(tp.Info.Width, 16u);
  EXPECT_LT(tp.Info.Height, 23u);
  EXPECT_FALSE(thumb->Thumbnail());
  EXPECT_TRUE(f->Exif().empty());
  ASSERT_TRUE(d->Open(two.data(), two.size()));
  EXPECT_FALSE(d->Frame(0)->Thumbnail());

  // EXIF written by exiftool: the block from its TIFF header on.
  Enc(dir.File("c8.png") + " -o " + dir.File("e.heic"));
  RunTool("exiftool -q -overwrite_original -Orientation=6 -n -Make=Tolvane " + dir.File("e.heic"));
  const TPicture ep = DecodeFrame(dir.Read("e.heic"));
  EXPECT_EQ(ep.Info.Width, 37u);  // the tag is information; the picture is not turned
  const Bytes e = dir.Read("e.heic");
  ASSERT_TRUE(d->Open(e.data(), e.size()));
  const Bytes exif = d->Frame(0)->Exif();
  ASSERT_GE(exif.size(), 8u);
  const std::string head(exif.begin(), exif.begin() + 4);
  EXPECT_TRUE(head == std::string("II*\0", 4) || head == std::string("MM\0*", 4));
  const std::string text(exif.begin(), exif.end());
  EXPECT_NE(text.find("Tolvane"), std::string::npos);
}

// libheif turns the picture by the file's rotation property itself; the
// frame is handed out turned once, as heif-convert shows it.
TEST_F(HeifModule, TurnsOnceByTheFilesRotation) {
  RunTool("convert -size 32x20 gradient:red-blue -depth 8 PNG24:" + dir.File("e.png"));
  Enc("e.png -o e.heic");
  // heif-enc gives the primary item a pixel-information property; the same
  // bytes become a rotation by 90 degrees (the rest of the box is padding).
  Bytes file = dir.Read("e.heic");
  const std::string s(file.begin(), file.end());
  const size_t at = s.find("pixi");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(file[at - 1], 16);
  std::memcpy(file.data() + at, "irot\1\0\0\0\0\0\0\0", 12);
  dir.Write("rot.heic", file);
  ASSERT_NE(RunTool("heif-info " + dir.File("rot.heic")).find("20x32"), std::string::npos);
  const TPicture p = DecodeFrame(file);
  EXPECT_EQ(p.Info.Width, 20u);
  EXPECT_EQ(p.Info.Height, 32u);
  EXPECT_TRUE(p.Pixels == Oracle(dir, "rot.heic", "bgr", 8));
}

TEST_F(HeifModule, LosslessFilesOfOursAreExactEverywhere) {
  MakeSources();
  const struct {
    const char* Source;
    TPixelLayout Layout;
    const char* Map;
    uint8_t Method;
    const char* Name;
  } cases[] = {
      {"c8.png", TPixelLayout::BGR24, "bgr", 0, "ours.heic"},
      {"a8.png", TPixelLayout::BGRA32, "bgra", 2, "oursa.heic"},
      {"g8.png", TPixelLayout::Gray8, "gray", 0, "oursg.heic"},
      {"a8.png", TPixelLayout::BGRA32, "bgra", 3, "oursa.avif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes src = Capture(std::string("convert ") + dir.File(c.Source) + " -depth 8 " + c.Map + ":-");
    auto enc = Backend()->CreateEncoder();
    ASSERT_TRUE(enc);
    TEncoderOptions o;
    o.Lossless = true;
    o.HeifCompressionMethod = c.Method;
    ASSERT_TRUE(enc->Begin(37, 23, 96, 96, o));
    ASSERT_EQ(enc->SetLayout(c.Layout), c.Layout);
    const size_t row = src.size() / 23;
    ASSERT_TRUE(enc->WriteRows(10, src.data(), row));
    ASSERT_TRUE(enc->WriteRows(13, src.data() + 10 * row, row));
    Bytes file{'x'};  // Commit appends
    ASSERT_TRUE(enc->Commit(file)) << enc->Error();
    file.erase(file.begin());
    dir.Write(c.Name, file);
    const std::string info = RunTool(std::string("heif-info ") + dir.File(c.Name));
    EXPECT_NE(info.find(c.Method == 3 ? "image/avif" : "image/heic"), std::string::npos) << info;
    const TPicture back = DecodeFrame(file);
    EXPECT_EQ(back.Info.Layout, c.Layout == TPixelLayout::Gray8 ? back.Info.Layout : c.Layout);
    // Grey may come back as grey or as three equal channels; the values
    // must be the source's either way.
    const Bytes ours = back.Info.Layout == c.Layout
                           ? back.Pixels
                           : Capture("convert -size 37x23 -depth 8 bgr:" + [&] {
                               dir.Write("back.bgr", back.Pixels);
                               return dir.File("back.bgr");
                             }() + " -colorspace Gray -depth 8 gray:-");
    EXPECT_TRUE(ours == src);
    EXPECT_TRUE(Oracle(dir, c.Name, c.Map, 8) == src);
  }
}

TEST_F(HeifModule, LossyQualityAndLayoutsAnswered) {
  const uint32_t w = 64, h = 48;
  Bytes src(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 7) % 251);
  std::vector<size_t> sizes;
  for (float q : {0.1f, 0.9f}) {
    auto enc = Backend()->CreateEncoder();
    TEncoderOptions o;
    o.ImageQuality = q;
    ASSERT_TRUE(enc->Begin(w, h, 0, 0, o));
    ASSERT_EQ(enc->SetLayout(TPixelLayout::BGR24), TPixelLayout::BGR24);
    ASSERT_TRUE(enc->WriteRows(h, src.data(), w * 3));
    Bytes file;
    ASSERT_TRUE(enc->Commit(file)) << enc->Error();
    const TPicture p = DecodeFrame(file);
    EXPECT_EQ(p.Info.Width, w);
    EXPECT_EQ(p.Info.Height, h);
    sizes.push_back(file.size());
  }
  EXPECT_LT(sizes[0], sizes[1]);

  // Layouts the codec does not take are answered with BGR24.
  for (TPixelLayout l : {TPixelLayout::RGB48, TPixelLayout::RGBA64, TPixelLayout::PBGRA32, TPixelLayout::Indexed8,
                         TPixelLayout::CMYK32, TPixelLayout::Gray16, TPixelLayout::BGR32}) {
    auto enc = Backend()->CreateEncoder();
    ASSERT_TRUE(enc->Begin(4, 4, 0, 0, TEncoderOptions{}));
    EXPECT_EQ(enc->SetLayout(l), TPixelLayout::BGR24);
  }
}

TEST_F(HeifModule, EncoderRefusesMisuse) {
  auto enc = Backend()->CreateEncoder();
  EXPECT_FALSE(enc->Begin(0, 5, 0, 0, TEncoderOptions{}));
  EXPECT_FALSE(enc->Begin(70000, 5, 0, 0, TEncoderOptions{}));
  EXPECT_FALSE(enc->Begin(40000, 40000, 0, 0, TEncoderOptions{}));
  Bytes out;
  EXPECT_FALSE(enc->Commit(out));
  EXPECT_FALSE(enc->Error().empty());

  ASSERT_TRUE(enc->Begin(8, 4, 0, 0, TEncoderOptions{}));
  enc->SetLayout(TPixelLayout::BGR24);
  Bytes rows(8 * 3 * 5, 128);
  EXPECT_FALSE(enc->WriteRows(5, rows.data(), 24));  // more than the height
  EXPECT_FALSE(enc->WriteRows(1, rows.data(), 10));  // stride shorter than a row
  ASSERT_TRUE(enc->WriteRows(3, rows.data(), 24));
  EXPECT_FALSE(enc->Commit(out));  // a row short
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(enc->WriteRows(1, rows.data(), 24));
  EXPECT_TRUE(enc->Commit(out)) << enc->Error();
  EXPECT_FALSE(out.empty());
}

// Replaces the size in every "ispe" box; the picture data stays as it is.
void SetIspe(Bytes& File, uint32_t W, uint32_t H) {
  const std::string s(File.begin(), File.end());
  size_t at = s.find("ispe");
  ASSERT_NE(at, std::string::npos);
  for (; at != std::string::npos && at + 16 <= File.size(); at = s.find("ispe", at + 4))
    for (int i = 0; i < 4; ++i) {
      File[at + 8 + static_cast<size_t>(i)] = static_cast<uint8_t>(W >> (24 - 8 * i));
      File[at + 12 + static_cast<size_t>(i)] = static_cast<uint8_t>(H >> (24 - 8 * i));
    }
}

// ---- A file with an overlay item -------------------------------------------------------
// heif-enc writes no overlay, so one is added to its file of one plain HEVC
// picture: the file is rebuilt with a second item, an overlay of the first
// at (0, 0) whose description (version 0, Flags, four fill values, the
// output size W x H in 16 or 32 bits, then the offset) follows the coded
// picture in "mdat".

uint32_t BE(const Bytes& B, size_t At, size_t Count) {
  uint32_t v = 0;
  for (size_t i = 0; i < Count; ++i) v = v << 8 | B.at(At + i);
  return v;
}
void PutBE(Bytes& B, uint64_t V, size_t Count) {
  for (size_t i = Count; i-- > 0;) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
Bytes MakeBox(const char* Type, const Bytes& Payload, int Version = -1) {
  Bytes b;
  PutBE(b, 8 + Payload.size() + (Version >= 0 ? 4 : 0), 4);
  b.insert(b.end(), Type, Type + 4);
  if (Version >= 0) PutBE(b, static_cast<uint32_t>(Version) << 24, 4);
  b.insert(b.end(), Payload.begin(), Payload.end());
  return b;
}
// The boxes from Start to End by type: where each begins and its size.
std::map<std::string, std::pair<size_t, size_t>> Children(const Bytes& F, size_t Start, size_t End) {
  std::map<std::string, std::pair<size_t, size_t>> out;
  for (size_t at = Start; at + 8 <= End;) {
    const size_t size = BE(F, at, 4);
    if (size < 8) break;
    out.emplace(std::string(F.begin() + long(at + 4), F.begin() + long(at + 8)), std::pair{at, size});
    at += size;
  }
  return out;
}

Bytes WithOverlay(const Bytes& F, uint8_t Flags, uint32_t W, uint32_t H) {
  auto top = Children(F, 0, F.size());
  const auto [metaAt, metaSize] = top.at("meta");
  auto meta = Children(F, metaAt + 12, metaAt + metaSize);
  auto whole = [&](const std::string& Type) {
    const auto [at, size] = meta.at(Type);
    return Bytes(F.begin() + long(at), F.begin() + long(at + size));
  };
  // heif-enc's location box: one item, 32-bit offset, length and base, one extent.
  const Bytes iloc = whole("iloc");
  EXPECT_EQ(BE(iloc, 12, 2), 0x4440u);
  EXPECT_EQ(BE(iloc, 14, 2), 1u);
  const size_t codedAt = BE(iloc, 20, 4) + BE(iloc, 26, 4), codedSize = BE(iloc, 30, 4);
  const Bytes coded(F.begin() + long(codedAt), F.begin() + long(codedAt + codedSize));
  const auto [iprpAt, iprpSize] = meta.at("iprp");
  auto iprp = Children(F, iprpAt + 8, iprpAt + iprpSize);
  const auto [ipcoAt, ipcoSize] = iprp.at("ipco");
  const auto [ipmaAt, ipmaSize] = iprp.at("ipma");
  // The overlay takes the picture's size property (ispe, by its place).
  uint8_t ispe = 0, place = 0;
  for (size_t at = ipcoAt + 8; at < ipcoAt + ipcoSize; at += BE(F, at, 4)) {
    ++place;
    if (std::memcmp(F.data() + at + 4, "ispe", 4) == 0) ispe = place;
  }
  EXPECT_NE(ispe, 0);

  const size_t field = (Flags & 1) != 0 ? 4 : 2;
  Bytes overlay = {0, Flags};
  PutBE(overlay, 0xFFFF'FFFF'FFFF'FFFFu, 8);
  PutBE(overlay, W, field);
  PutBE(overlay, H, field);
  PutBE(overlay, 0, 2 * field);

  Bytes ipma;
  PutBE(ipma, BE(F, ipmaAt + 12, 4) + 1, 4);
  ipma.insert(ipma.end(), F.begin() + long(ipmaAt + 16), F.begin() + long(ipmaAt + ipmaSize));
  ipma.insert(ipma.end(), {0, 2, 1, ispe});
  Bytes properties(F.begin() + long(ipcoAt), F.begin() + long(ipcoAt + ipcoSize));
  const Bytes ipmaBox = MakeBox("ipma", ipma, 0);
  properties.insert(properties.end(), ipmaBox.begin(), ipmaBox.end());
  Bytes items = {0, 2};
  for (const auto& [id, type] : {std::pair<uint8_t, const char*>{1, "hvc1"}, {2, "iovl"}}) {
    Bytes infe = {0, id, 0, 0};
    infe.insert(infe.end(), type, type + 4);
    infe.push_back(0);
    const Bytes box = MakeBox("infe", infe, 2);
    items.insert(items.end(), box.begin(), box.end());
  }
  const Bytes dimg = MakeBox("dimg", {0, 2, 0, 1, 0, 1});
  auto metaBox = [&](uint32_t DataAt) {
    Bytes locations = {0x44, 0x40, 0, 2};
    for (const auto& [id, at, size] :
         {std::tuple<uint32_t, size_t, size_t>{1, DataAt, coded.size()}, {2, DataAt + coded.size(), overlay.size()}}) {
      PutBE(locations, id, 2);
      PutBE(locations, 0, 2);
      PutBE(locations, at, 4);
      PutBE(locations, 1, 2);
      PutBE(locations, 0, 4);
      PutBE(locations, size, 4);
    }
    Bytes body = whole("hdlr");
    const Bytes pitm = whole("pitm");
    body.insert(body.end(), pitm.begin(), pitm.end());
    for (const Bytes& b : {MakeBox("iloc", locations, 0), MakeBox("iinf", items, 0), MakeBox("iprp", properties),
                           MakeBox("iref", dimg, 0)})
      body.insert(body.end(), b.begin(), b.end());
    return MakeBox("meta", body, 0);
  };
  const auto [ftypAt, ftypSize] = top.at("ftyp");
  Bytes out(F.begin() + long(ftypAt), F.begin() + long(ftypAt + ftypSize));
  const Bytes m = metaBox(static_cast<uint32_t>(out.size() + metaBox(0).size() + 8));
  out.insert(out.end(), m.begin(), m.end());
  Bytes data = coded;
  data.insert(data.end(), overlay.begin(), overlay.end());
  const Bytes mdat = MakeBox("mdat", data);
  out.insert(out.end(), mdat.begin(), mdat.end());
  return out;
}

// The overlay's own output size is read from its place (after a one-byte
// flags field and the fill values), in both field widths: a file whose
// primary picture is plain HEVC opens and both images decode as
// heif-convert shows them; an overlay claiming a size beyond the caps is
// still refused before anything is decoded.
TEST_F(HeifModule, OverlayItemsSizedFromTheirOwnDescription) {
  std::string ppm = "P6 64 64 255\n";
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ppm += {char(x * 4), char(y * 4), char(x * y % 256)};
  dir.Write("c.ppm", Bytes(ppm.begin(), ppm.end()));
  RunTool("sh -c \"cd '" + dir.path + "' && pnmtopng c.ppm > c.png\"");
  Enc("-q 90 c.png -o c.heic");
  const Bytes plain = dir.Read("c.heic");
  // heif-convert's picture as bgr samples, the order of ours.
  auto shown = [&](const std::string& Png) {
    const std::string pnm = RunTool("pngtopnm " + dir.File(Png));
    Bytes out(pnm.end() - 64 * 64 * 3, pnm.end());
    for (size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
    return out;
  };
  const struct {
    const char* name;
    uint8_t flags;
    uint32_t w, h;
    bool opens;
  } cases[] = {
      {"16-bit sizes", 0, 64, 64, true},
      {"32-bit sizes", 1, 64, 64, true},
      {"16-bit sizes, 60000 x 60000", 0, 60000, 60000, false},
      {"32-bit sizes, 70000 x 64", 1, 70000, 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("o.heic", WithOverlay(plain, c.flags, c.w, c.h));
    const Bytes file = dir.Read("o.heic");
    auto d = Backend()->CreateDecoder();
    if (!c.opens) {
      EXPECT_FALSE(d->Open(file.data(), file.size()));
      EXPECT_EQ(d->Error(), "image size out of range");
      continue;
    }
    ASSERT_TRUE(d->Open(file.data(), file.size())) << d->Error();
    ASSERT_EQ(d->FrameCount(), 2u);
    // heif-convert writes the primary picture as o-1.png, the overlay as o-2.png.
    std::remove(dir.File("o-2.png").c_str());
    RunTool("heif-convert --quiet " + dir.File("o.heic") + " " + dir.File("o.png"));
    for (uint32_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const TPicture p = DecodeFrame(file, i);
      EXPECT_EQ(p.Info.Width, 64u);
      EXPECT_EQ(p.Info.Height, 64u);
      ASSERT_EQ(p.Info.Layout, TPixelLayout::BGR24);
      EXPECT_TRUE(p.Pixels == shown("o-" + std::to_string(i + 1) + ".png"));
    }
  }
}

TEST_F(HeifModule, RefusesBadFramesAndRowRequests) {
  MakeSources();
  Enc("c8.png -o c8.heic");
  const Bytes good = dir.Read("c8.heic");
  auto d = Backend()->CreateDecoder();
  EXPECT_FALSE(d->Open(nullptr, 0));
  EXPECT_FALSE(d->Error().empty());
  const Bytes png = dir.Read("c8.png");
  EXPECT_FALSE(d->Open(png.data(), png.size()));
  EXPECT_EQ(d->FrameCount(), 0u);
  EXPECT_FALSE(d->Frame(0));

  // Sizes beyond the caps are refused before decoding.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{70000, 10}, {30000, 30000}, {0x7FFFFFFF, 0x7FFFFFFF}}) {
    Bytes big = good;
    SetIspe(big, w, h);
    auto bd = Backend()->CreateDecoder();
    if (bd->Open(big.data(), big.size())) {
      EXPECT_FALSE(bd->Frame(0)) << w << "x" << h;
      EXPECT_FALSE(bd->Error().empty());
    }
  }

  // heif-enc wraps an odd-sized picture in a one-tile grid whose own
  // description (in "idat") gives the output size; one that claims far more
  // than the checked size is refused before libheif allocates it.
  {
    Bytes grid = good;
    const std::string s(grid.begin(), grid.end());
    const size_t at = s.find("idat");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(grid[at + 9], 37);  // 16-bit output width, then height
    grid[at + 8] = grid[at + 10] = 0xEA;
    grid[at + 9] = grid[at + 11] = 0x60;  // 60000 x 60000
    auto gd = Backend()->CreateDecoder();
    EXPECT_FALSE(gd->Open(grid.data(), grid.size()) && gd->Frame(0));
    EXPECT_FALSE(gd->Error().empty());
    // Within the caps but beyond the stated size: libheif's per-side limit.
    grid[at + 8] = grid[at + 10] = 0x27;
    grid[at + 9] = grid[at + 11] = 0x10;  // 10000 x 10000
    ASSERT_TRUE(gd->Open(grid.data(), grid.size())) << gd->Error();
    EXPECT_FALSE(gd->Frame(0));
    EXPECT_FALSE(gd->Error().empty());
  }

  ASSERT_TRUE(d->Open(good.data(), good.size()));
  auto f = d->Frame(0);
  ASSERT_TRUE(f);
  Bytes rows(37 * 3 * 23);
  EXPECT_FALSE(f->CopyRows(20, 4, rows.data(), 37 * 3));
  EXPECT_FALSE(f->CopyRows(24, 0, rows.data(), 37 * 3));
  EXPECT_FALSE(f->CopyRows(0, 1, rows.data(), 37 * 3 - 1));
  EXPECT_FALSE(f->Error().empty());
  EXPECT_TRUE(f->CopyRows(23, 0, rows.data(), 37 * 3));
  // The frame keeps working after its decoder is gone.
  d.reset();
  EXPECT_TRUE(f->CopyRows(0, 23, rows.data(), 37 * 3));
}

// Sizes the file cannot back: a picture that would take far more bytes
// than its file could describe is refused before libheif decodes it, with
// nothing of its size allocated; a real picture of that scale at the
// lowest quality still decodes.
TEST_F(HeifModule, RefusesSizesTheFileCannotBack) {
  auto data = [](const std::string& Name) {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/heif/" + Name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  MakeSources();
  Enc("c8.png -o c8.heic");
  Bytes claims = dir.Read("c8.heic");
  SetIspe(claims, 12000, 12000);
  struct Case {
    const char* name;
    Bytes file;
    uint32_t w, h;  // of a picture that decodes; 0 for a refusal
  } cases[] = {
      {"8192 x 8192 of one colour in 838 bytes of AVIF", data("flat_8192.avif"), 0, 0},
      {"37 x 23 picture claiming 12000 x 12000", claims, 0, 0},
      {"6000 x 4000 desktop of 10 bits at the lowest quality, 8 KB", data("desktop_6000x4000_q0.heic"), 6000, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.file.size(), 100u);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto d = Backend()->CreateDecoder();
    ASSERT_TRUE(d->Open(c.file.data(), c.file.size())) << d->Error();
    auto f = d->Frame(0);
    if (c.w == 0) {
      EXPECT_FALSE(f);
      EXPECT_NE(d->Error().find("not backed"), std::string::npos) << d->Error();
      rusage after{};
      getrusage(RUSAGE_SELF, &after);
      EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
      continue;
    }
    ASSERT_TRUE(f) << d->Error();
    EXPECT_EQ(f->Info().Width, c.w);
    EXPECT_EQ(f->Info().Height, c.h);
    Bytes row(RowBytes(f->Info()));
    EXPECT_TRUE(f->CopyRows(c.h / 2, 1, row.data(), row.size())) << f->Error();
  }
}

TEST_F(HeifModule, DamagedFilesFailCleanly) {
  MakeSources();
  Enc("a8.png -o a8.heic");
  Enc("-A c8.png -o c8.avif");
  for (const char* name : {"a8.heic", "c8.avif"}) {
    const Bytes good = dir.Read(name);
    std::vector<Bytes> damaged;
    for (size_t cut : {size_t{8}, size_t{40}, good.size() / 3, good.size() / 2, good.size() - 40, good.size() - 1})
      damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    for (size_t at = 0; at < good.size(); at += 37) {
      Bytes b = good;
      b[at] ^= 0xA5;
      damaged.push_back(b);
    }
    for (const Bytes& b : damaged) {
      auto d = Backend()->CreateDecoder();
      if (!d->Open(b.data(), b.size())) {
        EXPECT_FALSE(d->Error().empty());
        continue;
      }
      for (uint32_t i = 0; i < d->FrameCount(); ++i) {
        auto f = d->Frame(i);
        if (!f) continue;
        TPicture p;
        const TFrameInfo info = f->Info();
        EXPECT_TRUE(info.Width > 0 && info.Height > 0);
        ReadAll(*f, p);
        f->Exif();
        if (auto t = f->Thumbnail()) ReadAll(*t, p);
      }
    }
  }
}

}  // namespace
