// The link against a scripted device on loopback: opening, closing, every
// request, time-outs and the sample stream on all three channels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fake_device.h"
#include "link/link.h"

using namespace tarvo::link::wire;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Waits on a condition with a generous deadline; returns whether it held.
template <typename Predicate>
bool eventually(std::mutex& lock, std::condition_variable& cv, Predicate p,
                std::chrono::milliseconds limit = 10s) {
  std::unique_lock l(lock);
  return cv.wait_for(l, limit, p);
}

// Filled in on the link's I/O thread and read by the test. The status starts at 1, which is
// neither success (0) nor a libuv error (negative), so a report that did not come cannot pass for
// either. The object must outlive the session, because the callback writes through the user
// pointer.
struct OpenReport {
  std::mutex lock;
  std::condition_variable cv;
  int calls = 0;
  int32_t status = 1;
  std::thread::id thread;

  static int32_t fn(LinkSession*, void* user, int32_t status) {
    auto* r = static_cast<OpenReport*>(user);
    {
      std::lock_guard l(r->lock);
      ++r->calls;
      r->status = status;
      r->thread = std::this_thread::get_id();
    }
    // Notified after the lock is released, so the woken test thread does not run straight into a
    // mutex that is still held.
    r->cv.notify_all();
    return 0;
  }
  bool wait() {
    return eventually(lock, cv, [&] { return calls > 0; });
  }
};

struct Samples {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, std::vector<int32_t>>> got;  // sequence, values

  static int32_t fn(LinkSession*, void* user, const int32_t* values, int32_t count,
                    const LinkStreamMark* mark) {
    auto* s = static_cast<Samples*>(user);
    {
      std::lock_guard l(s->lock);
      s->got.emplace_back(mark->sequence, std::vector<int32_t>(values, values + count));
    }
    s->cv.notify_all();
    return 0;
  }
  bool wait_for_sequence(uint32_t sequence) {
    return eventually(lock, cv, [&] {
      for (auto& [seq, values] : got)
        if (seq == sequence) return true;
      return false;
    });
  }
  int count_of(uint32_t sequence) {
    std::lock_guard l(lock);
    int n = 0;
    for (auto& [seq, values] : got) n += seq == sequence;
    return n;
  }
};

std::string text_of(const DeviceMessage& m, std::size_t ref_pos) {
  auto b = m.block(ref_pos);
  // The last byte of a text block is its terminator and is dropped: the bytes 'o', 'k', 0 give
  // "ok". The empty case is taken apart because end() - 1 on an empty vector is undefined.
  return b.empty() ? "" : std::string(b.begin(), b.end() - 1);
}

class LinkDevice : public ::testing::Test {
 protected:
  explicit LinkDevice(bool listen_second = true) : device("127.0.0.2", listen_second) {}
  void TearDown() override {
    if (session) link_close(session);
  }
  // Opens the link and waits for its report; the DT is then message 0.
  void open(int32_t expected_status = 0) {
    session = link_open("127.0.0.2", OpenReport::fn, &report);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(report.wait());
    ASSERT_EQ(report.status, expected_status);
  }
  // The messages received after the DT.
  std::vector<DeviceMessage> requests(std::size_t count) {
    auto all = device.wait_messages(count + 1);
    EXPECT_GE(all.size(), count + 1);
    return std::vector<DeviceMessage>(all.begin() + std::min<std::size_t>(1, all.size()),
                                      all.end());
  }

  FakeDevice device;
  OpenReport report;
  LinkSession* session = nullptr;
};

TEST_F(LinkDevice, OpenSendsTheTimeFirstAndReportsOnceOnTheIoThread) {
  const auto before = std::chrono::system_clock::now();
  open();
  EXPECT_NE(report.thread, std::this_thread::get_id());
  auto messages = device.wait_messages(1);
  ASSERT_EQ(messages.size(), 1u);
  const DeviceMessage& dt = messages[0];
  EXPECT_EQ(dt.header.code, kDT);
  EXPECT_EQ(dt.header.length, 16);
  EXPECT_EQ(dt.header.fixed_size, 8);
  EXPECT_NE(dt.header.id, 0);
  const auto seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const uint64_t sent = load_u64(dt.payload().data());
  EXPECT_GE(sent, uint64_t(seconds(before)));
  EXPECT_LE(sent, uint64_t(seconds(std::chrono::system_clock::now())));
  link_close(session);
  session = nullptr;
  EXPECT_EQ(report.calls, 1);
}

