// The DICOM data set reader: element layouts, byte orders, sequences, the
// values the frame decoder takes from the data set, palettes, deflated data
// sets and broken lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "formats/raster/dicom.h"
#include "formats/raster/dicom_internal.h"
#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/dicom_tags.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/dicom_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using dcmbuild::TBytes;
using dcmbuild::TWriter;

// Runs TDicomReadContext over data sets built in memory or made with command line tools.
// ReadDataSet calls ReadHeader and then ReadTags, and returns the stream, parameters, abort flag
// and context together, so that a test can compare the image fields of the context with the
// element lists in the parameters. SmallImage and RichFile build inputs shared by several tests,
// and Dump flattens nested lists into one string to compare. Global settings that a test changes
// must be put back before its expectations run, since they would carry over into later tests.
class DicomRead : public testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
};

// Header and data set of Data, read through a context.
struct TReadResult {
  // The order of these members matters: they are destroyed last to first, so Context goes while
  // the stream it reads from still exists.
  std::unique_ptr<vcl::TMemoryStream> Stream;
  TIOParams Params;
  bool Aborting = false;
  std::unique_ptr<TDicomReadContext> Context;
  TBLDicomTags& Tags() { return *Params.DICOM_Tags(); }
};

std::unique_ptr<TReadResult> ReadDataSet(const TBytes& Data, double StartWindow = kDicomUnsetWindow) {
  // The result lives on the heap because the progress record and the context refer to its members;
  // their addresses stay the same when the pointer is returned.
  auto r = std::make_unique<TReadResult>();
  r->Stream = codectest::StreamOf(Data);
  // Both window values are set before the read, as the context starts from them and replaces them
  // only with what the file holds.
  r->Params.SetDICOM_WindowCenter(StartWindow);
  r->Params.SetDICOM_WindowWidth(StartWindow);
  TProgressRec progress;
  InitSilentProgressRec(r->Aborting, true, progress);
  r->Context = std::make_unique<TDicomReadContext>(*r->Stream, progress);
  r->Context->ReadHeader();
  r->Context->ReadTags(r->Params);
  return r;
}

// The element lists as text: "gggg,eeee=value" in list order, child lists
// in brackets per item.
std::string Dump(const TBLDicomTags& Tags) {
  std::ostringstream out;
  char buf[16];
  for (int32_t i = 0; i < Tags.Count(); ++i) {
    const TBLDicomTag* t = Tags.GetTag(i);
    // Four hex digits, a comma and four more make nine characters plus the terminator, which fits
    // the 16 bytes.
    snprintf(buf, sizeof buf, "%04X,%04X", t->Group, t->Element);
    out << buf;
    // An element without a value prints as its tag alone. Sequences do too, with their braces
    // directly after the tag.
    if (t->DataLen > 0) out << "=" << Tags.GetTagString(i);
    if (t->Children != nullptr) {
      out << "{";
      for (const auto& item : *t->Children) out << "[" << Dump(*item) << "]";
      out << "}";
    }
    out << ";";
  }
  return out.str();
}

// A 2 x 3 image of 16-bit samples in the given syntax, with an element after
// the pixel data that must not be read.
TBytes SmallImage(const std::string& Syntax, size_t* PixelOffset = nullptr) {
  TWriter w;
  w.Preamble().Meta(Syntax);
  w.Text(0x0008, 0x0060, "CS", "CT");
  // Rows and Columns differ so that exchanging them shows, and both window texts hold two values
  // so that taking the wrong one shows.
  w.Image({.Rows = 2, .Columns = 3, .BitsAllocated = 16, .BitsStored = 12, .PixelRepresentation = 1,
           .WindowCenter = "40\\400", .WindowWidth = "400\\1500", .RescaleIntercept = "-1024", .RescaleSlope = "1"});
  // Meta sets the writer's byte order from the syntax, so w.Little can be relied on only after
  // that call. The six samples make 12 bytes.
  w.PixelData(dcmbuild::Samples16({1, 2, 3, 4, 5, 6}, w.Little));
  // The offset is that of the value, not of the element header, counted from the first byte of the
  // file.
  if (PixelOffset != nullptr) *PixelOffset = w.PixelValueOffset;
  w.Text(0x7FE1, 0x0010, "LO", "AFTER");
  return w.Data;
}

TEST_F(DicomRead, ImageElementsInEverySyntax) {
  for (const char* syntax : {dcmbuild::kExplicitLE, dcmbuild::kImplicitLE, dcmbuild::kExplicitBE}) {
    SCOPED_TRACE(syntax);
    size_t pixels = 0;
    auto r = ReadDataSet(SmallImage(syntax, &pixels));
    const TDicomReadContext& c = *r->Context;
    EXPECT_FALSE(r->Aborting);
    // Implicit stays false even for the implicit syntax. It is set when a file without preamble is
    // read, while the layout of elements after a preamble is found element by element.
    EXPECT_FALSE(c.Implicit);
    EXPECT_EQ(c.TransferSyntax, syntax);
    EXPECT_EQ(c.LittleEndian, std::string(syntax) != dcmbuild::kExplicitBE);
    EXPECT_EQ(c.Width, 3);
    EXPECT_EQ(c.Height, 2);
    EXPECT_EQ(c.BitsAllocated, 16);
    EXPECT_EQ(c.BitsStored, 12);
    EXPECT_EQ(c.BytesPerChannel, 2);
    EXPECT_EQ(c.PixelRepresentation, 1);
    EXPECT_EQ(c.SamplesPerPixel, 1);
    EXPECT_EQ(c.FrameCount, 1);
    EXPECT_EQ(c.PhotometricInterpretation, "MONOCHROME2");
    // The first of several values counts: 40 from "40\400", and below 400 from "400\1500".
    EXPECT_DOUBLE_EQ(c.WindowCenter, 40);
    EXPECT_DOUBLE_EQ(c.WindowWidth, 400);
    EXPECT_DOUBLE_EQ(c.RescaleIntercept, -1024);
    EXPECT_DOUBLE_EQ(c.RescaleSlope, 1);
    // The reading stops at the pixel data value, which is not kept.
    EXPECT_EQ(c.ImagePos, static_cast<int64_t>(pixels));
    // A position of -1 means that no such data was found.
    EXPECT_EQ(c.ThumbPos, -1);
    EXPECT_EQ(c.Stream->Position(), c.ImagePos);
    EXPECT_EQ(r->Tags().IndexOf(0x7FE0, 0x0010), -1);
    EXPECT_EQ(r->Tags().IndexOf(0x7FE1, 0x0010), -1);
    // Numbers read back in the machine's order whatever the file's.
    EXPECT_EQ(r->Tags().GetTagNumeric(0x0028, 0x0011, -1), 3);
    EXPECT_EQ(r->Tags().GetTagString(0x0008, 0x0060), "CT");
    EXPECT_EQ(r->Tags().GetTagString(0x0002, 0x0010), syntax);
  }
}

