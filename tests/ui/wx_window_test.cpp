// The wx backend under a private X server: the main window's template as
// built, and real wx events reaching a test dialog's handlers.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/odcombo.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/uiaction.h>

#include <chrono>
#include <memory>
#include <thread>

#include "resources/resource.h"
#include "test_dialog.h"
#include "ui_wx/display_text.h"
#include "ui_wx/wx_window.h"
#include "xvfb_display.h"

namespace {

// One X server and one window system per test process.
class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    display = std::make_unique<XvfbDisplay>();
    if (!display->Ready()) return;
    static int argc = 1;
    static char name[] = "wx_window_test";
    static char* argv[] = {name, nullptr};
    try {
      runtime = std::make_unique<WxRuntime>(argc, argv);
    } catch (const std::exception&) {
    }
  }
  void TearDown() override {
    runtime.reset();
    display.reset();
  }
  static bool Ready() { return runtime != nullptr; }

 private:
  static inline std::unique_ptr<XvfbDisplay> display;
  static inline std::unique_ptr<WxRuntime> runtime;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// Runs the event loop until done() holds or a generous deadline passes.
template <class Done>
bool PumpUntil(Done done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->ProcessPendingEvents();
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop) {
      loop->YieldFor(wxEVT_CATEGORY_ALL);
    } else {
      wxYield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void Pump() {
  for (int i = 0; i < 5; ++i) wxYield();
}

// A wx assertion fails the running test instead of opening wx's own dialog.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
  ADD_FAILURE() << "wx asserted at " << file.utf8_str() << ":" << line << " in " << func.utf8_str()
                << ": " << cond.utf8_str() << " " << msg.utf8_str();
}

class WxWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WxEnvironment::Ready()) GTEST_SKIP() << "no X display for the window";
    previous = wxSetAssertHandler(FailOnAssert);
  }
  void TearDown() override {
    if (WxEnvironment::Ready()) wxSetAssertHandler(previous);
  }

 private:
  wxAssertHandler_t previous = nullptr;
};

// A dialog on the main template with no logic of its own.
class CPlainDlg : public CDialogEx {
 public:
  CPlainDlg() : CDialogEx(IDD_TARVO_DIALOG, TarvoResources()) {}
};

bool KindMatches(ControlKind kind, wxWindow* w) {
  switch (kind) {
    case ControlKind::Label: return dynamic_cast<wxStaticText*>(w) != nullptr;
    case ControlKind::Edit: {
      auto* t = dynamic_cast<wxTextCtrl*>(w);
      return t && t->IsEditable();
    }
    case ControlKind::ReadOnlyEdit: {
      auto* t = dynamic_cast<wxTextCtrl*>(w);
      return t && !t->IsEditable();
    }
    case ControlKind::DropDownList: return dynamic_cast<wxOwnerDrawnComboBox*>(w) != nullptr;
    case ControlKind::PushButton: return dynamic_cast<wxButton*>(w) != nullptr;
    case ControlKind::CheckBox: {
      auto* c = dynamic_cast<wxCheckBox*>(w);
      return c && !c->Is3State();
    }
    case ControlKind::ThreeStateBox: {
      auto* c = dynamic_cast<wxCheckBox*>(w);
      return c && c->Is3State() && c->Is3rdStateAllowedForUser();
    }
    case ControlKind::PushLikeBox: return dynamic_cast<wxToggleButton*>(w) != nullptr;
    case ControlKind::GroupBox: return dynamic_cast<wxStaticBox*>(w) != nullptr;
    case ControlKind::IconPicture: return dynamic_cast<wxStaticBitmap*>(w) != nullptr;
  }
  return false;
}

