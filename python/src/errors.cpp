// The exception classes, derived from the libraries' code tables, and the
// helpers that raise them with the code's number, name and text as
// attributes of the instance (and of the class, for the codes).
#include "errors.h"

#include <array>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>

#include <uv.h>

#include "link/link.h"

using tarvo::settings::settings_result_message;
using tarvo::settings::settings_result_name;
using tarvo::settings::SettingsResult;

namespace py = pybind11;

namespace tarvo::python {
namespace {

// The classes live as long as the interpreter; they are never freed, so
// that no reference is dropped after it has gone.
struct Classes {
  PyObject* link = nullptr;
  PyObject* device_file = nullptr;
  PyObject* lost = nullptr;
  PyObject* open = nullptr;
  PyObject* settings = nullptr;
  PyObject* mismatch = nullptr;
  // These maps go from a code to its class. A code without an entry makes the raise helpers fall
  // back to a more general class.
  std::map<int32_t, PyObject*> by_result;
  std::map<int32_t, PyObject*> by_reason;
  std::map<SettingsResult, PyObject*> by_check;
};
// Null until add_errors has finished. The raise helpers use it without a test, so add_errors must
// have run before any of them is called.
Classes* classes = nullptr;

// "LINK_ERR_REFUSED" -> "LinkErrRefused".
std::string camel(std::string_view name) {
  std::string out;
  // True at the start and after an underscore, so the next letter becomes a capital and the others
  // small. The underscores themselves are dropped.
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper and tolower are undefined for negative
    // char values.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return out;
}

// Creates an exception class, adds it to the module and returns it. The reference returned is the
// one its creation gave, separate from the module's own. The default dict is made anew for each
// call, so classes without attributes do not share one.
PyObject* make_class(py::module_& module, const std::string& name, const char* doc, PyObject* base,
                     py::dict attributes = py::dict()) {
  // Python requires the dotted form here and takes the class's __module__ from the part before the
  // last dot.
  const std::string qualified = "tarvo." + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, attributes.ptr());
  if (!cls) throw py::error_already_set();
  // pybind11 refuses to add a name the module already has, so two table rows that yield the same
  // class name would make the import fail.
  module.add_object(name.c_str(), py::reinterpret_borrow<py::object>(cls));
  return cls;
}

// Serves both for the class, when it is made, and for the instance, when it is raised. The strings
// are copied into Python objects, so the pointers need to last only for this call.
py::dict code_attributes(int32_t code, const char* name, const char* text) {
  py::dict attributes;
  attributes["code"] = code;
  attributes["name"] = name;
  attributes["text"] = text;
  return attributes;
}

[[noreturn]] void raise(PyObject* cls, const std::string& message, const py::dict& attributes) {
  // Calling the class with the message makes it the text that str() gives. The attributes then set
  // on the instance hide those of the same name on the class.
  py::object instance = py::reinterpret_borrow<py::object>(cls)(message);
  for (const auto& [key, value] : attributes) py::setattr(instance, key, value);
  // The Python error has to be set first, because error_already_set takes over the pending one
  // when it is constructed.
  PyErr_SetObject(cls, instance.ptr());
  throw py::error_already_set();
}

}  // namespace

