// The framework on the in-memory backend: the shared conformance suite run
// on it through a driver, and what only the memory window offers (its
// scripted operator, its control records, its explicit timers and posted
// messages).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_dialog.h"
#include "ui_memory/memory_window.h"
#include "window_conformance.h"

namespace memory_conformance {

// The memory window as the shared suite drives it. Time is rounds: each
// round runs the messages posted so far and fires every running timer once.
class MemoryDriver final : public conformance::WindowDriver {
 public:
  void Open(CDialog& dialog) override {
    owned.reset();
    owned = std::make_unique<MemoryWindow>(dialog);
  }
  void Discard() override { owned.reset(); }
  bool IsOpen() const override { return owned && owned->IsOpen(); }

  int RunModal(CDialog& dialog, const std::function<void()>& script) override {
    MemoryBackend backend([&](MemoryWindow& window) {
      current = &window;
      script();
      if (window.IsOpen()) ADD_FAILURE() << "the script left the dialog open";
      current = nullptr;
    });
    DialogBackend::SetCurrent(&backend);
    const int result = dialog.DoModal();
    DialogBackend::SetCurrent(nullptr);
    return result;
  }

  void Click(unsigned id) override {
    if (MemoryWindow* w = Active()) w->Click(id);
  }
  void DropDown(unsigned id) override {
    if (MemoryWindow* w = Active()) w->DropDown(id);
  }
  void Choose(unsigned id, int index) override {
    if (MemoryWindow* w = Active()) w->Choose(id, index);
  }
  void CloseUp(unsigned id) override {
    if (MemoryWindow* w = Active()) w->CloseUp(id);
  }
  void Type(unsigned id, std::string_view text) override {
    if (MemoryWindow* w = Active()) w->Type(id, text);
  }
  void TypeAtEnd(unsigned id, std::string_view text) override {
    if (MemoryWindow* w = Active()) w->Type(id, w->Control(id).text + std::string(text));
  }
  void PressEnter() override {
    if (MemoryWindow* w = Active()) w->PressEnter();
  }
  void PressEscape() override {
    if (MemoryWindow* w = Active()) w->PressEscape();
  }
  void CloseBox() override {
    if (MemoryWindow* w = Active()) w->CloseBox();
  }
  void Notify(ControlEvent event, unsigned id) override {
    if (MemoryWindow* w = Active()) w->Notify(event, id);
  }

  bool RunUntil(const std::function<bool()>& done) override {
    for (int round = 0; round < kMostRounds && !done(); ++round) Round();
    return done();
  }
  void RunFor(std::chrono::milliseconds) override {
    for (int round = 0; round < kRoundsOfAWhile; ++round) Round();
  }

  std::string ShownText(unsigned id) const override { return Window().Control(id).text; }
  std::string CueBanner(unsigned id) const override { return Window().Control(id).cue; }
  int ShownCheck(unsigned id) const override { return Window().Control(id).check; }
  int ShownSelection(unsigned id) const override { return Window().Control(id).selection; }
  bool ShownEnabled(unsigned id) const override { return Window().Control(id).enabled; }
  bool ShownVisible(unsigned id) const override { return Window().Control(id).visible; }

 private:
  static constexpr int kMostRounds = 10000;
  static constexpr int kRoundsOfAWhile = 3;

  // The window acted on: the one Open made, else that of a modal run.
  MemoryWindow* Active() const { return owned ? owned.get() : current; }
  MemoryWindow& Window() const {
    if (!Active()) throw std::logic_error("no memory window to read");
    return *Active();
  }

  void Round() {
    if (!Active()) return;
    MemoryWindow& window = *Active();
    window.RunPosted();
    std::vector<unsigned> running;
    for (const auto& [id, period] : window.Timers()) running.push_back(id);
    for (unsigned id : running) window.FireTimer(id);
  }

