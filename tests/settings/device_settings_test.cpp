/*
 * Pins down the value semantics of the settings structure and the text helpers beside it:
 * defaults, copying, equality, result texts, and conversion between UTF-8 and wide strings. The
 * equality and conversion tests walk tables whose rows carry the expected outcome, and a scoped
 * trace puts the row's name into a failure. Because operator== leaves some fields out, the copy
 * test compares through SameWhole instead. The tests share no state and can run in any order.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings_test_util.h"

using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceSettings;
using tarvo::settings::kMaxChannels;
using tarvo::settings::settings_result_message;
using tarvo::settings::settings_result_name;
using tarvo::settings::SettingsResult;
using tarvo::settings::Utf8FromWide;
using tarvo::settings::WideFromUtf8;

namespace {

TEST(DeviceSettings, Defaults) {
  const DeviceSettings s;
  EXPECT_TRUE(s.address.empty());
  EXPECT_EQ(s.channelCount, 0u);
  EXPECT_EQ(s.moduleCount, 0u);
  EXPECT_EQ(s.frequency, 0u);
  for (uint32_t i = 0; i < kMaxChannels; ++i) {
    SCOPED_TRACE(i);
    const ChannelSettings& c = s.channels[i];
    EXPECT_EQ(c.index, i);
    // Channels are grouped by four: channel 55 is sub-channel 3 of module 13.
    EXPECT_EQ(c.module, i / 4);
    EXPECT_EQ(c.subChannel, i % 4);
    EXPECT_EQ(c.resolution, 1000.0f);
    EXPECT_TRUE(c.enabled);
    EXPECT_FALSE(c.icp);
    EXPECT_EQ(c.gain, 1.0f);
  }
}

TEST(DeviceSettings, CopyTakesEveryField) {
  DeviceSettings a;
  a.address = L"10.0.0.1";
  a.channelCount = 8;
  a.moduleCount = 2;
  a.frequency = 200000;
  a.channels[55].enabled = false;
  a.channels[55].icp = true;
  a.channels[55].gain = 30.0f;
  a.channels[55].resolution = 0.5f;
  DeviceSettings b;
  b = a;
  EXPECT_TRUE(SameWhole(a, b));
  EXPECT_EQ(b.channels[55].resolution, 0.5f);
}

// Equality ignores resolution and moduleCount but covers the gain of channels beyond channelCount:
// the base has 8 channels, and a change to channel 55 still makes the two unequal.
TEST(DeviceSettings, Equality) {
  struct Case {
    const char* name;
    std::function<void(DeviceSettings&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"nothing", [](DeviceSettings&) {}, true},
      {"a resolution", [](DeviceSettings& s) { s.channels[3].resolution = 0.305f; }, true},
      {"moduleCount", [](DeviceSettings& s) { s.moduleCount = 3; }, true},
      {"address", [](DeviceSettings& s) { s.address = L"10.0.0.2"; }, false},
      {"address with a trailing blank", [](DeviceSettings& s) { s.address = L"10.0.0.1 "; }, false},
      {"frequency", [](DeviceSettings& s) { s.frequency = 25001; }, false},
      {"channelCount", [](DeviceSettings& s) { s.channelCount = 12; }, false},
      {"enabled", [](DeviceSettings& s) { s.channels[0].enabled = false; }, false},
      {"icp", [](DeviceSettings& s) { s.channels[7].icp = true; }, false},
      {"gain inside the count", [](DeviceSettings& s) { s.channels[1].gain = 30.0f; }, false},
      {"gain past the count", [](DeviceSettings& s) { s.channels[55].gain = 30.0f; }, false},
      {"NaN gain, never equal even to itself", [](DeviceSettings& s) { s.channels[2].gain = NAN; },
       false},
  };
  DeviceSettings base;
  base.address = L"10.0.0.1";
  base.channelCount = 8;
  base.frequency = 25000;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one row's change out of the next.
    DeviceSettings changed = base;
    row.change(changed);
    EXPECT_EQ(changed == base, row.equal);
    EXPECT_EQ(base == changed, row.equal);
    EXPECT_EQ(changed != base, !row.equal);
    // Only the NaN row gets here. NaN differs from itself, so an object holding it must too; a
    // shortcut that compares addresses first would break this.
    if (std::isnan(changed.channels[2].gain)) {
      EXPECT_FALSE(changed == changed);
    }
  }
}

TEST(SettingsResult, NamesAndMessages) {
  EXPECT_STREQ(settings_result_name(SettingsResult::Ok), "Ok");
  EXPECT_STREQ(settings_result_name(SettingsResult::NoSerial), "NoSerial");
  EXPECT_STREQ(settings_result_message(SettingsResult::NotParsed), "Некорретный формат настроек");
}

TEST(WideText, ConversionBothWays) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
  };
  // A byte that is not part of valid UTF-8 becomes 0xDC00 plus its value, so 0xFF turns into
  // 0xDCFF. The emoji row expects a single wide character, which needs a 32-bit wchar_t, as on
  // Linux.
  const Case cases[] = {
      {"ASCII", "192.168.1.100", L"192.168.1.100"},
      {"Cyrillic", "Адрес", L"Адрес"},
      {"four bytes", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
      {"stray bytes", "a\xFF\x80", {L'a', wchar_t(0xDCFF), wchar_t(0xDC80)}},
      {"overlong slash", "\xC0\xAF", {wchar_t(0xDCC0), wchar_t(0xDCAF)}},
      {"encoded surrogate", "\xED\xA0\x80", {wchar_t(0xDCED), wchar_t(0xDCA0), wchar_t(0xDC80)}},
      {"cut sequence", "\xE2\x82", {wchar_t(0xDCE2), wchar_t(0xDC82)}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WideFromUtf8(row.utf8), row.wide);
    // The way back must restore the exact bytes, malformed ones included.
    EXPECT_EQ(Utf8FromWide(row.wide), row.utf8);
  }
  // Wide characters that UTF-8 cannot carry.
  EXPECT_EQ(Utf8FromWide(std::wstring{wchar_t(0xD800), L'x'}), "\xEF\xBF\xBDx");
}

}  // namespace
