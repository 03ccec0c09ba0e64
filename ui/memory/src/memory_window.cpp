#include "ui_memory/memory_window.h"

#include <stdexcept>
#include <string>

namespace {

bool IsCombo(ControlKind kind) { return kind == ControlKind::DropDownList; }
bool IsEdit(ControlKind kind) {
  return kind == ControlKind::Edit || kind == ControlKind::ReadOnlyEdit;
}
bool IsCheckable(ControlKind kind) {
  return kind == ControlKind::CheckBox || kind == ControlKind::ThreeStateBox ||
         kind == ControlKind::PushLikeBox;
}
bool IsClickable(ControlKind kind) { return kind == ControlKind::PushButton || IsCheckable(kind); }

[[noreturn]] void Unsupported(const char* what, unsigned id) {
  throw std::logic_error(std::string(what) + " is not an operation of control " +
                         std::to_string(id));
}

}  // namespace

MemoryWindow::MemoryWindow(CDialog& dialog) : dialog(dialog) {
  for (const ControlTemplate& t : DialogBackendAccess::Template(dialog).controls) {
    MemoryControl c;
    c.id = t.id;
    c.kind = t.kind;
    c.place = t.place;
    c.visible = t.visible;
    if (t.kind == ControlKind::IconPicture)
      c.icon = {t.icon, 0};
    else if (!IsCombo(t.kind))
      c.text = t.caption;
    // IDC_STATIC controls stay in the list but get no index entry, so Find throws for them. The
    // position is taken before push_back, while size() is still the new control's slot.
    if (t.id != IDC_STATIC) index[t.id] = controls.size();
    controls.push_back(std::move(c));
  }
  // Set before Open, so that a Destroy during opening is not overwritten. The Settle below handles
  // a dialog that ended itself while opening.
  open = true;
  DialogBackendAccess::Open(dialog, *this);
  Settle();
}

MemoryWindow::~MemoryWindow() {
  if (!open) return;
  CloseBox();
  // A dialog that refuses to end still loses its window with this object.
  if (open) DialogBackendAccess::Close(dialog);
}

// Handlers can end the dialog in the middle of a dispatch, so closing waits until the dispatch has
// returned. The open test avoids a second Close if Destroy has already run.
void MemoryWindow::Settle() {
  if (open && DialogBackendAccess::Ended(dialog)) DialogBackendAccess::Close(dialog);
}

// ---- Lookup.

MemoryControl& MemoryWindow::Find(unsigned id) {
  auto it = index.find(id);
  if (it == index.end())
    throw std::logic_error("no control " + std::to_string(id) + " in the dialog");
  return controls[it->second];
}

const MemoryControl& MemoryWindow::Find(unsigned id) const {
  return const_cast<MemoryWindow*>(this)->Find(id);
}

MemoryControl& MemoryWindow::FindCombo(unsigned id) {
  MemoryControl& c = Find(id);
  if (!IsCombo(c.kind)) Unsupported("a combo operation", id);
  return c;
}

const MemoryControl& MemoryWindow::FindCombo(unsigned id) const {
  return const_cast<MemoryWindow*>(this)->FindCombo(id);
}

const MemoryControl& MemoryWindow::Control(unsigned id) const { return Find(id); }

// The closed test comes before the lookup: on a closed window even an unknown id gives false,
// while on an open one it throws.
bool MemoryWindow::Usable(unsigned id) const {
  if (!open || DialogBackendAccess::Ended(dialog)) return false;
  const MemoryControl& c = Find(id);
  return c.visible && c.enabled;
}

// ---- Operator actions.

bool MemoryWindow::Click(unsigned id) {
  if (!Usable(id)) return false;
  MemoryControl& c = Find(id);
  if (!IsClickable(c.kind)) Unsupported("a click", id);
  // Cycles unchecked 0, checked 1, indeterminate 2, then back to 0. The state changes before the
  // dispatch, so the handler already reads the new one.
  if (c.kind == ControlKind::ThreeStateBox)
    c.check = (c.check + 1) % 3;
  else if (IsCheckable(c.kind))
    c.check = c.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
  DialogBackendAccess::Dispatch(dialog, ControlEvent::Clicked, id);
  Settle();
  return true;
}

