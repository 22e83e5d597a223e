// The PDF engine module over poppler's C++ interface. Its one export hands
// out a table of C functions; every poppler exception and allocation
// failure is caught here, so nothing but plain values leaves the module.
//
// Documents, pages, sizes and information come through the C++ interface.
// Pages are drawn with poppler's own drawing device straight into
// blue-green-red rows: the C++ renderer always draws four bytes a pixel
// and then converts pixel by pixel into a second image, which costs as
// much again as the drawing.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <poppler/cpp/poppler-version.h>

#include <GfxState.h>
#include <PDFDoc.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "platform/pdf/pdf_module_api.h"

namespace {

using pdf::TPdfModuleApi;

// poppler reports every syntax problem of a damaged file on stderr; the
// caller learns of failures through the results instead.
void Quiet(const std::string&, void*) {}

void EnsureQuiet() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(Quiet, nullptr); });
}

// Watches one render against its budget. poppler asks between the
// operators of a content stream whether to stop (every ten or so); the
// answer is latched, so the rest of the page is skipped at once. Memory is
// the growth of the process's resident memory since the render started,
// less the page's own pixels (the device's picture and the caller's rows,
// touched for the first time while drawing), read at most every
// kMemoryEvery. The process can only be measured whole, so what other
// threads take meanwhile counts too. (The heap's own statistics would be
// closer, but reading them walks every free block: far too slow here.)
class TRenderWatch {
public:
  TRenderWatch(const pdf::TPdfRenderBudget* Budget, int64_t PixelBytes) : fStart(Clock::now()) {
    if (Budget == nullptr) return;
    if (Budget->TimeMs > 0) {
      fTimed = true;
      fDeadline = fStart + std::chrono::milliseconds(Budget->TimeMs);
    }
    if (Budget->MemoryBytes > 0) {
      fMemoryLimit = Budget->MemoryBytes > INT64_MAX - PixelBytes ? INT64_MAX : Budget->MemoryBytes + PixelBytes;
      fResidentAtStart = ResidentBytes();
      fLastMemoryCheck = fStart;
    }
  }

  // True once the render has gone over its budget, and from then on.
  bool Over() {
    if (fStatus != pdf::prsOk) return true;
    if (!fTimed && fMemoryLimit == 0) return false;
    const Clock::time_point now = Clock::now();
    if (fTimed && now >= fDeadline) {
      fStatus = pdf::prsOverTime;
      return true;
    }
    if (fMemoryLimit > 0 && now - fLastMemoryCheck >= kMemoryEvery) {
      fLastMemoryCheck = now;
      if (ResidentBytes() - fResidentAtStart > fMemoryLimit) {
        fStatus = pdf::prsOverMemory;
        return true;
      }
    }
    return false;
  }

  // Whether a drawing step the rasteriser will spend about Crossings
  // scanline crossings on still fits: it keeps every crossing of a path
  // until the path is drawn, so one path of a hundred thousand long lines
  // takes gigabytes and half a minute in a single step that nothing can
  // interrupt. Such a step is refused beforehand when it would go past
  // what is left of the memory, or clearly past the time.
  bool Afford(double Crossings) {
    if (Over()) return false;
    if (Crossings < kCheckFrom) return true;
    if (fMemoryLimit > 0 && ResidentBytes() - fResidentAtStart + Crossings * kBytesPerCrossing > double(fMemoryLimit)) {
      fStatus = pdf::prsOverMemory;
      return false;
    }
    if (fTimed && Clock::now() + std::chrono::duration<double>(Crossings / kCrossingsPerSecond) > fDeadline) {
      fStatus = pdf::prsOverTime;
      return false;
    }
    return true;
  }

  int32_t Status() const { return fStatus; }

  static bool Check(void* Watch) { return static_cast<TRenderWatch*>(Watch)->Over(); }

private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMemoryEvery{2};
  // Measured on long stroked paths: at least this many bytes a crossing,
  // and no machine draws much more than this many crossings a second.
  static constexpr double kBytesPerCrossing = 16;
  static constexpr double kCrossingsPerSecond = 5e7;
  // Paths of ordinary pages stay far below this; they are never refused
  // beforehand.
  static constexpr double kCheckFrom = 1e5;

  static int64_t ResidentBytes() {
    // statm: sizes in pages, the resident set second.
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    static const long page = ::sysconf(_SC_PAGESIZE);
    return static_cast<int64_t>(resident) * (page > 0 ? page : 4096);
  }

