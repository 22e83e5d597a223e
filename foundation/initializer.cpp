#include "foundation/initializer.h"

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "foundation/defs.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/system_info.h"
#include "platform/rtl/threads.h"

namespace bl {

namespace {

// The initializer's own state. The marker says whether the rest is valid;
// the lock serialises initialisation and finalisation. The marker test and
// the creation of the lock are guarded by a mutex of their own, so that
// even a first call from two threads makes one lock.
std::mutex gMarkerMutex;
std::string gMarker;
int32_t gCount = 0;
// Shared, so that a caller still holding it when the last finalisation
// drops it keeps a live object.
std::shared_ptr<vcl::TCriticalSection> gLock;

std::array<int32_t, 256> gInterpolationTable{};
uint8_t gWordTableLanguage = 255;
int32_t gModuleStarts = 0;

std::shared_ptr<vcl::TCriticalSection> LockForUse() {
  std::lock_guard<std::mutex> guard(gMarkerMutex);
  if (gMarker != StaticInitMarkerText) {
    gMarker = StaticInitMarkerText;
    gCount = 0;
    gLock = std::make_shared<vcl::TCriticalSection>();
  }
  return gLock;
}

}  // namespace

TBLStaticHooks& StaticHooks() {
  static TBLStaticHooks hooks = DefaultStaticHooks();
  return hooks;
}

void ResetStaticHooks() { StaticHooks() = DefaultStaticHooks(); }

void RunStaticInitialization() {
  std::shared_ptr<vcl::TCriticalSection> lock = LockForUse();
  std::lock_guard<vcl::TCriticalSection> guard(*lock);
  if (gCount == 0) {
    for (const TBLStaticHook& hook : StaticHooks().Startup)
      if (hook.Run) hook.Run();
  }
  ++gCount;
}

void RunStaticFinalization() {
  std::shared_ptr<vcl::TCriticalSection> lock;
  {
    std::lock_guard<std::mutex> guard(gMarkerMutex);
    if (gMarker != StaticInitMarkerText) return;
    lock = gLock;
  }
  bool tornDown = false;
  std::exception_ptr firstError;
  {
    std::lock_guard<vcl::TCriticalSection> guard(*lock);
    // After a start-up that failed the count is 0: nothing to undo.
    if (gCount <= 0) return;
    --gCount;
    if (gCount == 0) {
      for (const TBLStaticHook& hook : StaticHooks().Shutdown) {
        try {
          if (hook.Run) hook.Run();
        } catch (...) {
          if (!firstError) firstError = std::current_exception();
        }
      }
      std::lock_guard<std::mutex> markerGuard(gMarkerMutex);
      gMarker.clear();
      tornDown = true;
    }
  }
  if (tornDown) {
    std::lock_guard<std::mutex> guard(gMarkerMutex);
    // A new initialisation may already have made a lock of its own.
    if (gMarker.empty()) gLock.reset();
  }
  if (firstError) std::rethrow_exception(firstError);
}

std::string StaticInitMarker() {
  std::lock_guard<std::mutex> guard(gMarkerMutex);
  return gMarker;
}

int32_t StaticInitCount() {
  std::lock_guard<std::mutex> guard(gMarkerMutex);
  return gMarker == StaticInitMarkerText ? gCount : 0;
}

bool StaticInitLockExists() {
  std::lock_guard<std::mutex> guard(gMarkerMutex);
  return gLock != nullptr;
}

void BuildInterpolationTable() {
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int i = 0; i < 256; ++i) {
    const long double v = 64.0L - 64.0L * std::cos(static_cast<long double>(i) * pi / 255.0L);
    // nearbyint rounds halves to even in the default rounding mode.
    gInterpolationTable[static_cast<size_t>(i)] = static_cast<int32_t>(std::nearbyint(v));
  }
}

const std::array<int32_t, 256>& InterpolationTable() { return gInterpolationTable; }

void InitializeUtilsUnit() {
  CreateGlobalSettings();
  // The colour-management library is linked in, not loaded on demand:
  // there is no handle to clear.
  BuildInterpolationTable();
}

void FinalizeUtilsUnit() {
  // The settings keep no dialog font and the colour-management library
  // is linked in: nothing is loaded that would need freeing here.
}

void InitializeIOUnit() {}
void FinalizeIOUnit() {}
void InitializeDefsUnit() {}
void FinalizeDefsUnit() {}

uint8_t WordTableLanguage() { return gWordTableLanguage; }
void SetWordTableLanguage(uint8_t Value) { gWordTableLanguage = Value; }

void StartLibraryModules() {
  // Dispatcher module: nothing. Settings module: the DLL-loading log's
  // lock (made on first use; asking makes it now).
  DLLLoadingLogLock();
  // Utility module.
  if (gModuleStarts++ == 0) gWordTableLanguage = 255;
  try {
    RunStaticInitialization();
  } catch (...) {
    --gModuleStarts;
    throw;
  }
  // Definitions module: nothing.
}

void ShutdownLibraryModules() {
  if (gModuleStarts == 0) return;
  const bool last = --gModuleStarts == 0;
  // Definitions module: the word table goes with the last shut-down.
  if (last) {
    for (std::string& word : MsgLanguageWordTable()) word.clear();
    CustomizedWords().clear();
    gWordTableLanguage = 255;
  }
  // Dispatcher module, last of all: the rendering log's name is forgotten.
  struct ForgetLogName {
    bool last;
    ~ForgetLogName() {
      if (last) SetPrintLogFile("");
    }
  } forget{last};
  // Utility module: its last shut-down tears the state down whoever else
  // still holds a count on it.
  if (last) {
    while (StaticInitCount() > 0) RunStaticFinalization();
  } else {
    RunStaticFinalization();
  }
}

}  // namespace bl
