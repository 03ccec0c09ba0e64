// The main dialog connected to a simulated device: the panel in each state,
// every handler, the test signal, streaming, and the data-server control's
// life against a fake control.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialog_harness.h"

using tarvo::discovery::DeviceKey;
using tarvo::settings::WideFromUtf8;

namespace {

using tarvo::sim::TestMode;

constexpr const char* kDevice = "127.0.0.2";

// Each test starts with the dialog connected to its own simulator. The simulator is started first
// because Connect needs a device to answer, and the helpers read the controls afresh at each call,
// so a check after a click sees what the click changed.
struct TarvoDlgConnected : ::testing::Test {
  void SetUp() override { Open({}); }
  void Open(std::string conf) {
    sim = StartSimulator(kDevice, std::move(conf));
    h = std::make_unique<DialogHarness>();
    ASSERT_EQ(h->Connect(kDevice), LinkStateValue::Connected) << h->Status();
  }
  // The dialog goes first, while the device it is connected to still runs; the simulator is
  // released with the fixture.
  void TearDown() override { h.reset(); }

  const MemoryControl& C(unsigned id) const { return h->Control(id); }
  bool Shown(unsigned id) const { return C(id).visible; }
  bool Enabled(unsigned id) const { return C(id).enabled; }
  // Apply, Cancel, Start, Stop enabled.
  std::array<bool, 4> Buttons() const {
    return {Enabled(IDC_APPLY), Enabled(IDC_CANCEL), Enabled(IDC_START), Enabled(IDC_STOP)};
  }
  static constexpr std::array<bool, 4> kClean{false, false, true, false};
  static constexpr std::array<bool, 4> kDirty{true, true, false, false};
  static constexpr std::array<bool, 4> kStreaming{false, false, false, true};

  std::unique_ptr<tarvo::sim::Simulator> sim;
  std::unique_ptr<DialogHarness> h;
};

TEST_F(TarvoDlgConnected, PanelShowsEveryModuleOfA56ChannelDevice) {
  EXPECT_EQ(h->Status(), "Подключен: Tarvo #1234");
  EXPECT_FALSE(Enabled(IDC_ADDRESS));
  EXPECT_FALSE(Enabled(IDC_CONNECT));
  EXPECT_TRUE(Enabled(IDC_DISCONNECT));
  for (unsigned i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Shown(IDC_MODULE_FIRST + i));
    EXPECT_EQ(C(IDC_MODULE_FIRST + i).check, BST_CHECKED);
    EXPECT_EQ(C(IDC_MODULE_LAMP_FIRST + i).icon.id, IDI_LAMP_ON);
    EXPECT_TRUE(Shown(IDC_MODULE_SELECT_FIRST + i));
    for (unsigned j = 0; j < 4; ++j) {
      EXPECT_TRUE(Shown(IDC_CHANNEL_FIRST + 4 * i + j));
      EXPECT_EQ(C(IDC_CHANNEL_FIRST + 4 * i + j).check, BST_CHECKED);
      EXPECT_EQ(C(IDC_CHANNEL_LAMP_FIRST + 4 * i + j).icon, (IconHandle{IDI_LAMP_ON, 16}));
    }
  }
  for (unsigned id : {IDC_NEW_ADDRESS_LABEL, IDC_NEW_ADDRESS, IDC_FREQUENCY_LABEL, IDC_FREQUENCY,
                      IDC_APPLY, IDC_CANCEL, IDC_START, IDC_STOP})
    EXPECT_TRUE(Shown(id)) << id;
  for (unsigned id :
       {IDC_TRIM, IDC_TRIM_LABEL, IDC_SERIAL, IDC_SERIAL_LABEL, IDC_ANALOGUE_GROUP, IDC_TEST,
        IDC_TEST_LABEL, IDC_ICP_FIRST, IDC_GAIN_FIRST, IDC_CHANNEL_LABEL_FIRST})
    EXPECT_FALSE(Shown(id)) << id;
  EXPECT_EQ(C(IDC_NEW_ADDRESS).text, "192.168.1.100");
  EXPECT_EQ(C(IDC_FREQUENCY).selection, 0);
  EXPECT_EQ(Buttons(), kClean);
}

