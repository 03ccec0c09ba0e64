// The framework on the in-memory backend: what dialog logic relies on.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "test_dialog.h"
#include "ui_memory/memory_window.h"

namespace {

using Log = std::vector<std::string>;

struct MemoryWindowTest : ::testing::Test {
  CTestDlg dlg;
  MemoryWindow window{dlg};
  void SetUp() override { dlg.log.clear(); }
};

TEST_F(MemoryWindowTest, OpensWithTemplateStateAndInitialisation) {
  ASSERT_TRUE(window.IsOpen());
  EXPECT_EQ(window.Controls().size(), 15u);
  EXPECT_EQ(window.Control(IDT_LABEL).text, "Метка");
  EXPECT_EQ(window.Control(IDT_LAMP).icon, (IconHandle{IDT_ICON, 0}));
  EXPECT_FALSE(window.Control(IDT_RANGE_LAST).visible);
  EXPECT_EQ(window.Control(IDT_EDIT).text, "start");
  EXPECT_EQ(window.Control(IDT_COMBO).items, (Log{"alpha", "Бета", "gamma"}));
  EXPECT_EQ(window.Control(IDT_COMBO).cue, "(найдено: 3)");
  EXPECT_EQ(dlg.LoadString(IDT_STRING), "строка");
  EXPECT_EQ(dlg.LoadString(12345), "");
  EXPECT_FALSE(dlg.LoadIcon(12345));
  EXPECT_EQ(dlg.LoadIcon(IDT_ICON, 16), (IconHandle{IDT_ICON, 16}));
}

TEST_F(MemoryWindowTest, MessageMapRoutesByIdentifierAndRange) {
  struct Row {
    unsigned id;
    bool handled;
    const char* logged;
  };
  const Row rows[] = {
      {IDT_BUTTON, true, "clicked 103"},  // single entry wins over the later range entry
      {IDT_RANGE_FIRST, true, "range 200"},
      {IDT_RANGE_FIRST + 1, true, "range 201"},
      {IDT_RANGE_LAST, true, "range 202"},
      {IDT_UNMAPPED, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    dlg.log.clear();
    EXPECT_EQ(window.Notify(BN_CLICKED, row.id), row.handled);
    EXPECT_EQ(dlg.log, row.logged ? Log{row.logged} : Log{});
  }
  // An event the map has no entry of for that id.
  EXPECT_FALSE(window.Notify(CBN_SELCHANGE, IDT_BUTTON));
}

TEST_F(MemoryWindowTest, ClicksChangeStateBeforeTheHandler) {
  struct Row {
    unsigned id;
    std::vector<const char*> logs;  // one per click
  };
  const Row rows[] = {
      {IDT_BOX, {"box 1", "box 0", "box 1"}},
      {IDT_THREE, {"three 1", "three 2", "three 0", "three 1"}},
      {IDT_TOGGLE, {"toggle 1", "toggle 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    for (const char* expected : row.logs) {
      dlg.log.clear();
      ASSERT_TRUE(window.Click(row.id));
      EXPECT_EQ(dlg.log, Log{expected});
    }
  }
}

TEST_F(MemoryWindowTest, HiddenOrDisabledControlsTakeNoOperatorAction) {
  EXPECT_FALSE(window.Click(IDT_RANGE_LAST));  // hidden in the template
  dlg.GetDlgItem(IDT_BOX).EnableWindow(false);
  EXPECT_FALSE(window.Click(IDT_BOX));
  EXPECT_EQ(window.Control(IDT_BOX).check, BST_UNCHECKED);
  dlg.GetDlgItem(IDT_EDIT).ShowWindow(SW_HIDE);
  EXPECT_FALSE(window.Type(IDT_EDIT, "x"));
  EXPECT_EQ(dlg.log, Log{});
  dlg.GetDlgItem(IDT_BOX).EnableWindow(true);
  EXPECT_TRUE(dlg.GetDlgItem(IDT_BOX).IsWindowEnabled());
  EXPECT_TRUE(window.Click(IDT_BOX));
}

TEST_F(MemoryWindowTest, ProgramChangesNotifyOnlyForEditText) {
  dlg.edit.SetWindowText("start");  // unchanged text still notifies
  dlg.edit.SetWindowText("10.0.0.1");
  dlg.SetDlgItemText(IDT_STATUS, "status");  // read-only edit: nothing mapped
  dlg.SetDlgItemText(IDT_LABEL, "label");
  dlg.three.SetCheck(BST_INDETERMINATE);
  dlg.CheckDlgButton(IDT_BOX, BST_INDETERMINATE);  // two-state: reads as checked
  dlg.combo.SetCurSel(1);
  EXPECT_EQ(dlg.log, (Log{"edit start", "edit 10.0.0.1"}));
  EXPECT_EQ(dlg.three.GetCheck(), BST_INDETERMINATE);
  EXPECT_EQ(dlg.IsDlgButtonChecked(IDT_BOX), BST_CHECKED);
  EXPECT_EQ(dlg.GetDlgItemText(IDT_LABEL), "label");
  EXPECT_TRUE(window.Type(IDT_EDIT, "typed"));
  EXPECT_EQ(dlg.log.back(), "edit typed");
}

TEST_F(MemoryWindowTest, ComboSemantics) {
  CComboBox& c = dlg.combo;
  EXPECT_EQ(c.GetCount(), 3);
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(c.GetWindowText(), "");
  EXPECT_EQ(c.AddString("delta"), 3);
  EXPECT_EQ(c.SetCurSel(1), 1);
  EXPECT_EQ(c.GetWindowText(), "Бета");
  EXPECT_EQ(c.SetCurSel(4), CB_ERR);
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(c.SetCurSel(2), 2);
  EXPECT_EQ(c.SetCurSel(-1), CB_ERR);
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(c.GetLBText(3), "delta");
  EXPECT_EQ(c.GetLBText(4), "");
  EXPECT_EQ(c.GetLBText(-1), "");
  EXPECT_THROW(c.SetWindowText("x"), std::logic_error);

  struct Find {
    int start;
    const char* text;
    int found;
  };
  const Find finds[] = {
      {-1, "ALPHA", 0}, {-1, "бета", 1},  {-1, "БЕТА", 1},  {-1, "Gamma", 2}, {-1, "gam", CB_ERR},
      {-1, "", CB_ERR}, {0, "alpha", 0},   // wraps around to the start
      {1, "alpha", 0},  {3, "delta", 3},  {-1, "alpha ", CB_ERR},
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
  EXPECT_EQ(c.FindStringExact(-1, "alpha"), CB_ERR);
}

TEST_F(MemoryWindowTest, ComboOperatorActions) {
  EXPECT_FALSE(dlg.combo.GetDroppedState());
  ASSERT_TRUE(window.DropDown(IDT_COMBO));
  EXPECT_TRUE(dlg.combo.GetDroppedState());
  ASSERT_TRUE(window.Choose(IDT_COMBO, 2));
  ASSERT_TRUE(window.CloseUp(IDT_COMBO));
  EXPECT_FALSE(dlg.combo.GetDroppedState());
  EXPECT_EQ(dlg.log, (Log{"dropdown", "select gamma", "closeup"}));
  EXPECT_THROW(window.Choose(IDT_COMBO, 3), std::out_of_range);
}

TEST_F(MemoryWindowTest, TimersFireWhileRunning) {
  EXPECT_TRUE(dlg.SetTimer(1100, 1100));
  EXPECT_TRUE(dlg.SetTimer(10, 10));
  EXPECT_TRUE(dlg.SetTimer(10, 20));  // restart with a new period
  EXPECT_EQ(window.Timers(), (std::map<unsigned, unsigned>{{10, 20}, {1100, 1100}}));
  EXPECT_TRUE(window.FireTimer(10));
  EXPECT_FALSE(window.FireTimer(1000));  // never set
  EXPECT_TRUE(dlg.KillTimer(10));
  EXPECT_FALSE(window.FireTimer(10));
  EXPECT_TRUE(window.FireTimer(1100));
  EXPECT_EQ(dlg.log, (Log{"timer 10", "timer 1100"}));
}

TEST_F(MemoryWindowTest, PostedTimerMessagesFromAnotherThreadRunInOrderWhenAsked) {
  constexpr unsigned kPosts = 200;
  std::thread poster([&] {
    for (unsigned i = 0; i < kPosts; ++i) EXPECT_TRUE(dlg.PostTimerMessage(1000 + i % 2));
  });
  poster.join();
  EXPECT_EQ(dlg.log, Log{});  // nothing runs until the test asks
  EXPECT_EQ(window.PostedCount(), kPosts);
  EXPECT_EQ(window.RunPosted(), kPosts);
  ASSERT_EQ(dlg.log.size(), kPosts);
  for (unsigned i = 0; i < kPosts; ++i) EXPECT_EQ(dlg.log[i], "timer " + std::to_string(1000 + i % 2));
  EXPECT_EQ(window.RunPosted(), 0u);
}

TEST_F(MemoryWindowTest, PostingRacesWithRunningAndClosing) {
  constexpr int kMostPosts = 20000;
  std::atomic<int> accepted{0};
  std::thread poster([&] {
    for (int i = 0; i < kMostPosts && dlg.PostTimerMessage(1000); ++i) ++accepted;
  });
  size_t ran = 0;
  while (ran < 100 && accepted < kMostPosts) ran += window.RunPosted();
  window.CloseBox();
  poster.join();
  EXPECT_EQ(ran, dlg.log.size());
  EXPECT_LE(ran, static_cast<size_t>(accepted.load()));
  EXPECT_FALSE(dlg.PostTimerMessage(1000));
  EXPECT_EQ(window.RunPosted(), 0u);
}

// Every way of ending the dialog runs DestroyWindow once, with the controls
// still there, and nothing reaches the dialog afterwards.
TEST(MemoryWindowTeardown, EveryWayEndsThroughDestroyWindow) {
  struct Row {
    const char* name;
    std::function<void(MemoryWindow&, CTestDlg&)> end;
    int result;
  };
  const Row rows[] = {
      {"enter", [](MemoryWindow& w, CTestDlg&) { w.PressEnter(); }, IDOK},
      {"escape", [](MemoryWindow& w, CTestDlg&) { w.PressEscape(); }, IDCANCEL},
      {"close box", [](MemoryWindow& w, CTestDlg&) { w.CloseBox(); }, IDCANCEL},
      {"handler", [](MemoryWindow& w, CTestDlg&) { w.Click(IDT_END); }, 7},
      {"timer", [](MemoryWindow& w, CTestDlg& d) { d.endFromTimer = true; d.SetTimer(99, 5); w.FireTimer(99); }, IDCANCEL},
      {"window gone", [](MemoryWindow&, CTestDlg&) {}, IDCANCEL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CTestDlg dlg;
    {
      MemoryWindow window(dlg);
      dlg.SetTimer(1000, 1000);
      dlg.edit.SetWindowText("kept");
      row.end(window, dlg);
      if (std::string(row.name) != "window gone") {
        EXPECT_FALSE(window.IsOpen());
        EXPECT_EQ(window.Result(), row.result);
        EXPECT_TRUE(window.Timers().empty());
        dlg.log.clear();
        EXPECT_FALSE(window.Click(IDT_BUTTON));
        EXPECT_FALSE(window.FireTimer(1000));
        EXPECT_FALSE(window.PressEnter());
        EXPECT_EQ(dlg.log, Log{});
      }
    }
    EXPECT_EQ(dlg.destroyCalls, 1);
    EXPECT_EQ(dlg.editAtDestroy, "kept");
    EXPECT_FALSE(dlg.IsWindowOpen());
    EXPECT_FALSE(dlg.SetTimer(1, 1));
    EXPECT_FALSE(dlg.PostTimerMessage(1));
  }
}

TEST(MemoryBackendTest, DoModalRunsTheScriptAndReturnsTheResult) {
  CTestDlg dlg;
  EXPECT_THROW(dlg.DoModal(), std::logic_error);  // no backend
  MemoryBackend backend([](MemoryWindow& w) {
    w.Click(IDT_BUTTON);
    w.Click(IDT_END);
  });
  DialogBackend::SetCurrent(&backend);
  EXPECT_EQ(dlg.DoModal(), 7);
  DialogBackend::SetCurrent(nullptr);
  EXPECT_EQ(dlg.log, (Log{"edit start", "clicked 103"}));
  EXPECT_EQ(dlg.destroyCalls, 1);
}

TEST(MemoryWindowErrors, ProgrammingErrorsThrow) {
  CTestDlg dlg;
  CButton unbound;
  EXPECT_THROW(unbound.GetCheck(), std::logic_error);
  EXPECT_THROW(dlg.GetDlgItem(IDT_BUTTON), std::logic_error);  // no window yet
  MemoryWindow window(dlg);
  EXPECT_THROW(dlg.GetDlgItem(4242), std::logic_error);
  EXPECT_THROW(dlg.IsDlgButtonChecked(IDT_LABEL), std::logic_error);
  // Operations the control's kind lacks.
  EXPECT_THROW(window.SetIcon(IDT_BUTTON, {IDT_ICON, 16}), std::logic_error);
  EXPECT_THROW(window.ComboCount(IDT_EDIT), std::logic_error);
  EXPECT_THROW(window.Click(IDT_LABEL), std::logic_error);
}

}  // namespace

namespace case_blind {

// The comparison behind every backend's combo search: letters of the Latin
// and Cyrillic alphabets match either case, any other character only itself,
// and a byte that does not decode only the same byte.
TEST(EqualsIgnoringCase, Table) {
  struct Row {
    const char* name;
    std::string a, b;
    bool equal;
  };
  const Row rows[] = {
      {"latin", "Tarvo", "tARVO", true},
      {"cyrillic", "Подключен", "ПОДКЛЮЧЕН", true},
      {"yo", "Ёж", "ёЖ", true},
      {"three-byte sequences", "10 \xE2\x82\xAC", "10 \xE2\x82\xAC", true},
      {"four-byte sequences", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"different three-byte", "\xE2\x82\xAC", "\xE2\x82\xAD", false},
      {"same undecodable bytes", "10.0.0.\xE9", "10.0.0.\xE9", true},
      {"prefix", "alpha", "alph", false},
      // An overlong form is no letter: it matches neither case of one.
      {"overlong A", "\xC1\x81", "a", false},
      {"overlong A, same case", "\xC1\x81", "A", false},
      // A stray byte is not the character of the same number.
      {"stray byte against U+0080", "\x80", "\xC2\x80", false},
      {"lone lead against U+00C3", "\xC3", "\xC3\x83", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EqualsIgnoringCase(row.a, row.b), row.equal);
    EXPECT_EQ(EqualsIgnoringCase(row.b, row.a), row.equal);
  }
}

}  // namespace case_blind
