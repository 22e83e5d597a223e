#include "bitmap/metafile.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "bitmap/canvas.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// Process-wide state of the binding, changed only under the lock.
struct TGdiPlusBinding {
  std::mutex Lock;
  int32_t LoadCount = 0;
  bool Started = false;
  uintptr_t Token = 0;
};

TGdiPlusBinding& Binding() {
  // Never destroyed: a late user at process exit still finds the lock.
  static TGdiPlusBinding* b = new TGdiPlusBinding;
  return *b;
}

void UnloadLocked(TGdiPlusBinding& b, bool Force) {
  if (!Force && b.LoadCount <= 0) return;
  if (b.LoadCount > 0) --b.LoadCount;
  // This program is never a shared library, so only Force shuts down.
  if (b.Started && Force) {
    gdiplus::GdiplusShutdown(b.Token);
    b.Started = false;
    b.Token = 0;
  }
}

}  // namespace

void LoadGdiPlus() {
  TGdiPlusBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  ++b.LoadCount;
  if (b.Started || !GdiPlusAllowed()) return;
  gdiplus::GdiplusStartupInput input;
  uintptr_t token = 0;
  // A failed start leaves the interface unstarted; the caller's reference
  // still counts, since the caller gives it back.
  if (gdiplus::GdiplusStartup(&token, &input, nullptr) == gdiplus::Ok) {
    b.Started = true;
    b.Token = token;
  }
}

void UnloadGdiPlus(bool Force) {
  TGdiPlusBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  UnloadLocked(b, Force);
}

void InitGdiPlusUnit() {
  TGdiPlusBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  b.LoadCount = 0;
}

void FinalizeGdiPlusUnit() {
  TGdiPlusBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  UnloadLocked(b, true);
  b.LoadCount = 0;
}

int32_t GdiPlusLoadCount() {
  TGdiPlusBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  return b.LoadCount;
}

bool GdiPlusStarted() {
  TGdiPlusBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  return b.Started;
}

// ---- TBLMetafile

TBLMetafile::TBLMetafile(const std::string& Filename) {
  LoadGdiPlus();
  if (GdiPlusAllowed() && GdiPlusStarted()) {
    gdiplus::GpImage* image = nullptr;
    if (gdiplus::GdipCreateMetafileFromFile(Filename.c_str(), &image) == gdiplus::Ok) fHandle = image;
  }
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(Filename, error);
  if (!error) fDataBytes = static_cast<int64_t>(std::min<std::uintmax_t>(bytes, INT64_MAX));
  ReadHeader();
}

TBLMetafile::TBLMetafile(vcl::TStream& Stream) {
  LoadGdiPlus();
  if (GdiPlusAllowed() && GdiPlusStarted()) {
    gdiplus::GpImage* image = nullptr;
    try {
      fDataBytes = std::max<int64_t>(0, Stream.Size() - Stream.Position());
    } catch (...) {
      fDataBytes = 0;  // a stream that cannot tell its size backs nothing
    }
    if (gdiplus::GdipCreateMetafileFromStream(&Stream, &image) == gdiplus::Ok) fHandle = image;
  }
  ReadHeader();
}

TBLMetafile::~TBLMetafile() {
  if (fHandle != nullptr) gdiplus::GdipDisposeImage(fHandle);
  UnloadGdiPlus(false);
}

void TBLMetafile::ReadHeader() {
  fHeader = TBLMetafileHeader();
  if (fHandle == nullptr) return;
  if (gdiplus::GdipGetMetafileHeaderFromMetafile(fHandle, &fHeader) != gdiplus::Ok) {
    fHeader = TBLMetafileHeader();
    return;
  }
  // A negative size would read as a huge picture to the importer.
  if (fHeader.Width < 0 || fHeader.Height < 0) fHeader.Width = fHeader.Height = 0;
}

}  // namespace bl
