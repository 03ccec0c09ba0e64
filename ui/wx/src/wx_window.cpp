// The wx backend: one wxDialog per open dialog, its controls created from the
// template at the template's places, converted from dialog units with the
// dialog font. Events are bound with Bind only, each to a small router that
// outlives the window's teardown, so late wx events find a closed window
// rather than freed memory.
#include "ui_wx/wx_window.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/odcombo.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "ui_wx/display_text.h"
#include "wx_icons.h"
#include "wx_idle.h"

namespace {

wxDEFINE_EVENT(EVT_POSTED_TIMER, wxThreadEvent);

// Every text crosses into wx and back through these two, so that any byte
// string survives a trip through a control unchanged.
wxString FromUtf8(std::string_view text) {
  const std::string shown = DisplayText(text);
  return wxString::FromUTF8(shown.data(), shown.size());
}
std::string ToUtf8(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return BytesOfDisplayText(std::string_view(utf8.data(), utf8.length()));
}

// Height of a drop-down list's closed field in dialog units; the template's
// height is that of the opened list.
constexpr int kComboFieldHeight = 13;

// The item list of a drop-down list that, while nothing is selected, paints
// the combo's hint (the cue banner) in grey in the closed field.
class CuePopup : public wxVListBoxComboPopup {
 public:
  void PaintComboControl(wxDC& dc, const wxRect& rect) override {
    wxVListBoxComboPopup::PaintComboControl(dc, rect);
    if (GetSelection() != wxNOT_FOUND) return;
    const wxString hint = m_combo->GetHint();
    if (hint.empty()) return;
    dc.SetFont(m_combo->GetFont());
    dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    dc.DrawText(hint, rect.x + m_combo->GetMargins().x + 3,
                rect.y + (rect.height - dc.GetCharHeight()) / 2);
  }
};

// A check box compact enough for a row of 8 dialog units: the theme's
// indicator is taller than that at the dialog font's size.
class CompactCheckBox : public wxCheckBox {
 public:
  CompactCheckBox(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                  const wxSize& size, long style)
      : wxCheckBox(parent, id, caption, pos, size, style) {
    GTKApplyCssStyle(
        "checkbutton { padding: 0; min-height: 0; }"
        "check { min-width: 10px; min-height: 10px; margin: 0 3px 0 0; padding: 0; }");
  }
};

}  // namespace

// Everything a bound handler needs; shared with the handlers, so it lives as
// long as any of them.
struct Router {
  WxDialogWindow::Impl* impl = nullptr;  // null once the window is closed
};

class WxDialogWindow::Impl final : public DialogHost {
 public:
  Impl(CDialog& dialog) : dialog(dialog), router(std::make_shared<Router>()) {
    router->impl = this;
    Build();
  }

  ~Impl() override {
    router->impl = nullptr;
    if (window) {
      StopTimers();
      window->Destroy();
    }
  }

  void OpenDialog() {
    window->Show();
    {
      Handling scope(*this);
      DialogBackendAccess::Open(dialog, *this);
    }
    Settle();
  }

  int RunModal() {
    if (window && !DialogBackendAccess::Ended(dialog)) {
      modalRun = true;
      window->ShowModal();
      modalRun = false;
    }
    Close();
    return DialogBackendAccess::Result(dialog);
  }

  void Close() {
    if (!window) return;
    DialogBackendAccess::Cancel(dialog);
    DialogBackendAccess::Close(dialog);
    // An ill-behaved dialog that did not end still loses its window.
    if (window) Destroy();
  }

  wxDialog* Window() const { return window; }

  // ---- Event routing.
  void Dispatch(ControlEvent event, unsigned id) {
    if (!window || DialogBackendAccess::Ended(dialog)) return;
    {
      Handling scope(*this);
      DialogBackendAccess::Dispatch(dialog, event, id);
    }
    Settle();
  }

  void Ok() {
    if (!window || DialogBackendAccess::Ended(dialog)) return;
    {
      Handling scope(*this);
      DialogBackendAccess::Ok(dialog);
    }
    Settle();
  }

