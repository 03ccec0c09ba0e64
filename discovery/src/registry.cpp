// The device registry: merging datagrams into entries, ageing the slots,
// the cap on the number of devices held (the least recently heard make
// room), and the versioned snapshot.
#include "discovery/registry.h"

#include <utility>

#include "catalogue/catalogue.h"

using tarvo::catalogue::device_type_known;

namespace tarvo::discovery {

namespace {

// Replies with these modes fill the secondary slot; everything else the primary.
bool fills_secondary(const DiscoveryDatagram& d) {
  return d.kind == kDiscoveryReply && (d.mode == 2 || d.mode == 4);
}

// Merges the stored slot into the new one: a stored slot is never dropped,
// and a name or extra address once heard survives records that lack it.
void merge_slot(std::optional<DeviceRecord>& fresh, const std::optional<DeviceRecord>& stored) {
  if (!stored) return;
  if (!fresh) {
    fresh = stored;
    return;
  }
  if (!fresh->extra_address && stored->extra_address) fresh->extra_address = stored->extra_address;
  if (!fresh->name && stored->name) fresh->name = stored->name;
}

}  // namespace

void DeviceRegistry::record(const DiscoveryDatagram& d, const InterfaceAddress& interface) {
  DeviceRecord record{d.address, d.port, interface, d.name, d.extra_address, d.mode};
  DiscoveredDevice entry{DeviceKey{d.type, d.serial}, std::nullopt, std::nullopt};
  const bool secondary = fills_secondary(d);
  (secondary ? entry.secondary : entry.primary) = std::move(record);
  update(std::move(entry), secondary);
}

void DeviceRegistry::update(DiscoveredDevice entry, bool secondary) {
  // A countdown of an unknown type could never clear a slot, since such a
  // device never has an entry; keeping none saves the memory a flood of
  // forged types would take.
  if (!device_type_known(static_cast<int32_t>(entry.key.type))) return;
  {
    std::lock_guard guard(lock_);
    auto it = entries_.find(entry.key);
    if (it == entries_.end() && entries_.size() >= kMaxDevices) displace_oldest();
    // Set for every datagram taken, changed or not: only ageing (or making
    // room) ends a slot.
    (secondary ? secondary_countdown_ : primary_countdown_)[entry.key] = kSlotLifetimeMs;
    heard(entry.key);
    if (it == entries_.end()) {
      entries_.emplace(entry.key, std::move(entry));
    } else {
      merge_slot(entry.primary, it->second.primary);
      merge_slot(entry.secondary, it->second.secondary);
      if (entry == it->second) return;
      it->second = std::move(entry);
    }
  }
  bump_version();
}

void DeviceRegistry::heard(const DeviceKey& key) {
  const auto place = hearing_place_.find(key);
  if (place != hearing_place_.end()) {
    by_hearing_.splice(by_hearing_.end(), by_hearing_, place->second);
    return;
  }
  hearing_place_.emplace(key, by_hearing_.insert(by_hearing_.end(), key));
}

void DeviceRegistry::displace_oldest() {
  for (const DeviceKey& key : by_hearing_) {
    if (pinned_ && key == *pinned_) continue;
    erase_entry(entries_.find(key));
    dropped_.fetch_add(1);
    // The displaced device's change is reported with the new one's.
    return;
  }
}

void DeviceRegistry::erase_entry(DeviceMap::iterator it) {
  const DeviceKey key = it->first;
  entries_.erase(it);
  primary_countdown_.erase(key);
  secondary_countdown_.erase(key);
  if (const auto place = hearing_place_.find(key); place != hearing_place_.end()) {
    by_hearing_.erase(place->second);
    hearing_place_.erase(place);
  }
}

void DeviceRegistry::pin(std::optional<DeviceKey> key) {
  std::lock_guard guard(lock_);
  pinned_ = key;
}

std::vector<DeviceKey> DeviceRegistry::count_down(Countdowns& table) {
  std::vector<DeviceKey> expired;
  for (auto it = table.begin(); it != table.end();) {
    if (it->second > kTickMs) {
      it->second -= kTickMs;
      ++it;
    } else {
      expired.push_back(it->first);
      it = table.erase(it);
    }
  }
  return expired;
}

size_t DeviceRegistry::clear_slots(const std::vector<DeviceKey>& keys,
                                   std::optional<DeviceRecord> DiscoveredDevice::*slot,
                                   std::optional<DeviceRecord> DiscoveredDevice::*other) {
  if (keys.empty()) return 0;
  size_t changes = 0;
  std::lock_guard guard(lock_);
  for (const DeviceKey& key : keys) {
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.*slot)) continue;
    (it->second.*slot).reset();
    if (!(it->second.*other)) erase_entry(it);
    ++changes;
  }
  return changes;
}

void DeviceRegistry::expire_tick() {
  const std::vector<DeviceKey> primary = count_down(primary_countdown_);
  const std::vector<DeviceKey> secondary = count_down(secondary_countdown_);
  size_t changes = clear_slots(primary, &DiscoveredDevice::primary, &DiscoveredDevice::secondary);
  changes += clear_slots(secondary, &DiscoveredDevice::secondary, &DiscoveredDevice::primary);
  if (changes > 0) bump_version();
}

void DeviceRegistry::bump_version() {
  // One atomic step, so that no reader ever sees the 0 in between.
  uint32_t current = version_.load();
  uint32_t next;
  do {
    next = current + 1 == 0 ? 1 : current + 1;
  } while (!version_.compare_exchange_weak(current, next));
}

std::optional<DeviceMap> DeviceRegistry::snapshot(std::optional<uint32_t>& last_version) const {
  const uint32_t version = version_.load();
  if (version == 0) return std::nullopt;
  if (last_version && *last_version == version) return std::nullopt;
  std::lock_guard guard(lock_);
  last_version = version_.load();
  return entries_;
}

}  // namespace tarvo::discovery
