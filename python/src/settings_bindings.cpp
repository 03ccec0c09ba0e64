// tarvo.Settings and tarvo.Channel: the device's conf.xml as read, to be
// edited and handed to Device.apply. A Channel is a view into its Settings
// and keeps it alive.
#include <string>

#include <pybind11/pybind11.h>
#include <array>
#include <cstdint>
#include <string>

#include "arguments.h"
#include "bindings.h"

using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceFrequenciesText;
using tarvo::settings::kMaxChannels;
using tarvo::settings::Utf8FromWide;
using tarvo::settings::WideFromUtf8;

namespace py = pybind11;

namespace tarvo::python {
namespace {

// The address is 8-bit text in the file; bytes that are not UTF-8 travel as
// surrogates both ways, so that they are written back unchanged.
py::str address_text(const std::wstring& address) {
  // Goes wide text to UTF-8 bytes to a Python str. A byte that does not decode, say 0xE9, becomes
  // the lone surrogate U+DCE9, which address_from turns back into 0xE9.
  const std::string bytes = Utf8FromWide(address);
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  // A null result means Python has already set its exception; error_already_set carries that one
  // to the script.
  if (!text) throw py::error_already_set();
  // The decoder returned a new reference, so it is stolen; borrowing it would leak one string per
  // read.
  return py::reinterpret_steal<py::str>(text);
}

std::wstring address_from(const py::str& text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  // Encoding fails for a surrogate outside U+DC80 to U+DCFF, which stands for no byte. The throw
  // comes before the setter assigns, so the old address stays.
  if (!bytes) throw py::error_already_set();
  // The temporary bytes object owns the new reference and drops it at the end of this statement,
  // once the string holds its own copy.
  const std::string value = py::reinterpret_steal<py::bytes>(bytes);
  return WideFromUtf8(value);
}

// "A1" for channel index 0, "N4" for 55.
std::string channel_name(const ChannelSettings& c) {
  // subChannel counts from 0 and the name from 1: module 13 with subChannel 3 gives 'A' + 13 = 'N'
  // and 3 + 1 = 4, so "N4".
  return std::string(1, static_cast<char>('A' + c.module)) + std::to_string(c.subChannel + 1);
}

}  // namespace

void add_settings(py::module_& module) {
  // Neither class gets a constructor here, so a script cannot make a Channel or a Settings by
  // calling its type; it gets them from other calls.
  py::class_<ChannelSettings>(module, "Channel",
                              "One channel of a Settings object; changes go into that object.")
      .def_readonly("index", &ChannelSettings::index,
                    "Channel index, 0 to 55 (module * 4 + channel).")
      .def_readonly("module", &ChannelSettings::module, "Module index, 0 (A) to 13 (N).")
      .def_property_readonly("name", &channel_name, "\"A1\" to \"N4\".")
      .def_property(
          "enabled", [](const ChannelSettings& c) { return c.enabled; },
          [](ChannelSettings& c, const py::object& on) {
            // The conversion finishes before the assignment, so a value that argument throws on
            // leaves the channel as it was.
            c.enabled = argument<bool>(on, "enabled", "True or False");
          },
          "Switched on: streamed when set.")
      .def_property(
          "icp", [](const ChannelSettings& c) { return c.icp; },
          [](ChannelSettings& c, const py::object& on) {
            c.icp = argument<bool>(on, "icp", "True or False");
          },
          "ICP sensor supply on.")
      .def_property(
          "gain", [](const ChannelSettings& c) { return c.gain; },
          [](ChannelSettings& c, const py::object& value) {
            const float gain = argument<float>(value, "gain", "a number");
            // Exact comparison works because 1 and 30 have exact float values. 29.9 is refused,
            // and so is NaN, which differs from both. Zero cannot get in this way either, which
            // matters to sensitivity, as it divides by gain.
            if (gain != 1.0f && gain != 30.0f) throw py::value_error("gain must be 1 or 30");
            c.gain = gain;
          },
          "Amplification, 1 or 30.")
      .def_readonly(
          "resolution", &ChannelSettings::resolution,
          "Millivolts per unit of the channel's sample values, from conf.xml (read only).")
      .def_property_readonly(
          "sensitivity", [](const ChannelSettings& c) { return c.resolution / c.gain; },
          "Millivolts at the input per unit of sample value: resolution / gain.")
      .def("__repr__", [](const ChannelSettings& c) {
        // Gives for example "Channel(A1 on icp gain 30)"; the cast to int keeps to_string from
        // writing 30.000000.
        return "Channel(" + channel_name(c) + (c.enabled ? " on" : " off") + (c.icp ? " icp" : "") +
               " gain " + std::to_string(static_cast<int>(c.gain)) + ")";
      });

  py::class_<Settings>(
      module, "Settings",
      "The device's conf.xml as read by Device.settings. Edit address, frequency and\n"
      "the channels, then store it with Device.apply. Two Settings are equal when\n"
      "what apply would write is equal.")
      .def_property_readonly(
          "serial", [](const Settings& s) { return s.serial; }, "The device's serial number.")
      .def_property(
          "address", [](const Settings& s) { return address_text(s.settings.address); },
          [](Settings& s, const py::object& text) {
            // The setter takes any object and checks the type itself, since reinterpret_borrow
            // below does no check of its own.
            if (!py::isinstance<py::str>(text))
              throw py::type_error(std::string("address must be str, not ") +
                                   Py_TYPE(text.ptr())->tp_name);
            s.settings.address = address_from(py::reinterpret_borrow<py::str>(text));
          },
          "The device's own IPv4 address, as conf.xml gives it.")
      .def_property(
          "frequency", [](const Settings& s) { return s.settings.frequency; },
          [](Settings& s, const py::object& hz) {
            // Only int and its subclasses pass, so the float 50000.0 is a TypeError even though
            // its value is whole.
            if (!PyLong_Check(hz.ptr()))
              throw py::type_error(std::string("frequency must be an integer (Hz), not ") +
                                   Py_TYPE(hz.ptr())->tp_name);
            // Any 32-bit number is kept (apply refuses one other than the
            // device's five); a number outside 32 bits cannot be.
            const long long value = PyLong_AsLongLong(hz.ptr());
            // -1 is both a real value and the error mark, so PyErr_Occurred tells them apart. For
            // 2**70 the overflow error is cleared and value stays -1, which fails the range test
            // and ends in the ValueError below.
            if (value == -1 && PyErr_Occurred()) PyErr_Clear();  // beyond 64 bits
            // 4294967295 is the last number kept; 4294967296 is refused instead of wrapping to 0
            // in the cast.
            if (value >= 0 && value <= 0xFFFFFFFFLL) {
              s.settings.frequency = static_cast<uint32_t>(value);
              return;
            }
            // The message shows the object the script passed, because value is only -1 for a
            // number beyond 64 bits.
            throw py::value_error("frequency " + py::repr(hz).cast<std::string>() +
                                  " Hz is not one of " + DeviceFrequenciesText());
          },
          "Sampling frequency, Hz: 25000, 50000, 100000, 200000 or 400000.")
      .def_property_readonly(
          "channel_count", [](const Settings& s) { return s.settings.channelCount; },
          "Channels of the device, 4 per module.")
      .def_property_readonly("module_count",
                             [](const Settings& s) { return s.settings.moduleCount; })
      .def_property_readonly(
          "channels",
          [](py::object self) {
            // Takes the Python object, not a Settings reference, because each Channel needs it as
            // the parent to keep alive.
            auto& s = self.cast<Settings&>();
            py::list channels;
            // channelCount is bounded by kMaxChannels as well, so a larger count cannot index past
            // the channels array.
            for (uint32_t i = 0; i < s.settings.channelCount && i < kMaxChannels; ++i)
              channels.append(py::cast(&s.settings.channels[i],
                                       py::return_value_policy::reference_internal, self));
            // The list is new on each access, but its items point into this Settings: setting
            // channels[0].gain changes it, while removing an item from the list does not.
            return channels;
          },
          "The device's channels (channel_count of them), in channel order.")
      .def(
          "copy", [](const Settings& s) { return s; }, "An independent copy.")
      .def("__copy__", [](const Settings& s) { return s; })
      .def("__deepcopy__", [](const Settings& s, py::dict) { return s; })
      .def("__eq__",
           [](const Settings& a, const py::object& b) -> py::object {
             // Anything else is for the other side to compare (== then False).
             if (!py::isinstance<Settings>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             // Only the settings member is compared; the serial held beside it takes no part.
             return py::bool_(a.settings == b.cast<const Settings&>().settings);
           })
      .def("__repr__", [](const Settings& s) {
        uint32_t enabled = 0;
        for (uint32_t i = 0; i < s.settings.channelCount && i < kMaxChannels; ++i)
          enabled += s.settings.channels[i].enabled;
        // text_from_device replaces bytes that are not UTF-8 with U+FFFD, so the repr holds no
        // surrogates that printing could fail on. The address property keeps them instead, as its
        // text may be written back.
        return text_from_device("Settings(serial " + std::to_string(s.serial) + ", " +
                                Utf8FromWide(s.settings.address) + ", " +
                                std::to_string(s.settings.frequency) + " Hz, " +
                                std::to_string(enabled) + " of " +
                                std::to_string(s.settings.channelCount) + " channels on)");
      });
}

}  // namespace tarvo::python
