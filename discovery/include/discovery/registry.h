// The device registry: every device heard, keyed by type code and serial,
// with its latest announcement and reply records. Updates and ageing run on
// the discovery thread; snapshot may be called from any thread.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/datagram.h"

namespace tarvo::discovery {

struct DeviceKey {
  uint32_t type = 0;    // device type code
  uint64_t serial = 0;  // device serial number

  // Ordered by type, then serial, both unsigned.
  auto operator<=>(const DeviceKey&) const = default;
};

// One IPv4 address of a network interface of this host.
struct InterfaceAddress {
  std::string address;           // dotted decimal
  uint32_t prefix_length = 0;    // 0 to 32
  uint32_t interface_index = 0;  // the system's interface index

  bool operator==(const InterfaceAddress&) const = default;
};

// What one datagram tells about a device.
struct DeviceRecord {
  std::string address;  // the device's own address, dotted decimal
  uint16_t port = 0;
  InterfaceAddress interface;  // the host interface the device is reached through
  std::optional<std::string> name;
  std::optional<std::string> extra_address;
  uint16_t mode = 0;

  bool operator==(const DeviceRecord&) const = default;
};

// One registry entry; a stored entry has at least one slot present.
struct DiscoveredDevice {
  DeviceKey key;
  std::optional<DeviceRecord> primary;    // announcements, replies of other modes
  std::optional<DeviceRecord> secondary;  // replies with mode 2 or 4

  bool operator==(const DiscoveredDevice&) const = default;
};

using DeviceMap = std::map<DeviceKey, DiscoveredDevice>;

class DeviceRegistry {
 public:
  // A refreshed slot lives this long, counted down by one tick at a time.
  static constexpr uint64_t kSlotLifetimeMs = 15000;
  static constexpr uint64_t kTickMs = 1000;
  // Most devices held at once. Anyone on the network can announce forged
  // devices. A new device that finds the registry full takes the place of
  // the one heard least recently (and the displaced one is counted), save
  // the pinned device, which is never displaced: a real device announces
  // every second, so forged entries would need thousands of datagrams a
  // second to keep it out.
  static constexpr size_t kMaxDevices = 4096;

  // initial_version other than 0 is for tests of the wrap-around.
  explicit DeviceRegistry(uint32_t initial_version = 0) : version_(initial_version) {}
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Takes one accepted datagram (kind 0 or 4) heard through interface.
  // Datagrams of unknown device types change nothing. Discovery thread only.
  void record(const DiscoveryDatagram& datagram, const InterfaceAddress& interface);

  // Ages every slot by one tick; clears slots whose time is up and erases
  // entries left with no slot. Discovery thread only.
  void expire_tick();

  // The device that is never displaced to make room (the one the window is
  // connected to), or none. It still ages out when it falls silent. Any
  // thread.
  void pin(std::optional<DeviceKey> key);

  // Advances the version; never lands on 0 (4294967295 is followed by 1).
  void bump_version();

  // A copy of every entry in key order, or nothing when the version is 0 or
  // equals last_version; on a copy, last_version takes the version it shows.
  // Any thread.
  std::optional<DeviceMap> snapshot(std::optional<uint32_t>& last_version) const;

  uint32_t version() const { return version_.load(); }
  // Devices displaced to make room for new ones because the registry was
  // full, since construction. Any thread.
  uint64_t dropped() const { return dropped_.load(); }

 private:
  using Countdowns = std::map<DeviceKey, uint64_t>;

  void update(DiscoveredDevice entry, bool secondary);
  // Marks key as heard just now; a new key goes last in the order. Under lock_.
  void heard(const DeviceKey& key);
  // Makes room for one more entry by erasing the least recently heard one
  // that is not pinned. Under lock_.
  void displace_oldest();
  // Erases the entry at it, its place in the order and its countdowns.
  void erase_entry(DeviceMap::iterator it);
  // Clears the given slot of every collected key; returns the changes made.
  size_t clear_slots(const std::vector<DeviceKey>& keys,
                     std::optional<DeviceRecord> DiscoveredDevice::*slot,
                     std::optional<DeviceRecord> DiscoveredDevice::*other);
  static std::vector<DeviceKey> count_down(Countdowns& table);

  mutable std::mutex lock_;
  DeviceMap entries_;  // guarded by lock_
  // The keys of entries_ from the least to the most recently heard, and
  // each key's place in it; guarded by lock_.
  std::list<DeviceKey> by_hearing_;
  std::map<DeviceKey, std::list<DeviceKey>::iterator> hearing_place_;
  std::optional<DeviceKey> pinned_;  // guarded by lock_
  std::atomic<uint32_t> version_;
  std::atomic<uint64_t> dropped_{0};
  // Remaining lifetimes in ms of the slots present in entries_, so never
  // more keys than kMaxDevices; discovery thread only, no lock.
  Countdowns primary_countdown_;
  Countdowns secondary_countdown_;
};

}  // namespace tarvo::discovery
