// Control wrappers: light handles to one control of an open dialog, addressed
// by its identifier. A wrapper is bound to its control by DDX_Control in the
// dialog's DoDataExchange (run by CDialog::OnInitDialog) or made on the spot
// by CDialog::GetDlgItem. Using an unbound wrapper, or an operation the
// control's kind does not have, is a programming error (std::logic_error).
//
// Programmatic changes send no notification, with one exception that the
// window relies on: setting an edit box's text sends EN_CHANGE at once, as
// typing does, even when the text is the same.
#pragma once

#include <string>
#include <string_view>

#include "framework/resource_module.h"

class DialogHost;

// Check states.
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;
inline constexpr int BST_INDETERMINATE = 2;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

// Combo results.
inline constexpr int CB_ERR = -1;

class CWnd {
 public:
  CWnd() = default;
  CWnd(DialogHost& host, unsigned id) : host(&host), id(id) {}

  bool IsBound() const { return host != nullptr; }
  unsigned GetDlgCtrlID() const { return id; }

  void EnableWindow(bool enable = true);
  bool IsWindowEnabled() const;
  // SW_SHOW or SW_HIDE (any non-zero command shows).
  void ShowWindow(int cmdShow);
  // The control's own visibility, not that of the window around it.
  bool IsWindowVisible() const;

  // Caption of labels, buttons, check boxes and group boxes; the text of an
  // edit box. A drop-down list's text is its selected item, or empty when
  // nothing is selected; it cannot be set.
  void SetWindowText(std::string_view text);
  std::string GetWindowText() const;
  void GetWindowText(std::string& text) const { text = GetWindowText(); }

 protected:
  DialogHost& Host() const;

 private:
  friend void DDX_Control(class CDataExchange* pDX, unsigned id, CWnd& control);
  DialogHost* host = nullptr;
  unsigned id = 0;
};

using CEdit = CWnd;

// Push buttons and all check boxes.
class CButton : public CWnd {
 public:
  using CWnd::CWnd;
  // BST_UNCHECKED, BST_CHECKED or BST_INDETERMINATE. A two-state box reads
  // any non-zero state set on it as BST_CHECKED.
  int GetCheck() const;
  void SetCheck(int state);
};

class CComboBox : public CWnd {
 public:
  using CWnd::CWnd;
  // Removes every item; nothing is selected afterwards.
  void ResetContent();
  // Appends at the end; returns the new item's index.
  int AddString(std::string_view text);
  int GetCount() const;
  // Index of the selected item, or CB_ERR.
  int GetCurSel() const;
  // Selects item index; -1 or an index out of range selects nothing and
  // returns CB_ERR, else returns index.
  int SetCurSel(int index);
  // Index of the first item equal to text ignoring letter case, searching
  // from the item after start (-1: from the first) to the end and then from
  // the first; CB_ERR when there is none.
  int FindStringExact(int start, std::string_view text) const;
  // Text of item index; empty for an index out of range.
  std::string GetLBText(int index) const;
  void GetLBText(int index, std::string& text) const { text = GetLBText(index); }
  // True while the item list is open.
  bool GetDroppedState() const;
  // The grey hint shown while nothing is selected.
  void SetCueBanner(std::string_view text);
};

class CStatic : public CWnd {
 public:
  using CWnd::CWnd;
  // Icon pictures only.
  void SetIcon(HICON icon);
  HICON GetIcon() const;
};

class CDataExchange {
 public:
  explicit CDataExchange(DialogHost& host) : host(host) {}
  DialogHost& host;
  bool m_bSaveAndValidate = false;
};

// Binds control to the dialog's control id; a missing id is a programming
// error (std::logic_error).
void DDX_Control(CDataExchange* pDX, unsigned id, CWnd& control);

// Letter-case-insensitive equality for UTF-8 text: ASCII and Cyrillic letters
// fold, every other character matches only itself, and a byte that does not
// decode only the same byte.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
