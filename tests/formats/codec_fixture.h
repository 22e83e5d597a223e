// What the reader and writer tests that call a format's stream routines
// directly share: streams over test bytes, and a fixture with the global
// settings, fresh parameters and a silent progress record whose aborting
// flag each call starts clear.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/test_streams.h"

namespace codectest {

// A stream holding Data, positioned at Start (after Start filler bytes).
inline std::unique_ptr<vcl::TMemoryStream> StreamOf(const std::vector<uint8_t>& Data, int Start = 0) {
  auto s = std::make_unique<vcl::TMemoryStream>();
  const std::vector<uint8_t> filler(static_cast<size_t>(Start), 'x');
  s->Write(filler.data(), Start);
  s->Write(Data.data(), static_cast<int64_t>(Data.size()));
  s->SetPosition(Start);
  return s;
}

// Everything a memory stream holds.
inline std::vector<uint8_t> Contents(vcl::TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return std::vector<uint8_t>(p, p + S.Size());
}

using testsupport::TLimitedStream;

class TCodecTest : public testing::Test {
protected:
  void SetUp() override {
    bl::CreateGlobalSettings();
    params = std::make_unique<bl::TIOParams>();
  }
  void TearDown() override {
    params.reset();
    bl::FreeGlobalSettings();
  }

  bl::TProgressRec Progress() {
    aborting = false;
    bl::TProgressRec p;
    bl::InitSilentProgressRec(aborting, true, p);
    return p;
  }

  std::unique_ptr<bl::TIOParams> params;
  bool aborting = false;
};

}  // namespace codectest
