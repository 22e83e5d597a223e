// Shared pieces of the imaging-component bridge's tests: pictures for the
// stand-in's frames, decoders over them, and a fixture that reads and
// writes through the bridge's entries with the stand-in in place.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/wic.h"
#include "foundation/progress.h"
#include "foundation/streams.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/wic_mock.h"

namespace wicbridgetest {

using namespace testsupport::wicmock;

// A malformed text only records a failure that quotes it; the GUID is still returned, so the
// caller carries on. The constants below call this while the program starts, before a test body
// runs.
inline wic::GUID Id(const char* Text) {
  wic::GUID guid;
  EXPECT_TRUE(wic::StringToGuid(Text, guid)) << Text;
  return guid;
}

inline const wic::GUID kJpegDecoder = Id("{9456A480-E88B-43EA-9E73-0B2D9B71B1CA}");
inline const wic::GUID kPngDecoder = Id("{389EA17B-5078-4CDE-B6EF-25C15175C751}");

// Each byte encodes its place as x * 16 + y * 4 + i, cut to 8 bits, so a misplaced pixel shows in
// its value: x = 1, y = 2, i = 1 gives 25. Values repeat once the sum passes 255, so x = 16 looks
// like x = 0.
inline TMockImage Pattern(uint32_t W, uint32_t H, const wic::GUID& Layout) {
  return TMockImage::Make(W, H, Layout,
                          [](uint32_t x, uint32_t y, uint32_t i) { return uint8_t(x * 16 + y * 4 + i); });
}

// A decoder for streams starting with "MOCK", one frame per picture.
inline TMockDecoderSetup Decoder(const wic::CLSID& Clsid, const wic::GUID& Container, std::vector<TMockImage> Frames) {
  TMockDecoderSetup setup;
  setup.Clsid = Clsid;
  setup.Container = Container;
  // Must agree with the first four bytes FileBytes writes, or typed and untyped reads of those
  // bytes are refused alike.
  setup.Magic = "MOCK";
  for (TMockImage& image : Frames) {
    TMockFrameSetup frame;
    frame.Image = std::move(image);
    setup.Frames.push_back(std::move(frame));
  }
  return setup;
}

// The magic followed by 0x5A filler up to Size; a Size below 4 would cut the magic itself.
inline std::vector<uint8_t> FileBytes(size_t Size = 64) {
  std::vector<uint8_t> bytes = {'M', 'O', 'C', 'K'};
  bytes.resize(Size, 0x5A);
  return bytes;
}

class WICBridge : public ::testing::Test {
protected:
  // Reads Bytes from Offset on.
  bool Read(const std::vector<uint8_t>& Bytes, bl::TIOFileType FileType, bl::TBLBitmap* Bitmap, bl::TIOParams& Params,
            bool ParamsOnly = false, int64_t Offset = 0) {
    bl::TBLMemStream stream(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    stream.SetPosition(Offset);
    // Reset for each call, so the flag seen afterwards belongs to the latest read.
    aborting = false;
    bl::TProgressRec progress;
    progress.Aborting = &aborting;
    // Appends without clearing, so a test that reads twice finds the percentages of both reads in
    // one list.
    progress.OnProgress = [this](vcl::TObject*, int32_t per) { percents.push_back(per); };
    return bl::ReadWICStream(stream, FileType, Bitmap, ParamsOnly, progress, Params);
  }

  std::vector<uint8_t> Write(bl::TBLBitmap& Bitmap, bl::TIOFileType FileType, bl::TIOParams& Params,
                             const std::string& TargetName = std::string()) {
    vcl::TMemoryStream stream;
    aborting = false;
    bl::TProgressRec progress;
    progress.Aborting = &aborting;
    bl::WriteWICStream(stream, FileType, &Bitmap, progress, Params, TargetName);
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(p, p + stream.Size());
  }

  // Takes effect for writes made after it; without an Answer the setup's AnswerFormat stays unset.
  void AddEncoder(const wic::GUID& Container, std::optional<wic::GUID> Answer = std::nullopt) {
    TMockEncoderSetup setup;
    setup.Container = Container;
    setup.AnswerFormat = Answer;
    mock.Config->Encoders.push_back(setup);
  }

  static const uint8_t* Row(bl::TBLBitmap& Bitmap, int32_t y) {
    return static_cast<const uint8_t*>(Bitmap.GetScanline(y));
  }

  // GoogleTest builds a new fixture for each test, so Config (what the layer offers) and Log (what
  // was asked of it) are reached through a new install each time.
  TMockInstall mock;
  bool aborting = false;
  std::vector<int32_t> percents;
};

}  // namespace wicbridgetest