TEST_F(TarvoDlgConnected, FortyChannelsLeaveModulesKToNEmpty) {
  // Open assigns the new simulator over the old, so it would be started while the old one still
  // had the same address. Both are dropped first, the dialog before the device it is connected to.
  h.reset();
  sim.reset();
  Open(ConfWith("QuantityChannelADC", "40"));
  for (unsigned i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    const bool shown = i < 10;
    EXPECT_EQ(Shown(IDC_MODULE_FIRST + i), shown);
    EXPECT_EQ(Shown(IDC_MODULE_LAMP_FIRST + i), shown);
    EXPECT_EQ(Shown(IDC_MODULE_SELECT_FIRST + i), shown);
    // Offset 4 * i is a module's first channel and 4 * i + 3 its last lamp: module 9 ends at 39
    // and is shown, module 10 begins at 40 and is not.
    EXPECT_EQ(Shown(IDC_CHANNEL_FIRST + 4 * i), shown);
    EXPECT_EQ(Shown(IDC_CHANNEL_LAMP_FIRST + 4 * i + 3), shown);
  }
  // Ten modules, ten test commands.
  EXPECT_EQ(Commands(*sim).size(), 10u);
}

// The panel counts as dirty while the edits differ from the device's settings, not from the first
// click onwards, so clicks that end where they began bring kClean back.
TEST_F(TarvoDlgConnected, ModuleAndChannelBoxesEditTheSettingsAndMarkThePanelDirty) {
  // All four on: the box cycles to indeterminate, which reads as off.
  h->window->Click(IDC_MODULE_FIRST + 1);
  EXPECT_EQ(C(IDC_MODULE_FIRST + 1).check, BST_UNCHECKED);
  for (unsigned k = 4; k < 8; ++k) {
    EXPECT_FALSE(h->dlg->EditedSettings().channels[k].enabled);
    EXPECT_EQ(C(IDC_CHANNEL_FIRST + k).check, BST_UNCHECKED);
    EXPECT_EQ(C(IDC_CHANNEL_LAMP_FIRST + k).icon.id, IDI_LAMP_OFF);
  }
  EXPECT_TRUE(h->dlg->DeviceSettingsCopy().channels[4].enabled);
  EXPECT_EQ(Buttons(), kDirty);
  // All off: unchecked goes to checked, all four on again, nothing to apply.
  h->window->Click(IDC_MODULE_FIRST + 1);
  EXPECT_EQ(C(IDC_MODULE_FIRST + 1).check, BST_CHECKED);
  EXPECT_EQ(Buttons(), kClean);

  // One channel off: the module box shows indeterminate, the lamp grey.
  h->window->Click(IDC_CHANNEL_FIRST + 9);
  EXPECT_FALSE(h->dlg->EditedSettings().channels[9].enabled);
  EXPECT_EQ(C(IDC_MODULE_FIRST + 2).check, BST_INDETERMINATE);
  EXPECT_EQ(C(IDC_CHANNEL_LAMP_FIRST + 9).icon.id, IDI_LAMP_OFF);
  EXPECT_EQ(Buttons(), kDirty);
  // A module with some channels on: the click turns all four off.
  h->window->Click(IDC_MODULE_FIRST + 2);
  EXPECT_EQ(C(IDC_MODULE_FIRST + 2).check, BST_UNCHECKED);
  // From unchecked the box turns all four on, which undoes the edit of channel 9 as well.
  h->window->Click(IDC_MODULE_FIRST + 2);
  EXPECT_EQ(Buttons(), kClean);
}

