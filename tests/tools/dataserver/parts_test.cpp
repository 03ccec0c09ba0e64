// The data server's parts driven without a socket: the admission rule and
// the clients the file limit leaves room for, the rate of recordings and
// the full disk, and a channel table's calls with a stand-in for the
// server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "channel_table.h"
#include "connection.h"
#include "listener.h"
#include "recording/recording_writer.h"
#include "recording_slot.h"
#include "shared.h"

namespace parts_test {

using tarvo::dataserver::Activity;
using tarvo::dataserver::Admission;
using tarvo::dataserver::ChannelTable;
using tarvo::dataserver::Clock;
using tarvo::dataserver::Place;

namespace admission {

// Place holds its times as raw tick counts, so the second is converted to the clock's own unit
// once here.
constexpr Clock::rep kSecond = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
// A fixed instant passed to admit() keeps the rows independent of the real clock. At 1000 s it is
// far enough from zero that the oldest time used, 90 s earlier, stays positive.
constexpr Clock::rep kNow = 1000 * kSecond;

// A connection with channels, one that answered a call a second ago (and
// is idle, or has its next call under way), one that is new and idle since
// t, one stuck inside a frame since t.
Place with_channels() { return {true, {false, kNow, kNow - 60 * kSecond, true}}; }
Place recent_call() { return {false, {false, kNow - kSecond, kNow - kSecond, true}}; }
// Differs from recent_call() in being inside a frame since just now. That alone decides between
// them: in the rows below the idle one is evicted and this one keeps its place.
Place recent_busy() { return {false, {true, kNow, kNow - kSecond, true}}; }
Place idle_since(Clock::rep t) { return {false, {false, t, t, false}}; }
// The same times as idle_since(t) with the in-frame flag set, so rows mixing the two show how the
// flag changes the reason given for an eviction.
Place stuck_since(Clock::rep t) { return {false, {true, t, t, false}}; }

// One case for admit(): the connections present and the decision expected. evict is an index into
// present, or kNone when nobody goes, and why is null exactly in the rows where nobody goes.
struct Row {
  const char* name;
  std::vector<Place> present;
  uint32_t maxClients;
  bool full;
  size_t evict;
  const char* why;
};

// Each row is a full picture of the server, so order within present matters: the expected index
// names the victim. In the second row the idle times are 2 s, 1 s and 9 s, so index 3 goes. In the
// third nobody without channels is idle, and of the frames stuck for 90 s and 30 s the older,
// index 0, goes.
TEST(Admission, ChoosesWhoMakesRoom) {
  const size_t none = Admission::kNone;
  const char* idle = "idle without channels while the server is full";
  const char* noCall = "no call completed lately while the server is full";
  // The rows place the age at which an answered call stops earning a place between 1 s, which
  // still protects a busy connection, and 6 s, which no longer does. In the row of seven unproven
  // connections for 8 places, the frame stuck for 7 s goes before the one idle for 3 s, and the
  // reason is the missing call, not idleness.
  const Row rows[] = {
      {"room left", {with_channels(), idle_since(kNow)}, 4, false, none, nullptr},
      {"full: the longest idle without channels goes",
       {with_channels(), idle_since(kNow - 2 * kSecond), recent_call(),
        idle_since(kNow - 9 * kSecond)},
       4, true, 3, idle},
      {"full: a connection inside a frame is not idle, and one with channels stays",
       {stuck_since(kNow - 90 * kSecond), with_channels(), stuck_since(kNow - 30 * kSecond),
        with_channels()},
       4, true, 0, noCall},
      {"full: an idle one goes even after a recent call",
       {with_channels(), recent_call(), with_channels(), recent_busy()}, 4, true, 1, idle},
      {"full of connections that earned their place: refused",
       {with_channels(), recent_busy(), with_channels(), recent_busy()}, 4, true, none, nullptr},
      {"a call long ago earns no place",
       {with_channels(), with_channels(), {false, {true, kNow, kNow - 6 * kSecond, true}},
        with_channels()},
       4, true, 2, noCall},
      // 8 places: all but one may be held by connections without a place
      // earned; the eighth waits for one that has.
      {"too many unproven before the server is full",
       {idle_since(kNow - 3 * kSecond), stuck_since(kNow - 7 * kSecond), idle_since(kNow),
        idle_since(kNow), idle_since(kNow), idle_since(kNow), idle_since(kNow)},
       8, true, 1, noCall},
      {"one place short of too many unproven",
       {idle_since(kNow), idle_since(kNow), idle_since(kNow), idle_since(kNow), idle_since(kNow),
        idle_since(kNow), with_channels()},
       8, false, none, nullptr},
      {"a single place", {recent_busy()}, 1, true, none, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Admission a = tarvo::dataserver::admit(row.present, row.maxClients, kNow);
    EXPECT_EQ(a.full, row.full);
    EXPECT_EQ(a.evict, row.evict);
    // A full server still admits the newcomer when somebody can make room. It refuses when full is
    // set and evict is kNone, as in the single-place row.
    EXPECT_EQ(a.admitted(), !row.full || row.evict != none);
    if (row.why)
      EXPECT_STREQ(a.why, row.why);
    else
      EXPECT_EQ(a.why, nullptr);
  }
}

// Without a limit the wanted number stands, and a limit of 1024 is ample for 64. A limit of 100
// cuts 64 down to 42, while 18 and 10 both leave 1. The result stays at least one, even when zero
// clients are wanted.
TEST(Admission, ClientsWithinTheFileLimit) {
  struct {
    uint32_t wanted;
    std::optional<uint64_t> limit;
    uint32_t clients;
  } rows[] = {{64, std::nullopt, 64}, {64, 1024, 64}, {64, 100, 42},
              {64, 18, 1},            {64, 10, 1},    {0, std::nullopt, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.wanted << " wanted, limit "
                                    << (row.limit ? std::to_string(*row.limit) : "none"));
    EXPECT_EQ(tarvo::dataserver::clients_within(row.wanted, row.limit), row.clients);
  }
}

}  // namespace admission

namespace recording_rules {

using tarvo::dataserver::TokenBucket;

// A recording needs a token from both the shared bucket and the client's own. Times are passed in,
// so the test moves the clock without sleeping.
TEST(RecordingRate, ABurstThenOneEveryFiveSecondsPerClientAndTwoASecondForAll) {
  const Clock::time_point t0 = Clock::now();
  // A default-constructed bucket starts with its whole burst available at first use: four for a
  // client, 32 for all.
  TokenBucket all, client;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tarvo::dataserver::take_recording(all, client, t0)) << i;
  EXPECT_FALSE(tarvo::dataserver::take_recording(all, client, t0));
  // At one token every five seconds, 4 s bring back 0.8 of a token, which is not enough. By 9 s
  // there are 1.8, so one recording is granted.
  EXPECT_FALSE(tarvo::dataserver::take_recording(all, client, t0 + std::chrono::seconds(4)));
  EXPECT_TRUE(tarvo::dataserver::take_recording(all, client, t0 + std::chrono::seconds(9)));

