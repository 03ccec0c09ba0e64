#include "ui_dialog/tarvo_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bridge/presence.h"
#include "catalogue/catalogue.h"
#include "discovery/service.h"
#include "resources/resource.h"
#include "ui_dialog/panel_tables.h"
#include "ui_dialog/settings_messages.h"

namespace {

// The device's settings file.
constexpr const char* kConfName = "conf.xml";
// Size of the reply buffer of a text command.
constexpr int32_t kReplyCapacity = 256;
// The model this window serves, as the connected message names it.
constexpr const char* kModelName = "Tarvo";

}  // namespace

CTarvoDlg::PanelControls::PanelControls() {
  for (uint32_t i = 0; i < kMaxModules; ++i)
    for (uint32_t j = 0; j < kChannelsPerModule; ++j)
      modules[i].rows[j].channel = i * kChannelsPerModule + j;
}

CTarvoDlg::CTarvoDlg(TarvoDlgServices services_)
    : CDialogEx(IDD_TARVO_DIALOG, TarvoResources()), services(std::move(services_)) {
  discovery = std::make_unique<DiscoveryService>(services.deferDiscovery);
  if (!services.snapshot)
    services.snapshot = [this](std::optional<uint32_t>& last) { return discovery->snapshot(last); };
  if (!services.dataServerPresent) services.dataServerPresent = [] { return DataServerPresent(); };
  if (!services.makeServerControl)
    services.makeServerControl = [] { return std::make_unique<CVelkServerCtrl>(); };
  feeder = std::make_unique<FeedWorker>(services.feedThread);
  appIcon = LoadIcon(IDR_MAINFRAME);
  lampOff = LoadIcon(IDI_LAMP_OFF, kLampIconSize);
  lampOn = LoadIcon(IDI_LAMP_ON, kLampIconSize);
  lampIcp = LoadIcon(IDI_LAMP_ICP, kLampIconSize);
}

CTarvoDlg::~CTarvoDlg() {
  // The window's teardown closes the link; this covers a dialog that was
  // never opened or whose window went without it.
  CloseSession();
}

void CTarvoDlg::CloseSession() { session.close(); }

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
  for (unsigned j = 0; j < kChannelsPerModule; ++j) DDX_Control(pDX, IDC_CHANNEL_LABEL_FIRST + j, a.labels[j]);
  for (unsigned j = 0; j < kChannelsPerModule; ++j) DDX_Control(pDX, IDC_ICP_FIRST + j, a.icp[j]);
  for (unsigned j = 0; j < kChannelsPerModule; ++j) DDX_Control(pDX, IDC_GAIN_FIRST + j, a.gain[j]);
  DDX_Control(pDX, IDC_TEST_LABEL, a.testLabel);
  DDX_Control(pDX, IDC_TEST, a.test);
}

bool CTarvoDlg::OnInitDialog() {
  CDialogEx::OnInitDialog();
  SetIcon(appIcon, true);
  SetIcon(appIcon, false);
  controls.address.SetWindowText(kDefaultAddress);
  controls.frequency.ResetContent();
  for (const FrequencyItem& item : kFrequencyItems) controls.frequency.AddString(item.caption);
  controls.frequency.SetCurSel(0);
  controls.analogue.test.ResetContent();
  for (const TestSignalItem& item : kTestSignalItems) controls.analogue.test.AddString(item.caption);
  controls.analogue.test.SetCurSel(0);
  RefreshDeviceList();
  RefreshPanel(false);
  SetTimer(kDeviceListTimer, kDeviceListPeriodMs);
  SetTimer(kConnectionTimer, kConnectionPeriodMs);
  SetTimer(kDataServerTimer, kDataServerPeriodMs);
  return true;
}

bool CTarvoDlg::DestroyWindow() {
  DetachDataServer();
  Disconnect();
  return CDialogEx::DestroyWindow();
}

