// Device text shown to a person: control bytes from the network must not
// drive the terminal (clear the screen, ring the bell, retitle the window).
#pragma once

#include <string>
#include <string_view>

namespace tarvo::tools {

// The text with every control byte except newline and tab, DEL and the
// backslash written as \xHH; all other bytes unchanged.
std::string escape_controls(std::string_view text);

// Whether standard output is a terminal.
bool stdout_is_terminal();

}  // namespace tarvo::tools
