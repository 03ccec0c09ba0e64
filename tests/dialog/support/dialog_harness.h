// The main dialog on the in-memory backend, with a registry, a data-server
// presence and data-server controls of the test's making, and helpers that
// drive the connection as the timers would. Every dispatch the harness makes
// on the window (timers, posted messages) is timed: the longest one is what
// the window thread was held up by at most.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/presence.h"
#include "fake_server_ctrl.h"
#include "link/wire.h"
#include "resources/resource.h"
#include "sim/simulator.h"
#include "ui_dialog/tarvo_dlg.h"
#include "ui_memory/memory_window.h"

inline constexpr std::chrono::milliseconds kDeadline{10000};

// What a harness takes from the real world instead of the test.
struct HarnessOptions {
  bool realDiscovery = false;  // the dialog's own discovery service
  bool realServer = false;     // real controls, present while a server runs
};

struct DialogHarness {
  ServerScript server;
  tarvo::discovery::DeviceMap devices;
  bool registryReady = true;                          // false: the registry's version is still 0
  bool markerPresent = false;                         // the data server's presence marker
  std::optional<tarvo::discovery::DeviceKey> pinned;  // the device the window keeps in the registry
  std::unique_ptr<CTarvoDlg> dlg;
  std::unique_ptr<MemoryWindow> window;

  explicit DialogHarness(HarnessOptions options = {}) {
    TarvoDlgServices services;
    if (!options.realDiscovery) {
      services.deferDiscovery = true;
      services.snapshot =
          [this](std::optional<uint32_t>& last) -> std::optional<tarvo::discovery::DeviceMap> {
        if (!registryReady) return std::nullopt;
        last = 1;
        return devices;
      };
      services.pinDevice = [this](std::optional<tarvo::discovery::DeviceKey> key) { pinned = key; };
    }
    if (options.realServer) {
      services.dataServerPresent = [] { return tarvo::bridge::DataServerPresent(); };
    } else {
      services.dataServerPresent = [this] { return markerPresent; };
      services.makeServerControl = FakeServerCtrl::Factory(server);
      // The scripted control records into server, which the test reads on
      // this thread: its calls run here, as they are made.
      services.feedThread = false;
    }
    dlg = std::make_unique<CTarvoDlg>(std::move(services));
    window = std::make_unique<MemoryWindow>(*dlg);
  }
  ~DialogHarness() {
    window.reset();  // closes the dialog first
    dlg.reset();
  }

  // The longest timed dispatch so far, and what it was ("timer 1000", ...).
  std::chrono::steady_clock::duration longestCall{};
  std::string longestWhat;

  // Runs call as one dispatch on the window thread and times it.
  template <class Call>
  auto Timed(const std::string& what, Call call) {
    const auto begun = std::chrono::steady_clock::now();
    auto result = call();
    const auto took = std::chrono::steady_clock::now() - begun;
    if (took > longestCall) {
      longestCall = took;
      longestWhat = what;
    }
    return result;
  }
  bool Fire(unsigned timer) {
    return Timed("timer " + std::to_string(timer), [&] { return window->FireTimer(timer); });
  }
  size_t RunPostedTimed() {
    return Timed("posted message", [&] { return window->RunPosted(); });
  }
  double LongestCallMs() const {
    return std::chrono::duration<double, std::milli>(longestCall).count();
  }

  // Runs the window as its event loop would, on this thread: every running
  // timer fires when its period has passed since it last fired (or since it
  // was first seen running), posted messages run as soon as they are
  // there. Returns once done() holds, false at the deadline.
  template <class Done>
  bool RunUntil(Done done, std::chrono::milliseconds deadline = kDeadline) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + deadline;
    while (!done()) {
      const auto now = Clock::now();
      if (now > until) return false;
      if (window->PostedCount() > 0) RunPostedTimed();
      for (const auto& [id, period] : std::map<unsigned, unsigned>(window->Timers())) {
        auto [due, fresh] = nextDue.try_emplace(id, now + std::chrono::milliseconds(period));
        if (!fresh && now >= due->second) {
          due->second = now + std::chrono::milliseconds(period);
          Fire(id);
        }
      }
      // Timers that stopped start their period afresh when set again.
      for (auto it = nextDue.begin(); it != nextDue.end();)
        it = window->Timers().count(it->first) ? std::next(it) : nextDue.erase(it);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  const MemoryControl& Control(unsigned id) const { return window->Control(id); }
  LinkStateValue State() const { return dlg->State(); }
  std::string Status() const { return Control(IDC_STATUS).text; }

  // Waits for the open report's posted step and runs it, with any other
  // posted step, until the machine has left Opening.
  bool RunReport() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    do {
      while (window->PostedCount() == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      RunPostedTimed();
    } while (State() == LinkStateValue::Opening);
    return true;
  }

  // Types the address, clicks connect and steps the machine until it
  // settles; returns where it ended.
  LinkStateValue Connect(const std::string& address) {
    // Steps posted by an earlier session (its lost report, say) find
    // nothing to do; they must not pass for this open's report.
    RunPostedTimed();
    window->Type(IDC_ADDRESS, address);
    window->Click(IDC_CONNECT);
    Fire(CTarvoDlg::kConnectionTimer);
    // Once link_open gave a session its report comes, possibly already.
    if (State() != LinkStateValue::Idle) {
      EXPECT_TRUE(RunReport());
    }
    return State();
  }

  // Fires timer until done() or the deadline.
  template <class Done>
  bool FireUntil(unsigned timer, Done done, std::chrono::milliseconds deadline = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      Fire(timer);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The link's lost report for the current session, made as the link makes
  // it (from a thread of its own), and the step it posts, run. For tests
  // whose device cannot make the link notice by itself.
  void ReportLost() {
    LinkSession* session = dlg->SessionHandle();
    std::thread io([&] { DeviceController::OnLinkLost(session, &dlg->Device(), 0); });
    io.join();
    RunPostedTimed();
  }

 private:
  std::map<unsigned, std::chrono::steady_clock::time_point> nextDue;  // RunUntil's timers
};

// A simulated device on address, started; conf empty for the built-in one.
inline std::unique_ptr<tarvo::sim::Simulator> StartSimulator(
    const std::string& address, std::string conf = {},
    tarvo::sim::SampleFormat format = tarvo::sim::SampleFormat::I4) {
  tarvo::sim::Options options;
  options.address = address;
  options.conf = std::move(conf);
  options.format = format;
  auto sim = std::make_unique<tarvo::sim::Simulator>(options);
  EXPECT_EQ(sim->start(), 0);
  return sim;
}

// The built-in conf.xml with one element's text replaced.
inline std::string ConfWith(const std::string& element, const std::string& text) {
  std::string conf = tarvo::sim::default_conf();
  const std::string open = "<" + element + ">";
  const size_t a = conf.find(open);
  const size_t b = conf.find("</" + element + ">", a);
  if (a == std::string::npos || b == std::string::npos) return conf;
  conf.replace(a + open.size(), b - a - open.size(), text);
  return conf;
}

// The text commands the device has received, in order.
inline std::vector<std::string> Commands(const tarvo::sim::Simulator& sim) {
  std::vector<std::string> commands;
  for (const tarvo::sim::ReceivedMessage& m : sim.state().received) {
    if (m.header.code != tarvo::link::wire::kDC) continue;
    auto block = tarvo::link::wire::ref_block(m.payload, 0, tarvo::link::wire::BlockKind::Text);
    commands.emplace_back(block ? std::string(block->begin(), block->end() - 1) : std::string());
  }
  return commands;
}
