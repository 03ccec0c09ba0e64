// The message map: a static table, per dialog class, that binds control
// notifications (by control identifier or identifier range) and timers to
// member functions. Written with the macros at the end:
//
//   BEGIN_MESSAGE_MAP(CTarvoDlg, CDialogEx)
//     ON_WM_TIMER()
//     ON_BN_CLICKED(IDC_CONNECT, &CTarvoDlg::OnBnClickedConnect)
//     ON_CONTROL_RANGE(BN_CLICKED, IDC_MODULE_FIRST, IDC_MODULE_LAST, &CTarvoDlg::OnModuleClicked)
//   END_MESSAGE_MAP()
//
// Single-identifier handlers take no argument; range handlers take the
// control identifier; the timer handler takes the timer identifier. The first
// entry that matches wins; a class's own entries come before its base's.
#pragma once

#include <functional>
#include <vector>

class CDialog;

enum class ControlEvent {
  Clicked,     // button or check box clicked (after its automatic state change)
  SelChange,   // combo selection changed by the operator
  DropDown,    // combo list about to open
  CloseUp,     // combo list closed
  EditChange,  // edit text changed, by the operator or by the program
  Timer,       // window timer elapsed or a timer message was posted
};

inline constexpr ControlEvent BN_CLICKED = ControlEvent::Clicked;
inline constexpr ControlEvent CBN_SELCHANGE = ControlEvent::SelChange;
inline constexpr ControlEvent CBN_DROPDOWN = ControlEvent::DropDown;
inline constexpr ControlEvent CBN_CLOSEUP = ControlEvent::CloseUp;
inline constexpr ControlEvent EN_CHANGE = ControlEvent::EditChange;

struct CMessageEntry {
  ControlEvent code;
  unsigned first;  // identifiers first..last inclusive; timers match any
  unsigned last;
  std::function<void(CDialog&, unsigned id)> call;

  bool Matches(ControlEvent event, unsigned id) const {
    return event == code && (code == ControlEvent::Timer || (id >= first && id <= last));
  }

  template <class T>
  static CMessageEntry Bind(ControlEvent code, unsigned id, void (T::*fn)()) {
    return {code, id, id, [fn](CDialog& d, unsigned) { (static_cast<T&>(d).*fn)(); }};
  }
  template <class T>
  static CMessageEntry BindRange(ControlEvent code, unsigned first, unsigned last,
                                 void (T::*fn)(unsigned)) {
    return {code, first, last, [fn](CDialog& d, unsigned id) { (static_cast<T&>(d).*fn)(id); }};
  }
  template <class T>
  static CMessageEntry BindTimer(void (T::*fn)(unsigned)) {
    return {ControlEvent::Timer, 0, 0,
            [fn](CDialog& d, unsigned id) { (static_cast<T&>(d).*fn)(id); }};
  }
};

struct CMessageMap {
  const CMessageMap* (*base)();  // null for the root
  std::vector<CMessageEntry> entries;

  // The first entry for event and id, this map's before its bases'; null when
  // none matches.
  const CMessageEntry* Find(ControlEvent event, unsigned id) const {
    for (const CMessageMap* map = this; map; map = map->base ? map->base() : nullptr)
      for (const CMessageEntry& e : map->entries)
        if (e.Matches(event, id)) return &e;
    return nullptr;
  }
};

// In the class body.
#define DECLARE_MESSAGE_MAP()                      \
 protected:                                        \
  static const ::CMessageMap* GetThisMessageMap(); \
  const ::CMessageMap* GetMessageMap() const override;

// In one source file.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                         \
  const ::CMessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const ::CMessageMap* theClass::GetThisMessageMap() {                                 \
    using ThisClass = theClass;                                                        \
    static const ::CMessageMap map {                                                   \
      &baseClass::GetThisMessageMap, {
#define END_MESSAGE_MAP() \
  }                       \
  }                       \
  ;                       \
  return &map;            \
  }

#define ON_BN_CLICKED(id, fn) ::CMessageEntry::Bind<ThisClass>(::BN_CLICKED, id, fn),
#define ON_CBN_SELCHANGE(id, fn) ::CMessageEntry::Bind<ThisClass>(::CBN_SELCHANGE, id, fn),
#define ON_CBN_DROPDOWN(id, fn) ::CMessageEntry::Bind<ThisClass>(::CBN_DROPDOWN, id, fn),
#define ON_CBN_CLOSEUP(id, fn) ::CMessageEntry::Bind<ThisClass>(::CBN_CLOSEUP, id, fn),
#define ON_EN_CHANGE(id, fn) ::CMessageEntry::Bind<ThisClass>(::EN_CHANGE, id, fn),
#define ON_CONTROL(code, id, fn) ::CMessageEntry::Bind<ThisClass>(code, id, fn),
#define ON_CONTROL_RANGE(code, first, last, fn) \
  ::CMessageEntry::BindRange<ThisClass>(code, first, last, fn),
// Binds ThisClass::OnTimer(unsigned timerId).
#define ON_WM_TIMER() ::CMessageEntry::BindTimer<ThisClass>(&ThisClass::OnTimer),
