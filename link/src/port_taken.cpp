// The sentence that says why an open found the link's UDP port taken, and
// by whom.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/port_holder.h"

namespace tarvo::link {

std::string udp_port_taken_text(uint16_t port) {
  const std::vector<PortHolder> holders = udp_port_holders(port);
  std::string text = "UDP port " + std::to_string(port) + " is held by ";
  if (holders.empty()) text += "another program (not one of this user's, or not found)";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += ", ";
    text += holders[i].program + " (pid " + std::to_string(holders[i].pid) + ")";
  }
  // The port is one per computer: a program can link to several devices at
  // once, but a second program (a second window) cannot share it.
  return text +
         "; one computer runs one client per port, so close that one first (one window serves "
         "one device; to record several devices at once, give them all to one program: "
         "tarvo-cli record HOST HOST ...)";
}

}  // namespace tarvo::link
