// The package's exceptions, made once at import from the tables of the link
// (result codes, lost reasons) and of the settings reader, so that every
// code has a class of its own named after it (LINK_ERR_REFUSED is
// tarvo.LinkErrRefused) carrying its number and text. The raise helpers set
// the Python error and throw pybind11's error_already_set; call them with
// the interpreter's lock held.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "settings/settings.h"

namespace tarvo::python {

// Adds every exception class to the module.
void add_errors(pybind11::module_& module);

// A request's result other than LINK_OK: the class of a link code, or
// DeviceFileError for a device's own transfer result. what names the request.
[[noreturn]] void raise_link(int32_t result, const std::string& what, int32_t lost_reason);
// The link was lost (a LinkLostReason).
[[noreturn]] void raise_lost(int32_t reason);
// The link did not open: status is a libuv error code, or 0 with a message.
// detail, when given, follows the error's own text.
[[noreturn]] void raise_open(int32_t status, const std::string& message,
                             const std::string& detail = {});
// conf.xml was refused.
[[noreturn]] void raise_settings(settings::SettingsResult result);
// The settings read back differ from those stored; both go with it.
[[noreturn]] void raise_mismatch(pybind11::object stored, pybind11::object device);

}  // namespace tarvo::python
