// The window under faults, end to end: the main dialog on the in-memory
// backend against the simulated device and a data server. Each row makes the
// device, the network or the data server misbehave in one way and checks what
// the operator sees (status line), the connection state, what the device
// received and what reached the data server. Every row runs in a network
// namespace of its own, so all devices share one address.
//
// The rows of a link lost while streaming (device restart, second connection
// dropped, framing broken, device silent) run the window as its event loop
// would and time every dispatch on the window thread; each prints its figures
// (loss to "Ожидание устройства...", device's return to resumed stream, the
// longest window-thread call) on a line starting "figures:".
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dataserver/data_server.h"
#include "dialog_harness.h"
#include "server_values.h"

using tarvo::dataserver::DataServer;
using tarvo::dataserver::DataServerOptions;

namespace {

using tarvo::sim::Faults;
using tarvo::sim::SampleFormat;
using tarvo::sim::Simulator;
using tarvo::sim::SimulatorState;
using State = LinkStateValue;

constexpr const char* kDevice = "127.0.0.2";
constexpr const char* kConnected = "Подключен: Tarvo #1234";
constexpr const char* kDisconnected = "Устройство отключено";
constexpr const char* kLoadFailed = "Не удалось загрузить настройки";
constexpr const char* kWaiting = "Ожидание устройства...";
// Frames worth checking in a streaming row: a few dozen messages.
constexpr size_t kFrames = 2000;

// The messages the device received from index first on, in words:
// "DT", "FO LOAD conf.xml", "FD" (data), "FD end", "DC test.0 off", "SC 1".
std::vector<std::string> DeviceLog(const Simulator& sim, size_t first = 0) {
  std::vector<std::string> log;
  const SimulatorState state = sim.state();
  for (size_t i = first; i < state.received.size(); ++i) {
    const tarvo::sim::ReceivedMessage& m = state.received[i];
    const std::span<const uint8_t> payload(m.payload);
    const std::string code{static_cast<char>(m.header.code & 0xFF),
                           static_cast<char>(m.header.code >> 8)};
    std::string word = code;
    auto text = [&](size_t at) {
      auto block = tarvo::link::wire::ref_block(payload, at, tarvo::link::wire::BlockKind::Text);
      return block ? std::string(block->begin(), block->end() - 1) : std::string();
    };
    if (m.header.code == tarvo::link::wire::kFO && payload.size() >= 8) {
      const uint32_t mode = tarvo::link::wire::load_u32(payload.data() + 4);
      word += " " + std::string(reinterpret_cast<const char*>(&mode), 4) + " " + text(0);
    } else if (m.header.code == tarvo::link::wire::kDC) {
      word += " " + text(0);
    } else if (m.header.code == tarvo::link::wire::kFD && payload.size() >= 8) {
      if (tarvo::link::wire::load_u16(payload.data() + 6) == 0) word += " end";
    } else if (m.header.code == tarvo::link::wire::kSC && payload.size() >= 4) {
      word += " " + std::to_string(tarvo::link::wire::load_u32(payload.data()));
    }
    log.push_back(word);
  }
  return log;
}

size_t Received(const Simulator& sim) { return sim.state().received.size(); }

// A recording data server on a thread of its own, with a dispatch socket
// private to this test process.
struct RecordingServer {
  explicit RecordingServer(const std::filesystem::path& dir) {
    DataServerOptions options;
    options.recordingDir = dir.string();
    options.log = nullptr;
    server = std::make_unique<DataServer>(options);
    EXPECT_EQ(server->start(), 0) << server->error();
    serving = std::thread([this] { server->run(); });
  }
  ~RecordingServer() { Kill(); }
  // Ends the server as a crash would: its clients' connections close and the
  // lock goes.
  void Kill() {
    if (!serving.joinable()) return;
    server->stop();
    serving.join();
  }
  std::unique_ptr<DataServer> server;
  std::thread serving;
};

// The device's own network: a child process holding a network namespace of
// its own, joined to the test's by a veth pair (host_if here, "dev0" there).
// The namespace goes with the child, however the test ends.
class DeviceNetwork {
 public:
  DeviceNetwork(std::string hostIf, const std::string& hostCidr, const std::string& deviceCidr)
      : hostIf_(std::move(hostIf)) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here: the parent has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    const bool child = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok;
    ::close(ready[0]);
    if (!child) return;
    const std::string in = "nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net ";
    ok_ =
        Run("ip link add " + hostIf_ + " type veth peer name dev0 netns " + std::to_string(pid_)) &&
        Run("ip addr add " + hostCidr + " dev " + hostIf_) &&
        Run("ip link set " + hostIf_ + " up") && Run(in + "ip link set lo up") &&
        Run(in + "ip addr add " + deviceCidr + " dev dev0") && Run(in + "ip link set dev0 up");
    nsFd_ = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = ok_ && nsFd_ >= 0;
  }
  ~DeviceNetwork() {
    if (nsFd_ >= 0) ::close(nsFd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    Run("ip link del " + hostIf_);  // a pair whose far end never got there
  }
  bool ok() const { return ok_; }
  bool SetHostLink(bool up) { return Run("ip link set " + hostIf_ + (up ? " up" : " down")); }
  // A simulator started inside the network: its sockets are made there.
  std::unique_ptr<Simulator> StartSimulator(const tarvo::sim::Options& options) {
    std::unique_ptr<Simulator> sim;
    std::thread inside([&] {
      if (::setns(nsFd_, CLONE_NEWNET) != 0) return;
      sim = std::make_unique<Simulator>(options);
      if (sim->start() != 0) sim.reset();
    });
    inside.join();
    return sim;
  }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string hostIf_;
  pid_t pid_ = -1;
  int nsFd_ = -1;
  bool ok_ = false;
};

// Everything one row works with.
struct Rig {
  // The device's network of the rows that take the link down; it goes last.
  std::unique_ptr<DeviceNetwork> network;
  std::string address = kDevice;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<DialogHarness> h;
  tarvo::sim::Options device;
  // The data server's calls before the stream started.
  size_t firstCall = 0;
  // The recording server of the rows that use one.
  std::filesystem::path dir;

