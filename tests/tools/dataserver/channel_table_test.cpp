// A channel table's calls with a stand-in for the server and no socket:
// allocation within the server's bounds, the Set calls, PutData checked and
// counted, the rest of a refused block, unknown and mistyped calls, and a
// file per attach.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "bridge/server_table.h"
#include "channel_table.h"
#include "recording/recording.h"
#include "recording/recording_writer.h"
#include "sensors/sensors.h"
#include "shared.h"

using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchWriter;
using tarvo::dataserver::ChannelTable;
using tarvo::recording::ChannelInfo;
using tarvo::recording::RecordingWriter;
using tarvo::recording::WriterThread;

namespace channel_table_test {

using tarvo::dataserver::ChannelTable;

using Refusal = ChannelTable::Server::Refusal;
using tarvo::bridge::DATASERVER_ERR_ARGS;
using tarvo::bridge::DATASERVER_ERR_CHANNEL;
using tarvo::bridge::DATASERVER_ERR_RANGE;
using tarvo::bridge::DATASERVER_ERR_RECORDING;
using tarvo::bridge::DATASERVER_ERR_UNKNOWN;
using tarvo::bridge::DATASERVER_OK;
using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::kCapabilityRefusalEndsBlock;
using tarvo::bridge::kDispatchAllocateChannels;
using tarvo::bridge::kDispatchCheckServer;
using tarvo::bridge::kDispatchGetCapabilities;
using tarvo::bridge::kDispatchPutData;

// The server as a channel table sees it: refuses what the test says and
// keeps what it is told.
class FakeServer {
 public:
  using Refusal = ChannelTable::Server::Refusal;
  using Reservation = ChannelTable::Server::Reservation;
  Reservation reserve(size_t count, bool record) {
    reserved.push_back(count);
    askedToRecord = record;
    return {refusal, 7, 64};
  }
  void count_channels(size_t count) { counted.push_back(count); }
  void recording_began(const std::string& path) { began.push_back(path); }
  void recording_ended(std::unique_ptr<RecordingWriter> writer) {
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
  std::vector<uint8_t> bytes;
  DispatchFrame frame;
};

// A directory in the build tree (where the test runs) and a writer thread
// that shared's recordings go to, with small backlog bounds; recording on.
// The directory goes with it.
class RecordingHere {
 public:
  explicit RecordingHere(tarvo::dataserver::Shared& shared) {
    char pattern[] = "parts-test-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir = std::filesystem::absolute(pattern).string();
    shared.place.thread = &writer;
    shared.place.dir = dir;
    shared.place.minQueuedBytesPerRecording = size_t{1} << 20;
    shared.place.maxQueuedBytes = size_t{1} << 20;
    shared.recording.on = true;
  }
  ~RecordingHere() {
    writer.drain();
    std::filesystem::remove_all(dir);
  }
  WriterThread writer;
  std::string dir;
};

class ChannelTableTest : public ::testing::Test {
 protected:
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
  Call put(int32_t channel, double time, int32_t count, const std::vector<float>& v) {
    return call(kDispatchPutData, [&](DispatchWriter& w) {
      w.add_long(channel);
      w.add_double(time);
      w.add_long(count);
      w.add_float_array(v.data(), v.size());
    });
  }
  int32_t put_data(int32_t channel, double time, int32_t count, const std::vector<float>& v) {
    Call c = put(channel, time, count, v);
    return table_.on_PutData(channel, time, count, c.frame.values[3]);
  }
  // What answer() replies to a call, as a long.
  int32_t answered(const Call& c) {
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
  ChannelTable table_{5, ChannelTable::Server(server_), shared_, nullptr};
  uint32_t sequence_ = 0;
};

TEST_F(ChannelTableTest, AllocateChannelsWithinRangeAndAsTheServerAllows) {
  EXPECT_EQ(table_.on_AllocateChannels(0), DATASERVER_ERR_RANGE);
  EXPECT_EQ(table_.on_AllocateChannels(1025), DATASERVER_ERR_RANGE);
  EXPECT_TRUE(server_.reserved.empty());
  struct {
    Refusal refusal;
    int32_t result;
  } rows[] = {{Refusal::Closing, DATASERVER_ERR_RANGE},
              {Refusal::Channels, DATASERVER_ERR_RANGE},
              {Refusal::Recordings, DATASERVER_ERR_RECORDING}};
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
  EXPECT_EQ(shared_.counters.refusedValues.load(), 10u);
}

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
  EXPECT_EQ(shared_.counters.refusedValues.load(), 14u);
  EXPECT_EQ(shared_.counters.values.load(), 8u);
}

TEST_F(ChannelTableTest, UnknownCallsAndMismatchedArgumentsAreAnswered) {
  EXPECT_EQ(answered(call(999, [](DispatchWriter&) {})), DATASERVER_ERR_UNKNOWN);
  EXPECT_EQ(answered(call(kDispatchAllocateChannels, [](DispatchWriter& w) { w.add_double(2); })),
            DATASERVER_ERR_ARGS);
  EXPECT_EQ(answered(call(kDispatchAllocateChannels, [](DispatchWriter& w) { w.add_long(2); })),
            DATASERVER_OK);
  EXPECT_EQ(table_.channels().size(), 2u);
  // The rule above is one the client may ask about.
  EXPECT_EQ(answered(call(kDispatchGetCapabilities, [](DispatchWriter&) {})),
            kCapabilityRefusalEndsBlock);
}

// With recording on, an attach opens a file through the slot and the server
// hears of it; the next attach or a release ends it.
TEST_F(ChannelTableTest, EachAttachRecordsToAFileOfItsOwn) {
  RecordingHere here(shared_);
  {
    ChannelTable table(6, ChannelTable::Server(server_), shared_, nullptr);
    ASSERT_EQ(table.on_AllocateChannels(2), DATASERVER_OK);
    EXPECT_TRUE(server_.askedToRecord);
    ASSERT_EQ(server_.began.size(), 1u);
    EXPECT_NE(server_.began[0].find("-client6"), std::string::npos) << server_.began[0];
    ASSERT_EQ(table.on_AllocateChannels(1), DATASERVER_OK);
    EXPECT_EQ(server_.began.size(), 2u);
    EXPECT_EQ(server_.ended.size(), 1u);
    EXPECT_EQ(table.on_ReleaseChannels(), DATASERVER_OK);
    EXPECT_FALSE(table.recording());
    EXPECT_EQ(server_.ended.size(), 2u);
    server_.ended.clear();
    here.writer.drain();
  }
  for (const std::string& path : server_.began) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// The recording switch is followed between blocks: a file ends and begins
// with whole blocks, the rest of a block under way going where its first
// call went; a block whose rest does not come is not waited for past a
// second.
TEST_F(ChannelTableTest, TheRecordingSwitchIsFollowedBetweenBlocks) {
  RecordingHere here(shared_);
  {
    ChannelTable table(6, ChannelTable::Server(server_), shared_, nullptr);
    auto answer = [&](const Call& c) {
      DispatchWriter out;
      out.begin(DispatchKind::Result, c.frame.dispatchId, c.frame.sequence);
      table.answer(c.frame, out);
      DispatchFrame result;
      EXPECT_EQ(dispatch_parse(out.finish(), &result), DISPATCH_FRAME_OK);
      return result.values[0].l;
    };
    auto flip = [&](bool on) {
      shared_.recording.on = on;
      shared_.recording.changes.fetch_add(1);
    };
    const std::vector<float> two{1, 2};
    ASSERT_EQ(table.on_AllocateChannels(2), DATASERVER_OK);
    ASSERT_TRUE(table.recording());

    EXPECT_EQ(answer(put(0, 1.0, 2, two)), DATASERVER_OK);
    flip(false);
    table.after_wake(std::chrono::steady_clock::now());
    EXPECT_EQ(answer(put(1, 1.0, 2, two)), DATASERVER_OK);
    EXPECT_TRUE(table.recording()) << "the rest of the block goes where its first call went";
    EXPECT_EQ(shared_.counters.unrecordedValues.load(), 0u);
    EXPECT_EQ(answer(put(0, 2.0, 2, two)), DATASERVER_OK);
    EXPECT_FALSE(table.recording());
    EXPECT_EQ(shared_.counters.unrecordedValues.load(), 2u);
    EXPECT_EQ(server_.ended.size(), 1u);

    // A block whose rest does not come: followed a second on.
    flip(true);
    table.after_wake(std::chrono::steady_clock::now());
    EXPECT_FALSE(table.recording());
    table.after_wake(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    EXPECT_TRUE(table.recording());
    EXPECT_EQ(table.on_ReleaseChannels(), DATASERVER_OK);
    server_.ended.clear();
  }
}

TEST_F(ChannelTableTest, EachChannelTakesItsSensorWhenDescribedAndWhenARecordingBegins) {
  namespace ts = tarvo::sensors;
  RecordingHere here(shared_);
  shared_.recording.on = false;
  shared_.sensorsPath = here.dir + "/sensors.json";
  auto save = [&](const std::vector<std::pair<int, ts::Sensor>>& sensors) {
    ts::Table t;
    for (const auto& [channel, sensor] : sensors)
      EXPECT_EQ(t.set(1234, channel, sensor), ts::SensorFault::None);
    std::string error;
    EXPECT_TRUE(ts::save(shared_.sensorsPath, t, &error)) << error;
  };
  const ts::Sensor g{10.2, "g", "bearing"}, pa{50, "Pa", ""};
  save({{5, g}});
  ChannelTable table(7, ChannelTable::Server(server_), shared_, nullptr);
  ASSERT_EQ(table.on_AllocateChannels(3), DATASERVER_OK);
  // By the channel of the key, whatever the table's own index.
  ASSERT_EQ(table.on_SetChannelId(0, tarvo::bridge::ServerChannelKey(1234, 5)), DATASERVER_OK);
  ASSERT_EQ(table.on_SetChannelId(1, tarvo::bridge::ServerChannelKey(1234, 3)), DATASERVER_OK);
  ASSERT_EQ(table.on_SetChannelId(2, tarvo::bridge::ServerChannelKey(99, 5)), DATASERVER_OK);
  EXPECT_EQ(table.channels()[0].sensor, g);
  EXPECT_EQ(table.channels()[1].sensor, std::nullopt);
  EXPECT_EQ(table.channels()[2].sensor, std::nullopt);

  // The table changed: a channel described again takes it up.
  save({{3, pa}});
  ASSERT_EQ(table.on_SetChannelState(0, 2), DATASERVER_OK);
  EXPECT_EQ(table.channels()[0].sensor, std::nullopt);
  EXPECT_EQ(table.channels()[1].sensor, std::nullopt) << "not described since";
  // A recording that begins takes every channel's sensor as the table has it.
  shared_.recording.on = true;
  shared_.recording.changes.fetch_add(1);
  table.after_wake(std::chrono::steady_clock::now());
  ASSERT_TRUE(table.recording());
  EXPECT_EQ(table.channels()[1].sensor, pa);
  // A damaged table: its sound entries.
  std::ofstream(shared_.sensorsPath)
      << R"({"format": "tarvo-sensors", "sensors": [7, )"
         R"({"serial": 1234, "channel": "B2", "sensitivity": 1, "unit": "V"}]})";
  ASSERT_EQ(table.on_SetChannelState(0, 2), DATASERVER_OK);
  EXPECT_EQ(table.channels()[0].sensor, (ts::Sensor{1, "V", ""}));
  EXPECT_EQ(table.on_ReleaseChannels(), DATASERVER_OK);
  server_.ended.clear();
}

}  // namespace channel_table_test
