#include "formats/codecs/jpeg_codec.h"

#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "formats/codecs/jpeg_native.h"
#include "foundation/defs.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

constexpr int kStreamBufferSize = 65536;

// ---- Memory the decompressor may take

// The library keeps whole coefficient arrays (128 bytes per 8x8 block) for
// progressive and multi-scan files, and for transformations, which add a
// workspace of the same size. Those arrays are the only allocations that
// grow with the image area, and the library refuses them (JERR_NO_BACKING_STORE,
// before allocating) when they exceed max_memory_to_use. The cap follows the
// bitmap rule of ImageSizeBacked: a short stream may claim up to 64 MiB
// unbacked; beyond that every byte left in the stream backs
// kCoefficientExpansion bytes, and past 1 GiB only 256.
//
// Why 2048: the cheapest honest file is a flat image, and Huffman coding
// spends at least one bit per block and scan. Flat 8000 x 8000 files from
// the library's tool (grey, 4:2:0 and 4:4:4; progressive or optimised
// baseline) measure 2.0 bits per block: 512 bytes of coefficients per
// stored byte. A progression without the DC refinement scan halves that
// (1024), and a transformation's workspace doubles it (2048).
// Arithmetic-coded flat files go far below (207 bytes for the progressive
// grey 8000 x 8000); they still decode up to the 64 MiB floor and whenever
// their data backs 1/2048 of the coefficients.
constexpr int64_t kCoefficientExpansion = 2048;
constexpr int64_t kLargeCoefficientBytes = int64_t{1} << 30;
constexpr int64_t kLargeCoefficientExpansion = 256;

int64_t CoefficientMemoryBacked(int64_t Left) {
  auto times = [](int64_t n, int64_t k) { return n > INT64_MAX / k ? INT64_MAX : n * k; };
  Left = std::max<int64_t>(Left, 0);
  int64_t backed = times(Left, kCoefficientExpansion);
  if (backed > kLargeCoefficientBytes)
    backed = std::max(kLargeCoefficientBytes, std::min(backed, times(Left, kLargeCoefficientExpansion)));
  // The field is a long; on this platform 64 bits.
  return std::max(kUnbackedImageBytes, backed);
}

// ---- Error manager

TBLJpegErrorMgr* ErrorMgrOf(j_common_ptr Info) { return reinterpret_cast<TBLJpegErrorMgr*>(Info->err); }

// Every library call runs inside TBLNativeJPEG::Run, which set the jump.
[[noreturn]] void LeaveLibrary(TBLJpegErrorMgr* Err) { std::longjmp(*Err->jump, 1); }

void ErrorExit(j_common_ptr Info) {
  TBLJpegErrorMgr* err = ErrorMgrOf(Info);
  if (err->aborting != nullptr) *err->aborting = true;
  if (err->libraryFormat != nullptr) {
    char text[JMSG_LENGTH_MAX] = {};
    err->libraryFormat(Info, text);
    err->lastError = text;
  }
  // Finishing before all rows were read or written: the library goes on.
  if (err->pub.msg_code == JERR_TOO_LITTLE_DATA) return;
  LeaveLibrary(err);
}

void EmitMessage(j_common_ptr Info, int Level) {
  if (Level == -1) ++Info->err->num_warnings;
}

void OutputMessage(j_common_ptr) {}

void FormatMessage(j_common_ptr, char* Buffer) {
  if (Buffer != nullptr) Buffer[0] = '\0';
}

void ResetErrorMgr(j_common_ptr Info) {
  Info->err->num_warnings = 0;
  Info->err->msg_code = 0;
}

std::string ErrorText(int Code) {
  // A precision other than 8 bits is a process this build does not decode,
  // not damage.
  const bool unsupported = Code == JERR_SOF_UNSUPPORTED || Code == JERR_BAD_PRECISION;
  return std::string(unsupported ? "Unsupported JPEG process" : "JPEG Corrupted") + " (#" + std::to_string(Code + 1) +
         ")";
}

// ---- Source manager

}  // namespace

struct TBLJpegSourceMgr {
  jpeg_source_mgr pub;
  vcl::TStream* stream = nullptr;
  bool startOfFile = false;
  // The stream has ended and the buffer holds the end-of-image marker put in
  // its place.
  bool exhausted = false;
  bool* aborting = nullptr;
  // Counts the scans as the library reaches them (kJPEGMaxScans).
  jpeg_progress_mgr scanMonitor;
  uint8_t buffer[kStreamBufferSize];
};

