#pragma once

// A minimal test harness for the Win32 test programs that run under wine. GoogleTest has no
// MinGW build among the distribution's packages, and these programs only need named cases,
// checks that report file and line, and an exit code.

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace mirevo::wintest {

using CaseFn = void (*)();

// Adds a case to the program's list; called during static initialisation by WIN_TEST.
int Register(const char* name, CaseFn fn);

// Records a failed check of the running case; the case goes on, the program will exit with 1.
void Fail(const char* file, int line, std::string_view what);

// Thrown by REQUIRE to end the running case after a failed check it cannot go on from.
struct CaseAborted : std::exception {};

}  // namespace mirevo::wintest

// WIN_TEST(name) { ... } defines and registers one test case.
#define WIN_TEST(name)                                                                            \
  static void name();                                                                             \
  [[maybe_unused]] static const int name##_registered = ::mirevo::wintest::Register(#name, name); \
  static void name()

// CHECK(cond): records a failure when cond is false and goes on.
#define CHECK(cond)                                                               \
  do {                                                                            \
    if (!(cond)) ::mirevo::wintest::Fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
  } while (0)

// REQUIRE(cond): records a failure when cond is false and ends the running case.
#define REQUIRE(cond)                                                    \
  do {                                                                   \
    if (!(cond)) {                                                       \
      ::mirevo::wintest::Fail(__FILE__, __LINE__, "REQUIRE(" #cond ")"); \
      throw ::mirevo::wintest::CaseAborted();                            \
    }                                                                    \
  } while (0)

// CHECK_EQ(actual, expected): like CHECK(actual == expected), printing both values.
#define CHECK_EQ(actual, expected)                                                                 \
  do {                                                                                             \
    /* copies: a reference into a temporary (an error's text) would dangle past this line */       \
    const auto mirevo_actual_ = (actual);                                                          \
    const auto mirevo_expected_ = (expected);                                                      \
    if (!(mirevo_actual_ == mirevo_expected_)) {                                                   \
      ::mirevo::wintest::Fail(__FILE__, __LINE__,                                                  \
                              fmt::format("CHECK_EQ({}, {}): got {}, want {}", #actual, #expected, \
                                          mirevo_actual_, mirevo_expected_));                      \
    }                                                                                              \
  } while (0)
