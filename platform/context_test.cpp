#include "platform/context.h"

#include <gtest/gtest.h>

namespace corvanlink {
namespace {

TEST(ContextTest, CancellationReachesChildrenOnly) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  EXPECT_FALSE(root.Done());
  child.Cancel();
  EXPECT_FALSE(root.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(errors::Is(*grandchild.Err(), ErrContextCanceled));
}

TEST(ContextTest, DeadlinesTakeTheEarlier) {
  Context root;
  Context past = root.WithDeadline(Time::Now().Add(-Duration::Seconds(1)));
  ASSERT_TRUE(past.Err());
  EXPECT_TRUE(errors::Is(*past.Err(), ErrDeadlineExceeded));
  Time soon = Time::Now().Add(Duration::Hours(1));
  Context a = root.WithDeadline(soon);
  Context b = a.WithDeadline(soon.Add(Duration::Hours(1)));
  EXPECT_EQ(*b.Deadline(), soon);
  EXPECT_FALSE(b.Done());
}

TEST(ContextTest, ReadChecksAreSharedWithinOneScopeOnly) {
  Context root;
  root.MarkReadChecked(1);
  EXPECT_FALSE(root.ReadChecked(1)) << "outside any scope every read checks";

  Context scope = root.WithReadScope();
  Context inner = scope.WithCancel().WithDeadline(Time::Now().Add(Duration::Hours(1)));
  EXPECT_FALSE(inner.ReadChecked(1));
  inner.MarkReadChecked(1);
  EXPECT_TRUE(scope.ReadChecked(1));
  EXPECT_TRUE(inner.ReadChecked(1));
  EXPECT_FALSE(scope.ReadChecked(2)) << "another store";

  Context next = scope.WithReadScope();
  EXPECT_FALSE(next.ReadChecked(1)) << "a nested scope starts unchecked";
  EXPECT_FALSE(root.WithReadScope().ReadChecked(1));

  scope.Cancel();
  EXPECT_TRUE(inner.Done()) << "a scope is cancelled like any child";
}

}  // namespace
}  // namespace corvanlink
