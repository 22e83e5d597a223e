// Lossless transformations of JPEG coefficient arrays, the copy of saved
// markers, and the native codec's transformation operations.
//
// A DCT block mirrors without decoding: flipping it left to right negates
// its odd horizontal frequencies, top to bottom its odd vertical ones, and
// transposing the pixels transposes the coefficients. Only whole iMCUs can
// move this way, so partial iMCUs at an edge that would have to move are
// dropped (trimming); a partial iMCU that stays where it is is copied as it
// is.
//
// Everything here that runs inside the library (the module routines) leaves
// through the error manager on failure and holds no object with a
// destructor: the error manager leaves by longjmp.
#include "formats/codecs/jpeg_transform.h"

#include <jerror.h>

#include <cstdint>
#include <memory>
#include <string>

#include "formats/codecs/jpeg_native.h"
#include "foundation/defs.h"

namespace bl {

namespace {

// Leaves the library through the error manager with a library message code.
void Fail(j_common_ptr Info, int Code) {
  Info->err->msg_code = Code;
  (*Info->err->error_exit)(Info);
}
void Fail(j_decompress_ptr Info, int Code) { Fail(reinterpret_cast<j_common_ptr>(Info), Code); }
void Fail(j_compress_ptr Info, int Code) { Fail(reinterpret_cast<j_common_ptr>(Info), Code); }

JDIMENSION RoundUp(JDIMENSION Value, int Multiple) {
  const uint64_t m = static_cast<uint64_t>(Multiple);
  return static_cast<JDIMENSION>((static_cast<uint64_t>(Value) + m - 1) / m * m);
}

int MaxHSamp(j_compress_ptr Info) {
  int m = 1;
  for (int ci = 0; ci < Info->num_components; ++ci)
    if (Info->comp_info[ci].h_samp_factor > m) m = Info->comp_info[ci].h_samp_factor;
  return m;
}

int MaxVSamp(j_compress_ptr Info) {
  int m = 1;
  for (int ci = 0; ci < Info->num_components; ++ci)
    if (Info->comp_info[ci].v_samp_factor > m) m = Info->comp_info[ci].v_samp_factor;
  return m;
}

bool NeedsWorkspace(int32_t Transform) { return Transform != jtNone && Transform != jtFlipH; }

bool Transposes(int32_t Transform) {
  return Transform == jtTranspose || Transform == jtTransverse || Transform == jtRotate90 ||
         Transform == jtRotate270;
}

// ---- Geometry of one component during execution

// Sizes in blocks: the destination component, the arrays the decompressor
// holds for the source component, and the workspace. Every access below is
// checked against them once, before any block moves: the library checks
// the rows of a virtual array but not the columns.
struct TGeometry {
  JDIMENSION dstCols, dstRows;  // width_in_blocks, height_in_blocks
  int h, v;                     // destination sampling factors
  JDIMENSION srcCols, srcRows;  // the source arrays
  JDIMENSION wsCols, wsRows;    // the workspace (0 x 0 when none)
  JDIMENSION mirrorCols, mirrorRows;  // the blocks of whole iMCUs
};

TGeometry GeometryOf(j_decompress_ptr Src, j_compress_ptr Dst, int Ci, int32_t Transform) {
  const jpeg_component_info& d = Dst->comp_info[Ci];
  const jpeg_component_info& s = Src->comp_info[Ci];
  TGeometry g{};
  g.dstCols = d.width_in_blocks;
  g.dstRows = d.height_in_blocks;
  g.h = d.h_samp_factor;
  g.v = d.v_samp_factor;
  g.srcCols = RoundUp(s.width_in_blocks, s.h_samp_factor);
  g.srcRows = RoundUp(s.height_in_blocks, s.v_samp_factor);
  if (NeedsWorkspace(Transform)) {
    g.wsCols = Transposes(Transform) ? g.srcRows : g.srcCols;
    g.wsRows = Transposes(Transform) ? g.srcCols : g.srcRows;
  }
  g.mirrorCols = Dst->image_width / (static_cast<JDIMENSION>(MaxHSamp(Dst)) * DCTSIZE) * static_cast<JDIMENSION>(g.h);
  g.mirrorRows = Dst->image_height / (static_cast<JDIMENSION>(MaxVSamp(Dst)) * DCTSIZE) * static_cast<JDIMENSION>(g.v);
  return g;
}

// The destination blocks, rounded up to whole sampling units (the rows and
// columns the loops below visit), must lie in the array written, and the
// source blocks they come from in the source arrays.
bool Fits(const TGeometry& G, JDIMENSION DstCols, JDIMENSION DstRows, JDIMENSION SrcCols, JDIMENSION SrcRows) {
  return G.h > 0 && G.v > 0 && DstCols <= (G.wsCols ? G.wsCols : G.srcCols) &&
         DstRows <= (G.wsRows ? G.wsRows : G.srcRows) && SrcCols <= G.srcCols && SrcRows <= G.srcRows;
}

JBLOCKARRAY Access(j_decompress_ptr Src, jvirt_barray_ptr Array, JDIMENSION Row, int Rows, bool Writable) {
  return (*Src->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(Src), Array, Row,
                                          static_cast<JDIMENSION>(Rows), Writable ? TRUE : FALSE);
}

// ---- Block operations. Coefficients are in natural order, row v (vertical
// frequency) by column u (horizontal frequency).

void CopyBlock(const JCOEF* From, JCOEF* To) {
  for (int k = 0; k < DCTSIZE2; ++k) To[k] = From[k];
}

// Mirrors From into To: across the vertical axis (FlipX: negate odd u),
// the horizontal axis (FlipY: negate odd v), after transposing when
// Transpose is set. From and To may be the same block only without
// Transpose.
void MoveBlock(const JCOEF* From, JCOEF* To, bool Transpose, bool FlipX, bool FlipY) {
  for (int v = 0; v < DCTSIZE; ++v)
    for (int u = 0; u < DCTSIZE; ++u) {
      const JCOEF c = Transpose ? From[u * DCTSIZE + v] : From[v * DCTSIZE + u];
      const bool negate = (FlipX && (u & 1) != 0) != (FlipY && (v & 1) != 0);
      To[v * DCTSIZE + u] = negate ? static_cast<JCOEF>(-c) : c;
    }
}

// ---- The transformations, each over every destination component

// Left to right, in place in the source arrays. Columns past the whole
// iMCUs stay (trimming has removed them).
void DoFlipH(j_decompress_ptr Src, j_compress_ptr Dst, jvirt_barray_ptr* Arrays) {
  for (int ci = 0; ci < Dst->num_components; ++ci) {
    const TGeometry g = GeometryOf(Src, Dst, ci, jtFlipH);
    if (!Fits(g, g.dstCols, RoundUp(g.dstRows, g.v), g.dstCols, RoundUp(g.dstRows, g.v)) || g.mirrorCols > g.dstCols)
      Fail(Src, JERR_BAD_VIRTUAL_ACCESS);
    for (JDIMENSION y = 0; y < g.dstRows; y += static_cast<JDIMENSION>(g.v)) {
      JBLOCKARRAY rows = Access(Src, Arrays[ci], y, g.v, true);
      for (int oy = 0; oy < g.v; ++oy) {
        JBLOCKROW row = rows[oy];
        for (JDIMENSION x = 0; x * 2 < g.mirrorCols; ++x) {
          JCOEF* a = row[x];
          JCOEF* b = row[g.mirrorCols - 1 - x];
          if (a == b) {
            MoveBlock(a, a, false, true, false);
            continue;
          }
          JBLOCK t;
          CopyBlock(a, t);
          MoveBlock(b, a, false, true, false);
          MoveBlock(t, b, false, true, false);
        }
      }
    }
  }
}

// Top to bottom, and a half turn (both), into the workspace.
void DoFlipVOrRotate180(j_decompress_ptr Src, j_compress_ptr Dst, jvirt_barray_ptr* From, jvirt_barray_ptr* To,
                        bool AlsoFlipH) {
  for (int ci = 0; ci < Dst->num_components; ++ci) {
    const TGeometry g = GeometryOf(Src, Dst, ci, jtFlipV);
    const JDIMENSION rows = RoundUp(g.dstRows, g.v);
    if (!Fits(g, g.dstCols, rows, g.dstCols, rows) || g.mirrorRows > rows || g.mirrorCols > g.dstCols)
      Fail(Src, JERR_BAD_VIRTUAL_ACCESS);
    for (JDIMENSION y = 0; y < g.dstRows; y += static_cast<JDIMENSION>(g.v)) {
      JBLOCKARRAY dst = Access(Src, To[ci], y, g.v, true);
      const bool flipY = y < g.mirrorRows;
      JBLOCKARRAY src = Access(Src, From[ci], flipY ? g.mirrorRows - y - static_cast<JDIMENSION>(g.v) : y, g.v, false);
      for (int oy = 0; oy < g.v; ++oy) {
        JBLOCKROW srcRow = src[flipY ? g.v - 1 - oy : oy];
        for (JDIMENSION x = 0; x < g.dstCols; ++x) {
          const bool flipX = AlsoFlipH && x < g.mirrorCols;
          MoveBlock(srcRow[flipX ? g.mirrorCols - 1 - x : x], dst[oy][x], false, flipX, flipY);
        }
      }
    }
  }
}

// The four transposing transformations into the workspace: destination
// block (X, Y) comes from source block (column Y, row X), mirrored in X
// (FlipX: rotate 90, transverse) and in Y (FlipY: rotate 270, transverse)
// within the whole iMCUs.
void DoTransposing(j_decompress_ptr Src, j_compress_ptr Dst, jvirt_barray_ptr* From, jvirt_barray_ptr* To,
                   int32_t Transform, bool FlipX, bool FlipY) {
  for (int ci = 0; ci < Dst->num_components; ++ci) {
    const TGeometry g = GeometryOf(Src, Dst, ci, Transform);
    const JDIMENSION cols = RoundUp(g.dstCols, g.h), rows = RoundUp(g.dstRows, g.v);
    // Source rows are destination columns and the other way round.
    if (!Fits(g, cols, rows, rows, cols) || g.mirrorRows > rows || g.mirrorCols > cols)
      Fail(Src, JERR_BAD_VIRTUAL_ACCESS);
    for (JDIMENSION y = 0; y < g.dstRows; y += static_cast<JDIMENSION>(g.v)) {
      JBLOCKARRAY dst = Access(Src, To[ci], y, g.v, true);
      for (int oy = 0; oy < g.v; ++oy) {
        const JDIMENSION dy = y + static_cast<JDIMENSION>(oy);
        const bool flipY = FlipY && y < g.mirrorRows;
        const JDIMENSION srcCol = flipY ? g.mirrorRows - 1 - dy : dy;
        for (JDIMENSION x = 0; x < g.dstCols; x += static_cast<JDIMENSION>(g.h)) {
          const bool flipX = FlipX && x < g.mirrorCols;
          JBLOCKARRAY src =
              Access(Src, From[ci], flipX ? g.mirrorCols - x - static_cast<JDIMENSION>(g.h) : x, g.h, false);
          for (int ox = 0; ox < g.h; ++ox) {
            const JDIMENSION dx = x + static_cast<JDIMENSION>(ox);
            MoveBlock(src[flipX ? g.h - 1 - ox : ox][srcCol], dst[oy][dx], true, flipX, flipY);
          }
        }
      }
    }
  }
}

// The crop: whole iMCUs from the one holding (xoffs, yoffs).
void DoCrop(j_decompress_ptr Src, j_compress_ptr Dst, jvirt_barray_ptr* From, jvirt_barray_ptr* To,
            const TBLJpegTransformInfo* Info) {
  const JDIMENSION unitX = static_cast<JDIMENSION>(MaxHSamp(Dst)) * DCTSIZE;
  const JDIMENSION unitY = static_cast<JDIMENSION>(MaxVSamp(Dst)) * DCTSIZE;
  for (int ci = 0; ci < Dst->num_components; ++ci) {
    const TGeometry g = GeometryOf(Src, Dst, ci, jtCrop);
    const uint64_t colOffset = static_cast<uint64_t>(Info->xoffs / unitX) * static_cast<uint64_t>(g.h);
    const uint64_t rowOffset = static_cast<uint64_t>(Info->yoffs / unitY) * static_cast<uint64_t>(g.v);
    const JDIMENSION rows = RoundUp(g.dstRows, g.v);
    if (colOffset + g.dstCols > g.srcCols || rowOffset + rows > g.srcRows || !Fits(g, g.dstCols, rows, 0, 0))
      Fail(Src, JERR_BAD_VIRTUAL_ACCESS);
    for (JDIMENSION y = 0; y < g.dstRows; y += static_cast<JDIMENSION>(g.v)) {
      JBLOCKARRAY dst = Access(Src, To[ci], y, g.v, true);
      JBLOCKARRAY src = Access(Src, From[ci], y + static_cast<JDIMENSION>(rowOffset), g.v, false);
      for (int oy = 0; oy < g.v; ++oy)
        for (JDIMENSION x = 0; x < g.dstCols; ++x) CopyBlock(src[oy][colOffset + x], dst[oy][x]);
    }
  }
}

// ---- Adjusting the compressor

// Drops a partial iMCU column at the right (unless the image is narrower
// than one iMCU), and a partial iMCU row at the bottom.
void TrimRight(j_compress_ptr Dst) {
  const JDIMENSION unit = static_cast<JDIMENSION>(MaxHSamp(Dst)) * DCTSIZE;
  const JDIMENSION whole = Dst->image_width / unit;
  if (whole > 0) Dst->image_width = whole * unit;
}

void TrimBottom(j_compress_ptr Dst) {
  const JDIMENSION unit = static_cast<JDIMENSION>(MaxVSamp(Dst)) * DCTSIZE;
  const JDIMENSION whole = Dst->image_height / unit;
  if (whole > 0) Dst->image_height = whole * unit;
}

void TransposeParameters(j_compress_ptr Dst) {
  const JDIMENSION width = Dst->image_width;
  Dst->image_width = Dst->image_height;
  Dst->image_height = width;
  for (int ci = 0; ci < Dst->num_components; ++ci) {
    jpeg_component_info& c = Dst->comp_info[ci];
    const int h = c.h_samp_factor;
    c.h_samp_factor = c.v_samp_factor;
    c.v_samp_factor = h;
  }
  // The tables the compressor copied are its own.
  for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
    JQUANT_TBL* q = Dst->quant_tbl_ptrs[t];
    if (q == nullptr) continue;
    for (int i = 0; i < DCTSIZE; ++i)
      for (int j = i + 1; j < DCTSIZE; ++j) {
        const UINT16 a = q->quantval[i * DCTSIZE + j];
        q->quantval[i * DCTSIZE + j] = q->quantval[j * DCTSIZE + i];
        q->quantval[j * DCTSIZE + i] = a;
      }
  }
}

// The crop rectangle, clipped to the image and widened to the iMCUs that
// hold it: it starts at the iMCU boundary at or before the offset, and
// takes no more iMCUs than the source has whole ones. A side narrower than
// one iMCU keeps its size. The widened rectangle never reaches past the
// image: there the iMCUs hold the encoder's padding, not the picture, so a
// rectangle in the last, partial iMCU ends at the image's edge.
void CropParameters(j_compress_ptr Dst, TBLJpegTransformInfo* Info) {
  const uint64_t width = Dst->image_width, height = Dst->image_height;
  // An offset outside the image would wrap the clipped size; an empty
  // rectangle would leave the image's size with the offset added.
  if (Info->xoffs >= width || Info->yoffs >= height || Info->newwidth == 0 || Info->newheight == 0)
    Fail(Dst, JERR_BAD_CROP_SPEC);
  if (uint64_t{Info->xoffs} + Info->newwidth > width) Info->newwidth = static_cast<uint32_t>(width - Info->xoffs);
  if (uint64_t{Info->yoffs} + Info->newheight > height) Info->newheight = static_cast<uint32_t>(height - Info->yoffs);

  auto fit = [](uint64_t Size, uint64_t Offset, uint64_t Wanted, uint64_t Unit) {
    uint64_t units = Size / Unit;
    const uint64_t needed = (Offset % Unit + Wanted + Unit - 1) / Unit;
    if (needed < units) units = needed;
    if (units == 0) return Size;
    const uint64_t start = Offset / Unit * Unit;
    return units * Unit < Size - start ? units * Unit : Size - start;
  };
  const uint64_t unitX = static_cast<uint64_t>(MaxHSamp(Dst)) * DCTSIZE;
  const uint64_t unitY = static_cast<uint64_t>(MaxVSamp(Dst)) * DCTSIZE;
  Dst->image_width = static_cast<JDIMENSION>(fit(width, Info->xoffs, Info->newwidth, unitX));
  Dst->image_height = static_cast<JDIMENSION>(fit(height, Info->yoffs, Info->newheight, unitY));
}

bool HasTag(jpeg_saved_marker_ptr Marker, const char* Tag, unsigned int Length) {
  if (Marker->data_length < Length) return false;
  for (unsigned int i = 0; i < Length; ++i)
    if (Marker->data[i] != static_cast<JOCTET>(Tag[i])) return false;
  return true;
}

}  // namespace

