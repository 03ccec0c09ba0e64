// The window against a simulated Tarvo: connecting by typed address and by
// the discovered device, applying and cancelling settings, streaming with
// every value checked against the simulator's generator, disconnecting,
// refused connections, and the recording data server.
#include <hdf5.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tools/recording_read.h"
#include "bridge/server_feed.h"
#include "dataserver/data_server.h"
#include "dialog_harness.h"
#include "server_values.h"
#include "sim/announcer.h"
#include "ui_dialog/panel_tables.h"

using tarvo::bridge::ServerFeed;
using tarvo::dataserver::DataServer;
using tarvo::dataserver::DataServerOptions;

namespace {

using tarvo::sim::SampleFormat;
using tarvo::sim::SimulatorState;
using tarvo::sim::TestMode;

// The command log a connect must leave: "test.0 off" up to "test.13 off", in module order. It is
// compared as a whole vector, so a missing, extra or reordered command fails too.
std::vector<std::string> FourteenOffCommands() {
  std::vector<std::string> commands;
  for (int m = 0; m < 14; ++m) commands.push_back("test." + std::to_string(m) + " off");
  return commands;
}

TEST(WindowEndToEnd, ConnectsByTypedAddressAndSwitchesEveryTestSignalOff) {
  auto sim = StartSimulator("127.0.0.3");
  // A signal is put on before connecting, so the Off read below has to come from the connect's own
  // commands and not from the simulator's starting state.
  sim->set_test_mode(-1, TestMode::Square);
  DialogHarness h;
  ASSERT_EQ(h.Connect("127.0.0.3"), LinkStateValue::Connected) << h.Status();
  EXPECT_EQ(Commands(*sim), FourteenOffCommands());
  for (int m = 0; m < 14; ++m) EXPECT_EQ(sim->test_mode(m), TestMode::Off) << m;
  EXPECT_EQ(h.Status(), "Подключен: Tarvo #1234");
  EXPECT_EQ(h.dlg->SerialNumber(), 1234u);
  // Modules count from 0, so 13 is the last of the fourteen boxes.
  EXPECT_EQ(h.Control(IDC_MODULE_FIRST + 13).check, BST_CHECKED);
}

TEST(WindowEndToEnd, ConnectsToTheDeviceChosenFromTheDiscoveredList) {
  auto sim = StartSimulator("127.0.0.4");
  tarvo::sim::AnnouncerOptions announce;
  announce.address = "127.0.0.4";
  announce.period = std::chrono::milliseconds(200);
  tarvo::sim::Announcer announcer(announce);
  announcer.start();

  HarnessOptions options;
  options.realDiscovery = true;
  DialogHarness h(options);
  // A reference, not a copy: the condition below and the later checks read the list as each timer
  // call leaves it.
  const MemoryControl& list = h.Control(IDC_DEVICE_LIST);
  const std::string item = "Tarvo [127.0.0.4]";
  // The whole item list is compared, so a second entry for the same device would keep the
  // condition false until the 20 s run out.
  ASSERT_TRUE(h.FireUntil(
      CTarvoDlg::kDeviceListTimer, [&] { return list.items == std::vector<std::string>{item}; },
      std::chrono::seconds(20)))
      << "no device listed";
  EXPECT_EQ(list.cue, "(найдено: 1)");
  ASSERT_TRUE(h.window->Choose(IDC_DEVICE_LIST, 0));
  EXPECT_EQ(h.Control(IDC_ADDRESS).text, "127.0.0.4");
  // The click only requests the connection. The connection timer starts the attempt, and its
  // outcome comes back as a report that RunReport has to deliver before the state can be
  // Connected.
  h.window->Click(IDC_CONNECT);
  EXPECT_EQ(h.dlg->Host(), "127.0.0.4");
  h.window->FireTimer(CTarvoDlg::kConnectionTimer);
  ASSERT_TRUE(h.RunReport());
  EXPECT_EQ(h.State(), LinkStateValue::Connected) << h.Status();
  // The list stays usable, and keeps its selection, while connected.
  EXPECT_TRUE(h.Control(IDC_DEVICE_LIST).enabled);
  // One more refresh of the list with the link up: rebuilding the items must not drop the
  // operator's choice.
  h.window->FireTimer(CTarvoDlg::kDeviceListTimer);
  EXPECT_EQ(list.selection, 0);
}

TEST(WindowEndToEnd, CancelThrowsEditsAwayAndApplyStoresThemOnTheDevice) {
  auto sim = StartSimulator("127.0.0.5");
  DialogHarness h;
  ASSERT_EQ(h.Connect("127.0.0.5"), LinkStateValue::Connected) << h.Status();
  // Taken once the link is up, so the comparison at the end shows whether Cancel or Apply opened
  // another connection.
  const uint64_t connections = sim->state().connections;

  // Two edits of different kinds, a channel box and a frequency choice. Cancel has to undo both in
  // the controls and leave the device's file equal to the default one.
  h.window->Click(IDC_CHANNEL_FIRST + 5);
  h.window->Choose(IDC_FREQUENCY, 4);
  h.window->Click(IDC_CANCEL);
  EXPECT_EQ(sim->file("conf.xml"), tarvo::sim::default_conf());
  EXPECT_EQ(h.Control(IDC_CHANNEL_FIRST + 5).check, BST_CHECKED);
  EXPECT_EQ(h.Control(IDC_FREQUENCY).selection, 0);

  h.window->Click(IDC_CHANNEL_FIRST + 5);
  h.window->Choose(IDC_FREQUENCY, 4);
  ASSERT_TRUE(h.window->Click(IDC_APPLY));
  // A missing file becomes an empty string, so the searches below fail with a message instead of
  // reading an empty optional.
  const std::string conf = sim->file("conf.xml").value_or("");
  EXPECT_NE(conf.find("<Freq>400000</Freq>"), std::string::npos) << conf;
  // All 56 channels on is fourteen f digits. Switching channel 5 off clears bit 5 (0x20), which
  // turns the lowest byte from ff into df.
  EXPECT_NE(conf.find("<Channel>0x00ffffffffffffdf</Channel>"), std::string::npos) << conf;
  // An element outside the two edits has to survive the store.
  EXPECT_NE(conf.find("<Note>kept as read</Note>"), std::string::npos) << conf;
  // Both copies now hold what the device returned.
  EXPECT_EQ(h.dlg->DeviceSettingsCopy().frequency, 400000u);
  EXPECT_FALSE(h.dlg->DeviceSettingsCopy().channels[5].enabled);
  EXPECT_TRUE(h.dlg->EditedSettings() == h.dlg->DeviceSettingsCopy());
  EXPECT_FALSE(h.Control(IDC_APPLY).enabled);
  EXPECT_TRUE(h.Control(IDC_START).enabled);
  EXPECT_EQ(h.Control(IDC_FREQUENCY).selection, 4);
  EXPECT_EQ(h.Control(IDC_CHANNEL_FIRST + 5).check, BST_UNCHECKED);
  EXPECT_EQ(h.Status(), "Подключен: Tarvo #1234");
  EXPECT_EQ(sim->state().connections, connections);  // the same link throughout
}

class WindowStreaming : public ::testing::TestWithParam<SampleFormat> {};

TEST_P(WindowStreaming, EveryValueReachesItsChannelInOrder) {
  const SampleFormat format = GetParam();
  // Channels 2 and 17 off: 54 values per frame, which no message size divides.
  auto sim = StartSimulator("127.0.0.6", ConfWith("Channel", "0x00fffffffffdfffb"), format);
  DialogHarness h;
  ASSERT_EQ(h.Connect("127.0.0.6"), LinkStateValue::Connected) << h.Status();
  // The marker has to be present before the data server timer fires, because that check is what
  // attaches the window. Streaming before it would leave nothing to compare.
  h.markerPresent = true;
  h.window->FireTimer(CTarvoDlg::kDataServerTimer);
  ASSERT_TRUE(h.dlg->ServerAttached());
  ASSERT_EQ(h.dlg->Feed().enabledChannelCount, 54u);

  // Calls made while attaching lie before this index, so Received sees only what the stream
  // delivered.
  const size_t first = h.server.calls.size();
  ASSERT_TRUE(h.window->Click(IDC_START));
  constexpr size_t kFrames = 12500;  // half a second at 25 kHz
  // Channel 55 is the last of a frame, so once it has 12500 values the channels before it have had
  // their turn as well. The count test comes first so that operator[] does not add an empty entry.
  ASSERT_TRUE(h.FireUntil(CTarvoDlg::kPumpTimer, [&] {
    auto got = Received(h.server, first);
    return got.count(55) && got[55].size() >= kFrames;
  }));
  ASSERT_TRUE(h.window->Click(IDC_STOP));
  EXPECT_TRUE(sim->wait([](const SimulatorState& s) { return !s.stream.running; }, kDeadline));
  EXPECT_EQ(sim->state().stream.skipped, 0u);

  // Read again after the stop, since values may have arrived after the condition held. The length
  // of channel 0 is then the measure for the others: unequal lengths would mean a frame was cut or
  // a channel shifted.
  const auto got = Received(h.server, first);
  ASSERT_EQ(got.size(), 54u);
  EXPECT_EQ(got.count(2), 0u);
  EXPECT_EQ(got.count(17), 0u);
  const size_t frames = got.at(0).size();
  for (const auto& [channel, values] : got) EXPECT_EQ(values.size(), frames) << channel;
  EXPECT_EQ(FirstWrongValue(got, h.dlg->Feed(), format), "");
  // Nothing is pumped after the stop.
  const size_t calls = h.server.calls.size();
  h.window->FireTimer(CTarvoDlg::kPumpTimer);
  EXPECT_EQ(h.server.calls.size(), calls);
}

// The names from format_name become part of the test names, so they must be distinct and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Formats, WindowStreaming,
                         ::testing::Values(SampleFormat::I2, SampleFormat::I3, SampleFormat::I4),
                         [](const auto& info) {
                           return std::string(tarvo::sim::format_name(info.param));
                         });

