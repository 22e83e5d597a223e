// The resource extractor over program files made by the MinGW tools: type
// and name texts, the type table, lookups, icon and cursor groups, frames
// and bookmarks.
#include "foundation/resource_extractor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "tests/support/pe_fixture.h"

namespace {

using bl::TBLResourceExtractor;

// N by reference: it is read after the lookup in the first argument ran.
std::vector<uint8_t> Bytes(const uint8_t* P, const int32_t& N) {
  // A null pointer becomes an empty vector, so a failed lookup shows up as a mismatch with the
  // expected bytes instead of a read through null.
  return P == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(P, P + N);
}

// The program files are built once and shared by all tests of the suite through the static
// members. A failed build cannot stop the suite from here, so each test first asserts the flag of
// the file it needs, fx->ok or craftedOk.
class Extractor : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fx = new testsupport::PeFixture();
    // Every type number with one raw byte, and group data written by hand:
    // an icon group claiming 3 frames but holding 1 (sizes 0 meaning 256),
    // groups with a bad reserved or type word, a cursor group claiming 5.
    const testsupport::ScratchFolder& d = fx->dir;
    // This single byte is stored under name 1 for every type, including 12 and 14, where it makes
    // a group too short to hold even a header.
    d.Write("one.bin", {'x'});
    // A 6-byte header, then one 14-byte entry. The entry's last word, 7, is the id of the icon
    // resource that holds the frame, which is where frame7.bin is stored.
    d.Write("grp7.bin", {0, 0, 1, 0, 3, 0, 0, 0, 0, 0, 1, 0, 32, 0, 16, 0, 0, 0, 7, 0});
    d.Write("grp8.bin", {1, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 16, 0, 0, 0, 7, 0});
    d.Write("grp9.bin", {0, 0, 2, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 16, 0, 0, 0, 7, 0});
    // Cursor entries hold width and height as words, and the height covers two stacked masks: 24
    // by 48 here stands for a cursor of 24 by 24.
    d.Write("cgrp8.bin", {0, 0, 2, 0, 5, 0, 24, 0, 48, 0, 1, 0, 8, 0, 16, 0, 0, 0, 1, 0});
    d.Write("frame7.bin", {'f', 'r', 'a', 'm', 'e'});
    std::string rc;
    // A script line reads name, type, file. The loop therefore gives name 1 to each type from 1 to
    // 25, and "7 3" below stores frame7.bin as icon 7.
    for (int n = 1; n <= 25; ++n) rc += "1 " + std::to_string(n) + " \"one.bin\"\n";
    rc += "7 3 \"frame7.bin\"\n7 14 \"grp7.bin\"\n8 14 \"grp8.bin\"\n9 14 \"grp9.bin\"\n8 12 \"cgrp8.bin\"\n";
    d.Write("crafted.rc", std::vector<uint8_t>(rc.begin(), rc.end()));
    std::string log;
    // The link step runs only if the resource compiler succeeded. A DLL that holds nothing but
    // resources has no code to start, hence the entry point 0.
    craftedOk = d.Run("i686-w64-mingw32-windres --preprocessor=cpp -i crafted.rc -o crafted.o && "
                      "i686-w64-mingw32-ld --dll -e 0 -o crafted.dll crafted.o",
                      &log);
    EXPECT_TRUE(craftedOk) << log;
  }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }
  // Tests that loop over these make the same assertions for both files, so type indexes, names and
  // data must not depend on which one is read.
  static std::vector<std::string> Dlls() { return {fx->Dll32(), fx->Dll64()}; }
  static testsupport::PeFixture* fx;
  static bool craftedOk;
};
testsupport::PeFixture* Extractor::fx = nullptr;
bool Extractor::craftedOk = false;