  // All clients together: 32 at once, then two a second.
  TokenBucket shared;
  // Forty fresh clients ask once each, so no client's own burst of four can be what stops them.
  // The shared bucket refuses the last eight.
  std::vector<TokenBucket> clients(40);
  int taken = 0;
  for (TokenBucket& c : clients) taken += tarvo::dataserver::take_recording(shared, c, t0);
  EXPECT_EQ(taken, 32);
  const Clock::time_point t1 = t0 + std::chrono::seconds(1);
  taken = 0;
  // The clients served first still have three tokens of their own, so the limit met here is again
  // the shared one: one second at two a second gives 2.
  for (TokenBucket& c : clients) taken += tarvo::dataserver::take_recording(shared, c, t1);
  EXPECT_EQ(taken, 2);
}

// The comparison is strict: 100 free with 100 to keep is still enough, 99 is not. A total of zero
// marks a disk whose figures have not been read, and it must not count as full, or recording would
// be refused before the first look.
TEST(DiskWatch, TooFullOnlyBelowWhatIsKeptFreeOnADiskLookedAt) {
  struct {
    uint64_t free, total, keep;
    bool full;
  } rows[] = {{100, 1000, 0, false},
              {100, 1000, 100, false},
              {99, 1000, 100, true},
              {0, 0, 100, false}};  // not looked at yet
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.free << " of " << row.total << ", keep " << row.keep);
    EXPECT_EQ(tarvo::dataserver::disk_too_full({row.free, row.total}, row.keep), row.full);
  }
}

}  // namespace recording_rules

