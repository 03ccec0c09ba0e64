// The main dialog when the link of a connected device is lost: the waiting
// with the panel and the edits kept, the retries on the timer and on
// discovery, the resumed connection (test signals, stream, data-server
// clock), the waiting ended by another device, by Disconnect and by closing
// the window. The device is the simulator in-process; where it cannot make
// the link notice by itself, the test makes the lost report as the link does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialog_harness.h"
#include "server_values.h"

using tarvo::discovery::DeviceRecord;
using tarvo::discovery::DiscoveredDevice;

namespace {

using tarvo::sim::SampleFormat;
using tarvo::sim::SimulatorState;
using tarvo::sim::TestMode;
using State = LinkStateValue;

constexpr const char* kDevice = "127.0.0.2";
constexpr const char* kConnected = "Подключен: Tarvo #1234";
constexpr const char* kWaiting = "Ожидание устройства...";

DiscoveredDevice Listed(uint64_t serial, const std::string& address) {
  DiscoveredDevice d;
  d.key = {135223, serial};
  d.primary = DeviceRecord{address, 1832, {}, std::nullopt, std::nullopt, 0};
  return d;
}

// The built-in conf.xml with another serial number.
std::string ConfOfSerial(const std::string& serial) {
  std::string conf = tarvo::sim::default_conf();
  conf.replace(conf.find("serial=\"1234\""), 13, "serial=\"" + serial + "\"");
  return conf;
}

struct TarvoDlgRecovery : ::testing::Test {
  void SetUp() override {
    sim = StartSimulator(kDevice);
    h = std::make_unique<DialogHarness>();
    ASSERT_EQ(h->Connect(kDevice), State::Connected) << h->Status();
  }
  void TearDown() override {
    h.reset();
    sim.reset();
  }
  const MemoryControl& C(unsigned id) const { return h->Control(id); }

  // The device goes away and the link reports it.
  void LoseDevice() {
    sim->stop();
    h->ReportLost();
    ASSERT_EQ(h->Status(), kWaiting);
  }
  // Attaches the scripted data server, whose clock is serverClock, and
  // starts the stream; returns the calls made before the start.
  size_t AttachAndStart(std::function<double()> serverClock) {
    h->server.clock = std::move(serverClock);
    h->markerPresent = true;
    EXPECT_TRUE(h->Fire(CTarvoDlg::kDataServerTimer));
    EXPECT_TRUE(h->dlg->ServerAttached());
    const size_t registered = h->server.calls.size();
    EXPECT_TRUE(h->window->Click(IDC_START));
    return registered;
  }
  // Values of channel that the server received since call from.
  size_t Frames(uint32_t channel, size_t from) const {
    const ChannelValues got = Received(h->server, from);
    return got.count(channel) ? got.at(channel).size() : size_t{0};
  }
  // Runs the window until it is connected again.
  void RunUntilResumed() {
    ASSERT_TRUE(h->RunUntil([&] { return h->State() == State::Connected && !h->dlg->Resuming(); }))
        << h->Status();
  }

