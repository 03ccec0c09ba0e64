// The window's device: connection, loss and resumption, settings, test
// signals, the stream and its feed to the data server (device_controller.h).
#include "ui_dialog/device_controller.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include <uv.h>

#include "catalogue/catalogue.h"
#include "link/port_holder.h"
#include "resources/resource.h"
#include "ui_dialog/panel_tables.h"
#include "ui_dialog/settings_messages.h"

using tarvo::bridge::FeedWorker;
using tarvo::bridge::SampleQueue;
using tarvo::bridge::ServerChannelTable;
using tarvo::catalogue::kTarvoDeviceType;
using tarvo::discovery::DeviceKey;
using tarvo::discovery::DeviceMap;
using tarvo::settings::DeviceSettings;
using tarvo::settings::SettingsField;
using tarvo::settings::SettingsResult;
using tarvo::settings::Utf8FromWide;

namespace {

// The device's settings file.
// Size of the reply buffer of a text command.
constexpr int32_t kReplyCapacity = 256;
// Between two stream-health readings at least this long, so that the
// values per second are not read off a single pump run.
constexpr auto kHealthMinInterval = std::chrono::milliseconds(500);

// The session's stream health figures; none without a session.
std::optional<LinkStreamHealth> ReadHealth(LinkSession* session) {
  LinkStreamHealth health{};
  if (!session || link_stream_health(session, &health) != LINK_OK) return std::nullopt;
  return health;
}

}  // namespace

DeviceController::DeviceController(DeviceServices services_, DeviceEvents& events_)
    : services(std::move(services_)), events(events_) {
  feeder = std::make_unique<FeedWorker>(services.feedThread);
}

DeviceController::~DeviceController() {
  // The window's teardown closes the link; this covers a window that was
  // never opened or whose teardown went without it.
  CloseSession();
  // The feed thread may still be taking the sample queue: it goes first.
  feeder.reset();
}

void DeviceController::CloseSession() {
  session.close();
  // link_close has waited for the I/O thread: no report of the closed
  // session comes after this, and a mark it left is stale.
  lostSession.store(nullptr);
}

bool DeviceController::OpenSession() {
  lostSession.store(nullptr);
  attemptStarted = std::chrono::steady_clock::now();
  session = tarvo::link::Session::open(host, &DeviceController::OnLinkOpen,
                                       &DeviceController::OnLinkLost, this);
  return static_cast<bool>(session);
}

// ---------------------------------------------------------------- connection

bool DeviceController::RequestConnection(const std::string& address) {
  if (State() != LinkStateValue::Idle) return false;
  host = address;
  appliedAddress.clear();
  if (host.empty()) return false;
  SetState(LinkStateValue::ConnectRequested);
  return true;
}

int32_t DeviceController::OnLinkOpen(LinkSession*, void* user, int32_t status) {
  auto* self = static_cast<DeviceController*>(user);
  // The status line keeps its texts; whoever holds the port is named here.
  if (status == UV_EADDRINUSE)
    std::cerr << "tarvo: " << tarvo::link::udp_port_taken_text(LINK_DATAGRAM_PORT) << std::endl;
  self->SetState(status != 0 ? LinkStateValue::LinkFailed : LinkStateValue::Opened);
  self->events.StepDue();
  return 0;
}

int32_t DeviceController::OnLinkLost(LinkSession* lost, void* user, int32_t) {
  // Only the mark and the step: everything else happens on the window thread.
  auto* self = static_cast<DeviceController*>(user);
  self->lostSession.store(lost);
  self->events.StepDue();
  return 0;
}

void DeviceController::Step() {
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
        events.ShowStatus(IDS_OPEN_FAILED);
        events.Refresh(false);
      }
      break;
    case LinkStateValue::Opened:
      StepOpened();
      break;
    case LinkStateValue::LinkFailed:
      SetState(LinkStateValue::Idle);
      CloseSession();
      serialNumber = 0;
      events.Refresh(false);
      break;
    case LinkStateValue::Connected:
      if (session && lostSession.load() == session.get()) {
        StartWaiting();
      } else if (streaming.load()) {
        events.StreamStep();
      }
      break;
    case LinkStateValue::Idle:
    case LinkStateValue::Opening:
    case LinkStateValue::Waiting:
      break;
  }
}

