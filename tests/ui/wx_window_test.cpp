// The wx backend under a private X server: the shared conformance suite run
// on it through a driver, the main window's template as built, and what only
// a real X server does (pointer clicks and key presses through it, focus,
// lists opened and picked by the pointer).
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

#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "resources/resource.h"
#include "test_dialog.h"
#include "ui_wx/display_text.h"
#include "ui_wx/wx_window.h"
#include "window_conformance.h"
#include "wx_test_environment.h"

namespace {

using wx_test::PumpUntil;
using wx_test::ShowOnScreen;
using wx_test::WxEnvironment;

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new WxEnvironment("wx_window_test"));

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
    if (!WxEnvironment::Ready()) GTEST_SKIP() << WxEnvironment::Why();
    previous = wxSetAssertHandler(FailOnAssert);
  }
  void TearDown() override {
    if (WxEnvironment::Ready()) wxSetAssertHandler(previous);
  }

 private:
  wxAssertHandler_t previous = nullptr;
};

// ---- The conformance suite on wx.

// The toolkit's own click of a button widget (push, check or toggle): the
// widget changes its state and signals as on a pointer click, and wx turns
// that into its event, without a pointer through the X server. Looked up in
// the process, which has the toolkit loaded through wx.
void ToolkitClick(wxWindow* control) {
  using Clicked = void (*)(void*);
  static const auto clicked = reinterpret_cast<Clicked>(dlsym(RTLD_DEFAULT, "gtk_button_clicked"));
  ASSERT_NE(clicked, nullptr) << "the toolkit's button click is not in the process";
  clicked(control->GetHandle());
}

// GTK reports misuse, such as a call on a widget already destroyed, as
// criticals and warnings in GLib's log, which do not stop the program; the
// shared suite fails on them. GLib's log levels, as its header has them.
using LogHandler = void (*)(const char* domain, int level, const char* message, void* data);
using SetLogHandler = LogHandler (*)(LogHandler handler, void* data);
constexpr int kLogCritical = 1 << 3;
constexpr int kLogWarning = 1 << 4;

void FailOnToolkitWarning(const char* domain, int level, const char* message, void*) {
  if (level & (kLogCritical | kLogWarning))
    ADD_FAILURE() << "the toolkit warned: " << (domain ? domain : "") << ": " << message;
}

SetLogHandler ToolkitLogHandlerSetter() {
  static const auto set =
      reinterpret_cast<SetLogHandler>(dlsym(RTLD_DEFAULT, "g_log_set_default_handler"));
  return set;
}

// The wx window as the shared suite drives it: operator actions are what the
// toolkit and wx do on them, short of the X server's pointer and keyboard;
// time passes in the event loop.
class WxDriver final : public conformance::WindowDriver {
 public:
  WxDriver() : previous(wxSetAssertHandler(FailOnAssert)) {
    if (SetLogHandler set = ToolkitLogHandlerSetter()) {
      previousLog = set(FailOnToolkitWarning, nullptr);
    } else {
      ADD_FAILURE() << "GLib's log is not in the process";
    }
  }
  ~WxDriver() override {
    Discard();
    if (SetLogHandler set = ToolkitLogHandlerSetter()) set(previousLog, nullptr);
    wxSetAssertHandler(previous);
  }

  void Open(CDialog& dialog) override {
    Discard();
    owned = std::make_unique<WxDialogWindow>(dialog);
    Pump();
  }
  void Discard() override {
    if (!owned) return;
    owned.reset();
    Pump();  // the closed window is deleted here
  }
  bool IsOpen() const override { return owned && owned->IsOpen(); }

  int RunModal(CDialog& dialog, const std::function<void()>& script) override {
    WxBackend backend;
    DialogBackend::SetCurrent(&backend);
    // A dialog that ends in OnInitDialog has no modal loop; its script then
    // never runs, also not in a later test's loop.
    auto running = std::make_shared<bool>(true);
    wxTheApp->CallAfter([&, running] {
      if (!*running) return;
      for (wxWindow* top : wxTopLevelWindows) {
        auto* candidate = dynamic_cast<wxDialog*>(top);
        if (candidate && candidate->IsModal()) modal = candidate;
      }
      modalDialog = &dialog;
      if (!modal) ADD_FAILURE() << "no modal window";
      script();
      if (!DialogBackendAccess::Ended(dialog)) {
        ADD_FAILURE() << "the script left the dialog open";
        DialogBackendAccess::Cancel(dialog);
      }
    });
    const int result = dialog.DoModal();
    *running = false;
    DialogBackend::SetCurrent(nullptr);
    modal = nullptr;
    modalDialog = nullptr;
    Pump();
    return result;
  }

