// The device controller with no window: the events it reports, in order,
// for a connection, a stream and a loss, and the requests a handler may
// make while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialog_harness.h"
#include "ui_dialog/device_controller.h"

using tarvo::discovery::DeviceKey;
using tarvo::discovery::DeviceMap;

namespace controller_test {

constexpr const char* kDevice = "127.0.0.2";

// Records every event as a word; StepDue may come from the I/O thread.
struct Recorder : DeviceEvents {
  DeviceController* device = nullptr;
  std::vector<std::string> events;
  std::atomic<int> stepsDue{0};
  std::vector<bool> requestsInHandler;  // a test command sent from ConnectionReady

  void StepDue() override { stepsDue.fetch_add(1); }
  void StartTimer(DeviceTimer t) override {
    events.push_back(t == DeviceTimer::Pump ? "start pump" : "start retry");
  }
  void StopTimer(DeviceTimer t) override {
    events.push_back(t == DeviceTimer::Pump ? "stop pump" : "stop retry");
  }
  void ShowStatus(unsigned id) override { events.push_back("status " + std::to_string(id)); }
  void ConnectionReady() override {
    events.push_back("ready");
    // Nothing is held while an event runs: a request goes through.
    requestsInHandler.push_back(device->SendTestSignal(0, 1));
  }
  void TestSignalsReset() override { events.push_back("tests off"); }
  void Refresh(bool statesOnly) override {
    events.push_back(statesOnly ? "refresh states" : "refresh");
  }
  void HostMoved() override { events.push_back("host moved"); }
  void StreamStep() override { events.push_back("stream step"); }
  void StreamStopped() override { events.push_back("stream stopped"); }
};

struct Controller : ::testing::Test {
  void SetUp() override {
    sim = StartSimulator(kDevice);
    DeviceServices services;
    services.snapshot = [](std::optional<uint32_t>&) { return std::optional<DeviceMap>(); };
    services.pinDevice = [](std::optional<DeviceKey>) {};
    services.dataServerPresent = [] { return false; };
    services.makeServerControl = FakeServerCtrl::Factory(server);
    services.feedThread = false;
    device = std::make_unique<DeviceController>(services, events);
    events.device = device.get();
  }
  void TearDown() override {
    device.reset();
    sim.reset();
  }
  // Waits for each report's request for a step and steps, until a step has
  // left Opening.
  bool StepReports() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    do {
      while (events.stepsDue.exchange(0) == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      device->Step();
    } while (device->State() == LinkStateValue::Opening);
    return true;
  }

  ServerScript server;
  Recorder events;
  std::unique_ptr<tarvo::sim::Simulator> sim;
  std::unique_ptr<DeviceController> device;
};

TEST_F(Controller, ConnectsStreamsAndWaitsForALostDeviceReportingEachStep) {
  EXPECT_FALSE(device->RequestConnection(""));
  ASSERT_TRUE(device->RequestConnection(kDevice));
  EXPECT_FALSE(device->RequestConnection(kDevice));  // only from Idle
  EXPECT_EQ(device->State(), LinkStateValue::ConnectRequested);
  EXPECT_TRUE(events.events.empty());
  device->Step();
  ASSERT_TRUE(StepReports());
  ASSERT_EQ(device->State(), LinkStateValue::Connected);
  EXPECT_EQ(events.events, (std::vector<std::string>{"tests off", "ready", "refresh"}));
  EXPECT_EQ(events.requestsInHandler, std::vector<bool>{true});
  const std::vector<std::string> commands = Commands(*sim);
  ASSERT_EQ(commands.size(), 15u);  // 14 modules off, then the handler's own
  EXPECT_EQ(commands.front(), "test.0 off");
  EXPECT_EQ(commands.back(), "test.0 sqr");

  events.events.clear();
  device->Start();
  ASSERT_TRUE(device->Streaming());
  device->Step();
  EXPECT_EQ(events.events, (std::vector<std::string>{"start pump", "stream step"}));

  // The lost report, from a thread of its own as the link makes it, only
  // asks for a step; the step starts the waiting.
  events.events.clear();
  events.stepsDue = 0;
  LinkSession* session = device->SessionHandle();
  std::thread io([&] { DeviceController::OnLinkLost(session, device.get(), 0); });
  io.join();
  EXPECT_EQ(events.stepsDue.load(), 1);
  EXPECT_TRUE(events.events.empty());
  EXPECT_EQ(device->State(), LinkStateValue::Connected);
  device->Step();
  EXPECT_TRUE(device->Resuming());
  EXPECT_TRUE(device->ResumesStream());
  EXPECT_FALSE(device->Streaming());
  ASSERT_GE(events.events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.events.begin(), events.events.begin() + 4),
            (std::vector<std::string>{"stop pump", "status " + std::to_string(IDS_WAITING),
                                      "start retry", "refresh states"}));

  // The device is still there: the next attempt resumes the stream.
  events.events.clear();
  events.stepsDue = 0;
  device->RetryConnection();
  // The open report may already be in.
  ASSERT_TRUE(device->State() == LinkStateValue::Opening ||
              device->State() == LinkStateValue::Opened);
  ASSERT_TRUE(StepReports());
  ASSERT_EQ(device->State(), LinkStateValue::Connected) << ::testing::PrintToString(events.events);
  EXPECT_TRUE(device->Streaming());
  EXPECT_FALSE(device->Resuming());
  EXPECT_EQ(events.events,
            (std::vector<std::string>{"stop retry", "ready", "start pump", "refresh"}));

  events.events.clear();
  device->Disconnect();
  EXPECT_EQ(device->State(), LinkStateValue::Idle);
  EXPECT_EQ(events.events,
            (std::vector<std::string>{"stop retry", "tests off", "stop pump", "stream stopped",
                                      "status " + std::to_string(IDS_DISCONNECTED), "refresh"}));
  EXPECT_EQ(Commands(*sim).back(), "test off");
}

}  // namespace controller_test
