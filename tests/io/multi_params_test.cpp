/*
 * Drives a list of per-image parameters through the changes an image list can report, and through
 * copying, allocation and failed reads. Fill labels entries by file name and NamesOf turns a list
 * back into such labels, so contents and order can be compared as plain text. A slot may stay
 * empty until GetParams asks for it, and the new entry then takes its save options from the slot
 * before it. The order of GetParams calls therefore affects the result, and looking at a list
 * without changing it has to go through ParamsList.
 */
#include "io/multi_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/exceptions.h"
#include "params/image_params.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;
using testsupport::MessageOf;
using Names = std::vector<std::string>;

// A list whose entries carry the given names as their file names; "-" is
// an empty slot.
void Fill(TIOMultiParams& List, const Names& Entries) {
  // Allocate does not shrink a list, so older entries would stay behind without this Clear.
  List.Clear();
  List.Allocate(static_cast<int32_t>(Entries.size()));
  // GetParams makes the entry as a side effect, so a slot marked "-" is skipped and stays null.
  for (size_t i = 0; i < Entries.size(); ++i)
    if (Entries[i] != "-") List.GetParams(static_cast<int32_t>(i))->SetFilename(Entries[i]);
}

// The names of the entries, "-" for an empty slot and "new" for an entry
// made without a name; reading never fills a slot.
Names NamesOf(const TIOMultiParams& List) {
  Names out;
  // The raw list is read here because GetParams would fill the empty slots this function has to
  // report.
  for (const auto& p : List.ParamsList())
    out.push_back(p == nullptr ? "-" : p->Filename().empty() ? "new" : p->Filename());
  return out;
}

