// The main window: the controls, the message map and the panel's refresh;
// the device behind it is the controller's (device_controller.h).
#include "ui_dialog/tarvo_dlg.h"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/presence.h"
#include "catalogue/catalogue.h"
#include "discovery/service.h"
#include "resources/resource.h"
#include "ui_dialog/panel_tables.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::DataServerPresent;
using tarvo::catalogue::device_model_name;
using tarvo::catalogue::kTarvoDeviceType;
using tarvo::discovery::DeviceKey;
using tarvo::discovery::DeviceMap;
using tarvo::discovery::DiscoveryService;
using tarvo::settings::ChannelSettings;
using tarvo::settings::kChannelsPerModule;
using tarvo::settings::kMaxModules;
using tarvo::settings::WideFromUtf8;

namespace {

// The model this window serves, as the connected message names it.
constexpr const char* kModelName = "Tarvo";

}  // namespace

// Numbers the rows through all modules: with four channels to a module, row 1 of module 2 gets 2 *
// 4 + 1 = 9. DoDataExchange adds this number to the first control id, and the click handlers index
// the settings with it.
CTarvoDlg::PanelControls::PanelControls() {
  for (uint32_t i = 0; i < kMaxModules; ++i)
    for (uint32_t j = 0; j < kChannelsPerModule; ++j)
      modules[i].rows[j].channel = i * kChannelsPerModule + j;
}

CTarvoDlg::CTarvoDlg(TarvoDlgServices services_)
    : CDialogEx(IDD_TARVO_DIALOG, TarvoResources()), services(std::move(services_)) {
  discovery = std::make_unique<DiscoveryService>(services.deferDiscovery);
  // The defaults for snapshot and pin reach the discovery service through the window at each call,
  // so the controller that holds copies of them must not outlive it. They are filled in before the
  // controller is made, because it takes the services by value and would not see a later change.
  if (!services.snapshot)
    services.snapshot = [this](std::optional<uint32_t>& last) { return discovery->snapshot(last); };
  if (!services.pinDevice)
    services.pinDevice = [this](std::optional<DeviceKey> key) { discovery->pin(key); };
  if (!services.dataServerPresent) services.dataServerPresent = [] { return DataServerPresent(); };
  if (!services.makeServerControl)
    services.makeServerControl = [] { return std::make_unique<CVelkServerCtrl>(); };
  DeviceEvents& events = *this;  // the base is private: named here, inside the class
  device = std::make_unique<DeviceController>(services, events);
  appIcon = LoadIcon(IDR_MAINFRAME);
  lampOff = LoadIcon(IDI_LAMP_OFF, kLampIconSize);
  lampOn = LoadIcon(IDI_LAMP_ON, kLampIconSize);
  lampIcp = LoadIcon(IDI_LAMP_ICP, kLampIconSize);
}

CTarvoDlg::~CTarvoDlg() {
  // Closes a link the window's teardown left, and ends the feed thread,
  // before the discovery service goes.
  device.reset();
}

// ---------------------------------------------------------------- window