TEST(WindowEndToEnd, DisconnectSwitchesTheTestSignalOffAndClosesTheLink) {
  auto sim = StartSimulator("127.0.0.7");
  DialogHarness h;
  ASSERT_EQ(h.Connect("127.0.0.7"), LinkStateValue::Connected) << h.Status();
  // Module 4 is selected first because the test choice applies to the selected module; entry 2 of
  // the list is Short.
  h.window->Click(IDC_MODULE_SELECT_FIRST + 4);
  h.window->Choose(IDC_TEST, 2);
  EXPECT_EQ(sim->test_mode(4), TestMode::Short);
  // Streaming is started so that the disconnect has both a running stream and a test signal to
  // end.
  h.window->Click(IDC_START);
  ASSERT_TRUE(h.window->Click(IDC_DISCONNECT));
  // Disconnecting sends one command without a module number as its last, unlike connecting, which
  // sends one for each module.
  EXPECT_EQ(Commands(*sim).back(), "test off");
  EXPECT_EQ(sim->test_mode(4), TestMode::Off);
  EXPECT_EQ(h.Status(), "Устройство отключено");
  EXPECT_EQ(h.State(), LinkStateValue::Idle);
  EXPECT_FALSE(h.dlg->HasSession());
  EXPECT_FALSE(h.dlg->Streaming());
  EXPECT_EQ(h.dlg->TestSelection()[4], 0);
  EXPECT_EQ(h.Control(IDC_TEST).selection, 0);
  EXPECT_FALSE(h.Control(IDC_MODULE_FIRST).visible);
  EXPECT_TRUE(h.Control(IDC_CONNECT).enabled);
  // Connecting again works at once.
  EXPECT_EQ(h.Connect("127.0.0.7"), LinkStateValue::Connected) << h.Status();
}

