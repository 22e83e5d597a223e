#include "foundation/system_queries.h"

#include <sys/stat.h>

namespace bl {

bool IsFileReadOnly(const std::string& FileName) {
  struct stat st {};
  if (stat(FileName.c_str(), &st) != 0) return false;
  return (st.st_mode & 0222) == 0;
}

void GetFileVersionText(const std::string& FileName, std::string& Text) {
  (void)FileName;
  Text.clear();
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
  (void)ProcessMessages;
  return false;
}

bool CopyTextToClipboard(std::string_view Text, bool OwnClipboard) {
  (void)Text;
  (void)OwnClipboard;
  return false;
}

}  // namespace bl
