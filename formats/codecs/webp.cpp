#include "formats/codecs/webp.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <csignal>
#include <mutex>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "bitmap/bitmap.h"
#include "bitmap/resample_internal.h"
#include "bitmap/vcl_bitmap_bytes.h"
#include "formats/codecs/webp_library.h"
#include "formats/codecs/wic.h"
#include "foundation/defs.h"
#include "foundation/large_blocks.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "foundation/system_info.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// A stretch of a regular file mapped for reading, for a decoder that goes
// through it from front to back: the pages it has passed can be let go
// (should it look at one again, it comes back from the file unchanged), so
// that only the stretch in use takes memory, however large the file. A
// mapped file that another program shortens meanwhile would raise a bus
// error at the first page past its new end; those pages turn into zeros
// instead and the mapping counts as no longer intact, which fails the read.
class TMappedFile {
public:
  // Maps Length bytes from Offset of the file open as Fd; Data() is null
  // where that cannot be done (the caller then reads).
  TMappedFile(int Fd, int64_t Offset, size_t Length);
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;
  ~TMappedFile();

  const uint8_t* Data() const { return fData; }
  // The bytes before Offset are not needed for now.
  void LetGo(size_t Offset);
  // Whether every byte read came from the file as it was when mapped: not
  // cut short, not rewritten.
  bool Intact() const;

  struct TSlot;

private:
  int fFd = -1;
  uint8_t* fBase = nullptr;
  const uint8_t* fData = nullptr;
  size_t fMapped = 0;
  size_t fLead = 0;
  int64_t fEnd = 0;
  struct stat fStat {};
  TSlot* fSlot = nullptr;
};

// The mappings a bus error may hit: few, as only loads in progress hold one.
struct TMappedFile::TSlot {
  std::atomic<bool> Taken{false};
  // Begin is set last and cleared first: a non-zero Begin comes with its End.
  std::atomic<uintptr_t> Begin{0};
  std::atomic<uintptr_t> End{0};
  std::atomic<bool> Cut{false};
};

// The system's page: mappings start and end on it (kept from the first
// mapping on, the bus error handler reads it too).
size_t SmallPage() {
  static const size_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return page;
}
constexpr int kMappedSlots = 32;
TMappedFile::TSlot* MappedSlots() {
  static TMappedFile::TSlot slots[kMappedSlots];
  return slots;
}
struct sigaction gEarlierBusHandler {};
std::mutex gBusHandlerLock;

// A bus error in a mapping of ours: from the faulting page to the mapping's
// end the file is gone, so zeros take its place and the load learns of it
// afterwards. Any other goes where it went before.
void OnBusError(int Signal, siginfo_t* Info, void* Context) {
  const auto at = reinterpret_cast<uintptr_t>(Info != nullptr ? Info->si_addr : nullptr);
  TMappedFile::TSlot* slots = MappedSlots();
  for (int i = 0; i < kMappedSlots; ++i) {
    const uintptr_t begin = slots[i].Begin.load(std::memory_order_acquire);
    const uintptr_t end = slots[i].End.load(std::memory_order_relaxed);
    if (begin == 0 || at < begin || at >= end) continue;
    const uintptr_t page = at & ~uintptr_t{SmallPage() - 1};
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      slots[i].Cut.store(true, std::memory_order_relaxed);
      return;
    }
  }
  const struct sigaction& earlier = gEarlierBusHandler;
  if ((earlier.sa_flags & SA_SIGINFO) != 0 && earlier.sa_sigaction != nullptr) {
    earlier.sa_sigaction(Signal, Info, Context);
  } else if (earlier.sa_handler != SIG_DFL && earlier.sa_handler != SIG_IGN && earlier.sa_handler != nullptr) {
    earlier.sa_handler(Signal);
  } else {
    // The fault comes back once this returns and ends the process as it
    // would have without us.
    ::signal(Signal, SIG_DFL);
  }
}

// Puts OnBusError in place unless it is; whatever was there before (a
// crash reporter, a sanitizer) still gets the bus errors that are not ours.
bool GuardBusErrors() {
  std::lock_guard<std::mutex> lock(gBusHandlerLock);
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnBusError) return true;
  gEarlierBusHandler = current;
  struct sigaction mine {};
  mine.sa_sigaction = OnBusError;
  mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&mine.sa_mask);
  return ::sigaction(SIGBUS, &mine, nullptr) == 0;
}

TMappedFile::TMappedFile(int Fd, int64_t Offset, size_t Length) {
  if (Fd < 0 || Offset < 0 || Length == 0 || ::fstat(Fd, &fStat) != 0 || !S_ISREG(fStat.st_mode)) return;
  TSlot* slots = MappedSlots();
  for (int i = 0; i < kMappedSlots && fSlot == nullptr; ++i) {
    bool expected = false;
    if (slots[i].Taken.compare_exchange_strong(expected, true)) fSlot = &slots[i];
  }
  if (fSlot == nullptr || !GuardBusErrors()) return;
  const int64_t aligned = Offset & ~static_cast<int64_t>(SmallPage() - 1);
  fLead = static_cast<size_t>(Offset - aligned);
  fMapped = fLead + Length;
  void* p = ::mmap(nullptr, fMapped, PROT_READ, MAP_PRIVATE, Fd, aligned);
  if (p == MAP_FAILED) return;
  fFd = Fd;
  fBase = static_cast<uint8_t*>(p);
  fEnd = Offset + static_cast<int64_t>(Length);
  fSlot->Cut.store(false, std::memory_order_relaxed);
  fSlot->End.store(reinterpret_cast<uintptr_t>(fBase) + fMapped, std::memory_order_relaxed);
  fSlot->Begin.store(reinterpret_cast<uintptr_t>(fBase), std::memory_order_release);
  fData = fBase + fLead;
}

TMappedFile::~TMappedFile() {
  if (fSlot == nullptr) return;
  fSlot->Begin.store(0, std::memory_order_release);
  if (fBase != nullptr) ::munmap(fBase, fMapped);
  fSlot->Taken.store(false, std::memory_order_release);
}

void TMappedFile::LetGo(size_t Offset) {
  if (fBase == nullptr) return;
  const size_t end = std::min(fLead + Offset, fMapped) & ~(SmallPage() - 1);
  if (end > 0) ::madvise(fBase, end, MADV_DONTNEED);
}

