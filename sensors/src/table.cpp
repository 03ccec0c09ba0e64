// The table in memory, its checks, the channels' names and keys, and the
// file's JSON read and written over strings.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/utf8.h"
#include "sensors/sensors.h"

namespace tarvo::sensors {
namespace {

constexpr const char* kFormat = "tarvo-sensors";
constexpr int kChannelsPerModule = 4;

// A unit or label as the table takes it: UTF-8 of at most most bytes, with
// no control character (a text shown on one line of a table and a list).
bool sound_text(std::string_view text, size_t most) {
  // Every byte of a multi-byte UTF-8 character is 0x80 or above, so once the text is valid the
  // byte test below can only hit real ASCII control characters. The loop takes unsigned char
  // because a signed char would make those bytes negative, hence below 0x20.
  if (text.size() > most || !codec::utf8_valid(text)) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Orders by serial, then by channel within a serial. find and set both binary search entries_ with
// this order, so entries_ must stay sorted by it.
bool less(const Table::Entry& e, uint32_t serial, int channel) {
  return e.serial != serial ? e.serial < serial : e.channel < channel;
}

// One entry of the file, or the fault that leaves it out.
SensorFault read_entry(const nlohmann::json& j, Table::Entry& out) {
  if (!j.is_object()) return SensorFault::NotObject;
  auto serial = j.find("serial");
  // The JSON library holds integers as signed or unsigned, and each kind needs its own test:
  // 4294967296 fails the first, -1 the second. A number such as 5.0 is a float and is refused.
  if (serial == j.end() || !serial->is_number_integer() ||
      (serial->is_number_unsigned() ? serial->get<uint64_t>() > UINT32_MAX
                                    : serial->get<int64_t>() < 0))
    return SensorFault::Serial;
  // Serial and channel are stored before the later members are checked, so that parse can name the
  // entry when one of those is at fault.
  out.serial = static_cast<uint32_t>(serial->get<uint64_t>());
  auto channel = j.find("channel");
  std::optional<int> index;
  if (channel != j.end() && channel->is_string())
    index = channel_index(channel->get_ref<const std::string&>());
  if (!index) return SensorFault::Channel;
  out.channel = *index;
  auto sensitivity = j.find("sensitivity");
  if (sensitivity == j.end() || !sensitivity->is_number()) return SensorFault::Sensitivity;
  out.sensor.sensitivity = sensitivity->get<double>();
  auto unit = j.find("unit");
  if (unit == j.end() || !unit->is_string()) return SensorFault::Unit;
  out.sensor.unit = unit->get<std::string>();
  auto label = j.find("label");
  // A missing label reads as an empty one, but a label that is present must be a string; null is a
  // fault.
  if (label != j.end() && !label->is_string()) return SensorFault::Label;
  out.sensor.label = label != j.end() ? label->get<std::string>() : std::string();
  return check_sensor(out.sensor);
}

}  // namespace

const char* sensor_fault_name(SensorFault fault) {
  switch (fault) {
#define SENSORS_FAULT_NAME(name, text) \
  case SensorFault::name:              \
    return #name;
    // Expands to one case per fault in the map; a value outside it falls through to "?".
    SENSOR_FAULT_MAP(SENSORS_FAULT_NAME)
#undef SENSORS_FAULT_NAME
  }
  return "?";
}

const char* sensor_fault_text(SensorFault fault) {
  switch (fault) {
#define SENSORS_FAULT_TEXT(name, text) \
  case SensorFault::name:              \
    return text;
    SENSOR_FAULT_MAP(SENSORS_FAULT_TEXT)
#undef SENSORS_FAULT_TEXT
  }
  return "?";
}

const char* sensors_result_name(SensorsResult result) {
  switch (result) {
#define SENSORS_RESULT_NAME(name, text) \
  case SensorsResult::name:             \
    return #name;
    SENSORS_RESULT_MAP(SENSORS_RESULT_NAME)
#undef SENSORS_RESULT_NAME
  }
  return "?";
}

const char* sensors_result_text(SensorsResult result) {
  switch (result) {
#define SENSORS_RESULT_TEXT(name, text) \
  case SensorsResult::name:             \
    return text;
    SENSORS_RESULT_MAP(SENSORS_RESULT_TEXT)
#undef SENSORS_RESULT_TEXT
  }
  return "?";
}

// The first entry follows a colon and later ones a semicolon, giving "path text: entry 2 ...;
// entry 5 ...".
std::string Report::text(const std::string& path) const {
  std::string line = path + " " + sensors_result_text(result);
  if (!detail.empty()) line += ": " + detail;
  for (size_t i = 0; i < entries.size(); ++i) line += (i == 0 ? ": " : "; ") + entries[i];
  return line;
}

SensorFault check_sensor(const Sensor& s) {
  // Written as a negated whole so that NaN, zero, negatives and infinities all fail. JSON has no
  // form for a non-finite number either: it would be written as null, which read_entry refuses.
  if (!(std::isfinite(s.sensitivity) && s.sensitivity > 0)) return SensorFault::Sensitivity;
  // sound_text accepts an empty text, so the unit needs its own test; a label may be empty.
  if (s.unit.empty() || !sound_text(s.unit, kMaxUnitBytes)) return SensorFault::Unit;
  if (!sound_text(s.label, kMaxLabelBytes)) return SensorFault::Label;
  return SensorFault::None;
}

std::optional<int> channel_index(std::string_view name) {
  if (name.size() != 2) return std::nullopt;
  // Only ASCII a to z is folded to upper case, so "b3" and "B3" name the same channel. For both,
  // module is 1 and number is 2, which gives index 1 * 4 + 2 = 6.
  const char letter =
      name[0] >= 'a' && name[0] <= 'z' ? static_cast<char>(name[0] - 'a' + 'A') : name[0];
  const int module = letter - 'A';
  const int number = name[1] - '1';
  if (module < 0 || module >= kChannels / kChannelsPerModule || number < 0 ||
      number >= kChannelsPerModule)
    return std::nullopt;
  return module * kChannelsPerModule + number;
}

// Inverse of channel_index: 6 gives "B3". An index out of range gives an empty string.
std::string channel_name(int channel) {
  if (channel < 0 || channel >= kChannels) return {};
  return {static_cast<char>('A' + channel / kChannelsPerModule),
          static_cast<char>('1' + channel % kChannelsPerModule)};
}

// For "4d200000025_500000000" the upper halves are 0x4d2 and 5, so the result is serial 1234,
// channel index 5 (B2). The type in the lower half is dropped unchecked.
std::optional<ChannelId> channel_of_key(std::string_view key) {
  // Two numbers of 1 to 16 hexadecimal digits: (type | serial << 32) and
  // (channel << 32).
  auto number = [](std::string_view text, uint64_t& v) {
    if (text.empty() || text.size() > 16) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    // Parsing must reach the end of the text, which refuses "0x10" (it stops at the x) and a
    // second underscore, since that falls into the channel part.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  };
  const size_t bar = key.find('_');
  uint64_t device = 0, channel = 0;
  if (bar == std::string_view::npos || !number(key.substr(0, bar), device) ||
      !number(key.substr(bar + 1), channel))
    return std::nullopt;
  // The range is tested on the 64-bit value, before the cast to int could change it.
  if ((channel & 0xffffffffu) != 0 || (channel >> 32) >= static_cast<uint64_t>(kChannels))
    return std::nullopt;
  return ChannelId{static_cast<uint32_t>(device >> 32), static_cast<int>(channel >> 32)};
}

std::optional<Sensor> Table::find(uint32_t serial, int channel) const {
  auto at = std::lower_bound(
      entries_.begin(), entries_.end(), std::pair(serial, channel),
      [](const Entry& e, const std::pair<uint32_t, int>& k) { return less(e, k.first, k.second); });
  // lower_bound gives the first entry not below the key, which may be a neighbour, so both parts
  // are compared again.
  if (at == entries_.end() || at->serial != serial || at->channel != channel) return std::nullopt;
  return at->sensor;
}

// Both checks come before any change, so a fault leaves the table as it was. An existing entry is
// replaced; a new one goes in at the lower_bound position, which keeps the order.
SensorFault Table::set(uint32_t serial, int channel, const Sensor& sensor) {
  if (channel < 0 || channel >= kChannels) return SensorFault::Channel;
  if (const SensorFault fault = check_sensor(sensor); fault != SensorFault::None) return fault;
  auto at = std::lower_bound(
      entries_.begin(), entries_.end(), std::pair(serial, channel),
      [](const Entry& e, const std::pair<uint32_t, int>& k) { return less(e, k.first, k.second); });
  if (at != entries_.end() && at->serial == serial && at->channel == channel)
    at->sensor = sensor;
  else
    entries_.insert(at, Entry{serial, channel, sensor});
  return SensorFault::None;
}

bool Table::clear(uint32_t serial, int channel) {
  auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.serial == serial && e.channel == channel;
  });
  if (at == entries_.end()) return false;
  entries_.erase(at);
  return true;
}

// The table is emptied first, so a refused file leaves it empty rather than with its old entries.
// A faulty entry is only reported; the sound ones around it are still taken.
Report parse(std::string_view text, Table& table) {
  table = Table{};
  Report report;
  if (text.size() > kMaxFileBytes) {
    report.result = SensorsResult::TooLarge;
    return report;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    report.result = SensorsResult::NotJson;
    report.detail = e.what();
    return report;
  }
  auto format = doc.is_object() ? doc.find("format") : doc.end();
  auto list = doc.is_object() ? doc.find("sensors") : doc.end();
  if (!doc.is_object() || format == doc.end() || *format != kFormat || list == doc.end() ||
      !list->is_array()) {
    report.result = SensorsResult::NotTable;
    return report;
  }
  auto version = doc.find("version");
  if (version != doc.end() && !version->is_number_integer()) {
    report.result = SensorsResult::NotTable;
    return report;
  }
  // A missing version is accepted, and a newer one only marks the report while its entries are
  // still read. Unsigned values are compared as such because one above the int64_t range would
  // turn negative and pass as old.
  if (version != doc.end() &&
      !(version->is_number_unsigned() ? version->get<uint64_t>() <= kFormatVersion
                                      : version->get<int64_t>() <= kFormatVersion))
    report.result = SensorsResult::Newer;
  size_t number = 0;
  for (const nlohmann::json& item : *list) {
    // Counts from 1 and includes faulty entries, so the number matches the position in the file.
    ++number;
    Table::Entry e;
    SensorFault fault = read_entry(item, e);
    // The first sound entry for a channel wins. A faulty one never enters the table, so a later
    // entry for the same channel is not a duplicate of it.
    if (fault == SensorFault::None && table.find(e.serial, e.channel))
      fault = SensorFault::Duplicate;
    if (fault == SensorFault::None) {
      // The result can be ignored: read_entry has already applied both of set's checks.
      table.set(e.serial, e.channel, e.sensor);
      continue;
    }
    std::string line = "entry " + std::to_string(number);
    // These three faults arise before serial and channel are both known; any other can name them.
    if (fault != SensorFault::NotObject && fault != SensorFault::Serial &&
        fault != SensorFault::Channel)
      line += " (" + std::to_string(e.serial) + " " + channel_name(e.channel) + ")";
    report.entries.push_back(line + " " + sensor_fault_text(fault));
    // Newer is kept even when entries are faulty, as only Ok gives way to BadEntries.
    if (report.result == SensorsResult::Ok) report.result = SensorsResult::BadEntries;
  }
  return report;
}

std::string serialise(const Table& table) {
  // Members in the order written here, the one a reader looks for.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Table::Entry& e : table.entries()) {
    nlohmann::ordered_json item = {{"serial", e.serial},
                                   {"channel", channel_name(e.channel)},
                                   {"sensitivity", e.sensor.sensitivity},
                                   {"unit", e.sensor.unit}};
    // Leaving out an empty label loses nothing, since read_entry takes a missing one as empty.
    if (!e.sensor.label.empty()) item["label"] = e.sensor.label;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json doc = {
      {"format", kFormat}, {"version", kFormatVersion}, {"sensors", std::move(list)}};
  // dump throws on text that is not UTF-8; set keeps such units and labels out through
  // check_sensor.
  return doc.dump(2) + "\n";
}

}  // namespace tarvo::sensors
