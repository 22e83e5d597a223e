// The DICOM writer and tag injection.
#include "formats/raster/dicom_internal.h"
#include "platform/rtl/exceptions.h"

namespace bl {

struct TBLDicomWriteContext {};

void TBLDicomWriteContextDeleter::operator()(TBLDicomWriteContext* Context) const { delete Context; }

// Not built yet: nothing is written.
TBLDicomWriter BeginDICOMWrite(vcl::TStream&, TIOParams&, int32_t, TProgressRec&, bool) {
  throw EBLException("DICOM saving is not available");
}
void AddDICOMImage(TBLDicomWriteContext&, TBLBitmap*, vcl::TStream*) {}
void EndDICOMWrite(TBLDicomWriteContext&) {}

bool InjectDICOMTagsStream(vcl::TStream&, TBLDicomTags*, vcl::TStream&) { return false; }

}  // namespace bl
