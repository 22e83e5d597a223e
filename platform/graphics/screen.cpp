/*
 * Keeps one process-wide screen description, made with its defaults on first use.
 */
#include "platform/graphics/screen.h"

namespace vcl {

namespace {
TScreenInfo& Current() {
  static TScreenInfo info;
  return info;
}
}  // namespace

TScreenInfo ScreenInfo() { return Current(); }

void SetScreenInfo(const TScreenInfo& Info) { Current() = Info; }

}  // namespace vcl
