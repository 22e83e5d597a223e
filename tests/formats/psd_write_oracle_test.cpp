// Our Photoshop documents as other programs read them: ImageMagick and
// Pillow for the composite and the layers, exiftool for the resources.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/psd.h"
#include "layers/layers.h"
#include "params/image_params.h"
#include "tests/formats/psd_write_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

// Red, green, blue (TRGB holds them the other way round).
TRGB Rgb(int R, int G, int B) { return TRGB{uint8_t(B), uint8_t(G), uint8_t(R)}; }
using psdwrite::Bytes;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// Each test here follows the same path: build a bitmap and perhaps layers, set params, write the
// document, store the bytes in the scratch folder, run a tool on that file and compare its output
// with bytes or text worked out from the same bitmap.
class PsdWriteOracle : public psdwrite::TPSDWriterTest {
protected:
  // A member, so each test gets a folder object of its own; dir / name gives the path to put on a
  // tool's command line.
  ScratchFolder dir{"psd-write"};
};

// Red changes with both column and row, green jumps at column 3 and blue falls by row, so swapped
// channels, rows or columns alter the bytes. Pixel (2, 1) is 47, 40, 246; red wraps past 255, as
// at (11, 8), where 261 becomes 5. The function must stay void, because ASSERT_TRUE returns from
// it without a value, and from this function only, not from the calling test.
void Pattern24(TBLBitmap& B, int32_t W, int32_t H) {
  ASSERT_TRUE(B.Allocate(W, H, bl24RGB, 0, 255));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      B.SetPixels_bl24RGB(x, y, Rgb(uint8_t(x * 23 + y), uint8_t(x < 3 ? 40 : 200), uint8_t(255 - y * 9)));
}

// A layer of one colour, except that red rises by one per column: a C.r of 200 gives 200, 201, 202
// and so on along each row. X and Y place its top left corner in the picture and may lie outside
// it.
std::unique_ptr<layers::TBLImageLayer> Layer(int32_t W, int32_t H, TRGB C, int32_t X, int32_t Y,
                                             const std::string& Name) {
  auto l = std::make_unique<layers::TBLImageLayer>();
  l->Bitmap().Allocate(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) l->Bitmap().SetPixels_bl24RGB(x, y, Rgb(uint8_t(C.r + x), C.g, C.b));
  l->SetPosX(X);
  l->SetPosY(Y);
  l->SetName(Name);
  return l;
}

// Rows from the top, three bytes a pixel in the order red, green, blue and no row padding, which
// is the form of ImageMagick's rgb: output and of Pillow's tobytes for an RGB image.
std::string RgbBytes(TBLBitmap& B) {
  std::string s;
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x) {
      const TRGB c = B.GetPixels_bl24RGB(x, y);
      s += char(c.r);
      s += char(c.g);
      s += char(c.b);
    }
  return s;
}

// A three-layer document: two visible layers with names, positions and
// blend modes, one hidden.
// (Pillow reads layer edges as unsigned: it gets a layer at X >= 0.)
void MakeLayered(TBLBitmap& B, layers::TBLLayerList& List, int32_t HiddenX = -1) {
  // The merged image gets a pattern unlike the layers' colours, so a composite that matches B was
  // taken from B and not put together from the layers.
  Pattern24(B, 12, 9);
  List.Add(Layer(12, 9, Rgb(10, 20, 30), 0, 0, "Background"));
  auto& a = List.Add(Layer(5, 4, Rgb(200, 10, 10), 3, 2, "Red square"));
  a.SetOperation(bllMul);
  // At Y 7 this 3x3 layer reaches row 9, one below the 9-row picture, and at the default X of -1
  // it also starts left of it. Its rectangle must come back uncut.
  auto& h = List.Add(Layer(3, 3, Rgb(0, 250, 0), HiddenX, 7, "Hidden"));
  h.SetVisible(false);
  h.SetOperation(bllScreen);  // ImageMagick shows a hidden layer's as None
}