// Both connections are up: the settings decide whether this is a device
// the window serves.
void DeviceController::StepOpened() {
  if (!LoadSettings()) {
    // The load has put its reason into the status line.
    CloseSession();
    serialNumber = 0;
    SetState(LinkStateValue::Idle);
    events.Refresh(false);
    return;
  }
  SetState(LinkStateValue::Connected);
  events.TestSignalsReset();
  for (uint32_t m = 0; m < ModuleCount(); ++m) {
    testSelection[m] = 0;
    SendTestSignal(static_cast<int32_t>(m), 0);
  }
  events.ConnectionReady();
  events.Refresh(false);
  RegisterServerChannels();
}

void DeviceController::ResetTestSignals() {
  events.TestSignalsReset();
  for (uint32_t m = 0; m < ModuleCount(); ++m) testSelection[m] = 0;
}

// The connected device's link is lost: the stream ends here (what arrived
// before the loss still goes to the data server), the session is closed, and
// the controller waits for the device with the settings and the edits kept.
// The data server stays attached, so that one recording holds both sides of
// the gap.
void DeviceController::StartWaiting() {
  if (streaming.load()) {
    events.StopTimer(DeviceTimer::Pump);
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
  events.ShowStatus(IDS_WAITING);
  events.StartTimer(DeviceTimer::Retry);
  events.Refresh(true);
  // A device that only dropped one connection is back at once; one that
  // drops every link soon after it opens is tried only by the timer.
  if (std::chrono::steady_clock::now() - attemptStarted >=
      std::chrono::milliseconds(kRetryPeriodMs))
    RetryConnection();
}

// The step while waiting: each attempt goes Opening, then Opened or
// LinkFailed; a failed attempt waits for the next retry.
void DeviceController::StepResume(LinkStateValue state) {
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
void DeviceController::RetryConnection() {
  if (!resuming) return;
  const LinkStateValue state = State();
  if (state == LinkStateValue::Opening && std::chrono::steady_clock::now() - attemptStarted >=
                                              std::chrono::milliseconds(kRetryPeriodMs)) {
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
void DeviceController::ResumeConnection() {
  const DeviceSettings lostDevice = conf.settings();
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
  events.StopTimer(DeviceTimer::Retry);
  for (uint32_t m = 0; m < ModuleCount(); ++m)
    SendTestSignal(static_cast<int32_t>(m), testSelection[m]);
  events.ConnectionReady();
  // The server knows these channels unless the device's settings changed;
  // a registration would also put priming values into the recording.
  if (!(conf.settings() == lostDevice)) RegisterServerChannels();
  if (resumeStream) {
    // The clock restarts from the server's time in whole seconds; after a
    // short gap that can lie before the end of the lost stream, and then
    // the clock goes on from there (stream_clock.h).
    const bool started = StartStream();
    // A start that failed because the link went again is tried at the next resume.
    if (started || lostSession.load() != session.get()) resumeStream = false;
  }
  events.Refresh(false);
}

// Ends the waiting for a lost device: the controller goes idle with message.
void DeviceController::EndWaiting(unsigned messageId) {
  events.StopTimer(DeviceTimer::Retry);
  resuming = false;
  resumeStream = false;
  CloseSession();
  serialNumber = 0;
  ResetTestSignals();
  SetState(LinkStateValue::Idle);
  events.ShowStatus(messageId);
  events.Refresh(false);
}

// While waiting: discovery hearing the device again at the address
// connected to, after it was not listed there, is a reason to try at once.
// Announcements are not authenticated, so one from elsewhere moves nothing:
// any host may announce any serial number. Only the address the operator
// applied while connected is taken from one, since the device comes back
// there after its restart. The registry cannot tell a fresh announcement
// from a kept one, so a device that restarts at the same address is found
// by the retry timer.
void DeviceController::CheckDiscoveredDevice() {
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
  events.HostMoved();  // the address box follows the device
  deviceListed = true;
  RetryConnection();
}

void DeviceController::PinDevice() {
  // Forged announcements filling the registry never push out our device.
  const bool idle = State() == LinkStateValue::Idle;
  services.pinDevice(!idle && serialNumber != 0
                         ? std::optional<DeviceKey>(
                               DeviceKey{static_cast<uint32_t>(kTarvoDeviceType), serialNumber})
                         : std::nullopt);
}

void DeviceController::Disconnect() {
  const LinkStateValue state = State();
  if (state == LinkStateValue::Idle) return;
  // Ends a waiting for a lost device too.
  events.StopTimer(DeviceTimer::Retry);
  resuming = false;
  resumeStream = false;
  appliedAddress.clear();
  if (state != LinkStateValue::ConnectRequested) {
    ResetTestSignals();
    StopStream();
    if (session) {
      SendTestSignal(-1, 0);
      CloseSession();
    }
  }
  // Also cancels a request still waiting for the next step; a late open
  // report of a cancelled open finds Idle and changes nothing.
  SetState(LinkStateValue::Idle);
  events.ShowStatus(IDS_DISCONNECTED);
  events.Refresh(false);
}

// ---------------------------------------------------------------- settings

SettingsResult DeviceController::ReadDeviceSettings(bool& readFailed) {
  const tarvo::device::ConfRead read = conf.load(session.get(), host);
  readFailed = read.result == tarvo::device::ConfResult::LoadFailed;
  if (readFailed) return SettingsResult::Ok;
  if (!read.ok()) return read.check;
  serialNumber = conf.serial();
  serverTable = std::make_shared<const ServerChannelTable>(
      ServerChannelTable::Of(conf.settings(), serialNumber));
  editedSettings = conf.settings();
  return SettingsResult::Ok;
}

bool DeviceController::LoadSettings() {
  const LinkStateValue state = State();
  if (state != LinkStateValue::Opened && state != LinkStateValue::Connected) return false;
  bool readFailed = false;
  const SettingsResult result = ReadDeviceSettings(readFailed);
  if (readFailed) {
    events.ShowStatus(IDS_LOAD_FAILED);
    return false;
  }
  if (result != SettingsResult::Ok) {
    events.ShowStatus(SettingsResultMessageId(result));
    return false;
  }
  return true;
}

bool DeviceController::StoreSettings() {
  if (!Connected()) return false;
  // Sends nothing for edits equal to the device's settings (or not
  // storable); what the device then holds, the read after it shows.
  conf.store(session.get(), editedSettings);
  return true;
}

void DeviceController::ApplySettings() {
  // An address or frequency that would cut the device off is never sent;
  // the panel keeps Apply disabled for it.
  if (!Connected() || !conf.accepted() || conf.unstorable(editedSettings) != SettingsField::None)
    return;
  if (!(conf.settings() == editedSettings)) {
    // A new device address: the device comes back there after its restart.
    if (editedSettings.address != conf.settings().address)
      appliedAddress = Utf8FromWide(editedSettings.address);
    // The link refuses file requests while a stream runs.
    const bool wasStreaming = streaming.load();
    if (wasStreaming) StopStream();
    StoreSettings();
    LoadSettings();
    if (wasStreaming) StartStream();
  }
  events.Refresh(false);
  RegisterServerChannels();
}

void DeviceController::CancelSettings() {
  editedSettings = conf.settings();
  events.Refresh(false);
}

// ---------------------------------------------------------------- test signals

bool DeviceController::SendTestSignal(int32_t module, int32_t choice) {
  if (!Connected()) return false;
  const std::string command = TestCommand(module, choice);
  return tarvo::link::query(session.get(), command.c_str(), kReplyCapacity).result == 0;
}

void DeviceController::ChooseTestSignal(uint32_t module, int32_t choice) {
  if (module >= ModuleCount()) return;
  testSelection[module] = choice;
  SendTestSignal(static_cast<int32_t>(module), choice);
}

// ---------------------------------------------------------------- stream

void DeviceController::Start() {
  healthGapsCarried = 0;
  StartStream();
}

bool DeviceController::StartStream() {
  if (streaming.load()) return true;
  // Left over from an earlier stream; a loss keeps this stream's frames
  // whole. The bound holds a few seconds of this stream.
  sampleQueue.Clear(
      serverTable->enabledChannelCount,
      SampleQueue::BoundFor(serverTable->sampleRate, serverTable->enabledChannelCount));
  SyncServerClock();
  // Set before the start: the device sends only after the start message.
  streaming.store(true);
  if (link_stream_start(session.get(), &DeviceController::OnSampleBlock, this) < 0) {
    streaming.store(false);
    return false;
  }
  // The feed thread takes the queue from here on, on its own schedule.
  feeder->StartPumping(sampleQueue, serverTable);
  events.StartTimer(DeviceTimer::Pump);
  ResetStreamHealth();
  return true;
}

void DeviceController::StopStream() {
  if (!streaming.load()) return;
  events.StopTimer(DeviceTimer::Pump);
  streaming.store(false);
  link_stream_stop(session.get());
  // What the feed thread took reaches the server before the stop returns,
  // unless the server is slow: the window waits for it only briefly. What
  // is still queued is dropped at the next start.
  feeder->StopPumping(false);
  feeder->Settle();
  // The feed thread's pump cost, for measurements (scripts/soak); quiet
  // otherwise.
  if (std::getenv("TARVO_PUMP_REPORT"))
    std::fprintf(stderr, "tarvo: stream stopped: %s, %llu sample values lost\n",
                 feeder->PumpReport().c_str(), static_cast<unsigned long long>(sampleQueue.Lost()));
  events.StreamStopped();
}

int32_t DeviceController::OnSampleBlock(LinkSession* from, void* user, const int32_t* values,
                                        int32_t count, const LinkStreamMark* mark) {
  auto* self = static_cast<DeviceController*>(user);
  // The stream ends at the loss: what a broken connection still delivers
  // may follow a gap (bytes dropped with a broken frame) and would land in
  // the recording out of its time. Both callbacks run on the I/O thread,
  // so nothing after the lost report gets through.
  if (self->lostSession.load() == from) return 0;
  self->OnSamples(values, count, mark->sequence);
  return 0;
}

void DeviceController::OnSamples(const int32_t* values, int32_t count, uint32_t sequence) {
  // A block may still come once after the stop.
  if (!streaming.load()) return;
  // Every message counts, one without values too: the queue follows the
  // sequence numbers to keep the channels in place across lost messages.
  sampleQueue.Append(values, static_cast<size_t>(std::max(count, 0)), sequence);
}

// The window's part of the stream, every 10 ms: the feed thread takes the
// values itself (here only without a thread of its own); the window reports
// what the queue lost.
void DeviceController::PumpSamples() {
  feeder->Collect();
  feeder->Tick();
  ReportQueueLosses();
}

void DeviceController::ReportQueueLosses() {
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
}

void DeviceController::ResetStreamHealth() {
  healthValues = 0;
  healthGapsBase = 0;
  healthAt = std::chrono::steady_clock::now();
  if (const std::optional<LinkStreamHealth> health = ReadHealth(session.get())) {
    healthValues = health->values;
    healthGapsBase = health->gaps;
  }
}

std::optional<StreamHealthReading> DeviceController::ReadStreamHealth() {
  const std::optional<LinkStreamHealth> health = ReadHealth(session.get());
  if (!health) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (now - healthAt < kHealthMinInterval) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now - healthAt).count();
  StreamHealthReading reading;
  reading.valuesPerSecond = health->values >= healthValues
                                ? static_cast<double>(health->values - healthValues) / seconds
                                : 0.0;
  reading.gaps = healthGapsCarried + (health->gaps - healthGapsBase);
  healthValues = health->values;
  healthAt = now;
  return reading;
}

// ---------------------------------------------------------------- data server

void DeviceController::CheckDataServer() {
  feeder->Collect();
  if (feeder->State() != FeedWorker::Attachment::Detached) {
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

bool DeviceController::AttachDataServer() {
  if (feeder->State() == FeedWorker::Attachment::Attached) return true;
  return feeder->Attach(services.makeServerControl(), kServerControlId, serverTable);
}

void DeviceController::DetachDataServer() { feeder->Detach(); }

bool DeviceController::RegisterServerChannels() { return feeder->Register(serverTable); }

void DeviceController::SyncServerClock() { feeder->Sync(); }
