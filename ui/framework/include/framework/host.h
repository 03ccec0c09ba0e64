// The backend side of the framework: what a window implementation provides
// to CDialog (DialogHost, one per open dialog) and how it runs a dialog
// (DialogBackend). Dialog code never uses this header; backends and their
// tests do.
#pragma once

#include <string>
#include <string_view>

#include "framework/message_map.h"
#include "framework/resource_module.h"

class CDialog;

// One open dialog window. Every operation runs on the window thread except
// PostTimer. Operations on an identifier the window does not have, or that the
// control's kind does not support, throw std::logic_error.
class DialogHost {
 public:
  virtual ~DialogHost() = default;

  virtual bool HasControl(unsigned id) const = 0;
  virtual ControlKind KindOf(unsigned id) const = 0;

  virtual void Enable(unsigned id, bool enable) = 0;
  virtual bool IsEnabled(unsigned id) const = 0;
  virtual void Show(unsigned id, bool show) = 0;
  virtual bool IsShown(unsigned id) const = 0;
  // For edit boxes this also dispatches EN_CHANGE (see controls.h).
  virtual void SetText(unsigned id, std::string_view text) = 0;
  virtual std::string GetText(unsigned id) const = 0;
  virtual void SetCheck(unsigned id, int state) = 0;
  virtual int GetCheck(unsigned id) const = 0;

  virtual void ComboReset(unsigned id) = 0;
  virtual int ComboAppend(unsigned id, std::string_view text) = 0;
  virtual int ComboCount(unsigned id) const = 0;
  virtual int ComboSelection(unsigned id) const = 0;
  virtual int ComboSelect(unsigned id, int index) = 0;
  virtual std::string ComboItem(unsigned id, int index) const = 0;
  virtual bool ComboDroppedDown(unsigned id) const = 0;
  virtual void ComboSetCue(unsigned id, std::string_view text) = 0;

  virtual void SetIcon(unsigned id, IconHandle icon) = 0;
  virtual IconHandle GetIcon(unsigned id) const = 0;

  virtual void SetWindowIcon(IconHandle icon, bool big) = 0;
  // Starts or restarts timer id with a period in milliseconds.
  virtual void SetTimer(unsigned id, unsigned periodMs) = 0;
  virtual void KillTimer(unsigned id) = 0;
  // Any thread. Queues a timer message for id; it is dispatched later on the
  // window thread like an elapsed timer. Must not block or call the dialog.
  virtual void PostTimer(unsigned id) = 0;
  // The dialog asked to end; the backend leaves its modal loop and then closes
  // the dialog with DialogBackendAccess::Close.
  virtual void EndModal(int result) = 0;
  // Called once by CDialog::DestroyWindow while the controls still exist:
  // stop every timer, drop posted messages, then take the window down.
  virtual void Destroy() = 0;
};

// Runs modal dialogs. The process has one current backend at a time, set by
// whoever starts the program (the wx application entry, a test).
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // Opens dialog, runs it until it ends, closes it; returns its result.
  virtual int RunModal(CDialog& dialog) = 0;

  static DialogBackend* Current();
  static void SetCurrent(DialogBackend* backend);
};

// What a backend does to a dialog. The life of an open dialog:
//   Open (attach, OnInitDialog), then any number of Dispatch, Ok, Cancel;
//   once Ended: Close (the dialog's DestroyWindow, which must still find
//   every control).
struct DialogBackendAccess {
  // The dialog's template; std::logic_error when its resources lack it.
  static const DialogTemplate& Template(const CDialog& dialog);
  static const ResourceModule& Resources(const CDialog& dialog);
  static void Open(CDialog& dialog, DialogHost& host);
  // Runs the message-map entry for event and id, if any; true when one ran.
  // Does nothing once the window is closed. The backend sends no operator
  // action, timer or posted message once Ended; notifications the program
  // causes itself (EN_CHANGE of SetText) still arrive during DestroyWindow.
  static bool Dispatch(CDialog& dialog, ControlEvent event, unsigned id);
  // Enter and Esc (and the close box, which is Esc): the dialog's OnOK and
  // OnCancel, which end it by default.
  static void Ok(CDialog& dialog);
  static void Cancel(CDialog& dialog);
  static bool Ended(const CDialog& dialog);
  static int Result(const CDialog& dialog);
  // Runs the dialog's DestroyWindow (once); detaches it in any case.
  static void Close(CDialog& dialog);
};
