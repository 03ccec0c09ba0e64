// The address watcher against the test namespace's real interfaces: veth
// pairs made here (root only) stand for adapters in each state.
#include "discovery/address_watcher.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "discovery/service.h"
#include "sim/announcer.h"
#include "support.h"

using tarvo::discovery::AddressWatcher;
using tarvo::discovery::DeviceKey;
using tarvo::discovery::DeviceRecord;
using tarvo::discovery::DiscoveryService;
using tarvo::discovery::InterfaceAddress;
using tarvo::discovery::NetworkInterface;

namespace {

using namespace std::chrono_literals;
using tarvo::test::wait_until;
const auto run = tarvo::test::run_quietly;

const NetworkInterface* find_interface(const std::vector<NetworkInterface>& list, uint32_t index) {
  for (const NetworkInterface& i : list)
    if (i.index == index) return &i;
  return nullptr;
}

class AddressWatcherTest : public ::testing::Test {
 protected:
  // Veth pairs stand for adapters: an end is running once both are up.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make interfaces";
    if (!run("ip link add tvw-two type veth peer name tvw-two-p"))
      GTEST_SKIP() << "no veth interfaces here";
    ASSERT_TRUE(run("ip link add tvw-down type veth peer name tvw-down-p"));
    ASSERT_TRUE(run("ip link add tvw-six type veth peer name tvw-six-p"));
    ASSERT_TRUE(run("ip addr add 10.0.0.7/8 dev tvw-two"));
    ASSERT_TRUE(run("ip addr add 192.168.30.5/24 dev tvw-two"));
    ASSERT_TRUE(run("ip addr add 10.1.0.1/16 dev tvw-down"));
    ASSERT_TRUE(run("ip addr add fd00::1/64 dev tvw-six nodad"));
    for (const char* name : {"tvw-two", "tvw-two-p", "tvw-down-p", "tvw-six", "tvw-six-p"})
      ASSERT_TRUE(run(std::string("ip link set ") + name + " up"));
    // The kernel marks a link running a moment after both ends are up.
    ASSERT_TRUE(wait_until([] { return running("tvw-two") && running("tvw-six"); }, 10s));
  }
  static bool running(const char* name) {
    return run(std::string("ip -o link show ") + name + " | grep -q 'state UP'");
  }
  void TearDown() override {
    for (const char* name : {"tvw-two", "tvw-down", "tvw-six"})
      run(std::string("ip link del ") + name);
  }
};

TEST_F(AddressWatcherTest, ListsUpInterfacesWithTheirIpv4Addresses) {
  AddressWatcher watcher;
  const auto first = watcher.poll();
  ASSERT_TRUE(first) << "the first look always lists";
  // Ordered by index, loopback first.
  for (size_t i = 1; i < first->size(); ++i) EXPECT_LT((*first)[i - 1].index, (*first)[i].index);
  const uint32_t lo = if_nametoindex("lo");
  const uint32_t two = if_nametoindex("tvw-two");
  ASSERT_TRUE(find_interface(*first, lo));
  EXPECT_EQ(find_interface(*first, lo)->addresses,
            (std::vector<InterfaceAddress>{{"127.0.0.1", 8, lo}}));
  ASSERT_TRUE(find_interface(*first, two));
  EXPECT_EQ(find_interface(*first, two)->addresses,
            (std::vector<InterfaceAddress>{{"10.0.0.7", 8, two}, {"192.168.30.5", 24, two}}));
  EXPECT_FALSE(find_interface(*first, if_nametoindex("tvw-down"))) << "down";
  EXPECT_FALSE(find_interface(*first, if_nametoindex("tvw-six"))) << "IPv6 only";
  EXPECT_EQ(first->size(), 2u);

  // Both addresses of one interface are known for replies.
  ASSERT_TRUE(watcher.find(0xC0A81E05u));  // 192.168.30.5
  EXPECT_EQ(*watcher.find(0xC0A81E05u), (InterfaceAddress{"192.168.30.5", 24, two}));
  EXPECT_FALSE(watcher.find(0x0A010001u));  // on the interface that is down

  // Unchanged: nothing to report. A change: reported at the next look.
  EXPECT_FALSE(watcher.poll());
  ASSERT_TRUE(run("ip link set tvw-down up"));
  // Several events may come (link up, then running); the last listing counts.
  std::optional<std::vector<NetworkInterface>> latest;
  ASSERT_TRUE(wait_until(
      [&] {
        if (auto changed = watcher.poll()) latest = std::move(changed);
        return latest && find_interface(*latest, if_nametoindex("tvw-down"));
      },
      10s));
  EXPECT_EQ(latest->size(), 3u);
}

TEST_F(AddressWatcherTest, ServiceOpensOneSocketPerInterfaceOnItsFirstAddress) {
  DiscoveryService service;
  const uint32_t lo = if_nametoindex("lo");
  const uint32_t two = if_nametoindex("tvw-two");
  EXPECT_EQ(service.listening_on(),
            (std::vector<InterfaceAddress>{{"127.0.0.1", 8, lo}, {"10.0.0.7", 8, two}}));

  // A reply naming the second address of tvw-two takes that interface
  // address, although it came in over loopback.
  tarvo::sim::AnnouncerOptions options;
  options.address = "127.0.0.5";
  options.serial = 4242;
  tarvo::sim::Announcer sim(options);
  ASSERT_TRUE(wait_until(
      [&] {
        sim.send_reply(3, "192.168.30.5");
        std::optional<uint32_t> fresh;
        const auto copy = service.snapshot(fresh);
        return copy && copy->count(DeviceKey{135223, 4242});
      },
      10s));
  std::optional<uint32_t> fresh;
  const DeviceRecord heard = *service.snapshot(fresh)->at(DeviceKey{135223, 4242}).primary;
  EXPECT_EQ(heard.interface, (InterfaceAddress{"192.168.30.5", 24, two}));
}

}  // namespace
