// The RAII layer over libuv: every handle kind on a real loop over
// loopback, requests that complete exactly once even when their handle
// closes first, and every loop ending with no handle left.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/handles.h"

using namespace tarvo::rt;

namespace {

// uv_walk also visits a handle that is closing and whose close callback has not run yet, so a
// count of 0 means that each close has finished, not just that it was asked for.
int open_handles(Loop& loop) {
  int count = 0;
  uv_walk(
      loop.get(), [](uv_handle_t*, void* n) { ++*static_cast<int*>(n); }, &count);
  return count;
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The loop belongs to the fixture, so it outlives the handles that are locals of a test body.
// Those are destroyed before TearDown starts.
class RuntimeLoop : public ::testing::Test {
 protected:
  // Every test leaves the loop with no handle open or closing.
  void TearDown() override {
    // Runs the close callbacks still due from the handles the test body has just dropped. Without
    // this run they would still be counted below.
    loop.run();
    EXPECT_EQ(open_handles(loop), 0);
  }
  Loop loop;
};

TEST_F(RuntimeLoop, ClosingIsIdempotentAndMovesTakeTheHandle) {
  Timer timer(loop);
  ASSERT_TRUE(timer.is_open());
  // From here the moved-from timer reads as closed, and the one open handle belongs to moved.
  Timer moved(std::move(timer));
  EXPECT_FALSE(timer.is_open());
  EXPECT_TRUE(moved.is_open());
  moved.close();
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(moved.start(1, 0, [] {}), UV_EINVAL);
  EXPECT_EQ(open_handles(loop), 1);  // closing: its block waits for the close callback
  loop.run();
  EXPECT_EQ(open_handles(loop), 0);
}

TEST_F(RuntimeLoop, TimerRepeatsUntilClosed) {
  Timer timer(loop);
  int fired = 0;
  // Both times are in milliseconds: first after 1, then each 1 after that. Closing inside the
  // third callback stops the repeats and lets loop.run() return, hence exactly 3.
  timer.start(1, 1, [&] {
    if (++fired == 3) timer.close();
  });
  loop.run();
  EXPECT_EQ(fired, 3);
}

TEST_F(RuntimeLoop, AsyncWakesFromAnotherThread) {
  int wakes = 0;
  // The callback has to name the handle that it is passed to, so the optional exists first and is
  // filled by emplace; the lambda refers to the optional.
  std::optional<Async> async;
  async.emplace(loop, [&] {
    ++wakes;
    async->close();
  });
  // The send may come before or after the loop starts running. An early one stays pending until
  // the loop polls, so the test needs no order between the two threads.
  std::thread other([&] { async->send(); });
  loop.run();
  other.join();
  EXPECT_EQ(wakes, 1);
}

TEST(RuntimeAddress, TakesOnlyDottedDecimal) {
  for (const char* bad : {"1.2.3.", "localhost", "", "1.2.3.4.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ip4_address(bad, 1));
  }
  EXPECT_FALSE(ip4_address(nullptr, 1));
  // The port is stored in network byte order, so it is turned back with ntohs before it is
  // compared with 1832.
  const auto good = ip4_address("127.0.0.9", 1832);
  ASSERT_TRUE(good);
  EXPECT_EQ(ntohs(good->sin_port), 1832);
}

TEST_F(RuntimeLoop, UdpDeliversDatagramsWithTheirSender) {
  Udp receiver(loop), sender(loop);
  // Port 0 lets the system pick a free port, which local_address() then reports for the sender to
  // aim at.
  ASSERT_EQ(receiver.bind("127.0.0.1", 0, 0), 0);
  // An address other than the receiver's, so that the sender reported with each datagram cannot be
  // mistaken for the receiving end.
  ASSERT_EQ(sender.bind("127.0.0.3", 0, 0), 0);
  const auto to = receiver.local_address();
  ASSERT_TRUE(to);
  std::vector<std::string> got;
  std::vector<std::string> from;
  receiver.recv_start([&](std::span<const uint8_t> bytes, const sockaddr_in* sender_address) {
    got.emplace_back(bytes.begin(), bytes.end());
    // Room for the longest dotted address, 15 characters, and its terminating zero.
    char text[16] = {};
    if (sender_address) uv_ip4_name(sender_address, text, sizeof text);
    from.emplace_back(text);
    // An open receiver would keep the loop running, so it closes itself after the second datagram.
    if (got.size() == 2) receiver.close();
  });
  ASSERT_EQ(sender.try_send(bytes_of("first"), *to), 5);
  // Near the largest payload UDP over IPv4 can carry, 65507 bytes; it must arrive in one callback,
  // uncut. Both datagrams wait in the receiver's socket until the loop runs.
  ASSERT_EQ(sender.try_send(bytes_of(std::string(60000, 'x')), *to), 60000);
  sender.close();
  loop.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1].size(), 60000u);
  EXPECT_EQ(from, (std::vector<std::string>{"127.0.0.3", "127.0.0.3"}));
}

// An echo server: every accepted connection writes back what it reads and
// closes at the end of its stream.
struct Echo {
  // The callbacks keep this, the loop and each connection by reference, so an Echo must stay where
  // it was built until the loop has finished.
  explicit Echo(Loop& loop) : listener(loop) {
    listener.bind(*ip4_address("127.0.0.1", 0));
    listener.listen(4, [this, &loop](int status) {
      if (status != 0) return;
      // A list never moves its elements, so the reference the read callback keeps stays good when
      // later connections are added.
      Tcp& c = accepted.emplace_back(loop);
      if (listener.accept(c) != 0) return;
      peers += c.peer().has_value();
      // A size of 3 makes the 30-byte message of the test below come back in pieces, so the client
      // has to put it together in order.
      c.read_start(3, [&c](ssize_t count, std::span<const uint8_t> bytes) {
        if (count < 0) {
          c.close();
          return;
        }
        // The bytes are copied because the write may finish after this callback has returned.
        c.write(Outgoing::copy_of(bytes));
      });
    });
  }
  Tcp listener;
  std::list<Tcp> accepted;
  int peers = 0;
};

// The end comes in a chain: the client shuts down its writing side, the echo reads the end of the
// stream and closes, and the client's read then reports a negative count, on which client and
// listener close.
TEST_F(RuntimeLoop, TcpConnectsWritesReadsAndShutsDown) {
  Echo echo(loop);
  Tcp client(loop);
  std::vector<int> connects, shutdowns;
  std::string echoed;
  const std::string message = "a message longer than one read";
  ASSERT_EQ(client.connect(*echo.listener.local_address(),
                           [&](int status) {
                             connects.push_back(status);
                             client.read_start(
                                 1024, [&](ssize_t count, std::span<const uint8_t> bytes) {
                                   if (count < 0) {
                                     client.close();  // the echo closed after our shutdown
                                     // The listener is an active handle of its own; left open, it
                                     // would keep loop.run() from returning.
                                     echo.listener.close();
                                     return;
                                   }
                                   echoed.append(bytes.begin(), bytes.end());
                                 });
                             EXPECT_EQ(client.write(Outgoing::copy_of(bytes_of(message))), 0);
                             // A shutdown waits for the writes queued before it, so the message
                             // still goes out whole.
                             client.shutdown([&](int s) { shutdowns.push_back(s); });
                           }),
            0);
  loop.run();
  EXPECT_EQ(connects, std::vector<int>{0});
  EXPECT_EQ(shutdowns, std::vector<int>{0});
  EXPECT_EQ(echoed, message);
  EXPECT_EQ(echo.peers, 1);
}

TEST_F(RuntimeLoop, ClosingCancelsAPendingConnectOnce) {
  Tcp listener(loop);
  ASSERT_EQ(listener.bind(*ip4_address("127.0.0.1", 0)), 0);
  ASSERT_EQ(listener.listen(1, [](int) {}), 0);
  Tcp client(loop);
  std::vector<int> connects;
  ASSERT_EQ(
      client.connect(*listener.local_address(), [&](int status) { connects.push_back(status); }),
      0);
  client.close();  // before the loop ever ran the attempt
  listener.close();
  loop.run();
  // Comparing the whole vector checks two things at once: the status, and that the callback ran
  // once, not twice or never.
  EXPECT_EQ(connects, std::vector<int>{UV_ECANCELED});
}

TEST_F(RuntimeLoop, RefusedConnectReportsTheErrorAndWritesFailWhenClosed) {
  // Port 9 on a loopback address nobody listens on refuses at once.
  Tcp client(loop);
  std::vector<int> connects;
  // The call itself succeeds; the refusal arrives later, through the callback.
  ASSERT_EQ(
      client.connect(*ip4_address("127.0.0.1", 9), [&](int status) { connects.push_back(status); }),
      0);
  loop.run();
  EXPECT_EQ(connects, std::vector<int>{UV_ECONNREFUSED});
  client.close();
  EXPECT_EQ(client.write(Outgoing::copy_of(bytes_of("x"))), UV_EINVAL);
  // The client is closed here too, yet the answer differs from the line above: an empty Outgoing
  // is reported before the closed handle is.
  EXPECT_EQ(client.write(Outgoing{}), UV_ENOMEM);
  EXPECT_EQ(client.read_start(4, {}), UV_EINVAL);
}

}  // namespace
