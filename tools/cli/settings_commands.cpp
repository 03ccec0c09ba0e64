// show-conf and write-conf: the conf.xml flow of device/conf.h on files:
// read and check, edit, check the edits, write.
#include <array>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "device/conf.h"
#include "settings/settings.h"

using tarvo::settings::BuildServerChannels;
using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceSettings;
using tarvo::settings::kMaxChannels;
using tarvo::settings::ServerChannel;
using tarvo::settings::ServerChannelArray;
using tarvo::settings::settings_result_message;
using tarvo::settings::settings_result_name;
using tarvo::settings::SettingsField;
using tarvo::settings::SettingsResult;
using tarvo::settings::UnstorableFieldText;
using tarvo::settings::Utf8FromWide;
using tarvo::settings::WideFromUtf8;

namespace tarvo::cli {
namespace {

using json = nlohmann::ordered_json;
using tarvo::settings::kMaxConfBytes;

// The address the window starts with; here only the fallback text for a
// file that names no address.
constexpr const char* kDefaultHost = "192.168.1.100";

struct ConfOptions {
  std::string file;
  std::string host = kDefaultHost;
  std::string edits;
  bool force = false;  // store an address or frequency that would cut the device off
};

// At most one byte more than a conf.xml may have: the reader refuses a
// larger file as not parsed without the rest having been read.
bool ReadFile(const std::string& path, std::string& bytes) {
  if (std::string error; !read_file_bounded(path, kMaxConfBytes, bytes, error)) {
    std::cerr << "tarvo-cli: " << error << '\n';
    return false;
  }
  return true;
}

// The shortest decimal that reads back as the same float, held as a double
// so that the JSON text carries exactly those digits.
json JsonFloat(float value) {
  // Example: 0.1f becomes the text "0.1" and then the double 0.1, so the JSON shows 0.1; a direct
  // conversion to double would show 0.10000000149011612. The shortest form of a float fits well
  // within 32 characters, so the conversion result needs no check.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double shortest = 0.0;
  std::from_chars(text, written.ptr, shortest);
  return shortest;
}

std::string Text(const std::wstring& wide) { return Utf8FromWide(wide); }

// The false argument keeps non-ASCII text, such as a unit with a Greek letter, as UTF-8 instead of
// escaping it.
void Print(const json& value) {
  // Invalid UTF-8 from a file is shown replaced rather than refused.
  std::cout << value.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

// Reads and checks the file. On a refusal prints the result and the
// status-line message and gives kExitBadSettings.
int Load(const ConfOptions& options, device::DeviceConf& conf) {
  std::string bytes;
  if (!ReadFile(options.file, bytes)) return kExitUsage;
  const device::ConfRead read = conf.read(bytes, options.host);
  if (read.ok()) return kExitOk;
  Print(json{{"result", settings_result_name(read.check)}});
  std::cerr << settings_result_message(read.check) << '\n';
  return kExitBadSettings;
}

int ShowConf(const ConfOptions& options) {
  device::DeviceConf conf;
  if (const int code = Load(options, conf); code != kExitOk) return code;
  const DeviceSettings& s = conf.settings();

  ServerChannelArray serverChannels;
  float sampleRate = 0.0f;
  uint32_t enabledChannelCount = 0;
  BuildServerChannels(s, conf.serial(), serverChannels, sampleRate, enabledChannelCount);

  json channels = json::array();
  for (const ChannelSettings& c : s.channels)
    channels.push_back({{"index", c.index},
                        {"enabled", c.enabled},
                        {"icp", c.icp},
                        {"gain", JsonFloat(c.gain)},
                        {"resolution", JsonFloat(c.resolution)}});
  json servers = json::array();
  for (uint32_t m = 0; m < s.channelCount; ++m) {
    const ServerChannel& c = serverChannels[m];
    servers.push_back({{"name", Text(c.name)},
                       {"unit", Text(c.unit)},
                       {"enabled", c.enabled},
                       {"sensitivity", JsonFloat(c.sensitivity)},
                       {"level", JsonFloat(c.level)}});
  }
  Print(json{{"result", settings_result_name(SettingsResult::Ok)},
             {"serial", conf.serial()},
             {"address", Text(s.address)},
             {"frequency", s.frequency},
             {"channelCount", s.channelCount},
             {"moduleCount", s.moduleCount},
             {"channels", std::move(channels)},
             {"serverChannels", std::move(servers)},
             {"sampleRate", JsonFloat(sampleRate)},
             {"enabledChannelCount", enabledChannelCount}});
  return kExitOk;
}

// Edits are checked strictly: an unknown key or a value of the wrong kind
// is an error, so that a mistyped edit is never silently skipped.
[[noreturn]] void BadEdit(const std::string& what) { throw std::invalid_argument(what); }

uint32_t Unsigned(const json& value, const char* key, uint32_t max) {
  // The parser stores only non-negative integers as unsigned, so -1, 4.0 and "4" are all refused.
  // The comparison is made in 64 bits before narrowing: 4294967296 would otherwise turn into 0 and
  // pass.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > max)
    BadEdit(std::string(key) + " must be an integer from 0 to " + std::to_string(max));
  return value.get<uint32_t>();
}

bool Boolean(const json& value, const char* key) {
  if (!value.is_boolean()) BadEdit(std::string(key) + " must be true or false");
  return value.get<bool>();
}

void ApplyChannelEdit(const json& edit, DeviceSettings& settings) {
  if (!edit.is_object() || !edit.contains("index"))
    BadEdit("each channel edit must be an object with an index");
  ChannelSettings& c = settings.channels[Unsigned(edit["index"], "index", kMaxChannels - 1)];
  for (const auto& [key, value] : edit.items()) {
    if (key == "index") continue;
    if (key == "enabled") {
      c.enabled = Boolean(value, "enabled");
    } else if (key == "icp") {
      c.icp = Boolean(value, "icp");
    } else if (key == "gain") {
      // The panel knows two amplifications only.
      if (!value.is_number() || (value.get<double>() != 1.0 && value.get<double>() != 30.0))
        BadEdit("gain must be 1 or 30");
      c.gain = value.get<float>();
    } else {
      BadEdit("unknown channel edit \"" + key + "\"");
    }
  }
}

void ApplyEdits(const json& edits, DeviceSettings& settings) {
  if (!edits.is_object()) BadEdit("the edits must be a JSON object");
  for (const auto& [key, value] : edits.items()) {
    if (key == "address") {
      if (!value.is_string()) BadEdit("address must be a string");
      // The file's attribute ends at a zero byte: the address would be cut.
      const std::string address = value.get<std::string>();
      if (address.find('\0') != std::string::npos) BadEdit("address holds a zero byte");
      settings.address = WideFromUtf8(address);
    } else if (key == "frequency") {
      settings.frequency = Unsigned(value, "frequency", std::numeric_limits<uint32_t>::max());
    } else if (key == "channelCount") {
      settings.channelCount = Unsigned(value, "channelCount", kMaxChannels);
    } else if (key == "channels") {
      if (!value.is_array()) BadEdit("channels must be an array");
      for (const json& edit : value) ApplyChannelEdit(edit, settings);
    } else {
      BadEdit("unknown edit \"" + key + "\"");
    }
  }
}

int WriteConf(const ConfOptions& options) {
  std::string text;
  if (!ReadFile(options.edits, text)) return kExitUsage;
  if (text.size() > kMaxConfBytes) {
    std::cerr << "tarvo-cli: " << options.edits << ": the edits are larger than " << kMaxConfBytes
              << " bytes\n";
    return kExitUsage;
  }
  device::DeviceConf conf;
  if (const int code = Load(options, conf); code != kExitOk) return code;
  DeviceSettings edited = conf.settings();
  try {
    ApplyEdits(json::parse(text), edited);
  } catch (const std::exception& e) {
    std::cerr << "tarvo-cli: " << options.edits << ": " << e.what() << '\n';
    return kExitUsage;
  }
  if (!storable("write-conf", conf.unstorable(edited), edited, options.force)) return kExitUsage;
  std::cout << conf.write(edited);
  return kExitOk;
}

}  // namespace

bool storable(const std::string& command, SettingsField field, const DeviceSettings& settings,
              bool force) {
  if (force || field == SettingsField::None) return true;
  say(command, UnstorableFieldText(field, settings) + " (--force stores it anyway)");
  return false;
}

void add_settings_commands(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<ConfOptions>();

  CLI::App* show = app.add_subcommand(
      "show-conf", "Read a conf.xml file and print what the client makes of it, as JSON");
  show->add_option("FILE", options->file, "The conf.xml file")->required();
  show->add_option("--host", options->host, "Address used when the file names none (text only)")
      ->capture_default_str();
  show->callback([options, &exit_code] { exit_code = ShowConf(*options); });

  CLI::App* write = app.add_subcommand(
      "write-conf",
      "Read a conf.xml file, apply edits given as JSON and print the file the client would store");
  write->add_option("FILE", options->file, "The conf.xml file")->required();
  write
      ->add_option("EDITS", options->edits,
                   "JSON object with any of address, frequency, channelCount and "
                   "channels: [{index, enabled, icp, gain}]")
      ->required();
  write->add_option("--host", options->host, "Address used when the file names none (text only)")
      ->capture_default_str();
  write->add_flag("--force", options->force,
                  "store an address or frequency that a device cannot be reached at or run at");
  write->callback([options, &exit_code] { exit_code = WriteConf(*options); });
}

}  // namespace tarvo::cli