void CTarvoDlg::DoDataExchange(CDataExchange* pDX) {
  CDialogEx::DoDataExchange(pDX);
  PanelControls& c = controls;
  DDX_Control(pDX, IDC_ADDRESS, c.address);
  DDX_Control(pDX, IDC_DEVICE_LIST, c.deviceList);
  DDX_Control(pDX, IDC_CONNECT, c.connect);
  DDX_Control(pDX, IDC_DISCONNECT, c.disconnect);
  DDX_Control(pDX, IDC_STATUS, c.status);
  DDX_Control(pDX, IDC_SERIAL_LABEL, c.serialLabel);
  DDX_Control(pDX, IDC_SERIAL, c.serial);
  DDX_Control(pDX, IDC_TRIM_LABEL, c.trimLabel);
  DDX_Control(pDX, IDC_TRIM, c.trim);
  DDX_Control(pDX, IDC_NEW_ADDRESS_LABEL, c.newAddressLabel);
  DDX_Control(pDX, IDC_NEW_ADDRESS, c.newAddress);
  DDX_Control(pDX, IDC_FREQUENCY_LABEL, c.frequencyLabel);
  DDX_Control(pDX, IDC_FREQUENCY, c.frequency);
  DDX_Control(pDX, IDC_APPLY, c.apply);
  DDX_Control(pDX, IDC_CANCEL, c.cancel);
  DDX_Control(pDX, IDC_START, c.start);
  DDX_Control(pDX, IDC_STOP, c.stop);
  // Ids are counted from the first of each range, so the resource ids must run without gaps in
  // module and channel order. The handlers get the module or channel back by subtracting the same
  // first id.
  for (unsigned i = 0; i < kMaxModules; ++i) {
    ModuleBox& box = c.modules[i];
    DDX_Control(pDX, IDC_MODULE_FIRST + i, box.check);
    DDX_Control(pDX, IDC_MODULE_LAMP_FIRST + i, box.lamp);
    for (ChannelRow& row : box.rows) {
      DDX_Control(pDX, IDC_CHANNEL_FIRST + row.channel, row.check);
      DDX_Control(pDX, IDC_CHANNEL_LAMP_FIRST + row.channel, row.lamp);
    }
    DDX_Control(pDX, IDC_MODULE_SELECT_FIRST + i, box.selector);
  }
  AnaloguePanel& a = c.analogue;
  DDX_Control(pDX, IDC_ANALOGUE_GROUP, a.group);
  for (unsigned j = 0; j < kChannelsPerModule; ++j)
    DDX_Control(pDX, IDC_CHANNEL_LABEL_FIRST + j, a.labels[j]);
  for (unsigned j = 0; j < kChannelsPerModule; ++j) DDX_Control(pDX, IDC_ICP_FIRST + j, a.icp[j]);
  for (unsigned j = 0; j < kChannelsPerModule; ++j) DDX_Control(pDX, IDC_GAIN_FIRST + j, a.gain[j]);
  DDX_Control(pDX, IDC_TEST_LABEL, a.testLabel);
  DDX_Control(pDX, IDC_TEST, a.test);
}

bool CTarvoDlg::OnInitDialog() {
  // In MFC the base class runs the data exchange that attaches the control members, so it comes
  // before the first use of a control.
  CDialogEx::OnInitDialog();
  SetIcon(appIcon, true);
  SetIcon(appIcon, false);
  controls.address.SetWindowText(kDefaultAddress);
  controls.frequency.ResetContent();
  // Captions go in by table order, because FrequencyOfItem and FrequencyItemOf use the box's index
  // as the table's index. A box that sorted its items would pick other frequencies.
  for (const FrequencyItem& item : kFrequencyItems) controls.frequency.AddString(item.caption);
  controls.frequency.SetCurSel(0);
  controls.analogue.test.ResetContent();
  // The same holds here: TestCommand looks up the signal by the index chosen in this box.
  for (const TestSignalItem& item : kTestSignalItems)
    controls.analogue.test.AddString(item.caption);
  controls.analogue.test.SetCurSel(0);
  RefreshDeviceList();
  RefreshPanel(false);
  // These three run from here on whatever the connection does. The pump and retry timers are
  // started and stopped by the controller through StartTimer and StopTimer.
  SetTimer(kDeviceListTimer, kDeviceListPeriodMs);
  SetTimer(kConnectionTimer, kConnectionPeriodMs);
  SetTimer(kDataServerTimer, kDataServerPeriodMs);
  return true;
}

// Disconnect calls back into the window to stop timers, set the status text and refresh the panel,
// so it has to run while the controls still exist, before the base class destroys the window.
bool CTarvoDlg::DestroyWindow() {
  device->DetachDataServer();
  device->Disconnect();
  return CDialogEx::DestroyWindow();
}

// Runs the controller's recurring work on the window thread. A message with kConnectionTimer can
// also come from StepDue, which the link's loss report calls from the I/O thread, so a step may
// run between two ticks and find nothing to do.
void CTarvoDlg::OnTimer(unsigned id) {
  if (id == kDeviceListTimer) {
    RefreshDeviceList();
    // Shares the list's period but returns at once unless the controller is waiting for a lost
    // device.
    device->CheckDiscoveredDevice();
  }
  if (id == kConnectionTimer) StepConnection();
  if (id == kDataServerTimer) device->CheckDataServer();
  if (id == kPumpTimer) device->PumpSamples();
  if (id == kRetryTimer) device->RetryConnection();
  CDialogEx::OnTimer(id);
}

