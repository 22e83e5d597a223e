// View layers drawn onto a PDF page: each kind of layer adds itself to the
// builder's current page with the builder's drawing operations. Layer
// positions and sizes are pixels, placed at 72/110 point per pixel after the
// page's margins (the page size is computed the same way).
#pragma once

#include <cstdint>

namespace layers {
class TBLLayer;
}

namespace bl {

class TBLPDFBuilder;

// Draws Layer onto the builder's current page. HorzMargin and VertMargin
// are in pixels.
void AddLayerToPDF(TBLPDFBuilder& Builder, const layers::TBLLayer& Layer, int32_t HorzMargin, int32_t VertMargin);

}  // namespace bl
