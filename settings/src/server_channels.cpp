#include "settings/settings.h"

void BuildServerChannels(const DeviceSettings& settings, uint32_t serialNumber,
                         ServerChannelArray& serverChannels, float& sampleRate,
                         uint32_t& enabledChannelCount) {
  (void)settings; (void)serialNumber; (void)serverChannels;
  sampleRate = 0.0f;
  enabledChannelCount = 0;
}