BEGIN_MESSAGE_MAP(CTarvoDlg, CDialogEx)
ON_WM_TIMER()
ON_EN_CHANGE(IDC_ADDRESS, &CTarvoDlg::OnEnChangeAddress)
ON_CBN_SELCHANGE(IDC_DEVICE_LIST, &CTarvoDlg::OnCbnSelchangeDeviceList)
ON_CBN_CLOSEUP(IDC_DEVICE_LIST, &CTarvoDlg::OnCbnCloseupDeviceList)
ON_BN_CLICKED(IDC_CONNECT, &CTarvoDlg::OnBnClickedConnect)
ON_BN_CLICKED(IDC_DISCONNECT, &CTarvoDlg::OnBnClickedDisconnect)
ON_EN_CHANGE(IDC_NEW_ADDRESS, &CTarvoDlg::OnEnChangeNewAddress)
ON_CBN_SELCHANGE(IDC_FREQUENCY, &CTarvoDlg::OnCbnSelchangeFrequency)
ON_BN_CLICKED(IDC_APPLY, &CTarvoDlg::OnBnClickedApply)
ON_BN_CLICKED(IDC_CANCEL, &CTarvoDlg::OnBnClickedCancel)
ON_BN_CLICKED(IDC_START, &CTarvoDlg::OnBnClickedStart)
ON_BN_CLICKED(IDC_STOP, &CTarvoDlg::OnBnClickedStop)
ON_CONTROL_RANGE(BN_CLICKED, IDC_MODULE_FIRST, IDC_MODULE_LAST, &CTarvoDlg::OnModuleClicked)
ON_CONTROL_RANGE(BN_CLICKED, IDC_CHANNEL_FIRST, IDC_CHANNEL_LAST, &CTarvoDlg::OnChannelClicked)
ON_CONTROL_RANGE(BN_CLICKED, IDC_MODULE_SELECT_FIRST, IDC_MODULE_SELECT_LAST,
                 &CTarvoDlg::OnModuleSelectClicked)
ON_CONTROL_RANGE(BN_CLICKED, IDC_ICP_FIRST, IDC_ICP_LAST, &CTarvoDlg::OnIcpClicked)
ON_CONTROL_RANGE(BN_CLICKED, IDC_GAIN_FIRST, IDC_GAIN_LAST, &CTarvoDlg::OnGainClicked)
ON_CBN_SELCHANGE(IDC_TEST, &CTarvoDlg::OnCbnSelchangeTest)
END_MESSAGE_MAP()

// ---------------------------------------------------------------- status line

void CTarvoDlg::ShowStatus(unsigned stringId) { ShowStatus(LoadString(stringId)); }

// The control's text also serves as state: StreamStep and StreamStopped compare it with the texts
// they last put there, and leave any other message alone.
void CTarvoDlg::ShowStatus(std::string_view text) { controls.status.SetWindowText(text); }

// ---------------------------------------------------------------- connection

void CTarvoDlg::OnBnClickedConnect() {
  if (State() != LinkStateValue::Idle) return;
  // The edit's text is already 8-bit (UTF-8); the link checks it.
  device->RequestConnection(controls.address.GetWindowText());
  // An accepted request only changes the state; the link is opened by the next connection step.
  // The refresh already turns Connect off and Disconnect on. An empty address is refused, the
  // state stays Idle, and Connect remains usable.
  RefreshPanel(false);
}

void CTarvoDlg::OnBnClickedDisconnect() {
  Disconnect();
  RefreshDeviceList();
}

// ---------------------------------------------------------------- device events

void CTarvoDlg::StepDue() { PostTimerMessage(kConnectionTimer); }

void CTarvoDlg::StartTimer(DeviceTimer timer) {
  if (timer == DeviceTimer::Pump)
    SetTimer(kPumpTimer, kPumpPeriodMs);
  else
    SetTimer(kRetryTimer, kRetryPeriodMs);
}

