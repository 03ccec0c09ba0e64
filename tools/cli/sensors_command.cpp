// sensors: the user's sensor table (sensors/sensors.h) listed and edited
// from a shell, and read for the recorder. The table's file is the user's
// (~/.config/tarvo/sensors.json) unless --file names another; an edit never
// writes over a file that could not be read whole.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "sensors/sensors.h"

namespace tarvo::cli {
namespace {

namespace ts = tarvo::sensors;

// One instance serves list, set and clear: the parser writes into these fields and the chosen
// subcommand's callback then reads them. A field whose option is not given keeps the default here,
// so an omitted label reaches set as empty text.
struct SensorsOptions {
  std::string file;  // "": the user's
  uint32_t serial = 0;
  std::string channel;
  double sensitivity = 0;
  std::string unit;
  std::string label;
};

// The table's file, or "" having said why there is none.
std::string table_path(const SensorsOptions& options) {
  // A --file given as empty text counts as not given and falls back to the default path. Callers
  // must stop on an empty result, which has already been reported here.
  const std::string path = options.file.empty() ? ts::default_path() : options.file;
  if (path.empty())
    say("sensors", "no file for the sensor table: set HOME or XDG_CONFIG_HOME, or give --file");
  return path;
}

// The shortest text that reads back as the same double.
std::string number_text(double v) {
  char text[32];
  // to_chars without a precision gives the shortest form, so 0.1 prints as 0.1. It writes no
  // terminating zero, which is why the string is built from the range up to r.ptr.
  const auto r = std::to_chars(text, text + sizeof text, v);
  return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("?");
}

// One line per sensor: serial, channel, sensitivity (mV per unit), unit,
// label, tab-separated.
int list(const SensorsOptions& options) {
  const std::string path = table_path(options);
  if (path.empty()) return kExitUsage;
  ts::Table table;
  const ts::Report report = ts::load(path, table);
  for (const ts::Table::Entry& e : table.entries())
    std::printf("%u\t%s\t%s\t%s\t%s\n", e.serial, ts::channel_name(e.channel).c_str(),
                number_text(e.sensor.sensitivity).c_str(), e.sensor.unit.c_str(),
                e.sensor.label.c_str());
  // The entries that could be read are already listed by now; the failing exit code tells a script
  // that the listing may not be the whole table.
  if (!report.damaged()) return kExitOk;
  say("sensors", report.text(path));
  return kExitUsage;
}

// The channel's index from its short name, or nullopt having said why.
std::optional<int> channel_of(const std::string& name) {
  const std::optional<int> channel = ts::channel_index(name);
  // This tests whether an index is present, not its value, so an index of 0 still counts as found.
  if (!channel) say("sensors", "\"" + name + "\" is no channel: a short name from A1 to N4");
  return channel;
}

// Channel, sensor and path are all checked before the edit begins, so a mistyped argument ends the
// command without the table's file being touched.
int set(const SensorsOptions& options) {
  const std::optional<int> channel = channel_of(options.channel);
  if (!channel) return kExitUsage;
  const ts::Sensor sensor{options.sensitivity, options.unit, options.label};
  // Checked ahead of the edit because the callback below passes on only true or false: the
  // particular fault can be named only here.
  if (const ts::SensorFault fault = ts::check_sensor(sensor); fault != ts::SensorFault::None) {
    say("sensors", std::string("the sensor ") + ts::sensor_fault_text(fault));
    return kExitUsage;
  }
  const std::string path = table_path(options);
  if (path.empty()) return kExitUsage;
  std::string error;
  if (!ts::edit(
          path,
          [&](ts::Table& t) {
            return t.set(options.serial, *channel, sensor) == ts::SensorFault::None;
          },
          &error)) {
    say("sensors", error);
    return kExitUsage;
  }
  return kExitOk;
}

int clear(const SensorsOptions& options) {
  const std::optional<int> channel = channel_of(options.channel);
  if (!channel) return kExitUsage;
  const std::string path = table_path(options);
  if (path.empty()) return kExitUsage;
  std::string error;
  // Written by the callback during the edit and read after it, to tell a channel that had no
  // sensor from a failed edit.
  bool found = false;
  if (!ts::edit(
          path, [&](ts::Table& t) { return found = t.clear(options.serial, *channel); }, &error)) {
    // With found false and no error text, the table was read but held nothing to take off: for
    // serial 1234 and channel B2 the message ends in "1234 B2". In the other cases the edit's own
    // error is shown.
    say("sensors", found || !error.empty()
                       ? error
                       : "no sensor is set on " + std::to_string(options.serial) + " " +
                             ts::channel_name(*channel));
    return kExitUsage;
  }
  return kExitOk;
}

// The parser keeps references to these fields, so the options passed in must live until parsing is
// over.
void add_channel_arguments(CLI::App* command, SensorsOptions& options) {
  command->add_option("SERIAL", options.serial, "the device's serial number")->required();
  command->add_option("CHANNEL", options.channel, "the channel's short name, A1 to N4")->required();
}

}  // namespace

// Looks only at the default path, whatever --file says. Having no path gives an empty table
// without a message, and a damaged file is reported but does not stop the caller.
sensors::Table user_sensors(const std::string& command) {
  ts::Table table;
  const std::string path = ts::default_path();
  if (path.empty()) return table;
  const ts::Report report = ts::load(path, table);
  if (report.damaged()) say(command, report.text(path) + "; its sound entries are used");
  return table;
}

void add_sensors_command(CLI::App& app, int& exit_code) {
  // Shared ownership, because parsing happens after this function has returned: each callback
  // holds a copy of the pointer, which keeps the fields alive. exit_code is captured by reference
  // and must outlive the parse too.
  auto options = std::make_shared<SensorsOptions>();
  CLI::App* command = app.add_subcommand(
      "sensors",
      "List and edit the sensor table: the sensor on each device channel (mV per unit, unit, "
      "label), recorded with the channel");
  // Exactly one of list, set and clear must be given; sensors alone is a usage error.
  command->require_subcommand(1);
  command->add_option("--file", options->file,
                      "the table's file (default: $XDG_CONFIG_HOME/tarvo/sensors.json, else "
                      "~/.config/tarvo/sensors.json)");

  CLI::App* listing = command->add_subcommand(
      "list", "One line per sensor: serial, channel, mV per unit, unit, label, tab-separated");
  // Lets --file also stand after the subcommand, as in "sensors list --file t.json"; without this
  // the option would be known only before it.
  listing->fallthrough();
  listing->callback([options, &exit_code] { exit_code = list(*options); });

  CLI::App* setting = command->add_subcommand("set", "Set the sensor on a device's channel");
  setting->fallthrough();
  add_channel_arguments(setting, *options);
  setting
      ->add_option("--sensitivity", options->sensitivity,
                   "the sensor's sensitivity, mV per unit (above 0)")
      ->required();
  setting->add_option("--unit", options->unit, "the unit (g, m/s², Pa, V or any text)")->required();
  setting->add_option("--label", options->label, "a free label: model, serial, location");
  setting->callback([options, &exit_code] { exit_code = set(*options); });

  CLI::App* clearing = command->add_subcommand("clear", "Take the sensor off a device's channel");
  clearing->fallthrough();
  add_channel_arguments(clearing, *options);
  clearing->callback([options, &exit_code] { exit_code = clear(*options); });
}

}  // namespace tarvo::cli