TEST_F(WxWindowTest, MainTemplateIsBuiltControlByControl) {
  CPlainDlg dlg;
  WxDialogWindow window(dlg);
  wxDialog* w = window.Window();
  ASSERT_NE(w, nullptr);
  Pump();
  EXPECT_EQ(w->GetTitle(), "Tarvo");
  EXPECT_EQ(w->GetClientSize(), w->ConvertDialogToPixels(wxSize(655, 243)));
  EXPECT_FALSE(w->HasFlag(wxRESIZE_BORDER));
  EXPECT_FALSE(w->HasFlag(wxMAXIMIZE_BOX));
  EXPECT_TRUE(w->HasFlag(wxMINIMIZE_BOX));

  const DialogTemplate& t = *TarvoResources().FindDialog(IDD_TARVO_DIALOG);
  // Children come in template order, which is the tab order.
  const wxWindowList& children = w->GetChildren();
  ASSERT_EQ(children.size(), t.controls.size());
  size_t n = 0;
  for (wxWindow* child : children) {
    const ControlTemplate& c = t.controls[n++];
    SCOPED_TRACE(std::to_string(n - 1) + ": " + std::to_string(c.id) + " " + c.caption);
    if (c.id != IDC_STATIC) {
      EXPECT_EQ(child->GetId(), static_cast<int>(c.id));
      EXPECT_EQ(w->FindWindow(static_cast<int>(c.id)), child);
    }
    EXPECT_TRUE(KindMatches(c.kind, child));
    EXPECT_EQ(child->IsShown(), c.visible);
    const wxString caption = wxString::FromUTF8(c.caption);
    if (c.kind == ControlKind::Edit || c.kind == ControlKind::ReadOnlyEdit) {
      EXPECT_EQ(static_cast<wxTextCtrl*>(child)->GetValue(), caption);
    } else if (c.kind != ControlKind::DropDownList && c.kind != ControlKind::IconPicture) {
      EXPECT_EQ(child->GetLabel(), caption);
    }
    EXPECT_EQ(child->GetPosition(), w->ConvertDialogToPixels(wxPoint(c.place.x, c.place.y)));
    const wxSize size = w->ConvertDialogToPixels(wxSize(c.place.cx, c.place.cy));
    if (c.kind == ControlKind::IconPicture) {
      EXPECT_EQ(child->GetSize(), wxSize(16, 16));  // real size
    } else if (c.kind == ControlKind::DropDownList) {
      EXPECT_EQ(child->GetSize().x, size.x);  // the height is the closed field's
    } else {
      EXPECT_EQ(child->GetSize(), size);
    }
  }
}

TEST_F(WxWindowTest, WxEventsReachTheirHandlers) {
  CTestDlg dlg;
  WxDialogWindow window(dlg);
  wxDialog* w = window.Window();
  Pump();
  dlg.log.clear();

  auto fire = [&](wxEventType type, unsigned id) {
    wxCommandEvent event(type, static_cast<int>(id));
    wxWindow* control = w->FindWindow(static_cast<int>(id));
    event.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(event);
  };
  fire(wxEVT_BUTTON, IDT_BUTTON);
  fire(wxEVT_CHECKBOX, IDT_RANGE_FIRST + 1);
  static_cast<wxOwnerDrawnComboBox*>(w->FindWindow(IDT_COMBO))->SetSelection(1);
  fire(wxEVT_COMBOBOX, IDT_COMBO);
  fire(wxEVT_COMBOBOX_DROPDOWN, IDT_COMBO);
  static_cast<wxTextCtrl*>(w->FindWindow(IDT_EDIT))->SetValue("typed");  // emits wxEVT_TEXT
  fire(wxEVT_COMBOBOX_CLOSEUP, IDT_COMBO);  // heard once the events queued before it are
  EXPECT_EQ(dlg.log, (std::vector<std::string>{"clicked 103", "range 201", "select Бета", "dropdown",
                                                "edit typed"}));
  ASSERT_TRUE(PumpUntil([&] { return dlg.log.size() == 6; }));
  EXPECT_EQ(dlg.log.back(), "closeup");

  // Window timer and a message posted from another thread.
  dlg.log.clear();
  dlg.SetTimer(7, 20);
  ASSERT_TRUE(PumpUntil([&] { return !dlg.log.empty(); }));
  dlg.KillTimer(7);
  EXPECT_EQ(dlg.log.front(), "timer 7");
  dlg.log.clear();
  std::thread([&] { dlg.PostTimerMessage(1000); }).join();
  ASSERT_TRUE(PumpUntil([&] { return !dlg.log.empty(); }));
  EXPECT_EQ(dlg.log, std::vector<std::string>{"timer 1000"});
}

