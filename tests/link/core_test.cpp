// The protocol core without sockets: the receive path, sample decoding, id
// allocation, the request rules and the time-outs, with bytes fed by the
// test and time from a scripted clock, so no test waits for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fake_device.h"
#include "link/core.h"
#include "link/link.h"

using namespace tarvo::link::wire;
using namespace std::chrono_literals;
using tarvo::link::core::Channel;
using tarvo::link::core::TimePoint;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps what the core sends; fails every send while fail is set. on_send
// plays the device: it runs for every message sent, and may feed answers.
struct Recorder final : tarvo::link::core::Output {
  std::mutex lock;
  std::vector<Bytes> sent;
  bool fail = false;
  std::function<void(const Bytes&)> on_send;

  int32_t send(std::span<const uint8_t> message) override {
    Bytes copy(message.begin(), message.end());
    bool failing;
    {
      std::lock_guard l(lock);
      sent.push_back(copy);
      failing = fail;
    }
    if (on_send) on_send(copy);
    return failing ? -1 : 0;
  }
  std::vector<Bytes> take() {
    std::lock_guard l(lock);
    return std::exchange(sent, {});
  }
};

// Time that passes only when a requester waits: the wait runs the next
// scheduled event if it falls before the deadline (time jumps to it),
// otherwise time jumps to the deadline.
struct ScriptedClock final : tarvo::link::core::Clock {
  TimePoint time{};
  std::multimap<TimePoint, std::function<void()>> events;

  void after(std::chrono::milliseconds delay, std::function<void()> event) {
    events.emplace(time + delay, std::move(event));
  }
  TimePoint now() override { return time; }
  void wait(tarvo::rt::Mutex& held, std::condition_variable&, TimePoint deadline) override
      TARVO_REQUIRES(held) {
    held.unlock();
    if (!events.empty() && events.begin()->first <= deadline) {
      auto next = events.extract(events.begin());
      time = std::max(time, next.key());
      next.mapped()();
    } else {
      time = std::max(time, deadline);
    }
    held.lock();
  }
};

struct Delivery {
  std::vector<int32_t> values;
  bool values_null;
  LinkStreamMark mark;
};

int32_t record_samples(LinkSession*, void* user, const int32_t* values, int32_t count,
                       const LinkStreamMark* mark) {
  auto* out = static_cast<std::vector<Delivery>*>(user);
  out->push_back({values ? std::vector<int32_t>(values, values + count) : std::vector<int32_t>{},
                  values == nullptr, *mark});
  return 0;
}

uint16_t id_of(const Bytes& message) { return load_u16(message.data() + 2); }
uint16_t code_of(const Bytes& message) { return load_u16(message.data() + 4); }

class LinkCore : public ::testing::Test {
 protected:
  // Starts the stream and returns its id, read from the SC sent.
  uint16_t start_stream() {
    EXPECT_EQ(core.stream_start(record_samples, &deliveries), LINK_OK);
    auto sent = output.take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? 0 : id_of(sent[0]);
  }
  void feed(const Bytes& m, Channel channel = Channel::Second) { core.feed(channel, m); }
  // Answers every message of the given code with what answer builds, after delay.
  void answer(uint16_t code, std::chrono::milliseconds delay,
              std::function<Bytes(uint16_t id)> build) {
    output.on_send = [this, code, delay, build](const Bytes& m) {
      if (code_of(m) == code)
        clock.after(delay, [this, id = id_of(m), build] { feed(build(id), Channel::Command); });
    };
  }

  Recorder output;
  ScriptedClock clock;
  tarvo::link::core::Core core{nullptr, output, clock, 0x4000};
  std::vector<Delivery> deliveries;
};

TEST_F(LinkCore, DecodesEachSampleWidth) {
  struct Case {
    const char* name;
    uint16_t code;
    Bytes block;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {"16-bit in the low half", kI2, {0x01, 0x80}, {32769}},
      {"16-bit odd byte ignored", kI2, {1, 0, 2, 0, 3, 0, 9}, {1, 2, 3}},
      {"24-bit in the top three bytes", kI3, {0x01, 0x02, 0x83}, {-2097020672}},
      {"24-bit two bytes left over", kI3, {1, 0, 0, 2, 0, 0, 7, 7}, {256, 512}},
      {"32-bit as it is", kI4, {0x00, 0x56, 0x34, 0x12}, {305419776}},
      {"32-bit partial word ignored", kI4, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, {-1}},
  };
  const uint16_t id = start_stream();
  uint32_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    feed(sample_message(c.code, id, ++sequence, c.block));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].values, c.expected);
    EXPECT_EQ(deliveries[0].mark.sequence, sequence);
  }
}

