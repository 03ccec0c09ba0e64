/*
 * Feeds hand-built datagrams to a DeviceRegistry and checks what it stores, with no sockets or
 * clock: time passes only when a test calls expire_tick. A datagram goes in through record
 * together with the interface it was heard on, and comes out through snapshot, which hands over a
 * copy only if the version differs from the one the caller last saw. The tests therefore watch
 * three things: the copied map, the version and the count of dropped devices. One fixture starts
 * empty; a second, derived from it, starts filled to the cap to test which device makes room.
 */
#include "discovery/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using tarvo::discovery::DeviceKey;
using tarvo::discovery::DeviceMap;
using tarvo::discovery::DeviceRecord;
using tarvo::discovery::DeviceRegistry;
using tarvo::discovery::DiscoveredDevice;
using tarvo::discovery::DiscoveryDatagram;
using tarvo::discovery::InterfaceAddress;
using tarvo::discovery::kDiscoveryAnnouncement;
using tarvo::discovery::kDiscoveryReply;

namespace {

// The two types the registry accepts in these tests. 14 sorts below 135223, which the key order
// test relies on, and 135224, one above, serves as the unknown type.
constexpr uint32_t kTarvo = 135223;
constexpr uint32_t kOrvane = 14;

const InterfaceAddress kEth0{"192.168.1.5", 24, 2};
const InterfaceAddress kEth1{"10.0.0.7", 8, 3};

// The name is optional on purpose: nullopt means the datagram carries no name, while an empty
// string is a name that replaces the stored one. The two addresses differ so that a mix-up of the
// fields shows.
DiscoveryDatagram announcement(uint64_t serial, std::optional<std::string> name = "dev",
                               uint32_t type = kTarvo) {
  DiscoveryDatagram d;
  d.kind = kDiscoveryAnnouncement;
  d.serial = serial;
  d.type = type;
  d.address = "192.168.1.100";
  d.port = 1832;
  d.extra_address = "192.168.1.101";
  d.name = std::move(name);
  return d;
}

// Differs from an announcement only in kind and mode, so the mode alone decides which slot the
// tests see filled.
DiscoveryDatagram reply(uint64_t serial, uint16_t mode) {
  DiscoveryDatagram d = announcement(serial);
  d.kind = kDiscoveryReply;
  d.mode = mode;
  return d;
}

class Registry : public ::testing::Test {
 protected:
  // A full copy whatever the version, as the front panel takes it.
  DeviceMap entries() {
    // An empty last version asks for a copy regardless of what was read before. At version 0
    // snapshot still returns nothing, and value_or turns that into an empty map, so tests that
    // must tell the two apart call snapshot themselves.
    std::optional<uint32_t> fresh;
    return registry.snapshot(fresh).value_or(DeviceMap{});
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) registry.expire_tick();
  }

  DeviceRegistry registry;
};

TEST_F(Registry, UnknownTypeCreatesNothing) {
  registry.record(announcement(1, "x", 135224), kEth0);
  registry.record(announcement(1, "x", 0), kEth0);
  EXPECT_EQ(registry.version(), 0u);
  std::optional<uint32_t> last;
  // At version 0 even a first-time caller gets nothing, and its last version stays unset.
  EXPECT_FALSE(registry.snapshot(last));
  EXPECT_FALSE(last);
}

TEST_F(Registry, FirstAnnouncementCreatesOnePrimaryEntry) {
  registry.record(announcement(7), kEth0);
  EXPECT_EQ(registry.version(), 1u);
  std::optional<uint32_t> last;
  const auto copy = registry.snapshot(last);
  ASSERT_TRUE(copy);
  EXPECT_EQ(last, 1u);
  ASSERT_EQ(copy->size(), 1u);
  const DiscoveredDevice& entry = copy->begin()->second;
  EXPECT_EQ(entry.key, (DeviceKey{kTarvo, 7}));
  // The key is held twice, in the map and inside the entry, and the two must agree.
  EXPECT_EQ(copy->begin()->first, entry.key);
  ASSERT_TRUE(entry.primary);
  EXPECT_FALSE(entry.secondary);
  EXPECT_EQ(*entry.primary,
            (DeviceRecord{"192.168.1.100", 1832, kEth0, "dev", "192.168.1.101", 0}));
  // Nothing new since: nothing handed out, last_version unchanged.
  EXPECT_FALSE(registry.snapshot(last));
  EXPECT_EQ(last, 1u);
}

// Each row: the datagrams heard in order, then what is stored and whether the
// last datagram advanced the version.
struct MergeCase {
  const char* what;
  DiscoveryDatagram first;
  InterfaceAddress first_interface;
  DiscoveryDatagram second;
  InterfaceAddress second_interface;
  bool advances;
  std::optional<std::string> stored_name;  // of the slot the second one fills
  std::optional<std::string> stored_extra;
  InterfaceAddress stored_interface;
};