namespace {

TBLJpegSourceMgr* SourceOf(j_decompress_ptr Info) { return reinterpret_cast<TBLJpegSourceMgr*>(Info->src); }

void InitSource(j_decompress_ptr Info) {
  TBLJpegSourceMgr* src = SourceOf(Info);
  src->startOfFile = true;
  src->exhausted = false;
}

boolean FillInputBuffer(j_decompress_ptr Info) {
  TBLJpegSourceMgr* src = SourceOf(Info);
  TBLJpegErrorMgr* err = ErrorMgrOf(reinterpret_cast<j_common_ptr>(Info));
  int64_t count = 0;
  bool failed = false;
  try {
    count = src->stream->Read(src->buffer, kStreamBufferSize);
  } catch (...) {
    err->pending = std::current_exception();
    failed = true;
  }
  // Outside the handler: a jump must not leave a catch block.
  if (failed) LeaveLibrary(err);
  count = std::min<int64_t>(count, kStreamBufferSize);
  if (count <= 0) {
    if (src->startOfFile && src->aborting != nullptr) *src->aborting = true;
    // The end of the data is not an error: an end-of-image marker lets the
    // library finish what it has.
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    count = 2;
    src->exhausted = true;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<size_t>(count);
  src->startOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr Info, long Count) {
  if (Count <= 0) return;
  TBLJpegSourceMgr* src = SourceOf(Info);
  size_t n = static_cast<size_t>(Count);
  while (n > src->pub.bytes_in_buffer) {
    n -= src->pub.bytes_in_buffer;
    FillInputBuffer(Info);
    // Past the end nothing is left to skip; the end-of-image marker stays.
    if (src->exhausted) return;
  }
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= n;
}

void TermSource(j_decompress_ptr) {}

// Called before the library takes in more of the file, whenever it
// buffers the whole image (progressive and multi-scan files, coefficient
// reads); input_scan_number counts the scans started so far.
void MonitorScans(j_common_ptr Info) {
  if (Info->is_decompressor == FALSE) return;
  const auto* dinfo = reinterpret_cast<j_decompress_ptr>(Info);
  if (dinfo->input_scan_number <= kJPEGMaxScans) return;
  TBLJpegErrorMgr* err = ErrorMgrOf(Info);
  if (err->aborting != nullptr) *err->aborting = true;
  bool made = false;
  try {
    err->pending = std::make_exception_ptr(
        EBLJpegException("JPEG has too many scans (more than " + std::to_string(kJPEGMaxScans) + ")"));
    made = true;
  } catch (...) {
  }
  // Without the exception the error manager's generic text is raised.
  if (!made) err->pub.msg_code = JERR_BAD_PROGRESSION;
  LeaveLibrary(err);
}

// ---- Destination manager

}  // namespace

struct TBLJpegDestMgr {
  jpeg_destination_mgr pub;
  vcl::TStream* stream = nullptr;
  bool* aborting = nullptr;
  uint8_t buffer[kStreamBufferSize];
};

namespace {

TBLJpegDestMgr* DestOf(j_compress_ptr Info) { return reinterpret_cast<TBLJpegDestMgr*>(Info->dest); }

void InitDestination(j_compress_ptr Info) {
  TBLJpegDestMgr* dest = DestOf(Info);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kStreamBufferSize;
}

// A short write fails the save with its reason; the library goes on to
// its end, which the caller's flag then discards.
void WriteOut(j_compress_ptr Info, size_t Count) {
  TBLJpegDestMgr* dest = DestOf(Info);
  TBLJpegErrorMgr* err = ErrorMgrOf(reinterpret_cast<j_common_ptr>(Info));
  int64_t written = 0;
  bool failed = false;
  try {
    written = dest->stream->Write(dest->buffer, static_cast<int64_t>(Count));
  } catch (...) {
    err->pending = std::current_exception();
    failed = true;
  }
  if (failed) LeaveLibrary(err);
  if (written != static_cast<int64_t>(Count) && dest->aborting != nullptr)
    FailFlag(*dest->aborting, blfkIOError, "the stream takes no more data");
}

boolean EmptyOutputBuffer(j_compress_ptr Info) {
  WriteOut(Info, kStreamBufferSize);
  InitDestination(Info);
  return TRUE;
}

void TermDestination(j_compress_ptr Info) {
  TBLJpegDestMgr* dest = DestOf(Info);
  const size_t count = kStreamBufferSize - dest->pub.free_in_buffer;
  if (count > 0) WriteOut(Info, count);
  InitDestination(Info);
}

// ---- Coefficient rows given back as the output passes them

}  // namespace

// A progressive or multi-scan file keeps every coefficient of the image
// until its last scan is in: 128 bytes a block, twice the 24-bit pixels of
// a 4:4:4 image. After that the output pass reads the rows of blocks once,
// top to bottom; block smoothing looks back two rows of blocks at most and
// asks for them in the same request. So the pages of the rows below a
// request are given back to the system as the output goes: the
// coefficients shrink while the bitmap fills, and the load peaks near the
// coefficients alone rather than the coefficients and the whole bitmap.
// Only rows seen to lie in one run from row 0 are given back; a request
// that reaches below what was given back fails the decode rather than
// read rows that are gone.
struct TBLCoefficientRelease {
  struct TArray {
    jvirt_barray_ptr Array = nullptr;
    size_t RowBytes = 0;
    // Row 0 once seen, the end of the rows checked to follow it in one run,
    // and the pages given back so far (from the first whole page on).
    uintptr_t Base = 0;
    JDIMENSION Checked = 0;
    uintptr_t FreedFrom = 0, FreedTo = 0;
    bool LeftAlone = false;
  };
  static constexpr int kMaxArrays = 16;
  // Pages are given back a megabyte or more at a time.
  static constexpr uintptr_t kStep = uintptr_t{1} << 20;
  const uintptr_t Page = PageSize();