// One fault to each host: a trailing dot, a name, nothing at all, a part above 255, a fifth part,
// and a port. These are turned away by the null return, so no session exists and the callback is
// not called.
TEST(LinkOpen, RejectsHostsThatAreNotDottedDecimal) {
  OpenReport report;
  for (const char* host : {"1.2.3.", "localhost", "", "256.1.1.1", "1.2.3.4.5", "127.0.0.2:1832"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(link_open(host, OpenReport::fn, &report), nullptr);
  }
  EXPECT_EQ(link_open(nullptr, OpenReport::fn, &report), nullptr);
  EXPECT_EQ(report.calls, 0);
}

// The device takes the command connection but does not listen for the second one, which leaves the
// open half done.
class LinkRefusedSecond : public LinkDevice {
 protected:
  LinkRefusedSecond() : LinkDevice(false) {}
};

TEST_F(LinkRefusedSecond, OpenFailsAndSendsNothing) {
  // An open needs both connections. The refusal of the second one decides the status, and the DT
  // is held back until both are up.
  open(UV_ECONNREFUSED);
  // The command connection is up, yet no time message went out on it.
  link_close(session);
  session = nullptr;
  EXPECT_TRUE(device.messages().empty());
  EXPECT_EQ(report.calls, 1);
}

TEST(LinkOpen, NothingListeningReportsFailureAndRequestsFailAtOnce) {
  OpenReport report;
  LinkSession* s = link_open("127.0.0.3", OpenReport::fn, &report);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(report.wait());
  EXPECT_EQ(report.status, UV_ECONNREFUSED);
  // No connection to write on: libuv refuses, the request does not wait.
  char reply[8] = "";
  EXPECT_EQ(link_query(s, "x", reply, sizeof reply), LINK_ERR_FAILED);
  EXPECT_EQ(link_stream_start(s, Samples::fn, nullptr), LINK_ERR_FAILED);
  EXPECT_EQ(link_stream_start(s, Samples::fn, nullptr),
            LINK_ERR_FAILED);  // no stream was left behind
  EXPECT_EQ(link_close(s), 0);
  EXPECT_EQ(report.calls, 1);
}

// The stalled listener keeps the connect pending, so the close meets an open that is still under
// way. The report is checked with no wait, which relies on link_close delivering it before it
// returns.
TEST(LinkOpen, CloseWhileConnectingReportsCancellation) {
  StalledListener listener("127.0.0.4");
  OpenReport report;
  LinkSession* s = link_open("127.0.0.4", OpenReport::fn, &report);
  ASSERT_NE(s, nullptr);
  link_close(s);
  EXPECT_EQ(report.calls, 1);
  EXPECT_EQ(report.status, UV_ECANCELED);
}

TEST_F(LinkDevice, QueryRepliesAndRefusals) {
  struct Case {
    const char* name;
    std::string command;
    int32_t capacity;
    int32_t result;
    std::string reply;
  };
  const std::string long_reply(300, 'r');
  device.set_script([&](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code != kDC) return;
    const std::string command = text_of(m, 0);
    if (command == "refuse")
      d.send_command(refusal(m.header.id));
    else if (command == "long")
      d.send_command(reply_text(m.header.id, long_reply));
    else if (command == "bare")
      d.send_command(device_message(kDC, m.header.id, 4));
    else
      d.send_command(reply_text(m.header.id, "ok " + command));
  });
  open();
  const Case cases[] = {
      {"plain reply", "test.1 sqr", 256, LINK_OK, "ok test.1 sqr"},
      {"reply cut to the buffer", "long", 256, LINK_OK, long_reply.substr(0, 255)},
      {"refused", "refuse", 256, LINK_ERR_REFUSED, "unchanged"},
      {"usable after a refusal", "again", 256, LINK_OK, "ok again"},
      {"reply without text", "bare", 256, LINK_OK, ""},
      {"tiny buffer", "x", 2, LINK_OK, "o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char reply[256] = "unchanged";
    EXPECT_EQ(link_query(session, c.command.c_str(), reply, c.capacity), c.result);
    EXPECT_EQ(std::string(reply), c.reply);
  }
}

struct Source {
  std::vector<int32_t> sizes;
  std::size_t next = 0;
  std::vector<uint32_t> positions;
  static int32_t fn(LinkSession*, void* user, uint32_t position, uint8_t* buffer,
                    int32_t capacity) {
    auto* s = static_cast<Source*>(user);
    s->positions.push_back(position);
    if (s->next == s->sizes.size()) return 0;
    const int32_t n = s->sizes[s->next++];
    for (int32_t i = 0; i < n && i < capacity; ++i) buffer[i] = static_cast<uint8_t>(position + i);
    return n;
  }
};

TEST_F(LinkDevice, StoreSendsBlocksThenWaitsForTheResult) {
  int32_t device_result = 0;
  device.set_script([&](FakeDevice& d, const DeviceMessage& m) {
    // The bytes of an FD are found through the reference at offset 4, behind the position at
    // offset 0. An FD without bytes closes the store, and the device answers nothing before it, so
    // a store that left it out would get no result.
    const bool closing = m.header.code == kFD && m.block(4).empty();
    const bool deleting = m.header.code == kFO && m.u32(4) == kModeDelete;
    if (closing || deleting) d.send_command(file_result(m.header.id, device_result));
  });
  open();
  Source source;
  source.sizes = {512, 512, 100};
  ASSERT_EQ(link_file_store(session, "conf.xml", Source::fn, &source), LINK_OK);
  // Each position is the sum of the sizes before it: 512, 512 + 512 = 1024, 1024 + 100 = 1124. The
  // last is the call that found the source exhausted.
  EXPECT_EQ(source.positions, (std::vector<uint32_t>{0, 512, 1024, 1124}));
  // Five messages: the FO, three FDs with data and the empty FD.
  auto sent = requests(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].header.code, kFO);
  EXPECT_EQ(text_of(sent[0], 0), "conf.xml");
  EXPECT_EQ(sent[0].u32(4), kModeSave);
  const uint32_t positions[] = {0, 512, 1024, 1124};
  const std::size_t sizes[] = {512, 512, 100, 0};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const DeviceMessage& fd = sent[1 + i];
    EXPECT_EQ(fd.header.code, kFD);
    EXPECT_EQ(fd.header.id, sent[0].header.id);
    EXPECT_EQ(fd.u32(0), positions[i]);
    const Bytes data = fd.block(4);
    ASSERT_EQ(data.size(), sizes[i]);
    if (!data.empty()) {
      // The source wrote position + 1 here, cut to a byte. The blocks with data start at 0, 512
      // and 1024, multiples of 256, so the value is 1 in each.
      EXPECT_EQ(data[1], uint8_t(positions[i] + 1));
    }
  }
  EXPECT_EQ(sent[4].header.length, 16);

  // Without a source the file is deleted; the device's own result comes back.
  device_result = 17;
  // The script reads device_result by reference, so the new value holds for this request; no
  // request was waiting when it changed. The 17 comes from the device and has to pass through
  // unchanged.
  EXPECT_EQ(link_file_store(session, "old.xml", nullptr, nullptr), 17);
  // The five messages of the store and one FO: a delete sends no FD.
  sent = requests(6);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[5].header.code, kFO);
  EXPECT_EQ(sent[5].u32(4), kModeDelete);
  EXPECT_EQ(text_of(sent[5], 0), "old.xml");
}

