#include "foundation/msg_words.h"

#include <gtest/gtest.h>

#include "foundation/initializer.h"

namespace {

using namespace bl;

// Leaves the table as a fresh process has it: nothing loaded.
class MsgWords : public testing::Test {
protected:
  void TearDown() override {
    for (std::string& word : MsgLanguageWordTable()) word.clear();
    SetWordTableLanguage(255);
  }
};

TEST_F(MsgWords, EnglishWordsLoadWhenNoTableIsLoaded) {
  for (std::string& word : MsgLanguageWordTable()) word.clear();
  SetWordTableLanguage(255);
  EXPECT_EQ(MsgLanguageWord(BLMsg_Pixels), "pixels");
  EXPECT_EQ(WordTableLanguage(), msEnglish);
  EXPECT_EQ(MsgLanguageWord(BLMsg_Colors), "Colors");
  EXPECT_EQ(MsgLanguageWord(BLMsg_16M), "16M");
  EXPECT_EQ(MsgLanguageWord(MsgLanguageWordCount), "");

  // A loaded table is read as it stands.
  MsgLanguageWordTable()[BLMsg_Colors] = "Farben";
  SetWordTableLanguage(msGerman);
  EXPECT_EQ(MsgLanguageWord(BLMsg_Colors), "Farben");
}

}  // namespace
