// tarvo_simsignal: the simulator's generated signal for the Python tests, so
// that they check every streamed value against the generator itself rather
// than a copy of its formula.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "sim/signal.h"

namespace py = pybind11;

namespace {

using tarvo::sim::SampleFormat;
using tarvo::sim::TestMode;

// The values a client's link delivers for frames first .. first + frames - 1
// of the given channels of a stream of rate frames per second, with modes[m]
// the test signal word of module m.
py::array_t<int32_t> expected(const std::vector<uint32_t>& channels, uint64_t first,
                              uint64_t frames, uint32_t rate, const std::vector<std::string>& modes,
                              const std::string& format) {
  const auto sample_format = tarvo::sim::parse_format(format);
  if (!sample_format) throw py::value_error("format must be I2, I3 or I4");
  if (modes.size() != tarvo::sim::kModuleCount) throw py::value_error("one mode per module");
  std::vector<TestMode> module_modes;
  for (const std::string& word : modes) {
    const auto mode = tarvo::sim::parse_test_mode(word);
    if (!mode) throw py::value_error("unknown mode " + word);
    module_modes.push_back(*mode);
  }
  py::array_t<int32_t> out(
      {static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(channels.size())});
  auto to = out.mutable_unchecked<2>();
  for (uint64_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels.size(); ++c)
      to(static_cast<py::ssize_t>(f), static_cast<py::ssize_t>(c)) = tarvo::sim::expected_value(
          channels[c], first + f, rate, module_modes[channels[c] / 4], *sample_format);
  return out;
}

}  // namespace

PYBIND11_MODULE(tarvo_simsignal, module) {
  module.doc() = "The simulator's generated signal, for tests.";
  module.def("expected", &expected, py::arg("channels"), py::arg("first"), py::arg("frames"),
             py::arg("rate"), py::arg("modes"), py::arg("format"));
}
