// DICOM frames: locating one frame and decoding it by transfer syntax and
// layout.
#include "foundation/probe_io.h"
#include "formats/raster/dicom_internal.h"

namespace bl {

// Not built yet: no frame is decoded.
void TDicomReadContext::GetImage(TBLBitmap*, TIOParams&, bool, vcl::TStream*) { ReportNotAvailable(Progress); }

}  // namespace bl
