// The panel's state from the settings and the connection (panel_state.h).
#include "ui_dialog/panel_state.h"

#include "ui_dialog/panel_tables.h"

using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceSettings;
using tarvo::settings::kChannelsPerModule;
using tarvo::settings::SettingsField;
using tarvo::settings::UnstorableField;
using tarvo::settings::Utf8FromWide;

namespace {

ModuleBoxView ModuleOf(const DeviceSettings& edited, uint32_t module) {
  ModuleBoxView values;
  uint32_t on = 0;
  for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
    const ChannelSettings& channel = edited.channels[module * kChannelsPerModule + j];
    on += channel.enabled ? 1 : 0;
    values.rows[j].check = channel.enabled ? CheckState::Checked : CheckState::Unchecked;
    values.rows[j].lamp = !channel.enabled ? LampIcon::Off
                          : channel.icp    ? LampIcon::Icp
                                           : LampIcon::On;
  }
  values.check = on == 0                    ? CheckState::Unchecked
                 : on == kChannelsPerModule ? CheckState::Checked
                                            : CheckState::Indeterminate;
  return values;
}

AnalogueView AnalogueOf(const PanelInputs& in, uint32_t module) {
  AnalogueView values;
  values.test = in.testSelection[module];
  for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
    const ChannelSettings& channel = in.edited.channels[module * kChannelsPerModule + j];
    values.icp[j] = channel.icp ? CheckState::Checked : CheckState::Unchecked;
    values.gain[j] = channel.gain > kUnitGain ? CheckState::Checked : CheckState::Unchecked;
  }
  return values;
}

PanelValues ValuesOf(const PanelInputs& in, uint32_t modules, bool analogue) {
  PanelValues values;
  values.newAddress = Utf8FromWide(in.edited.address);
  values.frequencyItem = FrequencyItemOf(in.edited.frequency);
  for (uint32_t i = 0; i < modules; ++i) values.modules.push_back(ModuleOf(in.edited, i));
  if (analogue) values.analogue = AnalogueOf(in, in.selectedModule);
  return values;
}

PanelEnables EnablesOf(const PanelInputs& in) {
  const bool connected = in.state == LinkStateValue::Connected;
  // A stream that is to resume runs, as far as the settings go: the
  // device streams with what it has once it is back.
  const bool idleStream = !in.streaming && !(in.resuming && in.resumeStream);
  const bool dirty = idleStream && !(in.edited == in.device);
  PanelEnables enables;
  enables.settings = idleStream;
  // Apply and Start need the device; Cancel only restores the panel. An
  // address or frequency that would cut the device off is never applied.
  enables.apply =
      dirty && connected && UnstorableField(in.device, in.edited) == SettingsField::None;
  enables.cancel = dirty;
  enables.start = idleStream && !dirty && connected;
  enables.stop = in.streaming;
  return enables;
}

}  // namespace

PanelState ComputePanel(const PanelInputs& in, bool statesOnly) {
  PanelState panel;
  panel.idle = in.state == LinkStateValue::Idle;
  panel.moduleCount = in.device.moduleCount;
  // The panel stays while a lost device is waited for, with the edits.
  panel.shown = in.state == LinkStateValue::Connected || in.resuming;
  panel.analogue = panel.shown && in.selectedModule < panel.moduleCount;
  if (!panel.shown) return panel;
  if (!statesOnly) panel.values = ValuesOf(in, panel.moduleCount, panel.analogue);
  panel.enables = EnablesOf(in);
  return panel;
}
