/*
 * Tests the library's start-up and shut-down: the order of the hooks, the count of nested
 * initialisations, and what remains when a hook throws. Record wraps the hooks so that their names
 * collect in fTrace, while other tests replace single hooks to watch or break the sequence. Count,
 * marker, lock, settings and hook lists are process-wide, so the fixture cleans them before and
 * after each test. The last tests cover the interpolation table and the module start-up built on
 * the same count.
 */
#include "foundation/initializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/defs.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/file_formats.h"

namespace {

using namespace bl;

// Every test starts and ends with nothing initialised and the hooks of
// this build in place.
class Initializer : public ::testing::Test {
protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }

  // The hooks are restored first, since a test's wrappers may throw or refer to variables that are
  // gone. Finalising then brings the count to 0, and the last call frees settings that a test
  // created without an initialisation.
  static void Clean() {
    ResetStaticHooks();
    while (StaticInitCount() > 0) RunStaticFinalization();
    FreeGlobalSettings();
  }

  // Wraps every hook so that its name is recorded before it runs.
  void Record() {
    // Pointers to the real lists, so the wrappers change the hooks that will run and not copies.
    for (auto* list : {&StaticHooks().Startup, &StaticHooks().Shutdown}) {
      for (TBLStaticHook& hook : *list) {
        // The old function is copied before it is replaced; a wrapper that called hook.Run would
        // call itself without end.
        auto run = hook.Run;
        const std::string name = hook.Name;
        hook.Run = [this, run, name] {
          // Recorded ahead of the call, so a hook that throws still appears in the trace. A hook
          // without a function is recorded as well.
          fTrace.push_back(name);
          if (run) run();
        };
      }
    }
  }

  std::vector<std::string> fTrace;
};

TEST_F(Initializer, RunsStartupAndShutdownHooksInTheirOrder) {
  Record();
  RunStaticInitialization();
  // The settings come first because later hooks store their data in them.
  const std::vector<std::string> startup = {
      "CreateGlobalSettings", "InitGdiPlusUnit",           "InitializeDefsUnit",     "InitializeUtilsUnit",
      "InitializeIOUnit",     "InitializeBitmapsUnit",     "InitializeSystemFunctions", "BuildBitExpansionTable",
      "InitializeViewUnit",   "InitCCITTDecodeTrees",      "LoadGestureFunctions"};
  EXPECT_EQ(fTrace, startup);
  EXPECT_EQ(StaticInitMarker(), "STATICINIT");
  EXPECT_EQ(StaticInitCount(), 1);
  EXPECT_TRUE(StaticInitLockExists());
  ASSERT_NE(BLGlobalSettings(), nullptr);
  // The registry is built, with TIFF as its type 1.
  TBLFileFormatInfo* tiff = FindFileFormatInfo(1);
  ASSERT_NE(tiff, nullptr);
  EXPECT_EQ(tiff->FullName, "TIFF Image");

  // Leaves only the shut-down names for the second comparison.
  fTrace.clear();
  RunStaticFinalization();
  // Freeing the settings comes last, after the units that use them and after the plug-ins are
  // unloaded.
  const std::vector<std::string> shutdown = {
      "UnloadGestureFunctions", "FreeCCITTDecodeTrees", "FinalizeViewUnit",    "FinalizeProcessingUnit",
      "FinalizeIOUnit",         "FinalizeSystemFunctions", "FinalizeBitmapsUnit", "FinalizeUtilsUnit",
      "FinalizeDefsUnit",       "FinalizeGdiPlusUnit",  "UnloadPlugIns",       "UnloadWebPLibrary",
      "FreeGlobalSettings"};
  EXPECT_EQ(fTrace, shutdown);
  EXPECT_EQ(StaticInitMarker(), "");
  EXPECT_EQ(StaticInitCount(), 0);
  EXPECT_FALSE(StaticInitLockExists());
  EXPECT_EQ(BLGlobalSettings(), nullptr);
}

TEST_F(Initializer, SettingsExistBeforeTheRegistryIsBuiltAndAfterItIsFreed) {
  // The registry lives in the settings: its hooks must find them.
  bool settingsAtRegistry = false;
  bool settingsAtRegistryEnd = false;
  for (TBLStaticHook& hook : StaticHooks().Startup)
    if (hook.Name == "InitializeBitmapsUnit") {
      auto run = hook.Run;
      hook.Run = [run, &settingsAtRegistry] {
        // Looked up before the original hook runs, to show that the settings were there already
        // and not made by it.
        settingsAtRegistry = BLGlobalSettings() != nullptr;
        run();
      };
    }
  for (TBLStaticHook& hook : StaticHooks().Shutdown)
    if (hook.Name == "FinalizeBitmapsUnit") {
      auto run = hook.Run;
      hook.Run = [run, &settingsAtRegistryEnd] {
        // The original runs first here: afterwards the registry pointer must be null while the
        // settings still exist.
        run();
        settingsAtRegistryEnd = BLGlobalSettings() != nullptr && BLGlobalSettings()->FileFormats() == nullptr;
      };
    }
  RunStaticInitialization();
  RunStaticFinalization();
  EXPECT_TRUE(settingsAtRegistry);
  EXPECT_TRUE(settingsAtRegistryEnd);
}

