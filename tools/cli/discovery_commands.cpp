#include "commands.h"

namespace tarvo::cli {

void add_discovery_commands(CLI::App& app, int& exit_code) {
  (void)app;
  (void)exit_code;
}

}  // namespace tarvo::cli