  decltype(jpeg_memory_mgr::request_virt_barray) Request = nullptr;
  decltype(jpeg_memory_mgr::access_virt_barray) Access = nullptr;
  // Set for the output pass of a decode that does not go back (not the
  // buffered-image mode, not a coefficient read).
  bool Active = false;
  int Count = 0;
  TArray Arrays[kMaxArrays];

  void Reset() {
    Active = false;
    Count = 0;
  }

  static uintptr_t PageSize() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uintptr_t>(size) : 4096;
  }

  // Rows [Start, Start + Count) of Array are asked for by the output;
  // answers false when they reach below the pages given back.
  bool Passed(jvirt_barray_ptr Array, JDIMENSION Start, JBLOCKARRAY Rows, JDIMENSION RowCount) {
    TArray* a = nullptr;
    for (int i = 0; i < Count && a == nullptr; ++i)
      if (Arrays[i].Array == Array) a = &Arrays[i];
    if (a == nullptr || Rows == nullptr || RowCount == 0) return true;
    // Rows that are gone are never read.
    if (a->FreedTo > a->FreedFrom)
      for (JDIMENSION i = 0; i < RowCount; ++i) {
        const uintptr_t row = reinterpret_cast<uintptr_t>(Rows[i]);
        if (row < a->FreedTo && row + a->RowBytes > a->FreedFrom) return false;
      }
    if (a->LeftAlone) return true;
    const uintptr_t first = reinterpret_cast<uintptr_t>(Rows[0]);
    if (a->Base == 0) {
      // The output starts at row 0; anything else is left as it is.
      if (Start != 0) {
        a->LeftAlone = true;
        return true;
      }
      a->Base = first;
      a->FreedFrom = a->FreedTo = (first + Page - 1) & ~(Page - 1);
    }
    const uintptr_t at = a->Base + uintptr_t{Start} * a->RowBytes;
    // Every row from 0 to the end of this request must have been seen in
    // its place, so that no gap hides memory that is not rows.
    if (Start > a->Checked) {
      a->LeftAlone = true;
      return true;
    }
    for (JDIMENSION i = 0; i < RowCount; ++i)
      if (reinterpret_cast<uintptr_t>(Rows[i]) != at + uintptr_t{i} * a->RowBytes) {
        a->LeftAlone = true;
        return true;
      }
    a->Checked = std::max(a->Checked, Start + RowCount);
    const uintptr_t end = at & ~(Page - 1);
    if (end >= a->FreedTo + kStep) {
      ::madvise(reinterpret_cast<void*>(a->FreedTo), end - a->FreedTo, MADV_DONTNEED);
      a->FreedTo = end;
    }
    return true;
  }
};

