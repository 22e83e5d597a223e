/*
 * Drives PDF documents through a table of C functions fetched from a separately opened module, and
 * turns its status codes into exceptions and its 16-bit text into UTF-8. Loading a document finds
 * the module, hands over the stream's bytes and keeps the returned handle; pages are then measured
 * on first request, cached, and drawn straight into the rows of the caller's bitmap. Pages borrow
 * the document's handle and its render budget, so they must be dropped before the handle is
 * closed. One mutex guards the search for the module, and another is held around each call on a
 * document.
 */
#include "platform/pdf/pdf_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/graphics/graphics.h"
#include "platform/pdf/pdf_module_api.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/modules.h"
#include "platform/rtl/streams.h"

namespace pdf {

namespace {

// Only a stored false hides the engine; nullopt and true both leave the real state visible.
// Documents that are already open keep their own pointer to the table and are not affected.
std::optional<bool> gOverride;

// poppler shares state between documents (fonts, its global settings), so
// every call into the engine holds this one lock.
std::mutex& EngineLock() {
  static std::mutex lock;
  return lock;
}
using Lock = std::lock_guard<std::mutex>;

// The module, opened once it is found; later searches do not repeat after
// a success.
std::mutex gModuleLock;
// Set at most once to a table of the right version and not cleared afterwards, since documents and
// pages keep pointers to it.
const TPdfModuleApi* gApi = nullptr;

#ifdef BL_PDF_MODULE
constexpr const char* kBuiltPath = BL_PDF_MODULE;
#else
constexpr const char* kBuiltPath = nullptr;
#endif

// A module that lacks the entry symbol, or whose table carries another version, counts as not
// found, so no function is called through a table that does not match this header.
const TPdfModuleApi* TryModule(const char* BuiltPath) {
  void* module = vcl::OpenCodecModule(kPdfModuleFile, BuiltPath);
  auto entry = reinterpret_cast<TPdfModuleEntry>(vcl::CodecModuleSymbol(module, kPdfModuleEntry));
  const TPdfModuleApi* api = entry != nullptr ? entry() : nullptr;
  return api != nullptr && api->ApiVersion == kPdfModuleApiVersion ? api : nullptr;
}

const TPdfModuleApi* Api() {
  if (gOverride == false) return nullptr;
  std::lock_guard<std::mutex> lock(gModuleLock);
  return gApi;
}

// Api() has released gModuleLock by the time the load takes it again; holding it across both would
// deadlock, as the mutex is not recursive.
const TPdfModuleApi& RequireApi() {
  // Documents open the module themselves when nobody loaded it before.
  if (Api() == nullptr) LoadPDFEngineModule("");
  const TPdfModuleApi* api = Api();
  if (api == nullptr) throw vcl::Exception(std::string("A required library file (") + kPDFEngineLibraryName +
                                           ") was not found");
  return *api;
}

// Pages beyond this many pixels are not drawn: the engine cannot report an
// allocation failure of its own and would end the process instead.
constexpr int64_t kMaxPixels = int64_t{1} << 28;
constexpr int32_t kMaxSide = 65535;

// An empty size passes without an exception, so callers must test for it again before touching a
// row. The product is taken in 64 bits because two permitted sides can overflow 32: 65535 x 65535
// is about 4.3 billion. 16384 x 16384 is exactly the limit and still passes.
void CheckTarget(const vcl::TBitmap& Bitmap, int32_t W, int32_t H) {
  if (W < 1 || H < 1) return;
  if (W > kMaxSide || H > kMaxSide || int64_t{W} * H > kMaxPixels)
    throw vcl::Exception("The page is too large to draw");
  if (Bitmap.PixelFormat() != vcl::pf24bit || Bitmap.Width() < W || Bitmap.Height() < H)
    throw vcl::Exception("The page needs a 24-bit bitmap of its size");
}

// What the pages of a document may spend: each page's budget, and the time
// left to all of them together when the document has a deadline.
struct TDocumentBudget {
  TPdfRenderBudget Page{0, 0};
  bool HasDeadline = false;
  std::chrono::steady_clock::time_point Deadline;