  void Cancel() {
    if (!window || DialogBackendAccess::Ended(dialog)) return;
    {
      Handling scope(*this);
      DialogBackendAccess::Cancel(dialog);
    }
    Settle();
  }

  // A dialog that ended leaves the modal loop (EndModal) or, shown without
  // one, closes at once. In a modal run it closes once ShowModal has
  // returned: the window then is no longer modal (EndModal said so), but
  // closing it from inside the loop would have wx delete it at the loop's
  // next idle time, while ShowModal still runs on it.
  void Settle() {
    if (window && DialogBackendAccess::Ended(dialog) && !modalRun)
      DialogBackendAccess::Close(dialog);
  }

  // ---- DialogHost.
  bool HasControl(unsigned id) const override { return controls.count(id) != 0; }
  ControlKind KindOf(unsigned id) const override { return Find(id).kind; }

  void Enable(unsigned id, bool enable) override {
    wxWindow* control = Find(id).window;
    ++changes;
    const bool focused = !enable && HoldsFocus(control);
    control->Enable(enable);
    if (focused) FocusDropped(control);
  }
  bool IsEnabled(unsigned id) const override { return Find(id).window->IsThisEnabled(); }
  void Show(unsigned id, bool show) override {
    wxWindow* control = Find(id).window;
    ++changes;
    const bool focused = !show && HoldsFocus(control);
    control->Show(show);
    if (focused) FocusDropped(control);
  }
  bool IsShown(unsigned id) const override { return Find(id).window->IsShown(); }

  void SetText(unsigned id, std::string_view text) override {
    const Control& c = Find(id);
    ++changes;
    switch (c.kind) {
      case ControlKind::Edit:
      case ControlKind::ReadOnlyEdit:
        static_cast<wxTextCtrl*>(c.window)->ChangeValue(FromUtf8(text));
        DialogBackendAccess::Dispatch(dialog, ControlEvent::EditChange, id);
        return;
      case ControlKind::DropDownList:
        throw std::logic_error("a drop-down list's text cannot be set");
      default:
        c.window->SetLabel(FromUtf8(text));
    }
  }

  std::string GetText(unsigned id) const override {
    const Control& c = Find(id);
    switch (c.kind) {
      case ControlKind::Edit:
      case ControlKind::ReadOnlyEdit:
        return ToUtf8(static_cast<wxTextCtrl*>(c.window)->GetValue());
      case ControlKind::DropDownList: {
        const int sel = ComboSelection(id);
        return sel >= 0 ? ComboItem(id, sel) : std::string();
      }
      default:
        return ToUtf8(c.window->GetLabel());
    }
  }

  void SetCheck(unsigned id, int state) override {
    const Control& c = Find(id);
    ++changes;
    switch (c.kind) {
      case ControlKind::ThreeStateBox:
        static_cast<wxCheckBox*>(c.window)->Set3StateValue(state == BST_CHECKED ? wxCHK_CHECKED
                                                           : state == BST_INDETERMINATE
                                                               ? wxCHK_UNDETERMINED
                                                               : wxCHK_UNCHECKED);
        return;
      case ControlKind::CheckBox:
        static_cast<wxCheckBox*>(c.window)->SetValue(state != BST_UNCHECKED);
        return;
      case ControlKind::PushLikeBox:
        static_cast<wxToggleButton*>(c.window)->SetValue(state != BST_UNCHECKED);
        return;
      default:
        throw std::logic_error("control " + std::to_string(id) + " has no check state");
    }
  }

  int GetCheck(unsigned id) const override {
    const Control& c = Find(id);
    switch (c.kind) {
      case ControlKind::ThreeStateBox:
        switch (static_cast<wxCheckBox*>(c.window)->Get3StateValue()) {
          case wxCHK_CHECKED:
            return BST_CHECKED;
          case wxCHK_UNDETERMINED:
            return BST_INDETERMINATE;
          default:
            return BST_UNCHECKED;
        }
      case ControlKind::CheckBox:
        return static_cast<wxCheckBox*>(c.window)->GetValue() ? BST_CHECKED : BST_UNCHECKED;
      case ControlKind::PushLikeBox:
        return static_cast<wxToggleButton*>(c.window)->GetValue() ? BST_CHECKED : BST_UNCHECKED;
      default:
        throw std::logic_error("control " + std::to_string(id) + " has no check state");
    }
  }

