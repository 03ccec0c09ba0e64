// Escaping of device text for a terminal.
#include "tools/terminal.h"

#include <cstdio>

namespace tarvo::tools {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char byte : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control bytes
    // below 0x20.
    const auto c = static_cast<unsigned char>(byte);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c == '\\') {
      // Backslash, x, two digits and the terminating null: ESC becomes \x1B.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += byte;
    }
  }
  return out;
}

}  // namespace tarvo::tools
