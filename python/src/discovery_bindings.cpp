// tarvo.discover: listens for the devices' announcements for a while with
// the discovery service and returns every device heard, in the registry's
// order (type, then serial).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <pybind11/stl.h>

#include "arguments.h"
#include "bindings.h"
#include "catalogue/catalogue.h"
#include "discovery/service.h"

using tarvo::catalogue::device_model_name;
using tarvo::discovery::DeviceMap;
using tarvo::discovery::DeviceRecord;
using tarvo::discovery::DiscoveredDevice;
using tarvo::discovery::DiscoveryService;
using tarvo::discovery::InterfaceAddress;

namespace py = pybind11;

namespace tarvo::python {
namespace {

// How long one wait without the interpreter's lock lasts, so that Ctrl-C
// is seen at once.
constexpr auto kPoll = std::chrono::milliseconds(100);
// The longest listen taken, in seconds (a day).
constexpr double kMaxSeconds = 86400.0;

// An absent text becomes None, while one that is present goes through text_from_device even when
// it is empty.
py::object optional_text(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return text_from_device(*text);
}

// The slot announcements fill, else the one replies fill.
const DeviceRecord& main_record(const DiscoveredDevice& device) {
  // Needs a device with at least one slot filled, since secondary is read whenever primary is
  // empty. The reference points into device and is valid only as long as that is.
  return device.primary ? *device.primary : *device.secondary;
}

py::list discover(const py::object& seconds_arg) {
  const double seconds = argument<double>(seconds_arg, "seconds", "a number");
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxSeconds)
    throw py::value_error("seconds must be from 0 to 86400");
  std::optional<DeviceMap> devices;
  std::unique_ptr<DiscoveryService> service;
  {
    py::gil_scoped_release unlocked;
    service = std::make_unique<DiscoveryService>();
  }
  // Stops and joins the discovery thread without the interpreter's lock,
  // also when Ctrl-C ends the wait.
  auto stop = [&service] {
    py::gil_scoped_release unlocked;
    service.reset();
  };
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    {
      py::gil_scoped_release unlocked;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
    }
    if (PyErr_CheckSignals() != 0) {
      stop();
      throw py::error_already_set();
    }
  }
  std::optional<uint32_t> last_version;
  devices = service->snapshot(last_version);
  stop();
  py::list found;
  for (const auto& [key, device] : devices.value_or(DeviceMap{})) found.append(device);
  return found;
}

}  // namespace

void add_discovery(py::module_& module) {
  py::class_<InterfaceAddress>(module, "Interface", "A network interface address of this computer.")
      .def_readonly("address", &InterfaceAddress::address, "Its IPv4 address, dotted decimal.")
      .def_readonly("prefix_length", &InterfaceAddress::prefix_length,
                    "On-link prefix length, 0 to 32.")
      .def_readonly("index", &InterfaceAddress::interface_index, "The system's interface index.")
      .def("__repr__", [](const InterfaceAddress& a) {
        return "Interface(" + a.address + "/" + std::to_string(a.prefix_length) + ", index " +
               std::to_string(a.interface_index) + ")";
      });

  py::class_<DeviceRecord>(module, "Record", "What a device's latest datagram of one kind said.")
      .def_readonly("address", &DeviceRecord::address, "The device's IPv4 address, dotted decimal.")
      .def_readonly("port", &DeviceRecord::port, "The device's command port.")
      .def_readonly("interface", &DeviceRecord::interface, "The interface it is reached through.")
      .def_property_readonly(
          "name", [](const DeviceRecord& r) { return optional_text(r.name); },
          "The device's name, or None when it sent none.")
      .def_property_readonly(
          "extra_address", [](const DeviceRecord& r) { return optional_text(r.extra_address); },
          "The device's additional address, or None.")
      .def_readonly("mode", &DeviceRecord::mode, "The mode number of the datagram.")
      .def("__repr__", [](const DeviceRecord& r) {
        return "Record(" + r.address + ":" + std::to_string(r.port) + " via " +
               r.interface.address + ")";
      });

  py::class_<DiscoveredDevice>(
      module, "FoundDevice",
      "A device heard by discover(). primary holds what its announcements "
      "say, secondary what its replies of mode 2 or 4 say; either may be None.")
      .def_property_readonly(
          "model",
          [](const DiscoveredDevice& d) {
            return std::string(device_model_name(static_cast<int32_t>(d.key.type)));
          },
          "The model name, \"Tarvo\" for a Tarvo.")
      .def_property_readonly(
          "type", [](const DiscoveredDevice& d) { return d.key.type; },
          "The maker's device type code.")
      .def_property_readonly(
          "serial", [](const DiscoveredDevice& d) { return d.key.serial; }, "The serial number.")
      .def_readonly("primary", &DiscoveredDevice::primary)
      .def_readonly("secondary", &DiscoveredDevice::secondary)
      .def_property_readonly(
          "address", [](const DiscoveredDevice& d) { return main_record(d).address; },
          "The address to open: primary's, else secondary's.")
      .def_property_readonly("port", [](const DiscoveredDevice& d) { return main_record(d).port; })
      .def_property_readonly(
          "name", [](const DiscoveredDevice& d) { return optional_text(main_record(d).name); })
      .def_property_readonly("interface",
                             [](const DiscoveredDevice& d) { return main_record(d).interface; })
      .def("__repr__", [](const DiscoveredDevice& d) {
        return "FoundDevice(" + std::string(device_model_name(static_cast<int32_t>(d.key.type))) +
               " serial " + std::to_string(d.key.serial) + " at " + main_record(d).address + ")";
      });

  module.def("discover", &discover, py::arg("seconds") = 3.0,
             "Listens for the devices' announcements on every network interface for the given\n"
             "seconds, then returns every device heard, ordered by type and serial number.\n"
             "Devices announce themselves about once a second.");
}

}  // namespace tarvo::python
