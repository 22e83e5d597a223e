// Metadata injection into existing files and the lossless JPEG
// transformation entries: what they write on success, and that a failure,
// a read-only file or a name already taken never costs a file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/codecs/jpeg_codec.h"
#include "io/pelmora_io.h"
#include "params/metadata.h"
#include "platform/rtl/streams.h"
#include "tests/io/io_test_support.h"
#include "tests/support/exceptions.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
using testsupport::ScratchFolder;

// A small JPEG from cjpeg, whole 8 x 8 blocks so that every transform
// keeps every pixel.
Bytes MakeJpeg(const ScratchFolder& Folder, int Width, int Height) {
  std::string head = "P6\n" + std::to_string(Width) + " " + std::to_string(Height) + "\n255\n";
  Bytes ppm(head.begin(), head.end());
  // Sample values run 0, 7, ... 245, then 252 % 251 = 1, and repeat after 251 bytes. A row of 16
  // pixels has 48 bytes, so neighbouring rows differ and the blocks carry real detail.
  for (int i = 0; i < Width * Height * 3; ++i) ppm.push_back(static_cast<uint8_t>(i * 7 % 251));
  Folder.Write("fixture.ppm", ppm);
  std::string out;
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that has a
  // result. A failed tool shows its output here.
  EXPECT_TRUE(Folder.Run("cjpeg -sample 1x1 -outfile fixture.jpg fixture.ppm", &out)) << out;
  Bytes jpeg = Folder.Read("fixture.jpg");
  // The helper's own files go away, so that the exact folder listings the tests compare hold just
  // what the tests wrote.
  std::filesystem::remove(Folder / "fixture.ppm");
  std::filesystem::remove(Folder / "fixture.jpg");
  std::filesystem::remove(Folder / "tool.log");
  return jpeg;
}

// A JPEG header the marker copy must refuse (marker code 0x02).
Bytes BrokenJpeg() { return {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 0xFF, 0x02, 0x00, 0x00, 0xFF, 0xD9}; }

// The entropy-coded data and what follows it: what an injection keeps.
Bytes FromSOS(const Bytes& Jpeg) {
  // Takes the first FF DA pair without walking the segments, so it relies on no earlier segment
  // holding those two bytes. Writing the bound as i + 1 < size keeps an empty file from wrapping
  // around.
  for (size_t i = 0; i + 1 < Jpeg.size(); ++i)
    if (Jpeg[i] == 0xFF && Jpeg[i + 1] == 0xDA) return Bytes(Jpeg.begin() + static_cast<std::ptrdiff_t>(i), Jpeg.end());
  // Without a scan the result is empty, and two such files would compare equal; callers therefore
  // pass a source known to have one, as MakeJpeg's output does.
  return {};
}

// Compares raw bytes with chars, so Text should stay plain ASCII: where char is signed, a
// character from 0x80 up would never equal its byte.
bool Contains(const Bytes& Data, const std::string& Text) {
  return std::search(Data.begin(), Data.end(), Text.begin(), Text.end()) != Data.end();
}

// Width and height from the frame header; {0, 0} without one.
std::pair<int, int> FrameSize(const Bytes& Jpeg) {
  // After the two marker bytes come a two-byte length and one byte of precision, so the height
  // sits at i + 5 and the width at i + 7, both high byte first. C0 to C2 are the baseline,
  // extended and progressive frames; height bytes 00 10 give 16.
  for (size_t i = 0; i + 8 < Jpeg.size(); ++i)
    if (Jpeg[i] == 0xFF && Jpeg[i + 1] >= 0xC0 && Jpeg[i + 1] <= 0xC2)
      return {Jpeg[i + 7] << 8 | Jpeg[i + 8], Jpeg[i + 5] << 8 | Jpeg[i + 6]};
  return {0, 0};
}

// Sorted because a directory is iterated in no fixed order, while the tests compare whole lists.
// The tools' log is left out; subdirectories are listed like files.
std::vector<std::string> Listing(const ScratchFolder& Folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder.path))
    if (entry.path().filename() != "tool.log") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the permission bits along with setuid, setgid and sticky. The structure starts zeroed, so
// a file that is not there gives mode 0 rather than stray data.
unsigned ModeOf(const std::string& Path) {
  struct stat st {};
  ::stat(Path.c_str(), &st);
  return st.st_mode & 07777;
}

