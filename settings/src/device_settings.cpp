#include "settings/settings.h"

DeviceSettings::DeviceSettings() {
  for (uint32_t i = 0; i < kMaxChannels; ++i) channels[i] = ChannelSettings(i);
}

bool operator==(const DeviceSettings& a, const DeviceSettings& b) {
  if (a.address != b.address || a.frequency != b.frequency || a.channelCount != b.channelCount)
    return false;
  for (uint32_t i = 0; i < kMaxChannels; ++i) {
    const ChannelSettings& x = a.channels[i];
    const ChannelSettings& y = b.channels[i];
    if (x.enabled != y.enabled || x.icp != y.icp || !(x.gain == y.gain)) return false;
  }
  return true;
}

const char* settings_result_name(SettingsResult result) {
  switch (result) {
#define SETTINGS_RESULT_NAME(name, id, text) \
  case SettingsResult::name:                 \
    return #name;
    SETTINGS_RESULT_MAP(SETTINGS_RESULT_NAME)
#undef SETTINGS_RESULT_NAME
  }
  return "";
}

int32_t settings_result_message_id(SettingsResult result) {
  switch (result) {
#define SETTINGS_RESULT_ID(name, id, text) \
  case SettingsResult::name:               \
    return id;
    SETTINGS_RESULT_MAP(SETTINGS_RESULT_ID)
#undef SETTINGS_RESULT_ID
  }
  return 0;
}

const char* settings_result_message(SettingsResult result) {
  switch (result) {
#define SETTINGS_RESULT_TEXT(name, id, text) \
  case SettingsResult::name:                 \
    return text;
    SETTINGS_RESULT_MAP(SETTINGS_RESULT_TEXT)
#undef SETTINGS_RESULT_TEXT
  }
  return "";
}