  void ComboReset(unsigned id) override {
    ++changes;
    Combo(id)->Clear();
  }
  int ComboAppend(unsigned id, std::string_view text) override {
    ++changes;
    return Combo(id)->Append(FromUtf8(text));
  }
  int ComboCount(unsigned id) const override { return static_cast<int>(Combo(id)->GetCount()); }
  int ComboSelection(unsigned id) const override { return Combo(id)->GetSelection(); }
  int ComboSelect(unsigned id, int index) override {
    wxOwnerDrawnComboBox* combo = Combo(id);
    ++changes;
    if (index < 0 || index >= static_cast<int>(combo->GetCount())) {
      combo->SetSelection(wxNOT_FOUND);
      return CB_ERR;
    }
    combo->SetSelection(index);
    return index;
  }
  std::string ComboItem(unsigned id, int index) const override {
    wxOwnerDrawnComboBox* combo = Combo(id);
    if (index < 0 || index >= static_cast<int>(combo->GetCount())) return {};
    return ToUtf8(combo->GetString(index));
  }
  bool ComboDroppedDown(unsigned id) const override { return Combo(id)->IsPopupShown(); }
  void ComboSetCue(unsigned id, std::string_view text) override {
    wxOwnerDrawnComboBox* combo = Combo(id);
    if (ToUtf8(combo->GetHint()) == text) return;
    ++changes;
    combo->SetHint(FromUtf8(text));
  }

  void SetIcon(unsigned id, IconHandle icon) override {
    Control& c = Find(id);
    if (c.kind != ControlKind::IconPicture)
      throw std::logic_error("control " + std::to_string(id) + " shows no icon");
    if (c.icon == icon) return;
    ++changes;
    c.icon = icon;
    static_cast<wxStaticBitmap*>(c.window)->SetBitmap(icons.Bitmap(icon, kLampPixels));
  }
  IconHandle GetIcon(unsigned id) const override {
    const Control& c = Find(id);
    if (c.kind != ControlKind::IconPicture)
      throw std::logic_error("control " + std::to_string(id) + " shows no icon");
    return c.icon;
  }

  void SetWindowIcon(IconHandle icon, bool) override {
    ++changes;
    if (icon) window->SetIcons(icons.Bundle(icon.id));
  }

  void SetTimer(unsigned id, unsigned periodMs) override {
    Timer& t = timers[id];
    if (!t.timer) {
      t.timer = std::make_unique<wxTimer>();
      std::shared_ptr<Router> r = router;
      t.timer->Bind(wxEVT_TIMER, [r, id](wxTimerEvent&) {
        // A handler that ends the dialog destroys this timer, and this
        // function with it: after the dispatch only locals are used.
        const std::shared_ptr<Router> live = r;
        if (!live->impl) return;
        live->impl->Rearm(id);
        const uint64_t before = live->impl->changes;
        live->impl->Dispatch(ControlEvent::Timer, id);
        // A closed window counts as changed: its teardown wants the idle time.
        if (live->impl && live->impl->changes == before) WxTickChangedNothing();
      });
    }
    t.period = std::chrono::milliseconds(periodMs);
    t.due = std::chrono::steady_clock::now() + t.period;
    t.timer->StartOnce(static_cast<int>(periodMs));
  }

  void KillTimer(unsigned id) override {
    auto it = timers.find(id);
    if (it == timers.end()) return;
    it->second.timer->Stop();
    timers.erase(it);
  }

  void PostTimer(unsigned id) override {
    auto* event = new wxThreadEvent(EVT_POSTED_TIMER);
    event->SetInt(static_cast<int>(id));
    wxQueueEvent(window, event);
  }

  void EndModal(int result) override {
    ++changes;
    if (window && window->IsModal()) window->EndModal(result);
  }

