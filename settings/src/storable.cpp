// What may be stored on a device: an address it can still be reached at and
// a sampling frequency it runs at. A conf.xml with anything else cuts the
// device off after its restart, and nothing on this side can undo that, so
// the window, tarvo-cli and the Python package all ask here before they
// store settings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace tarvo::settings {

namespace {

// The four numbers of a strict dotted-decimal IPv4 address: each 0 to 255,
// no sign, blank or leading zero (which some readers take for octal), and
// nothing else in the text, a zero byte included.
template <typename Char>
std::optional<uint32_t> ParseDottedQuad(std::basic_string_view<Char> text) {
  uint32_t address = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != Char('.')) return std::nullopt;
      ++at;
    }
    const std::size_t first = at;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= Char('0') && text[at] <= Char('9') && at - first < 3) {
      value = value * 10 + static_cast<uint32_t>(text[at] - Char('0'));
      ++at;
    }
    const std::size_t digits = at - first;
    if (digits == 0 || value > 255 || (digits > 1 && text[first] == Char('0'))) return std::nullopt;
    address = (address << 8) | value;
  }
  if (at != text.size()) return std::nullopt;
  return address;
}

// A unicast address that a device on a network can own: not 0.0.0.0/8
// (this host, unspecified), 127.0.0.0/8 (loopback), 224.0.0.0/4
// (multicast) nor 240.0.0.0/4 (reserved, 255.255.255.255 the broadcast).
template <typename Char>
bool UsableAddress(std::basic_string_view<Char> text) {
  const std::optional<uint32_t> address = ParseDottedQuad(text);
  if (!address) return false;
  const uint32_t first = *address >> 24;
  return first != 0 && first != 127 && first < 224;
}

}  // namespace

bool IsUsableDeviceAddress(std::string_view text) { return UsableAddress(text); }
bool IsUsableDeviceAddress(std::wstring_view text) { return UsableAddress(text); }

bool IsDeviceFrequency(uint64_t hz) {
  for (const uint32_t f : kDeviceFrequencies)
    if (f == hz) return true;
  return false;
}

std::string DeviceFrequenciesText() {
  std::string list;
  for (const uint32_t f : kDeviceFrequencies)
    list += (list.empty() ? "" : ", ") + std::to_string(f);
  return list;
}

SettingsField UnstorableField(const DeviceSettings& device, const DeviceSettings& edited) {
  if (edited.address != device.address && !IsUsableDeviceAddress(edited.address))
    return SettingsField::Address;
  if (edited.frequency != device.frequency && !IsDeviceFrequency(edited.frequency))
    return SettingsField::Frequency;
  return SettingsField::None;
}

SettingsField UnstorableFieldInFile(std::string_view text, DeviceSettings& read) {
  pugi::xml_document document;
  read = DeviceSettings();
  // A file without Freq keeps this one, which passes.
  read.frequency = kDeviceFrequencies[0];
  uint32_t serial = 0;
  if (ReadSettingsDocument(document, text, "", read, serial) != SettingsResult::Ok)
    return SettingsField::None;
  if (document.select_node("/Config/Device/Ethernet/@addr") && !IsUsableDeviceAddress(read.address))
    return SettingsField::Address;
  if (!IsDeviceFrequency(read.frequency)) return SettingsField::Frequency;
  return SettingsField::None;
}

std::string UnstorableFieldText(SettingsField field, const DeviceSettings& settings) {
  switch (field) {
    case SettingsField::None:
      return {};
    case SettingsField::Address:
      return "address \"" + Utf8FromWide(settings.address) +
             "\" is not a dotted-decimal unicast IPv4 address a device can use on a network";
    case SettingsField::Frequency:
      return "frequency " + std::to_string(settings.frequency) + " Hz is not one of " +
             DeviceFrequenciesText();
  }
  return {};
}

}  // namespace tarvo::settings
