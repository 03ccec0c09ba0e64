// The server's channel table and the description of one channel in the
// data server's terms.
#include "bridge/server_table.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "settings/settings.h"

using tarvo::settings::BuildServerChannels;
using tarvo::settings::DeviceSettings;
using tarvo::settings::kConfDeviceType;
using tarvo::settings::ServerChannel;
using tarvo::settings::Utf8FromWide;

namespace tarvo::bridge {

ServerChannelTable ServerChannelTable::Of(const DeviceSettings& settings, uint32_t serialNumber) {
  ServerChannelTable t;
  BuildServerChannels(settings, serialNumber, t.serverChannels, t.sampleRate,
                      t.enabledChannelCount);
  t.channelCount = settings.channelCount;
  t.moduleCount = settings.moduleCount;
  t.serialNumber = serialNumber;
  return t;
}

ChannelDescription DescribeChannel(const ServerChannel& s, uint32_t channel, uint32_t serialNumber,
                                   float samplingFrequency) {
  ChannelDescription d;
  d.name = Utf8FromWide(s.name);
  d.unit = Utf8FromWide(s.unit);
  d.device = ServerDeviceName(serialNumber);
  d.key = ServerChannelKey(serialNumber, channel);
  d.samplingFrequency = samplingFrequency;
  d.level = s.level;
  d.resolution = s.level / kFullScaleCounts;
  d.constant = kServerParamsConstant;
  d.state = s.enabled ? kServerChannelOn : kServerChannelOff;
  return d;
}

std::string ServerDeviceName(uint32_t serialNumber) {
  return "Tarvo " + std::to_string(serialNumber);
}

std::string ServerChannelKey(uint32_t serialNumber, uint32_t channel) {
  static_assert(kConfDeviceType >= 0);
  const uint64_t first = static_cast<uint64_t>(kConfDeviceType) | (uint64_t{serialNumber} << 32);
  const uint64_t second = uint64_t{channel} << 32;
  char text[40];
  std::snprintf(text, sizeof text, "%" PRIx64 "_%" PRIx64, first, second);
  return text;
}

}  // namespace tarvo::bridge
