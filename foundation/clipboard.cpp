#include "foundation/clipboard.h"

#include <memory>
#include <mutex>
#include <utility>

namespace bl {

namespace {

std::mutex gLock;
// Calls run on a copy taken under the lock, so that removing the callbacks
// while a worker asks never leaves it with a half-destroyed set.
std::shared_ptr<const TBLClipboardCallbacks> gCallbacks;

std::shared_ptr<const TBLClipboardCallbacks> Current() {
  std::lock_guard<std::mutex> guard(gLock);
  return gCallbacks;
}

// The callbacks when they may be used now, else nullptr.
std::shared_ptr<const TBLClipboardCallbacks> Usable() {
  std::shared_ptr<const TBLClipboardCallbacks> c = Current();
  if (c == nullptr) return nullptr;
  if (c->Available) {
    try {
      if (!c->Available()) return nullptr;
    } catch (...) {
      return nullptr;
    }
  }
  return c;
}

template <class F, class... Args>
bool Call(const F& Function, Args&&... A) {
  if (!Function) return false;
  try {
    return Function(std::forward<Args>(A)...);
  } catch (...) {
    // The program's clipboard failed: the library reports it as not done.
    return false;
  }
}

}  // namespace

bool TBLClipboardImage::IsValid() const {
  if (Width <= 0 || Height <= 0) return false;
  const uint64_t row = static_cast<uint64_t>(Width) * 4;
  return Pixels.size() % row == 0 && Pixels.size() / row == static_cast<uint64_t>(Height);
}

void SetClipboardCallbacks(TBLClipboardCallbacks Callbacks) {
  const bool none = !Callbacks.Put && !Callbacks.GetText && !Callbacks.GetImage && !Callbacks.GetFormat;
  std::shared_ptr<const TBLClipboardCallbacks> next;
  if (!none) next = std::make_shared<const TBLClipboardCallbacks>(std::move(Callbacks));
  std::lock_guard<std::mutex> guard(gLock);
  gCallbacks.swap(next);
}

bool ClipboardAvailable() { return Usable() != nullptr; }

bool ClipboardPut(const TBLClipboardContent& Content, bool Empty) {
  const auto c = Usable();
  return c != nullptr && Call(c->Put, Content, Empty);
}

bool ClipboardGetText(std::string& Text) {
  const auto c = Usable();
  std::string text;
  if (c == nullptr || !Call(c->GetText, text)) return false;
  Text = std::move(text);
  return true;
}

bool ClipboardGetImage(TBLClipboardImage& Image) {
  const auto c = Usable();
  TBLClipboardImage image;
  if (c == nullptr || !Call(c->GetImage, image) || !image.IsValid()) return false;
  Image = std::move(image);
  return true;
}

bool ClipboardGetFormat(const std::string& Name, std::vector<uint8_t>& Bytes) {
  const auto c = Usable();
  std::vector<uint8_t> bytes;
  if (c == nullptr || !Call(c->GetFormat, Name, bytes)) return false;
  Bytes = std::move(bytes);
  return true;
}

}  // namespace bl
