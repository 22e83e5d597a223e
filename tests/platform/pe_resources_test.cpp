// The program-file resource reader: real files from the MinGW tools, and
// hand-made headers and directories that lie.
#include "platform/pe/pe_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pe_fixture.h"

namespace {

using pe::TResourceModule;

// The "#" keeps a numbered key apart from a name made of the same digits.
std::string KeyText(const pe::TResourceKey& K) { return K.IsId ? "#" + std::to_string(K.Id) : K.Name; }

// A null pointer becomes an empty vector, so a failed lookup shows up as a mismatch instead of a
// read through null.
std::vector<uint8_t> Bytes(const uint8_t* P, uint32_t N) {
  return P == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(P, P + N);
}

// One PeFixture serves the whole suite: it is created before the first test and deleted after the
// last, so tests here share its files.
class PeFiles : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fx = new testsupport::PeFixture(); }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }
  static testsupport::PeFixture* fx;
};
testsupport::PeFixture* PeFiles::fx = nullptr;

TEST_F(PeFiles, ListsTheDirectoryInFileOrderAndMatchesTheResourceTool) {
  // Stops here if the fixture reports a failure, since the paths and extracted bytes below come
  // from it.
  ASSERT_TRUE(fx->ok);
  for (const bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    const std::string dll = plus ? fx->Dll64() : fx->Dll32();
    std::unique_ptr<TResourceModule> m = TResourceModule::LoadFromFile(dll);
    ASSERT_TRUE(m->IsValid());
    EXPECT_EQ(m->IsPE32Plus(), plus);
    // Named types first, then numbered ones in ascending order, as stored.
    std::vector<std::string> types;
    for (const auto& t : m->Types()) types.push_back(KeyText(t.Key));
    EXPECT_EQ(types, (std::vector<std::string>{"PNG", "#1", "#2", "#3", "#10", "#12", "#14"}));

    // Every resource, by the tool's type and name, byte for byte.
    size_t checked = 0;
    for (size_t t = 0; t < m->Types().size(); ++t) {
      const auto& type = m->Types()[t];
      for (size_t n = 0; n < type.Names.size(); ++n) {
        // The tool is given bare numbers, so KeyText with its "#" does not fit here.
        const std::string tname = type.Key.IsId ? std::to_string(type.Key.Id) : type.Key.Name;
        const std::string nname = type.Names[n].Key.IsId ? std::to_string(type.Names[n].Key.Id) : type.Names[n].Key.Name;
        if (tname == "10" && nname == "300") continue;  // two languages: the tool gives both
        uint32_t size = 0;
        const uint8_t* p = m->Data(t, n, size);
        ASSERT_NE(p, nullptr) << tname << "/" << nname;
        EXPECT_EQ(Bytes(p, size), fx->Extract(dll, tname, nname)) << tname << "/" << nname;
        ++checked;
      }
    }
    // Guards against a loop that passes because it compared too little. The skipped 10/300 is not
    // in this count.
    EXPECT_EQ(checked, 9u);

    // Names come upper-cased from the compiler; the lookup ignores case.
    uint32_t size = 0;
    const uint8_t* png = m->Find({false, 0, "png"}, {false, 0, "Logo"}, size);
    EXPECT_EQ(Bytes(png, size), fx->dir.Read("icon16.png"));
    // Several languages: the first stored one serves.
    const uint8_t* lang = m->Find({true, 10, ""}, {true, 300, ""}, size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lang), size), "deutsch");
    // Type 10 exists but has no name 102. The size still holds 7 from "deutsch", so the zero
    // checked next must come from this failed lookup.
    EXPECT_EQ(m->Find({true, 10, ""}, {true, 102, ""}, size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(m->Find({true, 99, ""}, {true, 101, ""}, size), nullptr);
    // Data takes positions in the lists, not resource ids: 5 is past the names of the first type,
    // and 70 is past the seven types.
    EXPECT_EQ(m->Data(0, 5, size), nullptr);
    EXPECT_EQ(m->Data(70, 0, size), nullptr);
  }
}