void CTarvoDlg::StopTimer(DeviceTimer timer) {
  KillTimer(timer == DeviceTimer::Pump ? kPumpTimer : kRetryTimer);
}

// Called after a first connection and after each resumption. The message is kept as the base that
// StreamStep extends and StreamStopped puts back, and the figures of an earlier stream are
// forgotten.
void CTarvoDlg::ConnectionReady() {
  char text[256];
  std::snprintf(text, sizeof text, "%s: %s #%u", LoadString(IDS_CONNECTED).c_str(), kModelName,
                device->SerialNumber());
  connectedText = text;
  healthText.clear();
  ShowStatus(connectedText);
}

// In Win32, SetCurSel sends no CBN_SELCHANGE, so OnCbnSelchangeTest does not run; the controller
// resets its own selections.
void CTarvoDlg::TestSignalsReset() { controls.analogue.test.SetCurSel(0); }

void CTarvoDlg::HostMoved() { controls.address.SetWindowText(device->Host()); }

// Appends the values per second and the sequence gaps since Start to the
// connected message. Any other message in the status line (a refused
// Apply, say) stays until the operator has seen it.
void CTarvoDlg::StreamStep() {
  const std::string shown = controls.status.GetWindowText();
  // The empty healthText is tested separately: a blank status line would otherwise compare equal
  // to it and be overwritten.
  if (shown != connectedText && (healthText.empty() || shown != healthText)) return;
  // Gives nothing without a session or within half a second of the previous reading; the text on
  // show then stays.
  const std::optional<StreamHealthReading> reading = device->ReadStreamHealth();
  if (!reading) return;
  healthText = StreamHealthText(connectedText, reading->valuesPerSecond, reading->gaps);
  ShowStatus(healthText);
}

void CTarvoDlg::StreamStopped() {
  // The connected message again, as it reads without a stream.
  if (!healthText.empty() && controls.status.GetWindowText() == healthText)
    ShowStatus(connectedText);
  // Cleared even when another message is on show, so that the next stream starts from the
  // connected message.
  healthText.clear();
}

void CTarvoDlg::OnBnClickedApply() { ApplySettings(); }
void CTarvoDlg::OnBnClickedCancel() { CancelSettings(); }

// ---------------------------------------------------------------- panel

void CTarvoDlg::RefreshPanel(bool statesOnly) {
  // The pin depends on the state and the serial number. It is renewed here because the controller
  // asks for a refresh both after connecting and after going idle.
  device->PinDevice();
  // The members are filled by position. The three flags after the state would swap without a
  // compile error, so keep them in the order PanelInputs declares.
  const PanelInputs inputs{device->State(),
                           device->Resuming(),
                           device->ResumesStream(),
                           device->Streaming(),
                           device->DeviceSettingsCopy(),
                           device->EditedSettings(),
                           controls.analogue.selectedModule,
                           device->TestSelection()};
  // With statesOnly the result carries no values, and ApplyPanel then leaves texts, ticks and
  // selections as the operator has them.
  ApplyPanel(ComputePanel(inputs, statesOnly));
}

