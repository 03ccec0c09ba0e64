// The service for real, on the loopback interface of the test's own network
// namespace, with simulated devices announcing on it.
#include "discovery/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "sim/announcer.h"
#include "support.h"

using tarvo::discovery::DeviceKey;
using tarvo::discovery::DeviceRecord;
using tarvo::discovery::DiscoveredDevice;
using tarvo::discovery::DiscoveryDatagram;
using tarvo::discovery::DiscoveryService;
using tarvo::discovery::encode_discovery_datagram;
using tarvo::discovery::InterfaceAddress;
using tarvo::discovery::kDiscoveryAnnouncement;
using tarvo::discovery::kDiscoveryGroup;
using tarvo::discovery::kDiscoveryHeaderSize;
using tarvo::discovery::kDiscoveryPort;

namespace {

using namespace std::chrono_literals;
using tarvo::sim::Announcer;
using tarvo::sim::AnnouncerOptions;
using tarvo::test::wait_until;

constexpr uint32_t kTarvo = 135223;

InterfaceAddress loopback() { return {"127.0.0.1", 8, if_nametoindex("lo")}; }

AnnouncerOptions device(const char* address, uint64_t serial, const char* name) {
  AnnouncerOptions o;
  o.address = address;
  o.serial = serial;
  o.name = name;
  o.period = 100ms;
  return o;
}

// The entry of key once the service has it as wanted, or nothing by the deadline.
std::optional<DiscoveredDevice> wait_for_entry(
    const DiscoveryService& service, DeviceKey key,
    const std::function<bool(const DiscoveredDevice&)>& wanted = [](auto&) { return true; }) {
  std::optional<DiscoveredDevice> found;
  wait_until(
      [&] {
        std::optional<uint32_t> fresh;
        const auto copy = service.snapshot(fresh);
        if (!copy) return false;
        auto it = copy->find(key);
        if (it == copy->end() || !wanted(it->second)) return false;
        found = it->second;
        return true;
      },
      10s);
  return found;
}

// Sends raw bytes from 127.0.0.1 to address:7176.
class RawSender {
 public:
  RawSender() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr local{htonl(INADDR_LOOPBACK)};
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
  }
  ~RawSender() { close(fd_); }
  void send(const std::vector<uint8_t>& bytes, const char* to = kDiscoveryGroup) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, to, &addr.sin_addr);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }

 private:
  int fd_;
};

TEST(DiscoveryService, ListensOnLoopbackAndHearsAnAnnouncement) {
  DiscoveryService service;
  EXPECT_EQ(service.listening_on(), std::vector<InterfaceAddress>{loopback()});
  std::optional<uint32_t> last;
  EXPECT_FALSE(service.snapshot(last)) << "nothing is handed out before anything happened";

  Announcer sim(device("127.0.0.1", 1234, "Tarvo bench"));
  sim.start();
  const auto entry = wait_for_entry(service, {kTarvo, 1234});
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->primary);
  EXPECT_FALSE(entry->secondary);
  EXPECT_EQ(*entry->primary,
            (DeviceRecord{"127.0.0.1", 1832, loopback(), "Tarvo bench", "127.0.0.1", 0}));
}

TEST(DiscoveryService, RepliesTakeTheInterfaceOfTheirLocalAddress) {
  DiscoveryService service;
  Announcer sim(device("127.0.0.2", 77, "replier"));
  ASSERT_EQ(sim.send_reply(2, "127.0.0.1"), 0);
  auto entry =
      wait_for_entry(service, {kTarvo, 77}, [](auto& e) { return e.secondary.has_value(); });
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->secondary->interface, loopback());
  EXPECT_EQ(entry->secondary->mode, 2);
  EXPECT_FALSE(entry->primary);

  // An address the host does not have gives the empty interface.
  ASSERT_EQ(sim.send_reply(3, "10.99.0.1"), 0);
  entry = wait_for_entry(service, {kTarvo, 77}, [](auto& e) { return e.primary.has_value(); });
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->primary->interface, InterfaceAddress{});
  EXPECT_EQ(entry->primary->mode, 3);
  EXPECT_EQ(entry->primary->address, "127.0.0.2");
}

TEST(DiscoveryService, HearsUnicastToItsPort) {
  DiscoveryService service;
  AnnouncerOptions o = device("127.0.0.3", 55, "direct");
  o.destination = "127.0.0.1";
  Announcer sim(o);
  sim.start();
  const auto entry = wait_for_entry(service, {kTarvo, 55});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->primary->name, "direct");
  EXPECT_EQ(entry->primary->interface, loopback());
}

TEST(DiscoveryService, DropsGarbageAndKeepsListening) {
  DiscoveryService service;
  RawSender raw;
  std::mt19937 random(7176);
  DiscoveryDatagram d;
  d.kind = kDiscoveryAnnouncement;
  d.type = kTarvo;
  d.serial = 99;
  d.address = "127.0.0.9";
  d.extra_address = "127.0.0.9";
  d.name = "after the noise";
  const std::vector<uint8_t> valid = encode_discovery_datagram(d);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> bytes;
    if (i % 2 == 0) {
      // A valid datagram cut short or bent in one byte.
      bytes = valid;
      bytes.resize(random() % (valid.size() + 1));
      if (!bytes.empty() && i % 4 == 0)
        bytes[random() % bytes.size()] ^= uint8_t(1 + random() % 255);
    } else {
      bytes.resize(random() % 300);
      for (auto& b : bytes) b = uint8_t(random());
      if (bytes.size() >= 4) std::copy_n("VLKM", 4, bytes.begin());
    }
    raw.send(bytes, i % 3 == 0 ? "127.0.0.1" : kDiscoveryGroup);
  }
  std::vector<uint8_t> big(60000, 'z');  // larger than any accepted name area
  raw.send(big);
  // Some bent datagrams may decode as other devices; this one must be heard.
  bool heard = wait_until(
      [&] {
        raw.send(valid);
        std::optional<uint32_t> fresh;
        auto copy = service.snapshot(fresh);
        return copy && copy->count(DeviceKey{kTarvo, 99}) &&
               copy->at(DeviceKey{kTarvo, 99}).primary->name == "after the noise";
      },
      10s);
  EXPECT_TRUE(heard);
}