void CTarvoDlg::OnTimer(unsigned id) {
  if (id == kDeviceListTimer) RefreshDeviceList();
  if (id == kConnectionTimer) StepConnection();
  if (id == kDataServerTimer) CheckDataServer();
  if (id == kPumpTimer) PumpSamples();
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
  ON_CONTROL_RANGE(BN_CLICKED, IDC_MODULE_SELECT_FIRST, IDC_MODULE_SELECT_LAST, &CTarvoDlg::OnModuleSelectClicked)
  ON_CONTROL_RANGE(BN_CLICKED, IDC_ICP_FIRST, IDC_ICP_LAST, &CTarvoDlg::OnIcpClicked)
  ON_CONTROL_RANGE(BN_CLICKED, IDC_GAIN_FIRST, IDC_GAIN_LAST, &CTarvoDlg::OnGainClicked)
  ON_CBN_SELCHANGE(IDC_TEST, &CTarvoDlg::OnCbnSelchangeTest)
END_MESSAGE_MAP()

// ---------------------------------------------------------------- status line

void CTarvoDlg::ShowStatus(unsigned stringId) { ShowStatus(LoadString(stringId)); }

void CTarvoDlg::ShowStatus(std::string_view text) { controls.status.SetWindowText(text); }

// ---------------------------------------------------------------- connection

void CTarvoDlg::OnBnClickedConnect() {
  if (State() != LinkStateValue::Idle) return;
  // The edit's text is already 8-bit (UTF-8); the link checks it.
  host = controls.address.GetWindowText();
  if (!host.empty()) SetState(LinkStateValue::ConnectRequested);
  RefreshPanel(false);
}

void CTarvoDlg::OnBnClickedDisconnect() {
  Disconnect();
  RefreshDeviceList();
}

int32_t CTarvoDlg::OnLinkOpen(LinkSession*, void* user, int32_t status) {
  auto* self = static_cast<CTarvoDlg*>(user);
  self->SetState(status != 0 ? LinkStateValue::LinkFailed : LinkStateValue::Opened);
  self->PostTimerMessage(kConnectionTimer);
  return 0;
}

void CTarvoDlg::StepConnection() {
  switch (State()) {
    case LinkStateValue::ConnectRequested:
      SetState(LinkStateValue::Opening);
      session = tarvo::link::Session::open(host, &CTarvoDlg::OnLinkOpen, this);
      if (!session) {
        SetState(LinkStateValue::Idle);
        ShowStatus(IDS_OPEN_FAILED);
        RefreshPanel(false);
      }
      break;
    case LinkStateValue::Opened:
      if (LoadSettings()) {
        SetState(LinkStateValue::Connected);
        controls.analogue.test.SetCurSel(0);
        for (uint32_t m = 0; m < ModuleCount(); ++m) {
          testSelection[m] = 0;
          SendTestSignal(static_cast<int32_t>(m), 0);
        }
        char text[256];
        std::snprintf(text, sizeof text, "%s: %s #%u", LoadString(IDS_CONNECTED).c_str(),
                      kModelName, serialNumber);
        ShowStatus(text);
        RefreshPanel(false);
        RegisterServerChannels();
      } else {
        // The load has put its reason into the status line.
        CloseSession();
        serialNumber = 0;
        SetState(LinkStateValue::Idle);
        RefreshPanel(false);
      }
      break;
    case LinkStateValue::LinkFailed:
      SetState(LinkStateValue::Idle);
      CloseSession();
      serialNumber = 0;
      RefreshPanel(false);
      break;
    case LinkStateValue::Idle:
    case LinkStateValue::Opening:
    case LinkStateValue::Connected:
      break;
  }
}

void CTarvoDlg::Disconnect() {
  const LinkStateValue state = State();
  if (state == LinkStateValue::Idle) return;
  if (state != LinkStateValue::ConnectRequested) {
    controls.analogue.test.SetCurSel(0);
    for (uint32_t m = 0; m < ModuleCount(); ++m) testSelection[m] = 0;
    StopStream();
    if (session) {
      SendTestSignal(-1, 0);
      CloseSession();
    }
  }
  // Also cancels a request still waiting for the next step; a late open
  // report of a cancelled open finds Idle and changes nothing.
  SetState(LinkStateValue::Idle);
  ShowStatus(IDS_DISCONNECTED);
  RefreshPanel(false);
}

// ---------------------------------------------------------------- settings

bool CTarvoDlg::LoadSettings() {
  const LinkStateValue state = State();
  if (state != LinkStateValue::Opened && state != LinkStateValue::Connected) return false;
  const tarvo::link::Loaded loaded = tarvo::link::load_file(session.get(), kConfName);
  if (loaded.result < 0) {
    ShowStatus(IDS_LOAD_FAILED);
    return false;
  }
  const SettingsResult result =
      ReadSettingsDocument(settingsDocument, loaded.text, host, deviceSettings, serialNumber);
  documentAccepted = result == SettingsResult::Ok;
  if (!documentAccepted) {
    ShowStatus(SettingsResultMessageId(result));
    return false;
  }
  feed.Rebuild(deviceSettings, serialNumber);
  editedSettings = deviceSettings;
  return true;
}

bool CTarvoDlg::StoreSettings() {
  if (!Connected()) return false;
  if (editedSettings == deviceSettings) return true;
  const std::string text =
      WriteSettingsDocument(settingsDocument, editedSettings, deviceSettings.channelCount);
  // The result is not used: the read that follows shows what the device holds.
  tarvo::link::store_file(session.get(), kConfName, text);
  return true;
}

void CTarvoDlg::ApplySettings() {
  if (!Connected() || !documentAccepted) return;
  if (!(deviceSettings == editedSettings)) {
    // The link refuses file requests while a stream runs.
    const bool wasStreaming = streaming.load();
    if (wasStreaming) StopStream();
    StoreSettings();
    LoadSettings();
    if (wasStreaming) StartStream();
  }
  RefreshPanel(false);
  RegisterServerChannels();
}

void CTarvoDlg::CancelSettings() {
  editedSettings = deviceSettings;
  RefreshPanel(false);
}

void CTarvoDlg::OnBnClickedApply() { ApplySettings(); }
void CTarvoDlg::OnBnClickedCancel() { CancelSettings(); }

// ---------------------------------------------------------------- panel

void CTarvoDlg::RefreshPanel(bool statesOnly) {
  PanelControls& c = controls;
  const uint32_t modules = ModuleCount();
  const bool idle = State() == LinkStateValue::Idle;
  c.address.EnableWindow(idle);
  c.connect.EnableWindow(idle);
  c.disconnect.EnableWindow(!idle);

  const bool shown = Connected();
  const int show = shown ? SW_SHOW : SW_HIDE;
  for (uint32_t i = 0; i < modules; ++i) {
    ModuleBox& box = c.modules[i];
    box.check.ShowWindow(show);
    box.lamp.ShowWindow(show);
    box.selector.ShowWindow(show);
    for (ChannelRow& row : box.rows) {
      row.check.ShowWindow(show);
      row.lamp.ShowWindow(show);
    }
  }
  for (CWnd* hidden : {&c.serialLabel, &c.serial, &c.trimLabel, &c.trim}) hidden->ShowWindow(SW_HIDE);
  for (CWnd* w : {&c.newAddressLabel, &c.newAddress, &c.frequencyLabel,
                  static_cast<CWnd*>(&c.frequency), static_cast<CWnd*>(&c.apply),
                  static_cast<CWnd*>(&c.cancel), static_cast<CWnd*>(&c.start),
                  static_cast<CWnd*>(&c.stop)})
    w->ShowWindow(show);

  AnaloguePanel& a = c.analogue;
  const uint32_t m = a.selectedModule;
  const int showAnalogue = shown && m < modules ? SW_SHOW : SW_HIDE;
  a.group.ShowWindow(showAnalogue);
  a.testLabel.ShowWindow(showAnalogue);
  a.test.ShowWindow(showAnalogue);
  for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
    a.labels[j].ShowWindow(showAnalogue);
    a.icp[j].ShowWindow(showAnalogue);
    a.gain[j].ShowWindow(showAnalogue);
  }
  if (!shown) return;

  if (!statesOnly) {
    // Sends EN_CHANGE, whose handler stores the same text back.
    c.newAddress.SetWindowText(Utf8FromWide(editedSettings.address));
    c.frequency.SetCurSel(FrequencyItemOf(editedSettings.frequency));
    for (uint32_t i = 0; i < modules; ++i) {
      ModuleBox& box = c.modules[i];
      uint32_t on = 0;
      for (ChannelRow& row : box.rows) {
        const ChannelSettings& channel = editedSettings.channels[row.channel];
        on += channel.enabled ? 1 : 0;
        row.check.SetCheck(channel.enabled ? BST_CHECKED : BST_UNCHECKED);
        row.lamp.SetIcon(!channel.enabled ? lampOff : channel.icp ? lampIcp : lampOn);
      }
      box.check.SetCheck(on == 0                   ? BST_UNCHECKED
                         : on == kChannelsPerModule ? BST_CHECKED
                                                    : BST_INDETERMINATE);
      box.lamp.SetIcon(lampOn);
    }
    if (m < modules) {
      a.test.SetCurSel(testSelection[m]);
      for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
        const ChannelSettings& channel = editedSettings.channels[m * kChannelsPerModule + j];
        a.icp[j].SetCheck(channel.icp ? BST_CHECKED : BST_UNCHECKED);
        a.gain[j].SetCheck(channel.gain > 1.0f ? BST_CHECKED : BST_UNCHECKED);
      }
    }
  }

  const bool idleStream = !streaming.load();
  const bool dirty = idleStream && !(editedSettings == deviceSettings);
  const bool startable = idleStream && !dirty;
  for (uint32_t i = 0; i < modules; ++i) {
    ModuleBox& box = c.modules[i];
    for (ChannelRow& row : box.rows) row.check.EnableWindow(idleStream);
    box.check.EnableWindow(idleStream);
  }
  for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
    a.icp[j].EnableWindow(idleStream);
    a.gain[j].EnableWindow(idleStream);
  }
  c.newAddress.EnableWindow(idleStream);
  c.frequency.EnableWindow(idleStream);
  c.apply.EnableWindow(dirty);
  c.cancel.EnableWindow(dirty);
  c.start.EnableWindow(startable);
  c.stop.EnableWindow(streaming.load());
}