  std::unique_ptr<tarvo::sim::Simulator> sim;
  std::unique_ptr<DialogHarness> h;
};

TEST_F(TarvoDlgRecovery, WaitingKeepsThePanelAndTheEditsAndRetriesEveryTwoSeconds) {
  ASSERT_TRUE(h->window->Click(IDC_CHANNEL_FIRST + 5));  // an edit not applied
  ASSERT_TRUE(h->window->Click(IDC_MODULE_SELECT_FIRST + 2));
  LoseDevice();
  // The first attempt is made at once and fails: the device is away.
  ASSERT_TRUE(h->RunUntil([&] { return h->State() == State::Waiting; }));
  EXPECT_TRUE(h->dlg->Resuming());
  EXPECT_FALSE(h->dlg->HasSession());
  // The panel stays, with the edit; what needs the device is disabled.
  EXPECT_TRUE(C(IDC_MODULE_FIRST + 13).visible);
  EXPECT_TRUE(C(IDC_TEST).visible);
  EXPECT_EQ(C(IDC_CHANNEL_FIRST + 5).check, BST_UNCHECKED);
  EXPECT_FALSE(h->dlg->EditedSettings().channels[5].enabled);
  EXPECT_TRUE(h->dlg->DeviceSettingsCopy().channels[5].enabled);
  EXPECT_FALSE(C(IDC_APPLY).enabled);
  EXPECT_TRUE(C(IDC_CANCEL).enabled);
  EXPECT_FALSE(C(IDC_START).enabled);
  EXPECT_FALSE(C(IDC_ADDRESS).enabled);
  EXPECT_FALSE(C(IDC_CONNECT).enabled);
  EXPECT_TRUE(C(IDC_DISCONNECT).enabled);
  EXPECT_EQ(h->window->Timers().at(CTarvoDlg::kRetryTimer), 2000u);
  EXPECT_EQ(h->dlg->SerialNumber(), 1234u);

  // With the device still away, each retry fails and the waiting goes on,
  // the message unchanged.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(h->RunUntil([&] { return h->State() == State::Waiting; }));
    ASSERT_TRUE(h->Fire(CTarvoDlg::kRetryTimer));
    ASSERT_TRUE(h->RunUntil([&] { return h->State() == State::Waiting; }));
    EXPECT_EQ(h->Status(), kWaiting);
    EXPECT_TRUE(C(IDC_MODULE_FIRST).visible);
  }
  // The edits may go on while waiting.
  ASSERT_TRUE(h->window->Choose(IDC_TEST, 1));  // module C: square, once back
  ASSERT_TRUE(h->window->Choose(IDC_FREQUENCY, 4));
  EXPECT_EQ(h->dlg->EditedSettings().frequency, 400000u);
}

TEST_F(TarvoDlgRecovery, SameSerialResumesWithTheEditsAndTheTestSignalsAsChosen) {
  ASSERT_TRUE(h->window->Click(IDC_MODULE_SELECT_FIRST + 2));
  ASSERT_TRUE(h->window->Choose(IDC_TEST, 2));  // module C: 50 Ohm
  ASSERT_TRUE(h->window->Click(IDC_CHANNEL_FIRST + 5));
  LoseDevice();
  ASSERT_TRUE(h->window->Choose(IDC_TEST, 1));  // changed while waiting: square
  const size_t first = sim->state().received.size();
  sim->set_test_mode(-1, TestMode::Negative);  // as a device might come back
  ASSERT_EQ(sim->start(), 0);
  RunUntilResumed();

  EXPECT_EQ(h->Status(), kConnected);
  EXPECT_FALSE(h->window->Timers().count(CTarvoDlg::kRetryTimer));
  // conf.xml read again, then every module's test signal as chosen.
  std::vector<std::string> expected;
  for (int m = 0; m < 14; ++m)
    expected.push_back("test." + std::to_string(m) + (m == 2 ? " sqr" : " off"));
  std::vector<std::string> commands;
  const SimulatorState state = sim->state();
  for (size_t i = first; i < state.received.size(); ++i) {
    const auto& m = state.received[i];
    if (m.header.code == tarvo::link::wire::kFO) commands.push_back("load");
    if (m.header.code != tarvo::link::wire::kDC) continue;
    auto block = tarvo::link::wire::ref_block(m.payload, 0, tarvo::link::wire::BlockKind::Text);
    commands.emplace_back(block ? std::string(block->begin(), block->end() - 1) : std::string());
  }
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "load");
  EXPECT_EQ(std::vector<std::string>(commands.begin() + 1, commands.end()), expected);
  EXPECT_EQ(sim->test_mode(2), TestMode::Square);
  EXPECT_EQ(sim->test_mode(0), TestMode::Off);
  EXPECT_EQ(h->dlg->TestSelection()[2], 1);
  EXPECT_EQ(C(IDC_TEST).selection, 1);
  // The unapplied edit survived; the device's copy is what it holds.
  EXPECT_FALSE(h->dlg->EditedSettings().channels[5].enabled);
  EXPECT_TRUE(h->dlg->DeviceSettingsCopy().channels[5].enabled);
  EXPECT_EQ(C(IDC_CHANNEL_FIRST + 5).check, BST_UNCHECKED);
  EXPECT_TRUE(C(IDC_APPLY).enabled);
  EXPECT_FALSE(C(IDC_START).enabled);
  // And Apply stores it on the resumed link.
  ASSERT_TRUE(h->window->Click(IDC_APPLY));
  EXPECT_EQ(h->dlg->DeviceSettingsCopy().channels[5].enabled, false);
  EXPECT_EQ(h->Status(), kConnected);
}