namespace {

TBLCoefficientRelease* ReleaseOf(j_common_ptr Info) { return static_cast<TBLCoefficientRelease*>(Info->client_data); }

jvirt_barray_ptr RequestBlocks(j_common_ptr Info, int Pool, boolean PreZero, JDIMENSION BlocksPerRow,
                               JDIMENSION Rows, JDIMENSION MaxAccess) {
  TBLCoefficientRelease* r = ReleaseOf(Info);
  jvirt_barray_ptr array = r->Request(Info, Pool, PreZero, BlocksPerRow, Rows, MaxAccess);
  // A new image's arrays: nothing is given back before its output pass.
  r->Active = false;
  if (r->Count < TBLCoefficientRelease::kMaxArrays) {
    TBLCoefficientRelease::TArray& a = r->Arrays[r->Count++];
    a = TBLCoefficientRelease::TArray{};
    a.Array = array;
    a.RowBytes = size_t{BlocksPerRow} * sizeof(JBLOCK);
  }
  return array;
}

JBLOCKARRAY AccessBlocks(j_common_ptr Info, jvirt_barray_ptr Array, JDIMENSION Start, JDIMENSION Count,
                         boolean Writable) {
  TBLCoefficientRelease* r = ReleaseOf(Info);
  JBLOCKARRAY rows = r->Access(Info, Array, Start, Count, Writable);
  if (r->Active && Writable == FALSE && !r->Passed(Array, Start, rows, Count)) {
    Info->err->msg_code = JERR_BAD_VIRTUAL_ACCESS;
    (*Info->err->error_exit)(Info);
  }
  return rows;
}

// ---- Colour spaces

J_COLOR_SPACE ToLibrary(BLJ_COLOR_SPACE Space) {
  switch (Space) {
    case BLJCS_GRAYSCALE: return JCS_GRAYSCALE;
    case BLJCS_RGB: return JCS_RGB;
    case BLJCS_YCbCr: return JCS_YCbCr;
    case BLJCS_CMYK: return JCS_CMYK;
    case BLJCS_YCCK: return JCS_YCCK;
    default: return JCS_UNKNOWN;
  }
}

BLJ_COLOR_SPACE FromLibrary(J_COLOR_SPACE Space) {
  switch (Space) {
    case JCS_GRAYSCALE: return BLJCS_GRAYSCALE;
    case JCS_RGB:
    case JCS_EXT_RGB:
    case JCS_EXT_BGR: return BLJCS_RGB;
    case JCS_YCbCr: return BLJCS_YCbCr;
    case JCS_CMYK: return BLJCS_CMYK;
    case JCS_YCCK: return BLJCS_YCCK;
    default: return BLJCS_UNKNOWN;
  }
}

// Where the library converts between RGB and the file's components, it
// takes and gives blue-first rows, as the bitmap holds them; RGB-component
// files pass in their own order.
bool LibraryConverts(J_COLOR_SPACE File) { return File == JCS_YCbCr || File == JCS_GRAYSCALE; }

J_DCT_METHOD ToLibrary(BLJ_DCT_METHOD Method) {
  switch (Method) {
    case BLJDCT_IFAST: return JDCT_IFAST;
    case BLJDCT_FLOAT: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
  }
}

[[noreturn]] void NotSetUp() { throw EBLException("JPEG codec not set up"); }

}  // namespace

// ---- TBLNativeJPEG

TBLNativeJPEG::TBLNativeJPEG() = default;

TBLNativeJPEG::~TBLNativeJPEG() {
  // Whatever a caller left behind; none of these calls can fail.
  if (dinfo != nullptr) {
    if (dinfo->err != nullptr) jpeg_destroy_decompress(dinfo.get());
    delete reinterpret_cast<TBLJpegSourceMgr*>(dinfo->src);
    dinfo->src = nullptr;
  }
  if (cinfo != nullptr) {
    if (cinfo->err != nullptr) jpeg_destroy_compress(cinfo.get());
    delete reinterpret_cast<TBLJpegDestMgr*>(cinfo->dest);
    cinfo->dest = nullptr;
  }
}

void TBLNativeJPEG::RaiseLeft(j_common_ptr Info) {
  // The library's state is undefined after an error: back to the start, so
  // that a kept decompressor reads the next header. This frees the image's
  // memory, saved markers included.
  markers = nullptr;
  if (release != nullptr) release->Reset();
  if (Info != nullptr) jpeg_abort(Info);
  std::exception_ptr pending = std::move(jerr->pending);
  jerr->pending = nullptr;
  // A callback's exception is not the library's error.
  if (pending) jerr->lastError.clear();
  if (pending) std::rethrow_exception(pending);
  throw EBLJpegException(ErrorText(jerr->pub.msg_code));
}

// -- Error manager

void TBLNativeJPEG::CreateErrorManager(bool* aborting) {
  jerr = std::make_unique<TBLJpegErrorMgr>();
  // Nothing is ever shown; the standard table only names the error that
  // ends a read.
  std::memset(&jerr->pub, 0, sizeof jerr->pub);
  jpeg_std_error(&jerr->pub);
  jerr->libraryFormat = jerr->pub.format_message;
  jerr->pub.error_exit = ErrorExit;
  jerr->pub.emit_message = EmitMessage;
  jerr->pub.output_message = OutputMessage;
  jerr->pub.format_message = FormatMessage;
  jerr->pub.reset_error_mgr = ResetErrorMgr;
  jerr->aborting = aborting;
}

void TBLNativeJPEG::FreeErrorManager() { jerr.reset(); }

void TBLNativeJPEG::DisableAbortings() {
  if (jerr != nullptr) jerr->aborting = nullptr;
}

int32_t TBLNativeJPEG::GetNumWarnings() { return jerr != nullptr ? static_cast<int32_t>(jerr->pub.num_warnings) : 0; }

int32_t TBLNativeJPEG::GetErrMsgCode() { return jerr != nullptr ? jerr->pub.msg_code : 0; }

std::string TBLNativeJPEG::ErrorMessage() { return jerr != nullptr ? jerr->lastError : std::string(); }

