// The window framework's contract, the same on every backend: controls by
// identifier, message-map routing, which program changes notify, timers,
// timer messages posted from another thread, and the modal dialog's life
// from OnInitDialog to DestroyWindow with its result. Each backend's test
// program runs these cases with its own driver (window_conformance.h).
#include "window_conformance.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <thread>

#include "framework/host.h"

namespace conformance {

using Log = std::vector<std::string>;
using namespace std::chrono_literals;

const std::vector<BytesRow> kBytesRows = {
    {"empty", "", true},
    {"ascii", "192.168.1.100", true},
    {"cyrillic", "Подключен: Tarvo #1234", true},
    {"mnemonic marks", "Save && Exit &Now", true},
    {"line break and tab", "a\nb\tc", true},
    {"undecodable last byte", "10.0.0.\xE9", false},
    {"lone continuation", "a\x80z", false},
    {"cut sequence", "\xD0", false},
    {"overlong slash", "\xC0\xAF", false},
    {"surrogate", "\xED\xB3\xA9", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"a byte character itself", "\xF4\x80\x83\xA9", false},
    {"zero byte", std::string("a\0b", 3), false},
    {"ff fe", "\xFF\xFE", false},
};

void WindowConformance::SetUp() {
  driver = GetParam().make();
  if (!driver) GTEST_SKIP() << "no " << GetParam().name << " window here";
  driver->Open(dlg);
}

void WindowConformance::TearDown() {
  if (driver) driver->Discard();
}

void DialogLifeConformance::SetUp() {
  driver = GetParam().make();
  if (!driver) GTEST_SKIP() << "no " << GetParam().name << " window here";
}

void DialogLifeConformance::TearDown() {
  if (driver) driver->Discard();
}

namespace controls {

TEST_P(WindowConformance, OpensWithTemplateStateAndInitialisation) {
  ASSERT_TRUE(driver->IsOpen());
  EXPECT_TRUE(dlg.IsWindowOpen());
  EXPECT_EQ(dlg.GetDlgItemText(IDT_LABEL), "Метка");
  EXPECT_EQ(driver->ShownText(IDT_LABEL), "Метка");
  EXPECT_EQ(dlg.GetDlgItemText(IDT_BUTTON), "Кнопка");
  EXPECT_EQ(dlg.lamp.GetIcon().id, IDT_ICON);
  EXPECT_FALSE(dlg.GetDlgItem(IDT_RANGE_LAST).IsWindowVisible());
  EXPECT_FALSE(driver->ShownVisible(IDT_RANGE_LAST));
  for (unsigned id : {IDT_EDIT, IDT_COMBO, IDT_BUTTON, IDT_BOX, IDT_LAMP, IDT_RANGE_FIRST}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(dlg.GetDlgItem(id).IsWindowVisible());
    EXPECT_TRUE(dlg.GetDlgItem(id).IsWindowEnabled());
  }
  // OnInitDialog ran with the controls there, and its EN_CHANGE reached the map.
  EXPECT_EQ(dlg.edit.GetWindowText(), "start");
  EXPECT_EQ(driver->ShownText(IDT_EDIT), "start");
  EXPECT_EQ(dlg.log, Log{"edit start"});
  ASSERT_EQ(dlg.combo.GetCount(), 3);
  EXPECT_EQ((Log{dlg.combo.GetLBText(0), dlg.combo.GetLBText(1), dlg.combo.GetLBText(2)}),
            (Log{"alpha", "Бета", "gamma"}));
  EXPECT_EQ(dlg.combo.GetCurSel(), CB_ERR);
  EXPECT_EQ(driver->CueBanner(IDT_COMBO), "(найдено: 3)");
  for (unsigned id : {IDT_BOX, IDT_THREE, IDT_TOGGLE})
    EXPECT_EQ(dlg.IsDlgButtonChecked(id), BST_UNCHECKED);
  EXPECT_EQ(dlg.LoadString(IDT_STRING), "строка");
  EXPECT_EQ(dlg.LoadString(12345), "");
  EXPECT_FALSE(dlg.LoadIcon(12345));
  EXPECT_EQ(dlg.LoadIcon(IDT_ICON, 16), (IconHandle{IDT_ICON, 16}));
}

// Enable and show by identifier, on every kind of control: the framework
// reads back what it set, and the window itself shows it.
TEST_P(WindowConformance, EnableAndShowByIdentifier) {
  const unsigned ids[] = {IDT_LABEL, IDT_EDIT,  IDT_STATUS, IDT_COMBO, IDT_BUTTON,
                          IDT_BOX,   IDT_THREE, IDT_TOGGLE, IDT_LAMP};
  for (unsigned id : ids) {
    SCOPED_TRACE(id);
    CWnd control = dlg.GetDlgItem(id);
    EXPECT_EQ(control.GetDlgCtrlID(), id);
    control.EnableWindow(false);
    EXPECT_FALSE(control.IsWindowEnabled());
    EXPECT_FALSE(driver->ShownEnabled(id));
    EXPECT_TRUE(control.IsWindowVisible());  // disabled is not hidden
    control.EnableWindow();
    EXPECT_TRUE(control.IsWindowEnabled());
    EXPECT_TRUE(driver->ShownEnabled(id));
    control.ShowWindow(SW_HIDE);
    EXPECT_FALSE(control.IsWindowVisible());
    EXPECT_FALSE(driver->ShownVisible(id));
    EXPECT_TRUE(control.IsWindowEnabled());  // hidden is not disabled
    control.ShowWindow(1);                   // any non-zero command shows
    EXPECT_TRUE(control.IsWindowVisible());
    EXPECT_TRUE(driver->ShownVisible(id));
  }
  dlg.GetDlgItem(IDT_RANGE_LAST).ShowWindow(SW_SHOW);  // hidden in the template
  EXPECT_TRUE(dlg.GetDlgItem(IDT_RANGE_LAST).IsWindowVisible());
  EXPECT_TRUE(driver->ShownVisible(IDT_RANGE_LAST));
  EXPECT_EQ(dlg.log, Log{"edit start"});  // none of it notifies
}

// Each row set into each kind of control with text, and read back; the
// window system holds the text (nothing is dropped on the way) and the
// edit's own change notification reads the same bytes.
TEST_P(WindowConformance, TextsPassThroughEveryControlUnchanged) {
  const unsigned captioned[] = {IDT_EDIT, IDT_STATUS, IDT_LABEL, IDT_BUTTON, IDT_BOX, IDT_TOGGLE};
  for (const BytesRow& row : kBytesRows) {
    SCOPED_TRACE(row.name);
    for (unsigned id : captioned) {
      SCOPED_TRACE(id);
      dlg.log.clear();
      dlg.SetDlgItemText(id, row.bytes);
      EXPECT_EQ(dlg.GetDlgItemText(id), row.bytes);
      std::string read;
      dlg.GetDlgItem(id).GetWindowText(read);
      EXPECT_EQ(read, row.bytes);
      EXPECT_EQ(driver->ShownText(id).empty(), row.bytes.empty());
      if (row.validUtf8) {
        EXPECT_EQ(driver->ShownText(id), row.bytes);
      }
      if (id == IDT_EDIT) {
        EXPECT_EQ(dlg.log, Log{"edit " + row.bytes});
      }
    }
    dlg.combo.ResetContent();
    dlg.combo.AddString("first");
    ASSERT_EQ(dlg.combo.AddString(row.bytes), 1);
    EXPECT_EQ(dlg.combo.GetLBText(1), row.bytes);
    dlg.combo.SetCurSel(1);
    EXPECT_EQ(dlg.combo.GetWindowText(), row.bytes);
    EXPECT_EQ(dlg.combo.FindStringExact(-1, row.bytes), 1);
    dlg.combo.SetCueBanner(row.bytes);
    EXPECT_EQ(driver->CueBanner(IDT_COMBO).empty(), row.bytes.empty());
    if (row.validUtf8) {
      EXPECT_EQ(driver->CueBanner(IDT_COMBO), row.bytes);
    }
  }

  // The operator typing behind an undecodable byte keeps it.
  dlg.SetDlgItemText(IDT_EDIT, "10.0.0.\xE9");
  dlg.log.clear();
  driver->TypeAtEnd(IDT_EDIT, "1");
  EXPECT_EQ(dlg.log, Log{"edit 10.0.0.\xE9"
                         "1"});
  EXPECT_EQ(dlg.edit.GetWindowText(),
            "10.0.0.\xE9"
            "1");
}

TEST_P(WindowConformance, CheckStatesAsSetAndAsShown) {
  struct Row {
    unsigned id;
    int set;
    int read;
  };
  const Row rows[] = {
      {IDT_THREE, BST_CHECKED, BST_CHECKED},
      {IDT_THREE, BST_INDETERMINATE, BST_INDETERMINATE},
      {IDT_THREE, BST_UNCHECKED, BST_UNCHECKED},
      {IDT_BOX, BST_CHECKED, BST_CHECKED},
      {IDT_BOX, BST_INDETERMINATE, BST_CHECKED},  // two-state: any non-zero state is checked
      {IDT_BOX, BST_UNCHECKED, BST_UNCHECKED},
      {IDT_TOGGLE, BST_CHECKED, BST_CHECKED},
      {IDT_TOGGLE, BST_INDETERMINATE, BST_CHECKED},
      {IDT_TOGGLE, BST_UNCHECKED, BST_UNCHECKED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.id) + " set " + std::to_string(row.set));
    dlg.GetDlgItemAs<CButton>(row.id).SetCheck(row.set);
    EXPECT_EQ(dlg.GetDlgItemAs<CButton>(row.id).GetCheck(), row.read);
    EXPECT_EQ(dlg.IsDlgButtonChecked(row.id), row.read);
    EXPECT_EQ(driver->ShownCheck(row.id), row.read);
  }
  dlg.CheckDlgButton(IDT_TOGGLE, BST_CHECKED);
  EXPECT_EQ(driver->ShownCheck(IDT_TOGGLE), BST_CHECKED);
  EXPECT_EQ(dlg.log, Log{"edit start"});  // none of it notifies
}

TEST_P(WindowConformance, IconPictureTakesTheProgramsIcon) {
  const HICON icon = dlg.LoadIcon(IDT_ICON, 16);
  dlg.lamp.SetIcon(icon);
  EXPECT_EQ(dlg.lamp.GetIcon(), icon);
  dlg.lamp.SetIcon(icon);  // the same again
  EXPECT_EQ(dlg.lamp.GetIcon(), icon);
  dlg.lamp.SetIcon(HICON{});
  EXPECT_FALSE(dlg.lamp.GetIcon());
  dlg.lamp.SetIcon(icon);
  EXPECT_EQ(dlg.GetDlgItemAs<CStatic>(IDT_LAMP).GetIcon(), icon);
}

TEST_P(WindowConformance, ComboSemantics) {
  CComboBox& c = dlg.combo;
  EXPECT_EQ(c.GetCount(), 3);
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(c.GetWindowText(), "");
  EXPECT_EQ(c.AddString("delta"), 3);
  EXPECT_EQ(c.SetCurSel(1), 1);
  EXPECT_EQ(c.GetWindowText(), "Бета");
  EXPECT_EQ(driver->ShownSelection(IDT_COMBO), 1);
  EXPECT_EQ(c.SetCurSel(4), CB_ERR);
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(driver->ShownSelection(IDT_COMBO), CB_ERR);
  EXPECT_EQ(c.SetCurSel(2), 2);
  EXPECT_EQ(c.GetWindowText(), "gamma");
  EXPECT_EQ(c.SetCurSel(-1), CB_ERR);
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(driver->ShownSelection(IDT_COMBO), CB_ERR);
  EXPECT_EQ(c.GetWindowText(), "");
  EXPECT_EQ(c.GetLBText(3), "delta");
  std::string item;
  c.GetLBText(0, item);
  EXPECT_EQ(item, "alpha");
  EXPECT_EQ(c.GetLBText(4), "");
  EXPECT_EQ(c.GetLBText(-1), "");
  EXPECT_THROW(c.SetWindowText("x"), std::logic_error);
  EXPECT_FALSE(c.GetDroppedState());

  struct Find {
    int start;
    const char* text;
    int found;
  };
  const Find finds[] = {
      {-1, "ALPHA", 0},    {-1, "бета", 1},  {-1, "БЕТА", 1},        {-1, "Gamma", 2},
      {-1, "gam", CB_ERR}, {-1, "", CB_ERR}, {0, "alpha", 0},  // wraps around to the start
      {1, "alpha", 0},     {3, "delta", 3},  {-1, "alpha ", CB_ERR},
  };
  for (const Find& f : finds) {
    SCOPED_TRACE(std::to_string(f.start) + " " + f.text);
    EXPECT_EQ(c.FindStringExact(f.start, f.text), f.found);
  }
  c.AddString("Alpha");
  EXPECT_EQ(c.FindStringExact(0, "alpha"), 4);  // starts after item 0

  c.SetCurSel(0);
  c.ResetContent();
  EXPECT_EQ(c.GetCount(), 0);
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(driver->ShownSelection(IDT_COMBO), CB_ERR);
  EXPECT_EQ(c.GetWindowText(), "");
  EXPECT_EQ(c.FindStringExact(-1, "alpha"), CB_ERR);
  EXPECT_EQ(c.AddString("again"), 0);
  EXPECT_EQ(dlg.log, Log{"edit start"});  // none of it notifies
}

TEST_P(WindowConformance, ProgrammingErrorsThrow) {
  CButton unbound;
  EXPECT_FALSE(unbound.IsBound());
  EXPECT_THROW(unbound.GetCheck(), std::logic_error);
  EXPECT_TRUE(dlg.three.IsBound());
  EXPECT_THROW(dlg.GetDlgItem(4242), std::logic_error);
  EXPECT_THROW(dlg.GetDlgItemAs<CComboBox>(4242), std::logic_error);
  // Operations the control's kind lacks.
  EXPECT_THROW(dlg.IsDlgButtonChecked(IDT_LABEL), std::logic_error);
  EXPECT_THROW(dlg.IsDlgButtonChecked(IDT_BUTTON), std::logic_error);
  EXPECT_THROW(dlg.CheckDlgButton(IDT_EDIT, BST_CHECKED), std::logic_error);
  EXPECT_THROW(dlg.GetDlgItemAs<CStatic>(IDT_BUTTON).SetIcon(dlg.LoadIcon(IDT_ICON, 16)),
               std::logic_error);
  EXPECT_THROW(dlg.GetDlgItemAs<CStatic>(IDT_LABEL).GetIcon(), std::logic_error);
  EXPECT_THROW(dlg.GetDlgItemAs<CComboBox>(IDT_EDIT).GetCount(), std::logic_error);
  EXPECT_THROW(dlg.GetDlgItemAs<CComboBox>(IDT_BUTTON).AddString("x"), std::logic_error);
  EXPECT_THROW(dlg.GetDlgItemAs<CComboBox>(IDT_LABEL).SetCueBanner("x"), std::logic_error);
  EXPECT_THROW(dlg.SetDlgItemText(IDT_COMBO, "x"), std::logic_error);
  EXPECT_TRUE(driver->IsOpen());
}

}  // namespace controls