TEST_F(TarvoDlgRecovery, ResumedStreamRestartsWithTheServerClockSynchronisedAgain) {
  double serverNow = 1700000000.25;
  const size_t registered = AttachAndStart([&] { return serverNow; });
  const auto frames = [&](size_t from) { return Frames(55, from); };
  ASSERT_TRUE(h->RunUntil([&] { return frames(registered) >= 2000; }));
  LoseDevice();
  EXPECT_FALSE(h->dlg->Streaming());
  EXPECT_TRUE(h->dlg->ResumesStream());
  EXPECT_FALSE(h->window->Timers().count(CTarvoDlg::kPumpTimer));
  EXPECT_FALSE(C(IDC_STOP).enabled);
  // The data server stays attached through the waiting.
  ASSERT_TRUE(h->Fire(CTarvoDlg::kDataServerTimer));
  EXPECT_TRUE(h->dlg->ServerAttached());
  const size_t beforeResume = h->server.calls.size();
  double lostAt = 0.0;
  for (const ServerCall& c : h->server.calls)
    if (c.name == "PutData") lostAt = c.numbers[0];

  serverNow += 60.0;  // a minute of waiting
  ASSERT_EQ(sim->start(), 0);
  RunUntilResumed();
  EXPECT_TRUE(h->dlg->Streaming());
  EXPECT_FALSE(h->dlg->ResumesStream());
  EXPECT_TRUE(C(IDC_STOP).enabled);
  ASSERT_TRUE(h->RunUntil([&] { return frames(beforeResume) >= 2000; }));

  // No new registration (the settings are the same), one clock sync, and the
  // blocks after it start from the server's new time.
  std::vector<std::string> names;
  double firstAfter = 0.0;
  for (size_t i = beforeResume; i < h->server.calls.size(); ++i) {
    const ServerCall& c = h->server.calls[i];
    if (c.name != "PutData" && c.name != "CheckServer") names.push_back(c.name);
    if (c.name == "PutData" && firstAfter == 0.0) firstAfter = c.numbers[0];
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "GetServerTime");
  EXPECT_EQ(std::count(names.begin(), names.end(), "SetChannelParams"), 0);
  EXPECT_GE(firstAfter, 1700000060.0);
  EXPECT_GT(firstAfter - lostAt, 30.0) << "the gap shows in the block times";
  // Every value after the resume is the generated one from the new stream's start.
  EXPECT_EQ(FirstWrongValue(Received(h->server, beforeResume), h->dlg->Feed(), SampleFormat::I4),
            "");
}

