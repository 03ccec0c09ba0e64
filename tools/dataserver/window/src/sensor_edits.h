// The channel table's sensor columns: the user's sensor table as its file
// holds it, the sensors begun in the table but not whole yet (a
// sensitivity without a unit), and what an edit of a cell does. A whole
// sensor is saved to the file at once (a small file, replaced whole); an
// edit that would spoil a saved sensor is refused and said. No wx: the
// window's model asks it, the frame refreshes it once a second.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "monitor/monitor.h"
#include "sensors/sensors.h"

namespace tarvo::dataserver {

class SensorEdits {
 public:
  enum class Field { Sensitivity, Unit, Label };

  // path: the table's file; "": there is none, and edits are refused.
  explicit SensorEdits(std::string path) : source_(std::move(path)) {}

  // Reads the file again if it changed; a damaged file is said in note().
  void refresh();
  // The saved sensor of the row's channel: the one its values are shown in.
  std::optional<tarvo::sensors::Sensor> sensor(const tarvo::monitor::ChannelRow& row) const;
  // What the sensor cells show: the saved sensor, else the one begun, else
  // nothing (sensitivity 0).
  tarvo::sensors::Sensor shown(const tarvo::monitor::ChannelRow& row) const;
  // The operator's text for one cell. A sensor made whole is saved; an
  // emptied sensitivity or unit takes a saved sensor away, and every cell
  // emptied one begun. False (said in note()) when the edit
  // is refused: not a number, a sensor it would spoil, a file that cannot
  // be written or is damaged, a channel of no device's key.
  bool edit(const tarvo::monitor::ChannelRow& row, Field field, std::string_view text);
  // The latest thing to tell the operator; "" when all is well.
  const std::string& note() const { return note_; }

 private:
  using Id = std::pair<uint32_t, int>;  // serial, channel
  static std::optional<Id> id_of(const tarvo::monitor::ChannelRow& row);
  bool store(const Id& id, const std::optional<tarvo::sensors::Sensor>& sensor);

  tarvo::sensors::Source source_;
  const tarvo::sensors::Table* table_ = nullptr;  // the source's, once read
  std::map<Id, tarvo::sensors::Sensor> begun_;
  std::string note_;
};

}  // namespace tarvo::dataserver