HICON CTarvoDlg::LampOf(LampIcon lamp) const {
  switch (lamp) {
    case LampIcon::Off:
      return lampOff;
    case LampIcon::On:
      return lampOn;
    case LampIcon::Icp:
      return lampIcp;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn of a lamp added without its icon.
  return lampOff;
}

void CTarvoDlg::ApplyPanel(const PanelState& panel) {
  ShowPanel(panel);
  // ComputePanel leaves values and enables empty for a hidden panel, so only the visibility and
  // the connection controls change then.
  if (panel.values) SetPanelValues(*panel.values);
  if (panel.enables) EnablePanel(panel.moduleCount, *panel.enables);
}

void CTarvoDlg::ShowPanel(const PanelState& panel) {
  PanelControls& c = controls;
  c.address.EnableWindow(panel.idle);
  c.connect.EnableWindow(panel.idle);
  c.disconnect.EnableWindow(!panel.idle);

  const int show = panel.shown ? SW_SHOW : SW_HIDE;
  // The count comes from the device's settings and indexes the fixed array of boxes, so it must
  // not exceed kMaxModules.
  for (uint32_t i = 0; i < panel.moduleCount; ++i) {
    ModuleBox& box = c.modules[i];
    box.check.ShowWindow(show);
    box.lamp.ShowWindow(show);
    box.selector.ShowWindow(show);
    for (ChannelRow& row : box.rows) {
      row.check.ShowWindow(show);
      row.lamp.ShowWindow(show);
    }
  }
  // These four stay hidden in every state of the panel.
  for (CWnd* hidden : {&c.serialLabel, &c.serial, &c.trimLabel, &c.trim})
    hidden->ShowWindow(SW_HIDE);
  // The casts give the braced list a single element type; without them it could not be deduced.
  for (CWnd* w :
       {&c.newAddressLabel, &c.newAddress, &c.frequencyLabel, static_cast<CWnd*>(&c.frequency),
        static_cast<CWnd*>(&c.apply), static_cast<CWnd*>(&c.cancel), static_cast<CWnd*>(&c.start),
        static_cast<CWnd*>(&c.stop)})
    w->ShowWindow(show);

  AnaloguePanel& a = c.analogue;
  // The one analogue group serves whichever module is selected, so it is shown only when there is
  // one.
  const int showAnalogue = panel.analogue ? SW_SHOW : SW_HIDE;
  a.group.ShowWindow(showAnalogue);
  a.testLabel.ShowWindow(showAnalogue);
  a.test.ShowWindow(showAnalogue);
  for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
    a.labels[j].ShowWindow(showAnalogue);
    a.icp[j].ShowWindow(showAnalogue);
    a.gain[j].ShowWindow(showAnalogue);
  }
}

void CTarvoDlg::SetPanelValues(const PanelValues& v) {
  PanelControls& c = controls;
  AnaloguePanel& a = c.analogue;
  // Sends EN_CHANGE, whose handler stores the same text back.
  c.newAddress.SetWindowText(v.newAddress);
  // The address box's handler has by now run a nested states-only refresh. That one sets no
  // values, so the nesting ends there.
  c.frequency.SetCurSel(v.frequencyItem);
  for (uint32_t i = 0; i < v.modules.size(); ++i) {
    ModuleBox& box = c.modules[i];
    for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
      // The number goes straight to the button, so the CheckState values must equal BST_UNCHECKED,
      // BST_CHECKED and BST_INDETERMINATE. SetCheck sends no BN_CLICKED, so the click handlers do
      // not run from here.
      box.rows[j].check.SetCheck(static_cast<int>(v.modules[i].rows[j].check));
      box.rows[j].lamp.SetIcon(LampOf(v.modules[i].rows[j].lamp));
    }
    box.check.SetCheck(static_cast<int>(v.modules[i].check));
    box.lamp.SetIcon(LampOf(v.modules[i].lamp));
  }
  if (v.analogue) {
    a.test.SetCurSel(v.analogue->test);
    for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
      a.icp[j].SetCheck(static_cast<int>(v.analogue->icp[j]));
      a.gain[j].SetCheck(static_cast<int>(v.analogue->gain[j]));
    }
  }
}

// The module selectors and the test list are left alone, so the operator can look through the
// modules and change test signals while a stream runs.
void CTarvoDlg::EnablePanel(uint32_t modules, const PanelEnables& e) {
  PanelControls& c = controls;
  AnaloguePanel& a = c.analogue;
  for (uint32_t i = 0; i < modules; ++i) {
    ModuleBox& box = c.modules[i];
    for (ChannelRow& row : box.rows) row.check.EnableWindow(e.settings);
    box.check.EnableWindow(e.settings);
  }
  for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
    a.icp[j].EnableWindow(e.settings);
    a.gain[j].EnableWindow(e.settings);
  }
  c.newAddress.EnableWindow(e.settings);
  c.frequency.EnableWindow(e.settings);
  // Apply needs a connected device and storable edits, Cancel only edits, so during a wait for a
  // lost device Cancel can be on while Apply is off.
  c.apply.EnableWindow(e.apply);
  c.cancel.EnableWindow(e.cancel);
  c.start.EnableWindow(e.start);
  c.stop.EnableWindow(e.stop);
}

