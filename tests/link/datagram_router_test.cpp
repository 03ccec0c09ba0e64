// The sharing of the datagram port without sockets: routing by sender
// between sessions, strangers, sessions that leave, and the bounded inbox
// that carries a session's datagrams, in the slots they were received
// into, to its I/O thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/datagram_router.h"

namespace datagram_router_test {

using Bytes = std::vector<uint8_t>;
using tarvo::link::DatagramInbox;
using tarvo::link::DatagramRouter;
using tarvo::link::DatagramSink;
using tarvo::link::DatagramSlot;

uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A sink that copies what it is given and keeps no slot.
struct Keeper final : DatagramSink {
  std::vector<Bytes> got;
  DatagramSlot* deliver(DatagramSlot* slot, std::size_t length) override {
    got.emplace_back(slot->bytes, slot->bytes + length);
    return slot;
  }
};

// The receiving side of the port: its own slot, which it fills with each
// datagram before routing or pushing it, and the one it is handed back.
struct Port {
  DatagramSlot* receiving = std::make_unique_for_overwrite<DatagramSlot>().release();
  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() { delete receiving; }

  std::size_t fill(const Bytes& datagram) {
    std::copy(datagram.begin(), datagram.end(), receiving->bytes);
    return datagram.size();
  }
  bool route(DatagramRouter& router, uint32_t sender, const Bytes& datagram) {
    const std::size_t length = fill(datagram);
    return router.route(sender, receiving, length);
  }
  // True when the inbox kept the datagram (and gave another slot back).
  bool push(DatagramInbox& inbox, const Bytes& datagram) {
    const std::size_t length = fill(datagram);
    DatagramSlot* given = receiving;
    receiving = inbox.push(given, length);
    return receiving != given;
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
    Port port;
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
          EXPECT_EQ(port.route(router, ip(step.address), datagram), step.accepted);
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
  DatagramInbox inbox(256);
  Port port;
  const std::vector<Bytes> first{datagram_of(1, 1), datagram_of(300, 2), datagram_of(65535, 3),
                                 datagram_of(DatagramSlot::kBytes, 6)};
  for (const Bytes& d : first) EXPECT_TRUE(port.push(inbox, d));
  EXPECT_EQ(drained(inbox), first);
  EXPECT_TRUE(drained(inbox).empty());
  const std::vector<Bytes> second{datagram_of(7, 4), Bytes{}};
  for (const Bytes& d : second) EXPECT_TRUE(port.push(inbox, d));
  EXPECT_EQ(drained(inbox), second);
  EXPECT_EQ(inbox.dropped(), 0u);
  EXPECT_EQ(inbox.free_slots(), inbox.slots());
}

// The consumer reads each datagram in the very slot it was received into,
// and the port receives the next one into a slot the inbox gave back.
TEST(DatagramInbox, HandsOverTheSlotsThemselves) {
  DatagramInbox inbox(4);
  Port port;
  std::vector<const uint8_t*> pushed;
  std::set<const DatagramSlot*> seen;
  for (uint8_t i = 0; i < 3; ++i) {
    seen.insert(port.receiving);
    pushed.push_back(port.receiving->bytes);
    ASSERT_TRUE(port.push(inbox, datagram_of(100 + i, i)));
  }
  // Every exchange gave a slot not handed over before.
  EXPECT_EQ(seen.count(port.receiving), 0u);
  std::vector<const uint8_t*> fed;
  inbox.drain([&](std::span<const uint8_t> d) { fed.push_back(d.data()); });
  EXPECT_EQ(fed, pushed);
  EXPECT_EQ(inbox.free_slots(), inbox.slots());
}

// bound datagrams queue at most: a full inbox drops the next (the port keeps
// its slot) and keeps those it has; a datagram longer than a slot is
// refused; room comes back once drained.
TEST(DatagramInbox, DropsWhatPassesTheBound) {
  DatagramInbox inbox(3);
  Port port;
  for (uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(port.push(inbox, datagram_of(60000, i)));
  DatagramSlot* kept = port.receiving;
  EXPECT_FALSE(port.push(inbox, datagram_of(10, 4)));
  EXPECT_FALSE(port.push(inbox, Bytes{}));
  EXPECT_EQ(port.receiving, kept);
  EXPECT_EQ(inbox.dropped(), 2u);
  const std::vector<Bytes> got = drained(inbox);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], datagram_of(60000, 3));
  EXPECT_EQ(inbox.push(port.receiving, DatagramSlot::kBytes + 1), port.receiving);
  EXPECT_EQ(inbox.dropped(), 3u);
  EXPECT_TRUE(port.push(inbox, datagram_of(60000, 5)));  // room again once drained
  EXPECT_EQ(drained(inbox).size(), 1u);
}

// A push during a drain lands in the next one, whole; while the consumer
// feeds from a full batch, the queue still takes bound more.
TEST(DatagramInbox, APushDuringADrainWaitsForTheNext) {
  DatagramInbox inbox(2);
  Port port;
  ASSERT_TRUE(port.push(inbox, datagram_of(3, 1)));
  ASSERT_TRUE(port.push(inbox, datagram_of(4, 2)));
  std::vector<Bytes> got;
  std::vector<bool> taken;
  inbox.drain([&](std::span<const uint8_t> d) {
    got.emplace_back(d.begin(), d.end());
    taken.push_back(port.push(inbox, datagram_of(5, static_cast<uint8_t>(got.size() + 2))));
  });
  EXPECT_FALSE(port.push(inbox, datagram_of(6, 9)));
  EXPECT_EQ(got, (std::vector<Bytes>{datagram_of(3, 1), datagram_of(4, 2)}));
  EXPECT_EQ(taken, (std::vector<bool>{true, true}));
  EXPECT_EQ(drained(inbox), (std::vector<Bytes>{datagram_of(5, 3), datagram_of(5, 4)}));
  EXPECT_EQ(inbox.dropped(), 1u);
}

// A session leaving while datagrams for it are queued: from its leave on
// its device is a stranger, and the queued slots come back unread.
struct Session final : DatagramSink {
  DatagramInbox inbox{8};
  DatagramSlot* deliver(DatagramSlot* slot, std::size_t length) override {
    return inbox.push(slot, length);
  }
};

TEST(DatagramInbox, ASessionLeavingWithSlotsQueuedGetsThemBack) {
  DatagramRouter router;
  Port port;
  Session leaving, staying;
  ASSERT_TRUE(router.add(ip("127.0.0.2"), leaving));
  ASSERT_TRUE(router.add(ip("127.0.0.3"), staying));
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(port.route(router, ip("127.0.0.2"), datagram_of(4096, i)));
    EXPECT_TRUE(port.route(router, ip("127.0.0.3"), datagram_of(4096, 100 + i)));
  }
  EXPECT_EQ(leaving.inbox.free_slots(), leaving.inbox.slots() - 5);
  router.remove(ip("127.0.0.2"), leaving);
  DatagramSlot* before = port.receiving;
  EXPECT_FALSE(port.route(router, ip("127.0.0.2"), datagram_of(4096, 9)));
  EXPECT_EQ(port.receiving, before);
  EXPECT_EQ(leaving.inbox.discard(), 5u);
  EXPECT_EQ(leaving.inbox.free_slots(), leaving.inbox.slots());
  EXPECT_TRUE(drained(leaving.inbox).empty());
  // The one staying keeps all of its own.
  const std::vector<Bytes> got = drained(staying.inbox);
  ASSERT_EQ(got.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], datagram_of(4096, 100 + i));
  EXPECT_EQ(router.strangers(), 1u);
  // Each inbox and the port free the slots they hold when they go, whoever
  // made them (the sanitizer builds catch a slot freed twice or never).
}