struct Sink {
  std::vector<uint32_t> positions;
  Bytes bytes;
  int32_t answer = 0;
  static int32_t fn(LinkSession*, void* user, uint32_t position, const uint8_t* bytes,
                    int32_t count) {
    auto* s = static_cast<Sink*>(user);
    s->positions.push_back(position);
    s->bytes.insert(s->bytes.end(), bytes, bytes + count);
    return s->answer;
  }
};

TEST_F(LinkDevice, LoadDeliversBlocksInOrder) {
  Bytes file(350);
  // The product wraps at 256, as in 86 * 3 = 258, stored as 2. A block that was lost or put in the
  // wrong place would therefore change the bytes compared below.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 3);
  device.set_script([&](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code != kFO) return;
    if (text_of(m, 0) == "missing.xml") {
      d.send_command(refusal(m.header.id));
      return;
    }
    uint32_t at = 0;
    for (std::size_t n : {100, 200, 50}) {
      // The position in the message is wrong on purpose. The sink still gets 0, 100 and 300, so
      // the link counts positions from the bytes it has received and does not pass on the device's
      // number.
      d.send_command(file_data(m.header.id, 9999, Bytes(file.begin() + at, file.begin() + at + n)));
      at += static_cast<uint32_t>(n);
    }
    d.send_command(file_result(m.header.id, 0));
  });
  open();
  Sink sink;
  // The same sink serves both loads. The refused one must not call it, or its position would stand
  // in front of those of the second load.
  EXPECT_EQ(link_file_load(session, "missing.xml", Sink::fn, &sink), LINK_ERR_REFUSED);
  EXPECT_EQ(link_file_load(session, "conf.xml", Sink::fn, &sink), LINK_OK);
  EXPECT_EQ(sink.positions, (std::vector<uint32_t>{0, 100, 300}));
  EXPECT_EQ(sink.bytes, file);
  auto sent = requests(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header.code, kFO);
  EXPECT_EQ(sent[1].u32(4), kModeLoad);
}

TEST_F(LinkDevice, SinkAbortEndsTheLoadAtOnce) {
  std::promise<uint16_t> load_id;
  device.set_script([&](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code == kFO) {
      d.send_command(file_data(m.header.id, 0, Bytes(10, 1)));
      load_id.set_value(m.header.id);
    }
    if (m.header.code == kDC) d.send_command(reply_text(m.header.id, "pong"));
  });
  open();
  Sink sink;
  sink.answer = -1;
  // Had the request waited for an FR that never comes, it would time out.
  EXPECT_EQ(link_file_load(session, "conf.xml", Sink::fn, &sink), LINK_ERR_FAILED);
  const uint16_t id = load_id.get_future().get();
  device.send_command(file_data(id, 10, Bytes(10, 2)));
  device.send_command(file_result(id, 0));
  char reply[16] = "";
  EXPECT_EQ(link_query(session, "ping", reply, sizeof reply),
            LINK_OK);  // not closed; answered after the late ones
  EXPECT_STREQ(reply, "pong");
  EXPECT_EQ(sink.positions.size(), 1u);
}

// A load takes a file of any size: the link keeps no bound of its own (a
// caller that holds the file as settings keeps one by its sink). A sink that
// refuses a block ends the load at once, without waiting for the device to
// stop, and the session stays usable.
TEST_F(LinkDevice, LoadTakesAnySizeAndASinkBoundEndsItAtOnce) {
  constexpr uint32_t kBlock = 2048;  // fits a received message of at most 4096 bytes
  constexpr uint32_t kMiB = 1u << 20;
  struct Row {
    const char* name;  // also the file name the device is asked for
    uint32_t blocks;   // of kBlock bytes
    bool result_sent;
    std::size_t sink_bound;  // the sink refuses the block past it
    int32_t expected;
    std::size_t taken;
  } rows[] = {
      {"two MiB", 2 * kMiB / kBlock, true, SIZE_MAX, LINK_OK, 2 * kMiB},
      {"a device that does not stop, sink bound at 1 MiB", 4 * kMiB / kBlock, false, kMiB,
       LINK_ERR_FAILED, kMiB},
  };
  device.set_script([&](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code == kDC) d.send_command(reply_text(m.header.id, "pong"));
    if (m.header.code != kFO) return;
    for (const Row& row : rows) {
      if (text_of(m, 0) != row.name) continue;
      for (uint32_t i = 0; i < row.blocks; ++i)
        d.send_command(file_data(m.header.id, 0, Bytes(kBlock, 0x5a)));
      if (row.result_sent) d.send_command(file_result(m.header.id, 0));
    }
  });
  open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct Bounded {
      std::size_t bound;
      std::size_t bytes = 0;
      static int32_t fn(LinkSession*, void* user, uint32_t, const uint8_t*, int32_t count) {
        auto* self = static_cast<Bounded*>(user);
        if (static_cast<std::size_t>(count) > self->bound - self->bytes) return -1;
        self->bytes += static_cast<std::size_t>(count);
        return 0;
      }
    } sink{row.sink_bound};
    EXPECT_EQ(link_file_load(session, row.name, Bounded::fn, &sink), row.expected);
    EXPECT_EQ(sink.bytes, row.taken);
  }
  // A load failed by the time-out would have closed the session: this
  // query would be refused.
  char reply[16] = "";
  EXPECT_EQ(link_query(session, "ping", reply, sizeof reply), LINK_OK);
  EXPECT_STREQ(reply, "pong");
}