// Gives each test a component already holding an EXIF description and an IPTC caption. The two
// texts differ, so finding one in an output tells which kind of metadata was written.
class JpegInject : public bltest::RegistryFixture {
protected:
  void SetUp() override {
    // The base sets up settings and file formats before the component is made; TearDown goes the
    // other way round, so the component is gone before they are freed.
    RegistryFixture::SetUp();
    io = std::make_unique<TPelmoraIO>();
    io->Params().SetEXIF_HasEXIFData(true);
    io->Params().SetEXIF_ImageDescription("tolvane test description");
    // Record 2, dataset 120 is the IPTC caption.
    io->Params().IPTC_Info()->AddStringItem(2, 120, "tolvane test caption");
  }
  void TearDown() override {
    io.reset();
    RegistryFixture::TearDown();
  }
  // The two JPEG injections by one name and by two.
  bool Inject(bool Exif, const std::string& In, const std::string& Out) {
    return Exif ? io->InjectJpegEXIF(In, Out) : io->InjectJpegIPTC(In, Out);
  }
  bool Inject(bool Exif, const std::string& File) { return Exif ? io->InjectJpegEXIF(File) : io->InjectJpegIPTC(File); }
  // These must stay the same texts SetUp puts into the parameters, or the searches in the outputs
  // find nothing.
  static const char* Marker(bool Exif) { return Exif ? "tolvane test description" : "tolvane test caption"; }

  ScratchFolder folder{"jpeg-inject"};
  std::unique_ptr<TPelmoraIO> io;
};

// ---- Failure paths

TEST_F(JpegInject, AFailedCopyLeavesEveryFileAsItWas) {
  const Bytes old = {'o', 'l', 'd'};
  for (bool exif : {false, true}) {
    for (int form = 0; form < 3; ++form) {  // new output, existing output, one name
      folder.Write("in.jpg", BrokenJpeg());
      if (form == 1) folder.Write("out.jpg", old);
      // Taken after the inputs are written and before the call, so any file the injection adds or
      // loses shows up as a difference.
      const std::vector<std::string> before = Listing(folder);
      const bool ok = form == 2 ? Inject(exif, folder / "in.jpg") : Inject(exif, folder / "in.jpg", folder / "out.jpg");
      SCOPED_TRACE(std::string(exif ? "EXIF" : "IPTC") + " form " + std::to_string(form));
      EXPECT_FALSE(ok);
      EXPECT_TRUE(io->Aborting());
      EXPECT_EQ(folder.Read("in.jpg"), BrokenJpeg());
      if (form == 1) {
        EXPECT_EQ(folder.Read("out.jpg"), old);
      }
      EXPECT_EQ(Listing(folder), before);  // no output, no temporary file
      // Clears the existing output of form 1, so that the next round of form 0 really starts
      // without one. Removing a name that does not exist is no error.
      std::filesystem::remove(folder / "out.jpg");
    }
  }
  // A missing input is a failure too, not an exception.
  EXPECT_FALSE(io->InjectJpegEXIF(folder / "missing.jpg", folder / "out.jpg"));
  EXPECT_FALSE(std::filesystem::exists(folder / "out.jpg"));
}

// Covers a read-only file as the single name and as the output of a pair; for the pair the input
// stays writable, so the output's mode is what must stop the call.
TEST_F(JpegInject, ReadOnlyTargetsAreLeftAlone) {
  const Bytes jpeg = MakeJpeg(folder, 16, 16);
  const Bytes old = {'o', 'l', 'd'};
  for (bool exif : {false, true}) {
    folder.Write("ro.jpg", jpeg);
    folder.Write("in.jpg", jpeg);
    folder.Write("out.jpg", old);
    ::chmod((folder / "ro.jpg").c_str(), 0444);
    ::chmod((folder / "out.jpg").c_str(), 0444);
    const std::vector<std::string> before = Listing(folder);
    EXPECT_FALSE(Inject(exif, folder / "ro.jpg"));
    EXPECT_FALSE(Inject(exif, folder / "in.jpg", folder / "out.jpg"));
    EXPECT_EQ(folder.Read("ro.jpg"), jpeg);
    EXPECT_EQ(folder.Read("out.jpg"), old);
    EXPECT_EQ(ModeOf(folder / "ro.jpg"), 0444u);
    EXPECT_EQ(Listing(folder), before);
    // The next round writes these names again, and an ordinary user cannot open an existing 0444
    // file for writing.
    std::filesystem::remove(folder / "ro.jpg");
    std::filesystem::remove(folder / "out.jpg");
  }
}