TEST_F(WxWindowTest, ControlOperationsAndCueBanner) {
  CTestDlg dlg;
  WxDialogWindow window(dlg);
  wxDialog* w = window.Window();
  auto* combo = static_cast<wxOwnerDrawnComboBox*>(w->FindWindow(IDT_COMBO));
  EXPECT_EQ(combo->GetHint(), wxString::FromUTF8("(найдено: 3)"));
  EXPECT_EQ(dlg.combo.GetCurSel(), CB_ERR);
  EXPECT_EQ(dlg.combo.SetCurSel(2), 2);
  EXPECT_EQ(dlg.combo.GetWindowText(), "gamma");
  EXPECT_EQ(dlg.combo.SetCurSel(-1), CB_ERR);
  EXPECT_EQ(combo->GetSelection(), wxNOT_FOUND);
  EXPECT_EQ(dlg.combo.GetWindowText(), "");
  EXPECT_EQ(dlg.combo.FindStringExact(-1, "БЕТА"), 1);
  EXPECT_FALSE(dlg.combo.GetDroppedState());

  for (int state : {BST_CHECKED, BST_INDETERMINATE, BST_UNCHECKED}) {
    dlg.three.SetCheck(state);
    EXPECT_EQ(dlg.three.GetCheck(), state);
  }
  dlg.CheckDlgButton(IDT_TOGGLE, BST_CHECKED);
  EXPECT_TRUE(static_cast<wxToggleButton*>(w->FindWindow(IDT_TOGGLE))->GetValue());
  dlg.lamp.SetIcon(dlg.LoadIcon(IDT_ICON, 16));
  EXPECT_EQ(dlg.lamp.GetIcon(), (IconHandle{IDT_ICON, 16}));
  dlg.GetDlgItem(IDT_BUTTON).EnableWindow(false);
  EXPECT_FALSE(w->FindWindow(IDT_BUTTON)->IsEnabled());
  dlg.GetDlgItem(IDT_BUTTON).ShowWindow(SW_HIDE);
  EXPECT_FALSE(dlg.GetDlgItem(IDT_BUTTON).IsWindowVisible());
  dlg.log.clear();
  dlg.SetDlgItemText(IDT_EDIT, "same");
  dlg.SetDlgItemText(IDT_EDIT, "same");
  EXPECT_EQ(dlg.log, (std::vector<std::string>{"edit same", "edit same"}));
}

// A real click through the X server on the three-state box: the window
// system's own cycle, 0 -> 1 -> 2 -> 0, with the handler seeing the new state.
TEST_F(WxWindowTest, ThreeStateBoxCyclesOnRealClicks) {
  CTestDlg dlg;
  WxDialogWindow window(dlg);
  wxDialog* w = window.Window();
  w->Move(0, 0);
  w->Raise();
  ASSERT_TRUE(PumpUntil([&] { return w->IsShownOnScreen(); }));
  Pump();
  wxWindow* box = w->FindWindow(IDT_THREE);
  wxUIActionSimulator sim;
  dlg.log.clear();
  const char* expected[] = {"three 1", "three 2", "three 0"};
  for (size_t i = 0; i < std::size(expected); ++i) {
    const wxPoint centre = box->ClientToScreen(wxPoint(box->GetSize().x / 2, box->GetSize().y / 2));
    sim.MouseMove(centre);
    Pump();
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([&] { return dlg.log.size() > i; })) << "click " << i << " not seen";
    EXPECT_EQ(dlg.log[i], expected[i]);
  }
}