namespace channel_table {

using Refusal = ChannelTable::Server::Refusal;

}  // namespace channel_table

namespace connection {

using tarvo::dataserver::Connection;

// Answers every call with its sequence number, and counts its wakes.
class EchoCalls final : public tarvo::dataserver::CallHandler {
 public:
  // Echoing the sequence lets a test check both that a call was answered and in which order,
  // without any channel table behind the connection.
  void answer(const DispatchFrame& frame, DispatchWriter& out) override {
    out.add_long(static_cast<int32_t>(frame.sequence));
  }
  void after_wake(Clock::time_point) override { ++wakes; }
  // Atomic because the serving thread counts while the test's thread reads.
  std::atomic<int> wakes{0};
};

// A whole call without arguments. The bytes are copied out because a span owns nothing and the
// writer ends with this function.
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
  // Limits and the stop signal must be ready before the thread starts, since serve() reads them
  // from there without a lock. Both socket ends are non-blocking: fds[0] goes to the connection,
  // fds[1] stays with the test.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[1];
    // Short enough that the unfinished-frame test ends quickly, yet ten times the 20 ms pause with
    // which another test splits a frame, so that pause does not count as a timeout.
    shared_.limits.frameTimeoutMs = 200;
    shared_.limits.maxBufferedBytes = size_t{1} << 20;
    ASSERT_EQ(shared_.stop.open(), 0);
    connection_ = std::make_unique<Connection>(fds[0], 9, shared_);
    // end_ is written on the serving thread, so it may be read only after a join, which is what
    // ended() does.
    thread_ = std::thread([this] { end_ = connection_->serve(calls_); });
  }
  // Raising stop makes serve() return in tests that leave the connection running. The join must
  // come before the buffer and socket are given up, as the serving thread uses both until then.
  void TearDown() override {
    shared_.stop.raise();
    // Tests that called ended() have joined already, and joining a second time would throw.
    if (thread_.joinable()) thread_.join();
    connection_->release_buffer();
    connection_->close();
    ::close(client_);
  }
  // The test frames are small, so a single non-blocking send is expected to take them whole.
  // MSG_NOSIGNAL turns a closed peer into a failed check instead of a SIGPIPE that would kill the
  // test program.
  void send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The sequence numbers of the next n answers.
  std::vector<int32_t> answers(size_t n) {
    // Bytes are gathered across reads because an answer may arrive in pieces or several at once.
    // What is left over goes with this call, so a test asks for as many answers as it has calls
    // outstanding.
    std::vector<int32_t> got;
    std::vector<uint8_t> in;
    // If answers stay away, the list comes back short and the caller's comparison fails instead of
    // the test hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      uint8_t buffer[4096];
      ssize_t r = ::recv(client_, buffer, sizeof buffer, 0);
      if (r > 0) in.insert(in.end(), buffer, buffer + r);
      size_t size = 0;
      // Takes every whole frame gathered so far. A frame whose size is known but whose end has not
      // arrived stays in the buffer for the next read.
      while (dispatch_frame_size(in, &size) == DISPATCH_FRAME_OK && in.size() >= size) {
        DispatchFrame f;
        EXPECT_EQ(dispatch_parse(std::span<const uint8_t>(in).first(size), &f), DISPATCH_FRAME_OK);
        got.push_back(f.values[0].l);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
      }
      // The socket does not block, so an empty read returns at once. The pause keeps the loop from
      // spinning.
      if (r <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  }
  // Waits for serve() to return by itself, so call it once, and only after something that ends the
  // connection. The join also makes reading end_ free of a race.
  Connection::End ended() {
    thread_.join();
    return end_;
  }

  // Declared before connection_, so it is destroyed after the connection that was built on it.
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
  // Three bytes are less than a whole frame. The pause gives the server time to read them alone,
  // so it has to keep them and join the rest to them.
  send({split.begin(), split.begin() + 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  send({split.begin() + 3, split.end()});
  EXPECT_EQ(answers(1), (std::vector<int32_t>{4}));
  // Three calls sent together and one cut in two make four: the split frame counts once, not once
  // per piece.
  EXPECT_EQ(shared_.counters.calls.load(), 4u);
  EXPECT_TRUE(connection_->activity().answered);
  // The exact number depends on how the bytes happen to be grouped into reads, so the test asks
  // only for at least one.
  EXPECT_GT(calls_.wakes.load(), 0);
}

// Inverting the kind byte leaves the length alone, so the frame arrives whole and is refused for
// its content. The end looks the same as when the peer leaves, with no reason and announced set;
// the badFrames counter tells them apart.
TEST_F(ConnectionTest, ABadFrameEndsItAsSaid) {
  std::vector<uint8_t> bad = call_frame(1);
  bad[4] ^= 0xff;  // the frame's kind
  send(bad);
  Connection::End end = ended();
  EXPECT_EQ(end.why, nullptr);
  EXPECT_TRUE(end.announced);
  EXPECT_EQ(shared_.counters.badFrames.load(), 1u);
}

// Half a frame starts the 200 ms limit and nothing more follows. serve() returns with the buffer
// still counted in bufferedBytes; it is given up later by release_buffer(), which TearDown calls.
TEST_F(ConnectionTest, AFrameLeftUnfinishedEndsItAfterTheTimeout) {
  std::vector<uint8_t> half = call_frame(1);
  half.resize(half.size() / 2);
  send(half);
  Connection::End end = ended();
  EXPECT_STREQ(end.why, "a frame stayed unfinished too long");
  EXPECT_GT(shared_.counters.bufferedBytes.load(), 0u);
}

TEST_F(ConnectionTest, ThePeerLeavingOrTheServerStoppingEndsIt) {
  // One complete call is answered first, so the end of the stream falls between frames and gives
  // no reason to complain. Shutting only the writing side shows the server an end of stream while
  // the test's descriptor stays open.
  send(call_frame(1));
  EXPECT_EQ(answers(1), (std::vector<int32_t>{1}));
  ::shutdown(client_, SHUT_WR);
  Connection::End end = ended();
  EXPECT_EQ(end.why, nullptr);
  EXPECT_TRUE(end.announced);
}

}  // namespace connection

namespace channel_table {

// The server as a channel table sees it: refuses what the test says and
// keeps what it is told.
class FakeServer final : public ChannelTable::Server {
 public:
  // Notes the request before answering, refusals included, so an empty reserved list proves that
  // the table never asked.
  Reservation reserve(size_t count, bool record) override {
    reserved.push_back(count);
    askedToRecord = record;
    return {refusal, 7, 64};
  }
  void count_channels(size_t count) override { counted.push_back(count); }
  void recording_began(const std::string& path) override { began.push_back(path); }
  // The table hands the writer over for good. It is finished here and kept in ended, where a test
  // can count it, until the test clears the list or the fixture goes.
  void recording_ended(std::unique_ptr<RecordingWriter> writer) override {
    writer->finish();
    ended.push_back(std::move(writer));
  }

  Refusal refusal = Refusal::None;
  bool askedToRecord = false;
  std::vector<size_t> reserved, counted;
  std::vector<std::string> began;
  std::vector<std::unique_ptr<RecordingWriter>> ended;
};

// A call frame as a client sends it, parsed; its bytes stay with it.
struct Call {
  // Returning a Call by move keeps the vector's heap block, so whatever in frame points into the
  // bytes stays valid. A copy would get its own block while its frame still pointed to the old
  // one.
  std::vector<uint8_t> bytes;
  DispatchFrame frame;
};

class ChannelTableTest : public ::testing::Test {
 protected:
  // Recording is off by default, so attaches need neither a directory nor a writer thread. The
  // last test switches it on for a table of its own.
  ChannelTableTest() : shared_(nullptr) { shared_.recording.on = false; }

  template <typename Add>
  Call call(int32_t id, Add add) {
    DispatchWriter w;
    w.begin(DispatchKind::Call, id, ++sequence_);
    add(w);
    Call c;
    std::span<const uint8_t> bytes = w.finish();
    c.bytes.assign(bytes.begin(), bytes.end());
    EXPECT_EQ(dispatch_parse(c.bytes, &c.frame), DISPATCH_FRAME_OK);
    return c;
  }
  // The count is separate from the array's length so that a test can make the two disagree, which
  // is how most refused blocks here are made.
  Call put(int32_t channel, double time, int32_t count, const std::vector<float>& v) {
    return call(kDispatchPutData, [&](DispatchWriter& w) {
      w.add_long(channel);
      w.add_double(time);
      w.add_long(count);
      w.add_float_array(v.data(), v.size());
    });
  }
  // Calls the method directly, past answer(). Building and parsing a frame first gives it the
  // array in the form a real call has; it is argument 3, after channel, time and count.
  int32_t put_data(int32_t channel, double time, int32_t count, const std::vector<float>& v) {
    Call c = put(channel, time, count, v);
    return table_.on_PutData(channel, time, count, c.frame.values[3]);
  }
  // What answer() replies to a call, as a long.
  int32_t answered(const Call& c) {
    // answer() adds only the result value, so the caller opens the frame with the call's own id
    // and sequence and finishes it afterwards, as done here.
    DispatchWriter out;
    out.begin(DispatchKind::Result, c.frame.dispatchId, c.frame.sequence);
    table_.answer(c.frame, out);
    std::span<const uint8_t> bytes = out.finish();
    DispatchFrame result;
    EXPECT_EQ(dispatch_parse(bytes, &result), DISPATCH_FRAME_OK);
    EXPECT_EQ(result.count, 1);
    return result.values[0].l;
  }

  tarvo::dataserver::Shared shared_;
  FakeServer server_;
  ChannelTable table_{5, server_, shared_, nullptr};
  uint32_t sequence_ = 0;
};

TEST_F(ChannelTableTest, AllocateChannelsWithinRangeAndAsTheServerAllows) {
  EXPECT_EQ(table_.on_AllocateChannels(0), DATASERVER_ERR_RANGE);
  EXPECT_EQ(table_.on_AllocateChannels(1025), DATASERVER_ERR_RANGE);
  // The range 1 to 1024 is checked before the server is asked, so a bad count reserves nothing.
  EXPECT_TRUE(server_.reserved.empty());
  struct {
    Refusal refusal;
    int32_t result;
  } rows[] = {{Refusal::Closing, DATASERVER_ERR_RANGE},
              {Refusal::Channels, DATASERVER_ERR_RANGE},
              {Refusal::Recordings, DATASERVER_ERR_RECORDING}};
  // Whatever the refusal, the table stays empty and the server is told of no channels. Closing and
  // a lack of channels look alike to the client; a lack of recordings has its own code.
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.refusal));
    server_.refusal = row.refusal;
    EXPECT_EQ(table_.on_AllocateChannels(3), row.result);
    EXPECT_TRUE(table_.channels().empty());
    EXPECT_TRUE(server_.counted.empty());
  }
  server_.refusal = Refusal::None;
  EXPECT_EQ(table_.on_AllocateChannels(1024), DATASERVER_OK);
  EXPECT_FALSE(server_.askedToRecord);
  EXPECT_EQ(table_.channels().size(), 1024u);
  // Reserved through the end of the old attach, then held.
  EXPECT_EQ(server_.counted, (std::vector<size_t>{1024, 1024}));
  EXPECT_EQ(table_.on_ReleaseChannels(), DATASERVER_OK);
  EXPECT_TRUE(table_.channels().empty());
  EXPECT_EQ(server_.counted.back(), 0u);
}