// The selectors work as toggles of which at most one is down. The caption is made from the module
// index: 2 gives the letter C and the one-based number 03.
TEST_F(TarvoDlgConnected, SelectorsChooseTheModuleOfTheAnaloguePanel) {
  h->window->Click(IDC_MODULE_SELECT_FIRST + 2);
  EXPECT_EQ(h->dlg->SelectedModule(), 2u);
  EXPECT_EQ(C(IDC_ANALOGUE_GROUP).text, "C (03)");
  for (unsigned id : {IDC_ANALOGUE_GROUP, IDC_TEST_LABEL, IDC_TEST, IDC_CHANNEL_LABEL_FIRST + 3,
                      IDC_ICP_FIRST, IDC_GAIN_FIRST + 3})
    EXPECT_TRUE(Shown(id)) << id;

  h->window->Click(IDC_MODULE_SELECT_FIRST + 0);
  EXPECT_EQ(h->dlg->SelectedModule(), 0u);
  EXPECT_EQ(C(IDC_ANALOGUE_GROUP).text, "A (01)");
  EXPECT_EQ(C(IDC_MODULE_SELECT_FIRST + 2).check, BST_UNCHECKED);
  EXPECT_EQ(C(IDC_MODULE_SELECT_FIRST + 0).check, BST_CHECKED);

  // Releasing the checked toggle hides the panel.
  h->window->Click(IDC_MODULE_SELECT_FIRST + 0);
  // 14 stands for no selection: one past the last module index, 13.
  EXPECT_EQ(h->dlg->SelectedModule(), 14u);
  EXPECT_FALSE(Shown(IDC_ANALOGUE_GROUP));
  EXPECT_FALSE(Shown(IDC_TEST));
}

// Module 3 holds channels 12 to 15, so ICP box 1 edits channel 13 and gain box 2 channel 14. A
// gain box switches between two values, 30 when checked and 1 when not.
TEST_F(TarvoDlgConnected, IcpAndGainBoxesEditTheSelectedModule) {
  h->window->Click(IDC_MODULE_SELECT_FIRST + 3);
  h->window->Click(IDC_ICP_FIRST + 1);
  EXPECT_TRUE(h->dlg->EditedSettings().channels[13].icp);
  // The lamp follows only at the next full refresh.
  EXPECT_EQ(C(IDC_CHANNEL_LAMP_FIRST + 13).icon.id, IDI_LAMP_ON);
  EXPECT_EQ(Buttons(), kDirty);
  h->window->Click(IDC_GAIN_FIRST + 2);
  EXPECT_EQ(h->dlg->EditedSettings().channels[14].gain, 30.0f);
  h->window->Click(IDC_MODULE_SELECT_FIRST + 3);  // release: a full refresh
  EXPECT_EQ(C(IDC_CHANNEL_LAMP_FIRST + 13).icon.id, IDI_LAMP_ICP);
  h->window->Click(IDC_MODULE_SELECT_FIRST + 3);  // select again: boxes show the edits
  EXPECT_EQ(C(IDC_ICP_FIRST + 1).check, BST_CHECKED);
  EXPECT_EQ(C(IDC_GAIN_FIRST + 2).check, BST_CHECKED);
  EXPECT_EQ(C(IDC_GAIN_FIRST + 1).check, BST_UNCHECKED);
  h->window->Click(IDC_GAIN_FIRST + 2);
  EXPECT_EQ(h->dlg->EditedSettings().channels[14].gain, 1.0f);
}

