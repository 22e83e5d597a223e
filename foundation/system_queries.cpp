#include "foundation/system_queries.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/clipboard.h"
#include "foundation/file_kind.h"
#include "platform/pe/pe_resources.h"

namespace bl {

bool IsFileReadOnly(const std::string& FileName) {
  struct stat st {};
  if (stat(FileName.c_str(), &st) != 0) return false;
  return (st.st_mode & 0222) == 0;
}

namespace {

uint16_t Word(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t DWord(const uint8_t* P) { return static_cast<uint32_t>(Word(P)) | (static_cast<uint32_t>(Word(P + 2)) << 16); }

constexpr uint16_t kVersionResourceType = 16;
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// The fixed part: signature, structure version, then the file version's
// most and least significant double words (13 double words in all).
constexpr size_t kFixedFileInfoSize = 52;

}  // namespace

bool FileVersionTextFromBlock(const uint8_t* Block, size_t Size, std::string& Text) {
  Text.clear();
  // The root block: wLength, wValueLength, wType, the key
  // "VS_VERSION_INFO" in UTF-16 with its NUL, padding to 32 bits, then the
  // value, which is the fixed file-version part.
  static constexpr char kKey[] = "VS_VERSION_INFO";
  constexpr size_t keyChars = sizeof(kKey);  // NUL included
  if (Block == nullptr || Size < 6) return false;
  const size_t length = Word(Block);
  const size_t valueLength = Word(Block + 2);
  const size_t end = std::min(length, Size);
  size_t at = 6;
  if (at + keyChars * 2 > end) return false;
  for (size_t i = 0; i < keyChars; ++i)
    if (Word(Block + at + i * 2) != static_cast<uint8_t>(kKey[i])) return false;
  at = (at + keyChars * 2 + 3) & ~size_t{3};
  if (valueLength < kFixedFileInfoSize || at + kFixedFileInfoSize > end) return false;
  const uint8_t* fixed = Block + at;
  if (DWord(fixed) != kFixedFileInfoSignature) return false;
  const uint32_t ms = DWord(fixed + 8), ls = DWord(fixed + 12);
  Text = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
         std::to_string(ls & 0xFFFF);
  return true;
}

void GetFileVersionText(const std::string& FileName, std::string& Text) {
  Text.clear();
  // A pipe would hold the read in its open, a device feed it forever.
  if (IsPipeOrDevice(FileName)) return;
  const std::unique_ptr<pe::TResourceModule> module = pe::TResourceModule::LoadFromFile(FileName);
  if (!module->IsValid()) return;
  const std::vector<pe::TResourceTypeEntry>& types = module->Types();
  for (size_t t = 0; t < types.size(); ++t) {
    if (!types[t].Key.IsId || types[t].Key.Id != kVersionResourceType || types[t].Names.empty()) continue;
    uint32_t size = 0;
    const uint8_t* block = module->Data(t, 0, size);
    FileVersionTextFromBlock(block, size, Text);
    return;
  }
}

std::string GetFileVersionText(const std::string& FileName) {
  std::string text;
  GetFileVersionText(FileName, text);
  return text;
}

bool IsRemoteDesktop() { return false; }

bool IsMMXAvailable() {
#if defined(__i386__) || defined(__x86_64__)
  return __builtin_cpu_supports("mmx");
#else
  return false;
#endif
}

bool OpenClipboardRetry(bool ProcessMessages) {
  // The program's clipboard is served on its own thread: no message loop
  // to run while waiting.
  (void)ProcessMessages;
  return ClipboardAvailable();
}

bool CopyTextToClipboard(std::string_view Text, bool OwnClipboard) {
  if (OwnClipboard && !OpenClipboardRetry(false)) return false;
  TBLClipboardContent content;
  content.HasText = true;
  content.Text.assign(Text);
  return ClipboardPut(content, OwnClipboard);
}

}  // namespace bl