void CTarvoDlg::OnModuleClicked(unsigned id) {
  if (id < IDC_MODULE_FIRST || id > IDC_MODULE_LAST) return;
  ModuleBox& box = controls.modules[id - IDC_MODULE_FIRST];
  // Checked turns the four on; indeterminate and unchecked both turn them off.
  const bool on = box.check.GetCheck() == BST_CHECKED;
  for (const ChannelRow& row : box.rows) device->Edits().channels[row.channel].enabled = on;
  // A full refresh, because the ticks and lamps of the four channels follow from this one click.
  RefreshPanel(false);
}

void CTarvoDlg::OnChannelClicked(unsigned id) {
  if (id < IDC_CHANNEL_FIRST || id > IDC_CHANNEL_LAST) return;
  // The offset is the channel number through all modules: 6 is row 2 of module 1, since 6 / 4 = 1
  // and 6 % 4 = 2.
  const unsigned k = id - IDC_CHANNEL_FIRST;
  const CButton& box = controls.modules[k / kChannelsPerModule].rows[k % kChannelsPerModule].check;
  device->Edits().channels[k].enabled = box.GetCheck() == BST_CHECKED;
  // The module's own box may change with this channel: with one to three of the four on it becomes
  // indeterminate.
  RefreshPanel(false);
}

void CTarvoDlg::OnModuleSelectClicked(unsigned id) {
  if (id < IDC_MODULE_SELECT_FIRST || id > IDC_MODULE_SELECT_LAST) return;
  const uint32_t i = id - IDC_MODULE_SELECT_FIRST;
  const uint32_t modules = ModuleCount();
  // Clearing the ticked selector stores the module count, which stands for no module. With three
  // modules that is 3: ComputePanel hides the analogue group, SelectedChannel returns null and
  // ChooseTestSignal ignores the call.
  const uint32_t selection = controls.modules[i].selector.GetCheck() == BST_CHECKED ? i : modules;
  controls.analogue.selectedModule = selection;
  if (selection < modules) {
    char caption[16];
    // Letter and number name the same module: selection 1 reads "B (02)".
    std::snprintf(caption, sizeof caption, "%c (%02u)", static_cast<char>('A' + selection),
                  selection + 1);
    controls.analogue.group.SetWindowText(caption);
  }
  // Keeps at most one selector ticked, while still allowing none.
  for (uint32_t k = 0; k < modules; ++k)
    if (k != i) controls.modules[k].selector.SetCheck(BST_UNCHECKED);
  // Loads the newly selected module's test signal, ICP and gain ticks into the shared analogue
  // controls.
  RefreshPanel(false);
}

// Returns null when no module is selected. Otherwise the pointer leads into the controller's
// edits, so writing through it is already the edit; row 3 of module 2 is channel 2 * 4 + 3 = 11.
ChannelSettings* CTarvoDlg::SelectedChannel(unsigned row) {
  const uint32_t m = controls.analogue.selectedModule;
  if (m >= ModuleCount()) return nullptr;
  return &device->Edits().channels[m * kChannelsPerModule + row];
}

void CTarvoDlg::OnIcpClicked(unsigned id) {
  if (id < IDC_ICP_FIRST || id > IDC_ICP_LAST) return;
  const unsigned j = id - IDC_ICP_FIRST;
  if (ChannelSettings* channel = SelectedChannel(j))
    channel->icp = controls.analogue.icp[j].GetCheck() == BST_CHECKED;
  RefreshPanel(true);
}

void CTarvoDlg::OnGainClicked(unsigned id) {
  if (id < IDC_GAIN_FIRST || id > IDC_GAIN_LAST) return;
  const unsigned j = id - IDC_GAIN_FIRST;
  // AnalogueOf shows any gain above kUnitGain as ticked, so a different high gain read from the
  // device is kept until the operator clicks this box.
  if (ChannelSettings* channel = SelectedChannel(j))
    channel->gain = controls.analogue.gain[j].GetCheck() == BST_CHECKED ? kHighGain : kUnitGain;
  RefreshPanel(true);
}

