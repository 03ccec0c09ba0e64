// What the discovery service needs from the operating system besides the
// address watcher: one call per concern, implemented per platform.
#pragma once

#include "discovery/registry.h"
#include "runtime/handles.h"

namespace tarvo::discovery::platform {

// Readies socket to receive the discovery group's traffic that arrives on
// the interface of address, and datagrams sent to the discovery port.
// Returns 0 or the first error met; the socket is left as far as it got.
int open_discovery_socket(rt::Udp& socket, const InterfaceAddress& address);

// Asks for a kernel receive buffer that holds payload bytes of datagrams,
// with the system's own overhead per datagram on top, beyond the system's
// usual limit where the process is allowed to. Returns the size granted, as
// the system reports it, or a negative error. A smaller grant is no error:
// the socket works with it and a burst larger than it loses the excess.
int size_receive_buffer(rt::Udp& socket, int payload);

}  // namespace tarvo::discovery::platform
