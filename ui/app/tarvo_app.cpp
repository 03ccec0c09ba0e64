#include "tarvo_app.h"

#include "ui_dialog/tarvo_dlg.h"

namespace {
// Restart only: no recovery, no autosave.
constexpr unsigned kRestartOnly = 1;
}  // namespace

CTarvoApp::CTarvoApp() { m_dwRestartManagerSupportFlags = kRestartOnly; }

bool CTarvoApp::InitInstance() {
  CWinApp::InitInstance();
  CTarvoDlg dlg;
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  // The process ends here; there is no message loop of the application's own.
  return false;
}
