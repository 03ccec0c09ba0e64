/*
 * Turns device settings into the channel descriptions, sample rate and enabled count for the data
 * server, in one pass that overwrites the caller's entries in place.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "settings/settings.h"

namespace tarvo::settings {

void BuildServerChannels(const DeviceSettings& settings, uint32_t serialNumber,
                         ServerChannelArray& serverChannels, float& sampleRate,
                         uint32_t& enabledChannelCount) {
  sampleRate = static_cast<float>(settings.frequency);
  enabledChannelCount = 0;
  const std::wstring prefix = L"Tarvo " + std::to_wstring(serialNumber) + L' ';
  // Keeps both arrays in bounds if channelCount exceeds 56.
  const uint32_t count = std::min(settings.channelCount, kMaxChannels);
  for (uint32_t m = 0; m < count; ++m) {
    const ChannelSettings& c = settings.channels[m];
    ServerChannel& s = serverChannels[m];
    if (c.enabled) ++enabledChannelCount;
    s.name = prefix + static_cast<wchar_t>(L'A' + c.module) + std::to_wstring(c.subChannel + 1);
    s.unit = L"mV";
    s.enabled = c.enabled;
    // With a resolution of 1000 and a gain of 30 this is about 33.3 mV per unit.
    s.sensitivity = c.resolution / c.gain;
    s.level = std::fabs(2147483648.0f * s.sensitivity);
  }
}

}  // namespace tarvo::settings
