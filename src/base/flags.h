#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace mirevo::base {

// Returned by FlagSet::Parse for -h, -help, --h or --help when the set defines no such flag.
// Its text is "flag: help requested".
const Error& ErrHelp();

// The flags of one command, parsed the way Go's flag package does in continue-on-error mode:
// one or two leading dashes, "-x=v" or "-x v", booleans without a value (or "-x=false"),
// parsing stops at the first non-flag argument or after "--". Each flag is bound to a
// caller-owned variable that receives its default when defined; the variables must outlive
// the set. Not thread-safe; one set serves one command invocation.
class FlagSet {
 public:
  // A set named after its command; errors and usage are written to `output`.
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Flag definitions. Each assigns the default to *target. Defining a name twice, or a name
  // that is empty, begins with '-' or contains '=', is a programming error and aborts.
  void Bool(std::string_view name, bool* target, bool def, std::string_view usage);
  void String(std::string_view name, std::string* target, std::string_view def,
              std::string_view usage);
  void Int(std::string_view name, std::int64_t* target, std::int64_t def, std::string_view usage);
  void Duration(std::string_view name, std::chrono::nanoseconds* target,
                std::chrono::nanoseconds def, std::string_view usage);
  // A repeatable text flag: *target starts empty and each occurrence appends its value.
  void StringList(std::string_view name, std::vector<std::string>* target, std::string_view usage);

  // Parses the arguments that follow the command word. On a bad flag writes the error line
  // and the usage to the output and returns that error; on a help request writes the usage
  // and returns ErrHelp(). Either way the command should exit with 2.
  Status Parse(std::span<const std::string> args);

  // The arguments left after the flags (valid after Parse).
  const std::vector<std::string>& Args() const { return args_; }
  std::size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // True when the flag appeared on the command line (not merely has its default).
  bool IsSet(std::string_view name) const;

  // Writes one entry per flag, sorted by name: "  -name type\n    \thelp (default x)", the
  // default shown only when it is not the type's zero value.
  void PrintDefaults() const;
  // Replaces the usage printed on errors and help ("Usage of <name>:" plus the defaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  const std::string& Name() const { return name_; }
  std::ostream& Output() const { return output_; }

 private:
  using Target = std::variant<bool*, std::string*, std::int64_t*, std::chrono::nanoseconds*,
                              std::vector<std::string>*>;
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;  // the default as text, as shown in the usage
    Target target;
  };

  void define(std::string_view name, std::string_view usage, Target target);
  void printUsage() const;
  // Parses one flag off the front of `rest`: true when one was consumed, false when
  // parsing ends (without error when the status holds a value).
  bool parseOne(std::span<const std::string>& rest, Status& status);
  Status failf(std::string text);

  const std::string name_;
  std::ostream& output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;  // sorted, as the usage lists them
  std::set<std::string, std::less<>> actual_;        // names seen by Parse
  std::vector<std::string> args_;
};

}  // namespace mirevo::base
