/*
 * Holds what surrounds OpenJPEG on the native path: the access table, the plane size cap, the
 * encoder options, the YCbCr tables and the stream callbacks. CreateReadStream and
 * CreateWriteStream record the caller's stream and its current position in a TStreamContext, and
 * the callbacks use it to turn library offsets into stream positions. Exceptions stop in those
 * callbacks and become the Failed flag, because they must not unwind through the C library.
 * Context, stream and message log must outlive the library objects that point at them.
 */
#include "formats/codecs/jpeg2000_native.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>

#include "formats/codecs/jpeg2000_native_internal.h"
#include "foundation/system_info.h"
#include "params/image_params.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

// ---- The holder

const TBLNativeJ2KAccess* NativeJ2KAccess() {
  // Being static, the table is built once and the returned pointer stays valid between calls.
  static const TBLNativeJ2KAccess access{NativeJ2KReadStream, NativeJ2KWriteStream};
  return &access;
}

// ---- Size cap

namespace {
// Atomic, so the cap can be changed on one thread while another reads it.
std::atomic<int64_t> gPlaneByteCap{kJ2KDefaultPlaneByteCap};
}

void SetJ2KPlaneByteCap(int64_t Bytes) { gPlaneByteCap = Bytes; }
int64_t J2KPlaneByteCap() { return gPlaneByteCap; }

// ---- Options

std::string J2000OptionText(const TIOParams& IOParams) {
  const double rate = IOParams.J2000_Quality() == 100 ? IOParams.J2000_Rate() : IOParams.J2000_Quality() / 100;
  // Invariant settings keep the number's format independent of the user's locale, so
  // ParseJ2000Options can read it back.
  return "rate=" + vcl::FloatToStr(rate, vcl::TFormatSettings::Invariant()) +
         (IOParams.J2000_ScalableBy() == ioJ2000_Rate ? " prg=lrcp" : " prg=rlcp");
}

// Words may come in either order, and a repeated one replaces the earlier. "rate=0.5 prg=rlcp"
// gives Rate 0.5, Lossless false, ResolutionFirst true and Valid true.
TBLJ2KEncodeOptions ParseJ2000Options(const std::string& Text) {
  TBLJ2KEncodeOptions o;
  bool haveRate = false, havePrg = false;
  std::istringstream in(Text);
  std::string word;
  while (in >> word) {
    if (word.rfind("rate=", 0) == 0) {
      const std::string v = word.substr(5);
      char* end = nullptr;
      o.Rate = std::strtod(v.c_str(), &end);
      // A rate of 0 or less (or no number) asks for nothing we can make.
      haveRate = !v.empty() && end != nullptr && *end == '\0' && std::isfinite(o.Rate) && o.Rate > 0;
    } else if (word == "prg=lrcp" || word == "prg=rlcp") {
      o.ResolutionFirst = word == "prg=rlcp";
      havePrg = true;
    } else {
      // An unknown word rejects the whole text: Valid is still false here, though Rate may already
      // be set.
      return o;
    }
  }
  // Set even for a rejected rate such as "inf", so Valid has to be tested first.
  o.Lossless = o.Rate >= 1;
  o.Valid = haveRate && havePrg;
  return o;
}

// ---- YCbCr tables

namespace {
// Computed in single precision on purpose: the products at the ends of the
// range fall on halves, and the table keeps what float arithmetic gives.
TBLJ2KYCbCrTables MakeTables() {
  const float kr = 0.299f, kg = 0.587f, kb = 0.114f;
  const float cr = 2.0f - 2.0f * kr;  // 1.402
  const float cb = 2.0f - 2.0f * kb;  // 1.772
  const float gr = kr * cr / kg;      // 0.7141362
  const float gb = kb * cb / kg;      // 0.3441363
  TBLJ2KYCbCrTables t;
  for (int i = 0; i < 256; ++i) {
    // For i = 255, d is 127 and the entries become TR 178, TB 225, TGr -91 and TGb -44. The green
    // ones are stored negated, so all four are added to luma.
    const float d = static_cast<float>(i - 128);
    const float r = cr * d, b = cb * d, g1 = gr * d, g2 = gb * d;
    t.TR[i] = static_cast<int32_t>(vcl::Round(r));
    t.TB[i] = static_cast<int32_t>(vcl::Round(b));
    t.TGr[i] = -static_cast<int32_t>(vcl::Round(g1));
    t.TGb[i] = -static_cast<int32_t>(vcl::Round(g2));
  }
  return t;
}
}  // namespace

const TBLJ2KYCbCrTables& J2KYCbCrTables() {
  static const TBLJ2KYCbCrTables tables = MakeTables();
  return tables;
}

// ---- What the reader and writer share