bool TBLNativeJPEG::DataEnded() {
  return dinfo != nullptr && dinfo->src != nullptr && reinterpret_cast<TBLJpegSourceMgr*>(dinfo->src)->exhausted;
}

// -- Decompression

void TBLNativeJPEG::Decomp_AllocDecompStruct() {
  dinfo = std::make_unique<jpeg_decompress_struct>();
  std::memset(dinfo.get(), 0, sizeof(jpeg_decompress_struct));
  markers = nullptr;
}

void TBLNativeJPEG::Decomp_FreeDecompStruct() {
  if (dinfo == nullptr) return;
  if (dinfo->mem != nullptr && dinfo->err != nullptr) jpeg_destroy_decompress(dinfo.get());
  delete reinterpret_cast<TBLJpegSourceMgr*>(dinfo->src);
  dinfo.reset();
  markers = nullptr;
}

void TBLNativeJPEG::Decomp_SetErrorManager() {
  if (dinfo == nullptr || jerr == nullptr) NotSetUp();
  dinfo->err = &jerr->pub;
}

void TBLNativeJPEG::Decomp_CreateDecompress() {
  if (dinfo == nullptr || jerr == nullptr || dinfo->err != &jerr->pub) NotSetUp();
  // The library clears the record; a source set up before stays.
  jpeg_source_mgr* src = dinfo->src;
  jpeg_progress_mgr* progress = dinfo->progress;
  Run(D(), [&] { jpeg_CreateDecompress(dinfo.get(), JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct)); });
  dinfo->src = src;
  dinfo->progress = progress;
  markers = nullptr;
  if (release == nullptr) release = std::make_unique<TBLCoefficientRelease>();
  release->Reset();
  release->Request = dinfo->mem->request_virt_barray;
  release->Access = dinfo->mem->access_virt_barray;
  dinfo->client_data = release.get();
  dinfo->mem->request_virt_barray = RequestBlocks;
  dinfo->mem->access_virt_barray = AccessBlocks;
}

void TBLNativeJPEG::Decomp_DestroyDecompress() {
  if (dinfo == nullptr || dinfo->err == nullptr) return;
  markers = nullptr;
  jpeg_destroy_decompress(dinfo.get());
}

void TBLNativeJPEG::Decomp_SetupReadStream(vcl::TStream* stream, bool* aborting) {
  if (dinfo == nullptr) NotSetUp();
  if (stream == nullptr) throw EBLException("JPEG codec: no stream");
  TBLJpegSourceMgr* src = reinterpret_cast<TBLJpegSourceMgr*>(dinfo->src);
  if (src == nullptr) {
    // Default-initialised: the 64 KB buffer is filled before it is read, and
    // clearing it was a visible share of a parameter read.
    src = new TBLJpegSourceMgr;
    dinfo->src = &src->pub;
  }
  src->pub.init_source = InitSource;
  src->pub.fill_input_buffer = FillInputBuffer;
  src->pub.skip_input_data = SkipInputData;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = TermSource;
  src->pub.bytes_in_buffer = 0;
  src->pub.next_input_byte = nullptr;
  src->stream = stream;
  src->aborting = aborting;
  // A kept codec had its flag cleared before the last finish; errors of
  // this stream count again.
  if (jerr != nullptr) jerr->aborting = aborting;
  src->startOfFile = true;
  src->exhausted = false;
  std::memset(&src->scanMonitor, 0, sizeof src->scanMonitor);
  src->scanMonitor.progress_monitor = MonitorScans;
  dinfo->progress = &src->scanMonitor;
  if (dinfo->mem != nullptr) {
    const int64_t size = stream->Size();
    const int64_t position = stream->Position();
    const int64_t left = size >= 0 && position >= 0 && size > position ? size - position : 0;
    dinfo->mem->max_memory_to_use = static_cast<long>(CoefficientMemoryBacked(left));
  }
}

void TBLNativeJPEG::Decomp_CleanupReadStream() {
  if (dinfo == nullptr) return;
  dinfo->progress = nullptr;
  delete reinterpret_cast<TBLJpegSourceMgr*>(dinfo->src);
  dinfo->src = nullptr;
}

void TBLNativeJPEG::Decomp_ReadHeader(bool requireImage) {
  if (dinfo == nullptr || dinfo->src == nullptr) NotSetUp();
  markers = nullptr;
  if (release != nullptr) release->Reset();
  int result = JPEG_SUSPENDED;
  Run(D(), [&] {
    // Whatever the previous image left (rows never read, a finish never
    // called), a kept decompressor starts the next header from scratch;
    // tables read before stay.
    jpeg_abort_decompress(dinfo.get());
    result = jpeg_read_header(dinfo.get(), requireImage ? TRUE : FALSE);
    // A file that ends right after (or inside) its first scan header would
    // decode as grey made from nothing: that is no image.
    if (result == JPEG_HEADER_OK) {
      TBLJpegSourceMgr* src = reinterpret_cast<TBLJpegSourceMgr*>(dinfo->src);
      if (!src->exhausted && dinfo->src->bytes_in_buffer == 0) FillInputBuffer(dinfo.get());
      if (src->exhausted && src->aborting != nullptr)
        FailFlag(*src->aborting, blfkCutShort, "the data ends at the first scan");
    }
  });
}