TEST(WindowEndToEnd, NoDeviceAtTheAddressReturnsToIdleSilently) {
  DialogHarness h;
  h.window->Type(IDC_ADDRESS, "127.0.0.9");
  h.window->Click(IDC_CONNECT);
  EXPECT_EQ(h.State(), LinkStateValue::ConnectRequested);
  // The attempt begins here and fails. Its report, not the timer call, takes the window back to
  // Idle, with the status line left empty.
  h.window->FireTimer(CTarvoDlg::kConnectionTimer);
  ASSERT_TRUE(h.RunReport());
  EXPECT_EQ(h.State(), LinkStateValue::Idle);
  EXPECT_FALSE(h.dlg->HasSession());
  EXPECT_EQ(h.Status(), "");
  EXPECT_TRUE(h.Control(IDC_ADDRESS).enabled);
  EXPECT_TRUE(h.Control(IDC_CONNECT).enabled);
  EXPECT_FALSE(h.Control(IDC_DISCONNECT).enabled);
}

TEST(WindowEndToEnd, FailedApplyKeepsTheEditsForAnotherTry) {
  auto sim = StartSimulator("127.0.0.12");
  DialogHarness h;
  ASSERT_EQ(h.Connect("127.0.0.12"), LinkStateValue::Connected) << h.Status();
  h.window->Click(IDC_CHANNEL_FIRST + 7);
  tarvo::sim::Faults faults;
  faults.refuse = true;
  // The refusal begins only after the connect, whose own settings load needs the device's answers.
  sim->set_faults(faults);
  ASSERT_TRUE(h.window->Click(IDC_APPLY));
  EXPECT_EQ(h.Status(), "Не удалось загрузить настройки");
  // The two copies must now differ: the edit stays in the edited one, while the device copy still
  // says what the device last returned. That difference is what keeps Apply enabled.
  EXPECT_FALSE(h.dlg->EditedSettings().channels[7].enabled);
  EXPECT_TRUE(h.dlg->DeviceSettingsCopy().channels[7].enabled);
  EXPECT_TRUE(h.Control(IDC_APPLY).enabled);
  EXPECT_EQ(h.State(), LinkStateValue::Connected);

  // No reconnect and no new edit: the second Apply must send the kept edit over the existing
  // connection. Channel 7 is bit 7 (0x80), so the lowest byte goes from ff to 7f.
  sim->set_faults({});
  ASSERT_TRUE(h.window->Click(IDC_APPLY));
  EXPECT_FALSE(h.dlg->DeviceSettingsCopy().channels[7].enabled);
  EXPECT_FALSE(h.Control(IDC_APPLY).enabled);
  EXPECT_NE(sim->file("conf.xml").value_or("").find("0x00ffffffffffff7f"), std::string::npos);
}