TEST_F(LinkDevice, SecondRequestIsTurnedAwayWhileOneWaits) {
  std::promise<uint16_t> pending;
  device.set_script([&](FakeDevice&, const DeviceMessage& m) {
    if (m.header.code == kDC) pending.set_value(m.header.id);
  });
  open();
  char reply[16] = "";
  auto first = std::async(std::launch::async,
                          [&] { return link_query(session, "slow", reply, sizeof reply); });
  const uint16_t id = pending.get_future().get();
  EXPECT_EQ(link_query(session, "other", nullptr, 0), LINK_ERR_BUSY);
  EXPECT_EQ(link_stream_start(session, Samples::fn, nullptr), LINK_ERR_BUSY);
  EXPECT_EQ(link_file_load(session, "conf.xml", nullptr, nullptr), LINK_ERR_BUSY);
  device.send_command(reply_text(id, "done"));
  EXPECT_EQ(first.get(), LINK_OK);
  EXPECT_STREQ(reply, "done");
}

// Requests from the I/O thread are refused at once: from the open report,
// and from the sample callback while the stream runs.
struct NestedRequest {
  std::promise<int32_t> from_open;
  static int32_t fn(LinkSession* session, void* user, int32_t status) {
    static_cast<NestedRequest*>(user)->from_open.set_value(
        status == 0 ? link_query(session, "x", nullptr, 0) : status);
    return 0;
  }
};

TEST_F(LinkDevice, RequestFromTheOpenReportIsBusy) {
  NestedRequest nested;
  session = link_open("127.0.0.2", NestedRequest::fn, &nested);
  ASSERT_NE(session, nullptr);
  auto result = nested.from_open.get_future();
  // The wait is limited: if a request from the callback blocked the I/O thread, the test would
  // fail here rather than hang.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), LINK_ERR_BUSY);
  EXPECT_EQ(device.wait_messages(1).size(), 1u);  // the DT alone: nothing was sent for it
}

class LinkStreaming : public LinkDevice {
 protected:
  void SetUp() override {
    device.set_script([](FakeDevice& d, const DeviceMessage& m) {
      if (m.header.code == kDC) d.send_command(reply_text(m.header.id, "ok"));
    });
    open();
    ASSERT_EQ(link_stream_start(session, Samples::fn, &samples), LINK_OK);
    auto sent = requests(1);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].header.code, kSC);
    ASSERT_EQ(sent[0].u32(0), 1u);
    id = sent[0].header.id;
  }
  Bytes i4(uint32_t sequence, std::initializer_list<int32_t> values) {
    return sample_message(kI4, id, sequence, words(values));
  }

  Samples samples;
  uint16_t id = 0;
};

// A running stream shuts out a second start and both file transfers but lets queries through.
TEST_F(LinkStreaming, RequestRulesWhileTheStreamRuns) {
  EXPECT_EQ(link_stream_start(session, Samples::fn, &samples), LINK_ERR_STREAMING);
  EXPECT_EQ(link_file_load(session, "conf.xml", nullptr, nullptr), LINK_ERR_STREAMING);
  EXPECT_EQ(link_file_store(session, "conf.xml", nullptr, nullptr), LINK_ERR_STREAMING);
  char reply[8] = "";
  EXPECT_EQ(link_query(session, "test off", reply, sizeof reply), LINK_OK);
  EXPECT_EQ(link_stream_stop(session), LINK_OK);
  // Stopping a stream that is already stopped succeeds and sends nothing, which the count of three
  // messages below confirms.
  EXPECT_EQ(link_stream_stop(session), LINK_OK);
  // In the order sent: the start, the query, one stop; the refused ones sent nothing.
  auto sent = requests(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header.code, kDC);
  EXPECT_EQ(sent[2].header.code, kSC);
  EXPECT_EQ(sent[2].header.id, id);
  EXPECT_EQ(sent[2].u32(0), 0u);
}

TEST_F(LinkStreaming, SamplesArriveOnEveryChannelOnce) {
  // Each waited for before the next: the three ways in are not ordered with
  // each other, and a message that comes after a later one is dropped as late.
  device.send_second(i4(1, {1, -2, 3}));
  ASSERT_TRUE(samples.wait_for_sequence(1));
  device.send_datagram(i4(2, {4}));
  ASSERT_TRUE(samples.wait_for_sequence(2));
  device.send_command(i4(3, {5}));
  ASSERT_TRUE(samples.wait_for_sequence(3));
  {
    std::lock_guard l(samples.lock);
    ASSERT_GE(samples.got.size(), 3u);
    EXPECT_EQ(samples.got[0].second, (std::vector<int32_t>{1, -2, 3}));
  }
  // The same message over the second connection and as a datagram counts once.
  device.send_second(i4(20, {7}));
  ASSERT_TRUE(samples.wait_for_sequence(20));
  device.send_datagram(i4(20, {7}));
  // A datagram from another host is dropped.
  device.send_datagram(i4(30, {8}), "127.0.0.9");
  device.send_datagram(i4(31, {9}));
  ASSERT_TRUE(samples.wait_for_sequence(31));
  EXPECT_EQ(samples.count_of(20), 1);
  EXPECT_EQ(samples.count_of(30), 0);
}

TEST_F(LinkStreaming, FramingErrorClosesRequestsButNotTheStream) {
  Bytes broken = i4(1, {1});
  // Overwrites the first two bytes of an otherwise good message, which is enough for the link to
  // give up the framing of that connection.
  store_u16(broken.data(), 7);
  device.send_second(broken);
  const auto deadline = Clock::now() + 10s;
  // Queries are answered until the framing error has been seen.
  while (link_query(session, "x", nullptr, 0) != LINK_ERR_CLOSED && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // Asked once more because the loop also ends at the deadline, in which case this check fails.
  EXPECT_EQ(link_query(session, "x", nullptr, 0), LINK_ERR_CLOSED);
  device.send_datagram(i4(2, {42}));
  EXPECT_TRUE(samples.wait_for_sequence(2));
  device.send_second(i4(3, {43}));  // the connection starts afresh
  EXPECT_TRUE(samples.wait_for_sequence(3));
}

struct StopFromCallback {
  std::promise<int32_t> result;
  static int32_t fn(LinkSession* session, void* user, const int32_t*, int32_t,
                    const LinkStreamMark*) {
    auto* self = static_cast<StopFromCallback*>(user);
    self->result.set_value(link_stream_stop(session));
    return 0;
  }
};

TEST_F(LinkDevice, RequestFromTheSampleCallbackIsBusy) {
  open();
  StopFromCallback callback;
  ASSERT_EQ(link_stream_start(session, StopFromCallback::fn, &callback), LINK_OK);
  // at() throws if no request arrived, where plain indexing would be undefined.
  const uint16_t id = requests(1).at(0).header.id;
  device.send_second(sample_message(kI4, id, 1, words({1})));
  auto result = callback.result.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), LINK_ERR_BUSY);
  EXPECT_EQ(link_stream_stop(session), LINK_OK);  // from the window's thread: served
}

