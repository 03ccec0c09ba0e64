// The modal dialog and the application object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "framework/controls.h"
#include "framework/message_map.h"
#include "framework/resource_module.h"

class DialogHost;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// A modal dialog built from a template of a resource module. Derive, bind
// controls in DoDataExchange, set things up in OnInitDialog, add a message
// map, and tear down in a DestroyWindow override that ends by calling the
// base. Not copyable; lives on the stack of whoever runs it.
class CDialog {
 public:
  // parent is accepted for symmetry with other dialogs; dialogs here have none.
  CDialog(unsigned templateId, const ResourceModule& resources, CDialog* parent = nullptr);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog on the current backend until it ends; returns the result
  // given to EndDialog. std::logic_error when no backend is set.
  int DoModal();
  // Asks the dialog to end with result; DestroyWindow follows once the
  // current handler has returned.
  void EndDialog(int result);

  // Initialisation hook, run once the controls exist. The base binds the
  // wrappers (DoDataExchange); call it first. Returns true.
  virtual bool OnInitDialog();
  // Teardown hook, run once when the dialog ends, however it ends (Enter, Esc,
  // close box, EndDialog), while every control still exists. Override it, do
  // the work, then call the base, which stops the timers and destroys the
  // window. Returns false when there was no window.
  virtual bool DestroyWindow();
  // Enter and Esc; the close box is Esc. They end the dialog with IDOK and
  // IDCANCEL.
  virtual void OnOK();
  virtual void OnCancel();
  virtual void DoDataExchange(CDataExchange* pDX);

  // Window timers, window thread only. SetTimer restarts a running timer.
  // Both return false when the window is not open.
  bool SetTimer(unsigned id, unsigned periodMs);
  bool KillTimer(unsigned id);
  // Any thread: queues a timer message for id to the window thread, where it
  // reaches OnTimer like an elapsed timer. False (nothing queued) when the
  // window is not open.
  bool PostTimerMessage(unsigned id);
  // Default timer processing: nothing. Handlers end by calling it.
  void OnTimer(unsigned id);

  // The window's large (title bar, task bar) or small icon.
  void SetIcon(HICON icon, bool bigIcon);
  // A wrapper for control id of the open window; GetDlgItemAs gives one of a
  // given type (CButton, CComboBox, CStatic).
  CWnd GetDlgItem(unsigned id) const;
  template <class T>
  T GetDlgItemAs(unsigned id) const {
    GetDlgItem(id);  // checks that the control exists
    return T(Host(), id);
  }
  bool IsWindowOpen() const { return host != nullptr; }
  // Shorthands for GetDlgItem(id) as a button or any control.
  int IsDlgButtonChecked(unsigned id) const;
  void CheckDlgButton(unsigned id, int state);
  void SetDlgItemText(unsigned id, std::string_view text);
  std::string GetDlgItemText(unsigned id) const;

  // The string table: text of id, empty when there is none.
  std::string LoadString(unsigned id) const;
  // Icon id at size pixels (kLargeIconSize by default); no icon when the
  // module lacks it. Needs no window.
  HICON LoadIcon(unsigned id, int size = kLargeIconSize) const;

  unsigned GetTemplateId() const { return templateId; }

 protected:
  virtual const CMessageMap* GetMessageMap() const;
  static const CMessageMap* GetThisMessageMap();

 private:
  friend struct DialogBackendAccess;
  DialogHost& Host() const;

  const unsigned templateId;
  const ResourceModule& resources;
  DialogHost* host = nullptr;  // window thread; writes also under postLock
  std::mutex postLock;         // guards host for PostTimerMessage
  bool ended = false;
  bool closing = false;
  int result = 0;
};

// The extended dialog: the same as CDialog here.
class CDialogEx : public CDialog {
 public:
  using CDialog::CDialog;
};

// The application object: one per process. The program's entry (a backend's
// application runner) constructs nothing itself: it initialises the window
// system, makes its backend current, calls InitInstance and returns.
class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Start-up. Return false to end the process without a message loop.
  virtual bool InitInstance();

  CDialog* m_pMainWnd = nullptr;
  // Kept for the program's own reference; no restart manager exists here.
  unsigned m_dwRestartManagerSupportFlags = 0;
};
