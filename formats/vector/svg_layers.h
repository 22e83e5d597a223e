// The SVG forms of view layers: each layer kind as SVG elements, and one
// SVG element read into a layer. The forms are installed into the layers'
// slot (TBLLayer::AsSVG / SetAsSVG) when this source is linked; the SVG
// writer's layer walk and the parser's view mode both link it.
#pragma once

#include <string>

namespace layers {
class TBLLayer;
}

namespace bl {

// The layer as SVG elements (the reading form of AsSVG); empty when there
// is nothing to write.
std::string LayerSVGForm(const layers::TBLLayer& Layer);
// Sets Layer from the text of one SVG element (the writing form of
// AsSVG). An empty text does nothing; a tag that does not suit the layer
// raises EBLException.
void SetLayerFromSVG(layers::TBLLayer& Layer, const std::string& Text);
// Puts the two forms into the layers' slot (again, after someone removed
// them).
void InstallLayerSVGForms();
// Does nothing; a source whose work needs the forms installed calls it so
// that every program using that source links this one (and so installs
// them at start-up).
void LinkLayerSVGForms();

}  // namespace bl
