// Test helper: a recording read back with the HDF5 library, channel by
// channel, and the stream frame of every value worked out from the device's
// time axis (format 2) or from the channel's block table (format 1, each
// row: index of the block's first value, stream time at its end).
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
  std::string dataset;  // its path in the file
  double samplingFrequency = 0, level = 0, resolution = 0, firstTimeStamp = 0;
  int32_t channel = -1, state = 0;
  std::vector<float> values;
  std::vector<double> blocks;  // pairs: first value, end time (seconds)
  std::vector<int64_t> times;  // format 2: ns since 1970, one per value

  // The stream frame of each value, counting from the end of the first
  // block: its first value is frame 0.
  std::vector<uint64_t> frames() const {
    std::vector<uint64_t> f(values.size());
    if (!times.empty()) {
      for (size_t i = 0; i < f.size() && i < times.size(); ++i)
        f[i] = static_cast<uint64_t>(
            std::llround(static_cast<double>(times[i] - times[0]) * samplingFrequency / 1e9));
      return f;
    }
    const size_t rows = blocks.size() / 2;
    if (rows == 0) return f;
    const double firstEnd = blocks[1];
    const double firstCount =
        (rows > 1 ? blocks[2] : static_cast<double>(values.size())) - blocks[0];
    for (size_t r = 0; r < rows; ++r) {
      const size_t from = static_cast<size_t>(blocks[2 * r]);
      const size_t to = r + 1 < rows ? static_cast<size_t>(blocks[2 * r + 2]) : values.size();
      const double end =
          std::round((blocks[2 * r + 1] - firstEnd) * samplingFrequency) + firstCount;
      for (size_t i = from; i < to && i < f.size(); ++i)
        f[i] = static_cast<uint64_t>(end) - (to - i);
    }
    return f;
  }
};

inline std::string text_attribute(hid_t obj, const char* name) {
  if (H5Aexists(obj, name) <= 0) return "<missing>";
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
  if (H5Aexists(obj, name) <= 0) return -12345;
  hid_t attr = H5Aopen(obj, name, H5P_DEFAULT);
  if (attr < 0) return -12345;
  double v = 0;
  H5Aread(attr, H5T_NATIVE_DOUBLE, &v);
  H5Aclose(attr);
  return v;
}

// A rank-1 dataset's rows as T (native type given).
template <typename T>
std::vector<T> read_rows(hid_t where, const std::string& name, hid_t type) {
  std::vector<T> v;
  hid_t set = H5Dopen2(where, name.c_str(), H5P_DEFAULT);
  if (set < 0) return v;
  hid_t space = H5Dget_space(set);
  hssize_t n = H5Sget_simple_extent_npoints(space);
  v.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (!v.empty()) H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Sclose(space);
  H5Dclose(set);
  return v;
}

// Nanoseconds since 1970 back to the seconds the client gave: the whole
// seconds and the fraction apart, so that the double comes back as it was.
inline double seconds(int64_t ns) {
  const int64_t whole = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  return static_cast<double>(whole) + static_cast<double>(ns - whole * 1000000000) / 1e9;
}

// One row of a device's block table.
struct RecordedBlock {
  uint64_t firstFrame;
  uint32_t frames;
  int64_t endTime;
};

inline std::vector<RecordedBlock> read_blocks(hid_t group) {
  hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(RecordedBlock));
  H5Tinsert(t, "first_frame", HOFFSET(RecordedBlock, firstFrame), H5T_NATIVE_UINT64);
  H5Tinsert(t, "frames", HOFFSET(RecordedBlock, frames), H5T_NATIVE_UINT32);
  H5Tinsert(t, "end_time", HOFFSET(RecordedBlock, endTime), H5T_NATIVE_INT64);
  std::vector<RecordedBlock> rows = read_rows<RecordedBlock>(group, "blocks", t);
  H5Tclose(t);
  return rows;
}

// Names of a group's members, in the order they were made when the group
// tracks it (else by name).
inline std::vector<std::string> member_names(hid_t group) {
  std::vector<std::string> names;
  H5G_info_t info;
  if (H5Gget_info(group, &info) < 0) return names;
  hid_t gcpl = H5Gget_create_plist(group);
  unsigned flags = 0;
  H5Pget_link_creation_order(gcpl, &flags);
  H5Pclose(gcpl);
  const H5_index_t index = (flags & H5P_CRT_ORDER_TRACKED) ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    char name[256];
    H5Lget_name_by_idx(group, ".", index, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT);
    names.push_back(name);
  }
  return names;
}

// The channel datasets of a format 2 device group: the float32 datasets
// on its time axis.
inline bool is_channel(hid_t group, const std::string& name) {
  H5O_info_t info;
  if (H5Oget_info_by_name(group, name.c_str(), &info, H5P_DEFAULT) < 0 ||
      info.type != H5O_TYPE_DATASET)
    return false;
  hid_t set = H5Dopen2(group, name.c_str(), H5P_DEFAULT);
  const bool channel = H5Aexists(set, "DIMENSION_LIST") > 0 && H5Aexists(set, "key") > 0;
  H5Dclose(set);
  return channel;
}