// Before an attach even channel 0 does not exist. With two channels, -1 and 2 are the nearest
// indices outside the valid 0 and 1.
TEST_F(ChannelTableTest, SetCallsChangeOnlyAllocatedChannels) {
  EXPECT_EQ(table_.on_SetChannelId(0, "k"), DATASERVER_ERR_CHANNEL);
  ASSERT_EQ(table_.on_AllocateChannels(2), DATASERVER_OK);
  EXPECT_EQ(table_.on_SetChannelParams(1, "U1", "V", 1000, 2, 3, 4), DATASERVER_OK);
  EXPECT_EQ(table_.on_SetChannelDevice(1, "dev"), DATASERVER_OK);
  EXPECT_EQ(table_.on_SetChannelState(1, 3), DATASERVER_OK);
  EXPECT_EQ(table_.on_SetChannelId(1, "key"), DATASERVER_OK);
  for (int32_t bad : {-1, 2})
    EXPECT_EQ(table_.on_SetChannelState(bad, 1), DATASERVER_ERR_CHANNEL) << bad;
  const ChannelInfo& info = table_.channels()[1];
  EXPECT_EQ(info.name, "U1");
  EXPECT_EQ(info.unit, "V");
  EXPECT_EQ(info.device, "dev");
  EXPECT_EQ(info.key, "key");
  EXPECT_EQ(info.samplingFrequency, 1000);
  EXPECT_EQ(info.constant, 4);
  EXPECT_EQ(info.state, 3);
  EXPECT_EQ(table_.channels()[0].name, "");
}