// Resumes within the same whole second of the server's clock, again and
// again: the clock that stamps the blocks goes on from the end of the lost
// stream, so the recording's block times never go back.
TEST_F(TarvoDlgRecovery, BlockTimesNeverGoBackAcrossLossesAndResumes) {
  // The server's clock stands still.
  const size_t registered = AttachAndStart([] { return 1700000000.25; });
  const auto frames = [&](size_t from) { return Frames(0, from); };
  for (int loss = 0; loss < 3; ++loss) {
    SCOPED_TRACE(loss);
    const size_t from = h->server.calls.size();
    ASSERT_TRUE(h->RunUntil([&] { return frames(from) >= 5000; }));
    LoseDevice();
    ASSERT_EQ(sim->start(), 0);
    RunUntilResumed();
    ASSERT_TRUE(h->dlg->Streaming());
  }
  const size_t resumed = h->server.calls.size();
  ASSERT_TRUE(h->RunUntil([&] { return frames(resumed) >= 5000; }));
  std::vector<double> times;
  for (size_t i = registered; i < h->server.calls.size(); ++i) {
    const ServerCall& c = h->server.calls[i];
    if (c.name == "PutData" && c.channel == 0) times.push_back(c.numbers[0]);
  }
  ASSERT_GT(times.size(), 10u);
  for (size_t i = 1; i < times.size(); ++i)
    ASSERT_GE(times[i], times[i - 1]) << "block " << i << " of channel 0";
  EXPECT_GE(h->dlg->StreamTime(), times.back());
}

// While a stream waits to resume, the settings stay as the stream has them:
// their controls are disabled as while streaming, so no edit can be made
// that the resumed stream would run without.
TEST_F(TarvoDlgRecovery, WhileAStreamWaitsToResumeTheSettingsCannotBeEdited) {
  ASSERT_TRUE(h->window->Click(IDC_MODULE_SELECT_FIRST + 1));
  ASSERT_TRUE(h->window->Click(IDC_START));
  LoseDevice();
  ASSERT_TRUE(h->dlg->ResumesStream());
  for (unsigned id : {IDC_CHANNEL_FIRST + 5u, IDC_MODULE_FIRST + 1u, IDC_ICP_FIRST + 0u,
                      IDC_GAIN_FIRST + 0u, unsigned{IDC_NEW_ADDRESS}, unsigned{IDC_FREQUENCY},
                      unsigned{IDC_APPLY}, unsigned{IDC_CANCEL}, unsigned{IDC_START}}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(C(id).visible);
    EXPECT_FALSE(C(id).enabled);
  }
  h->window->Click(IDC_CHANNEL_FIRST + 5);
  EXPECT_TRUE(h->dlg->EditedSettings() == h->dlg->DeviceSettingsCopy());
  ASSERT_EQ(sim->start(), 0);
  RunUntilResumed();
  ASSERT_TRUE(h->dlg->Streaming());
  EXPECT_EQ(C(IDC_CHANNEL_FIRST + 5).check, BST_CHECKED);
  EXPECT_TRUE(sim->state().stream.running);
  EXPECT_FALSE(C(IDC_CHANNEL_FIRST + 5).enabled);
  // Stopped, the settings may be edited again.
  ASSERT_TRUE(h->window->Click(IDC_STOP));
  EXPECT_TRUE(C(IDC_CHANNEL_FIRST + 5).enabled);
}

TEST_F(TarvoDlgRecovery, ALossWhileNotStreamingResumesWithoutAStream) {
  LoseDevice();
  EXPECT_FALSE(h->dlg->ResumesStream());
  ASSERT_EQ(sim->start(), 0);
  RunUntilResumed();
  EXPECT_FALSE(h->dlg->Streaming());
  EXPECT_EQ(sim->state().stream.starts, 0u);
  EXPECT_TRUE(C(IDC_START).enabled);
}

// Another device answers at the address: the waiting ends, the window is idle.
struct Stranger {
  const char* name;
  std::string conf;
  const char* status;
};