bool TMappedFile::Intact() const {
  if (fBase == nullptr) return false;
  if (fSlot->Cut.load(std::memory_order_relaxed)) return false;
  struct stat now {};
  return ::fstat(fFd, &now) == 0 && now.st_ino == fStat.st_ino && now.st_dev == fStat.st_dev &&
         now.st_size == fStat.st_size && now.st_size >= fEnd && now.st_mtim.tv_sec == fStat.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == fStat.st_mtim.tv_nsec;
}

// What a header needs: the RIFF header, a VP8X chunk or the start of a
// VP8/VP8L frame all lie within the first few dozen bytes, but chunks may
// come first, so a generous prefix is tried before the whole stream.
constexpr int64_t kHeaderPrefix = 64 * 1024;

// From this size on, a whole regular file is mapped rather than read: the
// decoder then takes its pages as it goes and they can be let go behind it.
constexpr int64_t kMapFrom = 256 * 1024;

// The stream's bytes from its position on: the memory of a memory stream
// as it stands, a large regular file mapped, else a block read into (not
// cleared first).
struct TBytes {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  std::unique_ptr<uint8_t[]> Owned;
  std::unique_ptr<TMappedFile> Mapped;
  bool Empty() const { return Size == 0; }
  // The decoder is past the bytes before Offset.
  void LetGo(size_t Offset) const {
    if (Mapped != nullptr) Mapped->LetGo(Offset);
  }
  // Whether the bytes the decoder saw were the file's all along.
  bool Intact() const { return Mapped == nullptr || Mapped->Intact(); }
};

// The bytes of a memory stream without a copy; Wanted bytes from Start,
// which the caller checked lie within the stream.
bool ViewRest(vcl::TStream& Stream, int64_t Start, int64_t Wanted, TBytes& Bytes) {
  if (auto* memory = dynamic_cast<vcl::TCustomMemoryStream*>(&Stream); memory != nullptr) {
    if (memory->Memory() == nullptr) return false;
    Bytes.Data = static_cast<const uint8_t*>(memory->Memory()) + Start;
    Bytes.Size = static_cast<size_t>(Wanted);
    return true;
  }
  return false;
}

// Bytes from the stream's position on: at most Limit (below 0: all); the
// stream ends up after them. Streams that cannot tell their size are read
// until they give nothing.
TBytes ReadRest(vcl::TStream& Stream, int64_t Limit) {
  TBytes bytes;
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  int64_t wanted = size > start ? size - start : 0;
  if (Limit >= 0 && wanted > Limit) wanted = Limit;
  if (wanted > 0) {
    if (ViewRest(Stream, start, wanted, bytes)) {
      Stream.SetPosition(start + wanted);
      return bytes;
    }
    if (auto* handle = dynamic_cast<vcl::THandleStream*>(&Stream);
        handle != nullptr && Limit < 0 && wanted >= kMapFrom && static_cast<uint64_t>(wanted) <= SIZE_MAX) {
      auto mapped = std::make_unique<TMappedFile>(handle->Handle(), start, static_cast<size_t>(wanted));
      if (mapped->Data() != nullptr) {
        bytes.Data = mapped->Data();
        bytes.Size = static_cast<size_t>(wanted);
        bytes.Mapped = std::move(mapped);
        Stream.SetPosition(start + wanted);
        return bytes;
      }
    }
    bytes.Owned = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(wanted));
    bytes.Data = bytes.Owned.get();
    bytes.Size = static_cast<size_t>(std::max<int64_t>(0, Stream.Read(bytes.Owned.get(), wanted)));
    return bytes;
  }
  if (size > 0) return bytes;
  // No size known: read on in blocks.
  std::vector<uint8_t> data;
  uint8_t block[65536];
  for (;;) {
    int64_t want = static_cast<int64_t>(sizeof(block));
    if (Limit >= 0) want = std::min<int64_t>(want, Limit - static_cast<int64_t>(data.size()));
    if (want <= 0) break;
    const int64_t got = Stream.Read(block, want);
    if (got <= 0) break;
    data.insert(data.end(), block, block + got);
  }
  bytes.Size = data.size();
  bytes.Owned = std::make_unique_for_overwrite<uint8_t[]>(bytes.Size);
  bytes.Data = bytes.Owned.get();
  if (bytes.Size > 0) std::memcpy(bytes.Owned.get(), data.data(), bytes.Size);
  return bytes;
}

// Gives a buffer the library allocated back to it, also when the caller
// leaves by an exception.
struct TWebPBuffer {
  uint8_t* Data = nullptr;
  TWebPBuffer() = default;
  TWebPBuffer(const TWebPBuffer&) = delete;
  TWebPBuffer& operator=(const TWebPBuffer&) = delete;
  ~TWebPBuffer() {
    if (Data != nullptr) WebPEntryPoints().WebPFree(Data);
  }
};

struct TLargeBlockFree {
  void operator()(uint8_t* P) const {
    void* p = P;
    FreeLargeBlock(p);
  }
};

bool WebPPlugInAvailable() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->PlugInAvailable({blpiWebP}, false) : WebPAvailable(true, false);
}

// From this many pixels on, the image is made ready on a second thread
// while the library decodes.
constexpr int64_t kInAdvancePixels = int64_t{1} << 20;

// Touches every page of [Begin, End) for writing, so that the faults (and
// the kernel's clearing of fresh pages) happen now rather than under the
// rows being copied. Nothing else uses the memory meanwhile; a byte is
// written back as it was read.
void PrefaultForWriting(uint8_t* Begin, uint8_t* End) {
  constexpr uintptr_t kPage = 4096;
  if (End <= Begin) return;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(Begin) + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(End) & ~(kPage - 1);
#ifdef MADV_POPULATE_WRITE
  if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Older kernels: one byte per page.
  for (uint8_t* p = Begin; p < End; p += kPage) {
    volatile uint8_t* v = p;
    *v = *v;
  }
}