TEST_F(DicomRead, KeptPixelDataElementIsTheLastOne) {
  BLGlobalSettings()->SetDICOMKeepMainImageTag(true);
  auto r = ReadDataSet(SmallImage(dcmbuild::kExplicitLE));
  // The setting is global, so it is put back right after the read; a failing ASSERT below would
  // otherwise leave it on for later tests.
  BLGlobalSettings()->SetDICOMKeepMainImageTag(false);
  EXPECT_FALSE(r->Aborting);
  ASSERT_NE(r->Tags().IndexOf(0x7FE0, 0x0010), -1);
  EXPECT_EQ(r->Tags().GetTag(0x7FE0, 0x0010)->DataLen, 12);
  EXPECT_EQ(r->Tags().IndexOf(0x7FE1, 0x0010), -1);
  // With the element kept, its 12 bytes have been consumed and the stream stands behind them, yet
  // the element that follows is still not read.
  EXPECT_EQ(r->Context->Stream->Position(), r->Context->ImagePos + 12);
}

TEST_F(DicomRead, WithoutPreambleTheDataSetIsImplicitFromTheFirstByte) {
  TWriter w;
  // No preamble and no meta group: the first byte is already part of an implicit little endian
  // element.
  w.Encoding(false, true);
  w.Image({.Rows = 4, .Columns = 5});
  w.PixelData(TBytes(20, 7));
  auto r = ReadDataSet(w.Data);
  EXPECT_FALSE(r->Aborting);
  EXPECT_TRUE(r->Context->Implicit);
  EXPECT_EQ(r->Context->Width, 5);
  EXPECT_EQ(r->Context->Height, 4);
  EXPECT_EQ(r->Context->ImagePos, static_cast<int64_t>(w.PixelValueOffset));
}

TEST_F(DicomRead, EachElementDecidesItsOwnLayout) {
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.Text(0x0008, 0x0060, "CS", "MR");
  // The file declares explicit elements, but this one is written without a representation, and the
  // next is explicit again. A reader that settled on one layout would take the wrong bytes for the
  // length and lose its place.
  w.Encoding(false, true).U16(0x0028, 0x0010, {7});
  w.Encoding(true, true).U16(0x0028, 0x0011, {9});
  // The comma stands for a decimal point and has to give 12.5, not 12.
  w.Encoding(false, true).Text(0x0028, 0x1050, "DS", "12,5");
  w.Encoding(true, true).PixelData(TBytes(126, 0));
  auto r = ReadDataSet(w.Data);
  EXPECT_FALSE(r->Aborting);
  EXPECT_EQ(r->Context->Height, 7);
  EXPECT_EQ(r->Context->Width, 9);
  EXPECT_DOUBLE_EQ(r->Context->WindowCenter, 12.5);
  EXPECT_EQ(r->Tags().GetTagString(0x0008, 0x0060), "MR");
  // An implicit element carries no representation in the file, so US has to come from its tag
  // number.
  EXPECT_EQ(r->Tags().GetTag(0x0028, 0x0010)->DataType, dvUS);
}

TEST_F(DicomRead, DecimalTexts) {
  // The second argument of the call, -1, is the result when the first value holds no number. Only
  // the text before the first backslash counts: "\5" gives -1 because its first value is empty,
  // and "3\" gives 3.
  struct {
    const char* Text;
    double Expected;
  } cases[] = {{"40\\400", 40}, {"12,5", 12.5}, {" -7.25 ", -7.25}, {"1e3", 1000},
               {"", -1},        {"abc", -1},    {"\\5", -1},        {"3\\", 3}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseDICOMDecimal(c.Text, -1), c.Expected) << c.Text;
}

TEST_F(DicomRead, WindowKeepsTheStartingValueWhenTheFileHasNone) {
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.Image({.Rows = 1, .Columns = 2});
  w.PixelData(TBytes(2, 0));
  auto r = ReadDataSet(w.Data, 55);
  EXPECT_DOUBLE_EQ(r->Context->WindowCenter, 55);
  EXPECT_DOUBLE_EQ(r->Context->WindowWidth, 55);
  // The file has no rescale element either, so the slope must be the one the parameters hold.
  EXPECT_DOUBLE_EQ(r->Context->RescaleSlope, r->Params.DICOM_RescaleSlope());
}

// Items of both length forms in sequences of both length forms give the
// same element lists.
TEST_F(DicomRead, SequenceLengthFormsGiveTheSameChildren) {
  std::string first;
  for (int form = 0; form < 4; ++form) {
    SCOPED_TRACE(form);
    // Bit 0 of form selects sequences of undefined length and bit 1 items of undefined length.
    // Forms 0 to 3 in two encodings make eight files, and the first dump is the measure for the
    // others.
    const bool undefinedSeq = form & 1, undefinedItem = form & 2;
    for (bool implicit : {false, true}) {
      TWriter w;
      w.Preamble().Meta(implicit ? dcmbuild::kImplicitLE : dcmbuild::kExplicitLE);
      w.BeginSequence(0x0008, 0x1115, undefinedSeq);
      w.BeginItem(undefinedItem).Text(0x0008, 0x1150, "UI", "1.2.3").Text(0x0008, 0x1155, "UI", "4.5.6");
      w.BeginSequence(0x0008, 0x114A, undefinedSeq).BeginItem(undefinedItem).Text(0x0020, 0x0013, "IS", "3");
      w.EndItem().EndSequence().EndItem();
      w.BeginItem(undefinedItem).EndItem();  // an empty item adds nothing
      // "x" is padded to the bytes 78 20, which read as a little endian number are 0x2078, or
      // 8312. The dump below shows that number, and it must not become the image height.
      w.BeginItem(undefinedItem).Text(0x0028, 0x0010, "US", "x").EndItem();
      w.EndSequence();
      w.Text(0x0010, 0x0010, "PN", "Doe^John");
      w.Image({.Rows = 2, .Columns = 2});
      w.PixelData(TBytes(4, 0));
      auto r = ReadDataSet(w.Data);
      EXPECT_FALSE(r->Aborting);
      // Elements inside items do not describe the image.
      EXPECT_EQ(r->Context->Height, 2);
      // The meta groups differ by syntax.
      const std::string all = Dump(r->Tags());
      const std::string dump = all.substr(all.find("0008,1115"));
      if (first.empty()) first = dump;
      EXPECT_EQ(dump, first);
      EXPECT_GE(r->Context->ImagePos, 0);
    }
  }
  // A result of 0 means that the dump begins with this text; what comes after the patient name is
  // not compared here. The one-digit "3" shows its padding space.
  EXPECT_EQ(first.find("0008,1115{[0008,1150=1.2.3;0008,1155=4.5.6;0008,114A{[0020,0013=3 ;]};][0028,0010=8312;]};"
                       "0010,0010=Doe^John;"),
            0u)
      << first;
}