TEST_F(TarvoDlgRecovery, AnotherDeviceAtTheAddressEndsTheWaiting) {
  std::string otherType = tarvo::sim::default_conf();
  otherType.replace(otherType.find("type=\"37\""), 9, "type=\"38\"");
  const Stranger rows[] = {
      {"another serial number", ConfOfSerial("4321"), "Некорректный заводской номер"},
      {"another device type", otherType, "Некорректный тип устройства"},
      {"a broken conf.xml", "<Config><Device", "Некорретный формат настроек"},
  };
  for (const Stranger& row : rows) {
    SCOPED_TRACE(row.name);
    if (h->State() != State::Connected) {
      sim = StartSimulator(kDevice);
      ASSERT_EQ(h->Connect(kDevice), State::Connected) << h->Status();
    }
    if (h->dlg->SelectedModule() != 1) {
      ASSERT_TRUE(h->window->Click(IDC_MODULE_SELECT_FIRST + 1));
    }
    ASSERT_TRUE(h->window->Choose(IDC_TEST, 1));
    LoseDevice();
    sim.reset();
    sim = StartSimulator(kDevice, row.conf);
    ASSERT_TRUE(h->RunUntil([&] { return !h->dlg->Resuming(); }));
    EXPECT_EQ(h->Status(), row.status);
    EXPECT_EQ(h->State(), State::Idle);
    EXPECT_FALSE(h->dlg->HasSession());
    EXPECT_EQ(h->dlg->SerialNumber(), 0u);
    EXPECT_FALSE(C(IDC_MODULE_FIRST).visible);
    EXPECT_TRUE(C(IDC_CONNECT).enabled);
    EXPECT_FALSE(h->window->Timers().count(CTarvoDlg::kRetryTimer));
    EXPECT_EQ(h->dlg->TestSelection()[1], 0);
    // The stranger was asked for its settings and nothing else.
    EXPECT_EQ(Commands(*sim), std::vector<std::string>{});
    // The data server check that follows detaches (nothing was attached here).
    h->Fire(CTarvoDlg::kDataServerTimer);
    EXPECT_FALSE(h->dlg->ServerAttached());
    sim.reset();
  }
}

TEST_F(TarvoDlgRecovery, DisconnectAndClosingTheWindowEndTheWaiting) {
  LoseDevice();
  ASSERT_TRUE(h->window->Click(IDC_DISCONNECT));
  EXPECT_EQ(h->Status(), "Устройство отключено");
  EXPECT_EQ(h->State(), State::Idle);
  EXPECT_FALSE(h->dlg->Resuming());
  EXPECT_FALSE(h->window->Timers().count(CTarvoDlg::kRetryTimer));
  EXPECT_FALSE(C(IDC_MODULE_FIRST).visible);
  // The device comes back: nothing connects to it by itself.
  ASSERT_EQ(sim->start(), 0);
  const uint32_t connections = sim->state().connections;
  h->RunUntil([] { return false; }, std::chrono::milliseconds(2500));
  EXPECT_EQ(sim->state().connections, connections);
  EXPECT_EQ(h->State(), State::Idle);

  // Closing the window while an attempt is under way or waiting.
  ASSERT_EQ(h->Connect(kDevice), State::Connected);
  sim->stop();
  h->ReportLost();
  h->window->CloseBox();
  EXPECT_FALSE(h->window->IsOpen());
  EXPECT_FALSE(h->dlg->HasSession());
  EXPECT_FALSE(h->dlg->Resuming());
}

// Announcements are not authenticated: any host may announce the lost
// device's serial number from its own address. None of them moves the
// connection; the retries go to the address connected to, and the device
// resumes there.
TEST_F(TarvoDlgRecovery, AnAnnouncementElsewhereNeverMovesTheConnection) {
  LoseDevice();
  ASSERT_TRUE(h->RunUntil([&] { return h->State() == State::Waiting; }));
  auto impostor = StartSimulator("127.0.0.7");
  h->devices[{135223, 1234}] = Listed(1234, "127.0.0.7");
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    ASSERT_TRUE(h->Fire(CTarvoDlg::kDeviceListTimer));
    EXPECT_EQ(h->State(), State::Waiting);
    EXPECT_EQ(C(IDC_ADDRESS).text, kDevice);
    EXPECT_EQ(h->dlg->Host(), kDevice);
    // The retries still go to the device's own address, and fail there.
    ASSERT_TRUE(h->Fire(CTarvoDlg::kRetryTimer));
    ASSERT_TRUE(h->RunUntil([&] { return h->State() == State::Waiting; }));
  }
  EXPECT_EQ(impostor->state().connections, 0u);
  EXPECT_EQ(h->Status(), kWaiting);
  // The real device is back where it was connected.
  ASSERT_EQ(sim->start(), 0);
  RunUntilResumed();
  EXPECT_EQ(h->dlg->Host(), kDevice);
  EXPECT_EQ(h->Status(), kConnected);
  EXPECT_EQ(impostor->state().connections, 0u);
}

