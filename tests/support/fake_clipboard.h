// A clipboard in memory for the library's tests: installed over the
// library's clipboard callbacks for the life of the object, it keeps what
// was put, answers what is asked and counts the calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/clipboard.h"

namespace testsupport {

class FakeClipboard {
public:
  FakeClipboard() {
    bl::TBLClipboardCallbacks c;
    c.Available = [this] { return available; };
    c.Put = [this](const bl::TBLClipboardContent& Content, bool Empty) {
      ++puts;
      lastEmpty = Empty;
      if (Empty) Clear();
      if (Content.HasText) text = Content.Text, hasText = true;
      if (Content.HasImage) image = Content.Image, hasImage = true;
      for (const bl::TBLClipboardFormat& f : Content.Formats) formats[f.Name] = f.Bytes;
      return true;
    };
    c.GetText = [this](std::string& Text) {
      if (!hasText) return false;
      Text = text;
      return true;
    };
    c.GetImage = [this](bl::TBLClipboardImage& Image) {
      if (!hasImage) return false;
      Image = image;
      return true;
    };
    c.GetFormat = [this](const std::string& Name, std::vector<uint8_t>& Bytes) {
      ++formatRequests[Name];
      const auto it = formats.find(Name);
      if (it == formats.end()) return false;
      Bytes = it->second;
      return true;
    };
    bl::SetClipboardCallbacks(std::move(c));
  }
  ~FakeClipboard() { bl::SetClipboardCallbacks({}); }
  FakeClipboard(const FakeClipboard&) = delete;
  FakeClipboard& operator=(const FakeClipboard&) = delete;

  void Clear() {
    hasText = hasImage = false;
    text.clear();
    image = bl::TBLClipboardImage();
    formats.clear();
  }

  bool available = true;
  bool hasText = false;
  std::string text;
  bool hasImage = false;
  bl::TBLClipboardImage image;
  std::map<std::string, std::vector<uint8_t>> formats;
  int puts = 0;
  bool lastEmpty = false;
  std::map<std::string, int> formatRequests;
};

}  // namespace testsupport
