// Helpers of the lossless transformation tests: the DCT coefficients of a
// JPEG as the library reads them, the marker segments of its header, and
// the library's own transformation tool.
#pragma once

#include <gtest/gtest.h>

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace jpegtest {

struct TComponentCoefficients {
  int32_t H = 0, V = 0, QuantTable = 0;
  uint32_t Cols = 0, Rows = 0;  // width and height in blocks
  std::vector<JCOEF> Blocks;    // Rows x Cols blocks of 64 coefficients

  bool operator==(const TComponentCoefficients&) const = default;
};

// What two lossless transformations of one file must agree on.
struct TCoefficients {
  bool Ok = false;
  uint32_t Width = 0, Height = 0;
  J_COLOR_SPACE ColorSpace = JCS_UNKNOWN;
  std::vector<TComponentCoefficients> Components;
  std::vector<std::vector<uint16_t>> QuantTables;  // by slot, empty when unused

  bool operator==(const TCoefficients&) const = default;
};

namespace detail {
struct TTestErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
inline void TestErrorExit(j_common_ptr Info) { std::longjmp(reinterpret_cast<TTestErrorMgr*>(Info->err)->jump, 1); }
inline void TestOutputMessage(j_common_ptr) {}

// Reads Jpeg's header, hands the decompressor to Work and finishes; false
// when the library refused the data on the way. An error leaves Work by
// longjmp: it makes nothing with a destructor and fills storage its caller
// made before.
template <class TWork>
inline bool Decompress(const std::vector<uint8_t>& Jpeg, const TWork& Work) {
  jpeg_decompress_struct info;
  TTestErrorMgr err;
  info.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = TestErrorExit;
  err.pub.output_message = TestOutputMessage;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, Jpeg.data(), static_cast<unsigned long>(Jpeg.size()));
  jpeg_read_header(&info, TRUE);
  Work(info);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}
}  // namespace detail

// jpeg_read_coefficients on Jpeg; Ok false when the library refuses it.
inline TCoefficients ReadCoefficients(const std::vector<uint8_t>& Jpeg) {
  TCoefficients result;
  TCoefficients* out = &result;
  out->Ok = detail::Decompress(Jpeg, [out](jpeg_decompress_struct& info) {
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    out->Width = info.image_width;
    out->Height = info.image_height;
    out->ColorSpace = info.jpeg_color_space;
    out->Components.resize(static_cast<size_t>(info.num_components));
    for (int ci = 0; ci < info.num_components; ++ci) {
      const jpeg_component_info& c = info.comp_info[ci];
      TComponentCoefficients& o = out->Components[static_cast<size_t>(ci)];
      o.H = c.h_samp_factor;
      o.V = c.v_samp_factor;
      o.QuantTable = c.quant_tbl_no;
      o.Cols = c.width_in_blocks;
      o.Rows = c.height_in_blocks;
      o.Blocks.resize(static_cast<size_t>(o.Cols) * o.Rows * DCTSIZE2);
      for (JDIMENSION y = 0; y < c.height_in_blocks; ++y) {
        JBLOCKARRAY row =
            (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[ci], y, 1, FALSE);
        std::memcpy(o.Blocks.data() + static_cast<size_t>(y) * o.Cols * DCTSIZE2, row[0],
                    sizeof(JCOEF) * DCTSIZE2 * o.Cols);
      }
    }
    out->QuantTables.resize(NUM_QUANT_TBLS);
    for (int t = 0; t < NUM_QUANT_TBLS; ++t)
      if (info.quant_tbl_ptrs[t] != nullptr)
        out->QuantTables[static_cast<size_t>(t)].assign(info.quant_tbl_ptrs[t]->quantval,
                                                        info.quant_tbl_ptrs[t]->quantval + DCTSIZE2);
  });
  return result;
}

