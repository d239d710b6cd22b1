#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

const Error errThing = Error::Sentinel("thing");

struct LockedInfo {
  int pid;
};

TEST(Error, WrapComposesTextAndKeepsIdentity) {
  Error wrapped = Wrapf(Wrapf(errThing, "inner {}", 1), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: inner 1: thing");
  EXPECT_TRUE(wrapped.Is(errThing));
  EXPECT_FALSE(Error("thing").Is(errThing)) << "same text is not the same error";
  EXPECT_FALSE(errThing.Is(wrapped));
}

TEST(Error, TypedPayloadFoundThroughChain) {
  Error typed = Error::Typed("locked by 42", LockedInfo{42});
  Error wrapped = Error::Wrap("acquire", typed);
  ASSERT_NE(wrapped.As<LockedInfo>(), nullptr);
  EXPECT_EQ(wrapped.As<LockedInfo>()->pid, 42);
  EXPECT_EQ(Error("plain").As<LockedInfo>(), nullptr);
}

TEST(Error, OsErrorReadsLikeStrerror) {
  Error e = Error::Wrap("opening x", OsError("open", ENOENT));
  EXPECT_EQ(e.Text(), "opening x: open: No such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsNotExist(OsError("open", EACCES)));
}

TEST(Error, WithCauseKeepsCustomText) {
  Error e = Error::WithCause("custom text", errThing);
  EXPECT_EQ(e.Text(), "custom text");
  EXPECT_TRUE(e.Is(errThing));
}

}  // namespace
}  // namespace mirevo::base