// The bitmap made ready at the decoded size while the library decodes: its
// rows allocated (their pages touched on a second thread) and the alpha
// channel made there too, as the bitmap would make its own. The image the
// bitmap held is set aside first and comes back whole unless Commit is
// called: a failed decode leaves the bitmap as it was.
class TImageInAdvance {
public:
  TImageInAdvance(TBLBitmap& Bitmap, int32_t Width, int32_t Height) : fBitmap(Bitmap) {
    // A bitmap that already has this size and format keeps its memory, and
    // a bitmap over a run-time bitmap, foreign memory or a virtual source
    // is not moved about.
    if ((Bitmap.Width() == Width && Bitmap.Height() == Height && Bitmap.PixelFormat() == bl24RGB &&
         !Bitmap.FullReallocate()) ||
        Bitmap.Location() == blTBitmap || Bitmap.IsVirtual() || Bitmap.IsAlpha() || Bitmap.EncapsulatedFromTBitmap() ||
        Bitmap.EncapsulatedFromMemory())
      return;
    const TBLBitmapOrigin origin = Bitmap.Origin();
    Bitmap.SwitchTo(&fSaved);
    fActive = true;
    // The storage order is the bitmap's own, as a reallocation keeps it.
    if (Bitmap.Origin() != origin) Bitmap.SetOrigin(origin);
    if (!Bitmap.Allocate(Width, Height, bl24RGB, blNoFill, 255)) {
      Restore();
      return;
    }
    uint8_t* memory = Bitmap.Location() == blMemory ? static_cast<uint8_t*>(Bitmap.Memory()) : nullptr;
    const int64_t size = Bitmap.RowLen() * Height;
    const TBLLocation place = Bitmap.Location();
    try {
      fThread = std::thread([this, memory, size, Width, Height, place] {
        if (memory != nullptr) PrefaultForWriting(memory, memory + size);
        try {
          fAlpha = TBLBitmap::CreateAsAlphaChannel(Width, Height, place);
        } catch (...) {
          fAlpha.reset();
        }
      });
    } catch (...) {
      // No thread: the rows fault as they are written.
    }
  }
  TImageInAdvance(const TImageInAdvance&) = delete;
  TImageInAdvance& operator=(const TImageInAdvance&) = delete;
  ~TImageInAdvance() {
    Wait();
    if (fActive) Restore();
  }

  // The decode succeeded: the old image goes, and the prepared alpha
  // channel (null when there is none) is handed over.
  std::unique_ptr<TBLBitmap> Commit() {
    Wait();
    fActive = false;
    fSaved.FreeImage(true);
    return std::move(fAlpha);
  }

private:
  void Wait() {
    if (fThread.joinable()) fThread.join();
  }
  void Restore() {
    fActive = false;
    fAlpha.reset();
    try {
      fSaved.SwitchTo(&fBitmap);
    } catch (...) {
    }
  }

  TBLBitmap& fBitmap;
  TBLBitmap fSaved;
  bool fActive = false;
  std::unique_ptr<TBLBitmap> fAlpha;
  std::thread fThread;
};

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels at a time with byte shuffles, for processors that have
// them: answers how many pixels it did (a multiple of 16) and ANDs their
// alpha values into All.
__attribute__((target("ssse3"))) int32_t SplitRowShuffled(const uint8_t* S, uint8_t* D, uint8_t* A, int32_t Width,
                                                          uint32_t& All) {
  const __m128i colour = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i alpha = _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m128i all = _mm_set1_epi8(-1);
  int32_t x = 0;
  for (; x + 16 <= Width; x += 16, S += 64, D += 48) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 32));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 48));
    // Twelve colour bytes from each load, packed into three stores.
    const __m128i c0 = _mm_shuffle_epi8(v0, colour), c1 = _mm_shuffle_epi8(v1, colour);
    const __m128i c2 = _mm_shuffle_epi8(v2, colour), c3 = _mm_shuffle_epi8(v3, colour);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(D), _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(D + 16), _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(D + 32), _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
    const __m128i a01 = _mm_unpacklo_epi32(_mm_shuffle_epi8(v0, alpha), _mm_shuffle_epi8(v1, alpha));
    const __m128i a23 = _mm_unpacklo_epi32(_mm_shuffle_epi8(v2, alpha), _mm_shuffle_epi8(v3, alpha));
    const __m128i a = _mm_unpacklo_epi64(a01, a23);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(A + x), a);
    all = _mm_and_si128(all, a);
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_set1_epi8(-1))) != 0xFFFF) All = 0;
  return x;
}

bool HasByteShuffles() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

// One row of four-byte pixels into three-byte pixels and their alpha;
// answers the AND of the alpha values. Bytes after the last pixel of the
// destination row (row padding) are not written.
uint8_t SplitRow(const uint8_t* S, uint8_t* D, uint8_t* A, int32_t Width) {
  int32_t x = 0;
  uint32_t all = 0xFFFFFFFFu;
#if defined(__x86_64__) || defined(__i386__)
  if (HasByteShuffles()) {
    x = SplitRowShuffled(S, D, A, Width, all);
    S += int64_t{x} * 4;
    D += int64_t{x} * 3;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Four pixels at a time: three words of colour, one of alpha.
    for (; x + 4 <= Width; x += 4, S += 16, D += 12) {
      uint32_t p[4];
      std::memcpy(p, S, sizeof p);
      const uint32_t alpha = (p[0] >> 24) | (p[1] >> 24 << 8) | (p[2] >> 24 << 16) | (p[3] & 0xFF000000u);
      const uint32_t colour[3] = {(p[0] & 0xFFFFFFu) | (p[1] << 24), ((p[1] >> 8) & 0xFFFFu) | (p[2] << 16),
                                  ((p[2] >> 16) & 0xFFu) | (p[3] << 8)};
      std::memcpy(D, colour, sizeof colour);
      std::memcpy(A + x, &alpha, sizeof alpha);
      all &= alpha;
    }
  }
  uint8_t result = all == 0xFFFFFFFFu ? 255 : 0;
  for (; x < Width; ++x, S += 4, D += 3) {
    D[0] = S[0];
    D[1] = S[1];
    D[2] = S[2];
    A[x] = S[3];
    result &= S[3];
  }
  return result;
}