  void Click(unsigned id) override {
    if (wxWindow* control = Control(id)) ToolkitClick(control);
  }
  void DropDown(unsigned id) override {
    wxOwnerDrawnComboBox* combo = Combo(id);
    if (!combo) return;
    combo->Popup();
    EXPECT_TRUE(PumpUntil([&] { return combo->IsPopupShown(); })) << "the list did not open";
  }
  // What a pick in the open list does: the selection, then its event.
  void Choose(unsigned id, int index) override {
    wxOwnerDrawnComboBox* combo = Combo(id);
    if (!combo) return;
    combo->SetSelection(index);
    wxCommandEvent event(wxEVT_COMBOBOX, static_cast<int>(id));
    event.SetInt(index);
    event.SetString(combo->GetString(static_cast<unsigned>(index)));
    Fire(combo, event);
  }
  void CloseUp(unsigned id) override {
    if (wxOwnerDrawnComboBox* combo = Combo(id)) combo->Dismiss();
  }
  // SetValue and AppendText change the text as typing does, with its event.
  void Type(unsigned id, std::string_view text) override {
    if (wxTextCtrl* edit = Edit(id)) edit->SetValue(Shown(text));
  }
  void TypeAtEnd(unsigned id, std::string_view text) override {
    if (wxTextCtrl* edit = Edit(id)) edit->AppendText(Shown(text));
  }
  void PressEnter() override { Key(WXK_RETURN); }
  void PressEscape() override { Key(WXK_ESCAPE); }
  void CloseBox() override {
    if (wxDialog* w = Window()) w->Close();
  }
  void Notify(ControlEvent event, unsigned id) override {
    wxWindow* control = Control(id);
    if (!control) return;
    wxEventType type = wxEVT_NULL;
    switch (event) {
      case ControlEvent::Clicked:
        type = dynamic_cast<wxToggleButton*>(control) ? wxEVT_TOGGLEBUTTON
               : dynamic_cast<wxCheckBox*>(control)   ? wxEVT_CHECKBOX
                                                      : wxEVT_BUTTON;
        break;
      case ControlEvent::SelChange:
        type = wxEVT_COMBOBOX;
        break;
      case ControlEvent::DropDown:
        type = wxEVT_COMBOBOX_DROPDOWN;
        break;
      case ControlEvent::CloseUp:
        type = wxEVT_COMBOBOX_CLOSEUP;
        break;
      case ControlEvent::EditChange:
        type = wxEVT_TEXT;
        break;
      case ControlEvent::Timer:
        ADD_FAILURE() << "a timer is no control's notification";
        return;
    }
    wxCommandEvent notification(type, static_cast<int>(id));
    Fire(control, notification);
  }

  bool RunUntil(const std::function<bool()>& done) override { return PumpUntil(done); }
  void RunFor(std::chrono::milliseconds time) override {
    const auto end = std::chrono::steady_clock::now() + time;
    PumpUntil([&] { return std::chrono::steady_clock::now() >= end; });
  }

  std::string ShownText(unsigned id) const override {
    wxWindow* control = Control(id);
    if (!control) return {};
    auto* edit = dynamic_cast<wxTextCtrl*>(control);
    return Utf8(edit ? edit->GetValue() : control->GetLabel());
  }
  std::string CueBanner(unsigned id) const override {
    wxOwnerDrawnComboBox* combo = Combo(id);
    return combo ? BytesOfDisplayText(Utf8(combo->GetHint())) : std::string();
  }
  int ShownCheck(unsigned id) const override {
    wxWindow* control = Control(id);
    if (auto* toggle = dynamic_cast<wxToggleButton*>(control))
      return toggle->GetValue() ? BST_CHECKED : BST_UNCHECKED;
    auto* box = dynamic_cast<wxCheckBox*>(control);
    if (!box) {
      ADD_FAILURE() << "control " << id << " has no check state";
      return -1;
    }
    if (!box->Is3State()) return box->GetValue() ? BST_CHECKED : BST_UNCHECKED;
    switch (box->Get3StateValue()) {
      case wxCHK_CHECKED:
        return BST_CHECKED;
      case wxCHK_UNDETERMINED:
        return BST_INDETERMINATE;
      default:
        return BST_UNCHECKED;
    }
  }
  int ShownSelection(unsigned id) const override {
    wxOwnerDrawnComboBox* combo = Combo(id);
    return combo ? combo->GetSelection() : wxNOT_FOUND;
  }
  bool ShownEnabled(unsigned id) const override {
    wxWindow* control = Control(id);
    return control && control->IsEnabled();
  }
  bool ShownVisible(unsigned id) const override {
    wxWindow* control = Control(id);
    return control && control->IsShown();
  }

 private:
  static std::string Utf8(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
  }
  static wxString Shown(std::string_view bytes) {
    const std::string shown = DisplayText(bytes);
    return wxString::FromUTF8(shown.data(), shown.size());
  }

  // The open window: the one Open made, else that of a modal run while its
  // dialog is open; null once it has gone.
  wxDialog* Window() const {
    if (owned) return owned->Window();
    return modalDialog && modalDialog->IsWindowOpen() ? modal : nullptr;
  }
  wxWindow* Control(unsigned id) const {
    wxDialog* w = Window();
    return w ? w->FindWindow(static_cast<int>(id)) : nullptr;
  }
  wxOwnerDrawnComboBox* Combo(unsigned id) const {
    return dynamic_cast<wxOwnerDrawnComboBox*>(Control(id));
  }
  wxTextCtrl* Edit(unsigned id) const { return dynamic_cast<wxTextCtrl*>(Control(id)); }

