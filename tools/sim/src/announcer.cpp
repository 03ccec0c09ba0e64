// The simulated device's discovery announcements: the sending socket bound
// to the device's address, and the thread that sends one every period.
#include "sim/announcer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "discovery/datagram.h"

using tarvo::discovery::DiscoveryDatagram;
using tarvo::discovery::encode_discovery_datagram;
using tarvo::discovery::ipv4_host_order;
using tarvo::discovery::kDiscoveryAnnouncement;
using tarvo::discovery::kDiscoveryReply;

namespace tarvo::sim {

namespace {

in_addr parse(const std::string& text, const char* what) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1)
    throw std::system_error(EINVAL, std::generic_category(), what);
  return address;
}

}  // namespace

Announcer::Announcer(AnnouncerOptions options) : options_(std::move(options)) {
  const in_addr local = parse(options_.address, "device address");
  parse(options_.destination, "destination address");
  if (options_.reply_mode) parse(options_.reply_local_address, "reply local address");
  if (options_.extra_address.empty()) options_.extra_address = options_.address;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr = local;
  const unsigned char loop = 1;  // so that a client on this host hears it too
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "announcer socket");
  }
}

Announcer::~Announcer() {
  stop();
  ::close(fd_);
}

void Announcer::start() {
  std::lock_guard guard(lock_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void Announcer::stop() {
  {
    std::lock_guard guard(lock_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard guard(lock_);
  thread_ = std::thread();
}

bool Announcer::announcing() const {
  std::lock_guard guard(lock_);
  return thread_.joinable() && !stopping_;
}

void Announcer::run() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    guard.unlock();
    announce_once();
    if (options_.reply_mode) send_reply(*options_.reply_mode, options_.reply_local_address);
    guard.lock();
    wake_.wait_for(guard, options_.period, [this] { return stopping_; });
  }
}

int Announcer::announce_once() { return send(kDiscoveryAnnouncement, options_.mode, 0); }

int Announcer::send_reply(uint16_t mode, const std::string& local_address) {
  const std::optional<uint32_t> local = ipv4_host_order(local_address);
  if (!local) return -EINVAL;
  return send(kDiscoveryReply, mode, *local);
}

int Announcer::send(uint16_t kind, uint16_t mode, uint32_t local_address) {
  DiscoveryDatagram d;
  d.kind = kind;
  d.serial = options_.serial;
  d.type = options_.type;
  d.address = options_.address;
  d.port = options_.port;
  d.mode = mode;
  d.extra_address = options_.extra_address;
  d.local_address = local_address;
  if (!options_.name.empty()) d.name = options_.name;
  const std::vector<uint8_t> bytes = encode_discovery_datagram(d);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options_.destination_port);
  to.sin_addr = parse(options_.destination, "destination address");
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return -errno;
  std::lock_guard guard(lock_);
  ++sent_;
  return 0;
}

uint64_t Announcer::sent() const {
  std::lock_guard guard(lock_);
  return sent_;
}

}  // namespace tarvo::sim
