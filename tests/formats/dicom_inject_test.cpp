// Injecting elements into DICOM files: the pixel data bytes stay as they
// were in every source syntax, the data set around them takes the new
// elements, and dcmtk reads the result without a remark.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom.h"
#include "params/dicom_tags.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/dicom_write_support.h"
#include "tests/support/exceptions.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using namespace dcmwrite;

class DicomInject : public codectest::TCodecTest {
protected:
  void SetUp() override {
    TCodecTest::SetUp();
    // A 7 x 5 grey picture by way of a BMP, as other programs make them.
    std::string pgm = "P5\n7 5\n255\n";
    for (int i = 0; i < 35; ++i) pgm += char(i * 7 + 3);
    dir.Write("src.pgm", std::vector<uint8_t>(pgm.begin(), pgm.end()));
    std::string log;
    ASSERT_TRUE(dir.Run("convert src.pgm -type Grayscale BMP3:src.bmp && img2dcm -i BMP src.bmp le.dcm", &log)) << log;
  }

  // Injects Tags into File; answers the written bytes.
  std::vector<uint8_t> Inject(const std::string& File, TBLDicomTags* Tags, bool* Ok = nullptr) {
    const auto source = dir.Read(File);
    auto in = codectest::StreamOf(source);
    vcl::TMemoryStream out;
    const bool ok = InjectDICOMTagsStream(*in, Tags, out);
    if (Ok) *Ok = ok;
    else EXPECT_TRUE(ok);
    return codectest::Contents(out);
  }

  // The pixel data value of a dcmtk file: from after the last pixel data
  // header to the end (dcmtk ends its files there).
  static std::vector<uint8_t> TailPixelValue(const std::vector<uint8_t>& D, bool Big) {
    const std::vector<uint8_t> tag = Big ? std::vector<uint8_t>{0x7F, 0xE0, 0x00, 0x10}
                                         : std::vector<uint8_t>{0xE0, 0x7F, 0x10, 0x00};
    auto it = std::find_end(D.begin(), D.end(), tag.begin(), tag.end());
    if (it == D.end()) return {};
    auto value = it + 4;
    const std::string vr(value, value + 2);
    value += vr == "OB" || vr == "OW" ? 8 : 4;
    return std::vector<uint8_t>(value, D.end());
  }

  // The pixels our reader finds, stored values kept.
  std::vector<uint8_t> ReadBack(const std::vector<uint8_t>& File) {
    TIOParams read;
    read.SetDICOM_Range(bldrSetBlackWhite);
    TBLBitmap b;
    auto in = codectest::StreamOf(File);
    auto p = Progress();
    ReadDICOMStream(*in, read, &b, false, p);
    EXPECT_FALSE(aborting);
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < b.Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
      out.insert(out.end(), row, row + b.RowLen());
    }
    EXPECT_FALSE(out.empty());
    return out;
  }

  std::unique_ptr<TBLDicomTags> NewTags() {
    auto tags = std::make_unique<TBLDicomTags>();
    tags->SetTagString(0x0010, 0x0010, "Doe^John", true);
    tags->SetTagString(0x0008, 0x1030, "Injected", true);
    return tags;
  }

  testsupport::ScratchFolder dir{"dcm-inject"};
};

