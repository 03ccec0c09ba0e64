// A connection served on its thread over a socket pair, with a stand-in
// for its calls: calls sent ahead and frames cut anywhere, a bad frame, an
// unfinished frame, the peer leaving and the server stopping.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "connection.h"
#include "shared.h"

using tarvo::bridge::dispatch_frame_size;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchWriter;
using tarvo::dataserver::Clock;
using tarvo::dataserver::Connection;

namespace connection_test {

using tarvo::dataserver::Clock;

using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::kDispatchCheckServer;
using tarvo::dataserver::Connection;

// Answers every call with its sequence number, and counts its wakes.
class EchoCalls {
 public:
  void answer(const DispatchFrame& frame, DispatchWriter& out) {
    // The sequence goes out as the first value of the result, where answers() reads it back as
    // values[0].l.
    out.add_long(static_cast<int32_t>(frame.sequence));
  }
  void after_wake(Clock::time_point) { ++wakes; }
  // Atomic because the test reads it while the serving thread may still be counting.
  std::atomic<int> wakes{0};
};

// The bytes are copied into a vector because finish() gives only a view, and the writer ends with
// this function.
std::vector<uint8_t> call_frame(uint32_t sequence) {
  DispatchWriter w;
  w.begin(DispatchKind::Call, kDispatchCheckServer, sequence);
  std::span<const uint8_t> bytes = w.finish();
  return {bytes.begin(), bytes.end()};
}

// A connection served on a thread over one end of a socket pair; the test
// is the client at the other.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // Both ends are non-blocking, so the recv in answers() returns at once when nothing has come
    // and its deadline holds.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[1];
    // Short enough for the unfinished-frame test to end soon, yet ten times the 20 ms pause
    // between the two pieces of a split frame.
    shared_.limits.frameTimeoutMs = 200;
    shared_.limits.maxBufferedBytes = size_t{1} << 20;
    ASSERT_EQ(shared_.stop.open(), 0);
    connection_ = std::make_unique<Connection>(fds[0], 9, shared_);
    thread_ =
        std::thread([this] { end_ = connection_->serve(tarvo::dataserver::CallHandler(calls_)); });
  }
  // The stop is raised before the join, since a connection whose client is still open might
  // otherwise serve on. The thread is already joined when the test called ended(). The buffer and
  // socket go only after serve() has returned.
  void TearDown() override {
    shared_.stop.raise();
    if (thread_.joinable()) thread_.join();
    connection_->release_buffer();
    connection_->close();
    ::close(client_);
  }
  void send(const std::vector<uint8_t>& bytes) {
    // With MSG_NOSIGNAL a closed peer fails this assertion instead of ending the test process with
    // SIGPIPE.
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The sequence numbers of the next n answers.
  std::vector<int32_t> answers(size_t n) {
    std::vector<int32_t> got;
    std::vector<uint8_t> in;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // At the deadline the list is returned short, so a missing answer shows as a failed
    // comparison, not a hang.
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      uint8_t buffer[4096];
      ssize_t r = ::recv(client_, buffer, sizeof buffer, 0);
      if (r > 0) in.insert(in.end(), buffer, buffer + r);
      size_t size = 0;
      // One read may bring several answers or part of one: whole frames are taken off the front
      // and a partial one waits for the next read. All whole frames are taken, so more than n can
      // be returned.
      while (dispatch_frame_size(in, &size) == DISPATCH_FRAME_OK && in.size() >= size) {
        DispatchFrame f;
        EXPECT_EQ(dispatch_parse(std::span<const uint8_t>(in).first(size), &f), DISPATCH_FRAME_OK);
        got.push_back(f.values[0].l);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
      }
      if (r <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  }
  // Waits for serve() to return by itself, as no stop is raised here. The join also makes end_
  // safe to read; call it once per test.
  Connection::End ended() {
    thread_.join();
    return end_;
  }

  tarvo::dataserver::Shared shared_{nullptr};
  EchoCalls calls_;
  std::unique_ptr<Connection> connection_;
  std::thread thread_;
  Connection::End end_;
  int client_ = -1;
};

TEST_F(ConnectionTest, CallsSentAheadAndFramesCutAnywhereAreAnsweredInOrder) {
  std::vector<uint8_t> ahead;
  for (uint32_t s = 1; s <= 3; ++s) {
    std::vector<uint8_t> f = call_frame(s);
    ahead.insert(ahead.end(), f.begin(), f.end());
  }
  send(ahead);
  EXPECT_EQ(answers(3), (std::vector<int32_t>{1, 2, 3}));
  std::vector<uint8_t> split = call_frame(4);
  // Three bytes stop inside the four-byte body length, so not even the frame's size is known yet.
  send({split.begin(), split.begin() + 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  send({split.begin() + 3, split.end()});
  EXPECT_EQ(answers(1), (std::vector<int32_t>{4}));
  EXPECT_EQ(shared_.counters.calls.load(), 4u);
  EXPECT_TRUE(connection_->activity().answered);
  EXPECT_GT(calls_.wakes.load(), 0);
}

TEST_F(ConnectionTest, ABadFrameEndsItAsSaid) {
  std::vector<uint8_t> bad = call_frame(1);
  // A call's kind is 1, so this makes it 254; the length before it stays right.
  bad[4] ^= 0xff;  // the frame's kind
  send(bad);
  Connection::End end = ended();
  EXPECT_EQ(end.why, nullptr);
  EXPECT_TRUE(end.announced);
  EXPECT_EQ(shared_.counters.badFrames.load(), 1u);
}

TEST_F(ConnectionTest, AFrameLeftUnfinishedEndsItAfterTheTimeout) {
  std::vector<uint8_t> half = call_frame(1);
  half.resize(half.size() / 2);
  send(half);
  Connection::End end = ended();
  EXPECT_STREQ(end.why, "a frame stayed unfinished too long");
  // The half frame still counts after serve() returns, until TearDown calls release_buffer().
  EXPECT_GT(shared_.counters.bufferedBytes.load(), 0u);
}

TEST_F(ConnectionTest, ThePeerLeavingOrTheServerStoppingEndsIt) {
  send(call_frame(1));
  // Waiting for the answer makes sure the call was served before the client shuts its sending
  // side.
  EXPECT_EQ(answers(1), (std::vector<int32_t>{1}));
  ::shutdown(client_, SHUT_WR);
  Connection::End end = ended();
  EXPECT_EQ(end.why, nullptr);
  EXPECT_TRUE(end.announced);
}

}  // namespace connection_test