// The port's thread pushing while the session's thread drains: every
// datagram is either fed, whole and in order, or counted as dropped.
TEST(DatagramInbox, APortThreadAndASessionThreadShareIt) {
  constexpr uint32_t kSent = 20000;
  DatagramInbox inbox(16);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    Port port;
    for (uint32_t n = 0; n < kSent; ++n) {
      const std::size_t length = 8 + n % 512;
      std::memcpy(port.receiving->bytes, &n, sizeof n);
      std::memset(port.receiving->bytes + sizeof n, static_cast<int>(n & 0xff), length - sizeof n);
      port.receiving = inbox.push(port.receiving, length);
    }
    done.store(true);
  });
  uint64_t fed = 0;
  int64_t last = -1;
  bool whole = true;
  auto check = [&](std::span<const uint8_t> d) {
    uint32_t n = 0;
    std::memcpy(&n, d.data(), sizeof n);
    whole = whole && d.size() == 8 + n % 512 && static_cast<int64_t>(n) > last &&
            std::all_of(d.begin() + sizeof n, d.end(), [&](uint8_t b) { return b == (n & 0xff); });
    last = n;
    ++fed;
  };
  while (!done.load()) inbox.drain(check);
  producer.join();
  inbox.drain(check);
  EXPECT_TRUE(whole);
  EXPECT_EQ(fed + inbox.dropped(), kSent);
  EXPECT_EQ(inbox.free_slots(), inbox.slots());
}

}  // namespace datagram_router_test
