// tarvo-cli discover: listens for devices for a while, then prints every
// entry of the registry in key order, as text or as JSON.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "catalogue/catalogue.h"
#include "commands.h"
#include "discovery/service.h"
#include "tools/options.h"

using tarvo::catalogue::device_model_name;
using tarvo::discovery::DeviceMap;
using tarvo::discovery::DeviceRecord;
using tarvo::discovery::DiscoveryService;

namespace tarvo::cli {

namespace {

// Keys in the order they are added.
using Json = nlohmann::ordered_json;

// Null marks a missing text, so a reader can tell it from one that is present but empty, which
// comes out as "".
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// An empty slot becomes null, so a device object keeps both its slot keys whether or not they are
// filled.
Json slot_json(const std::optional<DeviceRecord>& slot) {
  if (!slot) return nullptr;
  return {
      {"address", slot->address},
      {"port", slot->port},
      {"mode", slot->mode},
      {"name", optional_text(slot->name)},
      {"extra_address", optional_text(slot->extra_address)},
      {"interface",
       {{"address", slot->interface.address},
        {"prefix_length", slot->interface.prefix_length},
        {"interface_index", slot->interface.interface_index}}},
  };
}

// Starting from an explicit array makes an empty map print as [] where a default-constructed value
// would print null.
Json devices_json(const DeviceMap& devices) {
  Json out = Json::array();
  for (const auto& [key, device] : devices) {
    out.push_back({
        {"type", key.type},
        {"model", device_model_name(static_cast<int32_t>(key.type))},
        {"serial", key.serial},
        {"primary", slot_json(device.primary)},
        {"secondary", slot_json(device.secondary)},
    });
  }
  return out;
}

// A device's name is raw bytes from the network: control bytes are shown
// escaped so that each entry stays on one line.
std::string printable(const std::string& text) {
  std::string out;
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, pass the c <
  // 0x20 test and be escaped.
  for (unsigned char c : text) {
    // Backslash and quote are escaped too, so a name cannot fake an escape or end the quotes that
    // slot_text puts round it.
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '"') {
      // Room for four characters and the terminating zero: a newline becomes \x0A.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string slot_text(const char* label, const DeviceRecord& r) {
  return std::string(" ") + label + ": " + r.address + ":" + std::to_string(r.port) + " via " +
         (r.interface.address.empty() ? "?" : r.interface.address) + "/" +
         std::to_string(r.interface.prefix_length) + " (if " +
         std::to_string(r.interface.interface_index) + ") mode " + std::to_string(r.mode) +
         " name \"" + printable(r.name.value_or("")) + "\"" + (r.name ? "" : " (none)") +
         " extra " + r.extra_address.value_or("(none)");
}

// The type is the announcement's code for the model (the Tarvo's is
// 135223), not the type number in the device's conf.xml (37).
void print_text(const DeviceMap& devices) {
  for (const auto& [key, device] : devices) {
    const std::string model = device_model_name(static_cast<int32_t>(key.type));
    std::string line = (model.empty() ? std::string("unknown model") : model) +
                       " (announced type code " + std::to_string(key.type) + ") serial " +
                       std::to_string(key.serial) + ";";
    if (device.primary) line += slot_text("primary", *device.primary);
    if (device.secondary) line += slot_text("secondary", *device.secondary);
    std::cout << line << '\n';
  }
}

}  // namespace

void add_discovery_commands(CLI::App& app, int& exit_code) {
  struct Options {
    double seconds = 3;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* discover = app.add_subcommand(
      "discover", "Listen for device announcements, then list every device heard");
  discover->add_option("--seconds", options->seconds, "How long to listen, in seconds")
      ->capture_default_str()
      ->check(tools::seconds(0.0, 86400.0, true));
  discover->add_flag("--json", options->json, "Print a JSON array instead of text");
  discover->callback([options, &exit_code] {
    std::optional<DeviceMap> devices;
    uint64_t dropped = 0;
    {
      DiscoveryService service;
      std::this_thread::sleep_for(std::chrono::duration<double>(options->seconds));
      std::optional<uint32_t> last_version;
      devices = service.snapshot(last_version);
      dropped = service.dropped_devices();
    }
    if (dropped)
      std::cerr << "discover: list full, " << dropped
                << " devices heard least recently made room for newer ones\n";
    // Version still 0: nothing to list.
    const DeviceMap listed = devices.value_or(DeviceMap{});
    if (options->json)
      // Names that are not UTF-8 are shown with replacement characters.
      std::cout << devices_json(listed).dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    else
      print_text(listed);
    std::cout.flush();
    exit_code = kExitOk;
  });
}

}  // namespace tarvo::cli
