// Start-up of wxWidgets without its own main loop: the program's start-up
// operation runs the dialog modally and returns, and the process ends.
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <stdexcept>

#include "ui_wx/wx_window.h"
#include "wx_idle.h"

namespace {

class TarvoWxApp : public wxApp {
 public:
  bool OnInit() override {
    wxInitAllImageHandlers();
    // Nothing of ours handles idle or update-UI events. Sent to every one of
    // the window's controls after each event (the pump's timer alone brings
    // a hundred a second), they only cost time on the window thread.
    wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
    wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
    return true;
  }

  // The timer's wake comes at once after its handler, on the window thread,
  // with nothing in between; wakes from other threads (events they queue)
  // never count as a tick's.
  void WakeUpIdle() override {
    if (wxIsMainThread() && quietTick) {
      quietTick = false;
      return;
    }
    wxApp::WakeUpIdle();
  }

  bool quietTick = false;  // window thread only
};

}  // namespace

void WxTickChangedNothing() {
  if (auto* app = dynamic_cast<TarvoWxApp*>(wxTheApp)) app->quietTick = true;
}

WxRuntime::WxRuntime(int& argc, char** argv) {
  wxApp::SetInstance(new TarvoWxApp);
  if (!wxEntryStart(argc, argv)) throw std::runtime_error("the window system could not start");
  if (!wxTheApp->CallOnInit()) {
    wxEntryCleanup();
    throw std::runtime_error("the window system could not start");
  }
}

WxRuntime::~WxRuntime() {
  wxTheApp->OnExit();
  wxEntryCleanup();
}

int RunWxApplication(CWinApp& app, int argc, char** argv) {
  try {
    WxRuntime runtime(argc, argv);
    WxBackend backend;
    DialogBackend::SetCurrent(&backend);
    app.InitInstance();
    DialogBackend::SetCurrent(nullptr);
  } catch (const std::runtime_error&) {
    return 1;
  }
  return 0;
}
