#include "ui_dialog/tarvo_dlg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include <uv.h>

#include "bridge/presence.h"
#include "catalogue/catalogue.h"
#include "discovery/service.h"
#include "link/port_holder.h"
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
// Between two stream-health updates of the status line at least this long,
// so that the values per second are not read off a single pump run.
constexpr auto kHealthMinInterval = std::chrono::milliseconds(500);

// The session's stream health figures; none without a session.
std::optional<LinkStreamHealth> ReadHealth(LinkSession* session) {
  LinkStreamHealth health{};
  if (!session || link_stream_health(session, &health) != LINK_OK) return std::nullopt;
  return health;
}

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
  if (!services.pinDevice) services.pinDevice = [this](std::optional<DeviceKey> key) { discovery->pin(key); };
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
  // The feed thread may still be taking the sample queue: it goes first.
  feeder.reset();
}

void CTarvoDlg::CloseSession() {
  session.close();
  // link_close has waited for the I/O thread: no report of the closed
  // session comes after this, and a mark it left is stale.
  lostSession.store(nullptr);
}

bool CTarvoDlg::OpenSession() {
  lostSession.store(nullptr);
  attemptStarted = std::chrono::steady_clock::now();
  session = tarvo::link::Session::open(host, &CTarvoDlg::OnLinkOpen, &CTarvoDlg::OnLinkLost, this);
  return static_cast<bool>(session);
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
  if (id == kDeviceListTimer) {
    RefreshDeviceList();
    CheckDiscoveredDevice();
  }
  if (id == kConnectionTimer) StepConnection();
  if (id == kDataServerTimer) CheckDataServer();
  if (id == kPumpTimer) PumpSamples();
  if (id == kRetryTimer) RetryConnection();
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
  appliedAddress.clear();
  if (!host.empty()) SetState(LinkStateValue::ConnectRequested);
  RefreshPanel(false);
}

void CTarvoDlg::OnBnClickedDisconnect() {
  Disconnect();
  RefreshDeviceList();
}

int32_t CTarvoDlg::OnLinkOpen(LinkSession*, void* user, int32_t status) {
  auto* self = static_cast<CTarvoDlg*>(user);
  // The status line keeps its texts; whoever holds the port is named here.
  if (status == UV_EADDRINUSE)
    std::cerr << "tarvo: " << tarvo::link::udp_port_taken_text(LINK_DATAGRAM_PORT) << std::endl;
  self->SetState(status != 0 ? LinkStateValue::LinkFailed : LinkStateValue::Opened);
  self->PostTimerMessage(kConnectionTimer);
  return 0;
}

int32_t CTarvoDlg::OnLinkLost(LinkSession* lost, void* user, int32_t) {
  // Only the mark and the step: everything else happens on the window thread.
  auto* self = static_cast<CTarvoDlg*>(user);
  self->lostSession.store(lost);
  self->PostTimerMessage(kConnectionTimer);
  return 0;
}

