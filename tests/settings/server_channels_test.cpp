/*
 * Checks how BuildServerChannels turns device settings and a serial number into server channel
 * entries, a sample rate and a count of enabled channels. The tests cover names and units, exact
 * single-precision scaling, entries beyond the channel count, and negative resolutions. Each test
 * starts from default settings and changes only what it needs.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.h"

using tarvo::settings::BuildServerChannels;
using tarvo::settings::DeviceSettings;
using tarvo::settings::ServerChannelArray;

namespace {

TEST(BuildServerChannels, NamesUnitAndCountOverAllChannels) {
  DeviceSettings s;
  s.channelCount = 56;
  s.frequency = 25000;
  s.channels[5].enabled = false;
  s.channels[40].enabled = false;
  ServerChannelArray channels;
  float rate = 0.0f;
  uint32_t enabled = 99;
  BuildServerChannels(s, 1234, channels, rate, enabled);
  EXPECT_EQ(rate, 25000.0f);
  EXPECT_EQ(enabled, 54u);
  // One letter for each group of four channels: channel 40 has letter index 10 and sub-channel 0,
  // so it is K1. Disabled channels are named too.
  const wchar_t* letters = L"ABCDEFGHIJKLMN";
  for (uint32_t i = 0; i < 56; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(channels[i].name,
              std::wstring(L"Tarvo 1234 ") + letters[i / 4] + std::to_wstring(i % 4 + 1));
    EXPECT_EQ(channels[i].unit, L"mV");
    EXPECT_EQ(channels[i].enabled, i != 5 && i != 40);
  }
  EXPECT_EQ(channels[0].name, L"Tarvo 1234 A1");
  EXPECT_EQ(channels[55].name, L"Tarvo 1234 N4");
}

TEST(BuildServerChannels, ScaleInSinglePrecision) {
  DeviceSettings s;
  s.channelCount = 2;
  s.channels[0].resolution = 0.001f;
  s.channels[0].gain = 30.0f;
  s.channels[1].resolution = 0.305f;
  ServerChannelArray channels;
  float rate;
  uint32_t enabled;
  BuildServerChannels(s, 0, channels, rate, enabled);
  // Resolution divided by gain, in float like the result, since the comparison is exact.
  // Multiplying by 2147483648, a power of two, adds no rounding.
  const float sensitivity = 0.001f / 30.0f;
  EXPECT_EQ(channels[0].sensitivity, sensitivity);
  EXPECT_EQ(channels[0].level, 2147483648.0f * sensitivity);
  EXPECT_EQ(channels[1].sensitivity, 0.305f);
  EXPECT_EQ(channels[1].level, 2147483648.0f * 0.305f);
  EXPECT_EQ(channels[0].name, L"Tarvo 0 A1");
}

TEST(BuildServerChannels, LeavesEntriesPastTheCount) {
  DeviceSettings s;
  s.channelCount = 8;
  s.channels[3].enabled = false;
  ServerChannelArray channels;
  // With 8 channels, index 8 is the first entry that must stay untouched.
  channels[8].name = L"kept";
  channels[8].sensitivity = 7.0f;
  float rate;
  uint32_t enabled;
  BuildServerChannels(s, 1, channels, rate, enabled);
  EXPECT_EQ(enabled, 7u);
  EXPECT_EQ(channels[7].name, L"Tarvo 1 B4");
  EXPECT_EQ(channels[8].name, L"kept");
  EXPECT_EQ(channels[8].sensitivity, 7.0f);
  EXPECT_TRUE(channels[9].name.empty());
  EXPECT_EQ(channels[9].level, 0.0f);
}

TEST(BuildServerChannels, NegativeResolutionGivesPositiveLevel) {
  DeviceSettings s;
  s.channelCount = 1;
  s.channels[0].resolution = -0.5f;
  ServerChannelArray channels;
  float rate;
  uint32_t enabled;
  BuildServerChannels(s, 1, channels, rate, enabled);
  EXPECT_EQ(channels[0].sensitivity, -0.5f);
  // The sensitivity keeps its sign while the level uses the magnitude: 0.5 * 2147483648 =
  // 1073741824.
  EXPECT_EQ(channels[0].level, 1073741824.0f);
}

}  // namespace