// The decoded rows split into bl24RGB pixels and an alpha channel (Prepared
// when it fits the bitmap), in bands of rows on several threads where the
// settings allow and the rows live in memory.
bool SplitIntoAlphaChannel(const uint8_t* Decoded, int32_t Width, int32_t Height, TBLBitmap& Bitmap,
                           std::unique_ptr<TBLBitmap> Prepared) {
  if (!Bitmap.Allocate(Width, Height, bl24RGB, blNoFill, 255)) return false;
  // Where the bitmap would put a channel of its own.
  const TBLLocation place = Bitmap.Location() == blTBitmap ? blMemory : Bitmap.Location();
  if (Prepared != nullptr && Prepared->Width() == Width && Prepared->Height() == Height &&
      Prepared->PixelFormat() == bl8g && Prepared->Location() == place && Bitmap.AlphaChannelOpt() == nullptr)
    Bitmap.ReplaceAlphaChannel(std::move(Prepared));
  TBLBitmap* alpha = Bitmap.AlphaChannel();
  if (alpha == nullptr || alpha->Width() != Width || alpha->Height() != Height || alpha->PixelFormat() != bl8g)
    return false;
  const bool sharable = resample::RowsSharable(&Bitmap) && resample::RowsSharable(alpha);
  const int32_t threads = sharable ? ImageProcThreadCount(Width, Height) : 1;
  std::atomic<bool> full{true};
  std::atomic<bool> complete{true};
  resample::RunRowBands(threads, Height, [&](int32_t First, int32_t Count, int32_t) {
    uint8_t all = 255;
    for (int32_t y = First; y < First + Count; ++y) {
      auto* d = static_cast<uint8_t*>(Bitmap.GetScanline(y));
      auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
      if (d == nullptr || a == nullptr) {
        complete = false;
        return;
      }
      all &= SplitRow(Decoded + int64_t{y} * Width * 4, d, a, Width);
    }
    if (all != 255) full = false;
  });
  if (!complete) return false;
  alpha->SetFull(full);
  return true;
}

// WebP's own limit on a canvas side, and more frames than any real
// animation has: the imaging component's codec refuses beyond both too.
constexpr uint32_t kMaxCanvasSide = 16383;
constexpr uint32_t kMaxFrames = 1u << 16;

// Whether the extended header announces an animation. Its chunk (VP8X)
// comes first, right after the RIFF header, so a prefix tells.
bool IsAnimatedWebP(const TBytes& Data) {
  const uint8_t* d = Data.Data;
  return Data.Size >= 21 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0 &&
         std::memcmp(d + 12, "VP8X", 4) == 0 && (d[20] & 0x02) != 0;
}

struct TAnimationHeader {
  uint32_t Width = 0, Height = 0, FrameCount = 0;
};

// The canvas and frame count of an animation. The demuxer reads the whole
// file and refuses one that is cut short or damaged in its chunks.
TAnimationHeader ReadAnimationHeader(const TWebPAnimEntryPoints& Anim, const TBytes& Data) {
  const WebPData data{Data.Data, Data.Size};
  WebPDemuxer* demux = Anim.WebPDemuxInternal(&data, 0, nullptr, WEBP_DEMUX_ABI_VERSION);
  if (demux == nullptr) throw EBLException("WebP read error");
  TAnimationHeader header;
  header.Width = Anim.WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  header.Height = Anim.WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  header.FrameCount = Anim.WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
  Anim.WebPDemuxDelete(demux);
  if (header.Width == 0 || header.Height == 0 || header.Width > kMaxCanvasSide || header.Height > kMaxCanvasSide ||
      header.FrameCount == 0 || header.FrameCount > kMaxFrames)
    throw EBLException("WebP read error");
  return header;
}

// The library's animation decoder: frames are composed onto the canvas in
// order (blending and disposal as the file says, the background left
// transparent), so frame N is the canvas after N + 1 steps.
class TAnimationDecoder {
public:
  TAnimationDecoder(const TWebPAnimEntryPoints& Anim, const TBytes& Data) : fAnim(Anim) {
    WebPAnimDecoderOptions options;
    if (!fAnim.WebPAnimDecoderOptionsInitInternal(&options, WEBP_DEMUX_ABI_VERSION))
      throw EBLException("WebP decode error");
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    const WebPData data{Data.Data, Data.Size};
    fDecoder = fAnim.WebPAnimDecoderNewInternal(&data, &options, WEBP_DEMUX_ABI_VERSION);
    if (fDecoder == nullptr || !fAnim.WebPAnimDecoderGetInfo(fDecoder, &fInfo)) {
      Release();
      throw EBLException("WebP decode error");
    }
  }
  TAnimationDecoder(const TAnimationDecoder&) = delete;
  TAnimationDecoder& operator=(const TAnimationDecoder&) = delete;
  ~TAnimationDecoder() { Release(); }

  const WebPAnimInfo& Info() const { return fInfo; }

  // The canvas (Width x Height BGRA, straight alpha, top row first) with
  // frame Index composed; it belongs to the decoder.
  const uint8_t* Compose(uint32_t Index) {
    uint8_t* canvas = nullptr;
    for (uint32_t i = 0; i <= Index; ++i) {
      int timestamp = 0;
      if (!fAnim.WebPAnimDecoderGetNext(fDecoder, &canvas, &timestamp) || canvas == nullptr)
        throw EBLException("WebP decode error");
    }
    return canvas;
  }

private:
  void Release() {
    if (fDecoder != nullptr) fAnim.WebPAnimDecoderDelete(fDecoder);
    fDecoder = nullptr;
  }

  const TWebPAnimEntryPoints& fAnim;
  WebPAnimDecoder* fDecoder = nullptr;
  WebPAnimInfo fInfo{};
};

// The image the bitmap held, set aside while a new one is decoded into its
// rows; it comes back whole unless Commit is called.
class TImageAside {
public:
  explicit TImageAside(TBLBitmap& Bitmap) : fBitmap(Bitmap) {
    const TBLBitmapOrigin origin = Bitmap.Origin();
    Bitmap.SwitchTo(&fSaved);
    fActive = true;
    if (Bitmap.Origin() != origin) Bitmap.SetOrigin(origin);
  }
  TImageAside(const TImageAside&) = delete;
  TImageAside& operator=(const TImageAside&) = delete;
  ~TImageAside() {
    if (!fActive) return;
    try {
      fSaved.SwitchTo(&fBitmap);
    } catch (...) {
    }
  }
  void Commit() {
    fActive = false;
    fSaved.FreeImage(true);
  }

private:
  TBLBitmap& fBitmap;
  TBLBitmap fSaved;
  bool fActive = false;
};

