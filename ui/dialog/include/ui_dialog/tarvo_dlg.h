// The main window: the address row with the list of discovered devices, the
// fourteen module boxes, the analogue panel of the selected module, the
// sampling frequency with Apply, Cancel, Start and Stop. It owns the
// discovery service and the device controller (device_controller.h), which
// holds the link session, both copies of the device settings, the stream
// and the data-server control while one is attached. The window turns the
// operator's clicks into the controller's requests, and the controller's
// events into what the controls show; what they show is computed by
// ComputePanel (panel_state.h) from the settings and the connection alone.
//
// Everything runs on the window thread except what the link calls on its
// I/O thread (the controller's link reports), which reaches the window only
// through a posted timer message.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/sample_queue.h"
#include "bridge/server_table.h"
#include "framework/framework.h"
#include "link/link.hpp"
#include "settings/settings.h"
#include "ui_dialog/device_controller.h"
#include "ui_dialog/panel_state.h"

namespace tarvo::discovery {
class DiscoveryService;
}  // namespace tarvo::discovery

// Where the window meets the world outside the device link. The defaults are
// the real ones; tests replace what they need. The snapshot and pinDevice
// default to the window's own discovery service.
struct TarvoDlgServices : DeviceServices {
  // Builds the discovery service without starting it (tests that bring
  // their own registry).
  bool deferDiscovery = false;
};

class CTarvoDlg : public CDialogEx, private DeviceEvents {
 public:
  // Timers.
  static constexpr unsigned kDeviceListTimer = 1100;
  static constexpr unsigned kDeviceListPeriodMs = 1100;
  static constexpr unsigned kConnectionTimer = 1000;
  static constexpr unsigned kConnectionPeriodMs = 1000;
  static constexpr unsigned kDataServerTimer = 1500;
  static constexpr unsigned kDataServerPeriodMs = 1500;
  static constexpr unsigned kPumpTimer = 10;
  static constexpr unsigned kPumpPeriodMs = 10;
  // Runs only while a lost device is waited for (DeviceController).
  static constexpr unsigned kRetryTimer = 1200;
  static constexpr unsigned kRetryPeriodMs = DeviceController::kRetryPeriodMs;
  // The address box's text in a fresh window.
  static constexpr const char* kDefaultAddress = "192.168.1.100";

  explicit CTarvoDlg(TarvoDlgServices services = {});
  ~CTarvoDlg() override;

  // ---- Operations (window thread).
  void RefreshPanel(bool statesOnly);
  void StepConnection() { device->Step(); }
  void Disconnect() { device->Disconnect(); }
  void ShowStatus(unsigned stringId) override;
  void ShowStatus(std::string_view text);
  void RefreshDeviceList();
  bool SendTestSignal(int32_t module, int32_t choice) {
    return device->SendTestSignal(module, choice);
  }
  bool LoadSettings() { return device->LoadSettings(); }
  bool StoreSettings() { return device->StoreSettings(); }
  void ApplySettings() { device->ApplySettings(); }
  void CancelSettings() { device->CancelSettings(); }
  bool StartStream() { return device->StartStream(); }
  void StopStream() { device->StopStream(); }
  void OnSamples(const int32_t* values, int32_t count, uint32_t sequence) {
    device->OnSamples(values, count, sequence);
  }

  // ---- What the window holds, for the program's tests.
  DeviceController& Device() { return *device; }
  LinkStateValue State() const { return device->State(); }
  const std::string& Host() const { return device->Host(); }
  bool HasSession() const { return device->HasSession(); }
  LinkSession* SessionHandle() const { return device->SessionHandle(); }
  uint32_t SerialNumber() const { return device->SerialNumber(); }
  const tarvo::settings::DeviceSettings& DeviceSettingsCopy() const {
    return device->DeviceSettingsCopy();
  }
  const tarvo::settings::DeviceSettings& EditedSettings() const { return device->EditedSettings(); }
  uint32_t SelectedModule() const { return controls.analogue.selectedModule; }
  const std::array<int32_t, tarvo::settings::kMaxModules>& TestSelection() const {
    return device->TestSelection();
  }
  bool Streaming() const { return device->Streaming(); }
  bool ServerAttached() const { return device->ServerAttached(); }
  bool Resuming() const { return device->Resuming(); }
  bool ResumesStream() const { return device->ResumesStream(); }
  const tarvo::bridge::ServerChannelTable& Feed() const { return device->Feed(); }
  double StreamTime() const { return device->StreamTime(); }
  tarvo::bridge::SampleQueue& Queue() { return device->Queue(); }

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  bool OnInitDialog() override;
  bool DestroyWindow() override;