  static void Fire(wxWindow* control, wxCommandEvent& event) {
    event.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(event);
  }

  // A key as the window's key hook receives it, from the focused control
  // when the window has one.
  void Key(int code) {
    wxDialog* w = Window();
    if (!w) return;
    wxWindow* focus = wxWindow::FindFocus();
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = code;
    key.SetEventObject(focus && w->IsDescendant(focus) ? focus : w);
    w->GetEventHandler()->ProcessEvent(key);
  }

  wxAssertHandler_t previous;
  LogHandler previousLog = nullptr;
  std::unique_ptr<WxDialogWindow> owned;
  wxDialog* modal = nullptr;  // the window of a modal run
  CDialog* modalDialog = nullptr;
};

const conformance::Backend kWx{"wx", []() -> std::unique_ptr<conformance::WindowDriver> {
                                 if (!WxEnvironment::Ready()) return nullptr;
                                 return std::make_unique<WxDriver>();
                               }};

// A dialog on the main template with no logic of its own.
class CPlainDlg : public CDialogEx {
 public:
  CPlainDlg() : CDialogEx(IDD_TARVO_DIALOG, TarvoResources()) {}
};

bool KindMatches(ControlKind kind, wxWindow* w) {
  switch (kind) {
    case ControlKind::Label:
      return dynamic_cast<wxStaticText*>(w) != nullptr;
    case ControlKind::Edit: {
      auto* t = dynamic_cast<wxTextCtrl*>(w);
      return t && t->IsEditable();
    }
    case ControlKind::ReadOnlyEdit: {
      auto* t = dynamic_cast<wxTextCtrl*>(w);
      return t && !t->IsEditable();
    }
    case ControlKind::DropDownList:
      return dynamic_cast<wxOwnerDrawnComboBox*>(w) != nullptr;
    case ControlKind::PushButton:
      return dynamic_cast<wxButton*>(w) != nullptr;
    case ControlKind::CheckBox: {
      auto* c = dynamic_cast<wxCheckBox*>(w);
      return c && !c->Is3State();
    }
    case ControlKind::ThreeStateBox: {
      auto* c = dynamic_cast<wxCheckBox*>(w);
      return c && c->Is3State() && c->Is3rdStateAllowedForUser();
    }
    case ControlKind::PushLikeBox:
      return dynamic_cast<wxToggleButton*>(w) != nullptr;
    case ControlKind::GroupBox:
      return dynamic_cast<wxStaticBox*>(w) != nullptr;
    case ControlKind::IconPicture:
      return dynamic_cast<wxStaticBitmap*>(w) != nullptr;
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

// The close-up of a list reaches the dialog only after the events queued
// before it (on a pick, the selection): it is not heard at once.
TEST_F(WxWindowTest, CloseUpIsHeardAfterTheEventsQueuedBeforeIt) {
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
  static_cast<wxOwnerDrawnComboBox*>(w->FindWindow(IDT_COMBO))->SetSelection(1);
  fire(wxEVT_COMBOBOX_CLOSEUP, IDT_COMBO);
  fire(wxEVT_COMBOBOX, IDT_COMBO);
  static_cast<wxTextCtrl*>(w->FindWindow(IDT_EDIT))->SetValue("typed");  // emits wxEVT_TEXT
  EXPECT_EQ(dlg.log, (std::vector<std::string>{"select Бета", "edit typed"}));
  ASSERT_TRUE(PumpUntil([&] { return dlg.log.size() == 3; }));
  EXPECT_EQ(dlg.log.back(), "closeup");
}

// A real click through the X server on the three-state box: the window
// system's own cycle, 0 -> 1 -> 2 -> 0, with the handler seeing the new state.
TEST_F(WxWindowTest, ThreeStateBoxCyclesOnRealClicks) {
  CTestDlg dlg;
  WxDialogWindow window(dlg);
  wxDialog* w = window.Window();
  ASSERT_TRUE(ShowOnScreen(w));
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
    ASSERT_TRUE(ShowOnScreen(w));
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
    ASSERT_TRUE(ShowOnScreen(w));
    Pump();
    wxWindow* control = w->FindWindow(static_cast<int>(row.control));
    sim.MouseMove(
        control->ClientToScreen(wxPoint(control->GetSize().x / 2, control->GetSize().y / 2)));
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
    ASSERT_TRUE(ShowOnScreen(w));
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

using conformance::BytesRow;
using conformance::kBytesRows;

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
  EXPECT_EQ(BytesOfDisplayText(DisplayText("10.0.0.\xE9") + "1"),
            "10.0.0.\xE9"
            "1");
}

}  // namespace text

namespace conformance {
INSTANTIATE_TEST_SUITE_P(Backend, WindowConformance, ::testing::Values(kWx), BackendName);
INSTANTIATE_TEST_SUITE_P(Backend, DialogLifeConformance, ::testing::Values(kWx), BackendName);
}  // namespace conformance
