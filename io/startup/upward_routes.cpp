// Fills the upward routes (foundation/upward_routes.h) while the program
// starts. This file is not part of any floor's library: the build adds its
// object to every program that links the library (CMakeLists.txt), so the
// routes are in place before main() in every such program, and its
// references pull the upper floors' code into the link.
#include "formats/codecs/tiff.h"
#include "foundation/upward_routes.h"
#include "io/upward_routes.h"
#include "params/params_routes.h"

namespace bl {

namespace {

TBLUpwardRoutes RoutesOfThisBuild() {
  TBLUpwardRoutes routes;
  FillColorRowRoute(routes);
  FillBitmapParamsRoutes(routes);
  routes.ReadTIFFStream = TIFFReadStream;
  routes.WriteTIFFStream = TIFFWriteStream;
  routes.ReadTIFFIFDAt = TIFFReadIFDAt;
  FillStartupRoutes(routes);
  FillBitmapIORoutes(routes);
  FillClipboardRoutes(routes);
  FillParamsIORoutes(routes);
  FillAnnotationRoutes(routes);
  return routes;
}

// Runs during the program's static initialisation.
[[maybe_unused]] const bool gRoutesInstalled = [] {
  SetUpwardRoutes(RoutesOfThisBuild());
  return true;
}();

}  // namespace

}  // namespace bl