  void Destroy() override {
    ++changes;
    StopTimers();
    router->impl = nullptr;
    dropped = nullptr;
    // A list still open would close from inside its combo's destructor,
    // where wx calls back into the half-destroyed combo.
    CloseLists();
    wxDialog* w = window;
    window = nullptr;
    controls.clear();
    if (!w) return;
    if (w->IsModal()) w->EndModal(DialogBackendAccess::Result(dialog));
    w->Hide();
    w->Destroy();
  }

 private:
  struct Control {
    ControlKind kind;
    wxWindow* window;
    IconHandle icon;
  };

  static constexpr int kLampPixels = 16;

  const Control& Find(unsigned id) const {
    auto it = controls.find(id);
    if (it == controls.end())
      throw std::logic_error("no control " + std::to_string(id) + " in the dialog");
    return it->second;
  }
  Control& Find(unsigned id) { return const_cast<Control&>(std::as_const(*this).Find(id)); }

  wxOwnerDrawnComboBox* Combo(unsigned id) const {
    const Control& c = Find(id);
    if (c.kind != ControlKind::DropDownList)
      throw std::logic_error("control " + std::to_string(id) + " is not a drop-down list");
    return static_cast<wxOwnerDrawnComboBox*>(c.window);
  }

  wxOwnerDrawnComboBox* OpenList() const {
    for (const auto& [id, c] : controls) {
      if (c.kind != ControlKind::DropDownList) continue;
      auto* combo = static_cast<wxOwnerDrawnComboBox*>(c.window);
      if (combo->IsPopupShown()) return combo;
    }
    return nullptr;
  }

  void CloseLists() {
    while (wxOwnerDrawnComboBox* combo = OpenList()) combo->Dismiss();
  }

  // ---- Focus. The window system drops the keyboard focus of a control
  // that is disabled or hidden, and leaves it with no window at all; keys
  // then reach no handler of ours, so Enter and Esc would stop ending the
  // dialog. The focus therefore moves on: back to the control when the same
  // handler has made it usable again, else to the dialog itself, where keys
  // arrive as after a click on its background and Tab goes on to the
  // controls. Inside a handler the move waits until the handler returns, so
  // that it sees the controls' final states.

  // Marks the routing of one event to the dialog; the outermost one moves a
  // focus dropped meanwhile.
  class Handling {
   public:
    explicit Handling(Impl& impl) : impl(impl) { ++impl.handling; }
    ~Handling() {
      if (--impl.handling == 0) impl.MoveDroppedFocus();
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    Impl& impl;
  };

  static bool HoldsFocus(wxWindow* control) {
    wxWindow* focus = wxWindow::FindFocus();
    return focus && (focus == control || control->IsDescendant(focus));
  }

  void FocusDropped(wxWindow* control) {
    dropped = control;
    if (handling == 0) MoveDroppedFocus();
  }

  void MoveDroppedFocus() {
    wxWindow* control = dropped;
    dropped = nullptr;
    if (!control || !window || DialogBackendAccess::Ended(dialog)) return;
    if (control->IsShown() && control->IsEnabled() && control->AcceptsFocus())
      control->SetFocus();
    else
      window->SetFocusIgnoringChildren();
  }

  void StopTimers() {
    for (auto& [id, t] : timers) t.timer->Stop();
    timers.clear();
  }

  // A timer ticks on its own schedule, every period from when it was set:
  // each tick is armed for the time left until the next one is due, so that
  // the lateness of one tick (the event loop's latency, the system timer's
  // whole milliseconds) does not push every later one back. Ticks missed
  // while the window thread was held up are not made up.
  void Rearm(unsigned id) {
    auto it = timers.find(id);
    if (it == timers.end()) return;
    Timer& t = it->second;
    const auto now = std::chrono::steady_clock::now();
    t.due += t.period;
    if (t.due <= now) t.due = now + t.period;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now);
    t.timer->StartOnce(static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1)));
  }

  void Build();
  wxWindow* Create(const ControlTemplate& t);
  void BindEvents(const ControlTemplate& t, wxWindow* control);

  CDialog& dialog;
  std::shared_ptr<Router> router;
  IconCache icons{DialogBackendAccess::Resources(dialog)};
  wxDialog* window = nullptr;
  std::map<unsigned, Control> controls;
  struct Timer {
    std::unique_ptr<wxTimer> timer;
    std::chrono::milliseconds period{};
    std::chrono::steady_clock::time_point due;  // of the next tick
  };
  std::map<unsigned, Timer> timers;
  bool modalRun = false;  // inside ShowModal
  int handling = 0;       // events being routed to the dialog, nested
  // Counts what the dialog did to its controls and window, so that a timer
  // tick can tell whether it changed anything the window system shows.
  uint64_t changes = 0;
  wxWindow* dropped = nullptr;  // the control whose focus went, until moved
};

