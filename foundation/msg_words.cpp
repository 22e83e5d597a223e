#include "foundation/msg_words.h"

#include <mutex>
#include <utility>

#include "foundation/initializer.h"

namespace bl {

namespace {

// Readers on several threads may be the first to ask.
std::mutex gWordTableMutex;

constexpr std::pair<TMsgLanguageWords, const char*> kEnglishWords[] = {
    {BLMsg_Colors, "Colors"},
    {BLMsg_Pixels, "pixels"},
    {BLMsg_16M, "16M"},
};

void LoadLocked() {
  auto& table = MsgLanguageWordTable();
  for (const auto& [word, text] : kEnglishWords) table[word] = text;
  SetWordTableLanguage(msEnglish);
}

}  // namespace

std::string MsgLanguageWord(TMsgLanguageWords Word) {
  std::lock_guard<std::mutex> guard(gWordTableMutex);
  if (Word >= MsgLanguageWordCount) return "";
  // 255: no table loaded since start-up or since the last shut-down.
  if (WordTableLanguage() == 255) LoadLocked();
  return MsgLanguageWordTable()[Word];
}

}  // namespace bl