// ---- The module

void JTransformRequestWorkspace(j_decompress_ptr srcinfo, TBLJpegTransformInfo* info) {
  info->workspace_coef_arrays = nullptr;
  info->num_components = srcinfo->num_components;
  // Grey output keeps the luminance only.
  if (info->force_grayscale && srcinfo->jpeg_color_space == JCS_YCbCr && srcinfo->num_components == 3)
    info->num_components = 1;
  if (info->transform < jtNone || info->transform > jtRotate270) Fail(srcinfo, JERR_NOT_COMPILED);
  if (!NeedsWorkspace(info->transform)) return;

  const bool transposed = Transposes(info->transform);
  auto* arrays = static_cast<jvirt_barray_ptr*>((*srcinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(srcinfo), JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * info->num_components));
  for (int ci = 0; ci < info->num_components; ++ci) {
    const jpeg_component_info& c = srcinfo->comp_info[ci];
    const JDIMENSION cols = RoundUp(c.width_in_blocks, c.h_samp_factor);
    const JDIMENSION rows = RoundUp(c.height_in_blocks, c.v_samp_factor);
    // Filled completely before the compressor reads it: no pre-zeroing.
    arrays[ci] = (*srcinfo->mem->request_virt_barray)(
        reinterpret_cast<j_common_ptr>(srcinfo), JPOOL_IMAGE, FALSE, transposed ? rows : cols,
        transposed ? cols : rows, static_cast<JDIMENSION>(transposed ? c.h_samp_factor : c.v_samp_factor));
  }
  info->workspace_coef_arrays = arrays;
}

