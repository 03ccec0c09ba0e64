// The main window: the address row with the list of discovered devices, the
// fourteen module boxes, the analogue panel of the selected module, the
// sampling frequency with Apply, Cancel, Start and Stop. It owns the
// discovery service, the link session, both copies of the device settings,
// the sample queue and the data-server control while one is attached.
//
// Everything runs on the window thread except OnLinkOpen, OnLinkLost and the
// sample callback, which the link calls on its I/O thread; they touch only
// LinkState, the lost session's mark, the posted timer message, streaming and
// the sample queue. While streaming, the feed thread (feed_worker.h) takes the
// sample queue to the data server on its own schedule, so no value waits for
// the window thread. Link requests block the window thread until answered or
// timed out; on a session the link has reported lost they return at once.
//
// A connected device whose link is lost is waited for: the window shows
// "Ожидание устройства...", keeps the panel and the operator's edits, and
// opens a new link every 2 s to the address the operator connected to (at
// once when discovery hears the device there again). An announcement never
// moves the connection elsewhere, with one exception: a new device address
// that the operator applied while connected, where the device comes back
// after its restart. The same serial number resumes the connection as it
// was; any other device ends the waiting.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "bridge/feed_worker.h"
#include "bridge/pump_meter.h"
#include "bridge/sample_queue.h"
#include "bridge/server_feed.h"
#include "bridge/velk_server_ctrl.h"
#include "discovery/registry.h"
#include "framework/framework.h"
#include "link/link.hpp"
#include "settings/settings.h"

class DiscoveryService;

// Connection states; "connected" always means Connected. Waiting follows a
// lost link of a connected device; while the window waits for it (Waiting,
// and the attempts that go through Opening, Opened and LinkFailed) the
// dialog's Resuming() is true, so states 0 to 5 mean for a healthy link what
// they always meant.
enum class LinkStateValue : int32_t {
  Idle = 0,
  ConnectRequested = 1,
  Opening = 2,
  Opened = 3,
  LinkFailed = 4,
  Connected = 5,
  Waiting = 6,
};

// Where the window meets the world outside the device link. The defaults are
// the real ones; tests replace what they need.
struct TarvoDlgServices {
  // The discovery registry. Default: the dialog's own discovery service.
  std::function<std::optional<DeviceMap>(std::optional<uint32_t>& lastVersion)> snapshot;
  // Keeps the device the window is connected to (or waits for) in a full
  // registry; none releases it. Default: the dialog's own discovery service.
  std::function<void(std::optional<DeviceKey>)> pinDevice;
  // Whether the data server runs. Default: DataServerPresent(), the lock
  // its server holds in the user's runtime directory.
  std::function<bool()> dataServerPresent;
  // A new, not yet created, data-server control. Default: CVelkServerCtrl.
  std::function<std::unique_ptr<CVelkServerCtrl>()> makeServerControl;
  // Builds the discovery service without starting it (tests that bring
  // their own registry).
  bool deferDiscovery = false;
  // The data-server calls run on a feed thread of their own. False: on the
  // window thread, each as it is asked for (a scripted control whose record
  // the window thread reads).
  bool feedThread = true;
};

class CTarvoDlg : public CDialogEx {
 public:
  // Timers.
  static constexpr unsigned kDeviceListTimer = 1100;
  static constexpr unsigned kDeviceListPeriodMs = 1100;
  static constexpr unsigned kConnectionTimer = 1000;
  static constexpr unsigned kConnectionPeriodMs = 1000;
  static constexpr unsigned kDataServerTimer = 1500;
  static constexpr unsigned kDataServerPeriodMs = 1500;
  static constexpr unsigned kPumpTimer = 10;
  static constexpr unsigned kPumpPeriodMs = 10;
  // Runs only while a lost device is waited for: one new link per period.
  // An attempt still opening after a period is cancelled and made again.
  static constexpr unsigned kRetryTimer = 1200;
  static constexpr unsigned kRetryPeriodMs = 2000;
  // Control identifier of the data-server control inside the window.
  static constexpr uint32_t kServerControlId = 1000;
  // The address box's text in a fresh window.
  static constexpr const char* kDefaultAddress = "192.168.1.100";