// --- the datagram port is held by one client alone -------------------------

// A plain socket on UDP port 1832, as another program might bind it.
class PortHolder {
 public:
  // The options are set before bind because that is when the system weighs them. A failed bind is
  // recorded and not treated as an error, since some tests want it to fail.
  PortHolder(const char* address, bool reuse_address, bool reuse_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    if (reuse_address) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuse_port) setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LINK_DATAGRAM_PORT);
    inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Frees the port at the end of the holder's life, so scopes and temporaries decide how long it
  // is held.
  ~PortHolder() { close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

struct HolderCase {
  const char* name;
  const char* address;
  bool reuse_address;
  bool reuse_port;
};

// From a plain bind to the most permissive one. The reuse options matter because they can let two
// sockets share a UDP port when both sides agree to it.
const HolderCase kHolders[] = {
    {"any address, no reuse", "0.0.0.0", false, false},
    {"any address, address reuse", "0.0.0.0", true, false},
    {"loopback only, address and port reuse", "127.0.0.1", true, true},
};

// 127.0.0.3 has no device: a session that got as far as connecting would
// report UV_ECONNREFUSED.
TEST(LinkDatagramPort, OpenFailsWhileAnotherProgramHoldsIt) {
  for (const HolderCase& c : kHolders) {
    SCOPED_TRACE(c.name);
    {
      PortHolder holder(c.address, c.reuse_address, c.reuse_port);
      // Also shows that the session of the row before has given the port back.
      ASSERT_TRUE(holder.bound());
      OpenReport report;
      LinkSession* s = link_open("127.0.0.3", OpenReport::fn, &report);
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(report.wait());
      // This status and not UV_ECONNREFUSED: the port is claimed before any connection is tried.
      EXPECT_EQ(report.status, UV_EADDRINUSE);
      EXPECT_NE(report.thread, std::this_thread::get_id());
      char reply[8] = "";
      EXPECT_EQ(link_query(s, "x", reply, sizeof reply), LINK_ERR_FAILED);
      EXPECT_EQ(link_close(s), 0);
      EXPECT_EQ(report.calls, 1);
    }
    // With the port free again the open goes on to connect.
    OpenReport report;
    // The holder went with the block above. A session whose open failed does not try again, so a
    // new one is opened.
    LinkSession* s = link_open("127.0.0.3", OpenReport::fn, &report);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(report.wait());
    EXPECT_EQ(report.status, UV_ECONNREFUSED);
    link_close(s);
  }
}

TEST(LinkDatagramPort, NoOtherProgramCanShareItWithASession) {
  OpenReport report;
  LinkSession* s = link_open("127.0.0.3", OpenReport::fn, &report);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(report.wait());
  // The open has failed by now, but the session keeps the port until link_close, so every bind
  // must fail, whatever its reuse options.
  for (const HolderCase& c : kHolders) {
    SCOPED_TRACE(c.name);
    // The holder is a temporary and is gone at the end of the statement, so no row can block the
    // next.
    EXPECT_FALSE(PortHolder(c.address, c.reuse_address, c.reuse_port).bound());
  }
  link_close(s);
  for (const HolderCase& c : kHolders) {
    SCOPED_TRACE(std::string("after the close: ") + c.name);
    EXPECT_TRUE(PortHolder(c.address, c.reuse_address, c.reuse_port).bound());
  }
}

// A second session to the same device is turned away before it contacts
// it (its datagrams can belong to one session only); one to another device
// gets past the port. Either way the first keeps its datagrams.
TEST_F(LinkStreaming, ASecondSessionToTheSameDeviceIsTurnedAwayOneToAnotherIsNot) {
  const std::size_t messages_before = device.messages().size();
  struct Case {
    const char* host;
    int32_t status;
  };
  // 127.0.0.3 has no device: a session that gets as far as connecting is refused.
  const Case cases[] = {{"127.0.0.2", UV_EALREADY}, {"127.0.0.3", UV_ECONNREFUSED}};
  uint32_t sequence = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    OpenReport second;
    LinkSession* other = link_open(c.host, OpenReport::fn, &second);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(second.status, c.status);
    ++sequence;
    device.send_datagram(i4(sequence, {int32_t(sequence)}));
    EXPECT_TRUE(samples.wait_for_sequence(sequence));
    link_close(other);
    EXPECT_EQ(second.calls, 1);
    ++sequence;
    device.send_datagram(i4(sequence, {int32_t(sequence)}));
    EXPECT_TRUE(samples.wait_for_sequence(sequence));
  }
  EXPECT_EQ(device.messages().size(), messages_before);
  char reply[8] = "";
  EXPECT_EQ(link_query(session, "x", reply, sizeof reply), LINK_OK);
}

// --- the datagram port shared by the sessions of one process ----------------