TEST_F(ChannelTableTest, PutDataIsCheckedAndCountedWhileRecordingIsStopped) {
  const std::vector<float> two{1, 2};
  EXPECT_EQ(put_data(0, 1.0, 2, two), DATASERVER_ERR_CHANNEL);
  ASSERT_EQ(table_.on_AllocateChannels(4), DATASERVER_OK);
  // The array holds two values in every row, so counts of 1 and -2 both disagree with it. NaN and
  // infinity are refused as times although their count is right.
  struct {
    const char* name;
    int32_t count;
    double time;
    int32_t result;
  } rows[] = {{"count too small", 1, 2.0, DATASERVER_ERR_ARGS},
              {"negative count", -2, 3.0, DATASERVER_ERR_ARGS},
              {"no time", 2, std::nan(""), DATASERVER_ERR_ARGS},
              {"time at infinity", 2, std::numeric_limits<double>::infinity(), DATASERVER_ERR_ARGS},
              {"taken", 2, 4.0, DATASERVER_OK}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(put_data(0, row.time, row.count, two), row.result);
  }
  EXPECT_EQ(shared_.counters.values.load(), 2u);
  EXPECT_EQ(shared_.counters.unrecordedValues.load(), 2u);
  // Refused values are counted by the array's length, not by the count the client claimed: two for
  // the put before the attach and two for each of four bad rows make 10.
  EXPECT_EQ(shared_.counters.refusedValues.load(), 10u);
}

