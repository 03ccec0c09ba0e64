// The feed thread: the calls reach the control in the order the window asked
// for them, with every value, whether they run on the feed thread or on the
// window thread; a refused PutData ends only its own block; a control that
// stops answering leaves the window's calls free; and a call on a server
// that never answers ends at once when its owner cancels it.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "bridge/dispatch_transport.h"
#include "bridge/feed_worker.h"
#include "bridge/sample_queue.h"
#include "bridge/server_table.h"
#include "bridge/velk_server_ctrl.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::DATASERVER_ERR_UNKNOWN;
using tarvo::bridge::DISPATCH_ERR_ARGS;
using tarvo::bridge::DISPATCH_ERR_CANCELLED;
using tarvo::bridge::DISPATCH_ERR_CLOSED;
using tarvo::bridge::DISPATCH_ERR_IO;
using tarvo::bridge::DISPATCH_ERR_PROTOCOL;
using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::dispatch_frame_size;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchArg;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchRequest;
using tarvo::bridge::DispatchTransport;
using tarvo::bridge::DispatchWriter;
using tarvo::bridge::FeedTable;
using tarvo::bridge::FeedWorker;
using tarvo::bridge::kCapabilityRefusalEndsBlock;
using tarvo::bridge::kDispatchCheckServer;
using tarvo::bridge::kDispatchGetCapabilities;
using tarvo::bridge::kDispatchPutData;
using tarvo::bridge::kMaxFloatArray;
using tarvo::bridge::PutDataCall;
using tarvo::bridge::SampleQueue;
using tarvo::bridge::ServerChannelTable;
using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceSettings;

namespace {

struct Call {
  Call(std::string name_, int32_t channel_ = -1, double time_ = 0, std::vector<float> values_ = {})
      : name(std::move(name_)), channel(channel_), time(time_), values(std::move(values_)) {}
  std::string name;
  int32_t channel;
  double time;
  std::vector<float> values;
  bool operator==(const Call&) const = default;
};

// Records every call under its own lock, so that the test thread may read
// while the feed thread calls. PutData can be held at a gate, and refused
// for one channel of one block.
class LoggingControl : public CVelkServerCtrl {
 public:
  struct Log {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Call> calls;
    bool gateOpen = true;
    int refuseChannel = -1;
    int refuseAtPut = -1;  // the PutData of that index (counted from 0) is refused
    int puts = 0;
    bool inPutData = false;

    std::vector<Call> Calls() {
      std::lock_guard g(lock);
      return calls;
    }
    void SetGate(bool open) {
      std::lock_guard g(lock);
      gateOpen = open;
      changed.notify_all();
    }
    bool WaitInPutData() {
      std::unique_lock g(lock);
      return changed.wait_for(g, std::chrono::seconds(10), [&] { return inPutData; });
    }
  };

  explicit LoggingControl(Log& log) : log(log) {}
  bool Create(uint32_t) override { return Add({"Create"}), true; }
  void DestroyWindow() override { Add({"DestroyWindow"}); }
  bool IsCreated() const override { return true; }
  int32_t PutData(int32_t channel, double time, int32_t count, const float* values) override {
    std::unique_lock g(log.lock);
    log.inPutData = true;
    log.changed.notify_all();
    log.changed.wait(g, [&] { return log.gateOpen; });
    log.inPutData = false;
    log.calls.push_back({"PutData", channel, time, std::vector<float>(values, values + count)});
    const int index = log.puts++;
    return index == log.refuseAtPut && channel == log.refuseChannel ? 1 : 0;
  }
  int32_t ReleaseChannels() override { return Add({"ReleaseChannels"}); }
  int32_t AllocateChannels(int32_t count) override { return Add({"AllocateChannels", count}); }
  int32_t SetChannelParams(int32_t c, std::string_view, std::string_view, float, float, float,
                           float) override {
    return Add({"SetChannelParams", c});
  }
  int32_t CheckServer() override { return Add({"CheckServer"}); }
  double GetServerTime() override { return Add({"GetServerTime"}), 1700000000.5; }
  int32_t SetChannelDevice(int32_t c, std::string_view) override {
    return Add({"SetChannelDevice", c});
  }
  int32_t SetChannelState(int32_t c, int32_t) override { return Add({"SetChannelState", c}); }
  int32_t SetChannelId(int32_t c, std::string_view) override { return Add({"SetChannelId", c}); }

