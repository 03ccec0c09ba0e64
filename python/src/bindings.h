// The parts of the tarvo module, each added by one function, and what they
// share: the settings value the Python side holds and the conversions of
// text that comes from the network or from conf.xml.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "settings/settings.h"

namespace tarvo::python {

// The Python Settings object: conf.xml as read, with the serial number.
struct Settings {
  settings::DeviceSettings settings;
  uint32_t serial = 0;
  // The settings as the device gave them: apply holds only what was
  // changed from these to the rules of what a device may be given.
  settings::DeviceSettings read;
};

// Bytes from the device (names, replies) as text: UTF-8, with anything
// else replaced (U+FFFD) rather than refused.
pybind11::str text_from_device(const std::string& bytes);

void add_discovery(pybind11::module_& module);
void add_settings(pybind11::module_& module);
void add_device(pybind11::module_& module);

}  // namespace tarvo::python
