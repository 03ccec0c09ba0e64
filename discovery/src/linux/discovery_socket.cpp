// On Linux a socket bound to a unicast address never sees group traffic, so
// each interface's socket binds the wildcard address on the discovery port,
// shared with the other interfaces' sockets, and joins the group on its own
// interface only. With IP_MULTICAST_ALL off the kernel then hands it the
// group traffic of that interface alone instead of every joined group's on
// every interface. Unicast to the port reaches one of the sockets.
//
// The receive buffer: Linux charges each datagram its payload plus its own
// bookkeeping, rounded up to its allocation sizes (over loopback about 830
// bytes for a datagram of 60 to 160 bytes, 8.4 KiB for one of 4096), and
// it doubles the size asked for to cover that. A 4096-byte datagram costs
// more than twice its payload, so the request is twice the payload again.
// A request above net.core.rmem_max is cut to it without a word;
// SO_RCVBUFFORCE passes that limit, but only with CAP_NET_ADMIN in the
// initial user namespace. Elsewhere the cut size stands.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform.h"

namespace tarvo::discovery::platform {

int open_discovery_socket(rt::Udp& socket, const InterfaceAddress& address) {
  if (int rc = socket.bind("0.0.0.0", kDiscoveryPort, UV_UDP_REUSEADDR); rc != 0) return rc;
  const int off = 0;
  if (setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) return -errno;
  return socket.set_membership(kDiscoveryGroup, address.address.c_str());
}

int size_receive_buffer(rt::Udp& socket, int payload) {
  const int fd = socket.fd();
  if (fd < 0) return UV_EBADF;
  const int bytes = payload > INT_MAX / 2 ? INT_MAX : 2 * payload;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return -errno;
  int granted = 0;
  socklen_t size = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0) return -errno;
  // The system reports the doubled size it keeps.
  if (granted / 2 >= bytes) return granted;
  // Refused without the capability; the first grant then stands.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) return granted;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0) return -errno;
  return granted;
}

}  // namespace tarvo::discovery::platform
