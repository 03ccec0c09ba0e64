// Which addresses and frequencies may be stored on a device, and that only
// the fields an edit changes are held to it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "settings/settings.h"

using tarvo::settings::DeviceSettings;
using tarvo::settings::IsDeviceFrequency;
using tarvo::settings::IsUsableDeviceAddress;
using tarvo::settings::SettingsField;
using tarvo::settings::UnstorableField;
using tarvo::settings::UnstorableFieldInFile;
using tarvo::settings::UnstorableFieldText;
using tarvo::settings::WideFromUtf8;

namespace storable_test {
namespace {

using namespace std::string_literals;

// Runs each text through both overloads, narrow and wide, which must agree. In the accepted rows
// the first number lies between 1 and 223 and is not 127. The refused rows cover the blocks
// outside that range, numbers above 255, a wrong count of parts, and spellings a lenient parser
// might let through: leading zeros, signs, blanks and a hex prefix.
TEST(UsableDeviceAddress, Table) {
  const struct {
    // A std::string and not a char pointer, because two rows hold a zero byte. The s suffix keeps
    // what follows it; a plain literal would end at the zero and turn the row into a usable
    // address.
    std::string text;
    bool usable;
  } rows[] = {
      {"192.168.1.100", true},   {"10.0.0.1", true},
      {"1.2.3.4", true},         {"169.254.10.20", true},
      {"223.255.255.254", true}, {"100.64.0.1", true},
      {"not an ip", false},      {"", false},
      {"0.0.0.0", false},        {"0.1.2.3", false},
      {"127.0.0.1", false},      {"127.255.255.254", false},
      {"224.1.1.1", false},      {"239.192.71.76", false},
      {"240.0.0.1", false},      {"255.255.255.255", false},
      {"256.1.1.1", false},      {"1.2.3", false},
      {"1.2.3.4.5", false},      {"1.2.3.", false},
      {".1.2.3", false},         {"01.2.3.4", false},
      {"1.2.3.04", false},       {"1.2.3.1000", false},
      {"+1.2.3.4", false},       {" 1.2.3.4", false},
      {"1.2.3.4 ", false},       {"1..3.4", false},
      {"0x1.2.3.4", false},      {"1.2.3.4\0evil"s, false},
      {"1.2.3.4\0"s, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("\"" + row.text + "\"");
    EXPECT_EQ(IsUsableDeviceAddress(std::string_view(row.text)), row.usable);
    // The wide text is derived from the same row, zero bytes included, so one table serves both
    // overloads.
    const std::wstring wide = WideFromUtf8(row.text);
    EXPECT_EQ(IsUsableDeviceAddress(std::wstring_view(wide)), row.usable);
  }
  // A digit outside ASCII is no digit.
  EXPECT_FALSE(IsUsableDeviceAddress(std::wstring_view(L"1.2.3.\u0664")));
}

TEST(DeviceFrequency, OnlyTheFive) {
  for (const uint64_t hz : {25000u, 50000u, 100000u, 200000u, 400000u})
    EXPECT_TRUE(IsDeviceFrequency(hz)) << hz;
  // The last value has exactly 25000 in its low 32 bits, so it would pass if the check narrowed
  // its 64-bit argument before comparing.
  for (const uint64_t hz : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, uint64_t{24999},
                            uint64_t{800000}, uint64_t{25000} + (uint64_t{1} << 32)})
    EXPECT_FALSE(IsDeviceFrequency(hz)) << hz;
}

// A device whose own values would not pass: an edit of something else
// still stores, a change to either field is held to the rules.
TEST(UnstorableField, ChecksOnlyWhatChanges) {
  DeviceSettings device;
  device.address = L"127.0.0.1";
  device.frequency = 12345;
  DeviceSettings edited = device;
  edited.channels[3].enabled = false;
  EXPECT_EQ(UnstorableField(device, edited), SettingsField::None);

  // A row that repeats the device's own value, 12345 or the loopback address, leaves that field
  // unchanged, and so unchecked. The row with the zero byte passes its length, 7 + 1 + 4 = 12, to
  // keep the tail.
  const struct {
    const char* what;
    std::wstring address;
    uint32_t frequency;
    SettingsField field;
  } rows[] = {
      {"usable address", L"10.1.2.3", 12345, SettingsField::None},
      {"multicast address", L"224.1.1.1", 12345, SettingsField::Address},
      {"address cut by a zero byte", std::wstring(L"1.2.3.4\0evil", 12), 12345,
       SettingsField::Address},
      {"one of the five", L"127.0.0.1", 400000, SettingsField::None},
      {"no frequency", L"127.0.0.1", 0, SettingsField::Frequency},
      {"both bad: the address first", L"0.0.0.0", 1, SettingsField::Address},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Both fields are set for every row, so nothing carries over from the row before; only channel
    // 3 stays switched off throughout.
    edited.address = row.address;
    edited.frequency = row.frequency;
    EXPECT_EQ(UnstorableField(device, edited), row.field);
  }
}

// The value in the text comes from the settings passed in, and None gives an empty text. Just
// fragments are compared, which leaves the wording around them free to change.
TEST(UnstorableField, TextNamesFieldAndValue) {
  DeviceSettings s;
  s.address = L"224.1.1.1";
  s.frequency = 12345;
  EXPECT_EQ(UnstorableFieldText(SettingsField::None, s), "");
  const std::string address = UnstorableFieldText(SettingsField::Address, s);
  EXPECT_NE(address.find("address \"224.1.1.1\""), std::string::npos) << address;
  const std::string frequency = UnstorableFieldText(SettingsField::Frequency, s);
  EXPECT_NE(frequency.find("frequency 12345 Hz"), std::string::npos) << frequency;
  EXPECT_NE(frequency.find("25000, 50000, 100000, 200000, 400000"), std::string::npos) << frequency;
}

// A field is judged only if the file names it: a missing Freq is None while a Freq of 0 is
// refused, so the two must be told apart. Text that cannot be read as a Tarvo's file gives None as
// well, as there is no named value to judge.
TEST(UnstorableFieldInFile, NamedValuesOnly) {
  const auto file = [](const std::string& device) {
    return "<Config><Device type=\"37\" serial=\"5\">" + device + "</Device></Config>";
  };
  const struct {
    const char* what;
    std::string text;
    SettingsField field;
  } rows[] = {
      {"neither named", file(""), SettingsField::None},
      {"usable both", file("<Ethernet addr=\"10.0.0.7\"/><Freq>50000</Freq>"), SettingsField::None},
      {"empty Freq reads as 25000", file("<Freq></Freq>"), SettingsField::None},
      {"loopback", file("<Ethernet addr=\"127.0.0.1\"/>"), SettingsField::Address},
      {"empty address", file("<Ethernet addr=\"\"/>"), SettingsField::Address},
      {"Freq 0", file("<Freq>0</Freq>"), SettingsField::Frequency},
      {"Freq 12345", file("<Freq>12345</Freq>"), SettingsField::Frequency},
      {"not a Tarvo's file", "<Config/>", SettingsField::None},
      {"not XML", "<<", SettingsField::None},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Made anew for each row, so that values read from one file cannot show up in the next.
    DeviceSettings read;
    EXPECT_EQ(UnstorableFieldInFile(row.text, read), row.field);
  }
}

}  // namespace
}  // namespace storable_test