// Loading returns an object even for a missing file or, in the last IsValid check, a folder.
// Callers therefore test IsValid rather than the pointer, and the type list of the missing file is
// empty.
TEST(PeModule, FilesThatAreNoProgramFilesAreInvalid) {
  testsupport::ScratchFolder dir("tolvane-pe");
  dir.Write("text.dll", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
  dir.Write("empty.dll", {});
  EXPECT_FALSE(TResourceModule::LoadFromFile(dir / "text.dll")->IsValid());
  EXPECT_FALSE(TResourceModule::LoadFromFile(dir / "empty.dll")->IsValid());
  EXPECT_FALSE(TResourceModule::LoadFromFile(dir / "missing.dll")->IsValid());
  EXPECT_FALSE(TResourceModule::LoadFromFile(dir.path)->IsValid());
  EXPECT_TRUE(TResourceModule::LoadFromFile(dir / "missing.dll")->Types().empty());
}

// ---- Hand-made files -------------------------------------------------------------

void Put16(std::vector<uint8_t>& B, size_t At, uint32_t V) {
  // Low byte first, as PE files store numbers. The index is unchecked, so the buffer must already
  // reach At + 1.
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}
// Writes the low half first: 0x80000018 ends up as the bytes 18 00 00 80.
void Put32(std::vector<uint8_t>& B, size_t At, uint32_t V) {
  Put16(B, At, V & 0xFFFF);
  Put16(B, At + 2, V >> 16);
}

// One resource, type 10, name "AB", language 0x409, data "DATA", in one
// section at RVA 0x1000 and file offset 0x200. Section layout: root table
// 0x00, names table 0x18, languages table 0x30, data entry 0x48, name 0x58,
// data 0x60.
struct Layout {
  // The file image, together with the offsets of its headers, so that a test can alter one field
  // without working out its place again.
  std::vector<uint8_t> b;
  // The COFF header follows the 4-byte signature, and the optional header follows the 20-byte COFF
  // header. resDir and table depend on the file kind and stay 0 until MakePe sets them.
  size_t lfanew = 0x40, coff = 0x44, opt = 0x58, resDir = 0, table = 0, sec = 0x200;
};

Layout MakePe(bool Plus) {
  Layout l;
  // Both sizes leave room for 16 data directories of 8 bytes: 112 + 128 is 240, and 96 + 128 is
  // 224.
  const size_t optSize = Plus ? 240 : 224;
  // The resource directory is slot 2, hence the skip over two 8-byte slots. For PE32 this gives
  // 0x58 + 96 + 16 = 0xC8.
  l.resDir = l.opt + (Plus ? 112 : 96) + 2 * 8;
  l.table = l.opt + optSize;
  // The file ends exactly where the section ends, at 0x264, right after the last byte of "DATA".
  // The truncation test relies on there being no slack.
  l.b.assign(l.sec + 0x64, 0);
  l.b[0] = 'M';
  l.b[1] = 'Z';
  Put32(l.b, 0x3C, static_cast<uint32_t>(l.lfanew));
  l.b[l.lfanew] = 'P';
  l.b[l.lfanew + 1] = 'E';
  Put16(l.b, l.coff, Plus ? 0x8664 : 0x14C);
  Put16(l.b, l.coff + 2, 1);
  Put16(l.b, l.coff + 16, static_cast<uint32_t>(optSize));
  // This magic number tells PE32+ from PE32 and so decides where the directory slots begin.
  Put16(l.b, l.opt, Plus ? 0x20B : 0x10B);
  // The number of directory slots, stored in the four bytes just before the first slot.
  Put32(l.b, l.opt + (Plus ? 108 : 92), 16);
  Put32(l.b, l.resDir, 0x1000);
  Put32(l.b, l.resDir + 4, 0x64);
  std::memcpy(&l.b[l.table], ".rsrc", 5);
  // The section header holds, from here on, the virtual size, RVA, size in the file and file
  // offset.
  Put32(l.b, l.table + 8, 0x64);
  Put32(l.b, l.table + 12, 0x1000);
  Put32(l.b, l.table + 16, 0x64);
  Put32(l.b, l.table + 20, static_cast<uint32_t>(l.sec));
  const size_t s = l.sec;
  Put16(l.b, s + 0x0E, 1);  // root: one id entry
  Put32(l.b, s + 0x10, 10);
  // A set high bit means the entry leads to another table; the low 31 bits are its offset from the
  // start of the resource section, here 0x18.
  Put32(l.b, s + 0x14, 0x80000018);
  Put16(l.b, s + 0x18 + 0x0C, 1);  // names: one named entry
  // In the first word of an entry the high bit marks a name instead of an id, with the text at
  // offset 0x58.
  Put32(l.b, s + 0x28, 0x80000058);
  Put32(l.b, s + 0x2C, 0x80000030);
  Put16(l.b, s + 0x30 + 0x0E, 1);  // languages
  Put32(l.b, s + 0x40, 0x409);
  // With the high bit clear, the offset leads to a data entry and the tree ends.
  Put32(l.b, s + 0x44, 0x48);
  // Unlike the table offsets, this is an RVA: 0x1060 - 0x1000 + 0x200 gives file offset 0x260.
  Put32(l.b, s + 0x48, 0x1060);  // data entry
  Put32(l.b, s + 0x4C, 4);
  // The length counts UTF-16 units, not bytes, and no terminator follows.
  Put16(l.b, s + 0x58, 2);  // "AB"
  Put16(l.b, s + 0x5A, 'A');
  Put16(l.b, s + 0x5C, 'B');
  std::memcpy(&l.b[s + 0x60], "DATA", 4);
  return l;
}

TEST(PeModule, HandMadeFileOfEitherKindReads) {
  for (const bool plus : {false, true}) {
    TResourceModule m(MakePe(plus).b);
    ASSERT_TRUE(m.IsValid());
    EXPECT_EQ(m.IsPE32Plus(), plus);
    ASSERT_EQ(m.Types().size(), 1u);
    ASSERT_EQ(m.Types()[0].Names.size(), 1u);
    EXPECT_EQ(m.Types()[0].Names[0].Key.Name, "AB");
    uint32_t size = 0;
    const uint8_t* p = m.Find({true, 10, ""}, {false, 0, "ab"}, size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), size), "DATA");
  }
}