void TBLNativeJPEG::Decomp_SaveMarkers(int32_t markerCode, int32_t lengthLimit) {
  if (dinfo == nullptr) NotSetUp();
  Run(D(), [&] {
    jpeg_save_markers(dinfo.get(), markerCode, static_cast<unsigned int>(std::clamp<int32_t>(lengthLimit, 0, 0xFFFF)));
  });
}

void TBLNativeJPEG::Decomp_StartDecompress() {
  if (dinfo == nullptr) NotSetUp();
  dinfo->do_fancy_upsampling = fancyUpsampling ? TRUE : FALSE;
  if (release != nullptr) release->Reset();
  Run(D(), [&] { jpeg_start_decompress(dinfo.get()); });
  // The input is all in (the source never suspends); a buffered-image
  // decode may read the rows again.
  if (release != nullptr && dinfo->client_data == release.get()) release->Active = dinfo->buffered_image == FALSE;
}

int32_t TBLNativeJPEG::Decomp_GetOutputWidth() {
  return dinfo != nullptr ? static_cast<int32_t>(dinfo->output_width) : 0;
}
int32_t TBLNativeJPEG::Decomp_GetOutputHeight() {
  return dinfo != nullptr ? static_cast<int32_t>(dinfo->output_height) : 0;
}
int32_t TBLNativeJPEG::Decomp_GetOutputComponents() { return dinfo != nullptr ? dinfo->output_components : 0; }
int32_t TBLNativeJPEG::Decomp_GetOutputScanline() {
  return dinfo != nullptr ? static_cast<int32_t>(dinfo->output_scanline) : 0;
}

int32_t TBLNativeJPEG::Decomp_ReadScanlines(uint8_t** scanlines, int32_t max_lines) {
  if (dinfo == nullptr) NotSetUp();
  if (scanlines == nullptr || max_lines <= 0) return 0;
  JDIMENSION rows = 0;
  Run(D(), [&] { rows = jpeg_read_scanlines(dinfo.get(), scanlines, static_cast<JDIMENSION>(max_lines)); });
  return static_cast<int32_t>(rows);
}

void TBLNativeJPEG::Decomp_FinishDecompress() {
  if (dinfo == nullptr) NotSetUp();
  markers = nullptr;
  if (release != nullptr) release->Reset();
  boolean done = TRUE;
  Run(D(), [&] {
    done = jpeg_finish_decompress(dinfo.get());
    // Finishing early leaves the library waiting for rows that will never
    // be read; start over so that the next header can be read.
    if (!done) jpeg_abort_decompress(dinfo.get());
  });
}

void TBLNativeJPEG::Decomp_SetOutColorSpace(BLJ_COLOR_SPACE colorSpace) {
  if (dinfo == nullptr) NotSetUp();
  J_COLOR_SPACE space = ToLibrary(colorSpace);
  if (space == JCS_RGB && LibraryConverts(dinfo->jpeg_color_space)) space = JCS_EXT_BGR;
  dinfo->out_color_space = space;
}

BLJ_COLOR_SPACE TBLNativeJPEG::Decomp_GetOutColorSpace() {
  return dinfo != nullptr ? FromLibrary(dinfo->out_color_space) : BLJCS_UNKNOWN;
}

BLJ_COLOR_SPACE TBLNativeJPEG::Decomp_GetJpegColorSpace() {
  return dinfo != nullptr ? FromLibrary(dinfo->jpeg_color_space) : BLJCS_UNKNOWN;
}

void TBLNativeJPEG::Decomp_SetDCTMethod(BLJ_DCT_METHOD DCTMethod) {
  if (dinfo == nullptr) NotSetUp();
  dinfo->dct_method = ToLibrary(DCTMethod);
}

uint8_t TBLNativeJPEG::Decomp_GetDensityUnit() { return dinfo != nullptr ? dinfo->density_unit : 0; }
uint16_t TBLNativeJPEG::Decomp_GetXDensity() { return dinfo != nullptr ? dinfo->X_density : 0; }
uint16_t TBLNativeJPEG::Decomp_GetYDensity() { return dinfo != nullptr ? dinfo->Y_density : 0; }
bool TBLNativeJPEG::Decomp_GetProgressiveMode() { return dinfo != nullptr && dinfo->progressive_mode != FALSE; }
int32_t TBLNativeJPEG::Decomp_GetImageWidth() {
  return dinfo != nullptr ? static_cast<int32_t>(dinfo->image_width) : 0;
}
int32_t TBLNativeJPEG::Decomp_GetImageHeight() {
  return dinfo != nullptr ? static_cast<int32_t>(dinfo->image_height) : 0;
}

