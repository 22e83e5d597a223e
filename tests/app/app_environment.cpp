// The program-wide set-up of the GUI tests: the application object and the
// started library go away after the last test, so leak checks see only
// what the code under test leaves behind.
#include <gtest/gtest.h>

#include "app_test_support.h"

namespace {

class AppEnvironment : public testing::Environment {
public:
  void TearDown() override {
    if (QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
      bl::RunStaticFinalization();
      delete app;
    }
  }
};

[[maybe_unused]] testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new AppEnvironment);

}  // namespace

// Fontconfig keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