void CTarvoDlg::OnModuleClicked(unsigned id) {
  if (id < IDC_MODULE_FIRST || id > IDC_MODULE_LAST) return;
  ModuleBox& box = controls.modules[id - IDC_MODULE_FIRST];
  // Checked turns the four on; indeterminate and unchecked both turn them off.
  const bool on = box.check.GetCheck() == BST_CHECKED;
  for (const ChannelRow& row : box.rows) editedSettings.channels[row.channel].enabled = on;
  RefreshPanel(false);
}

void CTarvoDlg::OnChannelClicked(unsigned id) {
  if (id < IDC_CHANNEL_FIRST || id > IDC_CHANNEL_LAST) return;
  const unsigned k = id - IDC_CHANNEL_FIRST;
  const CButton& box = controls.modules[k / kChannelsPerModule].rows[k % kChannelsPerModule].check;
  editedSettings.channels[k].enabled = box.GetCheck() == BST_CHECKED;
  RefreshPanel(false);
}

void CTarvoDlg::OnModuleSelectClicked(unsigned id) {
  if (id < IDC_MODULE_SELECT_FIRST || id > IDC_MODULE_SELECT_LAST) return;
  const uint32_t i = id - IDC_MODULE_SELECT_FIRST;
  const uint32_t modules = ModuleCount();
  const uint32_t selection = controls.modules[i].selector.GetCheck() == BST_CHECKED ? i : modules;
  controls.analogue.selectedModule = selection;
  if (selection < modules) {
    char caption[16];
    std::snprintf(caption, sizeof caption, "%c (%02u)", static_cast<char>('A' + selection),
                  selection + 1);
    controls.analogue.group.SetWindowText(caption);
  }
  for (uint32_t k = 0; k < modules; ++k)
    if (k != i) controls.modules[k].selector.SetCheck(BST_UNCHECKED);
  RefreshPanel(false);
}

