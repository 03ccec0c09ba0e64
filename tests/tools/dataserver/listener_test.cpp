// The listener's rules without a socket: whom a full server admits and
// whose connection makes room, and the clients the open-file limit leaves
// room for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "listener.h"
#include "shared.h"

using tarvo::dataserver::Admission;
using tarvo::dataserver::Clock;
using tarvo::dataserver::Place;

namespace listener_test {

using tarvo::dataserver::Admission;
using tarvo::dataserver::Clock;
using tarvo::dataserver::Place;

constexpr Clock::rep kSecond =
    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
constexpr Clock::rep kNow = 1000 * kSecond;

// A connection with channels, one that answered a call a second ago (and
// is idle, or has its next call under way), one that is new and idle since
// t, one stuck inside a frame since t.
Place with_channels() { return {true, {false, kNow, kNow - 60 * kSecond, true}}; }
Place recent_call() { return {false, {false, kNow - kSecond, kNow - kSecond, true}}; }
Place recent_busy() { return {false, {true, kNow, kNow - kSecond, true}}; }
Place idle_since(Clock::rep t) { return {false, {false, t, t, false}}; }
Place stuck_since(Clock::rep t) { return {false, {true, t, t, false}}; }

struct Row {
  const char* name;
  std::vector<Place> present;
  uint32_t maxClients;
  bool full;
  size_t evict;
  const char* why;
};

TEST(Admission, ChoosesWhoMakesRoom) {
  const size_t none = Admission::kNone;
  const char* idle = "idle without channels while the server is full";
  const char* noCall = "no call completed lately while the server is full";
  const Row rows[] = {
      {"room left", {with_channels(), idle_since(kNow)}, 4, false, none, nullptr},
      {"full: the longest idle without channels goes",
       {with_channels(), idle_since(kNow - 2 * kSecond), recent_call(),
        idle_since(kNow - 9 * kSecond)},
       4,
       true,
       3,
       idle},
      {"full: a connection inside a frame is not idle, and one with channels stays",
       {stuck_since(kNow - 90 * kSecond), with_channels(), stuck_since(kNow - 30 * kSecond),
        with_channels()},
       4,
       true,
       0,
       noCall},
      {"full: an idle one goes even after a recent call",
       {with_channels(), recent_call(), with_channels(), recent_busy()},
       4,
       true,
       1,
       idle},
      {"full of connections that earned their place: refused",
       {with_channels(), recent_busy(), with_channels(), recent_busy()},
       4,
       true,
       none,
       nullptr},
      {"a call long ago earns no place",
       {with_channels(),
        with_channels(),
        {false, {true, kNow, kNow - 6 * kSecond, true}},
        with_channels()},
       4,
       true,
       2,
       noCall},
      // 8 places: all but one may be held by connections without a place
      // earned; the eighth waits for one that has.
      {"too many unproven before the server is full",
       {idle_since(kNow - 3 * kSecond), stuck_since(kNow - 7 * kSecond), idle_since(kNow),
        idle_since(kNow), idle_since(kNow), idle_since(kNow), idle_since(kNow)},
       8,
       true,
       1,
       noCall},
      {"one place short of too many unproven",
       {idle_since(kNow), idle_since(kNow), idle_since(kNow), idle_since(kNow), idle_since(kNow),
        idle_since(kNow), with_channels()},
       8,
       false,
       none,
       nullptr},
      {"a single place", {recent_busy()}, 1, true, none, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Admission a = tarvo::dataserver::admit(row.present, row.maxClients, kNow);
    EXPECT_EQ(a.full, row.full);
    EXPECT_EQ(a.evict, row.evict);
    EXPECT_EQ(a.admitted(), !row.full || row.evict != none);
    if (row.why)
      EXPECT_STREQ(a.why, row.why);
    else
      EXPECT_EQ(a.why, nullptr);
  }
}

TEST(Admission, ClientsWithinTheFileLimit) {
  struct {
    uint32_t wanted;
    std::optional<uint64_t> limit;
    uint32_t clients;
  } rows[] = {{64, std::nullopt, 64}, {64, 1024, 64}, {64, 100, 42}, {64, 18, 1}, {64, 10, 1},
              {0, std::nullopt, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.wanted << " wanted, limit "
                                    << (row.limit ? std::to_string(*row.limit) : "none"));
    EXPECT_EQ(tarvo::dataserver::clients_within(row.wanted, row.limit), row.clients);
  }
}

}  // namespace listener_test
