// The SVG forms of view layers.
#include "formats/vector/svg.h"

namespace bl {

void ReadLayerFromSVGTag(layers::TBLLayer&, const TBLSVGTag&, const TBLSVGDefinitions*, bool, double, double) {
  throw EBLException("SVG layers are not available in this build");
}

}  // namespace bl