ChannelSettings* CTarvoDlg::SelectedChannel(unsigned row) {
  const uint32_t m = controls.analogue.selectedModule;
  if (m >= ModuleCount()) return nullptr;
  return &editedSettings.channels[m * kChannelsPerModule + row];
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
  if (ChannelSettings* channel = SelectedChannel(j))
    channel->gain = controls.analogue.gain[j].GetCheck() == BST_CHECKED ? kHighGain : kUnitGain;
  RefreshPanel(true);
}

void CTarvoDlg::OnEnChangeNewAddress() {
  editedSettings.address = WideFromUtf8(controls.newAddress.GetWindowText());
  RefreshPanel(true);
}

// ---------------------------------------------------------------- device list

void CTarvoDlg::RefreshDeviceList() {
  CComboBox& list = controls.deviceList;
  // Never change the list while the operator looks at it.
  if (list.GetDroppedState()) return;
  const std::string remembered = list.GetWindowText();
  list.ResetContent();
  std::optional<uint32_t> lastVersion;  // fresh each time: a full copy when there is one
  if (const std::optional<DeviceMap> devices = services.snapshot(lastVersion)) {
    for (const auto& [key, device] : *devices) {
      if (key.type != static_cast<uint32_t>(kTarvoDeviceType) || !device.primary) continue;
      list.AddString(DeviceListItem(device_model_name(static_cast<int32_t>(key.type)),
                                    device.primary->address));
    }
  }
  list.SetCueBanner(DeviceListCue(static_cast<unsigned>(list.GetCount())));
  const int found = list.FindStringExact(-1, remembered);
  if (found != CB_ERR) list.SetCurSel(found);
}

