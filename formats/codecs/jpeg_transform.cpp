#include "formats/codecs/jpeg_transform.h"

#include "formats/codecs/jpeg_native.h"

namespace bl {

// Placeholders until the transformation module lands: the native codec
// needs all its operations to link.
namespace {
[[noreturn]] void TransformMissing() { throw EBLJpegException("not available"); }
}  // namespace

void TBLNativeJPEG::JCopyMarkersSetup(int32_t) { TransformMissing(); }
void TBLNativeJPEG::CreateTransformOption(int32_t, bool, bool, int32_t, int32_t, int32_t, int32_t) {
  TransformMissing();
}
void TBLNativeJPEG::FreeTransformOption() { transformoption.reset(); }
void TBLNativeJPEG::JTransformRequestWorkspace() { TransformMissing(); }
void* TBLNativeJPEG::ReadCoefficients() { TransformMissing(); }
void TBLNativeJPEG::CopyCritialParameters() { TransformMissing(); }
void* TBLNativeJPEG::JTransformAdjustParameters(void*) { TransformMissing(); }
void TBLNativeJPEG::WriteCoefficients(void*) { TransformMissing(); }
void TBLNativeJPEG::JCopyMarkersExecute(int32_t) { TransformMissing(); }
void TBLNativeJPEG::JTransformExecuteTransformation(void*) { TransformMissing(); }

}  // namespace bl