TEST(WindowEndToEnd, DisconnectWhileOpeningLeavesNoLinkBehind) {
  auto sim = StartSimulator("127.0.0.13");
  DialogHarness h;
  h.window->Type(IDC_ADDRESS, "127.0.0.13");
  h.window->Click(IDC_CONNECT);
  h.window->FireTimer(CTarvoDlg::kConnectionTimer);
  // The session exists as soon as the attempt has begun, before its report has run. The disconnect
  // below falls into exactly that interval.
  ASSERT_TRUE(h.dlg->HasSession());
  h.window->Click(IDC_DISCONNECT);
  EXPECT_EQ(h.State(), LinkStateValue::Idle);
  EXPECT_FALSE(h.dlg->HasSession());
  // A report that came in meanwhile finds the machine idle.
  h.window->RunPosted();
  EXPECT_EQ(h.State(), LinkStateValue::Idle);
  EXPECT_EQ(h.Status(), "Устройство отключено");
  // Neither the fourteen off commands of a finished connect nor the "test off" of a disconnect may
  // have reached the device.
  EXPECT_TRUE(Commands(*sim).empty());
}

// The recording's values of the channel with that key.
std::vector<float> ReadDataset(const std::string& path, const std::string& key) {
  std::vector<float> values;
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  // An unreadable file gives an empty vector, so callers that expect data check the size before
  // they index.
  if (file < 0) return values;
  values = tarvo::testing::as_sent(file, key).values;
  H5Fclose(file);
  return values;
}