void CTarvoDlg::OnCbnSelchangeDeviceList() {
  if (const std::optional<std::string> address = AddressOfItem(controls.deviceList.GetWindowText()))
    controls.address.SetWindowText(*address);
}

void CTarvoDlg::OnCbnCloseupDeviceList() { RefreshDeviceList(); }

void CTarvoDlg::OnEnChangeAddress() {
  CComboBox& list = controls.deviceList;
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
  list.SetCurSel(-1);
}

// ---------------------------------------------------------------- acquisition

void CTarvoDlg::OnCbnSelchangeFrequency() {
  editedSettings.frequency = FrequencyOfItem(controls.frequency.GetCurSel());
  RefreshPanel(true);
}

void CTarvoDlg::OnBnClickedStart() {
  StartStream();
  RefreshPanel(false);
}

void CTarvoDlg::OnBnClickedStop() {
  StopStream();
  RefreshPanel(false);
}

void CTarvoDlg::OnCbnSelchangeTest() {
  const uint32_t m = controls.analogue.selectedModule;
  if (m >= ModuleCount()) return;
  testSelection[m] = controls.analogue.test.GetCurSel();
  SendTestSignal(static_cast<int32_t>(m), testSelection[m]);
}

bool CTarvoDlg::SendTestSignal(int32_t module, int32_t choice) {
  if (!Connected()) return false;
  const std::string command = TestCommand(module, choice);
  return tarvo::link::query(session.get(), command.c_str(), kReplyCapacity).result == 0;
}

bool CTarvoDlg::StartStream() {
  if (streaming.load()) return true;
  // Left over from an earlier stream; a loss keeps this stream's frames whole.
  sampleQueue.Clear(feed.enabledChannelCount);
  pumpMeter.Reset();
  SyncServerClock();
  // Set before the start: the device sends only after the start message.
  streaming.store(true);
  if (link_stream_start(session.get(), &CTarvoDlg::OnSampleBlock, this) < 0) {
    streaming.store(false);
    return false;
  }
  SetTimer(kPumpTimer, kPumpPeriodMs);
  return true;
}

