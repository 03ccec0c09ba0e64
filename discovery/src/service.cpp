// The discovery service: its start and stop sequences, the network tick
// that rebuilds the sockets on an address change, and the data handler.
#include "discovery/service.h"

#include <netinet/in.h>
#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "discovery/address_watcher.h"
#include "platform.h"
#include "runtime/handles.h"

namespace tarvo::discovery {

using tarvo::rt::Async;
using tarvo::rt::Timer;
using tarvo::rt::Udp;

// Members in the order they are built; released in reverse, the loop last.
struct DiscoveryService::Network {
  tarvo::rt::Loop loop;
  std::optional<Async> stop_wakeup;
  bool started = false;  // the start sequence runs at most once
  std::thread thread;
  std::optional<Timer> periodic;
  std::optional<Timer> startup;     // present until it has fired
  std::map<uint32_t, Udp> sockets;  // by interface index
  AddressWatcher watcher;
};

DiscoveryService::DiscoveryService(bool defer_start) : network_(std::make_unique<Network>()) {
  if (!defer_start) start();
}

DiscoveryService::~DiscoveryService() { stop(); }

void DiscoveryService::start() {
  Network& n = *network_;
  if (n.started) return;
  n.started = true;
  n.stop_wakeup.emplace(n.loop, [this] { stop_sequence(); });
  n.periodic.emplace(n.loop);
  n.periodic->start(kTickMs, kTickMs, [this] { network_tick(); });
  n.startup.emplace(n.loop);
  n.startup->start(kStartupMs, 0, [this] {
    network_->startup.reset();
    registry_.bump_version();
  });
  // The first inventory of addresses happens here, before the thread exists.
  network_tick();
  n.thread = std::thread([&n] { n.loop.run(); });
}

void DiscoveryService::stop() {
  Network& n = *network_;
  if (!n.thread.joinable()) return;
  n.stop_wakeup->send();
  n.thread.join();
}

void DiscoveryService::network_tick() {
  Network& n = *network_;
  if (std::optional<std::vector<NetworkInterface>> interfaces = n.watcher.poll()) {
    n.sockets.clear();
    std::vector<InterfaceAddress> listening;
    int smallest = 0;
    for (const NetworkInterface& interface : *interfaces) {
      if (interface.addresses.empty()) continue;
      const int granted = std::max(open_socket(interface.addresses.front()), 0);
      smallest = listening.empty() ? granted : std::min(smallest, granted);
      listening.push_back(interface.addresses.front());
    }
    receive_buffer_bytes_.store(smallest);
    std::lock_guard guard(listening_lock_);
    listening_ = std::move(listening);
  }
  registry_.expire_tick();
  ticks_.fetch_add(1);
}

int DiscoveryService::open_socket(const InterfaceAddress& address) {
  Network& n = *network_;
  Udp socket(n.loop);
  // Failures are not acted upon: such a socket stays in the map, delivers
  // nothing, and is replaced at the next address change. A smaller buffer
  // than asked for only makes large bursts lose datagrams.
  platform::open_discovery_socket(socket, address);
  const int granted = platform::size_receive_buffer(socket, kReceiveBufferPayload);
  socket.recv_start([this, address](std::span<const uint8_t> bytes, const sockaddr_in*) {
    on_datagram(bytes, address);
  });
  n.sockets.insert_or_assign(address.interface_index, std::move(socket));
  return granted;
}

void DiscoveryService::on_datagram(std::span<const uint8_t> bytes,
                                   const InterfaceAddress& address) {
  std::optional<DiscoveryDatagram> datagram = decode_discovery_datagram(bytes);
  if (!datagram) return;
  if (datagram->kind == kDiscoveryAnnouncement) {
    registry_.record(*datagram, address);
    return;
  }
  const InterfaceAddress* local = network_->watcher.find(datagram->local_address);
  registry_.record(*datagram, local ? *local : InterfaceAddress{});
}

void DiscoveryService::stop_sequence() {
  Network& n = *network_;
  n.sockets.clear();
  if (n.startup) n.startup->close();
  n.periodic->close();
  n.stop_wakeup->close();
  std::lock_guard guard(listening_lock_);
  listening_.clear();
}

std::optional<DeviceMap> DiscoveryService::snapshot(std::optional<uint32_t>& last_version) const {
  return registry_.snapshot(last_version);
}

std::vector<InterfaceAddress> DiscoveryService::listening_on() const {
  std::lock_guard guard(listening_lock_);
  return listening_;
}

}  // namespace tarvo::discovery