TEST_F(Extractor, TypeAndNameTextsInDirectoryOrder) {
  ASSERT_TRUE(fx->ok);
  for (const std::string& dll : Dlls()) {
    SCOPED_TRACE(dll);
    TBLResourceExtractor ex(dll);
    ASSERT_TRUE(ex.IsValid());
    std::vector<std::string> types, friendly;
    for (int32_t t = 0; t < ex.TypesCount(); ++t) {
      types.push_back(ex.Types(t));
      friendly.push_back(ex.FriendlyTypes(t));
    }
    // Named types come before numbered ones in a resource directory, and numbers ascend, so PNG is
    // at index 0. The tests below rely on this order when they pass bare indexes: 3 is the icons,
    // 4 the raw data, 5 the cursor groups and 6 the icon groups.
    EXPECT_EQ(types, (std::vector<std::string>{"PNG", "INTRESOURCE:1", "INTRESOURCE:2", "INTRESOURCE:3",
                                               "INTRESOURCE:10", "INTRESOURCE:12", "INTRESOURCE:14"}));
    EXPECT_EQ(friendly,
              (std::vector<std::string>{"PNG", "Cursor", "Bitmap", "Icon", "RCData", "GroupCursor", "GroupIcon"}));
    // A type stored under a name has no number to map, so it counts as "other" even though its
    // friendly word is its own text.
    EXPECT_EQ(ex.ResourceTypes(0), bl::bltrOther);
    EXPECT_EQ(ex.Names(0, 0), "LOGO");
    // One icon resource for each of the three frames of the icon group.
    EXPECT_EQ(ex.NamesCount(3), 3);
    EXPECT_EQ(ex.Names(3, 2), "INTRESOURCE:3");
    EXPECT_EQ(ex.Names(4, 0), "INTRESOURCE:101");
    EXPECT_EQ(ex.Names(5, 0), "MYCURSOR");
  }
}

TEST_F(Extractor, EveryTypeNumberHasItsEnumerator) {
  ASSERT_TRUE(craftedOk);
  TBLResourceExtractor ex(fx->dir / "crafted.dll");
  ASSERT_EQ(ex.TypesCount(), 25);
  using namespace bl;
  // Number n stands at index n - 1. The numbers 13, 15, 18 and 25 have no constant: they map to
  // bltrOther, and their friendly word falls back to the plain type text.
  const TBLResourceType expected[25] = {
      bltrCursor,  bltrBitmap,  bltrIcon,         bltrMenu,    bltrDialog,     bltrString,     bltrFontDir,
      bltrFont,    bltrAccelerator, bltrRCData,   bltrMessageTable, bltrGroupCursor, bltrOther, bltrGroupIcon,
      bltrOther,   bltrVersion, bltrDlgInclude,   bltrOther,   bltrPlugPlay,   bltrVXD,        bltrAniCursor,
      bltrAniIcon, bltrHTML,    bltrManifest,     bltrOther};
  const char* words[25] = {"Cursor", "Bitmap", "Icon", "Menu", "Dialog", "String", "FontDir", "Font", "Accelerator",
                           "RCData", "MessageTable", "GroupCursor", "INTRESOURCE:13", "GroupIcon",
                           "INTRESOURCE:15", "Version", "DlgInclude", "INTRESOURCE:18", "PlugPlay", "VXD",
                           "AniCursor", "AniIcon", "HTML", "Manifest", "INTRESOURCE:25"};
  for (int32_t t = 0; t < 25; ++t) {
    EXPECT_EQ(ex.Types(t), "INTRESOURCE:" + std::to_string(t + 1));
    EXPECT_EQ(ex.ResourceTypes(t), expected[t]) << t + 1;
    EXPECT_EQ(ex.FriendlyTypes(t), words[t]) << t + 1;
  }
  // The first type of a kind; numbers without a constant are all "other".
  EXPECT_EQ(ex.IndexOfType(bltrOther), 12);
  // Manifest is number 24 and no number is missing before it, hence index 23.
  EXPECT_EQ(ex.IndexOfType(bltrManifest), 23);
}