// The one address an announcement may move the connection to: the new
// device address that the operator applied while connected, where the
// device comes back after its restart. Any other stays ignored.
TEST_F(TarvoDlgRecovery, AfterAnAppliedAddressTheDeviceMayComeBackThere) {
  constexpr const char* kApplied = "10.1.2.3";
  ASSERT_TRUE(h->window->Type(IDC_NEW_ADDRESS, kApplied));
  ASSERT_TRUE(h->window->Click(IDC_APPLY));
  ASSERT_EQ(h->dlg->DeviceSettingsCopy().address, L"10.1.2.3");
  LoseDevice();
  ASSERT_TRUE(h->RunUntil([&] { return h->State() == State::Waiting; }));
  h->devices[{135223, 1234}] = Listed(1234, "127.0.0.9");
  ASSERT_TRUE(h->Fire(CTarvoDlg::kDeviceListTimer));
  EXPECT_EQ(h->State(), State::Waiting);
  EXPECT_EQ(h->dlg->Host(), kDevice);
  // Heard at the applied address: the box follows, and the attempts go
  // there (this one fails at once: nothing answers at that address here).
  h->devices[{135223, 1234}] = Listed(1234, kApplied);
  ASSERT_TRUE(h->Fire(CTarvoDlg::kDeviceListTimer));
  EXPECT_EQ(h->dlg->Host(), kApplied);
  EXPECT_EQ(C(IDC_ADDRESS).text, kApplied);
  EXPECT_TRUE(h->dlg->Resuming());
  ASSERT_TRUE(h->window->Click(IDC_DISCONNECT));
  EXPECT_EQ(h->State(), State::Idle);
}

TEST_F(TarvoDlgRecovery, DiscoveryHearingTheDeviceAgainAfterItWasGoneRetriesAtOnce) {
  h->devices[{135223, 1234}] = Listed(1234, kDevice);
  LoseDevice();
  ASSERT_TRUE(h->RunUntil([&] { return h->State() == State::Waiting; }));
  // Still listed from before: no reason to try before the timer.
  ASSERT_TRUE(h->Fire(CTarvoDlg::kDeviceListTimer));
  EXPECT_EQ(h->State(), State::Waiting);
  h->devices.clear();  // aged out of the registry
  ASSERT_TRUE(h->Fire(CTarvoDlg::kDeviceListTimer));
  EXPECT_EQ(h->State(), State::Waiting);
  ASSERT_EQ(sim->start(), 0);
  h->devices[{135223, 1234}] = Listed(1234, kDevice);  // heard again
  ASSERT_TRUE(h->Fire(CTarvoDlg::kDeviceListTimer));
  EXPECT_NE(h->State(), State::Waiting);
  ASSERT_TRUE(h->RunReport());
  EXPECT_EQ(h->State(), State::Connected);
}

TEST_F(TarvoDlgRecovery, ReportsOfOtherSessionsChangeNothing) {
  // A report for a session that is not the current one (a closed one whose
  // report came late, say) is no loss of this link.
  int other = 0;
  std::thread io([&] {
    DeviceController::OnLinkLost(reinterpret_cast<LinkSession*>(&other), &h->dlg->Device(), 0);
  });
  io.join();
  h->RunPostedTimed();
  EXPECT_EQ(h->State(), State::Connected);
  EXPECT_EQ(h->Status(), kConnected);
  // Neither does the current one's after Disconnect.
  LinkSession* session = h->dlg->SessionHandle();
  ASSERT_TRUE(h->window->Click(IDC_DISCONNECT));
  std::thread late([&] { DeviceController::OnLinkLost(session, &h->dlg->Device(), 0); });
  late.join();
  h->RunPostedTimed();
  EXPECT_EQ(h->State(), State::Idle);
  EXPECT_EQ(h->Status(), "Устройство отключено");
}

