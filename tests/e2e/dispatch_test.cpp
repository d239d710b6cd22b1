/*
 * Runs the program with no command and with unknown ones, and expects exit code 2, an empty
 * standard output and the usage text on standard error.
 */
#include <gtest/gtest.h>

#include "e2e/expected_usage.h"
#include "e2e/runner.h"

namespace mirevo::e2e {
namespace {

TEST(Dispatch, NoArgumentsFromAConsolePrintsUsage) {
  Runner r;
  auto res = r.Run({});
  EXPECT_EQ(res.exit_code, 2);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kExpectedUsage);
}

TEST(Dispatch, WordsMatchExactlyAndUnknownOnesAreQuoted) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // "Init" and "init " show that matching neither folds case nor trims; in the fourth word the
  // quotes, backslash and tab must come back escaped.
  const Case cases[] = {
      {"Init", R"("Init")"},   {"ROOTS", R"("ROOTS")"},
      {"init ", R"("init ")"}, {"say \"hi\"\\\t", R"("say \"hi\"\\\t")"},
      {"", R"("")"},
  };
  Runner r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto res = r.Run({c.word, "--help"});
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "unknown command " + c.quoted + "\n" + kExpectedUsage);
  }
  // Nothing was created by any of them.
  EXPECT_FALSE(std::filesystem::exists(r.ConfigDir()));
}

}  // namespace
}  // namespace mirevo::e2e
