#pragma once

// One function per sub-command. Each receives the arguments after the command word and
// returns the process exit code: 0 success, 1 failure (an "error: " line written to io.err),
// 2 usage error, 3 announce paused (sync, pull), 4 needs the user (watch only).

#include <span>
#include <string>

#include "cli/io.h"

namespace mirevo::cli {

int cmdInit(std::span<const std::string> args, Io& io);    // init_cmd.cpp
int cmdConfig(std::span<const std::string> args, Io& io);  // config_cmd.cpp
int cmdRoots(std::span<const std::string> args, Io& io);   // roots_cmd.cpp
int cmdScan(std::span<const std::string> args, Io& io);
int cmdStatus(std::span<const std::string> args, Io& io);
int cmdEstimate(std::span<const std::string> args, Io& io);
int cmdPair(std::span<const std::string> args, Io& io);
int cmdSync(std::span<const std::string> args, Io& io);
int cmdPull(std::span<const std::string> args, Io& io);
int cmdServe(std::span<const std::string> args, Io& io);
int cmdWatch(std::span<const std::string> args, Io& io);
int cmdSetup(std::span<const std::string> args, Io& io);
int cmdTray(std::span<const std::string> args, Io& io);  // accepts no arguments
int cmdInstall(std::span<const std::string> args, Io& io);
int cmdUninstall(std::span<const std::string> args, Io& io);
int cmdService(std::span<const std::string> args, Io& io);

}  // namespace mirevo::cli
