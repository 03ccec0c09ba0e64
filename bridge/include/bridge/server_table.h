// The server's channel table: what the data server is told about a device's
// channels, built from its settings at every accepted load. A value: the
// window makes one, the feed thread reads it through a shared pointer to
// const, and nothing writes it after. Also the one description of a channel
// in the data server's terms (DescribeChannel), used by the registration
// here and by tarvo-cli record for its files.
#pragma once

#include <cstdint>
#include <string>

#include "settings/settings.h"

namespace tarvo::bridge {

struct ServerChannelTable {
  settings::ServerChannelArray serverChannels;
  float sampleRate = 0.0f;           // Hz
  uint32_t enabledChannelCount = 0;  // values per frame of the stream
  uint32_t channelCount = 0;         // channels of the device
  uint32_t moduleCount = 0;
  uint32_t serialNumber = 0;

  // The table of a device's settings: BuildServerChannels over a fresh
  // table, with the device's counts and serial number.
  static ServerChannelTable Of(const settings::DeviceSettings& settings, uint32_t serialNumber);
};

// Full scale of a 32-bit sample value: a channel's resolution is its level
// over this.
inline constexpr float kFullScaleCounts = 2147483648.0f;
// Channel states of SetChannelState.
inline constexpr int32_t kServerChannelOn = 2;
inline constexpr int32_t kServerChannelOff = 9;
// Last argument of SetChannelParams.
inline constexpr float kServerParamsConstant = 0.001f;

// One channel as the data server is told it: SetChannelParams's arguments
// (name, unit, rate in Hz, level and resolution in the unit, the constant),
// SetChannelId's key, SetChannelDevice's device and SetChannelState's state.
struct ChannelDescription {
  std::string name;
  std::string unit;
  std::string device;
  std::string key;
  float samplingFrequency = 0.0f;
  float level = 0.0f;
  float resolution = 0.0f;
  float constant = kServerParamsConstant;
  int32_t state = kServerChannelOff;
};

// Channel index channel of serialNumber's device, whose table entry is s,
// streaming at samplingFrequency (Hz).
ChannelDescription DescribeChannel(const settings::ServerChannel& s, uint32_t channel,
                                   uint32_t serialNumber, float samplingFrequency);

// "Tarvo 1234".
std::string ServerDeviceName(uint32_t serialNumber);
// The channel key: (type, serial) and (0, channel) as two 64-bit numbers in
// lower-case hexadecimal, "4d200000025_500000000" for serial 1234, channel 5;
// the type is the device type of the conf.xml (kConfDeviceType).
std::string ServerChannelKey(uint32_t serialNumber, uint32_t channel);

}  // namespace tarvo::bridge
