#include "formats/vector/pdf_layers.h"

#include "foundation/defs.h"

namespace bl {

void AddLayerToPDF(TBLPDFBuilder&, const layers::TBLLayer&, int32_t, int32_t) {
  throw EBLException("Layers cannot be written to PDF in this build");
}

}  // namespace bl
