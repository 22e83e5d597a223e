#include "foundation/upward_routes.h"

#include <string>

#include "foundation/defs.h"
#include "foundation/imaging_engines.h"
#include "foundation/initializer.h"

namespace bl {

namespace {

// Constant-initialised (every entry empty), so that a routine asked before
// the table is filled finds it empty rather than half made.
TBLUpwardRoutes gRoutes;

}  // namespace

const TBLUpwardRoutes& UpwardRoutes() { return gRoutes; }

void SetUpwardRoutes(const TBLUpwardRoutes& Routes) { gRoutes = Routes; }

void RaiseRouteMissing(const char* What) {
  throw EBLException(std::string(What) + " is not available: the library's upper floors are not linked in");
}

// ---- The routines of this floor that the floors above carry out ----------------

TBLStaticHooks DefaultStaticHooks() { return RouteOrRaise(gRoutes.StaticHooks, "The start-up steps")(); }

TBLImagingServices DefaultImagingServices() {
  // No engine services: every answer is False, as for an unset function.
  return gRoutes.ImagingServices != nullptr ? gRoutes.ImagingServices() : TBLImagingServices{};
}

void ConvertColorRow(const void* InputBuffer, TBLCMSColorSpace InputFormat, void* OutputBuffer, TIOParams* Params,
                     int32_t ImageWidth, TBLCMSColorSpace OutputFormat) {
  RouteOrRaise(gRoutes.ConvertColorRow, "The colour row converter")(InputBuffer, InputFormat, OutputBuffer, Params,
                                                                    ImageWidth, OutputFormat);
}

}  // namespace bl