TEST_F(LinkCore, EmptyBlockDeliversNoValues) {
  const uint16_t id = start_stream();
  feed(sample_message(kI2, id, 1, {}));
  feed(sample_message(kI4, id, 2, {}));
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_TRUE(deliveries[0].values.empty());
  EXPECT_FALSE(deliveries[0].values_null);  // the conversion area
  EXPECT_TRUE(deliveries[1].values_null);
  EXPECT_EQ(deliveries[1].mark.sequence, 2u);
}

TEST_F(LinkCore, LongBlocksArriveInPiecesWithOneMark) {
  struct Case {
    const char* name;
    uint16_t code;
    std::size_t width;
    std::size_t count;
    std::vector<std::size_t> pieces;
  };
  // The largest TCP message leaves 4080 bytes for the block.
  const Case cases[] = {
      {"16-bit", kI2, 2, 2040, {1024, 1016}},
      {"24-bit", kI3, 3, 1360, {1024, 336}},
      {"16-bit datagram", kI2, 2, 3000, {1024, 1024, 952}},
  };
  const uint16_t id = start_stream();
  uint32_t sequence = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    Bytes block(c.count * c.width);
    std::vector<int32_t> expected;
    for (std::size_t i = 0; i < c.count; ++i) {
      const uint16_t v = static_cast<uint16_t>(i * 7 + 1);
      block[i * c.width + c.width - 2] = static_cast<uint8_t>(v);
      block[i * c.width + c.width - 1] = static_cast<uint8_t>(v >> 8);
      expected.push_back(c.width == 2 ? v : static_cast<int32_t>(static_cast<uint32_t>(v) << 16));
    }
    const Bytes m = sample_message(c.code, id, ++sequence, block);
    feed(m, m.size() > kMaxReceived ? Channel::Datagram : Channel::Second);
    std::vector<int32_t> got;
    ASSERT_EQ(deliveries.size(), c.pieces.size());
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      EXPECT_EQ(deliveries[i].values.size(), c.pieces[i]);
      EXPECT_EQ(deliveries[i].mark.sequence, sequence);
      got.insert(got.end(), deliveries[i].values.begin(), deliveries[i].values.end());
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(LinkCore, MisalignedWordsAreCopiedNotReadInPlace) {
  const uint16_t id = start_stream();
  Bytes odd = device_message(kDC, 999, 0);
  odd.push_back(0);
  store_u16(odd.data(), 9);  // an ignored 9-byte message shifts what follows
  Bytes both = odd;
  const Bytes m = sample_message(kI4, id, 1, words({-5, 7, 1 << 30}));
  both.insert(both.end(), m.begin(), m.end());
  feed(both);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].values, (std::vector<int32_t>{-5, 7, 1 << 30}));
}

TEST_F(LinkCore, DropsRepeatsAndKeepsStamps) {
  const uint16_t id = start_stream();
  const Bytes one{1, 0};
  auto stamp = [&](uint32_t low, uint32_t high) {
    return device_message(kST, id, 8,
                          [&](MessageBuilder& m) { m.put_u64(0, uint64_t{high} << 32 | low); });
  };
  feed(sample_message(kI2, id, 0xFFFFFFFF, one));  // the start value counts as already seen
  feed(sample_message(kI2, id, 5, one));
  feed(sample_message(kI2, id, 5, one), Channel::Datagram);  // the same message on another channel
  feed(stamp(5, 1));                                         // looks like a repeat too
  feed(stamp(77, 2));
  feed(sample_message(kI2, id, 6, one));
  feed(sample_message(kI2, id, 5, one), Channel::Command);  // not in a row: delivered again
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0].mark.sequence, 5u);
  EXPECT_EQ(deliveries[0].mark.stamp, 0u);
  EXPECT_EQ(deliveries[1].mark.sequence, 6u);
  EXPECT_EQ(deliveries[1].mark.stamp, uint64_t{2} << 32 | 77);
  EXPECT_EQ(deliveries[2].mark.sequence, 5u);
}

TEST_F(LinkCore, FaultyMessagesLeaveTheMarkAlone) {
  const uint16_t id = start_stream();
  const Bytes one{1, 0};
  Bytes small_fixed = device_message(kI2, id, 4, [](MessageBuilder& m) { m.put_u32(0, 7); });
  Bytes bad_ref = sample_message(kI2, id, 7, one);
  store_u16(bad_ref.data() + 8 + 6, 200);  // claims more than the payload holds
  Bytes fixed_beyond_payload = sample_message(kI2, id, 7, {});
  store_u16(fixed_beyond_payload.data() + 6, 10);  // fixed part 10, payload 8
  for (const Bytes& m : {small_fixed, bad_ref, fixed_beyond_payload}) feed(m);
  EXPECT_TRUE(deliveries.empty());
  feed(sample_message(kI2, id, 7, one));  // 7 was never taken
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].mark.sequence, 7u);
}

