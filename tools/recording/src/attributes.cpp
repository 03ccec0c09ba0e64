// Attributes of a recording's objects read through the HDF5 C API.
#include "attributes.h"

namespace tarvo::recording {

// Looks up attributes by name and turns them into C++ values; both readers ask here before opening
// one, and a failed lookup (negative) counts as absent.
bool has_attribute(hid_t obj, const char* name) { return H5Aexists(obj, name) > 0; }

std::string text_attribute(hid_t obj, const char* name) {
  std::string v;
  if (!has_attribute(obj, name)) return v;
  hid_t attr = H5Aopen(obj, name, H5P_DEFAULT);
  hid_t type = H5Aget_type(attr);
  if (H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) > 0) {
    hid_t mem = H5Tcopy(H5T_C_S1);
    H5Tset_size(mem, H5T_VARIABLE);
    // HDF5 does not convert between ASCII and UTF-8 strings, so the memory type takes the file's
    // character set.
    H5Tset_cset(mem, H5Tget_cset(type));
    char* p = nullptr;
    if (H5Aread(attr, mem, &p) >= 0 && p) {
      v = p;
      // The library allocated p, so the library frees it, once v holds a copy.
      H5free_memory(p);
    }
    H5Tclose(mem);
  }
  H5Tclose(type);
  H5Aclose(attr);
  return v;
}

double number_attribute(hid_t obj, const char* name, double otherwise) {
  if (!has_attribute(obj, name)) return otherwise;
  hid_t attr = H5Aopen(obj, name, H5P_DEFAULT);
  double v = otherwise;
  hid_t type = H5Aget_type(attr);
  // H5Aread converts either class to double; integers beyond 2^53 may be rounded.
  const bool numeric = H5Tget_class(type) == H5T_FLOAT || H5Tget_class(type) == H5T_INTEGER;
  if (!numeric || H5Aread(attr, H5T_NATIVE_DOUBLE, &v) < 0) v = otherwise;
  H5Tclose(type);
  H5Aclose(attr);
  return v;
}

}  // namespace tarvo::recording