TEST_F(PsdWriteOracle, ImageMagickReadsCompositeAndLayers) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "PSB" : "PSD");
    params->SetPSD_LargeDocumentFormat(large);
    TBLBitmap b;
    layers::TBLLayerList list;
    MakeLayered(b, list);
    const std::string name = large ? "doc.psb" : "doc.psd";
    dir.Write(name, Write(b, &list));
    // Checked before any tool runs, so that a failed write shows as such and not as a puzzling
    // difference in a tool's output.
    ASSERT_FALSE(aborting);
    const std::string f = dir / name;
    // Index 0 is the composite; the layers follow from 1 in the order of the list, which makes the
    // red square number 2 below.
    EXPECT_EQ(RunTool("convert " + f + "[0] -depth 8 rgb:-"), RgbBytes(b));
    // One line per image: label, size with offset, and blend mode. The composite has no label,
    // hence the empty start of the first line.
    EXPECT_EQ(RunTool("identify -format \"%l|%g|%[compose]\\n\" " + f),
              "|12x9+0+0|Over\n"
              "Background|12x9+0+0|Over\n"
              "Red square|5x4+3+2|Multiply\n"
              "Hidden|3x3-1+7|None\n");
    // Each layer's own pixels.
    const std::string red = RunTool("convert " + f + "[2] -depth 8 rgb:-");
    // Five by four pixels of three bytes. Bytes 0 and 3 are red in the first two columns, 200 and
    // then 201, and byte 2 is the first pixel's blue.
    ASSERT_EQ(red.size(), 5u * 4 * 3);
    EXPECT_EQ(uint8_t(red[0]), 200);
    EXPECT_EQ(uint8_t(red[3]), 201);
    EXPECT_EQ(uint8_t(red[2]), 10);
  }
}

TEST_F(PsdWriteOracle, ImageMagickReadsEveryFormat) {
  struct TCase {
    TBLPixelFormat Format;
    const char* Colorspace;
    int Depth;
  };
  const TCase cases[] = {{bl8g, "Gray", 8},     {bl16g, "Gray", 16}, {bl48RGB, "sRGB", 16},
                         {blCMYK, "CMYK", 8},   {bl1g, "Gray", 1},   {blCIELab, "CIELab", 8},
                         {bl32RGB, "sRGB", 8}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Colorspace);
    TBLBitmap b;
    Pattern24(b, 7, 5);
    // The pattern is converted in place, and the expected bytes are later read from the converted
    // bitmap, so whatever the conversion loses does not count against the writer.
    b.SetPixelFormat(c.Format);
    if (c.Format == bl32RGB)
      for (int32_t y = 0; y < 5; ++y) static_cast<uint8_t*>(b.GetScanline(y))[3] = 255;
    dir.Write("f.psd", Write(b));
    ASSERT_FALSE(aborting);
    const std::string info = RunTool("identify -format \"%[colorspace] %z %wx%h\" " + (dir / "f.psd"));
    EXPECT_EQ(info, std::string(c.Colorspace) + " " + std::to_string(c.Depth) + " 7x5");
    // The composite's samples against our bitmap's, in the document's terms.
    std::string want, format = "rgb";
    // Depth and format start as 8-bit RGB; the switch below changes them for the kinds that need
    // other raw output.
    int depth = 8;
    for (int32_t y = 0; y < 5; ++y) {
      const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
      const auto* row16 = reinterpret_cast<const uint16_t*>(row);
      for (int32_t x = 0; x < 7; ++x) switch (c.Format) {
          case bl8g: format = "gray"; want += char(row[x]); break;
          // The leftmost pixel is the highest bit: x = 0 shifts by 7, x = 6 by 1. A set bit is
          // white, 255 in an 8-bit grey sample.
          case bl1g: format = "gray"; want += char((row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0); break;
          case bl16g:
            format = "gray";
            depth = 16;
            // High byte first, to match -endian MSB in the command below: 0x1234 becomes 0x12,
            // 0x34 whatever the byte order of the machine.
            want += char(row16[x] >> 8);
            want += char(row16[x]);
            break;
          case bl48RGB:
            depth = 16;
            for (int k = 0; k < 3; ++k) {
              want += char(row16[x * 3 + k] >> 8);
              want += char(row16[x * 3 + k]);
            }
            break;
          case bl32RGB:
            // The row holds blue, green, red and a fourth byte; the fourth is left out, as rgb
            // output has none.
            for (int k : {2, 1, 0}) want += char(row[x * 4 + k]);
            break;
          case blCMYK:
            // Ours is inverted like the file; ImageMagick's is ink.
            format = "cmyk";
            for (int k = 0; k < 4; ++k) want += char(255 - row[x * 4 + k]);
            break;
          default: break;
        }
    }
    if (c.Format == blCIELab) continue;  // no plain sample form to compare with
    EXPECT_EQ(RunTool("convert " + (dir / "f.psd") + "[0] -depth " + std::to_string(depth) + " -endian MSB " +
                      format + ":-"),
              want);
  }
}