jvirt_barray_ptr* JTransformAdjustParameters(j_decompress_ptr, j_compress_ptr dstinfo,
                                             jvirt_barray_ptr* src_coef_arrays, TBLJpegTransformInfo* info) {
  if (info->force_grayscale) {
    const bool ycc = dstinfo->jpeg_color_space == JCS_YCbCr && dstinfo->num_components == 3;
    const bool grey = dstinfo->jpeg_color_space == JCS_GRAYSCALE && dstinfo->num_components == 1;
    if (!ycc && !grey) Fail(dstinfo, JERR_CONVERSION_NOTIMPL);
    // The luminance keeps its quantisation table; its sampling becomes
    // 1 x 1, which its blocks allow whatever the source's factors were.
    const int table = dstinfo->comp_info[0].quant_tbl_no;
    jpeg_set_colorspace(dstinfo, JCS_GRAYSCALE);
    dstinfo->comp_info[0].quant_tbl_no = table;
  }
  if (dstinfo->num_components != info->num_components) Fail(dstinfo, JERR_CONVERSION_NOTIMPL);

  switch (info->transform) {
    case jtCrop: CropParameters(dstinfo, info); break;
    case jtFlipH:
      if (info->trim) TrimRight(dstinfo);
      break;
    case jtFlipV:
      if (info->trim) TrimBottom(dstinfo);
      break;
    case jtTranspose: TransposeParameters(dstinfo); break;
    case jtTransverse:
      TransposeParameters(dstinfo);
      if (info->trim) {
        TrimRight(dstinfo);
        TrimBottom(dstinfo);
      }
      break;
    case jtRotate90:
      TransposeParameters(dstinfo);
      if (info->trim) TrimRight(dstinfo);
      break;
    case jtRotate180:
      if (info->trim) {
        TrimRight(dstinfo);
        TrimBottom(dstinfo);
      }
      break;
    case jtRotate270:
      TransposeParameters(dstinfo);
      if (info->trim) TrimBottom(dstinfo);
      break;
    default: break;
  }
  return info->workspace_coef_arrays != nullptr ? info->workspace_coef_arrays : src_coef_arrays;
}

