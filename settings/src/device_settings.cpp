/*
 * Gives a fresh settings object its numbered channel records, compares two such objects and turns
 * a read result into its name or message. The texts come from one table built from the result map,
 * so enum and table cannot drift apart.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/settings.h"

namespace tarvo::settings {

DeviceSettings::DeviceSettings() {
  // Replaces the default records, which would all carry index 0.
  for (uint32_t i = 0; i < kMaxChannels; ++i) channels[i] = ChannelSettings(i);
}

bool operator==(const DeviceSettings& a, const DeviceSettings& b) {
  if (a.address != b.address || a.frequency != b.frequency || a.channelCount != b.channelCount)
    return false;
  // Records past channelCount count too, so leftovers there can make two objects differ.
  for (uint32_t i = 0; i < kMaxChannels; ++i) {
    const ChannelSettings& x = a.channels[i];
    const ChannelSettings& y = b.channels[i];
    // A NaN gain differs from everything, itself included.
    if (x.enabled != y.enabled || x.icp != y.icp || x.gain != y.gain) return false;
  }
  return true;
}

namespace {

struct ResultInfo {
  const char* name;
  const char* message;
};

// Indexed by SettingsResult, whose values count up from 0 in map order.
constexpr ResultInfo kResults[] = {
#define SETTINGS_RESULT_INFO(name, text) {#name, text},
    SETTINGS_RESULT_MAP(SETTINGS_RESULT_INFO)
#undef SETTINGS_RESULT_INFO
};

// There is no bounds check: result must be a declared enumerator.
const ResultInfo& Info(SettingsResult result) { return kResults[static_cast<size_t>(result)]; }

}  // namespace

const char* settings_result_name(SettingsResult result) { return Info(result).name; }
const char* settings_result_message(SettingsResult result) { return Info(result).message; }

}  // namespace tarvo::settings