TEST_F(JpegInject, StreamFormsReportFailure) {
  for (bool exif : {false, true}) {
    const Bytes broken = BrokenJpeg();
    vcl::TMemoryStream in, out;
    in.WriteBuffer(broken.data(), static_cast<int64_t>(broken.size()));
    // Writing leaves the position at the end; without going back the injection would find no bytes
    // at all instead of the broken header.
    in.SetPosition(0);
    EXPECT_FALSE(exif ? io->InjectJpegEXIF(in, out) : io->InjectJpegIPTC(in, out));
    EXPECT_TRUE(io->Aborting());
  }
}

// ---- Success paths

TEST_F(JpegInject, OneNameRewritesTheFileKeepingImageDataAndMode) {
  const Bytes jpeg = MakeJpeg(folder, 16, 16);
  for (bool exif : {false, true}) {
    SCOPED_TRACE(exif ? "EXIF" : "IPTC");
    // Each round starts again from the untouched JPEG, so the IPTC round does not inherit the EXIF
    // data of the one before.
    folder.Write("a.jpg", jpeg);
    ::chmod((folder / "a.jpg").c_str(), 0640);
    ASSERT_TRUE(Inject(exif, folder / "a.jpg"));
    EXPECT_FALSE(io->Aborting());
    const Bytes now = folder.Read("a.jpg");
    EXPECT_TRUE(Contains(now, Marker(exif)));
    // The headers must differ by the added metadata, so only the part from the scan onwards can be
    // compared byte for byte.
    EXPECT_EQ(FromSOS(now), FromSOS(jpeg));
    // A new file under the common umask 022 would get 0644, so 0640 shows that the mode was
    // carried over.
    EXPECT_EQ(ModeOf(folder / "a.jpg"), 0640u);
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"a.jpg"});
  }
}

TEST_F(JpegInject, FileToFileWritesOnlyTheOutput) {
  const Bytes jpeg = MakeJpeg(folder, 16, 16);
  const Bytes old = {'o', 'l', 'd'};
  for (bool exif : {false, true}) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(exif ? "EXIF" : "IPTC") + (existing ? " over an existing output" : ""));
      folder.Write("in.jpg", jpeg);
      if (existing) folder.Write("out.jpg", old);
      ASSERT_TRUE(Inject(exif, folder / "in.jpg", folder / "out.jpg"));
      EXPECT_EQ(folder.Read("in.jpg"), jpeg);
      const Bytes out = folder.Read("out.jpg");
      EXPECT_TRUE(Contains(out, Marker(exif)));
      EXPECT_EQ(FromSOS(out), FromSOS(jpeg));
      EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in.jpg", "out.jpg"}));
      // Otherwise the first round of the next kind, meant to create its output, would find one
      // already there.
      std::filesystem::remove(folder / "out.jpg");
    }
  }
}

TEST_F(JpegInject, StreamFormsCopyFromThePosition) {
  const Bytes jpeg = MakeJpeg(folder, 16, 16);
  for (bool exif : {false, true}) {
    SCOPED_TRACE(exif ? "EXIF" : "IPTC");
    vcl::TMemoryStream in, out;
    const uint8_t lead[3] = {1, 2, 3};
    in.WriteBuffer(lead, 3);
    in.WriteBuffer(jpeg.data(), static_cast<int64_t>(jpeg.size()));
    // Skips the three lead bytes. A copy taken from the start of the stream would begin 01 02
    // instead of FF D8, which the checks below would catch.
    in.SetPosition(3);
    ASSERT_TRUE(exif ? io->InjectJpegEXIF(in, out) : io->InjectJpegIPTC(in, out));
    EXPECT_FALSE(io->Aborting());
    const auto* p = static_cast<const uint8_t*>(out.Memory());
    const Bytes written(p, p + out.Size());
    // Fatal, since the next two lines index into the vector.
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0], 0xFF);
    EXPECT_EQ(written[1], 0xD8);
    EXPECT_TRUE(Contains(written, Marker(exif)));
    EXPECT_EQ(FromSOS(written), FromSOS(jpeg));
  }
}

// ---- TIFF EXIF and DICOM tags

