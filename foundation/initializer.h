// The library's process-wide state is built by one initializer and torn
// down by one finaliser, so that it exists exactly once however many
// modules ask for it: the settings first (every later step reads them),
// then the lookup tables and the format registry; on the way out the same
// in reverse, the settings last.
//
// The steps run from a table of named hooks. The table is the one place
// that fixes their order; tests read it, or wrap its entries to record
// the order or to make a step fail.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bl {

// The text the marker holds while the initializer's state is valid.
inline constexpr const char* StaticInitMarkerText = "STATICINIT";

struct TBLStaticHook {
  std::string Name;
  std::function<void()> Run;
};

struct TBLStaticHooks {
  std::vector<TBLStaticHook> Startup;   // run in order by the first initialisation
  std::vector<TBLStaticHook> Shutdown;  // run in order by the last finalisation
};

// The hooks of this build, in their order. They reach the formats and the
// registry, so the library's top floor makes them (io/library_startup.cpp,
// through foundation/upward_routes.h).
TBLStaticHooks DefaultStaticHooks();
// The table in use. Change it only while nothing is initialised.
TBLStaticHooks& StaticHooks();
void ResetStaticHooks();

// The one-time initializer: the first call (and any call after the state
// was finalised) runs the start-up hooks; every call adds one to the count.
// A hook's exception passes to the caller with the count unchanged and the
// lock released.
void RunStaticInitialization();
// Subtracts one from the count; when it reaches 0 runs the shut-down hooks,
// clears the marker and frees the lock. Does nothing before an
// initialisation (marker empty). A hook's exception does not stop the
// teardown: the other hooks still run and the first exception passes on
// once the state is gone.
void RunStaticFinalization();

// "STATICINIT" while initialised, empty otherwise.
std::string StaticInitMarker();
// Initialisations not yet finalised.
int32_t StaticInitCount();
// Whether the lock exists (it goes with the last finalisation).
bool StaticInitLockExists();

// Entry i is 64 - 64 cos(i pi / 255) rounded to the nearest integer (ties
// to even): 0 at 0, 64 at 127 and 128, 128 at 255. Read by the
// interpolation blend mode.
void BuildInterpolationTable();
const std::array<int32_t, 256>& InterpolationTable();

// Per-module hooks of this layer.
void InitializeUtilsUnit();  // settings made sure of, interpolation table built
void FinalizeUtilsUnit();
void InitializeIOUnit();  // nothing to do
void FinalizeIOUnit();
void InitializeDefsUnit();  // nothing to do
void FinalizeDefsUnit();

// The language of the loaded user-interface word table; 255 means none.
uint8_t WordTableLanguage();
void SetWordTableLanguage(uint8_t Value);

// Module start-up and shut-down, for the program's main block: start-up
// runs the dispatcher, settings, utility and definitions modules' start-up
// in that order (the utility module's runs the initializer), shut-down the
// reverse. Calls nest; only the last shut-down finalises.
void StartLibraryModules();
void ShutdownLibraryModules();

}  // namespace bl
