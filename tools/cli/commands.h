// Subcommands of tarvo-cli, one group per subsystem. Each group adds its
// commands to the application; a command's callback sets exit_code.
#pragma once

#include <cstddef>
#include <string>

#include <CLI/CLI.hpp>

#include "link/link.hpp"
#include "sensors/sensors.h"
#include "settings/settings.h"

namespace tarvo::cli {

// Exit codes shared by every command.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoLink = 2,       // the link could not be opened
  kExitRequest = 3,      // a request failed
  kExitBadSettings = 4,  // conf.xml was refused
};

// Reads the file at path into bytes, at most most + 1 bytes: more than most
// in bytes means the file is larger, and the rest was not read. On failure
// (no such file, a directory, a read error) gives false and says so in
// error ("cannot open PATH: REASON").
bool read_file_bounded(const std::string& path, std::size_t most, std::string& bytes,
                       std::string& error);

// Refuses edited settings (or a conf.xml file) that would cut a device off:
// says "COMMAND: WHY (--force stores it anyway)" and gives false. force
// skips the check.
bool storable(const std::string& command, settings::SettingsField field,
              const settings::DeviceSettings& settings, bool force);

// "tarvo-cli: COMMAND: MESSAGE" on stderr.
void say(const std::string& command, const std::string& message);
// Opens a link to host and waits for its report. On failure says why,
// sets failure to the exit code and returns an empty session.
tarvo::link::Session open_link(const std::string& command, const std::string& host, int& failure,
                               link_lost_fn lost_fn = nullptr, void* user = nullptr);
// The exit code of a finished request, saying what went wrong.
int request_outcome(const std::string& command, int32_t result);

void add_link_commands(CLI::App& app, int& exit_code);
void add_record_command(CLI::App& app, int& exit_code);
void add_convert_command(CLI::App& app, int& exit_code);
void add_export_command(CLI::App& app, int& exit_code);
void add_discovery_commands(CLI::App& app, int& exit_code);
void add_settings_commands(CLI::App& app, int& exit_code);
void add_sensors_command(CLI::App& app, int& exit_code);

// The user's sensor table as it is now; a damaged file is said (as
// "tarvo-cli: COMMAND: ...") and its sound entries are used.
sensors::Table user_sensors(const std::string& command);

}  // namespace tarvo::cli