  explicit CTarvoDlg(TarvoDlgServices services = {});
  ~CTarvoDlg() override;

  // ---- Operations (window thread).
  void RefreshPanel(bool statesOnly);
  void StepConnection();
  void Disconnect();
  void ShowStatus(unsigned stringId);
  void ShowStatus(std::string_view text);
  void RefreshDeviceList();
  bool SendTestSignal(int32_t module, int32_t choice);

  bool LoadSettings();
  bool StoreSettings();
  void ApplySettings();
  void CancelSettings();

  bool StartStream();
  void StopStream();
  void PumpSamples();
  // The sample sink (I/O thread): queues a block of the sample message with
  // this sequence number while streaming.
  void OnSamples(const int32_t* values, int32_t count, uint32_t sequence);

  void CheckDataServer();
  bool AttachDataServer();
  void DetachDataServer();
  bool RegisterServerChannels();
  void SyncServerClock();
  void PushSamples(const int32_t* values, size_t count);

  // The open report (I/O thread): Opened or LinkFailed, then a step at once.
  static int32_t OnLinkOpen(LinkSession* session, void* user, int32_t status);
  // The lost report (I/O thread): marks the session lost, then a step at
  // once; the step starts the waiting.
  static int32_t OnLinkLost(LinkSession* session, void* user, int32_t reason);

  // ---- What the window holds, for the program's tests.
  LinkStateValue State() const { return static_cast<LinkStateValue>(LinkState.load()); }
  const std::string& Host() const { return host; }
  bool HasSession() const { return static_cast<bool>(session); }
  LinkSession* SessionHandle() const { return session.get(); }
  uint32_t SerialNumber() const { return serialNumber; }
  const DeviceSettings& DeviceSettingsCopy() const { return deviceSettings; }
  const DeviceSettings& EditedSettings() const { return editedSettings; }
  uint32_t SelectedModule() const { return controls.analogue.selectedModule; }
  const std::array<int32_t, kMaxModules>& TestSelection() const { return testSelection; }
  bool Streaming() const { return streaming.load(); }
  bool ServerAttached() const { return feeder->State() == FeedWorker::Link::Attached; }
  // A lost device is being waited for (also during the attempts to reopen).
  bool Resuming() const { return resuming; }
  // The lost session's stream will be started again on the resumed one.
  bool ResumesStream() const { return resumeStream; }
  const ServerFeed& Feed() const { return feed; }
  // The stream clock, in seconds, as the feed thread last left it.
  double StreamTime() const { return feeder->StreamTime(); }
  SampleQueue& Queue() { return sampleQueue; }

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  bool OnInitDialog() override;
  bool DestroyWindow() override;

 private:
  struct ChannelRow {
    uint32_t channel = 0;
    CButton check;
    CStatic lamp;
  };
  struct ModuleBox {
    CButton check;  // three-state
    CStatic lamp;
    std::array<ChannelRow, kChannelsPerModule> rows;
    CButton selector;  // push-like toggle
  };
  struct AnaloguePanel {
    uint32_t selectedModule = kMaxModules;  // none
    CWnd group;
    std::array<CWnd, kChannelsPerModule> labels;
    std::array<CButton, kChannelsPerModule> icp;
    std::array<CButton, kChannelsPerModule> gain;
    CWnd testLabel;
    CComboBox test;
  };
  struct PanelControls {
    PanelControls();
    CEdit address;
    CComboBox deviceList;
    CButton connect;
    CButton disconnect;
    CEdit status;
    CWnd serialLabel;
    CEdit serial;
    CWnd trimLabel;
    CEdit trim;
    CWnd newAddressLabel;
    CEdit newAddress;
    CWnd frequencyLabel;
    CComboBox frequency;
    CButton apply;
    CButton cancel;
    CButton start;
    CButton stop;
    std::array<ModuleBox, kMaxModules> modules;
    AnaloguePanel analogue;
  };

  // Message handlers.
  void OnTimer(unsigned id);
  void OnEnChangeAddress();
  void OnCbnSelchangeDeviceList();
  void OnCbnCloseupDeviceList();
  void OnBnClickedConnect();
  void OnBnClickedDisconnect();
  void OnEnChangeNewAddress();
  void OnCbnSelchangeFrequency();
  void OnBnClickedApply();
  void OnBnClickedCancel();
  void OnBnClickedStart();
  void OnBnClickedStop();
  void OnModuleClicked(unsigned id);
  void OnChannelClicked(unsigned id);
  void OnModuleSelectClicked(unsigned id);
  void OnIcpClicked(unsigned id);
  void OnGainClicked(unsigned id);
  void OnCbnSelchangeTest();

