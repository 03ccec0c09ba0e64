// Reading the attributes of a recording's objects with the HDF5 C API: the
// readers of either format share these. A missing attribute, or one of
// another kind, gives the value asked for instead.
#pragma once

#include <hdf5.h>

#include <string>

namespace tarvo::recording {

bool has_attribute(hid_t obj, const char* name);
// A variable-length string attribute; empty when absent or not a text.
std::string text_attribute(hid_t obj, const char* name);
// A numeric attribute (its first value) as a double; otherwise when absent
// or not a number.
double number_attribute(hid_t obj, const char* name, double otherwise);

}  // namespace tarvo::recording