void JTransformExecuteTransformation(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                     jvirt_barray_ptr* src_coef_arrays, TBLJpegTransformInfo* info) {
  jvirt_barray_ptr* ws = info->workspace_coef_arrays;
  if (NeedsWorkspace(info->transform) && ws == nullptr) Fail(srcinfo, JERR_BAD_VIRTUAL_ACCESS);
  switch (info->transform) {
    case jtNone: break;
    case jtCrop: DoCrop(srcinfo, dstinfo, src_coef_arrays, ws, info); break;
    case jtFlipH: DoFlipH(srcinfo, dstinfo, src_coef_arrays); break;
    case jtFlipV: DoFlipVOrRotate180(srcinfo, dstinfo, src_coef_arrays, ws, false); break;
    case jtRotate180: DoFlipVOrRotate180(srcinfo, dstinfo, src_coef_arrays, ws, true); break;
    case jtTranspose: DoTransposing(srcinfo, dstinfo, src_coef_arrays, ws, jtTranspose, false, false); break;
    case jtTransverse: DoTransposing(srcinfo, dstinfo, src_coef_arrays, ws, jtTransverse, true, true); break;
    case jtRotate90: DoTransposing(srcinfo, dstinfo, src_coef_arrays, ws, jtRotate90, true, false); break;
    case jtRotate270: DoTransposing(srcinfo, dstinfo, src_coef_arrays, ws, jtRotate270, false, true); break;
    default: Fail(srcinfo, JERR_NOT_COMPILED);
  }
}

