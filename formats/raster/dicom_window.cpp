// DICOM value windowing and range adjustment of decoded frames.
#include "formats/raster/dicom_internal.h"

namespace bl {

// Not built yet: samples stay as decoded.
int32_t SignedSample16(const TDicomReadContext&, uint16_t Sample) { return Sample; }
int32_t SignedSample8(const TDicomReadContext&, uint8_t Sample) { return Sample; }
void AdjustRange16(TDicomReadContext&) {}
void AdjustRange8(TDicomReadContext&) {}
void InvertMonochrome1_8(TDicomReadContext&) {}
void InvertMonochrome1_16(TDicomReadContext&, int32_t) {}
void NormalizeFloat32(TDicomReadContext&) {}
void ScaleToBitsStored16(TDicomReadContext&) {}
void ShiftSignedToZero16(TDicomReadContext&) {}
void FlipVertical(TBLBitmap&) {}

}  // namespace bl