// The bitmap's rows as one block the library can write: the top row and
// the distance to the next (negative when stored bottom up). Null when the
// rows live in a file or in fragments.
uint8_t* ContiguousRows(TBLBitmap& Bitmap, int32_t Width, int32_t Height, int32_t Bpp, int64_t& Stride,
                        size_t& Size) {
  if (Bitmap.Location() != blMemory || Bitmap.Memory() == nullptr || Bitmap.IsVirtual()) return nullptr;
  auto* top = static_cast<uint8_t*>(Bitmap.GetScanline(0));
  if (top == nullptr) return nullptr;
  Stride = Height > 1 ? static_cast<uint8_t*>(Bitmap.GetScanline(1)) - top : Bitmap.RowLen();
  const int64_t rowBytes = int64_t{Width} * Bpp;
  const int64_t span = Stride < 0 ? -Stride : Stride;
  if (span < rowBytes || span > INT32_MAX || Bitmap.RowLen() < rowBytes) return nullptr;
  if (static_cast<uint8_t*>(Bitmap.GetScanline(Height - 1)) != top + (Height - 1) * Stride) return nullptr;
  Size = static_cast<size_t>(span * (Height - 1) + rowBytes);
  return top;
}

// The incremental decoder, deleted also when the caller leaves by an
// exception.
struct TIncrementalDecoder {
  const TWebPEntryPoints& Webp;
  WebPIDecoder* Decoder = nullptr;
  TIncrementalDecoder(const TWebPEntryPoints& W, WebPIDecoder* D) : Webp(W), Decoder(D) {}
  TIncrementalDecoder(const TIncrementalDecoder&) = delete;
  TIncrementalDecoder& operator=(const TIncrementalDecoder&) = delete;
  ~TIncrementalDecoder() {
    if (Decoder != nullptr) Webp.WebPIDelete(Decoder);
  }
};

bool HasIncrementalDecoder(const TWebPEntryPoints& Webp) {
  return Webp.WebPINewRGB != nullptr && Webp.WebPIUpdate != nullptr && Webp.WebPIDecGetRGB != nullptr &&
         Webp.WebPIDelete != nullptr;
}

// The image data go to the incremental decoder in pieces of about this
// many rows' worth: only such a band of decoded rows waits for Rows at a
// time, whatever share of the file the image data are (an alpha chunk in
// front may be most of it), while the decoder's restarts at the end of a
// piece (a lossless stream goes back to its last saved row, at most 16
// rows up) cost little. From a mapped file, the pieces also bound how much
// of it is resident.
constexpr int64_t kRowsPerPiece = 256;
constexpr size_t kMinPiece = 64 * 1024;

// Where the image data chunk (lossy or lossless) of a RIFF file starts, and
// how long it is; the whole of Data when no such chunk is found (the
// decoder then judges the file).
void ImageDataSpan(const TBytes& Data, size_t& Start, size_t& Length) {
  Start = 0;
  Length = Data.Size;
  const uint8_t* d = Data.Data;
  if (Data.Size < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0) return;
  size_t at = 12;
  while (Data.Size - at >= 8) {
    const uint32_t size = GetLE32(d + at + 4);
    if (std::memcmp(d + at, "VP8 ", 4) == 0 || std::memcmp(d + at, "VP8L", 4) == 0) {
      Start = at + 8;
      Length = std::min<size_t>(size, Data.Size - Start);
      return;
    }
    const size_t step = 8 + size_t{size} + (size & 1);
    if (step > Data.Size - at) return;
    at += step;
  }
}

// Feeds Data to Decoder: all that comes before the image data at once,
// then the image data in pieces; after each, the rows finished since the
// last call go to Rows(First, End). Answers whether the whole image was
// decoded: a file cut short or damaged answers false.
template <typename TRows>
bool DecodeInPieces(const TWebPEntryPoints& Webp, WebPIDecoder* Decoder, const TBytes& Data, int32_t Height,
                    TRows&& Rows) {
  size_t imageStart = 0, imageLength = 0;
  ImageDataSpan(Data, imageStart, imageLength);
  const size_t piece = std::max<size_t>(
      kMinPiece, static_cast<size_t>(static_cast<double>(imageLength) * kRowsPerPiece / std::max(Height, 1)));
  size_t fed = std::min(imageStart, Data.Size);
  int32_t done = 0;
  for (;;) {
    fed = Data.Size - fed > piece ? fed + piece : Data.Size;
    const VP8StatusCode status = Webp.WebPIUpdate(Decoder, Data.Data, fed);
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) return false;
    int lastY = 0;
    if (Webp.WebPIDecGetRGB(Decoder, &lastY, nullptr, nullptr, nullptr) != nullptr) {
      lastY = std::min(lastY, Height);
      if (lastY > done) {
        Rows(done, lastY);
        done = lastY;
      }
    }
    if (status == VP8_STATUS_OK) return done == Height;
    if (fed == Data.Size) return false;
    // The bytes fed so far stay in place for the decoder, but from a
    // mapped file only the pages it reads again come back.
    Data.LetGo(fed);
  }
}

// A block of address space for the decoded four-byte rows, of which only a
// band is ever backed by memory: rows are split out as they are finished,
// and their pages then move on to rows the decoder has yet to reach, so
// that the same few pages serve the whole image (nothing to clear or fault
// in again); pages that cannot move are given back.
class TRowWindow {
public:
  explicit TRowWindow(size_t Size) : fSize(Size) {
    // Aligned to large pages and asking for them: pages move a whole page
    // table entry at a time, and the first band faults in a few steps.
    fMapped = Size + kLargePage;
    void* p = ::mmap(nullptr, fMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    fBase = static_cast<uint8_t*>(p);
    fData = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + kLargePage - 1) & ~(kLargePage - 1));
    ::madvise(fData, Size, MADV_HUGEPAGE);
  }
  TRowWindow(const TRowWindow&) = delete;
  TRowWindow& operator=(const TRowWindow&) = delete;
  ~TRowWindow() {
    if (fBase != nullptr) ::munmap(fBase, fMapped);
  }
  uint8_t* Data() const { return fData; }

  // The bytes before Done are split out and never written again; the
  // decoder writes nothing from Front on yet.
  void Passed(size_t Done, size_t Front) {
    const size_t done = std::min(Done, fSize) & ~(kLargePage - 1);
    if (done <= fPassed) return;
    size_t count = done - fPassed;
    const size_t target = std::max((Front + kLargePage - 1) & ~(kLargePage - 1), fAhead);
    if (fMove && target < fSize) {
      // The source stays mapped, empty: a late write there lands on a
      // fresh page and harms nothing.
      const size_t fit = std::min(count, (fSize - target) & ~(kLargePage - 1));
      if (fit > 0 && ::mremap(fData + fPassed, fit, fit, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                              fData + target) != MAP_FAILED) {
        fAhead = target + fit;
        fPassed += fit;
        count -= fit;
      } else if (fit > 0) {
        // An older system: the pages go back instead.
        fMove = false;
      }
    }
    if (count > 0) ::madvise(fData + fPassed, count, MADV_DONTNEED);
    fPassed = done;
  }

