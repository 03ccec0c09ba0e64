// A plain UDP socket bound to a local port, as another program might hold
// it; closed on destruction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tarvo::testing {

class BoundUdpPort {
 public:
  BoundUdpPort(const char* address, uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BoundUdpPort() {
    if (fd_ >= 0) close(fd_);
  }
  BoundUdpPort(const BoundUdpPort&) = delete;
  BoundUdpPort& operator=(const BoundUdpPort&) = delete;

  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

}  // namespace tarvo::testing