void JCopyMarkersSetup(j_decompress_ptr srcinfo, int32_t option) {
  if (option >= jcopyComments) jpeg_save_markers(srcinfo, JPEG_COM, 0xFFFF);
  if (option >= jcopyAll)
    for (int m = 0; m < 16; ++m) jpeg_save_markers(srcinfo, JPEG_APP0 + m, 0xFFFF);
}

void JCopyMarkersExecute(j_decompress_ptr srcinfo, j_compress_ptr dstinfo) {
  for (jpeg_saved_marker_ptr m = srcinfo->marker_list; m != nullptr; m = m->next) {
    // The compressor has written its own.
    if (dstinfo->write_JFIF_header && m->marker == JPEG_APP0 && HasTag(m, "JFIF", 5)) continue;
    if (dstinfo->write_Adobe_marker && m->marker == JPEG_APP0 + 14 && HasTag(m, "Adobe", 5)) continue;
    jpeg_write_marker(dstinfo, m->marker, m->data, m->data_length);
  }
}

// ---- The native codec's transformation operations

namespace {
[[noreturn]] void NotSetUp() { throw EBLException("JPEG codec not set up"); }
}  // namespace

void TBLNativeJPEG::JCopyMarkersSetup(int32_t option) {
  if (dinfo == nullptr) NotSetUp();
  Run(D(), [&] { bl::JCopyMarkersSetup(dinfo.get(), option); });
}