 private:
  int32_t Add(Call c) {
    std::lock_guard g(log.lock);
    log.calls.push_back(std::move(c));
    return 0;
  }
  Log& log;
};

// A device of 8 channels (2 modules), channel 5 off, at 25 kHz.
std::shared_ptr<const FeedTable> Table() {
  DeviceSettings s;
  s.channelCount = 8;
  s.moduleCount = 2;
  s.frequency = 25000;
  for (ChannelSettings& c : s.channels) c.resolution = 0.5f;
  s.channels[5].enabled = false;
  return std::make_shared<FeedTable>(ServerChannelTable::Of(s, 1234));
}

// Attach, blocks of 7 x frames, a check, a detach; what the control saw.
std::vector<Call> Session(bool ownThread, LoggingControl::Log& log, std::vector<size_t> frames) {
  FeedWorker worker(ownThread);
  auto table = Table();
  EXPECT_TRUE(worker.Attach(std::make_unique<LoggingControl>(log), 1000, table));
  int32_t next = 0;
  for (size_t n : frames) {
    std::vector<int32_t> block(n * 7);
    std::iota(block.begin(), block.end(), next);
    next += static_cast<int32_t>(block.size());
    worker.PushBlock(block, table);
    EXPECT_TRUE(block.empty());
  }
  worker.Check();
  worker.Detach();
  EXPECT_EQ(worker.State(), FeedWorker::Attachment::Detached);
  return log.Calls();
}

class FeedWorkerOrder : public ::testing::TestWithParam<bool> {};

TEST_P(FeedWorkerOrder, EveryCallInOrderWithEveryValue) {
  LoggingControl::Log log;
  const std::vector<size_t> frames = {250, 1, 4000, 250};
  Session(GetParam(), log, frames);
  // The worker is gone: every call it was given has been made.
  const std::vector<Call> calls = log.Calls();

  std::vector<std::string> names;
  for (const Call& c : calls) names.push_back(c.name);
  std::vector<std::string> expected = {"Create", "AllocateChannels"};
  for (int c = 0; c < 8; ++c) {
    for (const char* n :
         {"SetChannelParams", "SetChannelId", "SetChannelDevice", "SetChannelState"})
      expected.push_back(n);
    if (c != 5) expected.push_back("PutData");
  }
  expected.push_back("GetServerTime");
  for (size_t b = 0; b < frames.size(); ++b)
    for (int k = 0; k < 7; ++k) expected.push_back("PutData");
  for (const char* n : {"CheckServer", "ReleaseChannels", "DestroyWindow"}) expected.push_back(n);
  ASSERT_EQ(names, expected);

  // Each enabled channel got its own values of every frame, in order, and
  // the block times advance by the frames given from the server's second.
  const int channels[] = {0, 1, 2, 3, 4, 6, 7};
  size_t first = 2 + 8 * 4 + 7 + 1;
  int64_t frameBase = 0;
  for (size_t b = 0; b < frames.size(); ++b) {
    frameBase += static_cast<int64_t>(frames[b]);
    for (int k = 0; k < 7; ++k) {
      const Call& c = calls[first + b * 7 + static_cast<size_t>(k)];
      SCOPED_TRACE("block " + std::to_string(b) + " channel " + std::to_string(channels[k]));
      EXPECT_EQ(c.channel, channels[k]);
      EXPECT_NEAR(c.time, 1700000000.0 + static_cast<double>(frameBase) / 25000.0, 1e-6);
      ASSERT_EQ(c.values.size(), frames[b]);
      const int64_t startFrame = frameBase - static_cast<int64_t>(frames[b]);
      for (size_t f = 0; f < frames[b]; ++f)
        ASSERT_EQ(c.values[f],
                  static_cast<float>((startFrame + static_cast<int64_t>(f)) * 7 + k) * 0.5f)
            << "frame " << f;
    }
  }
}

// While pumping, the feed thread takes the sample queue on its own schedule:
// the values reach the server while nobody on the window's side does
// anything, none is lost, and a stop with drain hands over the rest.
TEST(FeedWorkerPump, TheFeedThreadTakesTheQueueWithoutTheWindow) {
  LoggingControl::Log log;
  FeedWorker worker(true);
  auto table = Table();  // 7 values a frame at 25 kHz
  ASSERT_TRUE(worker.Attach(std::make_unique<LoggingControl>(log), 1000, table));
  SampleQueue queue;
  queue.Clear(7, SampleQueue::BoundFor(table->sampleRate, 7));
  worker.StartPumping(queue, table);
  // 0.5 s of the stream as the link delivers it, 250 frames every 10 ms.
  constexpr int kMessages = 50;
  constexpr size_t kFrames = 250;
  std::vector<int32_t> message(kFrames * 7);
  size_t mostQueued = 0;
  for (int m = 0; m < kMessages; ++m) {
    std::iota(message.begin(), message.end(), static_cast<int32_t>(m * message.size()));
    queue.Append(message.data(), message.size());
    mostQueued = std::max(mostQueued, queue.Size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken as it came: never more than a few runs' worth waited.
  EXPECT_LT(mostQueued, message.size() * 20);
  size_t delivered = 0;
  for (const Call& c : log.Calls())
    if (c.name == "PutData" && c.channel == 0 && c.values.size() > 1) delivered += c.values.size();
  EXPECT_GT(delivered, 0u) << "nothing reached the server while the window was idle";
  queue.Append(message.data(), message.size());  // the last message, left for the drain
  worker.StopPumping(true);
  for (int i = 0; i < 1000 && !worker.Settle(); ++i) {
  }
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(queue.Lost(), 0u);
  std::vector<float> channel0;
  for (const Call& c : log.Calls())
    if (c.name == "PutData" && c.channel == 0 && c.values.size() > 1)
      channel0.insert(channel0.end(), c.values.begin(), c.values.end());
  ASSERT_EQ(channel0.size(), (kMessages + 1) * kFrames);
  for (size_t f = 0; f < kMessages * kFrames; ++f)
    ASSERT_EQ(channel0[f], static_cast<float>(f * 7) * 0.5f) << "frame " << f;
  // Stopped: what comes later stays queued.
  queue.Append(message.data(), message.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(queue.Size(), message.size());
}

// One stream clock: the time the window reads is the one that stamped the
// last block, a stream resumed within the server's same second goes on from
// where the lost one ended, and the pump runs measured are the feed
// thread's own, made while the window did nothing.
TEST(FeedWorkerPump, TheWindowReadsTheClockThatStampsTheBlocks) {
  LoggingControl::Log log;  // the server's time stays 1700000000.5
  FeedWorker worker(true);
  auto table = Table();
  ASSERT_TRUE(worker.Attach(std::make_unique<LoggingControl>(log), 1000, table));
  SampleQueue queue;
  std::vector<int32_t> message(250 * 7, 3);  // 10 ms
  for (int stream = 0; stream < 2; ++stream) {
    SCOPED_TRACE(stream);
    worker.Sync();
    queue.Clear(7, SampleQueue::BoundFor(table->sampleRate, 7));
    worker.StartPumping(queue, table);
    for (int m = 0; m < 20; ++m) {
      queue.Append(message.data(), message.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.StopPumping(true);
    for (int i = 0; i < 1000 && !worker.Settle(); ++i) {
    }
    const unsigned long long runs = std::strtoull(worker.PumpReport().c_str(), nullptr, 10);
    EXPECT_GT(runs, 0u) << worker.PumpReport();
    const double end = 1700000000.0 + (stream + 1) * 20 * 250 / 25000.0;
    EXPECT_NEAR(worker.StreamTime(), end, 1e-6);
  }
  double last = 0.0;
  for (const Call& c : log.Calls()) {
    if (c.name != "PutData" || c.values.size() < 2) continue;
    EXPECT_GE(c.time, last);
    last = c.time;
  }
  EXPECT_EQ(last, worker.StreamTime());
}

// The queue's bound holds 5 s of the stream, within a floor of one frame
// and the ceiling of 5 s of the top rate; without a rate, the old bound.
TEST(SampleQueueBound, FiveSecondsOfTheStreamWithinTheCeiling) {
  struct Row {
    const char* name;
    float rate;
    uint32_t perFrame;
    size_t bound;
  } rows[] = {
      {"56 channels at 400 kHz, the ceiling", 400000.0f, 56, 112000000},
      {"56 channels at 25 kHz", 25000.0f, 56, 7000000},
      {"one channel at 25 kHz", 25000.0f, 1, 125000},
      {"7 channels at 100 kHz", 100000.0f, 7, 3500000},
      {"a rate above the top one", 1e9f, 56, SampleQueue::kMaxCapacity},
      {"a tiny stream keeps one frame", 0.1f, 3, 3},
      {"no channel", 25000.0f, 0, 125000},
      {"no rate", 0.0f, 56, SampleQueue::kDefaultCapacity},
      {"a negative rate", -25000.0f, 56, SampleQueue::kDefaultCapacity},
      {"not a number", std::nanf(""), 4, SampleQueue::kDefaultCapacity},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SampleQueue::BoundFor(row.rate, row.perFrame), row.bound);
  }
  // Clear takes the bound on.
  SampleQueue queue(10);
  queue.Clear(4, SampleQueue::BoundFor(25000.0f, 4));
  EXPECT_EQ(queue.Capacity(), 500000u);
}

INSTANTIATE_TEST_SUITE_P(Runner, FeedWorkerOrder, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "FeedThread" : "WindowThread";
                         });

TEST(FeedWorkerTest, RefusedPutDataEndsOnlyItsOwnBlock) {
  LoggingControl::Log log;
  log.refuseAtPut = 7 + 7 + 2;  // the priming values, the first block, then channel 2 of the second
  log.refuseChannel = 2;
  Session(true, log, {10, 10, 10});
  std::vector<int32_t> channels;
  for (const Call& c : log.Calls())
    if (c.name == "PutData" && c.values.size() == 10) channels.push_back(c.channel);
  const std::vector<int32_t> all = {0, 1, 2, 3, 4, 6, 7};
  std::vector<int32_t> expected = all;
  expected.insert(expected.end(), {0, 1, 2});
  expected.insert(expected.end(), all.begin(), all.end());
  EXPECT_EQ(channels, expected);
}

// With PutData held, every call of the window returns, and the window's view
// stays consistent; once the control answers again, the work is done in order.
TEST(FeedWorkerTest, AStalledControlLeavesTheWindowFree) {
  LoggingControl::Log log;
  FeedWorker worker(true);
  auto table = Table();
  ASSERT_TRUE(worker.Attach(std::make_unique<LoggingControl>(log), 1000, table));
  log.SetGate(false);
  std::vector<int32_t> block(70, 1);
  worker.PushBlock(block, table);
  ASSERT_TRUE(log.WaitInPutData());
  block.assign(70, 2);
  worker.PushBlock(block, table);

  worker.Check();  // queued behind the blocks: no answer yet
  EXPECT_EQ(worker.State(), FeedWorker::Attachment::Attached);
  EXPECT_FALSE(worker.Settle());
  worker.Check();  // the first check is still out: not asked twice
  worker.Detach();
  EXPECT_EQ(worker.State(), FeedWorker::Attachment::Detached);
  EXPECT_FALSE(worker.Register(table));  // detached: nothing queued

  log.SetGate(true);
  EXPECT_TRUE([&] {
    for (int i = 0; i < 10000 && !worker.Settle(); ++i) {
    }
    return worker.Settle();
  }());
  size_t checks = 0, puts = 0;
  for (const Call& c : log.Calls()) {
    checks += c.name == "CheckServer";
    puts += c.name == "PutData" && c.values.size() == 10;
  }
  EXPECT_EQ(checks, 1u);
  EXPECT_EQ(puts, 14u);
  EXPECT_EQ(log.Calls().back().name, "DestroyWindow");
}

// A listening Unix-domain socket in a directory of its own, gone with it.
struct Listener {
  explicit Listener(const char* name = "s") {
    if (!::mkdtemp(pattern)) return;
    dir = pattern;
    path = (dir / name).string();
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ready =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0;
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  char pattern[32] = "/tmp/tarvo-transport-XXXXXX";
  std::filesystem::path dir;
  std::string path;
  int fd = -1;
  bool ready = false;
};

// A server that accepts and never answers: a call waits on it until its
// owner cancels it, and then fails at once and closes the transport.
TEST(DispatchTransportCancel, ACancelledCallEndsAtOnce) {
  Listener listener;
  ASSERT_TRUE(listener.ready);
  const std::string& path = listener.path;
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(cancel, 0);

  struct Row {
    const char* name;
    bool array;  // a PutData of 4 Mi floats, which a silent server never reads whole
  } rows[] = {{"waiting for the answer", false}, {"waiting to send", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t error = 0;
    // An hour: only the cancel can end the call while the test runs.
    auto t = DispatchTransport::connect(path, 3600 * 1000, &error, cancel);
    ASSERT_TRUE(t) << error;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint64_t one = 1;
      EXPECT_EQ(::write(cancel, &one, sizeof one), 8);
    });
    std::vector<float> values(row.array ? kMaxFloatArray : 0, 1.0f);
    const DispatchArg args[] = {DispatchArg::Long(0), DispatchArg::Double(0),
                                DispatchArg::Long(static_cast<int32_t>(values.size())),
                                DispatchArg::Floats(values.data(), values.size())};
    EXPECT_EQ(t->call_long(kDispatchPutData, args), DISPATCH_ERR_CANCELLED);
    EXPECT_FALSE(t->is_open());
    EXPECT_EQ(t->call_long(kDispatchCheckServer, {}), DISPATCH_ERR_CLOSED);
    canceller.join();
    uint64_t count;
    ASSERT_EQ(::read(cancel, &count, sizeof count), 8);  // ready for the next row
  }
  ::close(cancel);
}

// A batch of calls sent ahead: the server reads every call of the batch
// before it answers any (a client that waited for each answer would never
// get one), and the answers come back to their calls in order.
TEST(DispatchTransportAhead, EveryCallGoesOutBeforeTheFirstAnswer) {
  constexpr int32_t kClose = 1000;  // the server closes instead of answering
  constexpr int32_t kWrong = 1001;  // the answer names another sequence
  struct Row {
    const char* name;
    size_t tooLarge;               // index of a call whose array cannot be sent; 9 for none
    std::vector<int32_t> answers;  // per call the server reads
    std::vector<int32_t> results;  // what the client reports per call
    bool open;
  } rows[] = {
      {"all accepted", 9, {0, 0, 0}, {0, 0, 0}, true},
      {"a refusal", 9, {0, -5, -5}, {0, -5, -5}, true},
      {"closed after one answer",
       9,
       {0, kClose, kClose},
       {0, DISPATCH_ERR_IO, DISPATCH_ERR_IO},
       false},
      {"an answer out of step",
       9,
       {0, kWrong, 0},
       {0, DISPATCH_ERR_PROTOCOL, DISPATCH_ERR_PROTOCOL},
       false},
      {"an argument too large ends the batch unsent",
       1,
       {0},
       {0, DISPATCH_ERR_ARGS, DISPATCH_ERR_ARGS},
       true},
  };
  Listener listener;
  ASSERT_TRUE(listener.ready);

  const std::vector<float> small(4000, 0.5f);
  const std::vector<float> huge(kMaxFloatArray + 1, 0.5f);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::thread server([&] {
      int fd = ::accept(listener.fd, nullptr, nullptr);
      ASSERT_GE(fd, 0);
      std::vector<uint8_t> in;
      std::vector<DispatchFrame> calls;
      uint8_t chunk[65536];
      while (calls.size() < row.answers.size()) {
        size_t size = 0;
        if (dispatch_frame_size(in, &size) == DISPATCH_FRAME_OK && in.size() >= size) {
          DispatchFrame f;
          ASSERT_EQ(dispatch_parse({in.data(), size}, &f), DISPATCH_FRAME_OK);
          calls.push_back(f);
          in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
          continue;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0);
        in.insert(in.end(), chunk, chunk + n);
      }
      DispatchWriter w;
      for (size_t i = 0; i < calls.size(); ++i) {
        if (row.answers[i] == kClose) break;
        const uint32_t sequence = calls[i].sequence + (row.answers[i] == kWrong ? 7 : 0);
        w.begin(DispatchKind::Result, calls[i].dispatchId, sequence);
        w.add_long(row.answers[i] == kWrong ? 0 : row.answers[i]);
        const std::span<const uint8_t> out = w.finish();
        // A client that found an answer out of step has closed by now.
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
      }
      // Whatever else came stays unread: the client has what it needs.
      ::shutdown(fd, SHUT_WR);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(fd);
    });
    int32_t error = 0;
    auto t = DispatchTransport::connect(listener.path, 5000, &error);
    ASSERT_TRUE(t) << error;
    std::vector<std::array<DispatchArg, 4>> args;
    std::vector<DispatchRequest> calls;
    for (size_t i = 0; i < 3; ++i) {
      const std::vector<float>& v = i == row.tooLarge ? huge : small;
      args.push_back({DispatchArg::Long(static_cast<int32_t>(i)), DispatchArg::Double(1.5),
                      DispatchArg::Long(static_cast<int32_t>(v.size())),
                      DispatchArg::Floats(v.data(), v.size())});
    }
    for (const auto& a : args) calls.push_back({kDispatchPutData, a});
    std::vector<int32_t> results(3, 12345);
    EXPECT_EQ(t->call_ahead(calls, results.data()), row.answers.size());
    EXPECT_EQ(results, row.results);
    server.join();
    EXPECT_EQ(t->is_open(), row.open);
  }
}

// A data server on the control's own socket, scripted: it answers
// GetCapabilities with capabilities (an older server, its error for an
// unknown call), refuses the PutData of channel 1, and notes whether a
// PutData had others behind it before it was answered (sent ahead).
struct ScriptedServer {
  ScriptedServer(int listener, int32_t capabilities_) : capabilities(capabilities_) {
    thread = std::thread([this, listener] { Serve(listener); });
  }
  ~ScriptedServer() { Join(); }
  // Once the client has closed: everything the server saw is the test's.
  void Join() {
    if (thread.joinable()) thread.join();
  }
  void Serve(int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> in;
    uint8_t chunk[65536];
    for (;;) {
      size_t size = 0;
      if (dispatch_frame_size(in, &size) != DISPATCH_FRAME_OK || in.size() < size) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.insert(in.end(), chunk, chunk + n);
        continue;
      }
      DispatchFrame f;
      if (dispatch_parse({in.data(), size}, &f) != DISPATCH_FRAME_OK) break;
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
      int32_t answer = 0;
      if (f.dispatchId == kDispatchGetCapabilities) answer = capabilities;
      if (f.dispatchId == kDispatchPutData) {
        puts.push_back(f.values[0].l);
        // A client that waits for each answer has nothing more on the way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!in.empty() || ::recv(fd, chunk, 1, MSG_PEEK | MSG_DONTWAIT) > 0) sentAhead = true;
        answer = f.values[0].l >= 1 ? 1 : 0;
      }
      DispatchWriter w;
      w.begin(DispatchKind::Result, f.dispatchId, f.sequence);
      w.add_long(answer);
      const std::span<const uint8_t> out = w.finish();
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  }
  const int32_t capabilities;
  std::vector<int32_t> puts;  // PutData channels, in order
  bool sentAhead = false;
  std::thread thread;
};

// A block's PutData calls go ahead only to a server that says, asked at
// attach, that it keeps the refusal rule; to any other (an older one, which
// does not know the call) one at a time, so that none after a refused one
// reaches it.
TEST(ServerCapabilities, CallsGoAheadOnlyToAServerThatKeepsTheRefusalRule) {
  struct Row {
    const char* name;
    int32_t capabilities;
    bool ahead;
  } rows[] = {
      {"a server that keeps the rule", kCapabilityRefusalEndsBlock, true},
      {"an older server", DATASERVER_ERR_UNKNOWN, false},
      {"a server that does not keep it", 0, false},
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = runtime ? runtime : "";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Listener listener(CVelkServerCtrl::GetClsid());
    ASSERT_TRUE(listener.ready);
    ::setenv("XDG_RUNTIME_DIR", listener.dir.c_str(), 1);
    std::vector<int32_t> puts;
    bool sentAhead = false;
    {
      ScriptedServer server(listener.fd, row.capabilities);
      CVelkServerCtrl control;
      ASSERT_TRUE(control.Create(1000));
      EXPECT_EQ(control.SendsAhead(), row.ahead);
      const std::vector<float> values(100, 0.5f);
      std::vector<PutDataCall> calls;
      for (int32_t c = 0; c < 4; ++c) calls.push_back({c, 1.5, 100, values.data()});
      EXPECT_EQ(control.PutDataBlock(calls), 1u);  // channel 0 only
      control.DestroyWindow();
      server.Join();
      puts = server.puts;
      sentAhead = server.sentAhead;
    }
    const std::vector<int32_t> expected =
        row.ahead ? std::vector<int32_t>{0, 1, 2, 3} : std::vector<int32_t>{0, 1};
    EXPECT_EQ(puts, expected);
    EXPECT_EQ(sentAhead, row.ahead);
  }
  if (runtime)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