TEST_F(LinkCore, StopEndsDelivery) {
  const uint16_t id = start_stream();
  EXPECT_EQ(core.stream_stop(), LINK_OK);
  auto sent = output.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{12, 0, uint8_t(id), uint8_t(id >> 8), 'S', 'C', 4, 0, 0, 0, 0, 0}));
  feed(sample_message(kI4, id, 1, Bytes(4, 1)));
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ(core.stream_stop(), LINK_OK);  // nothing runs: nothing sent
  EXPECT_TRUE(output.take().empty());
}

TEST(LinkCoreIds, StreamRulesRefuseWithoutSending) {
  Recorder output;
  ScriptedClock clock;
  tarvo::link::core::Core core(nullptr, output, clock, 0x0101);
  std::vector<Delivery> deliveries;
  ASSERT_EQ(core.stream_start(record_samples, &deliveries), LINK_OK);
  EXPECT_EQ(output.take(), std::vector<Bytes>{(Bytes{12, 0, 2, 1, 'S', 'C', 4, 0, 1, 0, 0, 0})});
  EXPECT_EQ(core.stream_start(record_samples, &deliveries), LINK_ERR_STREAMING);
  EXPECT_EQ(core.file_load("conf.xml", nullptr, nullptr), LINK_ERR_STREAMING);
  EXPECT_EQ(core.file_store("conf.xml", nullptr, nullptr), LINK_ERR_STREAMING);
  EXPECT_TRUE(output.take().empty());
}

TEST(LinkCoreIds, SkipZeroAndIdsInUse) {
  struct Case {
    uint16_t counter, stream_id, file_id, query_id, expected;
  };
  const Case cases[] = {
      {65535, 1, 0, 0, 2},     {10, 0, 0, 0, 11},   {5, 6, 7, 8, 9},
      {65534, 65535, 0, 1, 2}, {65535, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "counter " << c.counter);
    const uint16_t id =
        tarvo::link::core::next_request_id(c.counter, c.stream_id, c.file_id, c.query_id);
    EXPECT_EQ(id, c.expected);
    EXPECT_EQ(tarvo::link::core::next_request_id(id, c.stream_id, c.file_id, c.query_id),
              c.expected + 1);  // counts on
  }
}

TEST_F(LinkCore, MessageThatCannotBeQueuedFailsTheRequest) {
  char reply[16] = "untouched";
  output.fail = true;
  EXPECT_EQ(core.stream_start(record_samples, &deliveries), LINK_ERR_FAILED);
  EXPECT_EQ(core.file_load("conf.xml", nullptr, nullptr), LINK_ERR_FAILED);
  EXPECT_EQ(core.file_store("conf.xml", nullptr, nullptr), LINK_ERR_FAILED);
  EXPECT_EQ(core.query("test off", reply, sizeof reply), LINK_ERR_FAILED);
  EXPECT_FALSE(core.closed());  // nothing timed out
  EXPECT_EQ(clock.time, TimePoint{});
  EXPECT_STREQ(reply, "untouched");

  // The failed start left no stream behind: a start now is not refused.
  output.fail = false;
  output.take();
  const uint16_t id = start_stream();
  output.fail = true;
  EXPECT_EQ(core.stream_stop(), LINK_ERR_FAILED);
  feed(sample_message(kI2, id, 1, Bytes{1, 0}));  // stopped here all the same
  EXPECT_TRUE(deliveries.empty());
}

// Time-outs: the result, the clock's reading when the request returned,
// and that the core is closed for every later request.
TEST_F(LinkCore, UnansweredRequestsTimeOutAndCloseTheCore) {
  struct Case {
    const char* name;
    std::function<int32_t(tarvo::link::core::Core&)> request;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"query", [](tarvo::link::core::Core& c) { return c.query("silence", nullptr, 0); }, 5000ms},
      {"load", [](tarvo::link::core::Core& c) { return c.file_load("conf.xml", nullptr, nullptr); },
       2000ms},
      {"delete",
       [](tarvo::link::core::Core& c) { return c.file_store("conf.xml", nullptr, nullptr); },
       5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder out;
    ScriptedClock time;
    tarvo::link::core::Core fresh(nullptr, out, time, 1);
    EXPECT_EQ(c.request(fresh), LINK_ERR_FAILED);
    EXPECT_EQ(time.time, TimePoint{} + c.timeout);
    EXPECT_TRUE(fresh.closed());
    EXPECT_EQ(fresh.query("later", nullptr, 0), LINK_ERR_CLOSED);
    EXPECT_EQ(fresh.stream_stop(), LINK_ERR_CLOSED);
    EXPECT_EQ(out.take().size(), 1u);  // the refused ones sent nothing
  }
}

