// The PDF engine module over poppler's C++ interface. Its one export hands
// out a table of C functions; every poppler exception and allocation
// failure is caught here, so nothing but plain values leaves the module.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <poppler/cpp/poppler-version.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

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

poppler::document* Doc(void* Document) { return static_cast<poppler::document*>(Document); }

const char* EngineVersion() { return POPPLER_VERSION; }

void* Open(const uint8_t* Data, size_t Size, const char* Password, int32_t* Status) {
  int32_t ignored = 0;
  int32_t& status = Status != nullptr ? *Status : ignored;
  status = pdf::posDamaged;
  try {
    EnsureQuiet();
    if (Data == nullptr || Size == 0) return nullptr;
    // The document keeps the bytes: load_from_data takes the vector over.
    poppler::byte_array bytes(reinterpret_cast<const char*>(Data), reinterpret_cast<const char*>(Data) + Size);
    const std::string password = Password != nullptr ? Password : "";
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&bytes, password, password));
    if (!doc) return nullptr;
    if (doc->is_locked()) {
      status = pdf::posPassword;
      return nullptr;
    }
    status = pdf::posOk;
    return doc.release();
  } catch (const std::bad_alloc&) {
    status = pdf::posNoMemory;
  } catch (...) {
  }
  return nullptr;
}

void Close(void* Document) { delete Doc(Document); }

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

int32_t Render(void* Document, int32_t Index, double XRes, double YRes, int32_t Width, int32_t Height,
               int32_t Rotation, uint32_t PaperRGB, uint32_t Flags, uint8_t* const* Rows) {
  try {
    if (Document == nullptr || Rows == nullptr || Width < 1 || Height < 1) return 0;
    if (Index < 0 || Index >= Doc(Document)->pages()) return 0;
    std::unique_ptr<poppler::page> page(Doc(Document)->create_page(Index));
    if (!page) return 0;
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_bgr24);
    renderer.set_paper_color(0xFF000000u | (PaperRGB & 0xFFFFFFu));
    renderer.set_render_hint(poppler::page_renderer::antialiasing, (Flags & pdf::kPdfNoPathSmoothing) == 0);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, (Flags & pdf::kPdfNoTextSmoothing) == 0);
    static const poppler::rotation_enum turns[] = {poppler::rotate_0, poppler::rotate_90, poppler::rotate_180,
                                                   poppler::rotate_270};
    const poppler::image image =
        renderer.render_page(page.get(), XRes, YRes, 0, 0, Width, Height, turns[((Rotation % 4) + 4) % 4]);
    if (!image.is_valid() || image.width() != Width || image.height() != Height ||
        image.format() != poppler::image::format_bgr24)
      return 0;
    const char* data = image.const_data();
    const size_t stride = static_cast<size_t>(image.bytes_per_row());
    const size_t rowBytes = static_cast<size_t>(Width) * 3;
    for (int32_t y = 0; y < Height; ++y) {
      const uint8_t* from = reinterpret_cast<const uint8_t*>(data) + stride * static_cast<size_t>(y);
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
    return 1;
  } catch (...) {
    return 0;
  }
}

const TPdfModuleApi kApi = {pdf::kPdfModuleApiVersion, EngineVersion, Open, Close, PageCount, PageSize,
                            Info,                      Version,       Render};

}  // namespace

extern "C" __attribute__((visibility("default"))) const pdf::TPdfModuleApi* tolvane_pdf_api() { return &kApi; }