// Tries each length from 0 to one byte short. Even the loss of the last byte leaves the section
// running past the end of the file, which makes the module invalid as a whole.
TEST(PeModule, EveryTruncationIsInvalid) {
  for (const bool plus : {false, true}) {
    const std::vector<uint8_t> whole = MakePe(plus).b;
    for (size_t n = 0; n < whole.size(); ++n) {
      TResourceModule m(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
      EXPECT_FALSE(m.IsValid()) << n;
      EXPECT_TRUE(m.Types().empty()) << n;
    }
  }
}

// One change to a sound file and what must still be readable afterwards. Damage to the headers or
// the section table makes the module invalid, while damage inside the resource tree leaves it
// valid with fewer types, names or data.
struct BadCase {
  const char* what;
  std::function<void(Layout&)> change;
  bool valid;
  int types;   // listed types
  int names;   // names of the first type
  bool data;   // the first name's data is handed out
};

TEST(PeModule, LyingHeadersAndDirectoriesNeverReachOutside) {
  // Close enough to 2^32 that adding a header size in 32 bits would wrap round to a small offset
  // and look valid.
  const uint32_t big = 0xFFFFFFF0u;
  // The numbers are chosen against a section of 0x64 bytes. A 16-byte data entry at 0x60 would end
  // at 0x70; nine language entries would end at 0x30 + 16 + 72 = 0x88; a name length at 0x63 has
  // one of its two bytes left. Setting the slot count to 2 leaves slots 0 and 1, so there is no
  // resource slot. Links that lead back to an earlier table must end the walk, not repeat it.
  const std::vector<BadCase> cases = {
      {"sound", [](Layout&) {}, true, 1, 1, true},
      {"e_lfanew past the end", [&](Layout& l) { Put32(l.b, 0x3C, big); }, false, 0, 0, false},
      {"e_lfanew near the end", [](Layout& l) { Put32(l.b, 0x3C, static_cast<uint32_t>(l.b.size() - 10)); }, false, 0, 0, false},
      {"no PE signature", [](Layout& l) { l.b[l.lfanew + 1] = 'X'; }, false, 0, 0, false},
      {"unknown optional header", [](Layout& l) { Put16(l.b, l.opt, 0x107); }, false, 0, 0, false},
      {"optional header past the end", [](Layout& l) { Put16(l.b, l.coff + 16, 0xFFFF); }, false, 0, 0, false},
      {"section table past the end", [](Layout& l) { Put16(l.b, l.coff + 2, 0xFFFF); }, false, 0, 0, false},
      {"section data past the end", [](Layout& l) { Put32(l.b, l.table + 20, 0x10000); }, false, 0, 0, false},
      {"section size wraps", [](Layout& l) { Put32(l.b, l.table + 16, 0xFFFFFFFF); }, false, 0, 0, false},
      {"no data directory slot", [](Layout& l) { Put32(l.b, l.resDir - 16 - 4, 2); }, true, 0, 0, false},
      {"resource RVA in no section", [](Layout& l) { Put32(l.b, l.resDir, 0x5000); }, true, 0, 0, false},
      {"data RVA in no section", [](Layout& l) { Put32(l.b, l.sec + 0x48, 0x9000); }, true, 1, 1, false},
      {"data longer than its section", [](Layout& l) { Put32(l.b, l.sec + 0x4C, 0x1000); }, true, 1, 1, false},
      {"data size wraps", [](Layout& l) { Put32(l.b, l.sec + 0x4C, 0xFFFFFFFF); }, true, 1, 1, false},
      {"data entry past the section", [](Layout& l) { Put32(l.b, l.sec + 0x44, 0x60); }, true, 1, 1, false},
      {"type leads back to the root", [](Layout& l) { Put32(l.b, l.sec + 0x14, 0x80000000); }, true, 1, 0, false},
      {"name leads back to its table", [](Layout& l) { Put32(l.b, l.sec + 0x2C, 0x80000018); }, true, 1, 1, false},
      {"language leads back to the root", [](Layout& l) { Put32(l.b, l.sec + 0x44, 0x80000000); }, true, 1, 1, false},
      {"a fourth level", [](Layout& l) { Put32(l.b, l.sec + 0x44, 0x80000048); }, true, 1, 1, false},
      {"type entry without table", [](Layout& l) { Put32(l.b, l.sec + 0x14, 0x48); }, true, 0, 0, false},
      {"type table past the section", [](Layout& l) { Put32(l.b, l.sec + 0x14, 0x80000060); }, true, 1, 0, false},
      {"root count beyond the section", [](Layout& l) { Put16(l.b, l.sec + 0x0C, 0xFFFF); }, true, 0, 0, false},
      {"names count beyond the section", [](Layout& l) { Put16(l.b, l.sec + 0x18 + 0x0E, 0xFFFF); }, true, 1, 0, false},
      {"languages count beyond the section", [](Layout& l) { Put16(l.b, l.sec + 0x30 + 0x0E, 9); }, true, 1, 1, false},
      {"no language", [](Layout& l) { Put16(l.b, l.sec + 0x30 + 0x0E, 0); }, true, 1, 1, false},
      {"name text past the section", [](Layout& l) { Put16(l.b, l.sec + 0x58, 200); }, true, 1, 0, false},
      {"name offset past the section", [](Layout& l) { Put32(l.b, l.sec + 0x28, 0x8FFFFFFF); }, true, 1, 0, false},
      {"name length word past the section", [](Layout& l) { Put32(l.b, l.sec + 0x28, 0x80000063); }, true, 1, 0, false},
  };
  for (const bool plus : {false, true}) {
    for (const BadCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (plus ? " (PE32+)" : " (PE32)"));
      // Built anew for each case, so one change does not carry over into the next.
      Layout l = MakePe(plus);
      c.change(l);
      TResourceModule m(l.b);
      EXPECT_EQ(m.IsValid(), c.valid);
      ASSERT_EQ(static_cast<int>(m.Types().size()), c.types);
      // The indexing below needs at least one type, and after that at least one name.
      if (c.types == 0) continue;
      ASSERT_EQ(static_cast<int>(m.Types()[0].Names.size()), c.names);
      if (c.names == 0) continue;
      // Starts at a value other than zero, so the check below proves that Data cleared it.
      uint32_t size = 99;
      const uint8_t* p = m.Data(0, 0, size);
      EXPECT_EQ(p != nullptr, c.data);
      if (p == nullptr) {
        EXPECT_EQ(size, 0u);
      }
    }
  }
}

