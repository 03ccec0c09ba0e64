// The service across real interfaces: two device networks, each a network
// namespace of its own joined to the test's namespace by a veth pair. The
// service runs in the test's namespace, one simulated device in each of the
// others. Needs root; the namespaces belong to child processes, so they go
// when the test ends, however it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/service.h"
#include "sim/announcer.h"
#include "support.h"

using tarvo::discovery::DeviceKey;
using tarvo::discovery::DeviceRecord;
using tarvo::discovery::DiscoveredDevice;
using tarvo::discovery::DiscoveryService;
using tarvo::discovery::InterfaceAddress;

namespace {

using namespace std::chrono_literals;
using tarvo::sim::Announcer;
using tarvo::sim::AnnouncerOptions;
using tarvo::test::wait_until;
const auto run = tarvo::test::run_quietly;

constexpr uint32_t kTarvo = 135223;

// One device network: a child process holding a fresh network namespace,
// and a veth pair with host_if here and "dev0" there.
class DeviceNetwork {
 public:
  DeviceNetwork(std::string host_if, std::string host_cidr, std::string device_cidr)
      : host_if_(std::move(host_if)) {
    int ready[2];
    if (pipe(ready) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here: the parent has threads.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      (void)!write(ready[1], &ok, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    if (pid_ < 0 || read(ready[0], &ok, 1) != 1 || !ok) {
      close(ready[0]);
      return;
    }
    close(ready[0]);
    const std::string in = "nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net ";
    ok_ = run("ip link add " + host_if_ + " type veth peer name dev0 netns " +
              std::to_string(pid_)) &&
          run("ip addr add " + host_cidr + " dev " + host_if_) &&
          run("ip link set " + host_if_ + " up") && run(in + "ip link set lo up") &&
          run(in + "ip addr add " + device_cidr + " dev dev0") && run(in + "ip link set dev0 up");
    ns_fd_ = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = ok_ && ns_fd_ >= 0;
  }

  ~DeviceNetwork() {
    announcer_.reset();
    if (ns_fd_ >= 0) close(ns_fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The namespace's end takes the veth pair with it; this is for a pair
    // whose device end never got there.
    run("ip link del " + host_if_);
  }

  bool ok() const { return ok_; }
  uint32_t host_index() const { return if_nametoindex(host_if_.c_str()); }
  bool set_host_link(bool up) { return run("ip link set " + host_if_ + (up ? " up" : " down")); }

  // Starts a simulated device announcing from inside this network.
  bool announce(AnnouncerOptions options) {
    std::thread inside([&] {
      if (setns(ns_fd_, CLONE_NEWNET) != 0) return;
      try {
        announcer_ = std::make_unique<Announcer>(options);
      } catch (const std::exception&) {
      }
    });
    inside.join();
    if (announcer_) announcer_->start();
    return announcer_ != nullptr;
  }

 private:
  std::string host_if_;
  pid_t pid_ = -1;
  int ns_fd_ = -1;
  bool ok_ = false;
  std::unique_ptr<Announcer> announcer_;
};

std::optional<DiscoveredDevice> entry_of(const DiscoveryService& service, uint64_t serial) {
  std::optional<uint32_t> fresh;
  const auto copy = service.snapshot(fresh);
  if (!copy) return std::nullopt;
  auto it = copy->find(DeviceKey{kTarvo, serial});
  if (it == copy->end()) return std::nullopt;
  return it->second;
}

bool listens_on(const DiscoveryService& service, const std::string& address) {
  for (const InterfaceAddress& a : service.listening_on())
    if (a.address == address) return true;
  return false;
}

TEST(DiscoveryAcrossNetworks, HearsEachNetworkOnItsInterfaceAndForgetsALostOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and veth pairs";
  if (!run("ip -V") || !run("nsenter --version")) GTEST_SKIP() << "needs ip and nsenter";

  DeviceNetwork a("tvdisc-a", "10.71.1.1/24", "10.71.1.2/24");
  DeviceNetwork b("tvdisc-b", "10.71.2.1/24", "10.71.2.2/24");
  if (!a.ok() || !b.ok()) GTEST_SKIP() << "this kernel or container cannot make veth pairs";

  DiscoveryService service;
  // Links come up a moment after the addresses; the next tick after the
  // change must open their sockets.
  ASSERT_TRUE(wait_until(
      [&] { return listens_on(service, "10.71.1.1") && listens_on(service, "10.71.2.1"); }, 10s));
  EXPECT_TRUE(listens_on(service, "127.0.0.1"));

  AnnouncerOptions da;
  da.address = "10.71.1.2";
  da.serial = 1001;
  da.name = "device a";
  AnnouncerOptions db = da;
  db.address = "10.71.2.2";
  db.serial = 1002;
  db.name = "device b";
  ASSERT_TRUE(a.announce(da));
  ASSERT_TRUE(b.announce(db));

  const InterfaceAddress via_a{"10.71.1.1", 24, a.host_index()};
  const InterfaceAddress via_b{"10.71.2.1", 24, b.host_index()};
  ASSERT_TRUE(wait_until([&] { return entry_of(service, 1001) && entry_of(service, 1002); }, 10s));
  const DeviceRecord heard_a = *entry_of(service, 1001)->primary;
  const DeviceRecord heard_b = *entry_of(service, 1002)->primary;
  EXPECT_EQ(heard_a, (DeviceRecord{"10.71.1.2", 1832, via_a, "device a", "10.71.1.2", 0}));
  EXPECT_EQ(heard_b, (DeviceRecord{"10.71.2.2", 1832, via_b, "device b", "10.71.2.2", 0}));

  // Network a goes away: its socket is gone after the next whole tick, the
  // others stay, and device a ages out at the fifteenth tick after it was
  // last heard (its last datagram came at most about one tick before).
  ASSERT_TRUE(a.set_host_link(false));
  const uint64_t down = service.ticks();
  ASSERT_TRUE(wait_until([&] { return service.ticks() >= down + 2; }, 10s));
  EXPECT_FALSE(listens_on(service, "10.71.1.1"));
  EXPECT_TRUE(listens_on(service, "10.71.2.1"));
  EXPECT_TRUE(listens_on(service, "127.0.0.1"));

  ASSERT_TRUE(wait_until([&] { return service.ticks() >= down + 10; }, 20s));
  EXPECT_TRUE(entry_of(service, 1001)) << "aged out too early";
  ASSERT_TRUE(wait_until([&] { return !entry_of(service, 1001); }, 20s));
  EXPECT_LE(service.ticks(), down + 17);
  EXPECT_TRUE(entry_of(service, 1002));

  // It comes back when its link does.
  ASSERT_TRUE(a.set_host_link(true));
  EXPECT_TRUE(wait_until([&] { return entry_of(service, 1001).has_value(); }, 10s));
  EXPECT_EQ(entry_of(service, 1001)->primary->interface, via_a);
}

}  // namespace
