// The in-memory backend: a dialog window with no window system behind it.
// It keeps every control's state where a test can read it, and lets the test
// act as the operator (clicks, choices, typing, Enter, Esc), fire timers and
// run posted timer messages. Everything happens on the test's thread, at once,
// except PostTimer, which only queues.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/dialog.h"
#include "framework/host.h"

// One control as the operator would see it.
struct MemoryControl {
  unsigned id = IDC_STATIC;
  ControlKind kind = ControlKind::Label;
  DialogRect place;
  std::string text;  // caption or edit text; combos keep theirs in items
  bool enabled = true;
  bool visible = true;
  int check = BST_UNCHECKED;
  std::vector<std::string> items;
  int selection = CB_ERR;
  bool droppedDown = false;
  std::string cue;
  IconHandle icon;
  // Times the program changed this control's text, check state, selection,
  // items or icon (not visibility or enable state).
  unsigned changes = 0;
};

class MemoryWindow final : public DialogHost {
 public:
  // Builds every control of the dialog's template, then opens the dialog
  // (OnInitDialog).
  explicit MemoryWindow(CDialog& dialog);
  // Closes the dialog as the close box does if it is still open.
  ~MemoryWindow() override;
  MemoryWindow(const MemoryWindow&) = delete;
  MemoryWindow& operator=(const MemoryWindow&) = delete;

  // ---- What the window shows. Control state stays readable after closing.
  const MemoryControl& Control(unsigned id) const;  // std::logic_error if absent
  // Every control in template order, the unaddressable ones included.
  const std::vector<MemoryControl>& Controls() const { return controls; }
  bool IsOpen() const { return open; }
  // The result the dialog ended with; meaningful once !IsOpen().
  int Result() const { return result; }
  // Running timers: id -> period in ms.
  const std::map<unsigned, unsigned>& Timers() const { return timers; }
  IconHandle BigIcon() const { return bigIcon; }
  IconHandle SmallIcon() const { return smallIcon; }

  // ---- What the operator does. Each does nothing and returns false when the
  // window is closed or the control is hidden or disabled (as the real window
  // would not let it happen), else acts and returns true.
  // Buttons and check boxes: the automatic state change, then BN_CLICKED.
  bool Click(unsigned id);
  // Drop-down list: selects index, then CBN_SELCHANGE.
  bool Choose(unsigned id, int index);
  // Drop-down list: opens the list (CBN_DROPDOWN) or closes it (CBN_CLOSEUP).
  bool DropDown(unsigned id);
  bool CloseUp(unsigned id);
  // Editable edit box: replaces the text, then EN_CHANGE.
  bool Type(unsigned id, std::string_view text);
  // Enter, Esc and the close box (Esc).
  bool PressEnter();
  bool PressEscape();
  bool CloseBox() { return PressEscape(); }

  // Sends a notification as the control would, without any state change and
  // whatever the control's state; true when a handler ran.
  bool Notify(ControlEvent event, unsigned id);
  // Dispatches timer id if it is running; true when it was.
  bool FireTimer(unsigned id);
  // Dispatches the timer messages posted so far, oldest first, and returns
  // their count. Messages posted meanwhile wait for the next call.
  size_t RunPosted();
  size_t PostedCount() const;

  // ---- DialogHost.
  bool HasControl(unsigned id) const override;
  ControlKind KindOf(unsigned id) const override;
  void Enable(unsigned id, bool enable) override;
  bool IsEnabled(unsigned id) const override;
  void Show(unsigned id, bool show) override;
  bool IsShown(unsigned id) const override;
  void SetText(unsigned id, std::string_view text) override;
  std::string GetText(unsigned id) const override;
  void SetCheck(unsigned id, int state) override;
  int GetCheck(unsigned id) const override;
  void ComboReset(unsigned id) override;
  int ComboAppend(unsigned id, std::string_view text) override;
  int ComboCount(unsigned id) const override;
  int ComboSelection(unsigned id) const override;
  int ComboSelect(unsigned id, int index) override;
  std::string ComboItem(unsigned id, int index) const override;
  bool ComboDroppedDown(unsigned id) const override;
  void ComboSetCue(unsigned id, std::string_view text) override;
  void SetIcon(unsigned id, IconHandle icon) override;
  IconHandle GetIcon(unsigned id) const override;
  void SetWindowIcon(IconHandle icon, bool big) override;
  void SetTimer(unsigned id, unsigned periodMs) override;
  void KillTimer(unsigned id) override;
  void PostTimer(unsigned id) override;
  void EndModal(int result) override;
  void Destroy() override;

 private:
  MemoryControl& Find(unsigned id);
  const MemoryControl& Find(unsigned id) const;
  MemoryControl& FindCombo(unsigned id);
  const MemoryControl& FindCombo(unsigned id) const;
  bool Usable(unsigned id) const;
  // Closes the dialog once a handler has ended it.
  void Settle();

  CDialog& dialog;
  std::vector<MemoryControl> controls;
  std::map<unsigned, size_t> index;  // id -> position in controls
  std::map<unsigned, unsigned> timers;
  IconHandle bigIcon;
  IconHandle smallIcon;
  bool open = false;
  int result = 0;
  mutable std::mutex postLock;
  std::deque<unsigned> posted;  // under postLock
  bool accepting = true;        // under postLock
};

// Runs DoModal on a MemoryWindow: opens it, hands it to script (which acts as
// the operator), and closes it with the close box if the script left it open.
class MemoryBackend final : public DialogBackend {
 public:
  explicit MemoryBackend(std::function<void(MemoryWindow&)> script = {})
      : script(std::move(script)) {}
  int RunModal(CDialog& dialog) override;

 private:
  std::function<void(MemoryWindow&)> script;
};