TEST_F(Registry, MergesRepeatedDatagrams) {
  DiscoveryDatagram no_name = announcement(7, std::nullopt);
  DiscoveryDatagram no_extra = announcement(7);
  no_extra.extra_address.reset();
  DiscoveryDatagram moved = announcement(7);
  moved.address = "192.168.1.200";
  DiscoveryDatagram renamed = announcement(7, "other");
  DiscoveryDatagram empty_name = announcement(7, "");
  // A datagram lacking a name or extra address leaves the stored value alone, so it advances
  // nothing if the rest is equal. A changed interface is enough to advance the version, even with
  // identical contents.
  const MergeCase cases[] = {
      {"same again", announcement(7), kEth0, announcement(7), kEth0, false, "dev", "192.168.1.101",
       kEth0},
      {"other interface", announcement(7), kEth0, announcement(7), kEth1, true, "dev",
       "192.168.1.101", kEth1},
      {"name kept", announcement(7), kEth0, no_name, kEth0, false, "dev", "192.168.1.101", kEth0},
      {"extra address kept", announcement(7), kEth0, no_extra, kEth0, false, "dev", "192.168.1.101",
       kEth0},
      {"name kept, address latest", announcement(7), kEth0, moved, kEth0, true, "dev",
       "192.168.1.101", kEth0},
      {"new name wins", announcement(7), kEth0, renamed, kEth0, true, "other", "192.168.1.101",
       kEth0},
      {"empty name is a name", announcement(7), kEth0, empty_name, kEth0, true, "", "192.168.1.101",
       kEth0},
      {"name learnt later", no_name, kEth0, announcement(7), kEth0, true, "dev", "192.168.1.101",
       kEth0},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceRegistry r;
    r.record(c.first, c.first_interface);
    // Read after the first datagram, which always creates an entry, so the comparison below
    // concerns the second one only.
    const uint32_t before = r.version();
    r.record(c.second, c.second_interface);
    EXPECT_EQ(r.version() != before, c.advances);
    std::optional<uint32_t> fresh;
    const auto copy = r.snapshot(fresh);
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->size(), 1u);
    const DeviceRecord& p = *copy->begin()->second.primary;
    EXPECT_EQ(p.name, c.stored_name);
    EXPECT_EQ(p.extra_address, c.stored_extra);
    EXPECT_EQ(p.interface, c.stored_interface);
    // Unlike the name and extra address, the address is always that of the latest datagram.
    EXPECT_EQ(p.address, c.second.address);
  }
}