TEST_F(Extractor, IndexOfTypeTriesTheTextThenTheFriendlyWord) {
  ASSERT_TRUE(fx->ok);
  TBLResourceExtractor ex(fx->Dll32());
  // The flag affects only the second step, the friendly word. "intresource:10" is found with it
  // set because the type text is compared without case, while "RCDATA" is no type text, so it
  // matches "RCData" only when the flag is off.
  struct Case {
    const char* name;
    bool caseSensitive;
    int32_t index;
  } cases[] = {
      {"PNG", true, 0},           {"png", false, 0},          {"png", true, 0},  // the list search ignores case
      {"intresource:10", true, 4}, {"RCData", true, 4},       {"RCDATA", false, 4},
      {"RCDATA", true, -1},        {"groupicon", false, 6},   {"Menu", false, -1},
      {"", false, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ex.IndexOfType(c.name, c.caseSensitive), c.index) << c.name;
  EXPECT_EQ(ex.IndexOfType(bl::bltrGroupIcon), 6);
  // The first "other" type here is the named PNG type at index 0.
  EXPECT_EQ(ex.IndexOfType(bl::bltrOther), 0);
  EXPECT_EQ(ex.IndexOfType(bl::bltrMenu), -1);
}

TEST_F(Extractor, BuffersByEveryKindOfLookupEqualTheResourceTool) {
  ASSERT_TRUE(fx->ok);
  for (const std::string& dll : Dlls()) {
    SCOPED_TRACE(dll);
    TBLResourceExtractor ex(dll);
    int32_t n = 0;
    const std::vector<uint8_t> raw = fx->Extract(dll, "10", "101");
    // Guards the comparisons below: if the tool had extracted nothing, a failed lookup would also
    // give an empty vector, and the two would compare equal.
    ASSERT_EQ(raw.size(), 768u);
    // Four ways to the same resource: by two indexes, by two texts, by enumerator and name, and by
    // enumerator and name index.
    EXPECT_EQ(Bytes(ex.GetBuffer(4, 0, n), n), raw);
    EXPECT_EQ(Bytes(ex.GetBuffer("RCDATA", "INTRESOURCE:101", n), n), raw);
    EXPECT_EQ(Bytes(ex.GetBuffer(bl::bltrRCData, "intresource:101", n), n), raw);
    EXPECT_EQ(Bytes(ex.GetBuffer(bl::bltrRCData, 0, n), n), raw);
    // The resource holds the image file byte for byte, so the source file itself is the reference.
    EXPECT_EQ(Bytes(ex.GetBuffer("png", "logo", n), n), fx->dir.Read("icon16.png"));
    EXPECT_EQ(Bytes(ex.GetBuffer("Bitmap", "INTRESOURCE:200", n), n), fx->Extract(dll, "2", "200"));
    // Several languages: the first one stored.
    EXPECT_EQ(Bytes(ex.GetBuffer(bl::bltrRCData, "INTRESOURCE:300", n), n),
              (std::vector<uint8_t>{'d', 'e', 'u', 't', 's', 'c', 'h'}));
    // Misses give nil and length 0.
    const struct {
      // The raw data type has two names, 101 and 300, so name index 2 is the first past the end,
      // as 7 is for the types.
      const uint8_t* p;
      const char* what;
    } misses[] = {
        {ex.GetBuffer(4, 2, n), "name index past the end"},
        {ex.GetBuffer(-1, 0, n), "negative type index"},
        {ex.GetBuffer(7, 0, n), "type index past the end"},
        {ex.GetBuffer("RCDATA", "INTRESOURCE:102", n), "unknown name"},
        {ex.GetBuffer("JPEG", "LOGO", n), "unknown type"},
        {ex.GetBuffer(bl::bltrMenu, 0, n), "absent resource type"},
        {ex.GetBuffer(bl::bltrRCData, 2, n), "index past the names"},
        {ex.GetBuffer(bl::bltrRCData, "X", n), "unknown name of a resource type"},
    };
    // All lookups in the table have run by now and shared n, so only their pointers can be told
    // apart here; the length is looked at after a separate call.
    for (const auto& m : misses) {
      EXPECT_EQ(m.p, nullptr) << m.what;
    }
    ex.GetBuffer(4, 9, n);
    EXPECT_EQ(n, 0);
  }
}

TEST_F(Extractor, IconAndCursorGroupsListTheirFrames) {
  ASSERT_TRUE(fx->ok);
  for (const std::string& dll : Dlls()) {
    SCOPED_TRACE(dll);
    TBLResourceExtractor ex(dll);
    // A group is the directory resource that lists frames (types 12 and 14); a grouped type holds
    // the single frames themselves (types 1 and 3). No type is both.
    const int32_t icons = ex.IndexOfType(bl::bltrGroupIcon), cursors = ex.IndexOfType(bl::bltrGroupCursor);
    EXPECT_TRUE(ex.IsGroup(icons));
    EXPECT_TRUE(ex.IsGroup(cursors));
    EXPECT_FALSE(ex.IsGroup(ex.IndexOfType(bl::bltrIcon)));
    EXPECT_TRUE(ex.IsGrouped(ex.IndexOfType(bl::bltrIcon)));
    EXPECT_TRUE(ex.IsGrouped(ex.IndexOfType(bl::bltrCursor)));
    EXPECT_FALSE(ex.IsGrouped(icons));
    EXPECT_FALSE(ex.IsGroup(-1));

    ASSERT_EQ(ex.GroupCountFrames(icons, 0), 3);
    const int32_t widths[] = {16, 32, 256}, depths[] = {32, 1, 32};
    for (int32_t f = 0; f < 3; ++f) {
      // The 256 cannot be stored in an entry's one-byte width, so it has to come from a stored 0.
      EXPECT_EQ(ex.GroupFrameWidth(icons, 0, f), widths[f]);
      EXPECT_EQ(ex.GroupFrameHeight(icons, 0, f), widths[f]);
      EXPECT_EQ(ex.GroupFrameDepth(icons, 0, f), depths[f]);
      const std::string name = ex.GroupFrameName(icons, 0, f);
      // A frame's name is built from the id in its group entry, and these ids run from 1 to 3 in
      // frame order.
      EXPECT_EQ(name, "INTRESOURCE:" + std::to_string(f + 1));
      int32_t n = 0;
      // The call takes the group's indexes but returns the data of the icon resource that the
      // entry points at, hence the comparison with type 3.
      EXPECT_EQ(Bytes(ex.GetFrameBuffer(icons, 0, n, f), n), fx->Extract(dll, "3", std::to_string(f + 1)));
      // And back from the frame to its group.
      int32_t frame, group, groupType;
      // The second argument is the index of a name within the icon type. It equals the frame
      // number here only because the icon names stand in the same order as the group's entries.
      ex.GetGroupAndFrame(ex.IndexOfType(bl::bltrIcon), f, frame, group, groupType);
      EXPECT_EQ(frame, f);
      EXPECT_EQ(group, 0);
      EXPECT_EQ(groupType, icons);
    }
    // Cursor entries store the doubled height.
    ASSERT_EQ(ex.GroupCountFrames(cursors, 0), 1);
    EXPECT_EQ(ex.GroupFrameWidth(cursors, 0, 0), 16);
    EXPECT_EQ(ex.GroupFrameHeight(cursors, 0, 0), 16);
    // The compiler writes its own bit count into cursor entries.
    const std::vector<uint8_t> cursorGroup = fx->Extract(dll, "12", "MYCURSOR");
    // 20 bytes are the 6-byte header and one 14-byte entry. The bit count is the entry's fourth
    // word, so it sits at offset 6 + 6 = 12, low byte first.
    ASSERT_EQ(cursorGroup.size(), 20u);
    EXPECT_EQ(ex.GroupFrameDepth(cursors, 0, 0), cursorGroup[12] | (cursorGroup[13] << 8));
    int32_t n = 0;
    EXPECT_EQ(Bytes(ex.GetFrameBuffer(cursors, 0, n, 0), n), fx->Extract(dll, "1", "1"));
    // Frames beyond the group are no frames, for cursors as for icons.
    for (const int32_t f : {-1, 1, 40}) {
      // The cursor group holds one frame, so 0 is the only valid index; the loop tries one below,
      // one just past and one far past it.
      EXPECT_EQ(ex.GetFrameBuffer(cursors, 0, n, f), nullptr) << f;
      EXPECT_EQ(ex.GroupFrameName(cursors, 0, f), "") << f;
      EXPECT_EQ(ex.GroupFrameWidth(cursors, 0, f), 0) << f;
    }
    EXPECT_EQ(ex.GetFrameBuffer(icons, 0, n, 3), nullptr);
    EXPECT_EQ(n, 0);
    // A group is no frame of anything; neither is a plain resource.
    int32_t frame, group, groupType;
    ex.GetGroupAndFrame(icons, 0, frame, group, groupType);
    EXPECT_EQ(frame, -1);
    EXPECT_EQ(group, -1);
    EXPECT_EQ(groupType, -1);
    // Asking a type that is not a group for its frames is allowed and gives 0.
    EXPECT_EQ(ex.GroupCountFrames(ex.IndexOfType(bl::bltrRCData), 0), 0);
  }
}

TEST_F(Extractor, GroupDataIsTrustedOnlyAsFarAsItGoes) {
  ASSERT_TRUE(craftedOk);
  TBLResourceExtractor ex(fx->dir / "crafted.dll");
  const int32_t icons = ex.IndexOfType(bl::bltrGroupIcon), cursors = ex.IndexOfType(bl::bltrGroupCursor);
  // Names of type 14: "1" (one byte), 7, 8, 9; of type 12: "1", 8.
  ASSERT_EQ(ex.NamesCount(icons), 4);
  EXPECT_EQ(ex.GroupCountFrames(icons, 0), 0);  // shorter than a header
  // The count is the header's claim, passed on unchecked against the data. The calls for single
  // frames test whether the entry is really there, so a loop up to this count must expect empty
  // answers.
  EXPECT_EQ(ex.GroupCountFrames(icons, 1), 3);
  EXPECT_EQ(ex.GroupFrameWidth(icons, 1, 0), 256);
  EXPECT_EQ(ex.GroupFrameHeight(icons, 1, 0), 256);
  int32_t n = 0;
  // Follows id 7 from the entry to icon resource 7, which holds these five letters.
  EXPECT_EQ(Bytes(ex.GetFrameBuffer(icons, 1, n, 0), n), (std::vector<uint8_t>{'f', 'r', 'a', 'm', 'e'}));
  // Claimed but not held.
  EXPECT_EQ(ex.GroupFrameWidth(icons, 1, 1), 0);
  // The data is 20 bytes long and ends with entry 0, so entry 1 would begin at offset 20 and entry
  // 2 even later.
  EXPECT_EQ(ex.GetFrameBuffer(icons, 1, n, 2), nullptr);
  EXPECT_EQ(ex.GroupCountFrames(icons, 2), 0);  // reserved word not 0
  EXPECT_EQ(ex.GroupCountFrames(icons, 3), 0);  // a cursor header in an icon group
  ASSERT_EQ(ex.NamesCount(cursors), 2);
  EXPECT_EQ(ex.GroupCountFrames(cursors, 1), 5);
  EXPECT_EQ(ex.GroupFrameWidth(cursors, 1, 0), 24);
  // The stored 48 is halved.
  EXPECT_EQ(ex.GroupFrameHeight(cursors, 1, 0), 24);
  EXPECT_EQ(ex.GroupFrameDepth(cursors, 1, 0), 8);
  EXPECT_EQ(ex.GetFrameBuffer(cursors, 1, n, 1), nullptr);
  // Frame 4 is within the claimed 5 but beyond the data, so it has no name.
  EXPECT_EQ(ex.GroupFrameName(cursors, 1, 4), "");
}

TEST_F(Extractor, BookmarksKeepWholeResourcesAndFrames) {
  ASSERT_TRUE(fx->ok);
  TBLResourceExtractor ex(fx->Dll64());
  const int32_t icons = ex.IndexOfType(bl::bltrGroupIcon);
  // Frame -1 marks the resource as a whole, here the group directory itself; 0 and up pick a
  // frame.
  bl::TBLResourceBookmark* whole = ex.GetResourceBookmark(icons, 0, -1);
  bl::TBLResourceBookmark* frame = ex.GetResourceBookmark(icons, 0, 1);
  // An impossible frame still yields a bookmark that can be dereferenced. The failure shows only
  // when its buffer is asked for.
  bl::TBLResourceBookmark* none = ex.GetResourceBookmark(icons, 0, 9);
  EXPECT_EQ(frame->TypeIndex, icons);
  EXPECT_EQ(frame->FrameIndex, 1);
  int32_t n = 0;
  EXPECT_EQ(Bytes(ex.GetBuffer(*whole, n), n), fx->Extract(fx->Dll64(), "14", "1"));
  // Frame 1 leads to icon resource 2, since frames count from 0 and these ids from 1.
  EXPECT_EQ(Bytes(ex.GetBuffer(*frame, n), n), fx->Extract(fx->Dll64(), "3", "2"));
  EXPECT_EQ(ex.GetBuffer(*none, n), nullptr);
}

TEST_F(Extractor, IndexErrorsRaiseAndUnreadableFilesYieldNothing) {
  ASSERT_TRUE(fx->ok);
  TBLResourceExtractor ex(fx->Dll32());
  // Turns a call into the text of its exception. A call that raises nothing gives "no exception",
  // so it fails the comparison instead of passing unseen.
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const vcl::Exception& e) {
      return e.Message();
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message([&] { ex.Types(ex.TypesCount()); }), "Invalid type index");
  EXPECT_EQ(message([&] { ex.Types(-1); }), "Invalid type index");
  EXPECT_EQ(message([&] { ex.Names(9, 0); }), "Invalid type index");
  // The type index is valid here, so the complaint is about the name. The count itself is the
  // first index past the end.
  EXPECT_EQ(message([&] { ex.Names(4, ex.NamesCount(4)); }), "Invalid name index");
  EXPECT_EQ(message([&] { ex.FriendlyTypes(7); }), "Invalid type index");
  // Unlike the text getters, the count does not raise for a bad type index; it answers 0 both
  // below and above the range.
  EXPECT_EQ(ex.NamesCount(-1), 0);
  EXPECT_EQ(ex.NamesCount(7), 0);

  // An image, a missing file and a folder: construction raises for none of them. The extractor
  // stays empty, so lookups miss as usual and only access by index raises.
  for (const std::string& bad : {fx->dir / "icon16.png", fx->dir / "missing.dll", fx->dir.path}) {
    TBLResourceExtractor none(bad);
    EXPECT_FALSE(none.IsValid()) << bad;
    EXPECT_EQ(none.TypesCount(), 0);
    EXPECT_EQ(none.IndexOfType("RCDATA", false), -1);
    EXPECT_EQ(none.IndexOfType(bl::bltrRCData), -1);
    // Starts at 5 so that the 0 checked below must have been written by the failed lookup.
    int32_t n = 5;
    EXPECT_EQ(none.GetBuffer("RCDATA", "INTRESOURCE:101", n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(message([&] { none.Types(0); }), "Invalid type index");
  }
}

}  // namespace
