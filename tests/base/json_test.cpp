/*
 * Checks JSON output order and escaping, exact large integers, and key lookup that falls back to
 * ignoring case.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

TEST(Json, DumpKeepsOrderAndEscapesHtmlSafely) {
  Json j;
  j["zeta"] = "<a & b>";
  j["alpha"] = "line\u2028sep\u2029end";
  j["list"] = nullptr;
  // An indent of -1 gives one compact line, and 2 gives indented lines with the same escapes.
  EXPECT_EQ(DumpJSON(j, -1),
            R"({"zeta":"\u003ca \u0026 b\u003e","alpha":"line\u2028sep\u2029end","list":null})");
  EXPECT_EQ(DumpJSON(j, 2),
            "{\n  \"zeta\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "  \"alpha\": \"line\\u2028sep\\u2029end\",\n  \"list\": null\n}");
}

TEST(Json, ParseReportsErrorsAndKeepsBigIntegers) {
  EXPECT_FALSE(ParseJSON("{not json").has_value());
  auto j = ParseJSON(R"({"n": 9007199254740993})");
  ASSERT_TRUE(j.has_value());
  // This is 2^53 + 1, which a double cannot hold; going through one would give 9007199254740992.
  EXPECT_EQ((*j)["n"].get<std::int64_t>(), 9007199254740993LL);
}

TEST(Json, FindKeyPrefersExactThenIgnoresCase) {
  auto j = *ParseJSON(R"({"Role": "a", "role": "b", "DATA_DIR": "c"})");
  // "Role" comes first in the object, so taking the first match regardless of case would wrongly
  // return "a".
  EXPECT_EQ(FindKey(j, "role")->get<std::string>(), "b");
  EXPECT_EQ(FindKey(j, "data_dir")->get<std::string>(), "c");
  EXPECT_EQ(FindKey(j, "absent"), nullptr);
  EXPECT_EQ(FindKey(Json::array(), "x"), nullptr);
}

}  // namespace
}  // namespace mirevo::base
