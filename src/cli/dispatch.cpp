/*
 * Turns the process's arguments into one command call and its exit code. Main gathers the
 * arguments, the executable path, the environment and the clock, and Dispatch looks the first word
 * up in a table and passes the rest on.
 */
#include "cli/dispatch.h"

#include <iostream>
#include <vector>

#include "base/quote.h"
#include "cli/commands.h"
#include "cli/desktop_launch.h"
#include "cli/open_files.h"
#include "cli/usage.h"
#include "config/system.h"

namespace mirevo::cli {
namespace {

using CommandFn = int (*)(std::span<const std::string>, Io&);

struct Command {
  std::string_view word;
  CommandFn run;
};

// A command is reachable only through its entry here; the words must be distinct, as the first
// match wins.
constexpr Command kCommands[] = {
    {"init", cmdInit},       {"config", cmdConfig},   {"roots", cmdRoots},
    {"scan", cmdScan},       {"status", cmdStatus},   {"estimate", cmdEstimate},
    {"pair", cmdPair},       {"sync", cmdSync},       {"pull", cmdPull},
    {"serve", cmdServe},     {"watch", cmdWatch},     {"setup", cmdSetup},
    {"tray", cmdTray},       {"install", cmdInstall}, {"uninstall", cmdUninstall},
    {"service", cmdService},
};

}  // namespace

int Dispatch(std::span<const std::string> args, std::string_view os, std::string_view executable,
             Io& io) {
  if (args.empty()) {
    if (isDesktopLaunch(os, executable)) return cmdTray({}, io);
    usage(io.err);
    return 2;
  }
  for (const auto& c : kCommands) {
    if (c.word == args[0]) return c.run(args.subspan(1), io);
  }
  io.err << "unknown command " << base::Quote(args[0]) << '\n';
  usage(io.err);
  return 2;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Done before Dispatch, so the raised limit holds for whichever command runs.
  RaiseOpenFileLimit();
  // argv[0] may be missing or null, so a fixed name backs it up.
  std::string executable = argc > 0 && argv[0] ? argv[0] : "mirevo-runner";
  if (auto exe = config::ExecutablePath()) executable = *exe;
  // Io holds references to these two, so they must outlive it.
  const base::SystemEnv env;
  const base::RealClock clock;
  Io io{std::cout, std::cerr, env, clock};
  const int code = Dispatch(args, env.OS(), executable, io);
  std::cout.flush();
  std::cerr.flush();
  return code;
}

}  // namespace mirevo::cli