TEST_F(LinkCore, AnswerJustInTimeCompletesAndLateOneTimesOut) {
  answer(kFO, 1999ms, [](uint16_t id) { return file_result(id, 5); });
  EXPECT_EQ(core.file_load("conf.xml", nullptr, nullptr), 5);
  EXPECT_FALSE(core.closed());
  // The result 2500 ms after the FO: the load has given up at 2000 ms.
  answer(kFO, 2500ms, [](uint16_t id) { return file_result(id, 0); });
  const TimePoint start = clock.time;
  EXPECT_EQ(core.file_load("conf.xml", nullptr, nullptr), LINK_ERR_FAILED);
  EXPECT_EQ(clock.time - start, 2000ms);
  ASSERT_EQ(clock.events.size(), 1u);  // the late FR, still to come
  clock.events.begin()->second();
  EXPECT_EQ(core.file_load("conf.xml", nullptr, nullptr), LINK_ERR_CLOSED);
}

TEST_F(LinkCore, LateReplyLeavesTheBufferAlone) {
  char reply[32] = "untouched";
  EXPECT_EQ(core.query("ping", reply, sizeof reply), LINK_ERR_FAILED);
  const auto sent = output.take();
  ASSERT_EQ(sent.size(), 1u);
  feed(reply_text(id_of(sent[0]), "late"), Channel::Command);
  EXPECT_STREQ(reply, "untouched");
}

TEST_F(LinkCore, LoadWithBrokenBlockFails) {
  int calls = 0;
  auto fn = [](LinkSession*, void* user, uint32_t, const uint8_t*, int32_t) -> int32_t {
    ++*static_cast<int*>(user);
    return 0;
  };
  answer(kFO, 10ms, [](uint16_t id) {
    Bytes broken = file_data(id, 0, Bytes(4, 1));
    store_u16(broken.data() + 8 + 6, 100);  // 100 bytes claimed, 4 carried
    return broken;
  });
  EXPECT_EQ(core.file_load("conf.xml", fn, &calls), LINK_ERR_FAILED);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(core.closed());
  EXPECT_EQ(clock.time, TimePoint{} + 10ms);  // at once, not at the time-out
}

// A request from inside one of the core's own callbacks is refused at
// once instead of waiting for itself; the request around it goes on.
TEST_F(LinkCore, RequestsFromInsideCallbacksAreBusy) {
  struct Probe {
    tarvo::link::core::Core* core;
    std::vector<int32_t> results;
    void try_all() {
      char reply[4];
      results.push_back(core->query("nested", reply, sizeof reply));
      results.push_back(core->stream_stop());
      results.push_back(core->file_load("x", nullptr, nullptr));
    }
  };
  const std::vector<int32_t> busy(3, LINK_ERR_BUSY);

  Probe in_sink{&core, {}};
  auto sink = [](LinkSession*, void* user, uint32_t, const uint8_t*, int32_t) -> int32_t {
    static_cast<Probe*>(user)->try_all();
    return 0;
  };
  output.on_send = [this](const Bytes& m) {
    if (code_of(m) != kFO) return;
    clock.after(1ms, [this, id = id_of(m)] {
      feed(file_data(id, 0, Bytes(3, 7)), Channel::Command);
      feed(file_result(id, 0), Channel::Command);
    });
  };
  EXPECT_EQ(core.file_load("conf.xml", sink, &in_sink), LINK_OK);
  EXPECT_EQ(in_sink.results, busy);

  Probe in_source{&core, {}};
  auto source = [](LinkSession*, void* user, uint32_t, uint8_t*, int32_t) -> int32_t {
    static_cast<Probe*>(user)->try_all();
    return 0;
  };
  answer(kFD, 1ms, [](uint16_t id) { return file_result(id, 0); });
  EXPECT_EQ(core.file_store("conf.xml", source, &in_source), LINK_OK);
  EXPECT_EQ(in_source.results, busy);

  Probe in_samples{&core, {}};
  auto samples = [](LinkSession*, void* user, const int32_t*, int32_t,
                    const LinkStreamMark*) -> int32_t {
    static_cast<Probe*>(user)->try_all();
    return 0;
  };
  output.on_send = nullptr;
  ASSERT_EQ(core.stream_start(samples, &in_samples), LINK_OK);
  const uint16_t id = id_of(output.take().back());
  feed(sample_message(kI4, id, 1, words({1})));
  EXPECT_EQ(in_samples.results, busy);
  EXPECT_FALSE(core.closed());
  EXPECT_EQ(core.stream_stop(), LINK_OK);  // outside the callback: served
}

// The threads of a session: the requester waits on its own thread while
// the test feeds, as the I/O thread would. Time is set by the test; the
// wait only polls it.
struct SetClock final : tarvo::link::core::Clock {
  std::atomic<int64_t> ms{0};
  TimePoint now() override { return TimePoint{} + std::chrono::milliseconds(ms.load()); }
  void wait(tarvo::rt::Mutex& held, std::condition_variable& answered, TimePoint) override
      TARVO_REQUIRES(held) {
    held.wait_until(answered, std::chrono::steady_clock::now() + 1ms);
  }
};

uint16_t wait_sent_id(Recorder& output) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto sent = output.take();
    if (!sent.empty()) return id_of(sent[0]);
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

