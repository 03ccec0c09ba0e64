// The sharing of the datagram port without sockets: routing by sender
// between sessions, strangers, sessions that leave, and the bounded inbox
// that carries a session's datagrams to its I/O thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/datagram_router.h"

namespace datagram_router_test {

using Bytes = std::vector<uint8_t>;
using tarvo::link::DatagramInbox;
using tarvo::link::DatagramRouter;
using tarvo::link::DatagramSink;

uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

struct Keeper final : DatagramSink {
  std::vector<Bytes> got;
  void deliver(std::span<const uint8_t> datagram) override {
    got.emplace_back(datagram.begin(), datagram.end());
  }
};

// One step of a script: a sender's datagram and the sink it must reach
// (-1: none, a stranger's), or a session that joins or leaves.
struct Step {
  enum Kind { Send, Join, Leave } kind;
  const char* address;
  int sink;       // index into the sinks; -1 for none
  bool accepted;  // Join: whether the address was free; Send: whether a sink had it
};

struct Script {
  const char* name;
  std::vector<Step> steps;
  uint64_t strangers;
};

const Script kScripts[] = {
    {"two sessions, each device to its own",
     {{Step::Join, "127.0.0.2", 0, true},
      {Step::Join, "127.0.0.3", 1, true},
      {Step::Send, "127.0.0.2", 0, true},
      {Step::Send, "127.0.0.3", 1, true},
      {Step::Send, "127.0.0.3", 1, true},
      {Step::Send, "127.0.0.2", 0, true}},
     0},
    {"a stranger reaches no one",
     {{Step::Join, "127.0.0.2", 0, true},
      {Step::Join, "127.0.0.3", 1, true},
      {Step::Send, "127.0.0.9", -1, false},
      {Step::Send, "127.0.0.2", 0, true},
      {Step::Send, "0.0.0.0", -1, false}},
     2},
    {"one session leaves while the other streams",
     {{Step::Join, "127.0.0.2", 0, true},
      {Step::Join, "127.0.0.3", 1, true},
      {Step::Send, "127.0.0.2", 0, true},
      {Step::Leave, "127.0.0.2", 0, true},
      {Step::Send, "127.0.0.2", -1, false},
      {Step::Send, "127.0.0.3", 1, true}},
     1},
    {"one device, one session",
     {{Step::Join, "127.0.0.2", 0, true},
      {Step::Join, "127.0.0.2", 1, false},
      {Step::Send, "127.0.0.2", 0, true}},
     0},
    {"a refused session's leave takes nothing from the one that has it",
     {{Step::Join, "127.0.0.2", 0, true},
      {Step::Join, "127.0.0.2", 1, false},
      {Step::Leave, "127.0.0.2", 1, true},
      {Step::Send, "127.0.0.2", 0, true}},
     0},
    {"an address is free again once left",
     {{Step::Join, "127.0.0.2", 0, true},
      {Step::Leave, "127.0.0.2", 0, true},
      {Step::Join, "127.0.0.2", 1, true},
      {Step::Send, "127.0.0.2", 1, true}},
     0},
    {"no session at all", {{Step::Send, "127.0.0.2", -1, false}}, 1},
};

TEST(DatagramRouter, RoutesEachDatagramToTheSessionOfItsSender) {
  for (const Script& script : kScripts) {
    SCOPED_TRACE(script.name);
    DatagramRouter router;
    Keeper sinks[2];
    std::vector<Bytes> expected[2];
    uint8_t tag = 0;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.kind) {
        case Step::Join:
          EXPECT_EQ(router.add(ip(step.address), sinks[step.sink]), step.accepted);
          break;
        case Step::Leave:
          router.remove(ip(step.address), sinks[step.sink]);
          break;
        case Step::Send: {
          const Bytes datagram{++tag, 0x49, 0x34};
          EXPECT_EQ(router.route(ip(step.address), datagram), step.accepted);
          if (step.sink >= 0) expected[step.sink].push_back(datagram);
          break;
        }
      }
    }
    EXPECT_EQ(sinks[0].got, expected[0]);
    EXPECT_EQ(sinks[1].got, expected[1]);
    EXPECT_EQ(router.strangers(), script.strangers);
  }
}

TEST(DatagramRouter, CountsRoutesAndSendersWithoutAnAddress) {
  DatagramRouter router;
  Keeper a, b;
  EXPECT_TRUE(router.add(ip("127.0.0.2"), a));
  EXPECT_TRUE(router.add(ip("127.0.0.3"), b));
  EXPECT_EQ(router.size(), 2u);
  router.remove(ip("127.0.0.3"), a);  // not a's
  EXPECT_EQ(router.size(), 2u);
  router.remove(ip("127.0.0.3"), b);
  EXPECT_EQ(router.size(), 1u);
  router.note_stranger();
  EXPECT_EQ(router.strangers(), 1u);
}

Bytes datagram_of(std::size_t size, uint8_t fill) { return Bytes(size, fill); }

std::vector<Bytes> drained(DatagramInbox& inbox) {
  std::vector<Bytes> got;
  inbox.drain([&](std::span<const uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
  return got;
}

TEST(DatagramInbox, KeepsOrderAndSizesAcrossDrains) {
  DatagramInbox inbox(1 << 20);
  const std::vector<Bytes> first{datagram_of(1, 1), datagram_of(300, 2), datagram_of(65535, 3)};
  for (const Bytes& d : first) EXPECT_TRUE(inbox.push(d));
  EXPECT_EQ(drained(inbox), first);
  EXPECT_TRUE(drained(inbox).empty());
  const std::vector<Bytes> second{datagram_of(7, 4), Bytes{}};
  for (const Bytes& d : second) EXPECT_TRUE(inbox.push(d));
  EXPECT_EQ(drained(inbox), second);
  EXPECT_EQ(inbox.dropped(), 0u);
}

// The bound counts 4 bytes per datagram besides its own; a full inbox
// drops the datagram that does not fit and takes smaller ones still.
TEST(DatagramInbox, DropsWhatPassesTheBound) {
  DatagramInbox inbox(70000);
  EXPECT_TRUE(inbox.push(datagram_of(60000, 1)));
  EXPECT_FALSE(inbox.push(datagram_of(9993, 2)));  // 60004 + 9997 > 70000
  EXPECT_TRUE(inbox.push(datagram_of(9992, 3)));   // exactly 70000
  EXPECT_FALSE(inbox.push(datagram_of(0, 4)));
  EXPECT_EQ(inbox.dropped(), 2u);
  const std::vector<Bytes> got = drained(inbox);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], datagram_of(9992, 3));
  EXPECT_TRUE(inbox.push(datagram_of(60000, 5)));  // room again once drained
  EXPECT_EQ(drained(inbox).size(), 1u);
}

// A push during a drain lands in the next one, whole.
TEST(DatagramInbox, APushDuringADrainWaitsForTheNext) {
  DatagramInbox inbox(1 << 16);
  ASSERT_TRUE(inbox.push(datagram_of(3, 1)));
  std::vector<Bytes> got;
  inbox.drain([&](std::span<const uint8_t> d) {
    got.emplace_back(d.begin(), d.end());
    EXPECT_TRUE(inbox.push(datagram_of(5, 2)));
  });
  EXPECT_EQ(got, std::vector<Bytes>{datagram_of(3, 1)});
  EXPECT_EQ(drained(inbox), std::vector<Bytes>{datagram_of(5, 2)});
}

}  // namespace datagram_router_test
