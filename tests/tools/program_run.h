// Test helper: runs a program as a subprocess with its stdout in a file, on
// /dev/full or on a pseudo-terminal, and stderr in a file; gives the exit
// code and both outputs.
#pragma once

#include <string>
#include <vector>

namespace tarvo::testing {

enum class StdoutTo {
  File,      // a file of the run's own
  Full,      // /dev/full: every write fails with ENOSPC
  Terminal,  // a pseudo-terminal in raw mode, so newlines stay as written
};

struct ProgramOutcome {
  int exit_code = -1;  // -1: killed by a signal
  int signal = 0;      // the signal, when killed
  std::string out;
  std::string err;
};

// Runs program with args; dir is a directory for the output files.
ProgramOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& dir, StdoutTo stdout_to = StdoutTo::File);

}  // namespace tarvo::testing