  // The budget of the page drawn now; false when the deadline has passed.
  bool ForNextPage(TPdfRenderBudget& Budget) const {
    Budget = Page;
    if (!HasDeadline) return true;
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    // Time left is cut to whole milliseconds, so less than one counts as passed. This matters
    // because a budget of 0 means no limit. With 1200 ms left, a page limit of 5000 becomes 1200,
    // and so does a page limit of 0.
    if (left <= 0) return false;
    Budget.TimeMs = Budget.TimeMs > 0 ? std::min(Budget.TimeMs, left) : left;
    return true;
  }
};

// Holds the budget by reference, so limits changed later also apply to pages already loaded.
// Neither the handle nor the budget is owned, and a page must not outlive the document that made
// it.
class TEnginePage final : public TPdfPage {
public:
  TEnginePage(const TPdfModuleApi& Api, void* Document, const TDocumentBudget& Budget, int32_t Index, double W,
              double H)
      : api(Api), document(Document), budget(Budget), index(Index), width(W), height(H) {}
  double Width() const override { return width; }
  double Height() const override { return height; }

  void Draw(vcl::TBitmap& Bitmap, int32_t W, int32_t H, int32_t Rotation, TPdfRenderOptions Options) override {
    CheckTarget(Bitmap, W, H);
    if (W < 1 || H < 1) return;
    // The bitmap holds the page colour already; its first pixel gives the
    // paper the engine draws on, which is the same as drawing over it.
    const auto* first = static_cast<const uint8_t*>(Bitmap.ScanLine(0));
    // Rows hold blue, green, red, while TColor keeps red in its lowest byte: the bytes FF 80 00
    // give 0xFF8000.
    const vcl::TColor paper = vcl::TColor{first[2]} | vcl::TColor{first[1]} << 8 | vcl::TColor{first[0]} << 16;
    DrawOnPaper(Bitmap, W, H, Rotation, Options, paper);
  }

