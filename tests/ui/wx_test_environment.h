// What every test program of the real window shares: one private X server
// and one window system per process, set up before the first test, and a
// pump of the window system's event loop.
#pragma once

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/evtloop.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ui_wx/wx_window.h"
#include "xvfb_display.h"

namespace wx_test {

// Register one per program: ::testing::AddGlobalTestEnvironment(new WxEnvironment("name")).
class WxEnvironment : public ::testing::Environment {
 public:
  explicit WxEnvironment(const char* program) : program_(program) {}
  void SetUp() override {
    display = std::make_unique<XvfbDisplay>();
    if (!display->Ready()) {
      why = "no X display for the window: " + display->Error();
      return;
    }
    static int argc = 1;
    static std::string name;
    static char* argv[] = {nullptr, nullptr};
    name = program_;
    argv[0] = name.data();
    try {
      runtime = std::make_unique<WxRuntime>(argc, argv);
    } catch (const std::exception& e) {
      why = std::string("the window system did not start: ") + e.what();
    }
  }
  void TearDown() override {
    runtime.reset();
    display.reset();
  }
  static bool Ready() { return runtime != nullptr; }
  // Why Ready() is false, for the skip message.
  static const std::string& Why() { return why; }

 private:
  std::string program_;
  static inline std::unique_ptr<XvfbDisplay> display;
  static inline std::unique_ptr<WxRuntime> runtime;
  static inline std::string why;
};

// Runs the event loop, timers included, until done() holds or the deadline
// passes; false on the deadline.
template <class Done>
bool PumpUntil(Done done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->ProcessPendingEvents();
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
      loop->YieldFor(wxEVT_CATEGORY_ALL);
    else
      wxYield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Puts a top-level window at the screen's corner, in front, and waits until
// it is shown there: pointer actions and keys then reach it.
inline bool ShowOnScreen(wxWindow* window) {
  window->Move(0, 0);
  window->Raise();
  return PumpUntil([&] { return window->IsShownOnScreen(); });
}

}  // namespace wx_test
