// The window's device: the link session and its connection state, the
// waiting for a lost device and its resumption, the device's conf.xml (read,
// kept and written back on Apply), both copies of its settings, the test
// signals, the sample stream and its feed to the data server. It has no
// controls: what the window must show it reports through DeviceEvents.
//
// Everything runs on the window thread except OnLinkOpen, OnLinkLost and
// the sample callback, which the link calls on its I/O thread; they touch
// only LinkState, the lost session's mark, streaming and the sample queue,
// and ask for a step through DeviceEvents::StepDue. The controller holds no
// lock while it reports an event, so a handler may make any request of it.
// While streaming, the feed thread (feed_worker.h) takes the sample queue
// to the data server on its own schedule, so no value waits for the window
// thread. Link requests block the calling thread until answered or timed
// out; on a session the link has reported lost they return at once.
//
// A connected device whose link is lost is waited for: the controller shows
// "Ожидание устройства...", keeps the settings and the operator's edits,
// and opens a new link every 2 s to the address the operator connected to
// (at once when discovery hears the device there again). An announcement
// never moves the connection elsewhere, with one exception: a new device
// address that the operator applied while connected, where the device comes
// back after its restart. The same serial number resumes the connection as
// it was; any other device ends the waiting.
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

#include "bridge/feed_worker.h"
#include "bridge/sample_queue.h"
#include "bridge/server_table.h"
#include "bridge/velk_server_ctrl.h"
#include "device/conf.h"
#include "discovery/registry.h"
#include "link/link.hpp"
#include "settings/settings.h"

// Connection states; "connected" always means Connected. Waiting follows a
// lost link of a connected device; while the controller waits for it
// (Waiting, and the attempts that go through Opening, Opened and
// LinkFailed) Resuming() is true, so states 0 to 5 mean for a healthy link
// what they always meant.
enum class LinkStateValue : int32_t {
  Idle = 0,
  ConnectRequested = 1,
  Opening = 2,
  Opened = 3,
  LinkFailed = 4,
  Connected = 5,
  Waiting = 6,
};

// Where the device side meets the world outside the device link. The
// window fills in the real ones; tests replace what they need.
struct DeviceServices {
  // The discovery registry.
  std::function<std::optional<tarvo::discovery::DeviceMap>(std::optional<uint32_t>& lastVersion)>
      snapshot;
  // Keeps the device connected to (or waited for) in a full registry; none
  // releases it.
  std::function<void(std::optional<tarvo::discovery::DeviceKey>)> pinDevice;
  // Whether the data server runs. Default: DataServerPresent(), the lock
  // its server holds in the user's runtime directory.
  std::function<bool()> dataServerPresent;
  // A new, not yet created, data-server control. Default: CVelkServerCtrl.
  std::function<std::unique_ptr<tarvo::bridge::CVelkServerCtrl>()> makeServerControl;
  // The data-server calls run on a feed thread of their own. False: on the
  // window thread, each as it is asked for (a scripted control whose record
  // the window thread reads).
  bool feedThread = true;
};

// The window timers the controller runs; the window gives them their
// identifiers and calls back PumpSamples and RetryConnection.
enum class DeviceTimer { Pump, Retry };

// What the controller reports. Every call but StepDue comes on the window
// thread from inside a call made to the controller, with no lock held.
class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
  // Any thread: the link reported; run Step on the window thread soon.
  virtual void StepDue() = 0;
  virtual void StartTimer(DeviceTimer timer) = 0;
  virtual void StopTimer(DeviceTimer timer) = 0;
  // A string-table message for the status line.
  virtual void ShowStatus(unsigned stringId) = 0;
  // The connection is ready, or ready again after a loss: the status line
  // names the device (SerialNumber()).
  virtual void ConnectionReady() = 0;
  // Every module's test signal went back to off: the test list shows it.
  virtual void TestSignalsReset() = 0;
  // The panel follows the device: a refresh, values too unless statesOnly.
  virtual void Refresh(bool statesOnly) = 0;
  // The device came back at the address applied to it: the address box
  // follows it (Host()).
  virtual void HostMoved() = 0;
  // A step of a healthy connection while the stream runs.
  virtual void StreamStep() = 0;
  // The stream was stopped by request (not by a loss).
  virtual void StreamStopped() = 0;
};