void CTarvoDlg::StepConnection() {
  const LinkStateValue state = State();
  if (resuming) {
    StepResume(state);
    return;
  }
  switch (state) {
    case LinkStateValue::ConnectRequested:
      SetState(LinkStateValue::Opening);
      if (!OpenSession()) {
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
        AnnounceConnected();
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
    case LinkStateValue::Connected:
      if (session && lostSession.load() == session.get()) {
        StartWaiting();
      } else if (streaming.load()) {
        ShowStreamHealth();
      }
      break;
    case LinkStateValue::Idle:
    case LinkStateValue::Opening:
    case LinkStateValue::Waiting:
      break;
  }
}

void CTarvoDlg::AnnounceConnected() {
  char text[256];
  std::snprintf(text, sizeof text, "%s: %s #%u", LoadString(IDS_CONNECTED).c_str(), kModelName,
                serialNumber);
  connectedText = text;
  healthText.clear();
  ShowStatus(connectedText);
}

// The connected device's link is lost: the stream ends here (what arrived
// before the loss still goes to the data server), the session is closed, and
// the window waits for the device with the panel and the edits kept. The data
// server stays attached, so that one recording holds both sides of the gap.
void CTarvoDlg::StartWaiting() {
  if (streaming.load()) {
    KillTimer(kPumpTimer);
    streaming.store(false);
    // What was queued before the loss still goes over.
    feeder->StopPumping(true);
    feeder->Settle();
    resumeStream = true;
    if (session) {
      if (const std::optional<LinkStreamHealth> health = ReadHealth(session.get()))
        healthGapsCarried += health->gaps - healthGapsBase;
    }
  }
  // The link refuses every request on a lost session at once, so nothing
  // is sent; closing it frees the datagram port for the next session.
  CloseSession();
  resuming = true;
  deviceListed = true;
  SetState(LinkStateValue::Waiting);
  healthText.clear();
  ShowStatus(IDS_WAITING);
  SetTimer(kRetryTimer, kRetryPeriodMs);
  RefreshPanel(true);
  // A device that only dropped one connection is back at once; one that
  // drops every link soon after it opens is tried only by the timer.
  if (std::chrono::steady_clock::now() - attemptStarted >= std::chrono::milliseconds(kRetryPeriodMs))
    RetryConnection();
}

// The step while waiting: each attempt goes Opening, then Opened or
// LinkFailed; a failed attempt waits for the next retry.
void CTarvoDlg::StepResume(LinkStateValue state) {
  switch (state) {
    case LinkStateValue::Opened:
      ResumeConnection();
      break;
    case LinkStateValue::LinkFailed:
      CloseSession();
      SetState(LinkStateValue::Waiting);
      break;
    default:  // Opening: the report moves on; Waiting: the retry timer does.
      break;
  }
}

// Opens a new link, unless an attempt is under way and younger than the
// retry period. Run by the retry timer, at the start of the waiting and when
// discovery hears the device.
void CTarvoDlg::RetryConnection() {
  if (!resuming) return;
  const LinkStateValue state = State();
  if (state == LinkStateValue::Opening &&
      std::chrono::steady_clock::now() - attemptStarted >= std::chrono::milliseconds(kRetryPeriodMs)) {
    // An address that does not answer: cancel and start over. A cancelled
    // open may report meanwhile; its step finds the new attempt's state.
    CloseSession();
    SetState(LinkStateValue::Waiting);
  }
  if (State() != LinkStateValue::Waiting) return;
  SetState(LinkStateValue::Opening);
  if (!OpenSession()) SetState(LinkStateValue::Waiting);
}

// The device answers again. The same serial number resumes the connection:
// the operator's edits stay, the test signals are set as they were chosen,
// and a stream that ran starts again (with the data server's clock
// synchronised again, so that the recording's block times show the gap).
// Another device ends the waiting; a read that failed waits on.
void CTarvoDlg::ResumeConnection() {
  const DeviceSettings lostDevice = deviceSettings;
  const DeviceSettings lostEdits = editedSettings;
  const uint32_t lostSerial = serialNumber;
  bool readFailed = false;
  const SettingsResult result = ReadDeviceSettings(readFailed);
  if (readFailed) {
    // Not read at all (lost again, or no answer in time): nothing changed.
    CloseSession();
    SetState(LinkStateValue::Waiting);
    return;
  }
  if (result != SettingsResult::Ok) {
    EndWaiting(SettingsResultMessageId(result));
    return;
  }
  if (serialNumber != lostSerial) {
    EndWaiting(IDS_BAD_SERIAL);
    return;
  }
  if (!(lostEdits == lostDevice)) editedSettings = lostEdits;
  SetState(LinkStateValue::Connected);
  resuming = false;
  KillTimer(kRetryTimer);
  for (uint32_t m = 0; m < ModuleCount(); ++m) SendTestSignal(static_cast<int32_t>(m), testSelection[m]);
  AnnounceConnected();
  // The server knows these channels unless the device's settings changed;
  // a registration would also put priming values into the recording.
  if (!(deviceSettings == lostDevice)) RegisterServerChannels();
  if (resumeStream) {
    // The clock restarts from the server's time in whole seconds; after a
    // short gap that can lie before the end of the lost stream, and then
    // the feed's clock goes on from there (server_feed.h).
    const bool started = StartStream();
    // A start that failed because the link went again is tried at the next resume.
    if (started || lostSession.load() != session.get()) resumeStream = false;
  }
  RefreshPanel(false);
}

// Ends the waiting for a lost device: the window goes idle with message.
void CTarvoDlg::EndWaiting(unsigned messageId) {
  KillTimer(kRetryTimer);
  resuming = false;
  resumeStream = false;
  CloseSession();
  serialNumber = 0;
  controls.analogue.test.SetCurSel(0);
  for (uint32_t m = 0; m < ModuleCount(); ++m) testSelection[m] = 0;
  SetState(LinkStateValue::Idle);
  ShowStatus(messageId);
  RefreshPanel(false);
}

// While waiting: discovery hearing the device again at the address
// connected to, after it was not listed there, is a reason to try at once.
// Announcements are not authenticated, so one from elsewhere moves nothing:
// any host may announce any serial number. Only the address the operator
// applied while connected is taken from one, since the device comes back
// there after its restart. The registry cannot tell a fresh announcement
// from a kept one, so a device that restarts at the same address is found
// by the retry timer.
void CTarvoDlg::CheckDiscoveredDevice() {
  if (!resuming || State() != LinkStateValue::Waiting || serialNumber == 0) return;
  std::optional<uint32_t> lastVersion;
  const std::optional<DeviceMap> devices = services.snapshot(lastVersion);
  if (!devices) return;
  const auto it = devices->find(DeviceKey{static_cast<uint32_t>(kTarvoDeviceType), serialNumber});
  const std::string address =
      it != devices->end() && it->second.primary ? it->second.primary->address : std::string();
  const bool returned = !deviceListed;
  deviceListed = !address.empty() && address == host;
  if (deviceListed) {
    if (returned) RetryConnection();
    return;
  }
  if (address.empty() || address != appliedAddress) return;
  host = address;
  controls.address.SetWindowText(host);  // the box follows the device
  deviceListed = true;
  RetryConnection();
}

void CTarvoDlg::Disconnect() {
  const LinkStateValue state = State();
  if (state == LinkStateValue::Idle) return;
  // Ends a waiting for a lost device too.
  KillTimer(kRetryTimer);
  resuming = false;
  resumeStream = false;
  appliedAddress.clear();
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

// ---------------------------------------------------------------- stream health

void CTarvoDlg::ResetStreamHealth() {
  healthValues = 0;
  healthGapsBase = 0;
  healthAt = std::chrono::steady_clock::now();
  if (const std::optional<LinkStreamHealth> health = ReadHealth(session.get())) {
    healthValues = health->values;
    healthGapsBase = health->gaps;
  }
}

// Appends the values per second and the sequence gaps since Start to the
// connected message. Any other message in the status line (a refused
// Apply, say) stays until the operator has seen it.
void CTarvoDlg::ShowStreamHealth() {
  const std::string shown = controls.status.GetWindowText();
  if (shown != connectedText && (healthText.empty() || shown != healthText)) return;
  const std::optional<LinkStreamHealth> health = ReadHealth(session.get());
  if (!health) return;
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - healthAt).count();
  if (now - healthAt < kHealthMinInterval) return;
  const double perSecond =
      health->values >= healthValues ? static_cast<double>(health->values - healthValues) / seconds : 0.0;
  healthValues = health->values;
  healthAt = now;
  const uint64_t gaps = healthGapsCarried + (health->gaps - healthGapsBase);
  healthText = StreamHealthText(connectedText, perSecond, gaps);
  ShowStatus(healthText);
}

// ---------------------------------------------------------------- settings

SettingsResult CTarvoDlg::ReadDeviceSettings(bool& readFailed) {
  readFailed = false;
  const tarvo::link::Loaded loaded =
      tarvo::link::load_file(session.get(), kConfName, tarvo::link::kSettingsLoadLimit);
  if (loaded.result < 0) {
    readFailed = true;
    return SettingsResult::Ok;
  }
  const SettingsResult result =
      ReadSettingsDocument(settingsDocument, loaded.text, host, deviceSettings, serialNumber);
  documentAccepted = result == SettingsResult::Ok;
  if (!documentAccepted) return result;
  feed.Rebuild(deviceSettings, serialNumber);
  editedSettings = deviceSettings;
  return result;
}

bool CTarvoDlg::LoadSettings() {
  const LinkStateValue state = State();
  if (state != LinkStateValue::Opened && state != LinkStateValue::Connected) return false;
  bool readFailed = false;
  const SettingsResult result = ReadDeviceSettings(readFailed);
  if (readFailed) {
    ShowStatus(IDS_LOAD_FAILED);
    return false;
  }
  if (result != SettingsResult::Ok) {
    ShowStatus(SettingsResultMessageId(result));
    return false;
  }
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
  // An address or frequency that would cut the device off is never sent;
  // the panel keeps Apply disabled for it.
  if (!Connected() || !documentAccepted || UnstorableField(deviceSettings, editedSettings) != SettingsField::None)
    return;
  if (!(deviceSettings == editedSettings)) {
    // A new device address: the device comes back there after its restart.
    if (editedSettings.address != deviceSettings.address)
      appliedAddress = Utf8FromWide(editedSettings.address);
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
  // Forged announcements filling the registry never push out our device.
  services.pinDevice(!idle && serialNumber != 0
                         ? std::optional<DeviceKey>(DeviceKey{static_cast<uint32_t>(kTarvoDeviceType), serialNumber})
                         : std::nullopt);
  c.address.EnableWindow(idle);
  c.connect.EnableWindow(idle);
  c.disconnect.EnableWindow(!idle);

  const bool connected = Connected();
  // The panel stays while a lost device is waited for, with the edits.
  const bool shown = connected || resuming;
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

  // A stream that is to resume runs, as far as the settings go: the
  // device streams with what it has once it is back.
  const bool idleStream = !streaming.load() && !(resuming && resumeStream);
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
  // Apply and Start need the device; Cancel only restores the panel.
  c.apply.EnableWindow(dirty && connected && UnstorableField(deviceSettings, editedSettings) == SettingsField::None);
  c.cancel.EnableWindow(dirty);
  c.start.EnableWindow(startable && connected);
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
  healthGapsCarried = 0;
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
  // Left over from an earlier stream; a loss keeps this stream's frames
  // whole. The bound holds a few seconds of this stream.
  sampleQueue.Clear(feed.enabledChannelCount,
                    SampleQueue::BoundFor(feed.sampleRate, feed.enabledChannelCount));
  pumpMeter.Reset();
  SyncServerClock();
  // Set before the start: the device sends only after the start message.
  streaming.store(true);
  if (link_stream_start(session.get(), &CTarvoDlg::OnSampleBlock, this) < 0) {
    streaming.store(false);
    return false;
  }
  // The feed thread takes the queue from here on, on its own schedule.
  feeder->StartPumping(sampleQueue, ServerTable());
  SetTimer(kPumpTimer, kPumpPeriodMs);
  ResetStreamHealth();
  return true;
}

void CTarvoDlg::StopStream() {
  if (!streaming.load()) return;
  KillTimer(kPumpTimer);
  streaming.store(false);
  link_stream_stop(session.get());
  // What the feed thread took reaches the server before the stop returns,
  // unless the server is slow: the window waits for it only briefly. What
  // is still queued is dropped at the next start.
  feeder->StopPumping(false);
  feeder->Settle();
  // The pump's cost, for measurements (scripts/soak); quiet otherwise.
  if (std::getenv("TARVO_PUMP_REPORT"))
    std::fprintf(stderr, "tarvo: stream stopped: %s, %llu sample values lost\n",
                 pumpMeter.Report().c_str(), static_cast<unsigned long long>(sampleQueue.Lost()));
  // The connected message again, as it reads without a stream.
  if (!healthText.empty() && controls.status.GetWindowText() == healthText) ShowStatus(connectedText);
  healthText.clear();
}

int32_t CTarvoDlg::OnSampleBlock(LinkSession* from, void* user, const int32_t* values, int32_t count,
                                 const LinkStreamMark* mark) {
  auto* self = static_cast<CTarvoDlg*>(user);
  // The stream ends at the loss: what a broken connection still delivers
  // may follow a gap (bytes dropped with a broken frame) and would land in
  // the recording out of its time. Both callbacks run on the I/O thread,
  // so nothing after the lost report gets through.
  if (self->lostSession.load() == from) return 0;
  self->OnSamples(values, count, mark->sequence);
  return 0;
}

void CTarvoDlg::OnSamples(const int32_t* values, int32_t count, uint32_t sequence) {
  // A block may still come once after the stop.
  if (!streaming.load()) return;
  // Every message counts, one without values too: the queue follows the
  // sequence numbers to keep the channels in place across lost messages.
  sampleQueue.Append(values, static_cast<size_t>(std::max(count, 0)), sequence);
}

// The window's part of the stream, every 10 ms: the feed thread takes the
// values itself (here only without a thread of its own); the window reports
// what the queue lost.
void CTarvoDlg::PumpSamples() {
  pumpMeter.Begin(PumpMeter::Clock::now());
  feeder->Collect();
  feeder->Tick();
  const uint64_t lost = sampleQueue.Lost();
  if (lost != lostReported) {
    std::fprintf(stderr, "tarvo: %llu sample values lost: the queue of %zu values was full\n",
                 static_cast<unsigned long long>(lost - lostReported), sampleQueue.Capacity());
    lostReported = lost;
  }
  const uint64_t missing = sampleQueue.Missing();
  const uint64_t cut = sampleQueue.Cut();
  if (missing != missingReported || cut != cutReported) {
    std::fprintf(stderr,
                 "tarvo: %llu sample values missing (sample messages lost on the way), "
                 "%llu received values of the frames they cut into dropped\n",
                 static_cast<unsigned long long>(missing - missingReported),
                 static_cast<unsigned long long>(cut - cutReported));
    missingReported = missing;
    cutReported = cut;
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
  feeder->Collect();
  if (feeder->State() != FeedWorker::Link::Detached) {
    // Attached through the waiting for a lost device: its recording goes on
    // after the gap.
    if (!Connected() && !resuming)
      DetachDataServer();
    else
      feeder->Check();  // a negative answer detaches
  } else if (Connected()) {
    if (services.dataServerPresent()) AttachDataServer();
  }
}

bool CTarvoDlg::AttachDataServer() {
  if (feeder->State() == FeedWorker::Link::Attached) return true;
  return feeder->Attach(services.makeServerControl(), kServerControlId, ServerTable());
}

void CTarvoDlg::DetachDataServer() { feeder->Detach(); }

bool CTarvoDlg::RegisterServerChannels() { return feeder->Register(ServerTable()); }

void CTarvoDlg::SyncServerClock() { feeder->Sync(); }

void CTarvoDlg::PushSamples(const int32_t* values, size_t count) {
  std::vector<int32_t> block(values, values + count);
  feeder->PushBlock(block, ServerTable());
}
