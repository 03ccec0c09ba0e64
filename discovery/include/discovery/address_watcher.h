// The address watcher: tells, without blocking, whether the host's IPv4
// configuration changed since the last look, and if so lists the interfaces
// that are up with their IPv4 addresses. The platform part lives behind this
// one class.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "discovery/registry.h"

namespace tarvo::discovery {

// An interface as the watcher lists it: up, with at least one IPv4 address.
struct NetworkInterface {
  uint32_t index = 0;
  std::vector<InterfaceAddress> addresses;  // in the order the system reports them

  bool operator==(const NetworkInterface&) const = default;
};

class AddressWatcher {
 public:
  AddressWatcher();
  ~AddressWatcher();
  AddressWatcher(const AddressWatcher&) = delete;
  AddressWatcher& operator=(const AddressWatcher&) = delete;

  // Nothing when no change was seen since the last call; otherwise the
  // interfaces that are up now, ordered by index (possibly none). The first
  // call always lists them. When the change notification cannot be set up,
  // every call lists them.
  std::optional<std::vector<NetworkInterface>> poll();

  // The host's addresses as of the last listing, keyed by the address as a
  // host-order number; where two interfaces share one, the first listed stays.
  const InterfaceAddress* find(uint32_t address) const;

 private:
  struct Notification;
  std::unique_ptr<Notification> notification_;
  std::map<uint32_t, InterfaceAddress> table_;
};

}  // namespace tarvo::discovery
