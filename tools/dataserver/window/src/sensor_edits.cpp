// The sensor cells' edits: a field at a time, saved once the sensor is
// whole.
#include "sensor_edits.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvo::dataserver {
namespace {

namespace ts = tarvo::sensors;

// Returns a view into the caller's text with no copy made, so it lives only as long as that text.
// Only spaces and tabs go; a text of nothing else becomes empty, which edit() takes as an emptied
// cell.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void SensorEdits::refresh() {
  table_ = &source_.table();
  // The note is replaced only when there is damage to tell, so a refusal from edit() survives the
  // refreshes that follow it.
  if (source_.take_damage()) note_ = source_.report().text(source_.path());
}

std::optional<SensorEdits::Id> SensorEdits::id_of(const tarvo::monitor::ChannelRow& row) {
  const auto id = ts::channel_of_key(row.description.key);
  if (!id) return std::nullopt;
  return Id{id->serial, id->channel};
}

std::optional<ts::Sensor> SensorEdits::sensor(const tarvo::monitor::ChannelRow& row) const {
  const auto id = id_of(row);
  if (!id || !table_) return std::nullopt;
  return table_->find(id->first, id->second);
}

ts::Sensor SensorEdits::shown(const tarvo::monitor::ChannelRow& row) const {
  // A saved sensor wins over one begun for the same channel.
  if (auto saved = sensor(row)) return *saved;
  const auto id = id_of(row);
  if (!id) return {};
  auto begun = begun_.find(*id);
  return begun != begun_.end() ? begun->second : ts::Sensor{};
}

bool SensorEdits::edit(const tarvo::monitor::ChannelRow& row, Field field, std::string_view text) {
  const auto id = id_of(row);
  if (!id) {
    note_ = "this channel names no device's channel: no sensor can be set on it";
    return false;
  }
  const std::optional<ts::Sensor> saved = sensor(row);
  // Starts from what the cells show, so changing one field carries the other two along.
  ts::Sensor s = shown(row);
  text = trimmed(text);
  // A saved sensor goes with its sensitivity or its unit.
  if (saved && text.empty() && field != Field::Label) {
    begun_.erase(*id);
    return store(*id, std::nullopt);
  }
  switch (field) {
    case Field::Sensitivity: {
      double v = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be a number: "10.2" passes, while "10.2x" stops at the x and is
      // refused. Empty text also fails to parse but is let through, and stands for 0, not set.
      if (!text.empty() && (r.ec != std::errc() || r.ptr != text.data() + text.size())) {
        note_ = "the sensitivity is a number of mV per unit, such as 10.2";
        return false;
      }
      s.sensitivity = text.empty() ? 0 : v;
      break;
    }
    case Field::Unit:
      s.unit = std::string(text);
      break;
    case Field::Label:
      s.label = std::string(text);
      break;
  }
  if (s.sensitivity == 0 && s.unit.empty() && s.label.empty()) {
    begun_.erase(*id);
    return !saved || store(*id, std::nullopt);
  }
  const ts::SensorFault fault = ts::check_sensor(s);
  if (fault == ts::SensorFault::None) {
    // The begun entry goes only after the file has taken the sensor. When saving fails, the fields
    // entered earlier are still there for another try.
    if (!store(*id, s)) return false;
    begun_.erase(*id);
    return true;
  }
  // Only a sensor still being begun may be incomplete; one whose unit is
  // missing or whose sensitivity is not set yet waits for the rest.
  const bool incomplete = (fault == ts::SensorFault::Sensitivity && s.sensitivity == 0) ||
                          (fault == ts::SensorFault::Unit && s.unit.empty());
  // A saved sensor is never replaced by an incomplete one, and a fault other than a missing part
  // is refused even while the sensor is being begun.
  if (saved || !incomplete) {
    note_ = std::string("the sensor ") + ts::sensor_fault_text(fault);
    return false;
  }
  begun_[*id] = s;
  note_.clear();
  return true;
}

bool SensorEdits::store(const Id& id, const std::optional<ts::Sensor>& sensor) {
  if (source_.path().empty()) {
    note_ = "no file for the sensor table: set HOME or XDG_CONFIG_HOME, or give --sensors";
    return false;
  }
  std::string error;
  const bool ok = ts::edit(
      source_.path(),
      [&](ts::Table& t) {
        // Serves both uses of store(): a sensor given is set under its serial and channel, and
        // none given clears that entry.
        if (sensor) return t.set(id.first, id.second, *sensor) == ts::SensorFault::None;
        t.clear(id.first, id.second);
        return true;
      },
      &error);
  // Success empties the note, which also removes the message of an earlier refusal.
  note_ = ok ? std::string() : error;
  // The table as saved, for the cells.
  table_ = &source_.table();
  return ok;
}

}  // namespace tarvo::dataserver