// The recording data server on a runtime directory of the test's own,
// serving on a thread of its own; the directory goes with it.
struct RecordingServer {
  RecordingServer()
      : dir(std::filesystem::temp_directory_path() / ("tarvo-e2e-" + std::to_string(::getpid()))) {
    // The process id keeps test processes running side by side apart. Tests in one process get the
    // same name again, so they rely on the destructor having removed the directory.
    std::filesystem::create_directories(dir);
    // A runtime directory has to be accessible to its owner alone.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    DataServerOptions options;
    options.recordingDir = dir.string();
    options.log = nullptr;
    server = std::make_unique<DataServer>(options);
    started = server->start() == 0;
    // run() occupies its thread until stop() is called. After a failed start there is no thread,
    // and the test sees started as false.
    if (started) serving = std::thread([this] { server->run(); });
  }
  ~RecordingServer() {
    // The thread uses the server, so it is joined before the server is destroyed; destroying a
    // joinable std::thread would end the process. The directory goes last because the recordings
    // are in it.
    Stop();
    server.reset();
    std::filesystem::remove_all(dir);
  }
  // Ends the server; its recordings are then whole.
  std::vector<std::string> Stop() {
    // Being joinable only once makes a second call harmless: the tests call Stop for the file
    // names and the destructor calls it again.
    if (serving.joinable()) {
      server->stop();
      serving.join();
    }
    return server->files();
  }
  HarnessOptions Harness() const {
    HarnessOptions harness;
    harness.realServer = true;
    return harness;
  }

  const std::filesystem::path dir;
  std::unique_ptr<DataServer> server;
  bool started = false;
  std::thread serving;
};

TEST(WindowEndToEnd, RecordingDataServerGetsTheChannelsAndTheStreamedValues) {
  RecordingServer recording;
  ASSERT_TRUE(recording.started) << recording.server->error();
  DataServer& server = *recording.server;

  auto sim = StartSimulator("127.0.0.10", ConfWith("Channel", "0x00fffffffffffff7"));  // 3 off
  std::vector<std::string> files;
  // Declared outside the harness's block, because the recording is checked after the window is
  // gone.
  size_t frames = 0;
  {
    DialogHarness h(recording.Harness());
    ASSERT_EQ(h.Connect("127.0.0.10"), LinkStateValue::Connected) << h.Status();
    h.window->FireTimer(CTarvoDlg::kDataServerTimer);
    ASSERT_TRUE(h.dlg->ServerAttached());
    EXPECT_EQ(server.stats().channels, 56u);

    ASSERT_TRUE(h.window->Click(IDC_START));
    ASSERT_TRUE(
        h.FireUntil(CTarvoDlg::kPumpTimer, [&] { return server.stats().values >= 55u * 5000; }));
    ASSERT_TRUE(h.window->Click(IDC_STOP));
    // Each of the 55 channels got one priming value at registration. With 275055 values at the
    // server, (275055 - 55) / 55 gives 5000 streamed frames.
    frames = static_cast<size_t>((server.stats().values - 55) / 55);  // less the priming values
    h.window->Click(IDC_DISCONNECT);
    h.window->FireTimer(CTarvoDlg::kDataServerTimer);  // detaches: the recording ends
    EXPECT_FALSE(h.dlg->ServerAttached());
  }
  ASSERT_TRUE(sim->wait([](const SimulatorState& s) { return !s.stream.running; }, kDeadline));
  // The files are read only after the server has ended, when the recordings are whole.
  files = recording.Stop();
  ASSERT_EQ(files.size(), 1u);

  const float sensitivity = 0.000305f * 1000.0f;
  // The first channel, the one right after the disabled channel 3, and the last: a value placed by
  // its position in the frame instead of its channel number would show at 4 and 55.
  for (uint32_t c : {0u, 4u, 55u}) {
    SCOPED_TRACE(c);
    const std::vector<float> values = ReadDataset(files[0], ServerFeed::ChannelKey(1234, c));
    // The registration's priming value is answered, not recorded.
    ASSERT_EQ(values.size(), frames);
    // The index in the recording is also the generator's frame number, so one lost or repeated
    // frame makes the values after it disagree. The comparison is exact, hence the float
    // arithmetic on both sides.
    for (size_t f = 0; f < frames; ++f)
      ASSERT_EQ(values[f], static_cast<float>(tarvo::sim::expected_value(c, f, 25000, TestMode::Off,
                                                                         SampleFormat::I4)) *
                               sensitivity)
          << "frame " << f;
  }
  // The same file has just given data for other channels, so empty here means that channel 3 was
  // not recorded.
  EXPECT_TRUE(ReadDataset(files[0], ServerFeed::ChannelKey(1234, 3)).empty());
}