namespace notifications {

// Notifications reach the entry for their event and identifier: single
// entries, ranges, the first match winning, nothing for an unmapped pair.
TEST_P(WindowConformance, MessageMapRoutesByIdentifierAndRange) {
  struct Row {
    ControlEvent event;
    unsigned id;
    const char* logged;
  };
  const Row rows[] = {
      {BN_CLICKED, IDT_BUTTON, "clicked 103"},  // single entry wins over the later range entry
      {BN_CLICKED, IDT_RANGE_FIRST, "range 200"},
      {BN_CLICKED, IDT_RANGE_FIRST + 1, "range 201"},
      {BN_CLICKED, IDT_RANGE_LAST, "range 202"},
      {BN_CLICKED, IDT_UNMAPPED, nullptr},
      {BN_CLICKED, IDT_BOX, "box 0"},
      {BN_CLICKED, IDT_TOGGLE, "toggle 0"},
      {EN_CHANGE, IDT_EDIT, "edit start"},
      {CBN_SELCHANGE, IDT_COMBO, "select "},
      {CBN_DROPDOWN, IDT_COMBO, "dropdown"},
      {CBN_CLOSEUP, IDT_COMBO, "closeup"},
      {CBN_SELCHANGE, IDT_BUTTON, nullptr},  // an event the map has no entry of for that id
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(row.event)) + " " + std::to_string(row.id));
    dlg.log.clear();
    driver->Notify(row.event, row.id);
    if (row.logged) {
      EXPECT_TRUE(driver->RunUntil([&] { return !dlg.log.empty(); }));
      EXPECT_EQ(dlg.log, Log{row.logged});
    } else {
      driver->RunFor(20ms);
      EXPECT_EQ(dlg.log, Log{});
    }
  }
}