void WxDialogWindow::Impl::Build() {
  const DialogTemplate& t = DialogBackendAccess::Template(dialog);
  window = new wxDialog(nullptr, wxID_ANY, FromUtf8(t.caption), wxDefaultPosition, wxDefaultSize,
                        wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX);
  window->SetFont(
      wxFont(wxFontInfo(t.pointSize).Family(wxFONTFAMILY_SWISS).FaceName("DejaVu Sans")));
  window->SetClientSize(window->ConvertDialogToPixels(wxSize(t.cx, t.cy)));

  for (const ControlTemplate& c : t.controls) {
    wxWindow* control = Create(c);
    control->Show(c.visible);
    if (c.id != IDC_STATIC)
      controls[c.id] = {
          c.kind, control,
          c.kind == ControlKind::IconPicture ? IconHandle{c.icon, kLampPixels} : IconHandle{}};
    BindEvents(c, control);
  }

  std::shared_ptr<Router> r = router;
  window->Bind(wxEVT_CLOSE_WINDOW, [r](wxCloseEvent& event) {
    if (!r->impl) return event.Skip();
    if (event.CanVeto()) event.Veto();
    r->impl->Cancel();
  });
  window->Bind(wxEVT_CHAR_HOOK, [r](wxKeyEvent& event) {
    // An open list takes its keys: Esc closes it, Enter picks.
    if (!r->impl || r->impl->OpenList()) return event.Skip();
    switch (event.GetKeyCode()) {
      case WXK_ESCAPE:
        r->impl->Cancel();
        return;
      case WXK_RETURN:
      case WXK_NUMPAD_ENTER: {
        // A focused push button takes Enter as its own click. A toggle is a
        // check box drawn as a button: Enter ends the dialog there as on
        // every other check box.
        wxWindow* focus = wxWindow::FindFocus();
        if (focus && focus->IsKindOf(wxCLASSINFO(wxButton))) return event.Skip();
        r->impl->Ok();
        return;
      }
      default:
        event.Skip();
    }
  });
  window->Bind(EVT_POSTED_TIMER, [r](wxThreadEvent& event) {
    if (r->impl) r->impl->Dispatch(ControlEvent::Timer, static_cast<unsigned>(event.GetInt()));
  });
}

wxWindow* WxDialogWindow::Impl::Create(const ControlTemplate& t) {
  const int id = t.id == IDC_STATIC ? wxID_ANY : static_cast<int>(t.id);
  const wxPoint pos = window->ConvertDialogToPixels(wxPoint(t.place.x, t.place.y));
  const wxSize size = window->ConvertDialogToPixels(wxSize(t.place.cx, t.place.cy));
  const wxString caption = FromUtf8(t.caption);
  switch (t.kind) {
    case ControlKind::Label:
      return new wxStaticText(window, id, caption, pos, size, wxST_NO_AUTORESIZE);
    case ControlKind::Edit:
      return new wxTextCtrl(window, id, caption, pos, size);
    case ControlKind::ReadOnlyEdit:
      return new wxTextCtrl(window, id, caption, pos, size, wxTE_READONLY);
    case ControlKind::DropDownList: {
      const wxSize field(size.x, window->ConvertDialogToPixels(wxSize(0, kComboFieldHeight)).y);
      auto* combo = new wxOwnerDrawnComboBox(window, id, wxEmptyString, pos, field, 0, nullptr,
                                             wxCB_READONLY);
      combo->SetPopupControl(new CuePopup);
      return combo;
    }
    case ControlKind::PushButton:
      return new wxButton(window, id, caption, pos, size);
    case ControlKind::CheckBox:
      return new CompactCheckBox(window, id, caption, pos, size, 0);
    case ControlKind::ThreeStateBox:
      return new CompactCheckBox(window, id, caption, pos, size,
                                 wxCHK_3STATE | wxCHK_ALLOW_3RD_STATE_FOR_USER);
    case ControlKind::PushLikeBox:
      return new wxToggleButton(window, id, caption, pos, size);
    case ControlKind::GroupBox:
      return new wxStaticBox(window, id, caption, pos, size);
    case ControlKind::IconPicture:
      // Real size: the picture is as large as its image, at the template's origin.
      return new wxStaticBitmap(window, id, icons.Bitmap({t.icon, kLampPixels}, kLampPixels), pos,
                                wxSize(kLampPixels, kLampPixels));
  }
  throw std::logic_error("unknown control kind");
}

