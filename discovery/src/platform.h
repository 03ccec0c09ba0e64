// What the discovery service needs from the operating system besides the
// address watcher: one call per concern, implemented per platform.
#pragma once

#include "discovery/registry.h"
#include "runtime/handles.h"

namespace tarvo::discovery {

// Readies socket to receive the discovery group's traffic that arrives on
// the interface of address, and datagrams sent to the discovery port.
// Returns 0 or the first error met; the socket is left as far as it got.
int open_discovery_socket(rt::Udp& socket, const InterfaceAddress& address);

}  // namespace tarvo::discovery