struct SlowSink {
  SetClock* clock;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
};

TEST(LinkCoreThreads, TimeOutWaitsForTheSinkInProgress) {
  Recorder output;
  SetClock clock;
  tarvo::link::core::Core core(nullptr, output, clock, 1);
  SlowSink sink{&clock, {0}, {false}};
  auto fn = [](LinkSession*, void* user, uint32_t, const uint8_t*, int32_t) -> int32_t {
    auto* s = static_cast<SlowSink*>(user);
    if (s->calls++ == 0) {
      // The time-out passes while this sink runs; the requester notices,
      // but cannot return before the sink has.
      s->clock->ms = LINK_LOAD_TIMEOUT_MS + 300;
      std::this_thread::sleep_for(50ms);
    }
    s->returned = true;
    return 0;
  };
  auto load = std::async(std::launch::async, [&] {
    const int32_t r = core.file_load("conf.xml", fn, &sink);
    return std::make_pair(r, sink.returned.load());
  });
  const uint16_t id = wait_sent_id(output);
  ASSERT_NE(id, 0);
  core.feed(Channel::Command, file_data(id, 0, Bytes(10, 1)));
  const auto [result, sink_returned_first] = load.get();
  EXPECT_EQ(result, LINK_ERR_FAILED);
  EXPECT_TRUE(sink_returned_first);
  // Late answers reach neither the sink nor the result.
  core.feed(Channel::Command, file_data(id, 10, Bytes(10, 2)));
  core.feed(Channel::Command, file_result(id, 0));
  EXPECT_EQ(sink.calls, 1);
  EXPECT_TRUE(core.closed());
  EXPECT_EQ(core.query("x", nullptr, 0), LINK_ERR_CLOSED);
}

TEST(LinkCoreThreads, SecondRequestIsTurnedAwayWhileOneWaits) {
  Recorder output;
  SetClock clock;
  tarvo::link::core::Core core(nullptr, output, clock, 1);
  char reply[16] = "";
  auto first =
      std::async(std::launch::async, [&] { return core.query("slow", reply, sizeof reply); });
  const uint16_t id = wait_sent_id(output);
  ASSERT_NE(id, 0);
  EXPECT_EQ(core.query("other", nullptr, 0), LINK_ERR_BUSY);
  EXPECT_EQ(core.stream_start(record_samples, nullptr), LINK_ERR_BUSY);
  EXPECT_EQ(core.file_load("conf.xml", nullptr, nullptr), LINK_ERR_BUSY);
  core.feed(Channel::Command, reply_text(id, "done"));
  EXPECT_EQ(first.get(), LINK_OK);
  EXPECT_STREQ(reply, "done");
  EXPECT_TRUE(output.take().empty());  // the refused ones sent nothing
}

// --- the lost link and the stream's health ---------------------------------

// Every lost report, in order.
struct LostReports {
  std::vector<int32_t> reasons;
  // What a request from inside the report got.
  int32_t inner_request = 1;
  tarvo::link::core::Core* core = nullptr;

  static int32_t fn(LinkSession*, void* user, int32_t reason) {
    auto* r = static_cast<LostReports*>(user);
    r->reasons.push_back(reason);
    if (r->core) r->inner_request = r->core->query("from the report", nullptr, 0);
    return 0;
  }
};

// A length field below the header size cannot be framed.
const Bytes kBrokenFrame = {3, 0, 0, 0, 0, 0, 0, 0};

// A core with a lost callback, its output, scripted time and deliveries.
struct LostRig {
  LostRig() { core.watch(LostReports::fn, &lost); }
  uint16_t start_stream() {
    EXPECT_EQ(core.stream_start(record_samples, &deliveries), LINK_OK);
    auto sent = output.take();
    return sent.empty() ? 0 : id_of(sent.back());
  }
  void feed(const Bytes& m, Channel channel = Channel::Second) { core.feed(channel, m); }

  Recorder output;
  ScriptedClock clock;
  tarvo::link::core::Core core{nullptr, output, clock, 0x4000};
  std::vector<Delivery> deliveries;
  LostReports lost;
};

