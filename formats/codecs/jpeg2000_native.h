// The compiled-in JPEG 2000 codec over OpenJPEG, and the holder through
// which the front end (jpeg2000.cpp) reaches it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/defs.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TIOParams;
struct TProgressRec;

// The holder of the compiled-in codec.
struct TBLNativeJ2KAccess {
  void (*ReadStream)(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     bool ParamsOnly) = nullptr;
  // Format 0 JP2, 1 code stream.
  void (*WriteStream)(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                      int32_t Format) = nullptr;
};

// The registered holder; nullptr only in a build without the native codec.
const TBLNativeJ2KAccess* NativeJ2KAccess();

// Reads from the stream's current position: a JP2 file or a code stream.
// Bad data, an unsupported layout and a cancelled read set the aborting
// flag; no exception of the data leaves.
void NativeJ2KReadStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         bool ParamsOnly);
void NativeJ2KWriteStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                          int32_t Format);

// The front end's routing by engine, for an engine given rather than the
// settings' active one: blenDLL goes to the plug-in (which must be
// present), blenNative to the holder, every other value sets the aborting
// flag.
void ReadJ2000StreamWithEngine(TBLImagingEngine Engine, vcl::TStream& Stream, TBLBitmap* Bitmap,
                               TIOParams& IOParams, bool ParamsOnly, TProgressRec& Progress);
void WriteJ2000StreamWithEngine(TBLImagingEngine Engine, vcl::TStream& Stream, TBLBitmap* Bitmap,
                                TIOParams& IOParams, int32_t Format, TProgressRec& Progress);

// The encoder's option text: "rate=" and the rate, then " prg=lrcp" or
// " prg=rlcp".
std::string J2000OptionText(const TIOParams& IOParams);

// The decoded choice of an option text. Lossless for a rate of 1 or more;
// Valid is false for a text without a usable rate (0 or below, not a
// number) or progression.
struct TBLJ2KEncodeOptions {
  bool Valid = false;
  double Rate = 0;
  bool Lossless = false;
  bool ResolutionFirst = false;  // rlcp; else lrcp
};
TBLJ2KEncodeOptions ParseJ2000Options(const std::string& Text);

// Tables of the YCbCr to RGB conversion, indexed by the 8-bit chroma
// value (offset 128).
struct TBLJ2KYCbCrTables {
  std::array<int32_t, 256> TR{}, TB{}, TGr{}, TGb{};
};
const TBLJ2KYCbCrTables& J2KYCbCrTables();

// The largest decoded image accepted: the bytes of every component plane
// the library would allocate (4 per sample). A header asking for more is
// refused before decoding. Settable for tests and the fuzzer.
inline constexpr int64_t kJ2KDefaultPlaneByteCap = int64_t(2) << 30;
void SetJ2KPlaneByteCap(int64_t Bytes);
int64_t J2KPlaneByteCap();

}  // namespace bl
