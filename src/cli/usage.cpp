/*
 * Holds the help text and writes it, or a one-line error, to a stream the caller supplies.
 */
#include "cli/usage.h"

namespace mirevo::cli {

// The included header's extern declaration gives this constant external linkage; without it, a
// namespace-scope const would be private to this file. Adjacent literals are joined, so the
// `watch` entry is one output line spread over three literals.
const std::string_view kUsageText =
    "mirevo-runner — local indexer and mirror runner for Mirevo (R6)\n"
    "\n"
    "usage:\n"
    "  mirevo-runner init\n"
    "  mirevo-runner config inbox [<path>]\n"
    "  mirevo-runner roots add <path>\n"
    "  mirevo-runner roots list\n"
    "  mirevo-runner roots remove <path>\n"
    "  mirevo-runner scan [--root <path>] [--workers N] [--json]\n"
    "  mirevo-runner pair [--project <key>] [--server <url>] [--role <role>]\n"
    "  mirevo-runner sync [--json]\n"
    "  mirevo-runner pull [--json] [--server <url>] [--project <key>]\n"
    "  mirevo-runner serve [--timeout 2m] [--max-concurrent 2]\n"
    "  mirevo-runner watch [--debounce 3s] [--max-wait 30s] [--rescan-every 168h] [--pull-every "
    "15m] "
    "[--no-pull] [--scan-on-start] [--workers N] [--max-watches N]\n"
    "  mirevo-runner setup [--root <path>] [--inbox <path>] [--project <key>] [--yes]\n"
    "  mirevo-runner install [--in-place]\n"
    "  mirevo-runner install --tray\n"
    "  mirevo-runner tray\n"
    "  mirevo-runner uninstall [--purge]\n"
    "  mirevo-runner service status [--json]\n"
    "  mirevo-runner status [--json] [--offline]\n"
    "  mirevo-runner estimate [--json]\n"
    "\n"
    "environment:\n"
    "  MIREVO_SERVER, MIREVO_PROJECT, MIREVO_ORIGIN\n";

void usage(std::ostream& err) { err << kUsageText; }

// Returning the code lets a command report and leave in one statement, as runSync does with
// `return printError(...)`.
int printError(Io& io, const base::Error& err) {
  io.err << "error: " << err.Text() << '\n';
  return 1;
}

}  // namespace mirevo::cli