  void DrawOnPaper(vcl::TBitmap& Bitmap, int32_t W, int32_t H, int32_t Rotation, TPdfRenderOptions Options,
                   vcl::TColor Paper) override {
    CheckTarget(Bitmap, W, H);
    if (W < 1 || H < 1) return;
    // The module wants red in the top byte and blue in the lowest, so red and blue change places:
    // TColor 0xFF8000 becomes 0x0080FF.
    const uint32_t paper = static_cast<uint32_t>(Paper & 0xFF) << 16 | (static_cast<uint32_t>(Paper) & 0xFF00) |
                           static_cast<uint32_t>(Paper >> 16 & 0xFF);
    std::vector<uint8_t*> rows(static_cast<size_t>(H));
    for (int32_t y = 0; y < H; ++y) rows[static_cast<size_t>(y)] = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    uint32_t flags = 0;
    if (Options.Contains(proNoSmoothText)) flags |= kPdfNoTextSmoothing;
    if (Options.Contains(proNoSmoothPath)) flags |= kPdfNoPathSmoothing;
    if (Options.Contains(proGrayscale)) flags |= kPdfGrayscale;
    // Points to pixels: the scale that makes the page W pixels wide.
    const bool turned = (Rotation & 1) != 0;
    // After an odd number of quarter turns the page's height runs along the bitmap's width. The
    // two resolutions are worked out separately, so the page fills W x H exactly even when the
    // proportions differ slightly. A page 612 points wide drawn 1224 pixels wide gets 1224 * 72 /
    // 612 = 144 dpi.
    const double across = turned ? height : width, down = turned ? width : height;
    const double xres = W * 72.0 / across, yres = H * 72.0 / down;
    // Starting from over time lets a page whose deadline has already passed skip the engine and
    // still go through the blanking and the exception below.
    int32_t ok = prsOverTime;
    TPdfRenderBudget pageBudget{0, 0};
    if (budget.ForNextPage(pageBudget)) {
      Lock lock(EngineLock());
      // The mask also brings negative turns into 0 to 3: -1 becomes 3.
      ok = api.Render(document, index, xres, yres, W, H, Rotation & 3, paper, flags, &pageBudget, rows.data());
    }
    if (ok != prsOk) {
      // A page that failed is left blank on its paper, not with whatever
      // the bitmap held before.
      for (uint8_t* row : rows)
        for (int32_t x = 0; x < W; ++x) {
          // The lowest byte of paper is blue, which matches the byte order of the row.
          row[3 * x] = static_cast<uint8_t>(paper);
          row[3 * x + 1] = static_cast<uint8_t>(paper >> 8);
          row[3 * x + 2] = static_cast<uint8_t>(paper >> 16);
        }
      if (ok == prsOverTime) throw vcl::Exception(kPdfOverTimeMessage);
      if (ok == prsOverMemory) throw vcl::Exception(kPdfOverMemoryMessage);
      throw vcl::Exception("The page could not be drawn");
    }
  }

private:
  const TPdfModuleApi& api;
  void* document;
  const TDocumentBudget& budget;
  int32_t index;
  double width, height;
};

// Information fields without a byte-order mark are PDFDocEncoding bytes,
// which poppler hands out as they are; fields with one come as UTF-16. A
// unit above 0xFF can only be UTF-16.
constexpr uint16_t kPdfDocHigh[32] = {0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044,
                                      0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018,
                                      0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160,
                                      0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD};
// Covers codes 0x18 to 0x1F, indexed by the code less 0x18.
constexpr uint16_t kPdfDocLow[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};

// Expects a valid code point; InfoText replaces lone surrogates before calling. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& Out, uint32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

// A single unit above 0xFF makes the whole field UTF-16. Otherwise each unit is one PDFDocEncoding
// byte, and codes not remapped below equal their Unicode value, so 0xE9 stays U+00E9.
std::string InfoText(const std::vector<uint16_t>& Units) {
  bool wide = false;
  for (uint16_t u : Units) wide = wide || u > 0xFF;
  std::string out;
  for (size_t i = 0; i < Units.size(); ++i) {
    uint32_t c = Units[i];
    if (!wide) {
      if (c >= 0x80 && c <= 0x9F)
        c = kPdfDocHigh[c - 0x80];
      else if (c >= 0x18 && c <= 0x1F)
        c = kPdfDocLow[c - 0x18];
      else if (c == 0xA0)
        c = 0x20AC;
      else if (c == 0x7F || c == 0xAD)
        c = 0xFFFD;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < Units.size() && Units[i + 1] >= 0xDC00 &&
               Units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (Units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Half a pair on its own has no valid UTF-8 form, so the replacement character stands in for
      // it.
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace

bool LoadPDFEngineModule(const std::string& Folder) {
  if (gOverride == false) return false;
  std::lock_guard<std::mutex> lock(gModuleLock);
  // Once a module is loaded, a Folder given later has no effect. A failed search leaves gApi null,
  // so the next call tries again.
  if (gApi != nullptr) return true;
  if (!Folder.empty()) {
    std::string place = Folder;
    if (place.back() != '/') place += '/';
    place += kPdfModuleFile;
    gApi = TryModule(place.c_str());
  }
  // Also reached when Folder was given but held no usable module.
  if (gApi == nullptr) gApi = TryModule(kBuiltPath);
  return gApi != nullptr;
}

bool PDFEngineLoaded() { return Api() != nullptr; }

std::string PDFEngineVersion() {
  const TPdfModuleApi* api = Api();
  return api != nullptr ? api->EngineVersion() : std::string();
}

void SetPDFEngineAvailableOverride(std::optional<bool> Value) { gOverride = Value; }

struct TPdfDocument::TImpl {
  const TPdfModuleApi* api = nullptr;
  void* document = nullptr;
  int32_t pageCount = 0;
  // Read by the pages at every render.
  TDocumentBudget budget;
  // Each page lives on the heap under its index, so a reference from Pages() stays valid while
  // others are loaded, until ClosePage, Close or another load.
  std::map<int32_t, std::unique_ptr<TEnginePage>> pages;

  // Pages go first because they hold the handle. Calling it again does nothing. The budget is left
  // alone, deadline included, and carries over to the next document.
  void Close() {
    pages.clear();
    if (document != nullptr) {
      Lock lock(EngineLock());
      api->Close(document);
    }
    document = nullptr;
    pageCount = 0;
  }
  ~TImpl() { Close(); }

  std::string Field(const char* Key) const {
    if (document == nullptr) return {};
    Lock lock(EngineLock());
    std::vector<uint16_t> units(256);
    size_t n = api->Info(document, Key, units.data(), units.size());
    // The module returns the full length even when it copied less. For 300 units the first call
    // fills 256 and returns 300, and the second fetches them all.
    if (n > units.size()) {
      units.resize(n);
      n = api->Info(document, Key, units.data(), units.size());
    }
    // Drops the unused zero units, which would otherwise end up in the text as NUL characters.
    units.resize(std::min(n, units.size()));
    return InfoText(units);
  }
};

TPdfDocument::TPdfDocument() : fImpl(std::make_unique<TImpl>()) {}
TPdfDocument::~TPdfDocument() = default;

void TPdfDocument::LoadFromStream(vcl::TStream& Stream, const std::string& Password) {
  const TPdfModuleApi& api = RequireApi();
  // Comes after the engine check, so a missing engine leaves the previous document open, while any
  // later failure leaves none.
  fImpl->Close();
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  if (start < 0 || size <= start) throw vcl::Exception("The PDF document is empty");
  std::vector<uint8_t> bytes(static_cast<size_t>(size - start));
  // Keeps only what the stream really delivered. The module copies the bytes, so this buffer may
  // go when the function returns.
  bytes.resize(static_cast<size_t>(Stream.Read(bytes.data(), static_cast<int64_t>(bytes.size()))));
  int32_t status = posDamaged;
  void* document = nullptr;
  int32_t count = 0;
  {
    Lock lock(EngineLock());
    document = api.Open(bytes.data(), bytes.size(), Password.c_str(), &status);
    if (document != nullptr) count = api.PageCount(document);
  }
  if (document == nullptr) {
    if (status == posPassword) throw vcl::Exception("The PDF document needs another password");
    if (status == posNoMemory) throw vcl::EOutOfMemory("Out of memory");
    throw vcl::Exception("The PDF document is damaged");
  }
  // Stored only after a successful open, so a non-null document always comes with its api and page
  // count.
  fImpl->api = &api;
  fImpl->document = document;
  fImpl->pageCount = count;
}

void TPdfDocument::SetRenderBudget(int64_t TimeMs, int64_t MemoryBytes) {
  // Negative values become 0, which means no limit.
  fImpl->budget.Page.TimeMs = std::max<int64_t>(TimeMs, 0);
  fImpl->budget.Page.MemoryBytes = std::max<int64_t>(MemoryBytes, 0);
}

void TPdfDocument::SetTotalRenderTime(int64_t TimeMs) {
  fImpl->budget.HasDeadline = TimeMs > 0;
  // The clock starts at this call, not at the first page drawn; calling again restarts it, and 0
  // or less removes the deadline.
  fImpl->budget.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(TimeMs, 0));
}

bool TPdfDocument::Active() const { return fImpl->document != nullptr; }
int32_t TPdfDocument::PageCount() const { return fImpl->pageCount; }

TPdfPage& TPdfDocument::Pages(int32_t Index) {
  if (fImpl->document == nullptr || Index < 0 || Index >= fImpl->pageCount)
    throw vcl::Exception("Unexpected Render Error");
  auto found = fImpl->pages.find(Index);
  if (found != fImpl->pages.end()) return *found->second;
  double w = 0, h = 0;
  int32_t ok = 0;
  {
    Lock lock(EngineLock());
    ok = fImpl->api->PageSize(fImpl->document, Index, &w, &h);
  }
  if (ok == 0) throw vcl::Exception("Unexpected Render Error");
  auto page = std::make_unique<TEnginePage>(*fImpl->api, fImpl->document, fImpl->budget, Index, w, h);
  // Taken before the pointer is moved into the map; the page itself does not move, so the
  // reference holds.
  TPdfPage& result = *page;
  fImpl->pages.emplace(Index, std::move(page));
  return result;
}

bool TPdfDocument::IsPageLoaded(int32_t Index) const { return fImpl->pages.count(Index) != 0; }
// Ends any reference to that page but leaves the document open; Pages() measures and creates it
// anew.
void TPdfDocument::ClosePage(int32_t Index) { fImpl->pages.erase(Index); }

std::string TPdfDocument::Title() const { return fImpl->Field("Title"); }
std::string TPdfDocument::Author() const { return fImpl->Field("Author"); }
std::string TPdfDocument::Subject() const { return fImpl->Field("Subject"); }
std::string TPdfDocument::Keywords() const { return fImpl->Field("Keywords"); }
std::string TPdfDocument::Creator() const { return fImpl->Field("Creator"); }
std::string TPdfDocument::Producer() const { return fImpl->Field("Producer"); }
std::string TPdfDocument::CreationDate() const { return fImpl->Field("CreationDate"); }
std::string TPdfDocument::ModDate() const { return fImpl->Field("ModDate"); }

std::string TPdfDocument::FileVersion() const {
  if (fImpl->document == nullptr) return {};
  int32_t major = 0, minor = 0;
  {
    Lock lock(EngineLock());
    // The module reports 0 and 0 when it cannot read the version, which gives "0.0".
    fImpl->api->Version(fImpl->document, &major, &minor);
  }
  return std::to_string(major) + "." + std::to_string(minor);
}

TBLPdfViewer::TBLPdfViewer(vcl::TComponent*) {}
TBLPdfViewer::~TBLPdfViewer() = default;
void TBLPdfViewer::LoadFromStream(vcl::TStream& Stream, const std::string& Password) {
  fDocument.LoadFromStream(Stream, Password);
}
int32_t TBLPdfViewer::PageCount() const { return fDocument.PageCount(); }

}  // namespace pdf