void TBLNativeJPEG::CreateTransformOption(int32_t transform, bool trim, bool forceGrayscale, int32_t xoffs,
                                          int32_t yoffs, int32_t newWidth, int32_t newHeight) {
  transformoption = std::make_unique<TBLJpegTransformInfo>();
  transformoption->transform = transform;
  transformoption->trim = trim;
  transformoption->force_grayscale = forceGrayscale;
  // A negative offset lies outside any image and a size below one is
  // empty: the crop refuses both once it knows the image.
  transformoption->xoffs = xoffs < 0 ? UINT32_MAX : static_cast<uint32_t>(xoffs);
  transformoption->yoffs = yoffs < 0 ? UINT32_MAX : static_cast<uint32_t>(yoffs);
  transformoption->newwidth = newWidth < 0 ? 0 : static_cast<uint32_t>(newWidth);
  transformoption->newheight = newHeight < 0 ? 0 : static_cast<uint32_t>(newHeight);
}

void TBLNativeJPEG::FreeTransformOption() { transformoption.reset(); }

void TBLNativeJPEG::JTransformRequestWorkspace() {
  if (dinfo == nullptr || transformoption == nullptr) NotSetUp();
  Run(D(), [&] { bl::JTransformRequestWorkspace(dinfo.get(), transformoption.get()); });
}

