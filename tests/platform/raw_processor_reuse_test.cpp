// A thread hands the LibRaw object of a processor that only opened a file
// on to its next processor: nothing of the earlier file or its options may
// show in the next one.
#include "platform/codecplugin/bllib_raw.h"

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dng_builder.h"

namespace {

using codecplugin::CreateRawProcessor;
using codecplugin::TRawProcessor;
using testsupport::BuildDng;
using testsupport::DngOptions;

std::vector<uint8_t> Dng(uint32_t Width, uint32_t Height, uint16_t Orientation = 1, const char* Model = "TV-1") {
  DngOptions o;
  o.Width = Width;
  o.Height = Height;
  o.Orientation = Orientation;
  o.Model = Model;
  return BuildDng(o);
}

// The developed rows with the processor's default options.
std::vector<uint8_t> Develop(TRawProcessor& P, const std::vector<uint8_t>& File) {
  if (P.Open(File.data(), File.size()) != 0 || P.Unpack(0) != 0 || P.Process() != 0) return {};
  auto image = P.MakeOutputImage();
  if (!image) return {};
  return std::vector<uint8_t>(image->Data(), image->Data() + image->DataSize());
}

class RawProcessorReuse : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(codecplugin::RawProcessorAvailable()); }
};

// Options of a processor that only opened are gone in the next one: the
// same file developed after it gives the same pixels as before it.
TEST_F(RawProcessorReuse, OptionsDoNotCarryOver) {
  const std::vector<uint8_t> file = Dng(64, 48, 6);
  std::vector<uint8_t> before;
  {
    auto p = CreateRawProcessor();
    before = Develop(*p, file);  // developed: its object is not kept
  }
  ASSERT_FALSE(before.empty());
  {
    auto p = CreateRawProcessor();
    p->SetHalfSize(true);
    p->SetOutputBits(16);
    p->SetFlip(0);
    p->SetInterpolationQuality(0);
    p->SetAutoWhiteBalance(true);
    p->SetBrightness(3);
    ASSERT_EQ(p->Open(file.data(), file.size()), 0);
    EXPECT_EQ(p->OutputWidth(), 32);  // half size, not turned
  }
  {
    auto p = CreateRawProcessor();
    p->SetShotSelect(3);  // a shot the file does not have
    p->Open(file.data(), file.size());
  }
  auto p = CreateRawProcessor();
  ASSERT_EQ(p->Open(file.data(), file.size()), 0);
  EXPECT_EQ(p->OutputWidth(), 48);  // whole and turned by the camera's flip
  EXPECT_EQ(p->OutputHeight(), 64);
  EXPECT_EQ(Develop(*p, file), before);
}

// What a processor learns of a file is that file's alone, whatever the
// object opened before: another camera, a failed open, a plain picture,
// a buffer that is gone.
TEST_F(RawProcessorReuse, NothingOfTheEarlierFileRemains) {
  const std::vector<uint8_t> small = Dng(64, 48, 1, "TV-1");
  const std::vector<uint8_t> turned = Dng(80, 60, 6, "TV-2");
  std::vector<uint8_t> damaged = small;
  damaged.resize(12);
  const std::vector<uint8_t> jpeg = testsupport::MakeJpeg(16, 16);

  for (const std::vector<uint8_t>* earlier : std::vector<const std::vector<uint8_t>*>{&small, &damaged, &jpeg, &turned}) {
    {
      // The earlier file's bytes are gone before the next open.
      std::vector<uint8_t> copy = *earlier;
      auto p = CreateRawProcessor();
      p->Open(copy.data(), copy.size());
      std::memset(copy.data(), 0xEE, copy.size());
    }
    auto p = CreateRawProcessor();
    ASSERT_EQ(p->Open(turned.data(), turned.size()), 0);
    EXPECT_EQ(p->OutputWidth(), 60);
    EXPECT_EQ(p->OutputHeight(), 80);
    EXPECT_EQ(p->CameraName(1), "TV-2");
    EXPECT_EQ(p->Orientation(), 6);
  }
  // And after a file that opened, one that does not open answers nothing.
  {
    auto p = CreateRawProcessor();
    ASSERT_EQ(p->Open(turned.data(), turned.size()), 0);
  }
  auto p = CreateRawProcessor();
  EXPECT_NE(p->Open(damaged.data(), damaged.size()), 0);
  EXPECT_EQ(p->OutputWidth(), 0);
  EXPECT_EQ(p->CameraName(1), "");
}