  // The times the scripted server's clock answered, in order (wall clock).
  std::vector<double> syncs;
  size_t firstSync = 0;  // syncs before the stream started

  ChannelValues Got() const { return Received(h->server, firstCall); }
  size_t Frames() const {
    const ChannelValues got = Got();
    return got.count(55) ? got.at(55).size() : 0;
  }

  // Connects to the device, expecting the connected message.
  void Connect() {
    ASSERT_EQ(h->Connect(address), State::Connected) << h->Status();
    ASSERT_EQ(h->Status(), kConnected);
  }
  // Attaches the scripted data server and presses Start.
  void StartStreaming() {
    h->server.clock = [this] {
      const double now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      syncs.push_back(now);
      return now;
    };
    h->markerPresent = true;
    h->window->FireTimer(CTarvoDlg::kDataServerTimer);
    ASSERT_TRUE(h->dlg->ServerAttached());
    firstCall = h->server.calls.size();
    firstSync = syncs.size();
    ASSERT_TRUE(h->window->Click(IDC_START));
    ASSERT_TRUE(sim->wait([](const SimulatorState& s) { return s.stream.running; }, kDeadline));
  }
  // Pumps until channel 55 has got at least frames values.
  void PumpUntilFrames(size_t frames) {
    ASSERT_TRUE(h->FireUntil(CTarvoDlg::kPumpTimer, [&] { return Frames() >= frames; }))
        << Frames() << " frames";
  }
  // Stop, and the device's stream has ended.
  void Stop() {
    ASSERT_TRUE(h->window->Click(IDC_STOP));
    ASSERT_TRUE(sim->wait([](const SimulatorState& s) { return !s.stream.running; }, kDeadline));
  }
  // Every enabled channel got the same whole frames, each value as generated.
  void ExpectEveryValueOnce(SampleFormat format) {
    const ChannelValues got = Got();
    ASSERT_EQ(got.size(), 56u);
    for (const auto& [channel, values] : got) EXPECT_EQ(values.size(), Frames()) << channel;
    EXPECT_EQ(FirstWrongValue(got, h->dlg->Feed(), format), "");
  }
};

struct FaultRow {
  const char* name;
  // How the device is set up before it starts.
  std::function<void(tarvo::sim::Options&)> device;
  // The operator's steps with the fault, and what is checked on the way.
  std::function<void(Rig&)> run;
  // Where the window ends.
  std::string status;
  State state;
  bool recordingServer = false;  // a real data server instead of the scripted one
};

// Test names and failures show the row by its name.
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

void NoDeviceChange(tarvo::sim::Options&) {}

// The connection attempt ends with the load's message; the device got the
// time and the settings request and nothing else.
void RefusedAtLoad(Rig& r) {
  EXPECT_EQ(r.h->Connect(kDevice), State::Idle);
  EXPECT_FALSE(r.h->dlg->HasSession());
  EXPECT_EQ(r.h->dlg->SerialNumber(), 0u);
  EXPECT_FALSE(r.h->Control(IDC_MODULE_FIRST).visible);
  EXPECT_TRUE(r.h->Control(IDC_CONNECT).enabled);
  EXPECT_EQ(DeviceLog(*r.sim), (std::vector<std::string>{"DT", "FO LOAD conf.xml"}));
}

std::string ConfWithout(const std::string& attribute) {
  std::string conf = tarvo::sim::default_conf();
  conf.replace(conf.find(attribute), attribute.size(), "");
  return conf;
}

// One stream as the scripted server recorded it: the PutData calls after one
// clock sync (each stream start syncs) up to the next.
struct Segment {
  ChannelValues values;
  double sync = 0.0;         // what the server's clock answered at its start
  double firstEnd = 0.0;     // block time (its end) of the first block, s
  double firstLength = 0.0;  // frames of the first block
  double lastEnd = 0.0;      // block time of the last block, s
  size_t Frames() const { return values.count(55) ? values.at(55).size() : 0; }
};

std::vector<Segment> Segments(const Rig& r) {
  std::vector<Segment> segments;
  size_t sync = r.firstSync;
  for (size_t i = r.firstCall; i < r.h->server.calls.size(); ++i) {
    const ServerCall& c = r.h->server.calls[i];
    if (c.name == "GetServerTime") {
      segments.emplace_back();
      segments.back().sync = sync < r.syncs.size() ? r.syncs[sync] : 0.0;
      ++sync;
    } else if (c.name == "PutData" && !segments.empty()) {
      Segment& s = segments.back();
      if (s.values.empty()) {
        s.firstEnd = c.numbers[0];
        s.firstLength = c.numbers[1];
      }
      s.lastEnd = c.numbers[0];
      auto& v = s.values[c.channel];
      v.insert(v.end(), c.values.begin(), c.values.end());
    }
  }
  return segments;
}

// The stream before the loss, each stream after it: every value as generated
// from its stream's start, on every channel alike; block times that go on
// rising, with the gap between two streams in them (the clock restarts in
// whole seconds, so to within a second).
void ExpectStreamsWithTheGapInTheirTimes(const Rig& r, size_t frames) {
  const std::vector<Segment> segments = Segments(r);
  ASSERT_GE(segments.size(), 2u) << "the stream before the loss and one after it";
  const float rate = r.h->dlg->Feed().sampleRate;
  const Segment* previous = nullptr;
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const Segment& s = segments[i];
    if (s.values.empty()) continue;  // broken at its start
    EXPECT_EQ(s.values.size(), 56u);
    for (const auto& [channel, values] : s.values) EXPECT_EQ(values.size(), s.Frames()) << channel;
    EXPECT_EQ(FirstWrongValue(s.values, r.h->dlg->Feed(), SampleFormat::I4), "");
    if (previous) {
      const double jump = s.firstEnd - s.firstLength / rate - previous->lastEnd;
      const double gap = s.sync - previous->sync - static_cast<double>(previous->Frames()) / rate;
      EXPECT_GE(jump, -1e-6) << "block times go back";
      EXPECT_GE(jump, gap - 1.0 - 1e-3) << "the gap of " << gap << " s is not in the block times";
    }
    previous = &s;
  }
  EXPECT_GE(segments.front().Frames(), frames);
  EXPECT_GE(segments.back().Frames(), frames);
}

