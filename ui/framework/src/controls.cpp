// The control wrappers over a dialog host, and the one case-blind text
// comparison every backend's combo search uses.
#include "framework/controls.h"

#include <cstddef>
#include <stdexcept>

#include "codec/utf8.h"
#include "framework/host.h"

DialogHost& CWnd::Host() const {
  if (!host) throw std::logic_error("control wrapper used before it was bound");
  return *host;
}

void CWnd::EnableWindow(bool enable) { Host().Enable(id, enable); }
bool CWnd::IsWindowEnabled() const { return Host().IsEnabled(id); }
void CWnd::ShowWindow(int cmdShow) { Host().Show(id, cmdShow != SW_HIDE); }
bool CWnd::IsWindowVisible() const { return Host().IsShown(id); }
void CWnd::SetWindowText(std::string_view text) { Host().SetText(id, text); }
std::string CWnd::GetWindowText() const { return Host().GetText(id); }

int CButton::GetCheck() const { return Host().GetCheck(GetDlgCtrlID()); }
void CButton::SetCheck(int state) { Host().SetCheck(GetDlgCtrlID(), state); }

void CComboBox::ResetContent() { Host().ComboReset(GetDlgCtrlID()); }
int CComboBox::AddString(std::string_view text) { return Host().ComboAppend(GetDlgCtrlID(), text); }
int CComboBox::GetCount() const { return Host().ComboCount(GetDlgCtrlID()); }
int CComboBox::GetCurSel() const { return Host().ComboSelection(GetDlgCtrlID()); }
int CComboBox::SetCurSel(int index) { return Host().ComboSelect(GetDlgCtrlID(), index); }
std::string CComboBox::GetLBText(int index) const {
  return Host().ComboItem(GetDlgCtrlID(), index);
}
bool CComboBox::GetDroppedState() const { return Host().ComboDroppedDown(GetDlgCtrlID()); }
void CComboBox::SetCueBanner(std::string_view text) { Host().ComboSetCue(GetDlgCtrlID(), text); }

// The search is written once here, over the backend's item access, so that
// every backend finds the same item.
int CComboBox::FindStringExact(int start, std::string_view text) const {
  const int count = GetCount();
  if (count <= 0) return CB_ERR;
  const int first = (start < 0 || start >= count) ? 0 : start + 1;
  for (int n = 0; n < count; ++n) {
    const int i = (first + n) % count;
    if (EqualsIgnoringCase(GetLBText(i), text)) return i;
  }
  return CB_ERR;
}

void CStatic::SetIcon(HICON icon) { Host().SetIcon(GetDlgCtrlID(), icon); }
HICON CStatic::GetIcon() const { return Host().GetIcon(GetDlgCtrlID()); }

void DDX_Control(CDataExchange* pDX, unsigned id, CWnd& control) {
  if (!pDX->host.HasControl(id))
    throw std::logic_error("no control " + std::to_string(id) + " in the dialog");
  control.host = &pDX->host;
  control.id = id;
}

namespace {

// Decodes the UTF-8 sequence at text[i], advancing i. A byte that does not
// decode comes back as its escape, so it equals only the same byte.
char32_t NextCodePoint(std::string_view text, size_t& i) {
  const tarvo::codec::Utf8Step step = tarvo::codec::utf8_step(text, i);
  i += step.length;
  return tarvo::codec::escaped_code(step);
}

char32_t FoldCase(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= U'\u0410' && c <= U'\u042F') return c + 32;  // А..Я
  if (c >= U'\u0400' && c <= U'\u040F') return c + 80;  // Ѐ..Џ, Ё among them
  return c;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (FoldCase(NextCodePoint(a, i)) != FoldCase(NextCodePoint(b, j))) return false;
  return i == a.size() && j == b.size();
}
