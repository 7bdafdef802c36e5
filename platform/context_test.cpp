/*
 * Checks that cancelling a context reaches the contexts derived from it but not its parent, and
 * that a derived deadline never outlasts its parent's.
 */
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
  // The grandchild is never cancelled itself; its error comes from the child's cancel.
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
  // b asked for an hour later than a, so it keeps a's deadline.
  EXPECT_EQ(*b.Deadline(), soon);
  EXPECT_FALSE(b.Done());
}

}  // namespace
}  // namespace corvanlink
