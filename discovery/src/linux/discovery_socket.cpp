// On Linux a socket bound to a unicast address never sees group traffic, so
// each interface's socket binds the wildcard address on the discovery port,
// shared with the other interfaces' sockets, and joins the group on its own
// interface only. With IP_MULTICAST_ALL off the kernel then hands it the
// group traffic of that interface alone instead of every joined group's on
// every interface. Unicast to the port reaches one of the sockets.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform.h"

namespace tarvo::discovery {

int open_discovery_socket(rt::Udp& socket, const InterfaceAddress& address) {
  if (int rc = socket.bind("0.0.0.0", kDiscoveryPort, UV_UDP_REUSEADDR); rc != 0) return rc;
  const int off = 0;
  if (setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) return -errno;
  return socket.set_membership(kDiscoveryGroup, address.address.c_str());
}

}  // namespace tarvo::discovery
