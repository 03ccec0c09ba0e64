// The window against a simulated Tarvo whose sample datagrams get lost, or
// whose every message comes twice (over the second connection and as a
// datagram): every value that reaches the data server must be the
// generator's value of its channel at the frame its block time gives, and
// the block times must jump over the frames that never came.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/server_table.h"
#include "dialog_harness.h"
#include "server_values.h"

using tarvo::bridge::ServerChannelTable;

namespace gap_e2e_test {
namespace {

using tarvo::sim::SampleFormat;
using tarvo::sim::SimulatorState;

// Channels 0 to 3, 5, 9 and 13: a frame of 7 values, which no sample
// message of 1020 fills evenly, so every lost message cuts into frames.
constexpr const char* kSevenChannels = "0x000000000000222f";
constexpr double kServerTime = 1000.0;  // what the scripted server's clock says, s
constexpr size_t kFrames = 12500;       // half a second at 25 kHz

struct Placed {
  uint64_t frames = 0;   // received, on each channel
  uint64_t skipped = 0;  // jumped over by the block times
  size_t jumps = 0;      // blocks that did not start where the one before ended
};

// Places every PutData block of the stream (calls from first on) by its time
// and checks each value against the generator; wrong gets the first mismatch.
Placed PlaceBlocks(const ServerScript& script, size_t first, const ServerChannelTable& feed,
                   int32_t channel, std::string& wrong) {
  Placed placed;
  uint64_t end = 0;
  const float sensitivity = feed.serverChannels[static_cast<size_t>(channel)].sensitivity;
  const auto rate = static_cast<uint32_t>(std::lround(feed.sampleRate));
  for (size_t i = first; i < script.calls.size() && wrong.empty(); ++i) {
    const ServerCall& c = script.calls[i];
    if (c.name != "PutData" || c.channel != channel) continue;
    // The block time is the stream time at the block's end.
    const auto blockEnd =
        static_cast<uint64_t>(std::llround((c.numbers[0] - kServerTime) * feed.sampleRate));
    const auto count = static_cast<uint64_t>(c.numbers[1]);
    if (blockEnd < end + count) {
      wrong = "block " + std::to_string(i) + " starts before the one before ended";
      break;
    }
    const uint64_t start = blockEnd - count;
    if (start > end) {
      placed.skipped += start - end;
      ++placed.jumps;
    }
    for (uint64_t f = 0; f < count; ++f) {
      const float expected = static_cast<float>(tarvo::sim::expected_value(
                                 static_cast<uint32_t>(channel), start + f, rate,
                                 tarvo::sim::TestMode::Off, SampleFormat::I4)) *
                             sensitivity;
      if (c.values[f] != expected) {
        wrong = "channel " + std::to_string(channel) + " frame " + std::to_string(start + f) +
                ": " + std::to_string(c.values[f]) + " instead of " + std::to_string(expected);
        break;
      }
    }
    placed.frames += count;
    end = blockEnd;
  }
  return placed;
}

struct Route {
  const char* name;
  tarvo::sim::StreamRoute route;
  uint32_t dropEvery;  // Faults::drop_messages
};

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

class LostSampleMessages : public ::testing::TestWithParam<Route> {};

TEST_P(LostSampleMessages, EveryValueStaysOnItsChannelAndTheBlockTimesJumpTheGaps) {
  tarvo::sim::Options device;
  device.address = "127.0.0.2";
  device.route = GetParam().route;
  device.conf = ConfWith("Channel", kSevenChannels);
  device.faults.drop_messages = GetParam().dropEvery;
  tarvo::sim::Simulator sim(device);
  ASSERT_EQ(sim.start(), 0);

  DialogHarness h;
  h.server.serverTime = kServerTime;
  ASSERT_EQ(h.Connect(device.address), LinkStateValue::Connected) << h.Status();
  h.markerPresent = true;
  h.window->FireTimer(CTarvoDlg::kDataServerTimer);
  ASSERT_TRUE(h.dlg->ServerAttached());
  ASSERT_EQ(h.dlg->Feed().enabledChannelCount, 7u);

  const size_t first = h.server.calls.size();
  ASSERT_TRUE(h.window->Click(IDC_START));
  ASSERT_TRUE(h.FireUntil(CTarvoDlg::kPumpTimer, [&] {
    const auto got = Received(h.server, first);
    return got.count(13) && got.at(13).size() >= kFrames;
  }));
  ASSERT_TRUE(h.window->Click(IDC_STOP));
  ASSERT_TRUE(sim.wait([](const SimulatorState& s) { return !s.stream.running; }, kDeadline));
  const uint64_t dropped = sim.state().stream.dropped;
  if (GetParam().dropEvery) {
    ASSERT_GT(dropped, 10u);
  }

  const ChannelValues got = Received(h.server, first);
  ASSERT_EQ(got.size(), 7u);
  Placed reference;
  for (const auto& [channel, values] : got) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    std::string wrong;
    const Placed placed = PlaceBlocks(h.server, first, h.dlg->Feed(), channel, wrong);
    ASSERT_EQ(wrong, "");
    if (channel == 0) reference = placed;
    EXPECT_EQ(placed.frames, reference.frames);
    EXPECT_EQ(placed.skipped, reference.skipped);
  }
  // Each lost message of 1020 values leaves out at least its 145 whole
  // frames; more go where the loopback itself drops a datagram.
  if (GetParam().dropEvery) {
    EXPECT_GE(reference.jumps, 10u);
  }
  EXPECT_GE(reference.skipped, reference.jumps * 145);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LostSampleMessages,
    ::testing::Values(Route{"EveryFifthDatagramLost", tarvo::sim::StreamRoute::Datagram, 5},
                      // Every message comes twice: the copy that comes second is late.
                      Route{"BothRoutes", tarvo::sim::StreamRoute::Both, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gap_e2e_test