TEST_F(WxWindowTest, EnterEscapeAndCloseBoxEndThroughTheSameTeardown) {
  struct Row {
    const char* name;
    int key;  // 0: the close box
    int result;
  };
  const Row rows[] = {{"enter", WXK_RETURN, IDOK}, {"escape", WXK_ESCAPE, IDCANCEL}, {"close box", 0, IDCANCEL}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CTestDlg dlg;
    WxDialogWindow window(dlg);
    wxDialog* w = window.Window();
    w->FindWindow(IDT_EDIT)->SetFocus();
    dlg.SetDlgItemText(IDT_EDIT, "kept");
    dlg.SetTimer(5, 10);
    if (row.key) {
      wxKeyEvent key(wxEVT_CHAR_HOOK);
      key.m_keyCode = row.key;
      key.SetEventObject(w->FindWindow(IDT_EDIT));
      w->GetEventHandler()->ProcessEvent(key);
    } else {
      w->Close();
    }
    EXPECT_FALSE(window.IsOpen());
    EXPECT_EQ(dlg.destroyCalls, 1);
    EXPECT_EQ(dlg.editAtDestroy, "kept");
    EXPECT_EQ(DialogBackendAccess::Result(dlg), row.result);
    dlg.log.clear();
    Pump();
    EXPECT_EQ(dlg.log, std::vector<std::string>{});  // the timer died with the window
  }
}

TEST_F(WxWindowTest, ModalRunEndsFromAHandler) {
  CTestDlg dlg;
  WxBackend backend;
  DialogBackend::SetCurrent(&backend);
  // The first tick of timer 99 ends the dialog from inside the modal loop.
  dlg.endFromTimer = true;
  wxTheApp->CallAfter([&] { dlg.SetTimer(99, 20); });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  DialogBackend::SetCurrent(nullptr);
  EXPECT_EQ(dlg.destroyCalls, 1);
  EXPECT_FALSE(dlg.IsWindowOpen());
}


// A dialog on the main template whose drop-down lists each hold three items
// and a cue banner, log their notifications with the list's id and, as the
// main dialog does with its device list, are rebuilt when they close,
// keeping the selected text.
class CListsDlg : public CDialogEx {
 public:
  CListsDlg() : CDialogEx(IDD_TARVO_DIALOG, TarvoResources()) {}

  static std::vector<unsigned> Lists() {
    std::vector<unsigned> ids;
    for (const ControlTemplate& c : TarvoResources().FindDialog(IDD_TARVO_DIALOG)->controls)
      if (c.kind == ControlKind::DropDownList) ids.push_back(c.id);
    return ids;
  }

  std::vector<std::string> log;  // "dropdown 1003", "select 1003 b", "closeup 1003"
  std::vector<std::string> itemsAtCloseUp{"a", "b", "c"};

 protected:
  bool OnInitDialog() override {
    CDialogEx::OnInitDialog();
    for (unsigned id : Lists()) {
      CComboBox list = GetDlgItemAs<CComboBox>(id);
      for (const char* item : {"a", "b", "c"}) list.AddString(item);
      list.SetCueBanner("(пусто)");
    }
    return true;
  }
  void OnSelChange(unsigned id) { log.push_back("select " + Name(id)); }
  void OnDropDown(unsigned id) { log.push_back("dropdown " + std::to_string(id)); }
  void OnCloseUp(unsigned id) {
    log.push_back("closeup " + Name(id));
    CComboBox list = GetDlgItemAs<CComboBox>(id);
    const std::string kept = list.GetWindowText();
    list.ResetContent();
    for (const std::string& item : itemsAtCloseUp) list.AddString(item);
    const int found = list.FindStringExact(-1, kept);
    if (found != CB_ERR) list.SetCurSel(found);
  }

 private:
  // The id and, when one is selected, the selected item's text.
  std::string Name(unsigned id) const {
    const std::string text = GetDlgItemAs<CComboBox>(id).GetWindowText();
    return std::to_string(id) + (text.empty() ? "" : " " + text);
  }

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CListsDlg, CDialogEx)
  ON_CONTROL_RANGE(CBN_SELCHANGE, 0, 0xFFFF, &CListsDlg::OnSelChange)
  ON_CONTROL_RANGE(CBN_DROPDOWN, 0, 0xFFFF, &CListsDlg::OnDropDown)
  ON_CONTROL_RANGE(CBN_CLOSEUP, 0, 0xFFFF, &CListsDlg::OnCloseUp)