private:
  static constexpr size_t kLargePage = size_t{2} << 20;
  uint8_t* fBase = nullptr;
  uint8_t* fData = nullptr;
  size_t fMapped = 0;
  size_t fSize = 0;
  size_t fPassed = 0;
  // Where the pages moved so far end.
  size_t fAhead = 0;
  bool fMove = true;
};

// How far below its finished rows the decoder may still be writing (a lossy
// image finishes a row once the next is there).
constexpr int64_t kRowsInProgress = 64;

// A still image with alpha into bl24RGB pixels and an alpha channel beside
// them: the incremental decoder writes four-byte rows into a window, and
// each band of finished rows is split into the bitmap as soon as it is
// there, so that the four-byte image never exists whole. Answers false,
// with the bitmap as it was, where the road does not apply; a file that
// does not decode raises, leaving the bitmap as it was.
bool DecodeSplitInPieces(const TWebPEntryPoints& Webp, const TBytes& Data, int32_t Width, int32_t Height,
                         TBLBitmap& Bitmap) {
  if (!HasIncrementalDecoder(Webp)) return false;
  const int64_t stride = int64_t{Width} * 4;
  const int64_t bytes = stride * Height;
  if (stride > INT32_MAX || static_cast<uint64_t>(bytes) > SIZE_MAX) return false;
  TRowWindow window(static_cast<size_t>(bytes));
  if (window.Data() == nullptr) return false;
  TImageAside aside(Bitmap);
  if (!Bitmap.Allocate(Width, Height, bl24RGB, blNoFill, 255)) return false;
  // The channel is made unfilled: every byte of it is written below.
  Bitmap.ReplaceAlphaChannel(TBLBitmap::CreateAsAlphaChannel(Width, Height, Bitmap.Location(), /*Opaque*/ false));
  TBLBitmap* alpha = Bitmap.AlphaChannel();
  if (alpha == nullptr || alpha->Width() != Width || alpha->Height() != Height || alpha->PixelFormat() != bl8g)
    return false;
  TIncrementalDecoder decoder{Webp, Webp.WebPINewRGB(MODE_BGRA, window.Data(), static_cast<size_t>(bytes),
                                                    static_cast<int>(stride))};
  if (decoder.Decoder == nullptr) return false;
  uint8_t all = 255;
  bool complete = true;
  const bool decoded = DecodeInPieces(Webp, decoder.Decoder, Data, Height, [&](int32_t First, int32_t End) {
    for (int32_t y = First; y < End && complete; ++y) {
      auto* d = static_cast<uint8_t*>(Bitmap.GetScanline(y));
      auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
      if (d == nullptr || a == nullptr) {
        complete = false;
        break;
      }
      all &= SplitRow(window.Data() + y * stride, d, a, Width);
    }
    // The decoder never writes above its finished rows again.
    window.Passed(static_cast<size_t>(End * stride), static_cast<size_t>((End + kRowsInProgress) * stride));
  });
  if (!decoded || !complete || !Data.Intact()) throw EBLException("WebP decode error");
  Bitmap.SetFull(false);
  alpha->SetFull(all == 255);
  aside.Commit();
  return true;
}