// The three ways a core is lost, each then hit by every other one.
TEST(LinkCoreLost, EachReasonIsReportedOnceAndRefusesRequestsAtOnce) {
  struct Row {
    const char* name;
    int32_t reason;
    std::function<void(LostRig&)> cause;
  };
  const Row rows[] = {
      {"end of a connection", LINK_LOST_CLOSED, [](LostRig& t) { t.core.lose(LINK_LOST_CLOSED); }},
      {"framing on the command connection", LINK_LOST_FRAMING,
       [](LostRig& t) { t.feed(kBrokenFrame, Channel::Command); }},
      {"framing on the second connection", LINK_LOST_FRAMING,
       [](LostRig& t) { t.feed(kBrokenFrame, Channel::Second); }},
      {"silent stream", LINK_LOST_SILENCE,
       [](LostRig& t) {
         t.feed(sample_message(kI4, t.start_stream(), 0, words({1})));
         t.clock.time += std::chrono::milliseconds(LINK_SILENCE_FLOOR_MS);
         t.core.check_silence();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LostRig t;
    row.cause(t);
    EXPECT_EQ(t.lost.reasons, std::vector<int32_t>{row.reason});
    EXPECT_EQ(t.core.lost(), row.reason);
    EXPECT_TRUE(t.core.closed());
    // Every later cause is news to nobody.
    t.core.lose(LINK_LOST_CLOSED);
    t.feed(kBrokenFrame, Channel::Command);
    t.clock.time += 10s;
    EXPECT_EQ(t.core.check_silence(), std::nullopt);
    EXPECT_EQ(t.lost.reasons, std::vector<int32_t>{row.reason});
    EXPECT_EQ(t.core.lost(), row.reason);

    // Requests return at once, without a message and without time passing.
    t.output.take();
    const TimePoint before = t.clock.now();
    char reply[8] = "";
    EXPECT_EQ(t.core.query("x", reply, sizeof reply), LINK_ERR_CLOSED);
    EXPECT_EQ(t.core.file_load("conf.xml", nullptr, nullptr), LINK_ERR_CLOSED);
    EXPECT_EQ(t.core.file_store("conf.xml", nullptr, nullptr), LINK_ERR_CLOSED);
    EXPECT_EQ(t.core.stream_start(record_samples, &t.deliveries), LINK_ERR_CLOSED);
    EXPECT_EQ(t.core.stream_stop(), LINK_ERR_CLOSED);
    EXPECT_EQ(t.clock.now(), before);
    EXPECT_TRUE(t.output.take().empty());
  }
}

TEST(LinkCoreLost, ARequestFromTheReportIsRefusedNotStuck) {
  LostRig t;
  t.lost.core = &t.core;
  t.core.lose(LINK_LOST_CLOSED);
  EXPECT_EQ(t.lost.inner_request, LINK_ERR_CLOSED);
}

TEST(LinkCoreLost, NothingIsReportedAfterClose) {
  LostRig t;
  t.feed(sample_message(kI4, t.start_stream(), 0, words({1})));
  t.core.close();
  t.core.lose(LINK_LOST_CLOSED);
  t.feed(kBrokenFrame, Channel::Second);
  t.clock.time += 10s;
  t.core.check_silence();
  EXPECT_TRUE(t.lost.reasons.empty());
  EXPECT_EQ(t.core.lost(), LINK_LOST_NONE);
}

// A loss while a request waits ends the wait at once with LINK_ERR_FAILED,
// its id cleared so a late answer changes nothing.
TEST(LinkCoreLost, ALossEndsTheWaitingRequestAtOnce) {
  struct Row {
    const char* name;
    bool streaming;
    std::function<int32_t(tarvo::link::core::Core&, char* reply)> request;
    std::function<void(LostRig&)> cause;
    int32_t reason;
    std::chrono::milliseconds at;
  };
  auto query = [](tarvo::link::core::Core& c, char* reply) { return c.query("slow", reply, 8); };
  auto load = [](tarvo::link::core::Core& c, char*) {
    return c.file_load("conf.xml", nullptr, nullptr);
  };
  auto store = [](tarvo::link::core::Core& c, char*) {
    return c.file_store("old.xml", nullptr, nullptr);
  };
  auto closed = [](LostRig& t) { t.core.lose(LINK_LOST_CLOSED); };
  auto framing = [](LostRig& t) { t.feed(kBrokenFrame, Channel::Second); };
  auto silence = [](LostRig& t) { t.core.check_silence(); };
  const Row rows[] = {
      {"query, connection ends", false, query, closed, LINK_LOST_CLOSED, 30ms},
      {"load, connection ends", false, load, closed, LINK_LOST_CLOSED, 30ms},
      {"delete, framing breaks", false, store, framing, LINK_LOST_FRAMING, 700ms},
      {"query while streaming, silence", true, query, silence, LINK_LOST_SILENCE,
       std::chrono::milliseconds(LINK_SILENCE_FLOOR_MS)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LostRig t;
    if (row.streaming) t.feed(sample_message(kI4, t.start_stream(), 0, words({1})));
    const TimePoint start = t.clock.now();
    uint16_t id = 0;
    t.output.on_send = [&](const Bytes& m) {
      id = id_of(m);
      t.clock.after(row.at, [&] { row.cause(t); });
    };
    char reply[8] = "kept";
    EXPECT_EQ(row.request(t.core, reply), LINK_ERR_FAILED);
    EXPECT_EQ(t.clock.now() - start, row.at);
    EXPECT_EQ(t.lost.reasons, std::vector<int32_t>{row.reason});
    t.feed(reply_text(id, "late"), Channel::Datagram);
    EXPECT_STREQ(reply, "kept");
  }
}

// The silence rule: LINK_SILENCE_FLOOR_MS, or LINK_SILENCE_INTERVALS mean
// intervals of the stream when that is longer, after the last sample
// message; it counts only once the first has come.
TEST(LinkCoreLost, SilenceThresholdHasAFloorAndFollowsTheInterval) {
  struct Row {
    const char* name;
    int messages;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds allowed;  // after the last message
  };
  const Row rows[] = {
      {"one message", 1, 0ms, 1000ms},           {"fast stream keeps the floor", 50, 1ms, 1000ms},
      {"exactly at the floor", 5, 50ms, 1000ms}, {"just above the floor", 5, 51ms, 1020ms},
      {"slow stream", 4, 200ms, 4000ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LostRig t;
    const uint16_t id = t.start_stream();
    for (int i = 0; i < row.messages; ++i) {
      if (i > 0) t.clock.time += row.interval;
      t.feed(sample_message(kI4, id, static_cast<uint32_t>(i), words({i})));
    }
    const TimePoint silent = t.clock.now() + row.allowed;
    t.clock.time = silent - 1ms;
    EXPECT_EQ(t.core.check_silence(), silent);
    EXPECT_EQ(t.core.lost(), LINK_LOST_NONE);
    t.clock.time = silent;
    EXPECT_EQ(t.core.check_silence(), std::nullopt);
    EXPECT_EQ(t.lost.reasons, std::vector<int32_t>{LINK_LOST_SILENCE});
  }
}

// A stream that has brought no sample message is never silent, however
// long it waits (a device with every channel off, or one setting up its
// converters); its first message starts the rule.
TEST(LinkCoreLost, NoSilenceBeforeTheFirstSampleMessage) {
  LostRig t;
  const uint16_t id = t.start_stream();
  for (int i = 0; i < 3; ++i) {
    t.clock.time += 1h;
    EXPECT_EQ(t.core.check_silence(), std::nullopt);
  }
  // Neither a time stamp nor a message of another stream is a first sample.
  t.feed(device_message(kST, id, 0, [](MessageBuilder& m) { m.put_u64(0, 99); }));
  t.feed(sample_message(kI4, static_cast<uint16_t>(id + 1), 0, words({1})));
  t.clock.time += 1h;
  EXPECT_EQ(t.core.check_silence(), std::nullopt);
  EXPECT_EQ(t.core.lost(), LINK_LOST_NONE);
  EXPECT_TRUE(t.lost.reasons.empty());
  t.feed(sample_message(kI4, id, 0, words({1})));
  EXPECT_EQ(t.core.check_silence(), t.clock.now() + 1000ms);
  t.clock.time += 1000ms;
  t.core.check_silence();
  EXPECT_EQ(t.lost.reasons, std::vector<int32_t>{LINK_LOST_SILENCE});
}

// Only accepted sample messages keep a stream alive; no stream, no silence.
TEST(LinkCoreLost, OnlySampleMessagesCountAsLife) {
  LostRig t;
  const uint16_t id = t.start_stream();
  t.feed(sample_message(kI4, id, 7, words({1})));
  t.clock.time += 600ms;
  t.feed(device_message(kST, id, 8, [](MessageBuilder& m) { m.put_u64(0, 99); }));
  t.feed(sample_message(kI4, id, 7, words({1})));                             // a repeat
  t.feed(sample_message(kI4, static_cast<uint16_t>(id + 1), 8, words({1})));  // another stream's
  t.feed(sample_message(kDC, id, 9, words({1})));                             // no sample code
  t.clock.time += 400ms;
  t.core.check_silence();
  EXPECT_EQ(t.lost.reasons, std::vector<int32_t>{LINK_LOST_SILENCE});

  LostRig stopped;
  stopped.feed(sample_message(kI4, stopped.start_stream(), 0, words({1})));
  EXPECT_EQ(stopped.core.stream_stop(), LINK_OK);
  stopped.clock.time += 1h;
  EXPECT_EQ(stopped.core.check_silence(), std::nullopt);
  EXPECT_EQ(stopped.core.lost(), LINK_LOST_NONE);
}

// A new stream starts its silence count afresh: the first stream's
// messages neither keep the second alive nor set its interval.
TEST_F(LinkCore, EachStreamCountsItsOwnSilence) {
  uint16_t id = start_stream();
  for (uint32_t i = 0; i < 5; ++i, clock.time += 500ms)
    feed(sample_message(kI4, id, i, words({1})));
  EXPECT_EQ(core.stream_stop(), LINK_OK);
  output.take();
  clock.time += 1h;
  id = start_stream();
  EXPECT_EQ(core.check_silence(), std::nullopt);
  feed(sample_message(kI4, id, 0, words({1})));
  EXPECT_EQ(core.check_silence(), clock.now() + 1000ms);
  clock.time += 999ms;
  EXPECT_EQ(core.check_silence(), clock.now() + 1ms);
}

TEST_F(LinkCore, StopOnALostCoreEndsDeliveryWithoutSending) {
  const uint16_t id = start_stream();
  feed(sample_message(kI4, id, 1, words({1})));
  core.lose(LINK_LOST_CLOSED);
  feed(sample_message(kI4, id, 2, words({2})));  // still delivered: nobody stopped
  EXPECT_EQ(core.stream_stop(), LINK_ERR_CLOSED);
  EXPECT_TRUE(output.take().empty());
  feed(sample_message(kI4, id, 3, words({3})));
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].mark.sequence, 2u);
}

// The health figures over sequences as the device might send them.
TEST_F(LinkCore, HealthCountsGapsRepeatsAndDeliveries) {
  struct Row {
    const char* name;
    std::vector<uint32_t> sequences;
    uint64_t messages, gaps, repeats;
  };
  const Row rows[] = {
      {"in order", {0, 1, 2, 3}, 4, 0, 0},
      {"a jump", {10, 11, 15, 16}, 4, 3, 0},
      {"two jumps", {1, 3, 10}, 3, 7, 0},
      {"repeats dropped", {5, 5, 6, 6, 6, 7}, 3, 0, 3},
      {"a copy that comes late fills nothing", {1, 2, 1, 3}, 4, 0, 0},
      {"late copy behind a gap", {1, 4, 2, 5}, 4, 2, 0},
      {"across the wrap", {0xFFFFFFFDu, 0xFFFFFFFEu, 1, 2}, 4, 2, 0},
      {"start value is no repeat", {0xFFFFFFFFu, 0, 1}, 2, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder out;
    ScriptedClock time;
    tarvo::link::core::Core c(nullptr, out, time, 1);
    std::vector<Delivery> got;
    ASSERT_EQ(c.stream_start(record_samples, &got), LINK_OK);
    const uint16_t id = id_of(out.take().at(0));
    for (uint32_t sequence : row.sequences)
      c.feed(Channel::Second, sample_message(kI4, id, sequence, words({1, 2})));
    const LinkStreamHealth h = c.health();
    EXPECT_EQ(h.messages, row.messages);
    EXPECT_EQ(h.messages, got.size());
    EXPECT_EQ(h.values, 2 * row.messages);
    EXPECT_EQ(h.gaps, row.gaps);
    EXPECT_EQ(h.repeats, row.repeats);
    EXPECT_EQ(h.foreign, 0u);
  }
}

// Figures span the session's streams; values count every piece of a long
// block; foreign datagrams come from the session; a callback reads them.
TEST_F(LinkCore, HealthSpansStreamsAndIsReadableFromTheCallback) {
  struct Seen {
    tarvo::link::core::Core* core;
    std::vector<uint64_t> messages;
  } seen{&core, {}};
  auto fn = [](LinkSession*, void* user, const int32_t*, int32_t,
               const LinkStreamMark*) -> int32_t {
    auto* s = static_cast<Seen*>(user);
    s->messages.push_back(s->core->health().messages);
    return 0;
  };
  ASSERT_EQ(core.stream_start(fn, &seen), LINK_OK);
  uint16_t id = id_of(output.take().at(0));
  feed(sample_message(kI2, id, 1, Bytes(2 * 1500, 0)));  // two pieces, one message
  feed(sample_message(kI4, id, 3, words({1})));
  EXPECT_EQ(seen.messages, (std::vector<uint64_t>{1, 1, 2}));
  ASSERT_EQ(core.stream_stop(), LINK_OK);
  ASSERT_EQ(core.stream_start(fn, &seen), LINK_OK);
  id = id_of(output.take().at(1));
  feed(sample_message(kI4, id, 100, words({1, 2, 3})));  // a new stream: no gap from 3 to 100
  core.note_foreign_datagram();
  core.note_foreign_datagram();
  const LinkStreamHealth h = core.health();
  EXPECT_EQ(h.messages, 3u);
  EXPECT_EQ(h.values, 1500u + 1 + 3);
  EXPECT_EQ(h.gaps, 1u);
  EXPECT_EQ(h.repeats, 0u);
  EXPECT_EQ(h.foreign, 2u);
}

// On threads as in a session: the requester waits for real while another
// thread loses the core; the wait ends without its time-out.
TEST(LinkCoreThreads, LossWakesTheWaitingRequester) {
  Recorder output;
  SetClock clock;  // stands still: only the loss can end the wait
  tarvo::link::core::Core core(nullptr, output, clock, 1);
  char reply[16] = "";
  auto waiting =
      std::async(std::launch::async, [&] { return core.query("slow", reply, sizeof reply); });
  ASSERT_NE(wait_sent_id(output), 0);
  core.lose(LINK_LOST_CLOSED);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), LINK_ERR_FAILED);
}

}  // namespace
