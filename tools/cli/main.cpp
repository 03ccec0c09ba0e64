// tarvo-cli: the device link, discovery and settings from a shell. Every
// command writes its result to stdout; whether that output reached its
// file is checked once at the end, so a full disk is never a success.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// Flushes stdout; false, with a message, when any of its output was lost.
bool stdout_written() {
  errno = 0;
  std::cout.flush();
  bool lost = !std::cout;
  if (std::fflush(stdout) != 0) lost = true;
  const int reason = errno;
  if (std::ferror(stdout)) lost = true;
  if (lost) {
    // An error found while the output was still buffering left no errno.
    std::cerr << "tarvo-cli: cannot write to stdout"
              << (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()) << '\n';
  }
  return !lost;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Tarvo command-line client: the device link, discovery and settings from a shell"};
  app.set_version_flag("--version", "tarvo-cli " TARVO_VERSION);
  app.require_subcommand(1);
  int exit_code = tarvo::cli::kExitOk;
  tarvo::cli::add_link_commands(app, exit_code);
  tarvo::cli::add_record_command(app, exit_code);
  tarvo::cli::add_convert_command(app, exit_code);
  tarvo::cli::add_export_command(app, exit_code);
  tarvo::cli::add_discovery_commands(app, exit_code);
  tarvo::cli::add_settings_commands(app, exit_code);
  tarvo::cli::add_sensors_command(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::RequiredError& e) {
    // A word that names no command is left over; CLI11 would only say that
    // a command is missing.
    const std::vector<std::string> left = app.remaining();
    if (app.get_subcommands().empty() && !left.empty() && !left.front().empty() &&
        left.front().front() != '-') {
      std::cerr << "tarvo-cli: unknown command \"" << left.front() << "\"; see tarvo-cli --help\n";
      return tarvo::cli::kExitUsage;
    }
    return app.exit(e) == 0 ? tarvo::cli::kExitOk : tarvo::cli::kExitUsage;
  } catch (const CLI::ParseError& e) {
    // --help and --version print to stdout too.
    return app.exit(e) == 0 && stdout_written() ? tarvo::cli::kExitOk : tarvo::cli::kExitUsage;
  }
  if (!stdout_written() && exit_code == tarvo::cli::kExitOk) return tarvo::cli::kExitUsage;
  return exit_code;
}
