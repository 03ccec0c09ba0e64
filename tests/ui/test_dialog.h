// A small dialog for the framework's tests: one control of every kind, a
// message map with single, range and timer entries, and a record of what
// reached its handlers.
#pragma once

#include <string>
#include <vector>

#include "framework/framework.h"

enum : unsigned {
  IDT_EDIT = 100,
  IDT_STATUS = 101,
  IDT_COMBO = 102,
  IDT_BUTTON = 103,
  IDT_BOX = 104,
  IDT_THREE = 105,
  IDT_TOGGLE = 106,
  IDT_LAMP = 107,
  IDT_LABEL = 108,
  IDT_RANGE_FIRST = 200,  // three check boxes 200..202
  IDT_RANGE_LAST = 202,
  IDT_UNMAPPED = 203,  // a button nobody listens to
  IDT_END = 204,       // a button whose handler ends the dialog with 7
  IDT_TEMPLATE = 1,
  IDT_ICON = 9,
  IDT_STRING = 5,
};

const ResourceModule& TestResources();

class CTestDlg : public CDialogEx {
 public:
  CTestDlg() : CDialogEx(IDT_TEMPLATE, TestResources()) {}

  std::vector<std::string> log;  // "clicked 103", "range 201", "timer 7", ...
  int destroyCalls = 0;
  std::string editAtDestroy;  // what the edit held when DestroyWindow ran
  std::string textAtDestroy;  // set into the edit by DestroyWindow when not empty
  bool endFromTimer = false;  // timer 99 ends the dialog

  CEdit edit;
  CComboBox combo;
  CButton three;
  CStatic lamp;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  bool OnInitDialog() override;
  bool DestroyWindow() override;
  void OnTimer(unsigned id);
  void OnEditChange() { log.push_back("edit " + edit.GetWindowText()); }
  void OnComboSelChange() { log.push_back("select " + combo.GetWindowText()); }
  void OnComboDropDown() { log.push_back("dropdown"); }
  void OnComboCloseUp() { log.push_back("closeup"); }
  void OnButton() { log.push_back("clicked " + std::to_string(IDT_BUTTON)); }
  void OnBox() { log.push_back("box " + std::to_string(IsDlgButtonChecked(IDT_BOX))); }
  void OnThree() { log.push_back("three " + std::to_string(three.GetCheck())); }
  void OnToggle() { log.push_back("toggle " + std::to_string(IsDlgButtonChecked(IDT_TOGGLE))); }
  void OnRange(unsigned id) { log.push_back("range " + std::to_string(id)); }
  void OnEnd() { EndDialog(7); }

  DECLARE_MESSAGE_MAP()
};