// A TIFF without pages has no page to take the EXIF data: nothing is
// written, whichever form is called.
TEST_F(JpegInject, TIFFEXIFIntoAFileWithoutPagesAnswersFalse) {
  // A little-endian TIFF header whose first directory is said to be at offset 8, which is exactly
  // where these eight bytes end.
  const Bytes data = {'I', 'I', 42, 0, 8, 0, 0, 0};
  folder.Write("a.tif", data);
  vcl::TMemoryStream in, out;
  in.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  in.SetPosition(0);
  EXPECT_FALSE(io->InjectTIFFEXIF(folder / "a.tif", 0));
  EXPECT_TRUE(io->Aborting());
  // Cleared between the calls, so that each check of the flag sees the outcome of the call just
  // made.
  io->SetAborting(false);
  EXPECT_FALSE(io->InjectTIFFEXIF(folder / "a.tif", folder / "b.tif", 0));
  EXPECT_TRUE(io->Aborting());
  io->SetAborting(false);
  EXPECT_FALSE(io->InjectTIFFEXIF(in, out, 0));
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(out.Size(), 0);
  EXPECT_EQ(folder.Read("a.tif"), data);
  EXPECT_EQ(Listing(folder), std::vector<std::string>{"a.tif"});
}

// Unlike the JPEG forms, which answer False for a missing input, an empty DICOM file comes out as
// an exception, whose text is compared here.
TEST_F(JpegInject, DICOMEmptyInputIsAReadError) {
  folder.Write("empty.dcm", {});
  EXPECT_EQ(testsupport::MessageOf([&] { io->InjectDICOMTags(folder / "empty.dcm"); }), "Read Error");
}

// The same file is rewritten through a "<name>.~bl<n>" file beside it. A
// file already holding such a name belongs to someone else: it must
// survive, and no side file may stay behind.
TEST_F(JpegInject, DICOMOneFileSparesTakenNamesAndLeavesNoSideFile) {
  // Long enough to reach past the 128-byte preamble, but 0x44 is the letter D, so the bytes after
  // it read DDDD and not the DICM prefix.
  const Bytes dicom(200, 0x44);
  folder.Write("x.dcm", dicom);
  // Exists just so that the path through sub/.. below resolves; it appears in both listings alike.
  std::filesystem::create_directory(folder / "sub");
  // First with no side name taken, then with x.~bl0 to x.~bl999 all present, so the search for a
  // free name has to get past a thousand of them.
  for (int taken : {0, 1000}) {
    // The second byte is n modulo 256 (300 gives 44), so a file overwritten or swapped with its
    // neighbour is noticed.
    for (int n = 0; n < taken; ++n) folder.Write("x.~bl" + std::to_string(n), {'k', static_cast<uint8_t>(n)});
    const std::vector<std::string> before = Listing(folder);
    // One file under two spellings as well as under one name.
    EXPECT_FALSE(io->InjectDICOMTags(folder / "x.dcm"));
    EXPECT_TRUE(io->Aborting());
    // Both paths reach the same file though the strings differ, so comparing names as text would
    // take this for a copy to another file.
    EXPECT_FALSE(io->InjectDICOMTags(folder / "x.dcm", folder.path + "/sub/../x.dcm"));
    EXPECT_EQ(folder.Read("x.dcm"), dicom);
    EXPECT_EQ(Listing(folder), before);
    for (int n = 0; n < taken; ++n)
      ASSERT_EQ(folder.Read("x.~bl" + std::to_string(n)), (Bytes{'k', static_cast<uint8_t>(n)})) << n;
  }
  // Another output: nothing is created while the copy fails.
  EXPECT_FALSE(io->InjectDICOMTags(folder / "x.dcm", folder / "y.dcm"));
  EXPECT_FALSE(std::filesystem::exists(folder / "y.dcm"));
}

// ---- Lossless transformation entries

class JpegTransformEntries : public JpegInject {};

// One broken input goes through each road: a new output, an existing output, in place and by
// stream; a missing input is tried as well. The listing and the contents are checked once after
// all the file calls, so damage by any one of them shows.
TEST_F(JpegTransformEntries, FailureLeavesFilesAsTheyWere) {
  const Bytes broken = BrokenJpeg();
  const Bytes old = {'o', 'l', 'd'};
  folder.Write("in.jpg", broken);
  ::chmod((folder / "in.jpg").c_str(), 0640);
  folder.Write("old.jpg", old);
  const std::vector<std::string> before = Listing(folder);
  const TRect none{0, 0, 0, 0};
  EXPECT_FALSE(JpegLosslessTransformFile(folder / "in.jpg", folder / "new.jpg", jtRotate90, false, jcopyAll, none,
                                         false));
  EXPECT_FALSE(JpegLosslessTransformFile(folder / "in.jpg", folder / "old.jpg", jtRotate90, false, jcopyAll, none,
                                         false));
  EXPECT_FALSE(JpegLosslessTransformInPlace(folder / "in.jpg", jtRotate90, false, jcopyAll, none, false, false));
  EXPECT_FALSE(JpegLosslessTransformFile(folder / "missing.jpg", folder / "new.jpg", jtRotate90, false, jcopyAll,
                                         none, false));
  EXPECT_EQ(folder.Read("in.jpg"), broken);
  EXPECT_EQ(ModeOf(folder / "in.jpg"), 0640u);
  EXPECT_EQ(folder.Read("old.jpg"), old);
  EXPECT_EQ(Listing(folder), before);

  vcl::TMemoryStream in, out;
  in.WriteBuffer(broken.data(), static_cast<int64_t>(broken.size()));
  in.SetPosition(0);
  EXPECT_FALSE(JpegLosslessTransformStream(in, out, jtRotate90, false, jcopyAll, none, false));
}

