// The tarvo package's extension module, tarvo._tarvo: the Tarvo device
// link, discovery and settings for scripts. The package (tarvo/__init__.py)
// checks that this interpreter can load it and takes every public name from
// it. Discovery, settings and the device with its stream are added by the
// other files of this folder; the exceptions come from errors.cpp.
#include <pybind11/pybind11.h>
#include <string>

#include "bindings.h"
#include "errors.h"

namespace py = pybind11;

namespace tarvo::python {

py::str text_from_device(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace tarvo::python

PYBIND11_MODULE(_tarvo, module) {
  // Everything here is used as tarvo.NAME: pybind11 takes the classes' and
  // functions' __module__ (and the type names in signatures) from the
  // module's name while they are added, so that name is the package's until
  // the end, then the import's own again.
  const py::object import_name = module.attr("__name__");
  module.attr("__name__") = "tarvo";
  module.doc() =
      "Scripting the Tarvo data-acquisition device.\n"
      "\n"
      "    import tarvo\n"
      "    found = tarvo.discover(seconds=3)          # devices announcing themselves\n"
      "    with tarvo.Device(found[0].address) as dev:\n"
      "        settings = dev.settings                # conf.xml, read and checked\n"
      "        settings.frequency = 50000\n"
      "        dev.apply(settings)                    # stored, read back, compared\n"
      "        for block in dev.stream(seconds=1):    # numpy int32 (frames, channels)\n"
      "            millivolts = block.to_millivolts()\n"
      "        block = dev.read(25000)                # exactly 25000 frames, with host_time\n"
      "    with tarvo.open_recording(\"r.h5\") as rec:  # a recording: devices, channels, times\n"
      "        volts = rec.device()[\"A1\"].values(\"V\")\n"
      "\n"
      "Every call that waits on the network releases the interpreter's lock. Errors are\n"
      "exceptions derived from tarvo.Error: one class per result code of the link\n"
      "(LinkErrFailed, LinkErrClosed, LinkErrBusy, LinkErrStreaming, LinkErrRefused,\n"
      "DeviceFileError), per reason the link was lost (LinkLostClosed, LinkLostFraming,\n"
      "LinkLostSilence), OpenError, and the refusals of conf.xml (SettingsNotParsed,\n"
      "SettingsWrongType, SettingsNoSerial, ApplyMismatch), and RecordingError for a file\n"
      "that is no recording.";
  tarvo::python::add_errors(module);
  tarvo::python::add_discovery(module);
  tarvo::python::add_settings(module);
  tarvo::python::add_device(module);
  module.attr("__name__") = import_name;
}
