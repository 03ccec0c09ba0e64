#include "framework/dialog.h"

#include <functional>
#include <stdexcept>

#include "framework/host.h"

CDialog::CDialog(unsigned templateId, const ResourceModule& resources, CDialog*)
    : templateId(templateId), resources(resources) {}

CDialog::~CDialog() = default;

DialogHost& CDialog::Host() const {
  if (!host) throw std::logic_error("dialog window is not open");
  return *host;
}

int CDialog::DoModal() {
  DialogBackend* backend = DialogBackend::Current();
  if (!backend) throw std::logic_error("no window backend to run the dialog on");
  return backend->RunModal(*this);
}

void CDialog::EndDialog(int endResult) {
  // The first result wins: after EndDialog(IDOK), a later EndDialog(IDCANCEL) changes nothing and
  // Result stays 1.
  if (!host || ended) return;
  ended = true;
  result = endResult;
  host->EndModal(endResult);
}

bool CDialog::OnInitDialog() {
  CDataExchange dx(Host());
  DoDataExchange(&dx);
  return true;
}

void CDialog::DoDataExchange(CDataExchange*) {}

bool CDialog::DestroyWindow() {
  if (!host) return false;
  DialogHost* window = host;
  {
    // Clearing host under the lock waits for a PostTimerMessage in progress and makes later ones
    // return false, so none can reach the window once Destroy starts.
    std::lock_guard<std::mutex> hold(postLock);
    host = nullptr;
  }
  // Covers a direct call without EndDialog; result then keeps the 0 that Open gave it.
  ended = true;
  window->Destroy();
  return true;
}

void CDialog::OnOK() { EndDialog(IDOK); }
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

bool CDialog::SetTimer(unsigned id, unsigned periodMs) {
  if (!host) return false;
  host->SetTimer(id, periodMs);
  return true;
}

bool CDialog::KillTimer(unsigned id) {
  if (!host) return false;
  host->KillTimer(id);
  return true;
}

bool CDialog::PostTimerMessage(unsigned id) {
  // Held across PostTimer too, not just the null check; otherwise the window could go away between
  // the two.
  std::lock_guard<std::mutex> hold(postLock);
  if (!host) return false;
  host->PostTimer(id);
  return true;
}

void CDialog::OnTimer(unsigned) {}

void CDialog::SetIcon(HICON icon, bool bigIcon) {
  if (host) host->SetWindowIcon(icon, bigIcon);
}

CWnd CDialog::GetDlgItem(unsigned id) const {
  DialogHost& window = Host();
  if (!window.HasControl(id))
    throw std::logic_error("no control " + std::to_string(id) + " in the dialog");
  return CWnd(window, id);
}

int CDialog::IsDlgButtonChecked(unsigned id) const { return CButton(Host(), id).GetCheck(); }
void CDialog::CheckDlgButton(unsigned id, int state) { CButton(Host(), id).SetCheck(state); }
void CDialog::SetDlgItemText(unsigned id, std::string_view text) {
  GetDlgItem(id).SetWindowText(text);
}
std::string CDialog::GetDlgItemText(unsigned id) const { return GetDlgItem(id).GetWindowText(); }

std::string CDialog::LoadString(unsigned id) const {
  const std::string* text = resources.FindString(id);
  return text ? *text : std::string();
}

HICON CDialog::LoadIcon(unsigned id, int size) const {
  // Only the id is looked up; the size is recorded in the handle without checking which images
  // exist.
  if (!resources.FindIcon(id)) return {};
  return {id, size};
}

const CMessageMap* CDialog::GetMessageMap() const { return GetThisMessageMap(); }

const CMessageMap* CDialog::GetThisMessageMap() {
  // The null base ends the walk in CMessageMap::Find.
  static const CMessageMap map{nullptr, {}};
  return &map;
}

// ---- Backend side.

namespace {
DialogBackend* currentBackend = nullptr;
}

DialogBackend* DialogBackend::Current() { return currentBackend; }
void DialogBackend::SetCurrent(DialogBackend* backend) { currentBackend = backend; }

const DialogTemplate& DialogBackendAccess::Template(const CDialog& dialog) {
  const DialogTemplate* t = dialog.resources.FindDialog(dialog.templateId);
  if (!t) throw std::logic_error("no dialog template " + std::to_string(dialog.templateId));
  return *t;
}

const ResourceModule& DialogBackendAccess::Resources(const CDialog& dialog) {
  return dialog.resources;
}

void DialogBackendAccess::Open(CDialog& dialog, DialogHost& host) {
  if (dialog.host) throw std::logic_error("dialog is already open");
  {
    std::lock_guard<std::mutex> hold(dialog.postLock);
    dialog.host = &host;
  }
  // Reset before OnInitDialog, so a dialog can be opened again and an EndDialog call made during
  // initialisation is kept.
  dialog.ended = false;
  dialog.closing = false;
  dialog.result = 0;
  dialog.OnInitDialog();
}

bool DialogBackendAccess::Dispatch(CDialog& dialog, ControlEvent event, unsigned id) {
  // Tests host, not ended, so an EN_CHANGE caused by an override's SetWindowText still arrives
  // until the base DestroyWindow clears host.
  if (!dialog.host) return false;
  const CMessageEntry* entry = dialog.GetMessageMap()->Find(event, id);
  if (!entry) return false;
  entry->call(dialog, id);
  return true;
}

void DialogBackendAccess::Ok(CDialog& dialog) {
  if (dialog.host && !dialog.ended) dialog.OnOK();
}

void DialogBackendAccess::Cancel(CDialog& dialog) {
  if (dialog.host && !dialog.ended) dialog.OnCancel();
}

bool DialogBackendAccess::Ended(const CDialog& dialog) { return dialog.ended || !dialog.host; }
int DialogBackendAccess::Result(const CDialog& dialog) { return dialog.result; }

void DialogBackendAccess::Close(CDialog& dialog) {
  if (!dialog.host || dialog.closing) return;
  // Keeps a nested Close, made while an override is still running, from starting teardown twice.
  dialog.closing = true;
  // From here EndDialog, Ok and Cancel do nothing, so teardown code cannot alter the result.
  dialog.ended = true;
  dialog.DestroyWindow();
  // An override that forgot its base still takes the window down.
  if (dialog.host) dialog.CDialog::DestroyWindow();
}

// ---- Application object.

CWinApp::CWinApp() = default;
CWinApp::~CWinApp() = default;
bool CWinApp::InitInstance() { return true; }