// Many entries sharing one long name cannot make the reader do unbounded
// work; the names beyond what a sound directory could hold are left out.
TEST(PeModule, SharedLongNamesStayBounded) {
  // Root with 4000 named types, all pointing at one 30000-character name.
  const uint32_t entries = 4000, nameAt = 16 + entries * 8, chars = 30000;
  // 16 bytes of table header, 32000 of entries, 2 for the name length and 60000 of text: 92018 in
  // total.
  const uint32_t secSize = nameAt + 2 + chars * 2;
  Layout l = MakePe(false);
  // File and section must grow together; a section larger than the file would make the module
  // invalid before its directory is read.
  l.b.resize(l.sec + secSize, 0);
  Put32(l.b, l.table + 8, secSize);
  Put32(l.b, l.table + 16, secSize);
  // Clears the small directory left by MakePe, whose entries would otherwise mix with the new
  // ones.
  std::fill(l.b.begin() + static_cast<std::ptrdiff_t>(l.sec), l.b.end(), 0);
  Put16(l.b, l.sec + 12, entries);
  for (uint32_t i = 0; i < entries; ++i) {
    Put32(l.b, l.sec + 16 + i * 8, 0x80000000u | nameAt);
    // Offset 0 with the high bit set sends each type back to the root table, so no further tables
    // are needed.
    Put32(l.b, l.sec + 20 + i * 8, 0x80000000u);
  }
  Put16(l.b, l.sec + nameAt, chars);
  for (uint32_t i = 0; i < chars; ++i) Put16(l.b, l.sec + nameAt + 2 + i * 2, 'N');
  TResourceModule m(l.b);
  ASSERT_TRUE(m.IsValid());
  EXPECT_GT(m.Types().size(), 0u);
  // Copying the name for each entry would mean 4000 * 30000 = 120 million characters; below ten
  // types it stays at 270000 or less.
  EXPECT_LT(m.Types().size(), 10u);
  EXPECT_EQ(m.Types()[0].Key.Name, std::string(chars, 'N'));
}

}  // namespace
