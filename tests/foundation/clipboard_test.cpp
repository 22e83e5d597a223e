// The library's clipboard over the program's callbacks: nothing without
// them, the text copies through them, and a callback that refuses or fails
// makes the call answer false.
#include "foundation/clipboard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "foundation/system_queries.h"
#include "tests/support/fake_clipboard.h"

namespace {

using namespace bl;
using testsupport::FakeClipboard;

TEST(Clipboard, WithoutCallbacksNothingIsCopied) {
  SetClipboardCallbacks({});
  EXPECT_FALSE(ClipboardAvailable());
  EXPECT_FALSE(OpenClipboardRetry(false));
  EXPECT_FALSE(CopyTextToClipboard("text", true));
  // Preset to a marker, so that a read which clears its argument before failing would show up in
  // the check below.
  std::string text = "kept";
  EXPECT_FALSE(ClipboardGetText(text));
  EXPECT_EQ(text, "kept");
  TBLClipboardImage image;
  EXPECT_FALSE(ClipboardGetImage(image));
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(ClipboardGetFormat(kClipboardRawFormat, bytes));
  TBLClipboardContent content;
  // With text in the content, the false answer can't be put down to having nothing to copy.
  content.HasText = true;
  EXPECT_FALSE(ClipboardPut(content, true));
}

TEST(Clipboard, TextCopiesEmptyTheClipboardOnlyWhenTheyOwnIt) {
  FakeClipboard clip;
  EXPECT_TRUE(OpenClipboardRetry(true));
  clip.formats["PNG"] = {1, 2, 3};
  // False asks the copy to join what is there, so the PNG entry set above survives; the copy with
  // true further down empties first, and the entry goes.
  ASSERT_TRUE(CopyTextToClipboard("Grüße\r\nzwei", false));
  EXPECT_FALSE(clip.lastEmpty);
  EXPECT_EQ(clip.text, "Grüße\r\nzwei");
  EXPECT_EQ(clip.formats.count("PNG"), 1u);  // joined what was there
  // Empty text is still a copy: the clipboard then holds a text of length zero, which differs from
  // holding no text.
  ASSERT_TRUE(CopyTextToClipboard("", true));
  EXPECT_TRUE(clip.lastEmpty);
  EXPECT_TRUE(clip.hasText);
  EXPECT_EQ(clip.text, "");
  EXPECT_TRUE(clip.formats.empty());
  // Starts as "x" so that a successful read has to overwrite it with the empty text.
  std::string back = "x";
  EXPECT_TRUE(ClipboardGetText(back));
  EXPECT_EQ(back, "");
}

TEST(Clipboard, ARefusingOrFailingClipboardAnswersFalse) {
  FakeClipboard clip;
  clip.available = false;  // e.g. asked from a worker thread
  EXPECT_FALSE(OpenClipboardRetry(false));
  EXPECT_FALSE(CopyTextToClipboard("a", true));
  EXPECT_FALSE(CopyTextToClipboard("a", false));
  // No put was counted, so both copies were turned down before the Put callback ran.
  EXPECT_EQ(clip.puts, 0);

  // A callback that throws counts as a failure; nothing leaves the library.
  TBLClipboardCallbacks c;
  c.Put = [](const TBLClipboardContent&, bool) -> bool { throw std::runtime_error("desktop gone"); };
  c.GetText = [](std::string&) -> bool { throw std::runtime_error("desktop gone"); };
  SetClipboardCallbacks(std::move(c));
  // Only Put and GetText are set in c, yet opening succeeds, so the two false answers that follow
  // come from the throwing functions.
  EXPECT_TRUE(OpenClipboardRetry(false));
  EXPECT_FALSE(CopyTextToClipboard("a", true));
  std::string text;
  EXPECT_FALSE(ClipboardGetText(text));
  // Functions the program left out answer false.
  TBLClipboardImage image;
  EXPECT_FALSE(ClipboardGetImage(image));
}

// A valid image has positive sides and exactly Width x Height x 4 bytes: 2 x 3 x 4 = 24, so 23 and
// 28 fail. The sides -2 and -3 also multiply to 24, so the signs need a check of their own, and
// 0x40000000 x 4 pixels need 2^34 bytes, more than a 32-bit product can hold.
TEST(Clipboard, AnImageWhosePixelsDoNotMatchItsSizeIsRefused) {
  FakeClipboard clip;
  clip.hasImage = true;
  struct Case {
    int32_t w, h;
    size_t bytes;
    bool valid;
  } cases[] = {{2, 3, 24, true}, {2, 3, 23, false}, {2, 3, 28, false}, {0, 3, 0, false},
               {-2, -3, 24, false}, {1, 1, 4, true}, {0x40000000, 4, 16, false}};
  for (const Case& c : cases) {
    clip.image.Width = c.w;
    clip.image.Height = c.h;
    clip.image.Pixels.assign(c.bytes, 7);
    TBLClipboardImage got;
    EXPECT_EQ(ClipboardGetImage(got), c.valid) << c.w << "x" << c.h << " " << c.bytes;
    // A refused image leaves the caller's pixel buffer empty; the rejected bytes aren't handed
    // over.
    EXPECT_EQ(got.Pixels.size(), c.valid ? c.bytes : 0u);
  }
}

TEST(Clipboard, TheStatusTextLandsOnTheClipboard) {
  CreateGlobalSettings();
  {
    // Lives in an inner block so that the fake is gone before the global settings are freed.
    FakeClipboard clip;
    BLGlobalSettings()->SetDLLLoadingLogEnabled(true);
    const std::string text = BLGlobalSettings()->CopyBLStatusToClipboard(true, true);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(clip.hasText);
    EXPECT_EQ(clip.text, text);
    EXPECT_TRUE(clip.lastEmpty);
  }
  FreeGlobalSettings();
}

}  // namespace