// The fast road for a still image: the library decodes straight into the
// bitmap's rows, four bytes when they are the pixel format (bl32RGB) and
// three when the file has no alpha (bl24RGB without an alpha channel).
// Answers false, with the bitmap as it was,
// where the road does not apply (a file with alpha split into a channel,
// rows in a file or in fragments, a library without these calls); a file
// that does not decode raises.
bool DecodeIntoRows(const TWebPEntryPoints& Webp, const TBytes& Data, TBLBitmap& Bitmap, bool AlphaChannel,
                    int32_t& Width, int32_t& Height) {
  if (Webp.WebPGetFeaturesInternal == nullptr || Webp.WebPDecodeBGRInto == nullptr ||
      Webp.WebPDecodeBGRAInto == nullptr)
    return false;
  WebPBitstreamFeatures features{};
  if (Webp.WebPGetFeaturesInternal(Data.Data, Data.Size, &features, WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK)
    throw EBLException("WebP decode error");
  if (features.has_animation || features.width <= 0 || features.height <= 0) return false;
  // The bitmaps the other roads leave alone are left to them.
  if (Bitmap.Location() == blTBitmap || Bitmap.IsVirtual() || Bitmap.IsAlpha() || Bitmap.EncapsulatedFromTBitmap() ||
      Bitmap.EncapsulatedFromMemory())
    return false;
  if (AlphaChannel && features.has_alpha) {
    if (!DecodeSplitInPieces(Webp, Data, features.width, features.height, Bitmap)) return false;
    Width = features.width;
    Height = features.height;
    return true;
  }
  TImageAside aside(Bitmap);
  const TBLPixelFormat format = AlphaChannel ? bl24RGB : bl32RGB;
  const int32_t bpp = AlphaChannel ? 3 : 4;
  // The bitmap places the rows by their size, as it would for any reader.
  if (!Bitmap.Allocate(features.width, features.height, format, blNoFill, 255)) return false;
  int64_t stride = 0;
  size_t size = 0;
  uint8_t* rows = ContiguousRows(Bitmap, features.width, features.height, bpp, stride, size);
  if (rows == nullptr) return false;
  if (Data.Mapped != nullptr && features.format == 2 && HasIncrementalDecoder(Webp)) {
    // A lossless image from a mapped file, straight into the rows in
    // pieces, so that the file's pages go behind the decoder (it reads
    // the image data once, front to back).
    TIncrementalDecoder decoder{
        Webp, Webp.WebPINewRGB(AlphaChannel ? MODE_BGR : MODE_BGRA, rows, size, static_cast<int>(stride))};
    if (decoder.Decoder == nullptr ||
        !DecodeInPieces(Webp, decoder.Decoder, Data, features.height, [](int32_t, int32_t) {}))
      throw EBLException("WebP decode error");
  } else {
    const auto into = AlphaChannel ? Webp.WebPDecodeBGRInto : Webp.WebPDecodeBGRAInto;
    if (into(Data.Data, Data.Size, rows, size, static_cast<int>(stride)) == nullptr)
      throw EBLException("WebP decode error");
  }
  if (!Data.Intact()) throw EBLException("WebP decode error");
  Bitmap.SetFull(false);
  if (AlphaChannel) {
    // A file without alpha gets no alpha channel: an opaque one would
    // only take a byte a pixel.
    if (Bitmap.AlphaChannelOpt() != nullptr) Bitmap.RemoveAlphaChannel(false, 0);
  } else {
    Bitmap.SetAlphaLocation(iaRGBA);
  }
  aside.Commit();
  Width = features.width;
  Height = features.height;
  return true;
}

// How far an honest file grows into the bitmap (four bytes a pixel
// whatever the road). A flat canvas of WebP's largest size, 16383 x 16383,
// takes 10,308 bytes lossless (104,000 bitmap bytes for each) and 477,538
// at the lowest lossy quality (2,250 for each); a flat 4000 x 4000 one 680
// lossless (94,000). An animation of two flat 4000 x 4000 frames takes
// 1,428 bytes lossless (45,000 canvas bytes for each) and 58,568 lossy;
// its frames may be either kind, so it is judged as lossless. A screenshot
// of two windows on a flat desktop stays well below all of these.
constexpr int64_t kLosslessExpansion = 131072;
constexpr int64_t kLossyExpansion = 4096;

int64_t MaxExpansion(const TWebPEntryPoints& Webp, const TBytes& Data, bool Animated) {
  if (Animated || Webp.WebPGetFeaturesInternal == nullptr) return kLosslessExpansion;
  WebPBitstreamFeatures features{};
  if (Webp.WebPGetFeaturesInternal(Data.Data, Data.Size, &features, WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK)
    return kLosslessExpansion;
  return features.format == 1 ? kLossyExpansion : kLosslessExpansion;
}

bool ReadWebP(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly, bool AlphaChannel) {
  const TWebPEntryPoints& webp = WebPEntryPoints();
  // The image starts where the stream stands: a WebP image embedded in
  // another file reads like a file of its own.
  const int64_t start = Stream.Position();
  TBytes data = ReadRest(Stream, ParamsOnly ? kHeaderPrefix : -1);
  const bool animated = IsAnimatedWebP(data);
  // The simple decoder answers an animation's canvas size but decodes none
  // of its frames; without the demuxing library the file is refused here
  // already, so that no parameter read promises what no load delivers.
  const TWebPAnimEntryPoints* anim = animated ? WebPAnimEntryPoints() : nullptr;
  if (animated && anim == nullptr) throw EBLException("WebP read error");
  int32_t width = 0, height = 0;
  uint32_t frameCount = 1;
  bool known = false;
  if (!animated) {
    known = !data.Empty() && webp.WebPGetInfo(data.Data, data.Size, &width, &height) != 0;
    if (!known && ParamsOnly && static_cast<int64_t>(data.Size) == kHeaderPrefix) {
      // The header lies further in: the whole stream answers as a load would.
      Stream.SetPosition(start);
      data = ReadRest(Stream, -1);
      known = !data.Empty() && webp.WebPGetInfo(data.Data, data.Size, &width, &height) != 0;
    }
  } else {
    // The frames are counted over the whole file.
    if (ParamsOnly && static_cast<int64_t>(data.Size) == kHeaderPrefix) {
      Stream.SetPosition(start);
      data = ReadRest(Stream, -1);
    }
    const TAnimationHeader header = ReadAnimationHeader(*anim, data);
    width = static_cast<int32_t>(header.Width);
    height = static_cast<int32_t>(header.Height);
    frameCount = header.FrameCount;
    known = true;
  }
  if (!known || width <= 0 || height <= 0) throw EBLException("WebP read error");
  // A size the data cannot back is refused before anything is decoded.
  const int64_t streamSize = Stream.Size();
  const int64_t backing = streamSize > start ? streamSize - start : static_cast<int64_t>(data.Size);
  if (!ImageSizeBacked(width, height, bl32RGB, backing, MaxExpansion(webp, data, animated)))
    throw EBLException("WebP read error");
  // A still image is its one frame whatever index is asked for (as it
  // always was); an animation has no frame past its last.
  const int32_t index = animated ? IOParams.ImageIndex() : 0;
  if (index < 0 || static_cast<uint32_t>(index) >= frameCount) throw EBLException("WebP read error");

  bool decoded = ParamsOnly;
  if (!ParamsOnly) {
    if (Bitmap == nullptr) return false;
    // The image set aside takes its alpha channel with it.
    if (!animated) decoded = DecodeIntoRows(webp, data, *Bitmap, AlphaChannel, width, height);
  }
  if (!decoded) {
    std::optional<TImageInAdvance> inAdvance;
    if (AlphaChannel && int64_t{width} * height >= kInAdvancePixels && ImageProcThreadCount(width, height) > 1)
      inAdvance.emplace(*Bitmap, width, height);
    TWebPBuffer decoded;
    std::unique_ptr<uint8_t, TLargeBlockFree> block;
    std::optional<TAnimationDecoder> animation;
    const uint8_t* pixels = nullptr;
    if (animated) {
      animation.emplace(*anim, data);
      if (animation->Info().canvas_width != static_cast<uint32_t>(width) ||
          animation->Info().canvas_height != static_cast<uint32_t>(height) ||
          animation->Info().frame_count != frameCount)
        throw EBLException("WebP decode error");
      pixels = animation->Compose(static_cast<uint32_t>(index));
    } else if (webp.WebPDecodeBGRAInto != nullptr) {
      // A block of our own: large pages, where the library's would fault
      // in small ones.
      const int64_t bytes = int64_t{width} * height * 4;
      block.reset(static_cast<uint8_t*>(AllocLargeBlock(false, bytes)));
      if (block == nullptr || webp.WebPDecodeBGRAInto(data.Data, data.Size, block.get(), static_cast<size_t>(bytes),
                                                      width * 4) == nullptr)
        throw EBLException("WebP decode error");
      pixels = block.get();
    } else {
      int32_t w = 0, h = 0;
      decoded.Data = webp.WebPDecodeBGRA(data.Data, data.Size, &w, &h);
      if (decoded.Data == nullptr || w <= 0 || h <= 0) throw EBLException("WebP decode error");
      width = w;
      height = h;
      pixels = decoded.Data;
    }
    if (!data.Intact()) throw EBLException("WebP decode error");
    // The decoded alpha is the image's alpha: an earlier channel would
    // overwrite it when the location changes below.
    Bitmap->RemoveAlphaChannel(false, 0);
    if (AlphaChannel) {
      std::unique_ptr<TBLBitmap> prepared = inAdvance ? inAdvance->Commit() : nullptr;
      if (!SplitIntoAlphaChannel(pixels, width, height, *Bitmap, std::move(prepared)))
        throw EBLException("WebP decode error");
    } else {
      Bitmap->CopyFromMemory(pixels, width, height, bl32RGB, blboTOPLEFT, int64_t{width} * 4);
      if (Bitmap->Width() != width || Bitmap->Height() != height || Bitmap->PixelFormat() != bl32RGB)
        throw EBLException("WebP decode error");
      Bitmap->SetAlphaLocation(iaRGBA);
    }
  }

  // A header read from a mapped file that changed meanwhile is no answer.
  if (!data.Intact()) throw EBLException("WebP read error");
  IOParams.SetFileType(iftWebP);
  // The pixels come as four bytes, but the file is counted as RGB.
  IOParams.SetBitsPerSample(8);
  IOParams.SetSamplesPerPixel(3);
  IOParams.SetOriginalWidth(width);
  IOParams.SetOriginalHeight(height);
  IOParams.SetWidth(width);
  IOParams.SetHeight(height);
  IOParams.SetImageCount(static_cast<int32_t>(frameCount));
  TBLWicCodecInfo info;
  info.Name = "LibWebP";
  info.Author = "Google Inc.";
  info.Version = WebPDecoderVersionText();
  IOParams.SetWIC_CodecInfo(info);
  return true;
}

// The encoder's quality: a fraction of 1 or less is a share of 100.
float QualityOf(const TIOParams& IOParams) {
  const double q = IOParams.ImageQuality();
  return static_cast<float>(q > 1 ? q : q * 100);
}

}  // namespace

bool ReadWebPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                    bool AlphaChannel) {
  try {
    if (!WebPPlugInAvailable()) return false;
    return ReadWebP(Stream, Bitmap, IOParams, ParamsOnly, AlphaChannel);
  } catch (...) {
    // Every failure, the library's missing entry points included, is a
    // failed read.
    return false;
  }
}