void add_errors(py::module_& module) {
  auto* c = new Classes;
  PyObject* base =
      make_class(module, "Error", "Base of every error of the tarvo package.", PyExc_Exception);
  c->link =
      make_class(module, "LinkError",
                 "A request on the device link failed. code is the link's result code (or the "
                 "device's own transfer result), name and text say what it means.",
                 base);
#define ADD_RESULT_CLASS(name, value, text)                                                     \
  if (value != LINK_OK)                                                                         \
    c->by_result[value] =                                                                       \
        make_class(module, camel(#name), "The link's result " #name " (" #value "): " text ".", \
                   c->link, code_attributes(value, #name, text));
  LINK_RESULT_MAP(ADD_RESULT_CLASS)
#undef ADD_RESULT_CLASS
  c->device_file =
      make_class(module, "DeviceFileError",
                 "The device refused a file transfer with a result of its own (code).", c->link);
  c->lost = make_class(module, "LinkLost",
                       "The link to the device was lost; code is the reason. The device must be "
                       "opened again.",
                       c->link);
#define ADD_LOST_CLASS(name, value, text)                                                  \
  c->by_reason[value] =                                                                    \
      make_class(module, camel(#name), "The link was lost, " #name ": " text ".", c->lost, \
                 code_attributes(value, #name, text));
  LINK_LOST_MAP(ADD_LOST_CLASS)
#undef ADD_LOST_CLASS
  c->open = make_class(module, "OpenError",
                       "The link did not come up. code is the system's (negative) error number, "
                       "0 when the address was refused before any connection.",
                       base);
  c->settings =
      make_class(module, "SettingsError",
                 "The device's conf.xml was refused, or does not hold what was applied.", base);
#define ADD_SETTINGS_CLASS(name, text)                                                        \
  if (SettingsResult::name != SettingsResult::Ok)                                             \
    c->by_check[SettingsResult::name] =                                                       \
        make_class(module, "Settings" #name, "conf.xml was refused: " #name ".", c->settings, \
                   code_attributes(static_cast<int32_t>(SettingsResult::name), #name, text));
  SETTINGS_RESULT_MAP(ADD_SETTINGS_CLASS)
#undef ADD_SETTINGS_CLASS
  c->mismatch = make_class(module, "ApplyMismatch",
                           "The settings read back after a store differ from those stored; "
                           "stored and device hold both.",
                           c->settings);
  classes = c;
}

void raise_link(int32_t result, const std::string& what, int32_t lost_reason) {
  std::string suffix;
  if (const char* reason = link_lost_name(lost_reason))
    suffix =
        std::string(" (the link was lost: ") + reason + ", " + link_lost_text(lost_reason) + ")";
  if (const auto found = classes->by_result.find(result); found != classes->by_result.end()) {
    const char* name = link_result_name(result);
    const char* text = link_result_text(result);
    raise(found->second, what + ": " + name + " (" + std::to_string(result) + "): " + text + suffix,
          code_attributes(result, name, text));
  }
  const std::string text = "the device refused the transfer with result " + std::to_string(result);
  raise(classes->device_file, what + ": " + text + suffix,
        code_attributes(result, "device", text.c_str()));
}

void raise_lost(int32_t reason) {
  const char* name = link_lost_name(reason);
  const char* text = link_lost_text(reason);
  if (const auto found = classes->by_reason.find(reason); found != classes->by_reason.end())
    raise(found->second,
          std::string("the link was lost: ") + name + " (" + std::to_string(reason) + "): " + text,
          code_attributes(reason, name, text));
  raise(classes->lost, "the link was lost: reason " + std::to_string(reason),
        code_attributes(reason, "unknown", "unknown reason"));
}

void raise_open(int32_t status, const std::string& message, const std::string& detail) {
  const char* name = status ? uv_err_name(status) : "";
  const char* text = status ? uv_strerror(status) : message.c_str();
  raise(classes->open,
        (status ? message + ": " + name + " (" + text + ")" : message) +
            (detail.empty() ? "" : ": " + detail),
        code_attributes(status, name, text));
}

void raise_settings(SettingsResult result) {
  const char* name = settings_result_name(result);
  const char* text = settings_result_message(result);
  const auto found = classes->by_check.find(result);
  // A result without a class of its own, which includes Ok, raises the general SettingsError,
  // still with its number, name and text.
  raise(found != classes->by_check.end() ? found->second : classes->settings,
        std::string("conf.xml: ") + name + ": " + text,
        code_attributes(static_cast<int32_t>(result), name, text));
}

void raise_mismatch(py::object stored, py::object device) {
  py::dict attributes;
  attributes["stored"] = std::move(stored);
  attributes["device"] = std::move(device);
  raise(classes->mismatch, "conf.xml: the device holds other settings than were stored",
        attributes);
}

}  // namespace tarvo::python