double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A link lost while streaming and the device's return. fault breaks it;
// after the window has started waiting and has no attempt under way, it
// runs for downMs more and cure brings the device back.
void LostWhileStreamingAndResumed(Rig& r, const char* name, const std::function<void(Rig&)>& fault,
                                  const std::function<void(Rig&)>& cure, int downMs) {
  r.Connect();
  r.StartStreaming();
  ASSERT_TRUE(r.h->RunUntil([&] { return r.Frames() >= kFrames; }));
  const auto broken = std::chrono::steady_clock::now();
  fault(r);
  ASSERT_TRUE(r.h->RunUntil([&] { return r.h->Status() == kWaiting; }));
  const double lostMs = MsSince(broken);
  EXPECT_FALSE(r.h->dlg->Streaming());
  EXPECT_TRUE(r.h->dlg->ResumesStream());
  EXPECT_TRUE(r.h->Control(IDC_MODULE_FIRST).visible);
  EXPECT_TRUE(r.h->dlg->ServerAttached());
  // Retries fail or lose the link again until the device is back.
  ASSERT_TRUE(r.h->RunUntil([&] { return r.h->State() == State::Waiting; }));
  r.h->RunUntil([] { return false; }, std::chrono::milliseconds(downMs));
  ASSERT_EQ(r.h->State(), State::Waiting);
  const size_t streams = Segments(r).size();
  const auto back = std::chrono::steady_clock::now();
  cure(r);
  ASSERT_TRUE(r.h->RunUntil([&] {
    const std::vector<Segment> s = Segments(r);
    return s.size() > streams && s.back().Frames() > 0;
  })) << r.h->Status();
  const double resumedMs = MsSince(back);
  EXPECT_EQ(r.h->Status().rfind(kConnected, 0), 0u) << r.h->Status();
  ASSERT_TRUE(r.h->RunUntil([&] { return Segments(r).back().Frames() >= kFrames; }));
  r.Stop();
  ExpectStreamsWithTheGapInTheirTimes(r, kFrames);
  // The bounds leave room for a loaded machine; the figures are printed.
  EXPECT_LT(lostMs, 5000.0);
  EXPECT_LT(resumedMs, 7500.0);
  EXPECT_LT(r.h->LongestCallMs(), 100.0) << r.h->longestWhat;
  std::printf(
      "figures: %s: loss to waiting %.0f ms, return to resumed stream %.0f ms, "
      "longest window-thread call %.1f ms (%s)\n",
      name, lostMs, resumedMs, r.h->LongestCallMs(), r.h->longestWhat.c_str());
}