void WxDialogWindow::Impl::BindEvents(const ControlTemplate& t, wxWindow* control) {
  if (t.id == IDC_STATIC) return;
  std::shared_ptr<Router> r = router;
  const unsigned id = t.id;
  auto route = [r, id](ControlEvent event) {
    return [r, id, event](wxEvent&) {
      if (r->impl) r->impl->Dispatch(event, id);
    };
  };
  switch (t.kind) {
    case ControlKind::Edit:
      control->Bind(wxEVT_TEXT, route(ControlEvent::EditChange));
      break;
    case ControlKind::DropDownList:
      control->Bind(wxEVT_COMBOBOX, route(ControlEvent::SelChange));
      control->Bind(wxEVT_COMBOBOX_DROPDOWN, route(ControlEvent::DropDown));
      // On a pick, wx reports the close from inside the pick, still has to
      // read the picked item by its index, and then posts the selection to
      // the combo. The dialog hears the close after that selection, two trips
      // through the combo's event queue later, so that its close-up handler
      // may rebuild the list.
      control->Bind(wxEVT_COMBOBOX_CLOSEUP, [r, id, control](wxCommandEvent&) {
        control->CallAfter([r, id, control] {
          control->CallAfter([r, id] {
            if (r->impl) r->impl->Dispatch(ControlEvent::CloseUp, id);
          });
        });
      });
      break;
    case ControlKind::PushButton:
      control->Bind(wxEVT_BUTTON, route(ControlEvent::Clicked));
      break;
    case ControlKind::CheckBox:
    case ControlKind::ThreeStateBox:
      control->Bind(wxEVT_CHECKBOX, route(ControlEvent::Clicked));
      break;
    case ControlKind::PushLikeBox:
      control->Bind(wxEVT_TOGGLEBUTTON, route(ControlEvent::Clicked));
      break;
    default:
      break;
  }
}

// ---- WxDialogWindow.

WxDialogWindow::WxDialogWindow(CDialog& dialog) : impl(std::make_unique<Impl>(dialog)) {
  impl->OpenDialog();
}

WxDialogWindow::~WxDialogWindow() { impl->Close(); }

int WxDialogWindow::RunModal() { return impl->RunModal(); }
void WxDialogWindow::Close() { impl->Close(); }
bool WxDialogWindow::IsOpen() const { return impl->Window() != nullptr; }
wxDialog* WxDialogWindow::Window() const { return impl->Window(); }

bool WxDialogWindow::SavePng(const std::string& path) const {
  wxDialog* w = impl->Window();
  if (!w) return false;
  w->Raise();
  w->Update();
  wxYield();
  const wxSize size = w->GetClientSize();
  wxBitmap picture(size);
  {
    wxClientDC source(w);
    wxMemoryDC target(picture);
    if (!target.Blit(0, 0, size.x, size.y, &source, 0, 0)) return false;
  }
  return picture.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
}

int WxBackend::RunModal(CDialog& dialog) {
  WxDialogWindow window(dialog);
  return window.RunModal();
}
