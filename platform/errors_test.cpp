/*
 * Checks that errors match by identity through any depth of wrapping, print their whole chain, and
 * keep the errno. Also checks that Result and Status hold either a value or an error.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/result.h"

namespace corvanlink {
namespace {

// Same text, different objects: the identity test needs both.
inline const Error kErrNamed = NewError("named");
inline const Error kErrOther = NewError("named");

TEST(ErrorsTest, IdentityNotText) {
  EXPECT_TRUE(errors::Is(kErrNamed, kErrNamed));
  EXPECT_FALSE(errors::Is(kErrNamed, kErrOther));
}

TEST(ErrorsTest, WrappingKeepsIdentityAndPrintsChain) {
  // Each Wrap puts "context: " in front, so two levels print "load config: read: named".
  Error outer = Wrap("load config", Wrap("read", kErrNamed));
  EXPECT_EQ(outer.message(), "load config: read: named");
  EXPECT_TRUE(errors::Is(outer, kErrNamed));
  EXPECT_FALSE(errors::Is(outer, kErrOther));

  Error exact = WrapError("X must be an integer: named", kErrNamed);
  EXPECT_EQ(exact.message(), "X must be an integer: named");
  EXPECT_TRUE(errors::Is(exact, kErrNamed));
}

TEST(ErrorsTest, SystemErrorsReadLikeTheOperatingSystem) {
  Error e = SysError("open", "/etc/x.env", ENOENT);
  EXPECT_EQ(e.message(), "open /etc/x.env: no such file or directory");
  // The errno is still found through the wrapper that Wrap adds.
  EXPECT_TRUE(errors::IsErrno(Wrap("load", e), ENOENT));
  EXPECT_FALSE(errors::IsErrno(e, EACCES));
  EXPECT_EQ(SysError("fsync", "", EIO).message(), "fsync: input/output error");
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  Result<int> bad = kErrNamed;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), kErrNamed));
  // A default-constructed Status is ok.
  Status st;
  EXPECT_TRUE(st.ok());
  Status failed = kErrNamed;
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace corvanlink
