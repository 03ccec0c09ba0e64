// Test helper: a recording read back with the HDF5 library, channel by
// channel, and the stream frame of every value worked out from the block
// table (each row: index of the block's first value, stream time at its end).
#pragma once

#include <hdf5.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvo::testing {

struct RecordedSeries {
  std::string name, unit, device, key;
  double samplingFrequency = 0, level = 0, resolution = 0, firstTimeStamp = 0;
  int32_t channel = -1, state = 0;
  std::vector<float> values;
  std::vector<double> blocks;  // pairs: first value, end time

  // The stream frame of each value, counting from the end of the first
  // block: its first value is frame 0.
  std::vector<uint64_t> frames() const {
    std::vector<uint64_t> f(values.size());
    const size_t rows = blocks.size() / 2;
    if (rows == 0) return f;
    const double firstEnd = blocks[1];
    const double firstCount = (rows > 1 ? blocks[2] : static_cast<double>(values.size())) - blocks[0];
    for (size_t r = 0; r < rows; ++r) {
      const size_t from = static_cast<size_t>(blocks[2 * r]);
      const size_t to = r + 1 < rows ? static_cast<size_t>(blocks[2 * r + 2]) : values.size();
      const double end = std::round((blocks[2 * r + 1] - firstEnd) * samplingFrequency) + firstCount;
      for (size_t i = from; i < to && i < f.size(); ++i)
        f[i] = static_cast<uint64_t>(end) - (to - i);
    }
    return f;
  }
};

inline std::string text_attribute(hid_t obj, const char* name) {
  hid_t attr = H5Aopen(obj, name, H5P_DEFAULT);
  if (attr < 0) return "<missing>";
  hid_t type = H5Aget_type(attr);
  char* p = nullptr;
  std::string v = "<not UTF-8 text>";
  if (H5Tis_variable_str(type) > 0 && H5Tget_cset(type) == H5T_CSET_UTF8 &&
      H5Aread(attr, type, &p) >= 0 && p) {
    v = p;
    H5free_memory(p);
  }
  H5Tclose(type);
  H5Aclose(attr);
  return v;
}

inline double number_attribute(hid_t obj, const char* name) {
  hid_t attr = H5Aopen(obj, name, H5P_DEFAULT);
  if (attr < 0) return -12345;
  double v = 0;
  H5Aread(attr, H5T_NATIVE_DOUBLE, &v);
  H5Aclose(attr);
  return v;
}

// Every dataset in the file's root, by name; empty when the file does not
// open.
inline std::map<std::string, RecordedSeries> read_recording(const std::string& path) {
  std::map<std::string, RecordedSeries> all;
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return all;
  H5G_info_t info;
  H5Gget_info(file, &info);
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    char name[256];
    H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT);
    if (std::string(name) == "blocks") continue;
    RecordedSeries s;
    hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    hid_t space = H5Dget_space(set);
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    s.values.resize(n);
    if (n) H5Dread(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.values.data());
    H5Sclose(space);
    s.name = text_attribute(set, "name");
    s.unit = text_attribute(set, "unit");
    s.device = text_attribute(set, "device");
    s.key = text_attribute(set, "key");
    s.samplingFrequency = number_attribute(set, "sampling frequency");
    s.level = number_attribute(set, "level");
    s.resolution = number_attribute(set, "resolution");
    s.firstTimeStamp = number_attribute(set, "first time stamp");
    s.channel = static_cast<int32_t>(number_attribute(set, "channel"));
    s.state = static_cast<int32_t>(number_attribute(set, "state"));
    H5Dclose(set);
    hid_t rows = H5Dopen2(file, (std::string("blocks/") + name).c_str(), H5P_DEFAULT);
    if (rows >= 0) {
      hid_t rowSpace = H5Dget_space(rows);
      hsize_t dims[2] = {0, 0};
      H5Sget_simple_extent_dims(rowSpace, dims, nullptr);
      s.blocks.resize(dims[0] * dims[1]);
      if (!s.blocks.empty())
        H5Dread(rows, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.blocks.data());
      H5Sclose(rowSpace);
      H5Dclose(rows);
    }
    all[name] = std::move(s);
  }
  H5Fclose(file);
  return all;
}

}  // namespace tarvo::testing