// Lengths of the long set are 4 bytes whatever the dictionary keeps.
TEST_F(DicomRead, LongLengthRepresentations) {
  // These representations have two reserved bytes and then a 4-byte length. Reading a 2-byte
  // length instead would put the reader at the wrong place for what follows, so the Rows value of
  // 3 behind the element proves that its size was right.
  for (const char* vr : {"UR", "UC", "OD", "OL", "OV", "SV", "UV", "UT", "UN", "OB", "OF", "OW"}) {
    SCOPED_TRACE(vr);
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.Bytes(0x0009, 0x1001, vr, TBytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    w.U16(0x0028, 0x0010, {3});
    w.PixelData(TBytes(2, 0));
    auto r = ReadDataSet(w.Data);
    EXPECT_FALSE(r->Aborting);
    ASSERT_NE(r->Tags().GetTag(0x0009, 0x1001), nullptr);
    EXPECT_EQ(r->Tags().GetTag(0x0009, 0x1001)->DataLen, 8);
    EXPECT_EQ(r->Context->Height, 3);
  }
  // A dictionary element of the long set in the file, e.g. Retrieve URL.
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.Text(0x0008, 0x1190, "UR", "http://x/y");
  w.U16(0x0028, 0x0011, {4});
  w.PixelData(TBytes(2, 0));
  auto r = ReadDataSet(w.Data);
  EXPECT_EQ(r->Tags().GetTagString(0x0008, 0x1190), "http://x/y");
  EXPECT_EQ(r->Context->Width, 4);
}

TEST_F(DicomRead, MetaGroupIsNeverSwapped) {
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitBE);
  // The bytes of the number differ, so a wrong order shows: 0x0102 is 258, swapped it would be
  // 513.
  w.U16(0x0028, 0x0010, {0x0102});
  w.U32(0x0009, 0x1002, {0x01020304});
  w.PixelData(TBytes(2, 0));
  auto r = ReadDataSet(w.Data);
  EXPECT_FALSE(r->Aborting);
  EXPECT_EQ(r->Tags().GetTagString(0x0002, 0x0010), dcmbuild::kExplicitBE);
  // The two calls differ only in their fallback. If the element were absent they would return -1
  // and -2, so equality shows that a real value was read.
  EXPECT_EQ(r->Tags().GetTagNumeric(0x0002, 0x0000, -1), r->Tags().GetTagNumeric(0x0002, 0x0000, -2));
  EXPECT_GT(r->Tags().GetTagNumeric(0x0002, 0x0000, -1), 0);
  // The group length is a small 4-byte number. Swapped, a length below 256 would become at least
  // 0x01000000 or turn negative, and fail one of these two bounds.
  EXPECT_LT(r->Tags().GetTagNumeric(0x0002, 0x0000, -1), 1000);
  EXPECT_EQ(r->Context->Height, 0x0102);
  EXPECT_EQ(r->Tags().GetTagNumeric(0x0009, 0x1002, -1), 0x01020304);
}

