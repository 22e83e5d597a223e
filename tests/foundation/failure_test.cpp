// The failure record: the first reason of an operation stays, a sealed
// record gives way to the next operation's, and readers reach the record
// through the aborting flag their progress record carries.
#include <gtest/gtest.h>

#include "foundation/failure.h"
#include "foundation/progress.h"

namespace {

using namespace bl;

TEST(FailureRecord, TheFirstReasonStaysUntilTheOperationIsOver) {
  TBLFailureRecord record;
  record.Record(blfkCutShort, "the data ends inside the pixels", 812);
  // The caller's later, more general verdict does not replace it.
  record.Record(blfkDamaged, "no picture");
  record.Record(blfkNone, "ignored");
  TBLFailure kept = record.Get();
  EXPECT_EQ(kept.Kind, blfkCutShort);
  EXPECT_EQ(kept.Offset, 812);
  EXPECT_EQ(FailureText(kept), "cut short at offset 812: the data ends inside the pixels");

  // Sealed: still readable, and the next operation's first reason replaces it.
  record.Seal();
  EXPECT_EQ(record.Get().Kind, blfkCutShort);
  record.Record(blfkNotThisFormat, "no reader knows its content");
  record.Record(blfkIOError, "later");
  kept = record.Get();
  EXPECT_EQ(kept.Kind, blfkNotThisFormat);
  EXPECT_EQ(kept.Offset, -1);
  EXPECT_EQ(FailureText(kept), "not this format: no reader knows its content");

  record.Clear();
  EXPECT_EQ(record.Get().Kind, blfkNone);
  EXPECT_EQ(FailureText(record.Get()), "");
}

TEST(FailureRecord, FailReachesTheRecordAttachedToTheFlagAndSetsIt) {
  bool aborting = false;
  TBLFailureRecord record;
  AttachFailureRecord(&aborting, &record);
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  Fail(progress, blfkTooLarge, "no memory for 5 x 5 pixels");
  EXPECT_TRUE(aborting);
  FailCutShort(progress, "header");
  EXPECT_EQ(record.Get().Kind, blfkTooLarge);

  // A fresh start over the flag clears the flag and the reason with it.
  InitSilentProgressRec(aborting, true, progress);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(record.Get().Kind, blfkNone);

  // A progress event that sets the flag has cancelled the work; what the
  // reader says after it stopped does not replace that.
  progress.OnProgress = [&](vcl::TObject*, int32_t Percent) {
    if (Percent >= 50) aborting = true;
  };
  EXPECT_TRUE(DoProgress(progress, 10));
  EXPECT_FALSE(DoProgress(progress, 50));
  Fail(progress, blfkDamaged, "rows missing");
  EXPECT_EQ(record.Get().Kind, blfkCancelled);

  DetachFailureRecord(&aborting);
  EXPECT_EQ(FailureRecordOf(&aborting), nullptr);
  // Without a record the flag still reports the failure.
  aborting = false;
  Fail(progress, blfkDamaged, "rows missing");
  EXPECT_TRUE(aborting);
}

}  // namespace