  std::unique_ptr<MemoryWindow> owned;
  MemoryWindow* current = nullptr;  // the window of a modal run
};

const conformance::Backend kMemory{"memory", [] { return std::make_unique<MemoryDriver>(); }};

}  // namespace memory_conformance

namespace conformance {
INSTANTIATE_TEST_SUITE_P(Backend, WindowConformance, ::testing::Values(memory_conformance::kMemory),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Backend, DialogLifeConformance,
                         ::testing::Values(memory_conformance::kMemory), BackendName);
}  // namespace conformance

namespace {

using Log = std::vector<std::string>;

struct MemoryWindowTest : ::testing::Test {
  CTestDlg dlg;
  MemoryWindow window{dlg};
  void SetUp() override { dlg.log.clear(); }
};

// What only the memory window keeps: every control, the unaddressable ones
// included, and a template icon with no size of its own.
TEST_F(MemoryWindowTest, OpensWithTemplateStateAndInitialisation) {
  ASSERT_TRUE(window.IsOpen());
  EXPECT_EQ(window.Controls().size(), 15u);
  EXPECT_EQ(window.Control(IDT_LAMP).icon, (IconHandle{IDT_ICON, 0}));
  EXPECT_EQ(window.Control(IDT_COMBO).items, (Log{"alpha", "Бета", "gamma"}));
  EXPECT_EQ(window.Control(IDT_COMBO).text, "");  // a combo keeps its texts in items
}

// Notify tells whether a handler ran; the shared suite checks what ran.
TEST_F(MemoryWindowTest, NotifyTellsWhetherAHandlerRan) {
  struct Row {
    ControlEvent event;
    unsigned id;
    bool handled;
  };
  const Row rows[] = {
      {BN_CLICKED, IDT_BUTTON, true},     {BN_CLICKED, IDT_RANGE_FIRST, true},
      {BN_CLICKED, IDT_RANGE_LAST, true}, {BN_CLICKED, IDT_UNMAPPED, false},
      {CBN_SELCHANGE, IDT_BUTTON, false}, {EN_CHANGE, IDT_STATUS, false},
      {CBN_CLOSEUP, IDT_COMBO, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(row.event)) + " " + std::to_string(row.id));
    EXPECT_EQ(window.Notify(row.event, row.id), row.handled);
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

// A pick of an item the list does not have is the test's own mistake.
TEST_F(MemoryWindowTest, ChoosingAMissingItemThrows) {
  EXPECT_THROW(window.Choose(IDT_COMBO, 3), std::out_of_range);
  EXPECT_THROW(window.Choose(IDT_COMBO, -1), std::out_of_range);
  EXPECT_EQ(dlg.log, Log{});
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
  for (unsigned i = 0; i < kPosts; ++i)
    EXPECT_EQ(dlg.log[i], "timer " + std::to_string(1000 + i % 2));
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

// After the end the memory window refuses every operator action and timer
// and keeps no timer (the shared suite checks that nothing reaches the
// dialog).
TEST(MemoryWindowTeardown, EndedWindowRefusesEverything) {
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
      {"timer",
       [](MemoryWindow& w, CTestDlg& d) {
         d.endFromTimer = true;
         d.SetTimer(99, 5);
         w.FireTimer(99);
       },
       IDCANCEL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CTestDlg dlg;
    MemoryWindow window(dlg);
    dlg.SetTimer(1000, 1000);
    row.end(window, dlg);
    EXPECT_FALSE(window.IsOpen());
    EXPECT_EQ(window.Result(), row.result);
    EXPECT_TRUE(window.Timers().empty());
    EXPECT_FALSE(window.Click(IDT_BUTTON));
    EXPECT_FALSE(window.FireTimer(1000));
    EXPECT_FALSE(window.PressEnter());
    EXPECT_FALSE(window.PressEscape());
    EXPECT_FALSE(window.Notify(BN_CLICKED, IDT_BUTTON));
    EXPECT_EQ(window.RunPosted(), 0u);
    EXPECT_EQ(dlg.destroyCalls, 1);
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