TEST_F(DicomRead, JpegPixelDataIsAThumbnailAndReadingGoesOn) {
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.Image({.Rows = 2, .Columns = 2});
  // The value starts with FF D8 FF, the JPEG signature, although the syntax is an uncompressed
  // one. That makes it a thumbnail: its position goes to ThumbPos, ImagePos stays at -1, and the
  // reader moves on to the next element.
  w.PixelData(TBytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F'}, "OB");
  const int64_t thumb = static_cast<int64_t>(w.PixelValueOffset);
  w.Text(0x7FE1, 0x0010, "LO", "NEXT");
  auto r = ReadDataSet(w.Data);
  EXPECT_FALSE(r->Aborting);
  EXPECT_EQ(r->Context->ThumbPos, thumb);
  EXPECT_EQ(r->Context->ImagePos, -1);
  EXPECT_EQ(r->Tags().GetTagString(0x7FE1, 0x0010), "NEXT");
}

TEST_F(DicomRead, FrameCounts) {
  // A text that is empty, not a number or below 1 gives one frame, and spaces around the number do
  // not matter.
  struct {
    const char* Text;
    int32_t Expected;
  } cases[] = {{"5", 5}, {" 12 ", 12}, {"0", 1}, {"-3", 1}, {"abc", 1}, {"", 1}};
  for (const auto& c : cases) {
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.Text(0x0028, 0x0008, "IS", c.Text);
    w.PixelData(TBytes(2, 0));
    EXPECT_EQ(ReadDataSet(w.Data)->Context->FrameCount, c.Expected) << c.Text;
  }
}

// A length beyond what remains ends the data set; without pixel data found
// the read fails. A data set that simply ends is a file of elements only.
TEST_F(DicomRead, LengthsBeyondTheEnd) {
  // Gives each block a fresh writer with one sound element, so that whatever the block appends is
  // the only thing that can end the read.
  auto base = [] {
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.Text(0x0008, 0x0060, "CS", "SR");
    return w;
  };
  {
    TWriter w = base();
    w.Text(0x0010, 0x0010, "PN", "Doe");
    auto r = ReadDataSet(w.Data);
    EXPECT_FALSE(r->Aborting) << "elements only";
    // The data ends exactly behind an element, so this is a complete file without an image and not
    // an error.
    EXPECT_EQ(r->Context->ImagePos, -1);
    EXPECT_EQ(r->Tags().GetTagString(0x0010, 0x0010), "Doe ");
  }
  {
    TWriter w = base();
    w.WithLength(0x0010, 0x0010, "PN", 400, TBytes{'D', 'o'});
    auto r = ReadDataSet(w.Data);
    EXPECT_TRUE(r->Aborting) << "value past the end";
    // What was read before the broken element stays in the list even though the read fails.
    EXPECT_EQ(r->Tags().GetTagString(0x0008, 0x0060), "SR");
  }
  {
    TWriter w = base();
    // The length is close to the largest signed 32-bit number. A bounds check that added the
    // position to it in 32 bits would overflow and could let it pass.
    w.WithLength(0x0009, 0x0010, "OB", 0x7FFFFFF0, TBytes(4, 0));
    EXPECT_TRUE(ReadDataSet(w.Data)->Aborting) << "long value past the end";
  }
  {
    TWriter w = base();
    // Three bytes are not even a whole tag, which takes four.
    w.Raw(TBytes{0x10, 0x00, 0x10});
    EXPECT_TRUE(ReadDataSet(w.Data)->Aborting) << "cut element header";
  }
  {
    // An element running past the end of its item.
    TWriter w = base();
    w.BeginSequence(0x0008, 0x1115).BeginItem();
    w.WithLength(0x0008, 0x1150, "UI", 40, TBytes(4, '1'));
    w.EndItem().EndSequence();
    // These bytes keep the declared 40 inside the stream, so only a check against the end of the
    // item can refuse the value.
    w.Raw(TBytes(64, 0));
    EXPECT_TRUE(ReadDataSet(w.Data)->Aborting) << "value past its item";
  }
  {
    // An item longer than its sequence.
    TWriter w = base();
    w.BeginSequence(0x0008, 0x1115);
    // The item claims 100 bytes but the sequence closes after one short element. The 200 bytes
    // added below keep the claim within the stream, so the end of the sequence is the bound under
    // test.
    w.ItemHeader(0xE000, 100).Text(0x0008, 0x1150, "UI", "1.2");
    w.EndSequence();
    w.Raw(TBytes(200, 0));
    EXPECT_TRUE(ReadDataSet(w.Data)->Aborting) << "item past its sequence";
  }
  {
    // An unclosed item of undefined length.
    TWriter w = base();
    // Neither the item nor the sequence is closed, so the data ends while the reader still expects
    // a delimiter.
    w.BeginSequence(0x0008, 0x1115, true).BeginItem(true).Text(0x0008, 0x1150, "UI", "1.2");
    EXPECT_TRUE(ReadDataSet(w.Data)->Aborting) << "unclosed item";
  }
  {
    // Pixel data found: a broken tail is not read anyway.
    TWriter w = base();
    w.PixelData(TBytes(4, 0));
    w.WithLength(0x7FE1, 0x0010, "LO", 400, TBytes{});
    EXPECT_FALSE(ReadDataSet(w.Data)->Aborting);
  }
  // An empty stream differs from a file of elements only: at least one element must have been
  // read.
  EXPECT_TRUE(ReadDataSet(TBytes{})->Aborting) << "no element at all";
  // Forty bytes are too few for the 128-byte preamble and its mark, so this cannot pass as a file
  // with a header. As an element, its length of 0xEEEEEEEE is far beyond the end.
  EXPECT_TRUE(ReadDataSet(TBytes(40, 0xEE))->Aborting) << "noise";
}

// An undefined-length UN element holds an implicit little endian sequence;
// its Rows and Columns stay inside it.
TEST_F(DicomRead, UndefinedLengthUnknownElementIsASequence) {
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian);
    TWriter w;
    w.Preamble().Meta(bigEndian ? dcmbuild::kExplicitBE : dcmbuild::kExplicitLE);
    w.Image({.Rows = 2, .Columns = 3});
    w.BeginSequence(0x0029, 0x1010, true, "UN");
    // The header of the UN element is in the file's own encoding. From here through the sequence
    // delimiter the content is implicit little endian, even in the big endian file.
    w.Encoding(false, true);
    w.BeginItem(true).U16(0x0028, 0x0010, {500}).U16(0x0028, 0x0011, {600}).EndItem();
    w.BeginItem(false).Text(0x0008, 0x0060, "CS", "OT").EndItem();
    w.EndSequence();
    // The pixel data belongs to the outer data set again, so the writer must return to the file's
    // encoding before it.
    w.Encoding(true, !bigEndian);
    w.PixelData(TBytes(6, 0));
    auto r = ReadDataSet(w.Data);
    EXPECT_FALSE(r->Aborting);
    EXPECT_EQ(r->Context->Height, 2);
    EXPECT_EQ(r->Context->Width, 3);
    EXPECT_GE(r->Context->ImagePos, 0);
    TBLDicomTagChildren* items = r->Tags().GetTagChildren(0x0029, 0x1010);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->size(), 2u);
    // 500 is found inside the item while Height stays 2. In the big endian file this also shows
    // that the items were not swapped.
    EXPECT_EQ((*items)[0]->GetTagNumeric(0x0028, 0x0010, -1), 500);
    EXPECT_EQ((*items)[1]->GetTagString(0x0008, 0x0060), "OT");
  }
}

TEST_F(DicomRead, NestingDepth) {
  // The limit is 64 levels: that depth is read and 65 fails, for both length forms. At 10000
  // levels the read has to end with an abort too; following them all with a call per level could
  // exhaust the stack.
  struct {
    int Depth;
    bool Undefined;
    bool Fails;
  } cases[] = {{64, false, false}, {64, true, false}, {65, false, true}, {65, true, true}, {10000, true, true},
               {10000, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Depth);
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.NestedSequences(c.Depth, c.Undefined);
    w.PixelData(TBytes(2, 0));
    auto r = ReadDataSet(w.Data);
    EXPECT_EQ(r->Aborting, c.Fails);
  }
}

TEST_F(DicomRead, SharedFunctionalGroupsDescribeTheImage) {
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.Image({.Rows = 2, .Columns = 2, .BitsAllocated = 16});
  // The window lies two sequences deep in the shared groups, and unlike elements in ordinary items
  // it does reach the context, because it holds for all frames.
  w.BeginSequence(0x5200, 0x9229).BeginItem();
  w.BeginSequence(0x0028, 0x9132).BeginItem().Text(0x0028, 0x1050, "DS", "300").Text(0x0028, 0x1051, "DS", "80");
  w.EndItem().EndSequence().EndItem().EndSequence();
  // The per-frame groups carry a window center of 9 in the same nested place. It comes later in
  // the file and still must not replace the 300.
  w.BeginSequence(0x5200, 0x9230).BeginItem();
  w.BeginSequence(0x0028, 0x9132).BeginItem().Text(0x0028, 0x1050, "DS", "9");
  w.EndItem().EndSequence().EndItem().EndSequence();
  w.PixelData(TBytes(8, 0));
  auto r = ReadDataSet(w.Data);
  EXPECT_DOUBLE_EQ(r->Context->WindowCenter, 300);
  EXPECT_DOUBLE_EQ(r->Context->WindowWidth, 80);
  // The flag must be down again once the shared sequence is closed, or elements of later sequences
  // would count as the image's own.
  EXPECT_FALSE(r->Context->InsideSharedFunctional);
}

// ---- Palettes ------------------------------------------------------------------------------

