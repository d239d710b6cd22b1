// Commands whose implementation is not part of this build yet. Each answers with an error and
// exit code 1; a command's real implementation replaces its function here with its own file.

#include <string_view>

#include "cli/commands.h"

namespace mirevo::cli {
namespace {

int notAvailable(std::string_view word, Io& io) {
  io.err << "error: " << word << ": not available in this build\n";
  return 1;
}

}  // namespace

int cmdSetup(std::span<const std::string>, Io& io) { return notAvailable("setup", io); }
int cmdTray(std::span<const std::string>, Io& io) { return notAvailable("tray", io); }
int cmdInstall(std::span<const std::string>, Io& io) { return notAvailable("install", io); }
int cmdUninstall(std::span<const std::string>, Io& io) { return notAvailable("uninstall", io); }
int cmdService(std::span<const std::string>, Io& io) { return notAvailable("service", io); }

}  // namespace mirevo::cli