TEST_F(Registry, RepliesFillTheSlotOfTheirMode) {
  // Modes 2 and 4 go to the secondary slot. The rule is not evenness, since 0 is primary, and an
  // unfamiliar mode such as 0xFFFF falls back to primary.
  const struct {
    uint16_t mode;
    bool secondary;
  } cases[] = {{0, false}, {1, false}, {2, true},      {3, false},
               {4, true},  {5, false}, {0xFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    DeviceRegistry r;
    r.record(reply(9, c.mode), kEth1);
    std::optional<uint32_t> fresh;
    const auto copy = r.snapshot(fresh);
    ASSERT_TRUE(copy);
    const DiscoveredDevice& e = copy->at(DeviceKey{kTarvo, 9});
    EXPECT_EQ(e.secondary.has_value(), c.secondary);
    EXPECT_EQ(e.primary.has_value(), !c.secondary);
    const DeviceRecord& rec = c.secondary ? *e.secondary : *e.primary;
    EXPECT_EQ(rec.mode, c.mode);
  }
}

TEST_F(Registry, KeysOrderByTypeThenSerial) {
  // Recorded out of order on purpose. The largest 64-bit serial must sort last, which a signed or
  // narrowed comparison would get wrong.
  registry.record(announcement(5), kEth0);
  registry.record(announcement(0xFFFFFFFFFFFFFFFFu), kEth0);
  registry.record(announcement(1, "o", kOrvane), kEth0);
  registry.record(announcement(2), kEth0);
  std::vector<DeviceKey> keys;
  for (const auto& [key, entry] : entries()) keys.push_back(key);
  const std::vector<DeviceKey> expected = {
      {kOrvane, 1}, {kTarvo, 2}, {kTarvo, 5}, {kTarvo, 0xFFFFFFFFFFFFFFFFu}};
  EXPECT_EQ(keys, expected);
}

TEST_F(Registry, SilentDeviceGoesAtTheFifteenthTick) {
  registry.record(announcement(1), kEth0);
  registry.record(announcement(2), kEth0);
  ticks(3);
  registry.record(announcement(2), kEth0);  // refreshed three ticks later
  const uint32_t before = registry.version();
  // Now at tick 14: device 1 has been silent for 14 ticks and device 2 for 11, so both remain.
  ticks(11);
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(registry.version(), before);
  registry.expire_tick();  // fifteenth since the first
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(registry.version(), before + 1);
  // Tick 17, which is 14 after device 2 was refreshed at tick 3; it goes at tick 18.
  ticks(2);
  EXPECT_EQ(entries().size(), 1u);
  registry.expire_tick();  // fifteenth since the refresh
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(registry.version(), before + 2);
  // Ticks over an empty registry must not advance the version, or readers would be handed copies
  // with nothing new in them.
  ticks(20);
  EXPECT_EQ(registry.version(), before + 2);
}

TEST_F(Registry, ManyEntriesGoingInOneTickAdvanceTheVersionOnce) {
  for (uint64_t serial = 1; serial <= 5; ++serial) registry.record(announcement(serial), kEth0);
  const uint32_t before = registry.version();
  ticks(15);
  EXPECT_TRUE(entries().empty());
  // Five devices went but the version moved by one, so a reader sees the whole tick as a single
  // change.
  EXPECT_EQ(registry.version(), before + 1);
}

// The two slots of an entry age separately. The primary is heard once and goes at the fifteenth
// tick, while the reply before each tick keeps the secondary, and with it the entry, alive.
TEST_F(Registry, EntryKeepsTheSlotThatIsStillRefreshed) {
  registry.record(announcement(3), kEth0);
  registry.record(reply(3, 2), kEth1);
  for (int i = 0; i < 20; ++i) {
    registry.record(reply(3, 2), kEth1);
    registry.expire_tick();
  }
  const DeviceMap copy = entries();
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_FALSE(copy.begin()->second.primary);
  EXPECT_TRUE(copy.begin()->second.secondary);
  // The last reply was already followed by one tick in the loop, so the entry goes at the
  // fourteenth of these.
  ticks(15);
  EXPECT_TRUE(entries().empty());
}

TEST_F(Registry, UnknownTypesAreCountedDownWithoutChanges) {
  registry.record(announcement(1, "x", 135224), kEth0);
  ticks(30);
  EXPECT_EQ(registry.version(), 0u);
}

// A registry holding as many devices as it may: Tarvo serials 1 to the cap,
// all heard at tick 0.
class FullRegistry : public Registry {
 protected:
  static constexpr uint64_t kHeld = DeviceRegistry::kMaxDevices;
  // Recording in serial order makes serial 1 the least recently heard, then 2, and so on; the
  // displacement tests count on that order. Filling exactly to the cap must drop nothing.
  void SetUp() override {
    for (uint64_t serial = 1; serial <= kHeld; ++serial)
      registry.record(announcement(serial), kEth0);
    ASSERT_EQ(entries().size(), kHeld);
    ASSERT_EQ(registry.dropped(), 0u);
  }
};

bool held(const DeviceMap& map, uint64_t serial, uint32_t type = kTarvo) {
  return map.count(DeviceKey{type, serial}) != 0;
}

// A new device takes the place of the one heard least recently; a held
// device's datagram only moves it to the back of that order.
TEST_F(FullRegistry, NewDevicesTakeThePlaceOfTheOneHeardLeastRecently) {
  // The rows share one registry, so each depends on those before it. Serial 1 goes first; 2 is
  // then heard again and moves to the back, so 3 and 4 go next; 5 is spared the same way, leaving
  // 6 for the last row. Inserting or moving a row changes the serials expected after it.
  const struct {
    const char* what;
    DiscoveryDatagram datagram;
    uint64_t displaced;  // serial of the Tarvo that went, 0: none
  } cases[] = {
      {"new Tarvo", announcement(kHeld + 1), 1},
      {"held device renamed: heard now", announcement(2, "renamed"), 0},
      {"new device of another known type", announcement(1, "o", kOrvane), 3},
      {"reply of a new device", reply(kHeld + 2, 2), 4},
      {"held device's first reply: heard now", reply(5, 2), 0},
      {"new Tarvo again, now held", announcement(kHeld + 1), 0},
      {"unknown type, never held", announcement(kHeld + 3, "x", 135224), 0},
      {"another new Tarvo", announcement(kHeld + 4), 6},
  };
  uint64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DeviceMap before = entries();
    // The fixture filled the registry through kEth0, so finding kEth1 below proves that this row's
    // datagram wrote the slot.
    registry.record(c.datagram, kEth1);
    dropped += c.displaced != 0;
    EXPECT_EQ(registry.dropped(), dropped);
    const DeviceMap copy = entries();
    EXPECT_EQ(copy.size(), kHeld);
    const bool known = c.datagram.type != 135224;
    EXPECT_EQ(held(copy, c.datagram.serial, c.datagram.type), known);
    for (const auto& [key, entry] : before)
      if (!copy.count(key)) {
        // Serials start at 1, so when the row expects no displacement this key, with serial 0,
        // matches no held device and any loss fails.
        EXPECT_EQ(key, (DeviceKey{kTarvo, c.displaced}));
      }
    if (c.displaced) {
      EXPECT_FALSE(held(copy, c.displaced));
    }
    if (!known) continue;
    const auto& entry = copy.at(DeviceKey{c.datagram.type, c.datagram.serial});
    // Choosing by kind is enough because the replies in this table use mode 2; a reply with a
    // primary mode would need the mode checked here.
    const auto& slot = c.datagram.kind == kDiscoveryReply ? entry.secondary : entry.primary;
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->name, c.datagram.name);
    EXPECT_EQ(slot->interface, kEth1);
  }
}