TEST_F(PsdWriteOracle, PillowReadsCompositeAndLayers) {
  TBLBitmap b;
  layers::TBLLayerList list;
  MakeLayered(b, list, 1);
  dir.Write("doc.psd", Write(b, &list));
  ASSERT_FALSE(aborting);
  // Text goes first, then raw pixels, on one stream. The flush is needed because print has a
  // buffer of its own: without it the pixels could come out ahead of the text.
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "print(im.mode, im.size)\n"
      "for l in im.layers: print(l[0], l[1], l[2])\n"
      "im.load()\n"
      "sys.stdout.flush()\n"
      "sys.stdout.buffer.write(im.convert('RGB').tobytes())\n";
  dir.Write("read.py", Bytes(script.begin(), script.end()));
  const std::string out = RunTool("/usr/bin/python3 " + (dir / "read.py") + " " + (dir / "doc.psd"));
  // Pillow gives a layer's box as left, top, right, bottom: the red square at 3, 2 with size 5x4
  // ends at 8, 6.
  const std::string head =
      "RGB (12, 9)\n"
      "Background RGBA (0, 0, 12, 9)\n"
      "Red square RGBA (3, 2, 8, 6)\n"
      "Hidden RGBA (1, 7, 4, 10)\n";
  // If the script failed and printed too little, substr past the end would throw; this stops the
  // test with a plain failure instead.
  ASSERT_GE(out.size(), head.size());
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.substr(head.size()), RgbBytes(b));
}

// A picture with transparency: Pillow takes the composite's fourth channel
// as its alpha and gives the colours as stored, blended onto white, as in
// the documents other programs write.
TEST_F(PsdWriteOracle, PillowReadsTheTransparentCompositeOnWhite) {
  TBLBitmap b;
  Pattern24(b, 12, 9);
  // Cover runs from 0 at the top left pixel up through the columns and wraps past 255: at (11, 8)
  // 277 becomes 21.
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 12; ++x) b.AlphaChannel()->SetPixels_bl8(x, y, uint8_t(x * 23 + y * 3));
  layers::TBLLayerList list;
  auto layer = std::make_unique<layers::TBLImageLayer>();
  // The layer is a copy of the picture. There has to be one, since a document without layers is
  // written without the transparency channel.
  layer->Bitmap().Assign(&b);
  list.Add(std::move(layer));
  dir.Write("alpha.psd", Write(b, &list));
  ASSERT_FALSE(aborting);
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "print(im.mode, im.size)\n"
      "im.load()\n"
      "sys.stdout.flush()\n"
      "sys.stdout.buffer.write(im.tobytes())\n";
  dir.Write("read.py", Bytes(script.begin(), script.end()));
  const std::string out = RunTool("/usr/bin/python3 " + (dir / "read.py") + " " + (dir / "alpha.psd"));
  // Mode RGBA already shows that the fourth channel was taken as alpha and not as a saved
  // selection.
  const std::string head = "RGBA (12, 9)\n";
  ASSERT_GE(out.size(), head.size());
  EXPECT_EQ(out.substr(0, head.size()), head);
  std::string want;
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 12; ++x) {
      const TRGB c = b.GetPixels_bl24RGB(x, y);
      const uint32_t a = b.AlphaChannel()->GetPixels_bl8(x, y);
      // Blending onto white, rounded to nearest by the 127. Green at (1, 0) is 40 with cover 23:
      // (920 + 59160 + 127) / 255 gives 236. Cover 0 gives 255, and cover 255 leaves the colour
      // unchanged.
      for (uint32_t v : {c.r, c.g, c.b}) want += char((v * a + 255 * (255 - a) + 127) / 255);
      want += char(a);
    }
  EXPECT_EQ(out.substr(head.size()), want);
}