void CTarvoDlg::StopStream() {
  if (!streaming.load()) return;
  KillTimer(kPumpTimer);
  streaming.store(false);
  link_stream_stop(session.get());
  // What the pump handed over reaches the server before the stop returns,
  // unless the server is slow: the window waits for it only briefly.
  feeder->Settle(feed);
  // The pump's cost, for measurements (scripts/soak); quiet otherwise.
  if (std::getenv("TARVO_PUMP_REPORT"))
    std::fprintf(stderr, "tarvo: stream stopped: %s, %llu sample values lost\n",
                 pumpMeter.Report().c_str(), static_cast<unsigned long long>(sampleQueue.Lost()));
}

int32_t CTarvoDlg::OnSampleBlock(LinkSession*, void* user, const int32_t* values, int32_t count,
                                 const LinkStreamMark*) {
  static_cast<CTarvoDlg*>(user)->OnSamples(values, count);
  return 0;
}

void CTarvoDlg::OnSamples(const int32_t* values, int32_t count) {
  // A block may still come once after the stop.
  if (!streaming.load()) return;
  if (count > 0) sampleQueue.Append(values, static_cast<size_t>(count));
}

void CTarvoDlg::PumpSamples() {
  pumpMeter.Begin(PumpMeter::Clock::now());
  feeder->Collect(feed);
  // While the feed thread is behind, the values wait in the queue and go
  // over as one block at a later run; without a session they are dropped.
  if (!HasSession() || feeder->HasRoom()) {
    sampleQueue.TakeFrames(pumpBlock, feed.enabledChannelCount);
    if (HasSession() && !pumpBlock.empty())
      feeder->PushBlock(pumpBlock, ServerTable());
    else
      pumpBlock.clear();
  }
  const uint64_t lost = sampleQueue.Lost();
  if (lost != lostReported) {
    std::fprintf(stderr, "tarvo: %llu sample values lost: the queue of %zu values was full\n",
                 static_cast<unsigned long long>(lost - lostReported), sampleQueue.Capacity());
    lostReported = lost;
  }
  pumpMeter.End(PumpMeter::Clock::now());
}

std::shared_ptr<const FeedTable> CTarvoDlg::ServerTable() {
  const FeedTable* t = serverTable.get();
  if (!t || t->channelCount != deviceSettings.channelCount || t->moduleCount != ModuleCount() ||
      t->serialNumber != serialNumber || tableGeneration != feed.generation) {
    auto next = std::make_shared<FeedTable>();
    next->serverChannels = feed.serverChannels;
    next->sampleRate = feed.sampleRate;
    next->enabledChannelCount = feed.enabledChannelCount;
    next->channelCount = deviceSettings.channelCount;
    next->moduleCount = ModuleCount();
    next->serialNumber = serialNumber;
    serverTable = std::move(next);
    tableGeneration = feed.generation;
  }
  return serverTable;
}

// ---------------------------------------------------------------- data server

void CTarvoDlg::CheckDataServer() {
  feeder->Collect(feed);
  if (feeder->State() != FeedWorker::Link::Detached) {
    if (!Connected())
      DetachDataServer();
    else
      feeder->Check(feed);  // a negative answer detaches
  } else if (Connected()) {
    if (services.dataServerPresent()) AttachDataServer();
  }
}

bool CTarvoDlg::AttachDataServer() {
  if (feeder->State() == FeedWorker::Link::Attached) return true;
  return feeder->Attach(services.makeServerControl(), kServerControlId, ServerTable(), feed);
}

void CTarvoDlg::DetachDataServer() { feeder->Detach(feed); }

bool CTarvoDlg::RegisterServerChannels() { return feeder->Register(ServerTable(), feed); }

void CTarvoDlg::SyncServerClock() { feeder->Sync(feed); }

void CTarvoDlg::PushSamples(const int32_t* values, size_t count) {
  std::vector<int32_t> block(values, values + count);
  feeder->PushBlock(block, ServerTable());
}
