// Writes a PNG of the main window's template as the wx backend builds it:
//   ui_snapshot OUT.png [all]
// With "all", every control is shown, as on a connected device with module C
// selected, to check the layout. Starts its own X server when DISPLAY is unset.
#include <cstdio>
#include <string>

#include "resources/resource.h"
#include "ui_wx/wx_window.h"
#include "xvfb_display.h"

namespace {

// Fills the main dialog with sample values and saves its picture, without running a modal loop.
// OnInitDialog does the filling: a few fields in the plain case, and with "all" also the module,
// channel and analogue controls. main sets up the display, then the wx runtime, then the dialog
// and its window, each relying on the one before.
class CPreviewDlg : public CDialogEx {
 public:
  explicit CPreviewDlg(bool all) : CDialogEx(IDD_TARVO_DIALOG, TarvoResources()), all(all) {}

 protected:
  bool OnInitDialog() override {
    CDialogEx::OnInitDialog();
    SetIcon(LoadIcon(IDR_MAINFRAME), true);
    SetDlgItemText(IDC_ADDRESS, "192.168.1.100");
    GetDlgItemAs<CComboBox>(IDC_DEVICE_LIST).SetCueBanner("(найдено: 0)");
    if (!all) return true;
    SetDlgItemText(IDC_STATUS, "Подключен: Tarvo #1234");
    for (unsigned id : {IDC_SERIAL, IDC_SERIAL_LABEL, IDC_TRIM, IDC_TRIM_LABEL})
      GetDlgItem(id).ShowWindow(SW_HIDE);
    for (unsigned i = 0; i < kModuleBoxes; ++i) {
      GetDlgItem(IDC_MODULE_FIRST + i).ShowWindow(SW_SHOW);
      GetDlgItem(IDC_MODULE_LAMP_FIRST + i).ShowWindow(SW_SHOW);
      GetDlgItem(IDC_MODULE_SELECT_FIRST + i).ShowWindow(SW_SHOW);
      // Cycles through the three check states: modules 0, 1 and 2 get unchecked, checked and
      // indeterminate, and module 3 starts again.
      CheckDlgButton(IDC_MODULE_FIRST + i, i % 3);
      for (unsigned j = 0; j < kChannelRows; ++j) {
        // Channel identifiers run on from module to module, so row 1 of module 2 is at offset 2 *
        // kChannelRows + 1.
        const unsigned k = i * kChannelRows + j;
        GetDlgItem(IDC_CHANNEL_FIRST + k).ShowWindow(SW_SHOW);
        GetDlgItem(IDC_CHANNEL_LAMP_FIRST + k).ShowWindow(SW_SHOW);
        // The box agrees with the lamp set below: k = 3 is unchecked with the lamp off, k = 4
        // checked with it on, k = 5 checked with the ICP lamp.
        CheckDlgButton(IDC_CHANNEL_FIRST + k, (k % 3) != 0);
        GetDlgItemAs<CStatic>(IDC_CHANNEL_LAMP_FIRST + k)
            .SetIcon(LoadIcon(k % 3 == 0   ? IDI_LAMP_OFF
                              : k % 3 == 1 ? IDI_LAMP_ON
                                           : IDI_LAMP_ICP,
                              16));
      }
    }
    // Offset 2 is the third module, matching the "C (03)" caption.
    CheckDlgButton(IDC_MODULE_SELECT_FIRST + 2, BST_CHECKED);
    SetDlgItemText(IDC_ANALOGUE_GROUP, "C (03)");
    // These controls exist once per row, not per module, so j alone is the offset.
    for (unsigned j = 0; j < kChannelRows; ++j) {
      GetDlgItem(IDC_ICP_FIRST + j).ShowWindow(SW_SHOW);
      GetDlgItem(IDC_GAIN_FIRST + j).ShowWindow(SW_SHOW);
    }
    auto frequency = GetDlgItemAs<CComboBox>(IDC_FREQUENCY);
    auto test = GetDlgItemAs<CComboBox>(IDC_TEST);
    for (const char* f : {"25 кГц", "50 кГц", "100 кГц", "200 кГц", "400 кГц"})
      frequency.AddString(f);
    // Selection is by position, so the strings must be added first; 0 picks "25 кГц".
    frequency.SetCurSel(0);
    for (const char* t : {"откл", "меандр", "50 Ом", "минус"}) test.AddString(t);
    test.SetCurSel(1);
    SetDlgItemText(IDC_NEW_ADDRESS, "192.168.1.100");
    GetDlgItem(IDC_APPLY).EnableWindow(false);
    GetDlgItem(IDC_CANCEL).EnableWindow(false);
    GetDlgItem(IDC_STOP).EnableWindow(false);
    return true;
  }

 private:
  bool all;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ui_snapshot OUT.png [all]\n");
    return 2;
  }
  // Locals are destroyed in reverse order, so the display declared first outlives the runtime and
  // the window that use it.
  XvfbDisplay display;
  if (!display.Ready()) {
    std::fprintf(stderr, "ui_snapshot: %s\n", display.Error().c_str());
    return 1;
  }
  // A count of 1 presents only the program name to wx, keeping OUT.png and "all" out of its
  // arguments.
  int wxArgc = 1;
  WxRuntime runtime(wxArgc, argv);
  CPreviewDlg dlg(argc > 2 && std::string(argv[2]) == "all");
  WxDialogWindow window(dlg);
  // Exit status 0 means the picture was saved, 1 that the display or the saving failed, and 2 a
  // missing argument.
  return window.SavePng(argv[1]) ? 0 : 1;
}