void* TBLNativeJPEG::ReadCoefficients() {
  if (dinfo == nullptr) NotSetUp();
  jvirt_barray_ptr* arrays = nullptr;
  Run(D(), [&] { arrays = jpeg_read_coefficients(dinfo.get()); });
  // Only a suspending source answers nothing; this one never suspends.
  if (arrays == nullptr) throw EBLJpegException("JPEG Corrupted (#" + std::to_string(JERR_BAD_STATE + 1) + ")");
  return arrays;
}

void TBLNativeJPEG::CopyCritialParameters() {
  if (dinfo == nullptr || cinfo == nullptr) NotSetUp();
  Run(C(), [&] { jpeg_copy_critical_parameters(dinfo.get(), cinfo.get()); });
}

void* TBLNativeJPEG::JTransformAdjustParameters(void* sourceCoefArrays) {
  if (dinfo == nullptr || cinfo == nullptr || transformoption == nullptr || sourceCoefArrays == nullptr) NotSetUp();
  jvirt_barray_ptr* result = nullptr;
  Run(C(), [&] {
    result = bl::JTransformAdjustParameters(dinfo.get(), cinfo.get(), static_cast<jvirt_barray_ptr*>(sourceCoefArrays),
                                            transformoption.get());
  });
  return result;
}

void TBLNativeJPEG::WriteCoefficients(void* destCoefArrays) {
  if (cinfo == nullptr || cinfo->dest == nullptr || destCoefArrays == nullptr) NotSetUp();
  Run(C(), [&] { jpeg_write_coefficients(cinfo.get(), static_cast<jvirt_barray_ptr*>(destCoefArrays)); });
}

void TBLNativeJPEG::JCopyMarkersExecute(int32_t) {
  if (dinfo == nullptr || cinfo == nullptr) NotSetUp();
  Run(C(), [&] { bl::JCopyMarkersExecute(dinfo.get(), cinfo.get()); });
}

void TBLNativeJPEG::JTransformExecuteTransformation(void* sourceCoefArrays) {
  if (dinfo == nullptr || cinfo == nullptr || transformoption == nullptr || sourceCoefArrays == nullptr) NotSetUp();
  Run(D(), [&] {
    bl::JTransformExecuteTransformation(dinfo.get(), cinfo.get(), static_cast<jvirt_barray_ptr*>(sourceCoefArrays),
                                        transformoption.get());
  });
}

}  // namespace bl
