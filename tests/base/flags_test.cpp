/*
 * Checks command-line parsing: definition with defaults, the accepted spellings, where flags end,
 * error texts, and the generated usage. A flag set writes through pointers to the caller's
 * variables and reports to a stream given at construction, so the tests read results from the
 * variables and messages from a string stream. Flags have to be defined before Parse, as
 * definition assigns the defaults and Parse then overwrites what the words name. Table tests build
 * a new flag set per case, so values, set marks and output do not carry over.
 */
#include "base/flags.h"

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Args = std::vector<std::string>;

// Expected usage for the fixture's flags, sorted by name and not by definition order. A
// back-quoted word in the description replaces the type name, so -root shows "path" and the quotes
// vanish. Booleans show no type, and zero or empty defaults are left out. The one-letter boolean
// keeps its description on the same line. ErrorsPrintTheLineAndTheUsage and
// UsageListsEveryFlagSortedWithTypeAndDefault both compare against this text.
constexpr char kUsage[] =
    "Usage of scan:\n"
    "  -debounce duration\n"
    "    \tquiet period (default 3s)\n"
    "  -json\n"
    "    \tJSON output\n"
    "  -max-concurrent int\n"
    "    \tparallel uploads (default 2)\n"
    "  -role string\n"
    "    \tdevice role (default \"both\")\n"
    "  -root path\n"
    "    \tlimit to one path\n"
    "  -tag value\n"
    "    \tfolder to sync (repeatable)\n"
    "  -timeout duration\n"
    "    \tgive up after\n"
    "  -v\tverbose\n"
    "  -workers int\n"
    "    \thashing workers\n";

// One flag of every kind, bound to members, writing into a captured stream.
class FlagsTest : public ::testing::Test {
 protected:
  // The members already hold their starting values when this body runs, so each definition here
  // replaces one of them with the flag's default.
  FlagsTest() {
    fs_.Bool("json", &json_, false, "JSON output");
    fs_.Bool("v", &verbose_, false, "verbose");
    fs_.String("root", &root_, "", "limit to one `path`");
    fs_.String("role", &role_, "both", "device role");
    fs_.Int("workers", &workers_, 0, "hashing workers");
    fs_.Int("max-concurrent", &max_concurrent_, 2, "parallel uploads");
    fs_.Duration("debounce", &debounce_, seconds{3}, "quiet period");
    fs_.Duration("timeout", &timeout_, nanoseconds{0}, "give up after");
    fs_.StringList("tag", &tags_, "folder to sync (repeatable)");
  }

  // Declared before the flag set, which is given this stream in its initializer; members are built
  // in declaration order.
  std::ostringstream out_;
  FlagSet fs_{"scan", out_};
  bool json_ = true;  // overwritten by the defaults
  bool verbose_ = true;
  std::string root_ = "junk";
  std::string role_;
  std::int64_t workers_ = -1;
  std::int64_t max_concurrent_ = -1;
  nanoseconds debounce_{};
  nanoseconds timeout_{1};
  // Starts non-empty to show that defining a list flag clears the variable, though no default is
  // passed.
  std::vector<std::string> tags_{"stale"};
};

TEST_F(FlagsTest, DefinitionAssignsDefaults) {
  EXPECT_FALSE(json_);
  EXPECT_FALSE(verbose_);
  EXPECT_EQ(root_, "");
  EXPECT_EQ(role_, "both");
  EXPECT_EQ(workers_, 0);
  EXPECT_EQ(max_concurrent_, 2);
  EXPECT_EQ(debounce_, seconds{3});
  EXPECT_EQ(timeout_, nanoseconds{0});
  EXPECT_TRUE(tags_.empty());
}