  Clock::time_point fStart;
  bool fTimed = false;
  Clock::time_point fDeadline{};
  int64_t fMemoryLimit = 0;
  int64_t fResidentAtStart = 0;
  Clock::time_point fLastMemoryCheck{};
  int32_t fStatus = pdf::prsOk;
};

// poppler's drawing device with each path step weighed against the
// render's budget first (TRenderWatch::Afford). Without a watch it draws
// as poppler's own.
class TBudgetedDevice final : public SplashOutputDev {
public:
  using SplashOutputDev::SplashOutputDev;

  // Set for the length of one render; Rows is the picture's height.
  TRenderWatch* Watch = nullptr;
  int32_t Rows = 0;

  void stroke(GfxState* State) override {
    if (Allow(State, true)) SplashOutputDev::stroke(State);
  }
  void fill(GfxState* State) override {
    if (Allow(State, false)) SplashOutputDev::fill(State);
  }
  void eoFill(GfxState* State) override {
    if (Allow(State, false)) SplashOutputDev::eoFill(State);
  }
  void clip(GfxState* State) override {
    if (Allow(State, false)) SplashOutputDev::clip(State);
  }
  void eoClip(GfxState* State) override {
    if (Allow(State, false)) SplashOutputDev::eoClip(State);
  }
  void clipToStrokePath(GfxState* State) override {
    if (Allow(State, true)) SplashOutputDev::clipToStrokePath(State);
  }

private:
  bool Allow(GfxState* State, bool Stroked) {
    return Watch == nullptr || Watch->Afford(Crossings(State, Stroked));
  }

  // About how many scanline crossings the rasteriser makes for the path:
  // every edge crosses the rows it spans (within the picture) at the
  // smoothing's four sub-rows; a stroke's outline has two edges a segment,
  // each as tall as the segment plus the line's width.
  double Crossings(GfxState* State, bool Stroked) const {
    const GfxPath* path = State->getPath();
    if (path == nullptr) return 0;
    const double* m = State->getCTM();
    const double bottom = Rows;
    const double extra = 1 + (Stroked ? std::fabs(State->getTransformedLineWidth()) : 0);
    const double edges = Stroked ? 2 : 1;
    auto row = [&](double x, double y) { return std::clamp(m[1] * x + m[3] * y + m[5], 0.0, bottom); };
    double total = 0;
    for (int i = 0; i < path->getNumSubpaths(); ++i) {
      const GfxSubpath* sub = path->getSubpath(i);
      const int n = sub->getNumPoints();
      if (n < 1) continue;
      double first = row(sub->getX(0), sub->getY(0)), last = first;
      for (int j = 1; j < n; ++j) {
        const double y = row(sub->getX(j), sub->getY(j));
        total += edges * (std::fabs(y - last) + extra);
        last = y;
      }
      total += edges * (std::fabs(first - last) + extra);
    }
    return total * 4;
  }
};

// One open document. The bytes are the module's own copy: the C++ side
// reads them in place, and the drawing side's document (made on the first
// render) reads the same bytes. That document goes before the C++ one,
// whose documents keep poppler's global parameters alive.
struct TDocument {
  std::unique_ptr<char[]> Bytes;
  size_t Size = 0;
  std::string Password;
  std::unique_ptr<poppler::document> Cpp;
  std::unique_ptr<PDFDoc> Drawing;
  // The drawing device of the last render, kept for the next page so that
  // its fonts and rasterised glyphs are made once per document; remade
  // when the paper colour or the smoothing flags change.
  std::unique_ptr<TBudgetedDevice> Device;
  uint32_t DevicePaper = 0;
  uint32_t DeviceFlags = 0;

  ~TDocument() {
    Device.reset();
    Drawing.reset();
    Cpp.reset();
  }
};

TDocument* Entry(void* Document) { return static_cast<TDocument*>(Document); }
poppler::document* Doc(void* Document) { return Entry(Document)->Cpp.get(); }

// The drawing side's document, made on first use with the same bytes and
// the same password in both roles; nullptr when poppler cannot open it.
PDFDoc* DrawingDoc(TDocument& document) {
  if (!document.Drawing) {
    if (document.Size > static_cast<size_t>(LLONG_MAX)) return nullptr;
    // PDFDoc owns the stream; the stream only borrows the bytes.
    auto* stream = new MemStream(document.Bytes.get(), 0, static_cast<Goffset>(document.Size), Object(objNull));
    auto doc = std::make_unique<PDFDoc>(stream, std::optional<GooString>(GooString(document.Password.c_str())),
                                        std::optional<GooString>(GooString(document.Password.c_str())));
    if (!doc->isOk()) return nullptr;
    document.Drawing = std::move(doc);
  }
  return document.Drawing.get();
}