// Processors live on other threads too, and a thread that ends with one
// kept, or with a processor still alive, cleans up after itself.
TEST_F(RawProcessorReuse, Threads) {
  const std::vector<uint8_t> file = Dng(64, 48);
  std::vector<std::unique_ptr<TRawProcessor>> survivors(4);
  std::vector<int32_t> widths(4, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto p = CreateRawProcessor();
        if (p->Open(file.data(), file.size()) == 0) widths[t] = p->OutputWidth();
      }
      survivors[t] = CreateRawProcessor();  // outlives its thread
      survivors[t]->Open(file.data(), file.size());
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(widths[t], 64) << t;
  for (auto& p : survivors) EXPECT_EQ(p->OutputWidth(), 64);
  survivors.clear();  // handed back on this thread
}

// Opening for questions reads only the bytes LibRaw looks at and answers
// as a whole open does; nothing can be unpacked from it, and a range that
// cannot be read fails the open.
TEST_F(RawProcessorReuse, OpenForQuestionsAnswersAsOpen) {
  DngOptions o;
  o.Width = 256;
  o.Height = 192;
  o.Orientation = 6;
  o.WithGps = true;
  o.PreviewJpeg = testsupport::MakeJpeg(320, 240);
  o.PreviewWidth = 320;
  o.PreviewHeight = 240;
  const std::vector<uint8_t> files[] = {BuildDng(o), Dng(64, 48), Dng(80, 60, 3, "TV-2")};
  for (const std::vector<uint8_t>& file : files) {
    auto whole = CreateRawProcessor();
    ASSERT_EQ(whole->Open(file.data(), file.size()), 0);
    size_t asked = 0;
    auto p = CreateRawProcessor();
    ASSERT_TRUE(p->OpensForQuestions());
    ASSERT_EQ(p->OpenForQuestions(file.size(),
                                  [&](uint64_t Offset, uint8_t* Dest, size_t Count) {
                                    if (Offset + Count > file.size()) return false;
                                    std::memcpy(Dest, file.data() + Offset, Count);
                                    asked += Count;
                                    return true;
                                  }),
              0);
    if (file.size() > 100000) {
      EXPECT_LT(asked, file.size() / 4);
    }
    EXPECT_EQ(p->OutputWidth(), whole->OutputWidth());
    EXPECT_EQ(p->OutputHeight(), whole->OutputHeight());
    EXPECT_EQ(p->SensorWidth(), whole->SensorWidth());
    EXPECT_EQ(p->SensorHeight(), whole->SensorHeight());
    EXPECT_EQ(p->ImageCount(), whole->ImageCount());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p->CameraName(i), whole->CameraName(i));
    EXPECT_EQ(p->LensInfo().LensModel, whole->LensInfo().LensModel);
    EXPECT_EQ(p->OtherInfo().ISOSpeed, whole->OtherInfo().ISOSpeed);
    EXPECT_EQ(p->OtherInfo().Timestamp, whole->OtherInfo().Timestamp);
    EXPECT_EQ(p->OtherInfo().GPS.Latitude[1], whole->OtherInfo().GPS.Latitude[1]);
    EXPECT_EQ(p->PreviewWidth(), whole->PreviewWidth());
    EXPECT_EQ(p->Orientation(), whole->Orientation());
    EXPECT_NE(p->Unpack(-1), 0);
    EXPECT_NE(p->Unpack(0), 0);
    EXPECT_EQ(p->MakePreviewImage(), nullptr);
  }

  const std::vector<uint8_t>& file = files[0];
  auto p = CreateRawProcessor();
  EXPECT_NE(p->OpenForQuestions(file.size(),
                                [&](uint64_t Offset, uint8_t* Dest, size_t Count) {
                                  if (Offset > 0) return false;  // only the first block reads
                                  std::memcpy(Dest, file.data(), Count);
                                  return true;
                                }),
            0);
  EXPECT_EQ(p->OutputWidth(), 0);
  // A plain picture is refused as by Open.
  const std::vector<uint8_t> jpeg = testsupport::MakeJpeg(16, 16);
  EXPECT_NE(p->OpenForQuestions(jpeg.size(),
                                [&](uint64_t Offset, uint8_t* Dest, size_t Count) {
                                  std::memcpy(Dest, jpeg.data() + Offset, Count);
                                  return true;
                                }),
            0);
  // The object that opened in pieces develops the next file as a new one.
  std::vector<uint8_t> before;
  {
    auto fresh = CreateRawProcessor();
    before = Develop(*fresh, files[1]);
  }
  {
    auto q = CreateRawProcessor();
    ASSERT_EQ(q->OpenForQuestions(file.size(),
                                  [&](uint64_t Offset, uint8_t* Dest, size_t Count) {
                                    std::memcpy(Dest, file.data() + Offset, Count);
                                    return true;
                                  }),
              0);
  }
  auto q = CreateRawProcessor();
  EXPECT_EQ(Develop(*q, files[1]), before);
}

}  // namespace