// Three kinds of edit are made, through the list, the text box and a channel box, and one Cancel
// has to undo them all, in the settings and in the controls.
TEST_F(TarvoDlgConnected, CancelRestoresEveryEdit) {
  h->window->Choose(IDC_FREQUENCY, 4);
  EXPECT_EQ(h->dlg->EditedSettings().frequency, 400000u);
  EXPECT_EQ(Buttons(), kDirty);
  h->window->Type(IDC_NEW_ADDRESS, "10.1.2.3");
  EXPECT_EQ(h->dlg->EditedSettings().address, L"10.1.2.3");
  h->window->Click(IDC_CHANNEL_FIRST + 0);
  h->window->Click(IDC_CANCEL);
  EXPECT_EQ(Buttons(), kClean);
  EXPECT_EQ(C(IDC_FREQUENCY).selection, 0);
  EXPECT_EQ(C(IDC_NEW_ADDRESS).text, "192.168.1.100");
  EXPECT_EQ(C(IDC_CHANNEL_FIRST + 0).check, BST_CHECKED);
  EXPECT_TRUE(h->dlg->EditedSettings() == h->dlg->DeviceSettingsCopy());
  // Nothing went to the device.
  EXPECT_EQ(sim->file("conf.xml"), tarvo::sim::default_conf());
}

// A new address the device could not be reached at keeps Apply disabled,
// with no message of its own; nothing reaches the device, not even through
// Apply called directly. A usable one enables it.
TEST_F(TarvoDlgConnected, ApplyStaysDisabledForAnAddressThatWouldCutTheDeviceOff) {
  const std::string status = h->Status();
  // One case for each way to fail: text that is no address, the unspecified, multicast, broadcast,
  // loopback and reserved ranges, too few parts, a part above 255, and an empty box.
  for (const char* typed : {"not an ip", "0.0.0.0", "224.1.1.1", "255.255.255.255", "127.0.0.1",
                            "240.0.0.1", "10.1.2", "10.1.2.300", ""}) {
    SCOPED_TRACE(std::string("\"") + typed + "\"");
    h->window->Type(IDC_NEW_ADDRESS, typed);
    EXPECT_EQ(Buttons(), (std::array<bool, 4>{false, true, false, false}));
    EXPECT_EQ(h->Status(), status);
    // Called directly because the button is disabled; the refusal has to be in ApplySettings
    // itself.
    h->dlg->ApplySettings();
    EXPECT_EQ(sim->file("conf.xml"), tarvo::sim::default_conf());
    // The text is kept in the edits as typed, even when it is no address, and the refused Apply
    // leaves it there.
    EXPECT_EQ(h->dlg->EditedSettings().address, WideFromUtf8(typed));
  }
  h->window->Type(IDC_NEW_ADDRESS, "10.1.2.3");
  EXPECT_EQ(Buttons(), kDirty);
  // The device's own address, whatever it is, never holds up other edits.
  h->window->Type(IDC_NEW_ADDRESS, "192.168.1.100");
  h->window->Click(IDC_CHANNEL_FIRST + 0);
  EXPECT_EQ(Buttons(), kDirty);
}

// The device the window is connected to is kept in a full registry.
TEST_F(TarvoDlgConnected, TheConnectedDeviceIsPinnedInTheRegistry) {
  // The fixture's connection has set the pin by now, and disconnecting must clear it. 1234 is the
  // number the status text shows for this device.
  EXPECT_EQ(h->pinned, (std::optional<DeviceKey>(DeviceKey{135223, 1234})));
  h->window->Click(IDC_DISCONNECT);
  EXPECT_EQ(h->pinned, std::nullopt);
}