END_MESSAGE_MAP()

// Each drop-down list of the main template, opened by a real click on its
// field, and item "b" picked by a real click in the opened list. The dialog
// hears the drop-down, then the pick, then the close-up with the pick already
// in place, so a close-up handler that rebuilds the list keeps it, also when
// the rebuilt list is shorter. wx asserts nothing (the fixture fails on it).
TEST_F(WxWindowTest, DropDownListsOpenPickAndCloseOnRealClicks) {
  struct Row {
    const char* name;
    std::vector<std::string> itemsAtCloseUp;
    int selectionAfter;
  };
  const Row rows[] = {{"same items", {"a", "b", "c"}, 1}, {"only the pick left", {"b"}, 0}};
  const std::vector<unsigned> lists = CListsDlg::Lists();
  ASSERT_EQ(lists.size(), 3u);
  wxUIActionSimulator sim;
  auto clickAt = [&](wxWindow* on, wxPoint point) {
    sim.MouseMove(on->ClientToScreen(point));
    Pump();
    sim.MouseClick();
  };
  for (const Row& row : rows) {
    CListsDlg dlg;
    dlg.itemsAtCloseUp = row.itemsAtCloseUp;
    WxDialogWindow window(dlg);
    wxDialog* w = window.Window();
    w->Move(0, 0);
    w->Raise();
    ASSERT_TRUE(PumpUntil([&] { return w->IsShownOnScreen(); }));
    Pump();
    for (unsigned id : lists) {
      const std::string n = std::to_string(id);
      SCOPED_TRACE(std::string(row.name) + ", list " + n);
      auto* combo = static_cast<wxOwnerDrawnComboBox*>(w->FindWindow(static_cast<int>(id)));
      dlg.log.clear();
      clickAt(combo, wxPoint(combo->GetSize().x / 2, combo->GetSize().y / 2));
      ASSERT_TRUE(PumpUntil([&] { return combo->IsPopupShown(); })) << "the list did not open";
      auto* popup = static_cast<wxVListBox*>(combo->GetPopupControl()->GetControl());
      ASSERT_TRUE(PumpUntil([&] { return popup->IsShownOnScreen(); }));
      Pump();
      EXPECT_EQ(dlg.log, std::vector<std::string>{"dropdown " + n});
      const wxRect item = popup->GetItemRect(1);
      clickAt(popup, wxPoint(item.x + item.width / 2, item.y + item.height / 2));
      ASSERT_TRUE(PumpUntil([&] { return !combo->IsPopupShown() && dlg.log.size() >= 3; }))
          << "the list did not close";
      Pump();
      EXPECT_EQ(dlg.log, (std::vector<std::string>{"dropdown " + n, "select " + n + " b",
                                                    "closeup " + n + " b"}));
      EXPECT_EQ(combo->GetSelection(), row.selectionAfter);
      EXPECT_EQ(combo->GetValue(), "b");

      // Opened again (by wx's own call: for a moment after a close, wx takes
      // no click on the field) and closed with Esc: no pick, and the dialog
      // stays open.
      dlg.log.clear();
      combo->Popup();
      ASSERT_TRUE(PumpUntil([&] { return combo->IsPopupShown() && popup->IsShownOnScreen(); }));
      Pump();
      sim.Char(WXK_ESCAPE);
      ASSERT_TRUE(PumpUntil([&] { return !combo->IsPopupShown() && dlg.log.size() >= 2; }));
      Pump();
      EXPECT_TRUE(window.IsOpen());
      EXPECT_EQ(dlg.log, (std::vector<std::string>{"dropdown " + n, "closeup " + n + " b"}));
      EXPECT_EQ(combo->GetSelection(), row.selectionAfter);
    }
  }
}

