// Helpers of the I/O tests: a view that records what it is told, a worker
// thread in an I/O component's queue, and a scratch folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <optional>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "formats/codecs/wic.h"
#include "foundation/imaging_engines.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "platform/rtl/threads.h"

namespace bltest {

// The registry and settings of a started program, with a PDF engine a test
// can switch on; undoes the platform hooks and overrides tests install.
class RegistryFixture : public testing::Test {
protected:
  void SetUp() override {
    bl::CreateGlobalSettings();
    bl::TBLImagingServices s = bl::DefaultImagingServices();
    s.Loaders[bl::blpiPDFium].Load = [this](bool, bool) {
      if (pdfEngine) bl::SetPlugInActive(bl::blpiPDFium, true);
      return pdfEngine;
    };
    bl::SetImagingServices(std::move(s));
    bl::RegisterInternalFileFormats();
  }
  void TearDown() override {
    bl::FreeFileFormatRegistry();
    bl::ResetRegistryPlatform();
    bl::SetWICAvailableOverride(std::nullopt);
    bl::ResetImagingServices();
    bl::FreeGlobalSettings();
  }

  bool pdfEngine = false;
};

struct ViewEvent {
  std::string Kind;  // "work", "update", "change", "post", "handle", "task"
  uint32_t Msg = 0;  // posted messages only
  uintptr_t WParam = 0;
  bool operator==(const ViewEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ViewEvent& e) {
  return os << "{" << e.Kind << " " << e.Msg << " " << e.WParam << "}";
}

// Keeps every call and posted message in order, so a test can compare
// the sequence a piece of work produced.
class RecordingView : public bl::TBLViewLink {
public:
  explicit RecordingView(bool Parent = true) : bl::TBLViewLink(nullptr), fParent(Parent) {
    fBitmap = std::make_unique<bl::TBLBitmap>(4, 3, bl::bl24RGB, 0, 255);
  }

  bool IsMultiView() const override { return fMulti; }
  bool HasParent() const override { return fParent; }
  bl::TBLBitmap* ViewBitmap() override { return fHasBitmap ? fBitmap.get() : nullptr; }
  void* AddBitmapChangeEvent(bl::TBLViewBitmapChangeEvent Event) override {
    fChange = std::move(Event);
    ++fCallbacks;
    return &fChange;
  }
  void RemoveBitmapChangeEvent(void* Handle) override {
    if (Handle == &fChange) {
      fChange = nullptr;
      --fCallbacks;
    }
  }
  bl::TColor Background() const override { return fBackground; }
  void SetBackground(bl::TColor Value) override { fBackground = Value; }
  bl::TBLImageSeekEvent OnImageSeek() const override { return fSeek; }

  void WorkNotification(bl::TBLIOWorkType WorkType) override { Add({"work", 0, WorkType}); }
  void UpdateFromIO() override { Add({"update", 0, 0}); }
  void ImageChange() override { Add({"change", 0, 0}); }
  void HandleNeeded() override { Add({"handle", 0, 0}); }
  void PostViewMessage(uint32_t Msg, uintptr_t WParam, intptr_t) override { Add({"post", Msg, WParam}); }

  std::vector<ViewEvent> Events() {
    std::lock_guard<std::mutex> guard(fMutex);
    return fEvents;
  }
  // The posted messages only.
  std::vector<ViewEvent> Posts() {
    std::vector<ViewEvent> r;
    for (const ViewEvent& e : Events())
      if (e.Kind == "post") r.push_back(e);
    return r;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(fMutex);
    fEvents.clear();
  }
  // Tells the component the view's bitmap changed, as the view would.
  void FireChange(bl::TBLChangeType Change) {
    if (fChange) fChange(this, Change);
  }

  bool fParent;
  bool fMulti = false;
  bool fHasBitmap = true;
  int fCallbacks = 0;
  bl::TColor fBackground = 0x123456;
  bl::TBLImageSeekEvent fSeek;
  std::unique_ptr<bl::TBLBitmap> fBitmap;

private:
  void Add(ViewEvent e) {
    std::lock_guard<std::mutex> guard(fMutex);
    fEvents.push_back(std::move(e));
  }

  std::mutex fMutex;
  std::vector<ViewEvent> fEvents;
  bl::TBLViewBitmapChangeEvent fChange;
};

// Runs Work on a thread of IO's queue, as the asynchronous I/O thread does:
// joined before it starts, gone from the queue when the work is done.
// A component that records the work phases it reports, which must pair
// on every road.
class PhasesIO : public bl::TPelmoraIO {
public:
  void StartWork(bl::TBLIOWorkType WorkType) override {
    phases.push_back(WorkType);
    bl::TPelmoraIO::StartWork(WorkType);
  }
  void FinishWork(bl::TBLIOWorkType WorkType) override {
    phases.push_back(WorkType);
    bl::TPelmoraIO::FinishWork(WorkType);
  }
  std::vector<bl::TBLIOWorkType> phases;
};

class QueuedWork : public vcl::TThread {
public:
  QueuedWork(bl::TPelmoraIO& IO, std::function<void()> Work) : vcl::TThread(true), fIO(IO), fWork(std::move(Work)) {
    fIO.JoinAsyncQueue(this);
  }
  ~QueuedWork() override { TerminateAndWait(); }

  // Starts the work and waits until the queue is empty again.
  static void Run(bl::TPelmoraIO& IO, std::function<void()> Work) {
    QueuedWork thread(IO, std::move(Work));
    thread.Start();
    IO.WaitThreads(false);
    thread.WaitFor();
  }

protected:
  void Execute() override {
    try {
      fWork();
    } catch (...) {
    }
    fIO.LeaveAsyncQueue(this);
  }

private:
  bl::TPelmoraIO& fIO;
  std::function<void()> fWork;
};

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/io_test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    fPath = name.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& Name) const { return (fPath / Name).string(); }
  // Writes Bytes to Name and answers its path.
  std::string Write(const std::string& Name, const std::string& Bytes) const {
    const std::string path = File(Name);
    std::ofstream(path, std::ios::binary) << Bytes;
    return path;
  }
  // The folder's entries, for tests that no stray file is left.
  size_t Count() const {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(fPath); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }

private:
  std::filesystem::path fPath;
};

inline std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Straight RGBA bytes of a bitmap, row by row: the alpha from the fourth
// bytes of a bl32RGB bitmap that keeps it there, else from its alpha
// channel, else 255.
inline std::vector<uint8_t> RGBAOf(bl::TBLBitmap& Bitmap) {
  std::vector<uint8_t> out;
  const bool four = Bitmap.PixelFormat() == bl::bl32RGB && Bitmap.AlphaLocation() == bl::iaRGBA;
  bl::TBLBitmap* alpha = four ? nullptr : Bitmap.AlphaChannelOpt();
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    const auto* a = alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
    for (int32_t x = 0; x < Bitmap.Width(); ++x) {
      const bl::TRGB c = Bitmap.GetPixels(x, y);
      const uint8_t value = four ? row[x * 4 + 3] : a != nullptr ? a[x] : uint8_t{255};
      out.insert(out.end(), {c.r, c.g, c.b, value});
    }
  }
  return out;
}

}  // namespace bltest
