// One suite of the window framework's contract, written once against the
// framework and run on every backend. A backend joins it with a driver: how
// to open a dialog in its window, act as the operator, let time pass, and
// read what the window itself shows past the framework. The cases live in
// window_conformance.cpp; each backend's test program instantiates them
// with its own driver (INSTANTIATE_TEST_SUITE_P over WindowConformance and
// DialogLifeConformance).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "test_dialog.h"

namespace conformance {

// One backend's window, driven the way a test needs it. A driver holds at
// most one open window. Operator actions on a closed window do nothing.
class WindowDriver {
 public:
  virtual ~WindowDriver() = default;

  // ---- The window's life.
  // Opens dialog in a window of this backend without a modal loop; its
  // OnInitDialog has run when Open returns.
  virtual void Open(CDialog& dialog) = 0;
  // Takes the window down as its owner going away does (the close box).
  virtual void Discard() = 0;
  // True while the window opened by Open is there.
  virtual bool IsOpen() const = 0;
  // Makes this backend current, runs dialog.DoModal(), and runs script once
  // inside the modal loop, acting on that window; returns DoModal's result.
  // The script should end the dialog; a dialog it leaves open fails the test
  // and is cancelled.
  virtual int RunModal(CDialog& dialog, const std::function<void()>& script) = 0;

  // ---- The operator. Each acts as the window system would on the
  // operator's action, short of a real pointer or keyboard.
  // Buttons and check boxes: the window's own state change, then BN_CLICKED.
  virtual void Click(unsigned id) = 0;
  // Drop-down lists: open the list, pick item index in it, close it.
  virtual void DropDown(unsigned id) = 0;
  virtual void Choose(unsigned id, int index) = 0;
  virtual void CloseUp(unsigned id) = 0;
  // Edit boxes: replace the whole text, or add text at its end.
  virtual void Type(unsigned id, std::string_view text) = 0;
  virtual void TypeAtEnd(unsigned id, std::string_view text) = 0;
  virtual void PressEnter() = 0;
  virtual void PressEscape() = 0;
  virtual void CloseBox() = 0;
  // Sends event from control id as the control would, with no state change.
  virtual void Notify(ControlEvent event, unsigned id) = 0;

  // ---- Time. The window delivers elapsed timers and posted messages only
  // while one of these runs.
  // Runs until done() holds, or a generous deadline; returns done().
  virtual bool RunUntil(const std::function<bool()>& done) = 0;
  // Runs for a while: long enough for anything due to arrive.
  virtual void RunFor(std::chrono::milliseconds time) = 0;

  // ---- What the window itself shows, read past the framework.
  // A control's text as the window system holds it: the same bytes as set
  // where they are valid UTF-8, and never empty when the set text was not.
  virtual std::string ShownText(unsigned id) const = 0;
  virtual std::string CueBanner(unsigned id) const = 0;
  virtual int ShownCheck(unsigned id) const = 0;
  virtual int ShownSelection(unsigned id) const = 0;
  virtual bool ShownEnabled(unsigned id) const = 0;
  virtual bool ShownVisible(unsigned id) const = 0;
};

// A backend for the suites: its name (for test names) and its driver; make
// returns null when the backend cannot run here (no display), which skips
// the case.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<WindowDriver>()> make;
};

// Test names and listings show the backend by its name.
inline void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }
// Test names carry the backend's name.
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.name;
}

// Byte strings a control must hand back unchanged: valid UTF-8, the bytes
// the settings reader keeps from a conf.xml that does not decode, and the
// forms a strict decoder refuses.
struct BytesRow {
  const char* name;
  std::string bytes;
  bool validUtf8;  // shown by the window system exactly as set
};
extern const std::vector<BytesRow> kBytesRows;

// Cases on the test dialog, opened before each case and closed after it.
class WindowConformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Declared before the driver, so that the window goes first.
  CTestDlg dlg;
  std::unique_ptr<WindowDriver> driver;
};

// Cases on the dialog's life: each opens and ends dialogs of its own.
class DialogLifeConformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<WindowDriver> driver;
};

}  // namespace conformance
