// The main dialog with no device: the fresh window, the device list and the
// address box, and the connection requests that never reach a device.
#include <unistd.h>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dialog_harness.h"
#include "udp_port.h"
#include "ui_dialog/panel_tables.h"

using tarvo::discovery::DeviceMap;
using tarvo::discovery::DeviceRecord;
using tarvo::discovery::DiscoveredDevice;

namespace {

// The key is built from type and serial. A record is filled in just for an address that was given,
// so passing nullopt as primary makes a device known by its secondary record alone.
DiscoveredDevice Device(uint32_t type, uint64_t serial, std::optional<std::string> primary,
                        std::optional<std::string> secondary = std::nullopt) {
  DiscoveredDevice d;
  d.key = {type, serial};
  if (primary) d.primary = DeviceRecord{*primary, 1832, {}, std::nullopt, std::nullopt, 0};
  if (secondary) d.secondary = DeviceRecord{*secondary, 1832, {}, std::nullopt, std::nullopt, 2};
  return d;
}

// std::move is just a cast here, so d.key is still whole when it is used as the index; the
// contents move in the assignment after that. A second Put with the same type and serial replaces
// the first entry.
void Put(DeviceMap& map, DiscoveredDevice d) { map[d.key] = std::move(d); }

TEST(TarvoDlgWindow, FreshWindowShowsOnlyTheAddressRowAndEmptyModuleBoxes) {
  DialogHarness h;
  const std::set<unsigned> addressRow = {1001, 1002, 1003, 1004, 1005, 1006};
  std::vector<std::string> groupCaptions;
  for (const MemoryControl& c : h.window->Controls()) {
    SCOPED_TRACE(c.id);
    // The module captions share the id IDC_STATIC, so they are told apart by kind and id together.
    // Any other control, a group box with its own id included, must be visible exactly when its id
    // is in addressRow.
    if (c.kind == ControlKind::GroupBox && c.id == IDC_STATIC) {
      EXPECT_TRUE(c.visible);
      groupCaptions.push_back(c.text);
    } else {
      EXPECT_EQ(c.visible, addressRow.count(c.id) == 1);
    }
  }
  // This has to be an ASSERT: front() and back() below are undefined on an empty vector.
  ASSERT_EQ(groupCaptions.size(), 14u);
  EXPECT_EQ(groupCaptions.front(), "A (01)");
  EXPECT_EQ(groupCaptions.back(), "N (14)");

  EXPECT_EQ(h.Control(IDC_ADDRESS).text, "192.168.1.100");
  EXPECT_TRUE(h.Control(IDC_ADDRESS).enabled);
  EXPECT_TRUE(h.Control(IDC_CONNECT).enabled);
  EXPECT_FALSE(h.Control(IDC_DISCONNECT).enabled);
  EXPECT_TRUE(h.Control(IDC_DEVICE_LIST).enabled);
  EXPECT_EQ(h.Control(IDC_DEVICE_LIST).cue, "(найдено: 0)");
  EXPECT_EQ(h.Status(), "");

  EXPECT_EQ(h.Control(IDC_FREQUENCY).items,
            (std::vector<std::string>{"25 кГц", "50 кГц", "100 кГц", "200 кГц", "400 кГц"}));
  EXPECT_EQ(h.Control(IDC_FREQUENCY).selection, 0);
  EXPECT_EQ(h.Control(IDC_TEST).items,
            (std::vector<std::string>{"откл", "меандр", "50 Ом", "минус"}));
  EXPECT_EQ(h.Control(IDC_TEST).selection, 0);
  // The whole map of timer id to period is compared, so an extra running timer, such as the
  // stream's pump timer, fails here just as a missing one does.
  EXPECT_EQ(h.window->Timers(),
            (std::map<unsigned, unsigned>{{1000, 1000}, {1100, 1100}, {1500, 1500}}));
  EXPECT_EQ(h.window->BigIcon().id, IDR_MAINFRAME);
  EXPECT_EQ(h.window->SmallIcon().id, IDR_MAINFRAME);
  EXPECT_EQ(h.State(), LinkStateValue::Idle);
  EXPECT_EQ(h.dlg->SelectedModule(), 14u);
}

TEST(TarvoDlgWindow, DeviceListHoldsTheTarvoDevicesWithAPrimaryRecord) {
  DialogHarness h;
  Put(h.devices, Device(135223, 7, "10.0.0.50"));
  Put(h.devices, Device(135223, 3, "10.0.0.5"));
  Put(h.devices, Device(135223, 9, std::nullopt, "10.0.0.9"));  // reply only: not listed
  Put(h.devices, Device(1, 1, "10.0.0.1"));                     // another type
  h.window->FireTimer(CTarvoDlg::kDeviceListTimer);
  // The reference stays bound to the window's own control, so the checks after the second tick see
  // its new contents without fetching it again.
  const MemoryControl& list = h.Control(IDC_DEVICE_LIST);
  EXPECT_EQ(list.items, (std::vector<std::string>{"Tarvo [10.0.0.5]", "Tarvo [10.0.0.50]"}));
  EXPECT_EQ(list.cue, "(найдено: 2)");
  EXPECT_EQ(list.selection, CB_ERR);

  // Version 0: nothing comes back, and the list empties.
  h.registryReady = false;
  // The devices are still in h.devices; the harness now hands out no snapshot, and that alone must
  // empty the list.
  h.window->FireTimer(CTarvoDlg::kDeviceListTimer);
  EXPECT_TRUE(list.items.empty());
  EXPECT_EQ(list.cue, "(найдено: 0)");
}

TEST(TarvoDlgWindow, AddressBoxAndListFollowEachOther) {
  DialogHarness h;
  Put(h.devices, Device(135223, 3, "10.0.0.5"));
  Put(h.devices, Device(135223, 7, "10.0.0.50"));
  h.window->FireTimer(CTarvoDlg::kDeviceListTimer);
  const MemoryControl& list = h.Control(IDC_DEVICE_LIST);

  struct Row {
    const char* typed;
    int selected;
  } rows[] = {{"10.0.0.5", 0},     {"10.0.0.50", 1}, {"10.0.0.500", CB_ERR},
              {"10.0.0.", CB_ERR}, {"", CB_ERR},     {"10.0.0.5", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    h.window->Type(IDC_ADDRESS, row.typed);
    EXPECT_EQ(list.selection, row.selected);
  }

  // Now the other direction: choosing row 1 writes its address into the box, and that write must
  // not disturb the selection.
  ASSERT_TRUE(h.window->Choose(IDC_DEVICE_LIST, 1));
  EXPECT_EQ(h.Control(IDC_ADDRESS).text, "10.0.0.50");
  EXPECT_EQ(list.selection, 1);

  // The selection survives refreshes while its text stays; it goes when the
  // device's address changes, and the address box keeps the old address.
  h.window->FireTimer(CTarvoDlg::kDeviceListTimer);
  EXPECT_EQ(list.selection, 1);
  // The key must be one that was put in above. For an unknown key, operator[] would insert a
  // device without a primary record, and going through the empty optional is undefined.
  h.devices[{135223, 7}].primary->address = "10.0.0.51";
  h.window->FireTimer(CTarvoDlg::kDeviceListTimer);
  EXPECT_EQ(list.selection, CB_ERR);
  EXPECT_EQ(h.Control(IDC_ADDRESS).text, "10.0.0.50");
}

TEST(TarvoDlgWindow, OpenListIsNotRebuiltUntilItCloses) {
  DialogHarness h;
  h.window->FireTimer(CTarvoDlg::kDeviceListTimer);
  ASSERT_TRUE(h.window->DropDown(IDC_DEVICE_LIST));
  Put(h.devices, Device(135223, 3, "10.0.0.5"));
  h.window->FireTimer(CTarvoDlg::kDeviceListTimer);
  EXPECT_TRUE(h.Control(IDC_DEVICE_LIST).items.empty());
  // No timer fires between the close and the next check, so closing the list must itself bring in
  // the device that the tick before had to leave out.
  ASSERT_TRUE(h.window->CloseUp(IDC_DEVICE_LIST));
  EXPECT_EQ(h.Control(IDC_DEVICE_LIST).items, std::vector<std::string>{"Tarvo [10.0.0.5]"});
}

TEST(TarvoDlgWindow, ItemTextsWithoutAnAddressLeaveTheAddressBoxAlone) {
  // The address is what stands in the closing brackets, whatever it looks like: "Tarvo [1]" gives
  // "1", and the stray bracket in "a ] b [c]" does not end the search. Empty brackets must give
  // nullopt, which differs from an optional holding an empty string.
  struct Row {
    const char* item;
    std::optional<std::string> address;
  } rows[] = {
      {"Tarvo [10.0.0.5]", "10.0.0.5"}, {"Tarvo []", std::nullopt},        {"Tarvo [1]", "1"},
      {"Tarvo 10.0.0.5", std::nullopt}, {"Tarvo [10.0.0.5", std::nullopt}, {"a ] b [c]", "c"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    EXPECT_EQ(AddressOfItem(row.item), row.address);
  }
}

TEST(TarvoDlgWindow, ConnectRequestsThatNeverReachADevice) {
  // An empty address is refused at the click and leaves the state Idle. The other rows get as far
  // as ConnectRequested, and the next connection tick brings them back to Idle; the status text
  // tells a failed open from a request that was withdrawn.
  struct Row {
    const char* name;
    const char* address;
    bool disconnectFirst;  // before the next tick
    LinkStateValue afterClick;
    const char* status;
  } rows[] = {
      {"empty address", "", false, LinkStateValue::Idle, ""},
      {"host name", "tarvo.local", false, LinkStateValue::ConnectRequested,
       "Не удалось открыть устройство"},
      {"disconnect before the tick", "127.0.0.9", true, LinkStateValue::ConnectRequested,
       "Устройство отключено"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new window for each row keeps one row's status text from passing for the next one's.
    DialogHarness h;
    h.window->Type(IDC_ADDRESS, row.address);
    h.window->Click(IDC_CONNECT);
    EXPECT_EQ(h.State(), row.afterClick);
    // While a request is pending the address box and the connect button are locked and disconnect
    // is open; after the tick the two buttons must have changed back.
    const bool requested = row.afterClick != LinkStateValue::Idle;
    EXPECT_EQ(h.Control(IDC_ADDRESS).enabled, !requested);
    EXPECT_EQ(h.Control(IDC_CONNECT).enabled, !requested);
    EXPECT_EQ(h.Control(IDC_DISCONNECT).enabled, requested);
    if (row.disconnectFirst) h.window->Click(IDC_DISCONNECT);
    h.window->FireTimer(CTarvoDlg::kConnectionTimer);
    EXPECT_EQ(h.State(), LinkStateValue::Idle);
    EXPECT_FALSE(h.dlg->HasSession());
    EXPECT_EQ(h.Status(), row.status);
    EXPECT_TRUE(h.Control(IDC_CONNECT).enabled);
    EXPECT_FALSE(h.Control(IDC_DISCONNECT).enabled);
    EXPECT_EQ(h.window->PostedCount(), 0u);
  }
}

TEST(TarvoDlgWindow, DisconnectWhileIdleOnlyRefreshesTheList) {
  DialogHarness h;
  Put(h.devices, Device(135223, 3, "10.0.0.5"));
  // The button is disabled while idle; the notification alone still runs it.
  h.window->Notify(BN_CLICKED, IDC_DISCONNECT);
  EXPECT_EQ(h.Status(), "");
  // No timer has fired in this test, so the one item can only come from the disconnect handler's
  // own refresh. The empty status shows that no disconnect was announced.
  EXPECT_EQ(h.Control(IDC_DEVICE_LIST).items.size(), 1u);
}

TEST(TarvoDlgWindow, DataServerIsNotAttachedWhileNotConnected) {
  DialogHarness h;
  // With the marker set, the missing connection is the one thing left to keep the tick from making
  // a server control.
  h.markerPresent = true;
  h.window->FireTimer(CTarvoDlg::kDataServerTimer);
  EXPECT_EQ(h.server.controlsMade, 0);
  EXPECT_FALSE(h.dlg->ServerAttached());
}

TEST(TarvoDlgWindow, StreamRequestsWithoutALink) {
  DialogHarness h;
  EXPECT_FALSE(h.dlg->StartStream());
  EXPECT_FALSE(h.dlg->Streaming());
  EXPECT_EQ(h.window->Timers().count(CTarvoDlg::kPumpTimer), 0u);
  h.dlg->StopStream();  // nothing to stop
  // Without a stream, delivered blocks are not queued.
  const int32_t values[] = {1, 2, 3};
  // The call is made directly, with no link behind it, and its three values must leave the queue
  // empty.
  h.dlg->OnSamples(values, 3, 0);
  EXPECT_EQ(h.dlg->Queue().Size(), 0u);
  // Nothing is sent while not connected, and settings stay untouched.
  EXPECT_FALSE(h.dlg->SendTestSignal(0, 1));
  EXPECT_FALSE(h.dlg->LoadSettings());
  EXPECT_FALSE(h.dlg->StoreSettings());
  EXPECT_EQ(h.Status(), "");
}

TEST(TarvoDlgWindow, EnterAndEscEndTheDialogThroughTheSameTeardown) {
  for (bool enter : {true, false}) {
    SCOPED_TRACE(enter ? "Enter" : "Esc");
    DialogHarness h;
    // The pending request gives the teardown something to undo. Without it the state would be Idle
    // anyway, and the status would not have to change.
    h.window->Type(IDC_ADDRESS, "127.0.0.9");
    h.window->Click(IDC_CONNECT);
    enter ? h.window->PressEnter() : h.window->PressEscape();
    EXPECT_FALSE(h.window->IsOpen());
    EXPECT_TRUE(h.window->Timers().empty());
    EXPECT_EQ(h.State(), LinkStateValue::Idle);
    EXPECT_EQ(h.Status(), "Устройство отключено");
  }
}

// Another client holding the link's UDP port: the window's texts stay as
// they are, and stderr names the holder.
TEST(TarvoDlgWindow, ATakenDatagramPortIsExplainedOnStderr) {
  const tarvo::testing::BoundUdpPort held("0.0.0.0", LINK_DATAGRAM_PORT);
  ASSERT_TRUE(held.bound());
  // A device does run at the address, so the failed connect is put down to the taken port and not
  // to an absent device.
  auto sim = StartSimulator("127.0.0.2");
  DialogHarness h;
  const std::string status = h.Status();
  // Capture begins after the simulator and the window are set up, so what they print while
  // starting is not searched.
  testing::internal::CaptureStderr();
  EXPECT_EQ(h.Connect("127.0.0.2"), LinkStateValue::Idle);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.Status(), status);
  EXPECT_NE(said.find("UDP port 1832 is held by "), std::string::npos) << said;
  // This process holds the port itself, hence its own pid. The closing parenthesis pins the whole
  // number: pid 12 would not match "(pid 123)".
  EXPECT_NE(said.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << said;
  EXPECT_NE(said.find("one computer runs one client per port"), std::string::npos) << said;
}

}  // namespace