// Automatic check boxes change state before BN_CLICKED reaches the handler:
// two-state and push-like boxes toggle, three-state boxes go 0 -> 1 -> 2 -> 0,
// also from a state the program set.
TEST_P(WindowConformance, ClicksChangeStateBeforeTheHandler) {
  struct Row {
    unsigned id;
    int start;                      // set by the program before the clicks
    std::vector<const char*> logs;  // one per click
  };
  const Row rows[] = {
      {IDT_BOX, BST_UNCHECKED, {"box 1", "box 0", "box 1"}},
      {IDT_THREE, BST_UNCHECKED, {"three 1", "three 2", "three 0", "three 1"}},
      {IDT_TOGGLE, BST_UNCHECKED, {"toggle 1", "toggle 0"}},
      {IDT_BOX, BST_INDETERMINATE, {"box 0"}},  // reads as checked, so it unchecks
      {IDT_THREE, BST_CHECKED, {"three 2", "three 0"}},
      {IDT_THREE, BST_INDETERMINATE, {"three 0", "three 1"}},
      {IDT_TOGGLE, BST_CHECKED, {"toggle 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.id) + " from " + std::to_string(row.start));
    dlg.CheckDlgButton(row.id, row.start);
    for (const char* expected : row.logs) {
      dlg.log.clear();
      driver->Click(row.id);
      EXPECT_EQ(dlg.log, Log{expected});
      EXPECT_EQ(driver->ShownCheck(row.id), expected[std::string(expected).size() - 1] - '0');
    }
  }
  dlg.log.clear();
  driver->Click(IDT_RANGE_FIRST + 1);
  driver->Click(IDT_BUTTON);
  EXPECT_EQ(dlg.log, (Log{"range 201", "clicked 103"}));
  EXPECT_EQ(dlg.IsDlgButtonChecked(IDT_RANGE_FIRST + 1), BST_CHECKED);
}

// Program changes send no notification, with one exception: setting an
// edit's text sends EN_CHANGE at once, also when the text is unchanged.
TEST_P(WindowConformance, ProgramChangesNotifyOnlyForEditText) {
  dlg.log.clear();
  dlg.edit.SetWindowText("start");  // unchanged text still notifies
  dlg.edit.SetWindowText("10.0.0.1");
  EXPECT_EQ(dlg.log, (Log{"edit start", "edit 10.0.0.1"}));  // at once, not later
  dlg.SetDlgItemText(IDT_STATUS, "status");                  // read-only edit: nothing mapped
  dlg.SetDlgItemText(IDT_LABEL, "label");
  dlg.SetDlgItemText(IDT_BUTTON, "button");
  dlg.SetDlgItemText(IDT_BOX, "box");
  dlg.SetDlgItemText(IDT_TOGGLE, "toggle");
  dlg.three.SetCheck(BST_INDETERMINATE);
  dlg.CheckDlgButton(IDT_BOX, BST_INDETERMINATE);  // two-state: reads as checked
  dlg.CheckDlgButton(IDT_TOGGLE, BST_CHECKED);
  dlg.CheckDlgButton(IDT_RANGE_FIRST, BST_CHECKED);
  dlg.combo.SetCurSel(1);
  dlg.combo.AddString("delta");
  dlg.combo.SetCueBanner("(пусто)");
  dlg.lamp.SetIcon(dlg.LoadIcon(IDT_ICON, 16));
  dlg.GetDlgItem(IDT_BUTTON).EnableWindow(false);
  dlg.GetDlgItem(IDT_BOX).ShowWindow(SW_HIDE);
  dlg.SetIcon(dlg.LoadIcon(IDT_ICON), true);
  dlg.SetIcon(dlg.LoadIcon(IDT_ICON, 16), false);
  driver->RunFor(20ms);
  EXPECT_EQ(dlg.log, (Log{"edit start", "edit 10.0.0.1"}));
  EXPECT_EQ(dlg.three.GetCheck(), BST_INDETERMINATE);
  EXPECT_EQ(dlg.IsDlgButtonChecked(IDT_BOX), BST_CHECKED);
  EXPECT_EQ(dlg.GetDlgItemText(IDT_LABEL), "label");
  dlg.combo.ResetContent();
  driver->RunFor(20ms);
  EXPECT_EQ(dlg.log.size(), 2u);
  driver->Type(IDT_EDIT, "typed");
  EXPECT_EQ(dlg.log.back(), "edit typed");
  EXPECT_EQ(dlg.edit.GetWindowText(), "typed");
}

TEST_P(WindowConformance, ComboOperatorActions) {
  EXPECT_FALSE(dlg.combo.GetDroppedState());
  dlg.log.clear();
  driver->DropDown(IDT_COMBO);
  EXPECT_TRUE(dlg.combo.GetDroppedState());
  driver->Choose(IDT_COMBO, 2);
  driver->CloseUp(IDT_COMBO);
  ASSERT_TRUE(driver->RunUntil([&] { return dlg.log.size() >= 3; }));
  EXPECT_FALSE(dlg.combo.GetDroppedState());
  EXPECT_EQ(dlg.log, (Log{"dropdown", "select gamma", "closeup"}));
  EXPECT_EQ(dlg.combo.GetCurSel(), 2);
  EXPECT_EQ(driver->ShownSelection(IDT_COMBO), 2);
}

}  // namespace notifications

namespace timers {

TEST_P(WindowConformance, TimersTickWhileRunning) {
  dlg.log.clear();
  EXPECT_TRUE(dlg.SetTimer(10, 10));
  EXPECT_TRUE(dlg.SetTimer(10, 20));  // restart with a new period
  EXPECT_TRUE(dlg.SetTimer(11, 15));
  auto seen = [&](const char* entry) {
    return std::find(dlg.log.begin(), dlg.log.end(), entry) != dlg.log.end();
  };
  ASSERT_TRUE(driver->RunUntil([&] { return seen("timer 10") && seen("timer 11"); }));
  EXPECT_TRUE(dlg.KillTimer(10));
  EXPECT_TRUE(dlg.KillTimer(1000));  // never set
  dlg.log.clear();
  ASSERT_TRUE(driver->RunUntil([&] { return seen("timer 11"); }));
  driver->RunFor(60ms);
  EXPECT_FALSE(seen("timer 10"));
  EXPECT_TRUE(dlg.KillTimer(11));
  dlg.log.clear();
  driver->RunFor(60ms);
  EXPECT_EQ(dlg.log, Log{});
}

TEST_P(WindowConformance, PostedTimerMessagesFromAnotherThreadArriveInOrder) {
  constexpr unsigned kPosts = 200;
  dlg.log.clear();
  std::thread poster([&] {
    for (unsigned i = 0; i < kPosts; ++i) EXPECT_TRUE(dlg.PostTimerMessage(1000 + i % 2));
  });
  poster.join();
  ASSERT_TRUE(driver->RunUntil([&] { return dlg.log.size() >= kPosts; }));
  driver->RunFor(20ms);
  ASSERT_EQ(dlg.log.size(), kPosts);
  for (unsigned i = 0; i < kPosts; ++i)
    EXPECT_EQ(dlg.log[i], "timer " + std::to_string(1000 + i % 2));
}

// A thread posting while the window runs its messages and then closes:
// each message arrives at most once, none after the close, and posting
// fails from the close on.
TEST_P(WindowConformance, PostingRacesWithRunningAndClosing) {
  constexpr int kMostPosts = 20000;
  dlg.log.clear();
  std::atomic<int> accepted{0};
  std::thread poster([&] {
    for (int i = 0; i < kMostPosts && dlg.PostTimerMessage(1000); ++i) ++accepted;
  });
  while (dlg.log.size() < 100 && accepted < kMostPosts) driver->RunFor(1ms);
  driver->CloseBox();
  poster.join();
  const size_t ran = dlg.log.size();
  EXPECT_FALSE(driver->IsOpen());
  EXPECT_LE(ran, static_cast<size_t>(accepted.load()));
  EXPECT_FALSE(dlg.PostTimerMessage(1000));
  driver->RunFor(20ms);
  EXPECT_EQ(dlg.log.size(), ran);
}

}  // namespace timers

namespace life {

// What ends the dialog, how, and with which result.
struct EndRow {
  const char* name;
  std::function<void(WindowDriver&, CTestDlg&)> end;
  int result;
};

const EndRow kEndRows[] = {
    {"enter", [](WindowDriver& w, CTestDlg&) { w.PressEnter(); }, IDOK},
    {"escape", [](WindowDriver& w, CTestDlg&) { w.PressEscape(); }, IDCANCEL},
    {"close box", [](WindowDriver& w, CTestDlg&) { w.CloseBox(); }, IDCANCEL},
    {"handler", [](WindowDriver& w, CTestDlg&) { w.Click(IDT_END); }, 7},
    {"timer",
     [](WindowDriver& w, CTestDlg& d) {
       d.endFromTimer = true;
       d.SetTimer(99, 5);
       w.RunUntil([&] { return DialogBackendAccess::Ended(d); });
     },
     IDCANCEL},
};

// Every way of ending the dialog runs DestroyWindow once, with the controls
// still there (the dialog's own EN_CHANGE still arrives), and nothing
// reaches the dialog afterwards: no operator action, timer or message
// posted before the end.
TEST_P(DialogLifeConformance, EveryWayEndsThroughDestroyWindow) {
  std::vector<EndRow> rows(std::begin(kEndRows), std::end(kEndRows));
  rows.push_back({"window gone", [](WindowDriver& w, CTestDlg&) { w.Discard(); }, IDCANCEL});
  for (const EndRow& row : rows) {
    SCOPED_TRACE(row.name);
    CTestDlg dlg;
    driver->Open(dlg);
    ASSERT_TRUE(driver->IsOpen());
    EXPECT_TRUE(dlg.SetTimer(1000, 1000));
    EXPECT_TRUE(dlg.SetTimer(5, 10));
    dlg.SetDlgItemText(IDT_EDIT, "kept");
    dlg.textAtDestroy = "bye";
    dlg.log.clear();
    row.end(*driver, dlg);
    EXPECT_FALSE(driver->IsOpen());
    EXPECT_EQ(DialogBackendAccess::Result(dlg), row.result);
    EXPECT_EQ(dlg.destroyCalls, 1);
    EXPECT_EQ(dlg.editAtDestroy, "kept");
    ASSERT_FALSE(dlg.log.empty());
    EXPECT_EQ(dlg.log.back(), "edit bye");
    EXPECT_FALSE(dlg.IsWindowOpen());
    EXPECT_FALSE(dlg.SetTimer(1, 1));
    EXPECT_FALSE(dlg.KillTimer(5));
    EXPECT_FALSE(dlg.PostTimerMessage(1));
    EXPECT_THROW(dlg.GetDlgItem(IDT_EDIT), std::logic_error);
    dlg.log.clear();
    driver->Click(IDT_BUTTON);
    driver->PressEnter();
    driver->RunFor(60ms);  // the timers died with the window
    EXPECT_EQ(dlg.log, Log{});
    EXPECT_EQ(dlg.destroyCalls, 1);
    driver->Discard();
    EXPECT_EQ(dlg.destroyCalls, 1);
  }
}

// A message posted just before the end is dropped with the window.
TEST_P(DialogLifeConformance, MessagesPostedBeforeTheEndAreDropped) {
  for (const EndRow& row : kEndRows) {
    SCOPED_TRACE(row.name);
    CTestDlg dlg;
    driver->Open(dlg);
    dlg.log.clear();
    if (std::string(row.name) != "timer") {
      std::thread([&] { EXPECT_TRUE(dlg.PostTimerMessage(1001)); }).join();
    }
    row.end(*driver, dlg);
    driver->RunFor(20ms);
    EXPECT_EQ(std::count(dlg.log.begin(), dlg.log.end(), "timer 1001"), 0);
    driver->Discard();
  }
}

// DoModal on the backend: OnInitDialog has run when the operator gets the
// window, the dialog ends by Enter, Esc, the close box, a handler or a
// timer, DestroyWindow runs once, and DoModal returns the result.
TEST_P(DialogLifeConformance, ModalRunReturnsTheResult) {
  for (const EndRow& row : kEndRows) {
    SCOPED_TRACE(row.name);
    CTestDlg dlg;
    bool scripted = false;
    const int result = driver->RunModal(dlg, [&] {
      scripted = true;
      EXPECT_TRUE(dlg.IsWindowOpen());
      EXPECT_EQ(dlg.log, Log{"edit start"});
      dlg.SetDlgItemText(IDT_EDIT, "kept");
      driver->Click(IDT_BUTTON);
      row.end(*driver, dlg);
    });
    EXPECT_TRUE(scripted);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(dlg.destroyCalls, 1);
    EXPECT_EQ(dlg.editAtDestroy, "kept");
    EXPECT_FALSE(dlg.IsWindowOpen());
    ASSERT_GE(dlg.log.size(), 3u);
    EXPECT_EQ(dlg.log[2], "clicked 103");
    EXPECT_EQ(DialogBackend::Current(), nullptr);
  }
}

// A dialog that ends in its own OnInitDialog: the window closes as soon as
// it is open, through DestroyWindow once, and a modal run returns the
// result without running a loop.
class CEndsAtInitDlg : public CTestDlg {
 protected:
  bool OnInitDialog() override {
    CTestDlg::OnInitDialog();
    EndDialog(3);
    return true;
  }
};

TEST_P(DialogLifeConformance, DialogEndingInOnInitDialog) {
  {
    CEndsAtInitDlg dlg;
    driver->Open(dlg);
    EXPECT_FALSE(driver->IsOpen());
    EXPECT_FALSE(dlg.IsWindowOpen());
    EXPECT_EQ(dlg.destroyCalls, 1);
    EXPECT_EQ(dlg.editAtDestroy, "start");
    EXPECT_EQ(DialogBackendAccess::Result(dlg), 3);
    driver->Discard();
    EXPECT_EQ(dlg.destroyCalls, 1);
  }
  CEndsAtInitDlg dlg;
  bool scripted = false;
  EXPECT_EQ(driver->RunModal(dlg, [&] { scripted = true; }), 3);
  EXPECT_FALSE(scripted);
  EXPECT_EQ(dlg.destroyCalls, 1);
  EXPECT_FALSE(dlg.IsWindowOpen());
  driver->RunFor(20ms);
  EXPECT_FALSE(scripted);
}

}  // namespace life

}  // namespace conformance
