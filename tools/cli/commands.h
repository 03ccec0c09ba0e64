// Subcommands of tarvo-cli, one group per subsystem. Each group adds its
// commands to the application; a command's callback sets exit_code.
#pragma once

#include <CLI/CLI.hpp>

namespace tarvo::cli {

// Exit codes shared by every command.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoLink = 2,      // the link could not be opened
  kExitRequest = 3,     // a request failed
  kExitBadSettings = 4, // conf.xml was refused
};

void add_link_commands(CLI::App& app, int& exit_code);
void add_discovery_commands(CLI::App& app, int& exit_code);
void add_settings_commands(CLI::App& app, int& exit_code);

}  // namespace tarvo::cli