TEST(MultiParams, UpdateExMirrorsEachChangeOfTheImageList) {
  struct Case {
    const char* what;
    Names start;
    TBLUpdateParamsOp op;
    // For a move, ex is the place the entry ends up in: moving 0 to 1 in A B C gives B A C. For a
    // swap it is the second index, and for an allocation the wanted count.
    int32_t idx, ex;
    // Group moves keep the order given here: {2, 0} moved to 0 turns A B C into C A B. With {0, 2}
    // moved to 4, A B C D first shrinks to B D and then gets A C at its end.
    std::vector<int32_t> group;
    Names want;  // empty with throws
    bool throws = false;
  } cases[] = {
      {"insert inside", {"A", "B", "C"}, blpuInsert, 1, 0, {}, {"A", "-", "B", "C"}},
      {"insert at count appends", {"A", "B", "C"}, blpuInsert, 3, 0, {}, {"A", "B", "C", "-"}},
      {"insert past count appends", {"A", "B", "C"}, blpuInsert, 9, 0, {}, {"A", "B", "C", "-"}},
      {"insert into nothing", {}, blpuInsert, 0, 0, {}, {"-"}},
      {"insert before the start", {"A"}, blpuInsert, -1, 0, {}, {}, true},
      {"delete", {"A", "B", "C"}, blpuDelete, 1, 0, {}, {"A", "C"}},
      {"delete an empty slot", {"A", "-", "C"}, blpuDelete, 1, 0, {}, {"A", "C"}},
      {"delete past the end", {"A", "B", "C"}, blpuDelete, 3, 0, {}, {"A", "B", "C"}},
      {"delete before the start", {"A"}, blpuDelete, -1, 0, {}, {}, true},
      {"move forward", {"A", "B", "C"}, blpuMove, 0, 1, {}, {"B", "A", "C"}},
      {"move back", {"A", "B", "C"}, blpuMove, 2, 0, {}, {"C", "A", "B"}},
      {"move past the end goes last", {"A", "B", "C"}, blpuMove, 0, 5, {}, {"B", "C", "A"}},
      {"move onto itself", {"A", "B", "C"}, blpuMove, 1, 1, {}, {"A", "B", "C"}},
      {"move from outside", {"A", "B", "C"}, blpuMove, 3, 0, {}, {"A", "B", "C"}},
      {"move to a negative place", {"A", "B", "C"}, blpuMove, 1, -1, {}, {"A", "B", "C"}},
      {"move an empty slot", {"A", "-", "C"}, blpuMove, 1, 0, {}, {"-", "A", "C"}},
      {"swap", {"A", "B", "C"}, blpuSwap, 0, 2, {}, {"C", "B", "A"}},
      {"swap past the end", {"A", "B", "C"}, blpuSwap, 0, 3, {}, {}, true},
      {"swap before the start", {"A", "B", "C"}, blpuSwap, -1, 0, {}, {}, true},
      {"group to the front", {"A", "B", "C"}, blpuMoveGroup, 7, 0, {2, 0}, {"C", "A", "B"}},
      {"group to the end", {"A", "B", "C", "D"}, blpuMoveGroup, 0, 4, {0, 2}, {"B", "D", "A", "C"}},
      {"group past the end appends", {"A", "B", "C"}, blpuMoveGroup, 0, 10, {1, 0}, {"C", "B", "A"}},
      {"group skips unknown places", {"A", "B", "C"}, blpuMoveGroup, 0, 0, {7, 1, -2}, {"B", "A", "C"}},
      {"group fills empty slots", {"A", "-", "C"}, blpuMoveGroup, 0, 0, {2}, {"C", "A", "new"}},
      {"empty group", {"A", "-", "C"}, blpuMoveGroup, 0, 0, {}, {"A", "new", "C"}},
      {"clear", {"A", "B"}, blpuClear, 0, 0, {}, {}},
      {"allocate more", {"A", "B"}, blpuAllocate, 0, 4, {}, {"A", "B", "-", "-"}},
      {"allocate fewer keeps them", {"A", "B", "C", "D", "E"}, blpuAllocate, 0, 2, {}, {"A", "B", "C", "D", "E"}},
      {"allocate into nothing", {}, blpuAllocate, 0, 3, {}, {"-", "-", "-"}},
      {"none", {"A", "B"}, blpuNone, 1, 1, {}, {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIOMultiParams list;
    Fill(list, c.start);
    if (c.throws) {
      EXPECT_THROW(list.UpdateEx(c.op, c.idx, c.ex, c.group), vcl::EListError);
      // A change that throws must leave the list as it was, and the checks of the last operation
      // below do not apply to it.
      EXPECT_EQ(NamesOf(list), c.start);
      continue;
    }
    list.UpdateEx(c.op, c.idx, c.ex, c.group);
    EXPECT_EQ(NamesOf(list), c.want);
    EXPECT_EQ(list.Count(), static_cast<int32_t>(c.want.size()));
    // The operation is recorded even if it changed nothing, as with a delete past the end.
    EXPECT_EQ(list.LastOperation(), c.op);
    // The arguments are kept as given: an insert at 9 into three entries appends, but 9 is what is
    // reported.
    EXPECT_EQ(list.LastIndex(), c.idx);
    EXPECT_EQ(list.LastParamEx(), c.ex);
    EXPECT_EQ(list.LastIndexGroup(), c.group);
  }
}

TEST(MultiParams, TheLastOperationIsReportedOnceWhenReset) {
  TIOMultiParams list;
  Fill(list, {"A", "B", "C"});
  list.UpdateEx(blpuMoveGroup, 1, 0, {2});
  list.UpdateEx(blpuMove, 2, 0);  // the short form forgets the group
  EXPECT_TRUE(list.LastIndexGroup().empty());
  TBLUpdateParamsOp op = blpuNone;
  int32_t idx = -1, ex = -1;
  // False only looks at the operation, so the next call still finds the move.
  list.GetLastOperation(op, idx, ex, false);
  EXPECT_EQ(op, blpuMove);
  // True returns the operation first and resets it to blpuNone afterwards, so a change is handled
  // once.
  list.GetLastOperation(op, idx, ex, true);
  EXPECT_EQ(op, blpuMove);
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(ex, 0);
  list.GetLastOperation(op, idx, ex, true);
  EXPECT_EQ(op, blpuNone);
  EXPECT_EQ(idx, 2);  // the arguments stay
  // A failed change is not recorded.
  EXPECT_THROW(list.UpdateEx(blpuSwap, 0, 9), vcl::EListError);
  list.GetLastOperation(op, idx, ex, false);
  EXPECT_EQ(op, blpuNone);
}

TEST(MultiParams, NewEntriesTakeThePreviousEntrysSaveOptions) {
  TIOMultiParams list;
  list.UpdateEx(blpuInsert, 0, 0);
  TIOParams* first = list.GetParams(0);
  ASSERT_NE(first, nullptr);
  first->SetJPEG_Quality(33);
  first->SetPDF_PaperWidth(111);
  first->SetFilename("first.jpg");
  first->SetWidth(640);

  // An image added after it keeps the set's save options, the PDF page
  // included, but describes nothing of the first image.
  list.UpdateEx(blpuInsert, 1, 0);
  // The insert adds an empty slot. The entry itself is made by the GetParams call below.
  EXPECT_EQ(list.ParamsList()[1], nullptr);
  TIOParams* second = list.GetParams(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->JPEG_Quality(), 33);
  EXPECT_EQ(second->PDF_PaperWidth(), 111);
  EXPECT_EQ(second->Filename(), "");
  EXPECT_NE(second->Width(), 640);
  EXPECT_EQ(list.GetParams(1), second);  // made once

  // Slots are filled only when asked for: one behind an empty slot starts
  // from the defaults; asking for the gap then follows the chain.
  list.UpdateEx(blpuAllocate, 0, 4);
  const int32_t defaultQuality = TIOParams().JPEG_Quality();
  // If the default were 33 as well, the checks below could not tell an inherited value from a
  // default one.
  ASSERT_NE(defaultQuality, 33);
  EXPECT_EQ(list.GetParams(3)->JPEG_Quality(), defaultQuality);
  // The slot before this one is entry 1, which carries the 33 it took from the first. Slot 3 was
  // made earlier, while slot 2 was still empty, and keeps its default.
  EXPECT_EQ(list.GetParams(2)->JPEG_Quality(), 33);
  // An image inserted in front of the first has nothing before it.
  list.UpdateEx(blpuInsert, 0, 0);
  EXPECT_EQ(list.GetParams(0)->JPEG_Quality(), defaultQuality);

  EXPECT_EQ(list.GetParams(-1), nullptr);
  EXPECT_EQ(list.GetParams(list.Count()), nullptr);
  // Four slots from the allocation and one inserted in front make five. The two calls out of range
  // added none.
  EXPECT_EQ(list.Count(), 5);
}

TEST(MultiParams, AssignCopiesEveryEntryAndOnlyFromAnotherList) {
  TIOMultiParams source;
  Fill(source, {"A", "-", "C"});
  source.GetParams(0)->SetJPEG_Quality(21);
  source.GetParams(2)->SetJPEG_Quality(23);

  TIOMultiParams dest;
  // The target starts longer than the source, so entries left over from before would show up in
  // the result.
  Fill(dest, {"v", "w", "x", "y", "z"});
  dest.Assign(&source);
  // The copy describes the source's images and no more; the source's
  // empty slot was filled on the way (from the entry before it).
  EXPECT_EQ(NamesOf(dest), (Names{"A", "new", "C"}));
  EXPECT_EQ(NamesOf(source), (Names{"A", "new", "C"}));
  EXPECT_EQ(dest.GetParams(1)->JPEG_Quality(), 21);
  EXPECT_EQ(dest.GetParams(2)->JPEG_Quality(), 23);
  // The entries are copies and not shared, so the later change to 90 in the source must not reach
  // the target.
  EXPECT_NE(dest.GetParams(0), source.GetParams(0));
  source.GetParams(0)->SetJPEG_Quality(90);
  EXPECT_EQ(dest.GetParams(0)->JPEG_Quality(), 21);

  // Assigning a list to itself must not clear it before copying.
  dest.Assign(&dest);
  EXPECT_EQ(NamesOf(dest), (Names{"A", "new", "C"}));

  TIOMultiParams empty;
  dest.Assign(&empty);
  EXPECT_EQ(dest.Count(), 0);

  // A single parameter set is not a list and is refused, as is a null source.
  TIOParams single;
  EXPECT_EQ(MessageOf([&] { dest.Assign(&single); }), "Invalid Source");
  EXPECT_EQ(MessageOf([&] { dest.Assign(nullptr); }), "Invalid Source");
}

TEST(MultiParams, AllocateAndDuplicateCompressionInfo) {
  TIOMultiParams list;
  // Counts of zero and below are accepted and do nothing.
  list.Allocate(0);
  list.Allocate(-3);
  EXPECT_EQ(list.Count(), 0);
  // A damaged count cannot ask for more than the run-time list holds.
  EXPECT_THROW(list.Allocate(0x7FFFFFFF), vcl::EListError);
  EXPECT_EQ(list.Count(), 0);

  list.DuplicateCompressionInfo(true);  // nothing to do
  Fill(list, {"A", "B", "-"});
  list.GetParams(0)->SetJPEG_Quality(12);
  list.GetParams(0)->SetPDF_PaperWidth(500);
  list.GetParams(1)->SetJPEG_Quality(80);
  list.GetParams(1)->SetPDF_PaperWidth(600);
  // False copies the first entry's save options to the others but leaves the PDF settings alone:
  // entry 1 goes from 80 to 12 and keeps its paper width of 600.
  list.DuplicateCompressionInfo(false);
  EXPECT_EQ(list.GetParams(1)->JPEG_Quality(), 12);
  EXPECT_EQ(list.GetParams(1)->PDF_PaperWidth(), 600);
  EXPECT_EQ(list.GetParams(2)->JPEG_Quality(), 12);
  // True takes the PDF settings along, so the paper width of entry 1 becomes 500. File names are
  // not save options and stay.
  list.DuplicateCompressionInfo(true);
  EXPECT_EQ(list.GetParams(1)->PDF_PaperWidth(), 500);
  EXPECT_EQ(NamesOf(list), (Names{"A", "B", "new"}));
}

TEST(MultiParams, ReadingReportsFailureAndKeepsOnlyWhatWasRead) {
  TIOMultiParams list;
  // The entry put in here shows that even a failed read drops the old contents.
  Fill(list, {"A"});
  vcl::TMemoryStream stream;
  const char bytes[4] = {1, 2, 3, 4};
  stream.WriteBuffer(bytes, 4);
  stream.SetPosition(0);
  EXPECT_FALSE(list.Read("/nonexistent/a.tif", TIOFileType{4}));
  EXPECT_FALSE(list.Read("/nonexistent/a.tif", true));
  EXPECT_FALSE(list.Read(stream, TIOFileType{4}));
  EXPECT_FALSE(list.Read(bytes, 4, TIOFileType{4}));
  // The list holds what the read gave: nothing here.
  EXPECT_EQ(NamesOf(list), (Names{}));
}

}  // namespace