const FaultRow kRows[] = {
    {"RefusesSecondConnection", [](auto& o) { o.faults.refuse_second = true; },
     [](Rig& r) {
       // The open fails silently: back to idle, free to connect again.
       EXPECT_EQ(r.h->Connect(kDevice), State::Idle);
       EXPECT_FALSE(r.h->dlg->HasSession());
       EXPECT_TRUE(r.h->Control(IDC_CONNECT).enabled);
       EXPECT_FALSE(r.h->Control(IDC_DISCONNECT).enabled);
       EXPECT_EQ(DeviceLog(*r.sim), std::vector<std::string>{});
     },
     "", State::Idle},

    {"NeverAnswersTheSettingsLoad", [](auto& o) { o.faults.silent = true; },
     [](Rig& r) {
       const auto begun = std::chrono::steady_clock::now();
       RefusedAtLoad(r);
       // A lower bound only: the load's wait cannot end before its time-out.
       EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2000));
     },
     kLoadFailed, State::Idle},

    {"NeverAnswersTheSettingsStore", NoDeviceChange,
     [](Rig& r) {
       r.Connect();
       r.sim->set_faults({.silent = true});
       ASSERT_TRUE(r.h->window->Click(IDC_CHANNEL_FIRST + 5));
       size_t first = Received(*r.sim);
       // The store times out and closes the link for requests: the re-read
       // is refused at once, the edits stay, the connection stays.
       ASSERT_TRUE(r.h->window->Click(IDC_APPLY));
       EXPECT_EQ(r.h->Status(), kLoadFailed);
       EXPECT_EQ(r.h->State(), State::Connected);
       EXPECT_FALSE(r.h->dlg->EditedSettings().channels[5].enabled);
       EXPECT_TRUE(r.h->dlg->DeviceSettingsCopy().channels[5].enabled);
       EXPECT_TRUE(r.h->Control(IDC_APPLY).enabled);
       const std::vector<std::string> store = DeviceLog(*r.sim, first);
       ASSERT_FALSE(store.empty());
       EXPECT_EQ(store.front(), "FO SAVE conf.xml");
       EXPECT_EQ(store.back(), "FD end");
       // From now on nothing reaches the device: not another Apply, not the
       // test signal, not the disconnect's "test off".
       first = Received(*r.sim);
       ASSERT_TRUE(r.h->window->Click(IDC_APPLY));
       EXPECT_EQ(r.h->Status(), kLoadFailed);
       r.h->window->Click(IDC_MODULE_SELECT_FIRST);
       r.h->window->Choose(IDC_TEST, 1);
       ASSERT_TRUE(r.h->window->Click(IDC_DISCONNECT));
       EXPECT_EQ(DeviceLog(*r.sim, first), std::vector<std::string>{});
       EXPECT_FALSE(r.h->dlg->HasSession());
     },
     kDisconnected, State::Idle},

    {"AnswersNo", [](auto& o) { o.faults.refuse = true; }, RefusedAtLoad, kLoadFailed, State::Idle},

    {"BreaksFramingWhileStreaming",
     [](auto& o) { o.faults.framing = tarvo::sim::FramingFault::Stream; },
     [](Rig& r) {
       r.Connect();
       const size_t first = Received(*r.sim);
       r.StartStreaming();
       // The broken frame loses the link at once: the window waits, and no
       // request goes out on the lost link, not the test signal, not the
       // disconnect's "test off".
       ASSERT_TRUE(r.h->RunUntil([&] { return r.h->Status() == kWaiting; }));
       EXPECT_FALSE(r.h->dlg->Streaming());
       r.h->window->Click(IDC_MODULE_SELECT_FIRST);
       r.h->window->Choose(IDC_TEST, 1);
       EXPECT_EQ(r.sim->test_mode(0), tarvo::sim::TestMode::Off);
       ASSERT_TRUE(r.h->window->Click(IDC_DISCONNECT));
       EXPECT_EQ(DeviceLog(*r.sim, first), std::vector<std::string>{"SC 1"});
       // Closing the link ends the device's stream; a new link works.
       EXPECT_TRUE(
           r.sim->wait([](const SimulatorState& s) { return !s.stream.running; }, kDeadline));
       r.sim->set_faults({});
       r.Connect();
       ASSERT_TRUE(r.h->window->Click(IDC_DISCONNECT));
     },
     kDisconnected, State::Idle},

    {"DropsTheSecondConnectionWhileStreaming",
     // The stamp ahead of message 0, 40 whole I4 messages and 100 bytes of the 41st.
     [](auto& o) { o.faults.drop_after_bytes = 16 + 40 * 4096 + 100; },
     [](Rig& r) {
       r.Connect();
       r.StartStreaming();
       // 40 messages of 1020 values: 728 whole frames reach the server and
       // nothing of the cut message; then the window waits for the device.
       ASSERT_TRUE(r.h->RunUntil([&] { return r.h->Status() == kWaiting; }));
       EXPECT_EQ(r.Frames(), 728u);
       r.ExpectEveryValueOnce(SampleFormat::I4);
       EXPECT_EQ(r.h->State(), State::Waiting);
       // Every new link drops the same way; Disconnect ends the waiting.
       ASSERT_TRUE(r.h->window->Click(IDC_DISCONNECT));
       EXPECT_FALSE(r.h->dlg->HasSession());
     },
     kDisconnected, State::Idle},

    {"DropsTheLinkDuringTheSettingsLoad", [](auto& o) { o.faults.drop_in_transfer = true; },
     [](Rig& r) {
       RefusedAtLoad(r);
       EXPECT_EQ(r.sim->state().drops, 1u);
       EXPECT_EQ(r.h->Status(), kLoadFailed);
       // The device is back: connecting again works.
       r.sim->set_faults({});
       r.Connect();
     },
     kConnected, State::Connected},

    {"RepeatsEverySampleMessage", [](auto& o) { o.faults.repeat_samples = true; },
     [](Rig& r) {
       r.Connect();
       r.StartStreaming();
       r.PumpUntilFrames(kFrames);
       r.Stop();
       r.ExpectEveryValueOnce(SampleFormat::I4);
     },
     kConnected, State::Connected},

    {"FloodOfDatagramsFromAForeignSender",
     [](auto& o) {
       o.foreign_address = "127.0.0.3";
       o.faults.foreign_flood = 4;
     },
     [](Rig& r) {
       r.Connect();
       r.StartStreaming();
       // The stream goes on through the flood, and none of it is queued.
       ASSERT_TRUE(
           r.sim->wait([](const SimulatorState& s) { return s.stream.forged >= 400; }, kDeadline));
       r.PumpUntilFrames(r.Frames() + kFrames);
       r.Stop();
       r.ExpectEveryValueOnce(SampleFormat::I4);
     },
     kConnected, State::Connected},

    {"I2MessagesOf2040Samples",
     [](auto& o) {
       o.format = SampleFormat::I2;
       o.faults.samples_per_message = 2040;
     },
     [](Rig& r) {
       r.Connect();
       r.StartStreaming();
       r.PumpUntilFrames(kFrames);
       r.Stop();
       const tarvo::sim::StreamStats stream = r.sim->state().stream;
       EXPECT_EQ(stream.values, stream.messages * 2040);
       r.ExpectEveryValueOnce(SampleFormat::I2);
     },
     kConnected, State::Connected},

    {"RefusedConfNotParsed", [](auto& o) { o.conf = "<Config><Device"; }, RefusedAtLoad,
     "Некорретный формат настроек", State::Idle},

    {"RefusedConfWrongType",
     [](auto& o) {
       o.conf = tarvo::sim::default_conf();
       o.conf.replace(o.conf.find("type=\"37\""), 9, "type=\"38\"");
     },
     RefusedAtLoad, "Некорректный тип устройства", State::Idle},

    {"RefusedConfNoSerial", [](auto& o) { o.conf = ConfWithout("serial=\"1234\""); }, RefusedAtLoad,
     "Некорректный заводской номер", State::Idle},

    {"DataServerDiesWhileStreaming", NoDeviceChange,
     [](Rig& r) {
       auto first = std::make_unique<RecordingServer>(r.dir);
       r.Connect();
       r.h->window->FireTimer(CTarvoDlg::kDataServerTimer);
       ASSERT_TRUE(r.h->dlg->ServerAttached());
       ASSERT_TRUE(r.h->window->Click(IDC_START));
       const uint64_t priming = 56;
       ASSERT_TRUE(r.h->FireUntil(CTarvoDlg::kPumpTimer, [&] {
         return first->server->stats().values >= priming + 56 * kFrames;
       }));
       first->Kill();
       // The pump goes on without the server, and the next check detaches.
       const uint64_t before = r.sim->state().stream.messages;
       ASSERT_TRUE(r.h->FireUntil(CTarvoDlg::kPumpTimer,
                                  [&] { return r.sim->state().stream.messages > before + 10; }));
       r.h->window->FireTimer(CTarvoDlg::kDataServerTimer);
       EXPECT_FALSE(r.h->dlg->ServerAttached());
       EXPECT_TRUE(r.h->dlg->Streaming());
       // The server returns: the next check attaches again, registers the
       // channels and the stream reaches it.
       RecordingServer second(r.dir);
       r.h->window->FireTimer(CTarvoDlg::kDataServerTimer);
       ASSERT_TRUE(r.h->dlg->ServerAttached());
       EXPECT_EQ(second.server->stats().channels, 56u);
       ASSERT_TRUE(r.h->FireUntil(CTarvoDlg::kPumpTimer, [&] {
         return second.server->stats().values >= priming + 56 * kFrames;
       }));
       r.Stop();
       EXPECT_EQ(r.h->State(), State::Connected);
     },
     kConnected, State::Connected, true},

    {"DeviceRestartsWhileStreaming", NoDeviceChange,
     [](Rig& r) {
       LostWhileStreamingAndResumed(
           r, "restart", [](Rig& r) { r.sim->stop(); },
           [](Rig& r) { ASSERT_EQ(r.sim->start(), 0); }, 1500);
       EXPECT_EQ(r.sim->state().starts, 2u);
     },
     kConnected, State::Connected},

    {"SecondConnectionDropsWhileStreaming", NoDeviceChange,
     [](Rig& r) {
       LostWhileStreamingAndResumed(
           r, "second connection dropped",
           // Below what it sent: the second connection closes at its next message.
           [](Rig& r) { r.sim->set_faults({.drop_after_bytes = 1}); },
           [](Rig& r) { r.sim->set_faults({}); }, 0);
     },
     kConnected, State::Connected},

    {"FramingBreaksWhileStreaming", NoDeviceChange,
     [](Rig& r) {
       LostWhileStreamingAndResumed(
           r, "framing broken",
           [](Rig& r) {
             r.sim->set_faults({.framing = tarvo::sim::FramingFault::Stream});
             // The window thread is elsewhere while the device sends on:
             // messages that line up again after the broken frame come in
             // behind a gap and must not reach the recording.
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
           },
           [](Rig& r) { r.sim->set_faults({}); }, 0);
     },
     kConnected, State::Connected},

    {"DeviceGoesSilentWhileStreaming", NoDeviceChange,
     [](Rig& r) {
       LostWhileStreamingAndResumed(
           r, "silent device",
           // The stream stops; the connections stay and requests are answered.
           [](Rig& r) { r.sim->set_faults({.mute_stream = true}); },
           [](Rig& r) { r.sim->set_faults({}); }, 0);
     },
     kConnected, State::Connected},

    {"LinksInterfaceGoesDownAndComesBack", NoDeviceChange,
     [](Rig& r) {
       if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and veth pairs";
       r.network = std::make_unique<DeviceNetwork>("tarvo-link", "10.77.0.1/24", "10.77.0.2/24");
       if (!r.network->ok()) GTEST_SKIP() << "this kernel or container cannot make veth pairs";
       r.sim.reset();
       r.device.address = r.address = "10.77.0.2";
       r.sim = r.network->StartSimulator(r.device);
       ASSERT_TRUE(r.sim);
       LostWhileStreamingAndResumed(
           r, "interface down",
           // Nothing arrives any more and nothing can be sent: the link
           // notices the silence of its stream.
           [](Rig& r) { ASSERT_TRUE(r.network->SetHostLink(false)); },
           [](Rig& r) { ASSERT_TRUE(r.network->SetHostLink(true)); }, 1000);
     },
     kConnected, State::Connected},
};

class FaultMatrix : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultMatrix, OutcomeAsTheOperatorSeesIt) {
  const FaultRow& row = GetParam();
  Rig r;
  HarnessOptions harness;
  if (row.recordingServer) {
    r.dir = std::filesystem::temp_directory_path() / ("tarvo-faults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(r.dir);
    std::filesystem::permissions(r.dir, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", r.dir.c_str(), 1);
    harness.realServer = true;
  }
  r.device.address = kDevice;
  row.device(r.device);
  r.sim = std::make_unique<Simulator>(r.device);
  ASSERT_EQ(r.sim->start(), 0);
  r.h = std::make_unique<DialogHarness>(harness);

  row.run(r);
  if (IsSkipped()) return;
  EXPECT_EQ(r.h->Status(), row.status);
  EXPECT_EQ(r.h->State(), row.state);

  // The window goes first, then the device: nothing may be left running.
  r.h.reset();
  r.sim.reset();
  if (!r.dir.empty()) std::filesystem::remove_all(r.dir);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
