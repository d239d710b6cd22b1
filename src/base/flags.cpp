/*
 * Parses command-line flags into variables owned by the caller and writes the usage text. Defining
 * a flag stores its default in the target, then define records the target and the default's text
 * in formal_. Parse calls parseOne until the flags end or one is bad; parseOne looks the name up
 * in formal_, writes the converted value through the target and adds the name to actual_, which
 * IsSet reads. Whatever is left goes to args_. Flags must be defined before Parse, since an
 * unknown name is an error.
 */
#include "base/flags.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"

namespace mirevo::base {
namespace {

// Why a number did not parse; the texts are those the flag errors show.
enum class NumError { none, syntax, range };

// The caller rules out none first; here it would read as a parse error too.
std::string_view numErrorText(NumError e) {
  return e == NumError::range ? "value out of range" : "parse error";
}

// Setting bit 0x20 lowers 'A' to 'Z' and keeps digits, but it alters other characters ('_' becomes
// 0x7F), so use the result only to test for letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix), never lead or trail.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1F" pass.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Rejects "_1" and "1__2": an underscore needs a digit or the prefix right before it.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A state still at '_' means the text ended in an underscore, as "1_" does.
  return saw != '_';
}

// A signed 64-bit integer with Go's base-prefix rules: 0x/0o/0b prefixes, a leading 0 for
// octal, underscores between digits.
NumError parseInt64(std::string_view text, std::int64_t& out) {
  std::string_view s = text;
  if (s.empty()) return NumError::syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return NumError::syntax;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls to the last branch, where
    // 'x' is no octal digit and gives a syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "010" gives 8 and "08" is a syntax error; "0" alone leaves nothing to scan and gives 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters stand for 10 to 35 whatever the base; the test below rejects those too large, such
      // as 'g' (16) in base 16.
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumError::syntax;
    }
    if (d >= base) return NumError::syntax;
    if (overflow) continue;
    // Tests n * base + d > UINT64_MAX without computing it. In base 10 with n =
    // 1844674407370955161, d = 5 still fits exactly, while d = 6 lowers the quotient to
    // 1844674407370955160 and sets overflow.
    if (n > (UINT64_MAX - d) / base) {
      overflow = true;  // keep scanning: a later bad digit is still a syntax error
      continue;
    }
    n = n * base + d;
  }
  // Takes the whole text rather than s, because underscoreOK has to see the prefix that s has
  // lost.
  if (underscores && !underscoreOK(text)) return NumError::syntax;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The magnitude 2^63 is allowed only with a minus sign, where it is INT64_MIN.
  if (overflow || (!negative && n >= kLimit) || (negative && n > kLimit)) return NumError::range;
  // Negating in unsigned arithmetic cannot overflow: for n = 2^63 it gives 2^63 again, which
  // converts to INT64_MIN.
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return NumError::none;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string joinList(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out;
}

// The type word shown in the usage, and the help text. A `back-quoted` word in the help
// names the value instead of the type and loses its quotes.
std::pair<std::string, std::string> unquoteUsage(std::string usage, std::string type_name) {
  const std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      // "write to `file` now" gives the name "file" and the help "write to file now". With a
      // single back quote the help stays as it is and the type word is used.
      usage = usage.substr(0, open) + name + usage.substr(close + 1);
      return {std::move(name), std::move(usage)};
    }
  }
  return {std::move(type_name), std::move(usage)};
}

}  // namespace

const Error& ErrHelp() {
  static const Error e = Error::Sentinel("flag: help requested", Retry::never);
  return e;
}

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(output) {}

void FlagSet::define(std::string_view name, std::string_view usage, Target target) {
  // Such names could not be matched: parseOne rejects a third dash or a leading '=' as bad syntax
  // and cuts the name at a later '='.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) {
    std::cerr << "flag " << Quote(name) << " begins with - or contains =\n";
    std::abort();
  }
  if (formal_.contains(name)) {
    std::cerr << name_ << " flag redefined: " << name << '\n';
    std::abort();
  }
  // Reads the default back through the target, so the defining methods must assign *target before
  // they call define.
  std::string def_value = std::visit(
      [](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) {
          return *p ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return *p;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(*p);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return FormatDuration(*p);
        } else {
          return joinList(*p);
        }
      },
      target);
  formal_.emplace(std::string(name),
                  Flag{std::string(name), std::string(usage), std::move(def_value), target});
}

void FlagSet::Bool(std::string_view name, bool* target, bool def, std::string_view usage) {
  *target = def;
  define(name, usage, target);
}

void FlagSet::String(std::string_view name, std::string* target, std::string_view def,
                     std::string_view usage) {
  *target = std::string(def);
  define(name, usage, target);
}

void FlagSet::Int(std::string_view name, std::int64_t* target, std::int64_t def,
                  std::string_view usage) {
  *target = def;
  define(name, usage, target);
}

void FlagSet::Duration(std::string_view name, std::chrono::nanoseconds* target,
                       std::chrono::nanoseconds def, std::string_view usage) {
  *target = def;
  define(name, usage, target);
}

