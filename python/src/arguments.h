// Arguments of the module's functions, taken as Python objects and
// converted here, so that a wrong one is refused with its parameter's name
// ("timeout must be a number, not str") rather than with pybind11's list of
// the function's signatures. The conversions are pybind11's own (with
// implicit conversion on, as an overload's second try has it), so that every
// argument accepted before is accepted still.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace tarvo::python {

// value as a T, else TypeError "NAME must be EXPECTED, not TYPE". A Python
// int beyond the 64 bits of an integer T is a ValueError naming it.
template <typename T>
T argument(pybind11::handle value, const char* name, const char* expected) {
  pybind11::detail::make_caster<T> caster;
  if (!caster.load(value, true)) {
    if constexpr (std::is_integral_v<T>) {
      if (PyLong_Check(value.ptr()))
        throw pybind11::value_error(std::string(name) + " " +
                                    pybind11::repr(value).cast<std::string>() + " is out of range");
    }
    throw pybind11::type_error(std::string(name) + " must be " + expected + ", not " +
                               Py_TYPE(value.ptr())->tp_name);
  }
  return pybind11::detail::cast_op<T>(std::move(caster));
}

// The same, with None as no value.
template <typename T>
std::optional<T> optional_argument(pybind11::handle value, const char* name, const char* expected) {
  if (value.is_none()) return std::nullopt;
  return argument<T>(value, name, (std::string(expected) + " or None").c_str());
}

}  // namespace tarvo::python
