// What the panel shows, computed from the settings and the connection alone:
// which controls are shown and enabled, and the values the editable ones
// hold. RefreshPanel computes it and hands it to the controls; a part left
// out (none) is a part the refresh does not touch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "ui_dialog/device_controller.h"

// A check box's state: the framework's 0, 1 and 2.
enum class CheckState : int { Unchecked = 0, Checked = 1, Indeterminate = 2 };

// The icon of a channel's or module's lamp.
enum class LampIcon { Off, On, Icp };

// What the panel is computed from.
struct PanelInputs {
  LinkStateValue state = LinkStateValue::Idle;
  bool resuming = false;      // a lost device is waited for
  bool resumeStream = false;  // its stream starts again once it is back
  bool streaming = false;
  const tarvo::settings::DeviceSettings& device;           // as the device holds them
  const tarvo::settings::DeviceSettings& edited;           // as the operator edited them
  uint32_t selectedModule = tarvo::settings::kMaxModules;  // kMaxModules or more: none
  std::array<int32_t, tarvo::settings::kMaxModules> testSelection{};
};

struct ChannelRowView {
  CheckState check = CheckState::Unchecked;
  LampIcon lamp = LampIcon::Off;

  bool operator==(const ChannelRowView&) const = default;
};

struct ModuleBoxView {
  CheckState check = CheckState::Unchecked;
  LampIcon lamp = LampIcon::On;
  std::array<ChannelRowView, tarvo::settings::kChannelsPerModule> rows{};

  bool operator==(const ModuleBoxView&) const = default;
};

// The analogue panel's values for the selected module.
struct AnalogueView {
  int32_t test = 0;  // item of the test list
  std::array<CheckState, tarvo::settings::kChannelsPerModule> icp{};
  std::array<CheckState, tarvo::settings::kChannelsPerModule> gain{};

  bool operator==(const AnalogueView&) const = default;
};

// The values of the editable controls (a full refresh while shown).
struct PanelValues {
  std::string newAddress;  // UTF-8
  int frequencyItem = 0;
  std::vector<ModuleBoxView> modules;    // one per module of the device
  std::optional<AnalogueView> analogue;  // when a module is selected

  bool operator==(const PanelValues&) const = default;
};

// Enable states of the device's part of the panel (while shown).
struct PanelEnables {
  // Channel and module boxes, ICP and gain boxes, new address, frequency.
  bool settings = false;
  bool apply = false;
  bool cancel = false;
  bool start = false;
  bool stop = false;

  bool operator==(const PanelEnables&) const = default;
};

struct PanelState {
  bool idle = true;  // address box and connect enabled; disconnect otherwise
  // The modules whose boxes, lamps and selectors are shown or hidden.
  uint32_t moduleCount = 0;
  bool shown = false;     // module contents and the settings row
  bool analogue = false;  // the analogue panel of the selected module
  std::optional<PanelValues> values;
  std::optional<PanelEnables> enables;

  bool operator==(const PanelState&) const = default;
};

// The panel for these inputs; with statesOnly the values are left out.
PanelState ComputePanel(const PanelInputs& in, bool statesOnly);
