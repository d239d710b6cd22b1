/*
 * Checks that an error keeps its text, identity, typed payload, system error number and retry
 * class while further layers wrap it. Wrapping puts new text in front, while Is and As look down
 * the chain of causes. The tests therefore build an inner error, wrap it once or more, and query
 * the outermost one.
 */
#include "base/error.h"

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

// Identity belongs to this object and the errors that wrap it, not to its text, so the tests
// compare against this one shared instance.
const Error errThing = Error::Sentinel("thing");

struct LockedInfo {
  int pid;
};

TEST(Error, WrapComposesTextAndKeepsIdentity) {
  // The inner call runs first and gives "inner 1: thing"; the outer one then puts "outer: " in
  // front.
  Error wrapped = Wrapf(Wrapf(errThing, "inner {}", 1), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: inner 1: thing");
  EXPECT_TRUE(wrapped.Is(errThing));
  EXPECT_FALSE(Error("thing").Is(errThing)) << "same text is not the same error";
  // Is follows causes in one direction: the wrapper contains the sentinel, but the sentinel knows
  // nothing of its wrapper.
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

// The class is what a retry loop reads, so it must survive the wrapping every layer adds.
TEST(Error, OsErrorClassReadThroughWrappedChain) {
  struct Case {
    int err;
    std::optional<Retry> want;
  };
  // ENOENT and EEXIST carry no class, so the lookup must give nothing for them rather than some
  // default.
  const Case cases[] = {
      {EAGAIN, Retry::may_help},     {EINTR, Retry::may_help},   {ETIMEDOUT, Retry::may_help},
      {ECONNRESET, Retry::may_help}, {ENOSPC, Retry::after_fix}, {EACCES, Retry::after_fix},
      {EROFS, Retry::after_fix},     {EINVAL, Retry::never},     {ENOENT, std::nullopt},
      {EEXIST, std::nullopt},
  };
  for (const Case& c : cases) {
    const Error e = Wrapf(Wrapf(OsError("write", c.err), "saving {}", "x"), "config");
    EXPECT_EQ(RetryOfErrno(c.err), c.want) << c.err;
    const Retry* got = e.As<Retry>();
    // Presence is compared before the values, so the dereferences below happen only when both
    // sides hold a class.
    ASSERT_EQ(got != nullptr, c.want.has_value()) << e.Text();
    if (got) {
      EXPECT_EQ(*got, *c.want) << e.Text();
    }
    EXPECT_EQ(e.Errno(), c.err);
  }
}

TEST(Error, ClassifiedSentinelKeepsIdentityAndClass) {
  static const Error errUsage = Error::Sentinel("bad usage", Retry::never);
  const Error e = Wrapf(errUsage, "adding root");
  EXPECT_TRUE(e.Is(errUsage));
  EXPECT_EQ(e.Text(), "adding root: bad usage");
  ASSERT_NE(e.As<Retry>(), nullptr);
  EXPECT_EQ(*e.As<Retry>(), Retry::never);
  EXPECT_EQ(errThing.As<Retry>(), nullptr) << "a plain sentinel says nothing about retrying";
}

TEST(Error, WithRetryKeepsTextPayloadAndIdentity) {
  const Error typed = Error::Typed("locked by 42", LockedInfo{42});
  // Adding a class returns another error and must not hide the payload already there: both
  // LockedInfo and Retry have to be found through the same chain.
  const Error classified = typed.WithRetry(Retry::after_fix);
  EXPECT_EQ(classified.Text(), "locked by 42");
  EXPECT_TRUE(classified.Is(typed));
  const Error wrapped = Wrapf(classified, "acquire");
  ASSERT_NE(wrapped.As<LockedInfo>(), nullptr);
  EXPECT_EQ(wrapped.As<LockedInfo>()->pid, 42);
  ASSERT_NE(wrapped.As<Retry>(), nullptr);
  EXPECT_EQ(*wrapped.As<Retry>(), Retry::after_fix);

  // A layer that knows better reclassifies a cause; the class nearest the caller wins.
  const Error busy = Wrapf(OsError("open", EAGAIN), "index").WithRetry(Retry::never);
  EXPECT_EQ(*busy.As<Retry>(), Retry::never);
}

}  // namespace
}  // namespace mirevo::base