 private:
  struct ChannelRow {
    uint32_t channel = 0;
    CButton check;
    CStatic lamp;
  };
  struct ModuleBox {
    CButton check;  // three-state
    CStatic lamp;
    std::array<ChannelRow, tarvo::settings::kChannelsPerModule> rows;
    CButton selector;  // push-like toggle
  };
  struct AnaloguePanel {
    uint32_t selectedModule = tarvo::settings::kMaxModules;  // none
    CWnd group;
    std::array<CWnd, tarvo::settings::kChannelsPerModule> labels;
    std::array<CButton, tarvo::settings::kChannelsPerModule> icp;
    std::array<CButton, tarvo::settings::kChannelsPerModule> gain;
    CWnd testLabel;
    CComboBox test;
  };
  struct PanelControls {
    PanelControls();
    CEdit address;
    CComboBox deviceList;
    CButton connect;
    CButton disconnect;
    CEdit status;
    CWnd serialLabel;
    CEdit serial;
    CWnd trimLabel;
    CEdit trim;
    CWnd newAddressLabel;
    CEdit newAddress;
    CWnd frequencyLabel;
    CComboBox frequency;
    CButton apply;
    CButton cancel;
    CButton start;
    CButton stop;
    std::array<ModuleBox, tarvo::settings::kMaxModules> modules;
    AnaloguePanel analogue;
  };

  // Message handlers.
  void OnTimer(unsigned id);
  void OnEnChangeAddress();
  void OnCbnSelchangeDeviceList();
  void OnCbnCloseupDeviceList();
  void OnBnClickedConnect();
  void OnBnClickedDisconnect();
  void OnEnChangeNewAddress();
  void OnCbnSelchangeFrequency();
  void OnBnClickedApply();
  void OnBnClickedCancel();
  void OnBnClickedStart();
  void OnBnClickedStop();
  void OnModuleClicked(unsigned id);
  void OnChannelClicked(unsigned id);
  void OnModuleSelectClicked(unsigned id);
  void OnIcpClicked(unsigned id);
  void OnGainClicked(unsigned id);
  void OnCbnSelchangeTest();

  // What the device reports (DeviceEvents).
  void StepDue() override;
  void StartTimer(DeviceTimer timer) override;
  void StopTimer(DeviceTimer timer) override;
  void ConnectionReady() override;
  void TestSignalsReset() override;
  void Refresh(bool statesOnly) override { RefreshPanel(statesOnly); }
  void HostMoved() override;
  void StreamStep() override;
  void StreamStopped() override;

  // Hands a computed panel to the controls: what is shown, the values, the
  // enable states.
  void ApplyPanel(const PanelState& panel);
  void ShowPanel(const PanelState& panel);
  void SetPanelValues(const PanelValues& values);
  void EnablePanel(uint32_t modules, const PanelEnables& enables);
  uint32_t ModuleCount() const { return device->ModuleCount(); }
  // Row's channel of the selected module in the edits; null when none is selected.
  tarvo::settings::ChannelSettings* SelectedChannel(unsigned row);
  HICON LampOf(LampIcon lamp) const;

  TarvoDlgServices services;

  HICON appIcon;
  HICON lampOff;
  HICON lampOn;
  HICON lampIcp;
  PanelControls controls;
  std::unique_ptr<tarvo::discovery::DiscoveryService> discovery;
  std::unique_ptr<DeviceController> device;
  // Stream health on the status line while streaming.
  std::string connectedText;  // "Подключен: Tarvo #1234"
  std::string healthText;     // what the status line shows with it, empty when none

  DECLARE_MESSAGE_MAP()
};
