// The process's one socket on the link's UDP port, shared by its sessions:
// opened by the first session that joins and closed when the last leaves,
// with a thread of its own that receives every datagram and routes it by
// sender to the session linked to that address (link/datagram_router.h).
// Other programs cannot bind the port while it is open.
#pragma once

#include <cstdint>

#include "link/datagram_router.h"

namespace tarvo::link {

// Registers sink for the datagrams of address (IPv4, network byte order),
// opening the shared socket first if no session holds it. 0, or a negative
// libuv error code: UV_EADDRINUSE when another program holds the port,
// UV_EALREADY when a session of this process already links to address (the
// datagrams of one sender can belong to one session only). Not from the
// port's thread (a sink's deliver). On success *strangers is the port's
// stranger count as the sink joined (see datagram_port_strangers).
int join_datagram_port(uint32_t address, DatagramSink& sink, uint64_t* strangers);

// Takes sink away from address; no deliver call for it runs or follows once
// this returns. The last one to leave closes the socket and ends its thread.
void leave_datagram_port(uint32_t address, const DatagramSink& sink);

// Datagrams dropped since the socket was opened because no session linked
// to their sender; 0 while it is closed. Any thread.
uint64_t datagram_port_strangers();

}  // namespace tarvo::link