// The dialog ending while one of its lists is open: the list closes with the
// window, the ended dialog hears nothing of it, and wx asserts nothing.
TEST_F(WxWindowTest, DialogEndingWithAListOpen) {
  CListsDlg dlg;
  WxDialogWindow window(dlg);
  wxDialog* w = window.Window();
  ASSERT_TRUE(PumpUntil([&] { return w->IsShownOnScreen(); }));
  auto* combo = static_cast<wxOwnerDrawnComboBox*>(w->FindWindow(IDC_DEVICE_LIST));
  // An item selected, and the list opened by a real click, so that it has
  // the keyboard focus: on losing it, the list redraws its selected item.
  dlg.GetDlgItemAs<CComboBox>(IDC_DEVICE_LIST).SetCurSel(1);
  wxUIActionSimulator sim;
  sim.MouseMove(combo->ClientToScreen(wxPoint(combo->GetSize().x / 2, combo->GetSize().y / 2)));
  Pump();
  sim.MouseClick();
  ASSERT_TRUE(PumpUntil([&] { return combo->IsPopupShown(); }));
  ASSERT_TRUE(PumpUntil([&] { return combo->GetPopupControl()->GetControl()->HasFocus(); }));
  window.Close();
  Pump();  // the window is deleted here
  EXPECT_FALSE(window.IsOpen());
  EXPECT_EQ(dlg.log, std::vector<std::string>{"dropdown " + std::to_string(IDC_DEVICE_LIST)});
}

}  // namespace

namespace focus {

// A dialog on the main template whose buttons behave as the main dialog's do
// where focus matters: Start disables itself and enables Stop, Connect
// disables itself and enables Disconnect, a module selector hides itself.
class CFocusDlg : public CDialogEx {
 public:
  CFocusDlg() : CDialogEx(IDD_TARVO_DIALOG, TarvoResources()) {}
  std::vector<std::string> log;

 protected:
  bool OnInitDialog() override {
    CDialogEx::OnInitDialog();
    GetDlgItem(IDC_STOP).EnableWindow(false);
    GetDlgItem(IDC_DISCONNECT).EnableWindow(false);
    GetDlgItem(IDC_MODULE_SELECT_FIRST).ShowWindow(SW_SHOW);
    return true;
  }
  void OnStart() {
    log.push_back("start");
    GetDlgItem(IDC_START).EnableWindow(false);
    GetDlgItem(IDC_STOP).EnableWindow(true);
  }
  void OnConnect() {
    log.push_back("connect");
    GetDlgItem(IDC_CONNECT).EnableWindow(false);
    GetDlgItem(IDC_DISCONNECT).EnableWindow(true);
  }
  void OnSelect(unsigned id) {
    log.push_back("select " + std::to_string(id));
    GetDlgItem(id).ShowWindow(SW_HIDE);
  }

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CFocusDlg, CDialogEx)
  ON_BN_CLICKED(IDC_START, &CFocusDlg::OnStart)
  ON_BN_CLICKED(IDC_CONNECT, &CFocusDlg::OnConnect)
  ON_CONTROL_RANGE(BN_CLICKED, IDC_MODULE_SELECT_FIRST, IDC_MODULE_SELECT_LAST, &CFocusDlg::OnSelect)
END_MESSAGE_MAP()

// A real click on a control whose handler disables or hides it (so the
// window system drops the focus it had), then a real Esc or Enter: the
// dialog ends with its result, once.
TEST_F(WxWindowTest, EscapeAndEnterEndTheDialogAfterTheFocusedControlIsDisabled) {
  struct Row {
    const char* name;
    unsigned control;
    int key;
    int result;
    const char* logged;
  };
  const Row rows[] = {
      {"Start, Esc", IDC_START, WXK_ESCAPE, IDCANCEL, "start"},
      {"Start, Enter", IDC_START, WXK_RETURN, IDOK, "start"},
      {"Connect, Esc", IDC_CONNECT, WXK_ESCAPE, IDCANCEL, "connect"},
      {"Connect, Enter", IDC_CONNECT, WXK_RETURN, IDOK, "connect"},
      {"hidden selector, Esc", IDC_MODULE_SELECT_FIRST, WXK_ESCAPE, IDCANCEL, "select 1300"},
      {"address box, Esc", IDC_ADDRESS, WXK_ESCAPE, IDCANCEL, nullptr},
  };
  wxUIActionSimulator sim;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CFocusDlg dlg;
    WxDialogWindow window(dlg);
    wxDialog* w = window.Window();
    w->Move(0, 0);
    w->Raise();
    ASSERT_TRUE(PumpUntil([&] { return w->IsShownOnScreen(); }));
    Pump();
    wxWindow* control = w->FindWindow(static_cast<int>(row.control));
    sim.MouseMove(control->ClientToScreen(wxPoint(control->GetSize().x / 2, control->GetSize().y / 2)));
    Pump();
    sim.MouseClick();
    if (row.logged) {
      ASSERT_TRUE(PumpUntil([&] { return !dlg.log.empty(); })) << "the click was not seen";
      Pump();
      EXPECT_EQ(dlg.log, std::vector<std::string>{row.logged});
    } else {
      ASSERT_TRUE(PumpUntil([&] { return control->HasFocus(); }));
    }
    sim.Char(row.key);
    EXPECT_TRUE(PumpUntil([&] { return !window.IsOpen(); }, std::chrono::seconds(3)))
        << "the key left the window open";
    EXPECT_EQ(DialogBackendAccess::Result(dlg), row.result);
  }
}


