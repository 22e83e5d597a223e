// The DICOM data set: elements, sequences and the values the frame decoder
// needs.
#include "foundation/probe_io.h"
#include "formats/raster/dicom_internal.h"
#include "params/buffered_streams.h"

namespace bl {

TDicomReadContext::TDicomReadContext(vcl::TStream& Source, const TProgressRec& ProgressRec) : Progress(ProgressRec) {
  OwnedReader = std::make_unique<TBLBufferedReadStream>(Source, 65536);
  Stream = OwnedReader.get();
  StreamSize = Stream->Size();
}

TDicomReadContext::~TDicomReadContext() = default;

// Not built yet: nothing is read, and the caller hears of it.
void TDicomReadContext::ReadHeader() {}
void TDicomReadContext::ReadTags(TIOParams&) { ReportNotAvailable(Progress); }

double ParseDICOMDecimal(std::string_view, double Default) { return Default; }

}  // namespace bl