TEST_F(JpegTransformEntries, ReadOnlyFileIsLeftAlone) {
  const Bytes jpeg = MakeJpeg(folder, 32, 16);
  folder.Write("ro.jpg", jpeg);
  ::chmod((folder / "ro.jpg").c_str(), 0444);
  folder.Write("in.jpg", jpeg);
  const TRect none{0, 0, 0, 0};
  // The last argument is False here; passing True instead lets the in-place form work on a
  // read-only file, as EachFormTransforms shows.
  EXPECT_FALSE(JpegLosslessTransformInPlace(folder / "ro.jpg", jtRotate90, false, jcopyAll, none, false, false));
  // A read-only output of the file form is not replaced either.
  EXPECT_FALSE(JpegLosslessTransformFile(folder / "in.jpg", folder / "ro.jpg", jtRotate90, false, jcopyAll, none,
                                         false));
  EXPECT_EQ(folder.Read("ro.jpg"), jpeg);
  EXPECT_EQ(ModeOf(folder / "ro.jpg"), 0444u);
  EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in.jpg", "ro.jpg"}));
}

// ---- Success paths

TEST_F(JpegTransformEntries, EachFormTransforms) {
  // The sides differ on purpose: a quarter turn makes 32 x 16 into 16 x 32, while a square picture
  // would keep its size even if nothing were turned.
  const Bytes jpeg = MakeJpeg(folder, 32, 16);
  const TRect none{0, 0, 0, 0};
  // File pair: only the output changes.
  folder.Write("in.jpg", jpeg);
  ASSERT_TRUE(JpegLosslessTransformFile(folder / "in.jpg", folder / "out.jpg", jtRotate90, false, jcopyAll, none,
                                        false));
  EXPECT_EQ(FrameSize(folder.Read("out.jpg")), std::make_pair(16, 32));
  EXPECT_EQ(folder.Read("in.jpg"), jpeg);
  // In place: the mode stays, nothing is left beside the file.
  ::chmod((folder / "in.jpg").c_str(), 0640);
  // Starts from the unchanged 32 x 16 input, as the file pair wrote elsewhere, so this turn too
  // must end at 16 x 32.
  ASSERT_TRUE(JpegLosslessTransformInPlace(folder / "in.jpg", jtRotate270, false, jcopyAll, none, false, false));
  EXPECT_EQ(FrameSize(folder.Read("in.jpg")), std::make_pair(16, 32));
  EXPECT_EQ(ModeOf(folder / "in.jpg"), 0640u);
  EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in.jpg", "out.jpg"}));
  // With IgnoreReadOnly a read-only file is transformed and stays read-only.
  folder.Write("ro.jpg", jpeg);
  ::chmod((folder / "ro.jpg").c_str(), 0444);
  ASSERT_TRUE(JpegLosslessTransformInPlace(folder / "ro.jpg", jtRotate90, false, jcopyAll, none, false, true));
  EXPECT_EQ(FrameSize(folder.Read("ro.jpg")), std::make_pair(16, 32));
  EXPECT_EQ(ModeOf(folder / "ro.jpg"), 0444u);
  EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in.jpg", "out.jpg", "ro.jpg"}));
  // Stream: a crop with inclusive edges.
  vcl::TMemoryStream in, out;
  in.WriteBuffer(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  in.SetPosition(0);
  // Width is 23 - 8 + 1 = 16 and height 7 - 0 + 1 = 8. The left and top edges lie on multiples of
  // 8, the block size at 1x1 sampling, so the crop can start exactly there without recoding.
  ASSERT_TRUE(JpegLosslessTransformStream(in, out, jtCrop, false, jcopyAll, TRect{8, 0, 23, 7}, false));
  const auto* p = static_cast<const uint8_t*>(out.Memory());
  EXPECT_EQ(FrameSize(Bytes(p, p + out.Size())), std::make_pair(16, 8));
}

}  // namespace
