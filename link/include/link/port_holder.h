// Who holds a local port the link needs. The link binds UDP port 1832 on
// every address, so one computer runs one client at a time; when the bind
// fails, the programs that hold the port are named from what the system
// shows of its sockets (on Linux /proc, where another user's processes may
// stay hidden).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::link {

// One process with a socket on the port.
struct PortHolder {
  int pid = 0;
  std::string program;  // the process's command name as the system keeps it
};

// The processes holding local IPv4 UDP port port, in ascending pid order;
// empty when none can be seen.
std::vector<PortHolder> udp_port_holders(uint16_t port);

// One sentence for an open that failed because port was taken: "UDP port
// 1832 is held by tarvo (pid 4242); one computer runs one client per port,
// so close that one first (...)", the parenthesis saying that a window
// serves one device and one program several, or the same without the
// holder when it cannot be found.
std::string udp_port_taken_text(uint16_t port);

}  // namespace tarvo::link
