// The test dialog's template, resources and message map (see test_dialog.h).
#include "test_dialog.h"

#include <cstdint>
#include <map>
#include <utility>

// Builds the test resources in memory, once, on the first call; later calls return the same
// module, which CTestDlg's constructor takes along with IDT_TEMPLATE. Notifications pass through
// the message map to handlers that append to log, so a test can compare what arrived and in which
// order. OnInitDialog and DestroyWindow work through the members bound in DoDataExchange, so they
// need the binding done and the controls still there.
const ResourceModule& TestResources() {
  static const ResourceModule module = [] {
    ResourceModule m;
    DialogTemplate t;
    t.id = IDT_TEMPLATE;
    t.caption = "Проба";
    t.cx = 200;
    t.cy = 120;
    using K = ControlKind;
    // The fifth field is the initial visibility: IDT_RANGE_LAST starts hidden, which the tests
    // check. IDT_LAMP spells out true only to reach the icon identifier behind it.
    t.controls = {
        {IDT_LABEL, K::Label, "Метка", {4, 4, 40, 8}},
        {IDT_EDIT, K::Edit, "", {50, 4, 60, 13}},
        {IDT_STATUS, K::ReadOnlyEdit, "", {120, 4, 70, 12}},
        {IDT_COMBO, K::DropDownList, "", {4, 22, 80, 40}},
        {IDT_BUTTON, K::PushButton, "Кнопка", {90, 22, 50, 14}},
        {IDC_STATIC, K::GroupBox, "Группа", {2, 40, 196, 60}},
        {IDT_BOX, K::CheckBox, "box", {6, 50, 40, 10}},
        {IDT_THREE, K::ThreeStateBox, "", {50, 50, 20, 10}},
        {IDT_TOGGLE, K::PushLikeBox, "...", {80, 50, 30, 10}},
        {IDT_LAMP, K::IconPicture, "", {120, 50, 20, 20}, true, IDT_ICON},
        {IDT_RANGE_FIRST, K::CheckBox, "r0", {6, 66, 30, 10}},
        {IDT_RANGE_FIRST + 1, K::CheckBox, "r1", {40, 66, 30, 10}},
        {IDT_RANGE_LAST, K::CheckBox, "r2", {74, 66, 30, 10}, false},
        {IDT_UNMAPPED, K::PushButton, "none", {6, 82, 40, 14}},
        {IDT_END, K::PushButton, "end", {50, 82, 40, 14}},
    };
    m.dialogs.push_back(std::move(t));
    m.strings[IDT_STRING] = "строка";
    // Four bytes a pixel: 16 * 16 * 4 = 1024 bytes, each 0xFF.
    IconImage image{16, std::vector<uint8_t>(16 * 16 * 4, 0xFF)};
    m.icons.push_back({IDT_ICON, {image}});
    return m;
  }();
  return module;
}

// IDT_UNMAPPED has no entry, so that a test can see its click leave the log empty.
BEGIN_MESSAGE_MAP(CTestDlg, CDialogEx)
ON_WM_TIMER()
ON_EN_CHANGE(IDT_EDIT, &CTestDlg::OnEditChange)
ON_CBN_SELCHANGE(IDT_COMBO, &CTestDlg::OnComboSelChange)
ON_CBN_DROPDOWN(IDT_COMBO, &CTestDlg::OnComboDropDown)
ON_CBN_CLOSEUP(IDT_COMBO, &CTestDlg::OnComboCloseUp)
ON_BN_CLICKED(IDT_BUTTON, &CTestDlg::OnButton)
ON_BN_CLICKED(IDT_BOX, &CTestDlg::OnBox)
ON_BN_CLICKED(IDT_THREE, &CTestDlg::OnThree)
ON_BN_CLICKED(IDT_TOGGLE, &CTestDlg::OnToggle)
ON_BN_CLICKED(IDT_END, &CTestDlg::OnEnd)
ON_CONTROL_RANGE(BN_CLICKED, IDT_RANGE_FIRST, IDT_RANGE_LAST, &CTestDlg::OnRange)
// Shadowed by the single entry above: the first match wins.
ON_CONTROL_RANGE(BN_CLICKED, IDT_BUTTON, IDT_BUTTON, &CTestDlg::OnRange)
END_MESSAGE_MAP()

void CTestDlg::DoDataExchange(CDataExchange* pDX) {
  CDialogEx::DoDataExchange(pDX);
  DDX_Control(pDX, IDT_EDIT, edit);
  DDX_Control(pDX, IDT_COMBO, combo);
  DDX_Control(pDX, IDT_THREE, three);
  DDX_Control(pDX, IDT_LAMP, lamp);
}

bool CTestDlg::OnInitDialog() {
  CDialogEx::OnInitDialog();
  combo.AddString("alpha");
  combo.AddString("Бета");
  combo.AddString("gamma");
  combo.SetCueBanner("(найдено: 3)");
  // Setting an edit's text notifies at once, so the log already holds "edit start" when a test
  // gets the dialog.
  edit.SetWindowText("start");
  return true;
}

bool CTestDlg::DestroyWindow() {
  ++destroyCalls;
  // Read before the text is replaced below; afterwards it would give textAtDestroy instead.
  editAtDestroy = edit.GetWindowText();
  // The dialog's own change still notifies while it tears down.
  if (!textAtDestroy.empty()) edit.SetWindowText(textAtDestroy);
  // The base call comes last because the lines above still need the live edit control.
  return CDialogEx::DestroyWindow();
}

void CTestDlg::OnTimer(unsigned id) {
  log.push_back("timer " + std::to_string(id));
  // The tick is logged before the dialog ends, and timer 99 is an ordinary timer unless
  // endFromTimer is set.
  if (id == 99 && endFromTimer) EndDialog(IDCANCEL);
  CDialogEx::OnTimer(id);
}