// The command names the module by its zero-based index and the signal by a word: item 1 on module
// 2 sends test.2 sqr. The choice is kept for each module, so going back from module 0 shows item 1
// again.
TEST_F(TarvoDlgConnected, TestListSendsTheSelectedModulesSignal) {
  h->window->Click(IDC_MODULE_SELECT_FIRST + 2);
  h->window->Choose(IDC_TEST, 1);
  EXPECT_EQ(Commands(*sim).back(), "test.2 sqr");
  EXPECT_EQ(sim->test_mode(2), TestMode::Square);
  EXPECT_EQ(h->dlg->TestSelection()[2], 1);
  h->window->Click(IDC_MODULE_SELECT_FIRST + 0);
  EXPECT_EQ(C(IDC_TEST).selection, 0);
  h->window->Choose(IDC_TEST, 3);
  EXPECT_EQ(Commands(*sim).back(), "test.0 neg");
  h->window->Click(IDC_MODULE_SELECT_FIRST + 2);
  EXPECT_EQ(C(IDC_TEST).selection, 1);
  // With no module selected nothing is sent.
  h->window->Click(IDC_MODULE_SELECT_FIRST + 2);
  const size_t sent = Commands(*sim).size();
  // The list is hidden by now, so the notification is sent by hand; the handler has to drop it.
  h->window->Notify(CBN_SELCHANGE, IDC_TEST);
  EXPECT_EQ(Commands(*sim).size(), sent);
}

TEST_F(TarvoDlgConnected, StreamingLocksTheSettingsButNotTheSelectorsOrTestList) {
  h->window->Click(IDC_MODULE_SELECT_FIRST + 1);
  ASSERT_TRUE(h->window->Click(IDC_START));
  EXPECT_TRUE(h->dlg->Streaming());
  EXPECT_EQ(h->window->Timers().at(CTarvoDlg::kPumpTimer), 10u);
  EXPECT_EQ(Buttons(), kStreaming);
  for (unsigned id : {IDC_CHANNEL_FIRST, IDC_MODULE_FIRST, IDC_ICP_FIRST, IDC_GAIN_FIRST + 3,
                      IDC_NEW_ADDRESS, IDC_FREQUENCY})
    EXPECT_FALSE(Enabled(id)) << id;
  EXPECT_TRUE(Enabled(IDC_TEST));
  EXPECT_TRUE(Enabled(IDC_MODULE_SELECT_FIRST + 5));
  ASSERT_TRUE(h->window->Click(IDC_MODULE_SELECT_FIRST + 5));
  EXPECT_EQ(C(IDC_ANALOGUE_GROUP).text, "F (06)");
  EXPECT_TRUE(h->dlg->StartStream());  // already running: nothing happens
  EXPECT_TRUE(
      sim->wait([](const tarvo::sim::SimulatorState& st) { return st.stream.running; }, kDeadline));
  // Read after the wait above, once the device has seen the stream run. The second StartStream
  // returned true without starting the device again.
  EXPECT_EQ(sim->state().stream.starts, 1u);

  ASSERT_TRUE(h->window->Click(IDC_STOP));
  EXPECT_FALSE(h->dlg->Streaming());
  EXPECT_EQ(h->window->Timers().count(CTarvoDlg::kPumpTimer), 0u);
  EXPECT_EQ(Buttons(), kClean);
  EXPECT_TRUE(Enabled(IDC_CHANNEL_FIRST));
}