// Every source syntax: the pixel value is byte for byte the source's, the
// new elements are there, dcmdump has nothing to remark and dcm2pnm shows
// the same picture. Implicit and deflated sources come out as explicit
// little endian (the data set is written in explicit VR).
TEST_F(DicomInject, PixelBytesStayAndTheNewElementsAreRead) {
  const struct {
    const char* Name;
    const char* Make;  // from le.dcm
    const char* Written;
  } cases[] = {
      {"le.dcm", "true", "1.2.840.10008.1.2.1"},
      {"im.dcm", "dcmconv +ti le.dcm im.dcm", "1.2.840.10008.1.2.1"},
      {"ds.dcm", "dcmconv +ti -F le.dcm ds.dcm", "1.2.840.10008.1.2.1"},
      {"be.dcm", "dcmconv +tb le.dcm be.dcm", "1.2.840.10008.1.2.2"},
      {"rle.dcm", "dcmcrle le.dcm rle.dcm", "1.2.840.10008.1.2.5"},
      {"df.dcm", "dcmconv +td le.dcm df.dcm", "1.2.840.10008.1.2.1"},
      {"jpg.dcm", "dcmcjpeg +eb le.dcm jpg.dcm", "1.2.840.10008.1.2.4.50"},
  };
  std::string log;
  ASSERT_TRUE(dir.Run("dcm2pnm +op le.dcm le.pgm", &log)) << log;
  const auto expectedPicture = dir.Read("le.pgm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(dir.Run(c.Make, &log)) << log;
    auto tags = NewTags();
    const auto out = Inject(c.Name, tags.get());
    const std::string name = std::string("out-") + c.Name;
    dir.Write(name, out);
    std::string dump;
    EXPECT_EQ(DumpProblems(dir / name, &dump), "");
    EXPECT_NE(dump.find("[Doe^John]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[Injected]"), std::string::npos) << dump;
    const bool big = std::string(c.Written) == "1.2.840.10008.1.2.2";
    const auto elements = Walk(out, big);
    const TElement* syntax = Find(elements, 0x0002, 0x0010);
    ASSERT_NE(syntax, nullptr);
    EXPECT_EQ(TextOf(out, *syntax).substr(0, std::string(c.Written).size()), c.Written);
    const TElement* pixel = Find(elements, 0x7FE0, 0x0010);
    ASSERT_NE(pixel, nullptr);
    EXPECT_TRUE(pixel->VR == "OB" || pixel->VR == "OW") << pixel->VR;

    // The source's own pixel value; a deflated source is compared in its
    // inflated form.
    std::string plain = c.Name;
    if (plain == "df.dcm") {
      ASSERT_TRUE(dir.Run("dcmconv +te df.dcm df-plain.dcm", &log)) << log;
      plain = "df-plain.dcm";
    }
    const auto sourcePixels = TailPixelValue(dir.Read(plain), big);
    ASSERT_FALSE(sourcePixels.empty());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + pixel->ValuePos, out.end()), sourcePixels);

    ASSERT_TRUE(dir.Run("dcmj2pnm +op " + name + " " + name + ".pgm", &log)) << log;
    EXPECT_EQ(log, "");
    if (std::string(c.Name) != "jpg.dcm") {
      EXPECT_EQ(dir.Read(name + ".pgm"), expectedPicture);
      // Our reader sees the same pixels in the source and in the result.
      EXPECT_EQ(ReadBack(out), ReadBack(dir.Read(c.Name)));
    }
  }
}

// Without new elements the file keeps only the source's image elements;
// elements of the source that describe no pixels are dropped.
TEST_F(DicomInject, WithoutTagsOnlyTheImageElementsRemain) {
  std::string log;
  ASSERT_TRUE(dir.Run("dcmodify -nb -i \"(0010,0010)=Someone^Else\" le.dcm", &log)) << log;
  const auto out = Inject("le.dcm", nullptr);
  dir.Write("out.dcm", out);
  std::string dump;
  EXPECT_EQ(DumpProblems(dir / "out.dcm", &dump), "");
  EXPECT_EQ(dump.find("Someone"), std::string::npos) << dump;
  const auto elements = Walk(out);
  for (const auto& e : elements) {
    const bool image = e.Group == 0x0002 || e.Group == 0x0028 || (e.Group == 0x0008 && e.Element == 0x0016) ||
                       (e.Group == 0x7FE0 && e.Element == 0x0010);
    EXPECT_TRUE(image) << std::hex << e.Group << "," << e.Element;
  }
  EXPECT_NE(Find(elements, 0x0028, 0x0010), nullptr);
  EXPECT_NE(Find(elements, 0x0008, 0x0016), nullptr);
}