int32_t CountWebPFrames(vcl::TStream& Stream) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  const TBLImagingEngine engine = settings != nullptr ? settings->ActiveWebPEngine(true) : blenNone;
  if (engine != blenDLL) return IsWICAvailable() ? CountWICFrames(Stream) : 1;
  TStreamPositionGuard guard(Stream);
  TIOParams params;
  return ReadWebPStream(Stream, nullptr, params, true) ? params.ImageCount() : 0;
}

void WriteWebPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams) {
  WebPAvailable(true, true);
  if (Bitmap == nullptr) throw EBLException("WebP encoding failed");
  const TBLPixelFormat formatBefore = Bitmap->PixelFormat();
  const bool modifiedBefore = Bitmap->Modified();
  const bool lossless = IOParams.Lossless();
  const float quality = QualityOf(IOParams);
  // Alpha in the fourth bytes, or in a channel beside the pixels.
  const bool rgbaAlpha = formatBefore == bl32RGB && Bitmap->AlphaLocation() == iaRGBA;
  const bool hasAlpha = rgbaAlpha || Bitmap->HasAlphaChannel(false);

  if (Bitmap->Width() <= 0 || Bitmap->Height() <= 0) throw EBLException("WebP encoding failed");

  vcl::TBitmap vcl;
  auto restore = [&] {
    // The copy turned a bl24RGB image with alpha into bl32RGB: back again.
    if (Bitmap->PixelFormat() == bl32RGB && formatBefore != bl32RGB) Bitmap->SynchronizeRGBA(true, true);
    Bitmap->SetModified(modifiedBefore);
  };
  try {
    Bitmap->CopyToTBitmap(&vcl, true);
    // Four bytes without alpha would carry whatever the fourth bytes hold
    // into the file's alpha: such an image is written as BGR.
    if (vcl.PixelFormat() == vcl::pf32bit && !hasAlpha) vcl.SetPixelFormat(vcl::pf24bit);
    std::vector<uint8_t> bytes;
    VclBitmapToBytes(&vcl, bytes);
    vcl.SetSize(0, 0);
    const int32_t width = Bitmap->Width(), height = Bitmap->Height();
    const bool bgra = int64_t{width} * height * 4 == static_cast<int64_t>(bytes.size()) && width > 0;
    if (bgra && !rgbaAlpha && Bitmap->PixelFormat() == bl32RGB && formatBefore == bl32RGB) {
      // A bl32RGB image whose alpha lives in a channel: the channel is the
      // alpha, not the fourth bytes.
      if (TBLBitmap* alpha = Bitmap->AlphaChannelOpt(); alpha != nullptr && !alpha->IsEmpty()) {
        TBLBitmap* source = alpha->GetAtSize(width, height, bl8g, true, true);
        for (int32_t y = 0; source != nullptr && y < height; ++y) {
          const auto* a = static_cast<const uint8_t*>(source->GetScanline(y));
          uint8_t* p = bytes.data() + int64_t{y} * width * 4;
          for (int32_t x = 0; x < width; ++x) p[x * 4 + 3] = a[x];
        }
      }
    }
    const TWebPEntryPoints& webp = WebPEntryPoints();
    TWebPBuffer output;
    size_t size = 0;
    if (bgra)
      size = lossless ? webp.WebPEncodeLosslessBGRA(bytes.data(), width, height, width * 4, &output.Data)
                      : webp.WebPEncodeBGRA(bytes.data(), width, height, width * 4, quality, &output.Data);
    else
      size = lossless ? webp.WebPEncodeLosslessBGR(bytes.data(), width, height, width * 3, &output.Data)
                      : webp.WebPEncodeBGR(bytes.data(), width, height, width * 3, quality, &output.Data);
    if (size == 0 || output.Data == nullptr) throw EBLException("WebP encoding failed");
    Stream.WriteBuffer(output.Data, static_cast<int64_t>(size));
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

}  // namespace bl