// The stream's health for the status line: values a second since the last
// reading and sequence gaps since Start (lost sessions' gaps included).
struct StreamHealthReading {
  double valuesPerSecond = 0;
  uint64_t gaps = 0;
};

class DeviceController {
 public:
  // Runs only while a lost device is waited for: one new link per period.
  // An attempt still opening after a period is cancelled and made again.
  static constexpr unsigned kRetryPeriodMs = 2000;
  // Control identifier of the data-server control inside the window.
  static constexpr uint32_t kServerControlId = 1000;

  // services must be complete; events outlives the controller.
  DeviceController(DeviceServices services, DeviceEvents& events);
  ~DeviceController();
  DeviceController(const DeviceController&) = delete;
  DeviceController& operator=(const DeviceController&) = delete;

  // ---- Connection (window thread).
  // The operator asks to connect to host (UTF-8, the link checks it): from
  // Idle only, and only with a host. False when nothing was requested.
  bool RequestConnection(const std::string& address);
  // Advances the connection: the connection timer, and every StepDue.
  void Step();
  // Ends any connection, attempt or waiting; the status line says so.
  void Disconnect();
  // Opens a new link while a lost device is waited for, unless an attempt
  // younger than the retry period is under way (the retry timer).
  void RetryConnection();
  // While waiting: discovery may have heard the device again (the device
  // list's timer).
  void CheckDiscoveredDevice();
  // Tells discovery which device to keep, from the connection state.
  void PinDevice();

  // ---- Settings (window thread).
  bool LoadSettings();
  bool StoreSettings();
  void ApplySettings();
  // The edits are dropped: the edited copy becomes the device's again.
  void CancelSettings();
  // The copy the panel edits; only Apply sends it to the device.
  tarvo::settings::DeviceSettings& Edits() { return editedSettings; }

  // ---- Test signals (window thread).
  // Sends the test command; true when the device accepted it. Only while
  // connected; module -1 is every module.
  bool SendTestSignal(int32_t module, int32_t choice);
  // The operator's choice for a module, kept and sent.
  void ChooseTestSignal(uint32_t module, int32_t choice);

  // ---- Stream and data server (window thread).
  // The operator's Start: the stream's gap count starts afresh.
  void Start();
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
  // The health figures when at least half a second has passed since the
  // last reading (or the Start); none otherwise, or without a session.
  std::optional<StreamHealthReading> ReadStreamHealth();

  // ---- Link reports (I/O thread); user is the controller.
  // The open report: Opened or LinkFailed, then a step at once.
  static int32_t OnLinkOpen(LinkSession* session, void* user, int32_t status);
  // The lost report: marks the session lost, then a step at once; the step
  // starts the waiting.
  static int32_t OnLinkLost(LinkSession* session, void* user, int32_t reason);

  // ---- What the controller holds.
  LinkStateValue State() const { return static_cast<LinkStateValue>(LinkState.load()); }
  bool Connected() const { return State() == LinkStateValue::Connected; }
  const std::string& Host() const { return host; }
  bool HasSession() const { return static_cast<bool>(session); }
  LinkSession* SessionHandle() const { return session.get(); }
  uint32_t SerialNumber() const { return serialNumber; }
  uint32_t ModuleCount() const { return conf.settings().moduleCount; }
  const tarvo::settings::DeviceSettings& DeviceSettingsCopy() const { return conf.settings(); }
  const tarvo::settings::DeviceSettings& EditedSettings() const { return editedSettings; }
  const std::array<int32_t, tarvo::settings::kMaxModules>& TestSelection() const {
    return testSelection;
  }
  bool Streaming() const { return streaming.load(); }
  bool ServerAttached() const {
    return feeder->State() == tarvo::bridge::FeedWorker::Attachment::Attached;
  }
  // A lost device is being waited for (also during the attempts to reopen).
  bool Resuming() const { return resuming; }
  // The lost session's stream will be started again on the resumed one.
  bool ResumesStream() const { return resumeStream; }
  // The data server's table of the device's channels, from the last settings read.
  const tarvo::bridge::ServerChannelTable& Feed() const { return *serverTable; }
  // The stream clock, in seconds, as the feed thread last left it.
  double StreamTime() const { return feeder->StreamTime(); }
  tarvo::bridge::SampleQueue& Queue() { return sampleQueue; }