// The probe of a flood: 5,000 forged devices announced at 275 datagrams a
// tick keep the registry full, and a real device that starts later and
// announces once a tick is listed from its first announcement on.
TEST_F(Registry, AFloodOfForgedDevicesDoesNotHideARealOne) {
  // Forged serials run from 1 to 5,000 and start over, so one returns only after about 18 ticks
  // (5,000 / 275), and the real serial lies outside their range.
  constexpr uint64_t kForged = 5000, kPerTick = 275, kReal = 1'000'000;
  uint64_t next = 0;
  for (int tick = 0; tick < 60; ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick));
    for (uint64_t i = 0; i < kPerTick; ++i)
      registry.record(announcement(1 + next++ % kForged, "forged"), kEth0);
    // By its first announcement, in tick 20, the registry has taken 21 x 275 = 5,775 forged
    // datagrams.
    if (tick >= 20) registry.record(announcement(kReal, "real"), kEth0);
    registry.expire_tick();
    const DeviceMap copy = entries();
    EXPECT_LE(copy.size(), DeviceRegistry::kMaxDevices);
    if (tick >= 20) {
      ASSERT_TRUE(held(copy, kReal));
    }
  }
  // Shows that the cap was really reached; without displacement the checks above would prove
  // nothing.
  EXPECT_GT(registry.dropped(), 0u);
}

// The pinned device stays however many new ones come, yet ages out when it
// falls silent; unpinned, it makes room like any other.
TEST_F(FullRegistry, ThePinnedDeviceIsNeverDisplaced) {
  // Serial 1 is the next to go, so only the pin can save it. The 2 * kHeld newcomers displace one
  // device each, first the other original ones and then the earliest newcomers.
  registry.pin(DeviceKey{kTarvo, 1});
  for (uint64_t serial = kHeld + 1; serial <= 3 * kHeld; ++serial)
    registry.record(announcement(serial), kEth0);
  DeviceMap copy = entries();
  EXPECT_EQ(copy.size(), kHeld);
  EXPECT_TRUE(held(copy, 1));
  EXPECT_FALSE(held(copy, 2));
  EXPECT_EQ(registry.dropped(), 2 * kHeld);

  // Pinning did not count as hearing the device, so serial 1 is still the least recently heard and
  // the next newcomer displaces it.
  registry.pin(std::nullopt);
  registry.record(announcement(3 * kHeld + 1), kEth0);
  EXPECT_FALSE(held(entries(), 1));

  // A pin does not keep a silent device: ageing still clears it.
  registry.pin(DeviceKey{kTarvo, 3 * kHeld + 1});
  ticks(15);
  EXPECT_TRUE(entries().empty());
}

// Version 0 means that nothing has happened yet and makes snapshot hand out nothing, so the
// counter steps from its largest value to 1.
TEST(RegistryVersion, NeverWrapsToZero) {
  const struct {
    uint32_t start;
    uint32_t after;
  } cases[] = {{0, 1}, {1, 2}, {0xFFFFFFFEu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start));
    DeviceRegistry r(c.start);
    r.bump_version();
    EXPECT_EQ(r.version(), c.after);
  }
  // A change recorded at the largest version also lands on 1.
  DeviceRegistry r(0xFFFFFFFFu);
  r.record(announcement(1), kEth0);
  EXPECT_EQ(r.version(), 1u);
  // The caller's version is larger than the current one, yet a copy is due: snapshot has to test
  // for a different version, not a greater one.
  std::optional<uint32_t> last = 0xFFFFFFFFu;
  ASSERT_TRUE(r.snapshot(last));
  EXPECT_EQ(last, 1u);
}

}  // namespace