// The puts go through answered() so that the table sees a sequence of calls, as from a client
// sending one block channel by channel. The first put is refused because it claims 3 values and
// carries 2; those to channels 2 and 3 are correct in themselves and fail only as part of the same
// block.
TEST_F(ChannelTableTest, TheRestOfARefusedBlockIsRefusedAlikeUntilAnotherCall) {
  ASSERT_EQ(table_.on_AllocateChannels(4), DATASERVER_OK);
  const std::vector<float> two{1, 2};
  // Channel 1 of block 5.0 is refused; its higher channels go with it, a
  // lower one or another block is judged anew.
  EXPECT_EQ(answered(put(1, 5.0, 3, two)), DATASERVER_ERR_ARGS);
  EXPECT_EQ(answered(put(2, 5.0, 2, two)), DATASERVER_ERR_ARGS);
  EXPECT_EQ(answered(put(3, 5.0, 2, two)), DATASERVER_ERR_ARGS);
  EXPECT_EQ(answered(put(0, 5.0, 2, two)), DATASERVER_OK);
  EXPECT_EQ(answered(put(1, 6.0, 3, two)), DATASERVER_ERR_ARGS);
  EXPECT_EQ(answered(put(2, 7.0, 2, two)), DATASERVER_OK);
  // Any other call ends the block.
  EXPECT_EQ(answered(put(1, 8.0, 3, two)), DATASERVER_ERR_ARGS);
  EXPECT_EQ(answered(call(kDispatchCheckServer, [](DispatchWriter&) {})), DATASERVER_OK);
  EXPECT_EQ(answered(put(2, 8.0, 2, two)), DATASERVER_OK);
  // A block without a time is the same block as a refused one without.
  EXPECT_EQ(answered(put(1, std::nan(""), 2, two)), DATASERVER_ERR_ARGS);
  EXPECT_EQ(answered(put(2, std::nan(""), 2, two)), DATASERVER_ERR_ARGS);
  EXPECT_EQ(answered(put(3, 9.0, 2, two)), DATASERVER_OK);
  // Seven puts of two values were refused: three at 5.0, one each at 6.0 and 8.0, and two without
  // a time. The four accepted ones make the 8 below.
  EXPECT_EQ(shared_.counters.refusedValues.load(), 14u);
  EXPECT_EQ(shared_.counters.values.load(), 8u);
}