 private:
  static int32_t OnSampleBlock(LinkSession* session, void* user, const int32_t* values,
                               int32_t count, const LinkStreamMark* mark);
  void SetState(LinkStateValue value) { LinkState.store(static_cast<int32_t>(value)); }
  void CloseSession();
  // Opens the link to host; the report comes through OnLinkOpen. False,
  // with no session, when the link refused at once.
  bool OpenSession();
  void StepOpened();
  void ResetTestSignals();

  // The two halves of the conf.xml flow, each the whole of its step, so
  // that another implementation of the flow can take their place.
  // Reads conf.xml and, when the device accepts it, fills both settings
  // copies, the serial number and the data server's channel table. Shows
  // nothing; the result says why it failed.
  tarvo::settings::SettingsResult ReadDeviceSettings(bool& readFailed);

  // The step's part for a lost session, and for the waiting.
  void StartWaiting();
  void StepResume(LinkStateValue state);
  void ResumeConnection();
  void EndWaiting(unsigned messageId);
  void ResetStreamHealth();
  void ReportQueueLosses();

  DeviceServices services;
  DeviceEvents& events;

  std::atomic<int32_t> LinkState{0};
  std::string host;
  tarvo::link::Session session;
  uint32_t serialNumber = 0;
  // The device's conf.xml as last read: its document, whether it was
  // accepted, the settings it holds.
  tarvo::device::DeviceConf conf;
  tarvo::settings::DeviceSettings editedSettings;
  // Owns the data-server control, while one is attached, and makes its calls.
  std::unique_ptr<tarvo::bridge::FeedWorker> feeder;
  // Acquisition state.
  std::atomic<bool> streaming{false};
  std::array<int32_t, tarvo::settings::kMaxModules> testSelection{};
  // The waiting for a lost device (window thread, except lostSession).
  std::atomic<LinkSession*> lostSession{nullptr};  // the session OnLinkLost reported
  bool resuming = false;
  bool resumeStream = false;  // start the stream once resumed
  bool deviceListed = true;   // the lost device was listed at host in the last snapshot
  // The device address the operator applied while connected (UTF-8), where
  // the device may come back; empty when none since the connect.
  std::string appliedAddress;
  std::chrono::steady_clock::time_point attemptStarted;  // of the current or last attempt
  // Stream health since Start.
  uint64_t healthValues = 0;       // values delivered at the last reading
  uint64_t healthGapsBase = 0;     // the session's gaps at Start or at the resume
  uint64_t healthGapsCarried = 0;  // gaps of lost sessions since Start
  std::chrono::steady_clock::time_point healthAt;
  tarvo::bridge::SampleQueue sampleQueue;
  // Channel table, sampleRate, enabledChannelCount of the last settings read,
  // shared with the feed thread (which keeps the one stream clock). Replaced
  // whole, never changed in place.
  std::shared_ptr<const tarvo::bridge::ServerChannelTable> serverTable =
      std::make_shared<const tarvo::bridge::ServerChannelTable>();
  uint64_t lostReported = 0;     // sample values lost, as last reported
  uint64_t missingReported = 0;  // sample values missing from the stream, as last reported
  uint64_t cutReported = 0;      // values dropped with the frames they cut into, as reported
};
