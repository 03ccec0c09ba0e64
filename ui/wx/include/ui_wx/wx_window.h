// The wxWidgets (GTK) backend: builds a dialog's template as a real window,
// control by control in dialog units, and runs it.
#pragma once

#include <memory>
#include <string>

#include "framework/dialog.h"
#include "framework/host.h"

class wxDialog;

// The window system for the life of a process: initialises wxWidgets and GTK
// with a GUI application object. One per process; std::runtime_error when
// there is no display.
class WxRuntime {
 public:
  WxRuntime(int& argc, char** argv);
  ~WxRuntime();
  WxRuntime(const WxRuntime&) = delete;
  WxRuntime& operator=(const WxRuntime&) = delete;
};

// Runs modal dialogs as wx dialogs.
class WxBackend final : public DialogBackend {
 public:
  int RunModal(CDialog& dialog) override;
};

// The program's entry: starts the window system, makes a WxBackend current,
// runs app.InitInstance() and returns 0 (1 when the window system cannot
// start).
int RunWxApplication(CWinApp& app, int argc, char** argv);

// One dialog built as a wx window. The constructor builds every control of
// the template, opens the dialog (OnInitDialog) and shows the window without
// a modal loop, so that tests and screenshots can drive it; RunModal then
// runs the loop until the dialog ends. The destructor closes the dialog (its
// DestroyWindow) if it is still open.
class WxDialogWindow {
 public:
  explicit WxDialogWindow(CDialog& dialog);
  ~WxDialogWindow();
  WxDialogWindow(const WxDialogWindow&) = delete;
  WxDialogWindow& operator=(const WxDialogWindow&) = delete;

  // Runs the modal loop until the dialog ends, closes it, returns its result.
  int RunModal();
  // Closes the dialog as the close box does.
  void Close();
  bool IsOpen() const;
  // The wx window, null once closed.
  wxDialog* Window() const;
  // Writes what the window's client area shows as a PNG file; false on
  // failure. Processes pending events first so that the picture is current.
  bool SavePng(const std::string& path) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl;
};