// The pixels libjpeg decodes from Jpeg with its default settings, as
// djpeg -pnm writes them (grey or RGB rows); Ok false when it refuses.
// The same library in this process: one tool start per file cost more than
// the decoding.
struct TDecoded {
  bool Ok = false;
  uint32_t Width = 0, Height = 0;
  int Channels = 0;
  std::vector<uint8_t> Data;
};
inline TDecoded DecodePixels(const std::vector<uint8_t>& Jpeg) {
  TDecoded result;
  TDecoded* out = &result;
  out->Ok = detail::Decompress(Jpeg, [out](jpeg_decompress_struct& info) {
    jpeg_start_decompress(&info);
    out->Width = info.output_width;
    out->Height = info.output_height;
    out->Channels = info.output_components;
    const size_t stride = static_cast<size_t>(info.output_width) * static_cast<size_t>(info.output_components);
    out->Data.resize(stride * info.output_height);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = out->Data.data() + stride * info.output_scanline;
      jpeg_read_scanlines(&info, &row, 1);
    }
  });
  return result;
}

// One marker segment of a header: code and data after the length.
struct TSegment {
  uint8_t Code = 0;
  std::vector<uint8_t> Data;
  bool operator==(const TSegment&) const = default;
};

// The segments from SOI up to the first SOS (not included).
inline std::vector<TSegment> HeaderSegments(const std::vector<uint8_t>& Jpeg) {
  std::vector<TSegment> out;
  size_t p = 2;
  while (p + 4 <= Jpeg.size() && Jpeg[p] == 0xFF && Jpeg[p + 1] != 0xDA) {
    const size_t length = (static_cast<size_t>(Jpeg[p + 2]) << 8) | Jpeg[p + 3];
    if (length < 2 || p + 2 + length > Jpeg.size()) break;
    out.push_back({Jpeg[p + 1], std::vector<uint8_t>(Jpeg.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                                     Jpeg.begin() + static_cast<std::ptrdiff_t>(p + 2 + length))});
    p += 2 + length;
  }
  return out;
}

// The APPn and COM segments of a header, in order.
inline std::vector<TSegment> MarkerSegments(const std::vector<uint8_t>& Jpeg) {
  std::vector<TSegment> out;
  for (TSegment& s : HeaderSegments(Jpeg))
    if ((s.Code >= 0xE0 && s.Code <= 0xEF) || s.Code == 0xFE) out.push_back(std::move(s));
  return out;
}

// Jpeg with the segment Code/Data inserted after SOI and the first After
// segments of its header.
inline std::vector<uint8_t> WithSegment(const std::vector<uint8_t>& Jpeg, uint8_t Code,
                                        const std::vector<uint8_t>& Data, size_t After = 0) {
  size_t p = 2;
  for (size_t i = 0; i < After && p + 4 <= Jpeg.size(); ++i) p += 2 + ((Jpeg[p + 2] << 8) | Jpeg[p + 3]);
  std::vector<uint8_t> seg = {0xFF, Code, static_cast<uint8_t>((Data.size() + 2) >> 8),
                              static_cast<uint8_t>((Data.size() + 2) & 0xFF)};
  seg.insert(seg.end(), Data.begin(), Data.end());
  std::vector<uint8_t> out(Jpeg.begin(), Jpeg.begin() + static_cast<std::ptrdiff_t>(p));
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), Jpeg.begin() + static_cast<std::ptrdiff_t>(p), Jpeg.end());
  return out;
}

// jpegtran with Args on Jpeg; Ok false when the tool refuses (warnings
// are no refusal).
struct TToolResult {
  bool Ok = false;
  std::vector<uint8_t> Jpeg;
  std::string Output;
};
inline TToolResult JpegTran(const testsupport::ScratchFolder& Folder, const std::vector<uint8_t>& Jpeg,
                            const std::string& Args) {
  TToolResult r;
  Folder.Write("jpegtran-in.jpg", Jpeg);
  std::remove(Folder.File("jpegtran-out.jpg").c_str());
  // Exit status 2: done, with warnings (such as data ending in the scan).
  r.Ok = Folder.Run("jpegtran " + Args + " -outfile jpegtran-out.jpg jpegtran-in.jpg; rc=$?; [ $rc -eq 0 ] || [ $rc -eq 2 ]",
                    &r.Output);
  if (r.Ok) r.Jpeg = Folder.Read("jpegtran-out.jpg");
  return r;
}

}  // namespace jpegtest