// Each mistake gets an ordinary result frame, so the client can go on. A count of 2 sent as a
// double is refused although its value would do: the argument's type must match, as the same call
// with a long shows.
TEST_F(ChannelTableTest, UnknownCallsAndMismatchedArgumentsAreAnswered) {
  EXPECT_EQ(answered(call(999, [](DispatchWriter&) {})), DATASERVER_ERR_UNKNOWN);
  EXPECT_EQ(answered(call(kDispatchAllocateChannels, [](DispatchWriter& w) { w.add_double(2); })),
            DATASERVER_ERR_ARGS);
  EXPECT_EQ(answered(call(kDispatchAllocateChannels, [](DispatchWriter& w) { w.add_long(2); })),
            DATASERVER_OK);
  EXPECT_EQ(table_.channels().size(), 2u);
}

// With recording on, an attach opens a file through the slot and the server
// hears of it; the next attach or a release ends it.
TEST_F(ChannelTableTest, EachAttachRecordsToAFileOfItsOwn) {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char pattern[] = "parts-test-XXXXXX";  // in the build tree, where the test runs
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = std::filesystem::absolute(pattern).string();
  {
    // Declared before the table, so the table is destroyed first while the thread it records
    // through still exists.
    WriterThread writer;
    shared_.place.thread = &writer;
    shared_.place.dir = dir;
    shared_.place.maxQueuedBytesPerRecording = size_t{1} << 20;
    shared_.place.maxQueuedBytes = size_t{1} << 20;
    shared_.recording.on = true;
    // The fixture's table is number 5. This one is 6, and that number must turn up in the
    // recording's file name.
    ChannelTable table(6, server_, shared_, nullptr);
    ASSERT_EQ(table.on_AllocateChannels(2), DATASERVER_OK);
    EXPECT_TRUE(server_.askedToRecord);
    ASSERT_EQ(server_.began.size(), 1u);
    EXPECT_NE(server_.began[0].find("-client6"), std::string::npos) << server_.began[0];
    // A second attach without a release ends the first recording before the new one counts: two
    // begun, one ended. The release then ends the second.
    ASSERT_EQ(table.on_AllocateChannels(1), DATASERVER_OK);
    EXPECT_EQ(server_.began.size(), 2u);
    EXPECT_EQ(server_.ended.size(), 1u);
    EXPECT_EQ(table.on_ReleaseChannels(), DATASERVER_OK);
    EXPECT_FALSE(table.recording());
    EXPECT_EQ(server_.ended.size(), 2u);
    // server_ outlives this block but the WriterThread does not, so the finished recordings are
    // destroyed here, while their thread is still there.
    server_.ended.clear();
    writer.drain();
  }
  // Ending a recording leaves its file in place, so both attaches must have left one on disk
  // before the directory is removed.
  for (const std::string& path : server_.began) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  std::filesystem::remove_all(dir);
}

}  // namespace channel_table

}  // namespace parts_test