namespace j2k {

namespace {

void OnError(const char* Message, void* Data) {
  // A null message is kept as an empty entry, so the error still counts.
  static_cast<TMessages*>(Data)->Errors.emplace_back(Message != nullptr ? Message : "");
}
void OnWarning(const char* Message, void* Data) {
  static_cast<TMessages*>(Data)->Warnings.emplace_back(Message != nullptr ? Message : "");
}
void OnInfo(const char*, void*) {}

OPJ_SIZE_T ReadData(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* c = static_cast<TStreamContext*>(User);
  try {
    const int64_t left = c->Start + c->Length - c->Stream->Position();
    // Count is capped before the cast so that a huge request cannot turn negative. With 10 bytes
    // left, a request for 65536 reads 10.
    const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(std::min<OPJ_SIZE_T>(Count, INT64_MAX)));
    if (want <= 0) return static_cast<OPJ_SIZE_T>(-1);
    const int64_t got = c->Stream->Read(Buffer, want);
    // OpenJPEG takes -1, not 0, as the end of the stream. Plain end of data leaves Failed unset;
    // only an exception sets it.
    return got > 0 ? static_cast<OPJ_SIZE_T>(got) : static_cast<OPJ_SIZE_T>(-1);
  } catch (...) {
    c->Failed = true;
    return static_cast<OPJ_SIZE_T>(-1);
  }
}

OPJ_SIZE_T WriteData(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* c = static_cast<TStreamContext*>(User);
  try {
    const auto n = static_cast<int64_t>(Count);
    // A short write falls through to the same failure exit as an exception.
    if (c->Stream->Write(Buffer, n) == n) return Count;
  } catch (...) {
  }
  c->Failed = true;
  return static_cast<OPJ_SIZE_T>(-1);
}

// Offsets are relative to Start; a read stream never moves outside
// Start .. Start + Length.
OPJ_OFF_T SkipRead(OPJ_OFF_T Count, void* User) {
  auto* c = static_cast<TStreamContext*>(User);
  try {
    const int64_t at = c->Stream->Position() - c->Start;
    // Comparing a forward skip with the bytes left avoids overflow in at + Count. With Length 100
    // and at 90, a skip of 10 passes and 11 is refused.
    if (Count < 0 ? at + Count < 0 : Count > c->Length - at) return -1;
    c->Stream->Seek(c->Start + at + Count, vcl::soBeginning);
    return Count;
  } catch (...) {
    c->Failed = true;
    return -1;
  }
}

OPJ_BOOL SeekRead(OPJ_OFF_T Offset, void* User) {
  auto* c = static_cast<TStreamContext*>(User);
  try {
    // An Offset equal to Length is allowed; the next ReadData then reports the end.
    if (Offset < 0 || Offset > c->Length) return OPJ_FALSE;
    return c->Stream->Seek(c->Start + Offset, vcl::soBeginning) == c->Start + Offset ? OPJ_TRUE : OPJ_FALSE;
  } catch (...) {
    c->Failed = true;
    return OPJ_FALSE;
  }
}

OPJ_OFF_T SkipWrite(OPJ_OFF_T Count, void* User) {
  auto* c = static_cast<TStreamContext*>(User);
  try {
    const int64_t at = c->Stream->Position() - c->Start;
    // Only the start is a bound, since output may grow. Nothing before Start may be touched, as it
    // belongs to whatever the caller wrote earlier.
    if (at + Count < 0) return -1;
    c->Stream->Seek(c->Start + at + Count, vcl::soBeginning);
    return Count;
  } catch (...) {
    c->Failed = true;
    return -1;
  }
}

OPJ_BOOL SeekWrite(OPJ_OFF_T Offset, void* User) {
  auto* c = static_cast<TStreamContext*>(User);
  try {
    if (Offset < 0) return OPJ_FALSE;
    return c->Stream->Seek(c->Start + Offset, vcl::soBeginning) == c->Start + Offset ? OPJ_TRUE : OPJ_FALSE;
  } catch (...) {
    c->Failed = true;
    return OPJ_FALSE;
  }
}

// The library's own buffer in front of our stream.
constexpr OPJ_SIZE_T kStreamBuffer = 64 * 1024;

}  // namespace

void RecordMessages(opj_codec_t* Codec, TMessages& Log) {
  opj_set_error_handler(Codec, OnError, &Log);
  opj_set_warning_handler(Codec, OnWarning, &Log);
  opj_set_info_handler(Codec, OnInfo, &Log);
}

TOpjStreamPtr CreateReadStream(vcl::TStream& Stream, TStreamContext& Context) {
  Context.Stream = &Stream;
  Context.Start = Stream.Position();
  // A position beyond the end gives Length 0 rather than a negative one. With Size 1000 and
  // Position 200, Length is 800 and library offset 0 is byte 200.
  Context.Length = std::max<int64_t>(0, Stream.Size() - Context.Start);
  TOpjStreamPtr s(opj_stream_create(kStreamBuffer, OPJ_TRUE));
  // A failed creation comes back as an empty pointer, which the caller must test for.
  if (!s) return s;
  opj_stream_set_read_function(s.get(), ReadData);
  opj_stream_set_skip_function(s.get(), SkipRead);
  opj_stream_set_seek_function(s.get(), SeekRead);
  // The null free function leaves the context in the caller's ownership when the library stream is
  // destroyed.
  opj_stream_set_user_data(s.get(), &Context, nullptr);
  opj_stream_set_user_data_length(s.get(), static_cast<OPJ_UINT64>(Context.Length));
  return s;
}

TOpjStreamPtr CreateWriteStream(vcl::TStream& Stream, TStreamContext& Context) {
  Context.Stream = &Stream;
  Context.Start = Stream.Position();
  // The write callbacks never consult Length, so 0 sets no limit.
  Context.Length = 0;
  TOpjStreamPtr s(opj_stream_create(kStreamBuffer, OPJ_FALSE));
  if (!s) return s;
  opj_stream_set_write_function(s.get(), WriteData);
  opj_stream_set_skip_function(s.get(), SkipWrite);
  opj_stream_set_seek_function(s.get(), SeekWrite);
  opj_stream_set_user_data(s.get(), &Context, nullptr);
  return s;
}

void UseAllCores(opj_codec_t* Codec) {
  // The lower bound of 1 keeps the thread count positive whatever the core count reports.
  if (opj_has_thread_support()) opj_codec_set_threads(Codec, std::max(1, CountProcessorCores()));
}

}  // namespace j2k

}  // namespace bl