TEST_F(FlagsTest, ParsesEveryForm) {
  // One and two dashes mean the same, and a value may follow "=" or be the next word. -json takes
  // no value, so --root after it is read as a flag.
  const Args args = {"-json", "--root", "/data", "--role=vault", "-workers=4", "--debounce",
                     "1.5s",  "--tag",  "a",     "-tag=b,c",     "--tag=",     "--timeout=2m",
                     "rest",  "--v"};
  ASSERT_TRUE(fs_.Parse(args).has_value()) << out_.str();
  EXPECT_TRUE(json_);
  EXPECT_EQ(root_, "/data");
  EXPECT_EQ(role_, "vault");
  EXPECT_EQ(workers_, 4);
  EXPECT_EQ(debounce_, std::chrono::milliseconds{1500});
  EXPECT_EQ(timeout_, std::chrono::minutes{2});
  // Each use of the flag appends one item: the comma does not split, and "--tag=" adds an empty
  // string.
  EXPECT_EQ(tags_, (std::vector<std::string>{"a", "b,c", ""}));
  // Parsing stopped at the first non-flag word; later flags are arguments.
  EXPECT_FALSE(verbose_);
  EXPECT_EQ(fs_.Args(), (Args{"rest", "--v"}));
  EXPECT_EQ(fs_.NArg(), 2u);
  EXPECT_EQ(fs_.Arg(1), "--v");
  // An index past the end gives an empty string instead of failing; here there are two arguments,
  // so 2 is the first such index.
  EXPECT_EQ(fs_.Arg(2), "");
  EXPECT_TRUE(out_.str().empty());

  EXPECT_TRUE(fs_.IsSet("json"));
  EXPECT_TRUE(fs_.IsSet("tag"));
  EXPECT_FALSE(fs_.IsSet("v"));
  EXPECT_FALSE(fs_.IsSet("max-concurrent"));
  EXPECT_FALSE(fs_.IsSet("nonexistent"));
}

TEST_F(FlagsTest, SettingTheDefaultValueStillCountsAsSet) {
  // IsSet records that the flag appeared, not that its value changed, so callers can tell an
  // explicit default from an absent flag.
  ASSERT_TRUE(fs_.Parse(Args{"--role", "both", "--json=false"}).has_value());
  EXPECT_TRUE(fs_.IsSet("role"));
  EXPECT_TRUE(fs_.IsSet("json"));
  EXPECT_FALSE(json_);
}

struct StopCase {
  Args in;
  Args rest;
  bool json;
};

TEST_F(FlagsTest, WhereParsingStops) {
  // A "--" ends the flags and is itself dropped, but just the first one: "-- --" leaves one "--"
  // as an argument. A lone "-" also ends them, yet it is kept.
  const StopCase cases[] = {
      {{}, {}, false},
      {{"--json", "--", "--v"}, {"--v"}, true},
      {{"--", "--"}, {"--"}, false},
      {{"-", "--json"}, {"-", "--json"}, false},  // "-" alone is an argument
      {{"--json", "false"}, {"false"}, true},     // booleans never take the next word
      {{"add", "/x"}, {"add", "/x"}, false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet fs("roots", out);
    bool json = false;
    fs.Bool("json", &json, false, "");
    ASSERT_TRUE(fs.Parse(c.in).has_value()) << out.str();
    EXPECT_EQ(fs.Args(), c.rest);
    EXPECT_EQ(json, c.json);
  }
}

TEST_F(FlagsTest, ValueFlagTakesTheNextWordEvenIfItLooksLikeAFlag) {
  // The value is taken without looking at it, so --json is consumed as the path and never acts as
  // a flag.
  ASSERT_TRUE(fs_.Parse(Args{"--root", "--json"}).has_value());
  EXPECT_EQ(root_, "--json");
  EXPECT_FALSE(json_);
}

TEST_F(FlagsTest, BooleanValues) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"1", true},      {"t", true},  {"T", true},  {"TRUE", true},
      {"True", true}, {"false", false}, {"0", false}, {"f", false}, {"FALSE", false},
  };
  for (const auto& [text, want] : cases) {
    std::ostringstream out;
    FlagSet fs("x", out);
    // Both the variable and the default start as the opposite of the expected value, so the check
    // passes only if parsing really stored something.
    bool b = !want;
    fs.Bool("b", &b, !want, "");
    ASSERT_TRUE(fs.Parse(Args{std::string("--b=") + text}).has_value()) << text;
    EXPECT_EQ(b, want) << text;
  }
}