// A device at address that answers queries and stream control, with a
// session streaming from it.
struct StreamingDevice {
  explicit StreamingDevice(const char* address) : host(address), device(address) {
    device.set_script([](FakeDevice& d, const DeviceMessage& m) {
      if (m.header.code == kDC) d.send_command(reply_text(m.header.id, "ok"));
    });
  }
  ~StreamingDevice() {
    if (session) link_close(session);
  }
  void open_and_start() {
    session = link_open(host, OpenReport::fn, &report);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(report.wait());
    ASSERT_EQ(report.status, 0);
    ASSERT_EQ(link_stream_start(session, Samples::fn, &samples), LINK_OK);
    const auto sent = device.wait_messages(2);
    ASSERT_EQ(sent.size(), 2u);
    id = sent[1].header.id;
  }
  void send(uint32_t sequence, const char* from = nullptr) {
    device.send_datagram(sample_message(kI4, id, sequence, words({int32_t(sequence)})), from);
  }
  // The sequence numbers received, in order.
  std::vector<uint32_t> sequences() {
    std::lock_guard l(samples.lock);
    std::vector<uint32_t> got;
    for (auto& [sequence, values] : samples.got) {
      EXPECT_EQ(values, std::vector<int32_t>{int32_t(sequence)});
      got.push_back(sequence);
    }
    return got;
  }
  uint64_t foreign() {
    LinkStreamHealth h{};
    EXPECT_EQ(link_stream_health(session, &h), LINK_OK);
    return h.foreign;
  }

  const char* host;
  FakeDevice device;
  OpenReport report;
  Samples samples;
  LinkSession* session = nullptr;
  uint16_t id = 0;
};

