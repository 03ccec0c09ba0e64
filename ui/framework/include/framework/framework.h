// The window framework: a small layer of the MFC kind between the dialog's
// logic and a real window system. The dialog sees only this layer; a backend
// (ui/wx on wxWidgets, ui/memory for tests) builds the window.
//
// How a dialog is written against it
// -----------------------------------
//   #include "framework/framework.h"
//   #include "resources/resource.h"      // IDD_, IDC_, IDS_, IDI_ and TarvoResources()
//
//   class CTarvoDlg : public CDialogEx {
//    public:
//     CTarvoDlg() : CDialogEx(IDD_TARVO_DIALOG, TarvoResources()) {
//       appIcon = LoadIcon(IDR_MAINFRAME);           // needs no window
//       lampOn = LoadIcon(IDI_LAMP_ON, 16);
//     }
//    protected:
//     void DoDataExchange(CDataExchange* pDX) override {
//       CDialogEx::DoDataExchange(pDX);
//       DDX_Control(pDX, IDC_ADDRESS, address);        // CEdit
//       DDX_Control(pDX, IDC_DEVICE_LIST, deviceList); // CComboBox
//       DDX_Control(pDX, IDC_MODULE_FIRST + i, box);   // CButton (three-state)
//       DDX_Control(pDX, IDC_MODULE_LAMP_FIRST + i, lamp);  // CStatic
//     }
//     bool OnInitDialog() override {
//       CDialogEx::OnInitDialog();                      // binds the wrappers
//       SetIcon(appIcon, true); SetIcon(appIcon, false);
//       address.SetWindowText("192.168.1.100");        // sends EN_CHANGE
//       SetTimer(1100, 1100);
//       return true;
//     }
//     bool DestroyWindow() override {                  // runs before the controls go
//       Disconnect();
//       return CDialogEx::DestroyWindow();             // stops timers, destroys the window
//     }
//     void OnTimer(unsigned id) { ...; CDialogEx::OnTimer(id); }
//     void OnBnClickedConnect();
//     void OnModuleClicked(unsigned id);               // range handlers get the id
//     DECLARE_MESSAGE_MAP()
//   };
//
//   BEGIN_MESSAGE_MAP(CTarvoDlg, CDialogEx)
//     ON_WM_TIMER()
//     ON_BN_CLICKED(IDC_CONNECT, &CTarvoDlg::OnBnClickedConnect)
//     ON_EN_CHANGE(IDC_ADDRESS, &CTarvoDlg::OnEnChangeAddress)
//     ON_CBN_SELCHANGE(IDC_DEVICE_LIST, &CTarvoDlg::OnCbnSelchangeDeviceList)
//     ON_CBN_CLOSEUP(IDC_DEVICE_LIST, &CTarvoDlg::OnCbnCloseupDeviceList)
//     ON_CONTROL_RANGE(BN_CLICKED, IDC_MODULE_FIRST, IDC_MODULE_LAST, &CTarvoDlg::OnModuleClicked)
//   END_MESSAGE_MAP()
//
// Controls not bound as members: GetDlgItem(id) (any control),
// GetDlgItemAs<CComboBox>(id), CheckDlgButton, IsDlgButtonChecked,
// SetDlgItemText, GetDlgItemText.
//
// From the link's I/O thread: dialog->PostTimerMessage(1000) (thread-safe;
// dropped once the window has closed). Everything else: window thread only.
//
// Semantics the dialog may rely on, in both backends:
// - Automatic check boxes change state before BN_CLICKED is dispatched:
//   two-state and push-like boxes toggle, three-state boxes go 0 -> 1 -> 2 -> 0.
//   SetCheck, SetCurSel and the combo operations send no notification; setting
//   an edit's text sends EN_CHANGE synchronously (also when it is unchanged).
// - GetWindowText of a drop-down list is its selected item's text or empty.
// - Enter, Esc and the close box call OnOK/OnCancel, which EndDialog(IDOK /
//   IDCANCEL); then DestroyWindow runs once, with every control still there.
//   After EndDialog no operator action, timer or posted message reaches the
//   dialog; the EN_CHANGE of its own SetWindowText still does.
// - Timer ids and periods are the dialog's; SetTimer on a running id restarts it.
// - Wrappers used before OnInitDialog bound them, ids the template lacks and
//   operations a control's kind lacks throw std::logic_error.
//
// Running it: the wx backend's RunWxApplication(app, argc, argv) starts the
// window system and calls app.InitInstance(), whose dlg.DoModal() blocks until
// the dialog ends. Tests open a dialog on the memory backend with
// MemoryWindow (ui/memory) and drive it by hand. WxDialogWindow (ui/wx) opens
// a dialog without a modal loop and writes PNG pictures of it (SavePng).
#pragma once

#include "framework/controls.h"
#include "framework/dialog.h"
#include "framework/message_map.h"
#include "framework/resource_module.h"