TEST_F(FlagsTest, IntegerSyntax) {
  // The prefix picks the base, and a leading zero alone means octal: 010 is 8. Underscores may
  // separate digits or follow a prefix, as in 0x_1f. The value -8 arrives as its own word and must
  // not be mistaken for a flag.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"0", 0},
      {"-8", -8},
      {"+8", 8},
      {"010", 8},
      {"0x1F", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) {
    std::ostringstream out;
    FlagSet fs("x", out);
    std::int64_t n = -1;
    fs.Int("n", &n, 0, "");
    ASSERT_TRUE(fs.Parse(Args{"-n", text}).has_value()) << text << "\n" << out.str();
    EXPECT_EQ(n, want) << text;
  }
}

struct ErrorCase {
  Args in;
  std::string error;
};

TEST_F(FlagsTest, ErrorsPrintTheLineAndTheUsage) {
  // Messages show the name with one dash however it was typed, and without the "=" part. Bad
  // syntax, by contrast, repeats the word whole. A number too large is told apart from a malformed
  // one, while a duration without a unit gives just "parse error", without the duration parser's
  // own text.
  const ErrorCase cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1", "x"}, "flag provided but not defined: -nope"},
      {{"--root"}, "flag needs an argument: -root"},
      {{"--json", "-workers"}, "flag needs an argument: -workers"},
      {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"--workers", "four"}, "invalid value \"four\" for flag -workers: parse error"},
      {{"--workers=1_"}, "invalid value \"1_\" for flag -workers: parse error"},
      {{"--workers=0x"}, "invalid value \"0x\" for flag -workers: parse error"},
      {{"--workers=-"}, "invalid value \"-\" for flag -workers: parse error"},
      {{"--workers="}, "invalid value \"\" for flag -workers: parse error"},
      {{"--workers=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -workers: value out of range"},
      {{"--workers=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -workers: value out of range"},
      {{"--debounce", "3"}, "invalid value \"3\" for flag -debounce: parse error"},
      {{"--debounce=\t"}, "invalid value \"\\t\" for flag -debounce: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet fs("scan", out);
    bool json = false, v = false;
    std::string root, role;
    std::int64_t workers = 0, max_concurrent = 0;
    nanoseconds debounce{}, timeout{};
    std::vector<std::string> tags;
    // These definitions must match the fixture's names, descriptions and defaults, because the
    // output is compared with the same usage text.
    fs.Bool("json", &json, false, "JSON output");
    fs.Bool("v", &v, false, "verbose");
    fs.String("root", &root, "", "limit to one `path`");
    fs.String("role", &role, "both", "device role");
    fs.Int("workers", &workers, 0, "hashing workers");
    fs.Int("max-concurrent", &max_concurrent, 2, "parallel uploads");
    fs.Duration("debounce", &debounce, seconds{3}, "quiet period");
    fs.Duration("timeout", &timeout, nanoseconds{0}, "give up after");
    fs.StringList("tag", &tags, "folder to sync (repeatable)");

    Status st = fs.Parse(c.in);
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_FALSE(st.error().Is(ErrHelp()));
    // The stream gets the error line first and then the complete usage; the returned error carries
    // the line without its line feed.
    EXPECT_EQ(out.str(), c.error + "\n" + kUsage);
  }
}

TEST_F(FlagsTest, BadValueLeavesTheVariableAlone) {
  // Parsing is not undone on failure: --workers=7 comes before the bad word and stays applied,
  // while max_concurrent_ keeps its default of 2.
  EXPECT_FALSE(fs_.Parse(Args{"--workers=7", "--max-concurrent=lots"}).has_value());
  EXPECT_EQ(workers_, 7);
  EXPECT_EQ(max_concurrent_, 2);
  EXPECT_FALSE(fs_.IsSet("max-concurrent"));
}

TEST_F(FlagsTest, HelpRequestPrintsOnlyTheUsage) {
  for (const char* word : {"-h", "--h", "-help", "--help"}) {
    std::ostringstream out;
    FlagSet fs("scan", out);
    bool json = false;
    fs.Bool("json", &json, false, "JSON output");
    Status st = fs.Parse(Args{"--json", word, "ignored"});
    ASSERT_FALSE(st.has_value()) << word;
    // Help also comes back as a failure, so a caller has to compare with ErrHelp to tell a request
    // for help from a mistake.
    EXPECT_TRUE(st.error().Is(ErrHelp())) << word;
    EXPECT_EQ(st.error().Text(), "flag: help requested");
    EXPECT_EQ(out.str(), "Usage of scan:\n  -json\n    \tJSON output\n") << word;
  }
  // After the flags "-h" is an ordinary argument.
  std::ostringstream out;
  FlagSet fs("roots", out);
  ASSERT_TRUE(fs.Parse(Args{"add", "-h"}).has_value());
  EXPECT_EQ(fs.Args(), (Args{"add", "-h"}));
}

TEST_F(FlagsTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet fs("x", out);
  bool help = false;
  fs.Bool("help", &help, false, "show help");
  // Defining the name turns off the built-in meaning: parsing succeeds, sets the variable and
  // prints nothing.
  ASSERT_TRUE(fs.Parse(Args{"--help"}).has_value());
  EXPECT_TRUE(help);
  EXPECT_TRUE(out.str().empty());
}

TEST_F(FlagsTest, UsageListsEveryFlagSortedWithTypeAndDefault) {
  fs_.PrintDefaults();
  // PrintDefaults writes the flag list without the heading, so the heading is added here before
  // comparing.
  EXPECT_EQ("Usage of scan:\n" + out_.str(), kUsage);
}

TEST_F(FlagsTest, UsageShowsNonZeroDefaultsOfEveryKind) {
  std::ostringstream out;
  // With an empty name the heading is plain "Usage:" instead of "Usage of" and a name.
  FlagSet fs("", out);
  bool scan = false;
  std::string name;
  // The list holds items before definition, yet the expected usage shows no default for it.
  std::vector<std::string> roots = {"a", "b"};
  // The line break checks that the second line gets the same indent, with the default after the
  // last line.
  fs.Bool("scan", &scan, true, "scan first\nthen watch");
  fs.String("name", &name, "my \"pc\"", "device name");
  fs.StringList("root", &roots, "`folder` to sync");
  EXPECT_TRUE(fs.Parse(Args{"-?"}).has_value() == false);
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -?\n"
            "Usage:\n"
            "  -name string\n"
            "    \tdevice name (default \"my \\\"pc\\\"\")\n"
            "  -root folder\n"
            "    \tfolder to sync\n"
            "  -scan\n"
            "    \tscan first\n"
            "    \tthen watch (default true)\n");
}

TEST_F(FlagsTest, CustomUsageReplacesTheDefaultOne) {
  std::ostringstream out;
  FlagSet fs("tray", out);
  // The callback replaces the heading and flag list, but the error line is still printed before
  // it.
  fs.SetUsage([&] { out << "usage: mirevo-runner tray\n"; });
  Status st = fs.Parse(Args{"--x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out.str(), "flag provided but not defined: -x\nusage: mirevo-runner tray\n");
}

TEST(FlagsDeathTest, RedefinitionAborts) {
  std::ostringstream out;
  FlagSet fs("x", out);
  bool a = false;
  fs.Bool("a", &a, false, "");
  // Each death check runs its statement in a child process, so the abort leaves this process able
  // to go on to the next one.
  EXPECT_DEATH(fs.Bool("a", &a, false, ""), "flag redefined: a");
  EXPECT_DEATH(fs.Bool("-b", &a, false, ""), "begins with - or contains =");
}

}  // namespace
}  // namespace mirevo::base