TEST(LinkSharedPort, EachSessionGetsItsOwnDevicesDatagramsAndNoStrangers) {
  StreamingDevice a("127.0.0.2"), b("127.0.0.3");
  a.open_and_start();
  b.open_and_start();
  // Both devices use the same stream id where they can, so only the sender
  // tells their datagrams apart.
  a.send(1);
  b.send(1);
  b.send(2);
  a.send(2);
  a.send(50, "127.0.0.9");  // a stranger
  b.send(51, "127.0.0.9");
  a.send(3);
  b.send(3);
  ASSERT_TRUE(a.samples.wait_for_sequence(3));
  ASSERT_TRUE(b.samples.wait_for_sequence(3));
  EXPECT_EQ(a.sequences(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(b.sequences(), (std::vector<uint32_t>{1, 2, 3}));
  // Each session counts the strangers dropped while it listened.
  EXPECT_EQ(a.foreign(), 2u);
  EXPECT_EQ(b.foreign(), 2u);
}

TEST(LinkSharedPort, OneSessionClosesWhileTheOtherStreamsAndTheLastOneFreesThePort) {
  StreamingDevice a("127.0.0.2"), b("127.0.0.3");
  a.open_and_start();
  b.open_and_start();
  a.send(1);
  b.send(1);
  ASSERT_TRUE(a.samples.wait_for_sequence(1));
  ASSERT_TRUE(b.samples.wait_for_sequence(1));
  link_close(a.session);
  a.session = nullptr;
  a.send(2);  // now a stranger's
  b.send(2);
  ASSERT_TRUE(b.samples.wait_for_sequence(2));
  EXPECT_EQ(b.sequences(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(a.sequences(), (std::vector<uint32_t>{1}));
  for (const HolderCase& c : kHolders) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PortHolder(c.address, c.reuse_address, c.reuse_port).bound());
  }
  // The device of a closed session is free to be linked again.
  OpenReport again;
  LinkSession* reopened = link_open("127.0.0.2", OpenReport::fn, &again);
  ASSERT_NE(reopened, nullptr);
  ASSERT_TRUE(again.wait());
  EXPECT_NE(again.status, UV_EALREADY);
  link_close(reopened);
  link_close(b.session);
  b.session = nullptr;
  for (const HolderCase& c : kHolders) {
    SCOPED_TRACE(std::string("after the last close: ") + c.name);
    EXPECT_TRUE(PortHolder(c.address, c.reuse_address, c.reuse_port).bound());
  }
}

// A datagram socket of address, made once: sending from it creates no
// descriptor while sessions come and go on other threads.
class DatagramSender {
 public:
  explicit DatagramSender(const char* address) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, address, &from.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  ~DatagramSender() { close(fd_); }
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;
  void send(std::span<const uint8_t> bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(LINK_DATAGRAM_PORT);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// Sessions opened and closed at random on another thread while two
// sessions stream: some refused by their device, some closed while still
// connecting, some to a device already linked (turned away), several open
// at once. The streaming ones get every datagram of theirs, exactly once.
// (The sessions come and go on one thread: libuv closes descriptors with a
// bare system call that ThreadSanitizer cannot see, so a descriptor number
// reused on another thread would look like a race.)
TEST(LinkSharedPort, SessionsComeAndGoWhileOthersStream) {
  StreamingDevice a("127.0.0.2"), b("127.0.0.3");
  a.open_and_start();
  b.open_and_start();
  DatagramSender from_a("127.0.0.2"), from_b("127.0.0.3");
  StalledListener stalled("127.0.0.7");
  std::atomic<bool> done{false};
  int turned_away = 0, opened = 0;
  std::thread churner([&] {
    const char* hosts[] = {"127.0.0.6", "127.0.0.7", "127.0.0.2", "127.0.0.8"};
    struct Open {
      LinkSession* session;
      std::unique_ptr<OpenReport> report;
    };
    std::vector<Open> open;
    std::mt19937 random(7);
    auto close_one = [&](std::size_t i) {
      link_close(open[i].session);
      if (open[i].report->status == UV_EALREADY) ++turned_away;
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    };
    while (!done.load()) {
      if (open.size() < 3 && (open.empty() || random() % 2)) {
        auto report = std::make_unique<OpenReport>();
        const std::size_t host = random() % 4;
        LinkSession* s = link_open(hosts[host], OpenReport::fn, report.get());
        if (s == nullptr) continue;
        ++opened;
        // The stalled listener's sessions stay connecting until closed.
        if (host != 1 && random() % 2) report->wait();
        open.push_back({s, std::move(report)});
      } else {
        close_one(random() % open.size());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
    }
    while (!open.empty()) close_one(0);
  });
  constexpr uint32_t kDatagrams = 600;
  for (uint32_t sequence = 1; sequence <= kDatagrams; ++sequence) {
    from_a.send(sample_message(kI4, a.id, sequence, words({int32_t(sequence)})));
    from_b.send(sample_message(kI4, b.id, sequence, words({int32_t(sequence)})));
    std::this_thread::sleep_for(500us);
  }
  const bool arrived =
      a.samples.wait_for_sequence(kDatagrams) && b.samples.wait_for_sequence(kDatagrams);
  done.store(true);
  churner.join();
  ASSERT_TRUE(arrived);
  std::vector<uint32_t> every(kDatagrams);
  for (uint32_t i = 0; i < kDatagrams; ++i) every[i] = i + 1;
  EXPECT_EQ(a.sequences(), every);
  EXPECT_EQ(b.sequences(), every);
  EXPECT_GT(opened, 20);
  EXPECT_GT(turned_away, 0);
}

// --- a lost session --------------------------------------------------------

// Every lost report, with its thread and its time.
struct LostReport {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<int32_t> reasons;
  std::thread::id thread;
  Clock::time_point at;

  static int32_t fn(LinkSession*, void* user, int32_t reason) {
    auto* r = static_cast<LostReport*>(user);
    {
      std::lock_guard l(r->lock);
      r->reasons.push_back(reason);
      r->thread = std::this_thread::get_id();
      r->at = Clock::now();
    }
    r->cv.notify_all();
    return 0;
  }
  bool wait() {
    return eventually(lock, cv, [&] { return !reasons.empty(); });
  }
  std::vector<int32_t> taken() {
    std::lock_guard l(lock);
    return reasons;
  }
};

// The open report and the lost report share their user pointer.
struct Watch {
  OpenReport open;
  LostReport lost;
  static int32_t on_open(LinkSession* s, void* user, int32_t status) {
    return OpenReport::fn(s, &static_cast<Watch*>(user)->open, status);
  }
  static int32_t on_lost(LinkSession* s, void* user, int32_t reason) {
    return LostReport::fn(s, &static_cast<Watch*>(user)->lost, reason);
  }
};

// Opens with both callbacks in place of the base's open(). The watch and the samples are members
// so that they are still there when TearDown closes the session.
class LinkLost : public LinkDevice {
 protected:
  void open_watched() {
    session = link_open_watched("127.0.0.2", Watch::on_open, Watch::on_lost, &watch);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(watch.open.wait());
    ASSERT_EQ(watch.open.status, 0);
  }
  uint16_t start_stream() {
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(link_stream_start(session, Samples::fn, &samples), LINK_OK);
    return requests(1).at(0).header.id;
  }

  Watch watch;
  Samples samples;
};

TEST_F(LinkLost, EachCauseIsReportedOnceOnTheIoThread) {
  struct Row {
    const char* name;
    bool streaming;
    std::function<void(FakeDevice&)> cause;
    int32_t reason;
  };
  const Bytes broken = {5, 0, 0, 0, 0, 0, 0, 0};
  const Row rows[] = {
      {"command connection ends", false, [](FakeDevice& d) { d.end_command(); }, LINK_LOST_CLOSED},
      {"second connection ends while streaming", true, [](FakeDevice& d) { d.end_second(); },
       LINK_LOST_CLOSED},
      {"framing breaks on the command connection", false,
       [&](FakeDevice& d) { d.send_command(broken); }, LINK_LOST_FRAMING},
      {"framing breaks on the second connection", true,
       [&](FakeDevice& d) { d.send_second(broken); }, LINK_LOST_FRAMING},
      {"the stream falls silent after its first message", true,
       [](FakeDevice& d) {
         const uint16_t id = d.messages().back().header.id;  // the start's
         d.send_second(sample_message(kI4, id, 0, words({1})));
       },
       LINK_LOST_SILENCE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDevice device("127.0.0.5");
    Watch watch;
    Samples samples;
    LinkSession* s = link_open_watched("127.0.0.5", Watch::on_open, Watch::on_lost, &watch);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(watch.open.wait());
    ASSERT_EQ(watch.open.status, 0);
    if (row.streaming) {
      ASSERT_EQ(link_stream_start(s, Samples::fn, &samples), LINK_OK);
    }
    device.wait_messages(row.streaming ? 2 : 1);
    EXPECT_EQ(link_lost(s), LINK_LOST_NONE);
    row.cause(device);
    ASSERT_TRUE(watch.lost.wait());
    EXPECT_EQ(link_lost(s), row.reason);
    EXPECT_NE(watch.lost.thread, std::this_thread::get_id());
    EXPECT_EQ(link_query(s, "x", nullptr, 0), LINK_ERR_CLOSED);
    EXPECT_EQ(link_file_load(s, "conf.xml", nullptr, nullptr), LINK_ERR_CLOSED);
    EXPECT_EQ(link_stream_stop(s), LINK_ERR_CLOSED);
    link_close(s);
    EXPECT_EQ(watch.lost.taken(), std::vector<int32_t>{row.reason});
    EXPECT_EQ(watch.open.calls, 1);
  }
}

// The query waits for an answer that never comes; the device restarts
// meanwhile. Prints the time from the end of the connection to the report
// and to the query's return.
TEST_F(LinkLost, AWaitingRequestReturnsWhenTheConnectionEnds) {
  std::promise<Clock::time_point> ended;
  device.set_script([&](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code != kDC) return;
    ended.set_value(Clock::now());
    d.end_command();
  });
  open_watched();
  char reply[8] = "kept";
  const int32_t result = link_query(session, "never answered", reply, sizeof reply);
  const Clock::time_point returned = Clock::now();
  EXPECT_EQ(result, LINK_ERR_FAILED);
  EXPECT_STREQ(reply, "kept");
  ASSERT_TRUE(watch.lost.wait());
  EXPECT_EQ(link_lost(session), LINK_LOST_CLOSED);
  const Clock::time_point end = ended.get_future().get();
  const auto us = [](auto d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  };
  RecordProperty("loss_to_report_us", std::to_string(us(watch.lost.at - end)));
  RecordProperty("loss_to_return_us", std::to_string(us(returned - end)));
  std::printf("loss to report %lld us, loss to the request's return %lld us\n",
              static_cast<long long>(us(watch.lost.at - end)),
              static_cast<long long>(us(returned - end)));
}

// A healthy session is never reported lost: one whose samples come every
// 100 ms for longer than the silence floor, and one whose device took the
// start and has sent nothing yet (every channel off, or converters still
// setting up), which the silence rule does not count.
TEST_F(LinkLost, AHealthySessionIsNeverReportedLost) {
  device.set_script([](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code == kDC) d.send_command(reply_text(m.header.id, "ok"));
  });
  open_watched();
  for (const bool samples_sent : {true, false}) {
    SCOPED_TRACE(samples_sent ? "samples every 100 ms" : "no sample message yet");
    const uint16_t id = start_stream();
    for (uint32_t sequence = 0; sequence < 15; ++sequence) {
      if (samples_sent) device.send_second(sample_message(kI4, id, sequence, words({1})));
      std::this_thread::sleep_for(100ms);
    }
    if (samples_sent) {
      ASSERT_TRUE(samples.wait_for_sequence(14));
    }
    EXPECT_EQ(link_lost(session), LINK_LOST_NONE);
    char reply[8] = "";
    EXPECT_EQ(link_query(session, "x", reply, sizeof reply), LINK_OK);
    EXPECT_EQ(link_stream_stop(session), LINK_OK);
  }
  link_close(session);
  session = nullptr;
  EXPECT_TRUE(watch.lost.taken().empty());
}

// Errors while opening reach the open report alone.
TEST(LinkLostOpen, OpenErrorsAreNoLoss) {
  Watch refused;
  LinkSession* s = link_open_watched("127.0.0.3", Watch::on_open, Watch::on_lost, &refused);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(refused.open.wait());
  EXPECT_EQ(refused.open.status, UV_ECONNREFUSED);
  EXPECT_EQ(link_lost(s), LINK_LOST_NONE);
  link_close(s);
  EXPECT_TRUE(refused.lost.taken().empty());

  // Here the command connection comes up and the second is refused. Even so, the failure belongs
  // to the open, and the lost report stays empty.
  FakeDevice no_second("127.0.0.6", false);
  Watch half;
  s = link_open_watched("127.0.0.6", Watch::on_open, Watch::on_lost, &half);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(half.open.wait());
  EXPECT_EQ(half.open.status, UV_ECONNREFUSED);
  link_close(s);
  EXPECT_TRUE(half.lost.taken().empty());
  EXPECT_EQ(link_lost(nullptr), LINK_LOST_NONE);
}

// The figures come from messages 1, 4 and 5: three messages of three values give 9, and the step
// from 1 to 4 gives two gaps.
TEST_F(LinkLost, HealthFiguresOfARealStream) {
  open_watched();
  const uint16_t id = start_stream();
  auto i4 = [&](uint32_t sequence) { return sample_message(kI4, id, sequence, words({1, 2, 3})); };
  device.send_second(i4(1));
  ASSERT_TRUE(samples.wait_for_sequence(1));
  device.send_datagram(i4(1));               // the same message again: a repeat
  device.send_datagram(i4(2), "127.0.0.9");  // from another sender
  device.send_datagram(i4(5), "127.0.0.9");
  LinkStreamHealth h{};
  const auto deadline = Clock::now() + 10s;
  // Dropped datagrams do not reach the sample callback, so there is no sequence to wait for and
  // the counters are polled. The loop ends before 4 and 5 are sent, so the foreign datagrams are
  // already counted by then.
  do {
    ASSERT_EQ(link_stream_health(session, &h), LINK_OK);
  } while ((h.repeats < 1 || h.foreign < 2) && Clock::now() < deadline);
  device.send_second(i4(4));  // 2 and 3 missing
  device.send_second(i4(5));
  ASSERT_TRUE(samples.wait_for_sequence(5));
  ASSERT_EQ(link_stream_health(session, &h), LINK_OK);
  EXPECT_EQ(h.messages, 3u);
  EXPECT_EQ(h.values, 9u);
  // The foreign datagram numbered 2 does not fill the gap, and the foreign 5 does not turn the
  // real 5 into a repeat: another sender's messages stay out of the sequence.
  EXPECT_EQ(h.gaps, 2u);
  EXPECT_EQ(h.repeats, 1u);
  EXPECT_EQ(h.foreign, 2u);
  // A missing session and a missing result structure give the same code.
  EXPECT_EQ(link_stream_health(nullptr, &h), LINK_ERR_CLOSED);
  EXPECT_EQ(link_stream_health(session, nullptr), LINK_ERR_CLOSED);
}

TEST(LinkLostNames, EveryReasonHasANameAndAText) {
  for (int32_t reason : {LINK_LOST_CLOSED, LINK_LOST_FRAMING, LINK_LOST_SILENCE}) {
    SCOPED_TRACE(reason);
    ASSERT_NE(link_lost_name(reason), nullptr);
    // Searching backwards from position 0 can match at the very start alone, so this tests for the
    // prefix.
    EXPECT_EQ(std::string(link_lost_name(reason)).rfind("LINK_LOST_", 0), 0u);
    EXPECT_NE(link_lost_text(reason), nullptr);
  }
  EXPECT_STREQ(link_lost_name(LINK_LOST_SILENCE), "LINK_LOST_SILENCE");
  // Values that are no reason for a loss give null from both functions, so a caller has to check
  // before using the text.
  for (int32_t other : {0, -1, 4}) {
    EXPECT_EQ(link_lost_name(other), nullptr);
    EXPECT_EQ(link_lost_text(other), nullptr);
  }
}

}  // namespace