// A pixel data element kept in the new elements (read with the setting
// that keeps it) is not written a second time.
TEST_F(DicomInject, AKeptPixelElementIsNotWrittenTwice) {
  auto tags = NewTags();
  const uint8_t junk[4] = {1, 2, 3, 4};
  tags->AddTag(0x7FE0, 0x0010, dvOW, junk, 4);
  const auto out = Inject("le.dcm", tags.get());
  const auto elements = Walk(out);
  EXPECT_EQ(std::count_if(elements.begin(), elements.end(),
                          [](const TElement& e) { return e.Group == 0x7FE0 && e.Element == 0x0010; }),
            1);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + Find(elements, 0x7FE0, 0x0010)->ValuePos, out.end()),
            TailPixelValue(dir.Read("le.dcm"), false));
}

// A source without pixel data becomes a tag-only file, which needs a
// content sequence; a source that is no DICOM at all fails.
TEST_F(DicomInject, TagOnlyFilesNeedAContentSequence) {
  std::string log;
  ASSERT_TRUE(dir.Run("cp le.dcm nopix.dcm && dcmodify -nb -e \"(7fe0,0010)\" nopix.dcm", &log)) << log;
  auto tags = NewTags();
  EXPECT_EQ(testsupport::MessageOf([&] { Inject("nopix.dcm", tags.get()); }),
            "Tag-only Dicom files require \"Content Sequence\" attribute");

  auto items = std::make_unique<TBLDicomTagChildren>();
  items->push_back(std::make_unique<TBLDicomTags>());
  items->back()->SetTagString(0x0040, 0xA040, "TEXT", true);
  items->back()->SetTagString(0x0040, 0xA160, "A note", true);
  tags->AddTag(0x0040, 0xA730, dvSQ, nullptr, 0, std::move(items));
  const auto out = Inject("nopix.dcm", tags.get());
  dir.Write("tagonly.dcm", out);
  std::string dump;
  EXPECT_EQ(DumpProblems(dir / "tagonly.dcm", &dump), "");
  EXPECT_NE(dump.find("A note"), std::string::npos) << dump;
  EXPECT_EQ(Find(Walk(out), 0x7FE0, 0x0010), nullptr);

  const std::vector<uint8_t> junk(300, 0x41);
  dir.Write("junk.dcm", junk);
  bool ok = true;
  const std::string message = testsupport::MessageOf([&] { Inject("junk.dcm", tags.get(), &ok); });
  EXPECT_TRUE(!ok || message != "(no exception)") << message;
}

// Cut and damaged sources end in false or an exception, or in a file;
// never in a crash or a read outside the source.
TEST_F(DicomInject, CutAndDamagedSourcesAreSafe) {
  std::string log;
  ASSERT_TRUE(dir.Run("dcmcrle le.dcm rle.dcm && dcmconv +ti le.dcm im.dcm", &log)) << log;
  auto tags = NewTags();
  for (const char* name : {"rle.dcm", "im.dcm"}) {
    SCOPED_TRACE(name);
    const auto whole = dir.Read(name);
    auto inject = [&](const std::vector<uint8_t>& Data) {
      auto in = codectest::StreamOf(Data);
      vcl::TMemoryStream out;
      try {
        InjectDICOMTagsStream(*in, tags.get(), out);
      } catch (const vcl::Exception&) {
      }
    };
    for (size_t cut = 0; cut < whole.size(); cut += 3) inject(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    // Damage in the tail: the pixel element's header, items and lengths.
    for (size_t at = whole.size() > 160 ? whole.size() - 160 : 0; at < whole.size(); ++at)
      for (uint8_t v : {0x00, 0xFF, 0x7F}) {
        auto damaged = whole;
        damaged[at] = v;
        inject(damaged);
      }
  }
}

}  // namespace