void TBLNativeJPEG::Decomp_SetScale(int32_t num, int32_t den) {
  if (dinfo == nullptr) NotSetUp();
  // The library checks the factor when it starts.
  dinfo->scale_num = static_cast<unsigned int>(std::max(num, 1));
  dinfo->scale_denom = static_cast<unsigned int>(std::max(den, 1));
}

void TBLNativeJPEG::Decomp_GetMarkerList() { markers = dinfo != nullptr ? dinfo->marker_list : nullptr; }
uint8_t TBLNativeJPEG::GetMarkerID() { return markers != nullptr ? markers->marker : 0; }
const uint8_t* TBLNativeJPEG::GetMarkerData() { return markers != nullptr ? markers->data : nullptr; }
int32_t TBLNativeJPEG::GetMarkerLength() {
  return markers != nullptr ? static_cast<int32_t>(markers->data_length) : 0;
}
void TBLNativeJPEG::GetMarkerNext() {
  if (markers != nullptr) markers = markers->next;
}
bool TBLNativeJPEG::HasMarkers() { return markers != nullptr; }

// -- Compression

void TBLNativeJPEG::Comp_AllocCompStruct() {
  cinfo = std::make_unique<jpeg_compress_struct>();
  std::memset(cinfo.get(), 0, sizeof(jpeg_compress_struct));
  fInColorSpace = BLJCS_UNKNOWN;
}

void TBLNativeJPEG::Comp_FreeCompStruct() {
  if (cinfo == nullptr) return;
  if (cinfo->mem != nullptr && cinfo->err != nullptr) jpeg_destroy_compress(cinfo.get());
  delete reinterpret_cast<TBLJpegDestMgr*>(cinfo->dest);
  cinfo.reset();
}

void TBLNativeJPEG::Comp_SetErrorManager() {
  if (cinfo == nullptr || jerr == nullptr) NotSetUp();
  cinfo->err = &jerr->pub;
}

void TBLNativeJPEG::Comp_CreateCompress() {
  if (cinfo == nullptr || jerr == nullptr || cinfo->err != &jerr->pub) NotSetUp();
  jpeg_destination_mgr* dest = cinfo->dest;
  Run(C(), [&] { jpeg_CreateCompress(cinfo.get(), JPEG_LIB_VERSION, sizeof(jpeg_compress_struct)); });
  cinfo->dest = dest;
}

void TBLNativeJPEG::Comp_DestroyCompress() {
  if (cinfo == nullptr || cinfo->err == nullptr) return;
  jpeg_destroy_compress(cinfo.get());
}

void TBLNativeJPEG::Comp_SetupWriteStream(vcl::TStream* stream, bool* aborting) {
  if (cinfo == nullptr) NotSetUp();
  if (stream == nullptr) throw EBLException("JPEG codec: no stream");
  TBLJpegDestMgr* dest = reinterpret_cast<TBLJpegDestMgr*>(cinfo->dest);
  if (dest == nullptr) {
    dest = new TBLJpegDestMgr();
    cinfo->dest = &dest->pub;
  }
  dest->pub.init_destination = InitDestination;
  dest->pub.empty_output_buffer = EmptyOutputBuffer;
  dest->pub.term_destination = TermDestination;
  dest->stream = stream;
  dest->aborting = aborting;
  if (jerr != nullptr) jerr->aborting = aborting;
}

void TBLNativeJPEG::Comp_CleanupWriteStream() {
  if (cinfo == nullptr) return;
  delete reinterpret_cast<TBLJpegDestMgr*>(cinfo->dest);
  cinfo->dest = nullptr;
}

void TBLNativeJPEG::Comp_SetImageWidth(int32_t imageWidth) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->image_width = static_cast<JDIMENSION>(std::max(imageWidth, 0));
}

void TBLNativeJPEG::Comp_SetImageHeight(int32_t imageHeight) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->image_height = static_cast<JDIMENSION>(std::max(imageHeight, 0));
}

void TBLNativeJPEG::Comp_SetInputComponents(int32_t inputComponents) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->input_components = inputComponents;
}

void TBLNativeJPEG::Comp_SetInColorSpace(BLJ_COLOR_SPACE colorSpace) {
  if (cinfo == nullptr) NotSetUp();
  // The library's own choice for RGB rows waits for the file's colour space
  // (Comp_StartCompress).
  fInColorSpace = colorSpace;
  cinfo->in_color_space = ToLibrary(colorSpace);
}

void TBLNativeJPEG::Comp_SetColorSpace(BLJ_COLOR_SPACE colorSpace) {
  if (cinfo == nullptr) NotSetUp();
  Run(C(), [&] { jpeg_set_colorspace(cinfo.get(), ToLibrary(colorSpace)); });
}

