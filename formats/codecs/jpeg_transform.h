// Lossless transformation of JPEG coefficients and copying of markers from
// a decompressor to a compressor: libjpeg 6b's published transformations,
// renumbered (codes in jpeg_codec.h), with cropping added as code 1.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace bl {

struct TBLJpegTransformInfo {
  int32_t transform = 0;  // jt code
  bool trim = false;      // drop partial iMCUs that cannot move
  bool force_grayscale = false;
  // The crop rectangle (transform jtCrop).
  uint32_t xoffs = 0, yoffs = 0, newwidth = 0, newheight = 0;
  // Set by the module.
  int32_t num_components = 0;
  jvirt_barray_ptr* workspace_coef_arrays = nullptr;
};

// Called in this order around jpeg_read_coefficients and
// jpeg_write_coefficients; each may leave through the error manager.
void JTransformRequestWorkspace(j_decompress_ptr srcinfo, TBLJpegTransformInfo* info);
jvirt_barray_ptr* JTransformAdjustParameters(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                             jvirt_barray_ptr* src_coef_arrays, TBLJpegTransformInfo* info);
void JTransformExecuteTransformation(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                     jvirt_barray_ptr* src_coef_arrays, TBLJpegTransformInfo* info);

// Before jpeg_read_header: which markers to keep (jcopy option).
void JCopyMarkersSetup(j_decompress_ptr srcinfo, int32_t option);
// After jpeg_write_coefficients: writes the kept markers, except a JFIF
// APP0 or Adobe APP14 the compressor writes itself.
void JCopyMarkersExecute(j_decompress_ptr srcinfo, j_compress_ptr dstinfo);

}  // namespace bl
