// The table of functions the PDF module exports: plain C types only, so
// that neither C++ objects nor exceptions cross the module boundary. The
// caller serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pdf {

// Why a document did not open.
enum TPdfOpenStatus : int32_t { posOk = 0, posDamaged = 1, posPassword = 2, posNoMemory = 3 };

// Render flags.
inline constexpr uint32_t kPdfNoTextSmoothing = 1;
inline constexpr uint32_t kPdfNoPathSmoothing = 2;
inline constexpr uint32_t kPdfGrayscale = 4;

inline constexpr uint32_t kPdfModuleApiVersion = 2;

// What a render may spend: wall-clock milliseconds and bytes of working
// memory beyond the page's own pixels. 0 or less: no limit.
struct TPdfRenderBudget {
  int64_t TimeMs;
  int64_t MemoryBytes;
};

// Render results.
enum TPdfRenderStatus : int32_t { prsFailed = 0, prsOk = 1, prsOverTime = 2, prsOverMemory = 3 };

struct TPdfModuleApi {
  uint32_t ApiVersion;
  // The engine library's version text ("22.12.0").
  const char* (*EngineVersion)();
  // Opens a document from a copy of Data, trying Password as both the
  // owner and the user password. nullptr with Status set on failure.
  void* (*Open)(const uint8_t* Data, size_t Size, const char* Password, int32_t* Status);
  void (*Close)(void* Document);
  int32_t (*PageCount)(void* Document);
  // The crop box of page Index in points, turned by the page's own
  // rotation. 0 when the page cannot be had.
  int32_t (*PageSize)(void* Document, int32_t Index, double* Width, double* Height);
  // An information field as UTF-16 units (raw bytes for strings without a
  // byte-order mark). Answers the number of units, of which at most
  // Capacity are stored.
  size_t (*Info)(void* Document, const char* Key, uint16_t* Units, size_t Capacity);
  void (*Version)(void* Document, int32_t* Major, int32_t* Minor);
  // Draws page Index at XRes x YRes pixels per inch, the top-left Width x
  // Height pixels of it, turned by Rotation quarter turns clockwise (on
  // top of the page's own rotation), over paper PaperRGB (0xRRGGBB), into
  // Height rows of Width blue-green-red pixels, within Budget (nullptr: no
  // limit). A TPdfRenderStatus; a render stopped by the budget leaves the
  // rows undefined.
  int32_t (*Render)(void* Document, int32_t Index, double XRes, double YRes, int32_t Width, int32_t Height,
                    int32_t Rotation, uint32_t PaperRGB, uint32_t Flags, const TPdfRenderBudget* Budget,
                    uint8_t* const* Rows);
};

using TPdfModuleEntry = const TPdfModuleApi* (*)();
inline constexpr const char* kPdfModuleEntry = "tolvane_pdf_api";
inline constexpr const char* kPdfModuleFile = "libtolvane_pdf.so";

}  // namespace pdf