const char* EngineVersion() { return POPPLER_VERSION; }

void* Open(const uint8_t* Data, size_t Size, const char* Password, int32_t* Status) {
  int32_t ignored = 0;
  int32_t& status = Status != nullptr ? *Status : ignored;
  status = pdf::posDamaged;
  try {
    EnsureQuiet();
    if (Data == nullptr || Size == 0) return nullptr;
    auto entry = std::make_unique<TDocument>();
    entry->Bytes.reset(new char[Size]);
    std::memcpy(entry->Bytes.get(), Data, Size);
    entry->Size = Size;
    entry->Password = Password != nullptr ? Password : "";
    const std::string& password = entry->Password;
    if (Size <= static_cast<size_t>(INT_MAX)) {
      entry->Cpp.reset(poppler::document::load_from_raw_data(entry->Bytes.get(), static_cast<int>(Size), password,
                                                             password));
    } else {
      // Too long for the in-place reader: the C++ side takes a copy of its own.
      poppler::byte_array bytes(entry->Bytes.get(), entry->Bytes.get() + Size);
      entry->Cpp.reset(poppler::document::load_from_data(&bytes, password, password));
    }
    if (!entry->Cpp) return nullptr;
    if (entry->Cpp->is_locked()) {
      status = pdf::posPassword;
      return nullptr;
    }
    status = pdf::posOk;
    return entry.release();
  } catch (const std::bad_alloc&) {
    status = pdf::posNoMemory;
  } catch (...) {
  }
  return nullptr;
}

void Close(void* Document) { delete Entry(Document); }

int32_t PageCount(void* Document) {
  try {
    return Document != nullptr ? Doc(Document)->pages() : 0;
  } catch (...) {
    return 0;
  }
}

int32_t PageSize(void* Document, int32_t Index, double* Width, double* Height) {
  try {
    if (Document == nullptr || Index < 0 || Index >= Doc(Document)->pages()) return 0;
    std::unique_ptr<poppler::page> page(Doc(Document)->create_page(Index));
    if (!page) return 0;
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    double w = box.width(), h = box.height();
    const poppler::page::orientation_enum o = page->orientation();
    if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(w, h);
    *Width = std::fabs(w);
    *Height = std::fabs(h);
    return 1;
  } catch (...) {
    return 0;
  }
}

size_t Info(void* Document, const char* Key, uint16_t* Units, size_t Capacity) {
  try {
    if (Document == nullptr || Key == nullptr) return 0;
    const poppler::ustring value = Doc(Document)->info_key(Key);
    for (size_t i = 0; i < value.size() && i < Capacity; ++i) Units[i] = value[i];
    return value.size();
  } catch (...) {
    return 0;
  }
}

void Version(void* Document, int32_t* Major, int32_t* Minor) {
  int major = 0, minor = 0;
  try {
    if (Document != nullptr) Doc(Document)->get_pdf_version(&major, &minor);
  } catch (...) {
  }
  *Major = major;
  *Minor = minor;
}

// Writes a zero into every memory page the rows cover, on its own thread,
// for pictures large enough that their page faults cost more than the
// thread. Nobody else touches the rows until Join.
class TPrefault {
public:
  TPrefault(uint8_t* const* Rows, int32_t Height, size_t RowBytes) {
    if (static_cast<size_t>(Height) * RowBytes < kMinBytes) return;
    try {
      fThread = std::thread([Rows, Height, RowBytes] {
        for (int32_t y = 0; y < Height; ++y) {
          volatile uint8_t* row = Rows[y];
          for (size_t x = 0; x < RowBytes; x += kPage) row[x] = 0;
          row[RowBytes - 1] = 0;
        }
      });
    } catch (...) {
      // Without the thread the copy takes the faults itself.
    }
  }
  ~TPrefault() { Join(); }
  TPrefault(const TPrefault&) = delete;
  TPrefault& operator=(const TPrefault&) = delete;
  void Join() {
    if (fThread.joinable()) fThread.join();
  }

private:
  static constexpr size_t kMinBytes = size_t(1) << 20;
  static constexpr size_t kPage = 4096;
  std::thread fThread;
};