// Enter by real keys with the focus on a control. A push button takes it as
// its click, and once that click has disabled the button the next Enter ends
// the dialog; a module selector, a check box drawn as a button, ends the
// dialog at once and keeps its state.
TEST_F(WxWindowTest, EnterOnAFocusedControl) {
  struct Row {
    const char* name;
    unsigned control;
    std::vector<std::string> logAfterFirstEnter;
    bool openAfterFirstEnter;
  };
  const Row rows[] = {
      {"push button", IDC_START, {"start"}, true},
      {"module selector", IDC_MODULE_SELECT_FIRST, {}, false},
  };
  wxUIActionSimulator sim;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CFocusDlg dlg;
    WxDialogWindow window(dlg);
    wxDialog* w = window.Window();
    w->Move(0, 0);
    w->Raise();
    ASSERT_TRUE(PumpUntil([&] { return w->IsShownOnScreen(); }));
    wxWindow* control = w->FindWindow(static_cast<int>(row.control));
    sim.MouseMove(w->ClientToScreen(wxPoint(2, 2)));  // keys go where the pointer is
    control->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return control->HasFocus(); }));
    Pump();
    sim.Char(WXK_RETURN);
    PumpUntil([&] { return !dlg.log.empty() || !window.IsOpen(); }, std::chrono::seconds(3));
    Pump();
    EXPECT_EQ(dlg.log, row.logAfterFirstEnter);
    EXPECT_EQ(window.IsOpen(), row.openAfterFirstEnter);
    if (!window.IsOpen()) {
      EXPECT_EQ(DialogBackendAccess::Result(dlg), IDOK);
      continue;
    }
    sim.Char(WXK_RETURN);
    EXPECT_TRUE(PumpUntil([&] { return !window.IsOpen(); }, std::chrono::seconds(3)));
    EXPECT_EQ(DialogBackendAccess::Result(dlg), IDOK);
    EXPECT_EQ(dlg.log, row.logAfterFirstEnter);
  }
}

}  // namespace focus

