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
    const gdiplus::GpStatus status = gdiplus::GdipCreateMetafileFromFile(Filename.c_str(), &image);
    if (status == gdiplus::Ok) {
      fHandle = image;
      fOpen = bmoOpened;
    } else {
      try {
        vcl::TFileStream file(Filename, vcl::fmOpenRead);
        NoPicture(status, &file);
      } catch (...) {
        NoPicture(status, nullptr);
      }
    }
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
    int64_t start = -1;
    try {
      start = Stream.Position();
    } catch (...) {
    }
    const gdiplus::GpStatus status = gdiplus::GdipCreateMetafileFromStream(&Stream, &image);
    if (status == gdiplus::Ok) {
      fHandle = image;
      fOpen = bmoOpened;
    } else {
      try {
        if (start >= 0 && Stream.Seek(start, vcl::soBeginning) == start) {
          NoPicture(status, &Stream);
        } else {
          NoPicture(status, nullptr);
        }
      } catch (...) {
        NoPicture(status, nullptr);
      }
    }
  }
  ReadHeader();
}

void TBLMetafile::NoPicture(gdiplus::GpStatus Status, vcl::TStream* Data) {
  switch (Status) {
    case gdiplus::GdiplusNotInitialized: fOpen = bmoInterfaceOff; return;
    case gdiplus::OutOfMemory: fOpen = bmoTooLarge; return;
    case gdiplus::FileNotFound: fOpen = bmoUnreadable; return;
    default: break;
  }
  if (Data == nullptr) {
    fOpen = bmoUnreadable;
    return;
  }
  // The fixed part of an EMF header record is the longest header there is
  // to recognise; the data's length tells whether the header fits.
  const int64_t start = Data->Position();
  const int64_t total = Data->Size() - start;
  uint8_t first[88];
  const int64_t got = Data->Read(first, sizeof first);
  fOpen = got >= 0 && total >= 0 &&
                  gdiplus::MetafileHeaderCut(first, static_cast<size_t>(got), static_cast<uint64_t>(total))
              ? bmoHeaderCut
              : bmoNotMetafile;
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
