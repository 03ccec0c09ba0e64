// The discovery service: one UDP socket per network interface, joined to the
// discovery group, feeding a device registry. It only listens. All network
// work runs on its own thread and event loop; other threads only read the
// registry through snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "discovery/registry.h"

namespace tarvo::discovery {

class DiscoveryService {
 public:
  // Interval of the network tick (address check and registry ageing), and
  // the start-up period after which a snapshot is always available, in ms.
  static constexpr uint64_t kTickMs = 1000;
  static constexpr uint64_t kStartupMs = 11000;
  // Each socket's receive buffer must hold a burst of 64 datagrams of up to
  // 4096 bytes, as when many devices power up or answer at the same
  // instant; datagrams that find the buffer full are lost. Payload bytes.
  static constexpr int kBurstDatagrams = 64;
  static constexpr int kBurstDatagramBytes = 4096;
  static constexpr int kReceiveBufferPayload = kBurstDatagrams * kBurstDatagramBytes;

  // Unless defer_start, runs the start sequence here: takes the first
  // inventory of addresses, opens the first sockets and starts the discovery
  // thread. A deferred service never starts. Throws std::system_error when
  // the event loop cannot be created or the thread cannot be started.
  explicit DiscoveryService(bool defer_start = false);
  // Stops the discovery thread and waits for it.
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  // The registry's entries; see DeviceRegistry::snapshot. Any thread.
  std::optional<DeviceMap> snapshot(std::optional<uint32_t>& last_version) const;
  // The device never displaced from a full registry; see DeviceRegistry::pin.
  // Any thread.
  void pin(std::optional<DeviceKey> key) { registry_.pin(key); }

  // Stops the discovery thread (closing every socket and timer) and waits
  // for it; the registry stays readable. Idempotent. Not from the discovery
  // thread.
  void stop();

  // Diagnostics, any thread: the interface addresses the sockets were
  // opened on as of the last completed network tick, ascending by interface
  // index, and how many network ticks have completed.
  std::vector<InterfaceAddress> listening_on() const;
  uint64_t ticks() const { return ticks_.load(); }
  // The smallest receive buffer the system granted among the sockets opened
  // at the last address change, in bytes as the system reports them (on
  // Linux twice the usable payload); 0 before any, or when it was refused.
  int receive_buffer_bytes() const { return receive_buffer_bytes_.load(); }
  // Devices displaced to make room because the registry was full.
  uint64_t dropped_devices() const { return registry_.dropped(); }

 private:
  struct Network;

  void start();
  void network_tick();
  // Returns the receive buffer granted, or a negative error.
  int open_socket(const InterfaceAddress& address);
  void on_datagram(std::span<const uint8_t> bytes, const InterfaceAddress& address);
  void stop_sequence();

  // The loop with its handles, the thread and the address watcher.
  std::unique_ptr<Network> network_;
  DeviceRegistry registry_;
  mutable std::mutex listening_lock_;
  std::vector<InterfaceAddress> listening_;  // guarded by listening_lock_
  std::atomic<uint64_t> ticks_{0};
  std::atomic<int> receive_buffer_bytes_{0};
};

}  // namespace tarvo::discovery