// One timer drives the life of the control: with the marker present and no control it attaches,
// with a control it asks CheckServer, and after a failed check or a disconnect it detaches. A
// change of the marker, the result or the connection shows only at the next firing.
TEST_F(TarvoDlgConnected, DataServerControlIsAttachedRegisteredCheckedAndDetached) {
  h->markerPresent = true;
  h->window->FireTimer(CTarvoDlg::kDataServerTimer);
  ASSERT_TRUE(h->dlg->ServerAttached());
  const ServerScript& s = h->server;
  ASSERT_GE(s.calls.size(), 3u);
  EXPECT_EQ(s.calls[0].name, "Create");
  EXPECT_EQ(s.calls[0].numbers[0], 1000);
  EXPECT_EQ(s.calls[1].name, "AllocateChannels");
  EXPECT_EQ(s.calls[1].numbers[0], 56);
  // 56 enabled channels of five calls each, then the clock.
  EXPECT_EQ(s.calls.size(), 2 + 56 * 5 + 1u);
  EXPECT_EQ(s.calls.back().name, "GetServerTime");
  EXPECT_EQ(h->dlg->StreamTime(), 1700000000.0);

  // Apply with nothing changed describes the channels again.
  h->window->Notify(BN_CLICKED, IDC_APPLY);
  EXPECT_EQ(s.Count("SetChannelParams"), 112u);

  h->window->FireTimer(CTarvoDlg::kDataServerTimer);
  EXPECT_EQ(s.calls.back().name, "CheckServer");
  EXPECT_TRUE(h->dlg->ServerAttached());

  // A negative check result ends the attachment within the same firing: the channels are released
  // before the window is destroyed.
  h->server.checkResult = -1;
  h->window->FireTimer(CTarvoDlg::kDataServerTimer);
  EXPECT_FALSE(h->dlg->ServerAttached());
  const std::vector<std::string> names = s.Names();
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"CheckServer", "ReleaseChannels", "DestroyWindow"}));
  EXPECT_EQ(s.controlsAlive, 0);

  // The marker is still there: the next check attaches again.
  h->server.checkResult = 0;
  h->window->FireTimer(CTarvoDlg::kDataServerTimer);
  EXPECT_TRUE(h->dlg->ServerAttached());
  EXPECT_EQ(s.controlsMade, 2);

  // After a disconnect the next check releases the channels without asking.
  h->window->Click(IDC_DISCONNECT);
  // Counted after the click, so the slice below holds the timer's calls alone. No CheckServer may
  // be among them.
  const size_t before = s.calls.size();
  h->window->FireTimer(CTarvoDlg::kDataServerTimer);
  const std::vector<std::string> after = s.Names();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
            (std::vector<std::string>{"ReleaseChannels", "DestroyWindow"}));
}

TEST_F(TarvoDlgConnected, RefusedAttachIsDiscardedAndRetried) {
  // The calls field is the whole expected sequence. A failed Create must stop before
  // AllocateChannels, and refused channels are not released, as none were given; in both cases the
  // control is still destroyed.
  struct Row {
    const char* name;
    bool create;
    int32_t allocate;
    std::vector<std::string> calls;
  } rows[] = {
      {"no server at the socket", false, 0, {"Create", "DestroyWindow"}},
      {"channels refused", true, -1, {"Create", "AllocateChannels", "DestroyWindow"}},
  };
  h->markerPresent = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The call list is cleared for each row, but controlsMade runs on across them, which gives 2
    // at the end, one control for each try.
    h->server.calls.clear();
    h->server.createSucceeds = row.create;
    h->server.allocateResult = row.allocate;
    h->window->FireTimer(CTarvoDlg::kDataServerTimer);
    EXPECT_FALSE(h->dlg->ServerAttached());
    EXPECT_EQ(h->server.Names(), row.calls);
    EXPECT_EQ(h->server.controlsAlive, 0);
  }
  EXPECT_EQ(h->server.controlsMade, 2);
}

// Closing during a stream has to undo everything: the control is detached, the stream ended and
// the link brought back to Idle.
TEST_F(TarvoDlgConnected, ClosingTheWindowDetachesThenDisconnects) {
  h->markerPresent = true;
  h->window->FireTimer(CTarvoDlg::kDataServerTimer);
  ASSERT_TRUE(h->dlg->ServerAttached());
  h->window->Click(IDC_START);
  h->window->CloseBox();
  EXPECT_FALSE(h->window->IsOpen());
  EXPECT_FALSE(h->dlg->ServerAttached());
  EXPECT_EQ(h->server.calls.back().name, "DestroyWindow");
  EXPECT_EQ(h->State(), LinkStateValue::Idle);
  EXPECT_FALSE(h->dlg->Streaming());
  EXPECT_EQ(Commands(*sim).back(), "test off");
  // The device notices the end of the stream in its own time, so this waits up to kDeadline
  // instead of reading the state once.
  EXPECT_TRUE(sim->wait([](const tarvo::sim::SimulatorState& st) { return !st.stream.running; },
                        kDeadline));
}

}  // namespace