namespace text {

// Byte strings a control must hand back unchanged: valid UTF-8, the bytes
// the settings reader keeps from a conf.xml that does not decode, and the
// forms a strict decoder refuses.
struct BytesRow {
  const char* name;
  std::string bytes;
};
const BytesRow kBytesRows[] = {
    {"empty", ""},
    {"ascii", "192.168.1.100"},
    {"cyrillic", "Подключен: Tarvo #1234"},
    {"undecodable last byte", "10.0.0.\xE9"},
    {"lone continuation", "a\x80z"},
    {"cut sequence", "\xD0"},
    {"overlong slash", "\xC0\xAF"},
    {"surrogate", "\xED\xB3\xA9"},
    {"above U+10FFFF", "\xF4\x90\x80\x80"},
    {"a byte character itself", "\xF4\x80\x83\xA9"},
    {"zero byte", std::string("a\0b", 3)},
    {"ff fe", "\xFF\xFE"},
};

bool ValidUtf8(const std::string& s) {
  const wxString w = wxString::FromUTF8(s.data(), s.size());
  return s.empty() || !w.empty();
}

TEST(DisplayTextTest, EveryByteStringComesBackAndShowsAsValidUtf8) {
  for (const BytesRow& row : kBytesRows) {
    SCOPED_TRACE(row.name);
    const std::string shown = DisplayText(row.bytes);
    EXPECT_TRUE(ValidUtf8(shown));
    EXPECT_EQ(shown.find('\0'), std::string::npos);
    EXPECT_EQ(BytesOfDisplayText(shown), row.bytes);
  }
  // Valid text shows as it is; each undecodable byte is one character.
  EXPECT_EQ(DisplayText("Подключен"), "Подключен");
  EXPECT_EQ(DisplayText("10.0.0.\xE9"), "10.0.0.\xF4\x80\x83\xA9");
  EXPECT_EQ(wxString::FromUTF8(DisplayText("\xC0\xAF")).length(), 2u);
  // An operator's edit next to a byte character keeps the byte.
  EXPECT_EQ(BytesOfDisplayText(DisplayText("10.0.0.\xE9") + "1"), "10.0.0.\xE9" "1");
}

// Each row set into each kind of control with text, and read back; the
// window system holds the text (nothing is dropped on the way) and the
// edit's own change notification reads the same bytes.
TEST_F(WxWindowTest, TextsPassThroughEveryControlUnchanged) {
  CTestDlg dlg;
  WxDialogWindow window(dlg);
  wxDialog* w = window.Window();
  const unsigned captioned[] = {IDT_EDIT, IDT_STATUS, IDT_LABEL, IDT_BUTTON, IDT_BOX};
  for (const BytesRow& row : kBytesRows) {
    SCOPED_TRACE(row.name);
    for (unsigned id : captioned) {
      SCOPED_TRACE(id);
      dlg.log.clear();
      dlg.SetDlgItemText(id, row.bytes);
      EXPECT_EQ(dlg.GetDlgItemText(id), row.bytes);
      wxWindow* control = w->FindWindow(static_cast<int>(id));
      auto* edit = dynamic_cast<wxTextCtrl*>(control);
      EXPECT_EQ((edit ? edit->GetValue() : control->GetLabel()).empty(), row.bytes.empty());
      if (id == IDT_EDIT) {
        EXPECT_EQ(dlg.log, std::vector<std::string>{"edit " + row.bytes});
      }
    }
    dlg.combo.ResetContent();
    dlg.combo.AddString("first");
    ASSERT_EQ(dlg.combo.AddString(row.bytes), 1);
    EXPECT_EQ(dlg.combo.GetLBText(1), row.bytes);
    dlg.combo.SetCurSel(1);
    EXPECT_EQ(dlg.combo.GetWindowText(), row.bytes);
    EXPECT_EQ(dlg.combo.FindStringExact(-1, row.bytes), 1);
  }

  // The operator typing behind an undecodable byte keeps it.
  dlg.SetDlgItemText(IDT_EDIT, "10.0.0.\xE9");
  dlg.log.clear();
  static_cast<wxTextCtrl*>(w->FindWindow(IDT_EDIT))->AppendText("1");  // emits wxEVT_TEXT
  EXPECT_EQ(dlg.log, std::vector<std::string>{"edit 10.0.0.\xE9" "1"});
}

}  // namespace text