TEST_F(Initializer, NestedInitialisationsTearDownOnlyWithTheLastFinalisation) {
  Record();
  RunStaticInitialization();
  RunStaticInitialization();
  EXPECT_EQ(StaticInitCount(), 2);
  // The second initialisation only raises the count and runs no hook again.
  EXPECT_EQ(std::count(fTrace.begin(), fTrace.end(), "CreateGlobalSettings"), 1);

  RunStaticFinalization();
  EXPECT_EQ(StaticInitCount(), 1);
  EXPECT_NE(BLGlobalSettings(), nullptr);
  EXPECT_NE(FindFileFormatInfo(1), nullptr);
  EXPECT_EQ(std::count(fTrace.begin(), fTrace.end(), "FreeGlobalSettings"), 0);

  RunStaticFinalization();
  EXPECT_EQ(StaticInitCount(), 0);
  EXPECT_EQ(BLGlobalSettings(), nullptr);
  EXPECT_EQ(std::count(fTrace.begin(), fTrace.end(), "FreeGlobalSettings"), 1);

  // One more finalisation finds the marker empty and does nothing.
  RunStaticFinalization();
  EXPECT_EQ(std::count(fTrace.begin(), fTrace.end(), "FreeGlobalSettings"), 1);
}

TEST_F(Initializer, FinalisationWithoutInitialisationDoesNothing) {
  Record();
  CreateGlobalSettings();  // someone else's settings: not ours to free
  RunStaticFinalization();
  // With the recording wrappers in place, an empty trace proves that no shut-down hook ran at all.
  EXPECT_TRUE(fTrace.empty());
  EXPECT_EQ(StaticInitMarker(), "");
  EXPECT_NE(BLGlobalSettings(), nullptr);
}

TEST_F(Initializer, AFailingStartupHookLeavesTheCountAndReleasesTheLock) {
  // The hook chosen is the fifth of eleven, so four others have finished before the exception.
  for (TBLStaticHook& hook : StaticHooks().Startup)
    if (hook.Name == "InitializeIOUnit") hook.Run = [] { throw std::runtime_error("start-up failed"); };
  EXPECT_THROW(RunStaticInitialization(), std::runtime_error);
  EXPECT_EQ(StaticInitCount(), 0);
  // Nothing to undo: a finalisation now must not tear down anything.
  RunStaticFinalization();
  EXPECT_EQ(StaticInitCount(), 0);

  // The lock was released: another thread gets through.
  ResetStaticHooks();
  // Uses another thread because a lock left held by this one would stop it.
  auto other = std::async(std::launch::async, [] { RunStaticInitialization(); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Rethrows here whatever the initialisation threw on the other thread.
  other.get();
  EXPECT_EQ(StaticInitCount(), 1);
  EXPECT_NE(FindFileFormatInfo(1), nullptr);
}

TEST_F(Initializer, AFailingShutdownHookStillTearsEverythingDown) {
  // Recording is set up before the hook is replaced, so the replacement calls the recording
  // wrapper and its name stays in the trace.
  Record();
  for (TBLStaticHook& hook : StaticHooks().Shutdown)
    if (hook.Name == "FinalizeIOUnit") {
      auto run = hook.Run;
      hook.Run = [run] {
        run();
        throw std::runtime_error("shut-down failed");
      };
    }
  RunStaticInitialization();
  fTrace.clear();
  // The exception reaches the caller only after the eight hooks behind the failing one have run,
  // FreeGlobalSettings being the last.
  EXPECT_THROW(RunStaticFinalization(), std::runtime_error);
  EXPECT_EQ(fTrace.back(), "FreeGlobalSettings");
  EXPECT_EQ(StaticInitMarker(), "");
  EXPECT_EQ(BLGlobalSettings(), nullptr);
}

TEST_F(Initializer, InterpolationTable) {
  RunStaticInitialization();
  const std::array<int32_t, 256>& t = InterpolationTable();
  // The values fit 64 * (1 - cos(pi * i / 255)), rounded: entry 64 gives about 18.9, stored as 19,
  // and its mirror 191 gives 109.1, stored as 109.
  const std::pair<int, int32_t> known[] = {{0, 0}, {126, 63}, {127, 64}, {128, 64}, {255, 128}, {64, 19}, {191, 109}};
  for (auto [index, value] : known) EXPECT_EQ(t[static_cast<size_t>(index)], value) << "entry " << index;
  // Neighbours may be equal, as 127 and 128 both hold 64, so only a decrease is wrong.
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i - 1], t[i]) << "entry " << i;
  // cos(pi - x) = -cos(x): the curve is point-symmetric about its middle.
  for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i] + t[255 - i], 128) << "entry " << i;
}

TEST_F(Initializer, ModuleStartupNestsAndTheLastShutdownClearsTheLogName) {
  StartLibraryModules();
  StartLibraryModules();
  EXPECT_EQ(StaticInitCount(), 2);
  // 255 is the value while no language has been set; it returns after the last shut-down.
  EXPECT_EQ(WordTableLanguage(), 255);
  SetWordTableLanguage(msGerman);
  const std::string log = ::testing::TempDir() + "initializer_test.log";
  SetPrintLogFile(log);

  // Two start-ups are open, so this one lowers the count and must leave language and log name
  // alone.
  ShutdownLibraryModules();
  EXPECT_EQ(StaticInitCount(), 1);
  EXPECT_EQ(WordTableLanguage(), msGerman);
  EXPECT_EQ(PrintLogFile(), log);

  // A count taken by someone else does not keep the state alive past the
  // program's last shut-down.
  RunStaticInitialization();
  ShutdownLibraryModules();
  EXPECT_EQ(StaticInitCount(), 0);
  EXPECT_EQ(BLGlobalSettings(), nullptr);
  EXPECT_EQ(WordTableLanguage(), 255);
  EXPECT_EQ(PrintLogFile(), "");
  // Unbalanced shut-downs do nothing.
  ShutdownLibraryModules();
  std::remove(log.c_str());
}

}  // namespace