void FlagSet::StringList(std::string_view name, std::vector<std::string>* target,
                         std::string_view usage) {
  // With the list empty, define records an empty default, so PrintDefaults shows none for this
  // kind of flag.
  target->clear();
  define(name, usage, target);
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

void FlagSet::PrintDefaults() const {
  // Works from the default text recorded by define, not from the targets, so the output is the
  // same after Parse has changed them.
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    std::string type_name;
    bool is_zero = false;
    bool quote_default = false;
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, bool>) {
            // The type name stays empty for a bool, so no word follows the flag unless its help
            // back-quotes one.
            is_zero = flag.def_value == "false";
          } else if constexpr (std::is_same_v<T, std::string>) {
            type_name = "string";
            is_zero = flag.def_value.empty();
            quote_default = true;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            type_name = "int";
            is_zero = flag.def_value == "0";
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            type_name = "duration";
            // Relies on FormatDuration writing zero as "0s"; any other spelling would make a zero
            // default appear in the usage.
            is_zero = flag.def_value == "0s";
          } else {
            type_name = "value";
            is_zero = flag.def_value.empty();
          }
        },
        flag.target);
    auto [shown_type, usage] = unquoteUsage(flag.usage, std::move(type_name));
    if (!shown_type.empty()) line += " " + shown_type;
    // A one-letter flag without a type keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!is_zero) {
      line += " (default " + (quote_default ? Quote(flag.def_value) : flag.def_value) + ")";
    }
    output_ << line << '\n';
  }
}

void FlagSet::printUsage() const {
  // A custom usage replaces the heading as well as the list of defaults.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    output_ << "Usage:\n";
  } else {
    output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

Status FlagSet::failf(std::string text) {
  output_ << text << '\n';
  printUsage();
  return Fail(std::move(text));
}

bool FlagSet::parseOne(std::span<const std::string>& rest, Status& status) {
  if (rest.empty()) return false;
  // Refers to the caller's string, not to the span, so s and the views cut from it stay valid when
  // rest moves on.
  const std::string& s = rest.front();
  if (s.size() < 2 || s[0] != '-') return false;  // "-" alone is an argument
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      rest = rest.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  // Catches "---x" and "-=x". The argument has not been taken off rest yet, so it will be the
  // first entry of args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    status = failf("bad flag syntax: " + s);
    return false;
  }
  rest = rest.subspan(1);

  bool has_value = false;
  std::string_view value;
  // Splits at the first '=', so "-o=a=b" gives the name "o" and the value "a=b". "-o=" counts as
  // having a value, an empty one.
  if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }

  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set has no flag of that name. Unlike failf, this prints the usage
    // without an error line.
    if (name == "help" || name == "h") {
      printUsage();
      status = Fail(ErrHelp());
      return false;
    }
    status = failf(fmt::format("flag provided but not defined: -{}", name));
    return false;
  }
  Flag& flag = it->second;

  if (bool* const* target = std::get_if<bool*>(&flag.target)) {
    // A bool takes a value only after '='. In "-v false" the flag becomes true and "false" stays
    // in rest, where it ends the parsing.
    if (has_value) {
      const std::optional<bool> v = parseBool(value);
      if (!v) {
        status =
            failf(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
        return false;
      }
      **target = *v;
    } else {
      **target = true;
    }
  } else {
    // Takes the next argument even when it starts with a dash, so "-n -5" sets n to -5 and "-o --"
    // makes "--" the value.
    if (!has_value && !rest.empty()) {
      value = rest.front();
      has_value = true;
      rest = rest.subspan(1);
    }
    if (!has_value) {
      status = failf(fmt::format("flag needs an argument: -{}", name));
      return false;
    }
    // A bool target was dealt with above, so the lambda needs no branch for it. The result is the
    // reason for a failure, or nullopt once the value is stored.
    std::optional<std::string> error = std::visit(
        [&](auto* p) -> std::optional<std::string> {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *p = std::string(value);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            // Parsed into a local, so a bad number leaves the target at its previous value.
            std::int64_t n = 0;
            if (const NumError e = parseInt64(value, n); e != NumError::none) {
              return std::string(numErrorText(e));
            }
            *p = n;
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            Result<std::chrono::nanoseconds> d = ParseDuration(value);
            if (!d) return std::string("parse error");
            *p = *d;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            p->emplace_back(value);
          }
          return std::nullopt;
        },
        flag.target);
    if (error) {
      status = failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, *error));
      return false;
    }
  }
  // Reached only after the value was stored, so IsSet stays false for a flag whose value was
  // rejected.
  actual_.insert(std::string(name));
  return true;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  std::span<const std::string> rest = args;
  Status status;
  // The loop ends on false for both success and failure; status tells them apart.
  while (parseOne(rest, status)) {
  }
  // Also filled after an error. For an int flag n, the arguments "-n 3 -- -x" set n to 3 and leave
  // "-x" here. A further call would replace args_ but keep the names in actual_.
  args_.assign(rest.begin(), rest.end());
  return status;
}

}  // namespace mirevo::base