bool MemoryWindow::Choose(unsigned id, int item) {
  if (!Usable(id)) return false;
  MemoryControl& c = FindCombo(id);
  // A bad index is an error in the script, so it throws instead of returning false like a disabled
  // control.
  if (item < 0 || item >= static_cast<int>(c.items.size()))
    throw std::out_of_range("no item " + std::to_string(item) + " in combo " + std::to_string(id));
  c.selection = item;
  DialogBackendAccess::Dispatch(dialog, ControlEvent::SelChange, id);
  Settle();
  return true;
}

bool MemoryWindow::DropDown(unsigned id) {
  if (!Usable(id)) return false;
  FindCombo(id).droppedDown = true;
  DialogBackendAccess::Dispatch(dialog, ControlEvent::DropDown, id);
  Settle();
  return true;
}

bool MemoryWindow::CloseUp(unsigned id) {
  if (!Usable(id)) return false;
  FindCombo(id).droppedDown = false;
  DialogBackendAccess::Dispatch(dialog, ControlEvent::CloseUp, id);
  Settle();
  return true;
}

bool MemoryWindow::Type(unsigned id, std::string_view text) {
  if (!Usable(id)) return false;
  MemoryControl& c = Find(id);
  if (c.kind != ControlKind::Edit) Unsupported("typing", id);
  c.text = text;
  DialogBackendAccess::Dispatch(dialog, ControlEvent::EditChange, id);
  Settle();
  return true;
}

bool MemoryWindow::PressEnter() {
  if (!open || DialogBackendAccess::Ended(dialog)) return false;
  DialogBackendAccess::Ok(dialog);
  Settle();
  return true;
}

bool MemoryWindow::PressEscape() {
  if (!open || DialogBackendAccess::Ended(dialog)) return false;
  DialogBackendAccess::Cancel(dialog);
  Settle();
  return true;
}

bool MemoryWindow::Notify(ControlEvent event, unsigned id) {
  if (!open || DialogBackendAccess::Ended(dialog)) return false;
  const bool ran = DialogBackendAccess::Dispatch(dialog, event, id);
  Settle();
  return ran;
}

bool MemoryWindow::FireTimer(unsigned id) {
  // The timer stays in the map after firing, so it can fire again until KillTimer. No clock runs
  // here; the period is only recorded.
  if (!open || DialogBackendAccess::Ended(dialog) || !timers.count(id)) return false;
  DialogBackendAccess::Dispatch(dialog, ControlEvent::Timer, id);
  Settle();
  return true;
}

size_t MemoryWindow::RunPosted() {
  std::deque<unsigned> batch;
  {
    // Takes the whole queue and releases the lock before any handler runs, because a handler may
    // call PostTimer, which locks the same non-recursive mutex. If three messages are queued and a
    // handler posts another, this call returns 3 and one stays queued.
    std::lock_guard<std::mutex> hold(postLock);
    batch.swap(posted);
  }
  size_t ran = 0;
  for (unsigned id : batch) {
    // Once the dialog has ended, the rest of the batch is dropped and not counted: if the second
    // of three messages ends it, the result is 2.
    if (!open || DialogBackendAccess::Ended(dialog)) break;
    DialogBackendAccess::Dispatch(dialog, ControlEvent::Timer, id);
    ++ran;
    Settle();
  }
  return ran;
}

size_t MemoryWindow::PostedCount() const {
  std::lock_guard<std::mutex> hold(postLock);
  return posted.size();
}

// ---- DialogHost.

bool MemoryWindow::HasControl(unsigned id) const { return index.count(id) != 0; }
ControlKind MemoryWindow::KindOf(unsigned id) const { return Find(id).kind; }
void MemoryWindow::Enable(unsigned id, bool enable) { Find(id).enabled = enable; }
bool MemoryWindow::IsEnabled(unsigned id) const { return Find(id).enabled; }
void MemoryWindow::Show(unsigned id, bool show) { Find(id).visible = show; }
bool MemoryWindow::IsShown(unsigned id) const { return Find(id).visible; }

void MemoryWindow::SetText(unsigned id, std::string_view text) {
  MemoryControl& c = Find(id);
  if (IsCombo(c.kind)) Unsupported("setting the text", id);
  c.text = text;
  ++c.changes;
  // The notification runs inside this call, for read-only edits too, so a handler that sets the
  // same control's text again re-enters here. There is no Settle, as the dialog itself may be the
  // caller.
  if (IsEdit(c.kind)) DialogBackendAccess::Dispatch(dialog, ControlEvent::EditChange, id);
}

