// The panel's state computed without controls: what is shown, enabled and
// set for each connection state, edit and stream, row by row.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui_dialog/panel_state.h"

using tarvo::settings::DeviceSettings;

namespace panel_state_test {

// A connected 56-channel device at 25 kHz, every channel on.
DeviceSettings Device56() {
  // The 56 channels are 14 modules of four. The two counts are set side by side, so a test that
  // changes one has to change the other.
  DeviceSettings d;
  d.address = L"192.168.1.100";
  d.channelCount = 56;
  d.moduleCount = 14;
  d.frequency = 25000;
  return d;
}

// What a row changes from a clean, connected panel with no module selected.
struct Row {
  const char* name;
  // Called after the inputs are built from the same two settings objects, and a row's edit still
  // has to reach ComputePanel, so the inputs must see later changes to both.
  std::function<void(PanelInputs&, DeviceSettings& device, DeviceSettings& edited)> set;
  bool shown;
  bool analogue;
  // none: the enable states are not touched; else settings, apply, cancel, start, stop.
  std::optional<std::array<bool, 5>> enables;
};

// Puts the flags in the order that Row::enables and the constants below use, so a change to this
// order has to be made there too.
std::array<bool, 5> EnablesOf(const PanelEnables& e) {
  return {e.settings, e.apply, e.cancel, e.start, e.stop};
}

constexpr std::array<bool, 5> kClean{true, false, false, true, false};
constexpr std::array<bool, 5> kDirty{true, true, true, false, false};
constexpr std::array<bool, 5> kLocked{false, false, false, false, false};
constexpr std::array<bool, 5> kStreaming{false, false, false, false, true};

// Each row runs ComputePanel twice on the same inputs, once for states only and once in full. The
// panel is hidden for Idle, ConnectRequested and Opened, where the enables must be absent rather
// than false, and stays shown while a lost device is waited for.
TEST(PanelState, ShownAndEnabledFollowTheConnectionTheEditsAndTheStream) {
  using S = LinkStateValue;
  const std::vector<Row> rows = {
      {"connected, clean", [](PanelInputs&, DeviceSettings&, DeviceSettings&) {}, true, false,
       kClean},
      {"idle", [](PanelInputs& in, auto&, auto&) { in.state = S::Idle; }, false, false,
       std::nullopt},
      {"connect requested", [](PanelInputs& in, auto&, auto&) { in.state = S::ConnectRequested; },
       false, false, std::nullopt},
      {"opened, settings not read", [](PanelInputs& in, auto&, auto&) { in.state = S::Opened; },
       false, false, std::nullopt},
      {"a channel edited",
       [](PanelInputs&, auto&, DeviceSettings& e) { e.channels[5].enabled = false; }, true, false,
       kDirty},
      {"a frequency edited", [](PanelInputs&, auto&, DeviceSettings& e) { e.frequency = 400000; },
       true, false, kDirty},
      {"an address that would cut the device off",
       [](PanelInputs&, auto&, DeviceSettings& e) { e.address = L"224.1.1.1"; }, true, false,
       std::array<bool, 5>{true, false, true, false, false}},
      {"streaming", [](PanelInputs& in, auto&, auto&) { in.streaming = true; }, true, false,
       kStreaming},
      // Edits cannot be made while streaming; were there any, nothing applies.
      {"streaming with an edit",
       [](PanelInputs& in, auto&, DeviceSettings& e) {
         in.streaming = true;
         e.channels[0].icp = true;
       },
       true, false, kStreaming},
      {"waiting for a lost device",
       [](PanelInputs& in, auto&, auto&) {
         // Unlike Idle, the wait keeps the panel up: settings stay open for edits, while Start is
         // off even with nothing edited.
         in.state = S::Waiting;
         in.resuming = true;
       },
       true, false, std::array<bool, 5>{true, false, false, false, false}},
      // Only Cancel of an edit made before the loss: Apply needs the device.
      {"waiting with an edit",
       [](PanelInputs& in, auto&, DeviceSettings& e) {
         // The state is Opening during an attempt, and with resuming set the panel has to look as
         // it does in Waiting.
         in.state = S::Opening;
         in.resuming = true;
         e.channels[5].enabled = false;
       },
       true, false, std::array<bool, 5>{true, false, true, false, false}},
      {"waiting to resume a stream",
       [](PanelInputs& in, auto&, auto&) {
         in.state = S::Waiting;
         in.resuming = true;
         // This flag is the whole difference from the plain wait two rows up, and it turns
         // settings from enabled to locked.
         in.resumeStream = true;
       },
       true, false, kLocked},
      {"a module selected", [](PanelInputs& in, auto&, auto&) { in.selectedModule = 13; }, true,
       true, kClean},
      {"a module beyond the device's selected",
       [](PanelInputs& in, DeviceSettings& d, DeviceSettings& e) {
         // Both copies get the smaller counts, so they still compare equal and the row stays
         // clean. 40 channels make modules 0 to 9, so 10 is the first index outside the device.
         d.channelCount = e.channelCount = 40;
         d.moduleCount = e.moduleCount = 10;
         in.selectedModule = 10;
       },
       true, false, kClean},
      {"a module selected while idle",
       [](PanelInputs& in, auto&, auto&) {
         in.state = S::Idle;
         in.selectedModule = 2;
       },
       false, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceSettings device = Device56();
    DeviceSettings edited = device;
    // The three flags start false and the selected module is left at its default, which the rows
    // expect to mean none: analogue is false in each row that does not set it.
    PanelInputs in{LinkStateValue::Connected, false, false, false, device, edited};
    row.set(in, device, edited);
    const PanelState panel = ComputePanel(in, true);
    EXPECT_EQ(panel.idle, in.state == LinkStateValue::Idle);
    // Holds even where the panel is hidden: the idle row still reports 14 modules, and the
    // 40-channel row 10.
    EXPECT_EQ(panel.moduleCount, device.moduleCount);
    EXPECT_EQ(panel.shown, row.shown);
    EXPECT_EQ(panel.analogue, row.analogue);
    EXPECT_FALSE(panel.values);  // states only
    ASSERT_EQ(panel.enables.has_value(), row.enables.has_value());
    if (row.enables) {
      EXPECT_EQ(EnablesOf(*panel.enables), *row.enables);
    }
    // A full refresh shows and enables the same, with the values.
    const PanelState full = ComputePanel(in, false);
    EXPECT_EQ(full.shown, panel.shown);
    EXPECT_EQ(full.enables, panel.enables);
    // Values follow shown: a hidden panel gets none even from a full refresh.
    EXPECT_EQ(full.values.has_value(), row.shown);
  }
}

// Channel k is row k % 4 of module k / 4, so index 11 is row 3 of module 2. The edits are made on
// the edited copy alone, so finding them in the values shows which copy fills the panel.
TEST(PanelState, ValuesShowTheEditsWithTheirLampsAndTheSelectedModule) {
  DeviceSettings device = Device56();
  DeviceSettings edited = device;
  // Module A: channel 1 off, channel 2 with ICP. Module B: all off. Module C: gain 30 on channel 3.
  edited.channels[1].enabled = false;
  edited.channels[2].icp = true;
  for (uint32_t k = 4; k < 8; ++k) edited.channels[k].enabled = false;
  edited.channels[11].gain = 30.0f;
  edited.channels[9].icp = true;
  edited.frequency = 200000;
  edited.address = L"10.0.0.7";
  PanelInputs in{LinkStateValue::Connected, false, false, false, device, edited, 2};
  in.testSelection[2] = 3;
  const PanelState panel = ComputePanel(in, false);
  ASSERT_TRUE(panel.values);
  const PanelValues& v = *panel.values;
  EXPECT_EQ(v.newAddress, "10.0.0.7");
  EXPECT_EQ(v.frequencyItem, 3);
  ASSERT_EQ(v.modules.size(), 14u);

  using C = CheckState;
  using L = LampIcon;
  struct ModuleRow {
    uint32_t module;
    CheckState box;
    std::array<ChannelRowView, 4> rows;
  };
  // Module 0 has one channel of four off, so its box is indeterminate; with all four off it is
  // unchecked. ICP has a lamp of its own, while the gain of 30 on channel 11 leaves the lamp
  // plainly on. Module 13, the last, carries no edits.
  const std::vector<ModuleRow> modules = {
      {0,
       C::Indeterminate,
       {{{C::Checked, L::On}, {C::Unchecked, L::Off}, {C::Checked, L::Icp}, {C::Checked, L::On}}}},
      {1,
       C::Unchecked,
       {{{C::Unchecked, L::Off},
         {C::Unchecked, L::Off},
         {C::Unchecked, L::Off},
         {C::Unchecked, L::Off}}}},
      {2,
       C::Checked,
       {{{C::Checked, L::On}, {C::Checked, L::Icp}, {C::Checked, L::On}, {C::Checked, L::On}}}},
      {13,
       C::Checked,
       {{{C::Checked, L::On}, {C::Checked, L::On}, {C::Checked, L::On}, {C::Checked, L::On}}}},
  };
  for (const ModuleRow& row : modules) {
    SCOPED_TRACE(row.module);
    EXPECT_EQ(v.modules[row.module].check, row.box);
    EXPECT_EQ(v.modules[row.module].lamp, L::On);  // the module lamp is always lit
    EXPECT_EQ(v.modules[row.module].rows, row.rows);
  }
  ASSERT_TRUE(v.analogue);
  EXPECT_EQ(v.analogue->test, 3);
  EXPECT_EQ(v.analogue->icp,
            (std::array<CheckState, 4>{C::Unchecked, C::Checked, C::Unchecked, C::Unchecked}));
  EXPECT_EQ(v.analogue->gain,
            (std::array<CheckState, 4>{C::Unchecked, C::Unchecked, C::Unchecked, C::Checked}));
}

// An unlisted frequency gives item 0 rather than no selection, so item 0 alone does not prove
// which frequency the settings hold.
TEST(PanelState, AFrequencyOutsideTheListShowsAsItsFirstItemAndModulesFollowTheDevice) {
  DeviceSettings device = Device56();
  device.frequency = 12345;
  device.channelCount = 40;
  device.moduleCount = 10;
  DeviceSettings edited = device;
  const PanelInputs in{LinkStateValue::Connected, false, false, false, device, edited};
  const PanelState panel = ComputePanel(in, false);
  ASSERT_TRUE(panel.values);
  EXPECT_EQ(panel.values->frequencyItem, 0);
  EXPECT_EQ(panel.moduleCount, 10u);
  EXPECT_EQ(panel.values->modules.size(), 10u);
  EXPECT_FALSE(panel.values->analogue);
}

}  // namespace panel_state_test