// Devices that announce at the same instant (a shared power-up, a reply to
// the same question) arrive as one burst, sent here faster than the
// service can read; every one of them must be heard.
TEST(DiscoveryService, HearsEveryDeviceOfABurst) {
  const struct {
    const char* what;
    size_t bytes;  // of each datagram
  } cases[] = {
      {"64 announcements of the usual size", 0},
      {"64 announcements of 4096 bytes", DiscoveryService::kBurstDatagramBytes},
  };
  uint64_t serial = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryService service;
    // Linux reports the kept size, twice what was asked for.
    const int full = 4 * DiscoveryService::kReceiveBufferPayload;
    // The row of large datagrams comes last, so a skip leaves the other run.
    if (c.bytes > 0 && service.receive_buffer_bytes() < full)
      GTEST_SKIP() << "the system granted a receive buffer of " << service.receive_buffer_bytes()
                   << " bytes, not " << full << " (net.core.rmem_max)";
    std::vector<std::vector<uint8_t>> burst;
    std::vector<DeviceKey> keys;
    for (int i = 0; i < DiscoveryService::kBurstDatagrams; ++i) {
      DiscoveryDatagram d;
      d.kind = kDiscoveryAnnouncement;
      d.type = kTarvo;
      d.serial = ++serial;
      d.address = "127.0.0.1";
      d.extra_address = "127.0.0.1";
      d.name = "burst " + std::to_string(i);
      std::vector<uint8_t> bytes = encode_discovery_datagram(d);
      if (c.bytes > bytes.size()) {
        // A longer name area; only its first bytes count as the name.
        bytes.resize(c.bytes);
        bytes[6] = static_cast<uint8_t>((c.bytes - kDiscoveryHeaderSize) >> 8);
        bytes[7] = static_cast<uint8_t>(c.bytes - kDiscoveryHeaderSize);
      }
      burst.push_back(std::move(bytes));
      keys.push_back({kTarvo, d.serial});
    }
    RawSender raw;
    for (const auto& bytes : burst) raw.send(bytes);
    size_t heard = 0;
    wait_until(
        [&] {
          std::optional<uint32_t> fresh;
          const auto copy = service.snapshot(fresh);
          heard = 0;
          if (copy)
            for (const DeviceKey& key : keys) heard += copy->count(key);
          return heard == keys.size();
        },
        5s);
    EXPECT_EQ(heard, keys.size()) << "receive buffer " << service.receive_buffer_bytes();
  }
}

TEST(DiscoveryService, DeferredServiceOpensNothing) {
  {
    DiscoveryService service(true);
    std::optional<uint32_t> last;
    EXPECT_FALSE(service.snapshot(last));
    EXPECT_TRUE(service.listening_on().empty());
    EXPECT_EQ(service.ticks(), 0u);
    // The port is free: a socket without address reuse can take it.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kDiscoveryPort);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  // Stopping twice, and snapshots after a stop, are fine.
  DiscoveryService service;
  service.stop();
  service.stop();
  EXPECT_TRUE(service.listening_on().empty());
  std::optional<uint32_t> last;
  EXPECT_FALSE(service.snapshot(last));
}

TEST(DiscoveryService, SnapshotIsAvailableAfterTheStartupPeriodWithNoDevice) {
  DiscoveryService service;
  ASSERT_TRUE(wait_until(
      [&] {
        std::optional<uint32_t> last;
        const auto copy = service.snapshot(last);
        return copy && copy->empty() && last == 1u;
      },
      30s));
  EXPECT_GE(service.ticks(), 11u);
}

// Destroys services while datagrams keep arriving and another thread takes
// snapshots: every stop must end its thread, and nothing may race.
TEST(DiscoveryService, StopsCleanlyUnderTraffic) {
  std::atomic<bool> done{false};
  std::thread flood([&] {
    RawSender raw;
    DiscoveryDatagram d;
    d.kind = kDiscoveryAnnouncement;
    d.type = kTarvo;
    d.address = "127.0.0.1";
    d.name = "flood";
    uint64_t serial = 0;
    while (!done.load()) {
      d.serial = serial++ % 8;
      raw.send(encode_discovery_datagram(d), serial % 2 ? kDiscoveryGroup : "127.0.0.1");
    }
  });
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto service = std::make_unique<DiscoveryService>();
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      std::optional<uint32_t> last;
      while (reading.load()) service->snapshot(last);
    });
    if (round % 4 == 0) wait_for_entry(*service, {kTarvo, round % 8u});
    // Odd rounds stop while snapshots are taken; even ones leave it all to
    // the destructor.
    if (round % 2) service->stop();
    reading = false;
    reader.join();
    service.reset();
  }
  done = true;
  flood.join();
}

}  // namespace
