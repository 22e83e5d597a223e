// What the DICOM frame decoder's parts share: the checked sample layout of
// the data set and the decoders of native and RLE frames.
#pragma once

#include <cstdint>
#include <string>

#include "formats/raster/dicom.h"

namespace bl {

class TBLBitmap;

// The context's image description once it was found consistent.
struct TDicomSampleLayout {
  int32_t Width = 0, Height = 0;
  int32_t Samples = 1;
  int32_t BitsAllocated = 0, BitsStored = 0;
  // Where the stored bits sit in a sample: value = (sample >> Shift) & Mask.
  int32_t Shift = 0;
  uint32_t Mask = 0;
  bool Signed = false;
  bool LittleEndian = true;
  int32_t Planar = 0;
  std::string Photometric;

  bool IsPalette() const { return Photometric == "PALETTE COLOR"; }
  bool IsYBRFull() const { return Photometric == "YBR_FULL"; }
};

// Checks the context's geometry and bit combination; false for one no frame
// can be decoded from (bits stored 0 or above bits allocated, high bit
// outside the sample, sizes of 0, unknown sample sizes or counts).
bool MakeSampleLayout(const TDicomReadContext& Context, int32_t HighBit, TDicomSampleLayout& Layout);

// Bits of one native frame, rows and frames packed without padding.
int64_t NativeFrameBits(const TDicomSampleLayout& Layout);

// Decodes a native frame whose first sample starts at bit BitPhase of
// Data[0] (Size bytes) into Bitmap, then adjusts its range. False (nothing
// usable in Bitmap) for a layout that cannot be decoded or data too short.
bool DecodeNativeFrame(TDicomReadContext& Context, TBLBitmap& Bitmap, const TDicomSampleLayout& Layout,
                       const uint8_t* Data, int64_t Size, int32_t BitPhase);

// True for a native frame of one 16-bit grey sample a pixel, the layout
// DecodeNativeGrey16Rows reads.
bool IsNativeGrey16(const TDicomSampleLayout& Layout);

enum class TDicomRowsRead { Decoded, Failed, CutShort };

// A native frame of IsNativeGrey16's layout read from the stream's position
// row by row straight into Bitmap's rows (samples big endian with
// BigEndian), then its range adjusted as DecodeNativeFrame does; the frame
// is never held anywhere else. CutShort when the stream ends before the
// last row.
TDicomRowsRead DecodeNativeGrey16Rows(TDicomReadContext& Context, TBLBitmap& Bitmap, const TDicomSampleLayout& Layout,
                                      vcl::TStream& Stream, bool BigEndian);

// Decodes an RLE frame (its header and segments, Size bytes) likewise.
bool DecodeRLEFrame(TDicomReadContext& Context, TBLBitmap& Bitmap, const TDicomSampleLayout& Layout,
                    const uint8_t* Data, int64_t Size);

// Palette lookup: the maps hold 16-bit entries, the first one for the first
// mapped value; values outside the table take its nearest end.
uint16_t DicomPaletteEntry(const std::vector<uint16_t>& Map, int32_t FirstMapped, int64_t Value);

// Reports row Row of Rows; false when the caller asked to stop.
bool DicomRowProgress(TProgressRec& Progress, int32_t Row, int32_t Rows, int32_t& LastPercent);

}  // namespace bl