// The data path does not wait for the window thread: held for longer than
// the old queue's bound lasts at this rate (8 Mi values, 1.5 s of 56
// channels at 100 kHz), as by a link request waiting for its answer, the
// window runs nothing, and the feed thread still takes every value to the
// server meanwhile; none is lost, each in its place.
TEST(WindowEndToEnd, SamplesReachTheServerWhileTheWindowThreadIsHeld) {
  RecordingServer recording;
  ASSERT_TRUE(recording.started) << recording.server->error();
  DataServer& server = *recording.server;
  auto sim = StartSimulator("127.0.0.10", ConfWith("Freq", "100000"));
  // Starts at 1 so that the zero expected below can only come from the queue's own count.
  uint64_t lost = 1;
  size_t frames = 0;
  {
    DialogHarness h(recording.Harness());
    ASSERT_EQ(h.Connect("127.0.0.10"), LinkStateValue::Connected) << h.Status();
    h.window->FireTimer(CTarvoDlg::kDataServerTimer);
    ASSERT_TRUE(h.dlg->ServerAttached());
    ASSERT_TRUE(h.window->Click(IDC_START));
    ASSERT_TRUE(
        h.FireUntil(CTarvoDlg::kPumpTimer, [&] { return server.stats().values >= 56u * 1000; }));
    const uint64_t before = server.stats().values;
    // The test's thread plays the window thread, so no timer or posted call runs during this
    // sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the window thread held
    // The bound below, 5.6 million values, is one second of 56 channels at 100 kHz, which leaves
    // room for a slow machine within the 2.5 s.
    const uint64_t during = server.stats().values - before;
    // About 14 M values came in the 2.5 s: most of them are at the server.
    EXPECT_GT(during, 56u * 100000u) << "the values waited for the window thread";
    ASSERT_TRUE(h.window->Click(IDC_STOP));
    // Read before the disconnect, while the stream's queue is still as the stop left it.
    lost = h.dlg->Queue().Lost();
    frames = static_cast<size_t>((server.stats().values - 56) / 56);
    h.window->Click(IDC_DISCONNECT);
    h.window->FireTimer(CTarvoDlg::kDataServerTimer);
  }
  EXPECT_EQ(lost, 0u);
  const std::vector<std::string> files = recording.Stop();
  ASSERT_EQ(files.size(), 1u);
  const float sensitivity = 0.000305f * 1000.0f;
  for (uint32_t c : {0u, 55u}) {
    SCOPED_TRACE(c);
    const std::vector<float> values = ReadDataset(files[0], ServerFeed::ChannelKey(1234, c));
    // Equal lengths rule out missing frames, and the loop below then checks that each one is in
    // its place.
    ASSERT_EQ(values.size(), frames);
    for (size_t f = 0; f < frames; ++f)
      ASSERT_EQ(values[f], static_cast<float>(tarvo::sim::expected_value(
                               c, f, 100000, TestMode::Off, SampleFormat::I4)) *
                               sensitivity)
          << "frame " << f;
  }
}

}  // namespace