TBytes Words(const std::vector<uint16_t>& V) { return dcmbuild::Samples16(V); }

TEST_F(DicomRead, PaletteTables) {
  // Descriptor holds the number of entries, the first mapped value and the bits per entry. Entries
  // of 8 bits are scaled by 257, so 255 becomes 65535. Their packing follows from the data: 4
  // bytes for 4 entries mean one byte each, while 6 bytes for 3 entries mean one word each. In a
  // word the value may be in the low byte, or in the high byte as with 0xFF00.
  struct {
    const char* Name;
    std::vector<uint16_t> Descriptor;
    TBytes Data;
    std::vector<uint16_t> Expected;
  } cases[] = {
      {"16-bit entries", {3, 10, 16}, Words({0, 0x8000, 0xFFFF}), {0, 0x8000, 0xFFFF}},
      {"8-bit entries in words", {3, 0, 8}, Words({0, 128, 255}), {0, 128 * 257, 65535}},
      {"8-bit entries packed", {4, 0, 8}, TBytes{0, 1, 254, 255}, {0, 257, 254 * 257, 65535}},
      {"8-bit entries in high bytes", {2, 0, 8}, Words({0x0100, 0xFF00}), {257, 65535}},
      {"short data repeats its last entry", {4, 0, 16}, Words({5, 6}), {5, 6, 6, 6}},
      {"data beyond the table is ignored", {2, 0, 16}, Words({1, 2, 3, 4}), {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.U16(0x0028, 0x0100, {16});  // the table size does not follow this
    w.U16(0x0028, 0x1101, c.Descriptor);
    w.Bytes(0x0028, 0x1201, "OW", c.Data);
    w.PixelData(TBytes(2, 0));
    auto r = ReadDataSet(w.Data);
    EXPECT_FALSE(r->Aborting);
    EXPECT_EQ(r->Context->RMap, c.Expected);
    EXPECT_EQ(r->Context->PaletteFirstMapped[0], c.Descriptor[1]);
    EXPECT_EQ(r->Context->PaletteDepth, c.Descriptor[2]);
  }
  // A descriptor's 0 entries mean 65536; the table never grows beyond that.
  TWriter w;
  w.Preamble().Meta(dcmbuild::kImplicitLE);
  // A 16-bit field cannot hold 65536, which is why 0 stands for it.
  w.U16(0x0028, 0x1102, {0, 0, 16});
  w.Bytes(0x0028, 0x1202, "OW", Words({1, 2}));
  w.PixelData(TBytes(2, 0));
  auto r = ReadDataSet(w.Data);
  EXPECT_EQ(r->Context->PaletteEntriesCount, 65536);
  // The data holds only two entries, yet the table has its full size.
  EXPECT_EQ(r->Context->GMap.size(), 65536u);
}

TEST_F(DicomRead, SegmentedPalettes) {
  // Segments start with a type. 0 is a count and that many values; 1 is a count and an end value,
  // reached in equal steps from the previous entry; 2 is a number of segments and the byte offset
  // to repeat them from, low word first. In the rounding case 10 falls to 0 in 3 steps: 6.67 and
  // 3.33 become 6 and 3, whereas dividing -10 by 3 first would give 7. The indirect case yields
  // six values, and the seventh entry repeats the last.
  struct {
    const char* Name;
    uint16_t Entries;
    std::vector<uint16_t> Segments;
    std::vector<uint16_t> Expected;
    bool Fails;
  } cases[] = {
      {"discrete", 3, {0, 3, 10, 20, 30}, {10, 20, 30}, false},
      {"linear from the previous entry", 5, {0, 1, 0, 1, 4, 100}, {0, 25, 50, 75, 100}, false},
      {"linear rounds down", 4, {0, 1, 10, 1, 3, 0}, {10, 6, 3, 0}, false},
      // The indirect segment repeats the two at byte offset 0; the linear one
      // starts again from the entry before it.
      {"indirect", 7, {0, 1, 7, 1, 2, 9, 2, 2, 0, 0}, {7, 8, 9, 7, 8, 9, 9}, false},
      {"beyond the table", 2, {0, 4, 1, 2, 3, 4}, {1, 2}, false},
      {"indirect loop", 8, {0, 1, 5, 2, 1, 6, 0}, {}, true},
      {"indirect to itself", 8, {2, 1, 0, 0}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.U16(0x0028, 0x1101, {c.Entries, 0, 16});
    w.Bytes(0x0028, 0x1221, "OW", Words(c.Segments));
    w.PixelData(TBytes(2, 0));
    auto r = ReadDataSet(w.Data);
    EXPECT_EQ(r->Aborting, c.Fails);
    // Failing cases have no expected table, so the map is not looked at.
    if (!c.Fails) {
      EXPECT_EQ(r->Context->RMap, c.Expected);
    }
  }
  // 8-bit segments are scaled like 8-bit table entries.
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.U16(0x0028, 0x1103, {3, 0, 8});
  // Types and counts are single bytes here too. The first segment gives 255, the second goes to 1
  // in 2 steps: 255, 128, 1, then times 257. Scaling comes after the interpolation.
  w.Bytes(0x0028, 0x1223, "OW", TBytes{0, 1, 255, 1, 2, 1});
  w.PixelData(TBytes(2, 0));
  auto r = ReadDataSet(w.Data);
  EXPECT_EQ(r->Context->BMap, (std::vector<uint16_t>{65535, 257 * 128, 257}));
}

// ---- Deflated data sets --------------------------------------------------------------------

TEST_F(DicomRead, DeflatedDataSetIsInflated) {
  testsupport::ScratchFolder dir;
  size_t pixels = 0;
  dir.Write("plain.dcm", SmallImage(dcmbuild::kExplicitLE, &pixels));
  testsupport::RunTool("dcmconv +td " + dir / "plain.dcm" + " " + dir / "deflated.dcm");
  auto r = ReadDataSet(dir.Read("deflated.dcm"));
  EXPECT_FALSE(r->Aborting);
  EXPECT_EQ(r->Context->TransferSyntax, dcmbuild::kDeflatedLE);
  ASSERT_NE(r->Context->InflatedDataSet, nullptr);
  // From here on the context reads from the inflated copy, which it owns, so ImagePos counts from
  // the start of that copy and not of the file.
  EXPECT_EQ(r->Context->Stream, r->Context->InflatedDataSet.get());
  EXPECT_EQ(r->Context->Width, 3);
  EXPECT_EQ(r->Context->Height, 2);
  EXPECT_DOUBLE_EQ(r->Context->WindowWidth, 400);
  ASSERT_GE(r->Context->ImagePos, 0);
  // The pixel bytes are where ImagePos says, in the inflated data set.
  uint8_t first[4];
  r->Context->Stream->SetPosition(r->Context->ImagePos);
  ASSERT_EQ(r->Context->Stream->Read(first, 4), 4);
  // The samples 1 and 2 are 16-bit little endian, so the bytes are 1, 0, 2, 0. A position off by
  // one would not give 1 and 2 here.
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(first[2], 2);
}

TEST_F(DicomRead, DeflatedDataSetsThatDoNotInflate) {
  testsupport::ScratchFolder dir;
  // A few kilobytes that inflate beyond what any honest file reaches.
  testsupport::RunTool("/usr/bin/python3 -c \"import zlib,sys; c=zlib.compressobj(9,zlib.DEFLATED,-15); "
                       "sys.stdout.buffer.write(c.compress(bytes(70<<20))+c.flush())\" > " +
                       dir / "bomb.bin");
  TWriter w;
  w.Preamble().Meta(dcmbuild::kDeflatedLE);
  TBytes bomb = dir.Read("bomb.bin");
  // If the tool had failed, the file would be empty and the read could abort for that reason, so
  // the test makes sure that there is something to inflate.
  ASSERT_GT(bomb.size(), 100u);
  w.Raw(bomb);
  EXPECT_TRUE(ReadDataSet(w.Data)->Aborting) << "too large";

  TWriter g;
  g.Preamble().Meta(dcmbuild::kDeflatedLE);
  // The low three bits of the first FF announce a last block of type 3, which deflate does not
  // define, so inflating fails at once.
  g.Raw(TBytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
  EXPECT_TRUE(ReadDataSet(g.Data)->Aborting) << "not deflate data";
}

// ---- Against the DICOM toolkit ---------------------------------------------------------------

// The first value of each element as dcmdump prints it, by "gggg,eeee".
std::map<std::string, std::string> DumpValues(const std::string& File) {
  std::map<std::string, std::string> values;
  // The options print long values in full and UIDs as numbers instead of names, so that both can
  // be compared with the raw values.
  std::istringstream in(testsupport::RunTool("dcmdump -q +L -Un " + File));
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('(');
    // A line reads "(gggg,eeee) VR value": the closing bracket is 10 characters after the opening
    // one and the value starts at 15. Lines that do not fit, such as blank ones, are passed over.
    if (open == std::string::npos || line.size() < open + 15 || line[open + 10] != ')') continue;
    std::string key = line.substr(open + 1, 9);
    // The tool prints hex digits in lower case, while the keys looked up below are in upper case.
    for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string rest = line.substr(open + 15);
    std::string value;
    if (!rest.empty() && rest[0] == '[') {
      value = rest.substr(1, rest.find(']') - 1);
    } else {
      // Numbers have no brackets and end at the first space or backslash. For "2   # 2, 1 Rows"
      // that leaves "2".
      value = rest.substr(0, rest.find_first_of(" \\"));
    }
    value = value.substr(0, value.find('\\'));
    // The first occurrence stays, so an element repeated later, for example inside a sequence,
    // does not replace it.
    if (values.count(key) == 0) values[key] = value;
  }
  return values;
}

TEST_F(DicomRead, ElementValuesEqualTheToolkits) {
  testsupport::ScratchFolder dir;
  testsupport::RunTool("convert -size 5x3 gradient:black-white -type TrueColor BMP3:" + dir / "in.bmp");
  // Four backslashes in the source are two in the command, and within double quotes the shell
  // makes one of them. The element thus holds "40\400", and the center expected below is 40.
  testsupport::RunTool("img2dcm -i BMP -k \"PatientName=Doe^Jane\" -k \"(0028,1050)=40\\\\400\" " + dir / "in.bmp" +
                       " " + dir / "exp.dcm");
  testsupport::RunTool("dcmconv +ti " + dir / "exp.dcm" + " " + dir / "imp.dcm");
  testsupport::RunTool("dcmconv +tb " + dir / "exp.dcm" + " " + dir / "big.dcm");
  testsupport::RunTool("dcmconv +td " + dir / "exp.dcm" + " " + dir / "def.dcm");
  const auto expected = DumpValues(dir / "exp.dcm");
  // The transfer syntax 0002,0010 is left out on purpose: the converted files differ in it, and
  // the expected values come from exp.dcm alone.
  const char* keys[] = {"0002,0002", "0008,0016", "0008,0018", "0008,0064", "0010,0010",
                        "0020,000D", "0028,0002", "0028,0004", "0028,0006", "0028,0010",
                        "0028,0011", "0028,0100", "0028,0101", "0028,0102", "0028,0103"};
  for (const char* name : {"exp.dcm", "imp.dcm", "big.dcm", "def.dcm"}) {
    SCOPED_TRACE(name);
    auto r = ReadDataSet(dir.Read(name));
    EXPECT_FALSE(r->Aborting);
    EXPECT_EQ(r->Context->Width, 5);
    EXPECT_EQ(r->Context->Height, 3);
    EXPECT_EQ(r->Context->SamplesPerPixel, 3);
    EXPECT_EQ(r->Context->PhotometricInterpretation, "RGB");
    EXPECT_DOUBLE_EQ(r->Context->WindowCenter, 40);
    EXPECT_GE(r->Context->ImagePos, 0);
    for (const char* key : keys) {
      // The key is "gggg,eeee", so the element digits begin at index 5, behind the comma.
      const uint16_t group = static_cast<uint16_t>(std::stoul(std::string(key, 4), nullptr, 16));
      const uint16_t element = static_cast<uint16_t>(std::stoul(std::string(key + 5, 4), nullptr, 16));
      ASSERT_EQ(expected.count(key), 1u) << key;
      // GetTagString keeps the padding to even length, so trailing spaces are removed before
      // comparing.
      std::string ours = r->Tags().GetTagString(group, element);
      while (!ours.empty() && (ours.back() == ' ')) ours.pop_back();
      EXPECT_EQ(ours, expected.at(key)) << key;
    }
  }
}

TEST_F(DicomRead, ImageCountOfBrokenStreamsIsZeroAndThePositionStays) {
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.WithLength(0x0010, 0x0010, "PN", 900, TBytes{'x', 'y'});
  auto s = codectest::StreamOf(w.Data, 7);
  // A broken data set and a missing file both have to end in a count of 0 without an exception,
  // and the caller's stream has to be back at 7 although the read stopped elsewhere.
  EXPECT_EQ(ReadDICOMImageCount(*s), 0);
  EXPECT_EQ(s->Position(), 7);
  EXPECT_EQ(ReadDICOMFileImageCount("/nonexistent/file.dcm"), 0);
}

TEST_F(DicomRead, RelativePositionsForAnEmbeddedFile) {
  size_t pixels = 0;
  const TBytes file = SmallImage(dcmbuild::kExplicitLE, &pixels);
  for (bool relative : {false, true}) {
    BLGlobalSettings()->SetUseRelativeStreams(relative);
    // The file lies 100 bytes into the stream. ReadDataSet starts at the beginning of a stream, so
    // the context is set up by hand here.
    auto s = codectest::StreamOf(file, 100);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    TIOParams params;
    TDicomReadContext c(*s, progress);
    c.ReadHeader();
    c.ReadTags(params);
    // Put back before the expectations, as the setting is global.
    BLGlobalSettings()->SetUseRelativeStreams(false);
    EXPECT_FALSE(aborting);
    EXPECT_FALSE(c.Implicit);
    EXPECT_EQ(c.Width, 3);
    // Relative positions count from the start of the file, absolute ones from the start of the
    // stream. A value at 400 in the file is reported as 400 or as 500.
    EXPECT_EQ(c.ImagePos, static_cast<int64_t>(pixels) + (relative ? 0 : 100));
  }
}

}  // namespace

namespace {

// Elements out of order still end up sorted; a flood of them ends the read
// instead of taking quadratic time.
TEST_F(DicomRead, TopLevelOrder) {
  {
    TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    // The patient name appears twice around a lower tag. Sorting must move 0008,0060 to the front
    // and keep B before C, so equal tags stay in file order.
    w.Text(0x0010, 0x0010, "PN", "B");
    w.Text(0x0008, 0x0060, "CS", "A");
    w.Text(0x0010, 0x0010, "PN", "C");
    w.PixelData(TBytes(2, 0));
    auto r = ReadDataSet(w.Data);
    EXPECT_FALSE(r->Aborting);
    const std::string dump = Dump(r->Tags());
    EXPECT_EQ(dump.substr(dump.find("0008,0060")), "0008,0060=A ;0010,0010=B ;0010,0010=C ;");
  }
  TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  // The tags fall from FFFF to D8F0, so each element belongs in front of all earlier ones.
  // Inserting them one by one would take about 50 million moves, and the read has to give up
  // instead.
  for (int i = 0; i < 10000; ++i) w.Bytes(0x0009, static_cast<uint16_t>(0xFFFF - i), "OB", {});
  w.PixelData(TBytes(2, 0));
  auto r = ReadDataSet(w.Data);
  EXPECT_TRUE(r->Aborting);
}

}  // namespace

namespace {

// Sequences of both length forms, a UN sequence, palettes and pixel data.
TBytes RichFile(const char* Syntax) {
  TWriter w;
  w.Preamble().Meta(Syntax);
  w.Text(0x0008, 0x0060, "CS", "OT");
  w.BeginSequence(0x0008, 0x1115, true).BeginItem(true).Text(0x0008, 0x1150, "UI", "1.2");
  w.BeginSequence(0x0008, 0x114A).BeginItem().Text(0x0020, 0x0013, "IS", "4").EndItem().EndSequence();
  w.EndItem().BeginItem().Text(0x0008, 0x1155, "UI", "3.4").EndItem().EndSequence();
  w.Image({.Rows = 2, .Columns = 2, .Photometric = "PALETTE COLOR", .NumberOfFrames = "1"});
  w.U16(0x0028, 0x1101, {4, 0, 8}).U16(0x0028, 0x1102, {4, 0, 8}).U16(0x0028, 0x1103, {4, 0, 8});
  // Words in the file's byte order, 8-bit entries packed into them.
  w.Bytes(0x0028, 0x1201, "OW", dcmbuild::Samples16({0x0201, 0x0403}, w.Little));
  // As bytes this is 0, 1, 9 and 1, 3, 90: the entry 9, then 3 steps of 27 up to 90, giving 9, 36,
  // 63, 90.
  w.Bytes(0x0028, 0x1222, "OW", dcmbuild::Samples16({0x0100, 0x0109, 0x5A03}, w.Little));
  // As bytes this is 0, 2, 5, 6 and 2, 1, 0, 0: the entries 5 and 6, then one segment repeated
  // from offset 0, giving 5, 6, 5, 6.
  w.Bytes(0x0028, 0x1223, "OW", dcmbuild::Samples16({0x0200, 0x0605, 0x0102, 0x0000}, w.Little));
  // The UN sequence below switches the writer to implicit little endian, so the file's encoding is
  // kept here to be restored for the pixel data.
  const bool little = w.Little, explicitVR = w.Explicit;
  w.BeginSequence(0x0029, 0x1010, true, "UN").Encoding(false, true);
  w.BeginItem(true).U16(0x0028, 0x0010, {9}).EndItem().EndSequence();
  w.Encoding(explicitVR, little);
  w.PixelData(TBytes{0, 1, 2, 3}, "OB");
  return w.Data;
}

TEST_F(DicomRead, CutAndCorruptedFilesNeverCrash) {
  testsupport::ScratchFolder dir;
  dir.Write("rich.dcm", RichFile(dcmbuild::kExplicitLE));
  testsupport::RunTool("dcmconv +td " + dir / "rich.dcm" + " " + dir / "deflated.dcm");
  for (const char* syntax : {dcmbuild::kExplicitLE, dcmbuild::kImplicitLE, dcmbuild::kExplicitBE, "deflated"}) {
    SCOPED_TRACE(syntax);
    // "deflated" is no syntax but stands for the file that the tool converted; it is read from
    // disk instead of being built.
    const bool deflated = std::string(syntax) == "deflated";
    const TBytes file = deflated ? dir.Read("deflated.dcm") : RichFile(syntax);
    auto whole = ReadDataSet(file);
    // The whole file must read well first, or the cut and changed copies would say little about
    // the later parts of the reader.
    ASSERT_FALSE(whole->Aborting);
    ASSERT_GE(whole->Context->ImagePos, 0);
    EXPECT_EQ(whole->Context->RMap, (std::vector<uint16_t>{257, 2 * 257, 3 * 257, 4 * 257}));
    EXPECT_EQ(whole->Context->GMap, (std::vector<uint16_t>{9 * 257, 36 * 257, 63 * 257, 90 * 257}));
    EXPECT_EQ(whole->Context->BMap, (std::vector<uint16_t>{5 * 257, 6 * 257, 5 * 257, 6 * 257}));
    // The item in the UN sequence holds a Rows value of 9, which must not reach the image.
    EXPECT_EQ(whole->Context->Height, 2);
    // Each proper prefix is tried, from the empty one to the file without its last byte.
    for (size_t cut = 0; cut < file.size(); ++cut) {
      TBytes part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
      auto r = ReadDataSet(part);
      // Cut before the pixel data: whatever was read, nothing points past
      // the end.
      EXPECT_LE(r->Context->ImagePos, static_cast<int64_t>(r->Context->StreamSize));
      // Prefixes of up to 132 bytes hold at most the preamble and its mark, so the rule about
      // element boundaries applies only to longer ones. Positions in a deflated file are those of
      // the inflated copy and cannot be compared with cut.
      if (!deflated && r->Context->ImagePos < 0 && cut > 132 && !r->Aborting) {
        // Only a cut exactly between two top-level elements reads as a
        // file of elements only.
        EXPECT_EQ(r->Context->Stream->Position(), static_cast<int64_t>(cut));
      }
    }
    for (size_t i = 0; i < file.size(); ++i) {
      // Inverting all bits, the top bit or the lowest bit turns lengths huge, shifts them by one
      // or changes tags. Such a read may succeed or abort; what must hold is that the pixel
      // position does not lie beyond the stream.
      for (uint8_t x : {uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}}) {
        TBytes bad = file;
        bad[i] ^= x;
        auto r = ReadDataSet(bad);
        EXPECT_LE(r->Context->ImagePos, static_cast<int64_t>(r->Context->StreamSize));
      }
    }
  }
}

}  // namespace

namespace {

// A data set written by the DICOM toolkit from a text dump, then in both
// length forms and every syntax: the same elements and children.
TEST_F(DicomRead, ToolkitSequencesInEveryForm) {
  testsupport::ScratchFolder dir;
  const std::vector<std::string> dump = {
      "(0008,0016) UI =SecondaryCaptureImageStorage",
      "(0008,0018) UI [1.2.3.4.5]",
      "(0008,0060) CS [OT]",
      "(0008,1115) SQ (Sequence with undefined length #=2)",
      "  (fffe,e000) na (Item with undefined length #=2)",
      "    (0008,114a) SQ (Sequence with undefined length #=1)",
      "      (fffe,e000) na (Item with undefined length #=1)",
      "        (0020,0013) IS [7]",
      "      (fffe,e00d) na (ItemDelimitationItem)",
      "    (fffe,e0dd) na (SequenceDelimitationItem)",
      "    (0008,1150) UI [1.2.3]",
      "  (fffe,e00d) na (ItemDelimitationItem)",
      "  (fffe,e000) na (Item with undefined length #=1)",
      "    (0008,1155) UI [4.5.6]",
      "  (fffe,e00d) na (ItemDelimitationItem)",
      "(fffe,e0dd) na (SequenceDelimitationItem)",
      "(0010,0010) PN [Doe^Jane]",
      "(0028,0002) US 1",
      "(0028,0004) CS [MONOCHROME2]",
      "(0028,0010) US 2",
      "(0028,0011) US 2",
      "(0028,0100) US 8",
      "(0028,0101) US 8",
      "(0028,0103) US 0",
      "(0028,1050) DS [40\\400]",
      "(7fe0,0010) OB 00\\01\\02\\03",
      "(7fe1,0010) LO [AFTER]"};
  std::string text;
  for (const auto& line : dump) text += line + "\n";
  dir.Write("d.txt", TBytes(text.begin(), text.end()));
  testsupport::RunTool("dump2dcm " + dir / "d.txt" + " " + dir / "d.dcm");
  // +e writes defined lengths and -e undefined ones; +ti, +tb and +td choose implicit, big endian
  // and deflated output. The first two options keep the syntax of d.dcm.
  const char* options[] = {"+e", "-e", "+ti +e", "+ti -e", "+tb +e", "+tb -e", "+td"};
  for (const char* option : options) {
    SCOPED_TRACE(option);
    testsupport::RunTool(std::string("dcmconv ") + option + " " + dir / "d.dcm" + " " + dir / "c.dcm");
    auto r = ReadDataSet(dir.Read("c.dcm"));
    EXPECT_FALSE(r->Aborting);
    const std::string all = Dump(r->Tags());
    // The comparison starts behind the meta group, which depends on the syntax, and runs to the
    // end of the list. So it also shows that neither the pixel data nor the element after it was
    // listed.
    EXPECT_EQ(all.substr(all.find("0008,0016")),
              "0008,0016=1.2.840.10008.5.1.4.1.1.7;0008,0018=1.2.3.4.5;0008,0060=OT;"
              "0008,1115{[0008,114A{[0020,0013=7 ;]};0008,1150=1.2.3;][0008,1155=4.5.6;]};0010,0010=Doe^Jane;"
              "0028,0002=1;0028,0004=MONOCHROME2 ;0028,0010=2;0028,0011=2;0028,0100=8;0028,0101=8;0028,0103=0;"
              "0028,1050=40\\400;");
    EXPECT_DOUBLE_EQ(r->Context->WindowCenter, 40);
    EXPECT_GE(r->Context->ImagePos, 0);
  }
}

}  // namespace

namespace {

// A deflated data set whose compressed bytes begin 02 00, as a meta
// element's group would: an empty fixed block, then stored blocks.
TEST_F(DicomRead, DeflatedDataSetStartingLikeAMetaElement) {
  TWriter d;
  // This writer has no preamble: its bytes are the bare data set that inflating has to give back.
  d.Encoding(true, true);
  d.U16(0x0028, 0x0010, {6}).U16(0x0028, 0x0011, {7});
  d.PixelData(TBytes(42, 3));
  // The length field of a stored block has 16 bits, so the data set must stay below 65536 bytes.
  const uint16_t n = static_cast<uint16_t>(d.Data.size());
  TWriter w;
  w.Preamble().Meta(dcmbuild::kDeflatedLE);
  // The low bits of 02 say "not the last block, fixed codes", and the seven zero bits after them
  // end that block at once. The next three zero bits start a stored block, whose length and its
  // complement follow on a byte boundary. A reader looking for more meta elements would see group
  // 0002 in these two bytes.
  w.Raw(TBytes{0x02, 0x00, uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
  w.Raw(d.Data);
  // An empty stored block marked as the last one closes the deflate stream.
  w.Raw(TBytes{0x01, 0x00, 0x00, 0xFF, 0xFF});
  auto r = ReadDataSet(w.Data);
  EXPECT_FALSE(r->Aborting);
  EXPECT_EQ(r->Context->Height, 6);
  EXPECT_EQ(r->Context->Width, 7);
  // The offset is the one in d, not in w, because positions refer to the inflated data set.
  EXPECT_EQ(r->Context->ImagePos, static_cast<int64_t>(d.PixelValueOffset));
}

}  // namespace