TEST_F(PsdWriteOracle, ExiftoolListsOurResourcesWithoutWarnings) {
  TBLBitmap b;
  Pattern24(b, 10, 8);
  params->SetDpiX(240);
  params->SetDpiY(240);
  // The thumbnail is 8x6, not the picture's 10x8, so its size at the end tells the two apart. It
  // is moved into params and must not be used through this pointer afterwards.
  TBLBitmapPtr thumb(new TBLBitmap());
  Pattern24(*thumb, 8, 6);
  params->SetEXIF_Bitmap(std::move(thumb));
  params->SetXMP_Info(
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/vnd.adobe.photoshop</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
  params->IPTC_Info()->InsertStringItem(0, 2, 120, "A caption");
  params->SetEXIF_HasEXIFData(true);
  params->SetEXIF_Make("Maker");
  layers::TBLLayerList list;
  list.Add(Layer(10, 8, Rgb(1, 2, 3), 0, 0, "Only"));
  const Bytes data = Write(b, &list);
  ASSERT_FALSE(aborting);
  dir.Write("meta.psd", data);
  const psdwrite::TDocument doc = psdwrite::ParseDocument(data);
  const psdwrite::TResource* thumbnail = doc.Resource(1036);
  ASSERT_NE(thumbnail, nullptr);
  // The JPEG follows a 28-byte header in the resource, and exiftool counts the JPEG alone. Its
  // length depends on the encoder, so it is taken from the file and not fixed here.
  const size_t thumbSize = thumbnail->Data.size() - 28;
  const std::string f = dir / "meta.psd";
  // With -s three times only values are printed, so a warning would add a line to the single OK.
  EXPECT_EQ(RunTool("exiftool -validate -warning -a -s -s -s " + f, true), "OK\n");
  const std::string tags = RunTool(
      "exiftool -a -s -s -Photoshop:all -IPTC:Caption-Abstract -XMP-dc:Format -IFD0:Make " + f);
  // LayerRectangles lists top, left, bottom, right, so a layer 10 wide and 8 high reads 0 0 8 10.
  EXPECT_EQ(tags,
            "NumChannels: 3\n"
            "ImageHeight: 8\n"
            "ImageWidth: 10\n"
            "BitDepth: 8\n"
            "ColorMode: RGB\n"
            "XResolution: 240\n"
            "DisplayedUnitsX: inches\n"
            "YResolution: 240\n"
            "DisplayedUnitsY: inches\n"
            "PhotoshopThumbnail: (Binary data " + std::to_string(thumbSize) + " bytes, use -b option to extract)\n"
            "HasRealMergedData: Yes\n"
            "WriterName: Pelmora 14.2.1 Beta\n"
            "ReaderName: Pelmora 14.2.1 Beta 2025\n"
            "LayerCount: 1\n"
            "LayerRectangles: 0 0 8 10\n"
            "LayerBlendModes: Normal\n"
            "LayerOpacities: 100%\n"
            "LayerVisible: Yes\n"
            "LayerNames: Only\n"
            "Compression: RLE\n"
            "Caption-Abstract: A caption\n"
            "Format: image/vnd.adobe.photoshop\n"
            "Make: Maker\n");
  // The same as PSB.
  params->SetPSD_LargeDocumentFormat(true);
  dir.Write("meta.psb", Write(b, &list));
  ASSERT_FALSE(aborting);
  EXPECT_EQ(RunTool("exiftool -validate -warning -a -s -s -s " + (dir / "meta.psb"), true), "OK\n");
  EXPECT_EQ(RunTool("exiftool -s -s -s -LayerNames -WriterName " + (dir / "meta.psb")), "Only\nPelmora 14.2.1 Beta\n");
  // The thumbnail is a JPEG of its size.
  dir.Run("exiftool -b -PhotoshopThumbnail meta.psd > thumb.jpg");
  EXPECT_EQ(RunTool("identify -format \"%m %wx%h\" " + (dir / "thumb.jpg")), "JPEG 8x6");
}

}  // namespace

namespace {

// A user mask hides its layer where it is black, in 8- and 16-bit
// documents alike; outside its rectangle the layer shows.
TEST_F(PsdWriteOracle, ImageMagickAppliesOurMasks) {
  // The layer is built as bl24RGB and the mask as bl8g in both rounds, so in the second both 8-bit
  // bitmaps go into a 16-bit document.
  for (const TBLPixelFormat f : {bl24RGB, bl48RGB}) {
    SCOPED_TRACE(int(f));
    TBLBitmap b(4, 4, f, 0, 255);
    layers::TBLLayerList list;
    auto& l = list.Add(Layer(4, 4, Rgb(200, 0, 0), 0, 0, "masked"));
    l.SetName("masked");
    // A mask is a list entry of its own, added right after the layer it hides. Row 0 keeps the
    // black it was allocated with and row 1 is set to white.
    auto mask = std::make_unique<layers::TBLImageLayer>();
    mask->Bitmap().Allocate(4, 2, bl8g, 0, 255);
    std::memset(mask->Bitmap().GetScanline(1), 255, 4);
    mask->SetIsMask(true);
    list.Add(std::move(mask));
    dir.Write("m.psd", Write(b, &list));
    ASSERT_FALSE(aborting);
    // Alpha of the layer as ImageMagick gives it: row 0 hidden, row 1
    // shown.
    const std::string a = RunTool("convert " + (dir / "m.psd") + "[1] -alpha extract -depth 8 gray:-");
    ASSERT_EQ(a.size(), 16u);
    // The first eight bytes are the two rows the mask covers. The strings are built by count
    // because a literal with a zero byte would end there.
    EXPECT_EQ(a.substr(0, 8), std::string(4, '\0') + std::string(4, '\xFF'));
  }
}

}  // namespace
