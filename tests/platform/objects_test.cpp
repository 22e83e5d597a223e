/*
 * Checks component lifetime, naming and failed assignment, then the rounding, MulDiv and message
 * helpers. The two lifetime tests hand Probe objects a log vector that belongs to the test, so
 * frees and removal notices become one ordered list of strings. That log has to outlive its
 * probes, since a Probe destructor still writes to it. The other tests need no shared state and
 * compare results directly or against small tables.
 */
#include "platform/rtl/objects.h"

#include <gtest/gtest.h>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/numerics.h"

namespace {

using vcl::TComponent;

// Records its own destruction and the removals it is told about.
class Probe : public TComponent {
public:
  Probe(TComponent* owner, std::vector<std::string>* log, std::string tag)
      : TComponent(owner), fLog(log), fTag(std::move(tag)) {}
  ~Probe() override { fLog->push_back("free " + fTag); }
  TComponent* Watched = nullptr;

protected:
  void Notification(TComponent* c, vcl::TOperation op) override {
    TComponent::Notification(c, op);
    // The removed component is already being destroyed: compare, do not read.
    if (op == vcl::opRemove) fLog->push_back(fTag + (c == Watched ? " saw removal of watched" : " saw removal"));
  }

private:
  std::vector<std::string>* fLog;
  std::string fTag;
};

TEST(Component, OwnerFreesChildrenLastFirstAndNotifiesSubscribers) {
  std::vector<std::string> log;
  auto* watcher = new Probe(nullptr, &log, "watcher");
  {
    auto* root = new Probe(nullptr, &log, "root");
    auto* a = new Probe(root, &log, "a");
    new Probe(root, &log, "b");
    EXPECT_EQ(root->ComponentCount(), 2);
    EXPECT_EQ(a->Owner(), root);
    // The watcher has no owner and is no child of root, so this subscription is what brings it the
    // notice about a.
    a->FreeNotification(watcher);
    watcher->Watched = a;
    delete root;
  }
  // Destructor bodies run derived-first, so each "free" precedes what the base does.
  EXPECT_EQ(log, (std::vector<std::string>{"free root", "free b", "free a", "watcher saw removal of watched"}));
  // Freed after the comparison, because its destructor appends "free watcher" to the log.
  delete watcher;
}

TEST(Component, FreedChildLeavesOwnerAndSubscriberForgetsIt) {
  std::vector<std::string> log;
  Probe root(nullptr, &log, "root");
  auto* a = new Probe(&root, &log, "a");
  Probe watcher(nullptr, &log, "watcher");
  a->FreeNotification(&watcher);
  // Deleting a child by hand must take it off the owner's list; otherwise root's own destructor
  // would free it a second time.
  delete a;
  EXPECT_EQ(root.ComponentCount(), 0);
  EXPECT_THROW(root.Components(0), vcl::EListError);
  log.clear();
}

TEST(Component, NamesAreUniqueUnderOneOwnerIgnoringCase) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  auto* b = new TComponent(&owner);
  a->SetName("View");
  EXPECT_EQ(owner.FindComponent("view"), a);
  EXPECT_THROW(b->SetName("VIEW"), vcl::EComponentError);
  EXPECT_EQ(a->ClassName(), "TComponent");
}

TEST(Persistent, AssignWithoutSupportRaisesConvertError) {
  TComponent a(nullptr), b(nullptr);
  try {
    a.Assign(&b);
    FAIL();
  } catch (const vcl::EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TComponent to a TComponent");
  }
  EXPECT_THROW(a.Assign(nullptr), vcl::EConvertError);
}

TEST(Numerics, RoundTruncAndMulDiv) {
  struct Case { double v; int64_t round, trunc; };
  // Ties go to the even neighbour: 0.5 gives 0, 1.5 and 2.5 both give 2. Trunc drops the fraction,
  // so -2.7 gives -2 where Round gives -3.
  for (auto c : {Case{0.5, 0, 0}, Case{1.5, 2, 1}, Case{2.5, 2, 2}, Case{-0.5, 0, 0},
                 Case{-1.5, -2, -1}, Case{-2.7, -3, -2}, Case{1e12 + 0.5, 1000000000000, 1000000000000}}) {
    EXPECT_EQ(vcl::Round(c.v), c.round) << c.v;
    EXPECT_EQ(vcl::Trunc(c.v), c.trunc) << c.v;
  }
  struct MD { int32_t a, b, c, r; };
  // Here halves go away from zero: 1*1/2 gives 1 and -1*1/2 gives -1. A zero divisor or a result
  // outside 32 bits also gives -1: 0x40000000*4/2 is 2^31, one too large, while its negative just
  // fits as INT32_MIN.
  for (auto m : {MD{1, 100, 3, 33}, MD{2, 100, 3, 67}, MD{1, 1, 2, 1}, MD{-1, 1, 2, -1},
                 MD{5, 7, 0, -1}, MD{0x40000000, 4, 1, -1}, MD{0x40000000, 4, 2, -1},
                 MD{2000000000, 2000000000, 2000000000, 2000000000}, MD{-0x40000000, 4, 2, INT32_MIN}}) {
    EXPECT_EQ(vcl::MulDiv(m.a, m.b, m.c), m.r) << m.a << "*" << m.b << "/" << m.c;
  }
}

TEST(Messages, FillMessageReplacesPlaceholdersInOrder) {
  EXPECT_EQ(vcl::FillMessage(vcl::rtlconsts::SFOpenErrorEx, "/x/y.png", "No such file or directory"),
            "Cannot open file \"/x/y.png\". No such file or directory");
  EXPECT_EQ(vcl::FillMessage(vcl::rtlconsts::SListIndexError, -1), "List index out of bounds (-1)");
}

}  // namespace