int32_t Render(void* Document, int32_t Index, double XRes, double YRes, int32_t Width, int32_t Height,
               int32_t Rotation, uint32_t PaperRGB, uint32_t Flags, const pdf::TPdfRenderBudget* Budget,
               uint8_t* const* Rows) {
  try {
    if (Document == nullptr || Rows == nullptr || Width < 1 || Height < 1) return 0;
    if (Index < 0 || Index >= Doc(Document)->pages()) return 0;
    PDFDoc* doc = DrawingDoc(*Entry(Document));
    if (doc == nullptr || Index >= doc->getNumPages()) return 0;
    // What the C++ renderer sets up, but drawing three bytes a pixel in
    // the rows' own order. The paper is cleared in that memory order too,
    // so its colour is given blue first.
    TDocument& entry = *Entry(Document);
    const uint32_t smoothing = Flags & (pdf::kPdfNoTextSmoothing | pdf::kPdfNoPathSmoothing);
    if (!entry.Device || entry.DevicePaper != (PaperRGB & 0xFFFFFFu) || entry.DeviceFlags != smoothing) {
      entry.Device.reset();
      SplashColor paper;
      paper[0] = static_cast<uint8_t>(PaperRGB);
      paper[1] = static_cast<uint8_t>(PaperRGB >> 8);
      paper[2] = static_cast<uint8_t>(PaperRGB >> 16);
      auto device = std::make_unique<TBudgetedDevice>(splashModeBGR8, 4, false, paper, true, splashThinLineDefault);
      device->setFontAntialias((Flags & pdf::kPdfNoTextSmoothing) == 0);
      device->setFreeTypeHinting(false, false);
      device->setVectorAntialias((Flags & pdf::kPdfNoPathSmoothing) == 0);
      device->startDoc(doc);
      entry.Device = std::move(device);
      entry.DevicePaper = PaperRGB & 0xFFFFFFu;
      entry.DeviceFlags = smoothing;
    }
    TBudgetedDevice& device = *entry.Device;
    // The caller's rows are usually fresh memory: a second thread takes
    // their first-touch page faults while poppler draws, so the copy below
    // runs at memory speed.
    TPrefault prefault(Rows, Height, static_cast<size_t>(Width) * 3);
    // The device's own picture (rows padded to 4 bytes) and the rows are
    // the page's, not working memory.
    TRenderWatch watch(Budget, ((int64_t{Width} * 3 + 3) / 4 * 4 + int64_t{Width} * 3) * Height);
    // A render that raises drops the device (below), watch and all.
    device.Watch = &watch;
    device.Rows = Height;
    doc->displayPageSlice(&device, Index + 1, XRes, YRes, ((Rotation % 4) + 4) % 4 * 90, false, true, false, 0, 0,
                          Width, Height, TRenderWatch::Check, &watch);
    device.Watch = nullptr;
    prefault.Join();
    if (watch.Status() != pdf::prsOk) {
      // A page cut short leaves the device's state half-way.
      entry.Device.reset();
      return watch.Status();
    }
    SplashBitmap* bitmap = device.getBitmap();
    if (bitmap == nullptr || bitmap->getWidth() != Width || bitmap->getHeight() != Height ||
        bitmap->getMode() != splashModeBGR8 || bitmap->getDataPtr() == nullptr) {
      entry.Device.reset();
      return 0;
    }
    const uint8_t* data = bitmap->getDataPtr();
    const size_t stride = static_cast<size_t>(bitmap->getRowSize());
    const size_t rowBytes = static_cast<size_t>(Width) * 3;
    for (int32_t y = 0; y < Height; ++y) {
      const uint8_t* from = data + stride * static_cast<size_t>(y);
      uint8_t* to = Rows[y];
      if ((Flags & pdf::kPdfGrayscale) == 0) {
        std::memcpy(to, from, rowBytes);
        continue;
      }
      for (int32_t x = 0; x < Width; ++x, from += 3, to += 3) {
        // Luma weights in 1/256: 29 blue, 150 green, 77 red.
        const uint8_t v = static_cast<uint8_t>((from[0] * 29 + from[1] * 150 + from[2] * 77 + 128) >> 8);
        to[0] = to[1] = to[2] = v;
      }
    }
    return pdf::prsOk;
  } catch (...) {
    // A device a failed page left behind is not used again.
    try {
      if (Document != nullptr) Entry(Document)->Device.reset();
    } catch (...) {
    }
    return 0;
  }
}

const TPdfModuleApi kApi = {pdf::kPdfModuleApiVersion, EngineVersion, Open, Close, PageCount, PageSize,
                            Info,                      Version,       Render};

}  // namespace

extern "C" __attribute__((visibility("default"))) const pdf::TPdfModuleApi* tolvane_pdf_api() { return &kApi; }
