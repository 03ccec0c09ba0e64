#include "commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Tarvo command-line client: the device link, discovery and settings from a shell"};
  app.set_version_flag("--version", "tarvo-cli " TARVO_VERSION);
  app.require_subcommand(1);
  int exit_code = tarvo::cli::kExitOk;
  tarvo::cli::add_link_commands(app, exit_code);
  tarvo::cli::add_discovery_commands(app, exit_code);
  tarvo::cli::add_settings_commands(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? tarvo::cli::kExitOk : tarvo::cli::kExitUsage;
  }
  return exit_code;
}
