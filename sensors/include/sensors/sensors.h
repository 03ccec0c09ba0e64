// The sensor table: what sensor is on which channel of which device, kept
// on the computer beside the device's settings, so that values recorded and
// shown in mV can be read in the sensor's own unit (g, m/s², Pa, V, ...).
// An entry is keyed by the device's serial number and the channel's index
// (0 to 55; the file names it by its short name, A1 to N4) and says the
// sensor's sensitivity in mV per unit, the unit and a free label.
//
// The table's file is JSON (docs/sensors.md): parse() and serialise() are
// pure over strings; load(), save() and edit() are the file's thin part.
// save() replaces the file whole (a temporary file in the same directory,
// then a rename), so a reader sees the old table or the new one. A damaged
// file gives every entry that is sound and says what is not; edit() never
// writes over a file that could not be read whole, so nothing in it is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::sensors {

// Channels a device has: 14 modules (A to N) of 4.
inline constexpr int kChannels = 56;
// Longest unit and label, in bytes of UTF-8.
inline constexpr size_t kMaxUnitBytes = 32;
inline constexpr size_t kMaxLabelBytes = 256;
// Largest table file read (about 4000 entries of the longest label).
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;
// The file's "version" written; a file of a higher one is read as far as
// it is understood but never written over.
inline constexpr int kFormatVersion = 1;

struct Sensor {
  double sensitivity = 0;  // mV per unit: finite and above 0
  std::string unit;        // 1 to kMaxUnitBytes of UTF-8, no control characters
  std::string label;       // 0 to kMaxLabelBytes of UTF-8, no control characters
  bool operator==(const Sensor&) const = default;
};

// What is wrong with one entry of the table.
#define SENSOR_FAULT_MAP(X)                                                                      \
  X(None, "sound")                                                                               \
  X(NotObject, "is not an object")                                                               \
  X(Serial, "has no serial number (a whole number from 0 to 4294967295)")                        \
  X(Channel, "has no channel (a short name from A1 to N4)")                                      \
  X(Sensitivity, "has no sensitivity (mV per unit, a finite number above 0)")                    \
  X(Unit, "has no unit (UTF-8 text of 1 to 32 bytes without control characters)")                \
  X(Label, "has a label that is not UTF-8 text of at most 256 bytes without control characters") \
  X(Duplicate, "names a channel that an entry before it names already")

enum class SensorFault {
#define SENSORS_FAULT_ENUM(name, text) name,
  SENSOR_FAULT_MAP(SENSORS_FAULT_ENUM)
#undef SENSORS_FAULT_ENUM
};
const char* sensor_fault_name(SensorFault fault);
const char* sensor_fault_text(SensorFault fault);

// What reading a table file found.
#define SENSORS_RESULT_MAP(X)                                          \
  X(Ok, "holds a sound sensor table")                                  \
  X(NoFile, "does not exist: no sensor is set")                        \
  X(Unreadable, "cannot be read")                                      \
  X(TooLarge, "is larger than 1 MiB")                                  \
  X(NotJson, "is not JSON")                                            \
  X(NotTable, "is not a sensor table (\"format\": \"tarvo-sensors\")") \
  X(Newer, "was written by a newer version of tarvo")                  \
  X(BadEntries, "has entries that were left out")

enum class SensorsResult {
#define SENSORS_RESULT_ENUM(name, text) name,
  SENSORS_RESULT_MAP(SENSORS_RESULT_ENUM)
#undef SENSORS_RESULT_ENUM
};
const char* sensors_result_name(SensorsResult result);
const char* sensors_result_text(SensorsResult result);

struct Report {
  SensorsResult result = SensorsResult::Ok;
  // The reason given by the system or the JSON parser, for Unreadable and
  // NotJson.
  std::string detail;
  // One line per entry left out: "entry 3 (1234 A1) has no unit (...)".
  std::vector<std::string> entries;

  // Anything but a sound file or none: not every entry may have been read.
  bool damaged() const { return result != SensorsResult::Ok && result != SensorsResult::NoFile; }
  // "PATH RESULT[: DETAIL]", then the entries' lines after "; ".
  std::string text(const std::string& path) const;
};

// The sensor's own fault, or None: sensitivity, unit and label checked.
SensorFault check_sensor(const Sensor& sensor);

// "A1" to "N4" (letters of either case) as a channel index; nullopt for
// anything else.
std::optional<int> channel_index(std::string_view shortName);
// Channel index 0 to 55 as its short name; "" for another index.
std::string channel_name(int channel);

// The device's serial number and the channel's index in the data server's
// channel key ("4d200000025_500000000": type and serial, then the channel,
// as two 64-bit numbers in hexadecimal); nullopt for another key.
struct ChannelId {
  uint32_t serial = 0;
  int channel = 0;
};
std::optional<ChannelId> channel_of_key(std::string_view key);

class Table {
 public:
  struct Entry {
    uint32_t serial = 0;
    int channel = 0;
    Sensor sensor;
    bool operator==(const Entry&) const = default;
  };

  // The sensor on that channel, if one is set.
  std::optional<Sensor> find(uint32_t serial, int channel) const;
  // Sets (or replaces) the sensor of a channel; a fault leaves the table as
  // it was (Channel: an index out of 0 to 55).
  SensorFault set(uint32_t serial, int channel, const Sensor& sensor);
  // False when no sensor was set there.
  bool clear(uint32_t serial, int channel);
  // By serial number, then channel.
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  bool operator==(const Table&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Reads a table file's text into table (emptied first). Every sound entry
// is taken, whatever else is wrong; text larger than kMaxFileBytes is
// refused whole (TooLarge).
Report parse(std::string_view text, Table& table);
// The file's text: format, version and the entries in the table's order,
// which parse() reads back to an equal table.
std::string serialise(const Table& table);

// $XDG_CONFIG_HOME/tarvo/sensors.json, or ~/.config/tarvo/sensors.json
// ($HOME) when XDG_CONFIG_HOME is not an absolute path; "" when neither is
// set.
std::string default_path();
// Reads the file at path (at most kMaxFileBytes) into table.
Report load(const std::string& path, Table& table);
// Replaces the file at path with the table: written to a new file of mode
// 0600 in the same directory (made, mode 0700, if missing), flushed, then
// renamed over path. False with the reason in *error.
bool save(const std::string& path, const Table& table, std::string* error);
// Loads the file, lets change alter the table and saves it. Refuses, with
// the report's text in *error, a file that is damaged (it keeps what it
// holds) or of a newer version. False when change returns false (nothing is
// written) or the save fails.
bool edit(const std::string& path, const std::function<bool(Table&)>& change, std::string* error);

// The table of one file as it is now, for a reader that asks often (each
// channel a recording begins): the file is read again only when it has
// changed (its identity, size or time) since. Used from one thread at a
// time.
class Source {
 public:
  explicit Source(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // The table as the file holds it now; empty when path is "".
  const Table& table();
  // What the last read found.
  const Report& report() const { return report_; }
  // True once after each read that found the file damaged: time to say so.
  bool take_damage() {
    const bool due = damageDue_;
    damageDue_ = false;
    return due;
  }

 private:
  std::string path_;
  Table table_;
  Report report_;
  bool read_ = false;
  bool damageDue_ = false;
  struct Stamp {
    bool exists = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0;  // ns since 1970
    bool operator==(const Stamp&) const = default;
  } stamp_;
};

}  // namespace tarvo::sensors