std::string MemoryWindow::GetText(unsigned id) const {
  const MemoryControl& c = Find(id);
  if (!IsCombo(c.kind)) return c.text;
  // A non-negative selection is a valid index: both selecting methods check the range, and
  // ComboReset clears items and selection together.
  return c.selection >= 0 ? c.items[c.selection] : std::string();
}

void MemoryWindow::SetCheck(unsigned id, int state) {
  MemoryControl& c = Find(id);
  if (!IsCheckable(c.kind)) Unsupported("a check state", id);
  // An unknown state leaves a three-state box unchecked, but a two-state box takes anything other
  // than unchecked as checked, BST_INDETERMINATE included.
  if (c.kind == ControlKind::ThreeStateBox)
    c.check = (state == BST_CHECKED || state == BST_INDETERMINATE) ? state : BST_UNCHECKED;
  else
    c.check = state != BST_UNCHECKED ? BST_CHECKED : BST_UNCHECKED;
  ++c.changes;
}

int MemoryWindow::GetCheck(unsigned id) const {
  const MemoryControl& c = Find(id);
  if (!IsCheckable(c.kind)) Unsupported("a check state", id);
  return c.check;
}

void MemoryWindow::ComboReset(unsigned id) {
  MemoryControl& c = FindCombo(id);
  c.items.clear();
  c.selection = CB_ERR;
  ++c.changes;
}

int MemoryWindow::ComboAppend(unsigned id, std::string_view text) {
  MemoryControl& c = FindCombo(id);
  c.items.emplace_back(text);
  ++c.changes;
  return static_cast<int>(c.items.size()) - 1;
}

int MemoryWindow::ComboCount(unsigned id) const {
  return static_cast<int>(FindCombo(id).items.size());
}
int MemoryWindow::ComboSelection(unsigned id) const { return FindCombo(id).selection; }

int MemoryWindow::ComboSelect(unsigned id, int item) {
  MemoryControl& c = FindCombo(id);
  ++c.changes;
  // An index out of range, such as -1, clears the selection. Unlike Choose, this sends no
  // SelChange.
  if (item < 0 || item >= static_cast<int>(c.items.size())) {
    c.selection = CB_ERR;
    return CB_ERR;
  }
  c.selection = item;
  return item;
}

std::string MemoryWindow::ComboItem(unsigned id, int item) const {
  const MemoryControl& c = FindCombo(id);
  if (item < 0 || item >= static_cast<int>(c.items.size())) return {};
  return c.items[item];
}

bool MemoryWindow::ComboDroppedDown(unsigned id) const { return FindCombo(id).droppedDown; }
void MemoryWindow::ComboSetCue(unsigned id, std::string_view text) { FindCombo(id).cue = text; }

void MemoryWindow::SetIcon(unsigned id, IconHandle icon) {
  MemoryControl& c = Find(id);
  if (c.kind != ControlKind::IconPicture) Unsupported("an icon", id);
  c.icon = icon;
  ++c.changes;
}

IconHandle MemoryWindow::GetIcon(unsigned id) const {
  const MemoryControl& c = Find(id);
  if (c.kind != ControlKind::IconPicture) Unsupported("an icon", id);
  return c.icon;
}

void MemoryWindow::SetWindowIcon(IconHandle icon, bool big) { (big ? bigIcon : smallIcon) = icon; }
void MemoryWindow::SetTimer(unsigned id, unsigned periodMs) { timers[id] = periodMs; }
void MemoryWindow::KillTimer(unsigned id) { timers.erase(id); }

void MemoryWindow::PostTimer(unsigned id) {
  std::lock_guard<std::mutex> hold(postLock);
  if (accepting) posted.push_back(id);
}

// Only records the value; the window stays open until Destroy, which replaces it with the dialog's
// own result.
void MemoryWindow::EndModal(int endResult) { result = endResult; }

void MemoryWindow::Destroy() {
  timers.clear();
  {
    std::lock_guard<std::mutex> hold(postLock);
    // Refusing and clearing under one lock leaves no gap in which a late PostTimer could queue a
    // message for the closed window.
    accepting = false;
    posted.clear();
  }
  result = DialogBackendAccess::Result(dialog);
  open = false;
}

int MemoryBackend::RunModal(CDialog& dialog) {
  MemoryWindow window(dialog);
  if (script && window.IsOpen()) script(window);
  if (window.IsOpen()) window.CloseBox();
  // Forces the close when the dialog refused to end. The destructor would do so too, but only
  // after Result had been read below.
  if (window.IsOpen()) DialogBackendAccess::Close(dialog);
  return window.Result();
}