// A listener on address:1832 whose queue of connections is full, so that a
// further connection attempt gets no answer: its SYN is dropped.
struct FullListener {
  explicit FullListener(const char* address) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(1832);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener, 0), 0);
    // A backlog of 0 holds one connection; two fill it for sure.
    for (int& c : fillers) {
      c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (int c : fillers) ::close(c);
    ::close(listener);
  }
  int listener = -1;
  int fillers[2] = {-1, -1};
};

TEST_F(TarvoDlgRecovery, AnAttemptThatHangsIsCancelledAtTheNextRetry) {
  LoseDevice();
  ASSERT_TRUE(h->RunUntil([&] { return h->State() == State::Waiting; }));
  {
    FullListener full(kDevice);
    ASSERT_TRUE(h->Fire(CTarvoDlg::kRetryTimer));
    ASSERT_EQ(h->State(), State::Opening);
    LinkSession* hanging = h->dlg->SessionHandle();
    // Younger than the period: the retry leaves it alone.
    ASSERT_TRUE(h->Fire(CTarvoDlg::kRetryTimer));
    EXPECT_EQ(h->dlg->SessionHandle(), hanging);
    std::this_thread::sleep_for(std::chrono::milliseconds(CTarvoDlg::kRetryPeriodMs + 50));
    ASSERT_EQ(h->State(), State::Opening) << "the attempt should hang";
    // Older: cancelled, and a new one made at once.
    ASSERT_TRUE(h->Fire(CTarvoDlg::kRetryTimer));
    EXPECT_EQ(h->State(), State::Opening);
    EXPECT_TRUE(h->dlg->HasSession());
    EXPECT_EQ(h->Status(), kWaiting);
    h->RunPostedTimed();  // the cancelled open's report, if it posted one
    EXPECT_TRUE(h->dlg->Resuming());
  }
  // The device is back where the attempts go.
  ASSERT_EQ(sim->start(), 0);
  RunUntilResumed();
  EXPECT_EQ(h->Status(), kConnected);
}

TEST_F(TarvoDlgRecovery, StatusLineShowsTheStreamHealthWhileStreamingOnly) {
  ASSERT_TRUE(h->window->Click(IDC_START));
  const std::string prefix = std::string(kConnected) + " | ";
  ASSERT_TRUE(h->RunUntil([&] { return h->Status().rfind(prefix, 0) == 0; })) << h->Status();
  // 56 channels at 25 kHz: 1.4 M values a second, no gap.
  unsigned long long perSecond = 0, gaps = 99;
  ASSERT_EQ(std::sscanf(h->Status().c_str() + prefix.size(), "%llu знач./с, пропусков: %llu",
                        &perSecond, &gaps),
            2)
      << h->Status();
  EXPECT_GT(perSecond, 1000000u);
  EXPECT_LT(perSecond, 1800000u);
  EXPECT_EQ(gaps, 0u);
  // Messages the device leaves out show as gaps since Start.
  sim->set_faults({.mute_stream = true});
  ASSERT_TRUE(sim->wait([](const SimulatorState& s) { return s.stream.muted >= 10; }, kDeadline));
  sim->set_faults({});
  ASSERT_TRUE(h->RunUntil([&] {
    return h->Status().find("пропусков: 0") == std::string::npos &&
           h->Status().rfind(prefix, 0) == 0;
  })) << h->Status();
  EXPECT_EQ(h->State(), State::Connected);
  // Without the stream the connected message reads as always.
  ASSERT_TRUE(h->window->Click(IDC_STOP));
  EXPECT_EQ(h->Status(), kConnected);
  h->RunUntil([] { return false; }, std::chrono::milliseconds(1200));
  EXPECT_EQ(h->Status(), kConnected);
}

}  // namespace