  static int32_t OnSampleBlock(LinkSession* session, void* user, const int32_t* values,
                               int32_t count, const LinkStreamMark* mark);
  uint32_t ModuleCount() const { return deviceSettings.moduleCount; }
  // Row's channel of the selected module in editedSettings; null when none is selected.
  ChannelSettings* SelectedChannel(unsigned row);
  bool Connected() const { return State() == LinkStateValue::Connected; }
  void SetState(LinkStateValue value) { LinkState.store(static_cast<int32_t>(value)); }
  void CloseSession();
  // Opens the link to host; the report comes through OnLinkOpen. False,
  // with no session, when the link refused at once.
  bool OpenSession();

  // Reads conf.xml and, when the device accepts it, fills both settings
  // copies, the serial number and the data server's channel table. Shows
  // nothing; the result says why it failed.
  SettingsResult ReadDeviceSettings(bool& readFailed);
  // Entering Connected: the status line, the panel, the data server.
  void AnnounceConnected();
  // The step's part for a lost session, and for the waiting.
  void StartWaiting();
  void StepResume(LinkStateValue state);
  void ResumeConnection();
  void RetryConnection();
  void EndWaiting(unsigned messageId);
  void CheckDiscoveredDevice();
  // Stream health on the status line while streaming.
  void ResetStreamHealth();
  void ShowStreamHealth();

  TarvoDlgServices services;

  HICON appIcon;
  HICON lampOff;
  HICON lampOn;
  HICON lampIcp;
  PanelControls controls;
  std::unique_ptr<DiscoveryService> discovery;
  std::atomic<int32_t> LinkState{0};
  std::string host;
  tarvo::link::Session session;
  uint32_t serialNumber = 0;
  DeviceSettings deviceSettings;
  DeviceSettings editedSettings;
  pugi::xml_document settingsDocument;
  bool documentAccepted = false;  // the last read of settingsDocument was Ok
  // Owns the data-server control, while one is attached, and makes its calls.
  std::unique_ptr<FeedWorker> feeder;
  // Acquisition state.
  std::atomic<bool> streaming{false};
  std::array<int32_t, kMaxModules> testSelection{};
  // The waiting for a lost device (window thread, except lostSession).
  std::atomic<LinkSession*> lostSession{nullptr};  // the session OnLinkLost reported
  bool resuming = false;
  bool resumeStream = false;      // start the stream once resumed
  bool deviceListed = true;       // the lost device was listed at host in the last snapshot
  // The device address the operator applied while connected (UTF-8), where
  // the device may come back; empty when none since the connect.
  std::string appliedAddress;
  std::chrono::steady_clock::time_point attemptStarted;  // of the current or last attempt
  // Stream health shown while streaming.
  std::string connectedText;      // "Подключен: Tarvo #1234"
  std::string healthText;         // what the status line shows with it, empty when none
  uint64_t healthValues = 0;      // values delivered at the last update
  uint64_t healthGapsBase = 0;    // the session's gaps at Start or at the resume
  uint64_t healthGapsCarried = 0; // gaps of lost sessions since Start
  std::chrono::steady_clock::time_point healthAt;
  // Channel table, sampleRate, enabledChannelCount; the stream clock is the
  // feed thread's (feeder), this copy's is not used.
  ServerFeed feed;
  SampleQueue sampleQueue;
  std::shared_ptr<const FeedTable> ServerTable();
  std::shared_ptr<const FeedTable> serverTable;  // the feed's copy of the table, while current
  uint64_t tableGeneration = 0;                  // feed.generation it was made from
  PumpMeter pumpMeter;
  uint64_t lostReported = 0;  // sample values lost, as last reported
  uint64_t missingReported = 0;  // sample values missing from the stream, as last reported
  uint64_t cutReported = 0;      // values dropped with the frames they cut into, as reported

  DECLARE_MESSAGE_MAP()
};
