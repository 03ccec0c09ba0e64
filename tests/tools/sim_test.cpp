// The simulator through the real link: files, text commands, streaming in
// every format and route with every value checked, and each fault.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <uv.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "link/wire.h"
#include "link_client.h"
#include "sim/simulator.h"

namespace tarvo {
namespace {

using sim::Faults;
using sim::FramingFault;
using sim::SampleFormat;
using sim::Simulator;
using sim::StreamRoute;
using sim::TestMode;
using testing::OpenLink;
using testing::SampleCollector;

// Checks the simulator from the inside out: first the functions that generate samples, handle text
// commands and read the settings, then a running simulator reached through the link library or
// plain sockets. Received samples are compared with the same generator functions that the first
// tests pin to worked values. Faults are given in the options when they must hold from the start,
// or set on the running simulator. The simulator counts on its own thread, so tests wait for a
// state before they rely on it.
constexpr auto kWait = std::chrono::seconds(10);

// A failed start is recorded without ending the test, because gtest's ASSERT macros cannot be used
// in a function that returns a value. The caller gets the simulator either way.
std::unique_ptr<Simulator> start_simulator(sim::Options options) {
  auto simulator = std::make_unique<Simulator>(std::move(options));
  EXPECT_EQ(simulator->start(), 0);
  return simulator;
}

// The I4 rows for module A spell out sine plus noise: channel 3, frame 7 at 25 kHz has phase (7 *
// 16 + 300) % 400 = 12, whose sine is 614, and noise of -7. The I3 rows pin rounding to the
// nearest 256: -2249 becomes -2304, not -2048, while -2 becomes 0, not -256. The square wave
// changes sign after 32 frames at 25 kHz and at 400 kHz alike, so it counts frames, not time.
TEST(SignalTest, ValuesByModeAndFormat) {
  struct Row {
    uint32_t channel;
    // 64 bits wide, so that the row with frame 2^40 checks a frame number that no longer fits in
    // 32 bits.
    uint64_t frame;
    uint32_t rate;
    TestMode mode;
    SampleFormat format;
    // I2 values are expected as unsigned 16-bit numbers, so -8192 appears as 65536 - 8192 = 57344,
    // or 0xE000.
    int32_t expected;
  };
  const Row rows[] = {
      // Module A: kSine[(phase + 100 k) % 400] plus the noise; the phase
      // moves 16 steps a frame at 25 kHz, one at 400 kHz.
      {0, 0, 25000, TestMode::Off, SampleFormat::I4, 0 + 6},
      {1, 0, 25000, TestMode::Off, SampleFormat::I4, 3279 + 5},  // a quarter ahead
      {3, 7, 25000, TestMode::Off, SampleFormat::I4, 614 - 7},   // (112 + 300) % 400
      {0, 100, 25000, TestMode::Off, SampleFormat::I4, 0 + 7},   // four periods on
      {2, 3, 25000, TestMode::Off, SampleFormat::I3, -2304},     // -2245 - 4, to 256s
      {0, 1, 400000, TestMode::Off, SampleFormat::I4, 52 - 8},
      {0, 12345, 400000, TestMode::Off, SampleFormat::I4, -2493 - 5},  // phase 345
      {1, 30, 50000, TestMode::Off, SampleFormat::I4, -2653 + 8},      // 240 + 100
      {2, 17, 100000, TestMode::Off, SampleFormat::I4, -2873 + 7},     // 68 + 200
      {3, 123, 200000, TestMode::Off, SampleFormat::I4, 2460 - 9},     // 246 + 300
      // Another rate: the phase rounded down to a step, 400000 / 12345 a frame.
      {0, 1, 12345, TestMode::Off, SampleFormat::I4, 1580 - 8},  // phase 32
      {1, 7, 24999, TestMode::Off, SampleFormat::I4, -614 - 7},  // 112 + 100
      {1, 5, 0, TestMode::Off, SampleFormat::I4, 3279 + 9},      // no rate: phase 0
      // Every other module: the noise alone, -10..10.
      {40, 5, 25000, TestMode::Off, SampleFormat::I4, 10},
      {55, uint64_t{1} << 40, 400000, TestMode::Off, SampleFormat::I4, -1},
      {40, 1, 25000, TestMode::Off, SampleFormat::I2, 0x10000 - 2},  // 0..65535
      {40, 1, 25000, TestMode::Off, SampleFormat::I3, 0},
      {9, 0, 25000, TestMode::Square, SampleFormat::I4, 8192},
      {9, 32, 25000, TestMode::Square, SampleFormat::I4, -8192},
      {9, 32, 400000, TestMode::Square, SampleFormat::I4, -8192},
      {9, 64, 25000, TestMode::Square, SampleFormat::I2, 8192},
      {9, 40, 25000, TestMode::Square, SampleFormat::I2, 0x10000 - 8192},
      {9, 40, 25000, TestMode::Square, SampleFormat::I3, -8192},
      {7, 3, 25000, TestMode::Short, SampleFormat::I3, 0},
      {7, 3, 25000, TestMode::Negative, SampleFormat::I4, -8192},
      {7, 3, 25000, TestMode::Negative, SampleFormat::I2, 0xE000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "channel " << row.channel << " frame " << row.frame << " rate " << row.rate
                 << " mode " << sim::test_mode_word(row.mode) << " format "
                 << sim::format_name(row.format));
    EXPECT_EQ(sim::expected_value(row.channel, row.frame, row.rate, row.mode, row.format),
              row.expected);
  }
}

// The table is the sine it names, rounded: every entry.
TEST(SignalTest, SineTableIsTheRoundedSine) {
  for (uint32_t i = 0; i < sim::kSineSteps; ++i)
    EXPECT_EQ(sim::kSine[i], std::lround(sim::kSineAmplitude *
                                         std::sin(2 * std::numbers::pi * i / sim::kSineSteps)))
        << "step " << i;
}

// Module A's sine is 1 kHz at each of the device's rates: a period of
// rate / 1000 frames, 1000 upward zero crossings a second, the same level as
// at 400 kHz at the same time, each channel a quarter period ahead of the
// one before. At any other rate it still makes 1000 periods a second.
TEST(SignalTest, SineIsOneKilohertzAtEveryRate) {
  // The noise has to come off before crossings are counted. At 1 MHz two or three frames in a row
  // share a phase step, and noise around zero would add false crossings there.
  auto sine = [](uint32_t channel, uint64_t frame, uint32_t rate) {
    return sim::signal_level(channel, frame, rate, TestMode::Off) - sim::noise(channel, frame);
  };
  // The first five rates divide 400000; the last three do not and get only the crossing count.
  for (uint32_t rate : {25000u, 50000u, 100000u, 200000u, 400000u, 12345u, 24999u, 1000000u}) {
    SCOPED_TRACE(rate);
    int crossings = 0;
    int32_t top = 0;
    for (uint64_t f = 0; f < rate; ++f) {
      // Going from zero or below to above zero counts a sample of exactly 0 once. Looking at f + 1
      // takes the last comparison into the next second, so the crossing at the seam is counted as
      // well.
      crossings += sine(0, f, rate) <= 0 && sine(0, f + 1, rate) > 0;
      // The top is taken over four channels because one alone may miss the crest at phase 100. At
      // 25 kHz channel 0 meets only multiples of 16, while channel 1 is at phase 100 in frame 0.
      for (uint32_t k = 0; k < 4; ++k) top = std::max(top, sine(k, f, rate));
    }
    EXPECT_EQ(crossings, 1000);
    // The checks below need a whole period and a whole step. At 12345 the divisions would cut them
    // to 12 frames and 32 steps.
    if (400000 % rate != 0) continue;
    EXPECT_EQ(top, sim::kSineAmplitude) << "a channel samples the crest";
    const uint64_t period = rate / 1000, step = 400000 / rate;
    for (uint64_t f = 0; f < 2 * period; ++f) {
      for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_EQ(sine(k, f, rate), sine(k, f + period, rate)) << "channel " << k << " frame " << f;
        // The same moment at 400 kHz: at 25 kHz the step is 16, so frame 7 is compared with frame
        // 112.
        ASSERT_EQ(sine(k, f, rate), sine(k, f * step, 400000)) << "channel " << k << " frame " << f;
        if (k > 0) {
          // 100 frames at 400 kHz are a quarter of the 400-frame period.
          ASSERT_EQ(sine(k, f, 400000), sine(k - 1, f + 100, 400000)) << "channel " << k;
        }
      }
    }
  }
}

// In the simulator's own conf.xml units (0.305 mV per received unit): module
// A carries a 1 V sine with a few mV of noise, the rest that noise alone, the
// test square +-2.5 V.
TEST(SignalTest, LevelsAreAMeasuredSignalsInMillivolts) {
  constexpr double kMillivolts = 0.305;
  double sineTop = 0, noiseTop = 0, sum = 0;
  std::set<int32_t> noiseValues;
  for (uint64_t f = 0; f < 10000; ++f) {
    sineTop = std::max(
        sineTop, sim::expected_value(0, f, 25000, TestMode::Off, SampleFormat::I4) * kMillivolts);
    // Channel 20 lies outside module A, which has channels 0 to 3, so its value is noise and
    // nothing else.
    const int32_t n = sim::expected_value(20, f, 25000, TestMode::Off, SampleFormat::I4);
    noiseValues.insert(n);
    noiseTop = std::max(noiseTop, std::abs(n) * kMillivolts);
    sum += n;
  }
  // Channel 0 comes no nearer to the crest than phase 96 at this rate, about 3273 units or 998 mV.
  // The noise moves that by at most 3.05 mV, which the tolerance covers.
  EXPECT_NEAR(sineTop, 1000.0, 5.0);
  // The largest noise is 10 * 0.305 = 3.05 mV; the tiny addition absorbs floating-point rounding.
  EXPECT_LE(noiseTop, 3.05 + 1e-9);
  EXPECT_EQ(noiseValues.size(), 21u) << "every level of the noise occurs";
  EXPECT_NEAR(sum / 10000, 0.0, 0.5);
  // 8192 * 0.305 = 2498.56 mV; the square carries no noise.
  EXPECT_NEAR(sim::expected_value(9, 0, 25000, TestMode::Square, SampleFormat::I4) * kMillivolts,
              2498.6, 0.1);
}

TEST(CommandTest, RepliesAndModes) {
  struct Row {
    const char* command;
    const char* reply;
    int module;  // whose mode is checked; -1: all
    TestMode mode;
  };
  const Row rows[] = {
      {"test.2 sqr", "ok", 2, TestMode::Square},
      {"test.13 neg", "ok", 13, TestMode::Negative},
      {"test.0 short", "ok", 0, TestMode::Short},
      {"test off", "ok", -1, TestMode::Off},
      {"test.14 sqr", "error: no module '14'", -1, TestMode::Off},
      {"test.x sqr", "error: no module 'x'", -1, TestMode::Off},
      {"test.2 loud", "error: test signal must be off, sqr, short or neg", -1, TestMode::Off},
      {"test.2", "error: test signal must be off, sqr, short or neg", -1, TestMode::Off},
      {"reboot", "error: unknown command 'reboot'", -1, TestMode::Off},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // Each row starts with fresh modes, zeroed, which the check below takes to be Off, so no row
    // sees what an earlier command changed.
    sim::TestMode modes[sim::kModuleCount]{};
    EXPECT_EQ(sim::handle_command(row.command, modes), row.reply);
    for (int m = 0; m < static_cast<int>(sim::kModuleCount); ++m) {
      // Rows with an error use -1 and Off, which makes this check that a refused command left all
      // the modules alone. A row with a module number also checks that the other modules kept Off.
      const bool changed = row.module == -1 || row.module == m;
      EXPECT_EQ(modes[m], changed ? row.mode : TestMode::Off) << "module " << m;
    }
  }
}

TEST(ConfTest, StreamSettings) {
  const sim::StreamSettings defaults = sim::stream_settings(sim::default_conf());
  EXPECT_EQ(defaults.frequency, 25000u);
  EXPECT_EQ(defaults.channels.size(), 56u);
  // The low part of the mask, 0x105, is 256 + 4 + 1, which selects channels 8, 2 and 0.
  const sim::StreamSettings picked =
      sim::stream_settings(testing::conf_with(400000, 0x8000000000000105));
  EXPECT_EQ(picked.frequency, 400000u);
  EXPECT_EQ(picked.channels, (std::vector<uint32_t>{0, 2, 8}));  // bit 63 is beyond 56 channels
  // Text that does not parse as XML yields the default settings instead of an error.
  const sim::StreamSettings broken = sim::stream_settings("<Config><Device>");
  EXPECT_EQ(broken.frequency, 25000u);
  EXPECT_EQ(broken.channels.size(), 56u);
}

class SimulatorTest : public ::testing::Test {
 protected:
  // The new simulator is built and started before the assignment destroys the old one. A test that
  // calls this more than once must therefore stop or reset the old one first, so that it no longer
  // holds the address and ports.
  void start(sim::Options options = {}) {
    options.address = "127.0.0.2";
    simulator_ = start_simulator(std::move(options));
  }
  // As a fixture member it outlives the links and clients that are local to a test's body.
  std::unique_ptr<Simulator> simulator_;
};

TEST_F(SimulatorTest, FilesLoadStoreAndDelete) {
  start();
  OpenLink link("127.0.0.2");
  ASSERT_EQ(link.status(), 0);
  std::string bytes;
  EXPECT_EQ(link.load("conf.xml", bytes), 0);
  EXPECT_EQ(bytes, sim::default_conf());

  // Three blocks of 512, 512 and 276 bytes, with every byte value.
  std::string stored(1300, '\0');
  // 7 is odd, so i * 7 runs through all 256 byte values in every 256 bytes, zero included; a
  // transfer that treated the data as a C string would be noticed.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<char>(i * 7);
  EXPECT_EQ(link.store("other.bin", stored), 0);
  EXPECT_EQ(simulator_->file("other.bin"), stored);
  EXPECT_EQ(link.load("other.bin", bytes), 0);
  EXPECT_EQ(bytes, stored);
  // An empty string stores a file of no bytes, which exists; deletion is a different request.
  EXPECT_EQ(link.store("empty", ""), 0);
  EXPECT_EQ(simulator_->file("empty"), "");

  // Null in place of the data deletes the file. A second delete, and a load after it, return the
  // device's own code for a missing file.
  EXPECT_EQ(link_file_store(link.get(), "other.bin", nullptr, nullptr), 0);
  EXPECT_FALSE(simulator_->file("other.bin"));
  EXPECT_EQ(link_file_store(link.get(), "other.bin", nullptr, nullptr), sim::kFileMissing);
  EXPECT_EQ(link.load("other.bin", bytes), sim::kFileMissing);

  // What the device received, in order: the time, then the requests.
  const sim::SimulatorState state = simulator_->state();
  // This must be an ASSERT: front() and back() below are undefined on an empty vector.
  ASSERT_FALSE(state.received.empty());
  EXPECT_EQ(state.received.front().header.code, tarvo::link::wire::kDT);
  EXPECT_EQ(state.received.front().connection, sim::Connection::Command);
  // The last request was the load of the deleted file, and it is logged even though it failed.
  EXPECT_EQ(state.received.back().header.code, tarvo::link::wire::kFO);
}

// A stored conf.xml sets the next stream's frequency and channels, and the
// signal follows the frequency: every value as generated at each of the
// device's rates.
TEST_F(SimulatorTest, StoredConfChangesTheStream) {
  start();
  for (uint32_t rate : {25000u, 50000u, 100000u, 200000u, 400000u}) {
    SCOPED_TRACE(rate);
    SampleCollector collector;  // outlives the link, whose callbacks use it
    // Each rate gets a new link, while the simulator and its stored files carry on from one pass
    // to the next.
    OpenLink link("127.0.0.2");
    ASSERT_EQ(link.status(), 0);
    ASSERT_EQ(link.store("conf.xml", testing::conf_with(rate, 0x3)), 0);
    ASSERT_EQ(link_stream_start(link.get(), &SampleCollector::on_samples, &collector), 0);
    ASSERT_TRUE(collector.wait_for_blocks(2));  // 1020 frames: 2.5 periods at 400 kHz
    link_stream_stop(link.get());
    // The settings of the last stream can still be read after it has stopped.
    const sim::StreamStats stats = simulator_->state().stream;
    EXPECT_EQ(stats.frequency, rate);
    EXPECT_EQ(stats.channels, 2u);
    testing::ModuleModes modes{};
    EXPECT_EQ(testing::check_blocks(collector.blocks(), SampleFormat::I4, rate, {0, 1}, modes), "");
  }
}

// One case of the parameterised test below: the sample format, and the way the samples travel.
struct StreamRow {
  SampleFormat format;
  StreamRoute route;
};

// Joins the simulator fixture with gtest's parameter, so each row runs as a test of its own with a
// new simulator.
class StreamTest : public SimulatorTest, public ::testing::WithParamInterface<StreamRow> {};

// A few channels at 25 kHz, with a test signal on some modules: every value
// must be the generated one for its channel and frame.
TEST_P(StreamTest, EveryValueAsGenerated) {
  sim::Options options;
  options.format = GetParam().format;
  options.route = GetParam().route;
  // With four channels to a module, channels 0 and 1 belong to module 0, 5 to module 1, 8 and 9 to
  // module 2, and 55 to module 13. Each test signal set below thus reaches a streamed channel, and
  // module 0 keeps its sine.
  const uint64_t mask = 0x0080000000000323;  // channels 0, 1, 5, 8, 9, 55
  options.conf = testing::conf_with(25000, mask);
  start(options);
  SampleCollector collector;  // outlives the link, whose callbacks use it
  OpenLink link("127.0.0.2");
  ASSERT_EQ(link.status(), 0);
  std::string reply;
  // The signals are set before the stream starts, because check_blocks is given one mode per
  // module for the whole stream.
  ASSERT_EQ(link.query("test.2 sqr", reply), 0);
  EXPECT_EQ(reply, "ok");
  ASSERT_EQ(link.query("test.13 neg", reply), 0);
  ASSERT_EQ(link.query("test.1 short", reply), 0);
  EXPECT_EQ(simulator_->test_mode(2), TestMode::Square);

  ASSERT_EQ(link_stream_start(link.get(), &SampleCollector::on_samples, &collector), 0);
  ASSERT_TRUE(collector.wait_for_blocks(70));  // past the second stamp
  EXPECT_EQ(link_stream_stop(link.get()), 0);
  // The simulator takes the stop on its own thread, so its state is waited for, not read once.
  ASSERT_TRUE(simulator_->wait([](const auto& s) { return !s.stream.running; }, kWait));

  const std::vector<testing::Block> blocks = collector.blocks();
  testing::ModuleModes modes{};
  modes[1] = TestMode::Short;
  modes[2] = TestMode::Square;
  modes[13] = TestMode::Negative;
  EXPECT_EQ(testing::check_blocks(blocks, options.format, 25000, {0, 1, 5, 8, 9, 55}, modes), "");
  EXPECT_EQ(blocks.front().sequence, 0u);
}

// Builds the test name gtest shows for a row. gtest requires names to be unique and made of
// letters, digits and underscores, so format and route are simply joined.
std::string stream_row_name(const ::testing::TestParamInfo<StreamRow>& info) {
  // Indexed by the number of the StreamRoute value, so the order here must follow that enum.
  const char* routes[] = {"Second", "Datagram", "Both"};
  return std::string(sim::format_name(info.param.format)) +
         routes[static_cast<int>(info.param.route)];
}

// Each format runs on each single route; Both runs with I4 alone.
INSTANTIATE_TEST_SUITE_P(FormatsAndRoutes, StreamTest,
                         ::testing::Values(StreamRow{SampleFormat::I2, StreamRoute::Second},
                                           StreamRow{SampleFormat::I3, StreamRoute::Second},
                                           StreamRow{SampleFormat::I4, StreamRoute::Second},
                                           StreamRow{SampleFormat::I2, StreamRoute::Datagram},
                                           StreamRow{SampleFormat::I3, StreamRoute::Datagram},
                                           StreamRow{SampleFormat::I4, StreamRoute::Datagram},
                                           StreamRow{SampleFormat::I4, StreamRoute::Both}),
                         stream_row_name);

TEST_F(SimulatorTest, RefuseSecondFailsTheOpen) {
  sim::Options options;
  // This has to be in the options, since the link makes both connections while it opens. The
  // system's connection error comes through as the link's status.
  options.faults.refuse_second = true;
  start(options);
  OpenLink link("127.0.0.2");
  EXPECT_EQ(link.status(), UV_ECONNREFUSED);
}

TEST_F(SimulatorTest, AnswerFaults) {
  start();
  OpenLink link("127.0.0.2");
  ASSERT_EQ(link.status(), 0);
  std::string bytes;
  std::string reply;

  // Each refused request is followed by a look at the simulator's own state: the file and the test
  // mode must be as they were, so a refusal has no side effect.
  Faults refuse;
  refuse.refuse = true;
  simulator_->set_faults(refuse);
  EXPECT_EQ(link.load("conf.xml", bytes), LINK_ERR_REFUSED);
  EXPECT_EQ(link.store("conf.xml", "changed"), LINK_ERR_REFUSED);
  EXPECT_EQ(simulator_->file("conf.xml"), sim::default_conf());
  EXPECT_EQ(link_file_store(link.get(), "conf.xml", nullptr, nullptr), LINK_ERR_REFUSED);
  EXPECT_TRUE(simulator_->file("conf.xml"));
  EXPECT_EQ(link.query("test.1 sqr", reply), LINK_ERR_REFUSED);
  EXPECT_EQ(simulator_->test_mode(1), TestMode::Off);

  // This part has to come last: a load that gets no answer closes the link for requests, as the
  // next query shows.
  Faults silent;
  silent.silent = true;
  simulator_->set_faults(silent);
  EXPECT_EQ(link.load("conf.xml", bytes), LINK_ERR_FAILED);  // after the load's time-out
  EXPECT_EQ(link.query("test off", reply), LINK_ERR_CLOSED);
}

TEST_F(SimulatorTest, BrokenAnswerClosesTheLinkForRequests) {
  sim::Options options;
  options.faults.framing = FramingFault::Answers;
  start(options);
  OpenLink link("127.0.0.2");
  ASSERT_EQ(link.status(), 0);
  std::string bytes;
  // The first load meets the broken answer and fails; the second is turned away because the link
  // is already closed for requests.
  EXPECT_EQ(link.load("conf.xml", bytes), LINK_ERR_FAILED);
  EXPECT_EQ(link.load("conf.xml", bytes), LINK_ERR_CLOSED);
}

// A broken frame on the second connection: requests are refused from then
// on, while the samples that come as datagrams still arrive.
TEST_F(SimulatorTest, BrokenStreamFrameLeavesDatagrams) {
  sim::Options options;
  // Both routes are needed here, so that samples still have a way to the client once the second
  // connection is unusable.
  options.route = StreamRoute::Both;
  options.faults.framing = FramingFault::Stream;
  options.conf = testing::conf_with(25000, 0xF);
  start(options);
  SampleCollector collector;  // outlives the link, whose callbacks use it
  OpenLink link("127.0.0.2");
  ASSERT_EQ(link.status(), 0);
  ASSERT_EQ(link_stream_start(link.get(), &SampleCollector::on_samples, &collector), 0);
  ASSERT_TRUE(collector.wait_for_blocks(20));
  std::string reply;
  // The query would go over the command connection, yet the break on the other connection is
  // enough to refuse it.
  EXPECT_EQ(link.query("test off", reply), LINK_ERR_CLOSED);
  testing::ModuleModes modes{};
  EXPECT_EQ(testing::check_blocks(collector.blocks(), options.format, 25000, {0, 1, 2, 3}, modes),
            "");
}

// A plain TCP client on both ports: sees what the simulator sends
// without the link's filtering.
class RawClient {
 public:
  // Opens the command connection first, then the second one. A connection that fails leaves -1
  // behind, so callers check connected() before they send or read.
  explicit RawClient(const char* host) {
    command_ = connect_to(host, 1832);
    second_ = connect_to(host, 1833);
  }
  ~RawClient() {
    ::close(command_);
    ::close(second_);
  }
  bool connected() const { return command_ >= 0 && second_ >= 0; }
  // Sends the message that starts the stream when on is 1 and stops it when on is 0. The id comes
  // back in the header of the samples of that stream.
  void send_stream(uint32_t on, uint16_t id) {
    // Eight bytes of header and four of payload.
    uint8_t frame[12];
    tarvo::link::wire::MessageBuilder sc(frame, id, tarvo::link::wire::kSC, 4);
    sc.put_u32(0, on);
    const std::size_t length = sc.finish();
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_EQ(::send(command_, frame, length, 0), static_cast<ssize_t>(length));
  }
  // Reads the second connection until it ends or count bytes came.
  std::vector<uint8_t> read_second(std::size_t count) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    // count is the least to wait for, not a limit: a single recv may add up to 65536 bytes, so the
    // result can be longer. Callers therefore compare message counts with "at least".
    while (bytes.size() < count) {
      const ssize_t n = ::recv(second_, buffer, sizeof buffer, 0);
      // Zero means the peer closed; a negative result is an error, the receive time-out included.
      // Either way the caller sees fewer bytes than it asked for.
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }

 private:
  static int connect_to(const char* host, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    // Ten seconds without data end a recv, so a silent simulator cannot hang the test.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int command_ = -1;
  int second_ = -1;
};

// Takes what the frame assembler cuts out of the byte stream and keeps it in order of arrival,
// with the framing errors counted beside it.
struct Cut : tarvo::link::wire::FrameSink {
  std::vector<std::pair<tarvo::link::wire::LinkHeader, std::vector<uint8_t>>> messages;
  int framing_errors = 0;
  void on_message(const tarvo::link::wire::LinkHeader& header,
                  std::span<const uint8_t> payload) override {
    // The payload is copied into a vector, so the messages can be examined after feed() has
    // returned.
    messages.push_back({header, {payload.begin(), payload.end()}});
  }
  void on_framing_error() override { ++framing_errors; }
};

TEST_F(SimulatorTest, RepeatedSamplesComeTwiceInARow) {
  sim::Options options;
  options.faults.repeat_samples = true;
  start(options);
  RawClient client("127.0.0.2");
  ASSERT_TRUE(client.connected());
  // connect() can succeed before the simulator has accepted the connection, so the test waits
  // until both are counted before it starts the stream.
  ASSERT_TRUE(simulator_->wait([](const auto& s) { return s.connections == 2; }, kWait));
  client.send_stream(1, 0x0102);
  // The 16-byte stamp and eight sample messages of 4096 bytes, which are four messages sent twice.
  const std::vector<uint8_t> bytes = client.read_second(16 + 8 * 4096);
  Cut cut;
  tarvo::link::wire::FrameAssembler assembler(&cut);
  assembler.feed(bytes);
  ASSERT_GE(cut.messages.size(), 9u);
  EXPECT_EQ(cut.messages[0].first.code, tarvo::link::wire::kST);
  // Walks the pairs 1-2, 3-4, 5-6 and 7-8. Both messages of a pair carry the sequence number (i -
  // 1) / 2, so 0 to 3.
  for (std::size_t i = 1; i + 1 < 9; i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cut.messages[i].first.code, tarvo::link::wire::kI4);
    EXPECT_EQ(cut.messages[i].first.id, 0x0102);
    EXPECT_EQ(tarvo::link::wire::load_u32(cut.messages[i].second.data()), (i - 1) / 2);
    EXPECT_EQ(cut.messages[i].second, cut.messages[i + 1].second);
  }
}

TEST_F(SimulatorTest, DropAfterBytesClosesTheConnection) {
  sim::Options options;
  options.faults.drop_after_bytes = 10000;
  start(options);
  RawClient client("127.0.0.2");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(simulator_->wait([](const auto& s) { return s.connections == 2; }, kWait));
  client.send_stream(1, 7);
  // Reads until the simulator closes: exactly the first 10000 bytes.
  const std::vector<uint8_t> bytes = client.read_second(1 << 20);
  EXPECT_EQ(bytes.size(), 10000u);
  Cut cut;
  tarvo::link::wire::FrameAssembler assembler(&cut);
  assembler.feed(bytes);
  // 16 + 2 * 4096 = 8208 bytes; the other 1792 are the start of a third sample message. A message
  // cut short by the end is merely incomplete and does not count as a framing error.
  EXPECT_EQ(cut.messages.size(), 3u);  // ST and two whole sample messages
  EXPECT_EQ(cut.framing_errors, 0);
}

TEST_F(SimulatorTest, MutedStreamSendsNothingAndGoesOnWithAGap) {
  start();
  RawClient client("127.0.0.2");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(simulator_->wait([](const auto& s) { return s.connections == 2; }, kWait));
  // Set before the stream starts, so that no sample message gets out ahead of it.
  simulator_->set_faults({.mute_stream = true});
  client.send_stream(1, 5);
  ASSERT_TRUE(simulator_->wait([](const auto& s) { return s.stream.muted >= 50; }, kWait));
  sim::SimulatorState state = simulator_->state();
  EXPECT_TRUE(state.stream.running);
  EXPECT_EQ(state.stream.messages, 0u);
  EXPECT_EQ(state.connections, 2u);
  // Unmuted: the messages that follow carry the sequence numbers of real
  // time, past every muted one, each as generated.
  simulator_->set_faults({});
  // Even with a 16-byte stamp in front, 8192 bytes hold at least one whole sample message of 4096.
  const std::vector<uint8_t> bytes = client.read_second(2 * 4096);
  Cut cut;
  tarvo::link::wire::FrameAssembler assembler(&cut);
  assembler.feed(bytes);
  size_t samples = 0;
  for (const auto& [header, payload] : cut.messages) {
    if (header.code != tarvo::link::wire::kI4) continue;
    ++samples;
    // At least 50 messages were muted, and they used up the sequence numbers 0 to 49.
    EXPECT_GE(tarvo::link::wire::load_u32(payload.data()), 50u);
  }
  EXPECT_GE(samples, 1u);
  // Counted as sent, the muted ones not.
  EXPECT_TRUE(simulator_->wait([&](const auto& s) { return s.stream.messages >= samples; }, kWait));
}

TEST_F(SimulatorTest, FaultsSetWhileStreamingBreakTheRunningStream) {
  struct Row {
    const char* name;
    Faults faults;
    bool broken;  // a broken frame ends what is read; else the connection ends
  } rows[] = {
      {"framing", {.framing = FramingFault::Stream}, true},
      {"drop below what was sent", {.drop_after_bytes = 1}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    {
      RawClient client("127.0.0.2");
      ASSERT_TRUE(client.connected());
      client.send_stream(1, 4);
      // The fault is set only after five messages have gone out. This makes it hit a running
      // stream, and it puts the limit of 1 byte below what was already sent.
      ASSERT_TRUE(simulator_->wait([](const auto& s) { return s.stream.messages >= 5; }, kWait));
      simulator_->set_faults(row.faults);
      // Reads until the framing breaks or the connection ends.
      Cut cut;
      tarvo::link::wire::FrameAssembler assembler(&cut);
      bool ended = false;
      // The limit of 64 MiB in all ends the loop even when neither a framing error nor a closed
      // connection turns up.
      for (std::size_t read = 0; cut.framing_errors == 0 && read < (64u << 20);) {
        const std::vector<uint8_t> bytes = client.read_second(4096);
        assembler.feed(bytes);
        read += bytes.size();
        // Fewer bytes than asked for mean that the connection has ended or the read has timed out.
        if (bytes.size() < 4096) {
          ended = true;
          break;
        }
      }
      EXPECT_GE(cut.messages.size(), 5u);
      EXPECT_EQ(cut.framing_errors, row.broken ? 1 : 0);
      EXPECT_EQ(ended, !row.broken);
    }
    simulator_->set_faults({});
    // Lets go of the ports before the next row's start(), which starts the new simulator while the
    // old object still exists.
    simulator_->stop();
  }
}

TEST_F(SimulatorTest, StopEndsTheStream) {
  start();
  RawClient client("127.0.0.2");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(simulator_->wait([](const auto& s) { return s.connections == 2; }, kWait));
  client.send_stream(1, 9);
  ASSERT_TRUE(simulator_->wait([](const auto& s) { return s.stream.messages >= 3; }, kWait));
  client.send_stream(0, 9);
  ASSERT_TRUE(simulator_->wait([](const auto& s) { return !s.stream.running; }, kWait));
  const sim::SimulatorState state = simulator_->state();
  EXPECT_EQ(state.stream.starts, 1u);
  EXPECT_EQ(state.stream.id, 9);
  EXPECT_EQ(state.stream.channels, 56u);
  // The start and the stop. A raw client sends nothing of its own, unlike the link library, which
  // sends the time first.
  EXPECT_EQ(state.received.size(), 2u);
}

TEST_F(SimulatorTest, RestartClosesTheLinkAndListensAgain) {
  start();
  // Placed directly in the simulator, without a link; loading it later shows that files outlast a
  // restart.
  simulator_->put_file("kept.bin", "flash");
  {
    OpenLink before("127.0.0.2");
    ASSERT_EQ(before.status(), 0);
    ASSERT_EQ(simulator_->restart(), 0);
    std::string reply;
    // The old link's connections are gone: the link notices their end and
    // refuses the query at once.
    const auto deadline = std::chrono::steady_clock::now() + tarvo::testing::kDeadline;
    // The link learns of the loss on its own time, so the test polls, with a deadline in case it
    // never does.
    while (link_lost(before.get()) == LINK_LOST_NONE && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(link_lost(before.get()), LINK_LOST_CLOSED);
    EXPECT_EQ(before.query("test off", reply), LINK_ERR_CLOSED);
  }
  OpenLink after("127.0.0.2");
  ASSERT_EQ(after.status(), 0);
  std::string bytes;
  EXPECT_EQ(after.load("kept.bin", bytes), 0);
  EXPECT_EQ(bytes, "flash");
  // The fixture's start and the restart.
  EXPECT_EQ(simulator_->state().starts, 2u);
}

TEST_F(SimulatorTest, DropInTransferEndsTheLinkMidLoad) {
  sim::Options options;
  options.faults.drop_in_transfer = true;
  start(options);
  OpenLink link("127.0.0.2");
  ASSERT_EQ(link.status(), 0);
  std::string bytes;
  EXPECT_EQ(link.load("conf.xml", bytes), LINK_ERR_FAILED);
  // A load that fails midway still hands over what had arrived.
  EXPECT_EQ(bytes, sim::default_conf().substr(0, 1024));  // the first block only
  // The simulator counts the drop on its own thread, which may come after
  // the client has seen the connection go.
  EXPECT_TRUE(simulator_->wait([](const auto& s) { return s.drops == 1; }, kWait));
  EXPECT_EQ(simulator_->state().drops, 1u);
}

// Messages of a chosen size, up to what fits 4096 bytes, each value as generated.
TEST_F(SimulatorTest, SamplesPerMessage) {
  struct Row {
    SampleFormat format;
    uint32_t asked;
    // What fits is (4096 - 16) / 2 = 2040 samples for I2 and (4096 - 16) / 4 = 1020 for I4. A
    // request for 5000 is cut to the former, and 0 gives the latter as the default.
    std::size_t sent;
  } rows[] = {{SampleFormat::I2, 2040, 2040},
              {SampleFormat::I2, 5000, 2040},
              {SampleFormat::I3, 100, 100},
              {SampleFormat::I4, 0, 1020}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(sim::format_name(row.format)) + " " + std::to_string(row.asked));
    sim::Options options;
    options.format = row.format;
    options.faults.samples_per_message = row.asked;
    options.conf = testing::conf_with(25000, 0x7);
    start(options);
    RawClient client("127.0.0.2");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(simulator_->wait([](const auto& s) { return s.connections == 2; }, kWait));
    client.send_stream(1, 5);
    // Eight bytes of header and eight more ahead of the samples; the length in the header counts
    // all of these.
    const std::size_t length = 16 + row.sent * sim::sample_bytes(row.format);
    const std::vector<uint8_t> bytes = client.read_second(16 + 4 * length);
    Cut cut;
    tarvo::link::wire::FrameAssembler assembler(&cut);
    assembler.feed(bytes);
    ASSERT_GE(cut.messages.size(), 5u);
    for (std::size_t i = 1; i < 5; ++i) {
      EXPECT_EQ(cut.messages[i].first.length, length);
      const std::vector<uint8_t>& payload = cut.messages[i].second;
      const std::size_t width = sim::sample_bytes(row.format);
      for (std::size_t k = 0; k < row.sent; ++k) {
        // The position in the whole stream, where the three channels take turns. With 100 samples
        // a message, the second begins at value 100, which is channel 1 of frame 33, so frames may
        // run across messages.
        const uint64_t value = (i - 1) * row.sent + k;
        uint32_t word = 0;
        // Puts the sample together from its bytes, lowest first.
        for (std::size_t b = 0; b < width; ++b)
          word |= uint32_t{payload[8 + k * width + b]} << (8 * b);
        const auto expected = static_cast<uint32_t>(
            sim::device_sample(value % 3, value / 3, 25000, TestMode::Off, row.format));
        // Cuts the expected value to the bytes that were sent, 0xFFFF for two. Four bytes need a
        // case of their own, because shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = width == 4 ? ~0u : (1u << (8 * width)) - 1;
        ASSERT_EQ(word, expected & mask) << "value " << value;
      }
    }
    // Destroys the simulator before the next row starts one on the same address and ports.
    simulator_.reset();
  }
}

// Forged copies come from the foreign address with sequence numbers of
// their own and inverted samples.
TEST_F(SimulatorTest, FloodFromAForeignAddress) {
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(1832);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound before the simulator starts, so that the first forged datagram finds a socket waiting
  // for it.
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  timeval timeout{10, 0};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  sim::Options options;
  options.foreign_address = "127.0.0.3";
  options.faults.foreign_flood = 2;
  start(options);
  RawClient client("127.0.0.2");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(simulator_->wait([](const auto& s) { return s.connections == 2; }, kWait));
  client.send_stream(1, 5);
  // The stamp and the first genuine message, against which the forged copy is compared.
  const std::vector<uint8_t> genuine = client.read_second(16 + 4096);
  ASSERT_GE(genuine.size(), 16u + 4096u);

  uint8_t datagram[65536];
  sockaddr_in sender{};
  socklen_t size = sizeof sender;
  const ssize_t n =
      ::recvfrom(udp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&sender), &size);
  ::close(udp);
  ASSERT_EQ(n, 4096);
  EXPECT_EQ(sender.sin_addr.s_addr, inet_addr("127.0.0.3"));
  EXPECT_EQ(tarvo::link::wire::load_u16(datagram + 2), 5);
  // Forged sequence numbers have the top bit set, which keeps them apart from the low numbers of a
  // new stream.
  EXPECT_EQ(tarvo::link::wire::load_u32(datagram + 8) & 0x80000000u, 0x80000000u);
  const uint8_t* first = genuine.data() + 16;  // message 0, after the stamp
  // Byte 16 is the first byte of the first sample in both messages; in the forged copy all its
  // bits are flipped.
  EXPECT_EQ(datagram[16] ^ 0xFF, first[16]);
  EXPECT_TRUE(simulator_->wait([](const auto& s) { return s.stream.forged > 0; }, kWait));
}

}  // namespace
}  // namespace tarvo