inline RecordedSeries read_format2_channel(hid_t group, const std::string& groupName,
                                           const std::string& name,
                                           const std::vector<RecordedBlock>& blocks,
                                           const std::vector<int64_t>& times) {
  RecordedSeries s;
  hid_t set = H5Dopen2(group, name.c_str(), H5P_DEFAULT);
  s.dataset = groupName + "/" + name;
  s.name = text_attribute(set, "long_name");
  s.unit = text_attribute(set, "units");
  s.device = text_attribute(set, "device");
  s.key = text_attribute(set, "key");
  s.samplingFrequency = number_attribute(set, "sampling_frequency");
  s.level = number_attribute(set, "full_scale");
  s.resolution = number_attribute(set, "resolution");
  s.channel = static_cast<int32_t>(number_attribute(set, "channel"));
  s.state = static_cast<int32_t>(number_attribute(set, "state"));
  H5Dclose(set);
  s.values = read_rows<float>(group, name, H5T_NATIVE_FLOAT);
  s.times = times;
  for (const RecordedBlock& b : blocks) {
    s.blocks.push_back(static_cast<double>(b.firstFrame));
    s.blocks.push_back(seconds(b.endTime));
  }
  s.firstTimeStamp = s.blocks.size() >= 2 ? s.blocks[1] : 0;
  return s;
}

// Every channel of the file, by its key (format 2) or by its dataset's name
// (format 1, where that is the key); empty when the file does not open.
inline std::map<std::string, RecordedSeries> read_recording(const std::string& path) {
  std::map<std::string, RecordedSeries> all;
  // SWMR read: a file whose writer is still at it, or was killed while it
  // was, opens only so; any other file opens so too.
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  if (file < 0) return all;
  const bool format2 = number_attribute(file, "format_version") == 2;
  for (const std::string& top : member_names(file)) {
    if (format2) {
      H5O_info_t info;
      if (H5Oget_info_by_name(file, top.c_str(), &info, H5P_DEFAULT) < 0 ||
          info.type != H5O_TYPE_GROUP)
        continue;
      hid_t group = H5Gopen2(file, top.c_str(), H5P_DEFAULT);
      if (group < 0) continue;
      const std::vector<RecordedBlock> blocks = read_blocks(group);
      const std::vector<int64_t> times = read_rows<int64_t>(group, "time", H5T_NATIVE_INT64);
      for (const std::string& name : member_names(group)) {
        if (!is_channel(group, name)) continue;
        RecordedSeries s = read_format2_channel(group, top, name, blocks, times);
        std::string key = s.key;
        while (all.count(key)) key += "~";
        all[key] = std::move(s);
      }
      H5Gclose(group);
      continue;
    }
    if (top == "blocks") continue;
    RecordedSeries s;
    const char* name = top.c_str();
    hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    s.dataset = top;
    s.values = read_rows<float>(file, top, H5T_NATIVE_FLOAT);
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
    all[top] = std::move(s);
  }
  H5Fclose(file);
  return all;
}

// The dataset of the channel with that key in a format 2 file, in whichever
// device group it is; a negative id when there is none. *group (if given)
// gets its group, to be closed by the caller.
inline hid_t open_channel(hid_t file, const std::string& key, hid_t* group = nullptr) {
  for (const std::string& top : member_names(file)) {
    H5O_info_t info;
    if (H5Oget_info_by_name(file, top.c_str(), &info, H5P_DEFAULT) < 0 ||
        info.type != H5O_TYPE_GROUP)
      continue;
    hid_t g = H5Gopen2(file, top.c_str(), H5P_DEFAULT);
    for (const std::string& name : member_names(g)) {
      if (!is_channel(g, name)) continue;
      hid_t set = H5Dopen2(g, name.c_str(), H5P_DEFAULT);
      if (text_attribute(set, "key") == key) {
        if (group)
          *group = g;
        else
          H5Gclose(g);
        return set;
      }
      H5Dclose(set);
    }
    H5Gclose(g);
  }
  return -1;
}

// A channel as its client sent it: the values of every block it has values
// in (the frames it has none on, NaN, left out) and a row per such block
// (index of its first value among these, the block's end time in seconds).
struct SentSeries {
  std::vector<float> values;
  std::vector<double> rows;
};

inline SentSeries as_sent(hid_t file, const std::string& key) {
  SentSeries sent;
  hid_t group = -1;
  hid_t set = open_channel(file, key, &group);
  if (set < 0) return sent;
  std::vector<float> all;
  hid_t space = H5Dget_space(set);
  all.resize(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
  if (!all.empty()) H5Dread(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data());
  H5Sclose(space);
  H5Dclose(set);
  for (const RecordedBlock& b : read_blocks(group)) {
    bool any = false;
    for (uint64_t f = b.firstFrame; f < b.firstFrame + b.frames && f < all.size(); ++f) {
      if (std::isnan(all[f])) continue;
      if (!any) {
        sent.rows.push_back(static_cast<double>(sent.values.size()));
        sent.rows.push_back(seconds(b.endTime));
        any = true;
      }
      sent.values.push_back(all[f]);
    }
  }
  H5Gclose(group);
  return sent;
}

// The values of the channel with that key (format 2) or dataset name
// (format 1); empty when there is none.
inline std::vector<float> recorded_values(const std::string& path, const std::string& key) {
  auto all = read_recording(path);
  auto it = all.find(key);
  return it == all.end() ? std::vector<float>() : it->second.values;
}

}  // namespace tarvo::testing