void CTarvoDlg::OnEnChangeNewAddress() {
  device->Edits().address = WideFromUtf8(controls.newAddress.GetWindowText());
  // States only, since a refresh with values would set this box's text from within its own change
  // handler, which sends EN_CHANGE again without end. The refresh still matters: it turns Apply
  // off for an address that cannot be stored.
  RefreshPanel(true);
}

// ---------------------------------------------------------------- device list

void CTarvoDlg::RefreshDeviceList() {
  CComboBox& list = controls.deviceList;
  // Never change the list while the operator looks at it.
  if (list.GetDroppedState()) return;
  // Emptying the list loses the selection, so it is found again by text afterwards. Its index
  // could belong to another device by then.
  const std::string remembered = list.GetWindowText();
  list.ResetContent();
  std::optional<uint32_t> lastVersion;  // fresh each time: a full copy when there is one
  // Without a snapshot the list stays empty and the cue shows a count of 0.
  if (const std::optional<DeviceMap> devices = services.snapshot(lastVersion)) {
    for (const auto& [key, entry] : *devices) {
      // An entry without a primary has no address to connect to, so it is not offered.
      if (key.type != static_cast<uint32_t>(kTarvoDeviceType) || !entry.primary) continue;
      list.AddString(DeviceListItem(device_model_name(static_cast<int32_t>(key.type)),
                                    entry.primary->address));
    }
  }
  list.SetCueBanner(DeviceListCue(static_cast<unsigned>(list.GetCount())));
  const int found = list.FindStringExact(-1, remembered);
  // Sends no CBN_SELCHANGE, so a refresh by the timer does not overwrite an address the operator
  // is typing. A device that has gone or moved to another address is left unselected.
  if (found != CB_ERR) list.SetCurSel(found);
}

void CTarvoDlg::OnCbnSelchangeDeviceList() {
  // The new text sends EN_CHANGE, and OnEnChangeAddress then looks the same address up in the
  // list. An item without a bracketed address changes nothing.
  if (const std::optional<std::string> address = AddressOfItem(controls.deviceList.GetWindowText()))
    controls.address.SetWindowText(*address);
}

// Refreshes are skipped while the list is open, so it catches up as soon as it closes.
void CTarvoDlg::OnCbnCloseupDeviceList() { RefreshDeviceList(); }

void CTarvoDlg::OnEnChangeAddress() {
  CComboBox& list = controls.deviceList;
  // The brackets make the search match a whole address, not the beginning of a longer one.
  std::string pattern = "[";
  pattern += controls.address.GetWindowText();
  pattern += ']';
  const int count = list.GetCount();
  for (int i = 0; i < count; ++i) {
    if (list.GetLBText(i).find(pattern) != std::string::npos) {
      list.SetCurSel(i);
      return;
    }
  }
  // No listed device has the typed address, so none may stay selected beside it.
  list.SetCurSel(-1);
}

// ---------------------------------------------------------------- acquisition

void CTarvoDlg::OnCbnSelchangeFrequency() {
  device->Edits().frequency = FrequencyOfItem(controls.frequency.GetCurSel());
  // The frequency counts as an edit until Apply, so this refresh turns Start off and Cancel on if
  // it differs from the device's.
  RefreshPanel(true);
}

void CTarvoDlg::OnBnClickedStart() {
  // Returns no result: if the stream did not start, the refresh finds it not streaming and leaves
  // Start enabled.
  device->Start();
  RefreshPanel(false);
}

void CTarvoDlg::OnBnClickedStop() {
  StopStream();
  // With the stream ended, the settings controls that were locked during it open again.
  RefreshPanel(false);
}

void CTarvoDlg::OnCbnSelchangeTest() {
  // A test signal is no settings edit: it goes to the device at once, without Apply or a refresh.
  // While a lost device is awaited the choice is only stored, and ResumeConnection sends it.
  device->ChooseTestSignal(controls.analogue.selectedModule, controls.analogue.test.GetCurSel());
}
