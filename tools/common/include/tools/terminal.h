// The tools at a terminal: device text shown to a person (control bytes
// from the network must not drive the terminal: clear the screen, ring the
// bell, retitle the window), whether output goes to one, and Ctrl-C as
// something a command waits for.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::tools {

// The text with every control byte except newline and tab, DEL and the
// backslash written as \xHH; all other bytes unchanged.
std::string escape_controls(std::string_view text);

// Whether standard output, or standard error, is a terminal.
bool stdout_is_terminal();
bool stderr_is_terminal();

// Ctrl-C and its kin (SIGINT, SIGTERM) as something a command waits for
// instead of dying of. Made before any thread starts (the threads inherit
// that the signals are held back); while it lives the signals wait for
// wait_for.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  // Waits up to ms milliseconds; true once one of the signals came.
  bool wait_for(int ms);

 private:
  bool came_ = false;
};

}  // namespace tarvo::tools