void TBLNativeJPEG::Comp_SetDefaults() {
  if (cinfo == nullptr) NotSetUp();
  Run(C(), [&] { jpeg_set_defaults(cinfo.get()); });
}

void TBLNativeJPEG::Comp_SetDensityUnit(uint8_t densityUnit) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->density_unit = densityUnit;
}

void TBLNativeJPEG::Comp_SetXDensity(uint16_t XDensity) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->X_density = XDensity;
}

void TBLNativeJPEG::Comp_SetYDensity(uint16_t YDensity) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->Y_density = YDensity;
}

void TBLNativeJPEG::Comp_SetDCTMethod(BLJ_DCT_METHOD DCTMethod) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->dct_method = ToLibrary(DCTMethod);
}

void TBLNativeJPEG::Comp_SetOptimizeCoding(bool optimizeCoding) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->optimize_coding = optimizeCoding ? TRUE : FALSE;
}

void TBLNativeJPEG::Comp_SetSmoothingFactor(int32_t smoothingFactor) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->smoothing_factor = std::clamp(smoothingFactor, 0, 100);
}

void TBLNativeJPEG::Comp_SetQuality(int32_t quality, bool baseline) {
  if (cinfo == nullptr) NotSetUp();
  Run(C(), [&] { jpeg_set_quality(cinfo.get(), quality, baseline ? TRUE : FALSE); });
}

void TBLNativeJPEG::Comp_SetSampleFactor(int32_t componentIndex, int32_t H, int32_t V) {
  if (cinfo == nullptr) NotSetUp();
  if (cinfo->comp_info == nullptr || componentIndex < 0 || componentIndex >= cinfo->num_components)
    throw EBLException("JPEG codec: no component " + std::to_string(componentIndex));
  // The library checks the factors when it starts.
  cinfo->comp_info[componentIndex].h_samp_factor = H;
  cinfo->comp_info[componentIndex].v_samp_factor = V;
}

void TBLNativeJPEG::Comp_SetWriteJFIFHeader(bool writeJFIFHeader) {
  if (cinfo == nullptr) NotSetUp();
  cinfo->write_JFIF_header = writeJFIFHeader ? TRUE : FALSE;
}

void TBLNativeJPEG::Comp_SimpleProgression() {
  if (cinfo == nullptr) NotSetUp();
  Run(C(), [&] { jpeg_simple_progression(cinfo.get()); });
}

void TBLNativeJPEG::Comp_StartCompress(bool writeAllTables) {
  if (cinfo == nullptr || cinfo->dest == nullptr) NotSetUp();
  cinfo->in_color_space = ToLibrary(fInColorSpace);
  if (fInColorSpace == BLJCS_RGB && LibraryConverts(cinfo->jpeg_color_space)) cinfo->in_color_space = JCS_EXT_BGR;
  Run(C(), [&] { jpeg_start_compress(cinfo.get(), writeAllTables ? TRUE : FALSE); });
}

void TBLNativeJPEG::Comp_WriteMarker(int32_t markerID, const uint8_t* markerPtr, int32_t markerLength) {
  if (cinfo == nullptr) NotSetUp();
  // The library refuses lengths over 65533 itself.
  if (markerLength < 0 || (markerPtr == nullptr && markerLength > 0))
    throw EBLException("JPEG codec: bad marker length " + std::to_string(markerLength));
  Run(C(), [&] {
    jpeg_write_marker(cinfo.get(), markerID, markerPtr, static_cast<unsigned int>(markerLength));
  });
}

int32_t TBLNativeJPEG::Comp_GetNextScanlineIndex() {
  return cinfo != nullptr ? static_cast<int32_t>(cinfo->next_scanline) : 0;
}

int32_t TBLNativeJPEG::Comp_WriteScanlines(uint8_t** scanlines, int32_t maxLines) {
  if (cinfo == nullptr) NotSetUp();
  if (scanlines == nullptr || maxLines <= 0) return 0;
  JDIMENSION rows = 0;
  Run(C(), [&] { rows = jpeg_write_scanlines(cinfo.get(), scanlines, static_cast<JDIMENSION>(maxLines)); });
  return static_cast<int32_t>(rows);
}

void TBLNativeJPEG::Comp_FinishCompress() {
  if (cinfo == nullptr) NotSetUp();
  Run(C(), [&] { jpeg_finish_compress(cinfo.get()); });
}

// ---- Holder

const TBLNativeJPEGAccess* NativeJPEGAccess() {
  static const TBLNativeJPEGAccess access{[]() -> std::unique_ptr<TBLGenericJPEG> {
    return std::make_unique<TBLNativeJPEG>();
  }};
  return &access;
}

}  // namespace bl
