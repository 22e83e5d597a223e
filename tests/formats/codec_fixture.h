// The fixture of the reader and writer tests that call a format's stream
// routines directly: the global settings, fresh parameters, and a silent
// progress record whose aborting flag each call starts clear.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"

namespace codectest {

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
